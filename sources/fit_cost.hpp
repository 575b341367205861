// The fit cost `_mse`, which the minimiser calls at every step of a fit.
#ifndef KIV_FIT_COST_HPP
#define KIV_FIT_COST_HPP

#include <Python.h>

#include "kiv_debug_engine.hpp"
#include "method_object.hpp"

namespace kiv {

inline constexpr const char *kMseFunction = function_name_of<N::DebugPostionEngine, N::_mse>;

// _mse's parameters, named here only: the table reads them from this declaration, and a
// definition that named them otherwise would be an overload of its own, left undefined until
// the import fails.
using MseParameters = Parameters<N::self, N::x, N::locations, N::distances>;

// The method body of DebugPostionEngine._mse(self, x, locations, distances).
PyObject *engine_mse(MseParameters parameters) noexcept;

// `obj[2:]` as the interpreter slices: through the type's mapping subscription only. The cost's
// penalty and _optimize's corrections both slice this way.
PyObject *slice_from_two(PyObject *obj) noexcept;

}  // namespace kiv

#endif  // KIV_FIT_COST_HPP
