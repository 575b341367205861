#include "numpy_code_guards.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "calls.hpp"
#include "compat.hpp"
#include "dict_watch.hpp"
#include "exact_arithmetic.hpp"
#include "kiv_debug_engine.hpp"
#include "py_ref.hpp"
#include "recursion_guard.hpp"

namespace kiv::exact {
namespace {

struct Captured {
    PyObject *sum = nullptr;              // numpy.sum as NumPy's fromnumeric module binds it
    PyObject *abs = nullptr;              // NumPy's absolute ufunc, as its umath module binds it
    PyObject *extobj_var = nullptr;       // NumPy 2's context variable of ufunc settings
    PyObject *get_extobj_dict = nullptr;  // NumPy 2's reader of those settings
    PyObject *bufsize_name = nullptr;
    PyObject *pyvals_name = nullptr;  // NumPy 1's key of those settings in the thread's dict
    // The settings object last read, a reference kept for its identity, with whether its buffer
    // size is the default in the low bit: one word, that every thread may replace whole.
    std::atomic<std::uintptr_t> checked_extobj{0};
    bool bufsize_orders_sums = true;   // NumPy's buffer size decides how numpy.sum splits a vector
    bool sum_runs_python_code = true;  // up to NumPy 2.4; from 2.5 on numpy.sum of an array is C
};

Captured captured;

// Whether a trace or profile function runs on this thread. numpy.sum is Python code on most
// NumPy releases: such a function must see its frames, and may change what it does.
// threading.settrace_all_threads and setprofile_all_threads set them from another thread.
bool thread_observed(PyThreadState *thread) noexcept
{
    if constexpr (compat::kFreeThreaded) {
        return compat::load_relaxed(reinterpret_cast<void *const &>(thread->c_tracefunc)) !=
                   nullptr ||
               compat::load_relaxed(reinterpret_cast<void *const &>(thread->c_profilefunc)) !=
                   nullptr;
    } else {
        return thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
    }
}

// ---- sys.monitoring ----------------------------------------------------------------------------
//
// A sys.monitoring tool (cProfile and coverage from 3.12 on, pdb from 3.14) sees numpy.sum's
// frames, and its callbacks may raise in them, as a trace function's may. What the interpreter
// does not show (compat::monitoring_events_everywhere, monitoring_events_of) is asked of
// sys.monitoring's own functions, but only while a tool may have a callback: a tool registers
// each with sys.monitoring.register_callback (cProfile's C code too), which raises an audit event
// that the module's audit hook hears. A hook that other hooks kept out is never heard; then
// sys.monitoring is asked on every call.

struct MonitoringFunctions {
    PyObject *get_tool = nullptr;  // sys.monitoring's own, as the module imported
    PyObject *get_events = nullptr;
    PyObject *get_local_events = nullptr;
    PyObject *tool_ids[6] = {};
};

MonitoringFunctions monitoring;
constexpr char kAuditProbe[] = "kiv_debug_engine.monitoring_watched";
// Written by the audit hook, which any thread of any interpreter may run: it counts the
// registrations of callbacks. `quiet_registrations` is the count as it was before sys.monitoring
// was last found with no tool in use; while the count is the same, no callback can be registered.
// A registration made while another thread asks counts, whatever that thread then stores.
std::atomic<bool> audit_hook_heard{false};
std::atomic<std::uint64_t> registrations{1};
std::atomic<std::uint64_t> quiet_registrations{0};

int audit_hook(const char *event, PyObject *, void *) noexcept
{
    if (std::strcmp(event, "sys.monitoring.register_callback") == 0) {
        registrations.fetch_add(1);
    } else if (std::strcmp(event, kAuditProbe) == 0) {
        audit_hook_heard.store(true, std::memory_order_relaxed);
    }
    return 0;
}

// The code objects that numpy.sum runs, nested ones included (set at capture).
constexpr int kMostReadCodes = 12;
PyObject *read_codes[kMostReadCodes];
int read_code_count = 0;

// 1 when sys.monitoring's `function` gives events for these arguments, 0 when none.
template <typename... Args>
int events_asked(PyObject *function, Args... args) noexcept
{
    Ref events = Ref::steal(call_positional(function, args...));
    long value = events ? PyLong_AsLong(events.get()) : -1;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 1;
    }
    return value != 0 ? 1 : 0;
}

bool monitoring_asked(bool everywhere, bool of_codes) noexcept
{
    if (monitoring.get_tool == nullptr) {
        return true;
    }
    std::uint64_t registered = registrations.load();
    bool any_in_use = false;
    for (PyObject *tool : monitoring.tool_ids) {
        Ref name = Ref::steal(call_positional(monitoring.get_tool, tool));
        if (!name) {
            PyErr_Clear();
            return true;
        }
        bool in_use = name.get() != Py_None;
        any_in_use = any_in_use || in_use;
        // 3.12 keeps the events of a tool set free, and calls its callbacks.
        if (everywhere && events_asked(monitoring.get_events, tool) != 0) {
            return true;
        }
        for (int i = 0; of_codes && in_use && i < read_code_count; ++i) {
            if (events_asked(monitoring.get_local_events, tool, read_codes[i]) != 0) {
                return true;
            }
        }
    }
    // With no tool in use, a tool must register its callbacks again before one can run.
    if (!any_in_use && audit_hook_heard.load(std::memory_order_relaxed)) {
        quiet_registrations.store(registered);
    }
    return false;
}

// Whether a sys.monitoring tool would see numpy.sum's code run.
bool monitored(PyThreadState *thread) noexcept
{
    if (!compat::kHaveMonitoring || read_code_count == 0) {
        return false;
    }
    int everywhere = compat::monitoring_events_everywhere(thread);
    if (everywhere > 0) {
        return true;
    }
    bool of_codes = false;
    for (int i = 0; i < read_code_count; ++i) {
        int own = compat::monitoring_events_of(read_codes[i]);
        if (own > 0) {
            return true;
        }
        of_codes = of_codes || own < 0;
    }
    if (everywhere == 0 && !of_codes) {
        return false;
    }
    if (audit_hook_heard.load(std::memory_order_relaxed) &&
        registrations.load() == quiet_registrations.load()) {
        return false;
    }
    return monitoring_asked(everywhere < 0, of_codes);
}

// Whether `function` is the interpreter's sys.monitoring.`name`: a C function of that name
// whose module is sys.monitoring.
bool interpreters_monitoring_function(PyObject *function, const char *name) noexcept
{
    if (function == nullptr || !PyCFunction_CheckExact(function) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name, name) != 0) {
        return false;
    }
    PyObject *module = PyCFunction_GET_SELF(function);
    if (module == nullptr || !PyModule_CheckExact(module)) {
        return false;
    }
    const char *module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module_name, "sys.monitoring") == 0;
}

}  // namespace

