/*
 * Turns counted pulses into numbered UDP datagrams without holding up the thread that counts them.
 * The counting thread encodes events into a ring and puts statuses in a second, smaller one; a
 * sender thread empties both, packs datagrams and passes them to the kernel in groups. Atomic head
 * and tail counters are the handover: a release store publishes a slot, an acquire load takes it.
 * The calls go in the order open, pulses and statuses, close, with the report last, because the
 * counts become exact when the sender has been joined.
 */
#include "eventOutput/eventOutput.h"

#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/littleEndian.h"
#include "platform/threads.h"

namespace eventOutputDetail {
// Set by EventOutputOpen, cleared by EventOutputClose or when the sender cannot be started. The
// sender never reads it; its own signal to stop is closing, so a plain bool is enough.
bool streaming = false;
}

namespace {

// The bits are copied rather than converted, so NaN and infinity reach the viewer unchanged.
void PutDouble(std::uint8_t* p, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    PutLe64(p, bits);
}

// Goes in front of a body that the caller has already written at out + kEventHeaderBytes. The
// length field holds the body alone while the return value includes the header: a full batch
// stores 1420 and returns 1444.
std::size_t PutHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t stream,
                      std::uint64_t sequence, std::size_t body) {
    std::memcpy(out, kEventMagic, 4);
    out[4] = kEventVersion;
    out[5] = type;
    PutLe16(out + 6, 0);
    PutLe32(out + 8, stream);
    PutLe32(out + 12, static_cast<std::uint32_t>(body));
    PutLe64(out + 16, sequence);
    return kEventHeaderBytes + body;
}

// Negative values become 0; a value above 65535 would keep just its low 16 bits.
std::uint16_t CellField(int value) {
    return value < 0 ? 0 : static_cast<std::uint16_t>(value);
}

}  // namespace

void EventEncode(const tPulseEvent* event, std::uint8_t* out) {
    // The low four bits are cleared and rebuilt from the cells, so whatever the caller left there
    // has no effect. With flags 0x0100 and cells counted in matrices 0 and 1 only, the result is
    // 0x0103.
    std::uint16_t flags = event->flags & 0xfff0u;
    for (int m = 0; m < kEventMatrices; ++m) {
        if (event->cells[m].row >= 0) {
            flags |= static_cast<std::uint16_t>(1u << m);
        }
    }
    PutLe64(out, event->number);
    PutLe64(out + 8, event->time_ns);
    PutLe16(out + 16, flags);
    PutLe16(out + 18, 0);
    for (int m = 0; m < kEventMatrices; ++m) {
        // An uncounted matrix is sent as cell 0,0, which is also a real cell; the flag bit alone
        // tells the two apart.
        const bool counted = event->cells[m].row >= 0;
        PutLe16(out + 20 + 4 * m, counted ? CellField(event->cells[m].row) : 0);
        PutLe16(out + 22 + 4 * m, counted ? CellField(event->cells[m].column) : 0);
    }
}

std::size_t EventWriteBatch(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                            std::uint64_t firstEvent, const std::uint8_t* events, int count) {
    const std::size_t eventBytes = static_cast<std::size_t>(count) * kEventBytes;
    std::uint8_t* body = out + kEventHeaderBytes;
    PutLe64(body, firstEvent);
    PutLe16(body + 8, static_cast<std::uint16_t>(count));
    // The padding is zeroed because the datagram buffers are reused and would otherwise send old
    // bytes.
    std::memset(body + 10, 0, 6);
    std::memcpy(body + kEventBatchHeadBytes, events, eventBytes);
    return PutHeader(out, kEventBatch, stream, sequence, kEventBatchHeadBytes + eventBytes);
}

