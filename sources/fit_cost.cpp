// The fit cost DebugPostionEngine._mse, which the minimiser calls dozens of times per fit.
//
// What runs on doubles: each step of the cost (a planar distance, a squared residual, the
// correction penalty, the mean) is done in C doubles when its operands are those whose Python
// operations exact_arithmetic.hpp reproduces bit for bit: a one-dimensional float64 fit vector,
// float or float64 coordinates and distances, and math's and NumPy's own sqrt, sum and abs. The
// reads stay those of the Python code: every attribute and global is read as an object, in the same
// order, and only then looked at, so a property or a rebound name is seen exactly as the Python
// code would see it.
//
// When it hands over, and why: as soon as an operand is anything else, or the arithmetic could
// raise a floating-point flag or meet a NaN or an infinity, the step goes on with the objects,
// because then only NumPy and the operands' own methods know what to answer, warn or raise. The
// doubles the step has made so far become the objects the interpreter would hold at that point
// (a float64, or a float for `mse`), and the step finishes on objects from there, without reading
// anything twice. The next step tries the doubles again.
//
// What stays exact: values bit for bit and their types (float or float64), the warnings and
// exceptions (NumPy's own, from the object operations), the order of reads and calls, and the
// traceback lines.
//
// KIV_DEBUG_ENGINE_EXACT_COST=0 in the environment at import turns the doubles off (see
// exact::capture): every step then runs on the objects, which is a way to check a suspected
// difference without a rebuild.
#include <Python.h>

#include <type_traits>
#include <utility>

#include "calls.hpp"
#include "compat.hpp"
#include "engine_lines.hpp"
#include "exact_arithmetic.hpp"
#include "exact_cost.hpp"
#include "fit_cost.hpp"
#include "kiv_debug_engine.hpp"
#include "numpy_abi.hpp"
#include "numpy_code_guards.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

namespace kiv {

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

namespace {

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
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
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
// at each step. Anything else goes through zip itself, and so does a call near the recursion
// limit, where calling zip may raise RecursionError.
class Pairs {
  public:
    int open(PyObject *locations, PyObject *distances, PyThreadState *thread) noexcept
    {
        if (shared.zip == reinterpret_cast<PyObject *>(&PyZip_Type) && plain(locations) &&
            plain(distances) && exact::room_for_calls(thread)) {
            locations_ = Ref::borrow(locations);
            distances_ = Ref::borrow(distances);
            return 0;
        }
        Ref pairs = Ref::steal(call_positional(shared.zip, locations, distances));
        if (!pairs) {
            return -1;
        }
        iterator_ = Ref::steal(PyObject_GetIter(pairs.get()));
        return iterator_ ? 0 : -1;
    }

    // 1 with the next pair, 0 when there is none, -1 on failure.
    int next(Ref &location, Ref &distance) noexcept
    {
        if constexpr (compat::kFreeThreaded) {
            if (locations_) {
                return next_held(location, distance);
            }
        }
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

    // The item at `index` of an exact list or tuple, held, or null (with no exception) past its
    // end. Where there is no GIL another thread may replace or remove a list's item meanwhile:
    // the item is held before that thread could free it, and a list that has shrunk since its
    // length was read ends here, as its own iterator would end.
    static PyObject *item_at(PyObject *sequence, Py_ssize_t index) noexcept
    {
        if (PyTuple_CheckExact(sequence)) {
            if (index >= PyTuple_GET_SIZE(sequence)) {
                return nullptr;
            }
            PyObject *item = PyTuple_GET_ITEM(sequence, index);
            Py_INCREF(item);
            return item;
        }
        if (index >= PyList_GET_SIZE(sequence)) {
            return nullptr;
        }
        PyObject *item = PyList_GetItemRef(sequence, index);
        if (item == nullptr) {
            PyErr_Clear();
        }
        return item;
    }

    // next() for exact lists and tuples where there is no GIL: as zip takes them, the first
    // sequence's item first, each length read again at each step.
    int next_held(Ref &location, Ref &distance) noexcept
    {
        location = Ref::steal(item_at(locations_.get(), index_));
        if (location) {
            distance = Ref::steal(item_at(distances_.get(), index_));
        }
        if (!location || !distance) {
            location = Ref();
            locations_ = Ref();
            distances_ = Ref();
            return 0;
        }
        ++index_;
        return 1;
    }

    Ref locations_, distances_, iterator_;
    Py_ssize_t index_ = 0;
};

// ---- the rule of every step ------------------------------------------------------------------
//
// A step runs on doubles only if
//   - the functions it calls are the ones it stands in for, and leaving their calls out shows
//     nowhere (exact::is_sqrt, exact::are_penalty_functions, exact::room_for_calls);
//   - its operands are exact: elements of the float64 vector, floats or float64s
//     (exact::element, exact::float64_vector, exact::number, Number::value);
//   - and its arithmetic says it reproduced the Python operation (exact::squared_offset,
//     root_of_sum, add_squared_residual, add_correction_penalty, quotient), which each does
//     only in NumPy's floating-point state and away from flags, NaNs and infinities;
// tested in that order, each on what the Python code has read so far. Else the object operation
// runs, from where the doubles stopped. Each step below is written as that one test, then the
// object operation.

// ---- the float locals, and the object operations that several steps share -------------------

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
    return call_positional(sqrt, sum.get());
}

// ---- the planar distance ---------------------------------------------------------------------
//
// math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2) is a sequence of steps. The
// exact steps run first, as far as their operands allow; `DistanceSteps` records how far they got
// and what they read or made, and `finish_on_objects` is the one place where the objects take
// over, from any step on.

enum class Step { kTagX, kAnchorX, kSquareX, kTagY, kAnchorY, kSquareY, kRoot };

// An operand or partial result of the planar distance: nothing yet, a double an exact step made
// and has not used up, or the object the interpreter would hold.
class Operand {
  public:
    void hold(double value) noexcept
    {
        value_ = value;
        held_ = true;
    }

