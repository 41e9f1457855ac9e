// Interval and final reports, console screen and pulse limit. The reports are read back from a
// statistics file created in a fresh temporary directory; the screen from captured stdout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "stats/stats.h"

namespace {

// The statistics calls take nanoseconds, while most cases below are written in milliseconds and
// scaled by this.
constexpr std::uint64_t kMs = 1000000ULL;

const std::string kRule80(80, '-');
const std::string kRule73(73, '-');
const std::string kRule72(72, '-');
const std::string kNoData = "no data to print statistics\n";
const std::string kDynamZeroHeader =
    "dynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n" + kRule73 + "\n";
const std::string kBranchFusingHeader =
    "branch fusing  |   minimum        mean         std       maximum |  count\n" + kRule73 + "\n";
const std::string kLossHeader =
    "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" + kRule72 + "\n";
// Begins at the first separator because EmptyTimeBlock puts an eight-character row label in front
// of it, such as " do 30us".
const std::string kEmptyLossRow =
    " | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n";
// With no pulse counted the minimum prints as 9999999, while mean and deviation print as 0 and not
// as the result of 0/0.
const std::string kEmptyEnergy =
    "DELKA PULZU          min:  9999999     mean:     0     std:   0.0\n"
    "PRILIS KRATKY PULZ   na zacatku:        0   na konci:        0\n"
    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n";
const std::string kFixedRatio = "Pevne zadany pomer zesileni predzesilovace: 10.0000\n";

// What the C library prints for a quotient computed at run time (0/0 of an empty half).
std::string RateText(double numerator, double denominator) {
    // The volatile copies keep the compiler from folding the division. A NaN made at run time can
    // carry another sign than a folded one and print as "-nan" instead of "nan", which would break
    // the byte comparison.
    volatile double n = numerator;
    volatile double d = denominator;
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f", n / d);
    return text;
}

// Expected time section of a record without pulses. Both rates are 0 pulses over 0 s, hence the
// NaN text; only the time of the first received pulse can differ from zero.
std::string EmptyTimeBlock(const char* firstReceived) {
    const std::string nan = RateText(0.0, 0.0);
    return std::string("0.0s -> 0.0s (prvni pulz ") + firstReceived +
           "s)\n\n"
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
           kLossHeader + " do 30us" + kEmptyLossRow + "30us-1ms" + kEmptyLossRow + " nad 1ms" +
           kEmptyLossRow;
}

struct sRecords {
    ParamsStruct params;
    tStatDynamZero dz1;
    tStatDynamZero dz2;
    tBranchFusingStat bf;
    tStatEnergy energy;
    tStatTime time;
};

// Statistics records as the pipeline sets them up at start-up, with a fixed gain ratio of 10.
sRecords* Records() {
    // One static object serves all callers, so each call resets it and a pointer from an earlier
    // call sees the reset values.
    static sRecords r;
    SetDefaultParamsValue(&r.params);
    // Set before the records are cleared, because BranchFusingClearStatistics takes the ratio as
    // an argument and would otherwise be given the default.
    r.params.KONSTANTA_NASOBENI = 10.0f;
    DynamZeroClearStatistics(&r.dz1, 0);
    DynamZeroClearStatistics(&r.dz2, 0);
    BranchFusingClearStatistics(&r.bf, 0, r.params.KONSTANTA_NASOBENI);
    EnergyClearStatistics(&r.energy, 0);
    TimeClearStatistics(&r.time, 0);
    return &r;
}

// Each call also counts as one pulse read, which the PrintS and limit tests use: they call it with
// time 0, which advances the count without triggering a report.
void WriteAll(sRecords* r, std::uint64_t cas_ns) {
    WriteAllStatsToString(cas_ns, &r->params, &r->dz1, &r->dz2, &r->bf, &r->energy, &r->time);
}

// A pulse through the pipeline's statistics calls: read, report check, fully processed.
void Pulse(sRecords* r, std::uint64_t cas_ns, int pulzKompletni = 1, std::uint64_t vypadek_ns = 0,
           int vypadek_pulzy = 0, int superpozice = 0) {
    // The order matters: the report check runs before the pulse is added, so a pulse that closes
    // an interval is counted in the next one. With pulses at 5.3, 5.9 and 6.2 s, the report for 5
    // s -> 6 s shows 2.
    SetTimeOfFirstReceivedPulse(cas_ns);
    WriteAll(r, cas_ns);
    TimeStatsOfSavedImpulses(&r->time, cas_ns, pulzKompletni, vypadek_ns, vypadek_pulzy,
                             superpozice);
}

// A statistics file in a fresh directory; Contents() closes it and returns its bytes.
class StatisticsFile {
public:
    StatisticsFile() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/stats_reports_XXXXXX";
        const char* made = mkdtemp(dir);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
        // compile in a constructor.
        EXPECT_NE(made, nullptr);
        prefix_ = std::string(dir) + "/run";
        EXPECT_EQ(OpenStatisticFile(prefix_.c_str()), 1);
    }
    std::string Contents() {
        // The close comes first because it flushes what the stream still buffers. The class has no
        // destructor that closes, so tests that do not need the bytes call Contents() for the
        // close alone.
        CloseStatisticFile();
        std::ifstream in(prefix_ + "_statistics.txt", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string prefix_;
};

struct sReportSeen {
    std::string header;  // the "AKTUALNI STATISTIKA" line without its line end
    std::string pulses;  // "Celkem pulzu" of the interval half
};

// The interval headers and interval pulse counts of every report block in a statistics file.
std::vector<sReportSeen> Reports(const std::string& file) {
    // Walks the file from one interval header to the next. Every report also has a total section
    // with its own pulse count, but the search takes the first count after the header, which is
    // the interval's.
    std::vector<sReportSeen> seen;
    const std::string tag = "AKTUALNI STATISTIKA    ";
    const std::string countTag = "Celkem pulzu         ";
    for (std::size_t at = file.find(tag); at != std::string::npos; at = file.find(tag, at + 1)) {
        const std::size_t eol = file.find('\n', at);
        const std::size_t count = file.find(countTag, at) + countTag.size();
        std::string pulses = file.substr(count, file.find('\n', count) - count);
        // The count is right-aligned in its column; dropping the padding lets the cases give it as
        // plain "2".
        pulses.erase(0, pulses.find_first_not_of(' '));
        seen.push_back({file.substr(at + tag.size(), eol - at - tag.size()), pulses});
    }
    return seen;
}

// Pulse times in milliseconds, in the order they are fed, and the reports expected from them,
// oldest first.
struct IntervalCase {
    const char* name;
    int intervalMs;
    std::vector<std::uint64_t> pulses_ms;
    std::vector<sReportSeen> reports;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << c.name;
}

class Intervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(Intervals, ReportsAtTheBoundaries) {
    const IntervalCase& c = GetParam();
    StatisticsFile file;
    sRecords* r = Records();
    // Has to follow Records(), which puts the defaults back.
    r->params.STATS_INTERVAL_MS = c.intervalMs;
    for (std::uint64_t t : c.pulses_ms) {
        Pulse(r, t * kMs);
    }
    const std::vector<sReportSeen> seen = Reports(file.Contents());
    // Fatal, so that the loop below cannot index past the end of the expected reports.
    ASSERT_EQ(seen.size(), c.reports.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header, c.reports[i].header) << "report " << i;
        EXPECT_EQ(seen[i].pulses, c.reports[i].pulses) << "report " << i;
    }
}

// In first_at_zero the pulse at 0 triggers no report but is counted, so the first report, at 400
// ms, shows 1; the pulse at 400 ms then belongs to 0 s -> 1 s, which the one at 1200 ms closes,
// also with 1. In short_interval, 300 ms closes 0 s -> 0.25 s holding the pulse at 100 ms, and 550
// ms closes 0.25 s -> 0.5 s holding the one at 300 ms.
INSTANTIATE_TEST_SUITE_P(
    Examples, Intervals,
    ::testing::Values(
        // The first pulse reports the empty start at once; 6.2 s closes 5 s -> 6 s; 7.0 s lies on
        // the next boundary, and 7.05 s closes 6 s -> 7 s.
        IntervalCase{
            "crossing",
            1000,
            {5300, 5900, 6200, 7000, 7050},
            {{"0.000s -> 0.000s", "0"}, {"5.000s -> 6.000s", "2"}, {"6.000s -> 7.000s", "2"}}},
        IntervalCase{"on_boundary",
                     1000,
                     {5300, 6000, 6500},
                     {{"0.000s -> 0.000s", "0"}, {"5.000s -> 6.000s", "2"}}},
        IntervalCase{"on_boundary_only", 1000, {5300, 6000}, {{"0.000s -> 0.000s", "0"}}},
        // A jump over empty intervals: one report, then the boundary after the new pulse.
        IntervalCase{
            "jump",
            1000,
            {6200, 9500, 10000, 10100},
            {{"0.000s -> 0.000s", "0"}, {"6.000s -> 7.000s", "1"}, {"9.000s -> 10.000s", "2"}}},
        IntervalCase{"first_at_zero",
                     1000,
                     {0, 400, 1200},
                     {{"0.000s -> 0.000s", "1"}, {"0.000s -> 1.000s", "1"}}},
        IntervalCase{"zero_only", 1000, {0, 0}, {}},
        // Intervals the command line rejects still must not divide by zero or overflow.
        IntervalCase{"zero_interval",
                     0,
                     {500, 500, 600},
                     {{"0.000s -> 0.000s", "0"}, {"0.500s -> 0.500s", "2"}}},
        IntervalCase{"negative_interval", -1000, {500, 600, 5000}, {{"0.000s -> 0.000s", "0"}}},
        IntervalCase{
            "short_interval",
            250,
            {100, 300, 550},
            {{"0.000s -> 0.000s", "0"}, {"0.000s -> 0.250s", "1"}, {"0.250s -> 0.500s", "1"}}}),
    [](const ::testing::TestParamInfo<IntervalCase>& info) { return info.param.name; });

TEST(WriteAllStatsToString, BoundaryPastTwoPow32Milliseconds) {
    // 3e6 s and an interval of 2000000 ms: the product and the boundary need 64 bits.
    StatisticsFile file;
    sRecords* r = Records();
    r->params.STATS_INTERVAL_MS = 2000000;
    // 3e15 ns is exactly 1500 intervals of 2000 s, so the interval starts at 3000000 s and ends at
    // 3002000 s. The next pulse, 1 ns after 4000000 s, lies far past that end and closes it.
    Pulse(r, 3000000000000000ULL);
    Pulse(r, 4000000000000001ULL);
    const std::vector<sReportSeen> seen = Reports(file.Contents());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header, "3000000.000s -> 3002000.000s");
}

