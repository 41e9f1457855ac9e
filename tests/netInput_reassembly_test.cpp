// The reassembly: pulses come out in pulse order whatever order their fragments arrive in;
// a pulse with missing fragments is cut short at its first gap or counted lost; gaps in the
// pulse numbers become data losses between the neighbouring time stamps; stale and
// contradicting datagrams are refused; the table never holds more than its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "netInput/netInput.h"

namespace {

// Writes datagrams with the NetWrite functions, parses each one and feeds it to a shared table,
// then compares what delivery hands to a recording sink. Stream numbers the datagrams and computes
// the samples by formula, so ExpectPulse can work out the expected values from the pulse number
// alone. Take only fills the table; pulses reach the sink through Deliver, so a test takes
// datagrams first and delivers afterwards. The time is an argument of both, so a time-out is
// reached by passing a later number instead of waiting.
constexpr std::uint32_t kStream = 5;
constexpr std::int64_t kT0 = 1000000000;  // monotonic time of the test's first datagram

// Shared by the tests; the fixture resets it before each one, so counts and sequence numbers do
// not carry over.
tNetReassembly table;  // 2 MB: static

// Values copied out of a published record, because the sink lends the same record again for the
// next pulse.
struct Got {
    int delka;
    std::uint64_t time;
    int complete;
    std::uint64_t loss_ns;
    int loss;
    std::uint64_t number;
    std::vector<float> high;  // all 4096, to see the zeros past delka
    std::vector<float> low;
};

struct Sink {
    // The one record lent for every pulse. The sink does not clear it in between, so samples left
    // by a longer pulse would show up in a shorter one.
    tNetPulse record{};
    std::vector<Got> got;
    int room = 1 << 30;  // records acquire may still give
};

// Lending a record uses up no room, only Publish does. Null tells the reassembly that the sink is
// full.
tNetPulse* Acquire(void* c) {
    Sink* s = static_cast<Sink*>(c);
    return s->room > 0 ? &s->record : nullptr;
}

// Called once the lent record is filled: copies it out and uses up one unit of room.
void Publish(void* c) {
    Sink* s = static_cast<Sink*>(c);
    --s->room;
    const tNetPulse& p = s->record;
    s->got.push_back({p.delka, p.casImpulzu_ns, p.pulzKompletni, p.vypadek_ns, p.vypadek_pulzy,
                      p.number, std::vector<float>(p.CH1, p.CH1 + 4096),
                      std::vector<float>(p.CH2, p.CH2 + 4096)});
}

// Pulse n: length pairs, HIGH sample i = 10 * n + i, LOW = 1000 + i; time stamp 1000 * n + 7.
struct Stream {
    std::uint64_t seq = 0;
    std::vector<std::vector<std::uint8_t>> Fragments(std::uint64_t n, int length, int per,
                                                     std::uint8_t flags = kNetPulseComplete) {
        std::vector<std::int32_t> high(4096), low(4096);
        for (int i = 0; i < length; ++i) {
            high[i] = static_cast<std::int32_t>(10 * n) + i;
            low[i] = 1000 + i;
        }
        std::vector<std::vector<std::uint8_t>> out;
        int first = 0;
        do {
            const int count = length - first < per ? length - first : per;
            std::vector<std::uint8_t> b(kNetMaxDatagram);
            b.resize(NetWriteFragment(b.data(), kStream, seq++, n, 1000 * n + 7, length, kNetU16,
                                      flags, first, count, high.data(), low.data()));
            out.push_back(b);
            first += count;
        } while (first < length);
        return out;
    }
    std::vector<std::uint8_t> Loss(std::uint64_t next, std::uint64_t lost, std::uint64_t b,
                                   std::uint64_t e) {
        std::vector<std::uint8_t> d(64);
        d.resize(NetWriteLoss(d.data(), kStream, seq++, next, lost, b, e));
        return d;
    }
    std::vector<std::uint8_t> Start() {
        std::vector<std::uint8_t> d(64);
        d.resize(NetWriteStart(d.data(), kStream, seq++));
        return d;
    }
    std::vector<std::uint8_t> End(std::uint64_t count) {
        std::vector<std::uint8_t> d(64);
        d.resize(NetWriteEnd(d.data(), kStream, seq++, count));
        return d;
    }
};

class NetReassembly : public ::testing::Test {
protected:
    void SetUp() override { NetReassemblyReset(&table); }
    int Take(const std::vector<std::uint8_t>& b, std::int64_t now = kT0) {
        tNetDatagram d;
        EXPECT_EQ(NetParseDatagram(b.data(), b.size(), &d), kNetOk);
        return NetReassemblyTake(&table, &d, now);
    }
    // As the receiver offers a datagram: a pulse beyond the window pushes the older ones out.
    int Offer(const std::vector<std::uint8_t>& b, std::int64_t now = kT0) {
        tNetDatagram d;
        EXPECT_EQ(NetParseDatagram(b.data(), b.size(), &d), kNetOk);
        const tNetSink s = {&sink, Acquire, Publish};
        return NetReassemblyOffer(&table, &d, now, now, &s);
    }
    void Deliver(std::int64_t now = kT0) {
        const tNetSink s = {&sink, Acquire, Publish};
        NetReassemblyDeliver(&table, now, &s);
    }
    void ExpectPulse(const Got& g, std::uint64_t n, int delka, int complete) {
        EXPECT_EQ(g.number, n);
        EXPECT_EQ(g.delka, delka);
        EXPECT_EQ(g.time, 1000 * n + 7);
        EXPECT_EQ(g.complete, complete);
        for (int i = 0; i < 4096; ++i) {
            EXPECT_EQ(g.high[i], i < delka ? static_cast<float>(10 * n + i) : 0.0f) << i;
            EXPECT_EQ(g.low[i], i < delka ? static_cast<float>(1000 + i) : 0.0f) << i;
        }
    }
    Stream stream;
    Sink sink;
};

TEST_F(NetReassembly, FragmentsInAnyOrderGiveThePulsesInPulseOrder) {
    auto a = stream.Fragments(0, 1000, 356);  // three fragments
    auto b = stream.Fragments(1, 700, 356);   // two
    // Pulse 1 is whole after the third datagram, pulse 0 only after the fifth. Delivering after
    // each one shows that pulse 1 is held back until pulse 0 has gone out.
    const std::vector<std::uint8_t>* order[] = {&b[1], &a[2], &b[0], &a[0], &a[1]};
    for (const auto* f : order) {
        EXPECT_EQ(Take(*f), kNetOk);
        Deliver();
    }
    ASSERT_EQ(sink.got.size(), 2u);
    ExpectPulse(sink.got[0], 0, 1000, 1);
    ExpectPulse(sink.got[1], 1, 700, 1);
    EXPECT_EQ(sink.got[0].loss, 0);
    EXPECT_EQ(table.counts.rebuilt, 2u);
}

// Lengths 4095, 10 and 0 pass through the same sink record, so the zeros can only be there if
// delivery overwrites what the longer pulse left.
TEST_F(NetReassembly, ShorterPulseAfterALongerOneHasZerosPastItsLength) {
    for (auto& f : stream.Fragments(0, 4095, 4095)) {
        Take(f);
    }
    for (auto& f : stream.Fragments(1, 10, 4095)) {
        Take(f);
    }
    for (auto& f : stream.Fragments(2, 0, 4095)) {
        Take(f);
    }
    Deliver();
    ASSERT_EQ(sink.got.size(), 3u);
    ExpectPulse(sink.got[0], 0, 4095, 1);
    ExpectPulse(sink.got[1], 1, 10, 1);
    ExpectPulse(sink.got[2], 2, 0, 1);
}

TEST_F(NetReassembly, MissingMiddleFragmentCutsThePulseShortAfterTheTimeout) {
    auto a = stream.Fragments(0, 1000, 300);  // 0-299, 300-599, 600-899, 900-999
    Take(a[0]);
    Take(a[2]);
    Take(a[3]);
    // One nanosecond short of the time-out nothing may come out; at exactly the time-out the pulse
    // is given up.
    Deliver(kT0 + kNetGapTimeoutNs - 1);
    EXPECT_TRUE(sink.got.empty());
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 1u);
    // Only pairs 0-299 lie before the gap. The 400 pairs from 600 on did arrive but are dropped,
    // since they do not join up with the start.
    ExpectPulse(sink.got[0], 0, 300, 0);
    EXPECT_EQ(table.counts.incomplete, 1u);
    // The missing fragment comes too late: its pulse is done.
    EXPECT_EQ(Take(a[1], kT0 + kNetGapTimeoutNs), kNetStale);
    EXPECT_EQ(table.counts.stale, 1u);
}

