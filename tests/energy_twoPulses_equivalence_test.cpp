// SmoothAndMeasureTwo against two calls of SmoothAndMeasure, one for each pulse: every smoothed
// sample, the amplitude, its position, the integral, the flag, both sums and the statistics,
// bit for bit, on pairs of pulses of equal and of different lengths, with the maximum near
// either end, moving late, among not-a-numbers and infinities, and pulses too short or too
// long for the combined pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "energy/energy.h"
#include "energy_stats_expect.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kBuffer = 4096;

enum eShape { kPulse, kPeakAtStart, kPeakAtEnd, kLatePeak, kSpecial, kRandomBits, kFlat };

const char* const kShapeNames[] = {"pulse",          "peak at start", "peak at end", "late peak",
                                   "special values", "random bits",   "flat"};

// A pulse of the shape asked for: baseline noise with a peak and an exponential tail, and the
// variants that steer the combined pass to its rarer paths.
std::vector<float> MakePulse(std::mt19937& rng, eShape shape, int delka) {
    std::vector<float> x(static_cast<std::size_t>(delka > kBuffer ? delka : kBuffer), 0.0f);
    if (delka <= 0) {
        return x;
    }
    std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
    int peak = static_cast<int>(rng() % static_cast<unsigned>(delka));
    if (shape == kPeakAtStart) {
        peak = static_cast<int>(rng() % 3);
    } else if (shape == kPeakAtEnd) {
        peak = delka - 1 - static_cast<int>(rng() % 3);
    }
    peak = peak < delka ? peak : delka - 1;
    const float height = std::uniform_real_distribution<float>(0.5f, 3000.0f)(rng);
    for (int i = 0; i < delka; ++i) {
        const float tail = i < peak ? 0.0f : height / (1.0f + 0.02f * static_cast<float>(i - peak));
        x[static_cast<std::size_t>(i)] = tail + noise(rng);
    }
    if (shape == kLatePeak) {
        // A second, larger peak after the sums of the first have started.
        const int late = peak + 48 + static_cast<int>(rng() % 200);
        if (late < delka) {
            x[static_cast<std::size_t>(late)] = height + 50.0f;
        }
    } else if (shape == kSpecial || shape == kRandomBits) {
        static const float kValues[] = {kNaN, -kNaN, kInf, -kInf, -0.0f, 1e-45f, 3.0e38f};
        for (int i = 0; i < delka; ++i) {
            if (shape == kRandomBits) {
                x[static_cast<std::size_t>(i)] =
                    std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
            } else if (rng() % 16 == 0) {
                x[static_cast<std::size_t>(i)] =
                    kValues[rng() % (sizeof kValues / sizeof kValues[0])];
            }
        }
    } else if (shape == kFlat) {
        for (int i = 0; i < delka; ++i) {
            x[static_cast<std::size_t>(i)] = 5.0f;
        }
    }
    return x;
}

struct sMeasured {
    std::vector<float> samples;
    float amplituda;
    int poziceMax;
    float energyIntegral;
    int flag;
    float tailSum;
    float wholeSum;
    tStatEnergy stats;
};

sMeasured Alone(const std::vector<float>& input, int delka, std::int64_t tailOffset) {
    sMeasured m{input, 1.0f, -5, 2.0f, -6, 3.0f, 4.0f, {}};
    EnergyClearStatistics(&m.stats, 0);
    m.amplituda = SmoothAndMeasure(m.samples.data(), delka, tailOffset, &m.poziceMax,
                                   &m.energyIntegral, &m.stats, &m.flag, &m.tailSum, &m.wholeSum);
    return m;
}

std::uint32_t Bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// Bit for bit, except that a not-a-number may come as any not-a-number: the compiler may take
// the operands of an addition in either order, and the sign and payload of a not-a-number
// follow the operand it comes from.
void ExpectSameValue(float alone, float two, const std::string& at) {
    if (std::isnan(alone)) {
        ASSERT_TRUE(std::isnan(two)) << at;
        return;
    }
    ASSERT_EQ(Bits(alone), Bits(two)) << at;
}

void ExpectSame(const sMeasured& alone, const std::vector<float>& samples,
                const tSmoothMeasure& two, const tStatEnergy& stats, const std::string& at) {
    ASSERT_EQ(alone.samples.size(), samples.size()) << at;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ExpectSameValue(alone.samples[i], samples[i],
                        at + ", smoothed sample " + std::to_string(i));
    }
    ASSERT_EQ(Bits(alone.amplituda), Bits(two.amplituda)) << at;
    ASSERT_EQ(alone.poziceMax, two.poziceMax) << at;
    ExpectSameValue(alone.energyIntegral, two.energyIntegral, at + ", energyIntegral");
    ASSERT_EQ(alone.flag, two.prilisKratkyPulzProIntegraci) << at;
    ExpectSameValue(alone.tailSum, two.tailSum, at + ", tailSum");
    ExpectSameValue(alone.wholeSum, two.wholeSum, at + ", wholeSum");
    ExpectSameEnergyStats(alone.stats, stats, at);
}

