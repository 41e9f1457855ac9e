// The run-wide buffers too large for static storage: mapped once at start-up, so that a
// machine (or a limit) that cannot give them is told so by name instead of failing before main.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>

// Zeroed memory of `bytes` for a run-wide buffer, page-aligned; its pages cost nothing until
// they are used. nullptr after "\nNot enough memory for the <what> (<bytes> bytes)\n" on
// standard error. Never given back: it lives as long as the run. Ordinary pages on purpose:
// the count matrices are touched sparsely, and as transparent huge pages every touched 2 MiB
// would be resident (a default run 75 -> 132 MiB) and zeroed whole, which took longer than
// the TLB misses it saved.
inline void* AllocateRunBuffer(const char* what, std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "\nNot enough memory for the %s (%zu bytes)\n", what, bytes);
        return nullptr;
    }
    return p;
}
