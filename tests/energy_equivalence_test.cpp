// The amplitude search against the plain ascending scan it replaces: the same value, bit for
// bit, and the same position on random and edge-case pulses; and the integral energy summed
// together with the discrimination sums against the separate sums.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "energy/energy.h"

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
    for (const auto half : {&tStatEnergy::actual, &tStatEnergy::total}) {
        const tStatEnergyItem& r = refStats.*half;
        const tStatEnergyItem& g = gotStats.*half;
        ASSERT_EQ(r.minPulseLength, g.minPulseLength) << at;
        ASSERT_EQ(r.sumPulseLength, g.sumPulseLength) << at;
        ASSERT_EQ(r.sumPulseLengthPow2, g.sumPulseLengthPow2) << at;
        ASSERT_EQ(r.countPulses, g.countPulses) << at;
        ASSERT_EQ(r.numToShortPulsesAtBegining, g.numToShortPulsesAtBegining) << at;
        ASSERT_EQ(r.numToShortPulsesAtEnding, g.numToShortPulsesAtEnding) << at;
        ASSERT_EQ(r.numSaturatedIntegrals, g.numSaturatedIntegrals) << at;
    }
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

}  // namespace
