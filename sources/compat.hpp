// Every difference between the CPython versions this module builds against lives here, each
// shim under the newest API's name, so that dropping a version deletes shims and leaves the
// callers alone.
#ifndef KIV_COMPAT_HPP
#define KIV_COMPAT_HPP

#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>

// PyMODINIT_FUNC exports the entry point from 3.9 on; before that a build whose symbols are hidden
// by default would hide it too.
#if PY_VERSION_HEX < 0x03090000
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *
#endif

// The vectorcall protocol and the method-descriptor flag arrived in 3.8; the flag for a type's
// vectorcall entry was private there.
#if PY_VERSION_HEX >= 0x03080000
#define KIV_HAVE_VECTORCALL 1
#if PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
#else
#define KIV_HAVE_VECTORCALL 0
#endif

namespace kiv::compat {

// From 3.14 on the interpreter's "too many values to unpack" says how many values an exact
// list, tuple or dict holds.
constexpr bool kUnpackMessageCountsValues = PY_VERSION_HEX >= 0x030E0000;

// PyThreadState_GetInterpreter arrived in 3.9; before it the field was read directly.
inline PyInterpreterState *current_interpreter() noexcept
{
#if PY_VERSION_HEX >= 0x03090000
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// PyCode_New gained `qualname` and `exceptiontable` in 3.11 and became a wrapper of
// PyUnstable_Code_New in 3.12.
inline PyObject *code_new(int argcount, int nlocals, int flags, PyObject *empty_bytes,
                          PyObject *empty_tuple, PyObject *varnames, PyObject *filename,
                          PyObject *name, PyObject *qualname, int firstlineno) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<PyObject *>(PyUnstable_Code_New(
        argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, qualname, firstlineno, empty_bytes,
        empty_bytes));
#elif PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyObject *>(PyCode_New(
        argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, qualname, firstlineno, empty_bytes,
        empty_bytes));
#else
    (void)qualname;
    return reinterpret_cast<PyObject *>(PyCode_New(
        argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes));
#endif
}

// The frame's f_lineno moved into the internal headers in 3.11. From then on a frame that has
// not run reports its code object's first line, which the caller has set to the line wanted.
inline void frame_set_line(PyFrameObject *frame, int line) noexcept
{
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// PEP 509's version tag is deprecated from 3.12 on. Zero means "no tag": the caller then does a
// plain lookup every time.
inline std::uint64_t dict_version(PyObject *dict) noexcept
{
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// A call with positional arguments only, without an argument tuple: the vectorcall protocol
// arrived in 3.8 (public as PyObject_Vectorcall from 3.9), the fast call before it. The slot in
// front of the arguments lets a bound method put its self there instead of copying them.
template <typename... Args>
inline PyObject *call_positional(PyObject *callable, Args... args) noexcept
{
    PyObject *slots[] = {nullptr, args...};
    constexpr size_t count = sizeof...(Args);
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, slots + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, slots + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    return _PyObject_FastCall(callable, slots + 1, count);
#endif
}

// `self.<name>(args...)` without a bound-method object where the interpreter offers that call
// (PyObject_VectorcallMethod, from 3.9); before it the method is fetched, bound and called.
template <typename... Args>
inline PyObject *call_method(PyObject *self, PyObject *name, Args... args) noexcept
{
#if PY_VERSION_HEX >= 0x03090000
    PyObject *slots[] = {self, args...};
    return PyObject_VectorcallMethod(name, slots, 1 + sizeof...(Args), nullptr);
#else
    PyObject *method = PyObject_GetAttr(self, name);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject *result = call_positional(method, args...);
    Py_DECREF(method);
    return result;
#endif
}

// PyImport_AddModuleRef arrived in 3.13; PyImport_AddModule returns a borrowed reference.
inline PyObject *import_add_module_ref(const char *name) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// PyErr_GetRaisedException arrived in 3.12; before it an exception was three objects.
struct SavedException {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value = nullptr;
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
#endif
};

inline SavedException fetch_exception() noexcept
{
    SavedException saved;
#if PY_VERSION_HEX >= 0x030C0000
    saved.value = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&saved.type, &saved.value, &saved.traceback);
#endif
    return saved;
}

inline void restore_exception(SavedException &saved) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(saved.value);
    saved.value = nullptr;
#else
    PyErr_Restore(saved.type, saved.value, saved.traceback);
    saved = SavedException();
#endif
}

inline void discard_exception(SavedException &saved) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    Py_CLEAR(saved.value);
#else
    Py_CLEAR(saved.type);
    Py_CLEAR(saved.value);
    Py_CLEAR(saved.traceback);
#endif
}

}  // namespace kiv::compat

#endif  // KIV_COMPAT_HPP
