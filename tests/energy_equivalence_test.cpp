// The amplitude search against the plain ascending scan it replaces: the same value, bit for
// bit, and the same position on random and edge-case pulses; the integral energy summed
// together with the discrimination sums against the separate sums; and the smoothing and all
// these measures in one pass against the plain loops one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "energy/energy.h"
#include "energy_stats_expect.h"
#include "function/filters.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The scan as first written: a sample is taken only when strictly greater than the maximum so
// far, starting from 0.0 at position 0.
float ReferenceMaximum(const float* impuls, int* max, int delka) {
    float maximum = 0.0f;
    int pozice = 0;
    for (int i = 0; i < delka; ++i) {
        if (impuls[i] > maximum) {
            maximum = impuls[i];
            pozice = i;
        }
    }
    *max = pozice;
    return maximum;
}

// Lengths around the block sizes of the search, and the buffer limits.
const int kLengths[] = {0,  1,  2,  3,  4,  5,  7,   8,   15,   16,   17,   31,  32,
                        33, 47, 48, 63, 64, 65, 127, 999, 1000, 4094, 4095, 4096};

void ExpectSameMaximum(const std::vector<float>& x, int delka, const std::string& what) {
    int refPos = -7;
    int gotPos = -9;
    const float ref = ReferenceMaximum(x.data(), &refPos, delka);
    const float got = MaximumImpulsu(x.data(), &gotPos, delka);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(ref), std::bit_cast<std::uint32_t>(got))
        << what << ", delka " << delka;
    ASSERT_EQ(refPos, gotPos) << what << ", delka " << delka;
}

// Any 32-bit pattern: every NaN, both zeros, subnormals, infinities.
float AnyBits(std::mt19937& rng) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
}

// Values from a small set, so that equal maxima and the special values meet often.
float FewValues(std::mt19937& rng) {
    static const float kValues[] = {-1.0f, -0.0f, 0.0f, 1.0f,  2.0f,   2.0f,   3.5f,
                                    kNaN,  -kNaN, kInf, -kInf, 1e-45f, -1e-45f};
    return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// A smoothed pulse: baseline noise of a few counts, a peak somewhere, exponential tail.
std::vector<float> PulseLike(std::mt19937& rng, int delka) {
    std::vector<float> x(static_cast<std::size_t>(delka > 0 ? delka : 0));
    std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
    std::uniform_int_distribution<int> where(0, delka > 0 ? delka - 1 : 0);
    const int peak = where(rng);
    const float height = std::uniform_real_distribution<float>(0.5f, 3000.0f)(rng);
    for (int i = 0; i < delka; ++i) {
        const float tail = i < peak ? 0.0f : height / (1.0f + 0.05f * static_cast<float>(i - peak));
        x[static_cast<std::size_t>(i)] = tail + noise(rng);
    }
    return x;
}

TEST(MaximumImpulsuEquivalence, RandomBitPatterns) {
    std::mt19937 rng(1);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                v = AnyBits(rng);
            }
            ExpectSameMaximum(x, delka, "bit patterns, trial " + std::to_string(trial));
        }
    }
}

TEST(MaximumImpulsuEquivalence, EqualMaximaAndSpecialValues) {
    std::mt19937 rng(2);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                v = FewValues(rng);
            }
            ExpectSameMaximum(x, delka, "few values, trial " + std::to_string(trial));
        }
    }
}

TEST(MaximumImpulsuEquivalence, PulseShapes) {
    std::mt19937 rng(3);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 100; ++trial) {
            ExpectSameMaximum(PulseLike(rng, delka), delka,
                              "pulse, trial " + std::to_string(trial));
        }
    }
}

// The maximum at every position of a pulse, with an equal value placed after it and a smaller
// one before it: the first of the equal values wins wherever the blocks split the pulse.
TEST(MaximumImpulsuEquivalence, MaximumAtEveryPosition) {
    for (const int delka : {1, 2, 17, 33, 64, 100}) {
        for (int at = 0; at < delka; ++at) {
            std::vector<float> x(static_cast<std::size_t>(delka), 1.0f);
            x[static_cast<std::size_t>(at)] = 7.0f;
            if (at + 1 < delka) {
                x[static_cast<std::size_t>(delka - 1)] = 7.0f;
            }
            if (at > 0) {
                x[0] = 6.5f;
            }
            ExpectSameMaximum(x, delka, "maximum at " + std::to_string(at));
        }
    }
}

