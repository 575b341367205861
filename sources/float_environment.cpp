// The control register reads, one per architecture, with the portable answer beside them.
#include "float_environment.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#elif defined(_M_ARM64) && !defined(__aarch64__)
#include <intrin.h>
#endif

namespace kiv::exact {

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

}  // namespace kiv::exact
