// The discrimination methods against the single loop with an index test per sample that they
// replace: the same parameter, bit for bit, for every tail position on random and edge-case
// pulses. The 3-sample smoothing against the plain loop over the inputs, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "function/discrimination.h"
#include "function/filters.h"

namespace {

// Compares the discrimination methods and the 3-sample smoothing with plain reference versions
// written out here. The discrimination tests build pulses of many lengths, pick tail positions
// with MaxPositions and pass each combination to ExpectSameMethods, which runs both methods
// against their references. The smoothing test compares whole buffers with ReferencePrumer3. The
// generators have fixed seeds, so a failure comes back on the next run, and the label built for
// each case tells which one it was.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Float sums depend on the order of addition, so the samples are added strictly from first to
// last. For delka of zero or less the loop does not run and 0 / 0 gives a not-a-number.
float ReferenceTailRatio(const float* impuls, int delka, std::int64_t tailStart) {
    float int1 = 0.0f;
    float int2 = 0.0f;
    for (int i = 0; i < delka; ++i) {
        int2 += impuls[i];
        if (i >= tailStart) {
            int1 += impuls[i];
        }
    }
    return int1 / int2;
}

float ReferenceIntegraceDyn(const float* impuls, int max, int delka) {
    // Widened before adding, since INT_MAX + 32 overflows an int.
    const float sep = ReferenceTailRatio(impuls, delka, static_cast<std::int64_t>(max) + 32);
    // A not-a-number fails this comparison and is therefore passed on, while negative infinity
    // becomes 0.
    if (sep < 0.0f) {
        return 0.0f;
    }
    return (sep + sep) * 4096.0f;
}

float ReferenceWBO(const float* impuls, int max, int delka, int param) {
    const float sep = ReferenceTailRatio(
        impuls, delka, static_cast<std::int64_t>(max) + static_cast<std::int64_t>(param));
    if (sep < 0.0f) {
        return 0.0f;
    }
    return sep * 4096.0f;
}

// A not-a-number matches any not-a-number: when two meet in an addition the compiler may order
// the operands either way, in the reference too, and which payload survives is not part of the
// result. Everything else must match bit for bit.
void ExpectSame(float ref, float got, const std::string& what) {
    if (std::isnan(ref)) {
        ASSERT_TRUE(std::isnan(got)) << what << ": " << got;
        return;
    }
    // Comparing bits also tells -0.0 from 0.0, which an ordinary comparison treats as equal. A
    // not-a-number against an ordinary reference fails here too.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(ref), std::bit_cast<std::uint32_t>(got))
        << what << ": " << ref << " against " << got;
}

void ExpectSameMethods(const std::vector<float>& x, int delka, int max, const std::string& what) {
    const std::string where =
        what + ", delka " + std::to_string(delka) + ", max " + std::to_string(max);
    ExpectSame(ReferenceIntegraceDyn(x.data(), max, delka),
               Metoda_integraceDyn(x.data(), max, delka), where + ", integraceDyn");
    // 32 gives the same tail as the other method, -40 can start it before the pulse, and the two
    // extremes push it past either end whatever max is.
    for (const int param : {0, 1, 31, 32, -40, 500, INT_MAX, INT_MIN}) {
        ExpectSame(ReferenceWBO(x.data(), max, delka, param),
                   Metoda_WBO(x.data(), max, delka, param),
                   where + ", WBO param " + std::to_string(param));
    }
}

const int kLengths[] = {0, 1, 2, 3, 4, 31, 32, 33, 64, 999, 1000, 4095, 4096};
constexpr int kBuffer = 4096;  // samples in a pulse buffer

// Tail starts before, at and after each end of the pulse, plus the extremes of int.
std::vector<int> MaxPositions(int delka, std::mt19937& rng) {
    // With the fixed offset of 32, delka - 33 leaves one sample in the tail and delka - 32 leaves
    // none.
    std::vector<int> at = {INT_MIN,    -100,      -33,   -32,        -31,
                           -1,         0,         1,     delka - 33, delka - 32,
                           delka - 31, delka - 1, delka, delka + 5,  INT_MAX};
    for (int k = 0; k < 6; ++k) {
        // The + 1 lets delka itself be drawn and avoids a division by zero for an empty pulse.
        at.push_back(static_cast<int>(rng() % static_cast<unsigned>(delka + 1)));
    }
    return at;
}

TEST(DiscriminationEquivalence, PulseShapes) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            // A peak equal to delka lies past the last sample, which leaves a pulse of pure noise.
            const int peak = static_cast<int>(rng() % static_cast<unsigned>(delka + 1));
            for (int i = 0; i < delka; ++i) {
                const float t = static_cast<float>(i - peak);
                x[static_cast<std::size_t>(i)] =
                    (t < 0.0f ? 0.0f : 2500.0f * std::exp(-t / 60.0f)) + noise(rng);
            }
            for (const int max : MaxPositions(delka, rng)) {
                ExpectSameMethods(x, delka, max, "pulse, trial " + std::to_string(trial));
            }
        }
    }
}

