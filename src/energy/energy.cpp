#include "energy/energy.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "format/format.h"
#include "function/filters.h"
#include "platform/vectorLevel.h"

namespace {

constexpr int kMinPulseLengthCleared = 9999999;
constexpr std::int64_t kSamplesBeforeMax = 35;  // window start relative to the maximum
constexpr std::int64_t kSamplesAfterMax = 650;  // window end (exclusive) relative to the maximum
constexpr float kIntegralScale = 25.0f;

constexpr float kAmplitudeLimit = 3500.0f;
constexpr float kIntegralLimit = 3950.0f;
constexpr float kSaturatedIntegral = 4000.0f;
constexpr float kSaturatedBoth = 4050.0f;

constexpr int kMaxLanes = 16;  // samples per step of the amplitude search
constexpr std::int32_t kPlusInfinityBits = 0x7f800000;

// Ordering key of a sample for the amplitude search: its bits, with a positive not-a-number
// (bits above +infinity) taken as 0.
std::int32_t SampleKey(float x) {
    const std::int32_t bits = std::bit_cast<std::int32_t>(x);
    return bits > kPlusInfinityBits ? 0 : bits;
}

void ClearItem(tStatEnergyItem* item) {
    item->minPulseLength = kMinPulseLengthCleared;
    item->sumPulseLength = 0;
    item->sumPulseLengthPow2 = 0;
    item->countPulses = 0;
    item->numToShortPulsesAtBegining = 0;
    item->numToShortPulsesAtEnding = 0;
    item->numSaturatedIntegrals = 0;
}

void StoreLength(tStatEnergyItem* item, int delka) {
    if (delka < item->minPulseLength) {
        item->minPulseLength = delka;
    }
    // The product in 64 bits: an int square overflows past 46340. A negative length adds
    // modulo 2^64, which keeps the sum equal to the signed sum of the lengths.
    const std::int64_t d = delka;
    item->sumPulseLength += static_cast<std::uint64_t>(d);
    item->sumPulseLengthPow2 += static_cast<std::uint64_t>(d * d);
    item->countPulses += 1;
}

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) float MaximumBody(const float* impuls, int* max, int delka) {
    // Positive floats order like their bit patterns read as signed integers; negative values,
    // -0.0 and negative not-a-numbers read as negative integers, and a positive not-a-number is
    // mapped to 0. The largest key is thus the largest sample strictly above 0.0, as in the
    // ascending scan, and integer maxima in independent lanes vectorise and combine in any order.
    std::int32_t lane[kMaxLanes] = {};
    int i = 0;
    for (; delka - i >= kMaxLanes; i += kMaxLanes) {
        for (int j = 0; j < kMaxLanes; ++j) {
            const std::int32_t key = SampleKey(impuls[i + j]);
            lane[j] = key > lane[j] ? key : lane[j];
        }
    }
    std::int32_t nejvetsi = 0;
    for (; i < delka; ++i) {
        const std::int32_t key = SampleKey(impuls[i]);
        nejvetsi = key > nejvetsi ? key : nejvetsi;
    }
    for (int j = 0; j < kMaxLanes; ++j) {
        nejvetsi = lane[j] > nejvetsi ? lane[j] : nejvetsi;
    }
    if (nejvetsi == 0) {
        *max = 0;
        return 0.0f;
    }

    // The scan keeps the first sample equal to the maximum, since every sample before it is
    // smaller or not a number. Whole blocks are tested without a branch per sample; the sample
    // is present, so the search ends inside the pulse.
    int blok = 0;
    for (; delka - blok >= kMaxLanes; blok += kMaxLanes) {
        int nalezen = 0;
        for (int j = 0; j < kMaxLanes; ++j) {
            nalezen |= std::bit_cast<std::int32_t>(impuls[blok + j]) == nejvetsi ? 1 : 0;
        }
        if (nalezen != 0) {
            break;
        }
    }
    int pozice = blok;
    while (std::bit_cast<std::int32_t>(impuls[pozice]) != nejvetsi) {
        ++pozice;
    }
    *max = pozice;
    return impuls[pozice];
}

float MaximumBaseline(const float* impuls, int* max, int delka) {
    return MaximumBody(impuls, max, delka);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 float MaximumAvx2(const float* impuls, int* max, int delka) {
    return MaximumBody(impuls, max, delka);
}
#endif

using tMaximum = float (*)(const float* impuls, int* max, int delka);
const tMaximum maximumVersion =
    PickVectorVersion<tMaximum>(MaximumBaseline, ORVELIS_VECTOR_VERSION(&MaximumAvx2), nullptr);

}  // namespace

