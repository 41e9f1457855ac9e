// orvelis-merge: sums count matrix files of several runs cell by cell into one file of the
// same form, or puts the key totals of the runs' statistics files side by side.
//
//   orvelis-merge [-j N] -o OUT.csv MATRIX.csv...
//   orvelis-merge --stats -o NAME STATISTICS.txt...    writes NAME.txt and NAME.csv
//
// Every input is checked before anything is written; the output appears whole (written
// beside its final name and renamed into place) or not at all. Exit status: 0 written,
// 1 bad input or output not written, 2 usage, 3 written but some cells saturated.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "function/matrix.h"
#include "merge_matrix.h"
#include "merge_summary.h"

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
    "2 usage, 3 written but some cells passed 2147483647 and were held there.\n";

// The sum lives in static storage like the matrices of a run: untouched pages cost nothing.
tCountMatrix total;

int UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return 1;
}

// Writes a file through a temporary one beside it, renamed over the final name when whole.
// writer gets the open stream and returns false on its own failure.
template <typename Writer>
bool WriteWhole(const std::string& path, Writer writer) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "orvelis-merge: cannot create %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The permissions a plainly created file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(name.data());
        std::fprintf(stderr, "orvelis-merge: cannot write %s\n", path.c_str());
        return false;
    }
    const bool written = writer(f);
    const bool streamOk = std::fflush(f) == 0 && std::ferror(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !streamOk || !closed || std::rename(name.data(), path.c_str()) != 0) {
        const int err = errno;
        unlink(name.data());
        std::fprintf(stderr, "orvelis-merge: cannot write %s: %s\n", path.c_str(),
                     std::strerror(err));
        return false;
    }
    return true;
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
    if (!WriteWhole(out, [&](std::FILE* f) { return ZapisMatici(&total, f, &soucet) != 0; })) {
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
    if (!WriteWhole(out + ".csv", put(csv))) {
        return kExitFailed;
    }
    if (!WriteWhole(out + ".txt", put(text))) {
        unlink((out + ".csv").c_str());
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
    if (stats) {
        return MergeStatistics(out, inputs);
    }
    return MergeMatrices(out, inputs, threads > 0 ? threads : UsableCores());
}