// Measures the pair both ways and compares; each pulse with its own statistics.
void ExpectPairAsAlone(const std::vector<float>& a, int delkaA, std::int64_t offsetA,
                       const std::vector<float>& b, int delkaB, std::int64_t offsetB,
                       const std::string& what) {
    const sMeasured aloneA = Alone(a, delkaA, offsetA);
    const sMeasured aloneB = Alone(b, delkaB, offsetB);
    std::vector<float> sa(a);
    std::vector<float> sb(b);
    tStatEnergy statsA;
    tStatEnergy statsB;
    EnergyClearStatistics(&statsA, 0);
    EnergyClearStatistics(&statsB, 0);
    tSmoothMeasure ma{sa.data(), delkaA, offsetA, &statsA, 7.0f, -1, 8.0f, -2, 9.0f, 10.0f};
    tSmoothMeasure mb{sb.data(), delkaB, offsetB, &statsB, 7.0f, -1, 8.0f, -2, 9.0f, 10.0f};
    SmoothAndMeasureTwo(&ma, &mb);
    const std::string at = what + ", lengths " + std::to_string(delkaA) + " and " +
                           std::to_string(delkaB) + ", offsets " + std::to_string(offsetA) +
                           " and " + std::to_string(offsetB);
    ExpectSame(aloneA, sa, ma, statsA, at + ", first");
    ExpectSame(aloneB, sb, mb, statsB, at + ", second");
}

// Equal lengths, lengths a block apart or more, the ends of the combined pass (64 and 4096)
// and lengths outside it, in either order.
const struct {
    int a;
    int b;
} kLengthPairs[] = {{999, 999},  {64, 64},    {4096, 4096}, {1000, 999}, {999, 1000},
                    {64, 4096},  {4096, 64},  {65, 80},     {97, 95},    {700, 686},
                    {128, 2000}, {2000, 128}, {63, 999},    {999, 63},   {0, 999},
                    {999, 1},    {3, 17},     {4097, 999},  {999, 5000}, {-1, 100}};
const std::int64_t kOffsets[] = {INT64_MIN, -700, -36, 0, 32, 650, 5000, INT64_MAX};

TEST(SmoothAndMeasureTwoEquivalence, PairsOfEveryShapeAndLength) {
    std::mt19937 rng(21);
    for (const auto& lengths : kLengthPairs) {
        for (int sa = kPulse; sa <= kFlat; ++sa) {
            for (int sb = kPulse; sb <= kFlat; sb += 2) {
                const auto shapeA = static_cast<eShape>(sa);
                const auto shapeB = static_cast<eShape>((sa + sb) % (kFlat + 1));
                const std::vector<float> a = MakePulse(rng, shapeA, lengths.a);
                const std::vector<float> b = MakePulse(rng, shapeB, lengths.b);
                const std::int64_t offsetA =
                    kOffsets[rng() % (sizeof kOffsets / sizeof kOffsets[0])];
                const std::int64_t offsetB =
                    kOffsets[rng() % (sizeof kOffsets / sizeof kOffsets[0])];
                ExpectPairAsAlone(
                    a, lengths.a, offsetA, b, lengths.b, offsetB,
                    std::string(kShapeNames[shapeA]) + " with " + kShapeNames[shapeB]);
            }
        }
    }
}

// The maximum of one pulse at every position, the other pulse alike: the sums of either start,
// restart and are recounted at the end independently of the other's.
TEST(SmoothAndMeasureTwoEquivalence, MaximaEverywhere) {
    std::mt19937 rng(22);
    for (const int delka : {100, 999}) {
        for (int at = 0; at < delka; at += 5) {
            std::vector<float> a = MakePulse(rng, kPulse, delka);
            std::vector<float> b = MakePulse(rng, kPulse, delka + 16);
            a[static_cast<std::size_t>(at)] = 4000.0f;
            b[static_cast<std::size_t>(delka - 1 - at)] = 4000.0f;
            for (const std::int64_t offset : {-36, 32, 650}) {
                ExpectPairAsAlone(a, delka, offset, b, delka + 16, offset,
                                  "maxima at " + std::to_string(at));
            }
        }
    }
}

// Both pulses reporting into one statistics record, as the analysis of a pair never does but
// the function allows: the same counts as the two calls in turn.
TEST(SmoothAndMeasureTwoEquivalence, SharedStatistics) {
    std::mt19937 rng(23);
    const std::vector<float> a = MakePulse(rng, kPeakAtEnd, 999);
    const std::vector<float> b = MakePulse(rng, kPeakAtStart, 500);
    tStatEnergy alone;
    EnergyClearStatistics(&alone, 0);
    std::vector<float> x(a);
    std::vector<float> y(b);
    int pos = 0;
    int flag = 0;
    float e = 0.0f;
    float t = 0.0f;
    float w = 0.0f;
    SmoothAndMeasure(x.data(), 999, 32, &pos, &e, &alone, &flag, &t, &w);
    SmoothAndMeasure(y.data(), 500, 32, &pos, &e, &alone, &flag, &t, &w);
    tStatEnergy shared;
    EnergyClearStatistics(&shared, 0);
    std::vector<float> sa(a);
    std::vector<float> sb(b);
    tSmoothMeasure ma{sa.data(), 999, 32, &shared};
    tSmoothMeasure mb{sb.data(), 500, 32, &shared};
    SmoothAndMeasureTwo(&ma, &mb);
    ExpectSameEnergyStats(alone, shared, "shared");
}

}  // namespace
