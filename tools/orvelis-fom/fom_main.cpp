// orvelis-fom: figure of merit of the gamma/neutron separation in a count matrix file.
//
//   orvelis-fom [--min 500] [--max 1500] [--bin 16] out.csv_Eamp.csv
//
// Projects the rows --min .. --max (amplitude or energy, both inclusive) onto the
// discrimination axis (columns 30 .. 4005, the pile-up column left out), rebins by --bin
// columns, and prints both peaks and the figure of merit: distance between the peaks divided
// by the sum of their full widths at half maximum. The last line is "FOM <value>".
// Exit status 0 when two peaks were found, 1 when not, 2 on a usage or file error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fom_histogram.h"

namespace {

void Usage() {
    std::printf(
        "orvelis-fom: figure of merit of pulse-shape discrimination in a count matrix file\n"
        "Usage: orvelis-fom [options] MATRIX.csv\n"
        "  --min=N   first row of the band, inclusive (default 500)\n"
        "  --max=N   last row of the band, inclusive (default 1500)\n"
        "  --bin=N   columns per histogram bin (default 16)\n"
        "  --help    this listing\n");
}

// A whole number from lo to hi; false after a message.
bool Number(const char* name, const char* text, int lo, int hi, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "orvelis-fom: --%s=%s: expected a whole number from %d to %d\n", name,
                     text, lo, hi);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

void PrintPeak(const char* label, const FomPeak& p) {
    std::printf("%-8s position %7.1f  height %8.0f  FWHM %7.1f%s\n", label, p.position, p.height,
                p.fwhm, p.mirrored ? "  (from the outer half only)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    int minRow = 500;
    int maxRow = 1500;
    int binWidth = 16;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            Usage();
            return 0;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            if (!path.empty()) {
                std::fprintf(stderr, "orvelis-fom: one matrix file only\n");
                return 2;
            }
            path = arg;
            continue;
        }
        const char* name = arg + 2;
        const char* eq = std::strchr(name, '=');
        std::string key = eq != nullptr ? std::string(name, eq) : std::string(name);
        const char* value = eq != nullptr ? eq + 1 : (i + 1 < argc ? argv[++i] : "");
        bool ok = false;
        if (key == "min") {
            ok = Number("min", value, 0, 4095, &minRow);
        } else if (key == "max") {
            ok = Number("max", value, 0, 4095, &maxRow);
        } else if (key == "bin") {
            ok = Number("bin", value, 1, 1000, &binWidth);
        } else {
            std::fprintf(stderr, "orvelis-fom: unknown option '%s' (see --help)\n", arg);
        }
        if (!ok) {
            return 2;
        }
    }
    if (path.empty() || minRow > maxRow) {
        std::fprintf(stderr, "orvelis-fom: give one matrix file and --min <= --max\n");
        return 2;
    }
    std::vector<long long> projection;
    if (!FomReadProjection(path, minRow, maxRow, &projection)) {
        return 2;
    }
    const FomResult r = FomAnalyse(projection, binWidth);
    std::printf("band    rows %d..%d, %lld pulses in columns %d..%d, bins of %d columns\n", minRow,
                maxRow, r.pulses, kFomFirstColumn, kFomLastColumn, binWidth);
    if (!r.found) {
        std::printf("no two separated peaks\n");
        return 1;
    }
    PrintPeak("gamma", r.low);
    PrintPeak("neutron", r.high);
    std::printf("valley  %.0f counts\n", r.valley);
    std::printf("FOM %.3f\n", r.fom);
    return 0;
}
