// Whole-program runs with pile-up detection and the selected-pulse export.
//
// The fixture pair (tests/e2e/fixtures/pileup_make.py) holds two pulses of 761 samples. With
// the baselines (HIGH 100, LOW 50) removed and the fixed ratio 10, the fused waveforms are:
//   clean: 40 zeros, 9..99 in steps of 9, 99 up to index 69, 96..0 in steps of -3, zeros;
//   piled: 40 zeros, 12..120 in steps of 12, 120 up to index 68, 117..81 in steps of -3,
//          81 up to index 100, 84..111 in steps of 3, 111 up to index 129, 108..0 in steps
//          of -3, zeros; 760 samples each.
// Every value and every 3-sample mean is an integer, so each sum below is exact:
//   clean: amplitude 99 at index 51; total 4059, tail from index 83: 571;
//          parameter 8192 * (571 / 4059) = 1152.41; integral 4059 / 25 = 162.36.
//   piled: amplitude 120 at index 50; total 10848, tail from index 82: 6621;
//          parameter 8192 * (6621 / 10848) = 4999.93 (column 4005); integral 433.92.
// Pile-up: after its fall the piled pulse rises from the plateau 81 to the plateau 111. Both
// plateaus are smoothed to one float step below their level, so the rise is exactly 30 and the
// parameter 600; the clean pulse never rises again after its fall, parameter 0.
// With -t 500 -v 2500 the limits are 500 + 2500 * 99 / 4096 = 560.4 and 573.2 for 120.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kCsvHeader = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

// Window 0100 0130 0000 9999: amplitude 100 to 130, any parameter; only the piled pulse.
const std::string kWindow = "100013000009999";

RunSpec PileupRun(std::vector<std::string> extra) {
    RunSpec run;
    run.args = {"-f", "in1.dat", "-d", "in2.dat", "-o", "out", "-k", "10"};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    run.files = {{"in1.dat", Fixture("pileup_high.dat")}, {"in2.dat", Fixture("pileup_low.dat")}};
    return run;
}

// The smoothed piled pulse as the export writes it: value + 512 in hexadecimal per line.
std::string PiledExportBlock() {
    struct Segment {
        int count;
        int first;
        int step;
    };
    // 3-sample means of the fused pulse; at each corner the mean moves by a third of the step.
    constexpr Segment kSmoothed[] = {
        {39, 0, 0},    {1, 4, 0},   {9, 12, 12},   {1, 116, 0}, {18, 120, 0}, {1, 119, 0},
        {12, 117, -3}, {1, 82, 0},  {18, 81, 0},   {1, 82, 0},  {9, 84, 3},   {1, 110, 0},
        {18, 111, 0},  {1, 110, 0}, {36, 108, -3}, {1, 1, 0},   {593, 0, 0},
    };
    std::string block = "#time_[ns] 0\n";
    int samples = 0;
    for (const Segment& s : kSmoothed) {
        for (int k = 0; k < s.count; ++k) {
            char line[16];
            std::snprintf(line, sizeof line, "%x\n", 512 + s.first + k * s.step);
            block += line;
        }
        samples += s.count;
    }
    EXPECT_EQ(samples, 760);
    return block + "\n";
}

std::string ExportHeader(const std::string& code) {
    return "#selected impulses\n\n#borders_<minE><maxE><minDiscr><maxDiscr> " + code +
           "\n#period_[ns]     10000\n\n\n";
}

TEST(PileupExport, DetectionOnMovesThePiledPulseAndExportsIt) {
    const RunResult r = RunEveryPlan(PileupRun({"-t", "500", "-v", "2500", "-c", kWindow}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.File("out_Eamp.csv"), kCsvHeader + "99   1152   1\r\n120   4065   1\r\n");
    EXPECT_EQ(r.File("out_Eint.csv"), kCsvHeader + "162   1152   1\r\n433   4065   1\r\n");
    EXPECT_EQ(r.File("out_superponovanePulzy.csv"), kCsvHeader + "120   4005   1\r\n");
    EXPECT_EQ(r.File("out_parametrySuperpozic.csv"),
              kCsvHeader + "99   0   1\r\n120   600   1\r\n");
    EXPECT_EQ(r.File("out_selectedImpulses.dat"), ExportHeader(kWindow) + PiledExportBlock());
    EXPECT_NE(r.out.find("Bylo ulozeno 1 vybranych pulzu do souboru out_selectedImpulses.dat\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Bylo ulozeno 1 impulsu do souboru out_superponovanePulzy.csv\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Bylo ulozeno 2 impulsu do souboru out_parametrySuperpozic.csv\r\n"),
              std::string::npos);
}

// The superposition limit at the pipeline level: the piled pulse's parameter 600 against
// -t plus -v scaled by the amplitude 120.
TEST(PileupExport, LimitDecidesWhereThePiledPulseGoes) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool superposed;
    };
    const Row rows[] = {
        {"limit 600 exactly", {"-t", "600", "-v", "0"}, false},
        {"limit 599", {"-t", "599", "-v", "0"}, true},
        // 500 + 4096 * 120 / 4096 = 620
        {"amplitude part raises the limit", {"-t", "500", "-v", "4096"}, false},
    };
    for (const Row& row : rows) {
        const RunResult r = RunEveryPlan(PileupRun(row.args));
        ASSERT_EQ(r.status, 0) << row.name << "\n" << r.err;
        EXPECT_EQ(r.File("out_Eamp.csv"),
                  kCsvHeader + "99   1152   1\r\n" +
                      (row.superposed ? "120   4065   1\r\n" : "120   4005   1\r\n"))
            << row.name;
        EXPECT_EQ(r.File("out_superponovanePulzy.csv"),
                  kCsvHeader + (row.superposed ? "120   4005   1\r\n" : ""))
            << row.name;
        EXPECT_EQ(r.File("out_parametrySuperpozic.csv"),
                  kCsvHeader + "99   0   1\r\n120   600   1\r\n")
            << row.name;
        EXPECT_FALSE(r.Has("out_selectedImpulses.dat")) << row.name;
    }
}

