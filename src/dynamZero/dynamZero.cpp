#include "dynamZero/dynamZero.h"

#include <cmath>
#include <cstring>

#include "format/format.h"

namespace {

constexpr int prvniVzorek = 5;         // first sample of the baseline window
constexpr int pocetVzorkuNaNulu = 15;  // samples averaged into the baseline
constexpr int kDelkaBufferu = 4096;    // samples in a pulse buffer
constexpr int kPosledniBin = 4095;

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

}  // namespace

unsigned char DynamZero(float* impuls, int delka, tStatDynamZero* stats) {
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

    const int nulaStats = BinFromBaseline(nula);
    ++stats->histogramActual[nulaStats];
    ++stats->histogramTotal[nulaStats];
    return 0;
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

    // The sum of squares can pass 2^63 for billions of counts in high bins; 128 bits keep it
    // exact, and it converts to double exactly as a 64-bit sum would whenever that fits.
    std::int64_t count = 0;
    std::int64_t sum = 0;
    unsigned __int128 pow2sum = 0;
    for (int i = 0; i < kDelkaBufferu; ++i) {
        const std::int64_t h = histogram[i];
        count += h;
        sum += static_cast<std::int64_t>(i) * h;
        pow2sum += static_cast<unsigned __int128>(static_cast<std::int64_t>(i) * i * h);
    }

    if (printHeader != 0) {
        charNum += AppendF(s + charNum, rest(), "%s", kHeader);
        charNum += AppendF(s + charNum, rest(), "%s", kDashLine);
    }
    if (sum == 0 || count == 0) {
        charNum += AppendF(s + charNum, rest(), "%s", "no data to print statistics\n");
        return charNum;
    }

    const double mean = static_cast<double>(sum) / static_cast<double>(count);
    double variance = static_cast<double>(pow2sum) / static_cast<double>(count) - mean * mean;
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

    // Area sums can exceed 32 bits when many bins are nearly full.
    std::int64_t countInArea[6] = {0, 0, 0, 0, 0, 0};
    int area = 0;
    for (int j = 0; j < kDelkaBufferu; ++j) {
        while (j > borders[area]) {
            ++area;
        }
        countInArea[area] += histogram[j];
    }

    float percentInAreas[6];
    for (int k = 0; k < 6; ++k) {
        percentInAreas[k] = static_cast<float>(countInArea[k]) / static_cast<float>(count) * 100.0f;
    }

    charNum += AppendF(s + charNum, rest(), "%s", "    |0|");
    for (int k = 0; k < 6; ++k) {
        charNum += AppendF(s + charNum, rest(), "     |%4d|", borders[k]);
    }
    charNum += AppendF(s + charNum, rest(), "\n%3s   ", text);
    for (int k = 0; k < 6; ++k) {
        charNum += AppendF(s + charNum, rest(), "|%4.1f%%|    ", percentInAreas[k]);
    }
    charNum += AppendF(s + charNum, rest(), "\n%s", kDashLine);
    return charNum;
}