TEST(WriteAllStatsToString, ReportClearsTheIntervalHalvesOnly) {
    StatisticsFile file;
    sRecords* r = Records();
    WriteAll(r, 100 * kMs);  // first report, boundary at 1 s
    // Both halves get the same values, so any difference after the report comes from the clearing
    // and not from how they were filled.
    r->dz1.histogramActual[7] = r->dz1.histogramTotal[7] = 3;
    r->dz2.histogramActual[9] = r->dz2.histogramTotal[9] = 4;
    StoreStatistics(&r->bf.actualRAW, 10.0);
    StoreStatistics(&r->bf.totalRAW, 10.0);
    StoreStatistics(&r->bf.actualIIR, 10.0);
    StoreStatistics(&r->bf.totalIIR, 10.0);
    r->energy.actual.countPulses = r->energy.total.countPulses = 5;
    // Adds the pulse to the time record directly, without the report check that Pulse() would make
    // first.
    TimeStatsOfSavedImpulses(&r->time, 200 * kMs, 1, 0, 0, 0);

    WriteAll(r, 1000 * kMs);  // on the boundary: nothing cleared
    EXPECT_EQ(r->dz1.histogramActual[7], 3u);
    EXPECT_EQ(r->time.actual.numberAllImpulses, 1u);

    // One millisecond past the boundary is enough: this call reports 0 s -> 1 s and clears the
    // interval halves, while the total halves keep their values.
    WriteAll(r, 1001 * kMs);
    EXPECT_EQ(r->dz1.histogramActual[7], 0u);
    EXPECT_EQ(r->dz2.histogramActual[9], 0u);
    EXPECT_EQ(r->dz1.histogramTotal[7], 3u);
    EXPECT_EQ(r->dz2.histogramTotal[9], 4u);
    EXPECT_EQ(r->bf.actualRAW.count, 0u);
    EXPECT_EQ(r->bf.actualIIR.count, 0u);
    EXPECT_EQ(r->bf.totalRAW.count, 1u);
    EXPECT_EQ(r->bf.totalIIR.count, 1u);
    // The ratio sits in the same record as the samples but is a setting, so it must survive the
    // clearing.
    EXPECT_EQ(r->bf.paramKonstantaNasobeni, 10.0f);
    EXPECT_EQ(r->energy.actual.countPulses, 0u);
    EXPECT_EQ(r->energy.total.countPulses, 5u);
    EXPECT_EQ(r->time.actual.numberAllImpulses, 0u);
    EXPECT_EQ(r->time.total.numberAllImpulses, 1u);
    // Called for the close only; the text is not needed here.
    file.Contents();
}