TEST(MaximumImpulsuEquivalence, EdgeCases) {
    struct sRow {
        const char* name;
        float fill;
        int at;       // position of the odd sample, -1 for none
        float value;  // the odd sample
    };
    const sRow rows[] = {
        {"all zero", 0.0f, -1, 0.0f},
        {"all negative zero", -0.0f, -1, 0.0f},
        {"all negative", -5.0f, -1, 0.0f},
        {"all NaN", kNaN, -1, 0.0f},
        {"all negative NaN", -kNaN, -1, 0.0f},
        {"all infinity", kInf, -1, 0.0f},
        {"all minus infinity", -kInf, -1, 0.0f},
        {"one subnormal", -1.0f, 40, 1e-45f},
        {"one infinity among NaN", kNaN, 40, kInf},
        {"positive above NaN", kNaN, 77, 3.0f},
        {"largest float", 1.0f, 99, std::numeric_limits<float>::max()},
        {"negative zero among negatives", -2.0f, 5, -0.0f},
        {"last sample only", -1.0f, 4095, 12.0f},
    };
    for (const sRow& row : rows) {
        for (const int delka : kLengths) {
            std::vector<float> x(static_cast<std::size_t>(delka), row.fill);
            if (row.at >= 0 && row.at < delka) {
                x[static_cast<std::size_t>(row.at)] = row.value;
            }
            ExpectSameMaximum(x, delka, row.name);
        }
    }
}

TEST(MaximumImpulsuEquivalence, NegativeLengthsReadNothing) {
    const std::vector<float> x(16, 5.0f);
    for (const int delka : {-1, -16, -17, INT_MIN}) {
        ExpectSameMaximum(x, delka, "negative length");
    }
}

// A not-a-number matches any not-a-number: when two meet in an addition the compiler may order
// the operands either way, in the reference too, and which payload survives is not part of the
// result. Everything else must match bit for bit.
void ExpectSameSum(float ref, float got, const std::string& what) {
    if (std::isnan(ref)) {
        ASSERT_TRUE(std::isnan(got)) << what << ": " << got;
        return;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(ref), std::bit_cast<std::uint32_t>(got))
        << what << ": " << ref << " against " << got;
}

// The combined pass against the integral of EnergyFromIntegral and the two plain ascending
// sums of the discrimination methods: every result bit for bit, the flag and the statistics,
// for windows and tails before, inside, across and past the pulse.
void ExpectSameSums(const std::vector<float>& x, int delka, int poziceMax, std::int64_t tailStart,
                    const std::string& what) {
    tStatEnergy refStats;
    tStatEnergy gotStats;
    EnergyClearStatistics(&refStats, 0);
    EnergyClearStatistics(&gotStats, 0);
    int refFlag = -1;
    int gotFlag = -2;
    const float ref = EnergyFromIntegral(x.data(), delka, poziceMax, &refStats, &refFlag);
    float refTail = 0.0f;
    float refWhole = 0.0f;
    for (int i = 0; i < delka; ++i) {
        refWhole += x[static_cast<std::size_t>(i)];
        if (i >= tailStart) {
            refTail += x[static_cast<std::size_t>(i)];
        }
    }
    float gotTail = 7.0f;
    float gotWhole = 9.0f;
    const float got = EnergyFromIntegralWithTail(x.data(), delka, poziceMax, tailStart, &gotStats,
                                                 &gotFlag, &gotTail, &gotWhole);
    const std::string at = what + ", delka " + std::to_string(delka) + ", max " +
                           std::to_string(poziceMax) + ", tail " + std::to_string(tailStart);
    ExpectSameSum(ref, got, at + ", integral");
    ExpectSameSum(refTail, gotTail, at + ", tail");
    ExpectSameSum(refWhole, gotWhole, at + ", whole");
    ASSERT_EQ(refFlag, gotFlag) << at;
    ExpectSameEnergyStats(refStats, gotStats, at);
}