TEST_F(NetReassembly, PulseWithoutItsFirstPairIsLostAndReportedWithTheNext) {
    for (auto& f : stream.Fragments(0, 100, 100)) {
        Take(f);
    }
    auto b = stream.Fragments(1, 100, 50);
    // Only pairs 50-99 of pulse 1 arrive. With pair 0 missing there is no start to keep, so the
    // pulse is lost rather than cut short.
    Take(b[1]);
    for (auto& f : stream.Fragments(2, 100, 100)) {
        Take(f);
    }
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0].loss, 0);
    ExpectPulse(sink.got[1], 2, 100, 1);
    EXPECT_EQ(sink.got[1].loss, 1);
    // From the stamp of pulse 0 to that of pulse 2, the neighbours that were delivered: 2000 ns.
    EXPECT_EQ(sink.got[1].loss_ns, 2007u - 7u);
    EXPECT_EQ(table.counts.lost, 1u);
}

TEST_F(NetReassembly, GapInPulseNumbersIsALossBetweenTheNeighbours) {
    // The two datagrams carry sequence numbers 0 and 1, so the gap shows in the pulse numbers
    // only.
    for (std::uint64_t n : {0, 3}) {
        for (auto& f : stream.Fragments(n, 20, 20)) {
            Take(f);
        }
    }
    Deliver(kT0 + 1);
    ASSERT_EQ(sink.got.size(), 1u);  // pulses 1 and 2 may still come
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].number, 3u);
    // 3 - 0 - 1 = 2 pulses are missing between the two that arrived.
    EXPECT_EQ(sink.got[1].loss, 2);
    EXPECT_EQ(sink.got[1].loss_ns, 3007u - 7u);
    EXPECT_EQ(table.counts.lost, 2u);
}

