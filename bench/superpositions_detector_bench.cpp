// Cost of the pile-up detector per pulse, on a realistic 1000-sample pulse: the convolution
// against a plain one-output-at-a-time loop, and the whole detection pass against the same
// steps written as plain loops (convolution, difference, rules applied sample by sample).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "superpositions/superpositions.h"

namespace {

constexpr std::uint32_t kSamples = 1000;

// The difference of exponentials starts from 0 at sample 100 and peaks near 1728 around sample
// 128. The ripple also covers the samples before the pulse: sample 0 is exactly 0, but sample 1 is
// about 1.9, so the trigger test in PlainDetection (above 0) already passes there.
std::vector<float> MakePulse() {
    std::vector<float> pulse(kSamples);
    for (std::uint32_t i = 0; i < kSamples; ++i) {
        const double t = static_cast<double>(i) - 100.0;
        const double shape = t < 0 ? 0.0 : 2000.0 * (std::exp(-t / 250.0) - std::exp(-t / 8.0));
        pulse[i] = static_cast<float>(shape + 3.0 * std::sin(i * 0.7));
    }
    return pulse;
}

// The kernel runs backwards over the data, from i + half down to i - half for an odd length. The
// sum is kept in double and rounded to float once per output.
void PlainConvolve(const float* data, std::uint32_t size, float* output, const float* kernel,
                   std::uint32_t kernel_size) {
    const std::int64_t half = kernel_size / 2;
    for (std::int64_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < kernel_size; ++j) {
            std::int64_t offset = i + half - j;
            // Past either end the edge sample is repeated, so the output is as long as the input.
            // With 11 taps half is 5: i = 0, j = 10 gives -5, read as sample 0. The index is
            // signed so that it can go below zero.
            offset = offset < 0 ? 0 : (offset >= size ? size - 1 : offset);
            sum += static_cast<double>(kernel[j]) * static_cast<double>(data[offset]);
        }
        output[i] = static_cast<float>(sum);
    }
}

void BM_PlainConvolve(benchmark::State& state) {
    qel_superposition_init();
    const std::vector<float> pulse = MakePulse();
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        PlainConvolve(pulse.data(), kSamples, out.data(), superpositionData.filter_kernel, 11);
        // Makes the output count as used, so the compiler cannot drop the convolution.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_PlainConvolve);

void BM_QelConvolve(benchmark::State& state) {
    qel_superposition_init();
    const std::vector<float> pulse = MakePulse();
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        qel_convolve(pulse.data(), kSamples, out.data(), superpositionData.filter_kernel, 11);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_QelConvolve);

// The detection as plain loops: the parameter the detector must reproduce, at plain-loop cost.
int PlainDetection(const float* data, std::uint32_t size, const float* kernel, float* filtered,
                   float* diff) {
    PlainConvolve(data, size, filtered, kernel, 11);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Sample 0 has no predecessor, so its difference is set to 0.
        diff[i] = i == 0 ? 0.0f : filtered[i] - filtered[i - 1];
    }
    int state = 0;  // before the trigger, rising, falling
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        // At most one transition per sample, and the sample that causes it is not tested again
        // under the new state. State 2 is final: from there each rise is added up.
        if (state == 0) {
            state = data[i] > 0.0f ? 1 : 0;
        } else if (state == 1) {
            state = diff[i] < -1.0f ? 2 : 1;
        } else if (diff[i] > 0.0f) {
            sum += diff[i];
        }
    }
    // The cast cuts off the fraction: rises of 0.5 and 0.25 after the fall give 0.75 * 20 = 15,
    // while a sum of 0.74 gives 14.
    return static_cast<int>(sum * 20.0);
}

void BM_PlainDetection(benchmark::State& state) {
    qel_superposition_init();
    const std::vector<float> pulse = MakePulse();
    std::vector<float> filtered(kSamples), diff(kSamples);
    int parameter = 0;
    DetekujSuperpozice(pulse.data(), kSamples, 500, 2500, 1900.0f, 0.0f, &parameter);
    // Checked once, outside the timed loop, so that both benchmarks time the same result; the
    // truncated integers must match exactly.
    if (PlainDetection(pulse.data(), kSamples, superpositionData.filter_kernel, filtered.data(),
                       diff.data()) != parameter) {
        state.SkipWithError("plain loops and detector disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlainDetection(
            pulse.data(), kSamples, superpositionData.filter_kernel, filtered.data(), diff.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_PlainDetection);

void BM_DetekujSuperpozice(benchmark::State& state) {
    qel_superposition_init();
    const std::vector<float> pulse = MakePulse();
    int parameter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            DetekujSuperpozice(pulse.data(), kSamples, 500, 2500, 1900.0f, 0.0f, &parameter));
        // The parameter is a second result beside the return value, so it is kept alive too.
        benchmark::DoNotOptimize(parameter);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DetekujSuperpozice);

}  // namespace

BENCHMARK_MAIN();
