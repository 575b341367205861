// The method-object type: the callable through which every method of the module is reached.
#ifndef KIV_METHOD_OBJECT_HPP
#define KIV_METHOD_OBJECT_HPP

#include <Python.h>

#include <cstddef>
#include <iterator>

#include "kiv_debug_engine.hpp"

namespace kiv {

enum class CallingForm {
    kNamedParameters,  // two or more parameters, bound from positional and keyword arguments
    kOneArgument,      // only `self`: exactly one positional argument, no keywords
};

constexpr int kMaxParameters = 4;

// The bound parameters, borrowed from the call's tuple and dictionary, in parameter order.
using NamedBody = PyObject *(*)(PyObject *const *parameters);
using OneArgumentBody = PyObject *(*)(PyObject *self);

// A method's variable names, the parameters first, then the locals; the count is the array's.
struct VariableNames {
    const N *names;
    int count;

    template <std::size_t Count>
    constexpr VariableNames(const N (&array)[Count]) noexcept
        : names(array), count(static_cast<int>(Count))
    {}

    constexpr N operator[](Py_ssize_t i) const noexcept { return names[i]; }
};

// One static record per method, fixed when the module is built.
struct MethodEntry {
    N key;                      // the plain name, interned: the class-namespace key
    N qualified_name;           // "Class.method"
    const char *function_name;  // "kiv_debug_engine.Class.method", for traceback entries
    int line;                   // first line of the definition
    CallingForm form;
    NamedBody named_body;
    OneArgumentBody one_argument_body;
    const char *doc;
    VariableNames variable_names;
    int argument_count;

    // Also the name that binding messages print.
    constexpr const char *plain_name() const noexcept { return text_of(key); }
    constexpr int local_count() const noexcept { return variable_names.count; }
};

namespace table_checks {

// Whether `whole` reads `head`, then `separator`, then `tail`.
constexpr bool is_joined(const char *whole, const char *head, char separator,
                         const char *tail) noexcept
{
    for (; *head != '\0'; ++head, ++whole) {
        if (*whole != *head) {
            return false;
        }
    }
    if (*whole != separator) {
        return false;
    }
    for (++whole; *tail != '\0'; ++tail, ++whole) {
        if (*whole != *tail) {
            return false;
        }
    }
    return *whole == '\0';
}

// The three other names of a method are its plain name under the class and the module.
template <std::size_t Count>
constexpr bool names_agree(N class_name, const MethodEntry (&methods)[Count]) noexcept
{
    for (const MethodEntry &entry : methods) {
        if (!is_joined(text_of(entry.qualified_name), text_of(class_name), '.',
                       text_of(entry.key)) ||
            !is_joined(entry.function_name, text_of(N::kiv_debug_engine), '.',
                       text_of(entry.qualified_name))) {
            return false;
        }
    }
    return true;
}

template <std::size_t Count>
constexpr bool keys_unique(const MethodEntry (&methods)[Count]) noexcept
{
    for (std::size_t i = 0; i < Count; ++i) {
        for (std::size_t j = i + 1; j < Count; ++j) {
            if (methods[i].key == methods[j].key) {
                return false;
            }
        }
    }
    return true;
}

// `self` first; at most kMaxParameters parameters, all among the variables; one for the
// one-argument form. (Whether a body pointer is null is no constant expression in a build with
// the sanitizers, so which body a form calls is not checked here.)
template <std::size_t Count>
constexpr bool signatures_fit(const MethodEntry (&methods)[Count]) noexcept
{
    for (const MethodEntry &entry : methods) {
        bool named = entry.form == CallingForm::kNamedParameters;
        if (entry.argument_count < 1 || entry.argument_count > kMaxParameters ||
            entry.argument_count > entry.local_count() || entry.variable_names[0] != N::self ||
            (named ? entry.argument_count < 2 : entry.argument_count != 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace table_checks

// The record of a class whose method table passes every check; `method_code` has one slot per
// method, so a table and its slots cannot disagree in size.
template <N class_name, const auto &methods>
constexpr ClassSpec checked_class(int line, PyObject *(&method_code)[std::size(methods)],
                                  void (*finish)(PyObject *cls) noexcept) noexcept
{
    static_assert(std::size(methods) > 0, "a class has at least one method");
    static_assert(table_checks::keys_unique(methods), "two methods of a class share a name");
    static_assert(table_checks::names_agree(class_name, methods),
                  "a qualified name is not Class.method, or a function name not "
                  "kiv_debug_engine.Class.method");
    static_assert(table_checks::signatures_fit(methods),
                  "a method's parameters, variables and calling form disagree");
    return ClassSpec{class_name,  line,  methods, static_cast<int>(std::size(methods)),
                     method_code, finish};
}

// Readies the type; module execution calls it before making the first method object.
int method_type_ready() noexcept;

// A new, GC-tracked method object holding its own references to the four objects.
PyObject *method_new(const MethodEntry &entry, PyObject *qualified_name, PyObject *module_name,
                     PyObject *globals, PyObject *code) noexcept;

}  // namespace kiv

#endif  // KIV_METHOD_OBJECT_HPP
