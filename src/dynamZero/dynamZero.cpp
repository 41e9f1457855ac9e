#include "dynamZero/dynamZero.h"

#include <array>
#include <cmath>
#include <cstring>

#include "format/format.h"
#include "platform/vectorLevel.h"

namespace {

constexpr int prvniVzorek = 5;         // first sample of the baseline window
constexpr int pocetVzorkuNaNulu = 15;  // samples averaged into the baseline
constexpr int kDelkaBufferu = 4096;    // samples in a pulse buffer
constexpr int kPosledniBin = 4095;
constexpr int kBinuVBloku = 64;  // bins summed in 64 bits before the 128-bit total
constexpr int kBloku = kDelkaBufferu / kBinuVBloku;

// i * i for every bin: a table lets the sum of squares use 32 x 32 -> 64-bit lane products.
constexpr std::array<std::uint32_t, kDelkaBufferu> kDruheMocniny = [] {
    std::array<std::uint32_t, kDelkaBufferu> t{};
    for (std::uint32_t i = 0; i < kDelkaBufferu; ++i) {
        t[i] = i * i;
    }
    return t;
}();

// A bin adds less than 4096^2 * 2^32 = 2^56 to the sum of squares, so a block cannot overflow
// its 64-bit partial sum.
static_assert(kDelkaBufferu % kBinuVBloku == 0);
static_assert(static_cast<unsigned __int128>(kBinuVBloku) * kPosledniBin * kPosledniBin *
                  0xffffffffu <
              (static_cast<unsigned __int128>(1) << 64));

constexpr const char* kHeader =
    "dynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n";
constexpr const char* kDashLine =
    "-------------------------------------------------------------------------\n";

// Bin of a baseline: truncation toward zero, clamped to the histogram. Not-a-number has no
// meaningful bin and would make the conversion undefined; it goes to bin 0 with the negatives.
int BinFromBaseline(float nula) {
    if (!(nula >= 0.0f)) {
        return 0;
    }
    if (nula > static_cast<float>(kPosledniBin)) {
        return kPosledniBin;
    }
    return static_cast<int>(nula);
}

// Border of a summary area: truncation toward zero, clamped to the bin range first so that the
// conversion stays defined for any value.
int BorderFromDouble(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value > static_cast<double>(kPosledniBin)) {
        return kPosledniBin;
    }
    return static_cast<int>(value);
}

// The exact sums of one histogram: counts, bin-weighted counts and bin-squared-weighted
// counts, with the count of every block of kBinuVBloku bins.
struct sHistogramSums {
    std::int64_t count;
    std::int64_t sum;
    unsigned __int128 pow2sum;
    std::uint64_t blockCount[kBloku];
};
using tHistogramSums = sHistogramSums;

// Baseline histograms are sparse, so an empty block costs one vectorised test. A non-empty
// block is summed in 64 bits by element-wise loops that vectorise, and the blocks are totalled
// in 128 bits: a run can pass 2^63 for billions of counts in high bins.
void SumHistogram(const std::uint32_t* histogram, tHistogramSums* out) {
    out->count = 0;
    out->sum = 0;
    out->pow2sum = 0;
    for (int b = 0; b < kBloku; ++b) {
        const std::uint32_t* h = histogram + b * kBinuVBloku;
        std::uint32_t nenulove = 0;
        for (int j = 0; j < kBinuVBloku; ++j) {
            nenulove |= h[j];
        }
        out->blockCount[b] = 0;
        if (nenulove == 0) {
            continue;
        }
        const std::uint32_t prvni = static_cast<std::uint32_t>(b * kBinuVBloku);
        std::uint64_t blokCount = 0;
        std::uint64_t blokSum = 0;
        std::uint64_t blokPow2 = 0;
        for (std::uint32_t j = 0; j < kBinuVBloku; ++j) {
            const std::uint64_t v = h[j];
            blokCount += v;
            blokSum += static_cast<std::uint64_t>(prvni + j) * v;
            blokPow2 += static_cast<std::uint64_t>(kDruheMocniny[prvni + j]) * v;
        }
        out->blockCount[b] = blokCount;
        out->count += static_cast<std::int64_t>(blokCount);
        out->sum += static_cast<std::int64_t>(blokSum);
        out->pow2sum += blokPow2;
    }
}

// Counts of bins od..doBinu (inclusive; empty when doBinu < od), whole blocks taken from their
// totals.
std::uint64_t SumBins(const std::uint32_t* histogram, const tHistogramSums* sums, int od,
                      int doBinu) {
    std::uint64_t soucet = 0;
    const int prvniBlok = (od + kBinuVBloku - 1) / kBinuVBloku;
    const int konecBloku = (doBinu + 1) / kBinuVBloku;  // blocks before this one end by doBinu
    if (prvniBlok >= konecBloku) {
        for (int j = od; j <= doBinu; ++j) {
            soucet += histogram[j];
        }
        return soucet;
    }
    for (int j = od; j < prvniBlok * kBinuVBloku; ++j) {
        soucet += histogram[j];
    }
    for (int b = prvniBlok; b < konecBloku; ++b) {
        soucet += sums->blockCount[b];
    }
    for (int j = konecBloku * kBinuVBloku; j <= doBinu; ++j) {
        soucet += histogram[j];
    }
    return soucet;
}

}  // namespace