// sys.monitoring's functions, and the audit hook, where the interpreter does not show it all.
void monitoring_captured() noexcept
{
    if (!compat::kMonitoringPartlyHidden) {
        return;
    }
    PyObject *namespace_ = PySys_GetObject("monitoring");  // borrowed
    if (namespace_ == nullptr) {
        return;
    }
    PyObject *functions[] = {PyObject_GetAttrString(namespace_, "get_tool"),
                             PyObject_GetAttrString(namespace_, "get_events"),
                             PyObject_GetAttrString(namespace_, "get_local_events")};
    bool complete = true;
    for (PyObject *&tool : monitoring.tool_ids) {
        tool = PyLong_FromLong(&tool - monitoring.tool_ids);
        complete = complete && tool != nullptr;
    }
    for (PyObject *function : functions) {
        complete = complete && function != nullptr;
    }
    PyErr_Clear();
    // Only the interpreter's own functions are asked, which run no Python code: a namespace put in
    // sys.monitoring's place before the import could hold any callable.
    static const char *const names[] = {"get_tool", "get_events", "get_local_events"};
    for (int i = 0; complete && i < 3; ++i) {
        complete = interpreters_monitoring_function(functions[i], names[i]);
    }
    if (!complete) {
        for (PyObject *function : functions) {
            Py_XDECREF(function);
        }
        return;
    }
    monitoring.get_tool = functions[0];
    monitoring.get_events = functions[1];
    monitoring.get_local_events = functions[2];
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0 || PySys_Audit(kAuditProbe, nullptr) < 0) {
        PyErr_Clear();
    }
}

// The object operations make calls that the shortcuts do not: math.sqrt and zip are calls that
// the interpreter counts against its limits, and numpy.sum, where it is Python code, a few Python
// frames and the C calls between them. Near the recursion limit, or the end of the stack, one of
// them raises RecursionError, so there the object operations run, to raise it where Python does.
// The margin is many times what they take on any version and NumPy release (at most 6 levels).
constexpr int kRecursionMargin = 50;

