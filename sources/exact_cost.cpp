#include "exact_cost.hpp"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "compat.hpp"
#include "exact_arithmetic.hpp"
#include "numpy_abi.hpp"
#include "numpy_code_guards.hpp"

namespace kiv::exact {
namespace {

PyCFunction captured_sqrt = nullptr;  // the C function behind math.sqrt
bool enabled = false;

// The C function of the method named `method` in a module's own method table: what every
// builtin made from that table calls, whatever the module attribute holds now.
PyCFunction table_function(PyObject *module, const char *method) noexcept
{
    PyModuleDef *definition = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
    if (definition == nullptr || definition->m_methods == nullptr) {
        return nullptr;
    }
    for (const PyMethodDef *entry = definition->m_methods; entry->ml_name != nullptr; ++entry) {
        if (std::strcmp(entry->ml_name, method) == 0 && (entry->ml_flags & METH_O) != 0) {
            return entry->ml_meth;
        }
    }
    return nullptr;
}

}  // namespace

void capture(PyObject *math, PyObject *numpy) noexcept
{
    enabled = false;
    // A diagnostic switch, and the module's only read of the environment: with the exact
    // arithmetic off, every step of the cost runs on the objects, so that anyone can check a
    // suspected difference without a rebuild.
    const char *wanted = std::getenv("KIV_DEBUG_ENGINE_EXACT_COST");
    if (wanted != nullptr && std::strcmp(wanted, "0") == 0) {
        layout_forgotten();
        return;
    }
    // Doubles must be computed at their own width, as NumPy's scalar code computes them.
    NumPyRelease release;
    bool usable = FLT_EVAL_METHOD == 0 && math != nullptr && numpy != nullptr &&
                  (captured_sqrt = table_function(math, "sqrt")) != nullptr &&
                  numpy_functions_captured() && layout_confirmed(numpy, release);
    if (!usable) {
        layout_forgotten();
        PyErr_Clear();
        return;
    }
    release_captured(release.major, release.minor);
    monitoring_captured();
    squares_captured();
    enabled = true;
}

bool is_sqrt(PyObject *sqrt, PyThreadState *thread) noexcept
{
    return enabled && PyCFunction_CheckExact(sqrt) &&
           PyCFunction_GET_FUNCTION(sqrt) == captured_sqrt && room_for_calls(thread);
}

bool are_penalty_functions(PyObject *sum, PyObject *abs, PyThreadState *thread) noexcept
{
    return enabled && are_numpy_sum_and_abs(sum, abs) && sum_runs_unobserved_and_unchanged(thread);
}

}  // namespace kiv::exact