float MaximumImpulsu(const float* impuls, int* max, int delka) {
    return maximumVersion(impuls, max, delka);
}

namespace {

// The integration window of a pulse, [*start, *stop), counted into the statistics with the
// pulse length; false for an empty window.
bool IntegralWindow(int delka, int poziceMax, tStatEnergy* stats, int* prilisKratkyPulzProIntegraci,
                    std::int64_t* start, std::int64_t* stop) {
    StoreLength(&stats->actual, delka);
    StoreLength(&stats->total, delka);

    // Window bounds in 64 bits so that any position, however far off, cannot overflow.
    *start = static_cast<std::int64_t>(poziceMax) - kSamplesBeforeMax;
    if (*start < 0) {
        *prilisKratkyPulzProIntegraci = 1;
        ++stats->actual.numToShortPulsesAtBegining;
        ++stats->total.numToShortPulsesAtBegining;
        *start = 0;
    } else {
        *prilisKratkyPulzProIntegraci = 0;
    }

    *stop = static_cast<std::int64_t>(poziceMax) + kSamplesAfterMax;
    if (delka <= *stop) {
        // A cut window stops before the last sample, so a window that would end exactly on it
        // counts as cut too.
        *stop = static_cast<std::int64_t>(delka) - 1;
        *prilisKratkyPulzProIntegraci = 1;
        ++stats->actual.numToShortPulsesAtEnding;
        ++stats->total.numToShortPulsesAtEnding;
    }
    return *start < *stop;
}

struct sThreeSums {
    float window = 0.0f;
    float tail = 0.0f;
    float whole = 0.0f;
};

// One stretch [from, to) of the combined pass: every sample goes into the whole-pulse sum, and
// into the tail and window sums where the stretch lies inside them.
template <bool kInTail, bool kInWindow>
void SumStretch(const float* impuls, std::int64_t from, std::int64_t to, sThreeSums* sums) {
    float window = sums->window;
    float tail = sums->tail;
    float whole = sums->whole;
    for (std::int64_t i = from; i < to; ++i) {
        whole += impuls[i];
        if constexpr (kInTail) {
            tail += impuls[i];
        }
        if constexpr (kInWindow) {
            window += impuls[i];
        }
    }
    sums->window = window;
    sums->tail = tail;
    sums->whole = whole;
}

std::int64_t Limit(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

float EnergyFromIntegral(const float* impuls, int delka, int poziceMax, tStatEnergy* stats,
                         int* prilisKratkyPulzProIntegraci) {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    if (!IntegralWindow(delka, poziceMax, stats, prilisKratkyPulzProIntegraci, &start, &stop)) {
        return 0.0f;
    }
    float suma = 0.0f;
    for (std::int64_t i = start; i < stop; ++i) {
        suma += impuls[i];
    }
    return suma / kIntegralScale;
}

float EnergyFromIntegralWithTail(const float* impuls, int delka, int poziceMax,
                                 std::int64_t tailStart, tStatEnergy* stats,
                                 int* prilisKratkyPulzProIntegraci, float* tailSum,
                                 float* wholeSum) {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    const bool window =
        IntegralWindow(delka, poziceMax, stats, prilisKratkyPulzProIntegraci, &start, &stop);
    const std::int64_t n = delka > 0 ? delka : 0;
    if (!window) {
        start = 0;
        stop = 0;
    }
    const std::int64_t tail = Limit(tailStart, 0, n);

    // The pulse in stretches between the bounds of the tail and of the window, in ascending
    // order; each stretch adds to the sums it lies in, so no sample needs a test of its index.
    std::int64_t bounds[5] = {0, tail, Limit(start, 0, n), Limit(stop, 0, n), n};
    for (int i = 1; i < 5; ++i) {
        for (int j = i; j > 0 && bounds[j - 1] > bounds[j]; --j) {
            const std::int64_t t = bounds[j];
            bounds[j] = bounds[j - 1];
            bounds[j - 1] = t;
        }
    }
    sThreeSums sums;
    for (int k = 0; k < 4; ++k) {
        const std::int64_t from = bounds[k];
        const std::int64_t to = bounds[k + 1];
        if (from >= to) {
            continue;
        }
        const bool inTail = from >= tail;
        const bool inWindow = from >= start && from < stop;
        if (inTail && inWindow) {
            SumStretch<true, true>(impuls, from, to, &sums);
        } else if (inTail) {
            SumStretch<true, false>(impuls, from, to, &sums);
        } else if (inWindow) {
            SumStretch<false, true>(impuls, from, to, &sums);
        } else {
            SumStretch<false, false>(impuls, from, to, &sums);
        }
    }
    *tailSum = sums.tail;
    *wholeSum = sums.whole;
    return window ? sums.window / kIntegralScale : 0.0f;
}

namespace {

constexpr int kDelkaBufferu = 4096;            // samples in a pulse buffer
constexpr int kBlok = 16;                      // samples per step of the combined pass
constexpr int kNejkratsiSpolecny = 4 * kBlok;  // shorter pulses take the three steps apart
// The window and tail sums start once the maximum lies this many samples behind: the maximum
// of a pulse seldom moves that late, and a start costs a serial catch-up from the window start.
constexpr int kZpozdeni = 48;

// The smoothed sample j of x (0 < j < n - 1), as Filtr_prumer3 forms it.
inline __attribute__((always_inline)) float Smoothed3(const float* x, int j) {
    return static_cast<float>((static_cast<double>(x[j - 1]) + x[j] + x[j + 1]) / 3.0);
}

// The bounds of the window and of the tail for a maximum at poziceMax, as the combined pass of
// EnergyFromIntegralWithTail takes them: window [*start, *stop) (empty as 0, 0), tail from *tail.
void SumBounds(int delka, int poziceMax, std::int64_t tailOffset, std::int64_t* start,
               std::int64_t* stop, std::int64_t* tail) {
    *start = static_cast<std::int64_t>(poziceMax) - kSamplesBeforeMax;
    if (*start < 0) {
        *start = 0;
    }
    *stop = static_cast<std::int64_t>(poziceMax) + kSamplesAfterMax;
    if (delka <= *stop) {
        *stop = static_cast<std::int64_t>(delka) - 1;
    }
    if (*start >= *stop) {
        *start = 0;
        *stop = 0;
    }
    *tail = Limit(static_cast<std::int64_t>(poziceMax) + tailOffset, 0, delka);
}

// The three sums side by side in the lanes of one vector: whole pulse, window, tail, and a
// fourth lane of no use. Each lane performs its own chain of additions in ascending order,
// rounded like the scalar ones. A sample outside a sum either adds +0.0 to it or is added and
// the lane then set back to its value before: +0.0 changes no sum, since a sum starts at +0.0
// and an addition of floats never gives -0.0 unless both are -0.0, so no sum is ever -0.0, and
// adding +0.0 to anything else (infinities and not-a-number included) leaves it as it is.
typedef float tSums __attribute__((vector_size(16)));
typedef std::int32_t tSumMask __attribute__((vector_size(16)));
typedef float tEightFloats __attribute__((vector_size(32)));
typedef std::int32_t tEightInts __attribute__((vector_size(32)));
typedef double tFourDoubles __attribute__((vector_size(32)));
typedef std::int32_t tFourInts __attribute__((vector_size(16)));

// Eight smoothed samples from j on (0 < j, j + 8 < n), as Filtr_prumer3 forms them, into *y
// and f; in *gt the lanes whose key exceeds klic (all ones, else 0).
inline __attribute__((always_inline)) void SmoothEight(const float* x, int j, float* f,
                                                       std::int32_t klic, tEightFloats* y,
                                                       tEightInts* gt) {
    tFourDoubles q[2];
    for (int h = 0; h < 2; ++h) {
        float a[4];
        float b[4];
        float c[4];
        std::memcpy(a, x + j + 4 * h - 1, sizeof a);
        std::memcpy(b, x + j + 4 * h, sizeof b);
        std::memcpy(c, x + j + 4 * h + 1, sizeof c);
        const tFourDoubles ad = {a[0], a[1], a[2], a[3]};
        const tFourDoubles bd = {b[0], b[1], b[2], b[3]};
        const tFourDoubles cd = {c[0], c[1], c[2], c[3]};
        q[h] = (ad + bd + cd) / 3.0;
    }
    *y = tEightFloats{static_cast<float>(q[0][0]), static_cast<float>(q[0][1]),
                      static_cast<float>(q[0][2]), static_cast<float>(q[0][3]),
                      static_cast<float>(q[1][0]), static_cast<float>(q[1][1]),
                      static_cast<float>(q[1][2]), static_cast<float>(q[1][3])};
    std::memcpy(f + j, y, sizeof *y);
    // Keys as in MaximumImpulsu: a positive not-a-number (bits above +infinity) is 0.
    const tEightInts bits = tEightInts(*y);
    const tEightInts key = bits & ~(bits > kPlusInfinityBits);
    *gt = key > klic;
}

// The window [start, stop) and the tail [tail, n) of one maximum, as int indices.
struct sSumRanges {
    int start;
    int stop;
    int tail;
};

inline __attribute__((always_inline)) tSumMask SampleMask(const sSumRanges& r, int k,
                                                          std::int32_t wholeLane) {
    const tSumMask m = {wholeLane, k >= r.start && k < r.stop ? -1 : 0, k >= r.tail ? -1 : 0, 0};
    return m;
}

// Adds samples [from, to) of f into the lanes of *sums that wholeLane and the ranges select.
inline __attribute__((always_inline)) void AddSamples(const float* f, int from, int to,
                                                      const sSumRanges& r, std::int32_t wholeLane,
                                                      tSums* sums) {
    tSums acc = *sums;
    for (int k = from; k < to; ++k) {
        const tSums v = {f[k], f[k], f[k], f[k]};
        acc = acc + tSums(tSumMask(v) & SampleMask(r, k, wholeLane));
    }
    *sums = acc;
}

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) float SmoothAndMeasureBody(
    float* impuls, int delka, std::int64_t tailOffset, int* poziceMax, float* energyIntegral,
    tStatEnergy* stats, int* prilisKratkyPulzProIntegraci, float* tailSum, float* wholeSum) {
    // A tail that starts this far from any position of a buffer starts at one end of it.
    tailOffset = Limit(tailOffset, -2 * kDelkaBufferu, 2 * kDelkaBufferu);
    if (delka < kNejkratsiSpolecny || delka > kDelkaBufferu) {
        Filtr_prumer3(impuls, delka);
        const float amplituda = MaximumImpulsu(impuls, poziceMax, delka);
        *energyIntegral = EnergyFromIntegralWithTail(
            impuls, delka, *poziceMax, static_cast<std::int64_t>(*poziceMax) + tailOffset, stats,
            prilisKratkyPulzProIntegraci, tailSum, wholeSum);
        return amplituda;
    }
    const int n = delka;
    const float* x = impuls;
    alignas(64) float f[kDelkaBufferu];
    f[0] = static_cast<float>((static_cast<double>(x[0]) + x[1]) * 0.5);
    f[n - 1] = static_cast<float>((static_cast<double>(x[n - 2]) + x[n - 1]) * 0.5);

    std::int32_t klic = 0;  // key of the largest sample so far, 0 for none above 0.0
    int pozice = 0;
    // Smooths block i into f (and, inside the pulse, into *y0 and *y1) and takes its samples
    // into the amplitude search: the first position of the largest key, as the ascending scan
    // of MaximumImpulsu. True for a block with no end of the pulse in it.
    const auto vyhladBlok = [&](int i, tEightFloats* y0, tEightFloats* y1) {
        const int len = n - i < kBlok ? n - i : kBlok;
        int vetsi = 1;  // the block may hold a larger key
        const bool uvnitr = i > 0 && i + kBlok < n;
        if (uvnitr) {
            tEightInts g0;
            tEightInts g1;
            SmoothEight(x, i, f, klic, y0, &g0);
            SmoothEight(x, i + 8, f, klic, y1, &g1);
            const tEightInts gt = g0 | g1;
            const tFourInts g4 = __builtin_shufflevector(gt, gt, 0, 1, 2, 3) |
                                 __builtin_shufflevector(gt, gt, 4, 5, 6, 7);
#if defined(__SSE__)
            vetsi = __builtin_ia32_movmskps(tSums(g4));  // the sign bits: one test
#else
            vetsi = g4[0] | g4[1] | g4[2] | g4[3];
#endif
        } else {
            const int lo = i > 1 ? i : 1;
            const int hi = i + len < n - 1 ? i + len : n - 1;
            for (int j = lo; j < hi; ++j) {
                f[j] = Smoothed3(x, j);
            }
        }
        if (vetsi != 0) {
            for (int j = i; j < i + len; ++j) {
                const std::int32_t key = SampleKey(f[j]);
                if (key > klic) {
                    klic = key;
                    pozice = j;
                }
            }
        }
        return uvnitr;
    };

    // The sums run one block behind the smoothing: the additions of a block come first, then
    // the smoothing of the next, whose divisions proceed while the additions wait on each
    // other and which the next additions take from the registers.
    int soucty = -1;  // the maximum the window and tail lanes belong to, -1 for none
    sSumRanges r{0, 0, n};
    tSums sums = {};
    tEightFloats y0 = {};
    tEightFloats y1 = {};
    bool uvnitr = vyhladBlok(0, &y0, &y1);
    for (int i = 0; i < n; i += kBlok) {
        if (soucty != pozice) {
            soucty = -1;
        }

        // Lanes that the whole block adds to or skips alike take one mask for all its samples.
        const int end = i + kBlok < n ? i + kBlok : n;
        const bool windowUniform =
            soucty < 0 || end <= r.start || i >= r.stop || (i >= r.start && end <= r.stop);
        const bool tailUniform = soucty < 0 || end <= r.tail || i >= r.tail;
        if (windowUniform && tailUniform) {
            const tSumMask m = {-1, soucty >= 0 && i >= r.start && i < r.stop ? -1 : 0,
                                soucty >= 0 && i >= r.tail ? -1 : 0, 0};
            tSums acc = sums;
            if (uvnitr) {
                // From the registers (a load of a sample just stored may wait for the store),
                // into every lane; the lanes the block does not add to get back their sums
                // from before it.
                const tSums quarters[4] = {__builtin_shufflevector(y0, y0, 0, 1, 2, 3),
                                           __builtin_shufflevector(y0, y0, 4, 5, 6, 7),
                                           __builtin_shufflevector(y1, y1, 0, 1, 2, 3),
                                           __builtin_shufflevector(y1, y1, 4, 5, 6, 7)};
                for (const tSums& q : quarters) {
                    acc = acc + __builtin_shufflevector(q, q, 0, 0, 0, 0);
                    acc = acc + __builtin_shufflevector(q, q, 1, 1, 1, 1);
                    acc = acc + __builtin_shufflevector(q, q, 2, 2, 2, 2);
                    acc = acc + __builtin_shufflevector(q, q, 3, 3, 3, 3);
                }
                acc = tSums((tSumMask(acc) & m) | (tSumMask(sums) & ~m));
            } else {
                for (int k = i; k < end; ++k) {
                    const tSums v = {f[k], f[k], f[k], f[k]};
                    acc = acc + tSums(tSumMask(v) & m);
                }
            }
            sums = acc;
        } else {
            AddSamples(f, i, end, r, -1, &sums);
        }

        if (soucty < 0 && end - pozice >= kZpozdeni) {
            // The window and tail lanes from their starts up to here, for this maximum.
            soucty = pozice;
            std::int64_t start = 0;
            std::int64_t stop = 0;
            std::int64_t tail = 0;
            SumBounds(n, pozice, tailOffset, &start, &stop, &tail);
            r = sSumRanges{static_cast<int>(start), static_cast<int>(stop), static_cast<int>(tail)};
            tSums catchUp = {};
            const int from = r.start < r.stop && r.start < r.tail ? r.start : r.tail;
            AddSamples(f, from, end, r, 0, &catchUp);
            sums = tSums{sums[0], catchUp[1], catchUp[2], 0.0f};
        }
        uvnitr = i + kBlok < n ? vyhladBlok(i + kBlok, &y0, &y1) : false;
    }
    std::memcpy(impuls, f, static_cast<std::size_t>(n) * sizeof(float));
    *poziceMax = pozice;
    const float amplituda = klic == 0 ? 0.0f : impuls[pozice];
    if (soucty != pozice) {
        // The maximum lies too near the end: the window and tail sums over again.
        *energyIntegral = EnergyFromIntegralWithTail(
            impuls, n, pozice, static_cast<std::int64_t>(pozice) + tailOffset, stats,
            prilisKratkyPulzProIntegraci, tailSum, wholeSum);
        return amplituda;
    }
    std::int64_t start = 0;
    std::int64_t stop = 0;
    const bool window =
        IntegralWindow(n, pozice, stats, prilisKratkyPulzProIntegraci, &start, &stop);
    *energyIntegral = window ? sums[1] / kIntegralScale : 0.0f;
    *tailSum = sums[2];
    *wholeSum = sums[0];
    return amplituda;
}

float SmoothAndMeasureBaseline(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                               float* energyIntegral, tStatEnergy* stats,
                               int* prilisKratkyPulzProIntegraci, float* tailSum, float* wholeSum) {
    return SmoothAndMeasureBody(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                                prilisKratkyPulzProIntegraci, tailSum, wholeSum);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 float SmoothAndMeasureAvx2(float* impuls, int delka, std::int64_t tailOffset,
                                               int* poziceMax, float* energyIntegral,
                                               tStatEnergy* stats,
                                               int* prilisKratkyPulzProIntegraci, float* tailSum,
                                               float* wholeSum) {
    return SmoothAndMeasureBody(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                                prilisKratkyPulzProIntegraci, tailSum, wholeSum);
}
#endif

using tSmoothAndMeasure = float (*)(float* impuls, int delka, std::int64_t tailOffset,
                                    int* poziceMax, float* energyIntegral, tStatEnergy* stats,
                                    int* prilisKratkyPulzProIntegraci, float* tailSum,
                                    float* wholeSum);
const tSmoothAndMeasure smoothAndMeasureVersion = PickVectorVersion<tSmoothAndMeasure>(
    SmoothAndMeasureBaseline, ORVELIS_VECTOR_VERSION(&SmoothAndMeasureAvx2), nullptr);

}  // namespace

float SmoothAndMeasure(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                       float* energyIntegral, tStatEnergy* stats, int* prilisKratkyPulzProIntegraci,
                       float* tailSum, float* wholeSum) {
    return smoothAndMeasureVersion(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                                   prilisKratkyPulzProIntegraci, tailSum, wholeSum);
}

void SaturateEnergy(float* energyAmplitude, float* energyIntegral, tStatEnergy* stats) {
    const bool saturatedIntegral = *energyIntegral > kIntegralLimit;
    const bool saturatedAmplitude = *energyAmplitude > kAmplitudeLimit;

    if (saturatedIntegral) {
        *energyIntegral = kSaturatedIntegral;
    }
    if (saturatedAmplitude) {
        *energyAmplitude = kSaturatedBoth;
        *energyIntegral = kSaturatedBoth;
    } else if (saturatedIntegral) {
        ++stats->actual.numSaturatedIntegrals;
        ++stats->total.numSaturatedIntegrals;
    }
}

namespace {

void MergeItem(tStatEnergyItem* item, const tStatEnergyItem* part) {
    if (part->minPulseLength < item->minPulseLength) {
        item->minPulseLength = part->minPulseLength;
    }
    item->sumPulseLength += part->sumPulseLength;
    item->sumPulseLengthPow2 += part->sumPulseLengthPow2;
    item->countPulses += part->countPulses;
    item->numToShortPulsesAtBegining += part->numToShortPulsesAtBegining;
    item->numToShortPulsesAtEnding += part->numToShortPulsesAtEnding;
    item->numSaturatedIntegrals += part->numSaturatedIntegrals;
}

}  // namespace

void EnergyMergeStatistics(tStatEnergy* stats, const tStatEnergy* part) {
    MergeItem(&stats->actual, &part->actual);
    MergeItem(&stats->total, &part->total);
}

void EnergyClearStatistics(tStatEnergy* stats, int onlyActual) {
    if (onlyActual == 0) {
        ClearItem(&stats->total);
    }
    ClearItem(&stats->actual);
}

int EnergyPrintStatistics(char* s, std::size_t room, int printHeader,
                          const tStatEnergyItem* statItem) {
    (void)printHeader;  // the energy block has no header line

    // Without pulses there is no mean; 0 reads as "nothing measured" beside the counters.
    double mean = 0.0;
    double stdDev = 0.0;
    if (statItem->countPulses > 0) {
        const double n = static_cast<double>(statItem->countPulses);
        mean = static_cast<double>(statItem->sumPulseLength) / n;
        const double variance = static_cast<double>(statItem->sumPulseLengthPow2) / n - mean * mean;
        stdDev = variance > 0.0 ? std::sqrt(variance) : 0.0;
    }

    int charNum = 0;
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };
    charNum += AppendF(s + charNum, rest(),
                       "DELKA PULZU          min:  %4d     mean:  %4.0f     std:  %4.1f\n",
                       statItem->minPulseLength, mean, stdDev);
    charNum +=
        AppendF(s + charNum, rest(), "PRILIS KRATKY PULZ   na zacatku: %8llu   na konci: %8llu\n",
                static_cast<unsigned long long>(statItem->numToShortPulsesAtBegining),
                static_cast<unsigned long long>(statItem->numToShortPulsesAtEnding));
    charNum += AppendF(s + charNum, rest(),
                       "VYPOCET ENERGIE      prilis vysoka hodnota integralu: %8llu  \n",
                       static_cast<unsigned long long>(statItem->numSaturatedIntegrals));
    return charNum;
}
