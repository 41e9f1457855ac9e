// End-to-end tests of campaigns of many runs: the count matrices of runs over parts of an
// acquisition add up to those of one run over the whole (with a fixed gain ratio), and
// orvelis-batch runs, reports and merges a set of pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// Compares whole program runs by the exact text of their matrix files. The simulator makes a HIGH
// and a LOW file, which go through orvelis directly or through orvelis-batch in a bash script;
// reference counts are summed in Cells and written back by MatrixFile for the comparison. A
// reference run and the batch it is held against need the same orvelis options, or their counts
// differ for that reason alone. Tests of refused arguments look only at the exit status, the
// message and what was left on disk. The suffixes here follow the -o prefix of a run and the
// "merged" of a batch.
const char* const kMatrixKinds[] = {"_Eamp.csv", "_Eint.csv", "_superponovanePulzy.csv",
                                    "_parametrySuperpozic.csv"};

RunResult Simulate(std::vector<std::string> args) {
    RunSpec sim;
    sim.binary = SimulatorBinary();
    sim.args = std::move(args);
    return RunProgram(sim);
}

// The binary is not set here, so RunSpec's default runs. The options must hold -o when matrices
// are wanted: with "-o r" they are read back as "r_Eamp.csv" and so on.
RunResult Orvelis(const std::string& high, const std::string& low, std::vector<std::string> args) {
    RunSpec run;
    run.files = {{"in1.dat", high}, {"in2.dat", low}};
    run.args = std::move(args);
    return RunProgram(run);
}

// A pulse file cut before its k-th pulse record: the part before, and the header followed by
// the rest.
std::pair<std::string, std::string> SplitBeforePulse(const std::string& file, int k) {
    // The header runs through the first four newlines in a row, and the file must have them. Both
    // parts need this header to be readable as files of their own.
    const std::size_t headerEnd = file.find("\n\n\n\n") + 4;
    std::size_t at = headerEnd;
    // Records count from 0, so k = 1400 leaves 1400 records in the first part. The first search
    // starts right at the header's end, where a record may begin; later ones start one character
    // past the last match, or they would find it again.
    for (int seen = 0;; ++seen) {
        at = file.find("#time_[ns]", at + (seen == 0 ? 0 : 1));
        if (seen == k || at == std::string::npos) {
            break;
        }
    }
    // The file needs more than k records: with fewer, `at` is npos and substr throws
    // std::out_of_range.
    return {file.substr(0, at), file.substr(0, headerEnd) + file.substr(at)};
}

// The cells of a matrix file, (row, column) -> count, read independently of orvelis-merge.
using Cells = std::map<std::pair<int, int>, long long>;
// Adds to what `cells` already holds, so calls for several files build up their sum. An empty text
// adds nothing.
void AddCells(const std::string& file, Cells* cells) {
    std::istringstream in(file);
    std::string line;
    // Skips the XRANGE, YRANGE and [DATA] lines; the numbers start on the fourth.
    for (int i = 0; i < 3; ++i) {
        std::getline(in, line);
    }
    int row = 0;
    int column = 0;
    long long count = 0;
    // Extraction skips any whitespace, the "\r" of the line ends included, and the loop stops at
    // the first incomplete or non-numeric triple.
    while (in >> row >> column >> count) {
        (*cells)[{row, column}] += count;
    }
}

// The result is compared byte for byte, so spacing, line ends and order matter. The map gives the
// order, by row and then by column: a count of 3 in cell (2, 5) becomes "2   5   3\r\n". With no
// cells only the header remains.
std::string MatrixFile(const Cells& cells) {
    std::string s = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";
    for (const auto& [cell, count] : cells) {
        s += std::to_string(cell.first) + "   " + std::to_string(cell.second) + "   " +
             std::to_string(count) + "\r\n";
    }
    return s;
}

// The inputs are named part0.csv, part1.csv and so on, in the order given; the result is read from
// total.csv in the returned run.
RunResult MergeFiles(const std::vector<std::string>& contents) {
    RunSpec run;
    run.binary = ORVELIS_MERGE_BINARY;
    run.args = {"-o", "total.csv"};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "part" + std::to_string(i) + ".csv";
        run.files[name] = contents[i];
        run.args.push_back(name);
    }
    return RunProgram(run);
}