    // The held double becomes the NumPy float64 that the object operations would have made (every
    // double of the planar distance is an element of x or comes from one). -1 with MemoryError.
    int materialise() noexcept
    {
        if (!held_) {
            return 0;
        }
        held_ = false;
        return set(exact::float64(value_));
    }

    // Takes a new reference; -1 when it is null.
    int set(PyObject *object) noexcept
    {
        object_ = Ref::steal(object);
        return object_ ? 0 : -1;
    }

    PyObject *get() const noexcept { return object_.get(); }

  private:
    Ref object_;
    double value_;  // meaningful while held_
    bool held_ = false;
};

// How far the planar distance has got. The operands come in the order they are read, so that
// they are released in reverse, as the nested object operations release theirs.
struct DistanceSteps {
    Step next = Step::kTagX;  // the first step not done yet
    Operand tag_x, anchor_x, dx_squared, tag_y, anchor_y, dy_squared;
    double distance;  // set by the last exact step
};

// Runs the steps on doubles for as long as their operands allow. 1 when all ran (the result is
// `steps.distance`), 0 when the objects must take over at `steps.next`, -1 when a read failed.
// The doubles stay in locals while the steps succeed; only a hand-over leaves in `steps` those
// it has not used up.
int exact_steps(PyObject *x, PyObject *location, DistanceSteps &steps) noexcept
{
    double tag_x, anchor_x, dx_squared, tag_y, anchor_y, dy_squared;
    if (!exact::element(x, 0, tag_x)) {
        return 0;
    }
    steps.next = Step::kAnchorX;
    if (steps.anchor_x.set(PyObject_GetAttr(location, name(N::x))) < 0) {
        return -1;
    }
    steps.next = Step::kSquareX;
    if (!exact::number(steps.anchor_x.get(), anchor_x) ||
        !exact::squared_offset(tag_x, anchor_x, dx_squared)) {
        steps.tag_x.hold(tag_x);
        return 0;
    }
    steps.next = Step::kTagY;
    if (!exact::element(x, 1, tag_y)) {
        steps.dx_squared.hold(dx_squared);
        return 0;
    }
    steps.next = Step::kAnchorY;
    if (steps.anchor_y.set(PyObject_GetAttr(location, name(N::y))) < 0) {
        return -1;
    }
    steps.next = Step::kSquareY;
    if (!exact::number(steps.anchor_y.get(), anchor_y) ||
        !exact::squared_offset(tag_y, anchor_y, dy_squared)) {
        steps.dx_squared.hold(dx_squared);
        steps.tag_y.hold(tag_y);
        return 0;
    }
    steps.next = Step::kRoot;
    if (exact::root_of_sum(dx_squared, dy_squared, steps.distance)) {
        return 1;
    }
    steps.dx_squared.hold(dx_squared);
    steps.dy_squared.hold(dy_squared);
    return 0;
}

// The planar distance on objects from `steps.next` on. The doubles the exact steps left become
// objects first, in the order they were made; then the remaining steps run as the interpreter
// runs them. New reference, or null.
PyObject *finish_on_objects(PyObject *sqrt, PyObject *x, PyObject *location,
                            DistanceSteps &steps) noexcept
{
    if (steps.tag_x.materialise() < 0 || steps.dx_squared.materialise() < 0 ||
        steps.tag_y.materialise() < 0 || steps.dy_squared.materialise() < 0) {
        return nullptr;
    }
    switch (steps.next) {
        case Step::kTagX:
            if (steps.tag_x.set(PyObject_GetItem(x, shared.int_zero)) < 0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kAnchorX:
            if (steps.anchor_x.set(PyObject_GetAttr(location, name(N::x))) < 0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kSquareX:
            if (steps.dx_squared.set(squared_difference(steps.tag_x.get(), steps.anchor_x.get())) <
                0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kTagY:
            if (steps.tag_y.set(PyObject_GetItem(x, shared.int_one)) < 0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kAnchorY:
            if (steps.anchor_y.set(PyObject_GetAttr(location, name(N::y))) < 0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kSquareY:
            if (steps.dy_squared.set(squared_difference(steps.tag_y.get(), steps.anchor_y.get())) <
                0) {
                return nullptr;
            }
            [[fallthrough]];
        case Step::kRoot:
            break;
    }
    return root_of_sum(sqrt, steps.dx_squared.get(), steps.dy_squared.get());
}

// math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2), in the interpreter's order.
int planar_distance(PyObject *x, PyObject *location, Number &result, PyThreadState *thread) noexcept
{
    static GlobalSite math_site;
    Ref math = Ref::steal(lookup_global(N::math, math_site));
    if (!math) {
        return -1;
    }
    static AttributeSite sqrt_site;
    Ref sqrt = Ref::steal(module_attribute(math.get(), N::sqrt, sqrt_site));
    if (!sqrt) {
        return -1;
    }
    Ref distance;
    {
        // The operands are released before the distance is stored, as the interpreter pops
        // them before its store.
        DistanceSteps steps;
        int done = exact::is_sqrt(sqrt.get(), thread) ? exact_steps(x, location, steps) : 0;
        if (done < 0) {
            return -1;
        }
        if (done > 0) {
            result.set_float(steps.distance);
            return 0;
        }
        distance = Ref::steal(finish_on_objects(sqrt.get(), x, location, steps));
    }
    return result.set(distance.release());
}

// ---- the residuals, the penalty and the mean --------------------------------------------------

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
int add_squared_residual(Number &mse, PyObject *x, Number &distance_calculated, PyObject *distance,
                         Py_ssize_t pair) noexcept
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
int add_correction_penalty(Number &mse, PyObject *x, PyThreadState *thread) noexcept
{
    static GlobalSite np_sum_site;
    static GlobalSite np_abs_site;
    static AttributeSite sum_site;
    static AttributeSite abs_site;
    Ref np_for_sum = Ref::steal(lookup_global(N::np, np_sum_site));
    if (!np_for_sum) {
        return -1;
    }
    Ref np_sum = Ref::steal(module_attribute(np_for_sum.get(), N::sum, sum_site));
    if (!np_sum) {
        return -1;
    }
    Ref np_for_abs = Ref::steal(lookup_global(N::np, np_abs_site));
    if (!np_for_abs) {
        return -1;
    }
    Ref np_abs = Ref::steal(module_attribute(np_for_abs.get(), N::abs, abs_site));
    if (!np_abs) {
        return -1;
    }
    double mse_value, penalised;
    exact::Float64Vector vector;
    if (exact::are_penalty_functions(np_sum.get(), np_abs.get(), thread) && mse.value(mse_value) &&
        exact::float64_vector(x, vector) &&
        exact::add_correction_penalty(mse_value, vector.data, vector.stride, vector.length,
                                      penalised)) {
        mse.set_float64(penalised);
        return 0;
    }
    Ref corrections = Ref::steal(slice_from_two(x));
    if (!corrections) {
        return -1;
    }
    Ref magnitudes = Ref::steal(call_positional(np_abs.get(), corrections.get()));
    if (!magnitudes) {
        return -1;
    }
    Ref total = Ref::steal(call_positional(np_sum.get(), magnitudes.get()));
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

}  // namespace

// ---- _mse ------------------------------------------------------------------------------------

// mse = 0.0
// for idx, (location, distance) in <pairs of zip(locations, distances)>:     line 30
//     distance_calculated = <planar distance>                                 line 31
//     mse += ((distance_calculated - distance) - x[2 + idx]) ** 2             line 32
// mse += np.sum(np.abs(x[2:])) ** 2                                           line 34
// return mse / len(distances)                                                 line 36
PyObject *engine_mse(MseParameters parameters) noexcept
{
    PyObject *x = parameters.of<N::x>();
    PyObject *locations = parameters.of<N::locations>();
    PyObject *distances = parameters.of<N::distances>();
    Number mse(shared.float_zero);
    Pairs pairs;
    Number distance_calculated(0.0);
    Ref result;
    // The pair number idx counts in C; the int object is made only where an object operation
    // takes it.
    Py_ssize_t pair = 0;
    int line = kLineMseLoop;
    PyThreadState *thread = PyThreadState_Get();
    if (pairs.open(locations, distances, thread) < 0) {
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
        if (planar_distance(x, location.get(), distance_calculated, thread) < 0) {
            goto fail;
        }

        line = kLineMseUpdate;
        if (add_squared_residual(mse, x, distance_calculated, distance.get(), pair) < 0) {
            goto fail;
        }
    }

    line = kLineMsePenalty;
    if (add_correction_penalty(mse, x, thread) < 0) {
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

// The table reads _mse's parameters from the declaration; a definition that named them otherwise
// would make engine_mse two functions, and then this does not compile.
static_assert(std::is_same_v<decltype(engine_mse), PyObject *(MseParameters) noexcept>,
              "engine_mse is defined with the parameters fit_cost.hpp declares");

}  // namespace kiv
