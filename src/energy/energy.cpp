#include "energy/energy.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "energy/energyParts.h"
#include "format/format.h"
#include "function/filters.h"
#include "platform/vectorLevel.h"

namespace {

constexpr int kMinPulseLengthCleared = 9999999;

constexpr float kAmplitudeLimit = 3500.0f;
constexpr float kIntegralLimit = 3950.0f;
constexpr float kSaturatedIntegral = 4000.0f;
constexpr float kSaturatedBoth = 4050.0f;

constexpr int kMaxLanes = 16;  // samples per step of the amplitude search

void ClearItem(tStatEnergyItem* item) {
    item->minPulseLength = kMinPulseLengthCleared;
    item->sumPulseLength = 0;
    item->sumPulseLengthPow2 = 0;
    item->countPulses = 0;
    item->numToShortPulsesAtBegining = 0;
    item->numToShortPulsesAtEnding = 0;
    item->numSaturatedIntegrals = 0;
}

void StoreLength(tStatEnergyItem* item, int delka) {
    if (delka < item->minPulseLength) {
        item->minPulseLength = delka;
    }
    // The product in 64 bits: an int square overflows past 46340. A negative length adds
    // modulo 2^64, which keeps the sum equal to the signed sum of the lengths.
    const std::int64_t d = delka;
    item->sumPulseLength += static_cast<std::uint64_t>(d);
    item->sumPulseLengthPow2 += static_cast<std::uint64_t>(d * d);
    item->countPulses += 1;
}

// One body, built for the baseline x86-64 and for AVX2; the version is picked at start-up.
inline __attribute__((always_inline)) float MaximumBody(const float* impuls, int* max, int delka) {
    // Positive floats order like their bit patterns read as signed integers; negative values,
    // -0.0 and negative not-a-numbers read as negative integers, and a positive not-a-number is
    // mapped to 0. The largest key is thus the largest sample strictly above 0.0, as in the
    // ascending scan, and integer maxima in independent lanes vectorise and combine in any order.
    std::int32_t lane[kMaxLanes] = {};
    int i = 0;
    for (; delka - i >= kMaxLanes; i += kMaxLanes) {
        for (int j = 0; j < kMaxLanes; ++j) {
            const std::int32_t key = SampleKey(impuls[i + j]);
            lane[j] = key > lane[j] ? key : lane[j];
        }
    }
    std::int32_t nejvetsi = 0;
    for (; i < delka; ++i) {
        const std::int32_t key = SampleKey(impuls[i]);
        nejvetsi = key > nejvetsi ? key : nejvetsi;
    }
    for (int j = 0; j < kMaxLanes; ++j) {
        nejvetsi = lane[j] > nejvetsi ? lane[j] : nejvetsi;
    }
    if (nejvetsi == 0) {
        *max = 0;
        return 0.0f;
    }

    // The scan keeps the first sample equal to the maximum, since every sample before it is
    // smaller or not a number. Whole blocks are tested without a branch per sample; the sample
    // is present, so the search ends inside the pulse.
    int blok = 0;
    for (; delka - blok >= kMaxLanes; blok += kMaxLanes) {
        int nalezen = 0;
        for (int j = 0; j < kMaxLanes; ++j) {
            nalezen |= std::bit_cast<std::int32_t>(impuls[blok + j]) == nejvetsi ? 1 : 0;
        }
        if (nalezen != 0) {
            break;
        }
    }
    int pozice = blok;
    while (std::bit_cast<std::int32_t>(impuls[pozice]) != nejvetsi) {
        ++pozice;
    }
    *max = pozice;
    return impuls[pozice];
}

float MaximumBaseline(const float* impuls, int* max, int delka) {
    return MaximumBody(impuls, max, delka);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 float MaximumAvx2(const float* impuls, int* max, int delka) {
    return MaximumBody(impuls, max, delka);
}
#endif

using tMaximum = float (*)(const float* impuls, int* max, int delka);
const tMaximum maximumVersion =
    PickVectorVersion<tMaximum>(MaximumBaseline, ORVELIS_VECTOR_VERSION(&MaximumAvx2), nullptr);

}  // namespace

float MaximumImpulsu(const float* impuls, int* max, int delka) {
    return maximumVersion(impuls, max, delka);
}

bool EnergyIntegralWindow(int delka, int poziceMax, tStatEnergy* stats,
                          int* prilisKratkyPulzProIntegraci, std::int64_t* start,
                          std::int64_t* stop) {
    StoreLength(&stats->actual, delka);
    StoreLength(&stats->total, delka);

    // Window bounds in 64 bits so that any position, however far off, cannot overflow.
    *start = static_cast<std::int64_t>(poziceMax) - kSamplesBeforeMax;
    if (*start < 0) {
        *prilisKratkyPulzProIntegraci = 1;
        ++stats->actual.numToShortPulsesAtBegining;
        ++stats->total.numToShortPulsesAtBegining;
        *start = 0;
    } else {
        *prilisKratkyPulzProIntegraci = 0;
    }

    *stop = static_cast<std::int64_t>(poziceMax) + kSamplesAfterMax;
    if (delka <= *stop) {
        // A cut window stops before the last sample, so a window that would end exactly on it
        // counts as cut too.
        *stop = static_cast<std::int64_t>(delka) - 1;
        *prilisKratkyPulzProIntegraci = 1;
        ++stats->actual.numToShortPulsesAtEnding;
        ++stats->total.numToShortPulsesAtEnding;
    }
    return *start < *stop;
}

namespace {

struct sThreeSums {
    float window = 0.0f;
    float tail = 0.0f;
    float whole = 0.0f;
};

// One stretch [from, to) of the combined pass: every sample goes into the whole-pulse sum, and
// into the tail and window sums where the stretch lies inside them.
template <bool kInTail, bool kInWindow>
void SumStretch(const float* impuls, std::int64_t from, std::int64_t to, sThreeSums* sums) {
    float window = sums->window;
    float tail = sums->tail;
    float whole = sums->whole;
    for (std::int64_t i = from; i < to; ++i) {
        whole += impuls[i];
        if constexpr (kInTail) {
            tail += impuls[i];
        }
        if constexpr (kInWindow) {
            window += impuls[i];
        }
    }
    sums->window = window;
    sums->tail = tail;
    sums->whole = whole;
}

}  // namespace

float EnergyFromIntegral(const float* impuls, int delka, int poziceMax, tStatEnergy* stats,
                         int* prilisKratkyPulzProIntegraci) {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    if (!EnergyIntegralWindow(delka, poziceMax, stats, prilisKratkyPulzProIntegraci, &start,
                              &stop)) {
        return 0.0f;
    }
    float suma = 0.0f;
    for (std::int64_t i = start; i < stop; ++i) {
        suma += impuls[i];
    }
    return suma / kIntegralScale;
}

float EnergyFromIntegralWithTail(const float* impuls, int delka, int poziceMax,
                                 std::int64_t tailStart, tStatEnergy* stats,
                                 int* prilisKratkyPulzProIntegraci, float* tailSum,
                                 float* wholeSum) {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    const bool window =
        EnergyIntegralWindow(delka, poziceMax, stats, prilisKratkyPulzProIntegraci, &start, &stop);
    const std::int64_t n = delka > 0 ? delka : 0;
    if (!window) {
        start = 0;
        stop = 0;
    }
    const std::int64_t tail = Limit(tailStart, 0, n);

    // The pulse in stretches between the bounds of the tail and of the window, in ascending
    // order; each stretch adds to the sums it lies in, so no sample needs a test of its index.
    std::int64_t bounds[5] = {0, tail, Limit(start, 0, n), Limit(stop, 0, n), n};
    for (int i = 1; i < 5; ++i) {
        for (int j = i; j > 0 && bounds[j - 1] > bounds[j]; --j) {
            const std::int64_t t = bounds[j];
            bounds[j] = bounds[j - 1];
            bounds[j - 1] = t;
        }
    }
    sThreeSums sums;
    for (int k = 0; k < 4; ++k) {
        const std::int64_t from = bounds[k];
        const std::int64_t to = bounds[k + 1];
        if (from >= to) {
            continue;
        }
        const bool inTail = from >= tail;
        const bool inWindow = from >= start && from < stop;
        if (inTail && inWindow) {
            SumStretch<true, true>(impuls, from, to, &sums);
        } else if (inTail) {
            SumStretch<true, false>(impuls, from, to, &sums);
        } else if (inWindow) {
            SumStretch<false, true>(impuls, from, to, &sums);
        } else {
            SumStretch<false, false>(impuls, from, to, &sums);
        }
    }
    *tailSum = sums.tail;
    *wholeSum = sums.whole;
    return window ? sums.window / kIntegralScale : 0.0f;
}

void SaturateEnergy(float* energyAmplitude, float* energyIntegral, tStatEnergy* stats) {
    const bool saturatedIntegral = *energyIntegral > kIntegralLimit;
    const bool saturatedAmplitude = *energyAmplitude > kAmplitudeLimit;

    if (saturatedIntegral) {
        *energyIntegral = kSaturatedIntegral;
    }
    if (saturatedAmplitude) {
        *energyAmplitude = kSaturatedBoth;
        *energyIntegral = kSaturatedBoth;
    } else if (saturatedIntegral) {
        ++stats->actual.numSaturatedIntegrals;
        ++stats->total.numSaturatedIntegrals;
    }
}

int EnergySaturation(float energyAmplitude, float energyIntegral) {
    if (energyAmplitude == kSaturatedBoth) {
        return 1;
    }
    return energyIntegral == kSaturatedIntegral ? 2 : 0;
}

namespace {

void MergeItem(tStatEnergyItem* item, const tStatEnergyItem* part) {
    if (part->minPulseLength < item->minPulseLength) {
        item->minPulseLength = part->minPulseLength;
    }
    item->sumPulseLength += part->sumPulseLength;
    item->sumPulseLengthPow2 += part->sumPulseLengthPow2;
    item->countPulses += part->countPulses;
    item->numToShortPulsesAtBegining += part->numToShortPulsesAtBegining;
    item->numToShortPulsesAtEnding += part->numToShortPulsesAtEnding;
    item->numSaturatedIntegrals += part->numSaturatedIntegrals;
}

}  // namespace

void EnergyMergeStatistics(tStatEnergy* stats, const tStatEnergy* part) {
    MergeItem(&stats->actual, &part->actual);
    MergeItem(&stats->total, &part->total);
}

void EnergyClearStatistics(tStatEnergy* stats, int onlyActual) {
    if (onlyActual == 0) {
        ClearItem(&stats->total);
    }
    ClearItem(&stats->actual);
}

int EnergyPrintStatistics(char* s, std::size_t room, int printHeader,
                          const tStatEnergyItem* statItem) {
    (void)printHeader;  // the energy block has no header line

    // Without pulses there is no mean; 0 reads as "nothing measured" beside the counters.
    double mean = 0.0;
    double stdDev = 0.0;
    if (statItem->countPulses > 0) {
        const double n = static_cast<double>(statItem->countPulses);
        mean = static_cast<double>(statItem->sumPulseLength) / n;
        const double variance = static_cast<double>(statItem->sumPulseLengthPow2) / n - mean * mean;
        stdDev = variance > 0.0 ? std::sqrt(variance) : 0.0;
    }

    int charNum = 0;
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };
    charNum += AppendF(s + charNum, rest(),
                       "DELKA PULZU          min:  %4d     mean:  %4.0f     std:  %4.1f\n",
                       statItem->minPulseLength, mean, stdDev);
    charNum +=
        AppendF(s + charNum, rest(), "PRILIS KRATKY PULZ   na zacatku: %8llu   na konci: %8llu\n",
                static_cast<unsigned long long>(statItem->numToShortPulsesAtBegining),
                static_cast<unsigned long long>(statItem->numToShortPulsesAtEnding));
    charNum += AppendF(s + charNum, rest(),
                       "VYPOCET ENERGIE      prilis vysoka hodnota integralu: %8llu  \n",
                       static_cast<unsigned long long>(statItem->numSaturatedIntegrals));
    return charNum;
}
