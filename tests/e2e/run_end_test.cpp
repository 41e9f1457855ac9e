// Whole-program runs that end because something outside goes wrong: signals, a closed console,
// closed standard descriptors, file size and address-space limits, long output names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const std::string kMatrixHeader = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

// Names in the run directory, without the harness's captured streams.
std::set<std::string> FilesOf(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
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

// The reports fixture: seven pulses counted into the amplitude matrix.
RunSpec FixtureRun() {
    RunSpec job;
    job.args = {"-f", "reports_high.dat", "-d", "reports_low.dat", "-o", "out", "-k", "10"};
    job.files = {{"reports_high.dat", Fixture("reports_high.dat")},
                 {"reports_low.dat", Fixture("reports_low.dat")}};
    return job;
}

const std::string kFixtureNotes =
    "Bylo ulozeno 7 impulsu do souboru out_Eamp.csv\r\n"
    "Bylo ulozeno 0 impulsu do souboru out_Eint.csv\r\n";

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Two named pipes fed without end (or stalling), for runs that only a signal can end.
class FifoInputs {
public:
    explicit FifoInputs(long long stallAfter = -1) {
        std::signal(SIGPIPE, SIG_IGN);  // the feeders learn of the program's end through EPIPE
        char tmpl[] = "/tmp/orvelis-run-end-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        high_ = dir_ + "/high.fifo";
        low_ = dir_ + "/low.fifo";
        if (mkfifo(high_.c_str(), 0600) != 0 || mkfifo(low_.c_str(), 0600) != 0) {
            return;
        }
        feedHigh_ = std::thread(FeedPipe, high_, "64", "3E8", &stop_, &writtenHigh_, stallAfter);
        feedLow_ = std::thread(FeedPipe, low_, "C8", "7D0", &stop_, &writtenLow_, stallAfter);
    }
    ~FifoInputs() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (feedHigh_.joinable()) {
            feedHigh_.join();
        }
        if (feedLow_.joinable()) {
            feedLow_.join();
        }
        if (!dir_.empty()) {
            unlink(high_.c_str());
            unlink(low_.c_str());
            rmdir(dir_.c_str());
            dir_.clear();
        }
    }
    const std::string& High() const { return high_; }
    const std::string& Low() const { return low_; }
    long long WrittenHigh() const { return writtenHigh_.load(); }

private:
    std::string dir_, high_, low_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> writtenHigh_{0};
    std::atomic<long long> writtenLow_{0};
    std::thread feedHigh_, feedLow_;
};

const char* const kPileupOutputs[] = {"out_Eamp.csv", "out_Eint.csv", "out_superponovanePulzy.csv",
                                      "out_parametrySuperpozic.csv"};

// Every output of an endless run with pile-up detection is there and complete: each matrix
// file with its note at the end of the statistics file, after the final report.
void ExpectCompleteOutputs(const RunResult& r) {
    const std::string stats = r.File("out_statistics.txt");
    const std::size_t finalReport = stats.rfind("CELKOVA STATISTIKA ");
    ASSERT_NE(finalReport, std::string::npos);
    std::size_t at = finalReport;
    for (const char* name : kPileupOutputs) {
        EXPECT_EQ(r.File(name).rfind(kMatrixHeader, 0), 0u) << name;
        const std::size_t note =
            stats.find(std::string(" impulsu do souboru ") + name + "\r\n", at);
        EXPECT_NE(note, std::string::npos) << name;
        at = note == std::string::npos ? at : note;
    }
    EXPECT_TRUE(EndsWith(stats, "out_parametrySuperpozic.csv\r\n"));
    EXPECT_TRUE(EndsWith(r.out, "\r\n"));
}

RunSpec EndlessRun(const FifoInputs& in) {
    RunSpec job;
    job.args = {"-f", in.High(), "-d", in.Low(), "-o", "out",
                "-k", "10",      "-t", "500",    "-v", "2500"};
    return job;
}