// Interval-half records for the byte-exact sections below.
void FillRecords(sRecords* r) {
    // CH1: 1000 baselines in bin 100 (std 0). CH2: 5 in bin 0 and 5 in bin 1 (mean 0.5, std 0.5).
    r->dz1.histogramActual[100] = r->dz1.histogramTotal[100] = 1000;
    // Five samples at 0 and five at 1: mean 0.5, variance 0.25, deviation 0.5. The upper limits
    // are then 0.5 + 3 * 0.5 = 2 and 0.5 + 9 * 0.5 = 5, and the lower ones, which would be
    // negative, show as 0.
    r->dz2.histogramActual[0] = r->dz2.histogramTotal[0] = 5;
    r->dz2.histogramActual[1] = r->dz2.histogramTotal[1] = 5;
    // Only the RAW items are filled. The IIR items stay empty, so the expected branch table ends
    // with the no-data line.
    for (tStatItem* item : {&r->bf.actualRAW, &r->bf.totalRAW}) {
        StoreStatistics(item, 10.0);
        StoreStatistics(item, 10.0);
    }
    // Lengths 100 and 200: mean 150, std 50.
    for (tStatEnergyItem* item : {&r->energy.actual, &r->energy.total}) {
        // The fields are set by hand and must agree with each other: 100 + 200 = 300 and 10000 +
        // 40000 = 50000, so the variance is 50000 / 2 - 150 * 150 = 2500 and the deviation 50.
        item->minPulseLength = 100;
        item->sumPulseLength = 300;
        item->sumPulseLengthPow2 = 50000;
        item->countPulses = 2;
        item->numToShortPulsesAtBegining = 1;
        item->numToShortPulsesAtEnding = 0;
        item->numSaturatedIntegrals = 2;
    }
}

