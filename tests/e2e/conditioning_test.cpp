// Whole-program runs through baseline removal, branch fusing (fixed and calibrated ratio),
// the nonlinearity correction and smoothing, observed through the selected-pulse export.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kHeader = "conditioning fixture\n\n\n\n";
// Every pulse with an amplitude and a parameter from 0 to 9999 is exported.
const std::string kWindow = "999900009999";
const std::string kExportHeader =
    "#selected impulses\n\n#borders_<minE><maxE><minDiscr><maxDiscr> 999900009999\n"
    "#period_[ns]     10000\n\n\n";

std::string Record(unsigned long long time, const std::vector<int>& samples) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    char hex[16];
    for (int v : samples) {
        std::snprintf(hex, sizeof hex, "%X\n", v);
        s += hex;
    }
    return s + "\n";
}

// A short pulse: HIGH baseline 100 with 200 and 100 above it at 21 and 22; LOW baseline 50
// with 2000 and 1000 above it one sample later.
std::vector<int> SmallHigh() {
    std::vector<int> v(24, 100);
    v[21] = 300;
    v[22] = 200;
    return v;
}
std::vector<int> SmallLow() {
    std::vector<int> v(24, 50);
    v[22] = 2050;
    v[23] = 1050;
    return v;
}

// A long step on a zero baseline whose LOW samples (3600) all lie in the calibration window
// at a ratio of exactly 10 to the HIGH samples (360): 1079 usable pairs.
std::vector<int> StepHigh() {
    std::vector<int> v(1100, 0);
    for (int i = 20; i < 1100; ++i) {
        v[static_cast<std::size_t>(i)] = 360;
    }
    return v;
}
std::vector<int> StepLow() {
    std::vector<int> v(1100, 0);
    for (int i = 21; i < 1100; ++i) {
        v[static_cast<std::size_t>(i)] = 3600;
    }
    return v;
}

// An export block from the smoothed waveform's values plus 512, written in hex.
std::string Block(int number, const std::vector<int>& codes) {
    std::string s = "#time_[ns] " + std::to_string(number) + "\n";
    char hex[16];
    for (int c : codes) {
        std::snprintf(hex, sizeof hex, "%x\n", c);
        s += hex;
    }
    return s + "\n";
}

// Fused length 23; smoothing leaves 0 up to index 19, then the three values given.
std::vector<int> SmallCodes(int at20, int at21, int at22) {
    std::vector<int> c(20, 0x200);
    c.push_back(at20);
    c.push_back(at21);
    c.push_back(at22);
    return c;
}

// Fused length 1099: 0 up to 18, 120 and 240 on the edge, 360 from 21 to the end.
std::vector<int> StepCodes() {
    std::vector<int> c(19, 0x200);
    c.push_back(120 + 512);
    c.push_back(240 + 512);
    c.insert(c.end(), 1078, 360 + 512);
    return c;
}

RunResult RunWith(std::vector<std::string> args) {
    RunSpec job;
    args.insert(args.end(), {"-c", kWindow, "-o", "run"});
    job.args = args;
    job.files = {
        {"in1.dat",
         kHeader + Record(100, SmallHigh()) + Record(200, StepHigh()) + Record(300, SmallHigh())},
        {"in2.dat",
         kHeader + Record(100, SmallLow()) + Record(200, StepLow()) + Record(300, SmallLow())},
    };
    return RunEveryPlan(job);
}

