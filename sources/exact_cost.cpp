// The fit cost's arithmetic on C doubles, and the NumPy objects it stands in for.
#include "exact_cost.hpp"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#elif defined(_M_ARM64) && !defined(__aarch64__)
#include <intrin.h>
#endif
#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/lib-names.h>
#endif

#include "calls.hpp"
#include "compat.hpp"
#include "dict_watch.hpp"
#include "kiv_debug_engine.hpp"
#include "py_ref.hpp"
#include "recursion_guard.hpp"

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

// Up to this many elements numpy.sum hands a float64 vector to one pairwise summation; longer
// vectors go through its buffers in pieces, in an order that differs between NumPy releases.
// It is also NumPy's default buffer size, the only one under which that order is known.
constexpr Py_ssize_t kLongestExactSum = 8192;

// Counts up to 2**53 convert to a double exactly, however NumPy converts them.
constexpr std::uint64_t kLargestExactCount = std::uint64_t{1} << 53;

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

// The leading fields of NumPy's dtype object (`PyArray_Descr`), common to NumPy 1 and 2. The
// element size and the structure fields follow at places that differ between the two; `capture`
// finds and checks them.
struct DescrHead {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
};

// NumPy 1's `PyArray_Descr` and NumPy 2's `_PyArray_LegacyDescr`, up to the names of the fields.
struct DescrNumPy1 {
    DescrHead head;
    int elsize;
    int alignment;
    void *subarray;
    PyObject *fields;
    PyObject *names;
};

struct DescrNumPy2 {
    DescrHead head;
    std::uint64_t flags;
    Py_intptr_t elsize;
    Py_intptr_t alignment;
    PyObject *metadata;
    Py_hash_t hash;
    void *reserved_null[2];
    void *subarray;
    PyObject *fields;
    PyObject *names;
};

constexpr int kNpyDouble = 12;  // NPY_DOUBLE, the same in every NumPy release
#if PY_LITTLE_ENDIAN
constexpr char kNativeByteOrder = '<';
#else
constexpr char kNativeByteOrder = '>';
#endif

struct Captured {
    PyCFunction sqrt = nullptr;           // the C function behind math.sqrt
    PyObject *sum = nullptr;              // numpy.sum as NumPy's fromnumeric module binds it
    PyObject *abs = nullptr;              // NumPy's absolute ufunc, as its umath module binds it
    PyObject *extobj_var = nullptr;       // NumPy 2's context variable of ufunc settings
    PyObject *get_extobj_dict = nullptr;  // NumPy 2's reader of those settings
    PyObject *bufsize_name = nullptr;
    PyObject *pyvals_name = nullptr;     // NumPy 1's key of those settings in the thread's dict
    PyObject *checked_extobj = nullptr;  // the settings object last read, kept for its identity
    bool checked_default_bufsize = false;
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *float64 = nullptr;
    PyObject *float64_dtype = nullptr;  // the dtype NumPy gives its native float64 arrays
    PyTypeObject *float64_dtype_type = nullptr;
    bool numpy2_descr = false;
    bool bufsize_orders_sums = true;   // NumPy's buffer size decides how numpy.sum splits a vector
    bool sum_runs_python_code = true;  // up to NumPy 2.4; from 2.5 on numpy.sum of an array is C
    bool enabled = false;
};

Captured captured;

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

// Whether the unit doing the double arithmetic runs as NumPy's scalar code takes for granted:
// every exception masked, and tiny results and operands kept as subnormal numbers. A trap
// enabled in the process must fire exactly where NumPy's own arithmetic fires it (or not at
// all), and a flush to zero would turn a difference that underflowed, which NumPy may report,
// into a plausible zero; in both cases the object operations run. The control register is read
// rather than tried by arithmetic: a subnormal result is slow, and traps if asked to. The
// rounding direction may be any, since the C arithmetic rounds as NumPy's does; only the squares
// need to know whether it is to nearest.
enum class FloatState { kUnusual, kPlain, kPlainToNearest };

FloatState float_state() noexcept
{
#if defined(__x86_64__) || defined(_M_X64)
    // MXCSR: the six exception masks (bits 7 to 12) set, DAZ (bit 6) and FTZ (bit 15) clear;
    // the rounding control (bits 13 and 14) zero for rounding to nearest.
    constexpr unsigned kAllMasked = 0x1F80;
    constexpr unsigned kFlushing = 0x8040;
    constexpr unsigned kRounding = 0x6000;
    unsigned csr = _mm_getcsr();
    if ((csr & kAllMasked) != kAllMasked || (csr & kFlushing) != 0) {
        return FloatState::kUnusual;
    }
    return (csr & kRounding) == 0 ? FloatState::kPlainToNearest : FloatState::kPlain;
#elif defined(__aarch64__) || defined(_M_ARM64)
    // FPCR: no trap enabled (IOE, DZE, OFE, UFE, IXE at bits 8 to 12, IDE at 15), no flush to
    // zero (FZ at 24) and none of the alternative behaviours (FIZ, AH, NEP at bits 0 to 2); the
    // rounding mode (RMode, bits 22 and 23) zero for rounding to nearest.
    constexpr std::uint64_t kNotPlain = 0x7 | 0x9F00 | (std::uint64_t{1} << 24);
    constexpr std::uint64_t kRounding = std::uint64_t{3} << 22;
    std::uint64_t fpcr;
#if defined(__aarch64__)
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
#else
    // cl.exe has no inline assembly on arm64; the register is op0 3, op1 3, CRn 4, CRm 4, op2 0.
    fpcr = static_cast<std::uint64_t>(_ReadStatusReg(0x5A20));
#endif
    if ((fpcr & kNotPlain) != 0) {
        return FloatState::kUnusual;
    }
    return (fpcr & kRounding) == 0 ? FloatState::kPlainToNearest : FloatState::kPlain;
#else
    // No known way to read the control state: every step goes to the object operations.
    return FloatState::kUnusual;
#endif
}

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