std::size_t EventWriteStatus(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                             const tEventStatus* s) {
    std::uint8_t* b = out + kEventHeaderBytes;
    PutLe64(b + 0, s->events);
    PutLe64(b + 8, s->pulsesRead);
    PutLe64(b + 16, s->pulsesCounted);
    PutLe64(b + 24, s->pulsesDiscarded);
    PutLe64(b + 32, s->pulsesIncomplete);
    PutLe64(b + 40, s->pulsesPileUp);
    PutDouble(b + 48, s->firstPulse_s);
    PutDouble(b + 56, s->lastPulse_s);
    PutDouble(b + 64, s->timeWithLoss_s);
    PutDouble(b + 72, s->timeWithoutLoss_s);
    PutDouble(b + 80, s->rateWithLoss);
    PutDouble(b + 88, s->rateWithoutLoss);
    PutLe64(b + 96, s->lostPulses);
    PutLe64(b + 104, s->losses);
    PutDouble(b + 112, s->lossTime_s);
    PutDouble(b + 120, s->gainRatio);
    PutLe64(b + 128, s->eventsDropped);
    PutLe64(b + 136, s->datagramsRefused);
    // Eighteen 8-byte fields end at 144; these four bytes and four more zero bytes make up the 152
    // of kEventStatusBytes. A new field has to move that constant along with the offsets.
    b[144] = s->kind;
    b[145] = s->gainState;
    b[146] = s->runFlags;
    b[147] = 0;
    PutLe32(b + 148, 0);
    return PutHeader(out, kEventStatus, stream, sequence, kEventStatusBytes);
}

std::size_t EventWriteEnd(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                          std::uint64_t events, std::uint64_t eventsDropped) {
    PutLe64(out + kEventHeaderBytes, events);
    PutLe64(out + kEventHeaderBytes + 8, eventsDropped);
    return PutHeader(out, kEventEnd, stream, sequence, kEventEndBytes);
}

// Leaves events, eventsDropped and datagramsRefused at 0: EventOutputStatus fills the first two
// when it queues the status, and the sender the third just before it goes out.
tEventStatus EventStatusOf(std::uint8_t kind, const tStatTime* timeStats,
                           const tBranchFusingStat* branchFusingStats, std::int64_t pulsesRead,
                           bool pileUpMatrices) {
    const tStatTimeItem& t = timeStats->total;
    tEventStatus s;
    s.kind = kind;
    s.runFlags = pileUpMatrices ? kEventRunPileUp : 0;
    // The source counter is signed; a negative value would turn into a huge unsigned one, so it is
    // sent as 0.
    s.pulsesRead = pulsesRead > 0 ? static_cast<std::uint64_t>(pulsesRead) : 0;
    s.pulsesCounted = t.numberAllImpulses;
    s.pulsesDiscarded = branchFusingStats->discardPulses > 0
                            ? static_cast<std::uint64_t>(branchFusingStats->discardPulses)
                            : 0;
    s.pulsesIncomplete = t.numberNotCompletedImpulses;
    s.pulsesPileUp = t.numberSuperposedImpulses;
    s.firstPulse_s = t.timeFirstImpulse_sec;
    s.lastPulse_s = t.timeLastImpulse_sec;
    s.timeWithLoss_s = t.timeLastImpulse_sec - t.timeFirstImpulse_sec;
    const tStatTimeLossItem* classes[] = {&t.shortLoss, &t.mediumLoss, &t.longLoss};
    for (const tStatTimeLossItem* c : classes) {
        s.lossTime_s += c->sum_sec;
        s.lostPulses += c->numLossImpulses;
        s.losses += c->numLoss;
    }
    // With first and last pulse at 2 s and 12 s, 2 s of losses and 4000 pulses, the times are 10 s
    // and 8 s and the rates 400 and 500 per second.
    s.timeWithoutLoss_s = s.timeWithLoss_s - s.lossTime_s;
    // Unguarded, as in the time block of the reports: 0/0 and N/0 travel as NaN and infinity.
    const double n = static_cast<double>(t.numberAllImpulses);
    s.rateWithLoss = n / s.timeWithLoss_s;
    s.rateWithoutLoss = n / s.timeWithoutLoss_s;
    // The order of the tests matters: a fixed ratio wins over any calibration state, and the
    // tracked ratio is asked for only when calibration has finished with a nonzero constant.
    if (branchFusingStats->paramKonstantaNasobeni != 0.0f) {
        s.gainState = kEventGainFixed;
        s.gainRatio = branchFusingStats->paramKonstantaNasobeni;
    } else if (branchFusingStats->computingInitMultConst != 0 ||
               branchFusingStats->initMultConst == 0.0) {
        s.gainState = kEventGainCalibrating;
        s.gainRatio = 0.0;
    } else {
        s.gainState = kEventGainTracked;
        s.gainRatio = BranchFusingTrackedRatio();
    }
    return s;
}

