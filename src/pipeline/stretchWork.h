// The hand-over of the pulses from the loop in main to the threads that work on them, and their
// counting in pulse order.
//
// Two ways, chosen at the start of a run:
// - Streaming (any input): the loop reads each pulse (or takes it from the reader threads) and
//   hands it over with its gain ratio; analysis threads, or the main thread two pulses at a
//   time, fuse and measure it (AnalysePulse), and the main thread counts the results in pulse
//   order (CountPulse).
// - Stretches (a pair of regular files, more than one thread): the pair is cut into stretches
//   of consecutive pulse pairs (loadKadmul.h), and each stretch worker reads the stretches
//   given to it in batches of pulses into buffers of its own and conditions each pulse where
//   it was read: baselines, the correction, the block marks and the ratios of the usable pairs
//   for the gain calibration. The loop takes the pulses in order as from any source and runs
//   what depends on the pulses before on those small summaries; the ratio it hands over goes
//   back to the worker that read the pulse, which fuses and measures it in its own cache; the
//   main thread counts the results in order as before. Samples never move to another core.
//   A copy of the gain calibration runs over the batches in order as they are read, so the
//   worker mostly knows each pulse's decision and ratio before the loop reaches the pulse; the
//   main thread checks that the analysis took its own decision.
//   A cut that does not hold, or a stretch that cannot be started, hands the rest of the pair
//   over to reading in step from where the last stretch that held ended.
//
// Either way the main thread sees every pulse in order, counts every result in order, and
// every output is what one thread produces.
#pragma once

#include <cstdint>

#include "loadKadmul/pulseRecord.h"
#include "params/params.h"
#include "pipeline/pulseWork.h"

// Gives a streamed pulse's buffers back to its source.
using tGiveBackPulse = void (*)(const tPulseRecord* p);

// Streaming: starts `workers` analysis threads (0: the main thread analyses the pulses).
void StartAnalysis(const ParamsStruct* params, const tPulseCounts* counts, int workers,
                   tGiveBackPulse giveBack);

// Stretches: starts `workers` stretch workers on the open pair when it can be cut and the
// buffers can be had, each pulse conditioned as asked; 1 when the pulses now come from
// StretchNextPulse, 0 when the run streams (nothing has been read then).
int StartStretches(const ParamsStruct* params, const tPulseCounts* counts, int workers,
                   tPulseConditioning conditioning, tGiveBackPulse giveBack);

// Whether the pulses come from the stretches (until the end of the input or a hand-over to
// reading in step).
bool ReadingStretches();

// The next pulse in order into *p, as NactiPulzKadmulAhead gives it (with the messages of the
// reader at the same points): conditioned, with its ratios for the calibration. 0 at the end of
// the input, on an error or after StretchStopWaiting.
int StretchNextPulse(tPulseRecord* p);

// The pulse (from either way) is to be fused with pomerZesileni, analysed and counted.
void HandOverForAnalysis(const tPulseRecord* p, float pomerZesileni);

// The pulse is not analysed (still calibrating): its buffers go back to its source.
void SkipPulse(const tPulseRecord* p);

// Counts the analysed pulses in order: those finished, or all handed over when `all`.
void CountAnalysed(bool all);

// Counts every pulse handed over and ends the threads of either way.
void StopAnalysis();

// Any thread or a signal handler: the waits for the next pulse give up within a slice.
void StretchStopWaiting();

// The bytes of HIGH per stretch: ORVELIS_TEST_STRETCH_BYTES (a whole number from 1 on, for
// the tests that cut the pair at awkward places) or the default.
std::uint64_t StretchBytes();