// A native-byte-order float64 dtype without fields or subarray, such as a pickle gives an array
// instead of NumPy's own float64 dtype object. Its elements are read exactly as those of that one.
bool native_float64_descr(PyObject *descr) noexcept
{
    if (Py_TYPE(descr) != captured.float64_dtype_type) {
        return false;
    }
    const auto *head = reinterpret_cast<const DescrHead *>(descr);
    if (head->typeobj != captured.float64 || head->kind != 'f' || head->type_num != kNpyDouble ||
        (head->byteorder != '=' && head->byteorder != kNativeByteOrder)) {
        return false;
    }
    if (captured.numpy2_descr) {
        const auto *full = reinterpret_cast<const DescrNumPy2 *>(descr);
        return full->elsize == 8 && full->subarray == nullptr && full->names == nullptr;
    }
    const auto *full = reinterpret_cast<const DescrNumPy1 *>(descr);
    return full->elsize == 8 && full->subarray == nullptr && full->names == nullptr;
}

// A vector the exact arithmetic can read: the fields are taken afresh at every read, because
// Python code run in between (an anchor's property, a warning filter) may reshape, retype or
// resize the array.
bool vector_fields(PyObject *x, const ArrayFields *&fields) noexcept
{
    if (Py_TYPE(x) != captured.ndarray) {  // null while the exact arithmetic is off
        return false;
    }
    fields = reinterpret_cast<const ArrayFields *>(x);
    return fields->nd == 1 &&
           (fields->descr == captured.float64_dtype || native_float64_descr(fields->descr));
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

// Whether a trace or profile function runs on this thread. numpy.sum is Python code on most
// NumPy releases: such a function must see its frames, and may change what it does.
bool thread_observed(PyThreadState *thread) noexcept
{
    return thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
}

// ---- sys.monitoring ----------------------------------------------------------------------------
//
// A sys.monitoring tool (cProfile and coverage from 3.12 on, pdb from 3.14) sees numpy.sum's
// frames, and its callbacks may raise in them, as a trace function's may. What the interpreter
// does not show (compat::monitoring_events_everywhere, monitoring_events_of) is asked of
// sys.monitoring's own functions, but only while a tool may have a callback: a tool registers
// each with sys.monitoring.register_callback (cProfile's C code too), which raises an audit event
// that the module's audit hook hears. A hook that other hooks kept out is never heard; then
// sys.monitoring is asked on every call.

struct MonitoringFunctions {
    PyObject *get_tool = nullptr;  // sys.monitoring's own, as the module imported
    PyObject *get_events = nullptr;
    PyObject *get_local_events = nullptr;
    PyObject *tool_ids[6] = {};
};

MonitoringFunctions monitoring;
constexpr char kAuditProbe[] = "kiv_debug_engine.monitoring_watched";
// Written by the audit hook, which any thread of any interpreter may run.
std::atomic<bool> audit_hook_heard{false};
std::atomic<bool> callback_may_be_registered{true};

int audit_hook(const char *event, PyObject *, void *) noexcept
{
    if (std::strcmp(event, "sys.monitoring.register_callback") == 0) {
        callback_may_be_registered.store(true, std::memory_order_relaxed);
    } else if (std::strcmp(event, kAuditProbe) == 0) {
        audit_hook_heard.store(true, std::memory_order_relaxed);
    }
    return 0;
}

// The code objects that numpy.sum runs, nested ones included (set at capture).
constexpr int kMostReadCodes = 12;
PyObject *read_codes[kMostReadCodes];
int read_code_count = 0;

// 1 when sys.monitoring's `function` gives events for these arguments, 0 when none.
template <typename... Args>
int events_asked(PyObject *function, Args... args) noexcept
{
    Ref events = Ref::steal(call_positional(function, args...));
    long value = events ? PyLong_AsLong(events.get()) : -1;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 1;
    }
    return value != 0 ? 1 : 0;
}

bool monitoring_asked(bool everywhere, bool of_codes) noexcept
{
    if (monitoring.get_tool == nullptr) {
        return true;
    }
    bool any_in_use = false;
    for (PyObject *tool : monitoring.tool_ids) {
        Ref name = Ref::steal(call_positional(monitoring.get_tool, tool));
        if (!name) {
            PyErr_Clear();
            return true;
        }
        bool in_use = name.get() != Py_None;
        any_in_use = any_in_use || in_use;
        // 3.12 keeps the events of a tool set free, and calls its callbacks.
        if (everywhere && events_asked(monitoring.get_events, tool) != 0) {
            return true;
        }
        for (int i = 0; of_codes && in_use && i < read_code_count; ++i) {
            if (events_asked(monitoring.get_local_events, tool, read_codes[i]) != 0) {
                return true;
            }
        }
    }
    // With no tool in use, a tool must register its callbacks again before one can run.
    if (!any_in_use && audit_hook_heard.load(std::memory_order_relaxed)) {
        callback_may_be_registered.store(false, std::memory_order_relaxed);
    }
    return false;
}

