// The event stream: datagrams worked out by hand (the example of the format page, the status
// layout), the status figures from the run's records, and a stream on loopback: batches in
// order and without gaps, a partial batch sent without waiting for more, statuses after the
// events before them, the end last.
#include "eventOutput/eventOutput.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> Hex(const char* text) {
    std::vector<std::uint8_t> out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        unsigned v = 0;
        std::sscanf(p, "%2x", &v);
        out.push_back(static_cast<std::uint8_t>(v));
        p += 2;
    }
    return out;
}

std::uint64_t Get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

double GetDouble(const std::uint8_t* p) {
    const std::uint64_t bits = Get64(p);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(EventOutputFormat, ExampleOfTheFormatPage) {
    tPulseEvent e;
    e.number = 7;
    e.time_ns = 1500000;
    e.cells[kEventEamp] = {812, 1203};
    e.cells[kEventEint] = {795, 1203};
    std::uint8_t event[kEventBytes];
    EventEncode(&e, event);
    std::uint8_t out[kEventMaxDatagram];
    const std::size_t n = EventWriteBatch(out, 0x11223344u, 5, 6, event, 1);
    const std::vector<std::uint8_t> want =
        Hex("4F 52 56 45  01  01  00 00  44 33 22 11  34 00 00 00  05 00 00 00 00 00 00 00"
            "06 00 00 00 00 00 00 00  01 00  00 00 00 00 00 00"
            "07 00 00 00 00 00 00 00  60 E3 16 00 00 00 00 00  03 00  00 00"
            "2C 03 B3 04  1B 03 B3 04  00 00 00 00  00 00 00 00");
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), want);
}

TEST(EventOutputFormat, FlagsAndCellsOfEveryMatrix) {
    tPulseEvent e;
    e.flags = kEventPileUp | kEventExported | 0x000f;  // matrix bits come from the cells only
    e.cells[kEventSuperponovane] = {4095, 4005};
    e.cells[kEventParametrySuperpozic] = {0, 4095};
    std::uint8_t b[kEventBytes];
    EventEncode(&e, b);
    EXPECT_EQ(b[16] | (b[17] << 8), kEventPileUp | kEventExported | 0x4 | 0x8);
    const std::uint8_t cells[16] = {0,    0,    0,    0,    0, 0, 0,    0,
                                    0xff, 0x0f, 0xa5, 0x0f, 0, 0, 0xff, 0x0f};
    EXPECT_EQ(std::memcmp(b + 20, cells, 16), 0);
    EXPECT_LE(kEventMaxDatagram, 1500u - 40u - 8u);  // IPv6 and UDP headers included
}

TEST(EventOutputFormat, StatusAndEndLayout) {
    tEventStatus s;
    s.kind = kEventStatusFinal;
    s.gainState = kEventGainTracked;
    s.runFlags = kEventRunPileUp;
    s.events = 11;
    s.pulsesRead = 22;
    s.pulsesCounted = 33;
    s.timeWithLoss_s = 1.25;
    s.gainRatio = 9.5;
    s.datagramsRefused = 4;
    std::uint8_t out[kEventMaxDatagram];
    ASSERT_EQ(EventWriteStatus(out, 9, 2, &s), kEventHeaderBytes + kEventStatusBytes);
    const std::uint8_t* b = out + kEventHeaderBytes;
    EXPECT_EQ(out[5], kEventStatus);
    EXPECT_EQ(Get64(b), 11u);
    EXPECT_EQ(Get64(b + 8), 22u);
    EXPECT_EQ(Get64(b + 16), 33u);
    EXPECT_EQ(GetDouble(b + 64), 1.25);
    EXPECT_EQ(GetDouble(b + 120), 9.5);
    EXPECT_EQ(Get64(b + 136), 4u);
    EXPECT_EQ(b[144], kEventStatusFinal);
    EXPECT_EQ(b[145], kEventGainTracked);
    EXPECT_EQ(b[146], kEventRunPileUp);
    ASSERT_EQ(EventWriteEnd(out, 9, 3, 40, 2), kEventHeaderBytes + kEventEndBytes);
    EXPECT_EQ(Get64(out + 24), 40u);
    EXPECT_EQ(Get64(out + 32), 2u);
}