TEST_F(NetReassembly, LossRecordTravelsWithItsPulseWhateverTheArrivalOrder) {
    for (auto& f : stream.Fragments(0, 20, 20)) {
        Take(f);
    }
    auto one = stream.Fragments(1, 20, 20);
    Take(one[0]);
    // The record comes after its pulse's samples; it still belongs to pulse 1. A later record
    // for the same pulse replaces it, as in a pulse file. Counts keep their low 32 bits.
    Take(stream.Loss(1, 9, 100, 200));
    Deliver();
    EXPECT_EQ(sink.got.size(), 2u);
    // Table, sink and stream start over together. The new stream counts from 0 again, and a table
    // that remembered those sequence numbers would refuse its datagrams as stale.
    NetReassemblyReset(&table);
    sink.got.clear();
    stream = Stream{};
    Take(stream.Loss(1, 9, 100, 200));
    // Replaces the record above: of 2^32 + 4 the low 32 bits leave 4, and 1500 - 1000 gives 500
    // ns.
    Take(stream.Loss(1, (std::uint64_t{1} << 32) + 4, 1000, 1500));
    for (std::uint64_t n : {1, 0}) {
        for (auto& f : stream.Fragments(n, 20, 20)) {
            Take(f);
        }
    }
    Deliver();
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0].loss, 0);
    EXPECT_EQ(sink.got[1].loss, 4);
    EXPECT_EQ(sink.got[1].loss_ns, 500u);
}

TEST_F(NetReassembly, PulseAnnouncingALossRecordWaitsForIt) {
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    std::int32_t s[2] = {1, 2};
    const std::uint8_t flags = kNetPulseComplete | kNetPulseLossRecord;
    // Built by hand because Fragments cannot set the loss record flag.
    b.resize(
        NetWriteFragment(b.data(), kStream, stream.seq++, 0, 7, 2, kNetU16, flags, 0, 2, s, s));
    Take(b);
    Deliver();
    EXPECT_TRUE(sink.got.empty());  // its samples are whole, its loss record is on the way
    Take(stream.Loss(0, 3, 100, 160));
    Deliver();
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].loss, 3);
    EXPECT_EQ(sink.got[0].loss_ns, 60u);
    EXPECT_EQ(sink.got[0].complete, 1);

    // When the record never comes, the pulse goes on whole after the time-out, its loss unknown.
    std::vector<std::uint8_t> c(kNetMaxDatagram);
    c.resize(
        NetWriteFragment(c.data(), kStream, stream.seq++, 1, 9, 2, kNetU16, flags, 0, 2, s, s));
    Take(c);
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].complete, 1);
    EXPECT_EQ(sink.got[1].loss, 0);
    // A loss record that never comes does not make the pulse incomplete, so both pulses count as
    // rebuilt.
    EXPECT_EQ(table.counts.rebuilt, 2u);
}

