#include "loadKadmul/readAhead.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "function/correction.h"
#include "loadKadmul/messages.h"
#include "loadKadmul/records.h"
#include "platform/memory.h"
#include "platform/progress.h"
#include "platform/threads.h"

namespace {

constexpr std::uint32_t kAheadBatch = 63;  // more records a sleeping pairing waits for
// Records read from a file that never stalls, and records given back, that are passed on in
// one step: one store to a line the other side reads, and one look for a sleeper, per batch.
constexpr std::uint32_t kPublishBatch = 8;
constexpr std::uint32_t kReleaseBatch = 16;

struct sAheadRecord {
    alignas(64) float samples[kKadmulBufferSamples];
    // What the pairing reads of a record on one cache line: the messages' own line only when
    // there are any.
    std::uint8_t result = 0;  // what LoadDataKadmul returned for it (0 or 1)
    bool hasMessages = false;
    int baselineBin = 0;  // of a conditioned pulse record
    sKadmulRecordFields fields;
    std::uint64_t usableBlocks[kUsableBlockWords];     // of a marked pulse record
    std::uint64_t saturatedBlocks[kUsableBlockWords];  // of a marked pulse record
    tKadmulMessages messages;
};
static_assert(sizeof(sPulseRecord::usableBlocksCH2) == sizeof(sAheadRecord::usableBlocks));
static_assert(sizeof(sPulseRecord::saturatedBlocksCH2) == sizeof(sAheadRecord::saturatedBlocks));
static_assert(offsetof(sAheadRecord, saturatedBlocks) + sizeof(std::uint64_t) * kUsableBlockWords <=
              offsetof(sAheadRecord, result) + 64);

struct sAheadRing {
    tKadmulInput* in = nullptr;
    bool removeBaseline = false;  // the conditioning asked for
    bool correct = false;
    bool markUsable = false;
    bool markSaturated = false;
    alignas(64) std::uint64_t read = 0;  // records read (the reader's)
    // The reader's, kept apart from the records so that they stay in its cache: the samples
    // each buffer's record wrote (the buffer holds 0.0 past them), and the messages of the
    // record being read, copied to the record only when there are any.
    int stored[kKadmulAheadRecords];
    tKadmulMessages reading;
    sAheadRecord records[kKadmulAheadRecords];
    tProgress published;  // records read and passed on to the pairing
    // Records given back from the first on without a gap: the buffers of the records before
    // are free. The pairing's own count, which it passes on in batches.
    tProgress released;
    std::atomic<bool> stop{false};  // the reader thread is to end
    // The pairing's.
    alignas(64) std::uint64_t taken = 0;                // records taken
    std::uint64_t releasedThrough = 0;                  // records given back without a gap
    std::uint64_t releasedPassed = 0;                   // of them, passed on to the reader
    std::uint64_t givenBack[kKadmulAheadRecords / 64];  // past them, one bit per buffer
};
static_assert(kKadmulAheadRecords % 64 == 0);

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

// Passes the records read so far on to the pairing.
void Publish(sAheadRing* ring, bool last) {
    const std::uint32_t read = static_cast<std::uint32_t>(ring->read);
    if (ring->published.value.load(std::memory_order_relaxed) != read || last) {
        ProgressSet(&ring->published, read, last);
    }
}

// Reads the ring's next record into its buffer once that is free; `other` is the other ring
// of a thread that reads both (else nullptr). False when there is nothing more to read: the
// input ended with this record, or the reader is to stop.
bool ReadOneAhead(sAheadRing* ring, sAheadRing* other) {
    const std::uint64_t n = ring->read;
    if (ring->stop.load()) {
        return false;
    }
    sAheadRecord* r = &ring->records[n % kKadmulAheadRecords];
    const std::uint32_t goal = static_cast<std::uint32_t>(n - kKadmulAheadRecords + 1);
    if (n >= kKadmulAheadRecords &&
        !ProgressReached(ring->released.value.load(std::memory_order_acquire), goal)) {
        // The ring is full. Whatever was read is passed on first, so that the pairing can give
        // buffers back; then sleep until half the ring is free rather than wake for
        // every batch given back.
        Publish(ring, false);
        if (other != nullptr) {
            Publish(other, false);
        }
        while (!ProgressReached(ring->released.value.load(), goal)) {
            if (ring->stop.load()) {
                return false;
            }
            ProgressAwait(&ring->released, goal, goal + kKadmulAheadRecords / 2);
        }
    }
    if (ring->stop.load()) {
        return false;
    }
    ring->reading.used = 0;
    KadmulCaptureMessages(&ring->reading);
    sKadmulRecordFields fields;
    int stored = 0;
    // Parsed straight into the ring buffer and conditioned there while the samples are in
    // this core's cache, within the samples stored (a pulse record's length): the core that
    // analyses them reads them from this core's cache or from the shared one, where a copy
    // streamed past the cache cost this core the copy and the other one a read from memory.
    float* parsed = r->samples;
    r->result = KadmulLoadRecord(ring->in, parsed, &fields, &stored) != 0 ? 1 : 0;
    KadmulCaptureMessages(nullptr);
    r->hasMessages = ring->reading.used != 0;
    if (r->hasMessages) {
        r->messages.used = ring->reading.used;
        std::memcpy(r->messages.text, ring->reading.text, ring->reading.used);
    }
    KadmulClearPastRecord(parsed, stored, &ring->stored[n % kKadmulAheadRecords]);
    if (ring->removeBaseline && r->result != 0 && fields.typ == kKadmulPulse) {
        r->baselineBin = DynamZeroRemove(parsed, fields.delka);
        if (ring->correct) {
            CorrectNonlinearity(parsed, fields.delka);
        }
        if (ring->markUsable || ring->markSaturated) {
            BranchFusingMarkBlocks(parsed, stored, r->usableBlocks, r->saturatedBlocks);
        }
    }
    r->fields = fields;
    ring->read = n + 1;
    // A pipe or a terminal may stall after any record: what was read is passed on at once.
    if (r->result == 0 || !ring->in->mapped || ring->read % kPublishBatch == 0) {
        Publish(ring, r->result == 0);
    }
    // The input ends with a record that failed, as it would when read in step.
    return r->result != 0;
}

// A reader thread of one input, from the go-ahead of its start on.
void ReadAhead(sAheadRing* ring, std::uint32_t start) {
    ProgressAwait(&aheadGo, start);
    while (ReadOneAhead(ring, nullptr)) {
    }
}

// One reader thread for both inputs, a record of each in turn. The pairing takes one of each
// per step too, so when one ring is full the other has a record to take: neither waits for
// the other.
void ReadAheadBoth(std::uint32_t start) {
    ProgressAwait(&aheadGo, start);
    bool highOn = true;
    bool lowOn = true;
    while (highOn || lowOn) {
        if (highOn) {
            highOn = ReadOneAhead(aheadHigh, lowOn ? aheadLow : nullptr);
        }
        if (lowOn) {
            lowOn = ReadOneAhead(aheadLow, highOn ? aheadHigh : nullptr);
        }
    }
}

// Passes the records given back without a gap on to the reader.
void PassReleases(sAheadRing* ring) {
    if (ring->releasedPassed != ring->releasedThrough) {
        ring->releasedPassed = ring->releasedThrough;
        ProgressSet(&ring->released, static_cast<std::uint32_t>(ring->releasedThrough));
    }
}

// The record's buffer is free again; the reader learns it with the next batch.
void GiveBack(sAheadRing* ring, std::uint64_t record) {
    const std::uint64_t i = record % kKadmulAheadRecords;
    ring->givenBack[i / 64] |= std::uint64_t{1} << (i % 64);
    for (;;) {
        const std::uint64_t j = ring->releasedThrough % kKadmulAheadRecords;
        const std::uint64_t bit = std::uint64_t{1} << (j % 64);
        if ((ring->givenBack[j / 64] & bit) == 0) {
            break;
        }
        ring->givenBack[j / 64] &= ~bit;
        ++ring->releasedThrough;
    }
    if (ring->releasedThrough - ring->releasedPassed >= kReleaseBatch) {
        PassReleases(ring);
    }
}

// Takes the next record of the ring into r, keeping the fields the record did not set.
int TakeRecord(sAheadRing* ring, sKadmulRecordFields* r) {
    const std::uint32_t goal = static_cast<std::uint32_t>(ring->taken + 1);
    // From a file that never stalls, sleep until a batch of records is there rather than wake
    // for every record.
    const std::uint32_t until = goal + (ring->in->mapped ? kAheadBatch : 0);
    if (!ProgressReached(ring->published.value.load(), goal)) {
        // Before waiting, the readers learn of every buffer given back: a reader that waits
        // for one may hold the records waited for.
        PassReleases(aheadHigh);
        PassReleases(aheadLow);
    }
    while (!ProgressReached(ring->published.value.load(), goal)) {
        if (takeStop.load()) {
            return 0;
        }
        ProgressAwait(&ring->published, goal, until);
    }
    sAheadRecord* record = &ring->records[ring->taken % kKadmulAheadRecords];
    ++ring->taken;
    if (record->hasMessages) {
        KadmulPrintMessages(&record->messages);
    }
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

// Wakes a reader told to stop where it waits for a buffer.
void WakeReader(sAheadRing* ring) {
    ProgressSet(&ring->released, ring->released.value.load(), true);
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
    aheadHigh->markUsable = false;
    aheadLow->markUsable = conditioning.removeBaseline && conditioning.markUsable;
    aheadHigh->markSaturated = false;
    aheadLow->markSaturated = conditioning.removeBaseline && conditioning.markSaturated;
    takeStop.store(false);
    for (sAheadRing* ring : {aheadHigh, aheadLow}) {
        // Counting starts again with the files just opened; the buffers keep their zeros.
        ring->stop.store(false);
        ring->taken = 0;
        ring->read = 0;
        ring->releasedThrough = 0;
        ring->releasedPassed = 0;
        std::memset(ring->givenBack, 0, sizeof ring->givenBack);
        ring->released.value.store(0);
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
    const sAheadRecord& low = aheadLow->records[last[1] % kKadmulAheadRecords];
    pulse->baselineBinCH2 = low.baselineBin;
    pulse->usableMarked = aheadLow->markUsable;
    if (pulse->usableMarked) {
        std::memcpy(pulse->usableBlocksCH2, low.usableBlocks, sizeof pulse->usableBlocksCH2);
    }
    pulse->saturationMarked = aheadLow->markSaturated;
    if (pulse->saturationMarked) {
        std::memcpy(pulse->saturatedBlocksCH2, low.saturatedBlocks,
                    sizeof pulse->saturatedBlocksCH2);
    }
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
