// The combined pass of SmoothAndMeasure and SmoothAndMeasureTwo: the smoothing, the amplitude
// search and the three sums of a pulse block by block, for one pulse or for two side by side.
#include <cstring>

#include "energy/energy.h"
#include "energy/energyParts.h"
#include "function/filters.h"
#include "platform/vectorLevel.h"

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

constexpr std::int32_t kLeast = -2147483647 - 1;
constexpr std::int32_t kMost = 2147483647;

// Adds samples [from, to) of f into the lanes of *sums that wholeLane and the ranges select: a
// lane adds sample k where below < k < above, the bounds of a lane that never adds crossed.
inline __attribute__((always_inline)) void AddSamples(const float* f, int from, int to,
                                                      const sSumRanges& r, std::int32_t wholeLane,
                                                      tSums* sums) {
    const tSumMask below = {wholeLane != 0 ? kLeast : kMost, r.start - 1, r.tail - 1, kMost};
    const tSumMask above = {wholeLane != 0 ? kMost : kLeast, r.stop, kMost, kLeast};
    tSumMask index = {from, from, from, from};
    tSums acc = *sums;
    for (int k = from; k < to; ++k) {
        const tSums v = {f[k], f[k], f[k], f[k]};
        acc = acc + tSums(tSumMask(v) & (index > below) & (above > index));
        index = index + 1;
    }
    *sums = acc;
}

constexpr tSumMask kWholeOnlyBelow = {kLeast, kMost, kMost, kMost};
constexpr tSumMask kWholeOnlyAbove = {kMost, kLeast, kLeast, kLeast};

// The lanes that add sample k: all ones where below < k < above.
inline __attribute__((always_inline)) tSumMask LanesAt(int k, tSumMask below, tSumMask above) {
    const tSumMask index = {k, k, k, k};
    return (index > below) & (above > index);
}

// One pulse in the combined pass: its samples and their smoothed copy, the amplitude search so
// far and the three sums, with the two blocks smoothed last in *y0 and *y1.
struct sPass {
    const float* x;
    float* f;
    int n;
    std::int64_t tailOffset;
    std::int32_t klic;  // key of the largest sample so far, 0 for none above 0.0
    int pozice;
    int soucty;  // the maximum the window and tail lanes belong to, -1 for none
    sSumRanges r;
    // A lane of sums adds sample k where below < k < above: the whole pulse always, the window
    // and the tail of the maximum soucty while there is one.
    tSumMask below;
    tSumMask above;
    tSums sums;
    tEightFloats y0;
    tEightFloats y1;
    bool uvnitr;  // block in y0 and y1 lies inside the pulse
};

// Smooths block i into f (and, inside the pulse, into y0 and y1) and takes its samples into the
// amplitude search: the first position of the largest key, as the ascending scan of
// MaximumImpulsu. True for a block with no end of the pulse in it.
inline __attribute__((always_inline)) bool PassSmoothBlock(sPass* p, int i) {
    const int n = p->n;
    float* f = p->f;
    const int len = n - i < kBlok ? n - i : kBlok;
    int vetsi = 1;  // the block may hold a larger key
    const bool uvnitr = i > 0 && i + kBlok < n;
    if (uvnitr) {
        tEightInts g0;
        tEightInts g1;
        SmoothEight(p->x, i, f, p->klic, &p->y0, &g0);
        SmoothEight(p->x, i + 8, f, p->klic, &p->y1, &g1);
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
            f[j] = Smoothed3(p->x, j);
        }
    }
    if (vetsi != 0) {
        for (int j = i; j < i + len; ++j) {
            const std::int32_t key = SampleKey(f[j]);
            if (key > p->klic) {
                p->klic = key;
                p->pozice = j;
            }
        }
    }
    return uvnitr;
}