TEST(EventOutputFormat, StatusFiguresFromTheRecords) {
    tStatTime t{};
    TimeClearStatistics(&t, 0);
    TimeStatsOfSavedImpulses(&t, 2000000000, 1, 0, 0, 0);
    TimeStatsOfSavedImpulses(&t, 4000000000, 0, 500000000, 3, 1);  // 0.5 s loss, 3 pulses
    tBranchFusingStat fixed{};
    BranchFusingClearStatistics(&fixed, 0, 10.0f);
    const tEventStatus s = EventStatusOf(kEventStatusInterval, &t, &fixed, 5, false);
    EXPECT_EQ(s.pulsesRead, 5u);
    EXPECT_EQ(s.pulsesCounted, 2u);
    EXPECT_EQ(s.pulsesIncomplete, 1u);
    EXPECT_EQ(s.pulsesPileUp, 1u);
    EXPECT_EQ(s.timeWithLoss_s, 2.0);
    EXPECT_EQ(s.timeWithoutLoss_s, 1.5);
    EXPECT_EQ(s.rateWithLoss, 1.0);
    EXPECT_EQ(s.lostPulses, 3u);
    EXPECT_EQ(s.losses, 1u);
    EXPECT_EQ(s.gainState, kEventGainFixed);
    EXPECT_EQ(s.gainRatio, 10.0);
    EXPECT_EQ(s.runFlags, 0);

    tBranchFusingStat calibrating{};
    BranchFusingClearStatistics(&calibrating, 0, 0.0f);
    calibrating.discardPulses = 7;
    tStatTime empty{};
    TimeClearStatistics(&empty, 0);
    const tEventStatus c = EventStatusOf(kEventStatusFinal, &empty, &calibrating, 7, true);
    EXPECT_EQ(c.gainState, kEventGainCalibrating);
    EXPECT_EQ(c.gainRatio, 0.0);
    EXPECT_EQ(c.pulsesDiscarded, 7u);
    EXPECT_EQ(c.runFlags, kEventRunPileUp);
    EXPECT_TRUE(std::isnan(c.rateWithLoss));  // 0 pulses in 0 s, unguarded as in the reports
}

TEST(EventOutputStream, AddressesThatCannotBeUsed) {
    for (const char* address : {"bogus", "300.1.1.1", "localhost", "127.0.0.1:5000", ""}) {
        EXPECT_EQ(EventOutputOpen(5000, address), 0) << address;
    }
    EXPECT_FALSE(EventOutputOn());
}

struct sReceived {
    std::vector<std::vector<std::uint8_t>> datagrams;
};

// Receives until nothing comes for quietMs.
void Receive(int fd, sReceived* r, int quietMs) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) {
            return;
        }
        std::uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r->datagrams.emplace_back(buf, buf + n);
        }
    }
}