bool room_for_calls(PyThreadState *thread) noexcept
{
    return recursion_room(thread) >= kRecursionMargin;
}

namespace {

// What numpy.sum's Python code reads, as it was when the module imported, found from that code
// itself: the functions it runs (numpy.sum, what its dispatcher calls, what their closure cells
// and their globals hold), each with its code, defaults and the contents of its closure cells;
// their globals whole; and, for every name their code uses, the builtins, the modules that their
// globals name, and the objects with a dict of their own that those modules hold (a ufunc's), each
// module and object with its class (missing names included). While all of it is as it was, that
// code reduces with NumPy's own add in NumPy's own way.
struct ReadNamespace {
    PyObject *dict = nullptr;      // the namespace
    PyObject *snapshot = nullptr;  // a copy of it, or a tuple of its values for `names`
    PyObject *names = nullptr;     // what its readers' code names, as a tuple; null: whole
};

// A module or object whose attributes the code reads, with its class and, for an object other
// than a module, where it keeps its dict and which dict that was (or null). A class defined in
// Python can change: its method resolution order is held here, and the dicts of its classes are
// compared whole, as read namespaces.
struct ReadOwner {
    PyObject *owner = nullptr;
    PyTypeObject *type = nullptr;
    Py_ssize_t dict_offset = 0;
    PyObject *dict = nullptr;
    PyObject *mro = nullptr;  // a heap type's, held; null for a static type
};

struct ReadFunction {
    PyObject *function = nullptr;
    PyObject *code = nullptr;
    PyObject *defaults = nullptr;
    PyObject *kwdefaults = nullptr;
    PyObject *cell_contents = nullptr;  // a tuple, `missing` for an empty cell; null: no closure
};

constexpr int kMostReadNamespaces = 10;
constexpr int kMostReadFunctions = 6;
ReadNamespace read_namespaces[kMostReadNamespaces];
int read_namespace_count = 0;
ReadOwner read_owners[kMostReadNamespaces];
int read_owner_count = 0;
ReadFunction read_functions[kMostReadFunctions];
int read_function_count = 0;
PyObject *missing = nullptr;  // stands for a name a namespace lacked
PyObject *warning_registry_name = nullptr;

// The versions of the read namespaces when they were last compared, and whether they were as read
// then: each thread's own where there is no GIL, since every thread checks them.
struct ReadsMemo {
    std::uint64_t checked_versions[kMostReadNamespaces];
    bool unchanged;
};

// The fields below are compared for their identity only, with objects that the captures hold, so
// that no other object can have come to the same address; other threads may store to them
// meanwhile, and they are read whole.
bool functions_unchanged() noexcept
{
    for (int i = 0; i < read_function_count; ++i) {
        const ReadFunction &read = read_functions[i];
        const auto *function = reinterpret_cast<const PyFunctionObject *>(read.function);
        if (compat::load_relaxed(function->func_code) != read.code ||
            compat::load_relaxed(function->func_defaults) != read.defaults ||
            compat::load_relaxed(function->func_kwdefaults) != read.kwdefaults) {
            return false;
        }
        if (read.cell_contents != nullptr) {
            PyObject *cells = function->func_closure;  // as the function was made
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(read.cell_contents); ++j) {
                const auto *cell =
                    reinterpret_cast<const PyCellObject *>(PyTuple_GET_ITEM(cells, j));
                PyObject *content = compat::load_relaxed(cell->ob_ref);
                if ((content != nullptr ? content : missing) !=
                    PyTuple_GET_ITEM(read.cell_contents, j)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The dict that an object keeps at `offset` from its start, or null.
PyObject *dict_at(PyObject *object, Py_ssize_t offset) noexcept
{
    return compat::load_relaxed(
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + offset));
}

// Whether a module or object is still of its class, and an object keeps its dict: a class other
// than the module type may define an attribute ahead of the dict.
bool owners_unchanged() noexcept
{
    for (int i = 0; i < read_owner_count; ++i) {
        const ReadOwner &read = read_owners[i];
        if (compat::load_relaxed(read.owner->ob_type) != read.type ||
            (read.mro != nullptr && compat::load_relaxed(read.type->tp_mro) != read.mro) ||
            (read.dict_offset != 0 && dict_at(read.owner, read.dict_offset) != read.dict)) {
            return false;
        }
    }
    return true;
}

bool namespace_as_read(const ReadNamespace &read) noexcept
{
    if (read.names == nullptr) {
        // The registry that the warnings module adds to the globals of code that warned changes
        // nothing that code does.
        Py_ssize_t matched = 0, position = 0;
        PyObject *key, *value;
        while (PyDict_Next(read.dict, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {  // whose hash could run code
                return false;
            }
            if (PyUnicode_Compare(key, warning_registry_name) == 0) {
                continue;
            }
            if (PyDict_GetItemWithError(read.snapshot, key) != value) {
                return false;
            }
            ++matched;
        }
        return matched == PyDict_Size(read.snapshot);
    }
    // A key that is no exact str could run code in the lookups below, which a fresh read of
    // the namespace by numpy.sum's code might not have run: such a namespace counts as changed.
    if (!only_str_keys(read.dict)) {
        return false;
    }
    PyObject *names = read.names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *found = PyDict_GetItemWithError(read.dict, PyTuple_GET_ITEM(names, i));
        if ((found != nullptr ? found : missing) != PyTuple_GET_ITEM(read.snapshot, i)) {
            return false;
        }
    }
    return true;
}

// Whether numpy.sum's code would still run as NumPy wrote it. The namespaces are compared again
// only after one of them changed. Each is compared in its critical section, with the version
// read there, so that where there is no GIL no other thread changes it meanwhile (NumPy's
// globals are anyone's to change): version and contents are of one moment.
bool sum_code_unchanged() noexcept
{
    if (!functions_unchanged() || !owners_unchanged()) {
        return false;
    }
    ReadsMemo &memo = compat::PerThread<ReadsMemo>::value;
    bool remembered = true;
    for (int i = 0; i < read_namespace_count; ++i) {
        PyObject *dict = read_namespaces[i].dict;
        std::uint64_t checked = memo.checked_versions[i];
        if (!dict_unchanged(dict, checked)) {
            if constexpr (compat::kFreeThreaded) {
                // Another thread holds the dict, to change it or to compare it as below: this
                // call runs the objects and keeps the memo. Comparing again here would hold the
                // dict in turn, and threads that compare would keep each other comparing.
                if (checked != 0 && compat::dict_version_tag(dict) == checked) {
                    return false;
                }
            }
            remembered = false;
        }
    }
    if (remembered) {
        return memo.unchanged;
    }
    bool unchanged = true;
    for (int i = 0; i < read_namespace_count; ++i) {
        const ReadNamespace &read = read_namespaces[i];
        Py_BEGIN_CRITICAL_SECTION(read.dict);
        memo.checked_versions[i] = dict_version(read.dict);
        unchanged = unchanged && namespace_as_read(read);
        Py_END_CRITICAL_SECTION();
    }
    PyErr_Clear();
    memo.unchanged = unchanged;
    return unchanged;
}

// An object's address has its low bit clear (objects are aligned for their pointer fields).
constexpr std::uintptr_t kDefaultBufsizeBit = 1;
static_assert(alignof(PyObject) > kDefaultBufsizeBit, "a spare low bit in an object's address");

bool is_default_bufsize(PyObject *value) noexcept
{
    if (value == nullptr || !PyLong_CheckExact(value)) {
        return false;
    }
    int overflow;
    return PyLong_AsLongLongAndOverflow(value, &overflow) == kLongestExactSum && overflow == 0;
}

// Whether NumPy's ufuncs run with its default buffer size, which decides the order in which
// NumPy releases before 2.3 sum a vector. NumPy 2 keeps its settings in a context variable, as
// an object that every change replaces: it is read through NumPy once per such object. The
// object last read is kept in a word with the answer, for its identity: a thread holds the object
// it compares, so no other object can be at its address, and a thread that replaces the word
// releases the reference that it took out.
bool default_buffer_size() noexcept
{
    if (captured.extobj_var != nullptr) {
        PyObject *value;
        if (PyContextVar_Get(captured.extobj_var, nullptr, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        Ref extobj = Ref::steal(value);
        if (!extobj) {
            return false;
        }
        auto identity = reinterpret_cast<std::uintptr_t>(extobj.get());
        std::uintptr_t checked = captured.checked_extobj.load(std::memory_order_relaxed);
        if ((checked & ~kDefaultBufsizeBit) == identity) {
            return (checked & kDefaultBufsizeBit) != 0;
        }
        Ref settings = Ref::steal(call_positional(captured.get_extobj_dict));
        bool is_default =
            settings && PyDict_CheckExact(settings.get()) &&
            is_default_bufsize(PyDict_GetItemWithError(settings.get(), captured.bufsize_name));
        PyErr_Clear();
        std::uintptr_t replaced = captured.checked_extobj.exchange(
            identity | (is_default ? kDefaultBufsizeBit : 0), std::memory_order_relaxed);
        extobj.release();  // now the word's
        Py_XDECREF(reinterpret_cast<PyObject *>(replaced & ~kDefaultBufsizeBit));
        return is_default;
    }
    // NumPy 1 keeps them in the thread's dictionary, as a list led by the buffer size, and only
    // once they were changed.
    PyObject *thread_dict = PyThreadState_GetDict();
    if (thread_dict == nullptr) {
        return false;
    }
    PyObject *settings = PyDict_GetItemWithError(thread_dict, captured.pyvals_name);
    if (settings == nullptr) {
        bool failed = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return !failed;
    }
    return PyList_CheckExact(settings) && PyList_GET_SIZE(settings) > 0 &&
           is_default_bufsize(PyList_GET_ITEM(settings, 0));
}

// The first of the modules named that the interpreter has imported; NumPy 2 renamed its core.
PyObject *imported_module(const char *current, const char *older) noexcept
{
    const char *names[] = {current, older};
    for (const char *module_name : names) {
        Ref key = Ref::steal(PyUnicode_FromString(module_name));
        if (!key) {
            return nullptr;
        }
        PyObject *module = PyImport_GetModule(key.get());
        if (module != nullptr || PyErr_Occurred()) {
            return module;
        }
    }
    return nullptr;
}

// A new reference to a module's own binding of `attribute`, read from its dictionary so that no
// module __getattr__ (nor its warnings) runs.
PyObject *module_binding(PyObject *module, const char *attribute) noexcept
{
    if (module == nullptr || !PyModule_Check(module)) {
        return nullptr;
    }
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module), attribute);
    Py_XINCREF(value);
    return value;
}

PyObject *interned(const char *text) noexcept { return PyUnicode_InternFromString(text); }

// What a function made by functools.wraps (NumPy's dispatchers) wraps: a new reference, or
// null without an exception.
PyObject *wrapped(PyObject *function) noexcept
{
    PyObject *inner = PyObject_GetAttrString(function, "__wrapped__");
    PyErr_Clear();
    if (inner != nullptr && !PyFunction_Check(inner)) {
        Py_CLEAR(inner);
    }
    return inner;
}

// The values of `names` in `dict`, `missing` for those it lacks. New reference or null.
PyObject *named_values(PyObject *dict, PyObject *names) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    Ref values = Ref::steal(PyTuple_New(count));
    if (!values) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names, i));
        if (value == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        value = value != nullptr ? value : missing;
        Py_INCREF(value);
        PyTuple_SET_ITEM(values.get(), i, value);
    }
    return values.release();
}

// Whether one of the first `count` captures already holds `object` in its `field`.
template <typename Read>
bool already_read(const Read *reads, int count, PyObject *Read::*field, PyObject *object) noexcept
{
    for (int i = 0; i < count; ++i) {
        if (reads[i].*field == object) {
            return true;
        }
    }
    return false;
}

// Adds a namespace to compare on every check; takes `snapshot`, a new reference or null.
bool add_read_namespace(const ReadNamespace &read) noexcept
{
    if (already_read(read_namespaces, read_namespace_count, &ReadNamespace::dict, read.dict)) {
        Py_XDECREF(read.snapshot);
        return true;
    }
    if (read.snapshot == nullptr || read_namespace_count == kMostReadNamespaces) {
        Py_XDECREF(read.snapshot);
        return false;
    }
    Py_INCREF(read.dict);
    Py_XINCREF(read.names);
    read_namespaces[read_namespace_count++] = read;
    watch_dict(read.dict);
    return true;
}

// Adds the dicts of a heap type's classes, whole: any attribute of theirs may decide what a read
// of an instance's attribute finds.
bool add_read_classes(PyTypeObject *type) noexcept
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        if (base->tp_dict == nullptr || !PyDict_CheckExact(base->tp_dict)) {
            return false;
        }
        ReadNamespace whole;
        whole.dict = base->tp_dict;
        whole.snapshot = PyDict_Copy(base->tp_dict);
        if (!add_read_namespace(whole)) {
            return false;
        }
    }
    return true;
}