// The pass over x[0..n-1] (kNejkratsiSpolecny <= n <= kDelkaBufferu) into f, up to the
// smoothing of its first block.
inline __attribute__((always_inline)) void PassStart(sPass* p, const float* x, float* f, int n,
                                                     std::int64_t tailOffset) {
    p->x = x;
    p->f = f;
    p->n = n;
    p->tailOffset = tailOffset;
    p->klic = 0;
    p->pozice = 0;
    p->soucty = -1;
    p->r = sSumRanges{0, 0, n};
    p->below = kWholeOnlyBelow;
    p->above = kWholeOnlyAbove;
    p->sums = tSums{};
    p->y0 = tEightFloats{};
    p->y1 = tEightFloats{};
    f[0] = static_cast<float>((static_cast<double>(x[0]) + x[1]) * 0.5);
    f[n - 1] = static_cast<float>((static_cast<double>(x[n - 2]) + x[n - 1]) * 0.5);
    p->uvnitr = PassSmoothBlock(p, 0);
}

// Block i of the pass (i < n, a multiple of kBlok, the blocks in ascending order). The sums run
// one block behind the smoothing: the additions of a block come first, then the smoothing of
// the next, whose divisions proceed while the additions wait on each other and which the next
// additions take from the registers.
inline __attribute__((always_inline)) void PassStep(sPass* p, int i) {
    const int n = p->n;
    const float* f = p->f;
    if (p->soucty >= 0 && p->soucty != p->pozice) {
        p->soucty = -1;  // a larger sample came: the window and tail lanes stop
        p->below = kWholeOnlyBelow;
        p->above = kWholeOnlyAbove;
    }
    const int soucty = p->soucty;
    const sSumRanges r = p->r;

    // Lanes that the whole block adds to or skips alike take one mask for all its samples. The
    // window (at least 35 samples) and the tail are intervals longer than a block, so a lane
    // adds the whole block or none of it when it adds both its first and last sample or
    // neither.
    const int end = i + kBlok < n ? i + kBlok : n;
    const tSumMask m = LanesAt(i, p->below, p->above);
    const tSumMask differs = m ^ LanesAt(end - 1, p->below, p->above);
#if defined(__SSE__)
    const bool uniform = __builtin_ia32_movmskps(tSums(differs)) == 0;
#else
    const bool uniform = (differs[0] | differs[1] | differs[2] | differs[3]) == 0;
#endif
    if (uniform) {
        tSums acc = p->sums;
        if (p->uvnitr) {
            // From the registers (a load of a sample just stored may wait for the store), into
            // every lane; the lanes the block does not add to get back their sums from before.
            const tEightFloats y0 = p->y0;
            const tEightFloats y1 = p->y1;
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
            acc = tSums((tSumMask(acc) & m) | (tSumMask(p->sums) & ~m));
        } else {
            for (int k = i; k < end; ++k) {
                const tSums v = {f[k], f[k], f[k], f[k]};
                acc = acc + tSums(tSumMask(v) & m);
            }
        }
        p->sums = acc;
    } else {
        AddSamples(f, i, end, r, -1, &p->sums);
    }

    if (soucty < 0 && end - p->pozice >= kZpozdeni) {
        // The window and tail lanes from their starts up to here, for this maximum.
        p->soucty = p->pozice;
        std::int64_t start = 0;
        std::int64_t stop = 0;
        std::int64_t tail = 0;
        SumBounds(n, p->pozice, p->tailOffset, &start, &stop, &tail);
        p->r = sSumRanges{static_cast<int>(start), static_cast<int>(stop), static_cast<int>(tail)};
        p->below = tSumMask{kLeast, p->r.start - 1, p->r.tail - 1, kMost};
        p->above = tSumMask{kMost, p->r.stop, kMost, kLeast};
        tSums catchUp = {};
        const int from = p->r.start < p->r.stop && p->r.start < p->r.tail ? p->r.start : p->r.tail;
        AddSamples(f, from, end, p->r, 0, &catchUp);
        p->sums = tSums{p->sums[0], catchUp[1], catchUp[2], 0.0f};
    }
    p->uvnitr = i + kBlok < n ? PassSmoothBlock(p, i + kBlok) : false;
}