TEST(EventOutputStream, BatchesStatusesAndEndOnLoopback) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(EventOutputOpen(ntohs(a.sin_port), "127.0.0.1"), 1);
    ASSERT_TRUE(EventOutputOn());

    // Three events: they leave as one partial batch within the batch delay, unasked.
    tPulseEvent e;
    e.cells[kEventEamp] = {1, 2};
    for (std::uint64_t i = 0; i < 3; ++i) {
        e.number = 10 + i;
        EventOutputPulse(&e);
    }
    // It is due about 100 ms after the first event; the bound leaves room for a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    sReceived early;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5));
    Receive(fd, &early, 20);
    ASSERT_EQ(early.datagrams.size(), 1u);
    EXPECT_EQ(early.datagrams[0].size(),
              kEventHeaderBytes + kEventBatchHeadBytes + 3 * kEventBytes);

    // 100 more, a status, 5 more, then the end.
    for (std::uint64_t i = 3; i < 103; ++i) {
        e.number = 10 + i;
        EventOutputPulse(&e);
    }
    tEventStatus s;
    s.pulsesCounted = 103;
    EventOutputStatus(&s);
    for (std::uint64_t i = 103; i < 108; ++i) {
        e.number = 10 + i;
        EventOutputPulse(&e);
    }
    EventOutputClose();
    EXPECT_FALSE(EventOutputOn());
    sReceived rest;
    Receive(fd, &rest, 200);
    close(fd);

    std::vector<std::vector<std::uint8_t>> all = early.datagrams;
    all.insert(all.end(), rest.datagrams.begin(), rest.datagrams.end());
    std::uint64_t nextEvent = 0;
    bool statusSeen = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::uint8_t* d = all[i].data();
        ASSERT_EQ(std::memcmp(d, "ORVE", 4), 0);
        EXPECT_EQ(Get64(d + 16), i) << "sequence";
        const std::uint8_t* b = d + kEventHeaderBytes;
        if (d[5] == kEventBatch) {
            EXPECT_EQ(Get64(b), nextEvent);
            const int count = b[8] | (b[9] << 8);
            EXPECT_LE(count, kEventsPerDatagram);
            for (int k = 0; k < count; ++k) {
                EXPECT_EQ(Get64(b + kEventBatchHeadBytes + k * kEventBytes), 10 + nextEvent + k);
            }
            nextEvent += static_cast<std::uint64_t>(count);
        } else if (d[5] == kEventStatus) {
            EXPECT_EQ(Get64(b), 103u) << "after the events queued before it";
            EXPECT_EQ(nextEvent, 103u);
            statusSeen = true;
        } else {
            EXPECT_EQ(d[5], kEventEnd);
            EXPECT_EQ(i, all.size() - 1);
            EXPECT_EQ(Get64(b), 108u);
        }
    }
    EXPECT_TRUE(statusSeen);
    EXPECT_EQ(nextEvent, 108u);
    const tEventCounts c = EventOutputCounts();
    EXPECT_EQ(c.datagrams, all.size());
    EXPECT_EQ(c.datagramsSent, all.size());
    EXPECT_EQ(c.datagramsRefused, 0u);
    EXPECT_EQ(c.eventsSent, 108u);
    EXPECT_EQ(c.eventsLost, 0u);
}

// A local port with no receiver: the kernel refuses some datagrams ("port unreachable" comes
// back for the others). Every datagram the stream numbered is counted as sent or as refused,
// every event as sent or as lost, and the run goes on.
TEST(EventOutputStream, RefusedAndSentAddUpOnAClosedPort) {
    // A socket that holds the port, connected elsewhere: datagrams from the stream match no
    // socket, so the port answers as a closed one, and no other program can take it meanwhile.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    sockaddr_in elsewhere = a;
    elsewhere.sin_port = htons(1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), 0);
    ASSERT_EQ(EventOutputOpen(ntohs(a.sin_port), "127.0.0.1"), 1);

    // Rounds of events each followed by a status, which sends them at once: many separate
    // sends, so that "port unreachable" has come back between them.
    constexpr int kRounds = 20;
    constexpr int kEventsPerRound = 100;  // 2 full batches and a partial one
    tPulseEvent e;
    e.cells[kEventEamp] = {1, 2};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kEventsPerRound; ++i) {
            EventOutputPulse(&e);
            ++e.number;
        }
        tEventStatus s;
        EventOutputStatus(&s);
        const timespec nap{0, 2000000};
        nanosleep(&nap, nullptr);
    }
    EventOutputClose();
    close(fd);

    const tEventCounts c = EventOutputCounts();
    const std::uint64_t events = kRounds * kEventsPerRound;
    // At least the full batches, a partial one per round, the statuses and the end.
    EXPECT_GE(c.datagrams, static_cast<std::uint64_t>(kRounds * (3 + 1) + 1));
    EXPECT_EQ(c.datagramsSent + c.datagramsRefused, c.datagrams)
        << c.datagramsSent << " sent, " << c.datagramsRefused << " refused";
    EXPECT_GT(c.datagramsRefused, 0u);
    EXPECT_EQ(c.eventsSent + c.eventsLost, events)
        << c.eventsSent << " sent, " << c.eventsLost << " lost";
    EXPECT_GT(c.eventsLost, 0u);  // none dropped from the ring: the refused batches'
    EXPECT_LT(c.eventsSent, events);
}

}  // namespace
