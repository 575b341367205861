// Calls the way the interpreter makes them cheapest: positional arguments without a tuple, a
// method without a bound-method object, and a special method found as a type's slots find it.
#ifndef KIV_CALLS_HPP
#define KIV_CALLS_HPP

#include <Python.h>

#include <cstddef>

#include "compat.hpp"

namespace kiv {

// A call with positional arguments only, without an argument tuple. The slot in front of the
// arguments lets a bound method put its self there instead of copying them.
template <typename... Args>
inline PyObject *call_positional(PyObject *callable, Args... args) noexcept
{
    PyObject *slots[] = {nullptr, args...};
    constexpr size_t count = sizeof...(Args);
    return PyObject_Vectorcall(callable, slots + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

// `self.<name>(args...)`, without a bound-method object where the interpreter can avoid one.
template <typename... Args>
inline PyObject *call_method(PyObject *self, PyObject *name, Args... args) noexcept
{
    PyObject *slots[] = {self, args...};
    return PyObject_VectorcallMethod(name, slots, 1 + sizeof...(Args), nullptr);
}

// What a type's slot functions find for a special method: the name looked up along the MRO, as
// the interpreter's slot_tp_init does, with the type's attribute cache; a borrowed reference or
// null, no exception. The interpreter has kept this entry under its old private name so far.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept
{
    return _PyType_Lookup(type, name);
}

}  // namespace kiv

#endif  // KIV_CALLS_HPP