// Whether a sys.monitoring tool would see numpy.sum's code run.
bool monitored(PyThreadState *thread) noexcept
{
    if (!compat::kHaveMonitoring || read_code_count == 0) {
        return false;
    }
    int everywhere = compat::monitoring_events_everywhere(thread);
    if (everywhere > 0) {
        return true;
    }
    bool of_codes = false;
    for (int i = 0; i < read_code_count; ++i) {
        int own = compat::monitoring_events_of(read_codes[i]);
        if (own > 0) {
            return true;
        }
        of_codes = of_codes || own < 0;
    }
    if (everywhere == 0 && !of_codes) {
        return false;
    }
    if (audit_hook_heard.load(std::memory_order_relaxed) &&
        !callback_may_be_registered.load(std::memory_order_relaxed)) {
        return false;
    }
    return monitoring_asked(everywhere < 0, of_codes);
}

// Whether `function` is the interpreter's sys.monitoring.`name`: a C function of that name
// whose module is sys.monitoring.
bool interpreters_monitoring_function(PyObject *function, const char *name) noexcept
{
    if (function == nullptr || !PyCFunction_CheckExact(function) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name, name) != 0) {
        return false;
    }
    PyObject *module = PyCFunction_GET_SELF(function);
    if (module == nullptr || !PyModule_CheckExact(module)) {
        return false;
    }
    const char *module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module_name, "sys.monitoring") == 0;
}

// sys.monitoring's functions, and the audit hook, where the interpreter does not show it all.
void monitoring_captured() noexcept
{
    if (!compat::kMonitoringPartlyHidden) {
        return;
    }
    PyObject *namespace_ = PySys_GetObject("monitoring");  // borrowed
    if (namespace_ == nullptr) {
        return;
    }
    PyObject *functions[] = {PyObject_GetAttrString(namespace_, "get_tool"),
                             PyObject_GetAttrString(namespace_, "get_events"),
                             PyObject_GetAttrString(namespace_, "get_local_events")};
    bool complete = true;
    for (PyObject *&tool : monitoring.tool_ids) {
        tool = PyLong_FromLong(&tool - monitoring.tool_ids);
        complete = complete && tool != nullptr;
    }
    for (PyObject *function : functions) {
        complete = complete && function != nullptr;
    }
    PyErr_Clear();
    // Only the interpreter's own functions are asked, which run no Python code: a namespace put in
    // sys.monitoring's place before the import could hold any callable.
    static const char *const names[] = {"get_tool", "get_events", "get_local_events"};
    for (int i = 0; complete && i < 3; ++i) {
        complete = interpreters_monitoring_function(functions[i], names[i]);
    }
    if (!complete) {
        for (PyObject *function : functions) {
            Py_XDECREF(function);
        }
        return;
    }
    monitoring.get_tool = functions[0];
    monitoring.get_events = functions[1];
    monitoring.get_local_events = functions[2];
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0 || PySys_Audit(kAuditProbe, nullptr) < 0) {
        PyErr_Clear();
    }
}

// The object operations make calls that the shortcuts do not: math.sqrt and zip are calls that
// the interpreter counts against its limits, and numpy.sum, where it is Python code, a few Python
// frames and the C calls between them. Near the recursion limit, or the end of the stack, one of
// them raises RecursionError, so there the object operations run, to raise it where Python does.
// The margin is many times what they take on any version and NumPy release (at most 6 levels).
constexpr int kRecursionMargin = 50;

}  // namespace

bool room_for_calls(PyThreadState *thread) noexcept
{
    return recursion_room(thread) >= kRecursionMargin;
}

