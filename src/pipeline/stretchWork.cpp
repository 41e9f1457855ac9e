#include "pipeline/stretchWork.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "function/correction.h"
#include "loadKadmul/loadKadmul.h"
#include "pipeline/threadPlan.h"
#include "platform/memory.h"
#include "platform/orderedWork.h"
#include "platform/progress.h"
#include "platform/threads.h"
#include "superpositions/superpositions.h"

namespace {

const ParamsStruct* runParams;
const tPulseCounts* runCounts;
tGiveBackPulse giveBackPulse;

// ---- Streaming: the analysis handed over in pulse order and counted in pulse order.

// On cache lines of its own: neighbouring jobs are analysed by different threads.
struct alignas(64) sPulseJob {
    tPulseRecord pulse;
    tAnalysisInput in;
    tAnalysisResult found;
};

// Pulses in analysis at most, and pulses waiting that wake a sleeping worker: a worker woken
// for a batch rather than for every pulse costs the main thread fewer wake-ups.
constexpr std::uint32_t kJobs = 64;
constexpr std::uint32_t kWorkerBatch = 32;
// Constant-initialized, so that only the records a run uses are ever touched.
constinit sPulseJob jobs[kJobs];
// The fused pulses of the jobs, for a run that exports them when it counts them; without the
// export each analysing thread fuses into a buffer of its own, which stays in its cache.
constinit float jobFused[kJobs][kPulseWorkSamples] = {};
// The main thread's: the held pulse's and its partner's.
alignas(64) constinit float mainFused[2][kPulseWorkSamples] = {};
tOrderedWork analysis;
int workerCount = 0;  // 0: the main thread analyses the pulses itself, two at a time
std::thread workers[kMaxAnalysisWorkers];
bool analysisStarted = false;

// Without workers the main thread analyses the pulses in pairs, whose smoothing and measuring
// run side by side: a pulse handed over is fused at once (a source reading in step reuses its
// buffers for the next pulse) and held, claimed but not finished, until the next one comes.
// Every count of all pulses handed over analyses a held pulse alone first.
constexpr std::uint32_t kNoSlot = 0xffffffffu;
std::uint32_t heldSlot = kNoSlot;

float* FusedBuffer(std::uint32_t slot, float* fused) {
    return runParams->HRANICE_UKLADANI_PULZU != 0 ? jobFused[slot] : fused;
}

void AnalyseOne(std::uint32_t slot, float* fused) {
    tAnalysisResult* found = &jobs[slot].found;
    found->CHslouceny = FusedBuffer(slot, fused);
    AnalysePulse(runParams, &jobs[slot].in, found);
    OrderedWorkFinish(&analysis, slot);
}

// The main thread's part of a hand-over without workers: the claimed slot held, or analysed
// with the held one.
void AnalyseInPairs(std::uint32_t slot) {
    tAnalysisResult* found = &jobs[slot].found;
    if (heldSlot == kNoSlot) {
        found->CHslouceny = FusedBuffer(slot, mainFused[0]);
        FusePulse(runParams, &jobs[slot].in, found);
        heldSlot = slot;
        return;
    }
    found->CHslouceny = FusedBuffer(slot, mainFused[1]);
    FusePulse(runParams, &jobs[slot].in, found);
    AnalyseFusedTwo(runParams, &jobs[heldSlot].found, found);
    OrderedWorkFinish(&analysis, heldSlot);
    OrderedWorkFinish(&analysis, slot);
    heldSlot = kNoSlot;
}

// The held pulse, if any, analysed alone.
void AnalyseHeld() {
    if (heldSlot != kNoSlot) {
        AnalyseFused(runParams, &jobs[heldSlot].found);
        OrderedWorkFinish(&analysis, heldSlot);
        heldSlot = kNoSlot;
    }
}

// Two slots at once where a second is waiting, analysed side by side (AnalysePulseTwo).
void AnalysisWorker() {
    qel_superposition_init();
    alignas(64) float fused[2][kPulseWorkSamples] = {};
    std::uint32_t slot = 0;
    std::uint32_t second = 0;
    while (OrderedWorkClaim(&analysis, &slot)) {
        if (!OrderedWorkTryClaim(&analysis, &second)) {
            AnalyseOne(slot, fused[0]);
            continue;
        }
        tAnalysisResult* a = &jobs[slot].found;
        tAnalysisResult* b = &jobs[second].found;
        a->CHslouceny = FusedBuffer(slot, fused[0]);
        b->CHslouceny = FusedBuffer(second, fused[1]);
        AnalysePulseTwo(runParams, &jobs[slot].in, &jobs[second].in, a, b);
        OrderedWorkFinish(&analysis, slot);
        OrderedWorkFinish(&analysis, second);
    }
}

// Counts the pulse of a slot taken back in order and gives its record back to the source.
void CountSlot(std::uint32_t slot) {
    CountPulse(runParams, &jobs[slot].pulse, &jobs[slot].found, runCounts);
    giveBackPulse(&jobs[slot].pulse);
}

void CountStreamed(bool all) {
    if (!analysisStarted) {
        return;
    }
    if (all) {
        AnalyseHeld();
    }
    std::uint32_t slot = 0;
    while (all ? OrderedWorkTake(&analysis, &slot) : OrderedWorkTakeReady(&analysis, &slot)) {
        CountSlot(slot);
    }
}

void HandOverStreamed(const tPulseRecord* p, float pomerZesileni) {
    std::uint32_t slot = 0;
    if (OrderedWorkFull(&analysis)) {
        AnalyseHeld();
        if (OrderedWorkTake(&analysis, &slot)) {
            CountSlot(slot);
        }
    }
    sPulseJob* job = &jobs[OrderedWorkNextSlot(&analysis)];
    job->pulse = *p;
    job->in = tAnalysisInput{p->CH1, p->CH2, p->delka, pomerZesileni,
                             p->saturationMarked ? job->pulse.saturatedBlocksCH2 : nullptr};
    OrderedWorkSubmit(&analysis);
    if (workerCount == 0 && OrderedWorkTryClaim(&analysis, &slot)) {
        AnalyseInPairs(slot);
    }
    CountStreamed(false);
}

void StopStreamed() {
    if (!analysisStarted) {
        return;
    }
    CountStreamed(true);
    OrderedWorkClose(&analysis);
    for (int i = 0; i < workerCount; ++i) {
        workers[i].join();
    }
    workerCount = 0;
    analysisStarted = false;
}

// ---- Stretches.

// Pulses of a batch at most, and the room for their calibration ratios: a batch ends early
// when the next pulse might not find room for its ratios (at most one per sample).
constexpr int kBatchPulses = 256;
constexpr int kBatchRatios = 65536;
// The room of a pulse's samples in a batch: with a power of two, the first thousand or so
// samples of every buffer, all that most pulses use, would fall into the same quarter of the
// cache's sets; one cache line more spreads them over all of them.
constexpr int kSampleStride = kKadmulBufferSamples + 16;
// Pulses a sleeping main thread waits for before it is woken: one wake-up per run of them.
constexpr int kWakeEvery = 32;
// Pulses ahead of the one counted whose matrix cells are loaded meanwhile.
constexpr int kPrefetchAhead = 8;
// Pulses read, decided or analysed whose counter is published together: the main thread and
// the workers learn of them in runs.
constexpr int kPublishEvery = 4;
// Pulses a worker reads between looks at whether its other batch is decided.
constexpr int kLookEvery = 8;
// A stretch of pulses of the usual lengths fits a batch: a worker reads it whole, and the one
// after it, before it has to wait for the main thread to decide on the first.
constexpr std::uint64_t kDefaultStretchBytes = std::uint64_t{256} << 10;

// How a batch ends.
enum eBatchEnd : int {
    kBatchFull = 0,    // the stretch goes on in the worker's next batch
    kStretchEnd = 1,   // the stretch ended at the next cut (endHigh, endLow)
    kInputEnd = 2,     // the input ended with the batch (the messages of the read that ended it)
    kNoStretch = 3,    // no cut in the stretch's bytes: another stretch reads them (no pulses)
    kCannotStart = 4,  // no LOW cut to match the HIGH one (no pulses)
};

struct sStretchPulse {
    tPulseRecord pulse;  // the worker's, CH1 and CH2 in the batch's samples
    int ratioFirst = 0;  // its calibration ratios in the batch's pool
    int ratioCount = 0;
    int storedLow = 0;           // samples the LOW buffer's previous record wrote (the worker's)
    bool messagesFirst = false;  // the batch's messages came with this pulse's reading
    float pomerZesileni = 0.0f;  // the main thread's decision
    bool analyse = false;
    // The decision foreseen for the pulse (written before the batch is marked `chained`), and
    // the one its analysis took (written before `analysed` counts the pulse).
    float chainRatio = 0.0f;
    bool chainAnalyse = false;
    float usedRatio = 0.0f;
    bool usedAnalyse = false;
    tAnalysisResult found;  // the worker's
};

struct sBatch {
    // The worker's, written before the batch is published (published, parsed, done).
    alignas(64) std::uint64_t stretch = 0;
    std::uint64_t startHigh = 0;
    std::uint64_t startLow = 0;
    bool firstOfStretch = false;
    int start = kBatchFull;  // kNoStretch or kCannotStart for a stretch without pulses
    int count = 0;           // pulses, once done
    int end = kBatchFull;
    std::uint64_t endHigh = 0;
    std::uint64_t endLow = 0;
    std::atomic<bool> done{false};
    // Every pulse's decision has been foreseen (chainRatio, chainAnalyse): the worker need not
    // wait for the main thread's.
    std::atomic<bool> chained{false};
    tKadmulMessages messages;
    tProgress published;  // uses of the batch's buffers so far
    tProgress parsed;     // pulses read and conditioned
    tProgress analysed;   // pulses analysed (or skipped), from the first on
    // The main thread's.
    tProgress decided;   // pulses decided, from the first on
    tProgress released;  // uses given back
    sStretchPulse pulses[kBatchPulses];
    float ratios[kBatchRatios];
    alignas(64) float samples[kBatchPulses][2][kSampleStride];
    float fused[kBatchPulses][kPulseWorkSamples];  // with the export only
};

// Batches of every worker: a worker reads on into its second batch while the main thread
// decides its first, and claims its next stretch without waiting for the main thread to give
// the first back (each such wait costs the main thread a wake-up).
constexpr int kWorkerBatches = 2;

struct sStretchWorker {
    sBatch batches[kWorkerBatches];
    bool toAnalyse[kWorkerBatches];  // the batch was read and is not analysed yet
    // Where the worker's last stretch ended in both files: the nearest place known to hold
    // from which the LOW cut of its next stretch is estimated.
    std::uint64_t anchorHigh;
    std::uint64_t anchorLow;
    tKadmulStretchReader reader;
    alignas(64) float fused[2][kPulseWorkSamples];
    // Every pulse's HIGH branch is read and conditioned here, in this core's cache, and kept
    // in the batch only where fusing will read it (KeepHigh): the batches' samples travel
    // through memory between reading and fusing, the LOW branch alone for most pulses.
    alignas(64) float high[kKadmulBufferSamples];
    int storedHigh;  // samples its previous record wrote
};

constexpr int kMaxStretchWorkers = 64;
sStretchWorker* stretchWorkers[kMaxStretchWorkers];
bool workerBuilt[kMaxStretchWorkers];  // its worker's: the record has been built
std::atomic<int> workersReady{0};      // workers that have set up their records for the run
std::thread stretchThreads[kMaxStretchWorkers];
int stretchCount = 0;  // workers
bool stretching = false;
tPulseConditioning stretchConditioning;
bool calibrating = false;
std::uint64_t stretchBytes = kDefaultStretchBytes;
int batchPulses = kBatchPulses;
std::uint64_t highStart = 0;  // where reading in step stood when the stretches started
std::uint64_t lowStart = 0;
std::uint64_t highSize = 0;
std::uint64_t lowSize = 0;
std::atomic<bool> workersStop{false};  // the workers are to end
std::atomic<bool> waitStop{false};     // the main thread's waits are to give up
// What the main thread sleeps on while it waits for a worker to read the pulse it takes next:
// a worker that has analysed a whole batch kicks it there, so that the batch is counted and
// given back (its worker may be waiting for it) without waiting for the reading.
std::atomic<tProgress*> mainWaitsOn{nullptr};

// Stretches go to whichever worker has a batch free, in the order they are claimed: a core
// that the host runs slower reads fewer of them instead of holding every other one back. The
// worker that claimed stretch i says so in slot i % kClaimSlots: at most every worker's every
// batch holds a stretch the main thread has not started, so a slot is free again before its
// next stretch can be claimed.
constexpr int kClaimSlots = kWorkerBatches * kMaxStretchWorkers + 1;
struct sClaim {
    int worker = 0;
    std::uint64_t seq = 0;  // the worker's batch (its uses so far) that starts the stretch
    tProgress published;    // stretches published here: i / kClaimSlots + 1 once i is
};
constinit sClaim claims[kClaimSlots];
std::atomic<std::uint64_t> nextToClaim{0};

// The decisions on the pulses foreseen ahead of the main thread. The gain calibration runs in
// pulse order over the ratios of the usable pairs, which the workers have once a batch is read;
// a copy of it (BranchFusingForesee) runs over the batches in the main thread's order as soon
// as they are read, whichever worker read the last one, and so the worker that read a batch
// fuses and measures it while its samples are still in its cache instead of when the main
// thread comes to it. The main thread still decides every pulse itself and checks that the
// analysis took its decision. It gives a batch back only once the chain has passed it, so the
// chain never reads a batch or a claim that has been reused.
bool chainOn = false;     // every pulse is conditioned where it is read
bool misforesee = false;  // a test setting: the chain foresees wrong, the main thread corrects
std::atomic<bool> chainBusy{false};            // a thread runs the chain
std::atomic<bool> chainPoke{false};            // a batch was read meanwhile: look again
std::atomic<bool> chainEnded{false};           // the chain stopped for the run
std::atomic<std::uint64_t> chainedBatches{0};  // batches in order the chain has passed
// The holder of chainBusy's: the calibration copy and where the chain stands.
tGainForesight chainState;
std::uint64_t chainStretch = 0;
bool chainAtStart = true;
int chainWorker = 0;
std::uint64_t chainSeq = 0;
std::uint64_t chainExpectHigh = 0;
std::uint64_t chainExpectLow = 0;

// The main thread's: the next stretch, the worker reading it and that worker's batch of it, the
// pulses taken from the batch, and where the stretches that held end.
std::uint64_t nextStretch = 0;
bool atStretchStart = true;  // the next batch starts stretch nextStretch
int readingWorker = 0;
std::uint64_t readingSeq = 0;
sBatch* current = nullptr;
int taken = 0;
std::uint64_t expectHigh = 0;
std::uint64_t expectLow = 0;
// The bytes of HIGH read by the stretches before which the pages were last given back, and
// how many more bytes are read before they are given back again.
std::uint64_t releasedHigh = 0;
constexpr std::uint64_t kReleaseBytes = std::uint64_t{32} << 20;
std::uint64_t releaseBytes = kReleaseBytes;  // a test setting may make it smaller
// Where the pages may be given back up to (the main thread's), and the worker giving them back.
std::atomic<std::uint64_t> releaseHighTo{0};
std::atomic<std::uint64_t> releaseLowTo{0};
std::mutex releasing;
// Written under `releasing`; read without it too, to pass over a give-back already done.
std::atomic<std::uint64_t> releaseHighDone{0};
bool inputEnded = false;
// The batches taken and not yet counted through, oldest first.
constexpr int kPendingBatches = kWorkerBatches * kMaxStretchWorkers + 2;
sBatch* pending[kPendingBatches];
int pendingFirst = 0;
int pendingCount = 0;
int counted = 0;                 // pulses of the oldest pending batch counted
int decidedOf[kPendingBatches];  // pulses decided of each pending batch

std::uint64_t pendingIndex[kPendingBatches];  // the batch's place in order (from 0)
std::uint64_t takenBatches = 0;

sBatch* PendingAt(int k) {
    return pending[(pendingFirst + k) % kPendingBatches];
}

sBatch* BatchOf(int worker, std::uint64_t seq);
std::uint32_t UseOf(std::uint64_t seq);

// The slot of stretch i's claim, and the value its `published` reaches with that claim.
sClaim* ClaimOf(std::uint64_t i, std::uint32_t* round) {
    *round = static_cast<std::uint32_t>(i / kClaimSlots + 1);
    return &claims[i % kClaimSlots];
}

// Which worker's which batch comes next in order after `worker`'s batch `seq` (the main
// thread's order, which the chain follows too): the first of stretch `stretch`, from the worker
// that claimed it, when `atStart`, else the same worker's next batch; false while that stretch
// is not claimed yet.
bool BatchInOrder(std::uint64_t stretch, bool atStart, int worker, std::uint64_t seq, int* w,
                  std::uint64_t* next) {
    *w = worker;
    *next = seq + 1;
    if (atStart) {
        std::uint32_t round = 0;
        const sClaim* claim = ClaimOf(stretch, &round);
        if (!ProgressReached(claim->published.value.load(), round)) {
            return false;
        }
        *w = claim->worker;
        *next = claim->seq;
    }
    return true;
}

// Whether the first batch of a stretch starts where the stretch before it ended: else the
// rest of the pair is read in step.
bool StartsAt(const sBatch* b, std::uint64_t high, std::uint64_t low) {
    return b->start != kCannotStart && b->startHigh == high && b->startLow == low;
}

// The chain over the batches read, in order, as far as they are read: each pulse's decision
// and ratio as the main thread's calibration will make them. The caller holds chainBusy.
void RunChain() {
    const float fixedRatio = runParams->KONSTANTA_NASOBENI;
    while (!chainEnded.load()) {
        int w = 0;
        std::uint64_t seq = 0;
        if (!BatchInOrder(chainStretch, chainAtStart, chainWorker, chainSeq, &w, &seq)) {
            return;
        }
        sBatch* b = BatchOf(w, seq);
        if (!ProgressReached(b->published.value.load(), UseOf(seq)) || !b->done.load()) {
            return;
        }
        if (b->firstOfStretch && b->start == kNoStretch) {
            ++chainStretch;
            chainAtStart = true;
            chainedBatches.fetch_add(1);
            continue;
        }
        if (b->firstOfStretch && !StartsAt(b, chainExpectHigh, chainExpectLow)) {
            chainEnded.store(true);  // the main thread reads on in step from here
            return;
        }
        for (int j = 0; j < b->count; ++j) {
            sStretchPulse* e = &b->pulses[j];
            if (calibrating) {
                e->chainAnalyse = BranchFusingForesee(&chainState, b->ratios + e->ratioFirst,
                                                      e->ratioCount, &e->chainRatio) != 0;
            } else {
                e->chainAnalyse = true;
                e->chainRatio = fixedRatio;
            }
            if (misforesee) {
                e->chainRatio = std::nextafter(e->chainRatio, 1e30f);
                e->chainAnalyse = j % 3 == 0 ? !e->chainAnalyse : e->chainAnalyse;
            }
        }
        // Read before the batch counts as passed: from then on the main thread may give it
        // back and its worker reuse it.
        const int end = b->end;
        const std::uint64_t endHigh = b->endHigh;
        const std::uint64_t endLow = b->endLow;
        b->chained.store(true);
        ProgressKick(&b->decided);  // its worker may wait for the main thread's decisions
        chainedBatches.fetch_add(1);
        chainWorker = w;
        chainSeq = seq;
        chainAtStart = false;
        if (end == kStretchEnd) {
            chainExpectHigh = endHigh;
            chainExpectLow = endLow;
            ++chainStretch;
            chainAtStart = true;
        } else if (end != kBatchFull) {
            chainEnded.store(true);
            return;
        }
    }
}

// A worker that has read a batch runs the chain on, unless another thread runs it: that one
// looks again once it is done, so no batch read is passed over.
void PushChain() {
    if (!chainOn) {
        return;
    }
    chainPoke.store(true);
    while (!chainBusy.exchange(true)) {
        chainPoke.store(false);
        RunChain();
        chainBusy.store(false);
        if (!chainPoke.load()) {
            return;
        }
    }
}

// The main thread, before it gives back the batch at place `index`: the chain passes it (every
// batch up to it is read). A chain that cannot pass it stops, so that it never reads the batch
// again.
void ChainPast(std::uint64_t index) {
    const auto passed = [index] { return chainEnded.load() || chainedBatches.load() > index; };
    while (chainOn && !passed()) {
        if (chainBusy.exchange(true)) {
            std::this_thread::yield();  // a worker runs the chain, and may take it past
            continue;
        }
        chainPoke.store(false);
        RunChain();
        if (!passed()) {
            chainEnded.store(true);
        }
        chainBusy.store(false);
        if (chainPoke.load()) {
            PushChain();  // a batch was read meanwhile
        }
    }
}

// ---- The worker's side.

// The first HIGH cut in stretch i's bytes; i 0 starts where reading in step stands.
bool HighCutOf(sStretchWorker* me, std::uint64_t i, std::uint64_t* high) {
    if (i == 0) {
        *high = highStart;
        return true;
    }
    const std::uint64_t from = i * stretchBytes;
    const std::uint64_t to = from + stretchBytes;
    if (to <= highStart || from >= highSize) {
        return false;
    }
    return KadmulFindHighCut(&me->reader, from > highStart ? from : highStart + 1, to, high) != 0;
}

// Where the stretch that starts in stretch i's bytes ends: the next stretch's cut.
std::uint64_t StopOf(sStretchWorker* me, std::uint64_t i) {
    for (std::uint64_t j = i + 1; j * stretchBytes < highSize; ++j) {
        std::uint64_t cut = 0;
        if (HighCutOf(me, j, &cut)) {
            return cut;
        }
    }
    return UINT64_MAX;
}

void AnalyseBatch(sStretchWorker* me, sBatch* b);

// The batch for the worker's next use, once the main thread has given it back; nullptr on a
// stop. The counters start again for the use.
sBatch* AcquireBatch(sStretchWorker* me, std::uint64_t seq) {
    const std::uint64_t k = static_cast<std::uint64_t>(kWorkerBatches);
    sBatch* b = &me->batches[seq % k];
    if (me->toAnalyse[seq % k]) {
        // Read ahead as far as the buffers go: the batch is analysed once it is needed again.
        me->toAnalyse[seq % k] = false;
        AnalyseBatch(me, b);
    }
    const std::uint32_t use = static_cast<std::uint32_t>(seq / k);
    if (!ProgressAwait(&b->released, use, &workersStop)) {
        return nullptr;
    }
    b->done.store(false);
    b->chained.store(false);
    ProgressSet(&b->parsed, 0);
    ProgressSet(&b->analysed, 0);
    b->count = 0;
    b->end = kBatchFull;
    b->messages.used = 0;
    return b;
}

// The use of a worker's batch that its seq-th batch is (1 for its first).
std::uint32_t UseOf(std::uint64_t seq) {
    return static_cast<std::uint32_t>(seq / static_cast<std::uint64_t>(kWorkerBatches) + 1);
}

void Publish(sBatch* b, std::uint64_t seq) {
    ProgressSet(&b->published, UseOf(seq));
}

void Close(sBatch* b, int count, int end) {
    b->count = count;
    b->end = end;
    b->done.store(true);
    ProgressSet(&b->parsed, static_cast<std::uint32_t>(count), true);
}

// The worker's other batch, when it waits for analysis and every pulse of it is decided (the
// chain has passed it, or the main thread has decided them all): analysed now, while its
// samples are more likely still in this core's cache, rather than when its buffers are needed
// again.
void AnalyseOtherIfDecided(sStretchWorker* me, const sBatch* reading) {
    const int other = reading == &me->batches[0] ? 1 : 0;
    sBatch* b = &me->batches[other];
    if (me->toAnalyse[other] &&
        (b->chained.load() || ProgressReached(b->decided.value.load(std::memory_order_acquire),
                                              static_cast<std::uint32_t>(b->count)))) {
        me->toAnalyse[other] = false;
        AnalyseBatch(me, b);
    }
}

// Keeps in `kept` the samples of the conditioned HIGH branch that fusing will read, at their
// places: none in mode L; in mode B with the saturated blocks marked, those of the blocks whose
// LOW samples lie above the fusing limit (the only ones fusing reads there); else all of them.
// False when none are kept.
bool KeepHigh(const tPulseRecord* p, float* kept) {
    const char mode = runParams->ZPRACOVAVANE_SOUBORY;
    if (mode == 'L' || p->delka <= 0) {
        return false;
    }
    const auto delka = static_cast<std::size_t>(p->delka);
    if (mode != 'B' || !p->saturationMarked) {
        std::memcpy(kept, p->CH1, sizeof(float) * delka);
        return true;
    }
    bool any = false;
    for (int w = 0; w < kUsableBlockWords; ++w) {
        for (std::uint64_t bits = p->saturatedBlocksCH2[w]; bits != 0; bits &= bits - 1) {
            const auto block = static_cast<std::size_t>(64 * w + std::countr_zero(bits));
            const std::size_t from = block * kUsableBlockPairs;
            if (from < delka) {
                const std::size_t to =
                    from + kUsableBlockPairs < delka ? from + kUsableBlockPairs : delka;
                std::memcpy(kept + from, p->CH1 + from, sizeof(float) * (to - from));
                any = true;
            }
        }
    }
    return any;
}

// Reads and conditions pulse pairs into the batch until it is full, the stretch ends at
// `stop`, or the input ends.
void ReadBatch(sStretchWorker* me, sBatch* b, std::uint64_t stop) {
    int n = 0;
    int ratiosUsed = 0;
    int end = kBatchFull;
    for (;;) {
        if (n == batchPulses || ratiosUsed + kKadmulBufferSamples > kBatchRatios) {
            break;
        }
        if (n % kLookEvery == kLookEvery - 1) {
            AnalyseOtherIfDecided(me, b);
        }
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        KadmulStretchOffsets(&me->reader, &high, &low);
        if (high >= stop) {
            end = kStretchEnd;
            b->endHigh = high;
            b->endLow = low;
            break;
        }
        if (workersStop.load(std::memory_order_relaxed)) {
            end = kInputEnd;
            break;
        }
        sStretchPulse* e = &b->pulses[n];
        tPulseRecord* p = &e->pulse;
        p->CH1 = me->high;
        p->CH2 = b->samples[n][1];
        KadmulCaptureMessages(&b->messages);
        const int read = KadmulStretchReadPair(&me->reader, p, &me->storedHigh, &e->storedLow);
        KadmulCaptureMessages(nullptr);
        if (read == 0) {
            end = kInputEnd;
            break;
        }
        // Messages of a pair that was read are printed before it is taken; the batch ends
        // with it, so that they are the batch's only ones.
        e->messagesFirst = b->messages.used != 0;
        p->hold = tPulseHold{static_cast<std::uint64_t>(n), 0, true};
        p->conditioned = stretchConditioning.removeBaseline;
        if (p->conditioned) {
            p->baselineBinCH1 = DynamZeroRemove(p->CH1, p->delka);
            if (stretchConditioning.correctHigh) {
                CorrectNonlinearity(p->CH1, p->delka);
            }
            p->baselineBinCH2 =
                stretchConditioning.markUsable || stretchConditioning.markSaturated
                    ? BranchFusingRemoveBaselineAndMark(p->CH2, p->delka, e->storedLow,
                                                        p->usableBlocksCH2, p->saturatedBlocksCH2)
                    : DynamZeroRemove(p->CH2, p->delka);
        }
        p->usableMarked = p->conditioned && stretchConditioning.markUsable;
        p->saturationMarked = p->conditioned && stretchConditioning.markSaturated;
        e->ratioFirst = ratiosUsed;
        e->ratioCount = 0;
        if (calibrating && p->conditioned) {
            e->ratioCount =
                BranchFusingUsableRatios(p->CH1, p->delka, p->CH2, b->ratios + ratiosUsed,
                                         p->usableMarked ? p->usableBlocksCH2 : nullptr);
            ratiosUsed += e->ratioCount;
        }
        p->CH1 = KeepHigh(p, b->samples[n][0]) ? b->samples[n][0] : nullptr;
        ++n;
        if (n % kPublishEvery == 0) {
            ProgressSet(&b->parsed, static_cast<std::uint32_t>(n));
        }
        if (e->messagesFirst) {
            break;
        }
    }
    Close(b, n, end);
}

tAnalysisInput InputOf(const sStretchPulse* e, float pomerZesileni) {
    const tPulseRecord* p = &e->pulse;
    return tAnalysisInput{p->CH1, p->CH2, p->delka, pomerZesileni,
                          p->saturationMarked ? p->saturatedBlocksCH2 : nullptr};
}

// Where pulse j of the batch is fused: in the batch with the export (it is written when the
// pulse is counted), else into the analysing thread's own buffer.
float* FusedOf(sBatch* b, int j, float* own) {
    return runParams->HRANICE_UKLADANI_PULZU != 0 ? b->fused[j] : own;
}

// Takes for the pulse the decision foreseen by the chain, or else the main thread's.
void TakeDecision(sStretchPulse* e, bool chained) {
    e->usedAnalyse = chained ? e->chainAnalyse : e->analyse;
    e->usedRatio = chained ? e->chainRatio : e->pomerZesileni;
}

// Analyses the batch's pulses as they are decided, two side by side where it can: all of them
// once the chain has foreseen their decisions, else as the main thread decides them.
void AnalyseBatch(sStretchWorker* me, sBatch* b) {
    const int n = b->count;
    int j = 0;
    while (j < n) {
        // Woken once the whole batch is decided (or when the main thread waits for these, or
        // the chain has passed the batch): the main thread decides a batch's pulses in a row,
        // and each wake-up costs it.
        const std::uint32_t goal = static_cast<std::uint32_t>(j + 1);
        const auto until = static_cast<std::uint32_t>(n);
        bool chained = b->chained.load();
        while (!chained && !ProgressReached(b->decided.value.load(), goal)) {
            if (workersStop.load()) {
                return;
            }
            ProgressAwait(&b->decided, goal, until);
            chained = b->chained.load();
        }
        const int decided = chained ? n : static_cast<int>(b->decided.value.load());
        while (j < decided) {
            sStretchPulse* e = &b->pulses[j];
            sStretchPulse* f = j + 1 < decided ? &b->pulses[j + 1] : nullptr;
            TakeDecision(e, chained);
            if (f != nullptr) {
                TakeDecision(f, chained);
            }
            if (!e->usedAnalyse) {
                ++j;
            } else if (f != nullptr && f->usedAnalyse) {
                e->found.CHslouceny = FusedOf(b, j, me->fused[0]);
                f->found.CHslouceny = FusedOf(b, j + 1, me->fused[1]);
                const tAnalysisInput inE = InputOf(e, e->usedRatio);
                const tAnalysisInput inF = InputOf(f, f->usedRatio);
                AnalysePulseTwo(runParams, &inE, &inF, &e->found, &f->found);
                PrepareCounts(runParams, &e->pulse, &e->found, runCounts);
                PrepareCounts(runParams, &f->pulse, &f->found, runCounts);
                j += 2;
            } else {
                e->found.CHslouceny = FusedOf(b, j, me->fused[0]);
                const tAnalysisInput in = InputOf(e, e->usedRatio);
                AnalysePulse(runParams, &in, &e->found);
                PrepareCounts(runParams, &e->pulse, &e->found, runCounts);
                ++j;
            }
            if (j % kPublishEvery < 2 || j == decided) {
                ProgressSet(&b->analysed, static_cast<std::uint32_t>(j));
            }
            // The main thread can count the batch once it has decided it too.
            if (j == n && ProgressReached(b->decided.value.load(), static_cast<std::uint32_t>(n))) {
                if (tProgress* waiting = mainWaitsOn.load()) {
                    ProgressKick(waiting);
                }
            }
        }
    }
}

// Gives back the pages of the files that every stretch before the main thread's has read,
// unless another worker is doing so.
void GiveBackPages() {
    const std::uint64_t high = releaseHighTo.load();
    if (high == releaseHighDone.load(std::memory_order_relaxed) || !releasing.try_lock()) {
        return;
    }
    const std::uint64_t low = releaseLowTo.load();
    if (high > releaseHighDone.load(std::memory_order_relaxed)) {
        KadmulPairRelease(high, low);
        releaseHighDone.store(high, std::memory_order_relaxed);
    }
    releasing.unlock();
}

// The batches read and not analysed, oldest first.
void AnalyseLeft(sStretchWorker* me, std::uint64_t seq) {
    const std::uint64_t n = static_cast<std::uint64_t>(kWorkerBatches);
    for (std::uint64_t k = seq; k < seq + n; ++k) {
        if (me->toAnalyse[k % n]) {
            me->toAnalyse[k % n] = false;
            AnalyseBatch(me, &me->batches[k % n]);
        }
    }
}

// A worker claims the next stretch whenever one of its batches is free and reads it in batches,
// as far ahead as its batches go, and analyses a batch once the main thread has decided its
// pulses.
void StretchWorker(int w) {
    qel_superposition_init();
    sStretchWorker* me = stretchWorkers[w];
    if (!workerBuilt[w]) {
        new (me) sStretchWorker;
        workerBuilt[w] = true;
    }
    for (sBatch& b : me->batches) {
        ProgressSet(&b.published, 0);
        ProgressSet(&b.decided, 0);
        ProgressSet(&b.released, 0);
    }
    KadmulStretchAttach(&me->reader);
    workersReady.fetch_add(1);
    me->toAnalyse[0] = me->toAnalyse[1] = false;
    me->storedHigh = 0;
    me->anchorHigh = highStart;
    me->anchorLow = lowStart;
    const double lowPerHigh = static_cast<double>(lowSize - lowStart) /
                              static_cast<double>(highSize > highStart ? highSize - highStart : 1);
    std::uint64_t seq = 0;
    for (;;) {
        sBatch* b = AcquireBatch(me, seq);
        if (b == nullptr) {
            return;
        }
        const std::uint64_t i = nextToClaim.fetch_add(1);
        if (i > 0 && i * stretchBytes >= highSize) {
            break;  // no such stretch: the one before reads to the end
        }
        sClaim* claim = &claims[i % kClaimSlots];
        claim->worker = w;
        claim->seq = seq;
        b->stretch = i;
        b->firstOfStretch = true;
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        int noStart = -1;
        if (!HighCutOf(me, i, &high)) {
            noStart = kNoStretch;
        } else if (i == 0) {
            low = lowStart;
        } else {
            // The LOW cut near where the HIGH one lies in proportion, from the nearest place
            // known to hold.
            const std::uint64_t ahead = high > me->anchorHigh ? high - me->anchorHigh : 0;
            const double further = static_cast<double>(ahead) * lowPerHigh;
            const std::uint64_t estimate =
                me->anchorLow < lowSize && further < static_cast<double>(lowSize - me->anchorLow)
                    ? me->anchorLow + static_cast<std::uint64_t>(further)
                    : lowSize;
            if (KadmulFindLowCut(&me->reader, high, estimate, lowStart, &low) == 0) {
                noStart = kCannotStart;
            }
        }
        b->startHigh = high;
        b->startLow = low;
        b->start = noStart >= 0 ? noStart : kBatchFull;
        Publish(b, seq);
        ProgressSet(&claim->published, static_cast<std::uint32_t>(i / kClaimSlots + 1));
        if (noStart >= 0) {
            Close(b, 0, noStart);
            PushChain();  // the chain may wait for this batch to pass it
            ++seq;
            if (noStart == kCannotStart) {
                break;  // the rest is read in step
            }
            continue;
        }
        GiveBackPages();
        const std::uint64_t stop = StopOf(me, i);
        KadmulStretchOpen(&me->reader, high, low);
        int end = kBatchFull;
        for (;;) {
            ReadBatch(me, b, stop);
            end = b->end;
            // Analysed at once, in this core's cache, where the chain has reached it.
            PushChain();
            if (b->chained.load()) {
                AnalyseBatch(me, b);
            } else {
                me->toAnalyse[seq % static_cast<std::uint64_t>(kWorkerBatches)] = true;
            }
            ++seq;
            if (end != kBatchFull) {
                break;
            }
            b = AcquireBatch(me, seq);
            if (b == nullptr) {
                return;
            }
            b->stretch = i;
            b->firstOfStretch = false;
            b->start = kBatchFull;
            Publish(b, seq);
        }
        if (end == kInputEnd) {
            break;
        }
        me->anchorHigh = b->endHigh;
        me->anchorLow = b->endLow;
    }
    AnalyseLeft(me, seq);
}

// ---- The main thread's side.

// Gives the oldest pending batch back to its worker.
void ReleaseOldest() {
    ChainPast(pendingIndex[pendingFirst]);
    sBatch* b = PendingAt(0);
    ProgressSet(&b->decided, 0);
    ProgressSet(&b->released, b->released.value.load() + 1);
    decidedOf[pendingFirst] = 0;
    pendingFirst = (pendingFirst + 1) % kPendingBatches;
    --pendingCount;
    counted = 0;
}

// Counts the decided pulses of the pending batches in order: those analysed, or all when
// `all`; gives back the batches counted through.
void CountStretches(bool all) {
    while (pendingCount > 0) {
        sBatch* b = PendingAt(0);
        const int decided = decidedOf[pendingFirst];
        while (counted < decided) {
            const std::uint32_t goal = static_cast<std::uint32_t>(counted + 1);
            if (!ProgressReached(b->analysed.value.load(), goal)) {
                if (!all) {
                    return;
                }
                // The worker may sleep until more are decided: it is woken for these.
                ProgressSet(&b->decided, static_cast<std::uint32_t>(decided), true);
                while (!ProgressReached(b->analysed.value.load(), goal)) {
                    ProgressAwait(&b->analysed, goal, static_cast<std::uint32_t>(decided));
                }
            }
            // Analysed pulses are counted from the first on: at most `analysed` of them.
            const int ready = static_cast<int>(b->analysed.value.load());
            const int countable = ready < decided ? ready : decided;
            // The cells of the pulses a few ahead are loaded while these are counted.
            for (int k = counted + 1; k < counted + kPrefetchAhead && k < countable; ++k) {
                if (b->pulses[k].analyse) {
                    PrefetchCounts(runParams, &b->pulses[k].pulse, &b->pulses[k].found, runCounts);
                }
            }
            while (counted < countable) {
                const int ahead = counted + kPrefetchAhead;
                if (ahead < countable && b->pulses[ahead].analyse) {
                    PrefetchCounts(runParams, &b->pulses[ahead].pulse, &b->pulses[ahead].found,
                                   runCounts);
                }
                sStretchPulse* e = &b->pulses[counted];
                if (e->analyse != e->usedAnalyse ||
                    (e->analyse && std::bit_cast<std::uint32_t>(e->pomerZesileni) !=
                                       std::bit_cast<std::uint32_t>(e->usedRatio))) {
                    // The analysis took another decision than the calibration's (a ratio that
                    // is not a number may differ in its payload): analysed again here.
                    if (e->analyse) {
                        e->found.CHslouceny = FusedOf(b, counted, mainFused[0]);
                        const tAnalysisInput in = InputOf(e, e->pomerZesileni);
                        AnalysePulse(runParams, &in, &e->found);
                    }
                }
                if (e->analyse) {
                    CountPulse(runParams, &e->pulse, &e->found, runCounts);
                }
                ++counted;
            }
        }
        // Counted through only once the batch is complete, every pulse of it decided, and the
        // main thread done with it.
        if (b == current || counted < decided) {
            return;
        }
        while (!b->done.load()) {
            if (!all) {
                return;
            }
            const std::uint32_t seen = b->parsed.value.load();
            ProgressAwait(&b->parsed, seen + 1, seen + 1);
        }
        if (counted < b->count) {
            return;
        }
        ReleaseOldest();
    }
}

// The stretches end here: every pulse decided is counted, the workers end, and the pair goes
// on read in step from where the last stretch that held ended (unless the input ended).
void StopStretches() {
    CountStretches(true);
    workersStop.store(true);
    // Every worker has set up its record before the main thread touches it.
    while (workersReady.load() < stretchCount) {
        std::this_thread::yield();
    }
    for (int w = 0; w < stretchCount; ++w) {
        for (sBatch& b : stretchWorkers[w]->batches) {
            ProgressSet(&b.decided, b.decided.value.load(), true);
            ProgressSet(&b.released, b.released.value.load(), true);
        }
    }
    for (int w = 0; w < stretchCount; ++w) {
        if (stretchThreads[w].joinable()) {
            stretchThreads[w].join();
        }
        KadmulStretchClose(&stretchWorkers[w]->reader);
    }
    KadmulPairUnmapWhole();
    stretchCount = 0;
    stretching = false;
    pendingCount = 0;
    current = nullptr;
}

// The rest of the pair is read in step from where the last stretch that held ended.
void HandOverToReadingInStep() {
    StopStretches();
    KadmulSeekPair(expectHigh, expectLow);
    StartAnalysis(runParams, runCounts, 0, giveBackPulse);
}

sBatch* BatchOf(int worker, std::uint64_t seq) {
    return &stretchWorkers[worker]->batches[seq % static_cast<std::uint64_t>(kWorkerBatches)];
}

// Which worker's which batch the main thread takes next (BatchInOrder).
bool NextBatchAt(int* w, std::uint64_t* seq) {
    return BatchInOrder(nextStretch, atStretchStart, readingWorker, readingSeq, w, seq);
}

// Whether the next batch in order is published (without waiting).
bool NextBatchPublished() {
    int w = 0;
    std::uint64_t seq = 0;
    return NextBatchAt(&w, &seq) &&
           ProgressReached(BatchOf(w, seq)->published.value.load(), UseOf(seq));
}

// Whether CountStretches would count a pulse of the oldest pending batch now.
bool OldestCountable() {
    if (pendingCount == 0) {
        return false;
    }
    const sBatch* b = PendingAt(0);
    return b != current && counted < decidedOf[pendingFirst] &&
           ProgressReached(b->analysed.value.load(), static_cast<std::uint32_t>(counted + 1));
}

// Whether the batch's pulse goal - 1 can be taken, or the batch is done (every pulse of it read:
// its count, as `parsed` is published only for runs of pulses).
bool PulseReady(const sBatch* b, std::uint32_t goal) {
    return b->done.load() || ProgressReached(b->parsed.value.load(), goal);
}

// Takes the next batch in order (NextBatchAt) as the current one; false on a stop.
bool TakeBatch() {
    if (atStretchStart) {
        std::uint32_t round = 0;
        sClaim* claim = ClaimOf(nextStretch, &round);
        if (!ProgressAwait(&claim->published, round, &waitStop)) {
            return false;
        }
    }
    int w = 0;
    std::uint64_t seq = 0;
    NextBatchAt(&w, &seq);
    sBatch* b = BatchOf(w, seq);
    if (!ProgressAwait(&b->published, UseOf(seq), &waitStop)) {
        return false;
    }
    readingWorker = w;
    readingSeq = seq;
    atStretchStart = false;
    current = b;
    taken = 0;
    const int k = (pendingFirst + pendingCount) % kPendingBatches;
    pending[k] = b;
    decidedOf[k] = 0;
    pendingIndex[k] = takenBatches++;
    ++pendingCount;
    return true;
}

}  // namespace

