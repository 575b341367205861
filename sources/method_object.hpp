// The method-object type: the callable through which every method of the module is reached.
#ifndef KIV_METHOD_OBJECT_HPP
#define KIV_METHOD_OBJECT_HPP

#include <Python.h>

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

// One static record per method, fixed when the module is built.
struct MethodEntry {
    const char *plain_name;     // also the name that binding messages print
    N key;                      // the plain name, interned: the class-namespace key
    N qualified_name;           // "Class.method"
    const char *function_name;  // "kiv_debug_engine.Class.method", for traceback entries
    int line;                   // first line of the definition
    CallingForm form;
    NamedBody named_body;
    OneArgumentBody one_argument_body;
    const char *doc;
    const N *variable_names;  // the parameters first, then the locals
    int argument_count;
    int local_count;
    int code_index;  // the code object's slot, in the order module execution makes them
};

constexpr int kMethodCount = 8;

// Readies the type; module execution calls it before making the first method object.
int method_type_ready() noexcept;

// A new, GC-tracked method object holding its own references to the four objects.
PyObject *method_new(const MethodEntry &entry, PyObject *qualified_name, PyObject *module_name,
                     PyObject *globals, PyObject *code) noexcept;

}  // namespace kiv

#endif  // KIV_METHOD_OBJECT_HPP
