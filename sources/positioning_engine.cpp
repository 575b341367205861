// DebugPostionEngine: its state, the fit cost `_mse` and the optimiser driver `_optimize`.
#include <Python.h>

#include <iterator>
#include <utility>

#include "compat.hpp"
#include "exact_cost.hpp"
#include "kiv_debug_engine.hpp"
#include "method_object.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

namespace kiv {
namespace {

constexpr char kInitFunction[] = "kiv_debug_engine.DebugPostionEngine.__init__";
constexpr char kSetAnchorsFunction[] = "kiv_debug_engine.DebugPostionEngine.set_anchor_positions";
constexpr char kComputeFunction[] = "kiv_debug_engine.DebugPostionEngine.compute_tag_position";
constexpr char kGetSseFunction[] = "kiv_debug_engine.DebugPostionEngine.get_sse";
constexpr char kMseFunction[] = "kiv_debug_engine.DebugPostionEngine._mse";
constexpr char kOptimizeFunction[] = "kiv_debug_engine.DebugPostionEngine._optimize";

constexpr int kLineClass = 14;
constexpr int kLineInit = 15;
constexpr int kLineSetSse = 16;
constexpr int kLineSetNbAnchors = 17;
constexpr int kLineSetAnchors = 19;
constexpr int kLineSetAnchorsBody = 20;
constexpr int kLineCompute = 22;
constexpr int kLineComputeBody = 23;
constexpr int kLineGetSse = 25;
constexpr int kLineGetSseBody = 26;
constexpr int kLineMse = 28;
constexpr int kLineMseLoop = 30;
constexpr int kLineMseDistance = 31;
constexpr int kLineMseUpdate = 32;
constexpr int kLineMsePenalty = 34;
constexpr int kLineMseResult = 36;
constexpr int kLineOptimize = 38;
constexpr int kLineOptimizeCall = 39;
constexpr int kLineOptimizeCost = 40;
constexpr int kLineOptimizeKeywords = 42;
constexpr int kLineOptimizeOptions = 45;
constexpr int kLineOptimizeSse = 49;
constexpr int kLineOptimizeSuccess = 51;
constexpr int kLineOptimizePrint = 52;
constexpr int kLineOptimizePosition = 54;
constexpr int kLineOptimizeCorrections = 55;

// `obj[2:]` as the interpreter slices: through the type's mapping subscription only.
PyObject *slice_from_two(PyObject *obj) noexcept
{
    PyMappingMethods *mapping = Py_TYPE(obj)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return mapping->mp_subscript(obj, shared.slice_from_two);
}

// `first, second = item`, with the interpreter's fast path for exact tuples and its messages.
int unpack_pair(PyObject *item, Ref &first, Ref &second) noexcept
{
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr &&
            !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref values[2];
    for (int i = 0; i < 2; ++i) {
        values[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        if (compat::kUnpackMessageCountsValues &&
            (PyList_CheckExact(item) || PyTuple_CheckExact(item) || PyDict_CheckExact(item))) {
            Py_ssize_t count = PyDict_CheckExact(item) ? PyDict_Size(item) : Py_SIZE(item);
            if (count > 2) {
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                             count);
                return -1;
            }
        }
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    first = std::move(values[0]);
    second = std::move(values[1]);
    return 0;
}

// The pairs of zip(locations, distances), released when exhausted as the interpreter's loop
// releases its iterator. With the builtin zip and exact lists or tuples they are taken by index,
// as zip's list and tuple iterators take them: the first sequence first, each length read again
// at each step. Anything else goes through zip itself.
class Pairs {
  public:
    int open(PyObject *locations, PyObject *distances) noexcept
    {
        if (shared.zip == reinterpret_cast<PyObject *>(&PyZip_Type) && plain(locations) &&
            plain(distances)) {
            locations_ = Ref::borrow(locations);
            distances_ = Ref::borrow(distances);
            return 0;
        }
        Ref pairs = Ref::steal(compat::call_positional(shared.zip, locations, distances));
        if (!pairs) {
            return -1;
        }
        iterator_ = Ref::steal(PyObject_GetIter(pairs.get()));
        return iterator_ ? 0 : -1;
    }

    // 1 with the next pair, 0 when there is none, -1 on failure.
    int next(Ref &location, Ref &distance) noexcept
    {
        if (locations_) {
            if (index_ >= PySequence_Fast_GET_SIZE(locations_.get()) ||
                index_ >= PySequence_Fast_GET_SIZE(distances_.get())) {
                locations_ = Ref();
                distances_ = Ref();
                return 0;
            }
            location = Ref::borrow(PySequence_Fast_GET_ITEM(locations_.get(), index_));
            distance = Ref::borrow(PySequence_Fast_GET_ITEM(distances_.get(), index_));
            ++index_;
            return 1;
        }
        Ref item = Ref::steal(PyIter_Next(iterator_.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                return -1;
            }
            iterator_ = Ref();
            return 0;
        }
        return unpack_pair(item.get(), location, distance) < 0 ? -1 : 1;
    }

  private:
    static bool plain(PyObject *sequence) noexcept
    {
        return PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence);
    }

    Ref locations_, distances_, iterator_;
    Py_ssize_t index_ = 0;
};

// ---- __init__, set_anchor_positions, compute_tag_position, get_sse ---------------------------

PyObject *engine_init(PyObject *const *parameters) noexcept
{
    PyObject *self = parameters[0];
    int line = kLineSetSse;
    if (PyObject_SetAttr(self, name(N::sse), shared.int_zero) < 0) {
        goto fail;
    }
    line = kLineSetNbAnchors;
    if (PyObject_SetAttr(self, name(N::nb_anchors), parameters[1]) < 0) {
        goto fail;
    }
    Py_RETURN_NONE;
fail:
    add_traceback_entry(kInitFunction, line);
    return nullptr;
}

PyObject *engine_set_anchor_positions(PyObject *const *parameters) noexcept
{
    if (PyObject_SetAttr(parameters[0], name(N::anchor_positions), parameters[1]) < 0) {
        add_traceback_entry(kSetAnchorsFunction, kLineSetAnchorsBody);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// return self._optimize(measurements, [initial_position.x, initial_position.y]
//                                      + initial_position.corrections), all at line 23
PyObject *engine_compute_tag_position(PyObject *const *parameters) noexcept
{
    PyObject *self = parameters[0];
    PyObject *measurements = parameters[1];
    PyObject *initial_position = parameters[2];
    Ref optimize, x, y, start, corrections, fit_vector, result;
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
    PyList_SET_ITEM(start.get(), 0, x.release());
    PyList_SET_ITEM(start.get(), 1, y.release());
    corrections = Ref::steal(PyObject_GetAttr(initial_position, name(N::corrections)));
    if (!corrections) {
        goto fail;
    }
    fit_vector = Ref::steal(PyNumber_Add(start.get(), corrections.get()));
    if (!fit_vector) {
        goto fail;
    }
    start = Ref();
    corrections = Ref();
    result = Ref::steal(
        compat::call_positional(optimize.get(), measurements, fit_vector.get()));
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
    PyObject *sse = PyObject_GetAttr(self, name(N::sse));
    if (sse == nullptr) {
        add_traceback_entry(kGetSseFunction, kLineGetSseBody);
    }
    return sse;
}

// ---- _mse ------------------------------------------------------------------------------------
//
// Each step of the cost runs on C doubles when its operands allow it (exact_cost.hpp) and
// otherwise on the objects. The helpers below take over from any operation on, given what the
// step has already read, so that no attribute is read twice and every value, warning, exception
// and traceback line is the one that the object operations give.

// A float local of the cost (`mse`, `distance_calculated`). While exact steps make and use it,
// it is kept as a double with the type it would have as an object: a float (what `mse` starts
// as and math.sqrt returns) or a NumPy float64 (what adding a NumPy scalar makes of `mse`). It
// becomes that object when an object operation makes or takes it.
class Number {
  public:
    explicit Number(double value) noexcept : value_(value) {}

    // Starts as a shared object (`mse` starts as the module's float 0.0), which is what an
    // object operation gets until the value changes.
    explicit Number(PyObject *start) noexcept : object_(Ref::borrow(start)), value_(0.0) {}

    // Its value, if exact steps can go on with it.
    bool value(double &value) const noexcept
    {
        if (object_) {
            return exact::number(object_.get(), value);
        }
        value = value_;
        return true;
    }

    // Its value, if it is a NumPy float64.
    bool float64_value(double &value) const noexcept
    {
        if (object_) {
            return exact::float64_value(object_.get(), value);
        }
        value = value_;
        return is_float64_;
    }

    // The object as the interpreter would hold it. Borrowed; null with MemoryError.
    PyObject *object() noexcept
    {
        if (!object_) {
            object_ = Ref::steal(is_float64_ ? exact::float64(value_) : PyFloat_FromDouble(value_));
        }
        return object_.get();
    }

    void set_float(double value) noexcept { set_value(value, false); }
    void set_float64(double value) noexcept { set_value(value, true); }

    // Takes a new reference; -1 when it is null.
    int set(PyObject *object) noexcept
    {
        object_ = Ref::steal(object);
        return object_ ? 0 : -1;
    }

  private:
    void set_value(double value, bool is_float64) noexcept
    {
        object_ = Ref();
        value_ = value;
        is_float64_ = is_float64;
    }

    Ref object_;
    double value_;
    bool is_float64_ = false;
};

// (left - right) ** 2
PyObject *squared_difference(PyObject *left, PyObject *right) noexcept
{
    Ref difference = Ref::steal(PyNumber_Subtract(left, right));
    if (!difference) {
        return nullptr;
    }
    return PyNumber_Power(difference.get(), shared.int_two, Py_None);
}

// sqrt(dx_squared + dy_squared)
PyObject *root_of_sum(PyObject *sqrt, PyObject *dx_squared, PyObject *dy_squared) noexcept
{
    Ref sum = Ref::steal(PyNumber_Add(dx_squared, dy_squared));
    if (!sum) {
        return nullptr;
    }
    return compat::call_positional(sqrt, sum.get());
}

// The planar distance from `(x[1] - location.y) ** 2` on, both operands read.
PyObject *distance_from_y_offset(PyObject *sqrt, PyObject *dx_squared, PyObject *tag_y,
                                 PyObject *anchor_y) noexcept
{
    Ref dy_squared = Ref::steal(squared_difference(tag_y, anchor_y));
    if (!dy_squared) {
        return nullptr;
    }
    return root_of_sum(sqrt, dx_squared, dy_squared.get());
}

// The planar distance from the read of x[1] on.
PyObject *distance_from_y(PyObject *sqrt, PyObject *dx_squared, PyObject *x,
                          PyObject *location) noexcept
{
    Ref tag_y = Ref::steal(PyObject_GetItem(x, shared.int_one));
    if (!tag_y) {
        return nullptr;
    }
    Ref anchor_y = Ref::steal(PyObject_GetAttr(location, name(N::y)));
    if (!anchor_y) {
        return nullptr;
    }
    return distance_from_y_offset(sqrt, dx_squared, tag_y.get(), anchor_y.get());
}

// The planar distance from `(x[0] - location.x) ** 2` on, both operands read.
PyObject *distance_from_x_offset(PyObject *sqrt, PyObject *tag_x, PyObject *anchor_x, PyObject *x,
                                 PyObject *location) noexcept
{
    Ref dx_squared = Ref::steal(squared_difference(tag_x, anchor_x));
    if (!dx_squared) {
        return nullptr;
    }
    return distance_from_y(sqrt, dx_squared.get(), x, location);
}

// The planar distance from the read of x[0] on.
PyObject *distance_from_x(PyObject *sqrt, PyObject *x, PyObject *location) noexcept
{
    Ref tag_x = Ref::steal(PyObject_GetItem(x, shared.int_zero));
    if (!tag_x) {
        return nullptr;
    }
    Ref anchor_x = Ref::steal(PyObject_GetAttr(location, name(N::x)));
    if (!anchor_x) {
        return nullptr;
    }
    return distance_from_x_offset(sqrt, tag_x.get(), anchor_x.get(), x, location);
}

// math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2), in the interpreter's order.
int planar_distance(PyObject *x, PyObject *location, Number &result) noexcept
{
    static GlobalSite math_site;
    Ref math = Ref::steal(lookup_global(N::math, math_site));
    if (!math) {
        return -1;
    }
    Ref sqrt = Ref::steal(module_attribute(math.get(), N::sqrt));
    if (!sqrt) {
        return -1;
    }
    double tag_x, tag_y, anchor_x_value, anchor_y_value, dx_squared, dy_squared, distance;
    if (!exact::is_sqrt(sqrt.get()) || !exact::element(x, 0, tag_x)) {
        return result.set(distance_from_x(sqrt.get(), x, location));
    }
    Ref anchor_x = Ref::steal(PyObject_GetAttr(location, name(N::x)));
    if (!anchor_x) {
        return -1;
    }
    if (!exact::number(anchor_x.get(), anchor_x_value) ||
        !exact::squared_offset(tag_x, anchor_x_value, dx_squared)) {
        Ref tag = Ref::steal(exact::float64(tag_x));
        return tag ? result.set(distance_from_x_offset(sqrt.get(), tag.get(), anchor_x.get(), x,
                                                       location))
                   : -1;
    }
    Ref dx_object;
    if (!exact::element(x, 1, tag_y)) {
        dx_object = Ref::steal(exact::float64(dx_squared));
        return dx_object ? result.set(distance_from_y(sqrt.get(), dx_object.get(), x, location))
                         : -1;
    }
    Ref anchor_y = Ref::steal(PyObject_GetAttr(location, name(N::y)));
    if (!anchor_y) {
        return -1;
    }
    if (!exact::number(anchor_y.get(), anchor_y_value) ||
        !exact::squared_offset(tag_y, anchor_y_value, dy_squared)) {
        dx_object = Ref::steal(exact::float64(dx_squared));
        Ref tag = Ref::steal(exact::float64(tag_y));
        return dx_object && tag ? result.set(distance_from_y_offset(sqrt.get(), dx_object.get(),
                                                                    tag.get(), anchor_y.get()))
                                : -1;
    }
    if (!exact::root_of_sum(dx_squared, dy_squared, distance)) {
        dx_object = Ref::steal(exact::float64(dx_squared));
        Ref dy_object = Ref::steal(exact::float64(dy_squared));
        return dx_object && dy_object
                   ? result.set(root_of_sum(sqrt.get(), dx_object.get(), dy_object.get()))
                   : -1;
    }
    result.set_float(distance);
    return 0;
}

// ((distance_calculated - distance) - x[2 + idx]) ** 2
PyObject *squared_residual(PyObject *x, PyObject *distance_calculated, PyObject *distance,
                           PyObject *idx) noexcept
{
    Ref difference = Ref::steal(PyNumber_Subtract(distance_calculated, distance));
    if (!difference) {
        return nullptr;
    }
    Ref index = Ref::steal(PyNumber_Add(shared.int_two, idx));
    if (!index) {
        return nullptr;
    }
    Ref correction = Ref::steal(PyObject_GetItem(x, index.get()));
    if (!correction) {
        return nullptr;
    }
    return squared_difference(difference.get(), correction.get());
}

// mse += ((distance_calculated - distance) - x[2 + idx]) ** 2, `pair` being idx's value.
int add_squared_residual(Number &mse, PyObject *x, Number &distance_calculated,
                         PyObject *distance, Py_ssize_t pair) noexcept
{
    double mse_value, distance_calculated_value, distance_value, correction, updated;
    if (mse.value(mse_value) && distance_calculated.value(distance_calculated_value) &&
        exact::number(distance, distance_value) && exact::element(x, 2 + pair, correction) &&
        exact::add_squared_residual(mse_value, distance_calculated_value, distance_value,
                                    correction, updated)) {
        mse.set_float64(updated);
        return 0;
    }
    Ref idx = Ref::steal(PyLong_FromSsize_t(pair));
    if (!idx || !distance_calculated.object()) {
        return -1;
    }
    Ref term = Ref::steal(squared_residual(x, distance_calculated.object(), distance, idx.get()));
    if (!term || !mse.object()) {
        return -1;
    }
    return mse.set(PyNumber_InPlaceAdd(mse.object(), term.get()));
}

// mse += np.sum(np.abs(x[2:])) ** 2
int add_correction_penalty(Number &mse, PyObject *x) noexcept
{
    static GlobalSite np_sum_site;
    static GlobalSite np_abs_site;
    Ref np_for_sum = Ref::steal(lookup_global(N::np, np_sum_site));
    if (!np_for_sum) {
        return -1;
    }
    Ref np_sum = Ref::steal(module_attribute(np_for_sum.get(), N::sum));
    if (!np_sum) {
        return -1;
    }
    Ref np_for_abs = Ref::steal(lookup_global(N::np, np_abs_site));
    if (!np_for_abs) {
        return -1;
    }
    Ref np_abs = Ref::steal(module_attribute(np_for_abs.get(), N::abs));
    if (!np_abs) {
        return -1;
    }
    double mse_value, penalised;
    if (exact::are_penalty_functions(np_sum.get(), np_abs.get()) && mse.value(mse_value) &&
        exact::add_correction_penalty(mse_value, x, penalised)) {
        mse.set_float64(penalised);
        return 0;
    }
    Ref corrections = Ref::steal(slice_from_two(x));
    if (!corrections) {
        return -1;
    }
    Ref magnitudes = Ref::steal(compat::call_positional(np_abs.get(), corrections.get()));
    if (!magnitudes) {
        return -1;
    }
    Ref total = Ref::steal(compat::call_positional(np_sum.get(), magnitudes.get()));
    if (!total) {
        return -1;
    }
    Ref term = Ref::steal(PyNumber_Power(total.get(), shared.int_two, Py_None));
    if (!term || !mse.object()) {
        return -1;
    }
    return mse.set(PyNumber_InPlaceAdd(mse.object(), term.get()));
}

// mse / len(distances)
PyObject *mean(Number &mse, PyObject *distances) noexcept
{
    Py_ssize_t length = PyObject_Length(distances);
    if (length < 0) {
        return nullptr;
    }
    double mse_value, result;
    if (mse.float64_value(mse_value) && exact::quotient(mse_value, length, result)) {
        return exact::float64(result);
    }
    Ref count = Ref::steal(PyLong_FromSsize_t(length));
    if (!count || !mse.object()) {
        return nullptr;
    }
    return PyNumber_TrueDivide(mse.object(), count.get());
}

// mse = 0.0
// for idx, (location, distance) in <pairs of zip(locations, distances)>:     line 30
//     distance_calculated = <planar distance>                                 line 31
//     mse += ((distance_calculated - distance) - x[2 + idx]) ** 2             line 32
// mse += np.sum(np.abs(x[2:])) ** 2                                           line 34
// return mse / len(distances)                                                 line 36
PyObject *engine_mse(PyObject *const *parameters) noexcept
{
    PyObject *x = parameters[1];
    PyObject *locations = parameters[2];
    PyObject *distances = parameters[3];
    Number mse(shared.float_zero);
    Pairs pairs;
    Number distance_calculated(0.0);
    Ref result;
    // The pair number idx counts in C; the int object is made only where an object operation
    // takes it.
    Py_ssize_t pair = 0;
    int line = kLineMseLoop;
    if (pairs.open(locations, distances) < 0) {
        goto fail;
    }
    for (;; ++pair) {
        line = kLineMseLoop;
        Ref location, distance;
        int more = pairs.next(location, distance);
        if (more < 0) {
            goto fail;
        }
        if (more == 0) {
            break;
        }

        line = kLineMseDistance;
        if (planar_distance(x, location.get(), distance_calculated) < 0) {
            goto fail;
        }

        line = kLineMseUpdate;
        if (add_squared_residual(mse, x, distance_calculated, distance.get(), pair) < 0) {
            goto fail;
        }
    }

    line = kLineMsePenalty;
    if (add_correction_penalty(mse, x) < 0) {
        goto fail;
    }

    line = kLineMseResult;
    result = Ref::steal(mean(mse, distances));
    if (!result) {
        goto fail;
    }
    return result.release();
fail:
    add_traceback_entry(kMseFunction, line);
    return nullptr;
}

// ---- _optimize -------------------------------------------------------------------------------

// The keywords of the minimiser call, in the order args, method, options.
PyObject *minimize_keywords(PyObject *self, PyObject *measurements, int &line) noexcept
{
    line = kLineOptimizeKeywords;
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return nullptr;
    }
    Ref anchors = Ref::steal(PyObject_GetAttr(self, name(N::anchor_positions)));
    if (!anchors) {
        return nullptr;
    }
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
    return PyObject_IsTrue(value);
}

PyObject *engine_optimize(PyObject *const *parameters) noexcept
{
    static GlobalSite minimize_site;
    static GlobalSite position_site;
    PyObject *self = parameters[0];
    PyObject *measurements = parameters[1];
    PyObject *initial_position = parameters[2];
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
    if (succeeded < 0) {
        goto fail;
    }
    if (!succeeded) {
        line = kLineOptimizePrint;
        message = Ref::steal(PyObject_GetAttr(result.get(), name(N::message)));
        if (!message) {
            goto fail;
        }
        Ref printed = Ref::steal(compat::call_positional(
            shared.print, name(N::opt_not_succeeded), message.get()));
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
    solution = Ref::steal(PyObject_GetAttr(result.get(), name(N::x)));
    if (!solution) {
        goto fail;
    }
    tag_y = Ref::steal(PyObject_GetItem(solution.get(), shared.int_one));
    if (!tag_y) {
        goto fail;
    }
    pos = Ref::steal(compat::call_positional(position_class.get(), tag_x.get(), tag_y.get(),
                                                  shared.int_zero));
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

constexpr N kInitVariables[] = {N::self, N::nb_anchors};
constexpr N kSetAnchorsVariables[] = {N::self, N::anchor_positions};
constexpr N kComputeVariables[] = {N::self, N::measurements, N::initial_position};
constexpr N kGetSseVariables[] = {N::self};
constexpr N kMseVariables[] = {N::self,  N::x,        N::locations, N::distances,
                               N::mse,   N::idx,      N::location,  N::distance,
                               N::distance_calculated};
constexpr N kOptimizeVariables[] = {N::self, N::measurements, N::initial_position, N::result,
                                    N::pos};

constexpr CallingForm kNamed = CallingForm::kNamedParameters;

constexpr MethodEntry engine_methods[] = {
    {N::dunder_init, N::qual_engine_init, kInitFunction, kLineInit, kNamed, engine_init, nullptr,
     nullptr, kInitVariables, 2},
    {N::set_anchor_positions, N::qual_engine_set_anchor_positions, kSetAnchorsFunction,
     kLineSetAnchors, kNamed, engine_set_anchor_positions, nullptr, nullptr, kSetAnchorsVariables,
     2},
    {N::compute_tag_position, N::qual_engine_compute_tag_position, kComputeFunction, kLineCompute,
     kNamed, engine_compute_tag_position, nullptr, nullptr, kComputeVariables, 3},
    {N::get_sse, N::qual_engine_get_sse, kGetSseFunction, kLineGetSse, CallingForm::kOneArgument,
     nullptr, engine_get_sse, nullptr, kGetSseVariables, 1},
    {N::_mse, N::qual_engine_mse, kMseFunction, kLineMse, kNamed, engine_mse, nullptr, nullptr,
     kMseVariables, 4},
    {N::_optimize, N::qual_engine_optimize, kOptimizeFunction, kLineOptimize, kNamed,
     engine_optimize, nullptr, nullptr, kOptimizeVariables, 3},
};

PyObject *engine_code[std::size(engine_methods)] = {};

}  // namespace

const ClassSpec engine_class =
    checked_class<N::DebugPostionEngine, engine_methods>(kLineClass, engine_code, nullptr);

}  // namespace kiv
