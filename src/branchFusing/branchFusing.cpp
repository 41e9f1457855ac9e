#include "branchFusing/branchFusing.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "branchFusing/fusingParts.h"
#include "format/format.h"
#include "platform/vectorLevel.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>
#endif

namespace {

constexpr int kVzorkuNaPrvniPomer = 1024;
constexpr double kVahaPredchozi = 1023.0;
constexpr double kVahaNova = 0.0009765625;  // 1/1024

constexpr const char* kDashLine =
    "-------------------------------------------------------------------------\n";

// Calibration state for the whole run.
float pomerZesileniPredzesilovace = 0.0f;
int beziIIR = 0;
double sumaPomeruZesileni = 0.0;
int zpracovanoVzorkuPomerZesileni = 0;

enum eCalibrationPhase { kGathering, kForming, kTracking };

// One usable sample ratio into a calibration state: gathering, forming or tracking of the
// ratio. The same steps for the run's state and for a copy running ahead of it
// (BranchFusingForesee), so that both give the same ratios bit for bit.
inline __attribute__((always_inline)) eCalibrationPhase CalibrationStep(float aktualPomer,
                                                                        float& pomer, int& bezi,
                                                                        double& suma,
                                                                        int& zpracovano) {
    if (zpracovano < kVzorkuNaPrvniPomer) {
        suma += aktualPomer;
        ++zpracovano;
        return kGathering;
    }
    if (zpracovano == kVzorkuNaPrvniPomer) {
        // The initial ratio is the mean of exactly the first 1024 usable ratios; this sample
        // only triggers its forming.
        pomer = static_cast<float>(suma * kVahaNova);
        bezi = 1;
        zpracovano = kVzorkuNaPrvniPomer + 1;
        return kForming;
    }
    pomer = static_cast<float>((aktualPomer + kVahaPredchozi * pomer) * kVahaNova);
    return kTracking;
}

// One usable sample ratio: its statistics, then its step of the run's calibration.
void ZpracujPouzitelny(float aktualPomer, tBranchFusingStat* stats) {
    StoreStatistics(&stats->actualRAW, aktualPomer);
    StoreStatistics(&stats->totalRAW, aktualPomer);

    switch (CalibrationStep(aktualPomer, pomerZesileniPredzesilovace, beziIIR, sumaPomeruZesileni,
                            zpracovanoVzorkuPomerZesileni)) {
        case kGathering:
            stats->computingInitMultConst = 1;
            stats->processedIntSamples = zpracovanoVzorkuPomerZesileni;
            stats->totalInitSampesToCompute = kVzorkuNaPrvniPomer;
            break;
        case kForming:
            stats->computingInitMultConst = 0;
            stats->initMultConst = pomerZesileniPredzesilovace;
            break;
        case kTracking:
            StoreStatistics(&stats->actualIIR, pomerZesileniPredzesilovace);
            StoreStatistics(&stats->totalIIR, pomerZesileniPredzesilovace);
            break;
    }
}

}  // namespace

void ClearStats(tStatItem* item) {
    item->minimum = std::numeric_limits<double>::infinity();
    item->maximum = -std::numeric_limits<double>::infinity();
    item->sum = 0.0;
    item->sumPow2 = 0.0;
    item->count = 0;
}

void StoreStatistics(tStatItem* item, double value) {
    item->count += 1;
    item->sum += value;
    item->sumPow2 += value * value;
    if (item->minimum > value) {
        item->minimum = value;
    }
    if (value > item->maximum) {
        item->maximum = value;
    }
}