TEST(PileupExport, DetectionOffKeepsBothPulsesInTheirParameterColumns) {
    const RunResult r = RunEveryPlan(PileupRun({"-c", "9999999900009999"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.File("out_Eamp.csv"), kCsvHeader + "99   1152   1\r\n120   4005   1\r\n");
    EXPECT_EQ(r.File("out_Eint.csv"), kCsvHeader + "162   1152   1\r\n433   4005   1\r\n");
    EXPECT_FALSE(r.Has("out_superponovanePulzy.csv"));
    EXPECT_FALSE(r.Has("out_parametrySuperpozic.csv"));
    // Energy window 9999 to 9999: nothing selected, the header alone and a count of 0.
    EXPECT_EQ(r.File("out_selectedImpulses.dat"), ExportHeader("9999999900009999"));
    EXPECT_NE(r.out.find("Bylo ulozeno 0 vybranych pulzu do souboru out_selectedImpulses.dat\n"),
              std::string::npos);
}

// An export file that cannot be written completely is not reported as saved and fails the run.
TEST(PileupExport, UnwritableExportFileFailsTheRun) {
    RunSpec run = PileupRun({"-t", "500", "-v", "2500", "-c", kWindow});
    run.wrapper = {"/bin/sh", "-c",
                   "ln -s /dev/full out_selectedImpulses.dat && exec \"$0\" \"$@\""};
    const RunResult r = RunEveryPlan(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nCan't write file out_selectedImpulses.dat for selected impulses!\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("vybranych pulzu"), std::string::npos);
    // The matrices are still written.
    EXPECT_EQ(r.File("out_Eamp.csv"), kCsvHeader + "99   1152   1\r\n120   4065   1\r\n");
}

// An unknown method leaves every parameter 0 (column 30) and says so for each pulse, in pulse
// order; the pile-up decision does not depend on the parameter.
TEST(PileupExport, UnknownMethodGivesParameterZeroAndAMessagePerPulse) {
    const RunResult r = RunEveryPlan(PileupRun({"-m", "3", "-t", "500", "-v", "2500"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Neznama diskriminacni metoda!\nNeznama diskriminacni metoda!\n");
    EXPECT_EQ(r.File("out_Eamp.csv"), kCsvHeader + "99   30   1\r\n120   4065   1\r\n");
    EXPECT_EQ(r.File("out_Eint.csv"), kCsvHeader + "162   30   1\r\n433   4065   1\r\n");
    EXPECT_EQ(r.File("out_superponovanePulzy.csv"), kCsvHeader + "120   30   1\r\n");
}

// A pair of the longest records the reader keeps, 4095 samples: HIGH flat at 100, LOW flat at
// 50 but for 3050 in its last sample. Fused with the ratio 10 (LOW sample i + 1 over 10) the
// pulse is 4094 samples of 0 but for 300 in the last; smoothed, 100 and 150 end it. The pulse
// is complete: amplitude 150 at index 4093, parameter 0 (nothing after index 4093 + 31),
// column 30; its integration window is cut at the end, so the integral matrix stays empty.
TEST(PileupExport, PulseOfTheLongestRecordIsCountedAndExportedWhole) {
    std::string high = "longest records\n\n\n\n#time_[ns] 5\n";
    std::string low = high;
    for (int i = 0; i < 4095; ++i) {
        high += "64\n";
        low += i == 4094 ? "BEA\n" : "32\n";
    }
    RunSpec run;
    run.args = {"-f", "in1.dat", "-d", "in2.dat", "-o", "out", "-k", "10", "-c", "999900009999"};
    run.files = {{"in1.dat", high + "\n"}, {"in2.dat", low + "\n"}};
    const RunResult r = RunProgram(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.File("out_Eamp.csv"), kCsvHeader + "150   30   1\r\n");
    EXPECT_EQ(r.File("out_Eint.csv"), kCsvHeader);
    std::string block = "#time_[ns] 0\n";
    for (int i = 0; i < 4092; ++i) {
        block += "200\n";
    }
    block += "264\n296\n\n";  // 512 + 100, 512 + 150
    // Compared whole, but reported by size and last line: the block is 16 KiB.
    const std::string exported = r.File("out_selectedImpulses.dat");
    const std::string expected = ExportHeader("999900009999") + block;
    EXPECT_EQ(exported.size(), expected.size());
    EXPECT_EQ(exported.substr(exported.size() < 9 ? 0 : exported.size() - 9), "264\n296\n\n");
    EXPECT_TRUE(exported == expected);
}

}  // namespace
