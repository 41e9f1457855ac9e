// Whole-program runs: the command line, start-up failures and the end of a run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "freePort.h"
#include "harness.h"

namespace {

// Each test builds a RunSpec with arguments, input files and sometimes links or an interrupt,
// passes it to RunProgram and checks the exit status, both output streams and the files left in
// the run directory. The cases follow a run in order: option parsing, opening the statistics file
// and the inputs, skipping the headers, and the end-of-run output. The expected texts are compared
// byte for byte, including the mix of "\r\n" and "\n", so a changed message or line ending in the
// program needs the same change here.
const std::string kRule(80, '-');

// Names in the run directory, without the harness's captured streams.
std::set<std::string> FilesOf(const RunResult& r) {
    // A set makes comparisons independent of the order in which readdir returns names. A directory
    // that cannot be opened gives an empty set, just like an empty one.
    std::set<std::string> names;
    if (DIR* d = opendir(r.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != ".stdout" && n != ".stderr") {
                names.insert(n);
            }
        }
        closedir(d);
    }
    return names;
}

// One text line and then three empty lines: the first "\n" ends the text, the other three are the
// empty lines. A file holding only this has a valid header and no pulses.
const std::string kHeader = "digitiser header\n\n\n\n";
const std::string kEmptyMatrix = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

TEST(CommandLine, HelpEndsWithStatusOneAndCreatesNothing) {
    RunSpec job;
    // Order matters: "-k 2" comes before "-h" and must show in the listing, while "-b 0" after it
    // would be rejected if it were still parsed.
    job.args = {"-k", "2", "-h", "-b", "0"};
    const RunResult r = RunProgram(job);
    std::vector<std::string> values = DefaultListingValues();
    values[9] = "2.000";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ExpectedListing(values, true));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(FilesOf(r).empty());
}

TEST(CommandLine, RejectedValueEndsBeforeAnyFile) {
    RunSpec job;
    job.args = {"-b", "0"};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Chybne zadani intervalu statistiky. Zadavejte vetsi jak 0.\r\n");
    EXPECT_TRUE(FilesOf(r).empty());
}

TEST(StartUp, MissingInputLeavesTheListingInTheStatisticsFile) {
    RunSpec job;
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    // The listing goes to both standard output and the statistics file, but the error message goes
    // to standard output alone.
    EXPECT_EQ(r.out, ExpectedListing(DefaultListingValues(), false) +
                         "Nemohu otevrit soubor HIGH - in1.dat!\r\n");
    EXPECT_EQ(r.File("out.csv_statistics.txt"), ExpectedListing(DefaultListingValues(), false));
    EXPECT_EQ(FilesOf(r), std::set<std::string>{"out.csv_statistics.txt"});
}

TEST(StartUp, MissingLowFile) {
    RunSpec job;
    job.files = {{"in1.dat", kHeader}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ExpectedListing(DefaultListingValues(), false) +
                         "in1.dat otevren.\r\nNemohu otevrit soubor LOW - in2.dat!\r\n");
}

TEST(StartUp, OutputPrefixInAMissingDirectory) {
    RunSpec job;
    job.args = {"-o", "no/such/dir/run"};
    // Both inputs are valid, so only the output prefix can make this run fail. The output has no
    // "otevren" line, which pins that the statistics file is opened before the inputs.
    job.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(job);
    std::vector<std::string> values = DefaultListingValues();
    values[3] = "no/such/dir/run";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ExpectedListing(values, false));
    EXPECT_EQ(r.err, "\nCan't open statistic file!\n");
}

TEST(StartUp, HeaderWithoutItsThreeEmptyLines) {
    RunSpec job;
    // This has as many lines as kHeader, but each ends in "\r\n". The leftover "\r" means the
    // three lines after the text do not count as empty.
    job.files = {{"in1.dat", "a\r\n\r\n\r\n\r\n"}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ExpectedListing(DefaultListingValues(), false) +
                         "in1.dat otevren.\r\nin2.dat otevren.\r\n"
                         "Nepodarilo se preskocit hlavicky - file 1.\r\n");
}