TEST(Signals, TermAndHupEndTheRunAsInterruptDoes) {
    const struct {
        const char* name;
        int signal;
    } rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FifoInputs in;
        RunSpec job = EndlessRun(in);
        // Long enough for any start-up, sanitizers included; the input never ends by itself.
        job.signals = {{1000000, row.signal}};
        const RunResult r = RunProgram(job);
        in.Stop();
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectCompleteOutputs(r);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Signals, MoreSignalsWhileTheOutputsAreWrittenDoNotCutThemShort) {
    FifoInputs in;
    RunSpec job = EndlessRun(in);
    // The first interrupt ends the run; more keep coming, every 100 us for 0.3 s, while the
    // end of the run writes the outputs.
    for (int i = 0; i <= 3000; ++i) {
        job.signals.emplace_back(1000000 + 100 * i, SIGINT);
    }
    const RunResult r = RunProgram(job);
    in.Stop();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectCompleteOutputs(r);
}

TEST(Console, ClosedStandardOutputDoesNotStopTheRun) {
    RunSpec job = FixtureRun();
    job.stdoutToClosedPipe = true;
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(EndsWith(r.File("out_statistics.txt"), kFixtureNotes));
    EXPECT_EQ(r.File("out_Eint.csv"), kMatrixHeader);
    EXPECT_EQ(r.File("out_Eamp.csv").rfind(kMatrixHeader, 0), 0u);
}

TEST(Console, ClosedStandardDescriptorsAreNotTakenByOutputFiles) {
    const struct {
        const char* name;
        std::vector<int> closed;
    } rows[] = {{"standard output", {1}},
                {"standard error", {2}},
                {"all three", {0, 1, 2}},
                {"input and output", {0, 1}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunSpec job = FixtureRun();
        // Method 3 prints a message per pulse on standard error.
        job.args.insert(job.args.end(), {"-m", "3"});
        job.closedFds = row.closed;
        const RunResult r = RunProgram(job);
        EXPECT_EQ(r.status, 0);
        const std::string stats = r.File("out_statistics.txt");
        EXPECT_EQ(stats.rfind(std::string(80, '-') + "\r\nORVELIS - zpracovani", 0), 0u);
        EXPECT_EQ(stats.find("otevren"), std::string::npos);
        EXPECT_EQ(stats.find("Neznama diskriminacni metoda!"), std::string::npos);
        EXPECT_EQ(stats.find("Zpracovano impulsu"), std::string::npos);
        EXPECT_TRUE(EndsWith(stats, kFixtureNotes));
        EXPECT_EQ(r.File("out_Eamp.csv").rfind(kMatrixHeader, 0), 0u);
    }
}

// A simulated pair whose amplitude matrix (about 23 KB) is larger than the statistics file of
// its run (about 8 KB), made once.
RunSpec SimulatedRun() {
    static const std::map<std::string, std::string> files = [] {
        RunSpec sim;
        sim.binary = SimulatorBinary();
        sim.args = {"--pulses", "1500", "--samples", "300", "--quiet"};
        const RunResult made = RunProgram(sim);
        return std::map<std::string, std::string>{{"in1.dat", made.File("in1.dat")},
                                                  {"in2.dat", made.File("in2.dat")}};
    }();
    RunSpec job;
    job.args = {"-k", "10", "-o", "out"};
    job.files = files;
    return job;
}

TEST(Limits, FileSizeLimitIsAWriteErrorOfThatFile) {
    if (SimulatorBinary().empty()) {
        GTEST_SKIP() << "the simulator is not built";
    }
    RunSpec job = SimulatedRun();
    job.fileSizeLimit = 16384;
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nCan't write output file out_Eamp.csv!\n"
              "Nepodarilo se ulozit hlavni matici (energie amplituda).\r\n\n");
    // The statistics file, within the limit, is complete; the matrix after the failed one is
    // written.
    const std::string stats = r.File("out_statistics.txt");
    EXPECT_TRUE(EndsWith(stats, "Bylo ulozeno 0 impulsu do souboru out_Eint.csv\r\n"));
    EXPECT_NE(stats.find("CELKOVA STATISTIKA "), std::string::npos);
    EXPECT_EQ(r.File("out_Eint.csv"), kMatrixHeader);
}