// Each percentage is the share of samples between the two limits above it. All of CH1 lies in bin
// 100, which is also its first limit, and is counted in the first range, so a limit belongs to the
// range it closes. In CH2 the five zeros fall in the first range and the five ones between 0 and
// 2.
const std::string kFilledDynamZero =
    kDynamZeroHeader +
    "    |0|     | 100|     | 100|     | 100|     | 100|     | 100|     |4095|\n"
    "CH1   |100.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    \n" +
    kRule73 +
    "\n"
    "    |0|     |   0|     |   0|     |   0|     |   2|     |   5|     |4095|\n"
    "CH2   |50.0%|    | 0.0%|    | 0.0%|    |50.0%|    | 0.0%|    | 0.0%|    \n" +
    kRule73 + "\n";
const std::string kFilledBranchFusing =
    kBranchFusingHeader +
    "  RAW data     |   10.0000     10.0000      0.0000       10.0000 |  2e+000\n" + kNoData;
const std::string kFilledEnergy =
    "DELKA PULZU          min:   100     mean:   150     std:  50.0\n"
    "PRILIS KRATKY PULZ   na zacatku:        1   na konci:        0\n"
    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        2  \n";

// Span 5.3 s -> 6.0 s of three pulses (one incomplete, one superposed) and one 40 us loss.
const std::string kFilledTimeInterval =
    "5.3s -> 6.0s (prvni pulz 5.3s)\n\n"
    "CAS s vypadky     0.7s    FREKVENCE s vypadky      4.3s-1\n"
    "  bez vypadku     0.7s            bez vypadku      4.3s-1\n"
    "\n"
    "Nekompl.pulzy (vypadek)          1     Ulozene pulzy do CSV          1\n"
    "Superponovane pulzy              1     Celkem pulzu                  3\n"
    "\n" +
    kLossHeader + " do 30us" + kEmptyLossRow +
    "30us-1ms | 4e-005s  4e-005s  0e+000s  4e-005s |           1            2\n" + " nad 1ms" +
    kEmptyLossRow;
