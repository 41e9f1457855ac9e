// Time and loss statistics: storing pulses and losses into both halves, the loss classes, the
// first-received time and the text of the time block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "stats/timeStats.h"

namespace {

// Calls take times and losses as integer nanoseconds, while the fields read back are doubles in
// seconds: 5 * kSec is stored as 5.0.
constexpr std::uint64_t kSec = 1000000000ULL;

// Starting point for the tests that need a record. The second argument 0 makes the clear cover
// both halves; with 1 the total half would keep the fill bytes.
tStatTime Cleared() {
    tStatTime stats;
    std::memset(&stats, 0x5A, sizeof stats);  // garbage, so the clear must set every field
    TimeClearStatistics(&stats, 0);
    return stats;
}

// Also checks, on each call, that the returned length excludes the terminator. The static buffer
// is overwritten by the next call, so the text is handed back as a copy.
std::string Print(const tStatTimeItem* item) {
    static char buffer[50000];
    const int n = TimePrintStatistics(buffer, sizeof buffer, item);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buffer));
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The rate of an empty half is 0/0; computed at run time so that the expected text is what the
// C library prints for the quotient the program computes.
std::string RateText(double numerator, double denominator) {
    // Volatile keeps the compiler from folding the division. A folded 0/0 may carry another sign
    // than the one computed at run time, and the C library can print that as "nan" against "-nan".
    volatile double n = numerator;
    volatile double d = denominator;
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f", n / d);
    return text;
}

const std::string kLossRule =
    "------------------------------------------------------------------------\n";

// The infinities that a cleared class holds as minimum and maximum must not reach the text: an
// empty class prints zeros throughout. The exponent has three digits here, where glibc's own %e
// would give two.
std::string EmptyLossTable() {
    return "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" +
           kLossRule +
           " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
           "30us-1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
           " nad 1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n";
}

