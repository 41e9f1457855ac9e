#include "loadKadmul/readAhead.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dynamZero/dynamZero.h"
#include "function/correction.h"
#include "loadKadmul/messages.h"
#include "loadKadmul/records.h"
#include "platform/memory.h"
#include "platform/progress.h"
#include "platform/threads.h"

namespace {

constexpr std::uint32_t kAheadBatch = 15;  // more records a sleeping pairing waits for

struct sAheadRecord {
    alignas(64) float samples[kKadmulBufferSamples];
    // What the pairing reads of a record, on one cache line.
    int result = 0;       // what LoadDataKadmul returned for it
    int baselineBin = 0;  // of a conditioned pulse record
    sKadmulRecordFields fields;
    tKadmulMessages messages;
    int stored = 0;      // samples the record wrote (the buffer holds 0.0 past them)
    tProgress released;  // uses of this buffer given back
};

struct sAheadRing {
    tKadmulInput* in = nullptr;
    bool removeBaseline = false;  // the conditioning asked for
    bool correct = false;
    alignas(64) float parsed[kKadmulBufferSamples];  // the record being read
    int parsedStored = 0;                            // samples the last one wrote there
    sAheadRecord records[kKadmulAheadRecords];
    tProgress published;            // records read
    std::atomic<bool> stop{false};  // the reader thread is to end
    std::uint64_t taken = 0;        // records the pairing has taken
};

// Copies n samples to an aligned ring buffer with stores that bypass the cache.
void StreamCopy(float* to, const float* from, int n) {
#if defined(__SSE2__)
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_stream_ps(to + i, _mm_load_ps(from + i));
    }
    for (; i < n; ++i) {
        to[i] = from[i];
    }
    _mm_sfence();
#else
    std::memcpy(to, from, sizeof(float) * static_cast<std::size_t>(n));
#endif
}

// Mapped once (KadmulAllocateReadAhead), about 18 MiB each. A ring is an aggregate whose
// members all start as zero bytes, so the mapping's zeros are its initial state and no page of
// it is touched before a record lands there: only the buffers a run uses are resident.
sAheadRing* aheadHigh = nullptr;
sAheadRing* aheadLow = nullptr;
std::thread readerThreads[2];  // HIGH (or both inputs) and LOW
bool aheadRunning = false;
int stopPipe[2] = {-1, -1};
std::atomic<bool> takeStop{false};  // the pairing is to stop waiting
// Counts the starts of reading ahead; the readers of a start wait for it (all with one goal).
tProgress aheadGo;

// Reads record *n of the ring's input into its buffer once that is free. False when there is
// nothing more to read: the input ended with this record, or the reader is to stop.
bool ReadOneAhead(sAheadRing* ring, std::uint64_t* next) {
    const std::uint64_t n = *next;
    if (ring->stop.load()) {
        return false;
    }
    sAheadRecord* r = &ring->records[n % kKadmulAheadRecords];
    const std::uint32_t goal = static_cast<std::uint32_t>(n / kKadmulAheadRecords);
    if (!ProgressReached(r->released.value.load(std::memory_order_acquire), goal)) {
        // The ring is full: sleep until a quarter of it is free rather than wake for every
        // record given back.
        const std::uint64_t quarter = n - kKadmulAheadRecords * 3 / 4;
        ProgressAwait(&ring->records[quarter % kKadmulAheadRecords].released,
                      static_cast<std::uint32_t>(quarter / kKadmulAheadRecords + 1), &ring->stop);
        ProgressAwait(&r->released, goal, &ring->stop);
    }
    if (ring->stop.load()) {
        return false;
    }
    r->messages.used = 0;
    KadmulCaptureMessages(&r->messages);
    sKadmulRecordFields fields;
    int stored = 0;
    // The record is read into the reader's own buffer, which stays in its cache, then
    // streamed into the ring buffer past the cache: another core reads it next, so its lines
    // need not be fetched here first.
    float* parsed = ring->parsed;
    r->result = KadmulLoadRecord(ring->in, parsed, &fields, &stored);
    KadmulCaptureMessages(nullptr);
    KadmulClearPastRecord(parsed, stored, &ring->parsedStored);
    // Conditioned here while the samples are in this core's cache, within the samples stored
    // (a pulse record's length).
    if (ring->removeBaseline && r->result != 0 && fields.typ == kKadmulPulse) {
        r->baselineBin = DynamZeroRemove(parsed, fields.delka);
        if (ring->correct) {
            CorrectNonlinearity(parsed, fields.delka);
        }
    }
    StreamCopy(r->samples, parsed, stored);
    r->fields = fields;
    KadmulClearPastRecord(r->samples, stored, &r->stored);
    *next = n + 1;
    ProgressSet(&ring->published, static_cast<std::uint32_t>(n + 1), r->result == 0);
    // The input ends with a record that failed, as it would when read in step.
    return r->result != 0;
}

