#include "method_object.hpp"

#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include "compat.hpp"
#include "py_ref.hpp"
#include "recursion_guard.hpp"
#include "traceback_entry.hpp"

// PyTypeObject is initialised positionally; the trailing slots stay zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv {
namespace {

struct MethodObject {
    PyObject_HEAD
    const MethodEntry *entry;
    PyObject *module;    // __module__; null once deleted
    PyObject *qualname;  // never null
    PyObject *name;      // __name__, made on first read
    PyObject *doc;       // __doc__ once assigned
    PyObject *globals;
    PyObject *code;         // never null
    PyObject *dict;         // made on first need
    PyObject *defaults;     // null reads as None
    PyObject *kwdefaults;   // null reads as None
    PyObject *annotations;  // made on first read
    PyObject *weakreflist;
    vectorcallfunc vectorcall;
};

inline MethodObject *as_method(PyObject *op) noexcept
{
    return reinterpret_cast<MethodObject *>(op);
}

inline PyObject *new_ref_or_none(PyObject *value) noexcept
{
    PyObject *result = value != nullptr ? value : Py_None;
    Py_INCREF(result);
    return result;
}

// A field that a setter may replace while another thread reads it (where there is no GIL): read
// and replaced only while the object is held, so that a reader has its reference before the
// setter can release the old value. A new reference, or None for null.
inline PyObject *field_or_none(PyObject *op, PyObject *const &field) noexcept
{
    (void)op;  // held only where there is no GIL
    PyObject *result;
    Py_BEGIN_CRITICAL_SECTION(op);
    result = new_ref_or_none(field);
    Py_END_CRITICAL_SECTION();
    return result;
}

// Stores first and releases the old value afterwards, since releasing may run arbitrary code.
inline void replace_field(PyObject *op, PyObject *&field, PyObject *value) noexcept
{
    (void)op;  // held only where there is no GIL
    PyObject *old;
    Py_BEGIN_CRITICAL_SECTION(op);
    old = field;
    Py_XINCREF(value);
    field = value;
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

// A field made on first read, as field_or_none reads it: `make` gives a new reference or null
// with an exception, and runs no Python code.
template <typename Make>
inline PyObject *field_made_on_read(PyObject *op, PyObject *&field, Make make) noexcept
{
    (void)op;  // held only where there is no GIL
    PyObject *result;
    Py_BEGIN_CRITICAL_SECTION(op);
    if (field == nullptr) {
        field = make();
    }
    result = field;
    Py_XINCREF(result);
    Py_END_CRITICAL_SECTION();
    return result;
}

// ---- lifecycle -------------------------------------------------------------------------------

int method_traverse(PyObject *op, visitproc visit, void *arg) noexcept
{
    MethodObject *m = as_method(op);
    Py_VISIT(m->module);
    Py_VISIT(m->dict);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->doc);
    Py_VISIT(m->globals);
    Py_VISIT(m->code);
    Py_VISIT(m->defaults);
    Py_VISIT(m->kwdefaults);
    Py_VISIT(m->annotations);
    return 0;
}

// The qualified name and the code object stay, since the text form, `__reduce__` and `__code__`
// rely on them being set, even on an object that the collector cleared and something kept alive.
// A str subclass used as `__qualname__` (or `__name__`, kept for the same reason until dealloc)
// can be part of a cycle, and traverse reports it; such a string refers to other objects only
// through its instance dict and its class (a str subclass cannot have slots), which the
// collector clears, so the cycle is broken there.
int method_clear(PyObject *op) noexcept
{
    MethodObject *m = as_method(op);
    Py_CLEAR(m->module);
    Py_CLEAR(m->dict);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->kwdefaults);
    Py_CLEAR(m->annotations);
    return 0;
}

void method_dealloc(PyObject *op) noexcept
{
    MethodObject *m = as_method(op);
    PyObject_GC_UnTrack(op);
    if (m->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(op);
    }
    method_clear(op);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->code);
    PyObject_GC_Del(op);
}

// ---- binding ---------------------------------------------------------------------------------