namespace {

// What numpy.sum's Python code reads, as it was when the module imported, found from that code
// itself: the functions it runs (numpy.sum, what its dispatcher calls, what their closure cells
// and their globals hold), each with its code, defaults and the contents of its closure cells;
// their globals whole; and, for every name their code uses, the builtins, the modules that their
// globals name, and the objects with a dict of their own that those modules hold (a ufunc's), each
// module and object with its class (missing names included). While all of it is as it was, that
// code reduces with NumPy's own add in NumPy's own way.
struct ReadNamespace {
    PyObject *dict = nullptr;      // the namespace
    PyObject *snapshot = nullptr;  // a copy of it, or a tuple of its values for `names`
    PyObject *names = nullptr;     // what its readers' code names, as a tuple; null: whole
    std::uint64_t checked_version = 0;
};

// A module or object whose attributes the code reads, with its class and, for an object other
// than a module, where it keeps its dict and which dict that was (or null). A class defined in
// Python can change: its method resolution order is held here, and the dicts of its classes are
// compared whole, as read namespaces.
struct ReadOwner {
    PyObject *owner = nullptr;
    PyTypeObject *type = nullptr;
    Py_ssize_t dict_offset = 0;
    PyObject *dict = nullptr;
    PyObject *mro = nullptr;  // a heap type's, held; null for a static type
};

struct ReadFunction {
    PyObject *function = nullptr;
    PyObject *code = nullptr;
    PyObject *defaults = nullptr;
    PyObject *kwdefaults = nullptr;
    PyObject *cell_contents = nullptr;  // a tuple, `missing` for an empty cell; null: no closure
};

constexpr int kMostReadNamespaces = 10;
constexpr int kMostReadFunctions = 6;
ReadNamespace read_namespaces[kMostReadNamespaces];
int read_namespace_count = 0;
ReadOwner read_owners[kMostReadNamespaces];
int read_owner_count = 0;
ReadFunction read_functions[kMostReadFunctions];
int read_function_count = 0;
PyObject *missing = nullptr;  // stands for a name a namespace lacked
PyObject *warning_registry_name = nullptr;
bool reads_were_unchanged = false;

bool functions_unchanged() noexcept
{
    for (int i = 0; i < read_function_count; ++i) {
        const ReadFunction &read = read_functions[i];
        if (PyFunction_GET_CODE(read.function) != read.code ||
            PyFunction_GET_DEFAULTS(read.function) != read.defaults ||
            PyFunction_GET_KW_DEFAULTS(read.function) != read.kwdefaults) {
            return false;
        }
        if (read.cell_contents != nullptr) {
            PyObject *cells = PyFunction_GET_CLOSURE(read.function);
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(read.cell_contents); ++j) {
                PyObject *content = PyCell_GET(PyTuple_GET_ITEM(cells, j));
                if ((content != nullptr ? content : missing) !=
                    PyTuple_GET_ITEM(read.cell_contents, j)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The dict that an object keeps at `offset` from its start, or null.
PyObject *dict_at(PyObject *object, Py_ssize_t offset) noexcept
{
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + offset);
}

// Whether a module or object is still of its class, and an object keeps its dict: a class other
// than the module type may define an attribute ahead of the dict.
bool owners_unchanged() noexcept
{
    for (int i = 0; i < read_owner_count; ++i) {
        const ReadOwner &read = read_owners[i];
        if (Py_TYPE(read.owner) != read.type ||
            (read.mro != nullptr && read.type->tp_mro != read.mro) ||
            (read.dict_offset != 0 && dict_at(read.owner, read.dict_offset) != read.dict)) {
            return false;
        }
    }
    return true;
}

bool namespace_as_read(const ReadNamespace &read) noexcept
{
    if (read.names == nullptr) {
        // The registry that the warnings module adds to the globals of code that warned changes
        // nothing that code does.
        Py_ssize_t matched = 0, position = 0;
        PyObject *key, *value;
        while (PyDict_Next(read.dict, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {  // whose hash could run code
                return false;
            }
            if (PyUnicode_Compare(key, warning_registry_name) == 0) {
                continue;
            }
            if (PyDict_GetItemWithError(read.snapshot, key) != value) {
                return false;
            }
            ++matched;
        }
        return matched == PyDict_Size(read.snapshot);
    }
    // A key that is no exact str could run code in the lookups below, which a fresh read of
    // the namespace by numpy.sum's code might not have run: such a namespace counts as changed.
    if (!only_str_keys(read.dict)) {
        return false;
    }
    PyObject *names = read.names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *found = PyDict_GetItemWithError(read.dict, PyTuple_GET_ITEM(names, i));
        if ((found != nullptr ? found : missing) != PyTuple_GET_ITEM(read.snapshot, i)) {
            return false;
        }
    }
    return true;
}

// Whether numpy.sum's code would still run as NumPy wrote it. The namespaces are compared again
// only after one of them changed.
bool sum_code_unchanged() noexcept
{
    if (!functions_unchanged() || !owners_unchanged()) {
        return false;
    }
    bool remembered = true;
    for (int i = 0; i < read_namespace_count; ++i) {
        const ReadNamespace &read = read_namespaces[i];
        if (!dict_unchanged(read.dict, read.checked_version)) {
            remembered = false;
        }
    }
    if (remembered) {
        return reads_were_unchanged;
    }
    bool unchanged = true;
    for (int i = 0; i < read_namespace_count; ++i) {
        ReadNamespace &read = read_namespaces[i];
        read.checked_version = dict_version(read.dict);
        unchanged = unchanged && namespace_as_read(read);
    }
    PyErr_Clear();
    reads_were_unchanged = unchanged;
    return unchanged;
}

bool is_default_bufsize(PyObject *value) noexcept
{
    if (value == nullptr || !PyLong_CheckExact(value)) {
        return false;
    }
    int overflow;
    return PyLong_AsLongLongAndOverflow(value, &overflow) == kLongestExactSum && overflow == 0;
}

// Whether NumPy's ufuncs run with its default buffer size, which decides the order in which
// NumPy releases before 2.3 sum a vector. NumPy 2 keeps its settings in a context variable, as
// an object that every change replaces: it is read through NumPy once per such object.
bool default_buffer_size() noexcept
{
    if (captured.extobj_var != nullptr) {
        PyObject *value;
        if (PyContextVar_Get(captured.extobj_var, nullptr, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        Ref extobj = Ref::steal(value);
        if (!extobj) {
            return false;
        }
        if (extobj.get() == captured.checked_extobj) {
            return captured.checked_default_bufsize;
        }
        Ref settings = Ref::steal(call_positional(captured.get_extobj_dict));
        bool is_default =
            settings && PyDict_CheckExact(settings.get()) &&
            is_default_bufsize(PyDict_GetItemWithError(settings.get(), captured.bufsize_name));
        PyErr_Clear();
        Py_XSETREF(captured.checked_extobj, extobj.release());
        captured.checked_default_bufsize = is_default;
        return is_default;
    }
    // NumPy 1 keeps them in the thread's dictionary, as a list led by the buffer size, and only
    // once they were changed.
    PyObject *thread_dict = PyThreadState_GetDict();
    if (thread_dict == nullptr) {
        return false;
    }
    PyObject *settings = PyDict_GetItemWithError(thread_dict, captured.pyvals_name);
    if (settings == nullptr) {
        bool failed = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return !failed;
    }
    return PyList_CheckExact(settings) && PyList_GET_SIZE(settings) > 0 &&
           is_default_bufsize(PyList_GET_ITEM(settings, 0));
}

// Whether the array fields, the dtype fields and the float64 scalars are what this file takes
// them to be, tried on numpy.arange(3.0), numpy.float64(0.5) and a float64 dtype with fields.
bool layout_confirmed(PyObject *numpy) noexcept
{
    Ref probe = Ref::steal(PyObject_CallMethod(numpy, "arange", "d", 3.0));
    if (!probe || !PyType_Check(reinterpret_cast<PyObject *>(Py_TYPE(probe.get())))) {
        return false;
    }
    Ref dtype = Ref::steal(PyObject_GetAttrString(probe.get(), "dtype"));
    Ref scalar_type = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "type")) : Ref();
    Ref version = Ref::steal(PyObject_GetAttrString(numpy, "__version__"));
    if (!scalar_type || !PyType_Check(scalar_type.get()) || !version ||
        !PyUnicode_Check(version.get())) {
        return false;
    }
    captured.ndarray = Py_TYPE(probe.get());
    captured.float64 = reinterpret_cast<PyTypeObject *>(scalar_type.get());
    captured.float64_dtype_type = Py_TYPE(dtype.get());
    const char *version_text = PyUnicode_AsUTF8(version.get());
    int major, minor;
    if (version_text == nullptr || std::sscanf(version_text, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    captured.numpy2_descr = major >= 2;
    // From NumPy 2.3 on a contiguous vector is summed in one piece whatever the buffer size.
    captured.bufsize_orders_sums = major < 2 || (major == 2 && minor < 3);
    captured.sum_runs_python_code = major < 2 || (major == 2 && minor < 5);
    if (!PyType_IsSubtype(captured.float64, &PyFloat_Type) ||
        captured.float64->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyFloatObject))) {
        return false;
    }
    Ref half = Ref::steal(PyObject_CallFunction(scalar_type.get(), "d", 0.5));
    if (!half || Py_TYPE(half.get()) != captured.float64 || PyFloat_AS_DOUBLE(half.get()) != 0.5) {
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
    // NumPy's own float64 dtype passes the dtype check, a float64 with named fields fails it.
    Ref with_fields = Ref::steal(
        PyObject_CallMethod(numpy, "dtype", "((s[(ss)(ss)]))", "f8", "a", "i4", "b", "i4"));
    Ref names =
        with_fields ? Ref::steal(PyObject_GetAttrString(with_fields.get(), "names")) : Ref();
    if (!names || !PyTuple_Check(names.get()) ||
        Py_TYPE(with_fields.get()) != captured.float64_dtype_type ||
        !native_float64_descr(dtype.get())) {
        return false;
    }
    const PyObject *found_names =
        captured.numpy2_descr ? reinterpret_cast<const DescrNumPy2 *>(with_fields.get())->names
                              : reinterpret_cast<const DescrNumPy1 *>(with_fields.get())->names;
    if (found_names != names.get() || native_float64_descr(with_fields.get())) {
        return false;
    }
    Py_XSETREF(captured.float64_dtype, dtype.release());
    return true;
}

// The first of the modules named that the interpreter has imported; NumPy 2 renamed its core.
PyObject *imported_module(const char *current, const char *older) noexcept
{
    const char *names[] = {current, older};
    for (const char *module_name : names) {
        Ref key = Ref::steal(PyUnicode_FromString(module_name));
        if (!key) {
            return nullptr;
        }
        PyObject *module = PyImport_GetModule(key.get());
        if (module != nullptr || PyErr_Occurred()) {
            return module;
        }
    }
    return nullptr;
}

// A new reference to a module's own binding of `attribute`, read from its dictionary so that no
// module __getattr__ (nor its warnings) runs.
PyObject *module_binding(PyObject *module, const char *attribute) noexcept
{
    if (module == nullptr || !PyModule_Check(module)) {
        return nullptr;
    }
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module), attribute);
    Py_XINCREF(value);
    return value;
}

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

PyObject *interned(const char *text) noexcept { return PyUnicode_InternFromString(text); }

// What a function made by functools.wraps (NumPy's dispatchers) wraps: a new reference, or
// null without an exception.
PyObject *wrapped(PyObject *function) noexcept
{
    PyObject *inner = PyObject_GetAttrString(function, "__wrapped__");
    PyErr_Clear();
    if (inner != nullptr && !PyFunction_Check(inner)) {
        Py_CLEAR(inner);
    }
    return inner;
}

// The values of `names` in `dict`, `missing` for those it lacks. New reference or null.
PyObject *named_values(PyObject *dict, PyObject *names) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    Ref values = Ref::steal(PyTuple_New(count));
    if (!values) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names, i));
        if (value == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        value = value != nullptr ? value : missing;
        Py_INCREF(value);
        PyTuple_SET_ITEM(values.get(), i, value);
    }
    return values.release();
}

