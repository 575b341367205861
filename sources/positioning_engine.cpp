// DebugPostionEngine: its state and the optimiser driver `_optimize`; the fit cost `_mse` is in
// fit_cost.cpp.
#include <Python.h>

#include <iterator>
#include <utility>

#include "calls.hpp"
#include "compat.hpp"
#include "engine_lines.hpp"
#include "fit_cost.hpp"
#include "kiv_debug_engine.hpp"
#include "method_object.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

namespace kiv {
namespace {

// Runs a position fit through Python's attribute and call protocols, so the state is kept as
// attributes of the instance. compute_tag_position joins the start coordinates and corrections
// into one vector and passes it to whatever `_optimize` the instance has. That method runs the
// global `minimize` with the instance's `_mse` as cost, stores the residual for get_sse and turns
// the solution into a new Position. `anchor_positions` is not set by __init__, so it has to be
// provided before a fit, normally through set_anchor_positions.
constexpr const char *kInitFunction = function_name_of<N::DebugPostionEngine, N::dunder_init>;
constexpr const char *kSetAnchorsFunction =
    function_name_of<N::DebugPostionEngine, N::set_anchor_positions>;
constexpr const char *kComputeFunction =
    function_name_of<N::DebugPostionEngine, N::compute_tag_position>;
constexpr const char *kGetSseFunction = function_name_of<N::DebugPostionEngine, N::get_sse>;
constexpr const char *kOptimizeFunction = function_name_of<N::DebugPostionEngine, N::_optimize>;

// ---- __init__, set_anchor_positions, compute_tag_position, get_sse ---------------------------

PyObject *engine_init(Parameters<N::self, N::nb_anchors> parameters) noexcept
{
    PyObject *self = parameters.of<N::self>();
    // `line` follows the Python source line being carried out, so that the shared exit can name
    // the right one in the traceback.
    int line = kLineSetSse;
    // Gives get_sse an answer before the first fit: the integer 0.
    if (PyObject_SetAttr(self, name(N::sse), shared.int_zero) < 0) {
        goto fail;
    }
    line = kLineSetNbAnchors;
    if (PyObject_SetAttr(self, name(N::nb_anchors), parameters.of<N::nb_anchors>()) < 0) {
        goto fail;
    }
    Py_RETURN_NONE;
fail:
    add_traceback_entry(kInitFunction, line);
    return nullptr;
}

PyObject *engine_set_anchor_positions(Parameters<N::self, N::anchor_positions> parameters) noexcept
{
    // The object is handed on as it is; its length is not compared with `nb_anchors`.
    if (PyObject_SetAttr(parameters.of<N::self>(), name(N::anchor_positions),
                         parameters.of<N::anchor_positions>()) < 0) {
        add_traceback_entry(kSetAnchorsFunction, kLineSetAnchorsBody);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// return self._optimize(measurements, [initial_position.x, initial_position.y]
//                                      + initial_position.corrections), all at line 23
PyObject *engine_compute_tag_position(
    Parameters<N::self, N::measurements, N::initial_position> parameters) noexcept
{
    PyObject *self = parameters.of<N::self>();
    PyObject *measurements = parameters.of<N::measurements>();
    PyObject *initial_position = parameters.of<N::initial_position>();
    // Declared together at the top because C++ does not let a `goto fail` jump over the
    // initialisation of a Ref.
    Ref optimize, x, y, start, corrections, fit_vector, result;
    // Looked up on the instance, so an override in a subclass is honoured, and before the
    // arguments are read, which is the order Python evaluates a call in.
    optimize = Ref::steal(PyObject_GetAttr(self, name(N::_optimize)));
    if (!optimize) {
        goto fail;
    }
    x = Ref::steal(PyObject_GetAttr(initial_position, name(N::x)));
    if (!x) {
        goto fail;
    }
    y = Ref::steal(PyObject_GetAttr(initial_position, name(N::y)));
    if (!y) {
        goto fail;
    }
    start = Ref::steal(PyList_New(2));
    if (!start) {
        goto fail;
    }
    // PyList_SET_ITEM steals its reference, hence release(). Both slots are filled before any
    // other Python code can run and meet the empty list items.
    PyList_SET_ITEM(start.get(), 0, x.release());
    PyList_SET_ITEM(start.get(), 1, y.release());
    // Position's __init__ sets only x, y and z, so a start position made by hand needs this
    // attribute added; one returned by `_optimize` already has it.
    corrections = Ref::steal(PyObject_GetAttr(initial_position, name(N::corrections)));
    if (!corrections) {
        goto fail;
    }
    // With a list of corrections this is concatenation: [1.0, 2.0] + [0.1] gives [1.0, 2.0, 0.1].
    // `_optimize` splits its solution at index 2 to match this layout.
    fit_vector = Ref::steal(PyNumber_Add(start.get(), corrections.get()));
    if (!fit_vector) {
        goto fail;
    }
    // Assigning an empty Ref releases the temporaries now, so they are not kept alive during the
    // whole fit.
    start = Ref();
    corrections = Ref();
    result = Ref::steal(call_positional(optimize.get(), measurements, fit_vector.get()));
    if (!result) {
        goto fail;
    }
    return result.release();
fail:
    add_traceback_entry(kComputeFunction, kLineComputeBody);
    return nullptr;
}

PyObject *engine_get_sse(PyObject *self) noexcept
{
    // No Ref is needed, since the new reference goes straight to the caller; on failure the null
    // is returned with the exception still set.
    PyObject *sse = PyObject_GetAttr(self, name(N::sse));
    if (sse == nullptr) {
        add_traceback_entry(kGetSseFunction, kLineGetSseBody);
    }
    return sse;
}

// ---- _optimize -------------------------------------------------------------------------------

// The keywords of the minimiser call, in the order args, method, options.
PyObject *minimize_keywords(PyObject *self, PyObject *measurements, int &line) noexcept
{
    // `line` belongs to the caller. On failure this function only returns null, and the caller
    // adds the traceback entry with the value left here.
    line = kLineOptimizeKeywords;
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return nullptr;
    }
    Ref anchors = Ref::steal(PyObject_GetAttr(self, name(N::anchor_positions)));
    if (!anchors) {
        return nullptr;
    }
    // The tuple takes its own references, so `anchors` can still be released on return. The order,
    // anchors before measurements, is the order in which the cost receives them.
    Ref cost_args = Ref::steal(PyTuple_Pack(2, anchors.get(), measurements));
    if (!cost_args || PyDict_SetItem(keywords.get(), name(N::args), cost_args.get()) < 0 ||
        PyDict_SetItem(keywords.get(), name(N::method), name(N::lbfgsb)) < 0) {
        return nullptr;
    }
    line = kLineOptimizeOptions;
    Ref options = Ref::steal(PyDict_New());
    if (!options || PyDict_SetItem(options.get(), name(N::ftol), shared.float_tenth) < 0 ||
        PyDict_SetItem(options.get(), name(N::maxiter), shared.int_hundred) < 0) {
        return nullptr;
    }
    // The options dict is complete, so a failure to store it counts against the keywords' line
    // again.
    line = kLineOptimizeKeywords;
    if (PyDict_SetItem(keywords.get(), name(N::options), options.get()) < 0) {
        return nullptr;
    }
    return keywords.release();
}

// True, False and None are decided by identity, as the interpreter's truth test does first.
int truth_value(PyObject *value) noexcept
{
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    // Other objects may run their own truth test, which can fail; -1 then comes back with an
    // exception set.
    return PyObject_IsTrue(value);
}

PyObject *engine_optimize(
    Parameters<N::self, N::measurements, N::initial_position> parameters) noexcept
{
    // Static, so each site persists between calls and stays tied to one global name.
    static GlobalSite minimize_site;
    static GlobalSite position_site;
    PyObject *self = parameters.of<N::self>();
    PyObject *measurements = parameters.of<N::measurements>();
    PyObject *initial_position = parameters.of<N::initial_position>();
    Ref minimize, cost, call_args, keywords, result, fun, success, message, position_class,
        solution, tag_x, tag_y, pos, corrections;
    int succeeded;
    int line = kLineOptimizeCall;

    // result = minimize(self._mse, initial_position, args=(self.anchor_positions, measurements),
    //                   method="L-BFGS-B", options={"ftol": 0.1, "maxiter": 100})   lines 39-45
    minimize = Ref::steal(lookup_global(N::minimize, minimize_site));
    if (!minimize) {
        goto fail;
    }
    line = kLineOptimizeCost;
    // A bound method, so the cost carries `self` with it and an overriding `_mse` is the one
    // minimised.
    cost = Ref::steal(PyObject_GetAttr(self, name(N::_mse)));
    if (!cost) {
        goto fail;
    }
    line = kLineOptimizeCall;
    call_args = Ref::steal(PyTuple_Pack(2, cost.get(), initial_position));
    if (!call_args) {
        goto fail;
    }
    keywords = Ref::steal(minimize_keywords(self, measurements, line));
    if (!keywords) {
        goto fail;
    }
    // minimize_keywords moved `line` through the reference, so it is set back before the call
    // itself.
    line = kLineOptimizeCall;
    result = Ref::steal(PyObject_Call(minimize.get(), call_args.get(), keywords.get()));
    if (!result) {
        goto fail;
    }
    call_args = Ref();
    keywords = Ref();

    // self.sse = result.fun                                                          line 49
    line = kLineOptimizeSse;
    fun = Ref::steal(PyObject_GetAttr(result.get(), name(N::fun)));
    // Stored before success is examined, so get_sse also reports the residual of a fit that did
    // not succeed.
    if (!fun || PyObject_SetAttr(self, name(N::sse), fun.get()) < 0) {
        goto fail;
    }

    // if not result.success: print("opt not succeeded", result.message)           lines 51-52
    line = kLineOptimizeSuccess;
    success = Ref::steal(PyObject_GetAttr(result.get(), name(N::success)));
    if (!success) {
        goto fail;
    }
    succeeded = truth_value(success.get());
    // An error has to be caught here: -1 is nonzero and would pass the next test as success.
    if (succeeded < 0) {
        goto fail;
    }
    // An unsuccessful fit is only printed, not raised; the position is still built from the
    // solution the minimiser returned.
    if (!succeeded) {
        line = kLineOptimizePrint;
        message = Ref::steal(PyObject_GetAttr(result.get(), name(N::message)));
        if (!message) {
            goto fail;
        }
        Ref printed =
            Ref::steal(call_positional(shared.print, name(N::opt_not_succeeded), message.get()));
        if (!printed) {
            goto fail;
        }
    }

    // pos = Position(result.x[0], result.x[1], 0)                                    line 54
    line = kLineOptimizePosition;
    position_class = Ref::steal(lookup_global(N::Position, position_site));
    if (!position_class) {
        goto fail;
    }
    solution = Ref::steal(PyObject_GetAttr(result.get(), name(N::x)));
    if (!solution) {
        goto fail;
    }
    tag_x = Ref::steal(PyObject_GetItem(solution.get(), shared.int_zero));
    if (!tag_x) {
        goto fail;
    }
    // `result.x` is fetched anew for each use, as the Python expression does, so a property behind
    // it runs the same number of times.
    solution = Ref::steal(PyObject_GetAttr(result.get(), name(N::x)));
    if (!solution) {
        goto fail;
    }
    tag_y = Ref::steal(PyObject_GetItem(solution.get(), shared.int_one));
    if (!tag_y) {
        goto fail;
    }
    // The fit is planar, with z fixed at integer 0. A solution [3.2, 1.5, 0.1] becomes
    // Position(3.2, 1.5, 0) with corrections [0.1].
    pos = Ref::steal(
        call_positional(position_class.get(), tag_x.get(), tag_y.get(), shared.int_zero));
    if (!pos) {
        goto fail;
    }

    // pos.corrections = result.x[2:]                                                 line 55
    line = kLineOptimizeCorrections;
    solution = Ref::steal(PyObject_GetAttr(result.get(), name(N::x)));
    if (!solution) {
        goto fail;
    }
    corrections = Ref::steal(slice_from_two(solution.get()));
    if (!corrections || PyObject_SetAttr(pos.get(), name(N::corrections), corrections.get()) < 0) {
        goto fail;
    }
    return pos.release();
fail:
    add_traceback_entry(kOptimizeFunction, line);
    return nullptr;
}

// ---- method entries --------------------------------------------------------------------------

using EngineMethods = MethodsOf<N::DebugPostionEngine>;

// The names after a function are not its parameters: `result` and `pos`, for example, are local
// variables of the Python `_optimize`.
constexpr MethodEntry engine_methods[] = {
    EngineMethods::named<N::dunder_init, engine_init>(kLineInit),
    EngineMethods::named<N::set_anchor_positions, engine_set_anchor_positions>(kLineSetAnchors),
    EngineMethods::named<N::compute_tag_position, engine_compute_tag_position>(kLineCompute),
    EngineMethods::one_argument<N::get_sse, engine_get_sse>(kLineGetSse),
    EngineMethods::named<N::_mse, engine_mse, N::mse, N::idx, N::location, N::distance,
                         N::distance_calculated>(kLineMse),
    EngineMethods::named<N::_optimize, engine_optimize, N::result, N::pos>(kLineOptimize),
};

// Sized from the method table, so adding an entry there also adds its slot here.
MethodObjects engine_objects[std::size(engine_methods)] = {};

}  // namespace

// The null stands where Position passes its finishing function: this class needs no extra step
// once it is made.
const ClassSpec engine_class =
    checked_class<N::DebugPostionEngine, engine_methods>(kLineClass, engine_objects, nullptr);

}  // namespace kiv
