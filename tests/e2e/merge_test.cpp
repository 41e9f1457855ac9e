// End-to-end tests of orvelis-merge: the sum of count matrix files, the checks of its inputs,
// saturation, and the summary of statistics files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kHeader = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

// Declared ahead because the test of links and devices calls it well before the definition. All
// seven parameters are strings, so two arguments in the wrong order still compile and just give a
// report with its lines misplaced.
std::string FinalReport(const std::string& incompleteStored, const std::string& superposedAll,
                        const std::string& lossRows, const std::string& iirRow,
                        const std::string& shortPulses, const std::string& saturated,
                        const std::string& gainLine);

// The command line alone sets the order of the inputs: the map is sorted by name and just says
// which files exist when the program starts. Every other RunSpec setting keeps its default.
RunResult Merge(std::vector<std::string> args, std::map<std::string, std::string> files) {
    RunSpec run;
    run.binary = ORVELIS_MERGE_BINARY;
    run.args = std::move(args);
    run.files = std::move(files);
    return RunProgram(run);
}

TEST(MergeTest, OneFileGivesItselfByteForByte) {
    // Takes in both ends of the axes (0 and 4095) and the largest count, 2147483647. A count that
    // equals the limit is exact, so the status stays 0 and not 3. The second content, the header
    // alone, is a valid matrix without cells and must come back as the header alone.
    const std::string matrix =
        kHeader + "0   0   1\r\n12   40   2\r\n12   345   7\r\n" + "4095   4095   2147483647\r\n";
    for (const std::string& content : {matrix, kHeader}) {
        const RunResult r = Merge({"-o", "total.csv", "a.csv"}, {{"a.csv", content}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.File("total.csv"), content);
    }
}

TEST(MergeTest, OneRunOfTheProgramGivesItselfByteForByte) {
    RunSpec sim;
    sim.binary = SimulatorBinary();
    // The fixed seed keeps the simulated pair the same from run to run, so a failure can be
    // repeated.
    sim.args = {"--pulses", "400", "--seed", "7", "--pileup-share", "0.2"};
    const RunResult pair = RunProgram(sim);
    ASSERT_EQ(pair.status, 0) << pair.err;
    // No binary is set here, unlike in the runs around it: the default program is the one that
    // analyses the pair and writes the r_*.csv matrices read below.
    RunSpec run;
    run.files = {{"in1.dat", pair.File("in1.dat")}, {"in2.dat", pair.File("in2.dat")}};
    run.args = {"-k", "10", "-t", "500", "-v", "2500", "-o", "r"};
    const RunResult orvelis = RunProgram(run);
    ASSERT_EQ(orvelis.status, 0);
    for (const char* kind :
         {"_Eamp.csv", "_Eint.csv", "_superponovanePulzy.csv", "_parametrySuperpozic.csv"}) {
        const std::string content = orvelis.File(std::string("r") + kind);
        // Guards the comparison below: a matrix with no cells would also come back unchanged, and
        // the test would pass without having merged a single real cell.
        ASSERT_GT(content.size(), kHeader.size()) << kind;
        const RunResult r = Merge({"-o", "total.csv", "in.csv"}, {{"in.csv", content}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.File("total.csv"), content) << kind;
    }
}

TEST(MergeTest, SumsCellByCellWhateverTheOrderOfTheInputs) {
    // Cell 12 40 is in three files and sums to 2 + 5 + 3 = 10; the other cells are in one file
    // each and pass through. The counts of all the files add up to 1000000019, the number of
    // pulses the program's closing line must give. empty.csv adds nothing to the sum but still
    // counts as one of the 4 files.
    const std::map<std::string, std::string> files = {
        {"a.csv", kHeader + "0   30   1\r\n12   40   2\r\n"},
        {"b.csv", kHeader + "12   40   5\r\n4095   4095   7\r\n"},
        {"c.csv", kHeader + "3   3   1\r\n12   39   1000000000\r\n12   40   3\r\n"},
        {"empty.csv", kHeader},
    };
    const std::string expected = kHeader +
                                 "0   30   1\r\n3   3   1\r\n12   39   1000000000\r\n"
                                 "12   40   10\r\n4095   4095   7\r\n";
    // Must start in ascending order: next_permutation returns false once it wraps round to the
    // sorted sequence, so a list that started elsewhere would skip the orders before it. Four
    // names give 24 orders, each run with 1 and with 3 threads, 48 runs in all.
    std::vector<std::string> order = {"a.csv", "b.csv", "c.csv", "empty.csv"};
    do {
        std::vector<std::string> args = {"-o", "total.csv"};
        args.insert(args.end(), order.begin(), order.end());
        for (const char* threads : {"1", "3"}) {
            std::vector<std::string> withThreads = args;
            withThreads.insert(withThreads.begin(), {"-j", threads});
            const RunResult r = Merge(withThreads, files);
            EXPECT_EQ(r.status, 0) << r.err;
            // The first three names in the failure text are enough to tell the order, as the
            // fourth is the one left over.
            EXPECT_EQ(r.File("total.csv"), expected) << order[0] << order[1] << order[2];
            EXPECT_NE(r.out.find("4 files, 1000000019 pulses -> total.csv"), std::string::npos)
                << r.out;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// An input given twice (also under another name) would be counted twice, and an output that
// is an input would destroy it: both are refused before anything is written.
TEST(MergeTest, OutputsThatAreInputsAndInputsGivenTwiceAreRefused) {
    const std::string a = kHeader + "7   8   9\r\n";
    const std::string b = kHeader + "1   2   3\r\n";
    // Not a statistics report at all: if the program read it before comparing the names, it would
    // fail on the content with status 1. The status 2 expected below thus also shows that the
    // refusal comes first.
    const std::string stats = "listing\r\n";
    // The message is the middle of the expected line; the program's name before it and "; nothing
    // written" after it are added at the comparison.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Comparing the names as text would miss ./link.csv, ./b.csv and link.csv, so the files behind
    // them have to be compared, while the message repeats each name as it was given. With --stats
    // the -o value is a stem for two outputs, .txt and .csv, and either may hit an input:
    // run1_statistics collides through its .txt, run2 through its .csv.
    const Case cases[] = {
        {{"-o", "total.csv", "a.csv", "a.csv"}, "a.csv and a.csv are the same file"},
        {{"-o", "total.csv", "a.csv", "./link.csv"}, "a.csv and ./link.csv are the same file"},
        {{"-o", "a.csv", "a.csv", "b.csv"}, "the output a.csv is the input a.csv"},
        {{"-o", "./b.csv", "a.csv", "b.csv"}, "the output ./b.csv is the input b.csv"},
        {{"-o", "link.csv", "b.csv", "a.csv"}, "the output link.csv is the input a.csv"},
        {{"--stats", "-o", "run1_statistics", "run1_statistics.txt", "run2_statistics.txt"},
         "the output run1_statistics.txt is the input run1_statistics.txt"},
        {{"--stats", "-o", "run2", "run1_statistics.txt", "run2.csv"},
         "the output run2.csv is the input run2.csv"},
    };
    for (const Case& c : cases) {
        RunSpec run;
        run.binary = ORVELIS_MERGE_BINARY;
        run.args = c.args;
        run.files = {{"a.csv", a},
                     {"b.csv", b},
                     {"run1_statistics.txt", stats},
                     {"run2_statistics.txt", stats},
                     {"run2.csv", b}};
        // Each pair is the link's name, then its target: link.csv stands for a.csv, so writing to
        // it would overwrite that input.
        run.links = {{"link.csv", "a.csv"}};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, "orvelis-merge: " + c.message + "; nothing written\n");
        EXPECT_EQ(r.File("a.csv"), a);
        EXPECT_EQ(r.File("b.csv"), b);
        EXPECT_EQ(r.File("run2.csv"), b);
        EXPECT_EQ(r.File("run1_statistics.txt"), stats);
        EXPECT_FALSE(r.Has("total.csv"));
        // This is the second output of the --stats case whose .txt collides. Its own name is free,
        // yet it must not be written either.
        EXPECT_FALSE(r.Has("run1_statistics.csv"));
    }
}

// What stands at the output's name decides how it is written: a link's target is replaced
// (or created) and the link stays; a device is written in place and its failure reported; when one
// of the summary's two files cannot be written, neither is (an old one stays as it was).
TEST(MergeTest, OutputsAreWrittenThroughLinksAndDevicesInPlace) {
    const std::string a = kHeader + "7   8   9\r\n";
    {
        RunSpec run;
        run.binary = ORVELIS_MERGE_BINARY;
        run.args = {"-o", "total.csv", "a.csv"};
        run.files = {{"a.csv", a}, {"old.csv", "old"}};
        run.links = {{"total.csv", "old.csv"}};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.File("old.csv"), a);
        struct stat st;
        // lstat looks at the name itself, where stat would follow the link. A program that renamed
        // its temporary file onto total.csv would leave a regular file here, which this check
        // catches.
        EXPECT_TRUE(lstat((r.dir + "/total.csv").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    {
        // A link whose target does not exist yet: the target is created, as opening the link
        // would create it.
        RunSpec run;
        run.binary = ORVELIS_MERGE_BINARY;
        run.args = {"-o", "total.csv", "a.csv"};
        // The placeholder makes the directory sums exist while new.csv in it does not, so what is
        // missing is the link's target and not its directory.
        run.files = {{"a.csv", a}, {"sums/.keep", ""}};
        run.links = {{"total.csv", "sums/new.csv"}};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.File("sums/new.csv"), a);
        struct stat st;
        EXPECT_TRUE(lstat((r.dir + "/total.csv").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    {
        RunSpec run;
        run.binary = ORVELIS_MERGE_BINARY;
        run.args = {"-o", "full.csv", "a.csv"};
        run.files = {{"a.csv", a}};
        // On Linux /dev/full can be opened but every write to it fails with "no space left", so
        // the error turns up when data is written and not when the output is opened.
        run.links = {{"full.csv", "/dev/full"}};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("orvelis-merge: cannot write full.csv"), std::string::npos) << r.err;
        struct stat st;
        EXPECT_TRUE(lstat((r.dir + "/full.csv").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        // Run with enough rights, a program that replaced the link's target by a rename, as is
        // right for a plain file, would put a regular file in place of the device. The target must
        // still be a character device afterwards.
        EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
    }
    {
        // A complete, valid report, so that the input is accepted and the run fails on the writing
        // of the summary.
        const std::string stats = FinalReport(
            "Nekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV        200\n",
            "Superponovane pulzy              0     Celkem pulzu                200\n",
            " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           1            2\n"
            "30us-1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
            " nad 1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n",
            "no data to print statistics\n",
            "PRILIS KRATKY PULZ   na zacatku:        1   na konci:        7\n",
            "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n",
            "Pevne zadany pomer zesileni predzesilovace: 10.0000\n");
        RunSpec run;
        run.binary = ORVELIS_MERGE_BINARY;
        run.args = {"--stats", "-o", "sum", "b_statistics.txt"};
        run.files = {{"b_statistics.txt", stats}, {"sum.csv", "old summary"}};
        // Only the .txt half goes to the failing device; sum.csv is an ordinary file that could be
        // written. It must keep its old text all the same, since a new .csv without its .txt would
        // be half a summary.
        run.links = {{"sum.txt", "/dev/full"}};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.File("sum.csv"), "old summary");
        // The summary is printed on a successful run, so empty output shows that a summary that
        // could not be stored is not printed either.
        EXPECT_EQ(r.out, "");
    }
}

// A file size limit below the sum's size: the write fails and is reported, the previous output
// stays as it was and no temporary file is left behind.
TEST(MergeTest, AFileSizeLimitFailsTheWriteAndKeepsThePreviousOutput) {
    // 4000 cells in row-major order, the order the program demands. A line takes 9 characters
    // besides the digits of its row and column, which makes 50634 bytes with the header. A single
    // input is written back unchanged, so the output would be as long, about three times the limit
    // set below.
    std::string a = kHeader;
    for (int row = 0; row < 40; ++row) {
        for (int column = 0; column < 100; ++column) {
            a += std::to_string(row) + "   " + std::to_string(column) + "   1\r\n";
        }
    }
    RunSpec run;
    run.binary = ORVELIS_MERGE_BINARY;
    run.args = {"-o", "out.csv", "a.csv"};
    run.files = {{"a.csv", a}, {"out.csv", "the previous output"}};
    run.fileSizeLimit = 16384;
    const RunResult r = RunProgram(run);
    EXPECT_EQ(r.status, 1) << r.err;
    // "File too large" is the system's text for EFBIG. The default action of SIGXFSZ, the signal
    // that comes with such a write, would end the process; status 1 with this message shows that
    // the program came to its own error path instead.
    EXPECT_EQ(r.err, "orvelis-merge: cannot write out.csv: File too large\n");
    EXPECT_EQ(r.File("out.csv"), "the previous output");
    DIR* d = opendir(r.dir.c_str());
    ASSERT_NE(d, nullptr);
    // Leftovers are recognised by ".tmp" in the name, so if the program's temporary files are ever
    // named differently, this test has to follow.
    while (const dirent* e = readdir(d)) {
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    }
    closedir(d);
}

TEST(MergeTest, SumsPastTheCounterRangeSaturateAndAreReported) {
    // 5 7 gives 2147483000 + 1000 = 2147484000, past the limit. 9 9 gives twice 2147483647 plus 5
    // = 4294967299, which would wrap round to 3 in 32 unsigned bits, so a sum that is checked too
    // late shows up as a tiny count.
    const std::map<std::string, std::string> files = {
        {"a.csv", kHeader + "5   7   2147483000\r\n5   8   2147483000\r\n9   9   2147483647\r\n"},
        {"b.csv", kHeader + "5   7   1000\r\n5   8   647\r\n6   0   1\r\n9   9   2147483647\r\n"},
        {"c.csv", kHeader + "9   9   5\r\n"},
    };
    const RunResult r = Merge({"-o", "total.csv", "a.csv", "b.csv", "c.csv"}, files);
    // Status 3 sets this apart from a failure: the output is written in full, with the affected
    // cells at the limit.
    EXPECT_EQ(r.status, 3);
    // 5 8 sums to exactly 2147483647 and is exact; 5 7 and 9 9 are held at the limit.
    EXPECT_EQ(r.File("total.csv"), kHeader +
                                       "5   7   2147483647\r\n5   8   2147483647\r\n6   0   1\r\n"
                                       "9   9   2147483647\r\n");
    // Cells are counted, not additions: 9 9 is past the limit after b.csv and gets more from
    // c.csv, but counts once. The first cell named is the first in row-major order.
    EXPECT_NE(r.err.find("2 cells passed 2147483647 and were held there (the first: row 5, "
                         "column 7)"),
              std::string::npos)
        << r.err;
}

// The name is a label for failure messages and is not passed to the program; the content is
// written as the whole of bad.csv.
struct BadInput {
    const char* name;
    std::string content;
    std::string message;  // expected after "orvelis-merge: "
};

TEST(MergeTest, BadInputsAreNamedWithTheirLineAndNothingIsWritten) {
    // Shared by the cases whose line does not have the right shape. Numbers of the right shape but
    // out of range get messages of their own.
    const std::string expectedCell =
        "expected \"row   column   count\" (decimal numbers, no leading zeros, three spaces "
        "between them)";
    const std::vector<BadInput> cases = {
        {"empty file", "", "bad.csv:1: expected \"XRANGE=4095\" ending in CR LF"},
        {"LF header", "XRANGE=4095\nYRANGE=4095\n[DATA]\n",
         "bad.csv:1: expected \"XRANGE=4095\" ending in CR LF"},
        {"other range", "XRANGE=4095\r\nYRANGE=4096\r\n[DATA]\r\n",
         "bad.csv:2: expected \"YRANGE=4095\" ending in CR LF"},
        {"no data line", "XRANGE=4095\r\nYRANGE=4095\r\n",
         "bad.csv:3: expected \"[DATA]\" ending in CR LF"},
        {"LF cell line", kHeader + "1   2   3\r\n1   3   3\n",
         "bad.csv:5: line ends in LF without CR"},
        {"unterminated last line", kHeader + "1   2   3",
         "bad.csv:4: the last line does not end in CR LF"},
        {"two spaces", kHeader + "1  2   3\r\n", "bad.csv:4: " + expectedCell},
        {"tab", kHeader + "1\t2\t3\r\n", "bad.csv:4: " + expectedCell},
        {"trailing blank", kHeader + "1   2   3 \r\n", "bad.csv:4: " + expectedCell},
        {"four spaces after a repeated row", kHeader + "1   2   3\r\n1    4   5\r\n",
         "bad.csv:5: " + expectedCell},
        {"leading zero", kHeader + "01   2   3\r\n", "bad.csv:4: " + expectedCell},
        {"sign", kHeader + "1   -2   3\r\n", "bad.csv:4: " + expectedCell},
        {"missing count", kHeader + "1   2\r\n", "bad.csv:4: " + expectedCell},
        {"empty line at the end", kHeader + "1   2   3\r\n\r\n", "bad.csv:5: " + expectedCell},
        {"row past the axis", kHeader + "4096   2   3\r\n",
         "bad.csv:4: row 4096 is beyond 0..4095"},
        {"column past the axis", kHeader + "1   4096   3\r\n",
         "bad.csv:4: column 4096 is beyond 0..4095"},
        {"five-digit row", kHeader + "12345   2   3\r\n", "bad.csv:4: " + expectedCell},
        {"zero count", kHeader + "1   2   0\r\n", "bad.csv:4: count 0 is beyond 1..2147483647"},
        {"count past int", kHeader + "1   2   2147483648\r\n",
         "bad.csv:4: count 2147483648 is beyond 1..2147483647"},
        {"eleven-digit count", kHeader + "1   2   12345678901\r\n", "bad.csv:4: " + expectedCell},
        {"repeated cell", kHeader + "1   2   3\r\n1   2   4\r\n",
         "bad.csv:5: cell 1 2 is repeated (cells must be in row-major order, each once)"},
        {"cells out of order", kHeader + "1   5   3\r\n2   0   1\r\n1   9   4\r\n",
         "bad.csv:6: cell 1 9 comes after a later cell (cells must be in row-major order, each "
         "once)"},
    };
    for (const BadInput& c : cases) {
        // A good file first: the bad one is named whatever its place.
        const RunResult r = Merge({"-o", "total.csv", "good.csv", "bad.csv"},
                                  {{"good.csv", kHeader + "1   1   1\r\n"},
                                   {"bad.csv", c.content},
                                   {"total.csv", "kept\n"}});
        EXPECT_EQ(r.status, 1) << c.name;
        // The whole error output is compared, so the good file must not cause any message and the
        // bad one exactly one.
        EXPECT_EQ(r.err, "orvelis-merge: " + c.message + "\norvelis-merge: nothing written\n")
            << c.name;
        // An earlier output is put in place beforehand, so this also catches a program that
        // empties or removes total.csv before it has checked all the inputs.
        EXPECT_EQ(r.File("total.csv"), "kept\n") << c.name;
    }
}

TEST(MergeTest, TheFirstBadFileInTheGivenOrderIsReported) {
    std::map<std::string, std::string> files;
    // With four threads f9.csv may well be found bad before f5.csv. The report must not depend on
    // that timing.
    std::vector<std::string> args = {"-j", "4", "-o", "total.csv"};
    for (int i = 0; i < 12; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        name += ".csv";
        files[name] = i == 5 || i == 9 ? kHeader + "x\r\n" : kHeader + "1   1   1\r\n";
        args.push_back(name);
    }
    const RunResult r = Merge(args, files);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test: f5.csv has to
    // come first, and the rest of the message is left open.
    EXPECT_EQ(r.err.rfind("orvelis-merge: f5.csv:4: ", 0), 0u) << r.err;
    EXPECT_FALSE(r.Has("total.csv"));
}

TEST(MergeTest, MissingInputsAndUsage) {
    RunResult r = Merge({"-o", "total.csv", "nope.csv"}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "orvelis-merge: nope.csv: cannot open: No such file or directory\n"
              "orvelis-merge: nothing written\n");
    EXPECT_FALSE(r.Has("total.csv"));

    // The input is valid here, so the failure is that of the output's missing directory. It reads
    // "cannot create", where a write that fails later reads "cannot write".
    r = Merge({"-o", "missing-dir/total.csv", "a.csv"}, {{"a.csv", kHeader}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create missing-dir/total.csv"), std::string::npos) << r.err;

    // In turn: no output, no input, -o without its value, -x, and a thread count of 0. These share
    // status 2 with the refused file names above but print the usage text, which those do not.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"a.csv"},
                                               {"-o", "t.csv"},
                                               {"-o"},
                                               {"-x", "a.csv"},
                                               {"-j", "0", "-o", "t.csv", "a.csv"}}) {
        r = Merge(args, {{"a.csv", kHeader}});
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: orvelis-merge"), std::string::npos);
        EXPECT_FALSE(r.Has("t.csv"));
    }
}

// The final report of a statistics file, as a run writes it, with the numbers given.
std::string FinalReport(const std::string& incompleteStored, const std::string& superposedAll,
                        const std::string& lossRows, const std::string& iirRow,
                        const std::string& shortPulses, const std::string& saturated,
                        const std::string& gainLine) {
    const std::string rule(80, '-');
    // The pieces are joined without separators, so each argument must bring its own line ends, and
    // lossRows its three rows; the blank lines between sections come from here. The times are the
    // same in every report, which is why each run in the summary test shows 31.3 s.
    return "\n\n" + rule + "\nCELKOVA STATISTIKA 0.3s -> 31.6s (prvni pulz 0.0s)\n\n" +
           "CAS s vypadky    31.3s    FREKVENCE s vypadky   4743.8s-1\n" +
           "  bez vypadku    31.3s            bez vypadku   4752.2s-1\n\n" + incompleteStored +
           superposedAll + "\n" +
           "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" +
           std::string(72, '-') + "\n" + lossRows + "\n" +
           "branch fusing  |   minimum        mean         std       maximum |  count\n" +
           std::string(73, '-') + "\n" + "  RAW data     |    9.8249     10.0002      0.0444  " +
           "     10.1963 |  1e+005\n" + iirRow + "\n" +
           "DELKA PULZU          min:   999     mean:   999     std:   0.0\n" + shortPulses +
           saturated + "\n" + gainLine + rule + "\n\n\n\n\n\n";
}

TEST(MergeTest, StatisticsSummaryAsTextAndCsv) {
    const std::string listing = "-k pomer zesileni predzesilovace (0-automaticky)  0.000\r\n";
    // The loss rows are added up per column: 0 + 8 + 19 = 27 losses and 0 + 36 + 237 = 273 lost
    // pulses. Text stands before and after the report, with CR LF ends unlike the report's own, so
    // the reader has to find the report inside the file.
    const std::string calibrated =
        listing +
        FinalReport("Nekompl.pulzy (vypadek)          3     Ulozene pulzy do CSV     148678\n",
                    "Superponovane pulzy             12     Celkem pulzu             148681\n",
                    " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
                    "30us-1ms | 3e-004s  6e-004s  1e-004s  8e-004s |           8           36\n"
                    " nad 1ms | 1e-003s  3e-003s  2e-003s  7e-003s |          19          237\n",
                    " after IIR     |    9.9972     10.0002      0.0010       10.0029 |  1e+005\n",
                    "PRILIS KRATKY PULZ   na zacatku:        0   na konci:     2394\n",
                    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        5  \n",
                    "Prvni pomer zesileni zesilovace:  10.0008     Zahozeno pulzu:   1322\n") +
        "Bylo ulozeno 148678 impulsu do souboru day1_Eamp.csv\r\n";
    // The gain is given and not measured: the summary takes 10.0000 from the last line and has
    // nothing discarded. There is no "after IIR" row, so the tracked gain is 0.0000, although the
    // RAW row, the same in every report, has a mean of 10.0002.
    const std::string fixed =
        FinalReport("Nekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV        200\n",
                    "Superponovane pulzy              0     Celkem pulzu                200\n",
                    " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           1            2\n"
                    "30us-1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
                    " nad 1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n",
                    "no data to print statistics\n",
                    "PRILIS KRATKY PULZ   na zacatku:        1   na konci:        7\n",
                    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n",
                    "Pevne zadany pomer zesileni predzesilovace: 10.0000\n");
    // A run that ended while its gain was still being worked out, at 600 of 1024. Those 600 do not
    // appear as discarded pulses: the ratio and the discarded count are both 0 in the summary.
    const std::string calibrating =
        FinalReport("Nekompl.pulzy (vypadek)          0     Ulozene pulzy do CSV          0\n",
                    "Superponovane pulzy              0     Celkem pulzu                  0\n",
                    " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
                    "30us-1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
                    " nad 1ms | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n",
                    "no data to print statistics\n",
                    "PRILIS KRATKY PULZ   na zacatku:        0   na konci:        0\n",
                    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n",
                    "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  600 / 1024\n");
    // An interval report comes before the final one and must not be taken for it.
    const std::string withInterval = "\n\nAKTUALNI STATISTIKA    0.000s -> 1.000s\n" + fixed;

    // The run names in the summary are the file names without "_statistics.txt", and the rows keep
    // the order of the arguments.
    const RunResult r = Merge(
        {"--stats", "-o", "sum", "day1_statistics.txt", "b_statistics.txt", "c_statistics.txt"},
        {{"day1_statistics.txt", calibrated},
         {"b_statistics.txt", withInterval},
         {"c_statistics.txt", calibrating}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The total row adds the columns, such as 148681 + 200 + 0 = 148881 pulses and 3 x 31.3 = 93.9
    // s. Gain mode, ratio and tracked mean have no meaningful sum and stay empty, which leaves
    // four commas in a row before 1322.
    EXPECT_EQ(r.File("sum.csv"),
              "run,time_s,pulses,stored,incomplete,superposed,losses,lost_pulses,"
              "saturated_integrals,short_at_begin,short_at_end,gain_mode,gain_ratio,"
              "tracked_gain_mean,discarded\n"
              "day1,31.3,148681,148678,3,12,27,273,5,0,2394,calibrated,10.0008,10.0002,1322\n"
              "b,31.3,200,200,0,0,1,2,0,1,7,fixed,10.0000,0.0000,0\n"
              "c,31.3,0,0,0,0,0,0,0,0,0,calibrating,0.0000,0.0000,0\n"
              "total,93.9,148881,148878,3,12,28,275,5,1,2401,,,,1322\n");
    const std::string text = r.File("sum.txt");
    EXPECT_EQ(r.out, text);
    // The table: a header and a row per run and the totals, columns split by blanks.
    std::vector<std::vector<std::string>> rows;
    // Splitting at blanks makes the check independent of column widths. A blank line in the table
    // would still give an empty row and fail the comparison.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words),
                          std::istream_iterator<std::string>());
    }
    // The table has 13 columns against 15 in the CSV, as the two counts of short pulses are left
    // out. The total row has just 10 words because its three empty gain cells vanish in the split.
    const std::vector<std::vector<std::string>> expected = {
        {"run", "time_s", "pulses", "stored", "incomplete", "superposed", "losses", "lost",
         "saturated", "gain", "ratio", "tracked", "discarded"},
        {"day1", "31.3", "148681", "148678", "3", "12", "27", "273", "5", "calibrated", "10.0008",
         "10.0002", "1322"},
        {"b", "31.3", "200", "200", "0", "0", "1", "2", "0", "fixed", "10.0000", "0.0000", "0"},
        {"c", "31.3", "0", "0", "0", "0", "0", "0", "0", "calibrating", "0.0000", "0.0000", "0"},
        {"total", "93.9", "148881", "148878", "3", "12", "28", "275", "5", "1322"},
    };
    EXPECT_EQ(rows, expected) << text;
}

TEST(MergeTest, StatisticsFilesWithoutAFinalReportAreRefused) {
    // Five lines with an interval report but no final one; the error is placed at the last line,
    // 5, where the search ended.
    const std::string cut = "-k pomer\r\n\n\nAKTUALNI STATISTIKA    0.000s -> 1.000s\nx\n";
    const std::string noGain =
        "\n\nCELKOVA STATISTIKA 0.3s -> 31.6s (prvni pulz 0.0s)\n\n"
        "CAS s vypadky    31.3s    FREKVENCE s vypadky   4743.8s-1\n";
    for (const auto& [content, message] : std::vector<std::pair<std::string, std::string>>{
             {cut,
              "s.txt:5: the file ends without a final report (\"CELKOVA STATISTIKA\"); did "
              "the run finish?"},
             {noGain, "s.txt:3: the final report lacks the line \"Nekompl.pulzy (vypadek)\""}}) {
        const RunResult r = Merge({"--stats", "-o", "sum", "s.txt"}, {{"s.txt", content}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "orvelis-merge: " + message + "\norvelis-merge: nothing written\n");
        // Neither half of the summary may appear, not even an empty file.
        EXPECT_FALSE(r.Has("sum.txt"));
        EXPECT_FALSE(r.Has("sum.csv"));
    }
}

}  // namespace