// Adds a module or object whose class (and dict) to compare on every check, with the names of its
// dict.
bool add_read_owner(PyObject *owner, Py_ssize_t dict_offset, PyObject *names) noexcept
{
    PyTypeObject *type = Py_TYPE(owner);
    PyObject *dict = dict_offset != 0 ? dict_at(owner, dict_offset) : PyModule_GetDict(owner);
    if (dict != nullptr && !PyDict_Check(dict)) {
        return false;
    }
    if (already_read(read_owners, read_owner_count, &ReadOwner::owner, owner)) {
        return true;
    }
    if (read_owner_count == kMostReadNamespaces) {
        return false;
    }
    PyObject *mro = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        if (!add_read_classes(type)) {
            return false;
        }
        mro = type->tp_mro;
        Py_INCREF(type);
        Py_INCREF(mro);
    }
    Py_INCREF(owner);
    read_owners[read_owner_count++] = {owner, type, dict_offset, dict, mro};
    if (dict == nullptr) {
        return true;
    }
    ReadNamespace attributes;
    attributes.dict = dict;
    attributes.names = names;
    attributes.snapshot = named_values(dict, names);
    return add_read_namespace(attributes);
}

// Adds the names that `code` and the code objects nested in it (comprehensions, up to 3.11) use.
int add_code_names(PyObject *code, PyObject *names) noexcept
{
    Ref code_names = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref constants = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!code_names || !constants || !PyTuple_Check(code_names.get()) ||
        !PyTuple_Check(constants.get())) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code_names.get()); ++i) {
        if (PySet_Add(names, PyTuple_GET_ITEM(code_names.get(), i)) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject *constant = PyTuple_GET_ITEM(constants.get(), i);
        if (PyCode_Check(constant) && add_code_names(constant, names) < 0) {
            return -1;
        }
    }
    return 0;
}