TEST(EnergyWithTailEquivalence, WindowsAndTailsEverywhere) {
    std::mt19937 rng(5);
    const int positions[] = {INT_MIN, -1000, -1,  0,   1,   34,   35,   36,     200,
                             349,     350,   351, 998, 999, 1000, 4095, INT_MAX};
    const std::int64_t offsets[] = {INT64_MIN, -700, -36, -35, 0,   1,    31,
                                    32,        33,   649, 650, 651, 5000, INT64_MAX};
    for (const int delka : {0, 1, 2, 35, 36, 685, 686, 687, 1000, 4096}) {
        const std::vector<float> pulse = PulseLike(rng, delka);
        std::vector<float> special(static_cast<std::size_t>(delka));
        for (float& v : special) {
            v = FewValues(rng);
        }
        for (const int poziceMax : positions) {
            for (const std::int64_t offset : offsets) {
                // The tail bound relative to the maximum, and absolute: both reach every side.
                const std::int64_t relative = offset == INT64_MIN || offset == INT64_MAX
                                                  ? offset
                                                  : static_cast<std::int64_t>(poziceMax) + offset;
                for (const std::int64_t tailStart : {relative, offset}) {
                    ExpectSameSums(pulse, delka, poziceMax, tailStart, "pulse");
                    ExpectSameSums(special, delka, poziceMax, tailStart, "special values");
                }
            }
        }
    }
}

TEST(EnergyWithTailEquivalence, RandomBitPatternsAtTheMaximum) {
    std::mt19937 rng(6);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                v = AnyBits(rng);
            }
            int poziceMax = 0;
            MaximumImpulsu(x.data(), &poziceMax, delka);
            ExpectSameSums(x, delka, poziceMax, static_cast<std::int64_t>(poziceMax) + 32,
                           "random bits");
        }
    }
}

// The 3-sample mean of every output from the inputs, as one plain loop over the pulse.
std::vector<float> ReferenceSmoothed(const std::vector<float>& x, int n) {
    std::vector<float> y(x);
    if (n < 2) {
        return y;
    }
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const double sum = i == 0       ? static_cast<double>(x[0]) + x[1]
                           : i == n - 1 ? static_cast<double>(x[k - 1]) + x[k]
                                        : static_cast<double>(x[k - 1]) + x[k] + x[k + 1];
        y[k] = static_cast<float>(i == 0 || i == n - 1 ? sum * 0.5 : sum / 3.0);
    }
    return y;
}

// SmoothAndMeasure against the plain loops: the smoothing, the ascending scan for the
// amplitude, EnergyFromIntegral for the window and the two plain ascending sums of the tail
// (from the maximum plus tailOffset) and of the whole pulse; every sample and result bit for
// bit (not-a-number as any not-a-number, as in the sums), the flag and the statistics.
void ExpectSameMeasures(const std::vector<float>& input, int delka, std::int64_t tailOffset,
                        const std::string& what) {
    std::vector<float> ref = ReferenceSmoothed(input, delka);
    int refPos = -3;
    const float refAmplitude = ReferenceMaximum(ref.data(), &refPos, delka);
    tStatEnergy refStats;
    EnergyClearStatistics(&refStats, 0);
    int refFlag = -1;
    const float refIntegral = EnergyFromIntegral(ref.data(), delka, refPos, &refStats, &refFlag);
    const std::int64_t tailStart =
        tailOffset == INT64_MIN || tailOffset == INT64_MAX
            ? tailOffset
            : (tailOffset > 0 && refPos > INT64_MAX - tailOffset ? INT64_MAX : refPos + tailOffset);
    float refTail = 0.0f;
    float refWhole = 0.0f;
    for (int i = 0; i < delka; ++i) {
        refWhole += ref[static_cast<std::size_t>(i)];
        if (i >= tailStart) {
            refTail += ref[static_cast<std::size_t>(i)];
        }
    }

    std::vector<float> got(input);
    int gotPos = -4;
    float gotIntegral = 5.0f;
    tStatEnergy gotStats;
    EnergyClearStatistics(&gotStats, 0);
    int gotFlag = -2;
    float gotTail = 7.0f;
    float gotWhole = 9.0f;
    const float gotAmplitude =
        SmoothAndMeasure(got.data(), delka, tailOffset, &gotPos, &gotIntegral, &gotStats, &gotFlag,
                         &gotTail, &gotWhole);
    const std::string at =
        what + ", delka " + std::to_string(delka) + ", tail offset " + std::to_string(tailOffset);
    for (std::size_t i = 0; i < ref.size(); ++i) {
        ExpectSameSum(ref[i], got[i], at + ", smoothed sample " + std::to_string(i));
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(refAmplitude),
              std::bit_cast<std::uint32_t>(gotAmplitude))
        << at;
    ASSERT_EQ(refPos, gotPos) << at;
    ExpectSameSum(refIntegral, gotIntegral, at + ", integral");
    ExpectSameSum(refTail, gotTail, at + ", tail");
    ExpectSameSum(refWhole, gotWhole, at + ", whole");
    ASSERT_EQ(refFlag, gotFlag) << at;
    ExpectSameEnergyStats(refStats, gotStats, at);
}

