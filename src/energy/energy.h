// Energy of one pulse: the amplitude (largest sample and its position), the integral energy
// (a fixed window of 685 samples around the maximum, summed and divided by 25) and the
// saturation limits that move over-range pulses to fixed matrix rows. Keeps the energy
// statistics of the run: pulse length, integration windows cut at either end, saturated
// integrals.
//
// Units: samples and energies are ADC counts in single precision, lengths and positions are
// samples. Sums run in ascending index order in a float accumulator rounded after every
// addition. The per-pulse functions read only impuls[0..delka-1] (nothing at all for
// delka <= 0) and keep no state; every statistics update goes to both halves of the record.
#pragma once

#include <cstddef>
#include <cstdint>

struct sStatEnergyItem {
    int minPulseLength;                        // shortest length seen; 9999999 when cleared
    std::uint64_t sumPulseLength;              // sum of the lengths (modulo 2^64)
    std::uint64_t sumPulseLengthPow2;          // sum of the squared lengths
    std::uint64_t countPulses;                 // pulses measured
    std::uint64_t numToShortPulsesAtBegining;  // windows cut at the start of the pulse
    std::uint64_t numToShortPulsesAtEnding;    // windows cut at the end of the pulse
    std::uint64_t numSaturatedIntegrals;       // pulses whose integral alone was saturated
};
using tStatEnergyItem = sStatEnergyItem;

struct sStatEnergy {
    tStatEnergyItem actual;  // since the last interval clear
    tStatEnergyItem total;   // since the start of the run
};
using tStatEnergy = sStatEnergy;

// The largest sample above 0.0 and its first position through max; 0.0 at position 0 when no
// sample exceeds 0.0 (also for delka <= 0).
float MaximumImpulsu(const float* impuls, int* max, int delka);

// Integral energy over poziceMax-35 .. poziceMax+649, divided by 25. A window cut at the start
// begins at 0, one cut at the end stops before the last sample delka-1; either cut sets
// *prilisKratkyPulzProIntegraci to 1 (else 0) and counts it. An empty window gives 0.0. Every
// call counts the pulse length.
float EnergyFromIntegral(const float* impuls, int delka, int poziceMax, tStatEnergy* stats,
                         int* prilisKratkyPulzProIntegraci);

// EnergyFromIntegral (same result, flag and statistics) with the two sums of the discrimination
// parameter taken in the same pass: *tailSum over impuls[tailStart..delka-1] (tailStart limited
// to 0..delka) and *wholeSum over impuls[0..delka-1], each in its own float accumulator in
// ascending order, as the discrimination methods sum them. The three chains of additions are
// independent, so the pass costs about as much as the longest of them alone.
float EnergyFromIntegralWithTail(const float* impuls, int delka, int poziceMax,
                                 std::int64_t tailStart, tStatEnergy* stats,
                                 int* prilisKratkyPulzProIntegraci, float* tailSum,
                                 float* wholeSum);

// Filtr_prumer3(impuls, delka), then MaximumImpulsu and EnergyFromIntegralWithTail on the
// smoothed pulse with tailStart = *poziceMax + tailOffset: the same smoothed samples in impuls,
// the same amplitude (returned), position, integral (*energyIntegral), flag, sums and
// statistics, bit for bit. The smoothing, the amplitude search and the three sums run block by
// block in one pass: the sums of the window and of the tail start once the maximum lies far
// enough behind, and begin again if a larger sample turns up later. The three sums are serial
// chains of additions, and the smoothing and the search take their turn beside them.
float SmoothAndMeasure(float* impuls, int delka, std::int64_t tailOffset, int* poziceMax,
                       float* energyIntegral, tStatEnergy* stats, int* prilisKratkyPulzProIntegraci,
                       float* tailSum, float* wholeSum);

// One pulse of SmoothAndMeasureTwo: the arguments of SmoothAndMeasure, then its results.
struct sSmoothMeasure {
    float* impuls = nullptr;
    int delka = 0;
    std::int64_t tailOffset = 0;
    tStatEnergy* stats = nullptr;
    float amplituda = 0.0f;
    int poziceMax = 0;
    float energyIntegral = 0.0f;
    int prilisKratkyPulzProIntegraci = 0;
    float tailSum = 0.0f;
    float wholeSum = 0.0f;
};
using tSmoothMeasure = sSmoothMeasure;

// SmoothAndMeasure of *a, then of *b (two pulses in buffers of their own), with the same
// results, bit for bit. Two pulses that both fit the combined pass run it side by side, block
// by block: neither changes the other's order of operations, and the core overlaps their
// chains of additions.
void SmoothAndMeasureTwo(tSmoothMeasure* a, tSmoothMeasure* b);

// Amplitude above 3500.0 sets both energies to 4050.0; otherwise an integral above 3950.0
// becomes 4000.0 and is counted. Not-a-number is never saturated.
void SaturateEnergy(float* energyAmplitude, float* energyIntegral, tStatEnergy* stats);

// What SaturateEnergy did to energies it left: 1 when the amplitude was saturated (both
// energies replaced), 2 when the integral alone was (the case it counts), else 0. The
// replacement values lie above every energy it keeps, so they tell.
int EnergySaturation(float energyAmplitude, float energyIntegral);

// onlyActual != 0 clears the interval half only; 0 clears both halves.
void EnergyClearStatistics(tStatEnergy* stats, int onlyActual);

// Adds the counts of `part` (statistics cleared, then updated by some pulses) to stats, half by
// half: the result is what updating stats by those pulses would have given, in any order.
void EnergyMergeStatistics(tStatEnergy* stats, const tStatEnergy* part);

// Formats the three-line energy block of one item at s (printHeader changes nothing: the block
// has no header). An item without pulses shows mean and std as 0; a variance below zero by
// rounding shows std 0. Never writes more than room bytes (NUL included); returns the
// characters stored, the NUL not counted.
int EnergyPrintStatistics(char* s, std::size_t room, int printHeader,
                          const tStatEnergyItem* statItem);