// Adds `code` and the code objects nested in it to the codes whose monitoring events count.
bool add_read_codes(PyObject *code) noexcept
{
    Ref constants = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!constants || !PyTuple_Check(constants.get()) || read_code_count == kMostReadCodes) {
        return false;
    }
    Py_INCREF(code);
    read_codes[read_code_count++] = code;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject *constant = PyTuple_GET_ITEM(constants.get(), i);
        if (PyCode_Check(constant) && !add_read_codes(constant)) {
            return false;
        }
    }
    return true;
}

// Adds a Python function that numpy.sum runs (anything else is skipped), and those that its
// closure cells hold.
bool add_read_function(PyObject *function) noexcept
{
    if (function == nullptr || !PyFunction_Check(function)) {
        return true;
    }
    if (already_read(read_functions, read_function_count, &ReadFunction::function, function)) {
        return true;
    }
    if (read_function_count == kMostReadFunctions) {
        return false;
    }
    ReadFunction &read = read_functions[read_function_count++];
    read.function = function;
    read.code = PyFunction_GET_CODE(function);
    read.defaults = PyFunction_GET_DEFAULTS(function);
    read.kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    for (PyObject *held : {read.function, read.code, read.defaults, read.kwdefaults}) {
        Py_XINCREF(held);
    }
    if (!add_read_codes(read.code)) {
        return false;
    }
    PyObject *cells = PyFunction_GET_CLOSURE(function);
    if (cells == nullptr || !PyTuple_Check(cells)) {
        return true;
    }
    read.cell_contents = PyTuple_New(PyTuple_GET_SIZE(cells));
    if (read.cell_contents == nullptr) {
        return false;
    }
    PyObject *contents = read.cell_contents;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cells); ++i) {
        PyObject *content = PyCell_GET(PyTuple_GET_ITEM(cells, i));
        content = content != nullptr ? content : missing;
        Py_INCREF(content);
        PyTuple_SET_ITEM(contents, i, content);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(contents); ++i) {
        if (!add_read_function(PyTuple_GET_ITEM(contents, i))) {
            return false;
        }
    }
    return true;
}

