// The state of the unit that does the double arithmetic, read from its control register on
// every step of the exact cost. The invariant it keeps: a step runs on doubles only while the
// unit runs as NumPy's scalar code takes for granted (every exception masked, subnormal numbers
// kept), so that no trap fires and no flush to zero happens where NumPy's own arithmetic would
// have behaved otherwise. Where the register cannot be read, the state is always "unusual", and
// every step runs on the objects.
#ifndef KIV_FLOAT_ENVIRONMENT_HPP
#define KIV_FLOAT_ENVIRONMENT_HPP

namespace kiv::exact {

// Whether the unit runs as NumPy's scalar code takes for granted: every exception masked, and
// tiny results and operands kept as subnormal numbers. A trap enabled in the process must fire
// exactly where NumPy's own arithmetic fires it (or not at all), and a flush to zero would turn a
// difference that underflowed, which NumPy may report, into a plausible zero; in both cases the
// object operations run. The control register is read rather than tried by arithmetic: a
// subnormal result is slow, and traps if asked to. The rounding direction may be any, since the C
// arithmetic rounds as NumPy's does; only the squares need to know whether it is to nearest.
enum class FloatState { kUnusual, kPlain, kPlainToNearest };

// Read afresh before each step's first operation, since Python code run since the last step may
// have changed the state.
FloatState float_state() noexcept;

}  // namespace kiv::exact

#endif  // KIV_FLOAT_ENVIRONMENT_HPP