// Lengths around the blocks of the combined pass and the shortest pulse it takes, and the
// tail offsets of both methods and beyond either end.
const int kMeasureLengths[] = {0,  1,  2,  3,  17,  63,  64,  65,  79,  80,   81,   95,
                               96, 97, 98, 99, 100, 128, 686, 700, 999, 1000, 4095, 4096};
const std::int64_t kTailOffsets[] = {INT64_MIN, -5000, -700, -36, -1,  0,    1,        31,
                                     32,        33,    649,  650, 700, 5000, INT64_MAX};

TEST(SmoothAndMeasureEquivalence, PulsesWithTheMaximumEverywhere) {
    std::mt19937 rng(7);
    for (const int delka : kMeasureLengths) {
        for (int trial = 0; trial < 6; ++trial) {
            const std::vector<float> pulse = PulseLike(rng, delka);
            for (const std::int64_t offset : kTailOffsets) {
                ExpectSameMeasures(pulse, delka, offset, "pulse");
            }
        }
    }
}

// A larger pulse after the first, at every distance: the maximum moves after the window and
// tail sums have started, before and after they have gone past it, and near the end.
TEST(SmoothAndMeasureEquivalence, MaximumMovingLate) {
    std::mt19937 rng(8);
    for (const int delka : {100, 700, 1000}) {
        for (int second = 0; second < delka; second += 7) {
            std::vector<float> x = PulseLike(rng, delka);
            const float top = *std::max_element(x.begin(), x.end());
            x[static_cast<std::size_t>(second)] = top + 10.0f;
            if (second + 1 < delka) {
                x[static_cast<std::size_t>(second + 1)] = top + 10.0f;  // two equal samples
            }
            for (const std::int64_t offset : {-36, 32, 650}) {
                ExpectSameMeasures(x, delka, offset, "second pulse at " + std::to_string(second));
            }
        }
    }
}

TEST(SmoothAndMeasureEquivalence, SpecialValuesAndRandomBits) {
    std::mt19937 rng(9);
    for (const int delka : kMeasureLengths) {
        for (int trial = 0; trial < 8; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                v = trial % 2 == 0 ? FewValues(rng) : AnyBits(rng);
            }
            for (const std::int64_t offset :
                 {INT64_MIN, std::int64_t{0}, std::int64_t{32}, std::int64_t{650}}) {
                ExpectSameMeasures(x, delka, offset, "special values");
            }
        }
    }
}

// Sums whose smoothed value lies exactly halfway between two floats, and flat pulses whose
// maximum is their first sample.
TEST(SmoothAndMeasureEquivalence, TiesAndFlatPulses) {
    std::mt19937 rng(10);
    for (const int delka : {64, 100, 1000}) {
        std::vector<float> ties(static_cast<std::size_t>(delka));
        for (std::size_t i = 0; i < ties.size(); ++i) {
            // 3k + 1.5 over three samples: the mean k + 0.5 is a midpoint for k near 2^23.
            const float k = static_cast<float>(8388608 + 4 * static_cast<int>(rng() % 1000));
            ties[i] = i % 3 == 0 ? 3.0f * k : (i % 3 == 1 ? 1.5f : 0.0f);
        }
        std::vector<float> flat(static_cast<std::size_t>(delka), 5.0f);
        std::vector<float> zeros(static_cast<std::size_t>(delka), 0.0f);
        for (const std::int64_t offset : {0, 32}) {
            ExpectSameMeasures(ties, delka, offset, "ties");
            ExpectSameMeasures(flat, delka, offset, "flat");
            ExpectSameMeasures(zeros, delka, offset, "zeros");
        }
    }
}

}  // namespace
