// End-to-end tests of orvelis-sim (the pulse-pair simulator), and of orvelis reading what the
// simulator writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Small pairs keep the tests quick; losses and "#b" blocks are made frequent on purpose.
const std::vector<std::string> kBusyPair = {"--pulses",       "300", "--seed",        "42",
                                            "--loss-rate",    "300", "--block-share", "0.1",
                                            "--pileup-share", "0.2"};

// Runs the simulator with the given arguments. Unless options rename them, it leaves in1.dat,
// in2.dat and truth.csv, which tests read through the result.
RunResult RunSim(std::vector<std::string> args) {
    RunSpec run;
    run.binary = SimulatorBinary();
    run.args = std::move(args);
    return RunProgram(run);
}

// Runs orvelis on the pair left by a simulator run.
RunResult RunOrvelis(const RunResult& sim, std::vector<std::string> args) {
    RunSpec run;
    // The pair is handed over under the names that orvelis opens by default, so callers need no
    // input options.
    run.files["in1.dat"] = sim.File("in1.dat");
    run.files["in2.dat"] = sim.File("in2.dat");
    run.args = std::move(args);
    return RunEveryPlan(run);
}

// Keeps empty parts, so n separators give n + 1 parts: "a\nb\n" becomes "a", "b" and "". Text that
// ends with a line feed therefore has an empty last part, which callers drop or count. Empty text
// gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Takes the base by value, so appending to it leaves the shared kBusyPair unchanged.
std::vector<std::string> Args(std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

// One record of a pulse file, either a pulse or a loss. The loss flag tells which fields carry
// data; the others keep their zero defaults.
struct Record {
    bool loss = false;
    std::uint64_t time = 0;  // time stamp of a pulse
    int samples = 0;
    std::vector<int> values;  // the samples of a pulse, ADC codes
    int blocks = 0;
    std::uint64_t lost = 0;  // a loss record's fields
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Parsing stops at the first format error, and records may then hold those read before it. Tests
// must check that error is empty before they use the list.
struct PulseFile {
    std::string error;  // empty when the file has the digitiser's format
    std::vector<Record> records;
};

// Accepts one to three digits, so 0 to FFF (4095). "0" passes, while "0A", "1f" and "1000" do not.
bool IsUpperHexWithoutLeadingZero(const std::string& s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Reads a line made of the prefix and at least one decimal digit, with no sign, space or other
// character after it: "#end 70" with prefix "#end " gives 70. The value is written only on
// success, so a failed try leaves the caller's field alone.
bool Number(const std::string& line, const std::string& prefix, std::uint64_t* value) {
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size()) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
    }
    *value = std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return true;
}

// Checks the whole file against the format the reader accepts and lists its records.
PulseFile ParsePulseFile(const std::string& content) {
    PulseFile f;
    // Four line feeds in a row are the end of the last header line plus three empty lines. Records
    // start right after them, hence the + 4 below.
    const std::size_t headerEnd = content.find("\n\n\n\n");
    if (content.empty() || content.back() != '\n' || headerEnd == std::string::npos) {
        f.error = "no header ended by three empty lines";
        return f;
    }
    std::vector<std::string> lines = Split(content.substr(headerEnd + 4), '\n');
    // The content ends with a line feed, so Split always adds an empty part here. Left in, it
    // would be reported as an unexpected line. For a file with just a header, nothing remains and
    // the record list stays empty.
    lines.pop_back();  // after the final line feed
    // Covers the header as well as the records, because it splits the whole content again.
    for (const auto& line : Split(content, '\n')) {
        if (line.size() >= 149 || line.find('\r') != std::string::npos) {
            f.error = "a line of 149 characters or more, or a carriage return";
            return f;
        }
    }
    std::size_t i = 0;
    // Each branch leaves i on the first line after its record, including the empty line that
    // closes it, so the next pass starts on a record heading.
    while (i < lines.size()) {
        Record r;
        if (Number(lines[i], "#lost_impulses ", &r.lost)) {
            r.loss = true;
            // A loss record takes four lines: count, begin, end and an empty one. The size test
            // comes first so that the later operands never index past the end.
            if (i + 3 >= lines.size() || !Number(lines[i + 1], "#begin ", &r.begin) ||
                !Number(lines[i + 2], "#end ", &r.end) || !lines[i + 3].empty()) {
                f.error = "malformed loss record";
                return f;
            }
            i += 4;
        } else if (Number(lines[i], "#time_[ns] ", &r.time)) {
            ++i;
            while (i < lines.size() && !lines[i].empty()) {
                if (lines[i].compare(0, 2, "#b") == 0) {
                    // The three lines after "#b" must exist, be non-empty and not start with '#';
                    // their content is not examined further. The block counts in blocks but not in
                    // samples, so a pulse keeps its nominal sample count however many blocks it
                    // holds.
                    for (int k = 1; k <= 3; ++k) {
                        if (i + k >= lines.size() || lines[i + k].empty() ||
                            lines[i + k][0] == '#') {
                            f.error = "a \"#b\" block without its three lines";
                            return f;
                        }
                    }
                    ++r.blocks;
                    i += 4;
                    continue;
                }
                if (!IsUpperHexWithoutLeadingZero(lines[i])) {
                    f.error = "bad sample line '" + lines[i] + "'";
                    return f;
                }
                ++r.samples;
                // Samples are hexadecimal: "12C" is stored as 300.
                r.values.push_back(static_cast<int>(std::strtol(lines[i].c_str(), nullptr, 16)));
                ++i;
            }
            // The loop above ends either at an empty line or at the end of the file; only the
            // former closes a pulse.
            if (i == lines.size()) {
                f.error = "pulse record without its closing empty line";
                return f;
            }
            ++i;
        } else {
            f.error = "unexpected line '" + lines[i] + "'";
            return f;
        }
        f.records.push_back(r);
    }
    return f;
}

// The run-total block of a statistics file (the last one).
std::string TotalBlock(const std::string& stats) {
    // Cutting from the last heading to the end of the file keeps label searches from matching an
    // earlier block. A missing heading gives an empty string, which the caller asserts against.
    const std::size_t at = stats.rfind("CELKOVA STATISTIKA");
    return at == std::string::npos ? "" : stats.substr(at);
}

// The number after `label` in `text`, or -1.
long long NumberAfter(const std::string& text, const std::string& label) {
    // Uses the first match. Blanks before the number are skipped, and a label with no number after
    // it gives 0, so -1 means that the label itself is absent.
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
}

// Sum of the "ztrac.pulzu" column (pulses lost) over the three loss classes of a block.
long long LostPulses(const std::string& block) {
    long long sum = 0;
    for (const char* label : {" do 30us |", "30us-1ms |", " nad 1ms |"}) {
        const std::size_t at = block.find(label);
        if (at == std::string::npos) {
            // One missing class makes the whole result -1 rather than a partial sum that might
            // pass for a total.
            return -1;
        }
        // Takes the rest of the label's line. If no line feed follows, npos - at is still larger
        // than what remains, so substr stops at the end of the text.
        const std::string line = block.substr(at, block.find('\n', at) - at);
        // The lost pulses are the second number after the last bar: a row ending in "| 2 7" has
        // count 2 and adds 7 to the sum.
        std::istringstream fields(line.substr(line.rfind('|') + 1));
        long long count = 0;
        long long lost = 0;
        fields >> count >> lost;
        sum += lost;
    }
    return sum;
}

// Returns the last ratio reported in the file, or -1.0 if there is none, which lies outside the
// tolerance of each gain case.
double CalibratedRatio(const std::string& stats) {
    const std::string label = "Prvni pomer zesileni zesilovace:";
    const std::size_t at = stats.rfind(label);
    return at == std::string::npos ? -1.0 : std::strtod(stats.c_str() + at + label.size(), nullptr);
}

// Adds up the third column, the count, of a matrix file. The first three lines are the XRANGE,
// YRANGE and [DATA] lines, so rows start at index 3. A row "12 40 3" adds 3; lines without three
// numbers, such as the empty part after the last line feed, add nothing. Text with no rows gives
// 0.
long long MatrixTotal(const std::string& csv) {
    long long sum = 0;
    const std::vector<std::string> lines = Split(csv, '\n');
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        long long row = 0;
        long long column = 0;
        long long count = 0;
        if (fields >> row >> column >> count) {
            sum += count;
        }
    }
    return sum;
}

