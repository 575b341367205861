#include "exact_arithmetic.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/lib-names.h>
#endif

#include "float_environment.hpp"

// Wheels promise glibc 2.17 (manylinux2014), so pow is bound to the version that glibc already
// had rather than the entry of 2.29 the linker picks today. From glibc 2.28 on both run the same
// code, the old one adding only the SVID error handling that nothing here asks for. The dynamic
// linker's functions, in libdl before glibc 2.34, likewise keep the versions they had there.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
__asm__(".symver dlclose,dlclose@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
__asm__(".symver dlopen,dlopen@GLIBC_2.17");
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
__asm__(".symver dlclose,dlclose@GLIBC_2.17");
#endif

namespace kiv::exact {
namespace {

// Every bound below is tested on the bits of a double, never by an ordered comparison: those
// raise the invalid-operation flag on a NaN, and a trap on that flag would end the process.
// For doubles of one sign the order of their bit patterns is the order of their values, and a
// NaN's magnitude bits lie above those of infinity.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kLargestFiniteBits = 0x7FEFFFFFFFFFFFFF;   // DBL_MAX
constexpr std::uint64_t kSmallestNormalBits = 0x0010000000000000;  // DBL_MIN

// Squares of magnitudes in [2**-510, 2**511] are normal numbers, with room for pow's rounding in
// every rounding mode, and sums and differences of doubles never underflow: within these bounds
// the arithmetic below raises no floating-point flag but "inexact", which NumPy never reports.
// An overflow ends at the largest finite double or at infinity whatever the rounding, so results
// below the largest finite magnitude did not overflow. Checking values instead of reading the
// flag registers costs next to nothing; whatever falls outside goes to NumPy itself.
constexpr std::uint64_t kSmallestSquarableBits = std::uint64_t{1023 - 510} << 52;
constexpr std::uint64_t kLargestSquarableBits = std::uint64_t{1023 + 511} << 52;

#if defined(__GLIBC__)
// Above 2**-400 the difference of a square and its rounding is a normal number (see `square`).
constexpr std::uint64_t kSmallestSplittableBits = std::uint64_t{1023 - 400} << 52;
constexpr std::uint64_t kExponentBits = 0x7FF0000000000000;
constexpr std::uint64_t kMantissaBits = 0x000FFFFFFFFFFFFF;
constexpr std::uint64_t kHalfMantissaBit = std::uint64_t{1} << 51;
#endif

// Counts up to 2**53 convert to a double exactly, however NumPy converts them.
constexpr std::uint64_t kLargestExactCount = std::uint64_t{1} << 53;

// A volatile round trip, so that the compiler can neither fold the checks below nor turn
// pow(v, 2.0) into v * v, which can round differently.
double fenced(double value) noexcept
{
    volatile double held = value;
    return held;
}

std::uint64_t magnitude_bits(double value) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits & ~kSignBit;
}

bool is_negative(double value) noexcept { return std::signbit(value); }

// Below the largest finite magnitude: finite, and not an overflow that ended at DBL_MAX.
bool finite_below_overflow(double value) noexcept
{
    return magnitude_bits(value) < kLargestFiniteBits;
}

bool squarable(double value) noexcept
{
    std::uint64_t magnitude = magnitude_bits(value);
    return magnitude == 0 ||
           (magnitude >= kSmallestSquarableBits && magnitude <= kLargestSquarableBits);
}

#if defined(__GLIBC__)
// Whether squares may be taken from their products (see `square`): where the pow in use is
// glibc's and the unit has a fused multiply-add (always on aarch64, on x86-64 from the CPUs of
// 2013 on). Found at capture.
bool squares_from_products = false;

bool has_fused_multiply_add() noexcept
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("fma");
#elif defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

// Python, NumPy and the module's own calls square by whichever pow comes first in the symbol
// resolution of the process, and a library preloaded or loaded first may bring its own. The
// module's pow and the one a lookup from the program finds must both be libm's.
bool pow_is_glibcs() noexcept
{
    void *libm = dlopen(LIBM_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libm == nullptr) {
        return false;
    }
    double (*own)(double, double) = &::pow;
    void *libm_pow = dlsym(libm, "pow");
    void *found = dlsym(RTLD_DEFAULT, "pow");
    Dl_info libm_object;
    Dl_info own_object;
    Dl_info found_object;
    bool glibcs = libm_pow != nullptr && found != nullptr && dladdr(libm_pow, &libm_object) != 0 &&
                  dladdr(reinterpret_cast<void *>(own), &own_object) != 0 &&
                  dladdr(found, &found_object) != 0 &&
                  own_object.dli_fbase == libm_object.dli_fbase &&
                  found_object.dli_fbase == libm_object.dli_fbase;
    dlclose(libm);
    return glibcs;
}

// value * value - product, exactly, by one fused multiply-add (the difference of a product and
// its rounding is a double when it does not underflow, which the magnitudes `square` passes
// ensure). The instruction is written out on x86-64, where the compiler may not use it in code
// for every x86-64 CPU; it raises no flag, the result being exact.
double square_error(double value, double product) noexcept
{
#if defined(__x86_64__)
    double error = product;
    __asm__("vfmsub231sd %1, %1, %0" : "+x"(error) : "x"(value));
    return error;
#else
    return std::fma(value, value, -product);
#endif
}
#endif

// Python and NumPy square a double as pow(value, 2.0), which is not always the product
// value * value, the double nearest the exact square: glibc's pow is within 0.54 ULP of the exact
// result (the bound its source derives; before glibc 2.28 it was correctly rounded), so it can
// round the other way only for squares that lie near halfway between two doubles. Rounding to
// nearest, a square within 3/8 ULP of the product, inside the product's binade, is the product;
// pow, at some 140 instructions, is left with the others (about a quarter of them) and with
// every other rounding direction, C library, pow and unit without a fused multiply-add. `value` is
// squarable.
double square(double value, FloatState state) noexcept
{
#if defined(__GLIBC__)
    if (squares_from_products && state == FloatState::kPlainToNearest &&
        magnitude_bits(value) >= kSmallestSplittableBits) {
        double product = value * value;
        std::uint64_t product_bits = magnitude_bits(product);
        if ((product_bits & kMantissaBits) != 0) {
            double error = square_error(value, product);
            // 3/8 of the product's ULP: 1.5 * 2**(exponent - 54), the product being normal.
            std::uint64_t tolerance_bits =
                ((product_bits & kExponentBits) - (std::uint64_t{54} << 52)) | kHalfMantissaBit;
            if (magnitude_bits(error) <= tolerance_bits) {
                return product;
            }
        }
    }
#else
    (void)state;
#endif
    return std::pow(value, fenced(2.0));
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

}  // namespace

void squares_captured() noexcept
{
#if defined(__GLIBC__)
    squares_from_products = has_fused_multiply_add() && pow_is_glibcs();
#endif
}

// Each step reads the control state before its first operation, since Python code run since
// the last step may have changed it. An operand that is not finite makes a difference or sum
// that is not finite either, and `squarable` and `finite_below_overflow` refuse those as they
// refuse overflowed ones.

bool squared_offset(double tag, double anchor, double &result) noexcept
{
    FloatState state = float_state();
    if (state == FloatState::kUnusual) {
        return false;
    }
    double offset = tag - anchor;
    if (!squarable(offset)) {
        return false;
    }
    result = square(offset, state);
    return true;
}

bool root_of_sum(double dx_squared, double dy_squared, double &result) noexcept
{
    if (float_state() == FloatState::kUnusual) {
        return false;
    }
    double sum = dx_squared + dy_squared;
    if (!finite_below_overflow(sum) || (is_negative(sum) && magnitude_bits(sum) != 0)) {
        return false;
    }
    result = std::sqrt(sum);
    return true;
}

bool add_squared_residual(double mse, double distance_calculated, double distance,
                          double correction, double &result) noexcept
{
    FloatState state = float_state();
    if (state == FloatState::kUnusual) {
        return false;
    }
    double residual = (distance_calculated - distance) - correction;
    if (!squarable(residual)) {
        return false;
    }
    result = mse + square(residual, state);
    return finite_below_overflow(result);
}

bool add_correction_penalty(double mse, const char *data, Py_ssize_t stride, Py_ssize_t length,
                            double &result) noexcept
{
    FloatState state = float_state();
    if (state == FloatState::kUnusual) {
        return false;
    }
    Py_ssize_t count = length > 2 ? length - 2 : 0;
    if (count > kLongestExactSum) {
        return false;
    }
    const char *corrections = count > 0 ? data + 2 * stride : data;
    // The reduction starts from the addition's identity, 0.0.
    double total = 0.0 + pairwise_sum_of_magnitudes(corrections, stride, count);
    if (!squarable(total)) {
        return false;
    }
    result = mse + square(total, state);
    return finite_below_overflow(result);
}

bool quotient(double mse, Py_ssize_t count, double &result) noexcept
{
    if (count <= 0 || static_cast<std::uint64_t>(count) > kLargestExactCount ||
        !finite_below_overflow(mse) || float_state() == FloatState::kUnusual) {
        return false;
    }
    result = mse / static_cast<double>(count);
    // A quotient that is not above the smallest normal magnitude may have underflowed, in
    // whichever way the hardware detects tininess.
    std::uint64_t magnitude = magnitude_bits(result);
    return magnitude == 0 ? magnitude_bits(mse) == 0 : magnitude > kSmallestNormalBits;
}

}  // namespace kiv::exact