// Adds a namespace to compare on every check; takes `snapshot`, a new reference or null.
bool add_read_namespace(const ReadNamespace &read) noexcept
{
    for (int i = 0; i < read_namespace_count; ++i) {
        if (read_namespaces[i].dict == read.dict) {
            Py_XDECREF(read.snapshot);
            return true;
        }
    }
    if (read.snapshot == nullptr || read_namespace_count == kMostReadNamespaces) {
        Py_XDECREF(read.snapshot);
        return false;
    }
    Py_INCREF(read.dict);
    Py_XINCREF(read.names);
    read_namespaces[read_namespace_count++] = read;
    watch_dict(read.dict);
    return true;
}

// Adds the dicts of a heap type's classes, whole: any attribute of theirs may decide what a read
// of an instance's attribute finds.
bool add_read_classes(PyTypeObject *type) noexcept
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        if (base->tp_dict == nullptr || !PyDict_CheckExact(base->tp_dict)) {
            return false;
        }
        ReadNamespace whole;
        whole.dict = base->tp_dict;
        whole.snapshot = PyDict_Copy(base->tp_dict);
        if (!add_read_namespace(whole)) {
            return false;
        }
    }
    return true;
}

// Adds a module or object whose class (and dict) to compare on every check, with the names of its
// dict.
bool add_read_owner(PyObject *owner, Py_ssize_t dict_offset, PyObject *names) noexcept
{
    PyTypeObject *type = Py_TYPE(owner);
    PyObject *dict = dict_offset != 0 ? dict_at(owner, dict_offset) : PyModule_GetDict(owner);
    if (dict != nullptr && !PyDict_Check(dict)) {
        return false;
    }
    for (int i = 0; i < read_owner_count; ++i) {
        if (read_owners[i].owner == owner) {
            return true;
        }
    }
    if (read_owner_count == kMostReadNamespaces) {
        return false;
    }
    PyObject *mro = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        if (!add_read_classes(type)) {
            return false;
        }
        mro = type->tp_mro;
        Py_INCREF(type);
        Py_INCREF(mro);
    }
    Py_INCREF(owner);
    read_owners[read_owner_count++] = {owner, type, dict_offset, dict, mro};
    if (dict == nullptr) {
        return true;
    }
    ReadNamespace attributes;
    attributes.dict = dict;
    attributes.names = names;
    attributes.snapshot = named_values(dict, names);
    return add_read_namespace(attributes);
}