// Skipping in SetUp keeps the test body from running, so without the simulator these tests, and
// those of the fixtures derived from this one, show as skipped and not as failed.
class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (SimulatorBinary().empty()) {
            GTEST_SKIP() << "orvelis-sim is not built";
        }
    }
};

TEST_F(SimulatorTest, SameSeedGivesIdenticalFilesAndAnotherSeedDifferentOnes) {
    const RunResult a = RunSim(kBusyPair);
    const RunResult b = RunSim(kBusyPair);
    std::vector<std::string> other = kBusyPair;
    // Index 3 is the value that follows "--seed" in kBusyPair; reordering that list would change a
    // different setting here.
    other[3] = "43";
    const RunResult c = RunSim(other);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(c.status, 0) << c.err;
    for (const char* name : {"in1.dat", "in2.dat", "truth.csv"}) {
        SCOPED_TRACE(name);
        // Without this check, two missing or empty files could pass as identical.
        ASSERT_FALSE(a.File(name).empty());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
        EXPECT_TRUE(a.File(name) == b.File(name));
        EXPECT_FALSE(a.File(name) == c.File(name));
    }
}

TEST_F(SimulatorTest, NoiseSettingsChangeTheSamplesButNotTheEvents) {
    const RunResult a = RunSim(kBusyPair);
    const RunResult b = RunSim(Args(kBusyPair, {"--high-noise", "4", "--low-drift", "0"}));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // The event list must stay identical byte for byte, so noise and drift settings may not
    // disturb the random choices that create the events.
    EXPECT_TRUE(a.File("truth.csv") == b.File("truth.csv"));
    EXPECT_FALSE(a.File("in1.dat") == b.File("in1.dat"));
    EXPECT_FALSE(a.File("in2.dat") == b.File("in2.dat"));
}