int raise_count_error(const MethodEntry &entry, Py_ssize_t given) noexcept
{
    Py_ssize_t expected = entry.argument_count;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 entry.plain_name(), "exactly", expected, expected == 1 ? "" : "s", given);
    return -1;
}

int raise_keywords_not_strings(const MethodEntry &entry) noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", entry.plain_name());
    return -1;
}

int raise_multiple_values(const MethodEntry &entry, PyObject *key) noexcept
{
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 entry.plain_name(), key);
    return -1;
}

int raise_unexpected_keyword(const MethodEntry &entry, PyObject *key) noexcept
{
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 entry.plain_name(), key);
    return -1;
}

// Content equality of a str (or subclass) key with a parameter name; no Python code runs.
inline bool same_text(PyObject *key, PyObject *parameter) noexcept
{
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(parameter) &&
           PyUnicode_Compare(key, parameter) == 0;
}

// Classifies one keyword that the parameters bound so far did not use up: the rules take the
// keywords in the caller's order, and the first that fits no unbound parameter fails.
int keyword_fits(const MethodEntry &entry, Py_ssize_t positional, PyObject *key) noexcept
{
    const Py_ssize_t count = entry.argument_count;
    for (Py_ssize_t i = positional; i < count; ++i) {
        if (key == name(entry.variable_names[i])) {
            return 0;
        }
    }
    if (!PyUnicode_Check(key)) {
        return raise_keywords_not_strings(entry);
    }
    for (Py_ssize_t i = positional; i < count; ++i) {
        if (same_text(key, name(entry.variable_names[i]))) {
            return 0;
        }
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        if (same_text(key, name(entry.variable_names[i]))) {
            return raise_multiple_values(entry, key);
        }
    }
    return raise_unexpected_keyword(entry, key);
}

// The keywords of a tuple-and-dict call. Values found are also held, since code that the body
// runs (or a key's __eq__ during the lookups) may drop them from a dict the caller shares.
struct DictKeywords {
    PyObject *dict;  // may be null
    Ref held[kMaxParameters] = {};

    Py_ssize_t count() const noexcept { return dict != nullptr ? PyDict_GET_SIZE(dict) : 0; }

    // 1 with `value` set (and held for parameter `slot`), 0 when absent, -1 on error.
    int find(PyObject *parameter, Py_ssize_t slot, PyObject *&value) noexcept
    {
        if constexpr (compat::kFreeThreaded) {
            // Another thread may drop the value from a shared dict before it could be held.
            int found = dict != nullptr ? PyDict_GetItemRef(dict, parameter, &value) : 0;
            if (found > 0) {
                held[slot] = Ref::steal(value);
            }
            return found;
        }
        value = dict != nullptr ? PyDict_GetItemWithError(dict, parameter) : nullptr;
        if (value == nullptr) {
            return PyErr_Occurred() ? -1 : 0;
        }
        held[slot] = Ref::borrow(value);
        return 1;
    }

    // Visits the keys in the caller's order until `visit` fails. `visit` runs no Python code, so
    // the dict can be held for the walk, and its keys stay borrowed only inside.
    template <typename Visit>
    int each_key(Visit visit) const noexcept
    {
        int status = 0;
        Py_BEGIN_CRITICAL_SECTION(dict);
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t cursor = 0;
        while (PyDict_Next(dict, &cursor, &key, &value)) {
            if (visit(key) < 0) {
                status = -1;
                break;
            }
        }
        Py_END_CRITICAL_SECTION();
        return status;
    }
};

// The keywords of a vectorcall: names (strs, the protocol guarantees it) in the caller's order,
// their values after the positional arguments, all held by the caller for the call. A parameter
// is found as the lookup in the keyword dict of a tuple-and-dict call would find it.
struct VectorKeywords {
    // A dict of up to this many keys is laid out as the interpreter lays it out; see
    // find_as_in_dict.
    static constexpr Py_ssize_t kMostLaidOut = 64;
    static constexpr Py_ssize_t kMostSlots = 128;