// The same and the pulse at 6.2 s: span 0.9 s, 4 pulses, rate 4.4.
const std::string kFilledTimeFinal =
    "5.3s -> 6.2s (prvni pulz 5.3s)\n\n"
    "CAS s vypadky     0.9s    FREKVENCE s vypadky      4.4s-1\n"
    "  bez vypadku     0.9s            bez vypadku      4.4s-1\n"
    "\n"
    "Nekompl.pulzy (vypadek)          1     Ulozene pulzy do CSV          2\n"
    "Superponovane pulzy              1     Celkem pulzu                  4\n"
    "\n" +
    kLossHeader + " do 30us" + kEmptyLossRow +
    "30us-1ms | 4e-005s  4e-005s  0e+000s  4e-005s |           1            2\n" + " nad 1ms" +
    kEmptyLossRow;

// Joins ready-made blocks into the interval half of a report. The same text is expected in the
// file and on the screen, so both kinds of test build it here.
std::string IntervalSection(const std::string& header, const std::string& time,
                            const std::string& dz, const std::string& bf,
                            const std::string& energy) {
    return "\n\n" + kRule80 + "\nAKTUALNI STATISTIKA    " + header + "\n\n" + time + "\n" + dz +
           "\n" + bf + "\n" + energy + kRule80 + "\n";
}

// The total half has no interval in its heading and ends with the gain ratio line, which reads
// 10.0000 because Records() fixes the ratio at 10.
std::string TotalSection(const std::string& time, const std::string& dz, const std::string& bf,
                         const std::string& energy) {
    return "\n\n" + kRule80 + "\nCELKOVA STATISTIKA " + time + "\n" + dz + "\n" + bf + "\n" +
           energy + "\n" + kFixedRatio + kRule80 + "\n";
}

// One no-data line for each of the two channels; the branch table below has one for RAW and one
// for IIR.
const std::string kEmptyDynamZero = kDynamZeroHeader + kNoData + kNoData;
const std::string kEmptyBranchFusing = kBranchFusingHeader + kNoData + kNoData;
// These line ends close each report block in the file only; on the screen the UDP / HDD section
// follows the total section instead.
const std::string kBlockEnd = "\n\n\n\n\n\n";