// A reader thread of one input, from the go-ahead of its start on.
void ReadAhead(sAheadRing* ring, std::uint32_t start) {
    ProgressAwait(&aheadGo, start);
    std::uint64_t n = 0;
    while (ReadOneAhead(ring, &n)) {
    }
}

// One reader thread for both inputs, a record of each in turn. The pairing takes one of each
// per step too, so when one ring is full the other has a record to take: neither waits for
// the other.
void ReadAheadBoth(std::uint32_t start) {
    ProgressAwait(&aheadGo, start);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool highOn = true;
    bool lowOn = true;
    while (highOn || lowOn) {
        if (highOn) {
            highOn = ReadOneAhead(aheadHigh, &high);
        }
        if (lowOn) {
            lowOn = ReadOneAhead(aheadLow, &low);
        }
    }
}

void GiveBack(sAheadRing* ring, std::uint64_t record) {
    tProgress* released = &ring->records[record % kKadmulAheadRecords].released;
    ProgressSet(released, static_cast<std::uint32_t>(record / kKadmulAheadRecords + 1));
}

// Takes the next record of the ring into r, keeping the fields the record did not set.
int TakeRecord(sAheadRing* ring, sKadmulRecordFields* r) {
    const std::uint32_t goal = static_cast<std::uint32_t>(ring->taken + 1);
    // From a file that never stalls, sleep until a batch of records is there rather than wake
    // for every record.
    const std::uint32_t until = goal + (ring->in->mapped ? kAheadBatch : 0);
    while (!ProgressReached(ring->published.value.load(), goal)) {
        if (takeStop.load()) {
            return 0;
        }
        ProgressAwait(&ring->published, goal, until);
    }
    sAheadRecord* record = &ring->records[ring->taken % kKadmulAheadRecords];
    ++ring->taken;
    KadmulPrintMessages(&record->messages);
    if (record->result == 0) {
        return 0;
    }
    const sKadmulRecordFields& f = record->fields;
    r->typ = f.typ;
    if (f.typ == kKadmulLoss) {
        r->cas_lost = f.cas_lost;
        r->cas_begin = f.cas_begin;
        r->cas_end = f.cas_end;
        r->lost_impulses = f.lost_impulses;
    } else {
        r->cas_begin = f.cas_begin;
        r->delka = f.delka;
    }
    return 1;
}

// Buffers of the ring that have held a record since the start: the others were never touched
// (their pages were never even mapped) and need no clearing or waking.
std::uint32_t RecordsInUse(const sAheadRing* ring) {
    const std::uint32_t published = ring->published.value.load();
    return published < kKadmulAheadRecords ? published + 1 : kKadmulAheadRecords;
}

// Wakes a reader told to stop wherever it waits for a buffer: it waits only on buffers in use.
void WakeReader(sAheadRing* ring) {
    for (std::uint32_t i = 0; i < RecordsInUse(ring); ++i) {
        tProgress* released = &ring->records[i].released;
        ProgressSet(released, released->value.load() + 1, true);
    }
}

}  // namespace

int KadmulAllocateReadAhead() {
    if (aheadHigh != nullptr) {
        return 1;
    }
    void* high = AllocateRunBuffer("read-ahead ring of the HIGH file", sizeof(sAheadRing));
    void* low = high == nullptr
                    ? nullptr
                    : AllocateRunBuffer("read-ahead ring of the LOW file", sizeof(sAheadRing));
    if (low == nullptr) {
        return 0;  // what was mapped stays until the process ends
    }
    aheadHigh = static_cast<sAheadRing*>(high);
    aheadLow = static_cast<sAheadRing*>(low);
    return 1;
}

