// Merging the two preamplifier branches into one pulse.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <string>

#include "branchFusing/branchFusing.h"

namespace {

using tBuffer = std::array<float, 4096>;

// Sentinel for output slots that must stay unwritten. FillBranches gives HIGH values from 1000 and
// LOW values from 2000, or 0.0, so a slot of `fused` still holding this value was not written by
// the merge.
constexpr float kUntouched = -12345.0f;

// The three buffers take 48 KiB together, so the tests keep them in static storage. A static
// object carries its contents over to the next row or call, which is why FillBranches runs before
// each merge.
struct sBranches {
    tBuffer high{};
    tBuffer low{};
    tBuffer fused{};
};

// HIGH sample i is 1000 + i; LOW sample i is 2000 + i, so every output names its source.
void FillBranches(sBranches* b, int delka) {
    // All three buffers are reset in full, not just the first `delka` samples, so nothing is left
    // from an earlier row. `delka` must not exceed 4096, because the indexing below is unchecked.
    b->high.fill(0.0f);
    b->low.fill(0.0f);
    b->fused.fill(kUntouched);
    for (int i = 0; i < delka; ++i) {
        b->high[i] = 1000.0f + static_cast<float>(i);
        b->low[i] = 2000.0f + static_cast<float>(i);
    }
}

// 100 samples give 99 outputs: output i belongs to the pair HIGH[i] and LOW[i + 1], so the last
// HIGH sample has no partner. The expected values run from 1000 to 1098, and the ratio of 10 must
// leave no trace in them.
TEST(SlouceniVetviPredzesilovace, ModeHTakesTheHighBranch) {
    static sBranches b;
    FillBranches(&b, 100);
    const int n = SlouceniVetviPredzesilovace(b.high.data(), 100, b.low.data(), 100, b.fused.data(),
                                              'H', 10.0f);
    ASSERT_EQ(n, 99);
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(b.fused[i], b.high[i]) << "sample " << i;
    }
    // The first slot after the last pair, which catches a loop that runs to `delka` instead of
    // `delka` - 1.
    EXPECT_EQ(b.fused[99], kUntouched);
}

// The one-sample shift shows in the numbers: fused[0] must be 2001 and fused[98] must be 2099. A
// loop without the shift would give 2000 first, and one that applied the ratio 200.1.
TEST(SlouceniVetviPredzesilovace, ModeLTakesTheLowBranchOneLaterUnscaled) {
    static sBranches b;
    FillBranches(&b, 100);
    const int n = SlouceniVetviPredzesilovace(b.high.data(), 100, b.low.data(), 100, b.fused.data(),
                                              'L', 10.0f);
    ASSERT_EQ(n, 99);
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(b.fused[i], b.low[i + 1]) << "sample " << i;
    }
    EXPECT_EQ(b.fused[99], kUntouched);
}

TEST(SlouceniVetviPredzesilovace, ModeBSwitchesAbove3800) {
    struct sRow {
        const char* name;
        float high;  // impuls1[0]
        float low;   // impuls2[1]
        float ratio;
        float expected;
    };
    // The nearest floats on either side of the limit, about 0.00024 away at this size, pin the
    // comparison as strictly greater: 3800 itself is still divided.
    const float justAbove = std::nextafter(3800.0f, 5000.0f);
    const float justBelow = std::nextafter(3800.0f, 0.0f);
    // In the rows around the limit HIGH is 375 while LOW / 10 is about 380, so the result tells
    // which branch was taken. The quotients are exact in float or formed by the same float
    // division, so they can be compared with ==.
    const sRow rows[] = {
        {"exactly 3800 is divided", 375.0f, 3800.0f, 10.0f, 380.0f},
        {"just below 3800 is divided", 375.0f, justBelow, 10.0f, justBelow / 10.0f},
        {"just above 3800 takes HIGH", 375.0f, justAbove, 10.0f, 375.0f},
        {"saturated LOW takes HIGH", 409.5f, 4095.0f, 10.0f, 409.5f},
        {"small LOW is divided", 12.0f, 125.0f, 12.5f, 10.0f},
        {"negative LOW is divided", 0.0f, -30.0f, 12.0f, -2.5f},
    };
    for (const sRow& row : rows) {
        static sBranches b;
        // Two samples make exactly one pair, so just high[0] and low[1] take part. The refill also
        // wipes the output of the row before.
        FillBranches(&b, 2);
        b.high[0] = row.high;
        b.low[1] = row.low;
        const int n = SlouceniVetviPredzesilovace(b.high.data(), 2, b.low.data(), 2, b.fused.data(),
                                                  'B', row.ratio);
        EXPECT_EQ(n, 1) << row.name;
        EXPECT_EQ(b.fused[0], row.expected) << row.name;
        EXPECT_EQ(b.fused[1], kUntouched) << row.name;
    }
}