// With fused values a and b at 21 and 22 of the small pulse, smoothing gives a / 3 at 20,
// (a + b) / 3 at 21 and (a + b) / 2 at 22.
TEST(Conditioning, FixedRatioFusesEveryPulse) {
    const RunResult r = RunWith({"-k", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Small pulse: fused 200 and 100 at 21 and 22, smoothed 66.67, 100 and 150 (+512: 0x242,
    // 0x264, 0x296); the step is fused with the same ratio.
    const std::string expected = kExportHeader + Block(0, SmallCodes(0x242, 0x264, 0x296)) +
                                 Block(1, StepCodes()) + Block(2, SmallCodes(0x242, 0x264, 0x296));
    EXPECT_EQ(r.File("run_selectedImpulses.dat"), expected);
    EXPECT_NE(r.out.find("Bylo ulozeno 3 vybranych pulzu do souboru run_selectedImpulses.dat\n"),
              std::string::npos);
}

TEST(Conditioning, CalibratedRatioDiscardsPulsesUntilItIsFormed) {
    const RunResult r = RunWith({"-k", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first pulse holds no usable pair and is discarded; the step brings the 1025th usable
    // pair and is fused with the ratio 10, which the third pulse keeps.
    const std::string expected =
        kExportHeader + Block(0, StepCodes()) + Block(1, SmallCodes(0x242, 0x264, 0x296));
    EXPECT_EQ(r.File("run_selectedImpulses.dat"), expected);
    const std::string stats = r.File("run_statistics.txt");
    EXPECT_NE(stats.find("Prvni pomer zesileni zesilovace:  10.0000     Zahozeno pulzu:      1\n"),
              std::string::npos);
}

// More pulses are discarded while the ratio is gathered than the read-ahead holds records of
// one input (1024): each must be given back, or the readers stop and the run never ends.
TEST(Conditioning, CalibrationThatDiscardsMorePulsesThanTheReadAheadHolds) {
    constexpr int kDiscarded = 1100;
    std::string high = kHeader;
    std::string low = kHeader;
    for (int i = 0; i < kDiscarded; ++i) {
        high += Record(1000 + 1000ull * i, SmallHigh());
        low += Record(1000 + 1000ull * i, SmallLow());
    }
    high += Record(2000000, StepHigh()) + Record(2001000, SmallHigh());
    low += Record(2000000, StepLow()) + Record(2001000, SmallLow());
    RunSpec job;
    job.args = {"-k", "0", "-c", kWindow, "-o", "run"};
    job.files = {{"in1.dat", high}, {"in2.dat", low}};
    job.killAfterMs = 60000;  // a run of a second at most; killed, it ends with status 137
    const RunResult r = RunProgram(job);
    ASSERT_EQ(r.status, 0) << r.err;
    // The step brings the 1025th usable pair: it and the small pulse after it are fused.
    const std::string expected =
        kExportHeader + Block(0, StepCodes()) + Block(1, SmallCodes(0x242, 0x264, 0x296));
    EXPECT_EQ(r.File("run_selectedImpulses.dat"), expected);
    EXPECT_NE(r.File("run_statistics.txt")
                  .find("Prvni pomer zesileni zesilovace:  10.0000     Zahozeno pulzu:   1100\n"),
              std::string::npos);
}

TEST(Conditioning, BranchSelectionAndNonlinearityCorrection) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> smallCodes;
    } rows[] = {
        // HIGH alone: 200 and 100 after the baseline.
        {"HIGH branch", {"-k", "10", "-s", "H"}, SmallCodes(0x242, 0x264, 0x296)},
        // HIGH corrected: entry 14 for 200 and for 100 gives 186 and 86; smoothed 62, 90.67, 136.
        {"HIGH branch corrected",
         {"-k", "10", "-s", "H", "-x", "1"},
         SmallCodes(0x23e, 0x25a, 0x288)},
        // LOW alone, unscaled: 2000 and 1000; smoothed 666.67, 1000, 1500.
        {"LOW branch", {"-k", "10", "-s", "L"}, SmallCodes(0x49a, 0x5e8, 0x7dc)},
        // The correction never touches the LOW branch.
        {"LOW branch with correction on",
         {"-k", "10", "-s", "L", "-x", "1"},
         SmallCodes(0x49a, 0x5e8, 0x7dc)},
    };
    for (const auto& row : rows) {
        const RunResult r = RunWith(row.args);
        ASSERT_EQ(r.status, 0) << row.name << r.err;
        const std::string exported = r.File("run_selectedImpulses.dat");
        const std::string first = Block(0, row.smallCodes);
        EXPECT_EQ(exported.substr(0, kExportHeader.size() + first.size()), kExportHeader + first)
            << row.name;
    }
}

}  // namespace
