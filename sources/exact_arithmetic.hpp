// The cost's steps on C doubles, each answering whether it reproduced the Python operation bit
// for bit: (tag - anchor) ** 2, math.sqrt of a sum, a squared residual added to `mse`, the
// correction penalty in NumPy's own summation order, and the mean. Python and NumPy square by
// pow(value, 2.0); a square is taken from the product only where that is provably the same
// double (see `square`), and pow is otherwise called as they call it.
//
// The invariant: a step answers false, leaving `result` alone, when the floating-point unit is
// not in the state NumPy's defaults assume (float_environment.hpp), or when its arithmetic could
// raise a floating-point flag that NumPy turns into a warning or an error, or meets a NaN or an
// infinity (whose payload and sign the operand order of compiled code may pick). The cost then
// redoes that step with the objects, so that NumPy itself reports what its error state asks for.
// The bounds are tested on the bits of the doubles, so that no check itself raises a flag.
#ifndef KIV_EXACT_ARITHMETIC_HPP
#define KIV_EXACT_ARITHMETIC_HPP

#include <Python.h>

namespace kiv::exact {

// Up to this many elements numpy.sum hands a float64 vector to one pairwise summation; longer
// vectors go through its buffers in pieces, in an order that differs between NumPy releases.
// It is also NumPy's default buffer size, the only one under which that order is known.
constexpr Py_ssize_t kLongestExactSum = 8192;

// Finds whether squares may be taken from products in this process (see `square`). Called once
// the rest of the exact arithmetic is known to be usable.
void squares_captured() noexcept;

// (tag - anchor) ** 2, the squares of the planar distance.
bool squared_offset(double tag, double anchor, double &result) noexcept;

// math.sqrt(dx_squared + dy_squared).
bool root_of_sum(double dx_squared, double dy_squared, double &result) noexcept;

// mse + ((distance_calculated - distance) - correction) ** 2.
bool add_squared_residual(double mse, double distance_calculated, double distance,
                          double correction, double &result) noexcept;

// mse + numpy.sum(numpy.abs(x[2:])) ** 2, summed in NumPy's own order, for a float64 vector x
// of `length` elements `stride` bytes apart from `data`, of at most the length over which that
// order is known.
bool add_correction_penalty(double mse, const char *data, Py_ssize_t stride, Py_ssize_t length,
                            double &result) noexcept;

// mse / count, for a count that converts to a double exactly.
bool quotient(double mse, Py_ssize_t count, double &result) noexcept;

}  // namespace kiv::exact

#endif  // KIV_EXACT_ARITHMETIC_HPP