TEST(SlouceniVetviPredzesilovace, ModeBPairsEachOutputWithTheSampleBeforeOnHigh) {
    static sBranches b;
    // One pulse mixes both sources: 3900 is above the limit and gives HIGH[0] = 1000, 3000 / 4
    // gives 750, and 3801 gives HIGH[2] = 1002. Taking HIGH at the index of the LOW sample would
    // give 1001 and 1003 instead.
    FillBranches(&b, 4);
    b.low[1] = 3900.0f;  // above: HIGH[0]
    b.low[2] = 3000.0f;  // divided
    b.low[3] = 3801.0f;  // above: HIGH[2]
    const int n =
        SlouceniVetviPredzesilovace(b.high.data(), 4, b.low.data(), 4, b.fused.data(), 'B', 4.0f);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(b.fused[0], 1000.0f);
    EXPECT_EQ(b.fused[1], 750.0f);
    EXPECT_EQ(b.fused[2], 1002.0f);
    EXPECT_EQ(b.fused[3], kUntouched);
}

TEST(SlouceniVetviPredzesilovace, ShortAndEmptyPulsesWriteNothing) {
    struct sRow {
        const char* name;
        int delka;
        char mode;
        int expected;
    };
    // Lengths up to 1 return `delka` - 1 even when that is negative, except INT_MIN, where the
    // subtraction would overflow. The last row shows that the length is tested before the mode:
    // 'X' brings neither a message nor the result 1.
    const sRow rows[] = {
        {"length 1", 1, 'B', 0},
        {"length 0", 0, 'B', -1},
        {"negative length", -7, 'H', -8},
        {"most negative length saturates", INT_MIN, 'L', INT_MIN},
        {"bad mode with length 1 is not reported", 1, 'X', 0},
    };
    for (const sRow& row : rows) {
        static sBranches b;
        FillBranches(&b, 10);
        testing::internal::CaptureStderr();
        const int n = SlouceniVetviPredzesilovace(b.high.data(), row.delka, b.low.data(), row.delka,
                                                  b.fused.data(), row.mode, 10.0f);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, row.expected) << row.name;
        EXPECT_EQ(err, "") << row.name;
        for (int i = 0; i < 4096; ++i) {
            ASSERT_EQ(b.fused[i], kUntouched) << row.name << ", sample " << i;
        }
    }
}

// The mode letter is case-sensitive, so 'b' counts as unknown. The result 1 is also what a good
// pulse of length 2 returns, so the return value alone does not tell a caller that the mode was
// refused.
TEST(SlouceniVetviPredzesilovace, UnknownModeIsReportedAndGivesOne) {
    static sBranches b;
    FillBranches(&b, 10);
    testing::internal::CaptureStderr();
    const int n = SlouceniVetviPredzesilovace(b.high.data(), 10, b.low.data(), 10, b.fused.data(),
                                              'b', 10.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Chybny zpusob slucovani souboru.\r\n");
    EXPECT_EQ(n, 1);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(b.fused[i], kUntouched) << "sample " << i;
    }
}

// A mismatch is reported but does not stop the merge or shorten it to the LOW length, which would
// give 5. LOW is read up to index 9, beyond its stated length of 6, so its buffer has to hold
// valid samples there.
TEST(SlouceniVetviPredzesilovace, UnequalLengthsAreReportedAndHighLengthRules) {
    static sBranches b;
    FillBranches(&b, 10);
    testing::internal::CaptureStderr();
    const int n =
        SlouceniVetviPredzesilovace(b.high.data(), 10, b.low.data(), 6, b.fused.data(), 'L', 10.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Slucovani pulzu - neshoduji se delky impulzu.\n");
    EXPECT_EQ(n, 9);
    EXPECT_EQ(b.fused[8], b.low[9]);
}

TEST(SlouceniVetviPredzesilovace, LengthBeyondTheBufferStaysInside) {
    // Exactly-sized buffers so that the address sanitizer sees any access past them.
    static sBranches b;
    FillBranches(&b, 4096);
    // 5000 is cut to 4096 samples, hence 4095 pairs. Mode 'L' reads one index ahead, so the last
    // pair already uses low[4095], the end of the buffer.
    const int n = SlouceniVetviPredzesilovace(b.high.data(), 5000, b.low.data(), 5000,
                                              b.fused.data(), 'L', 10.0f);
    EXPECT_EQ(n, 4095);
    EXPECT_EQ(b.fused[4094], b.low[4095]);
    EXPECT_EQ(b.fused[4095], kUntouched);
}

}  // namespace