// After the last block: the smoothed samples back into impuls and the measures of the pulse.
inline __attribute__((always_inline)) float PassFinish(const sPass* p, float* impuls,
                                                       int* poziceMax, float* energyIntegral,
                                                       tStatEnergy* stats,
                                                       int* prilisKratkyPulzProIntegraci,
                                                       float* tailSum, float* wholeSum) {
    const int n = p->n;
    const int pozice = p->pozice;
    std::memcpy(impuls, p->f, static_cast<std::size_t>(n) * sizeof(float));
    *poziceMax = pozice;
    const float amplituda = p->klic == 0 ? 0.0f : impuls[pozice];
    if (p->soucty != pozice) {
        // The maximum lies too near the end: the window and tail sums over again.
        *energyIntegral = EnergyFromIntegralWithTail(
            impuls, n, pozice, static_cast<std::int64_t>(pozice) + p->tailOffset, stats,
            prilisKratkyPulzProIntegraci, tailSum, wholeSum);
        return amplituda;
    }
    std::int64_t start = 0;
    std::int64_t stop = 0;
    const bool window =
        EnergyIntegralWindow(n, pozice, stats, prilisKratkyPulzProIntegraci, &start, &stop);
    *energyIntegral = window ? p->sums[1] / kIntegralScale : 0.0f;
    *tailSum = p->sums[2];
    *wholeSum = p->sums[0];
    return amplituda;
}

// The steps apart, for a pulse outside the combined pass.
float MeasureApart(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                   float* energyIntegral, tStatEnergy* stats, int* prilisKratkyPulzProIntegraci,
                   float* tailSum, float* wholeSum) {
    Filtr_prumer3(impuls, delka);
    const float amplituda = MaximumImpulsu(impuls, poziceMax, delka);
    *energyIntegral = EnergyFromIntegralWithTail(
        impuls, delka, *poziceMax, static_cast<std::int64_t>(*poziceMax) + tailOffset, stats,
        prilisKratkyPulzProIntegraci, tailSum, wholeSum);
    return amplituda;
}

bool InCombinedPass(int delka) {
    return delka >= kNejkratsiSpolecny && delka <= kDelkaBufferu;
}

// A tail that starts this far from any position of a buffer starts at one end of it.
std::int64_t LimitTailOffset(std::int64_t tailOffset) {
    return Limit(tailOffset, -2 * kDelkaBufferu, 2 * kDelkaBufferu);
}

// One body each, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) float SmoothAndMeasureBody(
    float* impuls, int delka, std::int64_t tailOffset, int* poziceMax, float* energyIntegral,
    tStatEnergy* stats, int* prilisKratkyPulzProIntegraci, float* tailSum, float* wholeSum) {
    tailOffset = LimitTailOffset(tailOffset);
    if (!InCombinedPass(delka)) {
        return MeasureApart(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                            prilisKratkyPulzProIntegraci, tailSum, wholeSum);
    }
    alignas(64) float f[kDelkaBufferu];
    sPass p;
    PassStart(&p, impuls, f, delka, tailOffset);
    for (int i = 0; i < delka; i += kBlok) {
        PassStep(&p, i);
    }
    return PassFinish(&p, impuls, poziceMax, energyIntegral, stats, prilisKratkyPulzProIntegraci,
                      tailSum, wholeSum);
}

void MeasureOne(tSmoothMeasure* m) {
    m->amplituda =
        SmoothAndMeasure(m->impuls, m->delka, m->tailOffset, &m->poziceMax, &m->energyIntegral,
                         m->stats, &m->prilisKratkyPulzProIntegraci, &m->tailSum, &m->wholeSum);
}