// Adds the names that `code` and the code objects nested in it (comprehensions, up to 3.11) use.
int add_code_names(PyObject *code, PyObject *names) noexcept
{
    Ref code_names = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref constants = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!code_names || !constants || !PyTuple_Check(code_names.get()) ||
        !PyTuple_Check(constants.get())) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code_names.get()); ++i) {
        if (PySet_Add(names, PyTuple_GET_ITEM(code_names.get(), i)) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject *constant = PyTuple_GET_ITEM(constants.get(), i);
        if (PyCode_Check(constant) && add_code_names(constant, names) < 0) {
            return -1;
        }
    }
    return 0;
}

// Adds `code` and the code objects nested in it to the codes whose monitoring events count.
bool add_read_codes(PyObject *code) noexcept
{
    Ref constants = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!constants || !PyTuple_Check(constants.get()) || read_code_count == kMostReadCodes) {
        return false;
    }
    Py_INCREF(code);
    read_codes[read_code_count++] = code;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject *constant = PyTuple_GET_ITEM(constants.get(), i);
        if (PyCode_Check(constant) && !add_read_codes(constant)) {
            return false;
        }
    }
    return true;
}

// Adds a Python function that numpy.sum runs (anything else is skipped), and those that its
// closure cells hold.
bool add_read_function(PyObject *function) noexcept
{
    if (function == nullptr || !PyFunction_Check(function)) {
        return true;
    }
    for (int i = 0; i < read_function_count; ++i) {
        if (read_functions[i].function == function) {
            return true;
        }
    }
    if (read_function_count == kMostReadFunctions) {
        return false;
    }
    ReadFunction &read = read_functions[read_function_count++];
    read.function = function;
    read.code = PyFunction_GET_CODE(function);
    read.defaults = PyFunction_GET_DEFAULTS(function);
    read.kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    for (PyObject *held : {read.function, read.code, read.defaults, read.kwdefaults}) {
        Py_XINCREF(held);
    }
    if (!add_read_codes(read.code)) {
        return false;
    }
    PyObject *cells = PyFunction_GET_CLOSURE(function);
    if (cells == nullptr || !PyTuple_Check(cells)) {
        return true;
    }
    read.cell_contents = PyTuple_New(PyTuple_GET_SIZE(cells));
    if (read.cell_contents == nullptr) {
        return false;
    }
    PyObject *contents = read.cell_contents;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cells); ++i) {
        PyObject *content = PyCell_GET(PyTuple_GET_ITEM(cells, i));
        content = content != nullptr ? content : missing;
        Py_INCREF(content);
        PyTuple_SET_ITEM(contents, i, content);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(contents); ++i) {
        if (!add_read_function(PyTuple_GET_ITEM(contents, i))) {
            return false;
        }
    }
    return true;
}

// Where `object` keeps a dict of its own, or 0 where it keeps none there (a module's dict is its
// own for all its life, and read apart; a class's attributes are its type's concern).
Py_ssize_t own_dict_offset(PyObject *object) noexcept
{
    Py_ssize_t offset = Py_TYPE(object)->tp_dictoffset;
    return offset > 0 && !PyType_Check(object) && !PyModule_Check(object) ? offset : 0;
}

