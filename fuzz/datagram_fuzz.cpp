// Fuzz target of the network input's datagram parser and reassembly: one input is a sequence
// of datagrams (split at a 0xFF 0xFF 'O' 'R' 'V' 'P' marker, the 0xFF 0xFF dropped), fed to one
// reassembly state the way the receiver feeds it (NetReassemblyOffer, a sink that is now and
// then full, a clock that moves on). Nothing may crash, read out of bounds, hang, or hand on a
// pulse that breaks the guarantees of the table: pulses leave in pulse order, each once, with
// zeros past their length, and once a stream has ended and its time-out has passed every pulse
// of it has been handed on or counted lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netInput/netInput.h"

namespace {

tNetReassembly table;
tNetPulse record;
std::int64_t clock_ns = 0;
bool sinkFull = false;  // the sink has no room now
bool anyHandedOn = false;
std::uint64_t lastHandedOn = 0;
bool headKnown = false;
std::uint64_t firstHead = 0;  // where the stream began

tNetPulse* Acquire(void*) {
    return sinkFull ? nullptr : &record;
}

void Publish(void*) {
    if (record.delka < 0 || record.delka > kNetMaxPairs) {
        std::abort();
    }
    for (int i = record.delka; i < 4096; ++i) {
        if (record.CH1[i] != 0.0f || record.CH2[i] != 0.0f) {
            std::abort();
        }
    }
    if (anyHandedOn && record.number <= lastHandedOn) {
        std::abort();  // handed on twice, or out of order
    }
    anyHandedOn = true;
    lastHandedOn = record.number;
}

const tNetSink kSink = {nullptr, Acquire, Publish};

// Every pulse from where the stream began up to the head is handed on or counted lost.
void CheckCounts() {
    if (!headKnown) {
        return;
    }
    const tNetCounts& c = table.counts;
    if (table.head - firstHead != c.rebuilt + c.incomplete + c.lost) {
        std::abort();
    }
}

void Feed(const std::uint8_t* data, std::size_t size) {
    tNetDatagram d;
    if (NetParseDatagram(data, size, &d) != kNetOk) {
        return;
    }
    // The time between datagrams and whether the sink is full come from the datagram's last
    // byte, so that the fuzzer steers them too.
    const std::uint8_t steer = data[size - 1];
    sinkFull = (steer & 0x03) == 0;
    // Where the stream begins if this datagram is the one that starts it.
    const bool perPulse = d.header.type == kNetFragment || d.header.type == kNetLoss;
    const std::uint64_t begins = perPulse && d.pulse >= kNetSlots ? d.pulse : 0;
    // The check without change must foretell what the offer does (the receiver judges a
    // datagram of a new stream by it).
    const int foretold = NetReassemblyCheck(&table, &d);
    int verdict = NetReassemblyOffer(&table, &d, clock_ns, clock_ns, &kSink);
    const bool asForetold = foretold == kNetRetry
                                ? verdict == kNetOk || (verdict == kNetRetry && sinkFull)
                                : verdict == foretold;
    if (!asForetold) {
        std::abort();
    }
    if (verdict == kNetRetry) {
        if (!sinkFull) {
            std::abort();  // a retry that room does not end: the receiver would spin
        }
        sinkFull = false;  // the processing catches up
        verdict = NetReassemblyOffer(&table, &d, clock_ns, clock_ns, &kSink);
        if (verdict == kNetRetry) {
            std::abort();
        }
    }
    if (table.started && !headKnown) {
        headKnown = true;
        firstHead = begins;
    }
    CheckCounts();
    clock_ns += static_cast<std::int64_t>(steer >> 2) * 1000000;  // 0 to 63 ms
    NetReassemblyDeliver(&table, clock_ns, &kSink);
    CheckCounts();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NetReassemblyReset(&table);
    clock_ns = 0;
    sinkFull = false;
    anyHandedOn = false;
    lastHandedOn = 0;
    headKnown = false;
    firstHead = 0;
    static const std::uint8_t kMarker[] = {0xFF, 0xFF, 'O', 'R', 'V', 'P'};
    std::size_t start = 0;
    for (std::size_t i = 0; i + sizeof kMarker <= size; ++i) {
        if (std::memcmp(data + i, kMarker, sizeof kMarker) == 0) {
            Feed(data + start, i - start);
            start = i + 2;  // the next datagram begins with its magic
        }
    }
    Feed(data + start, size - start);
    // The stream's last time-out passes with room in the sink: an ended stream is finished.
    sinkFull = false;
    for (int i = 0; i < 3; ++i) {
        clock_ns += kNetGapTimeoutNs;
        NetReassemblyDeliver(&table, clock_ns, &kSink);
    }
    CheckCounts();
    if (table.ended && !NetReassemblyFinished(&table)) {
        std::abort();
    }
    return 0;
}
