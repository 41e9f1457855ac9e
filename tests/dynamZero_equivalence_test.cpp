// The baseline removal against the plain loop: the same samples and bin, bit for bit.
// The baseline summary against the plain loops it replaces (sums over every bin in 128 bits,
// one area test per bin, one formatting call per piece): the same text and the same length on
// sparse, dense, huge and degenerate histograms, with and without the header, for every room.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dynamZero/dynamZero.h"
#include "format/format.h"

namespace {

constexpr int kBins = 4096;

// Turns a border into a bin number: 100.9 becomes 100, -12.5 becomes 0 and 4200.0 becomes 4095.
// The negated test also sends not-a-number to 0, and the limits come before the cast, which is
// undefined for values out of range.
int ReferenceBorder(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value > 4095.0) {
        return 4095;
    }
    return static_cast<int>(value);
}

// The plain printer that DynamZeroPrintStatistics is measured against. It sums the histogram,
// places five borders around the mean, counts the pulses between them and appends the text piece
// by piece. The floating-point steps decide the printed digits, so changing their order or
// precision here changes what the test demands.
int ReferencePrint(char* s, std::size_t room, int printHeader, const std::uint32_t* histogram,
                   const char* text) {
    const char* dashLine =
        "-------------------------------------------------------------------------\n";
    int charNum = 0;
    // The difference is unsigned, so `charNum` must not pass `room`, or the remaining space would
    // wrap to a huge number.
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };

    std::int64_t count = 0;
    std::int64_t sum = 0;
    // With 4096 full 32-bit bins the sum of squares reaches about 9.8e19, beyond 64 bits. A single
    // product stays below 2^56 and the plain sum below 2^56 too, so 64 bits do for those.
    unsigned __int128 pow2sum = 0;
    for (int i = 0; i < kBins; ++i) {
        const std::int64_t h = histogram[i];
        count += h;
        sum += static_cast<std::int64_t>(i) * h;
        pow2sum += static_cast<unsigned __int128>(static_cast<std::int64_t>(i) * i * h);
    }

    // The header goes out before the test for data, so an empty histogram still gets one when it
    // is asked for.
    if (printHeader != 0) {
        charNum +=
            AppendF(s + charNum, rest(), "%s",
                    "dynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n");
        charNum += AppendF(s + charNum, rest(), "%s", dashLine);
    }
    // The sum is also 0 when the pulses all lie in bin 0, so 12345 counts there print as "no data"
    // too.
    if (sum == 0 || count == 0) {
        charNum += AppendF(s + charNum, rest(), "%s", "no data to print statistics\n");
        return charNum;
    }

    // For 1000 counts in bin 100 the mean is 100 and the variance 10000 - 10000 = 0, which puts
    // the first five borders on bin 100. Rounding can push such a variance slightly below zero,
    // and its square root would be not-a-number.
    const double mean = static_cast<double>(sum) / static_cast<double>(count);
    double variance = static_cast<double>(pow2sum) / static_cast<double>(count) - mean * mean;
    if (variance < 0.0) {
        variance = 0.0;
    }
    const double std = std::sqrt(variance);

    // The borders do not decrease, because std is not negative. The last one is the top bin, so
    // the search below always finds an area for a bin.
    int borders[6];
    borders[0] = ReferenceBorder(mean - 9.0 * std);
    borders[1] = ReferenceBorder(mean - 3.0 * std);
    borders[2] = ReferenceBorder(mean);
    borders[3] = ReferenceBorder(mean + 3.0 * std);
    borders[4] = ReferenceBorder(mean + 9.0 * std);
    borders[5] = 4095;

    std::int64_t countInArea[6] = {0, 0, 0, 0, 0, 0};
    int area = 0;
    for (int j = 0; j < kBins; ++j) {
        // A border belongs to the area it closes. A loop is needed, not a single step, because
        // borders can coincide: with the first five on bin 100, bin 101 has to move from area 0
        // straight to area 5, leaving areas 1 to 4 empty.
        while (j > borders[area]) {
            ++area;
        }
        countInArea[area] += histogram[j];
    }

    float percentInAreas[6];
    for (int k = 0; k < 6; ++k) {
        // Both counts become float before the division, and the factor 100 comes last. Computing
        // in double, or multiplying first, could change the rounding of the one printed decimal.
        percentInAreas[k] = static_cast<float>(countInArea[k]) / static_cast<float>(count) * 100.0f;
    }

    charNum += AppendF(s + charNum, rest(), "%s", "    |0|");
    for (int k = 0; k < 6; ++k) {
        charNum += AppendF(s + charNum, rest(), "     |%4d|", borders[k]);
    }
    charNum += AppendF(s + charNum, rest(), "\n%3s   ", text);
    for (int k = 0; k < 6; ++k) {
        charNum += AppendF(s + charNum, rest(), "|%4.1f%%|    ", percentInAreas[k]);
    }
    charNum += AppendF(s + charNum, rest(), "\n%s", dashLine);
    return charNum;
}