TEST_F(NetReassembly, PulseBeyondTheWindowPushesTheOldestOutAtOnce) {
    auto a = stream.Fragments(0, 1000, 500);
    Take(a[0]);  // pulse 0 lacks its second half
    // With pulse 0 still waiting, this is the first pulse number that no longer fits into the
    // window.
    auto far = stream.Fragments(kNetSlots, 10, 10);
    // Retry means the datagram was not taken: the caller has to deliver and then offer the same
    // one again.
    EXPECT_EQ(Take(far[0]), kNetRetry);
    Deliver();  // no time-out needed
    ASSERT_EQ(sink.got.size(), 1u);
    ExpectPulse(sink.got[0], 0, 500, 0);
    // The same bytes are accepted now, so the first refusal did not mark their sequence number as
    // seen.
    EXPECT_EQ(Take(far[0]), kNetOk);
    EXPECT_EQ(table.counts.lost, 0u);
}

TEST_F(NetReassembly, HugeJumpCountsTheMissingPulsesWithoutWalkingThem) {
    for (auto& f : stream.Fragments(0, 10, 10)) {
        Take(f);
    }
    const std::uint64_t far = std::uint64_t{1} << 40;
    auto f = stream.Fragments(far, 10, 10);
    EXPECT_EQ(Take(f[0]), kNetRetry);
    Deliver();
    EXPECT_EQ(Take(f[0]), kNetOk);
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].number, far);
    // Pulses 1 to far - 1 are missing, 2^40 - 1 of them. The counter holds the full number, while
    // the int in the record stops at its maximum.
    EXPECT_EQ(table.counts.lost, far - 1);
    EXPECT_EQ(sink.got[1].loss, 2147483647);  // saturated
}

TEST_F(NetReassembly, DuplicatesOverlapsAndContradictionsAreRefused) {
    auto a = stream.Fragments(0, 100, 50);
    EXPECT_EQ(Take(a[0]), kNetOk);
    EXPECT_EQ(Take(a[0]), kNetStale);  // the same sequence number again
    // Same pairs under a new sequence number: an overlap.
    auto again = stream.Fragments(0, 100, 50);
    EXPECT_EQ(Take(again[0]), kNetBadPairs);
    // The same pulse with another length.
    auto other = stream.Fragments(0, 101, 50);
    // Length 101 splits into 50, 50 and 1, so this fragment holds pairs 50-99, which have not
    // arrived yet. Only the differing length can cause the refusal.
    EXPECT_EQ(Take(other[1]), kNetBadPairs);
    // The refused datagrams left the pulse untouched, and a sequence number lower than theirs is
    // still accepted.
    EXPECT_EQ(Take(a[1]), kNetOk);
    Deliver();
    ASSERT_EQ(sink.got.size(), 1u);
    ExpectPulse(sink.got[0], 0, 100, 1);
    EXPECT_EQ(table.counts.malformed, 3u);
    EXPECT_EQ(table.counts.stale, 1u);
}

TEST_F(NetReassembly, SequenceNumbersOlderThanTheWindowAreStale) {
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    std::int32_t s[1] = {1};
    b.resize(NetWriteFragment(b.data(), kStream, 5, 0, 7, 1, kNetU16, 1, 0, 1, s, s));
    // The next datagram is exactly kNetSequenceWindow ahead of the one held back, and that
    // distance is already too old. Pulse 0 was never delivered, so it is the sequence number that
    // makes it stale.
    stream.seq = 5 + kNetSequenceWindow;
    EXPECT_EQ(Take(stream.Fragments(1, 1, 1)[0]), kNetOk);
    EXPECT_EQ(Take(b), kNetStale);
}

TEST_F(NetReassembly, EndOfStreamFinishesOnceEveryPulseIsOut) {
    for (std::uint64_t n : {0, 1}) {
        for (auto& f : stream.Fragments(n, 10, 10)) {
            Take(f);
        }
    }
    Take(stream.End(3));  // pulse 2 never comes
    Deliver();
    EXPECT_EQ(sink.got.size(), 2u);
    // The announced count includes pulse 2, which may still come until the time-out.
    EXPECT_FALSE(NetReassemblyFinished(&table));
    Deliver(kT0 + kNetGapTimeoutNs);
    EXPECT_TRUE(NetReassemblyFinished(&table));
    EXPECT_EQ(table.counts.lost, 1u);
    // Nothing of the stream is taken after its end.
    EXPECT_EQ(Take(stream.Fragments(3, 10, 10)[0], kT0 + kNetGapTimeoutNs), kNetBadPairs);
}

