// What the other sources read of the module: the name table, the process-wide objects made at
// module execution, and the global and builtin name lookups.
#ifndef KIV_DEBUG_ENGINE_HPP
#define KIV_DEBUG_ENGINE_HPP

#include <Python.h>

#include <cstdint>

#include "compat.hpp"
#include "dict_watch.hpp"

namespace kiv {

// Every attribute name, keyword, key and global name the methods use, interned once.
#define KIV_INTERNED_NAMES(X)                       \
    X(dunder_init, "__init__")                      \
    X(dunder_module, "__module__")                  \
    X(dunder_qualname, "__qualname__")              \
    X(dunder_repr, "__repr__")                      \
    X(dunder_test, "__test__")                      \
    X(_mse, "_mse")                                 \
    X(_optimize, "_optimize")                       \
    X(abs, "abs")                                   \
    X(anchor_positions, "anchor_positions")         \
    X(args, "args")                                 \
    X(compute_tag_position, "compute_tag_position") \
    X(corrections, "corrections")                   \
    X(kiv_debug_engine, "kiv_debug_engine")         \
    X(DebugPostionEngine, "DebugPostionEngine")     \
    X(distance, "distance")                         \
    X(distance_calculated, "distance_calculated")   \
    X(distances, "distances")                       \
    X(format, "format")                             \
    X(ftol, "ftol")                                 \
    X(fun, "fun")                                   \
    X(get_sse, "get_sse")                           \
    X(idx, "idx")                                   \
    X(initial_position, "initial_position")         \
    X(location, "location")                         \
    X(locations, "locations")                       \
    X(math, "math")                                 \
    X(maxiter, "maxiter")                           \
    X(measurements, "measurements")                 \
    X(message, "message")                           \
    X(method, "method")                             \
    X(minimize, "minimize")                         \
    X(mse, "mse")                                   \
    X(nb_anchors, "nb_anchors")                     \
    X(np, "np")                                     \
    X(numpy, "numpy")                               \
    X(options, "options")                           \
    X(pos, "pos")                                   \
    X(Position, "Position")                         \
    X(print, "print")                               \
    X(result, "result")                             \
    X(scipy_optimize, "scipy.optimize")             \
    X(self, "self")                                 \
    X(set_anchor_positions, "set_anchor_positions") \
    X(sqrt, "sqrt")                                 \
    X(sse, "sse")                                   \
    X(success, "success")                           \
    X(sum, "sum")                                   \
    X(x, "x")                                       \
    X(y, "y")                                       \
    X(z, "z")                                       \
    X(zip, "zip")

// Texts the module uses as values; interning them would buy nothing.
#define KIV_PLAIN_TEXTS(X)                    \
    X(repr_format, "({}, {}, {})")            \
    X(lbfgsb, "L-BFGS-B")                     \
    X(opt_not_succeeded, "opt not succeeded") \
    X(source_path, "tarvo_manager\\sources\\kiv_debug_engine")

enum class N : int {
#define KIV_ENUM_ENTRY(id, text) id,
    KIV_INTERNED_NAMES(KIV_ENUM_ENTRY) kFirstPlainText,
    kPlainTextsStart = kFirstPlainText - 1,
    KIV_PLAIN_TEXTS(KIV_ENUM_ENTRY)
#undef KIV_ENUM_ENTRY
        kCount
};

constexpr int kInternedCount = static_cast<int>(N::kFirstPlainText);
constexpr int kTextCount = static_cast<int>(N::kCount);

// Each entry's text while compiling, so that tables naming entries can be checked against them.
inline constexpr const char *const kTextsWhileCompiling[kTextCount] = {
#define KIV_TEXT_OF(id, text) text,
    KIV_INTERNED_NAMES(KIV_TEXT_OF) KIV_PLAIN_TEXTS(KIV_TEXT_OF)
#undef KIV_TEXT_OF
};

constexpr const char *text_of(N which) noexcept
{
    return kTextsWhileCompiling[static_cast<int>(which)];
}

// The file name that code objects and traceback entries carry.
inline constexpr const char kSourcePath[] = "tarvo_manager\\sources\\kiv_debug_engine";

// The process-wide objects, made by module execution and never released. All borrowed here.
struct SharedObjects {
    PyObject *names[kTextCount];
    PyObject *module_namespace;
    PyObject *builtins;
    PyObject *kept_modules[2];  // math and NumPy as imported, whatever the globals name later
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *float_zero;
    PyObject *float_tenth;
    PyObject *int_zero;
    PyObject *int_one;
    PyObject *int_two;
    PyObject *int_hundred;
    PyObject *slice_from_two;
    PyObject *zip;
    PyObject *print;
};

extern SharedObjects shared;

inline PyObject *name(N which) noexcept { return shared.names[static_cast<int>(which)]; }

// A use site's memory of its last global lookup, valid while the module namespace keeps the
// version it had then (dict_version). `value` is borrowed from the namespace, which
// holds it for as long as the version is unchanged; null means the name was absent there. A
// namespace with a key that is no exact str is not remembered, as for AttributeSite.
//
// Where there is no GIL nothing is remembered, and no site is written: between the version check
// and the new reference another thread could rebind the name and free the value, and a site that
// several threads write could be seen half-written. Each lookup then takes its reference from the
// dict itself (PyDict_GetItemRef), as the interpreter's own global lookups do there.
struct GlobalSite {
    std::uint64_t version = 0;
    PyObject *value = nullptr;
};

// A module global: the module namespace first, then the builtins. New reference, or null with
// NameError when it is in neither.
PyObject *lookup_global_afresh(N key, GlobalSite &site) noexcept;

// The remembered binding, inline where the cost calls it once per anchor.
inline PyObject *lookup_global(N key, GlobalSite &site) noexcept
{
    if constexpr (compat::kFreeThreaded) {
        return lookup_global_afresh(key, site);
    }
    if (site.value != nullptr && dict_unchanged(shared.module_namespace, site.version)) {
        Py_INCREF(site.value);
        return site.value;
    }
    return lookup_global_afresh(key, site);
}

// The builtins module's attribute; any failure becomes NameError. New reference or null.
PyObject *lookup_builtin(PyObject *key) noexcept;

// A use site's memory of the module attribute it read last: valid while it reads the same
// module and that module's dict keeps the version it had then. The dict's keys were all exact
// str at that point, so a fresh lookup would find the same object without running any code; a
// dict with other keys is never remembered. Only the modules that the process holds for all its
// life are remembered (`shared.kept_modules`), so that a caller's module goes when the caller
// lets it go and no other module can come to have its address; `value` is borrowed from the
// module's dict. As for GlobalSite, nothing is remembered where there is no GIL.
struct AttributeSite {
    PyObject *module = nullptr;  // borrowed from shared.kept_modules
    PyObject *dict = nullptr;    // the module's, which is the module's for all its life
    std::uint64_t version = 0;
    PyObject *value = nullptr;
};

// Whether every key of `dict` is an exact str, so that a lookup in it runs no code.
bool only_str_keys(PyObject *dict) noexcept;

// `getattr(module, key)`. New reference or null.
PyObject *module_attribute_afresh(PyObject *module, N key, AttributeSite &site) noexcept;

inline PyObject *module_attribute(PyObject *module, N key, AttributeSite &site) noexcept
{
    // The module's class may have changed since, without its dict: a class other than the
    // module type may define the attribute, ahead of the dict.
    if constexpr (compat::kFreeThreaded) {
        return module_attribute_afresh(module, key, site);
    }
    if (module == site.module && PyModule_CheckExact(module) &&
        dict_unchanged(site.dict, site.version)) {
        Py_INCREF(site.value);
        return site.value;
    }
    return module_attribute_afresh(module, key, site);
}

struct MethodEntry;

// What module execution makes of a method once per process, and never releases.
struct MethodObjects {
    PyObject *qualified_name;  // interned
    PyObject *code;
};

// A class that module execution builds: its name, the line of its class statement, its methods
// in namespace order with a slot for each one's objects, and what the class needs once `type`
// has made it (or nothing). Made by checked_class (method_object.hpp), which takes the count and
// the slots from the method table itself.
struct ClassSpec {
    N name;
    int line;
    const MethodEntry *methods;
    int method_count;
    MethodObjects *method_objects;  // method_count slots, filled by module execution
    void (*finish)(PyObject *cls) noexcept;
};

extern const ClassSpec position_class;
extern const ClassSpec engine_class;

}  // namespace kiv

#endif  // KIV_DEBUG_ENGINE_HPP