// Where `object` keeps a dict of its own, or 0 where it keeps none there (a module's dict is its
// own for all its life, and read apart; a class's attributes are its type's concern).
Py_ssize_t own_dict_offset(PyObject *object) noexcept
{
    Py_ssize_t offset = Py_TYPE(object)->tp_dictoffset;
    return offset > 0 && !PyType_Check(object) && !PyModule_Check(object) ? offset : 0;
}

int set_update(PyObject *target, PyObject *source) noexcept
{
    Ref items = Ref::steal(PyObject_GetIter(source));
    if (!items) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (PySet_Add(target, item.get()) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Records what the functions that numpy.sum runs read, as they read it now, starting from
// `functions` (nulls and anything but Python functions skipped).
bool sum_code_reads_captured(PyObject *const (&functions)[2]) noexcept
{
    missing = PyList_New(0);  // a private object no namespace can hold
    warning_registry_name = interned("__warningregistry__");
    Ref all_names = Ref::steal(PySet_New(nullptr));
    if (!missing || !warning_registry_name || !all_names) {
        return false;
    }
    for (PyObject *function : functions) {
        if (!add_read_function(function)) {
            return false;
        }
    }
    // Each function's globals, whole, and what the names of its code find there: more functions
    // to follow, and modules whose attributes it may read with those names. The list of
    // functions grows as they are found.
    constexpr int kMostModules = 6;
    PyObject *modules[kMostModules];
    Ref module_names[kMostModules];
    int module_count = 0;
    PyObject *builtins = nullptr;
    for (int f = 0; f < read_function_count; ++f) {
        PyObject *function = read_functions[f].function;
        PyObject *globals = PyFunction_GET_GLOBALS(function);
        Ref names = Ref::steal(PySet_New(nullptr));
        Ref snapshot = Ref::steal(PyDict_Copy(globals));
        if (!names || !snapshot || add_code_names(read_functions[f].code, names.get()) < 0 ||
            set_update(all_names.get(), names.get()) < 0) {
            return false;
        }
        if (PyDict_DelItem(snapshot.get(), warning_registry_name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                return false;
            }
            PyErr_Clear();
        }
        ReadNamespace whole;
        whole.dict = globals;
        whole.snapshot = snapshot.release();
        if (!add_read_namespace(whole)) {
            return false;
        }
        if (builtins == nullptr) {
            builtins = PyDict_GetItemString(globals, "__builtins__");
            builtins = builtins != nullptr && PyModule_Check(builtins) ? PyModule_GetDict(builtins)
                                                                       : builtins;
        }
        Ref name_list = Ref::steal(PySequence_List(names.get()));
        if (!name_list) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(name_list.get()); ++i) {
            PyObject *value = PyDict_GetItemWithError(globals, PyList_GET_ITEM(name_list.get(), i));
            if (value == nullptr) {
                if (PyErr_Occurred()) {
                    return false;
                }
                continue;
            }
            if (!add_read_function(value)) {
                return false;
            }
            if (!PyModule_Check(value)) {
                continue;
            }
            int m = 0;
            while (m < module_count && modules[m] != value) {
                ++m;
            }
            if (m == module_count) {
                if (module_count == kMostModules) {
                    return false;
                }
                modules[m] = value;
                module_names[m] = Ref::steal(PySet_New(nullptr));
                ++module_count;
            }
            if (!module_names[m] || set_update(module_names[m].get(), names.get()) < 0) {
                return false;
            }
        }
    }
    Ref global_names = Ref::steal(PySequence_Tuple(all_names.get()));
    if (!global_names) {
        return false;
    }
    if (builtins != nullptr && PyDict_Check(builtins)) {
        ReadNamespace named;
        named.dict = builtins;
        named.names = global_names.get();
        named.snapshot = named_values(builtins, global_names.get());
        if (!add_read_namespace(named)) {
            return false;
        }
    }
    // The modules, then the objects with a dict of their own that they hold under those names.
    for (int m = 0; m < module_count; ++m) {
        Ref names = Ref::steal(PySequence_Tuple(module_names[m].get()));
        if (!names || !add_read_owner(modules[m], 0, names.get())) {
            return false;
        }
        PyObject *dict = PyModule_GetDict(modules[m]);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
            PyObject *value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.get(), i));
            if (value == nullptr && PyErr_Occurred()) {
                return false;
            }
            Py_ssize_t offset = value != nullptr ? own_dict_offset(value) : 0;
            if (offset != 0 && !add_read_owner(value, offset, names.get())) {
                return false;
            }
        }
    }
    return true;
}