namespace {

// Whether the block that holds the pair is marked in blocks (kUsableBlockPairs pairs a bit).
bool BlockMarked(const std::uint64_t* blocks, int pair) {
    const int b = pair / kBlokKalibrace;
    return ((blocks[b / 64] >> (b % 64)) & 1) != 0;
}

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) int SlouceniBody(
    const float* impuls1, int delka1, const float* impuls2, int delka2, float* impulsSlouceny,
    char ZPRACOVAVANE_SOUBORY, float pomerZesileni, const std::uint64_t* saturatedBlocks) {
    if (delka1 != delka2) {
        std::fprintf(stderr, "Slucovani pulzu - neshoduji se delky impulzu.\n");
    }
    if (delka1 <= 1) {
        // Saturate so that the most negative length cannot overflow.
        return delka1 > INT_MIN ? delka1 - 1 : INT_MIN;
    }
    const int pocet = PocetPar(delka1);
    switch (ZPRACOVAVANE_SOUBORY) {
        case 'L':
            for (int i = 0; i < pocet; ++i) {
                impulsSlouceny[i] = impuls2[i + 1];
            }
            break;
        case 'H':
            for (int i = 0; i < pocet; ++i) {
                impulsSlouceny[i] = impuls1[i];
            }
            break;
        case 'B':
            // Per block, every quotient first and then the HIGH samples where the amplified
            // branch is saturated: element-wise passes that vectorise, where one loop would keep
            // a branch per sample around the division. Output i is stored after the last read
            // of impuls1[i] and impuls2[i], so fusing into a branch buffer gives what the
            // single ascending loop gave.
            for (int i = 0; i < pocet; i += kBlokSlucovani) {
                const int n = pocet - i < kBlokSlucovani ? pocet - i : kBlokSlucovani;
                if (saturatedBlocks != nullptr && !BlockMarked(saturatedBlocks, i)) {
                    // No LOW sample of the block lies above the limit: quotients only, each
                    // stored as it is formed (a copy of a block of them took longer than the
                    // divisions).
                    for (int j = 0; j < n; ++j) {
                        impulsSlouceny[i + j] = impuls2[i + 1 + j] / pomerZesileni;
                    }
                    continue;
                }
                float podil[kBlokSlucovani];
                for (int j = 0; j < n; ++j) {
                    podil[j] = impuls2[i + 1 + j] / pomerZesileni;
                }
                for (int j = 0; j < n; ++j) {
                    const float nezesileny = impuls1[i + j];
                    const float zesileny = podil[j];
                    impulsSlouceny[i + j] =
                        impuls2[i + 1 + j] > kMezSlucovani ? nezesileny : zesileny;
                }
            }
            break;
        default:
            std::fprintf(stderr, "Chybny zpusob slucovani souboru.\r\n");
            return 1;
    }
    return pocet;
}

int SlouceniBaseline(const float* impuls1, int delka1, const float* impuls2, int delka2,
                     float* impulsSlouceny, char ZPRACOVAVANE_SOUBORY, float pomerZesileni,
                     const std::uint64_t* saturatedBlocks) {
    return SlouceniBody(impuls1, delka1, impuls2, delka2, impulsSlouceny, ZPRACOVAVANE_SOUBORY,
                        pomerZesileni, saturatedBlocks);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 int SlouceniAvx2(const float* impuls1, int delka1, const float* impuls2,
                                     int delka2, float* impulsSlouceny, char ZPRACOVAVANE_SOUBORY,
                                     float pomerZesileni, const std::uint64_t* saturatedBlocks) {
    return SlouceniBody(impuls1, delka1, impuls2, delka2, impulsSlouceny, ZPRACOVAVANE_SOUBORY,
                        pomerZesileni, saturatedBlocks);
}
#endif

using tSlouceni = int (*)(const float* impuls1, int delka1, const float* impuls2, int delka2,
                          float* impulsSlouceny, char ZPRACOVAVANE_SOUBORY, float pomerZesileni,
                          const std::uint64_t* saturatedBlocks);
const tSlouceni slouceniVersion =
    PickVectorVersion<tSlouceni>(SlouceniBaseline, ORVELIS_VECTOR_VERSION(&SlouceniAvx2), nullptr);

}  // namespace

int SlouceniVetviPredzesilovace(const float* impuls1, int delka1, const float* impuls2, int delka2,
                                float* impulsSlouceny, char ZPRACOVAVANE_SOUBORY,
                                float pomerZesileni, const std::uint64_t* saturatedBlocks) {
    return slouceniVersion(impuls1, delka1, impuls2, delka2, impulsSlouceny, ZPRACOVAVANE_SOUBORY,
                           pomerZesileni, saturatedBlocks);
}

