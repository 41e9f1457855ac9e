// The record that a pulse source fills for each pulse pair: the seven per-pulse values.
//
// CH1 and CH2 point at the HIGH and LOW samples (ADC counts, 4096 floats, 0.0 past delka);
// the record's user may change them within delka until it gives the pair back to its source.
// Times are ns. A source that keeps the samples in buffers of its own says where in `hold`.
// A source asked to condition the branches (tPulseConditioning) hands them over with their
// baselines removed, and says so in `conditioned`; one asked to mark the LOW branch's blocks
// usable for the gain calibration says so in `usableMarked`, one asked for the blocks where it
// is saturated in `saturationMarked`.
#pragma once

#include <cstdint>

// Where a source keeps a pair until it is given back; what the numbers mean is the source's.
struct sPulseHold {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool held = false;  // false: nothing to give back
};
using tPulseHold = sPulseHold;

// What a source may do to the samples of each pulse record where they were just read, before
// the pair is handed over: remove the baseline of both branches (keeping its histogram bin)
// and, after that, correct the nonlinearity of the HIGH branch.
struct sPulseConditioning {
    bool removeBaseline = false;
    bool correctHigh = false;  // only together with removeBaseline
    // Only together with removeBaseline: marks the blocks of the LOW branch that hold a sample
    // usable for the gain calibration (BranchFusingMarkBlocks).
    bool markUsable = false;
    // Only together with removeBaseline: marks the blocks where the LOW branch lies above the
    // fusing limit (BranchFusingMarkBlocks), the only ones whose HIGH samples fusing reads.
    bool markSaturated = false;
};
using tPulseConditioning = sPulseConditioning;

struct sPulseRecord {
    float* CH1 = nullptr;             // HIGH branch
    float* CH2 = nullptr;             // LOW branch, sample i + 1 belonging to CH1's sample i
    int delka = 0;                    // samples in each branch
    std::uint64_t casImpulzu_ns = 0;  // time stamp
    int pulzKompletni = 0;            // 1 when the pulse was received whole
    std::uint64_t vypadek_ns = 0;     // duration of the data loss reported with it, 0 for none
    int vypadek_pulzy = 0;            // pulses lost in that data loss, 0 for none
    std::uint64_t number = 0;         // among the pulses read, from 0 (set by the pipeline)
    tPulseHold hold;
    bool conditioned = false;  // the source removed the baselines (and corrected, if asked)
    int baselineBinCH1 = 0;    // their histogram bins, when conditioned
    int baselineBinCH2 = 0;
    bool usableMarked = false;  // the source marked usableBlocksCH2 (BranchFusingMarkBlocks)
    std::uint64_t usableBlocksCH2[1] = {0};
    bool saturationMarked = false;  // the source marked saturatedBlocksCH2
    std::uint64_t saturatedBlocksCH2[1] = {0};
};
using tPulseRecord = sPulseRecord;