// The leading fields of NumPy's array-function dispatcher (`PyArray_ArrayFunctionDispatcherObject`,
// NumPy 1.25 to 2.4), the C object that numpy.sum is there: it calls the Python function that
// picks the arguments to dispatch on, then the implementation. `numpy_functions_captured`
// checks them before it reads through them.
struct DispatcherFields {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *relevant_arg_func;
    PyObject *default_impl;
};

// The Python function that NumPy's dispatcher object `sum` calls first, or null.
PyObject *dispatcher_function(PyObject *sum, PyObject *implementation) noexcept
{
    if (PyFunction_Check(sum) || implementation == nullptr ||
        std::strcmp(Py_TYPE(sum)->tp_name, "numpy._ArrayFunctionDispatcher") != 0 ||
        Py_TYPE(sum)->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(DispatcherFields, dict))) {
        return nullptr;
    }
    Ref held = Ref::steal(PyObject_GetAttrString(sum, "_implementation"));
    PyErr_Clear();
    const auto *fields = reinterpret_cast<const DispatcherFields *>(sum);
    if (held.get() != implementation || fields->default_impl != implementation ||
        fields->relevant_arg_func == nullptr || !PyFunction_Check(fields->relevant_arg_func)) {
        return nullptr;
    }
    return fields->relevant_arg_func;
}

}  // namespace

