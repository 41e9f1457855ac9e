// Event output: what the run counts, streamed as UDP datagrams while it runs (`-u PORT`,
// `-a ADDR`), so that a viewer can follow it live (docs/event-output.md is the format).
//
// One event per counted pulse, in counting order: the cells it was counted into in each of the
// four count matrices, its number among the pulses read, its time stamp (ns) and its flags. A
// status at every interval report and at the end, then an end-of-run message. Every multi-byte
// field is little-endian.
//
// The stream never slows or stops the run: the counting thread only copies the event into a
// fixed ring; one sender thread packs the ring into datagrams that fit a 1500-byte MTU and
// hands them to a non-blocking socket. A batch leaves at the latest 100 ms after its first
// event. An event that finds the ring full is dropped, a datagram the kernel refuses is dropped;
// both are counted, never retried, and the final report says so. Memory is fixed at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "branchFusing/branchFusing.h"
#include "function/matrix.h"
#include "stats/timeStats.h"

// ---- Datagram format -------------------------------------------------------------------------

constexpr std::uint8_t kEventMagic[4] = {'O', 'R', 'V', 'E'};
constexpr std::uint8_t kEventVersion = 1;
constexpr std::size_t kEventHeaderBytes = 24;
constexpr std::size_t kEventBatchHeadBytes = 16;  // body of an event batch before its events
constexpr std::size_t kEventBytes = 36;
constexpr int kEventsPerDatagram = 39;  // 24 + 16 + 39 * 36 = 1444 bytes: fits IPv4 and IPv6
constexpr std::size_t kEventStatusBytes = 152;
constexpr std::size_t kEventEndBytes = 16;
constexpr std::size_t kEventMaxDatagram =
    kEventHeaderBytes + kEventBatchHeadBytes + kEventsPerDatagram * kEventBytes;

enum eEventType : std::uint8_t {
    kEventBatch = 1,   // events
    kEventStatus = 2,  // the run's figures at an interval report or at the end
    kEventEnd = 3,     // the run has ended; nothing follows
};

// The matrices, in the order of their cells in an event.
enum eEventMatrix : int {
    kEventEamp = 0,                 // matrixEnergyAmplitude
    kEventEint = 1,                 // matrixEnergyIntegral
    kEventSuperponovane = 2,        // matrixSuperponovanePulzy
    kEventParametrySuperpozic = 3,  // matrixParametrSuperpozice
    kEventMatrices = 4,
};

// Event flags: bits 0..3 the matrices the pulse was counted into (bit = 1 << matrix), then:
constexpr std::uint16_t kEventPileUp = 1u << 4;
constexpr std::uint16_t kEventSaturatedAmplitude = 1u << 5;
constexpr std::uint16_t kEventSaturatedIntegral = 1u << 6;  // the integral alone
constexpr std::uint16_t kEventTooShort = 1u << 7;           // too short for the integral
constexpr std::uint16_t kEventIncomplete = 1u << 8;
constexpr std::uint16_t kEventExported = 1u << 9;

// Status kinds and gain-ratio states.
constexpr std::uint8_t kEventStatusInterval = 1;
constexpr std::uint8_t kEventStatusFinal = 2;
constexpr std::uint8_t kEventGainFixed = 0;
constexpr std::uint8_t kEventGainCalibrating = 1;
constexpr std::uint8_t kEventGainTracked = 2;
constexpr std::uint8_t kEventRunPileUp = 1;  // run flag: the two pile-up matrices are made

// One counted pulse.
struct sPulseEvent {
    std::uint64_t number = 0;           // among the pulses read, from 0
    std::uint64_t time_ns = 0;          // time stamp
    std::uint16_t flags = 0;            // kEvent... bits, the matrix bits set from cells
    tMatrixCell cells[kEventMatrices];  // row -1: not counted into that matrix
};
using tPulseEvent = sPulseEvent;

// The figures of a status message.
struct sEventStatus {
    std::uint8_t kind = kEventStatusInterval;
    std::uint8_t gainState = kEventGainFixed;
    std::uint8_t runFlags = 0;
    std::uint64_t events = 0;  // events queued before this status (every one numbered below)
    std::uint64_t pulsesRead = 0;
    std::uint64_t pulsesCounted = 0;
    std::uint64_t pulsesDiscarded = 0;  // during the gain calibration
    std::uint64_t pulsesIncomplete = 0;
    std::uint64_t pulsesPileUp = 0;
    double firstPulse_s = 0.0;  // acquisition times of the first and last counted pulse
    double lastPulse_s = 0.0;
    double timeWithLoss_s = 0.0;
    double timeWithoutLoss_s = 0.0;
    double rateWithLoss = 0.0;  // pulses per second
    double rateWithoutLoss = 0.0;
    std::uint64_t lostPulses = 0;  // reported by the acquisition
    std::uint64_t losses = 0;
    double lossTime_s = 0.0;
    double gainRatio = 0.0;              // the fixed or the tracked ratio, 0.0 while calibrating
    std::uint64_t eventsDropped = 0;     // found the ring full
    std::uint64_t datagramsRefused = 0;  // by the kernel, so far
};
using tEventStatus = sEventStatus;

// Writers of whole datagrams (out has room for kEventMaxDatagram bytes); each returns the size.
// events points at count events of kEventBytes each, as EventEncode wrote them.
std::size_t EventWriteBatch(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                            std::uint64_t firstEvent, const std::uint8_t* events, int count);
std::size_t EventWriteStatus(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                             const tEventStatus* status);
std::size_t EventWriteEnd(std::uint8_t* out, std::uint32_t stream, std::uint64_t sequence,
                          std::uint64_t events, std::uint64_t eventsDropped);
// The kEventBytes of one event; the matrix bits of the flags come from its cells.
void EventEncode(const tPulseEvent* event, std::uint8_t* out);

// The figures of a status from the run's records (the total half of the time statistics).
tEventStatus EventStatusOf(std::uint8_t kind, const tStatTime* timeStats,
                           const tBranchFusingStat* branchFusingStats, std::int64_t pulsesRead,
                           bool pileUpMatrices);

// ---- The stream of a run ---------------------------------------------------------------------

// Opens the stream to address (an IPv4 or IPv6 literal) and port 1..65535; 1, or 0 after a
// message on standard output. The sender thread starts with the first event or status (or at
// the close), so a start-up that fails after this leaves no thread behind.
int EventOutputOpen(int port, const char* address);

namespace eventOutputDetail {
extern bool streaming;
}

// True between EventOutputOpen and EventOutputClose.
inline bool EventOutputOn() {
    return eventOutputDetail::streaming;
}

// Queues the event of a counted pulse (counting thread only, in counting order).
void EventOutputPulse(const tPulseEvent* event);

// Queues a status; it leaves after every event queued before it.
void EventOutputStatus(const tEventStatus* status);

// Sends what is queued and the end-of-run message, and stops the sender (idempotent).
void EventOutputClose();

// The counts of the stream (exact after EventOutputClose).
struct sEventCounts {
    std::uint64_t datagrams = 0;  // numbered by the stream: each one either sent or refused
    std::uint64_t datagramsSent = 0;
    std::uint64_t datagramsRefused = 0;
    std::uint64_t eventsSent = 0;  // in datagrams sent
    std::uint64_t eventsLost = 0;  // dropped: ring full, or in a refused datagram
};
using tEventCounts = sEventCounts;
tEventCounts EventOutputCounts();

// Writes the final report lines of the stream to f (nothing when no stream was opened).
void EventOutputPrintReport(std::FILE* f);
