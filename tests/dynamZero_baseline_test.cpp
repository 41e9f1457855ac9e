// Baseline removal and the baseline histogram.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dynamZero/dynamZero.h"

namespace {

using tBuffer = std::array<float, 4096>;

// Shared by the tests of this file, so each of them starts with a full clear. Without it the
// counts of 1 expected below would depend on the order in which the tests run.
tStatDynamZero stats;  // large; kept out of the stack

// Adds in 64 bits because 4096 counters of 32 bits can exceed a 32-bit total. A total of 1 beside
// one bin holding 1 proves that no other bin was touched.
std::uint64_t HistogramCount(const std::uint32_t* h) {
    std::uint64_t n = 0;
    for (int i = 0; i < 4096; ++i) {
        n += h[i];
    }
    return n;
}

// The baseline is the mean of samples 5 to 19: 15 * 100 / 15 = 100. Sample 25 lies outside that
// window, so it does not shift the mean but is still corrected, 350.5 - 100 = 250.5.
TEST(DynamZero, WindowOfHundredsDropsEverySampleByHundred) {
    DynamZeroClearStatistics(&stats, 0);
    tBuffer impuls{};
    for (int i = 0; i < 30; ++i) {
        impuls[i] = 100.0f;
    }
    impuls[25] = 350.5f;  // outside the window

    EXPECT_EQ(DynamZero(impuls.data(), 30, &stats), 0);

    for (int i = 0; i < 30; ++i) {
        const float expected = i == 25 ? 250.5f : 0.0f;
        EXPECT_EQ(impuls[i], expected) << "sample " << i;
    }
    // Samples from `delka` on must stay 0.0; a correction that ran over the whole buffer would
    // leave -100 here.
    for (int i = 30; i < 4096; ++i) {
        ASSERT_EQ(impuls[i], 0.0f) << "sample past the pulse " << i;
    }
    EXPECT_EQ(stats.histogramActual[100], 1u);
    EXPECT_EQ(stats.histogramTotal[100], 1u);
    EXPECT_EQ(HistogramCount(stats.histogramActual), 1u);
    EXPECT_EQ(HistogramCount(stats.histogramTotal), 1u);
}

// The neighbours of the window are set far away from it, so a window off by one shows at once.
// Starting at sample 4 would give (1000 + 14 * 50) / 15 = 113.3 and count bin 113 instead of 50.
TEST(DynamZero, SamplesOutsideTheWindowDoNotMoveTheBaseline) {
    DynamZeroClearStatistics(&stats, 0);
    tBuffer impuls{};
    for (int i = 0; i < 5; ++i) {
        impuls[i] = 1000.0f;
    }
    for (int i = 5; i < 20; ++i) {
        impuls[i] = 50.0f;
    }
    for (int i = 20; i < 4096; ++i) {
        impuls[i] = 3000.0f;
    }

    DynamZero(impuls.data(), 4096, &stats);

    EXPECT_EQ(stats.histogramTotal[50], 1u);
    // Samples 0..4 are corrected like all others, they only stay out of the baseline.
    EXPECT_EQ(impuls[0], 950.0f);
    EXPECT_EQ(impuls[4], 950.0f);
    EXPECT_EQ(impuls[5], 0.0f);
    EXPECT_EQ(impuls[19], 0.0f);
    EXPECT_EQ(impuls[20], 2950.0f);
    EXPECT_EQ(impuls[4095], 2950.0f);
}

TEST(DynamZero, ShortPulseAveragesTheZerosPastItsEnd) {
    DynamZeroClearStatistics(&stats, 0);
    tBuffer impuls{};
    for (int i = 0; i < 10; ++i) {
        impuls[i] = 30.0f;  // window positions 5..9 hold 30, 10..19 hold 0: 150 / 15
    }
    // The divisor stays 15 even though the pulse ends inside the window. Dividing by the 5 samples
    // that belong to the pulse would give a baseline of 30 and leave 0.0 in its samples. The
    // caller therefore has to keep defined values after a short pulse.
    DynamZero(impuls.data(), 10, &stats);
    EXPECT_EQ(stats.histogramTotal[10], 1u);
    EXPECT_EQ(impuls[0], 20.0f);
    EXPECT_EQ(impuls[9], 20.0f);
    EXPECT_EQ(impuls[10], 0.0f);  // past the pulse: not corrected
}

TEST(DynamZero, WindowIsSummedInSinglePrecisionInAscendingOrder) {
    DynamZeroClearStatistics(&stats, 0);
    tBuffer impuls{};
    // 1e8 absorbs each following 1.0 in float (spacing 8), so the sum stays 1e8 and the
    // baseline is float(1e8 / 15) = 6666666.5. A double sum, or the ones added first, would
    // give 6666667.5.
    impuls[5] = 100000000.0f;
    for (int i = 6; i < 20; ++i) {
        impuls[i] = 1.0f;
    }
    // A length of 1 corrects sample 0 alone, and as that was 0.0 it shows the negated baseline
    // directly. The window is still read in full, and the huge baseline is counted in the top bin.
    DynamZero(impuls.data(), 1, &stats);
    EXPECT_EQ(impuls[0], -6666666.5f);
    EXPECT_EQ(stats.histogramTotal[4095], 1u);
}

// The window is averaged and counted before the length matters: both calls find 15 * 7 / 15 = 7
// and raise bin 7, so it holds 2, while the samples stay as they were.
TEST(DynamZero, ZeroAndNegativeLengthChangeNothingButStillCount) {
    DynamZeroClearStatistics(&stats, 0);
    tBuffer impuls{};
    for (int i = 0; i < 4096; ++i) {
        impuls[i] = 7.0f;
    }
    const tBuffer before = impuls;

    DynamZero(impuls.data(), 0, &stats);
    DynamZero(impuls.data(), -3, &stats);

    EXPECT_EQ(impuls, before);
    EXPECT_EQ(stats.histogramActual[7], 2u);
    EXPECT_EQ(stats.histogramTotal[7], 2u);
}

TEST(DynamZero, LengthBeyondTheBufferStopsAtTheBuffer) {
    DynamZeroClearStatistics(&stats, 0);
    // Exactly 4096 floats, so the address sanitizer sees any access past the buffer.
    static tBuffer impuls;
    impuls.fill(5.0f);
    // The length is cut to 4096, so the last sample is corrected and nothing after it is read or
    // written.
    DynamZero(impuls.data(), 100000, &stats);
    EXPECT_EQ(impuls[0], 0.0f);
    EXPECT_EQ(impuls[4095], 0.0f);
    EXPECT_EQ(stats.histogramTotal[5], 1u);
}

struct sBinRow {
    const char* name;
    float nula;  // every window sample holds this value
    int bin;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// The bin is the baseline cut to a whole number and held within 0 to 4095. The limits have to be
// applied before the conversion, because converting an out-of-range float or not-a-number to an
// integer is undefined. With 3.0e38 the sum of the window already overflows to infinity, so that
// row also ends in the top bin.
const sBinRow kBinRows[] = {
    {"just below 100", 99.99f, 99},
    {"exactly 0", 0.0f, 0},
    {"fraction below 1", 0.5f, 0},
    {"small negative truncates to 0", -0.5f, 0},
    {"negative", -3.9f, 0},
    {"top bin", 4095.0f, 4095},
    {"fraction above the top bin", 4095.5f, 4095},
    {"above the range", 5000.0f, 4095},
    {"huge", 3.0e38f, 4095},
    {"huge negative", -3.0e38f, 0},
    {"positive infinity", kInf, 4095},
    {"negative infinity", -kInf, 0},
    {"not a number", std::numeric_limits<float>::quiet_NaN(), 0},
};

TEST(DynamZero, BaselineBins) {
    for (const sBinRow& row : kBinRows) {
        DynamZeroClearStatistics(&stats, 0);
        tBuffer impuls{};
        for (int i = 5; i < 20; ++i) {
            impuls[i] = row.nula;
        }
        DynamZero(impuls.data(), 20, &stats);
        EXPECT_EQ(stats.histogramActual[row.bin], 1u) << row.name;
        EXPECT_EQ(stats.histogramTotal[row.bin], 1u) << row.name;
        EXPECT_EQ(HistogramCount(stats.histogramTotal), 1u) << row.name;
    }
}

TEST(DynamZeroClearStatistics, IntervalClearKeepsTheRunTotals) {
    // Static storage starts as zeros, so a clear that did nothing could pass unnoticed. The
    // nonzero pattern forces the clear to really write both histograms.
    std::memset(&stats, 0x5a, sizeof stats);
    DynamZeroClearStatistics(&stats, 0);
    EXPECT_EQ(HistogramCount(stats.histogramActual), 0u);
    EXPECT_EQ(HistogramCount(stats.histogramTotal), 0u);

    tBuffer impuls{};
    for (int i = 5; i < 20; ++i) {
        impuls[i] = 42.0f;
    }
    DynamZero(impuls.data(), 20, &stats);
    // A nonzero second argument empties just the interval histogram; the zero used further down
    // empties the run totals as well.
    DynamZeroClearStatistics(&stats, 1);
    EXPECT_EQ(HistogramCount(stats.histogramActual), 0u);
    EXPECT_EQ(stats.histogramTotal[42], 1u);
    EXPECT_EQ(HistogramCount(stats.histogramTotal), 1u);

    DynamZeroClearStatistics(&stats, 0);
    EXPECT_EQ(HistogramCount(stats.histogramTotal), 0u);
}

}  // namespace