// Both printers into buffers of `room` bytes inside a larger poisoned area: the same result,
// the same bytes, nothing written past the room.
void ExpectSamePrint(const std::vector<std::uint32_t>& h, std::size_t room, int printHeader,
                     const std::string& what) {
    char ref[1024];
    char got[1024];
    // Both areas get the same fill, so comparing them whole also covers the bytes past `room`: a
    // stray write by one printer differs from the '#' in the other.
    std::memset(ref, '#', sizeof ref);
    std::memset(got, '#', sizeof got);
    const int refN = ReferencePrint(ref, room, printHeader, h.data(), "CH2");
    const int gotN = DynamZeroPrintStatistics(got, room, printHeader, h.data(), "CH2");
    // A failed ASSERT leaves just this helper, and the caller goes on with its next room or
    // histogram.
    ASSERT_EQ(refN, gotN) << what << ", room " << room;
    ASSERT_EQ(std::memcmp(ref, got, sizeof ref), 0)
        << what << ", room " << room << "\nreference:\n"
        << std::string(ref, static_cast<std::size_t>(refN)) << "\nnew:\n"
        << std::string(got, static_cast<std::size_t>(gotN));
}

// 600 bytes hold the complete text, with and without the header. The smaller rooms run from 0 to
// 413 in steps of 7, so the cut falls in turn in the header, the borders, the percentages and the
// closing dashes, and at the top the text fits again.
void ExpectSameAllRooms(const std::vector<std::uint32_t>& h, const std::string& what) {
    for (const int printHeader : {0, 1}) {
        ExpectSamePrint(h, 600, printHeader, what);
    }
    for (std::size_t room = 0; room < 420; room += 7) {
        ExpectSamePrint(h, room, 1, what);
    }
}

std::vector<std::uint32_t> Empty() {
    return std::vector<std::uint32_t>(kBins, 0u);
}

TEST(DynamZeroPrintEquivalence, SparseBaselines) {
    std::mt19937 rng(41);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::uint32_t> h = Empty();
        const int centre = static_cast<int>(rng() % kBins);
        const int pulses = 1 + static_cast<int>(rng() % 5000);
        std::normal_distribution<double> spread(centre, 1.0 + static_cast<double>(rng() % 40));
        for (int k = 0; k < pulses; ++k) {
            const double b = spread(rng);
            // The spread can reach past either end when the centre is near it, so the value is
            // held within 0 to 4095 before it is used as an index. Such pulses pile up in the
            // first or last bin.
            ++h[static_cast<std::size_t>(b < 0.0 ? 0 : (b > 4095.0 ? 4095 : static_cast<int>(b)))];
        }
        ExpectSameAllRooms(h, "sparse, trial " + std::to_string(trial));
    }
}

TEST(DynamZeroPrintEquivalence, DenseRandomCounts) {
    std::mt19937 rng(42);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<std::uint32_t> h = Empty();
        // The trials take turns between counts over the full 32 bits, counts from 0 to 1000 and
        // counts from 0 to 3, which leave many bins empty.
        const std::uint32_t scale = trial % 3 == 0 ? 0xffffffffu : (trial % 3 == 1 ? 1000u : 3u);
        for (std::uint32_t& v : h) {
            // The full range is handled apart because `scale` + 1 would wrap to 0 there, and the
            // remainder would divide by zero.
            v = scale == 0xffffffffu ? static_cast<std::uint32_t>(rng())
                                     : static_cast<std::uint32_t>(rng()) % (scale + 1);
        }
        ExpectSameAllRooms(h, "dense, trial " + std::to_string(trial));
    }
}

