// The module's way into the interpreter: its definition, creation and execution, the
// process-wide objects they make, and the name lookups the method bodies use.
#include "kiv_debug_engine.hpp"

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "calls.hpp"
#include "compat.hpp"
#include "dict_watch.hpp"
#include "exact_cost.hpp"
#include "method_object.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

// The CPython version the build is for; a test build may claim another to exercise the check.
#ifndef KIV_COMPILED_PY_MAJOR
#define KIV_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef KIV_COMPILED_PY_MINOR
#define KIV_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

namespace kiv {

SharedObjects shared = {};

namespace {

struct TextSpec {
    const char *text;
    bool interned;
};

constexpr TextSpec kTexts[kTextCount] = {
#define KIV_INTERNED_TEXT(id, text) {text, true},
#define KIV_PLAIN_TEXT(id, text) {text, false},
    KIV_INTERNED_NAMES(KIV_INTERNED_TEXT) KIV_PLAIN_TEXTS(KIV_PLAIN_TEXT)
#undef KIV_INTERNED_TEXT
#undef KIV_PLAIN_TEXT
};

constexpr const char kInitFunctionName[] = "init kiv_debug_engine";

// The interpreter that first created the module, by id; all state is process-wide, so no other
// interpreter may have it.
constexpr std::int64_t kNoInterpreter = -1;
std::int64_t recorded_interpreter = kNoInterpreter;

// The module whose execution got past the guard; cleared when that execution fails.
PyObject *module_slot = nullptr;

// Where there is no GIL, two threads may create or execute the module at once (the import system
// lets only one import it by name, but a spec can be made into a module directly). This lock
// keeps the interpreter's id and the module slot whole; it is held only where no Python code
// runs. The thread whose execution takes the slot is the only one to write the process-wide
// objects until that execution ends.
compat::Mutex module_state_lock;

// The body every method's code object carries.
compat::RaisingBody raising_body;

const ClassSpec *const kClasses[] = {&position_class, &engine_class};

// ---- module creation -------------------------------------------------------------------------

// Copies one attribute of the spec into the module's dict; a missing attribute is skipped.
int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to,
                        bool store_none) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !store_none) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value.get());
}

