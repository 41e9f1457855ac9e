// The baseline summary block, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "dynamZero/dynamZero.h"

namespace {

// Fills a shared 4096-bin histogram, has DynamZeroPrintStatistics print it and compares the text
// with literal blocks. With data, a block is a border row, a row of percentages behind the label
// and a dash line, with the two header lines in front on request. Print hands the tests both the
// text and the returned length. The histogram keeps its counts from one test to the next, so a
// test must clear it or set every bin before it prints.
const std::string kHeader =
    "dynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n"
    "-------------------------------------------------------------------------\n";
const std::string kDashes =
    "-------------------------------------------------------------------------\n";
const std::string kNoData = "no data to print statistics\n";

std::uint32_t histogram[4096];

void ClearHistogram() {
    std::memset(histogram, 0, sizeof histogram);
}

// The '#' fill removes zero bytes left by an earlier call, so the returned string ends at the
// terminator written by this one.
std::string Print(int printHeader, const char* text, int* result) {
    static char buffer[1024];
    std::memset(buffer, '#', sizeof buffer);
    *result = DynamZeroPrintStatistics(buffer, sizeof buffer, printHeader, histogram, text);
    return std::string(buffer);
}

TEST(DynamZeroPrintStatistics, HeaderAndDashLinesAreSeventyThreeWide) {
    EXPECT_EQ(kHeader.size(), 2u * 74u);
}

TEST(DynamZeroPrintStatistics, SingleBinHasZeroSpread) {
    ClearHistogram();
    // A single filled bin has spread 0, so all five computed borders equal the mean. An area
    // includes its upper border: bin 100 belongs to the first area, 0 to 100, which gets the whole
    // 100.0%.
    histogram[100] = 1000;
    const std::string expected = kHeader +
                                 "    |0|     | 100|     | 100|     | 100|     | 100|     | 100|"
                                 "     |4095|\n"
                                 "CH1   |100.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    "
                                 "| 0.0%|    \n" +
                                 kDashes;
    int result = 0;
    EXPECT_EQ(Print(1, "CH1", &result), expected);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

TEST(DynamZeroPrintStatistics, TwoBinsSpreadOverAreasZeroAndThree) {
    ClearHistogram();
    // Bin 0 counts here because bin 1 is filled too. The upper borders are 0.5 + 3 * 0.5 = 2 and
    // 0.5 + 9 * 0.5 = 5; the lower ones are cut off at 0. Bin 1 lies above the truncated mean 0,
    // hence in area 3.
    histogram[0] = 5;
    histogram[1] = 5;
    // mean 0.5, std 0.5: borders 0, 0, 0, 2, 5, 4095.
    const std::string expected =
        "    |0|     |   0|     |   0|     |   0|     |   2|     |   5|     |4095|\n"
        "CH2   |50.0%|    | 0.0%|    | 0.0%|    |50.0%|    | 0.0%|    | 0.0%|    \n" +
        kDashes;
    int result = 0;
    EXPECT_EQ(Print(0, "CH2", &result), expected);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

TEST(DynamZeroPrintStatistics, NoData) {
    struct sRow {
        const char* name;
        std::uint32_t bin0;
        int printHeader;
        std::string expected;
    };
    // Counts in bin 0 alone are treated like an empty histogram. The message replaces both table
    // rows and the closing dash line.
    const sRow rows[] = {
        {"empty, no header", 0, 0, kNoData},
        {"empty, header", 0, 1, kHeader + kNoData},
        {"bin 0 only, no header", 12, 0, kNoData},
        {"bin 0 only, header", 12, 1, kHeader + kNoData},
    };
    for (const sRow& row : rows) {
        ClearHistogram();
        histogram[0] = row.bin0;
        int result = 0;
        EXPECT_EQ(Print(row.printHeader, "CH1", &result), row.expected) << row.name;
        EXPECT_EQ(result, static_cast<int>(row.expected.size())) << row.name;
    }
}

TEST(DynamZeroPrintStatistics, ShortLabelIsRightAligned) {
    ClearHistogram();
    histogram[100] = 1;
    int result = 0;
    // The label is padded on the left to three characters. The newline in the pattern ends the
    // border row, which ties the padding to the start of the line.
    const std::string text = Print(0, "X", &result);
    EXPECT_NE(text.find("\n  X   |100.0%|"), std::string::npos) << text;
}

TEST(DynamZeroPrintStatistics, FullHistogramDoesNotOverflowTheSums) {
    // Every bin at its maximum: the sum of squares passes 2^64. Uniform over 0..4095 gives
    // mean 2047.5 and std 1182.4, so borders 0, 0, 2047, 4095, 4095, 4095; bin 0 alone is
    // area 0, bins 1..2047 area 2 and bins 2048..4095 area 3.
    for (std::uint32_t& h : histogram) {
        h = 0xFFFFFFFFu;
    }
    // Area 2 holds 2047 of the 4096 bins, 49.98%, which prints as 50.0%; bin 0 is 0.02% and prints
    // as 0.0%.
    const std::string expected =
        "    |0|     |   0|     |   0|     |2047|     |4095|     |4095|     |4095|\n"
        "CH1   | 0.0%|    | 0.0%|    |50.0%|    |50.0%|    | 0.0%|    | 0.0%|    \n" +
        kDashes;
    int result = 0;
    EXPECT_EQ(Print(0, "CH1", &result), expected);
}

TEST(DynamZeroPrintStatistics, VarianceRoundedBelowZeroPrintsAsZeroSpread) {
    // 4e9 counts in bin 4094 and 3 in bin 4093: the true variance (7.5e-10) is lost to
    // rounding against mean^2 and comes out negative. The spread counts as 0, so every border
    // is the truncated mean 4093, and bin 4094 falls into the last area.
    ClearHistogram();
    histogram[4094] = 4000000000u;
    histogram[4093] = 3;
    // The 3 counts of bin 4093 do fall into area 0, but their share of 4e9 prints as 0.0%.
    const std::string expected =
        "    |0|     |4093|     |4093|     |4093|     |4093|     |4093|     |4095|\n"
        "CH1   | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    |100.0%|    \n" +
        kDashes;
    int result = 0;
    EXPECT_EQ(Print(0, "CH1", &result), expected);
}

TEST(DynamZeroPrintStatistics, NeverWritesPastRoom) {
    ClearHistogram();
    histogram[100] = 1000;
    // The full text is five lines of 74 characters, 370 in all, so every room here cuts it short.
    // Room 74 loses the first newline to the terminator, room 75 just keeps it.
    const std::size_t rooms[] = {0, 1, 10, 74, 75, 150, 200, 300};
    for (std::size_t room : rooms) {
        char buffer[512];
        std::memset(buffer, '#', sizeof buffer);
        const int result = DynamZeroPrintStatistics(buffer, room, 1, histogram, "CH1");
        // With no room there is no place even for a terminator, and room - 1 would wrap around in
        // the checks below.
        if (room == 0) {
            EXPECT_EQ(result, 0) << "room " << room;
            EXPECT_EQ(buffer[0], '#') << "room " << room;
            continue;
        }
        // The result counts the characters stored, unlike snprintf, which returns the length the
        // whole text would have had.
        EXPECT_EQ(result, static_cast<int>(room) - 1) << "room " << room;
        EXPECT_EQ(buffer[room - 1], '\0') << "room " << room;
        EXPECT_EQ(buffer[room], '#') << "room " << room;
        EXPECT_EQ(std::string(buffer).size(), room - 1) << "room " << room;
    }
}

}  // namespace
