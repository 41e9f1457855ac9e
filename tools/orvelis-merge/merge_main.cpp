// orvelis-merge: sums count matrix files of several runs cell by cell into one file of the
// same form, or puts the key totals of the runs' statistics files side by side.
//
//   orvelis-merge [-j N] -o OUT.csv MATRIX.csv...
//   orvelis-merge --stats -o NAME STATISTICS.txt...    writes NAME.txt and NAME.csv
//
// Every input is checked before anything is written; an output that is one of the inputs, or
// an input given twice, is refused. The outputs appear whole (written beside their final names
// and renamed into place once all are complete) or not at all; a device or FIFO named as the
// output is written in place, a symbolic link's target replaced. Exit status: 0 written,
// 1 bad input or output not written, 2 usage (an output that is an input included), 3 written
// but some cells saturated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "function/matrix.h"
#include "merge_matrix.h"
#include "merge_summary.h"
#include "pipeline/threadPlan.h"
#include "platform/wholeFile.h"

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSaturated = 3;

constexpr char kUsage[] =
    "usage: orvelis-merge [-j THREADS] -o OUT.csv MATRIX.csv...\n"
    "       orvelis-merge --stats -o NAME STATISTICS.txt...\n"
    "\n"
    "The first form sums count matrix files cell by cell and writes the sum in the same form.\n"
    "The second reads the final report of each statistics file and writes a table of the key\n"
    "totals per run and their sums to NAME.txt (also shown on standard output) and NAME.csv.\n"
    "Exit status: 0 written, 1 bad input or output not written (nothing is written then),\n"
    "2 usage (also an output that is an input, or an input given twice), 3 written but some\n"
    "cells passed 2147483647 and were held there.\n";

// The sum lives in static storage like the matrices of a run: untouched pages cost nothing.
tCountMatrix total;