TEST_F(SimulatorTest, PairHasTheDigitiserFormatAndMatchesTheTruthFile) {
    const RunResult r = RunSim(Args(
        kBusyPair, {"--samples", "700", "--high", "h.dat", "--low", "l.dat", "--truth", "t.csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const PulseFile high = ParsePulseFile(r.File("h.dat"));
    const PulseFile low = ParsePulseFile(r.File("l.dat"));
    ASSERT_EQ(high.error, "");
    ASSERT_EQ(low.error, "");
    // Both files must hold the same number of records, since the loop below walks them with one
    // index and compares them pairwise.
    ASSERT_EQ(high.records.size(), low.records.size());

    std::vector<std::string> truth = Split(r.File("t.csv"), '\n');
    ASSERT_EQ(truth.back(), "");
    truth.pop_back();
    ASSERT_EQ(truth[0],
              "index,time_ns,population,energy_kevee,amplitude,slow_share,pileup,extra_pulses,"
              "pileup_delay_ns,pileup_energy_kevee");
    // One heading row plus a row for each of the 300 pulses; losses have no row.
    ASSERT_EQ(truth.size(), 301u);

    // Counts pulses, whereas k counts records, so the two drift apart after each loss. It is
    // raised before it is used, which also skips the heading: the first pulse reads truth[1],
    // whose index column is 0.
    std::size_t pulse = 0;
    int losses = 0;
    int blocks = 0;
    int pileups = 0;
    std::uint64_t previousTime = 0;
    for (std::size_t k = 0; k < high.records.size(); ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        const Record& h = high.records[k];
        const Record& l = low.records[k];
        ASSERT_EQ(h.loss, l.loss);
        blocks += h.blocks + l.blocks;
        if (h.loss) {
            // A loss lies between the neighbouring time stamps.
            EXPECT_EQ(h.lost, l.lost);
            EXPECT_EQ(h.begin, l.begin);
            EXPECT_EQ(h.end, l.end);
            EXPECT_GT(h.begin, previousTime);
            EXPECT_LE(h.begin, h.end);
            // A loss must be followed by a pulse, so it can be neither the last record nor next to
            // another loss. This also makes the accesses to k + 1 below valid.
            ASSERT_LT(k + 1, high.records.size());
            EXPECT_FALSE(high.records[k + 1].loss);
            EXPECT_LE(h.end, high.records[k + 1].time);
            ++losses;
            continue;
        }
        EXPECT_EQ(h.samples, 700);
        EXPECT_EQ(l.samples, 700);
        EXPECT_EQ(h.time, l.time);
        EXPECT_GT(h.time, previousTime);
        previousTime = h.time;
        ++pulse;
        ASSERT_LT(pulse, truth.size());
        const std::vector<std::string> row = Split(truth[pulse], ',');
        ASSERT_EQ(row.size(), 10u);
        EXPECT_EQ(row[0], std::to_string(pulse - 1));
        EXPECT_EQ(row[1], std::to_string(h.time));
        EXPECT_TRUE(row[2] == "gamma" || row[2] == "neutron") << row[2];
        EXPECT_GE(std::strtod(row[3].c_str(), nullptr), 30.0);  // the trigger threshold
        EXPECT_TRUE(row[6] == "0" || row[6] == "1") << row[6];
        // The count of extra pulses must be non-zero exactly when the pile-up flag is set.
        EXPECT_EQ(row[6] == "1", row[7] != "0");
        pileups += row[6] == "1" ? 1 : 0;
    }
    EXPECT_EQ(pulse, 300u);
    // With these settings every kind of record occurs.
    EXPECT_GT(losses, 0);
    EXPECT_GT(blocks, 0);
    EXPECT_GT(pileups, 30);  // at least the forced share of 0.2, less fluctuations
}

TEST_F(SimulatorTest, NoiseFreeBranchesFollowTheModel) {
    // Without noise and drift: the baselines are exact before the pulse, the HIGH peak is the
    // truth amplitude, and LOW sample i + 1 is the gain times HIGH sample i (each rounded to a
    // whole code, so within half a code times the gain plus half a code) until it clips.
    const RunResult r =
        RunSim({"--pulses",      "50", "--seed",      "9", "--rate",       "1", "--loss-rate", "0",
                "--block-share", "0",  "--gain",      "8", "--high-noise", "0", "--low-noise", "0",
                "--high-drift",  "0",  "--low-drift", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const PulseFile high = ParsePulseFile(r.File("in1.dat"));
    const PulseFile low = ParsePulseFile(r.File("in2.dat"));
    ASSERT_EQ(high.error, "");
    ASSERT_EQ(low.error, "");
    std::vector<std::string> truth = Split(r.File("truth.csv"), '\n');
    ASSERT_EQ(high.records.size(), 50u);
    // Heading, 50 pulses and the empty part after the final line feed, which is not removed here.
    ASSERT_EQ(truth.size(), 52u);
    int clipped = 0;
    for (std::size_t k = 0; k < 50; ++k) {
        SCOPED_TRACE("pulse " + std::to_string(k));
        const std::vector<int>& h = high.records[k].values;
        const std::vector<int>& l = low.records[k].values;
        ASSERT_EQ(h.size(), 1000u);
        ASSERT_EQ(l.size(), 1000u);
        // The first 50 samples lie before the pulse, so with no noise they equal the baselines,
        // 300 for HIGH and 120 for LOW.
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(h[i], 300);
            ASSERT_EQ(l[i], 120);
        }
        int peak = 0;
        for (int v : h) {
            peak = v > peak ? v : peak;
        }
        // Row k + 1 skips the heading, and column 4 is the amplitude.
        const double amplitude = std::strtod(Split(truth[k + 1], ',')[4].c_str(), nullptr);
        // A peak at 4095 may have been cut off, so it says nothing exact about the amplitude.
        // Below that, rounding to a whole code explains a difference of up to 0.5.
        if (peak < 4095) {
            EXPECT_NEAR(peak - 300, amplitude, 0.5);
        }
        for (int i = 0; i + 1 < 1000; ++i) {
            if (l[i + 1] < 4095) {
                // The tolerance is 8 * 0.5 + 0.5 = 4.5. A HIGH sample of 310 predicts 8 * 10 = 80
                // above the LOW baseline, so about 200. LOW reaches 4095 once HIGH is some 497
                // codes above its baseline.
                ASSERT_NEAR(l[i + 1] - 120, 8.0 * (h[i] - 300), 4.5) << "sample " << i;
            } else {
                ++clipped;
            }
        }
    }
    EXPECT_GT(clipped, 0);  // some pulses saturate the LOW branch
}

TEST_F(SimulatorTest, OrvelisReadsEveryPulseAndEveryLoss) {
    const RunResult sim = RunSim(kBusyPair);
    ASSERT_EQ(sim.status, 0) << sim.err;
    const PulseFile high = ParsePulseFile(sim.File("in1.dat"));
    ASSERT_EQ(high.error, "");
    long long lost = 0;
    // Summing the HIGH file is enough, as another test checks that both files carry the same loss
    // records.
    for (const Record& rec : high.records) {
        lost += rec.loss ? static_cast<long long>(rec.lost) : 0;
    }
    // Makes sure that the run contains losses; otherwise the comparison of totals below would only
    // be 0 against 0.
    ASSERT_GT(lost, 0);

    // A fixed gain ratio, so that no pulse is held back for the calibration.
    const RunResult r = RunOrvelis(sim, {"-k", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fragments of reader messages. Any of them in the output means that orvelis objected to the
    // simulated pair, even though such a run can still exit with 0.
    for (const char* readerError : {"!!!", "Neshoduji", "Chyba"}) {
        EXPECT_EQ(r.out.find(readerError), std::string::npos) << readerError;
    }
    const std::string total = TotalBlock(r.File("out.csv_statistics.txt"));
    ASSERT_FALSE(total.empty());
    EXPECT_EQ(NumberAfter(total, "Celkem pulzu"), 300);
    EXPECT_EQ(LostPulses(total), lost);
    // The counts in the amplitude matrix must add up to the number of pulses, so none is dropped
    // and none counted twice.
    EXPECT_EQ(MatrixTotal(r.File("out.csv_Eamp.csv")), 300);
}

// The gain appears twice, as the text for the command line and as the number to compare with; both
// must be changed together.
struct GainCase {
    const char* name;
    const char* gain;
    double expected;
};
// GoogleTest finds this overload through the argument's type and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.name;
}

class SimulatorGainTest : public SimulatorTest, public ::testing::WithParamInterface<GainCase> {};

// Slow pulses spend several samples in the calibration window, so a few hundred pulses give
// the 1024 samples that the calibration needs.
TEST_P(SimulatorGainTest, OrvelisCalibratesTheSimulatedGainRatio) {
    const GainCase& c = GetParam();
    const RunResult sim = RunSim({"--pulses", "500", "--seed", "3", "--gain", c.gain, "--fast-ns",
                                  "400", "--slow-ns", "2000"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    // Here -k 0 makes orvelis work out the ratio from the data, in contrast to the fixed -k 10
    // used in other tests.
    const RunResult r = RunOrvelis(sim, {"-k", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double ratio = CalibratedRatio(r.File("out.csv_statistics.txt"));
    // The tolerance is relative, 0.5 percent of the expected gain: 0.05 for a gain of 10 and
    // 0.0375 for 7.5.
    EXPECT_NEAR(ratio, c.expected, 0.005 * c.expected);
}

// The case names become part of the test names, where GoogleTest allows only letters, digits and
// underscores, hence Gain7_5. They must also be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Gains, SimulatorGainTest,
                         ::testing::Values(GainCase{"Gain7_5", "7.5", 7.5},
                                           GainCase{"Gain10", "10", 10.0},
                                           GainCase{"Gain12", "12", 12.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PileupCase {
    const char* name;
    const char* share;
    double minFound;  // share of the pulses that the detector flags, at least
    double maxFound;  // and at most
};
void PrintTo(const PileupCase& c, std::ostream* os) {
    *os << c.name;
}

class SimulatorPileupTest : public SimulatorTest,
                            public ::testing::WithParamInterface<PileupCase> {};

// At a rate of 1 per second nothing piles up naturally; --pileup-share alone decides.
TEST_P(SimulatorPileupTest, OrvelisFindsTheForcedPileups) {
    const PileupCase& c = GetParam();
    const RunResult sim = RunSim({"--pulses", "300", "--seed", "5", "--rate", "1", "--loss-rate",
                                  "0", "--pileup-share", c.share});
    ASSERT_EQ(sim.status, 0) << sim.err;
    const RunResult r = RunOrvelis(sim, {"-k", "10", "-t", "500", "-v", "2500"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The divisor 300 must match the --pulses value above. The cast avoids an integer division,
    // which would turn a share below one into 0.
    const double found =
        static_cast<double>(MatrixTotal(r.File("out.csv_superponovanePulzy.csv"))) / 300.0;
    EXPECT_GE(found, c.minFound);
    EXPECT_LE(found, c.maxFound);
}

// For 300 pulses the limits mean at most 3 flagged with no forced pile-up, 105 to 180 with half,
// and at least 255 with all of them. The ranges leave room for random choice and for pile-ups that
// the detector misses.
INSTANTIATE_TEST_SUITE_P(Shares, SimulatorPileupTest,
                         ::testing::Values(PileupCase{"None", "0", 0.0, 0.01},
                                           PileupCase{"Half", "0.5", 0.35, 0.6},
                                           PileupCase{"All", "1", 0.85, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, HelpListsEveryOptionWithItsDefault) {
    const RunResult r = RunSim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--pulses",        "--seed",         "--high",         "--low",           "--truth",
          "--samples",       "--period-ns",    "--rate",         "--neutron-share", "--fast-ns",
          "--slow-ns",       "--gamma-slow",   "--neutron-slow", "--slow-spread",   "--gain",
          "--high-baseline", "--low-baseline", "--high-noise",   "--low-noise",     "--high-drift",
          "--low-drift",     "--pileup-share", "--loss-rate",    "--block-share"}) {
        // The added "=" makes the match exact: "--high" alone would also be found inside
        // "--high-noise".
        EXPECT_NE(r.out.find(std::string(option) + "="), std::string::npos) << option;
    }
    EXPECT_NE(r.out.find("(default 20000)"), std::string::npos);
    // Asking for help must not start a simulation, so no pulse file appears.
    EXPECT_FALSE(r.Has("in1.dat"));
}

// A command line that must be refused, with a fragment that the error text on stderr has to
// contain.
struct RejectCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class SimulatorRejectTest : public SimulatorTest,
                            public ::testing::WithParamInterface<RejectCase> {};

TEST_P(SimulatorRejectTest, BadCommandLineIsRefusedBeforeAnyFileIsWritten) {
    const RunResult r = RunSim(GetParam().args);
    // A refused command line ends with status 2, while --help ends with 0.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(r.Has("in1.dat"));
}

// Some values are refused only in combination: a pretrigger of 95 with 100 samples, a fast time
// constant that breaks the required order, or a LOW name equal to the default HIGH name in1.dat.
// NotANumber passes option and value as two words, yet the message must show them joined by "=".
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorRejectTest,
    ::testing::Values(
        RejectCase{"UnknownOption", {"--colour=red"}, "unknown option"},
        RejectCase{"NotANumber", {"--gain", "ten"}, "--gain=ten"},
        RejectCase{"ZeroGain", {"--gain=0"}, "--gain=0"},
        RejectCase{"TrailingCharacters", {"--pulses=12x"}, "--pulses=12x"},
        RejectCase{"FractionalCount", {"--pulses=1.5"}, "whole number"},
        RejectCase{"TooManySamples", {"--samples=4096"}, "--samples=4096"},
        RejectCase{"MissingValue", {"--seed"}, "needs a value"},
        RejectCase{"PretriggerFillsRecord", {"--samples=100", "--pretrigger=95"}, "--pretrigger"},
        RejectCase{"TimeConstantsOutOfOrder", {"--fast-ns=600"}, "--rise-ns < --fast-ns"},
        RejectCase{"SameFileTwice", {"--low=in1.dat"}, "different files"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
