// The fit cost's arithmetic on C doubles, and the NumPy objects it stands in for.
#include "exact_cost.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "py_ref.hpp"

// Wheels promise glibc 2.17 (manylinux2014), so pow is bound to the version that glibc already
// had rather than the entry of 2.29 the linker picks today. From glibc 2.28 on both run the same
// code, the old one adding only the SVID error handling that nothing here asks for.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
#endif

namespace kiv::exact {
namespace {

// Squares of magnitudes in [2**-510, 2**511] are normal numbers, with room for pow's rounding in
// every rounding mode, and sums and differences of doubles never underflow: within these bounds
// the arithmetic below raises no floating-point flag but "inexact", which NumPy never reports.
// An overflow ends at the largest finite double or at infinity whatever the rounding, so results
// below the largest finite magnitude did not overflow. Checking values instead of reading the
// flag registers costs next to nothing; whatever falls outside goes to NumPy itself.
constexpr double kSmallestSquarable = 0x1p-510;
constexpr double kLargestSquarable = 0x1p511;

// Up to this many elements numpy.sum hands a float64 vector to one pairwise summation; longer
// vectors go through its buffers in pieces, in an order that differs between NumPy releases.
constexpr Py_ssize_t kLongestExactSum = 8192;

// Counts up to 2**53 convert to a double exactly, however NumPy converts them.
constexpr Py_ssize_t kLargestExactCount = Py_ssize_t{1} << 53;

// The leading fields of NumPy's array object (`PyArrayObject_fields` in its public headers),
// laid out alike in every NumPy release since 1.7. `capture` checks them on an array it makes
// before any vector is read through them.
struct ArrayFields {
    PyObject_HEAD
    char *data;
    int nd;
    Py_intptr_t *dimensions;
    Py_intptr_t *strides;
    PyObject *base;
    PyObject *descr;
};

struct Captured {
    PyObject *sqrt = nullptr;
    PyObject *sum = nullptr;
    PyObject *abs = nullptr;
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *float64 = nullptr;
    PyObject *float64_dtype = nullptr;  // the dtype NumPy gives its native float64 arrays
    bool enabled = false;
};

Captured captured;

// A volatile round trip, so that the compiler can neither fold the check of the environment
// below nor turn pow(v, 2.0) into v * v, which can round differently.
double fenced(double value) noexcept
{
    volatile double held = value;
    return held;
}

// Whether tiny results are kept as subnormal numbers. Flushed to zero, they would turn a
// difference that underflowed (which NumPy may report) into a plausible zero. Tried by
// arithmetic, because the mode that counts is that of the unit doing the double arithmetic.
bool keeps_subnormals() noexcept { return fenced(DBL_MIN) * fenced(0.5) != 0.0; }

bool finite_below_overflow(double value) noexcept { return std::fabs(value) < DBL_MAX; }

bool squarable(double value) noexcept
{
    double magnitude = std::fabs(value);
    return value == 0.0 || (magnitude >= kSmallestSquarable && magnitude <= kLargestSquarable);
}

double square(double value) noexcept { return std::pow(value, fenced(2.0)); }

// A vector the exact arithmetic can read: the fields are taken afresh at every read, because
// Python code run in between (an anchor's property, a warning filter) may reshape, retype or
// resize the array.
bool vector_fields(PyObject *x, const ArrayFields *&fields) noexcept
{
    if (!captured.enabled || Py_TYPE(x) != captured.ndarray) {
        return false;
    }
    fields = reinterpret_cast<const ArrayFields *>(x);
    return fields->nd == 1 && fields->descr == captured.float64_dtype;
}

double magnitude_at(const char *data, Py_ssize_t stride, Py_ssize_t index) noexcept
{
    double value;
    std::memcpy(&value, data + index * stride, sizeof value);
    return std::fabs(value);
}

// NumPy's pairwise summation (its float64 add reduction): fewer than eight terms in a running
// sum, up to 128 in eight running sums joined as a tree, more split in two at a multiple of eight.
double pairwise_sum_of_magnitudes(const char *data, Py_ssize_t stride, Py_ssize_t count) noexcept
{
    if (count < 8) {
        double sum = -0.0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            sum += magnitude_at(data, stride, i);
        }
        return sum;
    }
    if (count <= 128) {
        double partial[8];
        for (int j = 0; j < 8; ++j) {
            partial[j] = magnitude_at(data, stride, j);
        }
        Py_ssize_t i = 8;
        for (; i < count - count % 8; i += 8) {
            for (int j = 0; j < 8; ++j) {
                partial[j] += magnitude_at(data, stride, i + j);
            }
        }
        double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                     ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (; i < count; ++i) {
            sum += magnitude_at(data, stride, i);
        }
        return sum;
    }
    Py_ssize_t half = count / 2;
    half -= half % 8;
    return pairwise_sum_of_magnitudes(data, stride, half) +
           pairwise_sum_of_magnitudes(data + half * stride, stride, count - half);
}

// Whether the array fields and the float64 scalars are what this file takes them to be, tried
// on numpy.arange(3.0) and numpy.float64(0.5).
bool layout_confirmed(PyObject *numpy) noexcept
{
    if (!PyType_IsSubtype(captured.float64, &PyFloat_Type) ||
        captured.float64->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyFloatObject))) {
        return false;
    }
    Ref half = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(captured.float64),
                                                "d", 0.5));
    if (!half || Py_TYPE(half.get()) != captured.float64 || PyFloat_AS_DOUBLE(half.get()) != 0.5) {
        return false;
    }
    Ref probe = Ref::steal(PyObject_CallMethod(numpy, "arange", "d", 3.0));
    if (!probe || Py_TYPE(probe.get()) != captured.ndarray) {
        return false;
    }
    Ref dtype = Ref::steal(PyObject_GetAttrString(probe.get(), "dtype"));
    if (!dtype) {
        return false;
    }
    const auto *fields = reinterpret_cast<const ArrayFields *>(probe.get());
    if (fields->nd != 1 || fields->dimensions[0] != 3 || fields->descr != dtype.get()) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        double value;
        std::memcpy(&value, fields->data + i * fields->strides[0], sizeof value);
        if (value != i) {
            return false;
        }
    }
    Py_XSETREF(captured.float64_dtype, dtype.release());
    return true;
}

