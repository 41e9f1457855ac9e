/*
 * Both filters compute their means into a stack buffer and copy it back at the end, since writing
 * straight into the pulse would feed smoothed samples into the next windows. The 3-sample filter
 * is called through a pointer set at start-up, while the 5-sample one has a single build.
 */
#include "function/filters.h"

#include "platform/vectorLevel.h"

#include <cstring>

namespace {

constexpr int kDelkaBufferu = 4096;  // samples in a pulse buffer

// A length beyond the buffer cannot be a real pulse; filter the buffer as if it were full.
int OmezenaDelka(int delka) {
    return delka < kDelkaBufferu ? delka : kDelkaBufferu;
}

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) unsigned char Prumer3Body(float* impuls, int delka) {
    // Both end means need a neighbour. The test also rejects negative lengths, which would become
    // huge in the memcpy size.
    if (delka < 2) {
        return 0;
    }
    const int n = OmezenaDelka(delka);
    const float* x = impuls;
    float tmp[kDelkaBufferu];

    // Casting the first operand makes the whole left-to-right sum double.
    tmp[0] = static_cast<float>((static_cast<double>(x[0]) + x[1]) * 0.5);
    // With n = 2 this loop is empty and both outputs are the same mean.
    for (int i = 1; i <= n - 2; ++i) {
        tmp[i] = static_cast<float>((static_cast<double>(x[i - 1]) + x[i] + x[i + 1]) / 3.0);
    }
    tmp[n - 1] = static_cast<float>((static_cast<double>(x[n - 2]) + x[n - 1]) * 0.5);

    std::memcpy(impuls, tmp, static_cast<std::size_t>(n) * sizeof(float));
    return 0;
}

// The body is inlined into each wrapper, so it is compiled for that wrapper's instruction set.
unsigned char Prumer3Baseline(float* impuls, int delka) {
    return Prumer3Body(impuls, delka);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 unsigned char Prumer3Avx2(float* impuls, int delka) {
    return Prumer3Body(impuls, delka);
}
#endif

using tPrumer3 = unsigned char (*)(float* impuls, int delka);
const tPrumer3 prumer3Version =
    PickVectorVersion<tPrumer3>(Prumer3Baseline, ORVELIS_VECTOR_VERSION(&Prumer3Avx2), nullptr);

}  // namespace

unsigned char Filtr_prumer3(float* impuls, int delka) {
    return prumer3Version(impuls, delka);
}

unsigned char Filtr_prumer5(float* impuls, int delka) {
    // The four-sample means read x[3] and x[n - 4]; three samples would put the latter at index
    // -1.
    if (delka < 4) {
        return 0;
    }
    const int n = OmezenaDelka(delka);
    const float* x = impuls;
    float tmp[kDelkaBufferu];

    // Example: 0, 0, 6, 6 becomes 2, 3, 3, 4, with the loop below empty.
    tmp[0] = static_cast<float>((static_cast<double>(x[0]) + x[1] + x[2]) / 3.0);
    tmp[1] = static_cast<float>((static_cast<double>(x[0]) + x[1] + x[2] + x[3]) * 0.25);
    for (int i = 2; i <= n - 3; ++i) {
        tmp[i] = static_cast<float>(
            (static_cast<double>(x[i - 2]) + x[i - 1] + x[i] + x[i + 1] + x[i + 2]) / 5.0);
    }
    tmp[n - 2] =
        static_cast<float>((static_cast<double>(x[n - 4]) + x[n - 3] + x[n - 2] + x[n - 1]) * 0.25);
    tmp[n - 1] = static_cast<float>((static_cast<double>(x[n - 3]) + x[n - 2] + x[n - 1]) / 3.0);

    std::memcpy(impuls, tmp, static_cast<std::size_t>(n) * sizeof(float));
    return 0;
}
