// Cost of the per-pulse kernels on realistic 1000-sample pulse pairs: baseline removal (alone
// and with the LOW branch's block marks), branch fusing, the gain calibration, smoothing, the
// amplitude search, the energy window sum, the discrimination sums, and the baseline summary of a
// statistics report.
//
// The in-place kernels start every iteration from a fresh copy of the pulse's samples;
// BM_CopyPulse measures that copy alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "energy/energy.h"
#include "function/discrimination.h"
#include "function/filters.h"

namespace {

constexpr int kBuffer = 4096;
constexpr int kSamples = 1000;
constexpr float kGain = 10.0f;

struct sPulsePair {
    float high[kBuffer];  // ADC codes, zeros past the pulse
    float low[kBuffer];
};
using tPulsePair = sPulsePair;

// Uniform noise in [-1, 1) from a fixed linear congruential sequence.
double Noise(std::uint64_t* state) {
    *state = *state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(*state >> 11) / 4503599627370496.0 - 1.0;
}

// A scintillation pulse of the given HIGH-branch height starting at sample 120, on the usual
// baselines; the LOW branch is the HIGH signal amplified ten times one sample later, clipped
// to the ADC range.
void MakePair(double height, tPulsePair* p) {
    std::uint64_t state = 12345;
    std::memset(p, 0, sizeof *p);
    double signal[kSamples] = {};
    for (int i = 0; i < kSamples; ++i) {
        const double t = i - 120.0;
        if (t >= 0.0) {
            signal[i] = height * (0.8 * std::exp(-t / 25.0) + 0.2 * std::exp(-t / 220.0) -
                                  std::exp(-t / 3.0));
        }
    }
    for (int i = 0; i < kSamples; ++i) {
        const double high = 210.0 + signal[i] + 2.0 * Noise(&state);
        const double amplified = i == 0 ? 0.0 : kGain * signal[i - 1];
        const double low = std::fmin(4095.0, 330.0 + amplified + 3.0 * Noise(&state));
        p->high[i] = static_cast<float>(std::floor(high));
        p->low[i] = static_cast<float>(std::floor(low));
    }
}

// A typical pair: the LOW branch saturates over the peak and crosses the calibration window on
// both edges.
const tPulsePair& TypicalPair() {
    static tPulsePair pair;
    static bool made = false;
    if (!made) {
        MakePair(700.0, &pair);
        made = true;
    }
    return pair;
}

// A small pulse whose LOW branch never reaches the calibration window.
const tPulsePair& SmallPair() {
    static tPulsePair pair;
    static bool made = false;
    if (!made) {
        MakePair(150.0, &pair);
        made = true;
    }
    return pair;
}

// The fused and smoothed pulse of the typical pair, as the analysis kernels see it.
const float* FusedPulse(int* delka) {
    static float fused[kBuffer];
    static int length = 0;
    if (length == 0) {
        tPulsePair p = TypicalPair();
        tStatDynamZero stats{};
        DynamZero(p.high, kSamples, &stats);
        DynamZero(p.low, kSamples, &stats);
        length = SlouceniVetviPredzesilovace(p.high, kSamples, p.low, kSamples, fused, 'B', kGain);
        Filtr_prumer3(fused, length);
    }
    *delka = length;
    return fused;
}

void BM_CopyPulse(benchmark::State& state) {
    static float work[kBuffer];
    for (auto _ : state) {
        std::memcpy(work, TypicalPair().high, kSamples * sizeof(float));
        benchmark::DoNotOptimize(work);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_CopyPulse);

void BM_DynamZero(benchmark::State& state) {
    static float work[kBuffer];
    static tStatDynamZero stats;
    for (auto _ : state) {
        std::memcpy(work, TypicalPair().high, kSamples * sizeof(float));
        DynamZero(work, kSamples, &stats);
        benchmark::DoNotOptimize(work);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DynamZero);

// The LOW branches of pulses of 32 heights, from below the calibration window to deep
// saturation, taken in turn so that their marks vary as a run's do.
constexpr int kLowPulses = 32;
const float* LowPulse(int k) {
    static float low[kLowPulses][kBuffer];
    static bool made = false;
    if (!made) {
        static tPulsePair p;
        for (int j = 0; j < kLowPulses; ++j) {
            MakePair(100.0 + 900.0 * ((j * 13) % kLowPulses) / kLowPulses, &p);
            std::memcpy(low[j], p.low, sizeof low[j]);
        }
        made = true;
    }
    return low[k % kLowPulses];
}

// The LOW branch conditioned where it was read: the baseline removed and the blocks marked,
// in two passes (state.range(0) == 0) or in one (1), on a fresh copy of each pulse.
void BM_RemoveAndMarkLow(benchmark::State& state) {
    static float work[kBuffer];
    std::uint64_t usable[kUsableBlockWords];
    std::uint64_t saturated[kUsableBlockWords];
    const bool onePass = state.range(0) != 0;
    int k = 0;
    for (auto _ : state) {
        std::memcpy(work, LowPulse(k++), kSamples * sizeof(float));
        if (onePass) {
            benchmark::DoNotOptimize(
                BranchFusingRemoveBaselineAndMark(work, kSamples, kSamples, usable, saturated));
        } else {
            benchmark::DoNotOptimize(DynamZeroRemove(work, kSamples));
            BranchFusingMarkBlocks(work, kSamples, usable, saturated);
        }
        benchmark::DoNotOptimize(work);
        benchmark::DoNotOptimize(usable);
        benchmark::DoNotOptimize(saturated);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_RemoveAndMarkLow)->Arg(0)->Arg(1);

// Mode B with a fixed ratio, on baseline-free branches.
void BM_SlouceniVetvi(benchmark::State& state) {
    static tPulsePair p;
    static float fused[kBuffer];
    p = TypicalPair();
    tStatDynamZero stats{};
    DynamZero(p.high, kSamples, &stats);
    DynamZero(p.low, kSamples, &stats);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SlouceniVetviPredzesilovace(p.high, kSamples, p.low, kSamples, fused, 'B', kGain));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_SlouceniVetvi);

// The calibration once it tracks the ratio: state.range(0) selects the typical pair (1) or
// the small one without usable samples (0).
void BM_VypoctiPomer(benchmark::State& state) {
    static tPulsePair typical;
    static tPulsePair small;
    static tBranchFusingStat stats;
    typical = TypicalPair();
    small = SmallPair();
    tStatDynamZero zeroStats{};
    DynamZero(typical.high, kSamples, &zeroStats);
    DynamZero(typical.low, kSamples, &zeroStats);
    DynamZero(small.high, kSamples, &zeroStats);
    DynamZero(small.low, kSamples, &zeroStats);
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    float ratio = 0.0f;
    while (VypoctiPomerZesileniPredzesilovace(typical.high, kSamples, typical.low, kSamples, &ratio,
                                              &stats) == 0) {
    }
    const tPulsePair& p = state.range(0) != 0 ? typical : small;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VypoctiPomerZesileniPredzesilovace(p.high, kSamples, p.low, kSamples, &ratio, &stats));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_VypoctiPomer)->Arg(1)->Arg(0);

void BM_FiltrPrumer3(benchmark::State& state) {
    static float work[kBuffer];
    int delka = 0;
    const float* fused = FusedPulse(&delka);
    for (auto _ : state) {
        std::memcpy(work, fused, static_cast<std::size_t>(delka) * sizeof(float));
        Filtr_prumer3(work, delka);
        benchmark::DoNotOptimize(work);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * delka);
}
BENCHMARK(BM_FiltrPrumer3);

void BM_MaximumImpulsu(benchmark::State& state) {
    int delka = 0;
    const float* fused = FusedPulse(&delka);
    int pozice = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MaximumImpulsu(fused, &pozice, delka));
        benchmark::DoNotOptimize(pozice);
    }
    state.SetItemsProcessed(state.iterations() * delka);
}
BENCHMARK(BM_MaximumImpulsu);