TEST(DiscriminationEquivalence, RandomBitPatterns) {
    std::mt19937 rng(32);
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                // Arbitrary bits also produce denormals, infinities, not-a-numbers and huge values
                // of either sign.
                v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
            }
            for (const int max : MaxPositions(delka, rng)) {
                ExpectSameMethods(x, delka, max, "bits, trial " + std::to_string(trial));
            }
        }
    }
}

TEST(DiscriminationEquivalence, SpecialValues) {
    std::mt19937 rng(33);
    // Chosen to meet inside a sum: two 3e38 overflow to infinity, and opposite infinities give a
    // not-a-number.
    const float kValues[] = {0.0f, -0.0f, 1.0f, -1.0f, kNaN, kInf, -kInf, 1e-45f, 3e38f, -3e38f};
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<float> x(static_cast<std::size_t>(delka));
            for (float& v : x) {
                v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
            }
            for (const int max : MaxPositions(delka, rng)) {
                ExpectSameMethods(x, delka, max, "specials, trial " + std::to_string(trial));
            }
        }
    }
}

TEST(DiscriminationEquivalence, NegativeLengthsReadNothing) {
    const std::vector<float> x(64, 2.0f);
    // Both sides have to give a not-a-number here, whatever the tail position.
    for (const int delka : {-1, -64, INT_MIN}) {
        for (const int max : {INT_MIN, -10, 0, 10, INT_MAX}) {
            ExpectSameMethods(x, delka, max, "negative length");
        }
    }
}

// The 3-sample mean of every output, from the inputs, as one plain loop over the pulse.
std::vector<float> ReferencePrumer3(const std::vector<float>& x, int n) {
    // Starts as a copy, so samples from n on keep their input values and can be compared as well.
    std::vector<float> y(x);
    for (int i = 0; i < n; ++i) {
        // Neighbours are read from x and not from y, so an already smoothed sample never enters
        // the next mean.
        const double left = i > 0 ? static_cast<double>(x[static_cast<std::size_t>(i - 1)]) : 0.0;
        const double right =
            i < n - 1 ? static_cast<double>(x[static_cast<std::size_t>(i + 1)]) : 0.0;
        // The ends average two samples and the inner ones three: 3, 6, 9 becomes 4.5, 6, 7.5.
        // Adding in double keeps two samples of 3e38 from overflowing before the division.
        const double sum = i == 0       ? static_cast<double>(x[0]) + right
                           : i == n - 1 ? left + static_cast<double>(x[static_cast<std::size_t>(i)])
                                        : left + x[static_cast<std::size_t>(i)] + right;
        y[static_cast<std::size_t>(i)] =
            static_cast<float>(i == 0 || i == n - 1 ? sum * 0.5 : sum / 3.0);
    }
    return y;
}

TEST(SmoothingEquivalence, RandomAndSpecialSamples) {
    std::mt19937 rng(34);
    const float kValues[] = {0.0f, -0.0f, 1.0f, -1.0f, kNaN, kInf, -kInf, 1e-45f, 3e38f, -3e38f};
    // Starts at 2, the shortest pulse in which both end samples have a neighbour.
    for (const int delka : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 999, 4095, 4096}) {
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<float> x(kBuffer);
            for (float& v : x) {
                // The trials take turns between special values, random bits and whole numbers from
                // -4096 to 4095.
                v = trial % 3 == 0   ? kValues[rng() % (sizeof kValues / sizeof kValues[0])]
                    : trial % 3 == 1 ? std::bit_cast<float>(static_cast<std::uint32_t>(rng()))
                                     : static_cast<float>(rng() % 8192) - 4096.0f;
            }
            // Has to be computed first, because Filtr_prumer3 overwrites its input.
            const std::vector<float> expected = ReferencePrumer3(x, delka);
            Filtr_prumer3(x.data(), delka);
            const std::string what =
                "delka " + std::to_string(delka) + ", trial " + std::to_string(trial);
            // Runs over the whole buffer and not just delka samples, so a write past the pulse is
            // found.
            for (int i = 0; i < kBuffer; ++i) {
                ExpectSame(expected[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)],
                           what + ", sample " + std::to_string(i));
            }
        }
    }
}

}  // namespace