TEST(DynamZeroPrintEquivalence, EdgeHistograms) {
    struct sRow {
        const char* name;
        std::vector<std::pair<int, std::uint32_t>> bins;
        bool fillAll;
        std::uint32_t fill;
    };
    // Rows for the corners of the arithmetic. "bins 0 and 1" has mean 0.5 and std 0.5, so the
    // borders are 0, 0, 0, 2, 5: bin 0 falls in area 0 and bin 1 in area 3, with 50% each. "every
    // bin full" takes the sum of squares beyond 64 bits. The last row puts counts on both sides of
    // multiples of 64.
    const sRow rows[] = {
        {"empty", {}, false, 0},
        {"only bin 0", {{0, 12345}}, false, 0},
        {"only bin 4095", {{4095, 1}}, false, 0},
        {"bins 0 and 4095", {{0, 7}, {4095, 7}}, false, 0},
        {"bins 0 and 1", {{0, 5}, {1, 5}}, false, 0},
        {"1000 in bin 100", {{100, 1000}}, false, 0},
        {"full counts at the top", {{4095, 0xffffffffu}, {4094, 0xffffffffu}}, false, 0},
        {"every bin full", {}, true, 0xffffffffu},
        {"every bin one", {}, true, 1},
        {"block edges", {{63, 9}, {64, 9}, {127, 2}, {128, 2}, {4032, 5}}, false, 0},
    };
    for (const sRow& row : rows) {
        std::vector<std::uint32_t> h(kBins, row.fillAll ? row.fill : 0u);
        for (const auto& [bin, count] : row.bins) {
            // The listed bins replace the fill value instead of adding to it.
            h[static_cast<std::size_t>(bin)] = count;
        }
        ExpectSameAllRooms(h, row.name);
    }
}

// Two narrow peaks far apart put the borders inside blocks, on block edges and across many
// whole blocks.
TEST(DynamZeroPrintEquivalence, BordersAnywhere) {
    std::mt19937 rng(43);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<std::uint32_t> h = Empty();
        for (int peak = 0; peak < 2; ++peak) {
            const int at = static_cast<int>(rng() % kBins);
            // Adds instead of assigning, since both peaks may fall on the same bin. Equal peaks at
            // 1000 and 3000 would give mean 2000 and std 1000, hence the borders 0, 0, 2000, 4095,
            // 4095; unequal counts move them to other places.
            h[static_cast<std::size_t>(at)] += 1 + static_cast<std::uint32_t>(rng() % 100000);
        }
        ExpectSamePrint(h, 600, trial % 2, "two peaks, trial " + std::to_string(trial));
    }
}

// DynamZeroRemove of the 4096-sample buffer *x against the plain loops: the window summed in
// ascending order, every sample of the pulse (at most the buffer) less the baseline, the bin
// clamped to 0..4095; every sample compared bit for bit (any NaN for a NaN).
void ExpectPlainRemove(std::vector<float>* x, int delka, const std::string& what) {
    // The copy has to be made before DynamZeroRemove runs, because that function corrects the
    // samples in place. The expected values are formed from the untouched samples for the same
    // reason.
    std::vector<float> expected(*x);
    float suma = 0.0f;
    for (int i = 5; i < 20; ++i) {
        suma += (*x)[static_cast<std::size_t>(i)];
    }
    const float nula = suma / 15.0f;
    for (int i = 0; i < delka && i < 4096; ++i) {
        expected[static_cast<std::size_t>(i)] = (*x)[static_cast<std::size_t>(i)] - nula;
    }
    // The negated comparison puts not-a-number in bin 0, and the upper limit is tested before the
    // cast, which is undefined for larger values. A baseline of 99.9 gives bin 99.
    const int bin = !(nula > 0.0f) ? 0 : nula >= 4095.0f ? 4095 : static_cast<int>(nula);
    ASSERT_EQ(DynamZeroRemove(x->data(), delka), bin) << what;
    for (std::size_t i = 0; i < x->size(); ++i) {
        // Which bits a not-a-number carries can depend on the order of the operands, so just the
        // fact is compared. Other samples are compared by their bits, which also tells -0.0 from
        // +0.0, where == would not.
        if (std::isnan(expected[i])) {
            ASSERT_TRUE(std::isnan((*x)[i])) << what << ", sample " << i;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(expected[i]),
                      std::bit_cast<std::uint32_t>((*x)[i]))
                << what << ", sample " << i;
        }
    }
}

TEST(DynamZeroRemoveEquivalence, RandomAndSpecialSamples) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float kValues[] = {0.0f, -0.0f, 1.5f, -7.0f, kInf, -kInf, 1e-45f, 3e38f, 4095.0f};
    std::mt19937 rng(35);
    // Lengths on both sides of 8, 16 and 4096 exercise the change from groups of samples to single
    // ones. -1 and 0 must leave the samples alone but still return a bin, and 100000 must stop at
    // the end of the buffer.
    for (const int delka : {-1, 0, 1, 7, 8, 9, 16, 17, 20, 33, 999, 4095, 4096, 100000}) {
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<float> x(4096);
            for (float& v : x) {
                // The trials take turns between the special values, where opposite infinities in
                // one window make the baseline not-a-number, arbitrary bit patterns, and codes
                // with a fraction of 0.25 that are not integers.
                v = trial % 3 == 0   ? kValues[rng() % (sizeof kValues / sizeof kValues[0])]
                    : trial % 3 == 1 ? std::bit_cast<float>(static_cast<std::uint32_t>(rng()))
                                     : static_cast<float>(rng() % 4096) + 0.25f;
            }
            ExpectPlainRemove(
                &x, delka, "delka " + std::to_string(delka) + ", trial " + std::to_string(trial));
        }
    }
}