TEST(CampaignTest, MatricesOfPartsAddUpToTheWholeWithAFixedGainRatio) {
    // Pile-up, losses and "#b" blocks on purpose, so that every matrix has counts.
    const RunResult sim = Simulate({"--pulses", "3000", "--seed", "21", "--pileup-share", "0.2",
                                    "--loss-rate", "200", "--block-share", "0.05"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    const std::string high = sim.File("in1.dat");
    const std::string low = sim.File("in2.dat");
    // HIGH and LOW are cut before the same record number, so record n of one stays opposite record
    // n of the other. The remainder carries the header again and can be cut a second time: the
    // parts hold 1400 records, 1400 and whatever is left.
    const auto [high1, high23] = SplitBeforePulse(high, 1400);
    const auto [low1, low23] = SplitBeforePulse(low, 1400);
    const auto [high2, high3] = SplitBeforePulse(high23, 1400);
    const auto [low2, low3] = SplitBeforePulse(low23, 1400);
    const std::vector<std::pair<std::string, std::string>> parts = {
        {high1, low1}, {high2, low2}, {high3, low3}};

    // The whole and the parts share these options; -k 10 fixes the gain ratio, without which the
    // sums below would not match.
    const std::vector<std::string> options = {"-k", "10", "-t", "500", "-v", "2500", "-o", "r"};
    const RunResult whole = Orvelis(high, low, options);
    ASSERT_EQ(whole.status, 0);
    std::vector<RunResult> runs;
    for (const auto& [h, l] : parts) {
        runs.push_back(Orvelis(h, l, options));
        ASSERT_EQ(runs.back().status, 0);
    }
    for (const char* kind : kMatrixKinds) {
        std::vector<std::string> files;
        Cells sum;
        for (const RunResult& r : runs) {
            files.push_back(r.File(std::string("r") + kind));
            AddCells(files.back(), &sum);
        }
        const std::string expected = whole.File(std::string("r") + kind);
        // The header alone is 34 characters and the shortest cell line, such as "0   0   1\r\n",
        // adds 11, so more than 40 means at least one cell. Without this check, empty matrices
        // would agree trivially.
        ASSERT_GT(expected.size(), 40u) << kind << ": no counts to compare";
        // The sum is checked first without orvelis-merge, then orvelis-merge on the same files, so
        // a failure tells whether the runs or the merging differ.
        EXPECT_EQ(MatrixFile(sum), expected) << kind;
        const RunResult merged = MergeFiles(files);
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(merged.File("total.csv"), expected) << kind;
    }

    // With the ratio calibrated (-k 0) every part discards its own first pulses while it
    // gathers its ratio, and tracks a ratio of its own: the parts do not add up.
    const RunResult wholeCalibrated = Orvelis(high, low, {"-o", "r"});
    Cells calibratedSum;
    for (const auto& [h, l] : parts) {
        AddCells(Orvelis(h, l, {"-o", "r"}).File("r_Eamp.csv"), &calibratedSum);
    }
    // The difference shows that the equality above rests on the fixed ratio and is not a property
    // of any split.
    EXPECT_NE(MatrixFile(calibratedSum), wholeCalibrated.File("r_Eamp.csv"));
}

// Runs a bash script in a fresh directory that holds the given files.
RunResult Bash(const std::string& script, std::map<std::string, std::string> files) {
    RunSpec run;
    run.binary = "bash";
    run.args = {"-c", script};
    run.files = std::move(files);
    // The tools' paths reach the script as environment variables, so the script text needs no path
    // pasted in; it has to quote them on use.
    run.env = {std::string("BATCH=") + ORVELIS_TOOLS_DIR + "/orvelis-batch",
               std::string("ORVELIS_BIN=") + OrvelisBinary(),
               std::string("MERGE_BIN=") + ORVELIS_MERGE_BINARY};
    return RunProgram(run);
}

TEST(CampaignTest, BatchRunsEveryPairReportsTheBrokenOneAndMergesTheRest) {
    std::map<std::string, std::string> files;
    std::map<std::string, Cells> expected;  // kind -> sum over the good runs
    std::string goodLow3;
    for (int seed = 1; seed <= 4; ++seed) {
        const RunResult sim =
            Simulate({"--pulses", "150", "--seed", std::to_string(seed), "--pileup-share", "0.1"});
        ASSERT_EQ(sim.status, 0);
        const std::string name = "day" + std::to_string(seed);
        files[name + "_high.dat"] = sim.File("in1.dat");
        // day3's LOW file is empty: its run cannot start.
        files[name + "_low.dat"] = seed == 3 ? "" : sim.File("in2.dat");
        // `expected` covers only the runs the first batch can merge; day3 is added after its LOW
        // file has been replaced.
        if (seed == 3) {
            goodLow3 = sim.File("in2.dat");
            continue;
        }
        // The same -k and -t as the batches pass after "--"; only the output prefix differs, and
        // it is not part of the matrix text.
        const RunResult alone =
            Orvelis(sim.File("in1.dat"), sim.File("in2.dat"), {"-k", "10", "-t", "500", "-o", "r"});
        for (const char* kind : kMatrixKinds) {
            AddCells(alone.File(std::string("r") + kind), &expected[kind]);
        }
    }
    // This name does not match day*_low.dat, so the script's mv leaves it outside pairs until it
    // replaces day3's empty file.
    files["good_low3.dat"] = goodLow3;

    // orvelis behind a wrapper that notes each start and the thread setting it was given.
    const std::string script = R"(
set -u
mkdir pairs && mv day*_high.dat day*_low.dat pairs/
cat >orvelis-wrapper <<EOF
#!/bin/bash
echo "\$6 ORVELIS_THREADS=\${ORVELIS_THREADS-unset}" >>$PWD/starts
exec "$ORVELIS_BIN" "\$@"
EOF
chmod +x orvelis-wrapper
"$BATCH" --dir pairs --out out -j 3 --orvelis "$PWD/orvelis-wrapper" --merge "$MERGE_BIN" \
    -- -k 10 -t 500 2>first.err
echo $? >first.status
cp out/report.txt first.report
cp out/merged_Eamp.csv first_Eamp.csv
cp out/runs/day3/orvelis.log first_day3.log
"$BATCH" --dir pairs --out out --resume --orvelis "$PWD/orvelis-wrapper" --merge "$MERGE_BIN" \
    -- -k 10 -t 500 2>resumed.err
echo $? >resumed.status
cp starts resumed.starts
cp good_low3.dat pairs/day3_low.dat
"$BATCH" --dir pairs --out out --resume-failed --orvelis "$PWD/orvelis-wrapper" \
    --merge "$MERGE_BIN" -- -k 10 -t 500 2>second.err
echo $? >second.status
)";
    // The script has no "set -e": the batches' non-zero statuses are written to files and do not
    // stop it. Files that a later batch may rewrite are copied first. The wrapper's escaped \$6 is
    // its own sixth argument, expected to be the run name, so other options after "--" can shift
    // it; its exec passes orvelis's exit status on to the batch.
    const RunResult r = Bash(script, files);
    ASSERT_EQ(r.status, 0) << r.err;

    // First batch: day3 fails and is named with its exit status; the others are merged.
    EXPECT_EQ(r.File("first.status"), "1\n") << r.File("first.err");
    const std::string out = r.dir + "/out";
    const std::string report = r.File("first.report");
    EXPECT_EQ(report, "failed: day3 (exit status 1; log: " + out + "/runs/day3/orvelis.log)\n" +
                          "runs: 4, succeeded: 3, failed: 1\n" + "merge: left out day3\n" +
                          "merged 3 runs into " + out + "/merged_Eamp.csv\n" +
                          "merged 3 runs into " + out + "/merged_Eint.csv\n" +
                          "merged 3 runs into " + out + "/merged_superponovanePulzy.csv\n" +
                          "merged 3 runs into " + out + "/merged_parametrySuperpozic.csv\n" +
                          "summary of 3 runs in " + out + "/merged_summary.txt and .csv\n");
    // Stderr has to equal report.txt exactly, so a stray line from a run or from bash would fail
    // here too.
    EXPECT_EQ(r.File("first.err"), report);
    // Has to come before day3 is added to `expected` below; the copy was likewise taken before the
    // last batch merged four runs into the same directory.
    EXPECT_EQ(r.File("first_Eamp.csv"), MatrixFile(expected["_Eamp.csv"]));
    EXPECT_NE(r.File("first_day3.log").find("prazdny"), std::string::npos);
    for (const char* name : {"day1", "day2", "day4"}) {
        const std::string dir = std::string("out/runs/") + name + "/";
        EXPECT_EQ(r.File(dir + "exit_status"), "0\n") << name;
        EXPECT_TRUE(r.Has(dir + name + "_statistics.txt")) << name;
        EXPECT_TRUE(r.Has(dir + name + "_Eamp.csv")) << name;
        EXPECT_NE(r.File(dir + "orvelis.log").find("Bylo ulozeno"), std::string::npos) << name;
    }

    // With --resume nothing starts again (every run is in the job log) and the report is the
    // same.
    EXPECT_EQ(r.File("resumed.status"), "1\n");
    EXPECT_EQ(r.File("resumed.err"), report);
    const std::string resumedStarts = r.File("resumed.starts");
    // Four lines are the first batch's starts, one for each pair, the failed day3 included; the
    // copy was taken before --resume-failed ran.
    EXPECT_EQ(std::count(resumedStarts.begin(), resumedStarts.end(), '\n'), 4) << resumedStarts;

    // With --resume-failed only the failed run starts again, now it succeeds, and all four are
    // merged.
    EXPECT_EQ(r.File("second.status"), "0\n") << r.File("second.err");
    std::vector<std::string> starts;
    std::istringstream lines(r.File("starts"));
    for (std::string line; std::getline(lines, line);) {
        starts.push_back(line);
    }
    // With -j 3 the first four starts come in any order, so they are sorted; the fifth stays in
    // place to show that day3 was the one restarted. The min keeps the range valid if there are
    // fewer lines, and the comparison then fails normally.
    std::sort(starts.begin(), starts.begin() + std::min<std::size_t>(4, starts.size()));
    EXPECT_EQ(starts, (std::vector<std::string>{"day1 ORVELIS_THREADS=1", "day2 ORVELIS_THREADS=1",
                                                "day3 ORVELIS_THREADS=1", "day4 ORVELIS_THREADS=1",
                                                "day3 ORVELIS_THREADS=1"}));
    const RunResult day3 =
        Orvelis(files["day3_high.dat"], goodLow3, {"-k", "10", "-t", "500", "-o", "r"});
    // Adding day3 to the three sums gives the four-run total that the last merge must reproduce.
    for (const char* kind : kMatrixKinds) {
        AddCells(day3.File(std::string("r") + kind), &expected[kind]);
        EXPECT_EQ(r.File(std::string("out/merged") + kind), MatrixFile(expected[kind])) << kind;
    }
    const std::string summary = r.File("out/merged_summary.csv");
    // The newline before and the comma after make each name match a whole first field.
    for (const char* row : {"\nday1,", "\nday2,", "\nday3,", "\nday4,", "\ntotal,"}) {
        EXPECT_NE(summary.find(row), std::string::npos) << row;
    }
    EXPECT_NE(summary.find(",fixed,10.0000,"), std::string::npos) << summary;
}

TEST(CampaignTest, BatchRefusesBadPairListsBeforeRunningAnything) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a_high.dat a_low.dat\nb_high.dat\n", "pairs.txt:2: expected \"HIGH LOW [NAME]\""},
        {"a_high.dat a_low.dat x\nb_high.dat b_low.dat x\n",
         "pairs.txt:2: run name \"x\" given twice"},
        {"a_high.dat a_low.dat ../x\n", "pairs.txt:1: bad run name \"../x\""},
        {"# nothing\n\n", "no pairs"},
    };
    for (const auto& [list, message] : cases) {
        // `false` stands in for orvelis and can only fail. Status 2 therefore has to come from the
        // check of the list, since a failed run gives 1, as in the test above.
        const RunResult r =
            Bash("\"$BATCH\" --list pairs.txt --out out --orvelis false", {{"pairs.txt", list}});
        EXPECT_EQ(r.status, 2) << list;
        EXPECT_NE(r.err.find("orvelis-batch: " + message), std::string::npos) << r.err;
        EXPECT_FALSE(r.Has("out/pairs.tsv")) << list;
    }
    const RunResult orphan =
        Bash("mkdir p && touch p/a_high.dat && \"$BATCH\" --dir p --out out", {});
    EXPECT_EQ(orphan.status, 2);
    EXPECT_NE(orphan.err.find("p/a_high.dat has no partner a_low.dat"), std::string::npos)
        << orphan.err;
    // The single quotes keep bash from splitting at the semicolon, so the batch receives "1;x" as
    // one argument. The files a and b do not exist, yet the message must be about the option.
    const RunResult option = Bash("\"$BATCH\" --list l --out out -- -k '1;x'", {{"l", "a b\n"}});
    EXPECT_EQ(option.status, 2);
    EXPECT_NE(option.err.find("orvelis option with other characters: 1;x"), std::string::npos)
        << option.err;
}