TEST(StartUp, EmptyLowFile) {
    RunSpec job;
    job.files = {{"in1.dat", kHeader}, {"in2.dat", ""}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Soubor je prazdny.\n");
    EXPECT_NE(r.out.find("Nepodarilo se preskocit hlavicky - file 2.\r\n"), std::string::npos);
}

TEST(EndOfRun, EmptyPulseSectionWritesEmptyMatrices) {
    RunSpec job;
    job.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.File("out.csv_Eamp.csv"), kEmptyMatrix);
    EXPECT_EQ(r.File("out.csv_Eint.csv"), kEmptyMatrix);
    EXPECT_FALSE(r.Has("out.csv_superponovanePulzy.csv"));
    const std::string notes =
        "Bylo ulozeno 0 impulsu do souboru out.csv_Eamp.csv\r\n"
        "Bylo ulozeno 0 impulsu do souboru out.csv_Eint.csv\r\n";
    EXPECT_NE(r.out.find(notes), std::string::npos);
    const std::string stats = r.File("out.csv_statistics.txt");
    EXPECT_EQ(stats.substr(0, ExpectedListing(DefaultListingValues(), false).size()),
              ExpectedListing(DefaultListingValues(), false));
    // Without this stop, a shorter file would make the unsigned subtraction below wrap around and
    // substr throw.
    ASSERT_GE(stats.size(), notes.size());
    EXPECT_EQ(stats.substr(stats.size() - notes.size()), notes);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

TEST(EndOfRun, OutputNameZeroSuppressesTheMatrices) {
    RunSpec job;
    job.args = {"-o", "0"};
    job.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(kRule + "\n\nCSV matice nebyly ulozeny\r\n\r\n"), std::string::npos);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    // The statistics file is still written, with "0" as its prefix.
    EXPECT_EQ(FilesOf(r), (std::set<std::string>{"0_statistics.txt", "in1.dat", "in2.dat"}));
}

TEST(EndOfRun, AReaderErrorEndsTheRunNormally) {
    RunSpec job;
    job.args = {"-k", "10"};
    const std::string pulse = "#time_[ns] 5\n" + std::string("10\n") + "\n";
    // The first pulses match with one sample each; the second has two samples in HIGH and one in
    // LOW, which triggers the length message.
    job.files = {{"in1.dat", kHeader + pulse + "#time_[ns] 6\n1\n1\n\n"},
                 {"in2.dat", kHeader + pulse + "#time_[ns] 6\n1\n\n"}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Neshoduji se delky nacitanych impulsu!\r\n"), std::string::npos);
    EXPECT_TRUE(r.Has("out.csv_Eamp.csv"));
}

TEST(EndOfRun, StatisticsFileThatCannotBeWrittenFailsTheRun) {
    RunSpec job;
    job.files = {{"in1.dat", kHeader}, {"in2.dat", kHeader}};
    // On Linux /dev/full can be opened but every write fails with a full-device error, so this
    // reaches the write failure and not the open failure tested above.
    job.links = {{"out.csv_statistics.txt", "/dev/full"}};
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nCan't write statistic file!\n");
    EXPECT_EQ(r.File("out.csv_Eamp.csv"), kEmptyMatrix);
}

// Network input with no sender: nothing is processed, and an interrupt ends the run with the
// full end-of-run sequence.
TEST(EndOfRun, NetworkInputWithoutSenderProcessesNothing) {
    const std::string port = std::to_string(FreePort());
    RunSpec job;
    // No input files are supplied, so falling back to in1.dat would end with status 1, as in
    // MissingInputLeavesTheListingInTheStatisticsFile.
    job.args = {"-i", port};
    job.interruptAfterMs = 200;
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.File("out.csv_Eamp.csv"), kEmptyMatrix);
    EXPECT_NE(r.out.find(port), std::string::npos);
}

}  // namespace
