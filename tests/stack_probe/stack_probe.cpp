// Recurses a kibibyte a frame until the module's stack bound says stop, in the main thread or
// in a thread of the stack size given, and prints how many bytes below its first frame it got.
// The stack's true end lies below that point: going past it would have ended in SIGSEGV.
//
//   stack_probe main | stack_probe thread BYTES
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stack_bound.hpp"

namespace {

std::uintptr_t first_frame = 0;

#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
std::uintptr_t descend(unsigned depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (kiv::stack::nearly_exhausted()) {
        return first_frame - kiv::stack::frame_address();
    }
    std::uintptr_t reached = descend(depth + 1);
    return reached + static_cast<unsigned char>(frame[0] - static_cast<char>(depth));
}

void *probe(void *)
{
    first_frame = kiv::stack::frame_address();
    std::printf("%lu\n", static_cast<unsigned long>(descend(0)));
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "main") == 0) {
        probe(nullptr);
        return 0;
    }
    if (argc != 3 || std::strcmp(argv[1], "thread") != 0) {
        std::fprintf(stderr, "usage: stack_probe main | stack_probe thread BYTES\n");
        return 2;
    }
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, std::strtoul(argv[2], nullptr, 10)) != 0 ||
        pthread_create(&thread, &attributes, probe, nullptr) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        std::fprintf(stderr, "no thread\n");
        return 1;
    }
    return 0;
}