unsigned char DynamZero(float* impuls, int delka, tStatDynamZero* stats) {
    DynamZeroCount(stats, DynamZeroRemove(impuls, delka));
    return 0;
}

namespace {

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) int RemoveBody(float* impuls, int delka) {
    float suma = 0.0f;
    for (int i = prvniVzorek; i < prvniVzorek + pocetVzorkuNaNulu; ++i) {
        suma += impuls[i];
    }
    const float nula = suma / static_cast<float>(pocetVzorkuNaNulu);

    // A length beyond the buffer cannot be a real pulse; never write past the buffer.
    const int n = delka < kDelkaBufferu ? delka : kDelkaBufferu;
    for (int i = 0; i < n; ++i) {
        impuls[i] = impuls[i] - nula;
    }

    return BinFromBaseline(nula);
}

int RemoveBaseline(float* impuls, int delka) {
    return RemoveBody(impuls, delka);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 int RemoveAvx2(float* impuls, int delka) {
    return RemoveBody(impuls, delka);
}
#endif

using tRemove = int (*)(float* impuls, int delka);
const tRemove removeVersion =
    PickVectorVersion<tRemove>(RemoveBaseline, ORVELIS_VECTOR_VERSION(&RemoveAvx2), nullptr);

}  // namespace

int DynamZeroRemove(float* impuls, int delka) {
    return removeVersion(impuls, delka);
}

void DynamZeroCount(tStatDynamZero* stats, int bin) {
    ++stats->histogramActual[bin];
    ++stats->histogramTotal[bin];
}

void DynamZeroClearStatistics(tStatDynamZero* stats, int onlyActual) {
    std::memset(stats->histogramActual, 0, sizeof stats->histogramActual);
    if (onlyActual == 0) {
        std::memset(stats->histogramTotal, 0, sizeof stats->histogramTotal);
    }
}

int DynamZeroPrintStatistics(char* s, std::size_t room, int printHeader,
                             const std::uint32_t* histogram, const char* text) {
    int charNum = 0;
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };

    tHistogramSums sums;
    SumHistogram(histogram, &sums);
    const std::int64_t count = sums.count;
    const std::int64_t sum = sums.sum;

    if (printHeader != 0) {
        charNum += AppendF(s + charNum, rest(), "%s%s", kHeader, kDashLine);
    }
    if (sum == 0 || count == 0) {
        charNum += AppendF(s + charNum, rest(), "%s", "no data to print statistics\n");
        return charNum;
    }

    const double mean = static_cast<double>(sum) / static_cast<double>(count);
    double variance = static_cast<double>(sums.pow2sum) / static_cast<double>(count) - mean * mean;
    // Rounding can push the variance of a very narrow histogram slightly below zero.
    if (variance < 0.0) {
        variance = 0.0;
    }
    const double std = std::sqrt(variance);

    int borders[6];
    borders[0] = BorderFromDouble(mean - 9.0 * std);
    borders[1] = BorderFromDouble(mean - 3.0 * std);
    borders[2] = BorderFromDouble(mean);
    borders[3] = BorderFromDouble(mean + 3.0 * std);
    borders[4] = BorderFromDouble(mean + 9.0 * std);
    borders[5] = kPosledniBin;

    // Bin j belongs to the first area k with j <= borders[k]: area k holds the bins above
    // every earlier border up to its own. Area sums can exceed 32 bits when many bins are
    // nearly full.
    std::int64_t countInArea[6] = {0, 0, 0, 0, 0, 0};
    int od = 0;
    for (int k = 0; k < 6; ++k) {
        countInArea[k] = static_cast<std::int64_t>(SumBins(histogram, &sums, od, borders[k]));
        if (borders[k] >= od) {
            od = borders[k] + 1;
        }
    }

    float percentInAreas[6];
    for (int k = 0; k < 6; ++k) {
        percentInAreas[k] = static_cast<float>(countInArea[k]) / static_cast<float>(count) * 100.0f;
    }

    // The border row, the percentage row and the closing line in one formatting call: the same
    // text as piece by piece, cut at the same place when the room runs out.
    charNum += AppendF(s + charNum, rest(),
                       "    |0|"
                       "     |%4d|     |%4d|     |%4d|     |%4d|     |%4d|     |%4d|"
                       "\n%3s   "
                       "|%4.1f%%|    |%4.1f%%|    |%4.1f%%|    "
                       "|%4.1f%%|    |%4.1f%%|    |%4.1f%%|    "
                       "\n%s",
                       borders[0], borders[1], borders[2], borders[3], borders[4], borders[5], text,
                       percentInAreas[0], percentInAreas[1], percentInAreas[2], percentInAreas[3],
                       percentInAreas[4], percentInAreas[5], kDashLine);
    return charNum;
}