// The infinities are the neutral start values for minimum and maximum: whatever finite loss comes
// first is below +inf and above -inf, so it replaces both.
void ExpectEmptyClass(const tStatTimeLossItem& item) {
    EXPECT_EQ(item.minimum_sec, std::numeric_limits<double>::infinity());
    EXPECT_EQ(item.maximum_sec, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(item.sum_sec, 0.0);
    EXPECT_EQ(item.sumPow2_sec, 0.0);
    EXPECT_EQ(item.numLoss, 0u);
    EXPECT_EQ(item.numLossImpulses, 0u);
}

void ExpectEmptyHalf(const tStatTimeItem& item) {
    ExpectEmptyClass(item.shortLoss);
    ExpectEmptyClass(item.mediumLoss);
    ExpectEmptyClass(item.longLoss);
    EXPECT_EQ(item.timeFirstImpulse_sec, 0.0);
    EXPECT_EQ(item.timeLastImpulse_sec, 0.0);
    EXPECT_EQ(item.numberAllImpulses, 0u);
    EXPECT_EQ(item.numberSuperposedImpulses, 0u);
    EXPECT_EQ(item.numberNotCompletedImpulses, 0u);
}

TEST(TimeClearStatistics, ZeroClearsBothHalves) {
    const tStatTime stats = Cleared();
    ExpectEmptyHalf(stats.actual);
    ExpectEmptyHalf(stats.total);
}

TEST(TimeClearStatistics, NonZeroClearsOnlyTheIntervalHalf) {
    tStatTime stats = Cleared();
    // Arguments in order: time, complete flag, loss duration, lost pulses, superposed flag. This
    // one call marks every kind of counter checked below: it is incomplete, superposed and carries
    // a 2 ms loss, which belongs to the long class.
    TimeStatsOfSavedImpulses(&stats, 5 * kSec, 0, 2000000, 4, 1);
    TimeClearStatistics(&stats, 1);
    ExpectEmptyHalf(stats.actual);
    EXPECT_EQ(stats.total.numberAllImpulses, 1u);
    EXPECT_EQ(stats.total.numberNotCompletedImpulses, 1u);
    EXPECT_EQ(stats.total.numberSuperposedImpulses, 1u);
    EXPECT_EQ(stats.total.longLoss.numLoss, 1u);
    EXPECT_EQ(stats.total.timeFirstImpulse_sec, 5.0);
}

TEST(TimeStatsOfSavedImpulses, BothHalvesReceiveThePulseAndTheLoss) {
    tStatTime stats = Cleared();
    // The first call brings the 20 us loss and sets the first time; the second has no loss, is
    // incomplete and superposed, and moves only the last time. Each of the two special counters
    // therefore ends at 1 out of 2 pulses.
    TimeStatsOfSavedImpulses(&stats, 5300000000ULL, 1, 20000, 2, 0);
    TimeStatsOfSavedImpulses(&stats, 5900000000ULL, 0, 0, 0, 1);
    for (const tStatTimeItem* half : {&stats.actual, &stats.total}) {
        // Exact comparison works because nanoseconds divided by 1e9 round once, to the same double
        // as the literal 5.3. Multiplying by 1e-9 instead could differ in the last bit.
        EXPECT_EQ(half->timeFirstImpulse_sec, 5.3);
        EXPECT_EQ(half->timeLastImpulse_sec, 5.9);
        EXPECT_EQ(half->numberAllImpulses, 2u);
        EXPECT_EQ(half->numberNotCompletedImpulses, 1u);
        EXPECT_EQ(half->numberSuperposedImpulses, 1u);
        EXPECT_EQ(half->shortLoss.numLoss, 1u);
        EXPECT_EQ(half->shortLoss.numLossImpulses, 2u);
        EXPECT_EQ(half->shortLoss.minimum_sec, 20000.0 / 1e9);
        EXPECT_EQ(half->shortLoss.maximum_sec, 20000.0 / 1e9);
    }
}

struct LossClassCase {
    const char* name;
    std::uint64_t vypadek_ns;
    int expectedClass;  // 0 short, 1 medium, 2 long
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const LossClassCase& c, std::ostream* os) {
    *os << c.name;
}

class LossClass : public ::testing::TestWithParam<LossClassCase> {};

// Checks all three classes, not just the expected one, so a loss counted twice or in a
// neighbouring class fails as well.
TEST_P(LossClass, GoesToItsClass) {
    const LossClassCase& c = GetParam();
    tStatTime stats = Cleared();
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 1, c.vypadek_ns, 7, 0);
    const tStatTimeLossItem* classes[] = {&stats.total.shortLoss, &stats.total.mediumLoss,
                                          &stats.total.longLoss};
    for (int k = 0; k < 3; ++k) {
        // Doubles as a factor below: 7 * 1 lost pulses in the expected class, 7 * 0 in the others.
        const std::uint64_t expected = k == c.expectedClass ? 1u : 0u;
        EXPECT_EQ(classes[k]->numLoss, expected) << "class " << k;
        EXPECT_EQ(classes[k]->numLossImpulses, 7 * expected) << "class " << k;
    }
    // Repeats the conversion step by step so that the results match bit for bit, even where the
    // integer does not fit a double exactly: the largest 64-bit value rounds to 2^64 before the
    // division.
    const double d = static_cast<double>(c.vypadek_ns) / 1e9;
    EXPECT_EQ(classes[c.expectedClass]->sum_sec, d);
    EXPECT_EQ(classes[c.expectedClass]->sumPow2_sec, d * d);
    EXPECT_EQ(classes[c.expectedClass]->minimum_sec, d);
    EXPECT_EQ(classes[c.expectedClass]->maximum_sec, d);
}

// Each lower limit belongs to the higher class: 29999 ns is short and 30000 medium, 999999 is
// medium and 1000000 long. The large values guard the integer width: 2^32 cut to 32 bits would be
// 0 and land in the short class, and 2^63 read as signed would be negative. The names become part
// of the test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, LossClass,
    ::testing::Values(LossClassCase{"zero", 0, 0}, LossClassCase{"ns29999", 29999, 0},
                      LossClassCase{"ns30000", 30000, 1}, LossClassCase{"ns999999", 999999, 1},
                      LossClassCase{"ns1000000", 1000000, 2},
                      LossClassCase{"two_pow_32", 4294967296ULL, 2},
                      LossClassCase{"two_pow_63", 9223372036854775808ULL, 2},
                      LossClassCase{"max", std::numeric_limits<std::uint64_t>::max(), 2}),
    [](const ::testing::TestParamInfo<LossClassCase>& info) { return info.param.name; });

// The pulse count comes before the duration here, the reverse of the order in the call under test.
struct NoLossCase {
    const char* name;
    int vypadek_pulzy;
    std::uint64_t vypadek_ns;
};

void PrintTo(const NoLossCase& c, std::ostream* os) {
    *os << c.name;
}

class NoLoss : public ::testing::TestWithParam<NoLossCase> {};

// The number of lost pulses alone decides whether there is a loss; a duration without a positive
// count is ignored, yet the pulse itself still counts.
TEST_P(NoLoss, PulseCountedButNoClassChanges) {
    const NoLossCase& c = GetParam();
    tStatTime stats = Cleared();
    TimeStatsOfSavedImpulses(&stats, 2 * kSec, 1, c.vypadek_ns, c.vypadek_pulzy, 0);
    for (const tStatTimeItem* half : {&stats.actual, &stats.total}) {
        EXPECT_EQ(half->numberAllImpulses, 1u);
        ExpectEmptyClass(half->shortLoss);
        ExpectEmptyClass(half->mediumLoss);
        ExpectEmptyClass(half->longLoss);
    }
}

