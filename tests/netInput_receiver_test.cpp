// The receiver's ring between its thread and a consumer that falls behind: a record taken is
// the consumer's until it gives it back, in whatever order, and the receiver never writes into
// a record that is taken or not yet taken, however often the ring wraps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "freePort.h"
#include "netInput/netInput.h"

namespace {

constexpr int kPulses = 3000;
constexpr int kSamples = 8;

// Sends the whole stream at once (the receive buffer holds it): pulse n has HIGH samples
// n, n + 1, ... and LOW samples 2n.
void SendStream(int port) {
    const int s = LoopbackSender(port);
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    std::uint64_t seq = 0;
    send(s, b.data(), NetWriteStart(b.data(), 3, seq++), 0);
    std::int32_t high[kSamples], low[kSamples];
    for (int n = 0; n < kPulses; ++n) {
        for (int i = 0; i < kSamples; ++i) {
            high[i] = n + i;
            low[i] = 2 * n;
        }
        send(s, b.data(),
             NetWriteFragment(b.data(), 3, seq++, static_cast<std::uint64_t>(n),
                              static_cast<std::uint64_t>(n) * 100, kSamples, kNetI32,
                              kNetPulseComplete, 0, kSamples, high, low),
             0);
    }
    for (int i = 0; i < 20; ++i) {
        send(s, b.data(), NetWriteEnd(b.data(), 3, seq++, kPulses), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(s);
}

struct Held {
    std::uint64_t record;
    const float* high;
    const float* low;
    int number;
};

bool Intact(const Held& h) {
    for (int i = 0; i < kSamples; ++i) {
        if (h.high[i] != static_cast<float>(h.number + i) ||
            h.low[i] != static_cast<float>(2 * h.number)) {
            return false;
        }
    }
    return true;
}

volatile std::sig_atomic_t keepGoing = 1;

TEST(NetReceiver, RecordsHeldByASlowConsumerAreNeverOverwritten) {
    const int port = FreePort();
    ASSERT_EQ(NetInputOpen(port, &keepGoing), 1);
    std::thread sender(SendStream, port);
    std::mt19937 random(11);
    std::vector<Held> held;
    int next = 0;
    float* CH1 = nullptr;
    float* CH2 = nullptr;
    int delka = 0;
    int complete = 0;
    int lost = 0;
    std::uint64_t time = 0;
    std::uint64_t lost_ns = 0;
    std::uint64_t record = 0;
    int damaged = 0;
    while (NetInputNextPulse(&CH1, &CH2, &delka, &time, &complete, &lost_ns, &lost, &record) == 1) {
        ASSERT_EQ(delka, kSamples);
        ASSERT_EQ(time, static_cast<std::uint64_t>(next) * 100) << "pulse " << next;
        held.push_back({record, CH1, CH2, next++});  // in record order
        // Records held take room from the ring from the oldest one on: up to nearly the whole
        // ring held, then a while for the receiver to fill what is free, a look at every
        // record held, and some of them given back in a random order (the oldest ones always).
        if (record - held.front().record >= 250 || random() % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            for (const Held& h : held) {
                damaged += Intact(h) ? 0 : 1;
            }
            std::vector<Held> kept;
            for (const Held& h : held) {
                if (record - h.record < 150 && random() % 2 == 0) {
                    kept.push_back(h);
                } else {
                    NetInputRelease(h.record);
                }
            }
            held = kept;
        }
    }
    for (const Held& h : held) {
        damaged += Intact(h) ? 0 : 1;
        NetInputRelease(h.record);
    }
    sender.join();
    NetInputClose();
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(next, kPulses);
    const tNetCounts c = NetInputCounts();
    EXPECT_EQ(c.rebuilt, static_cast<std::uint64_t>(kPulses));
    EXPECT_EQ(c.lost + c.incomplete, 0u);
}

// The socket of a test's sender, connected to the receiver on loopback.
int Sender(int port) {
    const int s = LoopbackSender(port);
    timeval wait = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
}

// Waits (5 s at most) for an acknowledgement that says the stream has ended at the receiver.
bool AwaitEndAck(int s) {
    for (int i = 0; i < 50; ++i) {
        std::uint8_t b[kNetMaxDatagram];
        const ssize_t n = recv(s, b, sizeof b, 0);
        tNetDatagram d;
        if (n > 0 && NetParseDatagram(b, static_cast<std::size_t>(n), &d) == kNetOk &&
            d.header.type == kNetAck && (d.ackFlags & kNetAckEnded) != 0) {
            return true;
        }
    }
    return false;
}

int raceSender = -1;
bool raceEnded = false;

// Run once by the consumer after it found the ring empty: the whole stream (one pulse) arrives
// and ends before the consumer looks at the end.
void PublishAndFinish() {
    netInputWaitHook = nullptr;
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    const std::int32_t high[kSamples] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::int32_t low[kSamples] = {};
    send(raceSender, b.data(), NetWriteStart(b.data(), 3, 0), 0);
    send(raceSender, b.data(),
         NetWriteFragment(b.data(), 3, 1, 0, 100, kSamples, kNetI32, kNetPulseComplete, 0, kSamples,
                          high, low),
         0);
    send(raceSender, b.data(), NetWriteEnd(b.data(), 3, 2, 1), 0);
    raceEnded = AwaitEndAck(raceSender);
}

TEST(NetReceiver, PulsePublishedJustBeforeTheEndIsStillTaken) {
    const int port = FreePort();
    ASSERT_EQ(NetInputOpen(port, &keepGoing), 1);
    raceSender = Sender(port);
    netInputWaitHook = PublishAndFinish;
    float* CH1 = nullptr;
    float* CH2 = nullptr;
    int delka = 0, complete = 0, lost = 0;
    std::uint64_t time = 0, lost_ns = 0, record = 0;
    const int got =
        NetInputNextPulse(&CH1, &CH2, &delka, &time, &complete, &lost_ns, &lost, &record);
    EXPECT_TRUE(raceEnded) << "the receiver never acknowledged the end";
    EXPECT_EQ(got, 1);
    if (got == 1) {
        EXPECT_EQ(delka, kSamples);
        EXPECT_EQ(time, 100u);
        EXPECT_EQ(CH1[7], 8.0f);
        NetInputRelease(record);
        EXPECT_EQ(NetInputNextPulse(&CH1, &CH2, &delka, &time, &complete, &lost_ns, &lost, &record),
                  0);
    }
    NetInputClose();
    close(raceSender);
    EXPECT_EQ(NetInputCounts().rebuilt, 1u);
}

// A silent stream that may give way keeps its lock, and what it has taken, when another
// source sends a datagram that is refused.
TEST(NetReceiver, RefusedDatagramDropsNoSilentStream) {
    const int port = FreePort();
    ASSERT_EQ(NetInputOpen(port, &keepGoing), 1);
    const int locked = Sender(port);
    const int other = Sender(port);
    std::vector<std::uint8_t> b(kNetMaxDatagram);
    send(locked, b.data(), NetWriteStart(b.data(), 3, 7), 0);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kNetGiveWayNs) +
                                std::chrono::milliseconds(200));
    const std::int32_t high[kSamples] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::int32_t low[kSamples] = {};
    // Pulse number 2^64-1: no stream takes it.
    send(other, b.data(),
         NetWriteFragment(b.data(), 9, 1, UINT64_MAX, 100, kSamples, kNetI32, kNetPulseComplete, 0,
                          kSamples, high, low),
         0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send(locked, b.data(), NetWriteStart(b.data(), 3, 7), 0);  // a repeat: stale
    for (std::uint64_t n = 0; n < 3; ++n) {
        send(locked, b.data(),
             NetWriteFragment(b.data(), 3, 8 + n, n, 100 * n, kSamples, kNetI32, kNetPulseComplete,
                              0, kSamples, high, low),
             0);
    }
    send(locked, b.data(), NetWriteEnd(b.data(), 3, 11, 3), 0);
    float* CH1 = nullptr;
    float* CH2 = nullptr;
    int delka = 0, complete = 0, lost = 0;
    std::uint64_t time = 0, lost_ns = 0, record = 0;
    int pulses = 0;
    while (NetInputNextPulse(&CH1, &CH2, &delka, &time, &complete, &lost_ns, &lost, &record) == 1) {
        EXPECT_EQ(time, 100u * static_cast<std::uint64_t>(pulses++));
        NetInputRelease(record);
    }
    NetInputClose();
    close(locked);
    close(other);
    EXPECT_EQ(pulses, 3);
    const tNetCounts c = NetInputCounts();
    EXPECT_EQ(c.received, 7u);
    EXPECT_EQ(c.malformed, 2u);  // the refused fragment, and the repeated start as stale
    EXPECT_EQ(c.stale, 1u);
    EXPECT_EQ(c.foreign, 0u);
    EXPECT_EQ(c.rebuilt, 3u);
}

sockaddr_storage Source(const char* text) {
    sockaddr_storage a{};
    if (std::strchr(text, ':') != nullptr) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&a);
        six->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &six->sin6_addr);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&a);
        four->sin_family = AF_INET;
        inet_pton(AF_INET, text, &four->sin_addr);
    }
    return a;
}

