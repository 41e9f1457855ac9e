// Dynamic zero: removes the baseline (ADC offset) of one pulse branch in place and counts the
// baseline into a per-branch histogram of 4096 one-unit bins.
//
// Units: samples are ADC counts (single precision); bin n holds the pulses whose baseline
// truncates to n, baselines below 0 (and not-a-number) in bin 0, above 4095 in bin 4095.
// The baseline is the mean of buffer positions 5..19 whatever the pulse length, so the pulse
// buffer must hold 4096 samples with zeros past the pulse. Every update goes to both the
// interval half (histogramActual) and the run half (histogramTotal) of the record.
#pragma once

#include <cstddef>
#include <cstdint>

struct sStatDynamZero {
    std::uint32_t histogramActual[4096];  // since the last interval clear
    std::uint32_t histogramTotal[4096];   // since the start of the run
};
using tStatDynamZero = sStatDynamZero;

// Subtracts the baseline from impuls[0..delka-1] (at most 4096 samples) and counts it into
// stats. A delka of 0 or less changes no sample but still counts the baseline. Returns 0.
unsigned char DynamZero(float* impuls, int delka, tStatDynamZero* stats);

// DynamZero in two steps, for a baseline removed on one thread and counted on another:
// removes the baseline and returns its bin (0..4095); counting that bin completes DynamZero.
int DynamZeroRemove(float* impuls, int delka);
void DynamZeroCount(tStatDynamZero* stats, int bin);

// What DynamZeroRemove subtracts and returns, for a pass that removes the baseline together
// with other work on the samples: the baseline of a 4096-sample buffer (the mean of positions
// 5..19 in single precision) and its bin. Subtracting the baseline from impuls[0] to
// impuls[min(delka, 4096) - 1] and returning its bin is DynamZeroRemove.
float DynamZeroBaseline(const float* impuls);
int DynamZeroBaselineBin(float nula);

// onlyActual != 0 empties histogramActual only; 0 empties both histograms.
void DynamZeroClearStatistics(tStatDynamZero* stats, int onlyActual);

// Formats the summary block of one histogram (borders at the mean, +-3 and +-9 standard
// deviations, percentage of pulses between consecutive borders) at s, preceded by the table
// header when printHeader != 0. Never writes more than room bytes (NUL included); returns
// the characters stored, the NUL not counted.
int DynamZeroPrintStatistics(char* s, std::size_t room, int printHeader,
                             const std::uint32_t* histogram, const char* text);
