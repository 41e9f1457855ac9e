/*
 * Reads a text matrix of counts, sums a range of its rows into one count per column, and measures
 * how well two peaks in that projection are separated. FomReadProjection fills the 4096 entries
 * that FomAnalyse indexes, so it must have returned true first. FomAnalyse groups the columns into
 * bins, takes the highest bin and the most prominent other maximum, and has MakePeak measure the
 * position and width of each. The result is the distance between the peaks divided by the sum of
 * their widths. The functions share no state beyond the projection passed between them.
 */
#include "fom_histogram.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The three header lines of a matrix file, with the CR LF line ends that they carry.
bool HeaderLineIs(const char* line, const char* expected) {
    // line[n] is read only after n characters have matched, so it lies within the string. It must
    // end the line: "XRANGE=40950" is refused, while a last line without a line end passes.
    const std::size_t n = std::strlen(expected);
    return std::strncmp(line, expected, n) == 0 &&
           (line[n] == '\r' || line[n] == '\n' || line[n] == '\0');
}

// Where the bins fall to half of `half` walking from `peak` in direction `step`; the crossing
// is interpolated linearly between bin centres. Returns the distance in bins, or -1 when the
// walk reaches `stop` (exclusive) first.
double HalfWidth(const std::vector<double>& h, int peak, int step, int stop, double half) {
    for (int j = peak + step; j != stop; j += step) {
        if (h[j] < half) {
            const double prev = h[j - step];
            // The previous bin was not below half, so the divisor is positive. For a peak of 10
            // followed by 8 and 2, half is 5 and the distance is 1 + (8 - 5) / (8 - 2) = 1.5 bins.
            const double frac = (prev - half) / (prev - h[j]);
            return (j - step - peak) * step + frac;
        }
    }
    return -1.0;
}

FomPeak MakePeak(const std::vector<double>& h, int peak, int inner, int outer, double binWidth) {
    FomPeak p{};
    p.height = h[peak];
    double offset = 0.0;
    if (peak > 0 && peak + 1 < static_cast<int>(h.size())) {
        const double a = h[peak - 1];
        const double b = h[peak];
        const double c = h[peak + 1];
        const double denom = a - 2.0 * b + c;
        // The vertex of the parabola through the three bins, at most half a bin from the centre
        // because the peak is a local maximum. Heights 6, 10, 8 give 0.5 * -2 / -6, about 0.17
        // bins to the right; three equal heights give 0.
        offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
    }
    p.position = kFomFirstColumn + (peak + 0.5 + offset) * binWidth;
    const double half = 0.5 * h[peak];
    const int innerStep = inner > peak ? 1 : -1;
    const int outerStep = -innerStep;
    const double outerWidth = HalfWidth(h, peak, outerStep, outer, half);
    const double innerWidth = HalfWidth(h, peak, innerStep, inner, half);
    // Towards the other peak the valley may stay above half height. The outer half width is then
    // doubled, taking the peak as symmetric.
    if (innerWidth < 0.0) {
        p.mirrored = true;
        p.fwhm = 2.0 * outerWidth * binWidth;
    } else if (outerWidth < 0.0) {
        p.mirrored = true;
        p.fwhm = 2.0 * innerWidth * binWidth;
    } else {
        p.fwhm = (innerWidth + outerWidth) * binWidth;
    }
    return p;
}

}  // namespace

bool FomReadProjection(const std::string& path, int minRow, int maxRow,
                       std::vector<long long>* projection) {
    // Old contents are dropped even if the file cannot be opened. A bad line further on returns
    // false with the counts read so far left in place.
    projection->assign(4096, 0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "orvelis-fom: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    char line[256];
    static const char* const header[] = {"XRANGE=4095", "YRANGE=4095", "[DATA]"};
    for (const char* expected : header) {
        if (std::fgets(line, sizeof line, f) == nullptr || !HeaderLineIs(line, expected)) {
            std::fprintf(stderr, "orvelis-fom: %s: not a count matrix file (expected %s)\n",
                         path.c_str(), expected);
            std::fclose(f);
            return false;
        }
    }
    long lineNumber = 3;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++lineNumber;
        char* p = line;
        char* end = nullptr;
        // strtol leaves end at p when it finds no number, so a missing field makes its flag false.
        // Text after the count is ignored.
        const long row = std::strtol(p, &end, 10);
        const bool rowOk = end != p;
        p = end;
        const long column = std::strtol(p, &end, 10);
        const bool columnOk = end != p;
        p = end;
        const long long count = std::strtoll(p, &end, 10);
        const bool countOk = end != p;
        if (!rowOk || !columnOk || !countOk || row < 0 || row > 4095 || column < 0 ||
            column > 4095 || count < 0) {
            std::fprintf(stderr, "orvelis-fom: %s:%ld: not a \"row column count\" line\n",
                         path.c_str(), lineNumber);
            std::fclose(f);
            return false;
        }
        // Both limits are inclusive. The checks above run first, so a malformed line outside the
        // wanted rows still fails the file.
        if (row >= minRow && row <= maxRow) {
            (*projection)[column] += count;
        }
    }
    std::fclose(f);
    return true;
}

FomResult FomAnalyse(const std::vector<long long>& projection, int binWidth) {
    FomResult r;
    const int columns = kFomLastColumn - kFomFirstColumn + 1;
    // Rounded up so that leftover columns get a narrower last bin: 10 columns in bins of 4 make 3
    // bins. binWidth must be positive.
    const int bins = (columns + binWidth - 1) / binWidth;
    std::vector<double> h(bins, 0.0);
    for (int c = kFomFirstColumn; c <= kFomLastColumn; ++c) {
        h[(c - kFomFirstColumn) / binWidth] += static_cast<double>(projection[c]);
        r.pulses += projection[c];
    }
    int top = 0;
    for (int j = 1; j < bins; ++j) {
        top = h[j] > h[top] ? j : top;
    }
    if (h[top] <= 0.0) {
        return r;
    }
    // The second peak: the local maximum with the greatest prominence over the valley that
    // separates it from the top bin.
    int second = -1;
    double bestProminence = 0.0;
    double bestValley = 0.0;
    for (int j = 0; j < bins; ++j) {
        // Equal neighbours count, so a flat top qualifies; one level with the top bin and joined
        // to it has prominence 0 and is never chosen.
        const bool localMax = (j == 0 || h[j] >= h[j - 1]) && (j + 1 == bins || h[j] >= h[j + 1]);
        if (j == top || !localMax) {
            continue;
        }
        double valley = h[j];
        for (int k = j < top ? j : top; k <= (j < top ? top : j); ++k) {
            valley = h[k] < valley ? h[k] : valley;
        }
        const double prominence = h[j] - valley;
        if (prominence > bestProminence) {
            bestProminence = prominence;
            bestValley = valley;
            second = j;
        }
    }
    // A dip of a few counts is a fluctuation, not a second population.
    if (second < 0 || bestProminence < 0.1 * h[second] || bestProminence < 5.0) {
        return r;
    }
    const int lo = second < top ? second : top;
    const int hi = second < top ? top : second;
    r.found = true;
    r.valley = bestValley;
    // The stops are exclusive, so -1 and bins let the outer walks test the end bins too.
    r.low = MakePeak(h, lo, hi, -1, binWidth);
    r.high = MakePeak(h, hi, lo, bins, binWidth);
    r.fom = (r.high.position - r.low.position) / (r.low.fwhm + r.high.fwhm);
    return r;
}