namespace {

// A whole number from 1 on in the test setting `name`, else `otherwise`.
std::uint64_t TestSetting(const char* name, std::uint64_t otherwise) {
    const char* env = std::getenv(name);
    if (env != nullptr && *env >= '1' && *env <= '9') {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        if (*end == '\0' && v >= 1) {
            return v;
        }
    }
    return otherwise;
}

}  // namespace

std::uint64_t StretchBytes() {
    return TestSetting("ORVELIS_TEST_STRETCH_BYTES", kDefaultStretchBytes);
}

void StartAnalysis(const ParamsStruct* params, const tPulseCounts* counts, int wanted,
                   tGiveBackPulse giveBack) {
    runParams = params;
    runCounts = counts;
    giveBackPulse = giveBack;
    OrderedWorkInit(&analysis, kJobs, kWorkerBatch);
    analysisStarted = true;
    // With fewer workers than wanted the ones started carry the analysis.
    workerCount = 0;
    for (int k = 0; k < wanted && k < kMaxAnalysisWorkers; ++k) {
        if (!StartThreadWithoutSigint(&workers[k], AnalysisWorker)) {
            break;
        }
        workerCount = k + 1;
    }
}

int StartStretches(const ParamsStruct* params, const tPulseCounts* counts, int wanted,
                   tPulseConditioning conditioning, tGiveBackPulse giveBack) {
    runParams = params;
    runCounts = counts;
    giveBackPulse = giveBack;
    if (wanted < 1 || !KadmulPairCanBeCut()) {
        return 0;
    }
    if (wanted > kMaxStretchWorkers) {
        wanted = kMaxStretchWorkers;
    }
    stretchBytes = StretchBytes();
    releaseBytes = TestSetting("ORVELIS_TEST_RELEASE_BYTES", kReleaseBytes);
    misforesee = TestSetting("ORVELIS_TEST_MISFORESEE", 0) != 0;
    if (const char* env = std::getenv("ORVELIS_TEST_BATCH_PULSES")) {
        const int v = std::atoi(env);
        batchPulses = v >= 1 && v <= kBatchPulses ? v : kBatchPulses;
    }
    stretchConditioning = conditioning;
    calibrating = conditioning.removeBaseline && params->KONSTANTA_NASOBENI == 0.0f;
    KadmulPairOffsets(&highStart, &lowStart);
    KadmulPairSizes(&highSize, &lowSize);
    expectHigh = highStart;
    expectLow = lowStart;
    chainOn = conditioning.removeBaseline;
    chainState = BranchFusingForesight();
    chainStretch = 0;
    chainAtStart = true;
    chainExpectHigh = highStart;
    chainExpectLow = lowStart;
    chainEnded.store(false);
    chainBusy.store(false);
    chainPoke.store(false);
    chainedBatches.store(0);
    takenBatches = 0;
    releasedHigh = 0;
    releaseHighTo.store(0);
    releaseLowTo.store(0);
    releaseHighDone.store(0);
    if (KadmulPairMapWhole() == 0) {
        return 0;
    }
    int ready = 0;
    while (ready < wanted) {
        if (stretchWorkers[ready] == nullptr) {
            void* memory = mmap(nullptr, sizeof(sStretchWorker), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (memory == MAP_FAILED) {
                break;
            }
            // Built by its worker, in parallel with the others (its pages faulted in there).
            stretchWorkers[ready] = static_cast<sStretchWorker*>(memory);
        }
        ++ready;
    }
    if (ready == 0) {
        KadmulPairUnmapWhole();
        return 0;  // streamed instead
    }
    workersStop.store(false);
    waitStop.store(false);
    workersReady.store(0);
    for (sClaim& c : claims) {
        ProgressSet(&c.published, 0);
    }
    nextToClaim.store(0);
    nextStretch = 0;
    atStretchStart = true;
    readingWorker = 0;
    readingSeq = 0;
    current = nullptr;
    pendingFirst = 0;
    pendingCount = 0;
    counted = 0;
    inputEnded = false;
    int started = 0;
    while (started < ready &&
           StartThreadWithoutSigint(&stretchThreads[started], StretchWorker, started)) {
        ++started;
    }
    // Stretches go to the workers that run: fewer than wanted read them all.
    if (started == 0) {
        KadmulPairUnmapWhole();
        return 0;
    }
    stretchCount = started;
    stretching = true;
    return 1;
}

bool ReadingStretches() {
    return stretching;
}

int StretchNextPulse(tPulseRecord* p) {
    for (;;) {
        if (inputEnded) {
            return 0;
        }
        if (current == nullptr) {
            // Before a wait the workers get back every batch counted through: a worker may
            // wait for one before it reads the batch waited for.
            if (!NextBatchPublished()) {
                CountStretches(true);
            }
            if (!TakeBatch()) {
                return 0;
            }
            if (current->firstOfStretch) {
                // A stretch holds only where the one before ended; one without pulses of its
                // own is passed over.
                if (current->start == kNoStretch) {
                    ++nextStretch;
                    atStretchStart = true;
                    current = nullptr;
                    continue;
                }
                if (!StartsAt(current, expectHigh, expectLow)) {
                    HandOverToReadingInStep();
                    p->ratiosGiven = false;
                    return NactiPulzKadmulAhead(p);
                }
            }
        }
        sBatch* b = current;
        const std::uint32_t goal = static_cast<std::uint32_t>(taken + 1);
        while (!PulseReady(b, goal)) {
            if (waitStop.load()) {
                return 0;
            }
            // What is analysed meanwhile is counted, and the batches counted through go back
            // to their workers, before and during the wait: a worker may wait for one of them,
            // and one that finishes analysing a batch kicks the main thread awake.
            CountStretches(false);
            if (PulseReady(b, goal)) {
                break;
            }
            mainWaitsOn.store(&b->parsed);
            if (!OldestCountable()) {
                // Woken for a run of pulses rather than for each (the batch's end wakes anyway).
                ProgressAwait(&b->parsed, goal, goal + kWakeEvery - 1);
            }
            mainWaitsOn.store(nullptr);
        }
        if (b->done.load() ? taken < b->count : true) {
            const sStretchPulse* e = &b->pulses[taken];
            if (e->messagesFirst) {
                KadmulPrintMessages(&b->messages);
            }
            *p = e->pulse;
            p->hold.second = reinterpret_cast<std::uintptr_t>(b);
            p->ratiosGiven = calibrating;
            p->calibrationRatios = b->ratios + e->ratioFirst;
            p->calibrationRatioCount = e->ratioCount;
            ++taken;
            return 1;
        }
        // The batch is done and every pulse of it taken.
        current = nullptr;
        if (b->end == kBatchFull) {
            continue;  // the same worker's next batch goes on with the stretch
        }
        if (b->end == kStretchEnd) {
            expectHigh = b->endHigh;
            expectLow = b->endLow;
            ++nextStretch;
            atStretchStart = true;
            if (expectHigh - releasedHigh >= releaseBytes) {
                // The stretches before this one are read: their pages need not stay resident.
                // A worker gives them back (the main thread, which every pulse passes, has
                // other things to do); the low offset first, so that a worker that sees the
                // high one sees it too.
                releaseLowTo.store(expectLow);
                releaseHighTo.store(expectHigh);
                releasedHigh = expectHigh;
            }
            continue;
        }
        // The input ended here, as reading in step would have ended it.
        KadmulPrintMessages(&b->messages);
        inputEnded = true;
        return 0;
    }
}

namespace {

// The decision on a pulse taken from the stretches, handed back to its worker.
void Decide(const tPulseRecord* p, bool analyse, float pomerZesileni) {
    sBatch* b = reinterpret_cast<sBatch*>(static_cast<std::uintptr_t>(p->hold.second));
    const int j = static_cast<int>(p->hold.first);
    sStretchPulse* e = &b->pulses[j];
    e->pulse.number = p->number;  // set by the pipeline when it took the pulse
    e->analyse = analyse;
    e->pomerZesileni = pomerZesileni;
    // The pending batch is the last one taken: decisions come in the order of the pulses.
    const int k = (pendingFirst + pendingCount - 1) % kPendingBatches;
    decidedOf[k] = j + 1;
    const bool last = b->done.load() && j + 1 == b->count;
    // Published for a run of pulses (a counter written for every pulse would move its cache
    // line to the main thread and back each time), and always for the batch's last pulse: a
    // worker waits only for a whole batch, and the main thread publishes what it decided before
    // it waits for a worker's analysis.
    if (last || (j + 1) % kPublishEvery == 0) {
        ProgressSet(&b->decided, static_cast<std::uint32_t>(j + 1), last);
    }
}

}  // namespace

void HandOverForAnalysis(const tPulseRecord* p, float pomerZesileni) {
    if (!stretching) {
        HandOverStreamed(p, pomerZesileni);
        return;
    }
    Decide(p, true, pomerZesileni);
    CountStretches(false);
}

void SkipPulse(const tPulseRecord* p) {
    if (!stretching) {
        giveBackPulse(p);
        return;
    }
    Decide(p, false, 0.0f);
}

void CountAnalysed(bool all) {
    if (stretching) {
        CountStretches(all);
    } else {
        CountStreamed(all);
    }
}

void StopAnalysis() {
    if (stretching) {
        StopStretches();
    }
    StopStreamed();
}

void StretchStopWaiting() {
    waitStop.store(true);
}