void BM_EnergyFromIntegral(benchmark::State& state) {
    int delka = 0;
    const float* fused = FusedPulse(&delka);
    int pozice = 0;
    MaximumImpulsu(fused, &pozice, delka);
    static tStatEnergy stats;
    EnergyClearStatistics(&stats, 0);
    int kratky = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EnergyFromIntegral(fused, delka, pozice, &stats, &kratky));
        benchmark::DoNotOptimize(kratky);
    }
    state.SetItemsProcessed(state.iterations() * 685);
}
BENCHMARK(BM_EnergyFromIntegral);

void BM_MetodaIntegraceDyn(benchmark::State& state) {
    int delka = 0;
    const float* fused = FusedPulse(&delka);
    int pozice = 0;
    MaximumImpulsu(fused, &pozice, delka);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Metoda_integraceDyn(fused, pozice, delka));
    }
    state.SetItemsProcessed(state.iterations() * delka);
}
BENCHMARK(BM_MetodaIntegraceDyn);

void BM_MetodaWBO(benchmark::State& state) {
    int delka = 0;
    const float* fused = FusedPulse(&delka);
    int pozice = 0;
    MaximumImpulsu(fused, &pozice, delka);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Metoda_WBO(fused, pozice, delka, 32));
    }
    state.SetItemsProcessed(state.iterations() * delka);
}
BENCHMARK(BM_MetodaWBO);

// One baseline summary block: state.range(0) selects a run-long histogram of baselines around
// 210 (1) or a histogram with every bin occupied (0).
void BM_DynamZeroPrintStatistics(benchmark::State& state) {
    static std::uint32_t histogram[kBuffer];
    std::uint64_t noise = 99;
    for (int i = 0; i < kBuffer; ++i) {
        histogram[i] = state.range(0) != 0 ? 0u : 1000u + static_cast<std::uint32_t>(i);
    }
    if (state.range(0) != 0) {
        for (int k = 0; k < 1000000; ++k) {
            ++histogram[210 + static_cast<int>(std::lround(4.0 * Noise(&noise)))];
        }
    }
    static char text[1024];
    for (auto _ : state) {
        benchmark::DoNotOptimize(DynamZeroPrintStatistics(text, sizeof text, 1, histogram, "CH1"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DynamZeroPrintStatistics)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
