// The Slurm job array (tools/slurm/orvelis-array.sbatch) on a real one-node cluster that the
// helper script starts on this machine and stops again. Skipped, with the reason, where no
// cluster can be started (not root, Slurm or munge not installed).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Cells = std::map<std::pair<int, int>, long long>;

// Skips three lines, the same XRANGE, YRANGE and [DATA] head that MatrixFile writes, then adds
// each triple to what the map already holds. Calling it once per pair thus builds the sum a merge
// should give: counts 2 and 1 for one cell in two files become 3. The \r at a line end is
// whitespace to >> and needs no handling.
void AddCells(const std::string& file, Cells* cells) {
    std::istringstream in(file);
    std::string line;
    for (int i = 0; i < 3; ++i) {
        std::getline(in, line);
    }
    int row = 0;
    int column = 0;
    long long count = 0;
    while (in >> row >> column >> count) {
        (*cells)[{row, column}] += count;
    }
}

// The map iterates by row, then column, so the text has one fixed order and can be compared as a
// whole string with the merged file.
std::string MatrixFile(const Cells& cells) {
    std::string s = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";
    for (const auto& [cell, count] : cells) {
        s += std::to_string(cell.first) + "   " + std::to_string(cell.second) + "   " +
             std::to_string(count) + "\r\n";
    }
    return s;
}

TEST(SlurmTest, ArrayTasksPerPairAndADependentMerge) {
    RunSpec run;
    Cells expected;
    std::string list;
    for (int seed = 1; seed <= 4; ++seed) {
        RunSpec sim;
        sim.binary = SimulatorBinary();
        sim.args = {"--pulses", "120", "--seed", std::to_string(seed + 10)};
        const RunResult pair = RunProgram(sim);
        ASSERT_EQ(pair.status, 0);
        const std::string name = "p" + std::to_string(seed);
        run.files[name + "_high.dat"] = pair.File("in1.dat");
        // p2's LOW file is missing: its task fails.
        if (seed != 2) {
            // A direct run of the same pair gives the reference counts. Being inside this branch,
            // it keeps p2 out of the expected sum.
            run.files[name + "_low.dat"] = pair.File("in2.dat");
            RunSpec alone;
            alone.files = {{"in1.dat", pair.File("in1.dat")}, {"in2.dat", pair.File("in2.dat")}};
            alone.args = {"-k", "10", "-o", "r"};
            AddCells(RunProgram(alone).File("r_Eamp.csv"), &expected);
        }
        // p2 is listed all the same, so the array still has four tasks and one of them meets the
        // absent file.
        list += name + "_high.dat " + name + "_low.dat\n";
    }
    run.files["pairs.txt"] = list;
    run.binary = "bash";
    // The options after "--" have to match those of the direct runs above, or the merged counts
    // would differ from the expected ones.
    run.args = {std::string(ORVELIS_FIXTURES) + "/../slurm_array.sh",
                std::string(ORVELIS_TOOLS_DIR) + "/slurm/orvelis-array.sbatch",
                "pairs.txt",
                "out",
                "--orvelis",
                OrvelisBinary(),
                "--merge",
                ORVELIS_MERGE_BINARY,
                "--",
                "-k",
                "10"};
    const RunResult r = RunProgram(run);
    // Status 77 is the script's signal for a skip, with the reason on stderr; it has to be tested
    // before the demand for status 0.
    if (r.status == 77) {
        GTEST_SKIP() << r.err;
    }
    // The failed p2 task does not make the script fail: it shows only in the report and in that
    // run's exit_status.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("array job "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (4 tasks), merge job "), std::string::npos) << r.out;

    const std::string out = r.dir + "/out";
    EXPECT_EQ(r.File("out/report.txt"),
              "failed: p2 (exit status 1; log: " + out + "/runs/p2/orvelis.log)\n" +
                  "runs: 4, succeeded: 3, failed: 1\n" + "merge: left out p2\n" +
                  "merged 3 runs into " + out + "/merged_Eamp.csv\n" + "merged 3 runs into " + out +
                  "/merged_Eint.csv\n" + "summary of 3 runs in " + out +
                  "/merged_summary.txt and .csv\n");
    EXPECT_EQ(r.File("out/merged_Eamp.csv"), MatrixFile(expected));
    for (const char* name : {"p1", "p3", "p4"}) {
        EXPECT_EQ(r.File(std::string("out/runs/") + name + "/exit_status"), "0\n") << name;
    }
    EXPECT_EQ(r.File("out/runs/p2/exit_status"), "1\n");
}

}  // namespace