TEST_F(NetReassembly, EndBeforeItsLastFragmentsWaitsForThem) {
    auto a = stream.Fragments(0, 10, 5);
    // Built after both fragments and so numbered later, but it arrives first. Knowing the count is
    // not enough to finish: the pulse has to go out as well.
    Take(stream.End(1));
    Take(a[1]);
    Deliver();
    EXPECT_FALSE(NetReassemblyFinished(&table));
    Take(a[0]);
    Deliver();
    EXPECT_TRUE(NetReassemblyFinished(&table));
    ASSERT_EQ(sink.got.size(), 1u);
    ExpectPulse(sink.got[0], 0, 10, 1);
}

TEST_F(NetReassembly, FullSinkKeepsThePulsesUntilThereIsRoom) {
    sink.room = 1;
    for (std::uint64_t n : {0, 1, 2}) {
        for (auto& f : stream.Fragments(n, 10, 10)) {
            Take(f);
        }
    }
    Deliver();
    EXPECT_EQ(sink.got.size(), 1u);
    sink.room = 5;
    // Nothing new is taken here. Pulses 1 and 2 stayed in the table while Acquire returned null,
    // and they come out now.
    Deliver();
    ASSERT_EQ(sink.got.size(), 3u);
    ExpectPulse(sink.got[2], 2, 10, 1);
}

TEST_F(NetReassembly, ReceiverJoiningARunningStreamStartsAtItsFirstPulse) {
    // Neither the high sequence number nor pulse number 1000 counts as a gap, as nothing was
    // received before them.
    stream.seq = 50000;
    for (auto& f : stream.Fragments(1000, 10, 10)) {
        Take(f);
    }
    Deliver();
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].number, 1000u);
    EXPECT_EQ(sink.got[0].loss, 0);
    EXPECT_EQ(table.counts.lost, 0u);
}

TEST_F(NetReassembly, IncompleteFlagOfTheSenderIsKept) {
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    std::int32_t s[2] = {1, 2};
    // The flags are 0: both pairs are present, but the sender itself marks the pulse as
    // incomplete.
    b.resize(NetWriteFragment(b.data(), kStream, 0, 0, 7, 2, kNetU16, 0, 0, 2, s, s));
    Take(b);
    Deliver();
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].complete, 0);
    // The count tells that no fragment was missing; the sender's mark travels in the record only.
    EXPECT_EQ(table.counts.rebuilt, 1u);
}

// The state of the table apart from its counts: what a refused datagram must leave alone.
std::vector<std::uint8_t> StateOf(const tNetReassembly& t) {
    static tNetReassembly copy;
    std::memcpy(static_cast<void*>(&copy), &t, sizeof copy);
    copy.counts = tNetCounts{};
    const auto* b = reinterpret_cast<const std::uint8_t*>(&copy);
    return std::vector<std::uint8_t>(b, b + sizeof copy);
}

TEST_F(NetReassembly, SequenceNumbersAtTheTopOfTheirRangeAreTakenOnce) {
    stream.seq = UINT64_MAX - 1;
    EXPECT_EQ(Take(stream.Start()), kNetOk);
    EXPECT_EQ(Take(stream.Start()), kNetOk);  // sequence 2^64-1
    stream.seq = UINT64_MAX;
    EXPECT_EQ(Take(stream.Start()), kNetStale);
    EXPECT_EQ(table.seqHighest, UINT64_MAX);
}

