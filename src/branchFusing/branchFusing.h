// Preamplifier branch fusing: merges the HIGH branch (impuls1, not amplified) and the LOW
// branch (impuls2, amplified by the gain ratio, one sample later) into one waveform on the
// HIGH scale, and calibrates the gain ratio from the pulses when no fixed ratio is given.
//
// Units: samples in ADC counts (up to 4095), the gain ratio dimensionless. Output sample i
// pairs impuls1[i] with impuls2[i+1], so the fused pulse is one sample shorter than impuls1.
// Buffers hold 4096 samples; no operation reads or writes outside them, whatever the lengths.
// The calibration keeps its state in this module for the whole run: it starts at zero with
// the program and no clear operation touches it. Statistics go to both halves of the record.
#pragma once

#include <cstddef>
#include <cstdint>

// Running accumulator of one quantity.
struct sStatItem {
    double minimum;
    double maximum;
    double sum;
    double sumPow2;
    std::uint64_t count;
};
using tStatItem = sStatItem;

// Empties the accumulator: minimum +infinity, maximum -infinity, sums and count 0.
void ClearStats(tStatItem* item);

// Counts one value into the accumulator.
void StoreStatistics(tStatItem* item, double value);

struct sBranchFusingStat {
    tStatItem actualRAW;           // per-sample ratios of the current statistics interval
    tStatItem totalRAW;            // per-sample ratios of the whole run
    tStatItem actualIIR;           // tracked ratio after each recursive update, current interval
    tStatItem totalIIR;            // tracked ratio after each recursive update, whole run
    int computingInitMultConst;    // 1 while the initial ratio is being gathered
    int processedIntSamples;       // usable samples gathered for the initial ratio (0..1024)
    int totalInitSampesToCompute;  // 0 after a full clear, 1024 from the first usable sample
    double initMultConst;          // the initial ratio, 0.0 until formed
    int discardPulses;             // pulses discarded while gathering
    float paramKonstantaNasobeni;  // the configured fixed ratio, 0.0 for calibration
};
using tBranchFusingStat = sBranchFusingStat;

// Blocks of 64 pairs, one bit each: bit b % 64 of word b / 64 for the pairs 64b to 64b + 63
// (LOW samples 64b + 1 to 64b + 64), 64 blocks for a 4096-sample buffer. The calibration's
// blocks that hold a usable pair, and fusing's blocks where the LOW branch is saturated.
constexpr int kUsableBlockPairs = 64;
constexpr int kUsableBlockWords = 1;

// Fuses the branches into impulsSlouceny by the mode 'L' (LOW alone, unscaled), 'H' (HIGH
// alone) or 'B' (LOW divided by pomerZesileni where it is at most 3800.0, else HIGH).
// Returns the fused length delka1 - 1 (0 or negative for delka1 <= 1, nothing written); a
// delka1 above 4096 is treated as 4096. Another mode is reported on standard error and gives
// 1 with nothing written. Unequal lengths are reported and delka1 rules. saturatedBlocks, when
// not nullptr, holds the saturated marks of BranchFusingMarkBlocks of this impuls2: mode 'B'
// reads impuls1 only in the marked blocks, with the same result.
int SlouceniVetviPredzesilovace(const float* impuls1, int delka1, const float* impuls2, int delka2,
                                float* impulsSlouceny, char ZPRACOVAVANE_SOUBORY,
                                float pomerZesileni,
                                const std::uint64_t* saturatedBlocks = nullptr);

// Marks in one pass over impuls2 (a 4096-sample buffer, 0.0 from sample `stored` on) the
// blocks that hold a LOW sample usable for the calibration into usable, and those with a LOW
// sample above 3800.0 into saturated (the only blocks whose fused samples come from impuls1);
// the other bits are cleared. Made where the LOW samples are still in the cache of the thread
// that read them, so that the calibration and fusing on other threads need not read the
// blocks without a mark.
void BranchFusingMarkBlocks(const float* impuls2, int stored, std::uint64_t* usable,
                            std::uint64_t* saturated);