namespace {

// The calibration loop. Usable samples are rare: whole blocks of kBlokKalibrace pairs are tested
// without a branch per sample, and only the usable pairs of a block are then taken, in
// ascending order as always. mask gives the usable pairs of the block whose amplified samples
// start at z, bit j for z[j]; take(ratio) receives the ratio of each usable pair in order.
// Blocks not marked in usableBlocks (when not nullptr) are not read at all.
template <std::uint64_t (*mask)(const float* z), class Take>
inline __attribute__((always_inline)) void UsablePairs(const float* impuls1, int delka1,
                                                       const float* impuls2,
                                                       const std::uint64_t* usableBlocks,
                                                       Take&& take) {
    const int pocet = PocetPar(delka1);
    int i = 0;
    for (; pocet - i >= kBlokKalibrace; i += kBlokKalibrace) {
        if (usableBlocks != nullptr && !BlockMarked(usableBlocks, i)) {
            continue;
        }
        for (std::uint64_t m = mask(impuls2 + i + 1); m != 0; m &= m - 1) {
            const int j = i + __builtin_ctzll(m);
            take(impuls2[j + 1] / impuls1[j]);
        }
    }
    if (i < pocet && usableBlocks != nullptr && !BlockMarked(usableBlocks, i)) {
        i = pocet;  // the pairs left lie in block i / kBlokKalibrace
    }
    if (pocet >= kBlokKalibrace && i < pocet) {
        // The last block ends with the last pair and overlaps the one before; pairs already
        // taken are masked off.
        const int start = pocet - kBlokKalibrace;
        for (std::uint64_t m = mask(impuls2 + start + 1) >> (i - start) << (i - start); m != 0;
             m &= m - 1) {
            const int j = start + __builtin_ctzll(m);
            take(impuls2[j + 1] / impuls1[j]);
        }
        i = pocet;
    }
    for (; i < pocet; ++i) {
        if (JePouzitelny(impuls2[i + 1])) {
            take(impuls2[i + 1] / impuls1[i]);
        }
    }
}

// What the calibration does after the ratios of a pulse: the discarded count while gathering,
// and the ratio to use.
int FinishPulseCalibration(float* pomerZesileni, tBranchFusingStat* stats) {
    // The count stops at the int range instead of overflowing in an endless calibration.
    if (beziIIR == 0 && stats->discardPulses < INT_MAX) {
        stats->discardPulses += 1;
    }
    *pomerZesileni = pomerZesileniPredzesilovace;
    return beziIIR;
}

template <std::uint64_t (*mask)(const float* z)>
inline __attribute__((always_inline)) int VypoctiBody(const float* impuls1, int delka1,
                                                      const float* impuls2, int delka2,
                                                      float* pomerZesileni,
                                                      tBranchFusingStat* stats,
                                                      const std::uint64_t* usableBlocks) {
    if (delka1 != delka2) {
        std::fprintf(stderr, "Pomer zesileni - neshoduji se delky impulzu.\n");
    }
    UsablePairs<mask>(impuls1, delka1, impuls2, usableBlocks,
                      [stats](float aktualPomer) { ZpracujPouzitelny(aktualPomer, stats); });
    return FinishPulseCalibration(pomerZesileni, stats);
}

template <std::uint64_t (*mask)(const float* z)>
inline __attribute__((always_inline)) int RatiosBody(const float* impuls1, int delka,
                                                     const float* impuls2, float* ratios,
                                                     const std::uint64_t* usableBlocks) {
    int n = 0;
    UsablePairs<mask>(impuls1, delka, impuls2, usableBlocks,
                      [ratios, &n](float aktualPomer) { ratios[n++] = aktualPomer; });
    return n;
}

// A count that vectorises tells whether the block holds any usable pair at all.
std::uint64_t UsableMaskPortable(const float* z) {
    int pouzitelnych = 0;
    for (int j = 0; j < kBlokKalibrace; ++j) {
        pouzitelnych += JePouzitelny(z[j]) ? 1 : 0;
    }
    if (pouzitelnych == 0) {
        return 0;
    }
    std::uint64_t m = 0;
    for (int j = 0; j < kBlokKalibrace; ++j) {
        if (JePouzitelny(z[j])) {
            m |= std::uint64_t{1} << j;
        }
    }
    return m;
}

int RatiosBaseline(const float* impuls1, int delka, const float* impuls2, float* ratios,
                   const std::uint64_t* usableBlocks) {
    return RatiosBody<UsableMaskPortable>(impuls1, delka, impuls2, ratios, usableBlocks);
}

int VypoctiBaseline(const float* impuls1, int delka1, const float* impuls2, int delka2,
                    float* pomerZesileni, tBranchFusingStat* stats,
                    const std::uint64_t* usableBlocks) {
    return VypoctiBody<UsableMaskPortable>(impuls1, delka1, impuls2, delka2, pomerZesileni, stats,
                                           usableBlocks);
}

#if ORVELIS_VECTOR_VERSIONS
// The window test on the bit patterns (kPosunDoSpodu, kMezPosunutych).
ORVELIS_TARGET_AVX2 inline std::uint64_t UsableMaskAvx2(const float* z) {
    const __m256i posun = _mm256_set1_epi32(kPosunDoSpodu);
    const __m256i mez = _mm256_set1_epi32(kMezPosunutych);
    constexpr int kVektoru = kBlokKalibrace / 8;
    __m256i pouzitelne[kVektoru];
    __m256i nektery = _mm256_setzero_si256();
    for (int v = 0; v < kVektoru; ++v) {
        const __m256i vzor = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + 8 * v));
        pouzitelne[v] = _mm256_cmpgt_epi32(mez, _mm256_add_epi32(vzor, posun));
        nektery = _mm256_or_si256(nektery, pouzitelne[v]);
    }
    if (_mm256_testz_si256(nektery, nektery) != 0) {
        return 0;
    }
    std::uint64_t m = 0;
    for (int v = 0; v < kVektoru; ++v) {
        const auto bity =
            static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(pouzitelne[v])));
        m |= static_cast<std::uint64_t>(bity) << (8 * v);
    }
    return m;
}