int KadmulStartReadAhead(tKadmulInput* high, tKadmulInput* low, int threads,
                         tPulseConditioning conditioning) {
    if (aheadRunning) {
        return 1;
    }
    if (threads == 0 || KadmulAllocateReadAhead() == 0 || pipe(stopPipe) != 0) {
        return 0;
    }
    aheadHigh->in = high;
    aheadLow->in = low;
    aheadHigh->removeBaseline = aheadLow->removeBaseline = conditioning.removeBaseline;
    aheadHigh->correct = conditioning.removeBaseline && conditioning.correctHigh;
    aheadLow->correct = false;
    takeStop.store(false);
    for (sAheadRing* ring : {aheadHigh, aheadLow}) {
        // Counting starts again with the files just opened; the buffers keep their zeros.
        ring->stop.store(false);
        ring->taken = 0;
        for (std::uint32_t i = 0; i < RecordsInUse(ring); ++i) {
            ring->records[i].released.value.store(0);
        }
        ring->published.value.store(0);
        ring->in->stopFd = ring->in->mapped ? -1 : stopPipe[0];
    }
    // The readers begin once all of them run: when one cannot be started, the others end
    // without having read anything, and reading goes on in step from where the files are.
    const std::uint32_t start = aheadGo.value.load() + 1;
    if (threads == 1) {
        aheadRunning = StartThreadWithoutSigint(&readerThreads[0], ReadAheadBoth, start);
    } else {
        aheadRunning = StartThreadWithoutSigint(&readerThreads[0], ReadAhead, aheadHigh, start) &&
                       StartThreadWithoutSigint(&readerThreads[1], ReadAhead, aheadLow, start);
    }
    if (!aheadRunning) {
        aheadHigh->stop.store(true);
        aheadLow->stop.store(true);
    }
    ProgressSet(&aheadGo, start, true);
    if (!aheadRunning) {
        for (std::thread& thread : readerThreads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        high->stopFd = low->stopFd = -1;
        close(stopPipe[0]);
        close(stopPipe[1]);
        stopPipe[0] = stopPipe[1] = -1;
    }
    return aheadRunning ? 1 : 0;
}

bool KadmulReadingAhead() {
    return aheadRunning;
}

int KadmulTakeAheadPair(tPulseRecord* pulse) {
    std::uint64_t last[2] = {0, 0};
    bool holding[2] = {false, false};
    auto next = [&](int file, sKadmulRecordFields* r) {
        sAheadRing* ring = file == 0 ? aheadHigh : aheadLow;
        // Another step: the previous one was a loss, and its records are done with.
        if (holding[file]) {
            GiveBack(ring, last[file]);
        }
        last[file] = ring->taken;
        holding[file] = true;
        return TakeRecord(ring, r);
    };
    const int result =
        KadmulPairRecords(next, &pulse->delka, &pulse->casImpulzu_ns, &pulse->pulzKompletni,
                          &pulse->vypadek_ns, &pulse->vypadek_pulzy);
    if (result == 0) {
        return 0;
    }
    pulse->CH1 = aheadHigh->records[last[0] % kKadmulAheadRecords].samples;
    pulse->CH2 = aheadLow->records[last[1] % kKadmulAheadRecords].samples;
    pulse->hold.first = last[0];
    pulse->hold.second = last[1];
    pulse->hold.held = true;
    pulse->conditioned = aheadHigh->removeBaseline;
    pulse->baselineBinCH1 = aheadHigh->records[last[0] % kKadmulAheadRecords].baselineBin;
    pulse->baselineBinCH2 = aheadLow->records[last[1] % kKadmulAheadRecords].baselineBin;
    return 1;
}

void KadmulGiveBackPair(const tPulseHold* hold) {
    if (hold->held) {
        GiveBack(aheadHigh, hold->first);
        GiveBack(aheadLow, hold->second);
    }
}

void KadmulRequestAheadStop() {
    takeStop.store(true);
}

void KadmulStopReadAhead() {
    if (!aheadRunning) {
        return;
    }
    aheadHigh->stop.store(true);
    aheadLow->stop.store(true);
    const char wake = 0;
    while (write(stopPipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    for (sAheadRing* ring : {aheadHigh, aheadLow}) {
        WakeReader(ring);
    }
    for (std::thread& thread : readerThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    for (sAheadRing* ring : {aheadHigh, aheadLow}) {
        ring->in->stopFd = -1;
    }
    close(stopPipe[0]);
    close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
    aheadRunning = false;
}