// DynamZeroRemove(impuls2, delka) followed by BranchFusingMarkBlocks(impuls2, stored, usable,
// saturated), in one pass over the samples: each is tested for the marks while it is still in
// a register after the subtraction. The same samples, marks and result (the baseline's bin) as
// the two calls, for any delka and stored.
int BranchFusingRemoveBaselineAndMark(float* impuls2, int delka, int stored, std::uint64_t* usable,
                                      std::uint64_t* saturated);

// Feeds the usable pairs of one pulse (3400.0 < impuls2[i+1] < 3800.0) into the calibration
// and writes the current ratio to *pomerZesileni (0.0 until formed). Returns 1 when the pulse
// is to be fused, 0 while the initial ratio is still being gathered (the pulse is counted as
// discarded). usableBlocks, when not nullptr, holds the usable marks of BranchFusingMarkBlocks of
// this impuls2: blocks not marked there are skipped without being read, with the same result.
int VypoctiPomerZesileniPredzesilovace(const float* impuls1, int delka1, const float* impuls2,
                                       int delka2, float* pomerZesileni, tBranchFusingStat* stats,
                                       const std::uint64_t* usableBlocks = nullptr);

// VypoctiPomerZesileniPredzesilovace in two parts, for a pulse whose branches are conditioned
// on another thread than the one that runs the calibration in pulse order. The first writes the
// ratios of the usable pairs of one pulse (both branches delka samples long) in the order the
// calibration takes them into ratios (room for delka of them) and returns their count; it reads
// nothing of the calibration and may run on any thread. The second feeds them into the
// calibration: with the ratios of the first, it has exactly the effect and result of
// VypoctiPomerZesileniPredzesilovace on that pulse.
int BranchFusingUsableRatios(const float* impuls1, int delka, const float* impuls2, float* ratios,
                             const std::uint64_t* usableBlocks = nullptr);
int BranchFusingCalibrate(const float* ratios, int count, float* pomerZesileni,
                          tBranchFusingStat* stats);

// The calibration's state, copied so that it can run ahead of the calibration in pulse order:
// the thread that has a pulse's ratios before the calibration reaches the pulse learns its
// decision and ratio from the copy (the ratio, whether the initial one is formed, and the
// sum and count of the ratios gathered for it).
struct sGainForesight {
    float pomer = 0.0f;
    int beziIIR = 0;
    double suma = 0.0;
    int zpracovano = 0;
};
using tGainForesight = sGainForesight;

// The calibration's state now.
tGainForesight BranchFusingForesight();

// Feeds one pulse's ratios into *f as BranchFusingCalibrate feeds them into the calibration,
// without touching the calibration or any statistics: from the state BranchFusingCalibrate
// would start from, the same result and the same *pomerZesileni, bit for bit.
int BranchFusingForesee(tGainForesight* f, const float* ratios, int count, float* pomerZesileni);

// The calibrated ratio as tracked so far: 0.0 until the initial ratio is formed.
float BranchFusingTrackedRatio();

// onlyActual != 0 empties the interval accumulators only; 0 empties everything, resets the
// calibration fields of the record and stores paramKonstantaNasobeni.
void BranchFusingClearStatistics(tBranchFusingStat* stats, int onlyActual,
                                 float paramKonstantaNasobeni);

// One row of the ratio table (minimum, mean, std, maximum, count), preceded by the table
// header when printHeader != 0. Never writes more than room bytes (NUL included); returns the
// characters stored, the NUL not counted.
int BranchFusingPrintStatistics(char* s, std::size_t room, int printHeader,
                                const tStatItem* statItem, const char* text);

// The one line on the state of the gain ratio: fixed, still being gathered, or formed.
// Bounded and counted like BranchFusingPrintStatistics.
int BranchFusingPrintStatisticsMultConst(char* s, std::size_t room, const tBranchFusingStat* stats);
