// The amplitude search against the plain ascending scan it replaces: the same value, bit for
// bit, and the same position on random and edge-case pulses.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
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

}  // namespace