    PyObject *names;  // may be null
    PyObject *const *values;
    // Once a lookup needs them: the names' hashes, and which name each slot of the dict's index
    // holds (-1 for none), `mask` being the index's size less one.
    Py_hash_t hashes[kMostLaidOut];
    signed char slots[kMostSlots];
    std::size_t mask = 0;

    // Leaves the arrays unset: a call of exact str names never reads them.
    VectorKeywords(PyObject *names_, PyObject *const *values_) noexcept
        : names(names_), values(values_)
    {}

    Py_ssize_t count() const noexcept { return names != nullptr ? PyTuple_GET_SIZE(names) : 0; }

    // Up to the first name that is no exact str, a dict of these names would be one of str keys,
    // where the parameter is found by identity or else by its text.
    int find(PyObject *parameter, Py_ssize_t /*slot*/, PyObject *&value) noexcept
    {
        const Py_ssize_t keywords = count();
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject *key = PyTuple_GET_ITEM(names, i);
            if (key == parameter) {
                value = values[i];
                return 1;
            }
            if (!PyUnicode_CheckExact(key)) {
                return find_as_in_dict(parameter, value);
            }
        }
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            if (same_text(PyTuple_GET_ITEM(names, i), parameter)) {
                value = values[i];
                return 1;
            }
        }
        return 0;
    }

    // The interpreter's next index slot after `slot` on the probe path of a hash, `perturb`
    // starting as the hash, as its dicts probe from 3.6 on.
    std::size_t next_slot(std::size_t slot, std::size_t &perturb) const noexcept
    {
        perturb >>= 5;
        return (slot * 5 + perturb + 1) & mask;
    }

    // The dict made of `**kwargs` (a clean dict, or one made afresh from the caller's keys in
    // their order) has eight index slots for up to five keys, and for more the smallest power of
    // two of at least one and a half times their number. Each key takes the first free slot on
    // its hash's probe path. Its maker ran the keys' __hash__ as it made it; they run here once.
    int lay_out() noexcept
    {
        const Py_ssize_t keywords = count();
        std::size_t size = 8;
        while (keywords > 5 && size < static_cast<std::size_t>((keywords * 3 + 1) / 2)) {
            size *= 2;
        }
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            hashes[i] = PyObject_Hash(PyTuple_GET_ITEM(names, i));
            if (hashes[i] == -1) {
                return -1;
            }
        }
        mask = size - 1;
        for (std::size_t i = 0; i < size; ++i) {
            slots[i] = -1;
        }
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            std::size_t perturb = static_cast<std::size_t>(hashes[i]);
            std::size_t slot = perturb & mask;
            while (slots[slot] >= 0) {
                slot = next_slot(slot, perturb);
            }
            slots[slot] = static_cast<signed char>(i);
        }
        return 0;
    }

    // Whether the key at `index` is the one a dict lookup of `parameter` stops at: the very
    // object, or one of its hash that its __eq__ finds equal, as the dict compares.
    int matches(Py_ssize_t index, PyObject *parameter, Py_hash_t wanted, Py_hash_t hash,
                PyObject *&value) const noexcept
    {
        PyObject *key = PyTuple_GET_ITEM(names, index);
        int equal = key == parameter;
        if (!equal && hash == wanted) {
            // The caller holds the name for the call, as the dict holds a key it compares.
            equal = PyObject_RichCompareBool(key, parameter, Py_EQ);
        }
        if (equal > 0) {
            value = values[index];
        }
        return equal;
    }

    // The lookup in the keyword dict that a tuple-and-dict call would be given: the keys on the
    // parameter's probe path, in its order (a key met twice is compared twice). Past
    // kMostLaidOut names the keys are taken in the caller's order, each hashed as it is reached.
    int find_as_in_dict(PyObject *parameter, PyObject *&value) noexcept
    {
        const Py_ssize_t keywords = count();
        const Py_hash_t wanted = PyObject_Hash(parameter);  // an interned str's, kept
        if (keywords > kMostLaidOut) {
            for (Py_ssize_t i = 0; i < keywords; ++i) {
                Py_hash_t hash = PyObject_Hash(PyTuple_GET_ITEM(names, i));
                int found = hash == -1 ? -1 : matches(i, parameter, wanted, hash, value);
                if (found != 0) {
                    return found;
                }
            }
            return 0;
        }
        if (mask == 0 && lay_out() < 0) {
            return -1;
        }
        std::size_t perturb = static_cast<std::size_t>(wanted);
        for (std::size_t slot = perturb & mask; slots[slot] >= 0; slot = next_slot(slot, perturb)) {
            int found = matches(slots[slot], parameter, wanted, hashes[slots[slot]], value);
            if (found != 0) {
                return found;
            }
        }
        return 0;
    }

    template <typename Visit>
    int each_key(Visit visit) const noexcept
    {
        const Py_ssize_t keywords = count();
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            if (visit(PyTuple_GET_ITEM(names, i)) < 0) {
                return -1;
            }
        }
        return 0;
    }
};