// Each case: a stream in some state, then a datagram that must be refused without changing
// anything but the counts.
TEST_F(NetReassembly, RefusedDatagramsChangeNothing) {
    using Datagram = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        int wholePulses;  // pulses 0.. sent whole and delivered first
        bool ended;       // then the end of the stream after them
        Datagram (*make)(Stream*, int wholePulses);
        int verdict;
    };
    const Case cases[] = {
        {"fragment far ahead with a sequence number seen", 3, false,
         [](Stream* s, int) {
             s->seq -= 2;  // the number of an earlier datagram
             auto f = s->Fragments(1000, 10, 10)[0];
             s->seq += 1;
             return f;
         },
         kNetStale},
        {"sequence number jumping to 2^64-1", 3, false,
         [](Stream* s, int) {
             const std::uint64_t next = s->seq;
             s->seq = UINT64_MAX;
             auto f = s->Fragments(5, 10, 10)[0];
             s->seq = next;
             return f;
         },
         kNetBadPairs},
        {"loss record of pulse 2^64-1", 3, false,
         [](Stream* s, int) { return s->Loss(UINT64_MAX, 4, 10, 20); }, kNetBadPairs},
        {"end below the pulses handed on", 150, false, [](Stream* s, int) { return s->End(50); },
         kNetBadPairs},
        {"loss record past the end, 64 or more past the head", 2, true,
         [](Stream* s, int n) { return s->Loss(static_cast<std::uint64_t>(n) + 64, 1, 10, 20); },
         kNetBadPairs},
        {"loss record past the end, within the window", 2, true,
         [](Stream* s, int n) { return s->Loss(static_cast<std::uint64_t>(n) + 1, 1, 10, 20); },
         kNetBadPairs},
        {"another end", 2, true, [](Stream* s, int n) { return s->End(n + 5); }, kNetBadPairs},
        {"pulse number 2^64-1", 2, false,
         [](Stream* s, int) { return s->Fragments(UINT64_MAX, 10, 10)[0]; }, kNetBadPairs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetReassemblyReset(&table);
        sink = Sink{};
        stream = Stream{};
        for (int n = 0; n < c.wholePulses; ++n) {
            for (auto& f : stream.Fragments(static_cast<std::uint64_t>(n), 10, 10)) {
                ASSERT_EQ(Offer(f), kNetOk);
            }
            Deliver();
        }
        if (c.ended) {
            ASSERT_EQ(Take(stream.End(static_cast<std::uint64_t>(c.wholePulses))), kNetOk);
        }
        const std::vector<std::uint8_t> before = StateOf(table);
        const tNetCounts counts = table.counts;
        const Datagram d = c.make(&stream, c.wholePulses);
        EXPECT_EQ(Offer(d), c.verdict);
        EXPECT_TRUE(StateOf(table) == before);
        EXPECT_EQ(table.counts.malformed, counts.malformed + 1);
        EXPECT_EQ(table.counts.lost, counts.lost);
        Deliver(kT0 + kNetGapTimeoutNs);
        // The stream goes on (or stays ended) as if the datagram had never come.
        EXPECT_EQ(sink.got.size(), static_cast<std::size_t>(c.wholePulses));
        if (!c.ended) {
            for (auto& f : stream.Fragments(static_cast<std::uint64_t>(c.wholePulses), 10, 10)) {
                EXPECT_EQ(Offer(f, kT0 + kNetGapTimeoutNs), kNetOk);
            }
            EXPECT_EQ(Take(stream.End(static_cast<std::uint64_t>(c.wholePulses) + 1),
                           kT0 + kNetGapTimeoutNs),
                      kNetOk);
            Deliver(kT0 + kNetGapTimeoutNs);
            EXPECT_EQ(sink.got.size(), static_cast<std::size_t>(c.wholePulses) + 1);
        }
        EXPECT_TRUE(NetReassemblyFinished(&table));
        EXPECT_EQ(table.counts.lost + table.counts.incomplete, 0u);
    }
}

TEST_F(NetReassembly, LossRecordOfALostPulseTravelsWithTheNextPulse) {
    for (auto& f : stream.Fragments(0, 10, 10)) {
        Take(f);
    }
    Take(stream.Loss(1, 5, 100, 300));  // pulse 1 itself never arrives
    for (auto& f : stream.Fragments(2, 10, 10)) {
        Take(f);
    }
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].number, 2u);
    EXPECT_EQ(sink.got[1].loss, 1 + 5);  // the missing pulse and the digitiser's five
    EXPECT_EQ(table.counts.lost, 1u);
}