// Both pulses block by block in one loop, so that the chains of additions of the two overlap,
// then the rest of the longer one alone. Each pulse takes exactly the steps it takes alone.
inline __attribute__((always_inline)) void SmoothAndMeasureTwoBody(tSmoothMeasure* a,
                                                                   tSmoothMeasure* b) {
    if (!InCombinedPass(a->delka) || !InCombinedPass(b->delka)) {
        MeasureOne(a);
        MeasureOne(b);
        return;
    }
    alignas(64) float fa[kDelkaBufferu];
    alignas(64) float fb[kDelkaBufferu];
    sPass pa;
    sPass pb;
    PassStart(&pa, a->impuls, fa, a->delka, LimitTailOffset(a->tailOffset));
    PassStart(&pb, b->impuls, fb, b->delka, LimitTailOffset(b->tailOffset));
    const int common = a->delka < b->delka ? a->delka : b->delka;
    int i = 0;
    for (; i < common; i += kBlok) {
        PassStep(&pa, i);
        PassStep(&pb, i);
    }
    for (int j = i; j < a->delka; j += kBlok) {
        PassStep(&pa, j);
    }
    for (int j = i; j < b->delka; j += kBlok) {
        PassStep(&pb, j);
    }
    a->amplituda = PassFinish(&pa, a->impuls, &a->poziceMax, &a->energyIntegral, a->stats,
                              &a->prilisKratkyPulzProIntegraci, &a->tailSum, &a->wholeSum);
    b->amplituda = PassFinish(&pb, b->impuls, &b->poziceMax, &b->energyIntegral, b->stats,
                              &b->prilisKratkyPulzProIntegraci, &b->tailSum, &b->wholeSum);
}

float SmoothAndMeasureBaseline(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                               float* energyIntegral, tStatEnergy* stats,
                               int* prilisKratkyPulzProIntegraci, float* tailSum, float* wholeSum) {
    return SmoothAndMeasureBody(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                                prilisKratkyPulzProIntegraci, tailSum, wholeSum);
}
void SmoothAndMeasureTwoBaseline(tSmoothMeasure* a, tSmoothMeasure* b) {
    SmoothAndMeasureTwoBody(a, b);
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
ORVELIS_TARGET_AVX2 void SmoothAndMeasureTwoAvx2(tSmoothMeasure* a, tSmoothMeasure* b) {
    SmoothAndMeasureTwoBody(a, b);
}
#endif

using tSmoothAndMeasure = float (*)(float* impuls, int delka, std::int64_t tailOffset,
                                    int* poziceMax, float* energyIntegral, tStatEnergy* stats,
                                    int* prilisKratkyPulzProIntegraci, float* tailSum,
                                    float* wholeSum);
const tSmoothAndMeasure smoothAndMeasureVersion = PickVectorVersion<tSmoothAndMeasure>(
    SmoothAndMeasureBaseline, ORVELIS_VECTOR_VERSION(&SmoothAndMeasureAvx2), nullptr);
using tSmoothAndMeasureTwo = void (*)(tSmoothMeasure* a, tSmoothMeasure* b);
const tSmoothAndMeasureTwo smoothAndMeasureTwoVersion = PickVectorVersion<tSmoothAndMeasureTwo>(
    SmoothAndMeasureTwoBaseline, ORVELIS_VECTOR_VERSION(&SmoothAndMeasureTwoAvx2), nullptr);

}  // namespace

float SmoothAndMeasure(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                       float* energyIntegral, tStatEnergy* stats, int* prilisKratkyPulzProIntegraci,
                       float* tailSum, float* wholeSum) {
    return smoothAndMeasureVersion(impuls, delka, tailOffset, poziceMax, energyIntegral, stats,
                                   prilisKratkyPulzProIntegraci, tailSum, wholeSum);
}

void SmoothAndMeasureTwo(tSmoothMeasure* a, tSmoothMeasure* b) {
    smoothAndMeasureTwoVersion(a, b);
}