int set_update(PyObject *target, PyObject *source) noexcept
{
    Ref items = Ref::steal(PyObject_GetIter(source));
    if (!items) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (PySet_Add(target, item.get()) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Records what the functions that numpy.sum runs read, as they read it now, starting from
// `functions` (nulls and anything but Python functions skipped).
bool sum_code_reads_captured(PyObject *const (&functions)[2]) noexcept
{
    missing = PyList_New(0);  // a private object no namespace can hold
    warning_registry_name = interned("__warningregistry__");
    Ref all_names = Ref::steal(PySet_New(nullptr));
    if (!missing || !warning_registry_name || !all_names) {
        return false;
    }
    for (PyObject *function : functions) {
        if (!add_read_function(function)) {
            return false;
        }
    }
    // Each function's globals, whole, and what the names of its code find there: more functions
    // to follow, and modules whose attributes it may read with those names. The list of
    // functions grows as they are found.
    constexpr int kMostModules = 6;
    PyObject *modules[kMostModules];
    Ref module_names[kMostModules];
    int module_count = 0;
    PyObject *builtins = nullptr;
    for (int f = 0; f < read_function_count; ++f) {
        PyObject *function = read_functions[f].function;
        PyObject *globals = PyFunction_GET_GLOBALS(function);
        Ref names = Ref::steal(PySet_New(nullptr));
        Ref snapshot = Ref::steal(PyDict_Copy(globals));
        if (!names || !snapshot || add_code_names(read_functions[f].code, names.get()) < 0 ||
            set_update(all_names.get(), names.get()) < 0) {
            return false;
        }
        if (PyDict_DelItem(snapshot.get(), warning_registry_name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                return false;
            }
            PyErr_Clear();
        }
        ReadNamespace whole;
        whole.dict = globals;
        whole.snapshot = snapshot.release();
        if (!add_read_namespace(whole)) {
            return false;
        }
        if (builtins == nullptr) {
            builtins = PyDict_GetItemString(globals, "__builtins__");
            builtins = builtins != nullptr && PyModule_Check(builtins) ? PyModule_GetDict(builtins)
                                                                       : builtins;
        }
        Ref name_list = Ref::steal(PySequence_List(names.get()));
        if (!name_list) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(name_list.get()); ++i) {
            PyObject *value = PyDict_GetItemWithError(globals, PyList_GET_ITEM(name_list.get(), i));
            if (value == nullptr) {
                if (PyErr_Occurred()) {
                    return false;
                }
                continue;
            }
            if (!add_read_function(value)) {
                return false;
            }
            if (!PyModule_Check(value)) {
                continue;
            }
            int m = 0;
            while (m < module_count && modules[m] != value) {
                ++m;
            }
            if (m == module_count) {
                if (module_count == kMostModules) {
                    return false;
                }
                modules[m] = value;
                module_names[m] = Ref::steal(PySet_New(nullptr));
                ++module_count;
            }
            if (!module_names[m] || set_update(module_names[m].get(), names.get()) < 0) {
                return false;
            }
        }
    }
    Ref global_names = Ref::steal(PySequence_Tuple(all_names.get()));
    if (!global_names) {
        return false;
    }
    if (builtins != nullptr && PyDict_Check(builtins)) {
        ReadNamespace named;
        named.dict = builtins;
        named.names = global_names.get();
        named.snapshot = named_values(builtins, global_names.get());
        if (!add_read_namespace(named)) {
            return false;
        }
    }
    // The modules, then the objects with a dict of their own that they hold under those names.
    for (int m = 0; m < module_count; ++m) {
        Ref names = Ref::steal(PySequence_Tuple(module_names[m].get()));
        if (!names || !add_read_owner(modules[m], 0, names.get())) {
            return false;
        }
        PyObject *dict = PyModule_GetDict(modules[m]);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
            PyObject *value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.get(), i));
            if (value == nullptr && PyErr_Occurred()) {
                return false;
            }
            Py_ssize_t offset = value != nullptr ? own_dict_offset(value) : 0;
            if (offset != 0 && !add_read_owner(value, offset, names.get())) {
                return false;
            }
        }
    }
    return true;
}

// The leading fields of NumPy's array-function dispatcher (`PyArray_ArrayFunctionDispatcherObject`,
// NumPy 1.25 to 2.4), the C object that numpy.sum is there: it calls the Python function that
// picks the arguments to dispatch on, then the implementation. `numpy_functions_captured`
// checks them before it reads through them.
struct DispatcherFields {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *relevant_arg_func;
    PyObject *default_impl;
};

// The Python function that NumPy's dispatcher object `sum` calls first, or null.
PyObject *dispatcher_function(PyObject *sum, PyObject *implementation) noexcept
{
    if (PyFunction_Check(sum) || implementation == nullptr ||
        std::strcmp(Py_TYPE(sum)->tp_name, "numpy._ArrayFunctionDispatcher") != 0 ||
        Py_TYPE(sum)->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(DispatcherFields, dict))) {
        return nullptr;
    }
    Ref held = Ref::steal(PyObject_GetAttrString(sum, "_implementation"));
    PyErr_Clear();
    const auto *fields = reinterpret_cast<const DispatcherFields *>(sum);
    if (held.get() != implementation || fields->default_impl != implementation ||
        fields->relevant_arg_func == nullptr || !PyFunction_Check(fields->relevant_arg_func)) {
        return nullptr;
    }
    return fields->relevant_arg_func;
}