// A loss record of a pulse 64 or more past a head that waits for a fragment moves the window
// as a fragment would, so the digitiser's lost pulses all reach the statistics.
TEST_F(NetReassembly, LossRecordBeyondTheWindowPushesItAndIsKept) {
    const std::uint8_t announces = kNetPulseComplete | kNetPulseLossRecord;
    for (int n = 0; n < 100; ++n) {
        if (n >= 60) {
            EXPECT_EQ(Offer(stream.Loss(static_cast<std::uint64_t>(n), 7, 10, 20)), kNetOk) << n;
        }
        auto f = stream.Fragments(static_cast<std::uint64_t>(n), 20, 10,
                                  n >= 60 ? announces : kNetPulseComplete);
        EXPECT_EQ(Offer(f[0]), kNetOk) << n;
        if (n != 5) {  // the second fragment of pulse 5 never comes
            EXPECT_EQ(Offer(f[1]), kNetOk) << n;
        }
        Deliver();
    }
    EXPECT_EQ(Take(stream.End(100)), kNetOk);
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_TRUE(NetReassemblyFinished(&table));
    EXPECT_EQ(table.counts.malformed, 0u);
    ASSERT_EQ(sink.got.size(), 100u);
    int recorded = 0;
    for (std::size_t n = 0; n < sink.got.size(); ++n) {
        ExpectPulse(sink.got[n], n, n == 5 ? 10 : 20, n == 5 ? 0 : 1);
        EXPECT_EQ(sink.got[n].loss, n >= 60 ? 7 : 0) << n;
        recorded += sink.got[n].loss;
    }
    EXPECT_EQ(recorded, 40 * 7);
    EXPECT_EQ(table.counts.incomplete, 1u);
    EXPECT_EQ(table.counts.lost, 0u);

    // Far ahead, the record gives the window up as a fragment does: the pulses between are lost.
    NetReassemblyReset(&table);
    sink = Sink{};
    for (auto& f : stream.Fragments(0, 10, 10)) {
        ASSERT_EQ(Offer(f), kNetOk);
    }
    EXPECT_EQ(Offer(stream.Loss(1000000, 4, 10, 20)), kNetOk);
    EXPECT_EQ(NetReassemblyHead(&table), 1000000u - kNetSlots + 1);
    for (auto& f : stream.Fragments(1000000, 10, 10)) {
        ASSERT_EQ(Offer(f), kNetOk);
    }
    Deliver(kT0 + kNetGapTimeoutNs);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].number, 1000000u);
    EXPECT_EQ(sink.got[1].loss, 1000000 - 1 + 4);  // the pulses between and the digitiser's four
    EXPECT_EQ(table.counts.lost, 1000000u - 1);
}