// ---- The stream of a run.

namespace {

// 65536 slots of 36 bytes take 2359296 bytes. Slots are found by the counter modulo this size.
constexpr std::uint64_t kRingEvents = std::uint64_t{1} << 16;  // about 30 ms at full rate
constexpr std::uint64_t kRingStatuses = 64;
// A full group carries up to 32 * 39 = 1248 events in one system call.
constexpr int kBatch = 32;                        // datagrams per sendmmsg
// Kept below the 100 ms promised in the header, which leaves room for the sender's nap and the
// send itself.
constexpr std::int64_t kBatchDelayNs = 90000000;  // a partial batch leaves after this long
constexpr long kIdleSleepNs = 1000000;            // the sender's nap when nothing is due

int sock = -1;
std::uint32_t streamId = 0;
char destinationText[NI_MAXHOST] = "";
int destinationPort = 0;
bool opened = false;
std::thread sender;

// Written by the counting thread, read by the sender: events as EventEncode wrote them.
alignas(64) std::uint8_t ring[kRingEvents][kEventBytes];
// Head and tail count up without being reduced to the ring size: equal means empty, a difference
// of kRingEvents means full. Each starts its own 64-byte block, so that one thread's writes do not
// keep disturbing the other's counter.
alignas(64) std::atomic<std::uint64_t> ringHead{0};  // events queued
alignas(64) std::atomic<std::uint64_t> ringTail{0};  // events taken by the sender
alignas(64) std::uint64_t cachedTail = 0;            // the counting thread's last look
std::uint64_t eventsDropped = 0;                     // counting thread: ring found full

tEventStatus statuses[kRingStatuses];
alignas(64) std::atomic<std::uint64_t> statusHead{0};
alignas(64) std::atomic<std::uint64_t> statusTail{0};
std::atomic<bool> closing{false};

// The sender's counts, read by the counting thread for statuses and the report.
std::atomic<std::uint64_t> datagramsSent{0};
std::atomic<std::uint64_t> datagramsRefused{0};
std::atomic<std::uint64_t> eventsSent{0};
std::atomic<std::uint64_t> eventsRefused{0};

// The sender's datagrams waiting for one sendmmsg.
std::uint8_t datagrams[kBatch][kEventMaxDatagram];
iovec vectors[kBatch];
mmsghdr messages[kBatch];
// Events carried by each waiting datagram, 0 for a status or end message, so that a refusal can be
// charged with the events it lost.
int eventsIn[kBatch];
int pending = 0;
// Belongs to the sender while it runs; EventOutputClose reads it after the join.
std::uint64_t sequence = 0;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// sendmmsg may take only part of the group, so the loop resumes behind the datagrams accepted. It
// reports an error only when the first one it was given fails, which is why exactly the datagram
// at done is written off and the rest still get their try.
void SendPending() {
    int done = 0;
    while (done < pending) {
        const int r =
            sendmmsg(sock, messages + done, static_cast<unsigned>(pending - done), MSG_DONTWAIT);
        if (r > 0) {
            for (int i = done; i < done + r; ++i) {
                eventsSent.fetch_add(static_cast<std::uint64_t>(eventsIn[i]),
                                     std::memory_order_relaxed);
            }
            datagramsSent.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
            done += r;
        } else {
            // Refused (a full buffer, an unreachable peer): dropped and counted, not retried.
            datagramsRefused.fetch_add(1, std::memory_order_relaxed);
            eventsRefused.fetch_add(static_cast<std::uint64_t>(eventsIn[done]),
                                    std::memory_order_relaxed);
            ++done;
        }
    }
    pending = 0;
}

// Hands out the buffer at pending, sending a full group first to make room. The slot is not taken
// until Queued is called, so each call needs its Queued before the next one.
std::uint8_t* NextDatagram(int events) {
    if (pending == kBatch) {
        SendPending();
    }
    eventsIn[pending] = events;
    return datagrams[pending];
}

void Queued(std::size_t bytes) {
    vectors[pending].iov_base = datagrams[pending];
    vectors[pending].iov_len = bytes;
    std::memset(&messages[pending], 0, sizeof messages[pending]);
    messages[pending].msg_hdr.msg_iov = &vectors[pending];
    messages[pending].msg_hdr.msg_iovlen = 1;
    ++pending;
    // Counted when queued, not when sent, so a refused datagram shows up at the receiver as a gap
    // in the sequence.
    ++sequence;
}

// Packs the events [tail, tail + count) of the ring into a datagram; a batch across the ring's
// end is copied in two pieces.
void QueueEvents(std::uint64_t tail, int count) {
    std::uint8_t* out = NextDatagram(count);
    const std::uint64_t at = tail % kRingEvents;
    std::uint8_t events[kEventsPerDatagram * kEventBytes];
    // With at = 65520 and 39 events, 16 come from the end of the ring and 23 from its start.
    // Without a wrap the second copy has length 0.
    const std::uint64_t first =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), kRingEvents - at);
    std::memcpy(events, ring[at], first * kEventBytes);
    std::memcpy(events + first * kEventBytes, ring[0],
                (static_cast<std::uint64_t>(count) - first) * kEventBytes);
    Queued(EventWriteBatch(out, streamId, sequence, tail, events, count));
}

