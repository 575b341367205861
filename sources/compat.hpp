// Every difference between the CPython versions this module builds against lives here, each
// shim under the newest API's name, so that dropping a version deletes shims and leaves the
// callers alone.
#ifndef KIV_COMPAT_HPP
#define KIV_COMPAT_HPP

#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX < 0x030B0000
#include <opcode.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// PyMODINIT_FUNC exports the entry point from 3.9 on; before that a build whose symbols are hidden
// by default would hide it too. On Windows it has always said __declspec(dllexport).
#if PY_VERSION_HEX < 0x03090000 && !defined(_WIN32)
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *
#endif

// The vectorcall protocol and the method-descriptor flag arrived in 3.8, the type flag for a
// vectorcall entry private there. Before 3.8 the slot where a type keeps its vectorcall offset was
// tp_print, left empty: such a type is called through tp_call only, and its vectorcall entry is
// never reached.
#if PY_VERSION_HEX >= 0x03080000
#define KIV_VECTORCALL_OFFSET(offset) (offset)
#if PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
#else
#define KIV_VECTORCALL_OFFSET(offset) nullptr
#define Py_TPFLAGS_HAVE_VECTORCALL 0
#define Py_TPFLAGS_METHOD_DESCRIPTOR 0
#define PY_VECTORCALL_ARGUMENTS_OFFSET (static_cast<size_t>(1) << (8 * sizeof(size_t) - 1))
typedef PyObject *(*vectorcallfunc)(PyObject *callable, PyObject *const *args, size_t nargsf,
                                    PyObject *kwnames);
inline Py_ssize_t PyVectorcall_NARGS(size_t nargsf)
{
    return static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
}
#endif

// Backports of later C API functions under their own names, as pythoncapi-compat writes them:
// call sites read as the newest API, and dropping a version deletes a shim here.

