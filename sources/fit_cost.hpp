// The fit cost `_mse`, which the minimiser calls at every step of a fit.
#ifndef KIV_FIT_COST_HPP
#define KIV_FIT_COST_HPP

#include <Python.h>

namespace kiv {

inline constexpr char kMseFunction[] = "kiv_debug_engine.DebugPostionEngine._mse";

// The method body of DebugPostionEngine._mse(self, x, locations, distances).
PyObject *engine_mse(PyObject *const *parameters) noexcept;

// `obj[2:]` as the interpreter slices: through the type's mapping subscription only. The cost's
// penalty and _optimize's corrections both slice this way.
PyObject *slice_from_two(PyObject *obj) noexcept;

}  // namespace kiv

#endif  // KIV_FIT_COST_HPP