ORVELIS_TARGET_AVX2 int RatiosAvx2(const float* impuls1, int delka, const float* impuls2,
                                   float* ratios, const std::uint64_t* usableBlocks) {
    return RatiosBody<UsableMaskAvx2>(impuls1, delka, impuls2, ratios, usableBlocks);
}

ORVELIS_TARGET_AVX2 int VypoctiAvx2(const float* impuls1, int delka1, const float* impuls2,
                                    int delka2, float* pomerZesileni, tBranchFusingStat* stats,
                                    const std::uint64_t* usableBlocks) {
    return VypoctiBody<UsableMaskAvx2>(impuls1, delka1, impuls2, delka2, pomerZesileni, stats,
                                       usableBlocks);
}
#endif

using tVypocti = int (*)(const float* impuls1, int delka1, const float* impuls2, int delka2,
                         float* pomerZesileni, tBranchFusingStat* stats,
                         const std::uint64_t* usableBlocks);
const tVypocti vypoctiVersion =
    PickVectorVersion<tVypocti>(VypoctiBaseline, ORVELIS_VECTOR_VERSION(&VypoctiAvx2), nullptr);

using tRatios = int (*)(const float* impuls1, int delka, const float* impuls2, float* ratios,
                        const std::uint64_t* usableBlocks);
const tRatios ratiosVersion =
    PickVectorVersion<tRatios>(RatiosBaseline, ORVELIS_VECTOR_VERSION(&RatiosAvx2), nullptr);

}  // namespace

int VypoctiPomerZesileniPredzesilovace(const float* impuls1, int delka1, const float* impuls2,
                                       int delka2, float* pomerZesileni, tBranchFusingStat* stats,
                                       const std::uint64_t* usableBlocks) {
    return vypoctiVersion(impuls1, delka1, impuls2, delka2, pomerZesileni, stats, usableBlocks);
}