TEST(Limits, AMatrixFileThatFailsLeavesThePreviousOneWhole) {
    if (SimulatorBinary().empty()) {
        GTEST_SKIP() << "the simulator is not built";
    }
    RunSpec job = SimulatedRun();
    const std::string previous = kMatrixHeader + "1   2   3\r\n";
    job.files["out_Eamp.csv"] = previous;
    job.fileSizeLimit = 16384;
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.File("out_Eamp.csv"), previous);
    EXPECT_EQ(FilesOf(r.dir), (std::set<std::string>{"in1.dat", "in2.dat", "out_Eamp.csv",
                                                     "out_Eint.csv", "out_statistics.txt"}));
}

// Every output named through a link whose target does not exist yet creates that target, the
// matrix files as the statistics file; the links stay.
TEST(OutputNames, LinksToFilesNotYetThereCreateTheirTargets) {
    RunSpec job = FixtureRun();
    job.files["results/.keep"] = "";
    for (const char* suffix : {"_statistics.txt", "_Eamp.csv", "_Eint.csv"}) {
        job.links[std::string("out") + suffix] = std::string("results/run") + suffix;
    }
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* suffix : {"_statistics.txt", "_Eamp.csv", "_Eint.csv"}) {
        SCOPED_TRACE(suffix);
        struct stat st {};
        ASSERT_EQ(lstat((r.dir + "/out" + suffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat((r.dir + "/results/run" + suffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(r.File("results/run_Eamp.csv").rfind(kMatrixHeader, 0), 0u);
    EXPECT_TRUE(EndsWith(r.File("results/run_statistics.txt"), kFixtureNotes));
    EXPECT_EQ(
        FilesOf(r.dir + "/results"),
        (std::set<std::string>{".keep", "run_Eamp.csv", "run_Eint.csv", "run_statistics.txt"}));
}

TEST(Limits, AddressSpaceTooSmallForTheBuffersIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#else
    const struct {
        const char* name;
        const char* threads;
        long long limit;
        std::string message;
    } rows[] = {
        // The rings come first, when there are readers to fill them. The program itself and
        // its libraries take about 22 MiB of the limit; a ring 17 MiB more.
        {"read-ahead ring", "5", 28ll << 20, "\nNot enough memory for the read-ahead ring "},
        {"count matrix", "5", 128ll << 20, "\nNot enough memory for the count matrix matrixEnergy"},
        {"count matrix, no readers", "1", 28ll << 20,
         "\nNot enough memory for the count matrix matrixEnergyAmplitude"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunSpec job = FixtureRun();
        job.env = {std::string("ORVELIS_THREADS=") + row.threads};
        job.addressSpaceLimit = row.limit;
        const RunResult r = RunProgram(job);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(row.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" bytes)\n"), std::string::npos) << r.err;
        // Nothing was created.
        EXPECT_EQ(FilesOf(r.dir), (std::set<std::string>{"reports_high.dat", "reports_low.dat"}));
    }
#endif
}

TEST(OutputNames, TheWholePrefixIsUsed) {
    const std::string dir = "results_of_the_calibration_campaign_of_december_2026";
    const std::string prefix = dir + "/run_001";
    RunSpec job = FixtureRun();
    job.args[5] = prefix;
    job.args.insert(job.args.end(), {"-c", "0000409500004095"});
    job.binary = "/bin/sh";
    job.args.insert(job.args.begin(),
                    {"-c", "mkdir \"$1\" && shift && exec \"$@\"", "sh", dir, OrvelisBinary()});
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesOf(r.dir + "/" + dir),
              (std::set<std::string>{"run_001_statistics.txt", "run_001_Eamp.csv",
                                     "run_001_Eint.csv", "run_001_selectedImpulses.dat"}));
    EXPECT_NE(r.out.find("Bylo ulozeno 7 impulsu do souboru " + prefix + "_Eamp.csv\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(" vybranych pulzu do souboru " + prefix + "_selectedImpulses.dat\n"),
              std::string::npos);
}

TEST(OutputNames, ANamePastThePathLimitIsRefusedBeforeAnyFile) {
    std::string deep;
    while (deep.size() < 4100) {
        deep += "d/";
    }
    const struct {
        const char* name;
        std::string prefix;
        std::string message;
    } rows[] = {
        {"file name", std::string(241, 'n'),
         "\nOutput name too long: " + std::string(241, 'n') +
             "_statistics.txt (a file name takes at most 255 bytes)\n"},
        {"path", deep + "run",
         "\nOutput name too long: " + deep +
             "run_statistics.txt (a path takes at most 4095 "
             "bytes)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunSpec job = FixtureRun();
        job.args[5] = row.prefix;
        const RunResult r = RunProgram(job);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(FilesOf(r.dir), (std::set<std::string>{"reports_high.dat", "reports_low.dat"}));
    }
}

TEST(Signals, InterruptEndsARunWhoseInputStalls) {
    // One thread reads in step (the read itself waits); more wait for a reader thread.
    for (const char* threads : {"1", "5"}) {
        SCOPED_TRACE(std::string("ORVELIS_THREADS=") + threads);
        // Five pulses and half of the sixth, then the pipes stay open without a byte more.
        FifoInputs in(5);
        RunSpec job = EndlessRun(in);
        job.env = {std::string("ORVELIS_THREADS=") + threads};
        job.signals = {{1000000, SIGINT}};
        job.killAfterMs = 30000;
        const RunResult r = RunProgram(job);
        in.Stop();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(r.lastSignalToExitMs, 1000);
        ExpectCompleteOutputs(r);
        EXPECT_NE(
            r.File("out_statistics.txt").find("Bylo ulozeno 5 impulsu do souboru out_Eamp.csv"),
            std::string::npos);
    }
}

// This host's name as temporary file names carry it.
std::string HostTag() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string tag;
    for (const char* c = host; *c != '\0' && tag.size() < 32; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '-';
        tag += plain ? *c : '_';
    }
    return tag.empty() ? "host" : tag;
}

// A run killed while it wrote a matrix leaves its temporary file; the next run writing into
// that folder removes the ones of this host's processes that are gone, and nothing else.
TEST(OutputNames, TemporaryFilesOfProcessesThatAreGoneAreRemoved) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string host = HostTag();
    const std::string gone = ".orvelis-" + host + "-" + std::to_string(child) + "-3.tmp";
    const std::string alive = ".orvelis-" + host + "-" + std::to_string(getpid()) + "-0.tmp";
    const std::string elsewhere = ".orvelis-" + host + "x-" + std::to_string(child) + "-1.tmp";
    const std::string other = ".orvelis-" + host + "-" + std::to_string(child) + "-1.tmpx";
    RunSpec job = FixtureRun();
    job.args[5] = "sub/out";
    for (const std::string& name : {gone, alive, elsewhere, other}) {
        job.files["sub/" + name] = "part of a matrix";
    }
    job.files[gone] = "another folder";
    const RunResult r = RunProgram(job);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::set<std::string> left = FilesOf(r.dir + "/sub");
    EXPECT_EQ(left.count(gone), 0u);
    for (const std::string& name : {alive, elsewhere, other}) {
        EXPECT_EQ(left.count(name), 1u) << name;
    }
    EXPECT_TRUE(r.Has(gone));
    EXPECT_EQ(r.File("sub/out_Eamp.csv").rfind(kMatrixHeader, 0), 0u);
}

// A signal while the inputs are opened or their headers read (FIFOs whose writer has not come,
// or has sent nothing yet) ends the run as at any other moment: with every output, exit 0.
TEST(Signals, ASignalBeforeTheHeadersAreReadEndsTheRunWithEveryOutput) {
    std::signal(SIGPIPE, SIG_IGN);
    for (const bool writerThere : {false, true}) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(writerThere ? "writer silent, " : "no writer, ") +
                         std::to_string(sig));
            char tmpl[] = "/tmp/orvelis-early-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            const std::string high = std::string(tmpl) + "/high.fifo";
            const std::string low = std::string(tmpl) + "/low.fifo";
            ASSERT_EQ(mkfifo(high.c_str(), 0600), 0);
            ASSERT_EQ(mkfifo(low.c_str(), 0600), 0);
            std::atomic<bool> done{false};
            // Opens both pipes for writing (waiting for the program) and writes nothing.
            std::thread writer([&] {
                if (!writerThere) {
                    return;
                }
                for (const std::string* f : {&high, &low}) {
                    int fd = -1;
                    while (fd < 0 && !done.load()) {
                        fd = open(f->c_str(), O_WRONLY | O_NONBLOCK);
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    while (!done.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    if (fd >= 0) {
                        close(fd);
                    }
                }
            });
            RunSpec job;
            job.args = {"-f", high, "-d", low, "-o", "out", "-k", "10"};
            job.files = {{"out_Eamp.csv", "the previous run's"}};
            job.signals = {{20000, sig}};
            job.signalsOnceWaiting = true;
            job.killAfterMs = 20000;
            const RunResult r = RunProgram(job);
            done.store(true);
            writer.join();
            unlink(high.c_str());
            unlink(low.c_str());
            rmdir(tmpl);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_LT(r.lastSignalToExitMs, 1000);
            EXPECT_EQ(r.File("out_Eamp.csv"), kMatrixHeader);
            EXPECT_EQ(r.File("out_Eint.csv"), kMatrixHeader);
            const std::string stats = r.File("out_statistics.txt");
            EXPECT_NE(stats.find("CELKOVA STATISTIKA "), std::string::npos);
            EXPECT_TRUE(EndsWith(stats, "Bylo ulozeno 0 impulsu do souboru out_Eint.csv\r\n"));
        }
    }
}

// A signal while the export file, a FIFO nobody reads yet, is being opened: the run ends
// without the export, with every other output, exit 0; the FIFO stays as it was.
TEST(Signals, ASignalWhileTheExportFifoIsOpenedEndsTheRunWithTheOtherOutputs) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        char tmpl[] = "/tmp/orvelis-export-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string prefix = std::string(tmpl) + "/out";
        const std::string fifo = prefix + "_selectedImpulses.dat";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        RunSpec job = FixtureRun();
        job.args[5] = prefix;
        job.args.insert(job.args.end(), {"-c", "0100200000001000"});
        job.signals = {{20000, sig}};
        job.signalsOnceWaiting = true;
        job.killAfterMs = 20000;
        const RunResult r = RunProgram(job);
        const std::string eamp = ReadFile(prefix + "_Eamp.csv");
        const std::string stats = ReadFile(prefix + "_statistics.txt");
        struct stat st {};
        const bool stillFifo = lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        const std::string command = std::string("rm -rf '") + tmpl + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.lastSignalToExitMs, 1000);
        EXPECT_EQ(eamp, kMatrixHeader);
        EXPECT_NE(stats.find("CELKOVA STATISTIKA "), std::string::npos);
        EXPECT_TRUE(
            EndsWith(stats, "Bylo ulozeno 0 impulsu do souboru " + prefix + "_Eint.csv\r\n"));
        EXPECT_TRUE(stillFifo);
    }
}

