// The work on one pulse after its conditioning and gain ratio: the analysis of the fused pulse
// and its counting into the run's records.
//
// AnalysePulse fuses the two branches, smooths the fused pulse and measures it (amplitude,
// integral energy, saturation, discrimination parameter, pile-up). It reads nothing but what
// it receives, writes nothing but its result and prints nothing, so it may run on any thread
// (each thread that detects pile-up sets up its detector first). CountPulse enters a result
// into the matrices, the selected-pulse export and the time statistics; it must run on one
// thread, in pulse order. Samples and energies are ADC counts, times ns.
#pragma once

#include <cstdint>

#include "energy/energy.h"
#include "function/matrix.h"
#include "loadKadmul/pulseRecord.h"
#include "params/params.h"
#include "stats/timeStats.h"

constexpr int kPulseWorkSamples = 4096;  // capacity of the fused pulse

// What the analysis receives: the conditioned branches and the gain ratio to fuse them with.
struct sAnalysisInput {
    const float* CH1 = nullptr;
    const float* CH2 = nullptr;
    int delka = 0;
    float pomerZesileni = 0.0f;
    // The blocks of CH2 above the fusing limit (BranchFusingMarkBlocks), or nullptr: fusing
    // then reads CH1 only there.
    const std::uint64_t* saturatedBlocks = nullptr;
};
using tAnalysisInput = sAnalysisInput;

// What the analysis returns.
struct sAnalysisResult {
    // Where the analysis puts the fused pulse, smoothed: kPulseWorkSamples floats of the
    // caller's, zero at first, that only the fused pulses of one run have been written to.
    float* CHslouceny = nullptr;
    int delkaSlouceny = 0;
    float energyAmplitude = 0.0f;  // saturated
    float energyIntegral = 0.0f;   // saturated
    int prilisKratkyPulzProIntegraci = 0;
    float parametr = 0.0f;  // 0.0 for an unknown method
    int unknownMethod = 0;  // the discrimination method is neither 1 nor 2
    int superponovanyPulz = 0;
    int parametrSuperpozice = 0;
    tStatEnergy energyStats{};  // this pulse's part of the energy statistics
};
using tAnalysisResult = sAnalysisResult;

// The records a pulse is counted into.
struct sPulseCounts {
    tCountMatrix* matrixEnergyAmplitude;
    tCountMatrix* matrixEnergyIntegral;
    tCountMatrix* matrixSuperponovanePulzy;
    tCountMatrix* matrixParametrSuperpozice;
    tStatEnergy* energyStats;
    tStatTime* timeStats;
};
using tPulseCounts = sPulseCounts;

void AnalysePulse(const ParamsStruct* params, const tAnalysisInput* in, tAnalysisResult* out);

// AnalysePulse in two parts: FusePulse fuses the branches into out->CHslouceny (the input is
// not read after it), AnalyseFused does the rest.
void FusePulse(const ParamsStruct* params, const tAnalysisInput* in, tAnalysisResult* out);
void AnalyseFused(const ParamsStruct* params, tAnalysisResult* out);

// AnalyseFused of a, then of b (fused pulses in buffers of their own), with the same results,
// bit for bit: the two pulses are smoothed and measured side by side (SmoothAndMeasureTwo).
void AnalyseFusedTwo(const ParamsStruct* params, tAnalysisResult* a, tAnalysisResult* b);

// AnalysePulse of inA into a, then of inB into b, the same way.
void AnalysePulseTwo(const ParamsStruct* params, const tAnalysisInput* inA,
                     const tAnalysisInput* inB, tAnalysisResult* a, tAnalysisResult* b);

// Loads the matrix cells that CountPulse will count for this pulse into the cache, so that a
// thread counting many pulses in a row need not wait for each cell; changes nothing.
void PrefetchCounts(const ParamsStruct* params, const tPulseRecord* pulse,
                    const tAnalysisResult* found, const tPulseCounts* counts);

// Maps in the memory pages of the matrix cells that CountPulse will count for this pulse, from
// any thread while another counts, so that the counting thread need not stop for them.
void PrepareCounts(const ParamsStruct* params, const tPulseRecord* pulse,
                   const tAnalysisResult* found, const tPulseCounts* counts);

// Counts an analysed pulse: the unknown-method message, its energy statistics, the pile-up
// matrices, the energy matrices (complete pulses only), the export and the time statistics.
void CountPulse(const ParamsStruct* params, const tPulseRecord* pulse, const tAnalysisResult* found,
                const tPulseCounts* counts);