// NumPy's own objects behind numpy.sum and numpy.abs, and what numpy.sum's code reads, taken
// from the modules that define them, so that a wrapper bound to the public names while this
// module imports is not taken for them.
bool numpy_functions_captured() noexcept
{
    Ref fromnumeric =
        Ref::steal(imported_module("numpy._core.fromnumeric", "numpy.core.fromnumeric"));
    Ref umath = Ref::steal(imported_module("numpy._core.umath", "numpy.core.umath"));
    Ref sum = Ref::steal(module_binding(fromnumeric.get(), "sum"));
    Ref abs = Ref::steal(module_binding(umath.get(), "absolute"));
    Ref add = Ref::steal(module_binding(umath.get(), "add"));
    Ref numpy = Ref::steal(module_binding(fromnumeric.get(), "np"));
    if (!sum || !abs || !add || !numpy || !PyModule_Check(numpy.get()) ||
        Py_TYPE(abs.get()) != Py_TYPE(add.get())) {
        return false;
    }
    Ref abs_name = Ref::steal(PyObject_GetAttrString(abs.get(), "__name__"));
    if (!abs_name || !PyUnicode_Check(abs_name.get()) ||
        PyUnicode_CompareWithASCIIString(abs_name.get(), "absolute") != 0 ||
        std::strcmp(Py_TYPE(abs.get())->tp_name, "numpy.ufunc") != 0) {
        return false;
    }
    captured.bufsize_name = interned("bufsize");
    captured.pyvals_name = interned("UFUNC_PYVALS");
    if (!captured.bufsize_name || !captured.pyvals_name) {
        return false;
    }
    captured.extobj_var = module_binding(umath.get(), "_extobj_contextvar");
    captured.get_extobj_dict = module_binding(umath.get(), "_get_extobj_dict");
    if ((captured.extobj_var == nullptr) != (captured.get_extobj_dict == nullptr) ||
        (captured.extobj_var != nullptr && !PyContextVar_CheckExact(captured.extobj_var))) {
        return false;
    }
    // A Python numpy.sum (NumPy 1's dispatching wrapper) holds the rest in its closure; NumPy's
    // dispatcher object holds a function of its own and the implementation. Either calls the
    // dispatching function on every call. Where numpy.sum is C code no function is found.
    Ref implementation = Ref::steal(wrapped(sum.get()));
    PyObject *functions[] = {sum.get(), dispatcher_function(sum.get(), implementation.get())};
    if (!PyFunction_Check(sum.get())) {
        functions[0] = implementation.get();
    }
    if (!sum_code_reads_captured(functions)) {
        return false;
    }
    captured.sum = sum.release();
    captured.abs = abs.release();
    return true;
}

void release_captured(int major, int minor) noexcept
{
    // From NumPy 2.3 on a contiguous vector is summed in one piece whatever the buffer size.
    captured.bufsize_orders_sums = major < 2 || (major == 2 && minor < 3);
    captured.sum_runs_python_code = major < 2 || (major == 2 && minor < 5);
}

bool are_numpy_sum_and_abs(PyObject *sum, PyObject *abs) noexcept
{
    return sum == captured.sum && abs == captured.abs;
}

bool sum_runs_unobserved_and_unchanged(PyThreadState *thread) noexcept
{
    return !thread_observed(thread) && room_for_calls(thread) &&
           (!captured.sum_runs_python_code || (!monitored(thread) && sum_code_unchanged())) &&
           (!captured.bufsize_orders_sums || default_buffer_size());
}

}  // namespace kiv::exact