// Checks the interpreter against the recorded one, and gives the module that got past the
// guard of module execution, if any: a new reference, or null (with ImportError when the
// interpreter is another).
PyObject *record_interpreter(std::int64_t interpreter) noexcept
{
    compat::MutexHold hold(module_state_lock);
    if (recorded_interpreter == kNoInterpreter) {
        recorded_interpreter = interpreter;
    } else if (recorded_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    Py_XINCREF(module_slot);
    return module_slot;
}

PyObject *module_create(PyObject *spec, PyModuleDef * /*definition*/) noexcept
{
    // By id, which is unique for the life of the process (an interpreter state's address can be
    // reused by the next one); -1 with an exception set when it cannot be had.
    std::int64_t interpreter =
        PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (interpreter < 0) {
        return nullptr;
    }
    Ref existing = Ref::steal(record_interpreter(interpreter));
    if (existing || PyErr_Occurred()) {
        return existing.release();
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!module_name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(module_name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (dict == nullptr) {
        return nullptr;
    }
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- module execution steps ------------------------------------------------------------------

// Makes a process-wide object once; a later execution after a failed one reuses what exists.
template <typename Make>
int ensure(PyObject *&slot, Make make) noexcept
{
    if (slot == nullptr) {
        slot = make();
    }
    return slot != nullptr ? 0 : -1;
}

// The leading "major.minor" of the running interpreter, against the one built for.
int check_version() noexcept
{
    char compiled[32];
    char running[32];
    std::snprintf(compiled, sizeof compiled, "%d.%d", KIV_COMPILED_PY_MAJOR, KIV_COMPILED_PY_MINOR);
    const char *version = Py_GetVersion();
    char *after_major = nullptr;
    long major = std::strtol(version, &after_major, 10);
    long minor = *after_major == '.' ? std::strtol(after_major + 1, nullptr, 10) : 0;
    std::snprintf(running, sizeof running, "%ld.%ld", major, minor);
    if (major == KIV_COMPILED_PY_MAJOR && minor == KIV_COMPILED_PY_MINOR) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, "kiv_debug_engine", running);
    return PyErr_WarnEx(nullptr, message, 1);
}

int make_texts() noexcept
{
    for (int i = 0; i < kTextCount; ++i) {
        PyObject *&slot = shared.names[i];
        if (slot != nullptr) {
            continue;
        }
        const TextSpec &text = kTexts[i];
        slot =
            text.interned ? PyUnicode_InternFromString(text.text) : PyUnicode_FromString(text.text);
        if (slot == nullptr || PyObject_Hash(slot) == -1) {
            return -1;
        }
    }
    return 0;
}

int make_numbers() noexcept
{
    if (ensure(shared.float_zero, [] { return PyFloat_FromDouble(0.0); }) < 0 ||
        ensure(shared.float_tenth, [] { return PyFloat_FromDouble(0.1); }) < 0 ||
        ensure(shared.int_zero, [] { return PyLong_FromLong(0); }) < 0 ||
        ensure(shared.int_one, [] { return PyLong_FromLong(1); }) < 0 ||
        ensure(shared.int_two, [] { return PyLong_FromLong(2); }) < 0 ||
        ensure(shared.int_hundred, [] { return PyLong_FromLong(100); }) < 0) {
        return -1;
    }
    return 0;
}

// An existing entry under the module's own name, whatever it holds, is left alone.
int register_in_sys_modules(PyObject *module) noexcept
{
    PyObject *modules = PyImport_GetModuleDict();
    if (modules == nullptr) {
        return -1;
    }
    PyObject *key = name(N::kiv_debug_engine);
    PyObject *existing = PyDict_GetItemWithError(modules, key);
    if (existing != nullptr) {
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    return PyDict_SetItem(modules, key, module);
}

int fetch_kept_builtins() noexcept
{
    if (ensure(shared.zip, [] { return lookup_builtin(name(N::zip)); }) < 0 ||
        ensure(shared.print, [] { return lookup_builtin(name(N::print)); }) < 0) {
        return -1;
    }
    return 0;
}

PyObject *make_variable_names(const MethodEntry &entry) noexcept
{
    Ref names = Ref::steal(PyTuple_New(entry.local_count()));
    if (!names) {
        return nullptr;
    }
    for (int i = 0; i < entry.local_count(); ++i) {
        PyObject *variable = name(entry.variable_names[i]);
        Py_INCREF(variable);
        PyTuple_SET_ITEM(names.get(), i, variable);
    }
    return names.release();
}

PyObject *make_method_code(const MethodEntry &entry, PyObject *qualified_name) noexcept
{
    Ref variable_names = Ref::steal(make_variable_names(entry));
    if (!variable_names) {
        return nullptr;
    }
    return compat::code_new(entry.argument_count, entry.local_count(), raising_body.stack_size,
                            CO_OPTIMIZED | CO_NEWLOCALS, raising_body.code, raising_body.line_table,
                            shared.empty_bytes, shared.empty_tuple, variable_names.get(),
                            name(N::source_path), name(entry.key), qualified_name, entry.line);
}

int make_slice_and_code() noexcept
{
    if (ensure(shared.slice_from_two,
               [] { return PySlice_New(shared.int_two, Py_None, Py_None); }) < 0) {
        return -1;
    }
    if (raising_body.code == nullptr && compat::raising_body_new(raising_body) < 0) {
        return -1;
    }
    for (const ClassSpec *spec : kClasses) {
        for (int i = 0; i < spec->method_count; ++i) {
            const MethodEntry &entry = spec->methods[i];
            MethodObjects &objects = spec->method_objects[i];
            if (ensure(objects.qualified_name,
                       [&] { return PyUnicode_InternFromString(entry.qualified_name); }) < 0 ||
                ensure(objects.code,
                       [&] { return make_method_code(entry, objects.qualified_name); }) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The import system directly, as an absolute import; builtins.__import__ is not consulted.
PyObject *import_module(PyObject *module_name, PyObject *fromlist) noexcept
{
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    Ref empty_fromlist;
    if (fromlist == nullptr) {
        empty_fromlist = Ref::steal(PyList_New(0));
        if (!empty_fromlist) {
            return nullptr;
        }
        fromlist = empty_fromlist.get();
    }
    return PyImport_ImportModuleLevelObject(module_name, shared.module_namespace, locals.get(),
                                            fromlist, 0);
}

int import_minimize() noexcept
{
    PyObject *minimize_name = name(N::minimize);
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    Py_INCREF(minimize_name);
    PyList_SET_ITEM(fromlist.get(), 0, minimize_name);
    Ref optimize = Ref::steal(import_module(name(N::scipy_optimize), fromlist.get()));
    if (!optimize) {
        return -1;
    }
    fromlist = Ref();
    Ref minimize = Ref::steal(PyObject_GetAttr(optimize.get(), minimize_name));
    if (!minimize) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", minimize_name);
        }
        return -1;
    }
    return PyDict_SetItem(shared.module_namespace, minimize_name, minimize.get());
}

int import_as(N module_name, N binding) noexcept
{
    Ref module = Ref::steal(import_module(name(module_name), nullptr));
    if (!module) {
        return -1;
    }
    return PyDict_SetItem(shared.module_namespace, name(binding), module.get());
}

PyObject *make_class_namespace(const ClassSpec &spec) noexcept
{
    Ref namespace_dict = Ref::steal(PyDict_New());
    if (!namespace_dict) {
        return nullptr;
    }
    if (PyDict_SetItem(namespace_dict.get(), name(N::dunder_module), name(N::kiv_debug_engine)) <
            0 ||
        PyDict_SetItem(namespace_dict.get(), name(N::dunder_qualname), name(spec.name)) < 0) {
        return nullptr;
    }
    return namespace_dict.release();
}

// Builds one class; `line` tells the failure exit which statement failed.
int make_class(const ClassSpec &spec, int &line) noexcept
{
    line = spec.line;
    Ref namespace_dict = Ref::steal(make_class_namespace(spec));
    if (!namespace_dict) {
        return -1;
    }
    for (int i = 0; i < spec.method_count; ++i) {
        const MethodEntry &entry = spec.methods[i];
        line = entry.line;
        const MethodObjects &objects = spec.method_objects[i];
        Ref method = Ref::steal(method_new(entry, objects.qualified_name, name(N::kiv_debug_engine),
                                           shared.module_namespace, objects.code));
        if (!method || PyDict_SetItem(namespace_dict.get(), name(entry.key), method.get()) < 0) {
            return -1;
        }
    }
    line = spec.line;
    Ref cls =
        Ref::steal(call_positional(reinterpret_cast<PyObject *>(&PyType_Type), name(spec.name),
                                   shared.empty_tuple, namespace_dict.get()));
    if (!cls) {
        return -1;
    }
    if (spec.finish != nullptr) {
        spec.finish(cls.get());
    }
    return PyDict_SetItem(shared.module_namespace, name(spec.name), cls.get());
}

int make_test_dict() noexcept
{
    Ref test = Ref::steal(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(shared.module_namespace, name(N::dunder_test), test.get());
}

// Called by the execution that holds the module slot (or, with the GIL, any): no other thread
// stores to the slot while it is held.
int execution_failed(int line) noexcept
{
    if (module_slot != nullptr) {
        if (shared.module_namespace != nullptr) {
            add_traceback_entry(kInitFunctionName, line);
        }
        PyObject *failed;
        {
            compat::MutexHold hold(module_state_lock);
            failed = module_slot;
            module_slot = nullptr;
        }
        Py_DECREF(failed);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, kInitFunctionName);
    }
    return -1;
}

// With the module state lock held: 1 while no execution got past the guard, 0 when `module`'s
// did (it is executed already), -1 with RuntimeError when another module's did.
int unexecuted(PyObject *module) noexcept
{
    if (module_slot == nullptr) {
        return 1;
    }
    if (module_slot == module) {
        return 0;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'kiv_debug_engine' has already been imported. Re-initialisation "
                    "is not supported.");
    return -1;
}

int check_unexecuted(PyObject *module) noexcept
{
    compat::MutexHold hold(module_state_lock);
    return unexecuted(module);
}

// Where there is no GIL another thread's execution may have got past the guard since it was
// checked; with the GIL the slot is set unchecked, as it always was. 1 once `module` holds it.
int claim_module_slot(PyObject *module) noexcept
{
    compat::MutexHold hold(module_state_lock);
    if constexpr (compat::kFreeThreaded) {
        int claimable = unexecuted(module);
        if (claimable <= 0) {
            return claimable;
        }
    }
    Py_INCREF(module);
    module_slot = module;
    return 1;
}

// The objects that module execution makes before it takes the slot, which other threads'
// executions may be making at the same time. Their makers run no Python code.
int make_first_objects() noexcept
{
    compat::MutexHold hold(module_state_lock);
    if (ensure(shared.empty_tuple, [] { return PyTuple_New(0); }) < 0 ||
        ensure(shared.empty_bytes, [] { return PyBytes_FromStringAndSize("", 0); }) < 0 ||
        method_type_ready() < 0) {
        return -1;
    }
    return 0;
}

int module_exec(PyObject *module) noexcept
{
    int fresh = check_unexecuted(module);
    if (fresh <= 0) {
        return fresh;
    }
    int line = 0;
    // Steps before the slot is set carry no line and no traceback entry. Where there is no GIL
    // the slot may be another execution's by then, and is not this one's to clear.
    if (check_version() < 0 || make_first_objects() < 0) {
        if constexpr (compat::kFreeThreaded) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ImportError, kInitFunctionName);
            }
            return -1;
        }
        return execution_failed(line);
    }
    fresh = claim_module_slot(module);
    if (fresh <= 0) {
        return fresh;
    }
    {
        PyObject *dict = PyModule_GetDict(module);
        if (dict == nullptr) {
            return execution_failed(line);
        }
        Py_INCREF(dict);
        Py_XSETREF(shared.module_namespace, dict);
        watch_dict(dict);
    }

    line = 1;
    if (ensure(shared.builtins, [] { return PyImport_AddModuleRef("builtins"); }) < 0 ||
        PyObject_SetAttrString(module, "__builtins__", shared.builtins) < 0 || make_texts() < 0 ||
        make_numbers() < 0 || register_in_sys_modules(module) < 0 || fetch_kept_builtins() < 0 ||
        make_slice_and_code() < 0 || import_minimize() < 0) {
        return execution_failed(line);
    }
    line = 2;
    if (import_as(N::math, N::math) < 0) {
        return execution_failed(line);
    }
    line = 3;
    if (import_as(N::numpy, N::np) < 0) {
        return execution_failed(line);
    }
    for (const ClassSpec *spec : kClasses) {
        if (make_class(*spec, line) < 0) {
            return execution_failed(line);
        }
    }
    line = 1;
    if (make_test_dict() < 0) {
        return execution_failed(line);
    }
    PyObject *math = PyDict_GetItem(shared.module_namespace, name(N::math));
    PyObject *numpy = PyDict_GetItem(shared.module_namespace, name(N::np));
    // The cost reads attributes of both at every call; kept and watched, their dicts let those
    // reads be remembered.
    PyObject **kept = shared.kept_modules;
    for (PyObject *module : {math, numpy}) {
        if (module != nullptr && PyModule_CheckExact(module)) {
            Py_INCREF(module);
            Py_XSETREF(*kept, module);
            ++kept;
            watch_dict(PyModule_GetDict(module));
        }
    }
    exact::capture(math, numpy);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    KIV_MODULE_GIL_SLOT  // the state is safe without the GIL: importing leaves it disabled
    {0, nullptr},        // sentinel
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kiv_debug_engine", /* m_name */
    nullptr,            /* m_doc */
    0,                  /* m_size */
    module_methods,     /* m_methods */
    module_slots,       /* m_slots */
    nullptr,            /* m_traverse */
    nullptr,            /* m_clear */
    nullptr,            /* m_free */
};

}  // namespace

// ---- name lookups ----------------------------------------------------------------------------

PyObject *lookup_builtin(PyObject *key) noexcept
{
    PyObject *value = PyObject_GetAttr(shared.builtins, key);
    if (value == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return value;
}

bool only_str_keys(PyObject *dict) noexcept
{
    // Where there is no GIL another thread may change the dict meanwhile: the walk holds it, and
    // the keys it meets stay borrowed only inside.
    bool only_str = true;
    Py_BEGIN_CRITICAL_SECTION(dict);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            only_str = false;
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    return only_str;
}

PyObject *module_attribute_afresh(PyObject *module, N key, AttributeSite &site) noexcept
{
    // For a plain module and a name that the module type does not define (all the names this
    // is used with), the attribute lookup ends in the module's dictionary; only a miss needs the
    // full lookup, with the module's __getattr__. Where there is no GIL the full lookup is all
    // there is: it holds what it finds before another thread can rebind it.
    if constexpr (compat::kFreeThreaded) {
        (void)site;
        return PyObject_GetAttr(module, name(key));
    }
    if (PyModule_CheckExact(module)) {
        PyObject *dict = PyModule_GetDict(module);
        std::uint64_t version = dict_version(dict);
        PyObject *value = PyDict_GetItemWithError(dict, name(key));
        if (value != nullptr) {
            Py_INCREF(value);
            // Only a lookup that ran no code is remembered, with the version read before it:
            // any change since makes it stale.
            bool kept = module == shared.kept_modules[0] || module == shared.kept_modules[1];
            bool remembered = kept && version != 0 && only_str_keys(dict);
            site.module = remembered ? module : nullptr;
            site.dict = dict;
            site.value = value;
            site.version = remembered ? version : 0;
            return value;
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyObject_GetAttr(module, name(key));
}

PyObject *lookup_global_afresh(N key, GlobalSite &site) noexcept
{
    PyObject *namespace_dict = shared.module_namespace;
    PyObject *value;
    if constexpr (compat::kFreeThreaded) {
        (void)site;
        int found = PyDict_GetItemRef(namespace_dict, name(key), &value);
        if (found < 0) {
            return nullptr;
        }
        return found > 0 ? value : lookup_builtin(name(key));
    }
    if (dict_unchanged(namespace_dict, site.version)) {
        value = site.value;  // remembered as absent from the namespace
    } else {
        std::uint64_t version = dict_version(namespace_dict);
        value = PyDict_GetItemWithError(namespace_dict, name(key));
        if (value == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        // As for attributes, only a lookup in a namespace of str keys is remembered: another
        // key's __eq__ would run at every lookup.
        site.version = version != 0 && only_str_keys(namespace_dict) ? version : 0;
        site.value = value;
    }
    if (value == nullptr) {
        return lookup_builtin(name(key));
    }
    Py_INCREF(value);
    return value;
}

}  // namespace kiv

PyMODINIT_FUNC PyInit_kiv_debug_engine(void) { return PyModuleDef_Init(&kiv::module_definition); }