// The durations would fall into the short, medium and long classes if the count were not checked
// first. The negative counts would turn into huge numbers if added to an unsigned counter.
INSTANTIATE_TEST_SUITE_P(
    CountZeroOrNegative, NoLoss,
    ::testing::Values(NoLossCase{"zero_short", 0, 100}, NoLossCase{"zero_long", 0, 5000000000ULL},
                      NoLossCase{"zero_max", 0, std::numeric_limits<std::uint64_t>::max()},
                      NoLossCase{"minus_one", -1, 2000000},
                      NoLossCase{"int_min", std::numeric_limits<int>::min(), 40000}),
    [](const ::testing::TestParamInfo<NoLossCase>& info) { return info.param.name; });

// The counterpart of the cases above: a positive count makes a loss even when its duration is 0,
// and the minimum becomes a real 0.0 instead of infinity.
TEST(TimeStatsOfSavedImpulses, LossOfZeroDurationIsAShortLoss) {
    tStatTime stats = Cleared();
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 1, 0, 3, 0);
    EXPECT_EQ(stats.total.shortLoss.numLoss, 1u);
    EXPECT_EQ(stats.total.shortLoss.numLossImpulses, 3u);
    EXPECT_EQ(stats.total.shortLoss.minimum_sec, 0.0);
    EXPECT_EQ(stats.total.shortLoss.maximum_sec, 0.0);
}

TEST(TimeStatsOfSavedImpulses, ClassKeepsItsMinimumAndMaximum) {
    tStatTime stats = Cleared();
    // The order matters: the first value is neither extreme, the second lowers the minimum and the
    // third raises the maximum. Keeping only the first or the last loss would fail.
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 1, 400000, 1, 0);
    TimeStatsOfSavedImpulses(&stats, 2 * kSec, 1, 100000, 2, 0);
    TimeStatsOfSavedImpulses(&stats, 3 * kSec, 1, 900000, 3, 0);
    const tStatTimeLossItem& m = stats.total.mediumLoss;
    EXPECT_EQ(m.numLoss, 3u);
    EXPECT_EQ(m.numLossImpulses, 6u);
    EXPECT_EQ(m.minimum_sec, 100000.0 / 1e9);
    EXPECT_EQ(m.maximum_sec, 900000.0 / 1e9);
}

// A first time of 0.0 doubles as "not set yet". The pulse at time 0 is counted, but the next one,
// at 2.5 s, still supplies the first time.
TEST(TimeStatsOfSavedImpulses, PulseAtTimeZeroLeavesFirstTimeUnset) {
    tStatTime stats = Cleared();
    TimeStatsOfSavedImpulses(&stats, 0, 1, 0, 0, 0);
    EXPECT_EQ(stats.total.timeFirstImpulse_sec, 0.0);
    TimeStatsOfSavedImpulses(&stats, 2500000000ULL, 1, 0, 0, 0);
    EXPECT_EQ(stats.total.timeFirstImpulse_sec, 2.5);
    EXPECT_EQ(stats.total.timeLastImpulse_sec, 2.5);
    EXPECT_EQ(stats.total.numberAllImpulses, 2u);
}

TEST(TimeStatsOfSavedImpulses, TimesAbove2Pow63KeepTheirUnsignedMagnitude) {
    tStatTime stats = Cleared();
    // 2^63 is the smallest time that a signed 64-bit conversion would turn negative.
    TimeStatsOfSavedImpulses(&stats, 9223372036854775808ULL, 1, 0, 0, 0);
    EXPECT_EQ(stats.total.timeFirstImpulse_sec, 9223372036.854775808);
}

TEST(SetTimeOfFirstReceivedPulse, FirstNonZeroTimeIsKept) {
    EXPECT_EQ(GetTimeOfFirstReceivedPulse(), 0.0);
    SetTimeOfFirstReceivedPulse(0);
    EXPECT_EQ(GetTimeOfFirstReceivedPulse(), 0.0);
    SetTimeOfFirstReceivedPulse(1500000000ULL);
    EXPECT_EQ(GetTimeOfFirstReceivedPulse(), 1.5);
    // Neither an earlier non-zero time nor a zero may replace or reset the stored 1.5 s.
    SetTimeOfFirstReceivedPulse(900000000ULL);
    SetTimeOfFirstReceivedPulse(0);
    EXPECT_EQ(GetTimeOfFirstReceivedPulse(), 1.5);
}

