// Whole-program runs of the statistics reports: the statistics file of a run with losses and
// several intervals, the console output with the wall clock frozen, and a run ended by SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kRule80(80, '-');
const std::string kRule73(73, '-');
const std::string kRule72(72, '-');
const std::string kNoData = "no data to print statistics\n";

// What the C library prints for 0/0 computed at run time (the rates of an empty half).
std::string NanRate() {
    volatile double zero = 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f", zero / zero);
    return text;
}

const std::string kLossHeader =
    "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" + kRule72 + "\n";

std::string TimeBlock(const std::string& span, const std::string& withLoss,
                      const std::string& freqWith, const std::string& withoutLoss,
                      const std::string& freqWithout, const std::string& stored,
                      const std::string& all, const std::string& shortRow,
                      const std::string& mediumRow, const std::string& longRow) {
    return span + "\n\nCAS s vypadky " + withLoss + "s    FREKVENCE s vypadky  " + freqWith +
           "s-1\n  bez vypadku " + withoutLoss + "s            bez vypadku  " + freqWithout +
           "s-1\n\nNekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV " + stored +
           "\nSuperponovane pulzy              0     Celkem pulzu         " + all + "\n\n" +
           kLossHeader + " do 30us" + shortRow + "30us-1ms" + mediumRow + " nad 1ms" + longRow;
}

// Baselines: HIGH always 100, LOW always 200, so every pulse lands in one bin.
std::string DynamZeroBlock(bool empty) {
    const std::string header =
        "dynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n" + kRule73 +
        "\n";
    if (empty) {
        return header + kNoData + kNoData;
    }
    return header +
           "    |0|     | 100|     | 100|     | 100|     | 100|     | 100|     |4095|\n"
           "CH1   |100.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    \n" +
           kRule73 +
           "\n"
           "    |0|     | 200|     | 200|     | 200|     | 200|     | 200|     |4095|\n"
           "CH2   |100.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    | 0.0%|    \n" +
           kRule73 + "\n";
}

// A fixed ratio: the ratio accumulators stay empty.
const std::string kBranchFusing =
    "branch fusing  |   minimum        mean         std       maximum |  count\n" + kRule73 + "\n" +
    kNoData + kNoData;

// Fused lengths 29 and 39; every integration window is cut at both ends.
std::string EnergyBlock(const char* min, const char* mean, const char* std, const char* cuts) {
    return std::string("DELKA PULZU          min:  ") + min + "     mean:  " + mean +
           "     std:  " + std + "\nPRILIS KRATKY PULZ   na zacatku: " + cuts +
           "   na konci: " + cuts +
           "\nVYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n";
}

std::string IntervalSection(const std::string& header, const std::string& time,
                            const std::string& dz, const std::string& energy) {
    return "\n\n" + kRule80 + "\nAKTUALNI STATISTIKA    " + header + "\n\n" + time + "\n" + dz +
           "\n" + kBranchFusing + "\n" + energy + kRule80 + "\n";
}

std::string TotalSection(const std::string& time, const std::string& dz,
                         const std::string& energy) {
    return "\n\n" + kRule80 + "\nCELKOVA STATISTIKA " + time + "\n" + dz + "\n" + kBranchFusing +
           "\n" + energy + "\nPevne zadany pomer zesileni predzesilovace: 10.0000\n" + kRule80 +
           "\n";
}

const std::string kBlockEnd = "\n\n\n\n\n\n";

// The fixture: pulses at 0.5 (30 samples), 0.8 (40, after a 20 us loss of 3 pulses), 1.1 (30),
// 1.5 (40, after a 500 us loss of 2), 2.0 (30), 4.7 (40, after a 2 ms loss of 7) and 4.9 s
// (30). Reports fall due at 0.5 s (empty), 1.1 s (0 s -> 1 s) and 4.7 s (1 s -> 2 s).
struct sExpectedRun {
    std::string fileReports;  // the report blocks of the statistics file
    std::string lastActual;   // the interval section of the last report
    std::string finalTotal;   // the run-total section of the final report
};

