/*
 * Runs a program as a child process in its own temporary directory and gathers its exit status,
 * captured streams and the files it leaves. RunProgram prepares the directory, forks, shapes the
 * child's descriptors, signals, limits and environment, then sends the requested signals and reaps
 * the child. RunEveryPlan repeats that run under several thread and stretch settings and compares
 * each with the first. FeedPipe plays the writer of an input pipe and can run on another thread
 * beside RunProgram, while the listing helpers build or pick apart expected console text. The list
 * of run directories is shared by all runs and guarded by a mutex until the final cleanup.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

void WriteFile(const std::string& path, const std::string& content) {
    std::error_code ec;  // a name with folders gets them
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary);
    f << content;
}

// Every run's folder, removed when all tests of the program have passed; kept for a look when
// one failed, or when ORVELIS_E2E_KEEP is set. RunProgram may run on several threads at once
// (a sender beside a receiver).
std::mutex sRunDirsLock;
// Touched only under sRunDirsLock: MakeTempDir appends to it and TearDown empties it.
std::vector<std::string> sRunDirs;

class RemoveRunDirs : public ::testing::Environment {
public:
    void TearDown() override {
        const char* keep = std::getenv("ORVELIS_E2E_KEEP");
        // Failed() covers the whole program, so one failing test keeps the directories of the
        // passing ones too. An empty ORVELIS_E2E_KEEP counts as unset.
        if (::testing::UnitTest::GetInstance()->Failed() || (keep != nullptr && *keep != '\0')) {
            return;
        }
        const std::lock_guard<std::mutex> hold(sRunDirsLock);
        for (const std::string& dir : sRunDirs) {
            // With an error code remove_all does not throw, so a directory that resists removal
            // does not stop the cleanup of the rest.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        sRunDirs.clear();
    }
};

// Registration happens during static initialization, before main can start the tests. googletest
// takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const sRemoveRunDirs =
    ::testing::AddGlobalTestEnvironment(new RemoveRunDirs);

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvelis-e2e-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in
    // a null character.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        return "";
    }
    {
        // The name is recorded only once the directory exists. An empty return tells RunProgram to
        // give up with status -1.
        const std::lock_guard<std::mutex> hold(sRunDirsLock);
        sRunDirs.emplace_back(buf.data());
    }
    return buf.data();
}

}  // namespace

// A missing file and an empty one both give ""; RunResult::Has tells them apart.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return "";
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Fixture(const std::string& name) {
    return ReadFile(std::string(ORVELIS_FIXTURES) + "/" + name);
}
std::string OrvelisBinary() {
    return ORVELIS_BINARY;
}
std::string SimulatorBinary() {
    return ORVELIS_SIM_BINARY;
}

std::string RunResult::File(const std::string& name) const {
    return ReadFile(dir + "/" + name);
}

bool RunResult::Has(const std::string& name) const {
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as absent.
    return stat((dir + "/" + name).c_str(), &st) == 0;
}

namespace {

// Polls until the process catches every signal of `signals` and its main thread sleeps, or it
// ends, or 20 s have passed.
void WaitUntilWaiting(pid_t pid, const std::vector<std::pair<int, int>>& signals) {
    unsigned long long wanted = 0;
    for (const auto& entry : signals) {
        // Signal n is bit n - 1 of the kernel's mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives
        // 0x4000, together 0x4002.
        wanted |= 1ULL << (entry.second - 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string proc = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string status = ReadFile(proc + "/status");
        const std::size_t at = status.find("SigCgt:");
        const std::string stat = ReadFile(proc + "/stat");
        // The program name stands in parentheses and may itself hold spaces or a ')', so the last
        // ')' is the one to search for. The state letter follows it after one space, hence paren +
        // 2.
        const std::size_t paren = stat.rfind(')');
        if (at == std::string::npos || paren == std::string::npos || paren + 2 >= stat.size()) {
            return;  // gone (or a zombie that no longer says)
        }
        // The mask is hexadecimal; at + 7 steps over "SigCgt:" and strtoull skips the white space
        // after it.
        const unsigned long long caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
        const char state = stat[paren + 2];
        if (state == 'Z') {
            return;
        }
        // Both conditions matter: a signal sent before its handler is installed would take the
        // default action, and one sent before the sleep would not test an interrupted wait. With
        // no signals, wanted is 0 and the sleep alone decides.
        if ((caught & wanted) == wanted && state == 'S') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// Status stays -1 when the directory, a link, the pipe or the fork fails. The child reports its
// own setup failures as 126 and a failed exec as 127, which look the same as a program that exits
// with those values.
RunResult RunProgram(const RunSpec& job) {
    RunResult r;
    r.dir = MakeTempDir();
    if (r.dir.empty()) {
        return r;
    }
    for (const auto& [name, content] : job.files) {
        WriteFile(r.dir + "/" + name, content);
    }
    for (const auto& [name, target] : job.links) {
        if (symlink(target.c_str(), (r.dir + "/" + name).c_str()) != 0) {
            return r;
        }
    }
    // A wrapper comes first, so it becomes the program executed and receives the real binary and
    // its arguments as its own arguments.
    std::vector<std::string> argvStore = job.wrapper;
    argvStore.push_back(job.binary.empty() ? OrvelisBinary() : job.binary);
    argvStore.insert(argvStore.end(), job.args.begin(), job.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argvStore, which must not grow or change from here
    // until the exec.
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const std::string outPath = r.dir + "/.stdout";
    const std::string errPath = r.dir + "/.stderr";
    int closedPipe[2] = {-1, -1};
    if (job.stdoutToClosedPipe && pipe(closedPipe) != 0) {
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(r.dir.c_str()) != 0) {
            _exit(126);
        }
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Merged, both streams share one open file, as after "> log 2>&1".
        const int err =
            job.mergeStreams ? dup(out) : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(job.stdoutToClosedPipe ? closedPipe[1] : out, 1);
        dup2(err, 2);
        if (job.stdoutToClosedPipe) {
            close(closedPipe[0]);
            close(closedPipe[1]);
        }
        // The program starts with the signal dispositions and mask of a shell's child, whatever
        // the test process changed for itself.
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
            signal(sig, SIG_DFL);
        }
        // The signal mask also survives exec, so a signal blocked in the test thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (job.fileSizeLimit >= 0) {
            // Soft and hard limits are equal, so an unprivileged program cannot raise its own. The
            // limit also applies to the captured streams, since they are regular files.
            const rlimit limit{static_cast<rlim_t>(job.fileSizeLimit),
                               static_cast<rlim_t>(job.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (job.addressSpaceLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(job.addressSpaceLimit),
                               static_cast<rlim_t>(job.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Closing comes after the dup2 calls, which would otherwise open descriptors 0 to 2 again.
        for (const int fd : job.closedFds) {
            close(fd);
        }
        for (const auto& name : job.unsetEnv) {
            unsetenv(name.c_str());
        }
        for (const auto& kv : job.env) {
            // putenv keeps the pointer it is given, hence the copy. Entries are set after the
            // removals and in order, so a name both removed and set ends up set, and the last of
            // several values wins.
            putenv(strdup(kv.c_str()));
        }
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    if (job.stdoutToClosedPipe) {
        // The parent must drop its ends too: while it holds the read end, the child's writes would
        // go into the pipe instead of failing.
        close(closedPipe[0]);
        close(closedPipe[1]);
    }
    if (pid < 0) {
        return r;
    }
    if (job.signalsOnceWaiting) {
        WaitUntilWaiting(pid, job.signals);
    }
    const auto start = std::chrono::steady_clock::now();
    if (job.interruptAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(job.interruptAfterMs));
        kill(pid, SIGINT);
    }
    // The child is not reaped before waitpid below, so its pid cannot be reused meanwhile.
    for (const auto& [us, sig] : job.signals) {
        // Times count from start, not from the previous signal, and a time already past sends at
        // once. With interruptAfterMs 50 and a signal at 20000 microseconds, SIGINT goes first and
        // the other follows right after it.
        std::this_thread::sleep_until(start + std::chrono::microseconds(us));
        kill(pid, sig);
    }
    const bool signalled = !job.signals.empty() || job.interruptAfterMs >= 0;
    const auto lastSignal = signalled ? std::chrono::steady_clock::now() : start;
    int wstatus = 0;
    if (job.killAfterMs >= 0) {
        // A watchdog: the run is polled until it ends or its time is up.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(job.killAfterMs);
        // WNOHANG returns 0 while the child still runs. The deadline counts from after the last
        // signal, and the 10 ms poll makes lastSignalToExitMs that much coarser than a blocking
        // wait.
        while (waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        waitpid(pid, &wstatus, 0);
    }
    r.lastSignalToExitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - lastSignal)
                               .count();
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // The shell's convention: a run killed by SIGKILL (9) reports 137.
        r.status = 128 + WTERMSIG(wstatus);
    }
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

// The 1 must stay first, because RunEveryPlan takes its first plan as the reference.
const std::vector<int> kEveryThreadPlan = {1, 2, 3, 4, 5};

namespace {

// The files a run left in its directory, by name, without the captured streams.
std::map<std::string, std::string> FilesOfRun(const RunResult& r) {
    // Input files are gathered too, so a run that changes its inputs differently shows up in the
    // comparison. Subdirectories are not entered.
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(r.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            struct stat st;
            // Regular files only: a link to a device (as /dev/full) is not read.
            if (n != ".stdout" && n != ".stderr" && lstat((r.dir + "/" + n).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode)) {
                files[n] = r.File(n);
            }
        }
        closedir(d);
    }
    return files;
}

}  // namespace

const std::vector<StretchPlan> kSmallStretches = {
    {3, "700", "1"},
    {8, "5000", "3", true},
};

RunResult RunEveryPlan(const RunSpec& job) {
    RunResult first;
    std::map<std::string, std::string> firstFiles;
    std::vector<std::vector<std::string>> plans;
    for (int threads : kEveryThreadPlan) {
        plans.push_back({"ORVELIS_THREADS=" + std::to_string(threads)});
    }
    for (const StretchPlan& s : kSmallStretches) {
        plans.push_back(StretchEnv(s));
    }
    for (const std::vector<std::string>& env : plans) {
        RunSpec planned = job;
        // Appended after the job's own entries, so the plan's value wins when both set the same
        // name.
        planned.env.insert(planned.env.end(), env.begin(), env.end());
        RunResult r = RunProgram(planned);
        // Only the first plan can become the reference. If that run never started, its status
        // stays -1 and later plans are compared with it rather than replacing it.
        if (first.status == -1 && plans.front() == env) {
            first = r;
            firstFiles = FilesOfRun(r);
            continue;
        }
        std::string plan;
        for (const std::string& e : env) {
            plan += e + " ";
        }
        EXPECT_EQ(r.status, first.status) << plan;
        EXPECT_EQ(r.err, first.err) << plan;
        const std::map<std::string, std::string> files = FilesOfRun(r);
        // The size check catches extra files; the loop below catches missing or different ones.
        EXPECT_EQ(files.size(), firstFiles.size()) << plan;
        for (const auto& [name, content] : firstFiles) {
            auto it = files.find(name);
            EXPECT_TRUE(it != files.end() && it->second == content)
                << name << " differs with " << plan;
        }
    }
    return first;
}

std::vector<std::string> StretchEnv(const StretchPlan& plan) {
    std::vector<std::string> env = {"ORVELIS_THREADS=" + std::to_string(plan.threads),
                                    std::string("ORVELIS_TEST_STRETCH_BYTES=") + plan.bytes,
                                    std::string("ORVELIS_TEST_BATCH_PULSES=") + plan.batchPulses,
                                    // The pages of the files given back after every stretch,
                                    // not every 32 MiB.
                                    "ORVELIS_TEST_RELEASE_BYTES=1"};
    if (plan.misforesee) {
        env.push_back("ORVELIS_TEST_MISFORESEE=1");
    }
    return env;
}

void FeedPipe(const std::string& path, const char* base, const char* peak,
              const std::atomic<bool>* stop, std::atomic<long long>* written,
              long long stallAfter) {
    int fd = -1;
    while (fd < 0 && !stop->load()) {
        // A blocking open would wait for a reader without ever looking at stop.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO until the program opens it
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (fd < 0) {
        return;
    }
    // From here writes block when the pipe is full, so the program's reading sets the pace.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string record;
    for (int i = 0; i < 200; ++i) {
        record += (i >= 60 && i < 70 ? peak : base);
        record += '\n';
    }
    record += '\n';
    auto put = [fd](const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                return false;
            }
            // A write may take only part of the text, so the loop goes on from where it ended.
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    bool ok = put("generated\n\n\n\n");
    for (long long p = 1; ok && (stallAfter < 0 || p <= stallAfter); ++p) {
        ok = put("#time_[ns] " + std::to_string(p * 1000000) + "\n" + record);
        if (ok) {
            // Counts records the pipe has accepted whole; the program may not have read them yet.
            written->store(p);
        }
    }
    if (ok && stallAfter >= 0) {
        // The cut is by bytes, not samples. With three-character values a record is 200 * 4 + 1 =
        // 801 bytes, and its half, 400 bytes, holds exactly 100 samples. A stallAfter of 0 sends
        // the header and half of record 1.
        put("#time_[ns] " + std::to_string((stallAfter + 1) * 1000000) + "\n" +
            record.substr(0, record.size() / 2));
        // Keeping the descriptor open denies the reader an end of file, so it waits for the rest
        // of the record.
        while (!stop->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    close(fd);
}

// The number in "Bylo ulozeno <n> impulsu do souboru <name>", or -1 when the line is missing.
long long SavedCount(const std::string& text, const std::string& name) {
    const std::string tail = " impulsu do souboru " + name + "\r\n";
    const std::size_t end = text.find(tail);
    if (end == std::string::npos) {
        return -1;
    }
    // Searching backwards from the tail finds the count belonging to this file name, even when
    // other files are reported earlier. The phrase has 13 characters: in "Bylo ulozeno 42 impulsu
    // do souboru out.csv", begin is 0 and end is 15, leaving 2 characters for "42".
    const std::size_t begin = text.rfind("Bylo ulozeno ", end);
    return std::atoll(text.substr(begin + 13, end - begin - 13).c_str());
}

// The parameter listing for the given values, in the order of the options.
std::string ExpectedListing(const std::vector<std::string>& values, bool help) {
    static const char* labels[] = {
        "-i Vstup (0 - ze souboru, jinak cislo UDP portu)",
        "-f nacitany soubor HIGH",
        "-d nacitany soubor LOW",
        "-o vystupni soubor (0 - neukladat)",
        "-u vystup pres UDP (0-neposilat, jinak UDP port)",
        "-a IP adresa kam posilat odchozi pakety",
        "-b perioda vypisovani aktualni statistiky [ms]",
        "-m metoda zpracovani",
        "-p pocet impulsu ktere chceme nacitat (0-nacte vse)",
        "-k pomer zesileni predzesilovace (0-automaticky)",
        "-s zpracovavane soubory (L-LOW, H-HIGH, B-oba)",
        "-t threshold superpozice na energii 0",
        "-v threshold superpozice na max energii (typicky 2500)",
        "-c hranice pro ulozeni pulzu na disk (0-vypnuto)",
        "-x uzivatelsky integer parametr",
        "-y uzivatelsky integer parametr",
        "-z uzivatelsky integer parametr",
    };
    std::string s =
        std::string(80, '-') + "\r\n" + "ORVELIS - zpracovani spektrometrickych dat\r\n\r\n";
    // Labels and values are paired by index, so values must hold at least 17 entries in option
    // order.
    for (std::size_t i = 0; i < 17; ++i) {
        std::string label = labels[i];
        label.resize(55, ' ');
        // The label is padded to 55 columns so the values line up. Entry 13 (-c) ends with a bare
        // "\n" where the others have "\r\n", and the comparison is exact to the byte.
        s += label + (help ? "default" : "") + " " + values[i] + (i == 13 ? "\n" : "\r\n");
        // Extra explanation lines follow three options by position: -m at 7, -t at 11 and -c at
        // 13. Moving a label means moving these numbers too.
        if (i == 7) {
            s += std::string(9, ' ') + "1 - integracni metoda" + std::string(30, ' ') + "\r\n";
            s += std::string(9, ' ') + "2 - WBO" + std::string(30, ' ') + "\r\n";
        }
        if (i == 11) {
            s += std::string(8, ' ') + "(typicky 500, 0-vypnuta detekce superpozic)\r\n";
        }
        if (i == 13) {
            s += std::string(8, ' ') + "<min E><max E><min discrP><max discrP>\r\n";
            s += std::string(8, ' ') + "(vzdy 4 cislice, zadavat bez mezer)\r\n";
        }
    }
    return s + std::string(80, '-') + "\r\n";
}

std::vector<std::string> DefaultListingValues() {
    // Values are the printed text, not what a user would type: the ratio of -k appears as 0.000.
    return {"0",     "in1.dat", "in2.dat", "out.csv", "0", "127.0.0.1", "1000", "1", "0",
            "0.000", "B",       "0",       "0",       "0", "0",         "0",    "0"};
}
