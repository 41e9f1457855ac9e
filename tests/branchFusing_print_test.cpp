// The gain-ratio table rows and the calibration line, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "branchFusing/branchFusing.h"

namespace {

const std::string kHeader =
    "branch fusing  |   minimum        mean         std       maximum |  count\n"
    "-------------------------------------------------------------------------\n";
const std::string kNoData = "no data to print statistics\n";

// Formats one row and hands the returned length back through `result`. The text is read up to its
// terminator, so the '#' fill makes a terminator set too late show up as extra characters.
std::string Print(int printHeader, const tStatItem& item, const char* text, int* result) {
    static char buffer[512];
    std::memset(buffer, '#', sizeof buffer);
    *result = BranchFusingPrintStatistics(buffer, sizeof buffer, printHeader, &item, text);
    return std::string(buffer);
}

// The inputs are exact in binary, so the sums can be compared with ==: 3 - 1.5 + 2 = 3.5 and 9 +
// 2.25 + 4 = 15.25. ClearStats has to come first, as the extremes and sums build on what the item
// already holds.
TEST(StoreStatistics, KeepsExtremesSumsAndCount) {
    tStatItem item;
    ClearStats(&item);
    StoreStatistics(&item, 3.0);
    StoreStatistics(&item, -1.5);
    StoreStatistics(&item, 2.0);
    EXPECT_EQ(item.count, 3u);
    EXPECT_EQ(item.sum, 3.5);
    EXPECT_EQ(item.sumPow2, 15.25);
    EXPECT_EQ(item.minimum, -1.5);
    EXPECT_EQ(item.maximum, 3.0);
}

// 1000 tens give a sum of 10000 and a sum of squares of 100000, so the mean is 10 and the variance
// 100 - 100 = 0.
TEST(BranchFusingPrintStatistics, HeaderAndRowOfEqualValues) {
    tStatItem item;
    ClearStats(&item);
    for (int i = 0; i < 1000; ++i) {
        StoreStatistics(&item, 10.0);
    }
    const std::string expected =
        kHeader + "  RAW data     |   10.0000     10.0000      0.0000       10.0000 |  1e+003\n";
    int result = 0;
    EXPECT_EQ(Print(1, item, "RAW data", &result), expected);
    // The result counts the characters of header and row together, without the terminator.
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

// The spread divides by the count, not by the count less one, which would print 1.0000 here. The
// label is right-aligned: "after IIR" has one blank before it where the shorter "RAW data" has
// two.
TEST(BranchFusingPrintStatistics, RowWithSpread) {
    tStatItem item;
    ClearStats(&item);
    StoreStatistics(&item, 1.0);
    StoreStatistics(&item, 2.0);
    StoreStatistics(&item, 3.0);
    // mean 2, population std sqrt(14/3 - 4) = 0.81650
    const std::string expected =
        " after IIR     |    1.0000      2.0000      0.8165        3.0000 |  3e+000\n";
    int result = 0;
    EXPECT_EQ(Print(0, item, "after IIR", &result), expected);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

// The count is shown with one significant digit, so 1234 and 1000 print alike. The C library's %e
// gives two exponent digits for such values, as in 1e+03, so the third digit has to be added by
// the printer.
TEST(BranchFusingPrintStatistics, CountIsPrintedWithThreeExponentDigits) {
    struct sRow {
        const char* name;
        std::uint64_t count;
        const char* countText;
    };
    const sRow rows[] = {
        {"one", 1, "1e+000"},
        {"1234", 1234, "1e+003"},
        {"123456", 123456, "1e+005"},
        {"nine hundred", 900, "9e+002"},
    };
    for (const sRow& row : rows) {
        tStatItem item;
        // The fields are set directly instead of storing up to 123456 values. Both sums scale with
        // the count, so the mean stays 10 and the variance 0 in each row, and the count is the one
        // column that changes.
        item.minimum = 10.0;
        item.maximum = 10.0;
        item.count = row.count;
        item.sum = 10.0 * static_cast<double>(row.count);
        item.sumPow2 = 100.0 * static_cast<double>(row.count);
        const std::string expected =
            "  RAW data     |   10.0000     10.0000      0.0000       10.0000 |  " +
            std::string(row.countText) + "\n";
        int result = 0;
        EXPECT_EQ(Print(0, item, "RAW data", &result), expected) << row.name;
    }
}

TEST(BranchFusingPrintStatistics, NoData) {
    tStatItem empty;
    ClearStats(&empty);
    tStatItem zeroSum;
    ClearStats(&zeroSum);
    // -2 and 2 leave a sum of 0 with a count of 2 and a sum of squares of 8. The printer treats a
    // zero sum like an empty item, so even real data that cancels out gives the "no data" line.
    StoreStatistics(&zeroSum, -2.0);
    StoreStatistics(&zeroSum, 2.0);
    struct sRow {
        const char* name;
        const tStatItem* item;
        int printHeader;
        std::string expected;
    };
    // A requested header is printed before the data is looked at, so it also stands above the "no
    // data" line.
    const sRow rows[] = {
        {"empty, no header", &empty, 0, kNoData},
        {"empty, header", &empty, 1, kHeader + kNoData},
        {"zero sum, no header", &zeroSum, 0, kNoData},
        {"zero sum, header", &zeroSum, 1, kHeader + kNoData},
    };
    for (const sRow& row : rows) {
        int result = 0;
        EXPECT_EQ(Print(row.printHeader, *row.item, "RAW data", &result), row.expected) << row.name;
        EXPECT_EQ(result, static_cast<int>(row.expected.size())) << row.name;
    }
}

TEST(BranchFusingPrintStatistics, VarianceBelowZeroPrintsZeroStd) {
    // sumPow2 / count - mean^2 = 0.99997 - 1 < 0, as rounding can leave it after many equal
    // values.
    tStatItem item;
    // Storing values one by one would not reliably leave this state, so it is written in by hand.
    // Without the clamp the square root of about -0.00003 would be not-a-number and would land in
    // the std column.
    item.minimum = 1.0;
    item.maximum = 1.0;
    item.sum = 3.0;
    item.sumPow2 = 2.9999;
    item.count = 3;
    const std::string expected =
        "  RAW data     |    1.0000      1.0000      0.0000        1.0000 |  3e+000\n";
    int result = 0;
    EXPECT_EQ(Print(0, item, "RAW data", &result), expected);
}

TEST(BranchFusingPrintStatistics, NeverWritesPastRoom) {
    tStatItem item;
    ClearStats(&item);
    StoreStatistics(&item, 10.0);
    // The first header line is 74 characters with its newline. Room 74 therefore cuts that
    // newline, room 75 just holds the line, and room 100 ends inside the dashes. The whole text is
    // longer than 100, so it is cut in each of these rooms.
    const std::size_t rooms[] = {0, 1, 20, 74, 75, 100};
    for (std::size_t room : rooms) {
        char buffer[512];
        std::memset(buffer, '#', sizeof buffer);
        const int result = BranchFusingPrintStatistics(buffer, room, 1, &item, "RAW data");
        // With no room there is no place even for a terminator, so the buffer must stay as it was
        // and the result is 0.
        if (room == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(buffer[0], '#');
            continue;
        }
        // The result is the number of characters stored, not the full length that snprintf would
        // report. A caller can therefore add it to its write position and stay within the buffer.
        EXPECT_EQ(result, static_cast<int>(room) - 1) << "room " << room;
        EXPECT_EQ(buffer[room - 1], '\0') << "room " << room;
        EXPECT_EQ(buffer[room], '#') << "room " << room;
    }
}

// One state of the statistics and the line it must give. `param` goes in through the clearing
// call, the other values are set as fields afterwards.
struct sLineRow {
    const char* name;
    float param;
    int computing;
    int processed;
    int total;
    double initMultConst;
    int discard;
    const char* expected;
};

// The order of choice is: a nonzero `param` wins, then a nonzero `computing` gives the progress
// line, and otherwise the formed ratio is shown. The discard count appears in the formed line
// alone, so the 7 of the "gathering" row is not in its text. A count wider than its six columns,
// such as 1234567, is printed in full.
const sLineRow kLineRows[] = {
    {"fixed ratio", 5.5f, 1, 0, 0, 0.0, 0, "Pevne zadany pomer zesileni predzesilovace:  5.5000\n"},
    {"fixed ratio wins over a formed one", 12.25f, 0, 1024, 1024, 9.5, 3,
     "Pevne zadany pomer zesileni predzesilovace: 12.2500\n"},
    {"nothing gathered", 0.0f, 1, 0, 0, 0.0, 0,
     "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  0 / 0\n"},
    {"gathering", 0.0f, 1, 512, 1024, 0.0, 7,
     "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  512 / 1024\n"},
    {"formed", 0.0f, 0, 1024, 1024, 10.0, 16,
     "Prvni pomer zesileni zesilovace:  10.0000     Zahozeno pulzu:     16\n"},
    {"formed, wide count", 0.0f, 0, 1024, 1024, 9.87654, 1234567,
     "Prvni pomer zesileni zesilovace:   9.8765     Zahozeno pulzu: 1234567\n"},
};

TEST(BranchFusingPrintStatisticsMultConst, Lines) {
    for (const sLineRow& row : kLineRows) {
        tBranchFusingStat stats;
        // Clearing comes first, so the fields assigned below are what the printer sees, whatever
        // the clearing call put there.
        BranchFusingClearStatistics(&stats, 0, row.param);
        stats.computingInitMultConst = row.computing;
        stats.processedIntSamples = row.processed;
        stats.totalInitSampesToCompute = row.total;
        stats.initMultConst = row.initMultConst;
        stats.discardPulses = row.discard;
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        const int result = BranchFusingPrintStatisticsMultConst(buffer, sizeof buffer, &stats);
        EXPECT_EQ(std::string(buffer), row.expected) << row.name;
        EXPECT_EQ(result, static_cast<int>(std::strlen(row.expected))) << row.name;
    }
}

TEST(BranchFusingPrintStatisticsMultConst, NeverWritesPastRoom) {
    tBranchFusingStat stats;
    // A `param` of 0.0 means no fixed ratio, and a freshly cleared state counts as still
    // gathering, so the progress line is the one that gets cut.
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // Room for 10 bytes holds 9 characters and the terminator, which puts the first byte that must
    // stay '#' at index 10.
    const int result = BranchFusingPrintStatisticsMultConst(buffer, 10, &stats);
    EXPECT_EQ(result, 9);
    EXPECT_EQ(std::string(buffer), "ZAHAZUJI ");
    EXPECT_EQ(buffer[10], '#');
}

}  // namespace