sExpectedRun ExpectedRun() {
    const std::string nan = NanRate();
    const std::string empty = " | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n";
    const std::string short1 = " | 2e-005s  2e-005s  0e+000s  2e-005s |           1            3\n";
    const std::string medium1 =
        " | 5e-004s  5e-004s  0e+000s  5e-004s |           1            2\n";
    const std::string long1 = " | 2e-003s  2e-003s  0e+000s  2e-003s |           1            7\n";

    const std::string time1 = TimeBlock("0.0s -> 0.0s (prvni pulz 0.5s)", "    0.0", nan, "    0.0",
                                        nan, "         0", "         0", empty, empty, empty);
    const std::string energy1 = EnergyBlock("9999999", "   0", " 0.0", "       0");
    const std::string report1 =
        IntervalSection("0.000s -> 0.000s", time1, DynamZeroBlock(true), energy1) +
        TotalSection(time1, DynamZeroBlock(true), energy1) + kBlockEnd;

    // 0.5 s and 0.8 s: span 0.3 s, rate 6.7; lengths 29, 39: mean 34, std 5.
    const std::string time2 =
        TimeBlock("0.5s -> 0.8s (prvni pulz 0.5s)", "    0.3", "    6.7", "    0.3", "    6.7",
                  "         2", "         2", short1, empty, empty);
    const std::string energy2 = EnergyBlock("  29", "  34", " 5.0", "       2");
    const std::string report2 =
        IntervalSection("0.000s -> 1.000s", time2, DynamZeroBlock(false), energy2) +
        TotalSection(time2, DynamZeroBlock(false), energy2) + kBlockEnd;

    // Interval 1.1, 1.5, 2.0 s: span 0.9 s, rate 3.3; lengths 29, 39, 29: mean 32.3, std 4.71.
    const std::string time3 =
        TimeBlock("1.1s -> 2.0s (prvni pulz 0.5s)", "    0.9", "    3.3", "    0.9", "    3.3",
                  "         3", "         3", empty, medium1, empty);
    const std::string energy3 = EnergyBlock("  29", "  32", " 4.7", "       3");
    // Run so far 0.5 .. 2.0 s: span 1.5 s, rate 3.3; mean 33, std 4.90.
    const std::string time3total =
        TimeBlock("0.5s -> 2.0s (prvni pulz 0.5s)", "    1.5", "    3.3", "    1.5", "    3.3",
                  "         5", "         5", short1, medium1, empty);
    const std::string energy3total = EnergyBlock("  29", "  33", " 4.9", "       5");
    const std::string actual3 =
        IntervalSection("1.000s -> 2.000s", time3, DynamZeroBlock(false), energy3);
    const std::string report3 =
        actual3 + TotalSection(time3total, DynamZeroBlock(false), energy3total) + kBlockEnd;

    // Whole run 0.5 .. 4.9 s: span 4.4 s, rate 7 / 4.4 = 1.6; mean 33.3, std 4.95.
    const std::string timeFinal =
        TimeBlock("0.5s -> 4.9s (prvni pulz 0.5s)", "    4.4", "    1.6", "    4.4", "    1.6",
                  "         7", "         7", short1, medium1, long1);
    const std::string energyFinal = EnergyBlock("  29", "  33", " 4.9", "       7");
    const std::string finalTotal = TotalSection(timeFinal, DynamZeroBlock(false), energyFinal);

    return {report1 + report2 + report3 + actual3 + finalTotal + kBlockEnd, actual3, finalTotal};
}

std::vector<std::string> FixtureValues() {
    return {"0",
            "reports_high.dat",
            "reports_low.dat",
            "out",
            "0",
            "127.0.0.1",
            "1000",
            "1",
            "0",
            "10.000",
            "B",
            "0",
            "0",
            "0",
            "0",
            "0",
            "0"};
}

RunSpec FixtureRun() {
    RunSpec job;
    job.args = {"-f", "reports_high.dat", "-d", "reports_low.dat", "-o", "out", "-k", "10"};
    job.files = {{"reports_high.dat", Fixture("reports_high.dat")},
                 {"reports_low.dat", Fixture("reports_low.dat")}};
    return job;
}

const std::string kMatrixNotes =
    "Bylo ulozeno 7 impulsu do souboru out_Eamp.csv\r\n"
    "Bylo ulozeno 0 impulsu do souboru out_Eint.csv\r\n";

TEST(ReportsRun, StatisticsFileWithLossesAndSeveralIntervals) {
    const RunResult r = RunEveryPlan(FixtureRun());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const sExpectedRun expected = ExpectedRun();
    EXPECT_EQ(r.File("out_statistics.txt"),
              ExpectedListing(FixtureValues(), false) + expected.fileReports + kMatrixNotes);
}

std::string Screen(const std::string& sections, const std::string& counts) {
    return "\n\n\n\n\n\n\n\n\n\n" + ExpectedListing(FixtureValues(), false) + sections + "\n\n" +
           kRule80 + "\nUDP / HDD STATISTIKA\n\n" + counts + kRule80 + "\n";
}