// A pair whose runs ends on a format error of its input (HIGH of one acquisition, the LOW file
// of another, cut short) looks like a complete run by its exit status alone; the batch names it
// and leaves it out of the merge unless asked to take it.
TEST(CampaignTest, BatchLeavesOutRunsThatEndedOnAnInputError) {
    std::map<std::string, std::string> files;
    std::vector<std::string> sims;
    for (int seed = 1; seed <= 3; ++seed) {
        const RunResult sim = Simulate({"--pulses", "60", "--seed", std::to_string(seed)});
        ASSERT_EQ(sim.status, 0);
        // Seed s puts its HIGH file at index 2(s - 1) and its LOW file right after it.
        sims.push_back(sim.File("in1.dat"));
        sims.push_back(sim.File("in2.dat"));
    }
    files["pairs/good_high.dat"] = sims[0];
    files["pairs/good_low.dat"] = sims[1];
    files["pairs/mixed_high.dat"] = sims[2];
    // HIGH of seed 2 (index 2) against the first half of the LOW file of seed 3 (index 5).
    files["pairs/mixed_low.dat"] = sims[5].substr(0, sims[5].size() / 2);
    const RunResult alone = Orvelis(sims[0], sims[1], {"-k", "10", "-o", "r"});
    const std::string script = R"(
"$BATCH" --dir pairs --out out -j 2 --orvelis "$ORVELIS_BIN" --merge "$MERGE_BIN" -- -k 10 \
    2>first.err
echo $? >first.status
cp out/merged_Eamp.csv first_Eamp.csv
"$BATCH" --dir pairs --out out -j 2 --merge-only --merge-input-errors --orvelis "$ORVELIS_BIN" \
    --merge "$MERGE_BIN" -- -k 10 2>second.err
echo $? >second.status
)";
    const RunResult r = Bash(script, files);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = r.dir + "/out";
    EXPECT_EQ(r.File("out/runs/mixed/exit_status"), "4\n");
    EXPECT_NE(r.File("out/runs/mixed/orvelis.log").find("Neshoduji se delky nacitanych impulsu!"),
              std::string::npos);
    EXPECT_EQ(r.File("first.status"), "1\n");
    const std::string first = r.File("first.err");
    // Keeps the text up to the first line starting with "merged ". The newline in the search
    // matters, as "merged as asked" can occur inside a line. If no such line exists, npos + 1
    // wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(first.substr(0, first.find("\nmerged ") + 1),
              "input error: mixed (its input ended on a format or read error; left out of the "
              "merge, --merge-input-errors takes it; log: " +
                  out +
                  "/runs/mixed/orvelis.log)\nruns: 2, succeeded: 1, failed: 1\n"
                  "merge: left out mixed\n");
    // Only the good run is merged, so the total must equal that run's own matrix.
    EXPECT_EQ(r.File("first_Eamp.csv"), alone.File("r_Eamp.csv"));
    EXPECT_EQ(r.File("second.status"), "0\n") << r.File("second.err");
    const std::string second = r.File("second.err");
    // With --merge-input-errors the mixed run is still named, but it counts as succeeded and the
    // "left out" line is gone.
    EXPECT_EQ(second.substr(0, second.find("\nmerged ") + 1),
              "input error: mixed (its input ended on a format or read error; merged as asked; "
              "log: " +
                  out + "/runs/mixed/orvelis.log)\nruns: 2, succeeded: 2, failed: 0\n");
    // A difference from the good run alone shows that the mixed run's counts did enter the merge.
    EXPECT_NE(r.File("out/merged_Eamp.csv"), alone.File("r_Eamp.csv"));
}

TEST(CampaignTest, BatchOptionWithoutItsValueIsAUsageError) {
    for (const char* option : {"--out", "--list", "--jobs", "--task"}) {
        const RunResult r = Bash(std::string("\"$BATCH\" --dir p ") + option, {});
        EXPECT_EQ(r.status, 2) << option << r.err;
        EXPECT_NE(r.err.find(std::string("orvelis-batch: ") + option + " needs a value"),
                  std::string::npos)
            << r.err;
        // Bash's own complaint about a missing ${2:?} reads "parameter null or not set"; the
        // message has to be the tool's, not the shell's.
        EXPECT_EQ(r.err.find("parameter"), std::string::npos) << r.err;
    }
}

}  // namespace