TEST(NetReceiver, SourceFiltersTakeTheirAddressOrNetworkOnly) {
    struct Case {
        const char* filter;
        const char* source;
        bool allowed;
    };
    const Case cases[] = {
        {"192.168.2.10", "192.168.2.10", true},
        {"192.168.2.10", "192.168.2.11", false},
        {"192.168.2.10", "::ffff:192.168.2.10", true},  // IPv4 on the IPv6 socket
        {"192.168.2.0/24", "192.168.2.200", true},
        {"192.168.2.0/24", "192.168.3.1", false},
        {"192.168.2.0/23", "192.168.3.1", true},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network holds no IPv6 source
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"::/0", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        tNetSourceFilter f;
        ASSERT_TRUE(NetParseSourceFilter(c.filter, &f)) << c.filter;
        const sockaddr_storage from = Source(c.source);
        EXPECT_EQ(NetSourceAllowed(&f, &from), c.allowed) << c.filter << " " << c.source;
    }
    tNetSourceFilter f;
    for (const char* bad : {"", "host.example", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/x", "::1/129",
                            "10.0.0.1:80", "/8", "10.0.0.1/-1"}) {
        EXPECT_FALSE(NetParseSourceFilter(bad, &f)) << bad;
    }
    const tNetSourceFilter none;
    const sockaddr_storage any = Source("203.0.113.5");
    EXPECT_TRUE(NetSourceAllowed(&none, &any));
}

}  // namespace
