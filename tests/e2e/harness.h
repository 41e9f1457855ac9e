// Runs a built program in a fresh temporary directory and collects what it left behind.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number when killed
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    std::string dir;  // the working directory of the run (kept until the test ends)
    long long lastSignalToExitMs = -1;  // from the last signal sent (or the start) to the exit
    std::string File(const std::string& name) const;  // a file of the run directory ("" if absent)
    bool Has(const std::string& name) const;
};

struct RunSpec {
    std::vector<std::string> args;             // arguments after the program name
    std::map<std::string, std::string> files;  // name -> content (folders made), before the run
    std::map<std::string, std::string> links;  // name -> target of a symbolic link
    std::vector<std::string> env;              // extra NAME=value entries
    std::vector<std::string> unsetEnv;         // names removed from the environment
    std::string binary;                        // default: the orvelis program
    std::vector<std::string> wrapper;          // e.g. {"faketime", "2026-01-01 00:00:00"}
    int interruptAfterMs = -1;                 // >= 0: send SIGINT after that many ms
    int killAfterMs = -1;       // >= 0: a run still going after that many ms is killed (status 137)
    bool mergeStreams = false;  // standard error into the same file as standard output (out)
    // Signals sent in this order, each {microseconds after the start, signal number}.
    std::vector<std::pair<int, int>> signals;
    // The times of `signals` count from the moment the program catches each of them and its
    // main thread sleeps in a system call (such as the open of a FIFO nobody writes), rather
    // than from the start.
    bool signalsOnceWaiting = false;
    std::vector<int> closedFds;        // descriptors closed when the program starts (0, 1, 2)
    bool stdoutToClosedPipe = false;   // standard output is a pipe nobody reads
    long long fileSizeLimit = -1;      // >= 0: RLIMIT_FSIZE in bytes
    long long addressSpaceLimit = -1;  // >= 0: RLIMIT_AS in bytes
};

RunResult RunProgram(const RunSpec& job);

// The thread counts that give every thread plan of the program (ORVELIS_THREADS): everything
// on the main thread, one reader for both files, a reader per file, one and two workers.
extern const std::vector<int> kEveryThreadPlan;

// A run on stretches cut small (test settings of the program): the threads, the bytes of
// HIGH per stretch and the pulses per batch at most.
struct StretchPlan {
    int threads;
    const char* bytes;
    const char* batchPulses;
    bool misforesee = false;  // the workers foresee every decision wrong (a test setting)
};
// A few plans that cut small pairs into many stretches.
extern const std::vector<StretchPlan> kSmallStretches;
// The environment entries of a plan.
std::vector<std::string> StretchEnv(const StretchPlan& plan);

// Runs the job once under every thread plan, then on the small stretches of kSmallStretches,
// and expects every run to leave the same status, standard error and files as the first
// (ORVELIS_THREADS=1); returns that first run. (The console repaints by the wall clock, so
// runs may differ there; the caller checks the first.)
RunResult RunEveryPlan(const RunSpec& job);
std::string ReadFile(const std::string& path);
std::string Fixture(const std::string& name);  // the content of tests/e2e/fixtures/<name>
std::string OrvelisBinary();
std::string SimulatorBinary();  // "" when the simulator is not built

// The parameter listing that the program prints for these 17 values (in the order of the
// options -i -f -d -o -u -a -b -m -p -k -s -t -v -c -x -y -z), as help text or as values.
std::string ExpectedListing(const std::vector<std::string>& values, bool help);
// The 17 values of the listing when no option is given.
std::vector<std::string> DefaultListingValues();

// Feeds one input through a named pipe, pulse records of 200 samples (`base`, and `peak` at
// samples 60 to 69) 1 ms apart. Without `stallAfter` it writes without end, so that a run can
// only stop through a signal; with stallAfter >= 0 it writes that many records and half of
// the next one, then holds the pipe open without writing until `stop` is set. Writing ends
// when the program closes the pipe (EPIPE), or when `stop` is set before the program has
// opened it. `written` counts the records written whole. SIGPIPE must be ignored.
void FeedPipe(const std::string& path, const char* base, const char* peak,
              const std::atomic<bool>* stop, std::atomic<long long>* written,
              long long stallAfter = -1);