// Matrix files that are named pipes, read one after another by the same reader: each is
// written whole before the next is opened, on every thread plan, and gets the bytes a file
// gets; the files written beside them under temporary names are unaffected.
TEST(OutputNames, MatrixPipesAreWrittenOneAfterAnother) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        RunSpec plain = FixtureRun();
        plain.args.insert(plain.args.end(), {"-t", "500", "-v", "2500"});
        plain.env = {"ORVELIS_THREADS=" + std::to_string(threads)};
        const RunResult want = RunProgram(plain);
        ASSERT_EQ(want.status, 0) << want.err;

        char tmpl[] = "/tmp/orvelis-pipes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string prefix = std::string(tmpl) + "/out";
        const std::vector<std::string> pipes = {"_Eint.csv", "_superponovanePulzy.csv"};
        for (const std::string& suffix : pipes) {
            ASSERT_EQ(mkfifo((prefix + suffix).c_str(), 0600), 0);
        }
        std::vector<std::string> got(pipes.size());
        std::thread reader([&] {
            for (std::size_t k = 0; k < pipes.size(); ++k) {
                got[k] = ReadFile(prefix + pipes[k]);
            }
        });
        RunSpec job = plain;
        job.args[5] = prefix;
        job.killAfterMs = 20000;
        const RunResult r = RunProgram(job);
        reader.join();
        const std::string eamp = ReadFile(prefix + "_Eamp.csv");
        const std::string pile = ReadFile(prefix + "_parametrySuperpozic.csv");
        const std::string command = std::string("rm -rf '") + tmpl + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(got[0], want.File("out_Eint.csv"));
        EXPECT_EQ(got[1], want.File("out_superponovanePulzy.csv"));
        EXPECT_EQ(eamp, want.File("out_Eamp.csv"));
        EXPECT_EQ(pile, want.File("out_parametrySuperpozic.csv"));
    }
}