// The binding rules, for both call paths: positional arguments fill the parameters in order,
// keywords the rest, and only when some keyword is left over are the keywords classified one by
// one in the caller's order. Fills `bound` in parameter order; allocates nothing.
template <typename Keywords>
int bind(const MethodEntry &entry, PyObject *const *args, Py_ssize_t positional, Keywords &keywords,
         PyObject **bound) noexcept
{
    const Py_ssize_t count = entry.argument_count;
    const Py_ssize_t keyword_count = keywords.count();
    if (keyword_count == 0 ? positional != count : positional > count) {
        return raise_count_error(entry, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        bound[i] = args[i];
    }
    for (Py_ssize_t i = positional; i < count; ++i) {
        int found = keywords.find(name(entry.variable_names[i]), i, bound[i]);
        if (found <= 0) {
            return found < 0 ? -1 : raise_count_error(entry, i);
        }
    }
    if (keyword_count > count - positional) {
        return keywords.each_key(
            [&](PyObject *key) { return keyword_fits(entry, positional, key); });
    }
    return 0;
}

// The one-argument form refuses before the method's own code runs, with no traceback entry.
int check_one_argument(const MethodEntry &entry, Py_ssize_t positional, bool has_keywords) noexcept
{
    if (has_keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", entry.plain_name());
        return -1;
    }
    if (positional != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                     entry.plain_name(), positional);
        return -1;
    }
    return 0;
}

// Both call paths come here once their keywords are in reach. The body runs counted as a
// Python function's frame is counted.
template <typename Keywords>
PyObject *call_method_entry(const MethodEntry &entry, PyObject *const *args, Py_ssize_t positional,
                            Keywords &&keywords) noexcept
{
    PyObject *bound[kMaxParameters];
    if (entry.form == CallingForm::kOneArgument) {
        if (check_one_argument(entry, positional, keywords.count() != 0) < 0) {
            return nullptr;
        }
    } else if (bind(entry, args, positional, keywords, bound) < 0) {
        add_traceback_entry(entry.function_name, entry.line);
        return nullptr;
    }
    PyThreadState *thread = nullptr;
    if (enter_recursive_call(thread) < 0) {
        return nullptr;
    }
    PyObject *result = entry.form == CallingForm::kOneArgument ? entry.one_argument_body(args[0])
                                                               : entry.named_body(bound);
    leave_recursive_call(thread);
    return result;
}

PyObject *method_call(PyObject *op, PyObject *args, PyObject *kwargs) noexcept
{
    return call_method_entry(*as_method(op)->entry, &PyTuple_GET_ITEM(args, 0),
                             PyTuple_GET_SIZE(args), DictKeywords{kwargs});
}

// Calls through the interpreter arrive here without a tuple, a dict or a bound method.
PyObject *method_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept
{
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    return call_method_entry(*as_method(op)->entry, args, positional,
                             VectorKeywords{kwnames, args + positional});
}

// ---- descriptor, text form, __reduce__ -------------------------------------------------------

// Like a Python function: bound to an instance, itself through the class.
PyObject *method_descr_get(PyObject *op, PyObject *instance, PyObject * /*owner*/) noexcept
{
    if (instance == nullptr) {
        Py_INCREF(op);
        return op;
    }
    return PyMethod_New(op, instance);
}