bool OnPath(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(ReportsRun, ConsoleWithFrozenClock) {
    if (!OnPath("faketime")) {
        GTEST_SKIP() << "faketime is not installed";
    }
    RunSpec job = FixtureRun();
    job.wrapper = {"faketime", "-f", "2026-01-01 00:00:00"};
    // faketime preloads its library ahead of a sanitizer runtime, which the runtime refuses
    // unless told that the order is intended.
    const char* asan = std::getenv("ASAN_OPTIONS");
    job.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? asan : "") +
               (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0"};
    const RunResult r = RunProgram(job);
    ASSERT_EQ(r.status, 0) << r.err;
    const sExpectedRun expected = ExpectedRun();
    // One screen before the first pulse (the clock never moves again), one at the end.
    const std::string out =
        ExpectedListing(FixtureValues(), false) +
        "reports_high.dat otevren.\r\nreports_low.dat otevren.\r\n" + "\r\n\r\n" +
        Screen("",
               "Zpracovano impulsu              0    |    Rychlost (s-1)        0    |    /     "
               "\r\n") +
        Screen(expected.lastActual + expected.finalTotal,
               "Zpracovano impulsu              7    |    Rychlost (s-1)        7    |    \\     "
               "\r\n") +
        kRule80 + "\n\n" + kMatrixNotes + "\r\n";
    EXPECT_EQ(r.out, out);
}

// With both streams in one file ("> log 2>&1") the messages keep their order: standard output
// is flushed with every screen, so the first screen, painted before the first pulse is read,
// precedes the first pulse's message on standard error, no message lands inside a screen, and
// the last message precedes the final screen.
TEST(ReportsRun, OneFileForBothStreamsKeepsTheMessagesInOrder) {
    RunSpec job = FixtureRun();
    job.args.insert(job.args.end(), {"-m", "3"});
    job.mergeStreams = true;
    const RunResult r = RunProgram(job);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> values = FixtureValues();
    values[7] = "3";
    const std::string listing = ExpectedListing(values, false);
    const std::string message = "Neznama diskriminacni metoda!\n";
    const std::string start =
        listing + "reports_high.dat otevren.\r\nreports_low.dat otevren.\r\n\r\n\r\n" +
        "\n\n\n\n\n\n\n\n\n\n" + listing + "\n\n" + kRule80 + "\nUDP / HDD STATISTIKA\n\n" +
        "Zpracovano impulsu              0    |    Rychlost (s-1)        0    |    /     \r\n" +
        kRule80 + "\n";
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    // The screen is repainted whenever the clock's second changes, so further screens may come
    // between the first one and the first message; every message follows a whole screen or
    // another message.
    const std::string screenEnd = kRule80 + "\n";
    ASSERT_NE(r.out.find(message, start.size()), std::string::npos);
    for (std::size_t at = r.out.find(message, start.size()); at != std::string::npos;
         at = r.out.find(message, at + message.size())) {
        const bool afterScreen =
            r.out.compare(at - screenEnd.size(), screenEnd.size(), screenEnd) == 0;
        const bool afterMessage = r.out.compare(at - message.size(), message.size(), message) == 0;
        EXPECT_TRUE(afterScreen || afterMessage) << "a message at byte " << at;
    }
    const std::size_t last = r.out.rfind(message);
    ASSERT_NE(last, std::string::npos);
    const std::string finalScreen = "\n\n\n\n\n\n\n\n\n\n" + listing;
    EXPECT_EQ(r.out.substr(last + message.size(), finalScreen.size()), finalScreen);
    const std::string end = kRule80 + "\n\n" + kMatrixNotes + "\r\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

TEST(ReportsRun, PulseLimitEndsAfterTheLimitPlusOne) {
    RunSpec job = FixtureRun();
    job.args.insert(job.args.end(), {"-p", "2"});
    const RunResult r = RunEveryPlan(job);
    ASSERT_EQ(r.status, 0) << r.err;
    // Three pulses (0.5, 0.8 and 1.1 s) are read and processed.
    EXPECT_NE(r.out.find("Bylo ulozeno 3 impulsu do souboru out_Eamp.csv\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.File("out_statistics.txt").find("CELKOVA STATISTIKA 0.5s -> 1.1s (prvni pulz 0.5s)\n"),
        std::string::npos);
}

// Integrals limited alone are counted through each pulse's own statistics into both halves.
// HIGH branch alone, pulses of 1000 samples, 0 up to index 19 and a plateau from 20 on: smoothed
// 100, 200, then the plateau, whose first sample at index 21 is the maximum. The window runs from
// index 0 to 670: 300 + 650 plateau samples. Plateau 300: integral (300 + 195000) / 25 = 7812,
// limited to 4000 and counted; plateau 3600: amplitude above 3500, both energies limited to
// 4050 and not counted. Pulses at 0.5 and 0.6 s with plateau 300, at 1.5 s with 3600: the report
// at 0.5 s is empty, the one at 1.5 s and the final one hold 2 in both halves.
TEST(ReportsRun, SaturatedIntegralsAreCountedInBothHalves) {
    auto pulse = [](const char* time, const char* plateau) {
        std::string s = std::string("#time_[ns] ") + time + "\n";
        for (int i = 0; i < 1000; ++i) {
            s += i < 20 ? "0\n" : std::string(plateau) + "\n";
        }
        return s + "\n";
    };
    const std::string header = "saturation\n\n\n\n";
    const std::string high =
        header + pulse("500000000", "12C") + pulse("600000000", "12C") + pulse("1500000000", "E10");
    RunSpec job;
    job.args = {"-o", "out", "-k", "10", "-s", "H"};
    job.files = {{"in1.dat", high}, {"in2.dat", high}};
    const RunResult r = RunProgram(job);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stats = r.File("out_statistics.txt");
    auto count = [&stats](const std::string& line) {
        int n = 0;
        for (std::size_t at = stats.find(line); at != std::string::npos;
             at = stats.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string line = "VYPOCET ENERGIE      prilis vysoka hodnota integralu: ";
    EXPECT_EQ(count(line), 6);
    EXPECT_EQ(count(line + "       0  \n"), 2);
    EXPECT_EQ(count(line + "       2  \n"), 4);
}

// The number in "Bylo ulozeno <n> impulsu do souboru <name>", or -1 when the line is missing.
long long SavedCount(const std::string& text, const std::string& name) {
    const std::string tail = " impulsu do souboru " + name + "\r\n";
    const std::size_t end = text.find(tail);
    if (end == std::string::npos) {
        return -1;
    }
    const std::size_t begin = text.rfind("Bylo ulozeno ", end);
    return std::atoll(text.substr(begin + 13, end - begin - 13).c_str());
}

TEST(ReportsRun, InterruptStillWritesTheFinalReportAndEveryFile) {
    std::signal(SIGPIPE, SIG_IGN);  // the feeders learn of the program's end through EPIPE
    char fifoDir[] = "/tmp/orvelis-reports-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(fifoDir), nullptr);
    const std::string high = std::string(fifoDir) + "/high.fifo";
    const std::string low = std::string(fifoDir) + "/low.fifo";
    ASSERT_EQ(mkfifo(high.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(low.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::atomic<long long> writtenHigh{0};
    std::atomic<long long> writtenLow{0};
    std::thread feedHigh(FeedPipe, high, "64", "3E8", &stop, &writtenHigh, -1LL);
    std::thread feedLow(FeedPipe, low, "C8", "7D0", &stop, &writtenLow, -1LL);

    RunSpec job;
    job.args = {"-f", high, "-d",  low,  "-o",   "out", "-k",
                "10", "-t", "500", "-v", "2500", "-c",  "0000000100000001"};
    // Long enough for any start-up, sanitizers included; the input never ends by itself.
    job.interruptAfterMs = 1000;
    const RunResult r = RunProgram(job);
    stop.store(true);
    feedHigh.join();
    feedLow.join();
    unlink(high.c_str());
    unlink(low.c_str());
    rmdir(fifoDir);

    const std::vector<std::string> outputs = {"out_statistics.txt",
                                              "out_Eamp.csv",
                                              "out_Eint.csv",
                                              "out_superponovanePulzy.csv",
                                              "out_parametrySuperpozic.csv",
                                              "out_selectedImpulses.dat"};

    EXPECT_EQ(r.status, 0) << r.err;
    const long long processed = SavedCount(r.out, "out_Eamp.csv");
    RecordProperty("processed", std::to_string(processed));
    EXPECT_GT(processed, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_LE(processed, writtenHigh.load());
    for (const std::string& name : outputs) {
        EXPECT_TRUE(r.Has(name)) << name;
    }
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(r.File(outputs[i]).rfind("XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n", 0), 0u)
            << outputs[i];
    }
    EXPECT_EQ(r.File("out_selectedImpulses.dat").rfind("#selected impulses\n\n", 0), 0u);
    EXPECT_NE(r.out.find(" vybranych pulzu do souboru out_selectedImpulses.dat\n"),
              std::string::npos);

    // The final report counts every processed pulse, and the matrix notes follow it.
    const std::string stats = r.File("out_statistics.txt");
    char total[64];
    std::snprintf(total, sizeof total, "Celkem pulzu         %10lld\n", processed);
    const std::size_t finalTotal = stats.rfind("CELKOVA STATISTIKA ");
    ASSERT_NE(finalTotal, std::string::npos);
    EXPECT_EQ(stats.find(total, finalTotal), stats.find("Celkem pulzu", finalTotal));
    const std::size_t blockEnd = stats.find(kRule80 + "\n" + kBlockEnd, finalTotal);
    ASSERT_NE(blockEnd, std::string::npos);
    EXPECT_EQ(stats.find("Bylo ulozeno ", finalTotal), blockEnd + 81 + kBlockEnd.size());
    EXPECT_EQ(SavedCount(stats, "out_Eamp.csv"), processed);
    char screen[128];
    std::snprintf(screen, sizeof screen, "Zpracovano impulsu    %11lld    |", processed);
    EXPECT_NE(r.out.rfind(screen), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

}  // namespace