// PyObject_Vectorcall arrived in 3.9 (private in 3.8; before it the fast call, which takes the
// keyword names the same way).
#if PY_VERSION_HEX < 0x03080000
inline PyObject *PyObject_Vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) noexcept
{
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr) {
        return _PyObject_FastCall(callable, const_cast<PyObject **>(args), count);
    }
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args), count, kwnames);
}
#elif PY_VERSION_HEX < 0x03090000
inline PyObject *PyObject_Vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) noexcept
{
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#endif

// PyObject_VectorcallMethod arrived in 3.9; before it the method is fetched, bound and called.
#if PY_VERSION_HEX < 0x03090000
inline PyObject *PyObject_VectorcallMethod(PyObject *name, PyObject *const *args, size_t nargsf,
                                           PyObject *kwnames) noexcept
{
    PyObject *method = PyObject_GetAttr(args[0], name);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject *result = PyObject_Vectorcall(method, args + 1, nargsf - 1, kwnames);
    Py_DECREF(method);
    return result;
}
#endif

// PyThreadState_GetInterpreter arrived in 3.9; before it the field was read directly.
#if PY_VERSION_HEX < 0x03090000
inline PyInterpreterState *PyThreadState_GetInterpreter(PyThreadState *thread) noexcept
{
    return thread->interp;
}
#endif

// PyCFunction_CheckExact arrived in 3.9, when PyCFunction_Check began to accept subclasses.
#if PY_VERSION_HEX < 0x03090000
inline int PyCFunction_CheckExact(PyObject *object) noexcept
{
    return Py_TYPE(object) == &PyCFunction_Type;
}
#endif

// PyErr_GetRaisedException and PyErr_SetRaisedException arrived in 3.12; before them an
// exception was three objects, and the one object is its normalized value carrying the
// traceback.
#if PY_VERSION_HEX < 0x030C0000
inline PyObject *PyErr_GetRaisedException() noexcept
{
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

inline void PyErr_SetRaisedException(PyObject *exception) noexcept
{
    PyObject *type = nullptr;
    PyObject *traceback = nullptr;
    if (exception != nullptr) {
        type = reinterpret_cast<PyObject *>(Py_TYPE(exception));
        Py_INCREF(type);
        traceback = PyException_GetTraceback(exception);
    }
    PyErr_Restore(type, exception, traceback);
}
#endif

// Audit hooks arrived in 3.8; before them nothing is audited, so a hook would hear nothing.
#if PY_VERSION_HEX < 0x03080000
typedef int (*Py_AuditHookFunction)(const char *event, PyObject *arguments, void *data);
inline int PySys_AddAuditHook(Py_AuditHookFunction, void *) noexcept { return 0; }
inline int PySys_Audit(const char *, const char *, ...) noexcept { return 0; }
#endif

// PyImport_AddModuleRef arrived in 3.13; PyImport_AddModule returns a borrowed reference.
#if PY_VERSION_HEX < 0x030D0000
inline PyObject *PyImport_AddModuleRef(const char *name) noexcept
{
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
}
#endif

// PyDict_GetItemRef and PyList_GetItemRef arrived in 3.13, for free-threaded builds: the item is
// held before another thread can replace it. With the GIL the borrowed item is held at once.
#if PY_VERSION_HEX < 0x030D0000
inline int PyDict_GetItemRef(PyObject *dict, PyObject *key, PyObject **result) noexcept
{
    PyObject *item = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(item);
    *result = item;
    return item != nullptr ? 1 : (PyErr_Occurred() != nullptr ? -1 : 0);
}

inline PyObject *PyList_GetItemRef(PyObject *list, Py_ssize_t index) noexcept
{
    PyObject *item = PyList_GetItem(list, index);
    Py_XINCREF(item);
    return item;
}
#endif

// Critical sections arrived in 3.13, and lock the object only where there is no GIL; before 3.13
// the GIL is all there is, and the section is a block.
#if PY_VERSION_HEX < 0x030D0000
#define Py_BEGIN_CRITICAL_SECTION(object) {
#define Py_END_CRITICAL_SECTION() }
#define Py_BEGIN_CRITICAL_SECTION2(first, second) {
#define Py_END_CRITICAL_SECTION2() }
#endif

// The module slot that tells a free-threaded interpreter (3.13+) that importing the module need
// not enable the GIL; elsewhere there is no such slot.
#ifdef Py_mod_gil
#define KIV_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define KIV_MODULE_GIL_SLOT
#endif

// Dict watchers arrived in 3.12. Before them an interpreter has none to give, as one whose eight
// are all taken; every dict has a version tag instead (kiv::compat::dict_version_tag).
#if PY_VERSION_HEX < 0x030C0000
typedef enum {
    PyDict_EVENT_ADDED,
    PyDict_EVENT_MODIFIED,
    PyDict_EVENT_DELETED,
    PyDict_EVENT_CLONED,
    PyDict_EVENT_CLEARED,
    PyDict_EVENT_DEALLOCATED,
} PyDict_WatchEvent;

typedef int (*PyDict_WatchCallback)(PyDict_WatchEvent event, PyObject *dict, PyObject *key,
                                    PyObject *new_value);

inline int PyDict_AddWatcher(PyDict_WatchCallback) noexcept
{
    PyErr_SetString(PyExc_RuntimeError, "no more dict watcher IDs available");
    return -1;
}

inline int PyDict_ClearWatcher(int watcher_id) noexcept
{
    PyErr_Format(PyExc_ValueError, "Invalid dict watcher ID %d", watcher_id);
    return -1;
}

inline int PyDict_Watch(int watcher_id, PyObject *) noexcept
{
    PyErr_Format(PyExc_ValueError, "Invalid dict watcher ID %d", watcher_id);
    return -1;
}
#endif

namespace kiv::compat {

// Whether other threads run Python code at the same time as this one (a free-threaded build,
// 3.13+): what the GIL serialized must then be read with the interpreter's atomics or under a
// critical section.
#ifdef Py_GIL_DISABLED
constexpr bool kFreeThreaded = true;
#else
constexpr bool kFreeThreaded = false;
#endif

// A field that another thread may store to at the same time, read whole: the interpreter's
// relaxed atomic load where there is no GIL, a plain load where the GIL orders the threads.
template <typename T>
inline T load_relaxed(const T &field) noexcept
{
#ifdef Py_GIL_DISABLED
    if constexpr (std::is_pointer_v<T>) {
        // reinterpret_cast, so that a function pointer is read the same way.
        return reinterpret_cast<T>(_Py_atomic_load_ptr_relaxed(&field));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return _Py_atomic_load_uint64_relaxed(&field);
    } else if constexpr (std::is_same_v<T, std::uintptr_t>) {
        return _Py_atomic_load_uintptr_relaxed(&field);
    } else {
        static_assert(std::is_same_v<T, int>, "a field the interpreter has an atomic load for");
        return _Py_atomic_load_int_relaxed(&field);
    }
#else
    return field;
#endif
}

// A pointer field that other threads read with load_relaxed, stored whole.
template <typename T>
inline void store_relaxed(T *&field, T *value) noexcept
{
#ifdef Py_GIL_DISABLED
    _Py_atomic_store_ptr_relaxed(&field, reinterpret_cast<void *>(value));
#else
    field = value;
#endif
}

// A lock for the few short stretches of process-wide state that no Python code runs inside (so
// that a thread waiting for it cannot wait on the one holding it): the interpreter's PyMutex
// where there is no GIL, nothing where the GIL already serializes them.
class Mutex {
  public:
    void lock() noexcept
    {
#ifdef Py_GIL_DISABLED
        PyMutex_Lock(&mutex_);
#endif
    }

    void unlock() noexcept
    {
#ifdef Py_GIL_DISABLED
        PyMutex_Unlock(&mutex_);
#endif
    }

  private:
#ifdef Py_GIL_DISABLED
    PyMutex mutex_ = {0};
#endif
};

// Holds a Mutex for the rest of the scope.
class MutexHold {
  public:
    explicit MutexHold(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~MutexHold() { mutex_.unlock(); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

  private:
    Mutex &mutex_;
};

// From 3.14 on the interpreter's "too many values to unpack" says how many values an exact
// list, tuple or dict holds.
constexpr bool kUnpackMessageCountsValues = PY_VERSION_HEX >= 0x030E0000;

// A class's own vectorcall entry (tp_vectorcall, 3.8+), through which the interpreter calls the
// class instead of through type.__call__. Before 3.8 a class has none and is always called the
// generic way, so setting one does nothing.
constexpr bool kHaveTypeVectorcall = PY_VERSION_HEX >= 0x03080000;

inline void type_set_vectorcall(PyTypeObject *type, vectorcallfunc call) noexcept
{
#if PY_VERSION_HEX >= 0x03080000
    type->tp_vectorcall = call;
#else
    (void)type;
    (void)call;
#endif
}

// PyCode_New gained `qualname` and `exceptiontable` in 3.11 and became a wrapper of
// PyUnstable_Code_New in 3.12.
inline PyObject *code_new(int argcount, int nlocals, int stacksize, int flags, PyObject *body,
                          PyObject *line_table, PyObject *empty_bytes, PyObject *empty_tuple,
                          PyObject *varnames, PyObject *filename, PyObject *name,
                          PyObject *qualname, int firstlineno) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<PyObject *>(PyUnstable_Code_New(
        argcount, 0, nlocals, stacksize, flags, body, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, qualname, firstlineno, line_table, empty_bytes));
#elif PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyObject *>(PyCode_New(
        argcount, 0, nlocals, stacksize, flags, body, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, qualname, firstlineno, line_table, empty_bytes));
#else
    (void)qualname;
    (void)empty_bytes;
    return reinterpret_cast<PyObject *>(
        PyCode_New(argcount, 0, nlocals, stacksize, flags, body, empty_tuple, empty_tuple, varnames,
                   empty_tuple, empty_tuple, filename, name, firstlineno, line_table));
#endif
}

// Bytecode that only raises, with its line table mapping every instruction to the first line:
// a function made from a method's code object must fail cleanly, not run past the end of an
// empty body. From 3.11 on it is PyCode_NewEmpty's own (RESUME, LOAD_ASSERTION_ERROR,
// RAISE_VARARGS), which follows the running interpreter's opcodes and table format; before it
// that code object is empty, and the body is a bare `raise` (RuntimeError when no exception is
// being handled), whose line table is empty up to 3.9 and one (length, delta) pair in 3.10.
struct RaisingBody {
    PyObject *code = nullptr;  // new references once made
    PyObject *line_table = nullptr;
    int stack_size = 0;
};

inline int raising_body_new(RaisingBody &body) noexcept
{
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *empty = reinterpret_cast<PyObject *>(PyCode_NewEmpty("", "", 1));
    if (empty == nullptr) {
        return -1;
    }
    body.code = PyObject_GetAttrString(empty, "co_code");
    body.line_table =
        body.code != nullptr ? PyObject_GetAttrString(empty, "co_linetable") : nullptr;
    body.stack_size = reinterpret_cast<PyCodeObject *>(empty)->co_stacksize;
    Py_DECREF(empty);
#else
    // Opcodes above 127 do not fit a (signed) char: MSVC warns of the truncating cast.
    const unsigned char code[] = {RAISE_VARARGS, 0};
    body.code = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(code), sizeof code);
#if PY_VERSION_HEX >= 0x030A0000
    const char line_table[] = {static_cast<char>(sizeof code), 0};
    body.line_table = body.code != nullptr ? PyBytes_FromStringAndSize(line_table, 2) : nullptr;
#else
    body.line_table = body.code != nullptr ? PyBytes_FromStringAndSize("", 0) : nullptr;
#endif
    body.stack_size = 0;
#endif
    if (body.line_table == nullptr) {
        Py_CLEAR(body.code);
        return -1;
    }
    return 0;
}

// The thread's recursion counts, which recursion_guard.hpp keeps as the interpreter does. Up to
// 3.11 one count serves Python frames and C calls, and Py_EnterRecursiveCall keeps it; from 3.12
// Python frames have their own (sys.setrecursionlimit's), which the interpreter keeps in the
// public thread state, beside the C-level guard that Py_EnterRecursiveCall keeps. 3.12 and 3.13
// count C calls in the thread state as well; from 3.14 Py_EnterRecursiveCall measures the stack
// instead, and the interpreter's limit sees the stack.
constexpr bool kPythonFramesCountedApart = PY_VERSION_HEX >= 0x030C0000;
constexpr bool kRecursionLimitSeesStack = PY_VERSION_HEX >= 0x030E0000;

// The Python frames the thread may still enter, under 3.12's name: before 3.12 what is left of
// the one count (counted down from the limit in 3.11, up to it before).
inline int py_recursion_remaining(const PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return thread->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return thread->recursion_remaining;
#else
    return Py_GetRecursionLimit() - thread->recursion_depth;
#endif
}

// Adds `calls` to what py_recursion_remaining reads.
inline void py_recursion_add(PyThreadState *thread, int calls) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    thread->py_recursion_remaining += calls;
#elif PY_VERSION_HEX >= 0x030B0000
    thread->recursion_remaining += calls;
#else
    thread->recursion_depth -= calls;
#endif
}

