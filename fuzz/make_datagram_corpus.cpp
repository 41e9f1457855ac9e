// Writes the seed corpus of datagram_fuzz.cpp into fuzz/corpus/datagram/ (run from the
// repository's root after building the core): one file per kind of datagram and a few whole
// streams, with datagrams separated by the fuzz target's marker.
//   g++ -std=c++20 -Isrc fuzz/make_datagram_corpus.cpp build/release/liborvelis_core.a -o /tmp/mk
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "netInput/netInput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Write(const std::string& name, const std::vector<Bytes>& datagrams) {
    std::FILE* f = std::fopen(("fuzz/corpus/datagram/" + name).c_str(), "wb");
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // Two bytes are enough because the next datagram's own leading 'O' 'R' 'V' 'P' completes
        // the six-byte marker; the fuzz target cuts before the 0xFF pair and resumes right after
        // it.
        if (i > 0) {
            std::fwrite("\xFF\xFF", 1, 2, f);
        }
        std::fwrite(datagrams[i].data(), 1, datagrams[i].size(), f);
    }
    std::fclose(f);
}

// Builds one fragment of `count` samples from index `first` of a pulse of `length` samples. The
// pulse time is unsigned, so it wraps for huge pulse numbers: UINT64_MAX gives 1000000 - 200000 =
// 800000.
Bytes Frag(std::uint64_t seq, std::uint64_t pulse, int length, std::uint8_t enc, int first,
           int count, std::uint8_t flags = kNetPulseComplete) {
    static std::int32_t high[4096], low[4096];
    for (int i = 0; i < 4096; ++i) {
        // The sample values follow the encoding: kNetU16 gets 300 to 999 and 120 to 3119, which
        // fit 16 bits, while the other gets -70000 to 81515 and values just below the 32-bit
        // maximum, which do not.
        high[i] = enc == kNetU16 ? 300 + i % 700 : -70000 + 37 * i;
        low[i] = enc == kNetU16 ? 120 + i % 3000 : 2147483647 - i;
    }
    Bytes b(kNetMaxDatagram);
    // The buffer starts at the largest datagram size so the writer has room, then shrinks to the
    // length the writer returns.
    b.resize(NetWriteFragment(b.data(), 42, seq, pulse, 1000000 + 200000 * pulse, length, enc,
                              flags, first, count, high, low));
    return b;
}

Bytes Small(std::size_t n) {
    return Bytes(n);
}

}  // namespace

int main() {
    Bytes start = Small(64), loss = Small(64), end = Small(64), ack = Small(64);
    start.resize(NetWriteStart(start.data(), 42, 0));
    loss.resize(NetWriteLoss(loss.data(), 42, 4, 2, 3, 1100000, 1350000));
    end.resize(NetWriteEnd(end.data(), 42, 9, 3));
    ack.resize(NetWriteAck(ack.data(), 42, 3, 1 << 20, 128, kNetAckEnded));
    Write("start", {start});
    Write("loss", {loss});
    Write("end", {end});
    Write("ack", {ack});
    Write("fragment_u16", {Frag(1, 0, 60, kNetU16, 0, 60)});
    // Starts at sample 20, so samples 0 to 19 of the pulse never arrive.
    Write("fragment_i32", {Frag(1, 0, 60, kNetI32, 20, 40)});
    Write("empty_pulse", {Frag(1, 0, 0, kNetU16, 0, 0)});
    // Pulse 0 comes in two halves. The shared end has sequence number 9, so 6 to 8 stay unused
    // here.
    Write("stream_in_order",
          {start, Frag(1, 0, 50, kNetU16, 0, 25), Frag(2, 0, 50, kNetU16, 25, 25),
           Frag(3, 1, 50, kNetU16, 0, 50), loss,
           Frag(5, 2, 50, kNetI32, 0, 50, kNetPulseComplete | kNetPulseLossRecord), end});
    // Sequence number 1 is absent, so samples 0 to 24 of pulse 0 never come, and number 2 comes
    // twice.
    Write("stream_reordered_with_gap",
          {Frag(3, 1, 50, kNetU16, 0, 50), start, Frag(2, 0, 50, kNetU16, 25, 25), loss,
           Frag(7, 5, 30, kNetU16, 0, 30), Frag(2, 0, 50, kNetU16, 25, 25), end});
    // Streams that once hung the receiver or changed its state with a datagram it refused.
    auto startAt = [](std::uint64_t seq) {
        Bytes b = Small(64);
        b.resize(NetWriteStart(b.data(), 42, seq));
        return b;
    };
    auto lossAt = [](std::uint64_t seq, std::uint64_t next) {
        Bytes b = Small(64);
        b.resize(NetWriteLoss(b.data(), 42, seq, next, 4, 100, 200));
        return b;
    };
    auto endAt = [](std::uint64_t seq, std::uint64_t count) {
        Bytes b = Small(64);
        b.resize(NetWriteEnd(b.data(), 42, seq, count));
        return b;
    };
    Write("sequence_at_the_top", {startAt(UINT64_MAX - 1), startAt(UINT64_MAX)});
    Write("end_then_loss_far_ahead",
          {startAt(0), Frag(1, 0, 10, kNetU16, 0, 10), endAt(2, 1), lossAt(3, 70)});
    // The second fragment reuses sequence number 1 for pulse 300; the third then supplies samples
    // 5 to 9 of pulse 0.
    Write("far_fragment_with_a_seen_number",
          {startAt(0), Frag(1, 0, 10, kNetU16, 0, 5), Frag(1, 300, 10, kNetU16, 0, 10),
           Frag(2, 0, 10, kNetU16, 5, 5), endAt(3, 1)});
    Write("loss_far_ahead",
          {startAt(0), lossAt(1, 1000000000), Frag(2, 0, 10, kNetU16, 0, 10), endAt(3, 1)});
    Write("sequence_jump", {startAt(0), Frag(UINT64_MAX, 5, 10, kNetU16, 0, 10),
                            Frag(1, 0, 10, kNetU16, 0, 10), endAt(2, 1)});
    Write("pulse_at_the_top", {startAt(0), Frag(1, UINT64_MAX, 10, kNetU16, 0, 10),
                               Frag(2, 0, 10, kNetU16, 0, 10), endAt(3, 1)});
    std::vector<Bytes> below = {startAt(0)};
    for (std::uint64_t n = 0; n < 150; ++n) {
        below.push_back(Frag(n + 1, n, 1, kNetU16, 0, 1));
    }
    // Pulses 0 to 149 took sequence numbers 1 to 150. The first end announces only 50 pulses, the
    // second the 150 really sent.
    below.push_back(endAt(151, 50));
    below.push_back(endAt(152, 150));
    Write("end_below_the_pulses_handed_on", below);
    return 0;
}