TEST(TimePrintStatistics, EmptyHalf) {
    const tStatTime stats = Cleared();
    // No pulses over a span of 0 s: both rates are 0/0, and the sign of that NaN depends on the
    // platform.
    const std::string nan = RateText(0.0, 0.0);
    const std::string expected =
        "0.0s -> 0.0s (prvni pulz 0.0s)\n\n"
        "CAS s vypadky     0.0s    FREKVENCE s vypadky  " +
        nan +
        "s-1\n"
        "  bez vypadku     0.0s            bez vypadku  " +
        nan +
        "s-1\n"
        "\n"
        "Nekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV          0\n"
        "Superponovane pulzy              0     Celkem pulzu                  0\n"
        "\n" +
        EmptyLossTable();
    EXPECT_EQ(Print(&stats.actual), expected);
}

TEST(TimePrintStatistics, SinglePulseRatesAreInfinite) {
    tStatTime stats = Cleared();
    // One pulse is both first and last, so the span is 0 s and both rates are 1/0. The heading
    // still shows 0.0 s for the first pulse, because that value comes from the process-wide time
    // and not from the record.
    TimeStatsOfSavedImpulses(&stats, 3 * kSec, 1, 0, 0, 0);
    const std::string inf = RateText(1.0, 0.0);
    // Pins the C library's spelling, on which the literal "inf" in the expected text relies.
    EXPECT_EQ(inf, "    inf");
    const std::string expected =
        "3.0s -> 3.0s (prvni pulz 0.0s)\n\n"
        "CAS s vypadky     0.0s    FREKVENCE s vypadky      infs-1\n"
        "  bez vypadku     0.0s            bez vypadku      infs-1\n"
        "\n"
        "Nekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV          1\n"
        "Superponovane pulzy              0     Celkem pulzu                  1\n"
        "\n" +
        EmptyLossTable();
    EXPECT_EQ(Print(&stats.total), expected);
}

TEST(TimePrintStatistics, HalfWithPulsesAndLosses) {
    // Differs from the record's own first time of 5.5 s, so the heading shows which of the two
    // sources it prints.
    SetTimeOfFirstReceivedPulse(5 * kSec);
    tStatTime stats = Cleared();
    // Five pulses, one incomplete and one superposed, leave 5 - 1 - 1 = 3 stored ones. The two
    // long losses add up to 1 + 5 = 6 lost pulses.
    TimeStatsOfSavedImpulses(&stats, 5500000000ULL, 1, 0, 0, 0);
    TimeStatsOfSavedImpulses(&stats, 6500000000ULL, 0, 20000, 2, 0);
    TimeStatsOfSavedImpulses(&stats, 7500000000ULL, 1, 500000, 4, 1);
    TimeStatsOfSavedImpulses(&stats, 8 * kSec, 1, 2000000, 1, 0);
    TimeStatsOfSavedImpulses(&stats, 9500000000ULL, 1, 4000000, 5, 0);
    // span 4.0 s, losses 6.52 ms: rates 5 / 4.0 = 1.25 (printed half-to-even as 1.2) and
    // 5 / 3.99348 = 1.252; the long class holds 2 ms and 4 ms: mean 3 ms, std 1 ms.
    const std::string expected =
        "5.5s -> 9.5s (prvni pulz 5.0s)\n\n"
        "CAS s vypadky     4.0s    FREKVENCE s vypadky      1.2s-1\n"
        "  bez vypadku     4.0s            bez vypadku      1.3s-1\n"
        "\n"
        "Nekompl.pulzy (vypadek)          1     Ulozene pulzy do CSV          3\n"
        "Superponovane pulzy              1     Celkem pulzu                  5\n"
        "\n"
        "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" +
        kLossRule +
        " do 30us | 2e-005s  2e-005s  0e+000s  2e-005s |           1            2\n"
        "30us-1ms | 5e-004s  5e-004s  0e+000s  5e-004s |           1            4\n"
        " nad 1ms | 2e-003s  3e-003s  1e-003s  4e-003s |           2            6\n";
    EXPECT_EQ(Print(&stats.actual), expected);
    EXPECT_EQ(Print(&stats.total), expected);
}