// The output files, opened whole (platform/wholeFile.h): each written beside its final name
// and put in place only once every one of them is complete, so that a failure leaves every file
// as it was. A device or a FIFO is written in place, a symbolic link's target replaced.
// writers[i] gets the open stream of paths[i] and returns false on its own failure.
bool WriteAllWhole(const std::vector<std::string>& paths,
                   const std::vector<std::function<bool(std::FILE*)>>& writers) {
    std::vector<tWholeFile> files(paths.size());
    std::size_t closed = 0;
    bool ok = true;
    for (; closed < paths.size() && ok; ++closed) {
        tWholeFile& f = files[closed];
        if (WholeFileOpen(paths[closed].c_str(), &f) == nullptr) {
            std::fprintf(stderr, "orvelis-merge: cannot create %s: %s\n", paths[closed].c_str(),
                         std::strerror(errno));
            ok = false;
            break;
        }
        errno = 0;  // what a failed write sets is reported
        const bool written = writers[closed](f.file);
        if (!WholeFileClose(&f, !written)) {
            std::fprintf(stderr, "orvelis-merge: cannot write %s%s%s\n", paths[closed].c_str(),
                         errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
            ok = false;
            break;
        }
    }
    for (std::size_t i = 0; i < closed; ++i) {
        if (!ok) {
            WholeFileAbandon(&files[i]);
        } else if (!WholeFileCommit(&files[i])) {
            std::fprintf(stderr, "orvelis-merge: cannot write %s: %s\n", paths[i].c_str(),
                         std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

// An output that is one of the inputs (also under another name or through a link) would
// destroy it, and an input given twice would be counted twice: both are refused before
// anything is read. 0, or kExitUsage after a message.
int CheckNames(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
    struct stat in[2];
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (stat(inputs[i].c_str(), &in[0]) != 0) {
            continue;  // reported when it is read
        }
        for (std::size_t j = i + 1; j < inputs.size(); ++j) {
            if (stat(inputs[j].c_str(), &in[1]) == 0 && in[0].st_dev == in[1].st_dev &&
                in[0].st_ino == in[1].st_ino) {
                std::fprintf(stderr,
                             "orvelis-merge: %s and %s are the same file; nothing written\n",
                             inputs[i].c_str(), inputs[j].c_str());
                return kExitUsage;
            }
        }
        for (const std::string& out : outputs) {
            if (stat(out.c_str(), &in[1]) == 0 && in[0].st_dev == in[1].st_dev &&
                in[0].st_ino == in[1].st_ino) {
                std::fprintf(stderr,
                             "orvelis-merge: the output %s is the input %s; nothing written\n",
                             out.c_str(), inputs[i].c_str());
                return kExitUsage;
            }
        }
    }
    return 0;
}

int MergeMatrices(const std::string& out, const std::vector<std::string>& inputs, int threads) {
    tMergeResult result{};
    std::string error;
    if (!MergeMatrixFiles(inputs, threads, &total, &result, &error)) {
        std::fprintf(stderr, "orvelis-merge: %s\n", error.c_str());
        std::fprintf(stderr, "orvelis-merge: nothing written\n");
        return kExitFailed;
    }
    std::uint64_t soucet = 0;
    if (!WriteAllWhole({out},
                       {[&](std::FILE* f) { return ZapisMatici(&total, f, &soucet) != 0; }})) {
        return kExitFailed;
    }
    std::printf("orvelis-merge: %zu files, %llu pulses -> %s\n", inputs.size(),
                static_cast<unsigned long long>(soucet), out.c_str());
    if (result.saturatedCells != 0) {
        std::fprintf(stderr,
                     "orvelis-merge: %llu cells passed 2147483647 and were held there (the "
                     "first: row %d, column %d); their sums in %s are not exact\n",
                     static_cast<unsigned long long>(result.saturatedCells),
                     result.firstSaturatedRow, result.firstSaturatedColumn, out.c_str());
        return kExitSaturated;
    }
    return kExitWritten;
}

int MergeStatistics(const std::string& out, const std::vector<std::string>& inputs) {
    std::vector<tRunTotals> runs(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string error;
        if (!SummaryReadRun(inputs[i], &runs[i], &error)) {
            std::fprintf(stderr, "orvelis-merge: %s\n", error.c_str());
            std::fprintf(stderr, "orvelis-merge: nothing written\n");
            return kExitFailed;
        }
    }
    const std::string text = SummaryText(runs);
    const std::string csv = SummaryCsv(runs);
    auto put = [](const std::string& s) {
        return [&s](std::FILE* f) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); };
    };
    if (!WriteAllWhole({out + ".csv", out + ".txt"}, {put(csv), put(text)})) {
        return kExitFailed;
    }
    std::fputs(text.c_str(), stdout);
    return kExitWritten;
}

int Usage(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "orvelis-merge: %s\n", problem);
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit makes the write fail and be reported, rather than end the process with
    // a temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string out;
    bool stats = false;
    int threads = 0;
    std::vector<std::string> inputs;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            inputs.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitWritten;
        } else if (arg == "--stats") {
            stats = true;
        } else if (arg == "-o" || arg == "-j") {
            if (i + 1 >= argc) {
                return Usage((arg + " needs a value").c_str());
            }
            const std::string value = argv[++i];
            if (arg == "-o") {
                out = value;
            } else {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || n < 1 || n > 1024) {
                    return Usage("-j needs a number of threads, 1 to 1024");
                }
                threads = static_cast<int>(n);
            }
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (out.empty()) {
        return Usage("no output given (-o)");
    }
    if (inputs.empty()) {
        return Usage("no input files");
    }
    const int names =
        stats ? CheckNames({out + ".txt", out + ".csv"}, inputs) : CheckNames({out}, inputs);
    if (names != 0) {
        return names;
    }
    if (stats) {
        return MergeStatistics(out, inputs);
    }
    return MergeMatrices(out, inputs, threads > 0 ? threads : UsableCpus());
}