PyObject *method_repr(PyObject *op) noexcept
{
    Ref qualname = Ref::steal(field_or_none(op, as_method(op)->qualname));
    return PyUnicode_FromFormat("<kiv_debug_engine method %U at %p>", qualname.get(), op);
}

PyObject *method_reduce(PyObject *op, PyObject * /*unused*/) noexcept
{
    return field_or_none(op, as_method(op)->qualname);
}

// ---- getters and setters ---------------------------------------------------------------------

PyObject *method_get_name(PyObject *op, void * /*closure*/) noexcept
{
    MethodObject *m = as_method(op);
    return field_made_on_read(op, m->name,
                              [m] { return PyUnicode_InternFromString(m->entry->plain_name()); });
}

int method_set_name(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace_field(op, as_method(op)->name, value);
    return 0;
}

PyObject *method_get_qualname(PyObject *op, void * /*closure*/) noexcept
{
    return field_or_none(op, as_method(op)->qualname);
}

int method_set_qualname(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace_field(op, as_method(op)->qualname, value);
    return 0;
}

PyObject *method_get_doc(PyObject *op, void * /*closure*/) noexcept
{
    MethodObject *m = as_method(op);
    if (m->entry->doc == nullptr) {
        return field_or_none(op, m->doc);
    }
    return field_made_on_read(op, m->doc, [m] { return PyUnicode_FromString(m->entry->doc); });
}

// Deleting stores None, as for Python functions.
int method_set_doc(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    replace_field(op, as_method(op)->doc, value != nullptr ? value : Py_None);
    return 0;
}

PyObject *method_get_module(PyObject *op, void * /*closure*/) noexcept
{
    return field_or_none(op, as_method(op)->module);
}

int method_set_module(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    replace_field(op, as_method(op)->module, value);
    return 0;
}

PyObject *method_get_dict(PyObject *op, void * /*closure*/) noexcept
{
    return field_made_on_read(op, as_method(op)->dict, [] { return PyDict_New(); });
}

int method_set_dict(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    replace_field(op, as_method(op)->dict, value);
    return 0;
}

PyObject *method_get_globals(PyObject *op, void * /*closure*/) noexcept
{
    return new_ref_or_none(as_method(op)->globals);
}

PyObject *method_get_none(PyObject * /*op*/, void * /*closure*/) noexcept { Py_RETURN_NONE; }

PyObject *method_get_code(PyObject *op, void * /*closure*/) noexcept
{
    return new_ref_or_none(as_method(op)->code);
}

PyObject *method_get_defaults(PyObject *op, void * /*closure*/) noexcept
{
    return field_or_none(op, as_method(op)->defaults);
}

int method_set_defaults(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace_field(op, as_method(op)->defaults, value);
    return 0;
}

PyObject *method_get_kwdefaults(PyObject *op, void * /*closure*/) noexcept
{
    return field_or_none(op, as_method(op)->kwdefaults);
}

int method_set_kwdefaults(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace_field(op, as_method(op)->kwdefaults, value);
    return 0;
}

PyObject *method_get_annotations(PyObject *op, void * /*closure*/) noexcept
{
    return field_made_on_read(op, as_method(op)->annotations, [] { return PyDict_New(); });
}

// None and deletion both empty the field, so that the next read makes a new dict.
int method_set_annotations(PyObject *op, PyObject *value, void * /*closure*/) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace_field(op, as_method(op)->annotations, value);
    return 0;
}

// ---- tables ----------------------------------------------------------------------------------

