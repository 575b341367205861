// The entrance to the exact cost: what the module takes at import for it, and the two guards on
// the functions that the cost calls by name. The invariant: while anything the rooms need is
// missing or unexpected, or KIV_DEBUG_ENGINE_EXACT_COST is "0" in the environment, the exact
// arithmetic stays off, and every guard and every exact operand check says no, so that every step
// runs on the objects. The rooms behind it: exact_arithmetic.hpp (the doubles),
// float_environment.hpp (the unit's state), numpy_abi.hpp (NumPy's objects read in C) and
// numpy_code_guards.hpp (whether a left-out call could be told from the call).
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
// `sqrt` is a builtin of math's own sqrt, and calling it would not raise RecursionError.
bool is_sqrt(PyObject *sqrt, PyThreadState *thread) noexcept;

// `sum` and `abs` are NumPy's own numpy.sum and numpy.abs, and numpy.sum's Python code (on the
// NumPy releases where it is Python) would run unobserved and unchanged (see
// numpy_code_guards.hpp).
bool are_penalty_functions(PyObject *sum, PyObject *abs, PyThreadState *thread) noexcept;

}  // namespace kiv::exact

#endif  // KIV_EXACT_COST_HPP
