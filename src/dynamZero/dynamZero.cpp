#include "dynamZero/dynamZero.h"

#include <array>
#include <cmath>
#include <cstring>

#include "format/format.h"
#include "platform/vectorLevel.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>
#endif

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

// The baseline window added in ascending order in single precision from 0.0.
inline __attribute__((always_inline)) float WindowSumSerial(const float* impuls) {
    float suma = 0.0f;
    for (int i = prvniVzorek; i < prvniVzorek + pocetVzorkuNaNulu; ++i) {
        suma += impuls[i];
    }
    return suma;
}

// The baseline of a window sum.
inline __attribute__((always_inline)) float BaselineFromSum(float suma) {
    return suma / static_cast<float>(pocetVzorkuNaNulu);
}

// Subtracts the baseline from the pulse and gives its bin; built for the baseline x86-64 and
// for AVX2, the version picked at start-up.
inline __attribute__((always_inline)) int RemoveBody(float* impuls, int delka, float nula) {
    // A length beyond the buffer cannot be a real pulse; never write past the buffer.
    const int n = delka < kDelkaBufferu ? delka : kDelkaBufferu;
    for (int i = 0; i < n; ++i) {
        impuls[i] = impuls[i] - nula;
    }
    return BinFromBaseline(nula);
}

int RemoveBaseline(float* impuls, int delka) {
    return RemoveBody(impuls, delka, BaselineFromSum(WindowSumSerial(impuls)));
}

#if ORVELIS_VECTOR_VERSIONS
// The window sum without the chain of fifteen dependent additions, where that gives the same
// float: when every sample of the window is an integer of magnitude at most 2^20 (raw ADC
// codes always are), every partial sum in any order is an integer below 2^24 and so exact,
// and a tree of the fifteen samples and one +0.0 has the value of the ascending sum. Its zero
// is +0.0 too: an exact sum is -0.0 only when every term is, and the ascending sum starts from
// +0.0. Any other window is added in ascending order.
//
// CelaMala: the lanes that hold an integer of magnitude at most 2^20 (not-a-number and the
// infinities fail).
ORVELIS_TARGET_AVX2 inline __m128 CelaMala(__m128 v) {
    const __m128 cela =
        _mm_cmp_ps(_mm_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), v, _CMP_EQ_OQ);
    const __m128 velikost = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    return _mm_and_ps(cela, _mm_cmp_ps(velikost, _mm_set1_ps(0x1p20f), _CMP_LE_OQ));
}

// Four loads of four samples, 4..19, each inside one aligned 32-byte block of a buffer that is
// so aligned, so that they can be served from the stores that just wrote the samples; sample 4
// gives way to the +0.0.
ORVELIS_TARGET_AVX2 inline float WindowSumAvx2(const float* impuls) {
    static_assert(prvniVzorek == 5 && pocetVzorkuNaNulu == 15);
    const __m128 a = _mm_blend_ps(_mm_loadu_ps(impuls + 4), _mm_setzero_ps(), 0x1);
    const __m128 b = _mm_loadu_ps(impuls + 8);
    const __m128 c = _mm_loadu_ps(impuls + 12);
    const __m128 d = _mm_loadu_ps(impuls + 16);
    const __m128 cela =
        _mm_and_ps(_mm_and_ps(CelaMala(a), CelaMala(b)), _mm_and_ps(CelaMala(c), CelaMala(d)));
    if (_mm_movemask_ps(cela) != 0xf) {
        return WindowSumSerial(impuls);
    }
    const __m128 ctyri = _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
    const __m128 dve = _mm_add_ps(ctyri, _mm_movehl_ps(ctyri, ctyri));
    return _mm_cvtss_f32(_mm_add_ss(dve, _mm_shuffle_ps(dve, dve, 1)));
}

ORVELIS_TARGET_AVX2 int RemoveAvx2(float* impuls, int delka) {
    return RemoveBody(impuls, delka, BaselineFromSum(WindowSumAvx2(impuls)));
}

// A 64-byte vector per step, the tail under a mask.
ORVELIS_TARGET_AVX512 int RemoveAvx512(float* impuls, int delka) {
    const float nula = BaselineFromSum(WindowSumAvx2(impuls));
    const int n = delka < kDelkaBufferu ? delka : kDelkaBufferu;
    const __m512 z = _mm512_set1_ps(nula);
    int i = 0;
    for (; n - i >= 16; i += 16) {
        _mm512_storeu_ps(impuls + i, _mm512_sub_ps(_mm512_loadu_ps(impuls + i), z));
    }
    if (i < n) {
        const auto zbytek = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(impuls + i, zbytek,
                              _mm512_sub_ps(_mm512_maskz_loadu_ps(zbytek, impuls + i), z));
    }
    return BinFromBaseline(nula);
}
#endif

using tRemove = int (*)(float* impuls, int delka);
const tRemove removeVersion = PickVectorVersion<tRemove>(
    RemoveBaseline, ORVELIS_VECTOR_VERSION(&RemoveAvx2), ORVELIS_VECTOR_VERSION(&RemoveAvx512));

float BaselineSerial(const float* impuls) {
    return BaselineFromSum(WindowSumSerial(impuls));
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 float BaselineAvx2(const float* impuls) {
    return BaselineFromSum(WindowSumAvx2(impuls));
}
#endif

using tBaseline = float (*)(const float* impuls);
const tBaseline baselineVersion = PickVectorVersion<tBaseline>(
    BaselineSerial, ORVELIS_VECTOR_VERSION(&BaselineAvx2), ORVELIS_VECTOR_VERSION(&BaselineAvx2));

}  // namespace

int DynamZeroRemove(float* impuls, int delka) {
    return removeVersion(impuls, delka);
}

float DynamZeroBaseline(const float* impuls) {
    return baselineVersion(impuls);
}

int DynamZeroBaselineBin(float nula) {
    return BinFromBaseline(nula);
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