// The C calls the thread may still make where the thread state counts them (3.12 and 3.13);
// elsewhere they have no count of their own (up to 3.11 they share py_recursion_remaining's, from
// 3.14 the stack holds them).
inline int c_recursion_remaining(const PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    return thread->c_recursion_remaining;
#else
    (void)thread;
    return INT_MAX;
#endif
}

// Whether the thread is handling a RecursionError, for which the interpreter allows 50 frames
// more.
inline bool recursion_headroom(const PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030A0000
    return thread->recursion_headroom != 0;
#else
    return thread->overflowed != 0;
#endif
}

// Py_EnterRecursiveCall("") and Py_LeaveRecursiveCall for a call from C. 3.12 and 3.13 count C
// calls in the thread state; away from that limit, counting is all that Py_EnterRecursiveCall
// does, and near it, it raises as it alone knows how.
inline int enter_c_recursive_call(PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    if (thread->c_recursion_remaining > 0) {
        thread->c_recursion_remaining -= 1;
        return 0;
    }
#else
    (void)thread;
#endif
    return Py_EnterRecursiveCall("") != 0 ? -1 : 0;
}

inline void leave_c_recursive_call(PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    thread->c_recursion_remaining += 1;
#else
    (void)thread;
    Py_LeaveRecursiveCall();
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

// A dict's version tag (PEP 509), which every dict has up to 3.13 and which the dict takes anew
// only once a change is applied; zero from 3.14 on, which dropped the tag. From 3.12 on the tag's
// low bits say which watchers the dict has (and from 3.13 the next four count changes for the
// optimiser); they change without the contents, and are left out.
constexpr bool kHaveDictVersionTag = PY_VERSION_HEX < 0x030E0000;

#if PY_VERSION_HEX >= 0x030D0000
constexpr std::uint64_t kVersionTagChanges = ~static_cast<std::uint64_t>(0xFFF);
#elif PY_VERSION_HEX >= 0x030C0000
constexpr std::uint64_t kVersionTagChanges = ~static_cast<std::uint64_t>(0xFF);
#else
constexpr std::uint64_t kVersionTagChanges = ~static_cast<std::uint64_t>(0);
#endif

// The tag is deprecated from 3.12 on, and kept up to date until its removal in 3.14.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(push)
#pragma warning(disable : 4996)
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

// Where there is no GIL a dict changes under its own lock (its critical section), and other
// threads read it without: the tag is then read whole, and a thread that has seen a change's
// effects may still see the old tag while the changing thread holds the lock. `unlocked` asks for
// a tag that no change can be under way behind, for a read outside the dict's critical section:
// zero ("no version") while another thread holds the lock. The lock is read first, and with
// acquire order: a lock seen free was last freed after any change whose effects this thread has
// seen, and the tag read after it is that change's or a later one.
inline std::uint64_t dict_version_tag(PyObject *dict, bool unlocked = false) noexcept
{
#if PY_VERSION_HEX < 0x030E0000
#ifdef Py_GIL_DISABLED
    if (unlocked && (_Py_atomic_load_uint8(&dict->ob_mutex._bits) & _Py_LOCKED) != 0) {
        return 0;
    }
    return _Py_atomic_load_uint64_relaxed(&reinterpret_cast<PyDictObject *>(dict)->ma_version_tag) &
           kVersionTagChanges;
#else
    (void)unlocked;
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag & kVersionTagChanges;
#endif
#else
    (void)unlocked;
    (void)dict;
    return 0;
#endif
}

// Which dict watchers watch `dict`, a bit for each id: the tag's low byte in 3.12 and 3.13, a
// field of its own from 3.14 on; none before 3.12, which has no watchers.
inline std::uint64_t dict_watcher_bits(PyObject *dict) noexcept
{
#if PY_VERSION_HEX >= 0x030E0000
    return reinterpret_cast<PyDictObject *>(dict)->_ma_watcher_tag & 0xFF;
#elif PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag & 0xFF;
#else
    (void)dict;
    return 0;
#endif
}

#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(pop)
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
// What the interpreter shows of sys.monitoring (3.12+): whether one of the tools 0 to 5 has events
// for every code object, or for one code object of its own; tools 6 and 7 are sys.setprofile's
// and sys.settrace's, which a thread's c_profilefunc and c_tracefunc show. Each answer is 1, 0, or
// -1 where the interpreter keeps it to itself and sys.monitoring must be asked: 3.12 has no C
// reading of the events of every code object (3.13 brought PyMonitoring_EnterScope, which keeps
// a version of them to answer quickly), and from 3.14 a code object's own table is internal; only
// whether it has one shows.
constexpr bool kHaveMonitoring = PY_VERSION_HEX >= 0x030C0000;
constexpr std::uint8_t kMonitoringTools = 0x3F;
constexpr bool kMonitoringPartlyHidden =
    PY_VERSION_HEX >= 0x030C0000 && (PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000);

// A memo that each thread keeps for itself where threads run at once (a free-threaded build),
// and that the process keeps once where the GIL takes turns: `PerThread<T>::value`, one for each
// type T. Plain data only, since a thread's copy goes with the thread, unreleased.
template <typename T, bool kOwnCopies = kFreeThreaded>
struct PerThread {
    static inline T value{};
};

template <typename T>
struct PerThread<T, true> {
    static inline thread_local T value{};
};

#if PY_VERSION_HEX >= 0x030D0000
// What monitoring_events_everywhere last found, and on what thread's eval_breaker: the thread's
// own where there is no GIL, since every thread asks.
struct MonitoringMemo {
    PyMonitoringState states[PY_MONITORING_EVENT_RERAISE + 1];
    std::uint64_t version;
    std::uintptr_t breaker;
    bool read;
    bool active;
};
#endif

inline int monitoring_events_everywhere(PyThreadState *thread) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    MonitoringMemo &memo = PerThread<MonitoringMemo>::value;
    // A thread's eval_breaker holds the interpreter's version of the instrumentation in its
    // higher bits, as it was when the thread last took the interpreter or changed it itself; its
    // flags, in the low byte, are left out (other threads set them, without a GIL at any time).
    // While it is unchanged, so is the answer.
    std::uintptr_t breaker = load_relaxed(thread->eval_breaker) & ~std::uintptr_t{0xFF};
    if (memo.read && breaker == memo.breaker) {
        return memo.active ? 1 : 0;
    }
    // Every event that is not derived from another one (CALL's C_RETURN and C_RAISE, BRANCH).
    static const std::uint8_t events[] = {
        PY_MONITORING_EVENT_PY_START,
        PY_MONITORING_EVENT_PY_RESUME,
        PY_MONITORING_EVENT_PY_RETURN,
        PY_MONITORING_EVENT_PY_YIELD,
        PY_MONITORING_EVENT_CALL,
        PY_MONITORING_EVENT_LINE,
        PY_MONITORING_EVENT_INSTRUCTION,
        PY_MONITORING_EVENT_JUMP,
#if PY_VERSION_HEX >= 0x030E0000
        PY_MONITORING_EVENT_BRANCH_LEFT,
        PY_MONITORING_EVENT_BRANCH_RIGHT,
#else
        PY_MONITORING_EVENT_BRANCH,
#endif
        PY_MONITORING_EVENT_STOP_ITERATION,
        PY_MONITORING_EVENT_RAISE,
        PY_MONITORING_EVENT_EXCEPTION_HANDLED,
        PY_MONITORING_EVENT_PY_UNWIND,
        PY_MONITORING_EVENT_PY_THROW,
        PY_MONITORING_EVENT_RERAISE,
    };
    static_assert(sizeof events == sizeof memo.states / sizeof memo.states[0],
                  "one state for each event");
    std::uint64_t before = memo.version;
    if (PyMonitoring_EnterScope(memo.states, &memo.version, events, sizeof events) < 0) {
        PyErr_Clear();
        return 1;
    }
    if (memo.version != before) {
        std::uint8_t tools = 0;
        for (const PyMonitoringState &state : memo.states) {
            tools |= state.active;
        }
        memo.active = (tools & kMonitoringTools) != 0;
    }
    memo.breaker = breaker;
    memo.read = true;
    return memo.active ? 1 : 0;
#elif PY_VERSION_HEX >= 0x030C0000
    (void)thread;
    return -1;
#else
    (void)thread;
    return 0;
#endif
}

// Where there is no GIL, sys.monitoring changes a code object's table with every other thread
// stopped, which this thread, running, is not: the table is read as it stands.
inline int monitoring_events_of(PyObject *code) noexcept
{
#if PY_VERSION_HEX >= 0x030E0000
    return reinterpret_cast<PyCodeObject *>(code)->_co_monitoring == nullptr ? 0 : -1;
#elif PY_VERSION_HEX >= 0x030C0000
    const _PyCoMonitoringData *data = reinterpret_cast<PyCodeObject *>(code)->_co_monitoring;
    if (data == nullptr) {
        return 0;
    }
    std::uint8_t tools = 0;
    for (int event = 0; event < _PY_MONITORING_LOCAL_EVENTS; ++event) {
        tools |= data->local_monitors.tools[event];
    }
    return (tools & kMonitoringTools) != 0 ? 1 : 0;
#else
    (void)code;
    return 0;
#endif
}

}  // namespace kiv::compat

#endif  // KIV_COMPAT_HPP