template <typename T>
bool capture_attribute(PyObject *module, const char *attribute, T *&slot) noexcept
{
    PyObject *value = PyObject_GetAttrString(module, attribute);
    if (value == nullptr) {
        return false;
    }
    Py_XSETREF(slot, reinterpret_cast<T *>(value));
    return true;
}

}  // namespace

void capture(PyObject *math, PyObject *numpy) noexcept
{
    captured.enabled = false;
    // Doubles must be computed at their own width, as NumPy's scalar code computes them.
    bool usable = FLT_EVAL_METHOD == 0 && math != nullptr && numpy != nullptr &&
                  capture_attribute(math, "sqrt", captured.sqrt) &&
                  capture_attribute(numpy, "sum", captured.sum) &&
                  capture_attribute(numpy, "abs", captured.abs) &&
                  capture_attribute(numpy, "ndarray", captured.ndarray) &&
                  capture_attribute(numpy, "float64", captured.float64) &&
                  PyType_Check(captured.ndarray) && PyType_Check(captured.float64) &&
                  layout_confirmed(numpy);
    if (!usable) {
        PyErr_Clear();
        return;
    }
    captured.enabled = true;
}

bool is_sqrt(PyObject *sqrt) noexcept { return captured.enabled && sqrt == captured.sqrt; }

bool are_penalty_functions(PyObject *sum, PyObject *abs) noexcept
{
    return captured.enabled && sum == captured.sum && abs == captured.abs;
}

bool element(PyObject *x, Py_ssize_t index, double &value) noexcept
{
    const ArrayFields *fields;
    if (!vector_fields(x, fields) || index >= fields->dimensions[0]) {
        return false;
    }
    std::memcpy(&value, fields->data + index * fields->strides[0], sizeof value);
    return true;
}

bool number(PyObject *object, double &value) noexcept
{
    PyTypeObject *type = Py_TYPE(object);
    if (!captured.enabled || (type != &PyFloat_Type && type != captured.float64)) {
        return false;
    }
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

bool float64_value(PyObject *object, double &value) noexcept
{
    if (!captured.enabled || Py_TYPE(object) != captured.float64) {
        return false;
    }
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

PyObject *float64(double value) noexcept
{
    PyObject *scalar = captured.float64->tp_alloc(captured.float64, 0);
    if (scalar != nullptr) {
        reinterpret_cast<PyFloatObject *>(scalar)->ob_fval = value;
    }
    return scalar;
}

// An operand that is not finite makes a difference or sum that is not finite either, and
// `squarable` and `finite_below_overflow` refuse those as they refuse overflowed ones.

bool squared_offset(double tag, double anchor, double &result) noexcept
{
    double offset = tag - anchor;
    if (!squarable(offset) || !keeps_subnormals()) {
        return false;
    }
    result = square(offset);
    return true;
}

bool root_of_sum(double dx_squared, double dy_squared, double &result) noexcept
{
    double sum = dx_squared + dy_squared;
    if (!finite_below_overflow(sum) || !(sum >= 0.0)) {
        return false;
    }
    result = std::sqrt(sum);
    return true;
}

bool add_squared_residual(double mse, double distance_calculated, double distance,
                          double correction, double &result) noexcept
{
    double residual = (distance_calculated - distance) - correction;
    if (!squarable(residual) || !keeps_subnormals()) {
        return false;
    }
    result = mse + square(residual);
    return finite_below_overflow(result);
}

bool add_correction_penalty(double mse, PyObject *x, double &result) noexcept
{
    const ArrayFields *fields;
    if (!vector_fields(x, fields)) {
        return false;
    }
    Py_ssize_t count = fields->dimensions[0] > 2 ? fields->dimensions[0] - 2 : 0;
    if (count > kLongestExactSum) {
        return false;
    }
    const char *corrections = count > 0 ? fields->data + 2 * fields->strides[0] : fields->data;
    // The reduction starts from the addition's identity, 0.0.
    double total = 0.0 + pairwise_sum_of_magnitudes(corrections, fields->strides[0], count);
    if (!squarable(total) || !keeps_subnormals()) {
        return false;
    }
    result = mse + square(total);
    return finite_below_overflow(result);
}

bool quotient(double mse, Py_ssize_t count, double &result) noexcept
{
    if (count == 0 || count > kLargestExactCount || !finite_below_overflow(mse)) {
        return false;
    }
    result = mse / static_cast<double>(count);
    // A quotient that is not above the smallest normal magnitude may have underflowed, in
    // whichever way the hardware detects tininess.
    return result == 0.0 ? mse == 0.0 : std::fabs(result) > DBL_MIN;
}

}  // namespace kiv::exact