int BranchFusingUsableRatios(const float* impuls1, int delka, const float* impuls2, float* ratios,
                             const std::uint64_t* usableBlocks) {
    return ratiosVersion(impuls1, delka, impuls2, ratios, usableBlocks);
}

int BranchFusingCalibrate(const float* ratios, int count, float* pomerZesileni,
                          tBranchFusingStat* stats) {
    for (int k = 0; k < count; ++k) {
        ZpracujPouzitelny(ratios[k], stats);
    }
    return FinishPulseCalibration(pomerZesileni, stats);
}

tGainForesight BranchFusingForesight() {
    return tGainForesight{pomerZesileniPredzesilovace, beziIIR, sumaPomeruZesileni,
                          zpracovanoVzorkuPomerZesileni};
}

int BranchFusingForesee(tGainForesight* f, const float* ratios, int count, float* pomerZesileni) {
    for (int k = 0; k < count; ++k) {
        CalibrationStep(ratios[k], f->pomer, f->beziIIR, f->suma, f->zpracovano);
    }
    *pomerZesileni = f->pomer;
    return f->beziIIR;
}

float BranchFusingTrackedRatio() {
    return pomerZesileniPredzesilovace;
}

void BranchFusingClearStatistics(tBranchFusingStat* stats, int onlyActual,
                                 float paramKonstantaNasobeni) {
    ClearStats(&stats->actualIIR);
    ClearStats(&stats->actualRAW);
    if (onlyActual != 0) {
        return;
    }
    ClearStats(&stats->totalIIR);
    ClearStats(&stats->totalRAW);
    stats->computingInitMultConst = 1;
    stats->processedIntSamples = 0;
    stats->totalInitSampesToCompute = 0;
    stats->initMultConst = 0.0;
    stats->discardPulses = 0;
    stats->paramKonstantaNasobeni = paramKonstantaNasobeni;
}

int BranchFusingPrintStatistics(char* s, std::size_t room, int printHeader,
                                const tStatItem* statItem, const char* text) {
    int charNum = 0;
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };

    if (printHeader != 0) {
        charNum +=
            AppendF(s + charNum, rest(), "%s",
                    "branch fusing  |   minimum        mean         std       maximum |  count\n");
        charNum += AppendF(s + charNum, rest(), "%s", kDashLine);
    }
    if (statItem->sum == 0.0 || statItem->count == 0) {
        charNum += AppendF(s + charNum, rest(), "%s", "no data to print statistics\n");
        return charNum;
    }

    const double n = static_cast<double>(statItem->count);
    const double mean = statItem->sum / n;
    double variance = statItem->sumPow2 / n - mean * mean;
    // A long run of equal values can leave the variance a rounding step below zero.
    if (variance < 0.0) {
        variance = 0.0;
    }
    const double std = std::sqrt(variance);
    const tExpText count = FormatExp(static_cast<float>(statItem->count));
    charNum += AppendF(s + charNum, rest(), "%10s     | %9.4f %11.4f %11.4f %13.4f |  %s\n", text,
                       statItem->minimum, mean, std, statItem->maximum, count.text);
    return charNum;
}

int BranchFusingPrintStatisticsMultConst(char* s, std::size_t room,
                                         const tBranchFusingStat* stats) {
    if (stats->paramKonstantaNasobeni != 0.0f) {
        return AppendF(s, room, "Pevne zadany pomer zesileni predzesilovace: %7.4f\n",
                       stats->paramKonstantaNasobeni);
    }
    if (stats->computingInitMultConst != 0) {
        return AppendF(s, room,
                       "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  %d / %d\n",
                       stats->processedIntSamples, stats->totalInitSampesToCompute);
    }
    return AppendF(s, room, "Prvni pomer zesileni zesilovace:  %7.4f     Zahozeno pulzu: %6d\n",
                   stats->initMultConst, stats->discardPulses);
}
