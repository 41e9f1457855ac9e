// Bounded appends and the three-digit exponent form of the statistics files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "format/format.h"

namespace {

// Pins down the text of FormatExp, one significant digit with an exponent of three digits or more,
// and the way AppendF cuts its output to the given room.
TEST(FormatExp, ExponentHasAtLeastThreeDigits) {
    // The digit is rounded: 9.6 carries into 1e+001, and the exact tie -2.5e7 goes to the even
    // digit 2.
    struct Row {
        double value;
        const char* expected;
    } rows[] = {
        {1234.0, "1e+003"},
        {3e-5, "3e-005"},
        {0.0, "0e+000"},
        {-2.5e7, "-2e+007"},
        {9.6, "1e+001"},
        {1e100, "1e+100"},
        {1.5e-300, "2e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(FormatExp(row.value).text, row.expected) << row.value;
    }
    EXPECT_STREQ(FormatExp(std::nan("")).text, "nan");
}

TEST(AppendF, StopsAtTheRoomAndReportsWhatLanded) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Room counts the nul, so 5 leaves four characters.
    EXPECT_EQ(AppendF(buf, 5, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'x');
    // Writing begins at the pointer passed in, so the earlier text is overwritten.
    EXPECT_EQ(AppendF(buf, 8, "%d|", 42), 3);
    EXPECT_STREQ(buf, "42|");
    EXPECT_EQ(AppendF(buf, 0, "%s", "never"), 0);
    EXPECT_EQ(buf[0], '4');
}

}  // namespace
