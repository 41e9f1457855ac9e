// Versions of the vector kernels and the choice among them.
//
// A kernel that gains from wider vectors is built in up to three versions: for the baseline
// x86-64 (SSE2), for AVX2 and for AVX-512F. Each kernel picks its version once, when the program
// starts, from what the processor supports, and calls it through a pointer from then on. Every
// version performs the same operations in the same order (vector instructions round like the
// scalar ones, and no multiply-add is fused where fusing could change a rounding; the one fused
// kernel, the pile-up detector's smoothing, multiplies two floats in double, where the product
// is exact), so the results are the same whichever runs.
//
// For tests only: the environment variable ORVELIS_TEST_VECTOR_LEVEL, "baseline", "avx2" or
// "avx512", lowers the level to at most the one named, so that the suite runs every version the
// processor has. Any other value is ignored. Built with ORVELIS_NO_VECTOR_CLONES defined, only
// the baseline versions exist.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(ORVELIS_NO_VECTOR_CLONES)
#define ORVELIS_VECTOR_VERSIONS 1
#define ORVELIS_TARGET_AVX2 __attribute__((target("avx2")))
#define ORVELIS_TARGET_AVX512 __attribute__((target("avx512f")))
// A version built only with the vector versions: the function, else nullptr.
#define ORVELIS_VECTOR_VERSION(function) (function)
#else
#define ORVELIS_VECTOR_VERSIONS 0
#define ORVELIS_VECTOR_VERSION(function) nullptr
#endif

enum eVectorLevel : int { kVectorBaseline = 0, kVectorAvx2 = 1, kVectorAvx512 = 2 };

// The highest level this build and this processor can run.
inline int VectorLevelSupported() {
#if ORVELIS_VECTOR_VERSIONS
    __builtin_cpu_init();  // the choice may run before the runtime's own initialisation
    if (__builtin_cpu_supports("avx512f")) {
        return kVectorAvx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return kVectorAvx2;
    }
#endif
    return kVectorBaseline;
}

// The level that ORVELIS_TEST_VECTOR_LEVEL names, -1 when it is not set or names none.
inline int VectorLevelRequested() {
    const char* name = std::getenv("ORVELIS_TEST_VECTOR_LEVEL");
    if (name == nullptr) {
        return -1;
    }
    if (std::strcmp(name, "baseline") == 0) {
        return kVectorBaseline;
    }
    if (std::strcmp(name, "avx2") == 0) {
        return kVectorAvx2;
    }
    if (std::strcmp(name, "avx512") == 0) {
        return kVectorAvx512;
    }
    return -1;
}

// The level of the whole run, decided at the first call.
inline int VectorLevel() {
    static const int level = [] {
        const int supported = VectorLevelSupported();
        const int requested = VectorLevelRequested();
        return requested >= 0 && requested < supported ? requested : supported;
    }();
    return level;
}

// The version of a kernel for the run's level: the highest one built at or below it (nullptr
// for a version the kernel does not have).
template <class tFunction>
tFunction PickVectorVersion(tFunction baseline, tFunction avx2, tFunction avx512) {
    const int level = VectorLevel();
    if (level >= kVectorAvx512 && avx512 != nullptr) {
        return avx512;
    }
    if (level >= kVectorAvx2 && avx2 != nullptr) {
        return avx2;
    }
    return baseline;
}
