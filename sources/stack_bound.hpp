// Where the calling thread's stack ends, so that deep recursion through the module can end in
// RecursionError before it overflows the stack. Each system tells it differently; the query runs
// once per thread and leaves a lower bound for the frames' addresses, which every later check
// compares with. Nothing here needs the interpreter, so that a plain program can test it.
#ifndef KIV_STACK_BOUND_HPP
#define KIV_STACK_BOUND_HPP

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace kiv::stack {

// The lowest address the thread's frames may reach, a margin above the end of its stack: 0
// before the thread's first check, 1 where the stack cannot be known (no check then fails).
inline thread_local std::uintptr_t floor = 0;

std::uintptr_t find_floor() noexcept;

// An address in the caller's frame, which stays on the thread's stack also where a sanitizer
// moves locals elsewhere.
inline std::uintptr_t frame_address() noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

inline bool nearly_exhausted() noexcept
{
    if (floor == 0) {
        floor = find_floor();
    }
    return frame_address() < floor;
}

}  // namespace kiv::stack

#endif  // KIV_STACK_BOUND_HPP
