#include "function/discrimination.h"

#include <cstdint>

namespace {

constexpr std::int64_t kIntegraceDynOffset = 31;  // tail: indices greater than max + 31
constexpr float kParameterScale = 4096.0f;

// The tail (indices >= tailStart) and the whole pulse, both summed in ascending order. Each sum
// is a serial chain of float additions; the two chains are independent and share one pass over
// the tail, and the head before it feeds the whole-pulse sum alone, so no sample needs a test
// of its index.
void TailSums(const float* impuls, int delka, std::int64_t tailStart, float* tail, float* whole) {
    const int n = delka > 0 ? delka : 0;
    const int head = tailStart <= 0 ? 0 : (tailStart < n ? static_cast<int>(tailStart) : n);
    float int1 = 0.0f;  // tail
    float int2 = 0.0f;  // whole pulse
    int i = 0;
    for (; i < head; ++i) {
        int2 += impuls[i];
    }
    for (; i < n; ++i) {
        int2 += impuls[i];
        int1 += impuls[i];
    }
    *tail = int1;
    *whole = int2;
}

}  // namespace

std::int64_t Metoda_integraceDynTailStart(int max) {
    return static_cast<std::int64_t>(max) + kIntegraceDynOffset + 1;
}

float Metoda_integraceDynFromSums(float tail, float whole) {
    const float sep = tail / whole;
    if (sep < 0.0f) {
        return 0.0f;
    }
    return (sep + sep) * kParameterScale;
}

std::int64_t Metoda_WBOTailStart(int max, int param) {
    return static_cast<std::int64_t>(max) + static_cast<std::int64_t>(param);
}

float Metoda_WBOFromSums(float tail, float whole) {
    const float sep = tail / whole;
    if (sep < 0.0f) {
        return 0.0f;
    }
    return sep * kParameterScale;
}

float Metoda_integraceDyn(const float* impuls, int max, int delka) {
    float tail = 0.0f;
    float whole = 0.0f;
    TailSums(impuls, delka, Metoda_integraceDynTailStart(max), &tail, &whole);
    return Metoda_integraceDynFromSums(tail, whole);
}

float Metoda_WBO(const float* impuls, int max, int delka, int param) {
    float tail = 0.0f;
    float whole = 0.0f;
    TailSums(impuls, delka, Metoda_WBOTailStart(max, param), &tail, &whole);
    return Metoda_WBOFromSums(tail, whole);
}