// Queues the events up to `limit` in batches, a partial last one when `all`; returns the new
// tail, which the ring is told of.
std::uint64_t QueueUpTo(std::uint64_t tail, std::uint64_t limit, bool all) {
    // The subtraction is unsigned, so limit must not be below tail. From tail 0 and limit 100, two
    // batches go out and tail becomes 78; with all set, a third takes the other 22.
    while (limit - tail >= static_cast<std::uint64_t>(kEventsPerDatagram)) {
        QueueEvents(tail, kEventsPerDatagram);
        tail += kEventsPerDatagram;
        // Released only after QueueEvents has copied the events out, since the counting thread may
        // overwrite the slots as soon as it sees the new tail.
        ringTail.store(tail, std::memory_order_release);
    }
    if (all && limit > tail) {
        QueueEvents(tail, static_cast<int>(limit - tail));
        tail = limit;
        ringTail.store(tail, std::memory_order_release);
    }
    return tail;
}

void Sender() {
    std::uint64_t tail = 0;
    std::int64_t partialSince = 0;  // when the waiting partial batch was first seen; 0: none
    for (;;) {
        // Read before the heads: once closing is seen as true, the heads loaded below are final.
        const bool ending = closing.load(std::memory_order_acquire);
        // Must be loaded before statusHead. If this head already covers events queued after a
        // status, that status is then visible too and is handled first, so tail never runs past
        // its events figure.
        const std::uint64_t head = ringHead.load(std::memory_order_acquire);
        const std::uint64_t st = statusTail.load(std::memory_order_relaxed);
        const bool haveStatus = st != statusHead.load(std::memory_order_acquire);
        bool worked = false;
        if (haveStatus) {
            const tEventStatus* s = &statuses[st % kRingStatuses];
            // Everything queued before the status leaves first, in a partial batch if need be,
            // which keeps the order the status promises.
            tail = QueueUpTo(tail, s->events, true);
            // The refusal count is filled into a copy, so the shared slot is only read here. The
            // slot is given back afterwards, by the store to statusTail.
            tEventStatus copy = *s;
            copy.datagramsRefused = datagramsRefused.load(std::memory_order_relaxed);
            // NextDatagram may send a group but does not change sequence, so the order in which
            // these arguments are evaluated does not matter.
            Queued(EventWriteStatus(NextDatagram(0), streamId, sequence, &copy));
            statusTail.store(st + 1, std::memory_order_release);
            SendPending();
            partialSince = 0;
            continue;
        }
        const std::uint64_t before = tail;
        tail = QueueUpTo(tail, head, false);
        worked = tail != before;
        if (tail != head) {
            const std::int64_t now = NowNs();
            // Full batches that just left took the older events with them, so the wait starts
            // again for the remainder.
            if (worked || partialSince == 0) {
                partialSince = now;
            }
            if (ending || now - partialSince >= kBatchDelayNs) {
                tail = QueueUpTo(tail, head, true);
                partialSince = 0;
                worked = true;
            }
        } else {
            partialSince = 0;
        }
        SendPending();
        // No status can be waiting here: the check above was made after closing was read and found
        // none.
        if (ending && tail == head) {
            // Nothing is queued after closing: the events and statuses are all out.
            const std::uint64_t all = head;
            // eventsDropped is a plain variable of the counting thread; the acquire load of
            // closing makes its last value visible here.
            Queued(EventWriteEnd(NextDatagram(0), streamId, sequence, all, eventsDropped));
            SendPending();
            return;
        }
        if (!worked) {
            const timespec nap{0, kIdleSleepNs};
            nanosleep(&nap, nullptr);
        }
    }
}