// NumPy's own objects behind numpy.sum and numpy.abs, and what numpy.sum's code reads, taken
// from the modules that define them, so that a wrapper bound to the public names while this
// module imports is not taken for them.
bool numpy_functions_captured() noexcept
{
    Ref fromnumeric =
        Ref::steal(imported_module("numpy._core.fromnumeric", "numpy.core.fromnumeric"));
    Ref umath = Ref::steal(imported_module("numpy._core.umath", "numpy.core.umath"));
    Ref sum = Ref::steal(module_binding(fromnumeric.get(), "sum"));
    Ref abs = Ref::steal(module_binding(umath.get(), "absolute"));
    Ref add = Ref::steal(module_binding(umath.get(), "add"));
    Ref numpy = Ref::steal(module_binding(fromnumeric.get(), "np"));
    if (!sum || !abs || !add || !numpy || !PyModule_Check(numpy.get()) ||
        Py_TYPE(abs.get()) != Py_TYPE(add.get())) {
        return false;
    }
    Ref abs_name = Ref::steal(PyObject_GetAttrString(abs.get(), "__name__"));
    if (!abs_name || !PyUnicode_Check(abs_name.get()) ||
        PyUnicode_CompareWithASCIIString(abs_name.get(), "absolute") != 0 ||
        std::strcmp(Py_TYPE(abs.get())->tp_name, "numpy.ufunc") != 0) {
        return false;
    }
    captured.bufsize_name = interned("bufsize");
    captured.pyvals_name = interned("UFUNC_PYVALS");
    if (!captured.bufsize_name || !captured.pyvals_name) {
        return false;
    }
    captured.extobj_var = module_binding(umath.get(), "_extobj_contextvar");
    captured.get_extobj_dict = module_binding(umath.get(), "_get_extobj_dict");
    if ((captured.extobj_var == nullptr) != (captured.get_extobj_dict == nullptr) ||
        (captured.extobj_var != nullptr && !PyContextVar_CheckExact(captured.extobj_var))) {
        return false;
    }
    // A Python numpy.sum (NumPy 1's dispatching wrapper) holds the rest in its closure; NumPy's
    // dispatcher object holds a function of its own and the implementation. Either calls the
    // dispatching function on every call. Where numpy.sum is C code no function is found.
    Ref implementation = Ref::steal(wrapped(sum.get()));
    PyObject *functions[] = {sum.get(), dispatcher_function(sum.get(), implementation.get())};
    if (!PyFunction_Check(sum.get())) {
        functions[0] = implementation.get();
    }
    if (!sum_code_reads_captured(functions)) {
        return false;
    }
    captured.sum = sum.release();
    captured.abs = abs.release();
    return true;
}

}  // namespace

void capture(PyObject *math, PyObject *numpy) noexcept
{
    captured.enabled = false;
    // A diagnostic switch, and the module's only read of the environment: with the exact
    // arithmetic off, every step of the cost runs on the objects, so that anyone can check a
    // suspected difference without a rebuild.
    const char *wanted = std::getenv("KIV_DEBUG_ENGINE_EXACT_COST");
    if (wanted != nullptr && std::strcmp(wanted, "0") == 0) {
        return;
    }
    // Doubles must be computed at their own width, as NumPy's scalar code computes them.
    bool usable = FLT_EVAL_METHOD == 0 && math != nullptr && numpy != nullptr &&
                  (captured.sqrt = table_function(math, "sqrt")) != nullptr &&
                  numpy_functions_captured() && layout_confirmed(numpy);
    if (!usable) {
        captured.ndarray = nullptr;
        captured.float64 = nullptr;
        PyErr_Clear();
        return;
    }
    monitoring_captured();
#if defined(__GLIBC__)
    squares_from_products = has_fused_multiply_add() && pow_is_glibcs();
#endif
    captured.enabled = true;
}

bool is_sqrt(PyObject *sqrt, PyThreadState *thread) noexcept
{
    return captured.enabled && PyCFunction_CheckExact(sqrt) &&
           PyCFunction_GET_FUNCTION(sqrt) == captured.sqrt && room_for_calls(thread);
}

bool are_penalty_functions(PyObject *sum, PyObject *abs, PyThreadState *thread) noexcept
{
    if (!captured.enabled || sum != captured.sum || abs != captured.abs) {
        return false;
    }
    return !thread_observed(thread) && room_for_calls(thread) &&
           (!captured.sum_runs_python_code || (!monitored(thread) && sum_code_unchanged())) &&
           (!captured.bufsize_orders_sums || default_buffer_size());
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
    // No step takes a number without also reading an element of the vector, which nothing
    // passes for while the exact arithmetic is off.
    PyTypeObject *type = Py_TYPE(object);
    if (type != &PyFloat_Type && type != captured.float64) {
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

bool add_correction_penalty(double mse, PyObject *x, double &result) noexcept
{
    const ArrayFields *fields;
    FloatState state = float_state();
    if (!vector_fields(x, fields) || state == FloatState::kUnusual) {
        return false;
    }
    Py_ssize_t count = fields->dimensions[0] > 2 ? fields->dimensions[0] - 2 : 0;
    if (count > kLongestExactSum) {
        return false;
    }
    const char *corrections = count > 0 ? fields->data + 2 * fields->strides[0] : fields->data;
    // The reduction starts from the addition's identity, 0.0.
    double total = 0.0 + pairwise_sum_of_magnitudes(corrections, fields->strides[0], count);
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