TEST(Reports, SectionsByteForByte) {
    StatisticsFile file;
    sRecords* r = Records();
    // PrintTotalStats also prints to stdout; capturing it keeps the test log readable, and the
    // captured text is dropped because only the file is compared here.
    testing::internal::CaptureStdout();

    // The steps of Pulse() are written out for the first pulse, because the records have to be
    // filled after its empty report and before the pulse is stored. Filled earlier, the values
    // would show up in the first report.
    SetTimeOfFirstReceivedPulse(5300 * kMs);
    WriteAll(r, 5300 * kMs);  // the empty first report; boundary 6 s
    FillRecords(r);
    // A loss of 40000 ns is 40 us, so it lands in the 30us-1ms row as 4e-005s, with its 2 lost
    // pulses in the last column.
    TimeStatsOfSavedImpulses(&r->time, 5300 * kMs, 1, 40000, 2, 0);
    // The incomplete pulse here and the superposed one after it count in the total of 3 but not as
    // saved, which leaves 1 saved. The rate is 3 / 0.7 s = 4.3; with the pulse at 6.2 s it becomes
    // 4 / 0.9 s = 4.4.
    Pulse(r, 5900 * kMs, 0);
    Pulse(r, 6000 * kMs, 1, 0, 0, 1);
    Pulse(r, 6200 * kMs);  // reports 5 s -> 6 s, then enters the new interval
    PrintTotalStats(&r->params, &r->dz1, &r->dz2, &r->bf, &r->energy, &r->time);
    testing::internal::GetCapturedStdout();

    const std::string first =
        IntervalSection("0.000s -> 0.000s", EmptyTimeBlock("5.3"), kEmptyDynamZero,
                        kEmptyBranchFusing, kEmptyEnergy) +
        TotalSection(EmptyTimeBlock("5.3"), kEmptyDynamZero, kEmptyBranchFusing, kEmptyEnergy) +
        kBlockEnd;
    const std::string secondActual =
        IntervalSection("5.000s -> 6.000s", kFilledTimeInterval, kFilledDynamZero,
                        kFilledBranchFusing, kFilledEnergy);
    const std::string second =
        secondActual +
        TotalSection(kFilledTimeInterval, kFilledDynamZero, kFilledBranchFusing, kFilledEnergy) +
        kBlockEnd;
    // The final block repeats the last interval section; the totals include the 6.2 s pulse.
    const std::string finalBlock =
        secondActual +
        TotalSection(kFilledTimeFinal, kFilledDynamZero, kFilledBranchFusing, kFilledEnergy) +
        kBlockEnd;
    // Comparing the whole file also catches stray bytes between or after the blocks.
    EXPECT_EQ(file.Contents(), first + second + finalBlock);
}

TEST(PrintTotalStats, WithoutIntervalReportTheIntervalSectionIsEmpty) {
    StatisticsFile file;
    sRecords* r = Records();
    WriteAll(r, 0);  // time 0 triggers no report
    testing::internal::CaptureStdout();
    PrintTotalStats(&r->params, &r->dz1, &r->dz2, &r->bf, &r->energy, &r->time);
    const std::string screen = testing::internal::GetCapturedStdout();
    const std::string total =
        TotalSection(EmptyTimeBlock("0.0"), kEmptyDynamZero, kEmptyBranchFusing, kEmptyEnergy);
    // No interval report was made, so the block in the file starts directly with the total
    // section.
    EXPECT_EQ(file.Contents(), total + kBlockEnd);
    // A search and not a full comparison, because the UDP / HDD lines after this heading are not
    // part of what is checked.
    EXPECT_NE(screen.find(total + "\n\n" + kRule80 + "\nUDP / HDD STATISTIKA\n\n"),
              std::string::npos)
        << screen;
}

// PrintValues writes to a stream, so its text goes through a temporary file that disappears when
// closed. The tests take the parameter listing from here instead of spelling it out.
std::string Listing(const ParamsStruct* params) {
    std::FILE* f = std::tmpfile();
    PrintValues(params, 0, f);
    std::string text;
    // A stream opened for update needs a repositioning between writing and reading; this one also
    // goes back to the start.
    std::rewind(f);
    // The variable is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return text;
}

// The whole expected screen: ten line ends, the parameter listing, the sections of the last report
// (empty before the first one) and the counter line.
std::string Screen(const std::string& listing, const std::string& sections, const char* counts) {
    return "\n\n\n\n\n\n\n\n\n\n" + listing + sections + "\n\n" + kRule80 +
           "\nUDP / HDD STATISTIKA\n\n" + counts + kRule80 + "\n";
}