TEST(TimePrintStatistics, NegativeVarianceFromCancellationPrintsZeroStd) {
    tStatTime stats = Cleared();
    // Three losses of 0.1 s: sumPow2/n - mean^2 comes out slightly below zero in doubles.
    for (int i = 1; i <= 3; ++i) {
        // The square root of a negative variance would be NaN, so the printed deviation has to be
        // held at zero.
        TimeStatsOfSavedImpulses(&stats, static_cast<std::uint64_t>(i) * kSec, 1, 100000000, 1, 0);
    }
    const std::string text = Print(&stats.total);
    EXPECT_NE(
        text.find(" nad 1ms | 1e-001s  1e-001s  0e+000s  1e-001s |           3            3\n"),
        std::string::npos)
        << text;
}

TEST(TimePrintStatistics, LossesBeforeTheFirstPulseGiveNegativeTimeWithoutLoss) {
    tStatTime stats = Cleared();
    // The 3 s loss arrives with the first pulse and so lies outside the span of 2 - 1 = 1 s. Time
    // without loss is 1 - 3 = -2 s, and the rates are 2 / 1 = 2.0 and 2 / -2 = -1.0; the negative
    // values are printed as they are.
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 1, 3 * kSec, 1, 0);
    TimeStatsOfSavedImpulses(&stats, 2 * kSec, 1, 0, 0, 0);
    const std::string text = Print(&stats.total);
    EXPECT_NE(text.find("CAS s vypadky     1.0s    FREKVENCE s vypadky      2.0s-1\n"
                        "  bez vypadku    -2.0s            bez vypadku     -1.0s-1\n"),
              std::string::npos)
        << text;
}

TEST(TimePrintStatistics, StoredCountNeverWrapsBelowZero) {
    tStatTime stats = Cleared();
    // Incomplete and superposed at once: subtracted twice from a count of one.
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 0, 0, 0, 1);
    const std::string text = Print(&stats.total);
    EXPECT_NE(text.find("Nekompl.pulzy (vypadek)          1     Ulozene pulzy do CSV          0\n"
                        "Superponovane pulzy              1     Celkem pulzu                  1\n"),
              std::string::npos)
        << text;
}

TEST(TimePrintStatistics, NeverWritesPastRoom) {
    tStatTime stats = Cleared();
    TimeStatsOfSavedImpulses(&stats, 1 * kSec, 1, 0, 0, 0);
    const std::string full = Print(&stats.total);
    // Room 0 allows no byte at all, not even the terminator, and room 1 only the terminator.
    // full.size() loses just the last character, and full.size() + 1 is the exact fit.
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{40},
                             full.size(), full.size() + 1}) {
        char buffer[2048];
        std::memset(buffer, '#', sizeof buffer);
        const int n = TimePrintStatistics(buffer, room, &stats.total);
        // Zero is handled apart because room - 1 would wrap to the largest size_t. Otherwise one
        // byte of the room goes to the terminator, and the return value is the length stored, not
        // the length wanted as with snprintf.
        const std::size_t stored = room == 0 ? 0 : std::min(room - 1, full.size());
        EXPECT_EQ(static_cast<std::size_t>(n), stored) << "room " << room;
        if (room > 0) {
            EXPECT_EQ(std::string(buffer, stored), full.substr(0, stored)) << "room " << room;
            EXPECT_EQ(buffer[stored], '\0') << "room " << room;
        }
        for (std::size_t i = room; i < sizeof buffer; ++i) {
            // ASSERT ends the test at the first overwritten byte instead of reporting each one.
            ASSERT_EQ(buffer[i], '#') << "room " << room << " byte " << i;
        }
    }
}

TEST(TimePrintStatistics, ExtremeValuesStayShort) {
    tStatTime stats = Cleared();
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    SetTimeOfFirstReceivedPulse(big);
    TimeStatsOfSavedImpulses(&stats, 1, 0, big, std::numeric_limits<int>::max(), 1);
    TimeStatsOfSavedImpulses(&stats, big, 0, big, std::numeric_limits<int>::max(), 1);
    // Set directly, since no practical number of calls would reach these values.
    stats.total.numberAllImpulses = big;
    stats.total.shortLoss.numLoss = big;
    stats.total.shortLoss.sum_sec = std::numeric_limits<double>::max();
    stats.total.shortLoss.sumPow2_sec = std::numeric_limits<double>::infinity();
    const std::string text = Print(&stats.total);
    // A double near its maximum takes 309 digits before the point in fixed notation, so a few such
    // values could lengthen the text greatly. Tests elsewhere in this file print into buffers of
    // 2048 and 50000 bytes.
    EXPECT_LT(text.size(), 2000u);
    // Twenty digits are wider than the column, so the line has to grow; the count must be neither
    // cut nor shown as negative.
    EXPECT_NE(text.find("Celkem pulzu         18446744073709551615\n"), std::string::npos) << text;
}

}  // namespace
