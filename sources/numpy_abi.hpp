// NumPy's objects read and made in C: the leading fields of its array and dtype objects, which
// no NumPy header is needed for, and its float64 scalars, which are Python floats in layout.
// The invariant: nothing is read through these mirrors before `layout_confirmed` has found them
// to hold on objects that this NumPy made, and while the exact arithmetic is off (the types
// null), nothing passes for an exact operand, so every step runs on the objects. Array fields are
// read afresh at every use, because Python code run in between (an anchor's property, a warning
// filter) may reshape, retype or resize the array.
#ifndef KIV_NUMPY_ABI_HPP
#define KIV_NUMPY_ABI_HPP

#include <Python.h>

namespace kiv::exact {

// NumPy's release, as its __version__ says.
struct NumPyRelease {
    int major = 0;
    int minor = 0;
};

// Whether the array fields, the dtype fields and the float64 scalars are what the mirrors take
// them to be; takes NumPy's types and `release` on the way. May leave an exception to clear.
bool layout_confirmed(PyObject *numpy, NumPyRelease &release) noexcept;

// Turns the reads off again: no object passes for an array or a float64 after it.
void layout_forgotten() noexcept;

// x[index], when x is an exact one-dimensional native float64 ndarray that has that element.
bool element(PyObject *x, Py_ssize_t index, double &value) noexcept;

// The elements of an exact one-dimensional native float64 ndarray, as it is at this moment.
struct Float64Vector {
    const char *data;
    Py_ssize_t stride;
    Py_ssize_t length;
};
bool float64_vector(PyObject *x, Float64Vector &vector) noexcept;

// The value of an exact float or an exact NumPy float64: the operands whose arithmetic with a
// NumPy float64 is the C arithmetic on their values.
bool number(PyObject *object, double &value) noexcept;

// The value of an exact NumPy float64.
bool float64_value(PyObject *object, double &value) noexcept;

// A new NumPy float64 scalar holding `value`.
PyObject *float64(double value) noexcept;

}  // namespace kiv::exact

#endif  // KIV_NUMPY_ABI_HPP