TEST(PrintS, CountRateAndSpinner) {
    sRecords* r = Records();
    // Taken before the interval is set, so the expected screens hold only as long as setting it to
    // 1000 leaves the listing unchanged.
    const std::string listing = Listing(&r->params);
    r->params.STATS_INTERVAL_MS = 1000;

    // The first screen expects 0 pulses, so the test relies on a pulse count that nothing has
    // advanced before it.
    testing::internal::CaptureStdout();
    PrintS(&r->params);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Screen(listing, "",
                     "Zpracovano impulsu              0    |    Rychlost (s-1)        0    |    /  "
                     "   \r\n"));

    for (int i = 0; i < 5; ++i) {
        WriteAll(r, 0);
    }
    testing::internal::CaptureStdout();
    PrintS(&r->params);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        Screen(listing, "",
               "Zpracovano impulsu              5    |    Rychlost (s-1)        5    |    \\  "
               "   \r\n"));

    // The rate is the number of pulses read since the previous PrintS, scaled by no measured time:
    // 5 + 1234567 = 1234572 in total, and 1234567 as the rate.
    for (int i = 0; i < 1234567; ++i) {
        WriteAll(r, 0);
    }
    testing::internal::CaptureStdout();
    PrintS(&r->params);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Screen(listing, "",
                     "Zpracovano impulsu        1234572    |    Rychlost (s-1)  1234567    |    /  "
                     "   \r\n"));

    // With no new pulse the rate drops to 0, but the spinner still turns: it changes with each
    // call, not with the pulses.
    testing::internal::CaptureStdout();
    PrintS(&r->params);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        Screen(listing, "",
               "Zpracovano impulsu        1234572    |    Rychlost (s-1)        0    |    \\  "
               "   \r\n"));
}

TEST(PrintS, ShowsTheSectionsOfTheLastReport) {
    StatisticsFile file;
    sRecords* r = Records();
    const std::string listing = Listing(&r->params);
    WriteAll(r, 300 * kMs);  // the first report
    testing::internal::CaptureStdout();
    PrintS(&r->params);
    const std::string screen = testing::internal::GetCapturedStdout();
    // The first received pulse shows as 0.0 although the time was 300 ms, because WriteAll is
    // called without SetTimeOfFirstReceivedPulse.
    const std::string sections =
        IntervalSection("0.000s -> 0.000s", EmptyTimeBlock("0.0"), kEmptyDynamZero,
                        kEmptyBranchFusing, kEmptyEnergy) +
        TotalSection(EmptyTimeBlock("0.0"), kEmptyDynamZero, kEmptyBranchFusing, kEmptyEnergy);
    EXPECT_EQ(screen,
              Screen(listing, sections,
                     "Zpracovano impulsu              1    |    Rychlost (s-1)        1    |    /  "
                     "   \r\n"));
    file.Contents();
}

// Counts screens by a heading that occurs once in each.
int Paints(const std::string& out) {
    int n = 0;
    for (std::size_t at = out.find("UDP / HDD STATISTIKA"); at != std::string::npos;
         at = out.find("UDP / HDD STATISTIKA", at + 1)) {
        ++n;
    }
    return n;
}

TEST(PrintStatistics, FirstCallPaintsThenAtMostOncePerSecond) {
    sRecords* r = Records();
    // Taken before the first paint, as the end is taken after the last call, so the difference
    // covers every change of the second in between. If the clock goes from 100 to 102, at most 2
    // more paints are allowed.
    const std::time_t begin = std::time(nullptr);
    testing::internal::CaptureStdout();
    PrintStatistics(&r->params);
    const int first = Paints(testing::internal::GetCapturedStdout());
    EXPECT_EQ(first, 1);

    testing::internal::CaptureStdout();
    for (int i = 0; i < 20000; ++i) {
        PrintStatistics(&r->params);
    }
    const std::time_t end = std::time(nullptr);
    const int later = Paints(testing::internal::GetCapturedStdout());
    // Only an upper bound: the loop may finish within the same second and paint nothing.
    EXPECT_LE(later, static_cast<int>(end - begin));
}