// Every pulse the sender numbered is handed on whole, handed on cut short or counted lost,
// once, in pulse order, whatever mix of lost, repeated, reordered and forged datagrams arrives.
TEST_F(NetReassembly, EveryPulseOfAStreamIsHandedOnOrCountedLostOnce) {
    using Datagram = std::vector<std::uint8_t>;
    std::mt19937_64 random(2027);
    std::uint64_t totalRecords = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NetReassemblyReset(&table);
        sink = Sink{};
        stream = Stream{};
        const int pulses = static_cast<int>(random() % 200);
        const double dropShare = static_cast<double>(random() % 40) / 100.0;
        // Up to 2 ms between datagrams, or so little that the window rather than the time-out
        // gives an incomplete pulse up.
        const std::int64_t maxStep = random() % 2 == 0 ? 2000000 : 20000;
        std::vector<Datagram> real = {stream.Start()};
        for (int n = 0; n < pulses; ++n) {
            if (random() % 8 == 0) {
                real.push_back(stream.Loss(static_cast<std::uint64_t>(n), random() % 9, 10, 30));
            }
            const int length = static_cast<int>(random() % 120);
            const int per = 1 + static_cast<int>(random() % 50);
            for (auto& f : stream.Fragments(static_cast<std::uint64_t>(n), length, per)) {
                real.push_back(f);
            }
        }
        // Reordered in blocks, some dropped, some repeated (a copy, or sent again under a new
        // number), forgeries among them.
        std::vector<Datagram> wire = {real[0]};
        for (std::size_t i = 1; i < real.size();) {
            const std::size_t block = std::min<std::size_t>(1 + random() % 40, real.size() - i);
            std::vector<Datagram> part(real.begin() + static_cast<long>(i),
                                       real.begin() + static_cast<long>(i + block));
            std::shuffle(part.begin(), part.end(), random);
            for (Datagram& d : part) {
                if (static_cast<double>(random() % 1000) / 1000.0 >= dropShare) {
                    wire.push_back(d);
                }
                if (random() % 20 == 0) {
                    wire.push_back(d);
                }
                if (random() % 30 == 0) {
                    Datagram again = d;  // the same content under a fresh number
                    const std::uint64_t seq = stream.seq++;
                    for (int b = 0; b < 8; ++b) {
                        again[16 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
                    }
                    wire.push_back(again);
                }
            }
            i += block;
            const std::uint64_t known = i < real.size() ? 0 : static_cast<std::uint64_t>(pulses);
            switch (random() % 6) {
                case 0:  // another time stamp for a pulse of the stream
                    if (pulses > 0) {
                        Datagram f = stream.Fragments(random() % pulses, 7, 7)[0];
                        f[24 + 8] ^= 0x01;
                        wire.push_back(f);
                    }
                    break;
                case 1:
                    wire.push_back(stream.Loss(UINT64_MAX, 3, 1, 2));
                    break;
                case 2: {
                    Datagram f = stream.Fragments(UINT64_MAX, 3, 3)[0];
                    wire.push_back(f);
                    break;
                }
                case 3: {
                    Datagram f = stream.Fragments(random() % 100, 3, 3)[0];
                    const std::uint64_t seq = stream.seq + kNetSequenceJump + random() % 1000;
                    for (int b = 0; b < 8; ++b) {
                        f[16 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
                    }
                    wire.push_back(f);
                    break;
                }
                case 4:
                    if (known > 0) {
                        wire.push_back(stream.End(random() % known));  // below the pulses known
                    }
                    break;
                default: {  // an old datagram's number on a pulse far ahead
                    Datagram f = stream.Fragments(pulses + 500 + random() % 1000, 3, 3)[0];
                    const std::uint64_t seq = stream.seq > 2000 ? stream.seq - 2000 : 0;
                    for (int b = 0; b < 8; ++b) {
                        f[16 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
                    }
                    if (seq + 1024 <= stream.seq) {
                        wire.push_back(f);
                    }
                    break;
                }
            }
        }
        std::int64_t now = kT0;
        // The digitiser's loss records that are not late, by pulse: each must be taken.
        std::map<std::uint64_t, std::uint64_t> records;
        for (const Datagram& d : wire) {
            tNetDatagram parsed;
            ASSERT_EQ(NetParseDatagram(d.data(), d.size(), &parsed), kNetOk);
            if (parsed.header.type == kNetEnd &&
                parsed.pulse == static_cast<std::uint64_t>(pulses)) {
                continue;  // the real end comes last
            }
            now += 1000 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(maxStep));
            const int checked = NetReassemblyCheck(&table, &parsed);
            const int verdict = Offer(d, now);
            EXPECT_EQ(verdict, checked == kNetRetry ? kNetOk : checked);
            if (parsed.header.type == kNetLoss &&
                parsed.pulse < static_cast<std::uint64_t>(pulses) && verdict != kNetStale) {
                EXPECT_EQ(verdict, kNetOk) << "loss record of pulse " << parsed.pulse;
                records[parsed.pulse] = parsed.lost;  // a later one replaces an earlier one
            }
            Deliver(now);
        }
        for (int i = 0; i < 3; ++i) {
            now += kNetGapTimeoutNs;
            Offer(stream.End(static_cast<std::uint64_t>(pulses)), now);
            Deliver(now);
        }
        ASSERT_TRUE(NetReassemblyFinished(&table))
            << "head " << table.head << " ended " << table.ended << " endCount " << table.endCount
            << " pulses " << pulses << " touched " << table.touchedSlots << " forceTo "
            << table.forceTo << " seq " << table.seqHighest << "/" << stream.seq;
        EXPECT_EQ(table.counts.rebuilt + table.counts.incomplete + table.counts.lost,
                  static_cast<std::uint64_t>(pulses));
        EXPECT_EQ(table.counts.rebuilt + table.counts.incomplete, sink.got.size());
        std::uint64_t lostSeen = 0;
        std::uint64_t lossReported = 0;
        for (std::size_t i = 0; i < sink.got.size(); ++i) {
            const Got& g = sink.got[i];
            ASSERT_LT(g.number, static_cast<std::uint64_t>(pulses));
            if (i > 0) {
                ASSERT_GT(g.number, sink.got[i - 1].number);
            }
            const std::uint64_t missing = g.number - (i > 0 ? sink.got[i - 1].number + 1 : 0);
            lostSeen += missing;
            EXPECT_GE(static_cast<std::uint64_t>(g.loss), missing);
            lossReported += static_cast<std::uint64_t>(g.loss);
            for (int k = 0; k < g.delka; ++k) {
                ASSERT_EQ(g.high[k], static_cast<float>(10 * g.number + k));
            }
        }
        EXPECT_LE(lostSeen, table.counts.lost);
        // Each pulse missing between those handed on, and each loss record taken for a pulse up
        // to the last one handed on, is reported once with a pulse.
        std::uint64_t recordsDue = 0;
        for (const auto& [pulse, lost] : records) {
            if (!sink.got.empty() && pulse <= sink.got.back().number) {
                recordsDue += lost;
            }
        }
        EXPECT_EQ(lossReported, lostSeen + recordsDue);
        totalRecords += recordsDue;
    }
    EXPECT_GT(totalRecords, 0u);
}

}  // namespace