// Two output names that lead to one file (a link): the file holds the matrix of the name that
// comes last, whatever the thread plan and however the writers' work is spread over time.
TEST(OutputNames, TwoNamesOfOneFileKeepTheLastMatrix) {
    for (const int threads : {1, 4}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
            RunSpec job = FixtureRun();
            job.env = {"ORVELIS_THREADS=" + std::to_string(threads)};
            job.links = {{"out_Eint.csv", "out_Eamp.csv"}};
            const RunResult r = RunProgram(job);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(kFixtureNotes), std::string::npos) << r.out;
            EXPECT_EQ(r.File("out_Eamp.csv"), kMatrixHeader);  // the integral matrix: no counts
        }
    }
}

// A LOW file that breaks off into something that is no record: the run ends there with every
// output, and with exit status 0 unless ORVELIS_INPUT_ERROR_STATUS asks for another one.
TEST(Input, AnInputErrorEndsWithTheStatusTheEnvironmentAsksFor) {
    RunSpec job = FixtureRun();
    std::string low = job.files["reports_low.dat"];
    std::size_t third = low.find("#time_[ns]");
    for (int i = 0; i < 2; ++i) {
        third = low.find("#time_[ns]", third + 1);
    }
    ASSERT_NE(third, std::string::npos);
    low.insert(third, "not a record\n");
    RunSpec broken = job;
    broken.files["reports_low.dat"] = low;
    // One file of the pair ends at a record boundary where the other still has records (the
    // fourth pulse record on): the pairs end there without a message, as at the end of input.
    auto cutBeforeFourthPulse = [](std::string text) {
        std::size_t at = text.find("#time_[ns]");
        for (int i = 0; i < 3 && at != std::string::npos; ++i) {
            at = text.find("#time_[ns]", at + 1);
        }
        return at == std::string::npos ? text : text.substr(0, at);
    };
    RunSpec shortLow = job;
    shortLow.files["reports_low.dat"] = cutBeforeFourthPulse(job.files["reports_low.dat"]);
    RunSpec shortHigh = job;
    shortHigh.files["reports_high.dat"] = cutBeforeFourthPulse(job.files["reports_high.dat"]);
    ASSERT_LT(shortLow.files["reports_low.dat"].size(), job.files["reports_low.dat"].size());
    ASSERT_LT(shortHigh.files["reports_high.dat"].size(), job.files["reports_high.dat"].size());
    struct Case {
        const char* name;
        const RunSpec* job;
        std::vector<std::string> env;
        int status;
    };
    const Case cases[] = {
        {"broken, default", &broken, {}, 0},
        {"broken, status asked for", &broken, {"ORVELIS_INPUT_ERROR_STATUS=3"}, 3},
        {"broken, empty setting", &broken, {"ORVELIS_INPUT_ERROR_STATUS="}, 0},
        {"whole, status asked for", &job, {"ORVELIS_INPUT_ERROR_STATUS=3"}, 0},
        {"LOW shorter, default", &shortLow, {}, 0},
        {"LOW shorter, status asked for", &shortLow, {"ORVELIS_INPUT_ERROR_STATUS=3"}, 3},
        {"HIGH shorter, default", &shortHigh, {}, 0},
        {"HIGH shorter, status asked for", &shortHigh, {"ORVELIS_INPUT_ERROR_STATUS=3"}, 3},
    };
    // Each input's outputs without the setting, which the setting must not change.
    std::map<const RunSpec*, RunResult> plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSpec run = *c.job;
        run.env = c.env;
        const RunResult r = RunEveryPlan(run);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.env.empty()) {
            plain[c.job] = r;
        } else if (plain.count(c.job) != 0) {
            EXPECT_EQ(r.err, plain[c.job].err);
            for (const char* file : {"out_Eamp.csv", "out_Eint.csv"}) {
                EXPECT_EQ(r.File(file), plain[c.job].File(file)) << file;
            }
        }
        const std::string stats = r.File("out_statistics.txt");
        EXPECT_NE(stats.find("CELKOVA STATISTIKA "), std::string::npos);
        EXPECT_TRUE(EndsWith(stats, "impulsu do souboru out_Eint.csv\r\n"));
        EXPECT_EQ(r.out.find("!!! Je ocekavan znak '#'\r\n") != std::string::npos,
                  c.job == &broken);
    }
    for (const char* value : {"1", "0", "126", "3x", "-3", " 3"}) {
        SCOPED_TRACE(value);
        RunSpec run = broken;
        run.env = {std::string("ORVELIS_INPUT_ERROR_STATUS=") + value};
        const RunResult r = RunProgram(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("\nORVELIS_INPUT_ERROR_STATUS must be an exit status from 2 "
                                     "to 125: ") +
                             value + "\n");
        EXPECT_FALSE(r.Has("out_statistics.txt"));
    }
}