struct LimitCase {
    const char* name;
    int limit;
    int reads;
    int expected;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseLimit : public ::testing::TestWithParam<LimitCase> {};

// The limit itself is still allowed: with 10, ten reads give 0 and the eleventh gives 1. Zero and
// negative limits do not stop the run, however many pulses were read.
TEST_P(PulseLimit, StopsOnlyPastTheLimit) {
    const LimitCase& c = GetParam();
    sRecords* r = Records();
    r->params.POCET_IMPULSU = c.limit;
    for (int i = 0; i < c.reads; ++i) {
        WriteAll(r, 0);
    }
    EXPECT_EQ(ZastavZpracovani(&r->params), c.expected);
}

// The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, so the
// literal with a minus sign would have a wider type.
INSTANTIATE_TEST_SUITE_P(
    Limits, PulseLimit,
    ::testing::Values(LimitCase{"ten_after_10", 10, 10, 0}, LimitCase{"ten_after_11", 10, 11, 1},
                      LimitCase{"ten_after_50", 10, 50, 1}, LimitCase{"one_after_1", 1, 1, 0},
                      LimitCase{"one_after_2", 1, 2, 1}, LimitCase{"none_read", 10, 0, 0},
                      LimitCase{"zero_never", 0, 100000, 0},
                      LimitCase{"negative_never", -5, 100000, 0},
                      LimitCase{"int_min_never", -2147483647 - 1, 1000, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(ZastavZpracovani, LargestLimit) {
    sRecords* r = Records();
    // One more than this overflows an int, so the check must not rely on limit + 1 computed in
    // that type.
    r->params.POCET_IMPULSU = 2147483647;
    for (int i = 0; i < 1000; ++i) {
        WriteAll(r, 0);
    }
    EXPECT_EQ(ZastavZpracovani(&r->params), 0);
}

TEST(WriteAllStatsToString, NoStatisticsFileLosesTheTextOnly) {
    sRecords* r = Records();
    // Nothing opened a statistics file: the report is built but has nowhere to go.
    WriteAll(r, 5300 * kMs);
    // 6.2 s lies past the 6 s boundary set by the call before, so a second report is built without
    // a file as well.
    WriteAll(r, 6200 * kMs);
    EXPECT_EQ(r->time.actual.numberAllImpulses, 0u);
}

// A write that failed during the run fails the close, even when the close itself succeeds: the
// file's descriptor is swapped for a read-only one while the stream flushes, then put back.
TEST(CloseStatisticFile, AWriteThatFailedBeforeAGoodCloseFailsTheClose) {
    char dir[] = "/tmp/stats_close_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/run";
    ASSERT_EQ(OpenStatisticFile(prefix.c_str()), 1);
    std::FILE* f = GetStatisticFile();
    const int fd = fileno(f);
    // A second descriptor keeps the real file open while its original number points elsewhere; the
    // stream knows only the number and does not notice the swap.
    const int saved = dup(fd);
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(readOnly, 0);
    // This text waits in the stream's buffer, so it is the flush after the swap that tries to
    // write it.
    std::fputs("lost\n", f);
    ASSERT_EQ(dup2(readOnly, fd), fd);
    // Writing to a read-only descriptor fails and sets the stream's error indicator, which stays
    // set until it is cleared explicitly.
    EXPECT_NE(std::fflush(f), 0);
    // The real file has to be back before the next text, otherwise the close would fail by itself
    // and the test would not show that the earlier error is remembered.
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    close(readOnly);
    std::fputs("written at the close\n", f);
    // The flush at the close succeeds, so the 0 can come only from the earlier failed write;
    // finding the last text in the file below confirms it.
    EXPECT_EQ(CloseStatisticFile(), 0);
    std::ifstream in(prefix + "_statistics.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("written at the close\n"), std::string::npos);  // a good close
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
