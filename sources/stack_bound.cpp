// The query behind kiv::stack::floor, one branch per way a system tells a thread's stack.
#include "stack_bound.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__)
#include <pthread.h>
#include <pthread_np.h>
#elif defined(__linux__) || defined(__NetBSD__)
#include <pthread.h>
#if defined(__linux__) && !defined(__GLIBC__)
#include <sys/auxv.h>
#include <sys/resource.h>
#include <cstring>
#endif
#endif

// Wheels promise glibc 2.17 (manylinux2014); glibc 2.32 and 2.34 gave the two stack queries new
// versions when it moved them out of libpthread, which the linker would pick today. The old
// versions run the same code.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace kiv::stack {
namespace {

// What the module's frames and the C code between two of its checks may use below the floor:
// a quarter of a MiB, or an eighth of a small stack.
std::uintptr_t floor_above(std::uintptr_t low, std::size_t size) noexcept
{
    constexpr std::size_t kMargin = 256 * 1024;
    std::size_t margin = size / 8 < kMargin ? size / 8 : kMargin;
    return low + margin;
}

#if defined(__linux__) && !defined(__GLIBC__)
// musl tells the main thread's stack only as far as it is mapped yet (from a few pages up): the
// kernel grows it on demand up to the limit on its size, measured from the top of the mapping,
// where the kernel copied the program's path last. Thread stacks lie below the main one by more
// than that limit, so a stack that starts within it below the path is the main thread's.
// Without a limit the kernel grows it until it meets another mapping, which the process's maps
// would tell; the bound then assumes the usual 8 MiB.
void widen_main_thread_stack(std::uintptr_t &low, std::size_t &size) noexcept
{
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return;
    }
    constexpr std::size_t kUsualLimit = 8 << 20;
    std::size_t most = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX / 2
                           ? kUsualLimit
                           : static_cast<std::size_t>(limit.rlim_cur);
    auto path = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    auto path_address = reinterpret_cast<std::uintptr_t>(path);
    if (path == nullptr || path_address < low || path_address - low >= most) {
        return;
    }
    // The mapping ends one pointer above the path's terminating zero, at a page boundary.
    constexpr std::uintptr_t kPage = 4096;
    std::uintptr_t end = path_address + std::strlen(path) + 1 + sizeof(void *);
    end = (end + kPage - 1) & ~(kPage - 1);
    if (end < most || end - most >= low) {
        return;
    }
    low = end - most;
    size = most;
}
#endif

}  // namespace

std::uintptr_t find_floor() noexcept
{
#if defined(_WIN32)
    // The region of the caller's frame runs from its page to the top of the stack, and the
    // stack's reservation, down to its guard pages, starts at the region's allocation base.
    // (GetCurrentThreadStackLimits says the same, from Windows 8 on.)
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(&region, &region, sizeof region) == 0 || region.AllocationBase == nullptr) {
        return 1;
    }
    auto low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    auto high = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    return floor_above(low, high - low);
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    std::size_t size = pthread_get_stacksize_np(self);
    if (high == 0 || size == 0 || size > high) {
        return 1;
    }
    return floor_above(high - size, size);
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__linux__) || defined(__NetBSD__)
    pthread_attr_t attributes;
#if defined(__FreeBSD__) || defined(__DragonFly__)
    if (pthread_attr_init(&attributes) != 0) {
        return 1;
    }
    if (pthread_attr_get_np(pthread_self(), &attributes) != 0) {
        pthread_attr_destroy(&attributes);
        return 1;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 1;
    }
#endif
    void *base = nullptr;
    std::size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0 || base == nullptr) {
        return 1;
    }
    auto low = reinterpret_cast<std::uintptr_t>(base);
#if defined(__linux__) && !defined(__GLIBC__)
    widen_main_thread_stack(low, size);
#endif
    return floor_above(low, size);
#else
    return 1;
#endif
}

}  // namespace kiv::stack
