#include "function/discrimination.h"

#include <cstdint>

namespace {

constexpr std::int64_t kIntegraceDynOffset = 31;  // tail: indices greater than max + 31
constexpr float kParameterScale = 4096.0f;

// Ratio of the tail (indices >= tailStart) to the whole pulse, both summed in ascending order.
// Each sum is a serial chain of float additions; the two chains are independent and share one
// pass over the tail, and the head before it feeds the whole-pulse sum alone, so no sample
// needs a test of its index.
float TailRatio(const float* impuls, int delka, std::int64_t tailStart) {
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
    return int1 / int2;
}

}  // namespace

float Metoda_integraceDyn(const float* impuls, int max, int delka) {
    const float sep =
        TailRatio(impuls, delka, static_cast<std::int64_t>(max) + kIntegraceDynOffset + 1);
    if (sep < 0.0f) {
        return 0.0f;
    }
    return (sep + sep) * kParameterScale;
}

float Metoda_WBO(const float* impuls, int max, int delka, int param) {
    const float sep =
        TailRatio(impuls, delka, static_cast<std::int64_t>(max) + static_cast<std::int64_t>(param));
    if (sep < 0.0f) {
        return 0.0f;
    }
    return sep * kParameterScale;
}