// Windows of integers, where the sum may be formed in another order, and windows just outside
// that case, where the order matters: the same baseline and samples as the ascending sum, for
// lengths around every vector width.
TEST(DynamZeroRemoveEquivalence, IntegerWindows) {
    struct sWindow {
        const char* name;
        float (*sample)(int i, std::mt19937& rng);  // i: position 5..19 in the window
    };
    // Up to 2^20 in size, 15 integers sum to less than 2^24, so each partial sum is exact in float
    // and the order cannot matter. Beyond that it does: after 2^24 each added 1.0 is rounded away,
    // while the ones added first would count as 14. The zero rows fix the sign: the sum starts at
    // +0.0, so the baseline is +0.0 and a sample of -0.0 stays -0.0, where a baseline of -0.0
    // would turn it into +0.0.
    const sWindow kWindows[] = {
        {"ADC codes", [](int, std::mt19937& rng) { return static_cast<float>(rng() % 4096); }},
        {"all -0.0", [](int, std::mt19937&) { return -0.0f; }},
        {"-0.0 and +0.0", [](int i, std::mt19937&) { return i == 11 ? 0.0f : -0.0f; }},
        {"cancelling to zero",
         [](int i, std::mt19937&) { return i < 19 ? (i % 2 == 0 ? 7.0f : -7.0f) : 0.0f; }},
        {"negative integers",
         [](int, std::mt19937& rng) { return -static_cast<float>(rng() % 5000); }},
        {"at 2^20", [](int i, std::mt19937&) { return i % 2 == 0 ? 0x1p20f : -0x1p20f + 1.0f; }},
        {"all 2^20", [](int, std::mt19937&) { return 0x1p20f; }},
        // Integers beyond 2^20: a sum in another order would round differently.
        {"2^24 and ones", [](int i, std::mt19937&) { return i == 5 ? 0x1p24f : 1.0f; }},
        {"one above 2^20", [](int i, std::mt19937&) { return i == 19 ? 0x1p20f + 1.0f : 3.0f; }},
        {"ones then 2^24", [](int i, std::mt19937&) { return i == 19 ? 0x1p24f : 1.0f; }},
        {"one half", [](int i, std::mt19937&) { return i == 12 ? 0.5f : 100.0f; }},
        {"one infinity",
         [](int i, std::mt19937&) {
             // The baseline becomes infinite and lands in bin 4095. Sample 13 turns into
             // not-a-number if the pulse reaches it, since infinity less infinity has no value,
             // and other finite samples of the pulse become negative infinity.
             return i == 13 ? std::numeric_limits<float>::infinity() : 1.0f;
         }},
        {"one NaN",
         [](int i, std::mt19937&) {
             // A single not-a-number spoils the whole baseline, so the bin is 0 and each sample
             // within the pulse becomes not-a-number.
             return i == 18 ? std::numeric_limits<float>::quiet_NaN() : 1.0f;
         }},
        {"tiny fraction", [](int i, std::mt19937&) { return i == 5 ? 1e-45f : 4095.0f; }},
    };
    std::mt19937 rng(36);
    for (const sWindow& window : kWindows) {
        // The lengths lie around multiples of 16, around the window's own edges at 5 and 20, and
        // around the end of the buffer. Several of them end the pulse inside the window, which
        // must still be summed in full.
        for (const int delka : {-3, 0,  1,  5,  15,  16,   17,   19,   20,   21,   31,   32,
                                33, 47, 48, 49, 999, 1000, 4079, 4080, 4081, 4095, 4096, 5000}) {
            std::vector<float> x(4096);
            for (std::size_t i = 0; i < x.size(); ++i) {
                x[i] = static_cast<float>(rng() % 4096);
            }
            // The window is written after the random fill, so its 15 samples follow the pattern
            // exactly while the samples around it stay ordinary integers.
            for (int i = 5; i < 20; ++i) {
                x[static_cast<std::size_t>(i)] = window.sample(i, rng);
            }
            ExpectPlainRemove(&x, delka,
                              std::string(window.name) + ", delka " + std::to_string(delka));
        }
    }
}

}  // namespace