std::uint32_t NewStreamId() {
    std::uint32_t id = 0;
    // Zero is never returned. If getrandom fails, the time and process id stand in, which differ
    // between runs but are not random.
    while (id == 0) {
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
            id = static_cast<std::uint32_t>(std::time(nullptr)) ^
                 (static_cast<std::uint32_t>(getpid()) << 16) ^ 0x4f525645u;
        }
    }
    return id;
}

}  // namespace

int EventOutputOpen(int port, const char* address) {
    if (port < 1 || port > 65535) {
        std::printf("Chybne zadani vystupniho UDP portu. Zadavejte: 0 - 65535. \r\n");
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // Only literal addresses are accepted, so opening the stream never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char portText[8];
    std::snprintf(portText, sizeof portText, "%d", port);
    addrinfo* found = nullptr;
    if (getaddrinfo(address, portText, &hints, &found) != 0 || found == nullptr) {
        std::printf(
            "Chybna odchozi IP adresa (zadavejte IPv4 nebo IPv6 adresu, napr: -a "
            "127.0.0.1 nebo -a ::1)\r\n");
        return 0;
    }
    if (getnameinfo(found->ai_addr, found->ai_addrlen, destinationText, sizeof destinationText,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
        std::snprintf(destinationText, sizeof destinationText, "?");
    }
    sock = socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::printf("Nemohu vytvorit UDP socket pro vystup udalosti: %s\r\n", std::strerror(errno));
        freeaddrinfo(found);
        return 0;
    }
    // The peer's address is checked here (a route to it), and each datagram then goes out
    // without a lookup of its own.
    if (connect(sock, found->ai_addr, found->ai_addrlen) != 0) {
        std::printf("Nemohu posilat udalosti na %s port %d: %s\r\n", destinationText, port,
                    std::strerror(errno));
        freeaddrinfo(found);
        close(sock);
        sock = -1;
        return 0;
    }
    freeaddrinfo(found);
    const int sendBuffer = 4 << 20;
    // The result is not checked: the kernel may grant less than these 4 MiB, and a smaller buffer
    // only makes refusals likelier.
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    destinationPort = port;
    streamId = NewStreamId();
    opened = true;
    eventOutputDetail::streaming = true;
    return 1;
}

namespace {

bool senderTried = false;
bool senderStarted = false;

// The sender starts with the first thing to send, so that a start-up that fails after the
// stream was opened leaves no thread behind.
void StartSender() {
    // Set before the attempt, so a failed start is reported once and not repeated for each pulse.
    senderTried = true;
    senderStarted = StartThreadWithoutSigint(&sender, Sender);
    if (!senderStarted) {
        std::printf("Nemohu spustit vystup udalosti.\r\n");
        eventOutputDetail::streaming = false;  // the run goes on without its stream
    }
}

}  // namespace

// The stream must be open: streaming is not tested here, and the first call starts the sender.
void EventOutputPulse(const tPulseEvent* event) {
    if (!senderTried) {
        StartSender();
    }
    if (!senderStarted) {
        return;
    }
    const std::uint64_t head = ringHead.load(std::memory_order_relaxed);
    // The cached tail can only be too old, which makes the ring look fuller than it is. So the
    // shared counter is read only when the ring seems full: at head 70000 that is with a cached
    // tail of 4464 or less.
    if (head - cachedTail >= kRingEvents) {
        cachedTail = ringTail.load(std::memory_order_acquire);
        if (head - cachedTail >= kRingEvents) {
            // The head stays put, so a dropped event takes no place in the stream's numbering; the
            // gap shows in the pulse numbers and in this count.
            ++eventsDropped;  // the sender is behind: the run does not wait for it
            return;
        }
    }
    EventEncode(event, ring[head % kRingEvents]);
    ringHead.store(head + 1, std::memory_order_release);
}

void EventOutputStatus(const tEventStatus* status) {
    if (!eventOutputDetail::streaming) {
        return;
    }
    if (!senderTried) {
        StartSender();
    }
    if (!senderStarted) {
        return;
    }
    const std::uint64_t h = statusHead.load(std::memory_order_relaxed);
    while (h - statusTail.load(std::memory_order_acquire) >= kRingStatuses) {
        if (status->kind != kEventStatusFinal) {
            // A sender this far behind misses an interval's status: the next one carries the
            // run totals all the same.
            return;
        }
        // The final status always goes out; the run has ended, so waiting costs it nothing.
        const timespec nap{0, kIdleSleepNs / 10};
        nanosleep(&nap, nullptr);
    }
    tEventStatus* s = &statuses[h % kRingStatuses];
    *s = *status;
    // The head at this moment marks the status's place among the events; the sender flushes up to
    // it before sending.
    s->events = ringHead.load(std::memory_order_relaxed);
    s->eventsDropped = eventsDropped;
    statusHead.store(h + 1, std::memory_order_release);
}

namespace {
std::uint64_t datagramsNumbered = 0;  // set by EventOutputClose
}  // namespace

void EventOutputClose() {
    if (!eventOutputDetail::streaming) {
        return;
    }
    // Cleared first, so a second call returns at once.
    eventOutputDetail::streaming = false;
    if (!senderTried) {
        StartSender();  // the end of a run without a single event or status still goes out
    }
    // Must come after the last event and status: the sender takes it as the word that nothing more
    // will be queued.
    closing.store(true, std::memory_order_release);
    if (senderStarted) {
        sender.join();
        datagramsNumbered = sequence;  // the sender's own count, read once it has ended
    }
    // Only after the join, as the sender uses the socket up to its end message.
    close(sock);
    sock = -1;
}

// Meant for the counting thread, because eventsDropped is not atomic. Until EventOutputClose has
// run, datagrams is 0 and the other counts may still grow.
tEventCounts EventOutputCounts() {
    tEventCounts c;
    c.datagrams = datagramsNumbered;
    c.datagramsSent = datagramsSent.load(std::memory_order_relaxed);
    c.datagramsRefused = datagramsRefused.load(std::memory_order_relaxed);
    c.eventsSent = eventsSent.load(std::memory_order_relaxed);
    c.eventsLost = eventsDropped + eventsRefused.load(std::memory_order_relaxed);
    return c;
}

void EventOutputPrintReport(std::FILE* f) {
    // Tests opened rather than streaming, which is already false when the report is written after
    // the close.
    if (!opened || f == nullptr) {
        return;
    }
    const tEventCounts c = EventOutputCounts();
    std::fprintf(f,
                 "VYSTUP UDALOSTI (UDP %s port %d, stream %08x)\n"
                 "Datagramy  odeslane %12llu   odmitnute %12llu\n"
                 "Udalosti   odeslane %12llu   ztracene %13llu\n",
                 destinationText, destinationPort, static_cast<unsigned>(streamId),
                 static_cast<unsigned long long>(c.datagramsSent),
                 static_cast<unsigned long long>(c.datagramsRefused),
                 static_cast<unsigned long long>(c.eventsSent),
                 static_cast<unsigned long long>(c.eventsLost));
}