PyGetSetDef method_getset[] = {
    {"__name__", method_get_name, method_set_name, nullptr, nullptr},
    {"func_name", method_get_name, method_set_name, nullptr, nullptr},
    {"__qualname__", method_get_qualname, method_set_qualname, nullptr, nullptr},
    {"__doc__", method_get_doc, method_set_doc, nullptr, nullptr},
    {"func_doc", method_get_doc, method_set_doc, nullptr, nullptr},
    {"__module__", method_get_module, method_set_module, nullptr, nullptr},
    {"__dict__", method_get_dict, method_set_dict, nullptr, nullptr},
    {"func_dict", method_get_dict, method_set_dict, nullptr, nullptr},
    {"__globals__", method_get_globals, nullptr, nullptr, nullptr},
    {"func_globals", method_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", method_get_none, nullptr, nullptr, nullptr},
    {"func_closure", method_get_none, nullptr, nullptr, nullptr},
    {"__code__", method_get_code, nullptr, nullptr, nullptr},
    {"func_code", method_get_code, nullptr, nullptr, nullptr},
    {"__self__", method_get_none, nullptr, nullptr, nullptr},
    {"__defaults__", method_get_defaults, method_set_defaults, nullptr, nullptr},
    {"func_defaults", method_get_defaults, method_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", method_get_kwdefaults, method_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", method_get_annotations, method_set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// ---- the type --------------------------------------------------------------------------------

// clang-format off: one slot a line, each named, as CPython lays out its type objects.
PyTypeObject method_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "kiv_debug_engine.method",                  /* tp_name */
    sizeof(MethodObject),                       /* tp_basicsize */
    0,                                          /* tp_itemsize */
    method_dealloc,                             /* tp_dealloc */
    KIV_VECTORCALL_OFFSET(offsetof(MethodObject, vectorcall)), /* tp_vectorcall_offset */
    nullptr,                                    /* tp_getattr */
    nullptr,                                    /* tp_setattr */
    nullptr,                                    /* tp_as_async */
    method_repr,                                /* tp_repr */
    nullptr,                                    /* tp_as_number */
    nullptr,                                    /* tp_as_sequence */
    nullptr,                                    /* tp_as_mapping */
    nullptr,                                    /* tp_hash */
    method_call,                                /* tp_call */
    nullptr,                                    /* tp_str */
    PyObject_GenericGetAttr,                    /* tp_getattro */
    PyObject_GenericSetAttr,                    /* tp_setattro */
    nullptr,                                    /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,           /* tp_flags */
    nullptr,                                    /* tp_doc */
    method_traverse,                            /* tp_traverse */
    method_clear,                               /* tp_clear */
    nullptr,                                    /* tp_richcompare */
    offsetof(MethodObject, weakreflist),        /* tp_weaklistoffset */
    nullptr,                                    /* tp_iter */
    nullptr,                                    /* tp_iternext */
    method_methods,                             /* tp_methods */
    nullptr,                                    /* tp_members */
    method_getset,                              /* tp_getset */
    nullptr,                                    /* tp_base */
    nullptr,                                    /* tp_dict */
    method_descr_get,                           /* tp_descr_get */
    nullptr,                                    /* tp_descr_set */
    offsetof(MethodObject, dict),               /* tp_dictoffset */
    nullptr,                                    /* tp_init */
    nullptr,                                    /* tp_alloc */
    nullptr,                                    /* tp_new */
};
// clang-format on

}  // namespace

int method_type_ready() noexcept
{
    // Free-threaded 3.13 can return 0 from an allocation that failed, with its MemoryError set.
    return PyType_Ready(&method_type) < 0 || PyErr_Occurred() != nullptr ? -1 : 0;
}

PyObject *method_new(const MethodEntry &entry, PyObject *qualified_name, PyObject *module_name,
                     PyObject *globals, PyObject *code) noexcept
{
    MethodObject *m = PyObject_GC_New(MethodObject, &method_type);
    if (m == nullptr) {
        return nullptr;
    }
    Py_INCREF(qualified_name);
    Py_INCREF(module_name);
    Py_INCREF(globals);
    Py_INCREF(code);
    m->entry = &entry;
    m->module = module_name;
    m->qualname = qualified_name;
    m->name = nullptr;
    m->doc = nullptr;
    m->globals = globals;
    m->code = code;
    m->dict = nullptr;
    m->defaults = nullptr;
    m->kwdefaults = nullptr;
    m->annotations = nullptr;
    m->weakreflist = nullptr;
    m->vectorcall = method_vectorcall;
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject *>(m);
}

}  // namespace kiv
