// The fit cost's arithmetic on C doubles, for the operands whose Python operations it reproduces
// bit for bit: a one-dimensional NumPy float64 vector, float (or NumPy float64) coordinates and
// distances, and math's and NumPy's own math.sqrt, numpy.sum and numpy.abs.
//
// Every helper answers false when its operands are anything else, when the floating-point unit
// is not in the state NumPy's defaults assume (a trap enabled, subnormals flushed), or when its
// arithmetic could raise a floating-point flag that NumPy turns into a warning or an error, or
// meets a NaN or an infinity (whose payload and sign the operand order of compiled code may
// pick). The cost then redoes that step with the objects, so that NumPy itself reports what its
// error state asks for.
#ifndef KIV_EXACT_COST_HPP
#define KIV_EXACT_COST_HPP

#include <Python.h>

namespace kiv::exact {

// Takes what the exact arithmetic needs from the freshly imported modules. Never fails: when
// anything is missing or unexpected, or KIV_DEBUG_ENGINE_EXACT_COST is "0" in the environment,
// the exact arithmetic stays off and every helper says no.
void capture(PyObject *math, PyObject *numpy) noexcept;

// `thread` is the calling thread's state, read once per call of the cost.
//
// Whether this thread is far enough from the recursion limit, and from the end of its stack,
// that the calls a shortcut leaves out (of math.sqrt, zip, numpy.sum and its frames) could not
// raise RecursionError.
bool room_for_calls(PyThreadState *thread) noexcept;

// `sqrt` is a builtin of math's own sqrt, and calling it would not raise RecursionError.
bool is_sqrt(PyObject *sqrt, PyThreadState *thread) noexcept;

// `sum` and `abs` are NumPy's own numpy.sum and numpy.abs, and numpy.sum's Python code (on the
// NumPy releases where it is Python) would run unobserved and unchanged: no trace or profile
// function on this thread nor sys.monitoring tool, room for its frames below the recursion limit,
// NumPy's default ufunc buffer size (before NumPy 2.3, where it decides the order of the sum),
// and everything that code reads as it was.
bool are_penalty_functions(PyObject *sum, PyObject *abs, PyThreadState *thread) noexcept;

}  // namespace kiv::exact

#endif  // KIV_EXACT_COST_HPP