// The HIGH file is cut short ahead of the reader while the run waits for the LOW file; the
// run ends at the cut as at the end of the input, with every output.
TEST(Input, AFileCutShortUnderTheRunEndsItNormally) {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/orvelis-cut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string high = dir + "/high.dat";
    const std::string low = dir + "/low.fifo";
    ASSERT_EQ(mkfifo(low.c_str(), 0600), 0);
    std::string record;
    for (int i = 0; i < 200; ++i) {
        record += i >= 60 && i < 70 ? "3E8\n" : "64\n";
    }
    record += "\n";
    std::string highText = "generated\n\n\n\n";
    std::vector<std::size_t> ends;
    for (int p = 1; p <= 4000; ++p) {
        highText += "#time_[ns] " + std::to_string(p * 1000000LL + 1000000000LL) + "\n" + record;
        ends.push_back(highText.size());
    }
    { std::ofstream(high, std::ios::binary) << highText; }
    const off_t cut = static_cast<off_t>(ends[2999] / 4096 * 4096);
    std::thread feed([&] {
        const int fd = open(low.c_str(), O_WRONLY);
        if (fd < 0) {
            return;
        }
        // The LOW file holds the same records; ten of them first, the rest after the cut.
        const std::string lowText = highText;
        const std::size_t first = ends[9];
        bool ok = write(fd, lowText.data(), first) == static_cast<ssize_t>(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(truncate(high.c_str(), cut), 0);
        for (std::size_t done = first; ok && done < lowText.size();) {
            const ssize_t n = write(fd, lowText.data() + done, lowText.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
        close(fd);
    });
    RunSpec job;
    job.args = {"-f", high, "-d", low, "-o", "out", "-k", "10", "-t", "500", "-v", "2500"};
    job.killAfterMs = 30000;
    const RunResult r = RunProgram(job);
    feed.join();
    unlink(high.c_str());
    unlink(low.c_str());
    rmdir(dir.c_str());

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Chyba cteni souboru HIGH: soubor se behem cteni zkratil\n");
    ExpectCompleteOutputs(r);
    const std::string stats = r.File("out_statistics.txt");
    const std::size_t note = stats.find(" impulsu do souboru out_Eamp.csv");
    ASSERT_NE(note, std::string::npos);
    const long long saved = std::atoll(stats.substr(stats.rfind(' ', note - 1) + 1).c_str());
    EXPECT_GE(saved, 2990);
    EXPECT_LE(saved, 3000);
}

}  // namespace
