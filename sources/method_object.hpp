// The method-object type, the callable through which every method of the module is reached, and
// the method entries it calls, made by one factory per calling form from the body itself.
#ifndef KIV_METHOD_OBJECT_HPP
#define KIV_METHOD_OBJECT_HPP

#include <Python.h>

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "kiv_debug_engine.hpp"

namespace kiv {

enum class CallingForm {
    kNamedParameters,  // two or more parameters, bound from positional and keyword arguments
    kOneArgument,      // only `self`: exactly one positional argument, no keywords
};

constexpr int kMaxParameters = 4;

namespace method_table {

// Where `variable` is among `names`, or -1.
template <N variable, N... names>
constexpr int index_of() noexcept
{
    constexpr N list[] = {names..., variable};  // the sentinel keeps the array non-empty
    int i = 0;
    while (list[i] != variable) {
        ++i;
    }
    return i < static_cast<int>(sizeof...(names)) ? i : -1;
}

template <N... names>
constexpr bool all_distinct() noexcept
{
    constexpr N list[] = {names..., N::kCount};
    for (std::size_t i = 0; i < sizeof...(names); ++i) {
        for (std::size_t j = i + 1; j < sizeof...(names); ++j) {
            if (list[i] == list[j]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace method_table

// What a named-parameter body is called with: the bound parameters, borrowed from the call,
// named in the order of the body's own signature, `Parameters<N::self, N::x>`, which is where
// the binder takes the parameter names and their count from. A body reads them by name, so the
// order it reads them in and the order they are bound in cannot disagree.
template <N... names>
class Parameters {
  public:
    constexpr explicit Parameters(PyObject *const *bound) noexcept : bound_(bound) {}

    template <N variable>
    PyObject *of() const noexcept
    {
        constexpr int index = method_table::index_of<variable, names...>();
        static_assert(index >= 0, "a method body reads a parameter that it does not take");
        return bound_[index];
    }

  private:
    PyObject *const *bound_;
};

// What the binder calls: the bound parameters in parameter order, or `self` alone.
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

namespace method_table {

constexpr std::size_t length_of(const char *text) noexcept
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

template <std::size_t Size>
struct Text {
    char chars[Size];
};

// The parts joined by full stops.
template <std::size_t Size>
constexpr Text<Size> joined(const char *const (&parts)[3]) noexcept
{
    Text<Size> text{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 3; ++part) {
        if (part != 0) {
            text.chars[at++] = '.';
        }
        for (const char *c = parts[part]; *c != '\0'; ++c) {
            text.chars[at++] = *c;
        }
    }
    text.chars[at] = '\0';
    return text;
}

// "kiv_debug_engine.Class.method", from the name table's texts.
template <N class_name, N key>
struct FunctionName {
    static constexpr const char *kParts[] = {text_of(N::kiv_debug_engine), text_of(class_name),
                                             text_of(key)};
    static constexpr std::size_t kSize =
        length_of(kParts[0]) + length_of(kParts[1]) + length_of(kParts[2]) + 3;
    static constexpr Text<kSize> kText = joined<kSize>(kParts);
    // "Class.method": the same characters, after the module's name and its dot.
    static constexpr const char *kQualified = kText.chars + length_of(kParts[0]) + 1;
};

// Any other type; the factory says why it is none of a body's.
template <typename Body>
struct NamedSignature {
    static constexpr bool kFits = false;
};

// A named-parameter body's type gives its parameter names; the binder reaches the body through
// `call`, which only hands the bound array on.
template <N... names>
struct NamedSignature<PyObject *(Parameters<names...>) noexcept> {
    static constexpr bool kFits = true;
    static constexpr int kCount = static_cast<int>(sizeof...(names));
    static constexpr bool kSelfFirst = index_of<N::self, names...>() == 0;

    template <auto &body, N... locals>
    struct Entry {
        static constexpr N kVariables[] = {names..., locals...};
        static constexpr bool kDistinct = all_distinct<names..., locals...>();

        static PyObject *call(PyObject *const *bound) noexcept
        {
            return body(Parameters<names...>(bound));
        }
    };
};

template <N... locals>
struct OneArgumentVariables {
    static constexpr N kVariables[] = {N::self, locals...};
    static constexpr bool kDistinct = all_distinct<N::self, locals...>();
};

}  // namespace method_table

// The traceback entries' function name of a method, "kiv_debug_engine.Class.method".
template <N class_name, N key>
inline constexpr const char *function_name_of =
    method_table::FunctionName<class_name, key>::kText.chars;

template <N class_name>
struct MethodsOf;

// One static record per method, fixed when the module is built; made only by the factories of
// MethodsOf, which take everything from the method's body and names.
struct MethodEntry {
    N key;                       // the plain name, interned: the class-namespace key
    const char *function_name;   // "kiv_debug_engine.Class.method", for traceback entries
    const char *qualified_name;  // "Class.method", the tail of function_name
    int line;                    // first line of the definition
    CallingForm form;
    NamedBody named_body;               // for kNamedParameters, else null
    OneArgumentBody one_argument_body;  // for kOneArgument, else null
    const char *doc;  // no method has a doc text: its __doc__ is None until one is assigned
    VariableNames variable_names;
    int argument_count;

    // Also the name that binding messages print.
    constexpr const char *plain_name() const noexcept { return text_of(key); }
    constexpr int local_count() const noexcept { return variable_names.count; }

  private:
    template <N class_name>
    friend struct MethodsOf;

    constexpr MethodEntry(N key_, const char *function_name_, const char *qualified_name_,
                          int line_, CallingForm form_, NamedBody named_body_,
                          OneArgumentBody one_argument_body_, const char *doc_,
                          VariableNames variable_names_, int argument_count_) noexcept
        : key(key_),
          function_name(function_name_),
          qualified_name(qualified_name_),
          line(line_),
          form(form_),
          named_body(named_body_),
          one_argument_body(one_argument_body_),
          doc(doc_),
          variable_names(variable_names_),
          argument_count(argument_count_)
    {}
};

// The two factories of a class's method entries, one per calling form. The body is a reference
// to a function, so it cannot be null, and its type fixes the calling form and the parameters;
// `locals` are the variables after the parameters, as the method's code object lists them.
template <N class_name>
struct MethodsOf {
    // PyObject *body(Parameters<N::self, ...>) noexcept
    template <N key, auto &body, N... locals>
    static constexpr MethodEntry named(int line) noexcept
    {
        using Body = std::remove_reference_t<decltype(body)>;
        using Signature = method_table::NamedSignature<Body>;
        using Entry = typename Signature::template Entry<body, locals...>;
        static_assert(std::is_function<Body>::value,
                      "a method body is a function, not a pointer that could be null");
        static_assert(Signature::kFits,
                      "a named-parameter body is PyObject *(Parameters<N::self, ...>) noexcept");
        static_assert(Signature::kSelfFirst, "a method's first parameter is self");
        static_assert(Signature::kCount >= 2,
                      "a body of self alone is a one-argument method, made by one_argument");
        static_assert(Signature::kCount <= kMaxParameters, "a method takes at most kMaxParameters");
        static_assert(Entry::kDistinct, "a method's variable names are not all distinct");
        using Name = method_table::FunctionName<class_name, key>;
        return MethodEntry(key, Name::kText.chars, Name::kQualified, line,
                           CallingForm::kNamedParameters, &Entry::call, nullptr, nullptr,
                           Entry::kVariables, Signature::kCount);
    }

    // PyObject *body(PyObject *self) noexcept
    template <N key, auto &body, N... locals>
    static constexpr MethodEntry one_argument(int line) noexcept
    {
        using Body = std::remove_reference_t<decltype(body)>;
        using Variables = method_table::OneArgumentVariables<locals...>;
        static_assert(std::is_function<Body>::value,
                      "a method body is a function, not a pointer that could be null");
        static_assert(std::is_same<Body, PyObject *(PyObject *) noexcept>::value,
                      "a one-argument body is PyObject *(PyObject *self) noexcept");
        static_assert(Variables::kDistinct, "a method's variable names are not all distinct");
        using Name = method_table::FunctionName<class_name, key>;
        return MethodEntry(key, Name::kText.chars, Name::kQualified, line,
                           CallingForm::kOneArgument, nullptr, &body, nullptr,
                           Variables::kVariables, 1);
    }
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

// Every entry was made by the factories of this class.
template <std::size_t Count>
constexpr bool of_class(N class_name, const MethodEntry (&methods)[Count]) noexcept
{
    for (const MethodEntry &entry : methods) {
        if (!is_joined(entry.qualified_name, text_of(class_name), '.', text_of(entry.key))) {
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

}  // namespace table_checks

// The record of a class whose method table passes every check; `method_objects` has one slot per
// method, so a table and its slots cannot disagree in size.
template <N class_name, const auto &methods>
constexpr ClassSpec checked_class(int line, MethodObjects (&method_objects)[std::size(methods)],
                                  void (*finish)(PyObject *cls) noexcept) noexcept
{
    static_assert(std::size(methods) > 0, "a class has at least one method");
    static_assert(table_checks::keys_unique(methods), "two methods of a class share a name");
    static_assert(table_checks::of_class(class_name, methods),
                  "a method entry was made by the factories of another class");
    return ClassSpec{class_name,     line,  methods, static_cast<int>(std::size(methods)),
                     method_objects, finish};
}

// Readies the type; module execution calls it before making the first method object.
int method_type_ready() noexcept;

// A new, GC-tracked method object holding its own references to the four objects.
PyObject *method_new(const MethodEntry &entry, PyObject *qualified_name, PyObject *module_name,
                     PyObject *globals, PyObject *code) noexcept;

}  // namespace kiv

#endif  // KIV_METHOD_OBJECT_HPP
