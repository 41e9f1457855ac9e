// The UDP receiver: one socket, one thread that receives and reassembles, and a fixed ring of
// pulse records between that thread and the processing loop.
//
// The receiving thread never waits for the processing except when the ring is full; then the
// kernel's receive buffer takes the datagrams until it overflows. A sender that paces itself by
// the acknowledgements (which pulses reached the ring, and the room left) never gets there.
// The socket takes IPv6 and IPv4 (as mapped addresses); where the system has no IPv6, IPv4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "netInput/netInput.h"
#include "platform/check.h"
#include "platform/threads.h"

namespace {

constexpr int kRing = 256;                      // pulse records between the threads
constexpr int kBatch = 32;                      // datagrams per recvmmsg
constexpr int kRequestedBuffer = 64 << 20;      // receive buffer asked for
constexpr int kPollMs = 20;                     // longest wait of the receiving thread
constexpr std::int64_t kAckEveryNs = 50000000;  // an acknowledgement at least this often
constexpr std::uint64_t kAckEveryPulses = 8;
constexpr std::int64_t kAckGapNs = 100000;  // acknowledgements at most every 0.1 ms
constexpr auto kConsumerWait = std::chrono::milliseconds(20);

// ---- Set by NetInputOpen before the thread starts, read-only while it runs.
int sock = -1;
int grantedBuffer = 0;
int boundPort = 0;
const volatile std::sig_atomic_t* stopFlag = nullptr;
tNetSourceFilter sourceFilter;
std::thread receiver;

// ---- Shared between the threads (atomics, and the consumer's sleep).
std::atomic<bool> quit{false};      // NetInputClose: the receiving thread stops
std::atomic<bool> finished{false};  // end of stream: every pulse is in the ring
tNetPulse ring[kRing];  // record p % kRing: the receiving thread's while p >= published,
                        // the processing's from taken to released
std::atomic<std::uint64_t> published{0};  // records handed on (receiving thread writes)
std::atomic<std::uint64_t> taken{0};      // records taken (processing thread writes)
std::atomic<std::uint64_t> released{0};   // records given back (processing thread writes)
std::mutex wakeMutex;
std::condition_variable wake;
std::atomic<bool> consumerSleeping{false};

// ---- Processing thread only.
bool givenBack[kRing];  // given back out of order, ahead of `released`

// ---- Receiving thread only (read by NetInputCounts after the thread has been joined).
tNetReassembly reassembly;
// Never written: a reassembly as reset, by which a datagram of a new stream is judged.
tNetReassembly nothingTaken;
std::uint64_t received = 0;  // counts that are not the reassembly's
std::uint64_t malformed = 0;
std::uint64_t foreign = 0;
bool locked = false;
sockaddr_storage lockedFrom{};
std::uint32_t lockedStream = 0;
bool lockedSentPulses = false;        // a fragment or loss record of the stream was taken
std::int64_t lockedLastHeard_ns = 0;  // when a datagram of the stream was last taken
std::uint64_t ackedPulse = 0;
std::uint64_t ackedRoom = 0;
std::int64_t lastAck_ns = 0;
bool ackDue = false;
alignas(64) std::uint8_t buffers[kBatch][kNetMaxDatagram];
mmsghdr messages[kBatch];
iovec vectors[kBatch];
sockaddr_storage sources[kBatch];

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The receiving thread stops only when told by NetInputClose: the stop flag belongs to the
// processing thread (a signal handler writes it there), which leaves its loop and then closes.
bool StopRequested() {
    return quit.load(std::memory_order_relaxed);
}

tNetPulse* Acquire(void*) {
    const std::uint64_t p = published.load(std::memory_order_relaxed);
    if (p - released.load(std::memory_order_acquire) >= kRing) {
        return nullptr;
    }
    return &ring[p % kRing];
}

void WakeConsumer() {
    if (consumerSleeping.load()) {
        std::lock_guard<std::mutex> guard(wakeMutex);
        wake.notify_one();
    }
}

void Publish(void*) {
    published.store(published.load(std::memory_order_relaxed) + 1);
    WakeConsumer();
}

const tNetSink kSink = {nullptr, Acquire, Publish};

// Same address and port (of the socket's family).
bool SameSource(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// Records of the ring that are free now.
std::uint64_t RingRoom() {
    return kRing -
           (published.load(std::memory_order_relaxed) - released.load(std::memory_order_acquire));
}

void SendAck(std::int64_t now) {
    std::uint8_t ack[kNetHeaderBytes + kNetAckBytes];
    // Every pulse before the head is in the ring (or given up); as many more as the ring has
    // room for may come.
    const std::uint64_t next = NetReassemblyHead(&reassembly);
    const std::uint64_t room = RingRoom();
    const std::uint16_t flags = finished.load() ? kNetAckEnded : 0;
    const std::size_t n =
        NetWriteAck(ack, lockedStream, next, static_cast<std::uint32_t>(grantedBuffer / 4),
                    static_cast<std::uint16_t>(room), flags);
    // Best effort: a lost acknowledgement is made good by the next one.
    const socklen_t toLen =
        lockedFrom.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    (void)sendto(sock, ack, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&lockedFrom), toLen);
    ackedPulse = next;
    ackedRoom = room;
    lastAck_ns = now;
    ackDue = false;
}

void MaybeAck(std::int64_t now) {
    if (!locked) {
        return;
    }
    // At most one per kAckGapNs: repeated starts or ends (or someone else's datagrams under the
    // stream's source address) never make the receiver send more than it is sent.
    if (now - lastAck_ns < kAckGapNs) {
        return;
    }
    if (ackDue || NetReassemblyHead(&reassembly) - ackedPulse >= kAckEveryPulses ||
        RingRoom() >= ackedRoom + kAckEveryPulses || now - lastAck_ns >= kAckEveryNs) {
        SendAck(now);
    }
}

// Time-outs run only once the socket has been emptied: datagrams that a late-running thread
// finds waiting must not count as missing.
bool drained = true;  // the last receive left nothing in the socket

std::int64_t TimeoutClock(std::int64_t now) {
    return drained ? now : reassembly.lastDatagram_ns;
}

// A stream that sent no pulse and has been silent for kNetGiveWayNs yields to another one.
bool GivesWay(std::int64_t now) {
    return !lockedSentPulses && !reassembly.ended && now - lockedLastHeard_ns >= kNetGiveWayNs;
}

void TakeDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from) {
    ++received;
    if (!NetSourceAllowed(&sourceFilter, &from)) {
        ++foreign;
        return;
    }
    tNetDatagram d;
    if (NetParseDatagram(data, size, &d) != kNetOk) {
        ++malformed;
        return;
    }
    if (locked && (!SameSource(from, lockedFrom) || d.header.stream != lockedStream)) {
        if (!GivesWay(Now())) {
            ++foreign;
            return;
        }
        // The silent stream is dropped only for a datagram that a new stream takes; its
        // datagrams stay counted.
        if (const int verdict = NetReassemblyCheck(&nothingTaken, &d);
            verdict != kNetOk && verdict != kNetRetry) {
            ++malformed;
            return;
        }
        const tNetCounts counts = reassembly.counts;
        NetReassemblyReset(&reassembly);
        reassembly.counts = counts;
        locked = false;
    }
    for (;;) {
        const std::int64_t now = Now();
        const int verdict = NetReassemblyOffer(&reassembly, &d, now, TimeoutClock(now), &kSink);
        if (verdict != kNetRetry && verdict != kNetOk) {
            return;  // refused: nothing changed, not even the lock
        }
        if (!locked) {
            // The first source and stream whose datagram is taken are the stream.
            locked = true;
            lockedFrom = from;
            lockedStream = d.header.stream;
            lockedSentPulses = false;
        }
        lockedLastHeard_ns = now;
        if (d.header.type == kNetFragment || d.header.type == kNetLoss) {
            lockedSentPulses = true;
        }
        if (verdict == kNetOk) {
            if (d.header.type == kNetStart || d.header.type == kNetEnd) {
                ackDue = true;
            }
            return;
        }
        // Its pulse lies beyond the window and the pulses before it wait for room in the ring.
        if (StopRequested()) {
            return;
        }
        MaybeAck(now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void Receive() {
    for (int i = 0; i < kBatch; ++i) {
        vectors[i].iov_base = buffers[i];
        vectors[i].iov_len = sizeof buffers[i];
    }
    while (!StopRequested()) {
        const std::int64_t now = Now();
        NetReassemblyDeliver(&reassembly, TimeoutClock(now), &kSink);
        if (!finished.load() && NetReassemblyFinished(&reassembly)) {
            finished.store(true);
            WakeConsumer();
            if (locked) {
                SendAck(now);  // at once: the run may end before the thread loops again
            }
        }
        // After the end the thread stays to confirm repeated ends until it is stopped.
        MaybeAck(now);
        // While the ring is short of room the processing's progress is watched closely, so
        // that the sender hears of new room soon.
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, RingRoom() < kRing / 2 ? 1 : kPollMs) <= 0) {
            drained = true;
            continue;
        }
        for (int i = 0; i < kBatch; ++i) {
            std::memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        }
        const int n = recvmmsg(sock, messages, kBatch, MSG_DONTWAIT, nullptr);
        drained = n < kBatch;
        for (int i = 0; i < n; ++i) {
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                ++received;
                ++malformed;
                continue;
            }
            TakeDatagram(buffers[i], messages[i].msg_len, sources[i]);
        }
    }
}

}  // namespace

void (*netInputWaitHook)() = nullptr;

int NetInputOpen(int port, const volatile std::sig_atomic_t* stop) {
    stopFlag = stop;
    boundPort = port;
    // A receiver opened again after NetInputClose starts from nothing.
    NetReassemblyReset(&reassembly);
    finished.store(false);
    published.store(0);
    taken.store(0);
    released.store(0);
    std::memset(givenBack, 0, sizeof givenBack);
    received = 0;
    malformed = 0;
    foreign = 0;
    locked = false;
    lockedSentPulses = false;
    ackedPulse = 0;
    ackedRoom = 0;
    lastAck_ns = 0;
    ackDue = false;
    drained = true;
    sourceFilter = tNetSourceFilter{};
    const char* bindText = std::getenv("ORVELIS_NET_BIND");
    const char* sourceText = std::getenv("ORVELIS_NET_SOURCE");
    tNetAddress local;
    const bool bindOne = bindText != nullptr && *bindText != '\0';
    if (bindOne && !NetParseAddress(bindText, &local)) {
        std::printf("ORVELIS_NET_BIND neni adresa IPv4 ani IPv6: %s\r\n", bindText);
        return 0;
    }
    if (sourceText != nullptr && *sourceText != '\0' &&
        !NetParseSourceFilter(sourceText, &sourceFilter)) {
        std::printf("ORVELIS_NET_SOURCE neni adresa ani sit (ADRESA/BITY): %s\r\n", sourceText);
        return 0;
    }
    // An IPv4 address of its own binds an IPv4 socket; otherwise IPv6, which takes IPv4 too.
    sock = bindOne && local.v4 ? -1 : socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool v6 = sock >= 0;
    if (!v6) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (sock < 0) {
        std::printf("Nemohu vytvorit UDP socket: %s\r\n", std::strerror(errno));
        return 0;
    }
    const int off = 0;
    if (v6) {
        // Both IPv6 and IPv4 (as mapped addresses) on the one socket.
        (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // A privileged process may go past the system's limit; anyone else gets at most that.
    const int want = kRequestedBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    socklen_t len = sizeof grantedBuffer;
    (void)getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &grantedBuffer, &len);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    if (bindOne) {
        std::memcpy(&any6.sin6_addr, local.bytes, 16);
        std::memcpy(&any4.sin_addr, local.bytes + 12, 4);
    }
    const int bound = v6 ? bind(sock, reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                         : bind(sock, reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
    if (bound != 0) {
        std::printf("Nemohu otevrit UDP port %d: %s\r\n", port, std::strerror(errno));
        close(sock);
        sock = -1;
        return 0;
    }
    std::printf("Prijem pulzu: UDP port %d, prijimaci buffer %d B\r\n", port, grantedBuffer);
    std::fflush(stdout);
    quit.store(false);
    if (!StartThreadWithoutSigint(&receiver, Receive)) {
        std::printf("Nemohu spustit prijem pulzu.\r\n");
        close(sock);
        sock = -1;
        return 0;
    }
    return 1;
}

int NetInputNextPulse(float** CH1, float** CH2, int* delka, std::uint64_t* casImpulzu_ns,
                      int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy,
                      std::uint64_t* record) {
    const std::uint64_t t = taken.load(std::memory_order_relaxed);
    auto ready = [&] { return published.load() != t; };
    while (!ready()) {
        if (netInputWaitHook != nullptr) {
            netInputWaitHook();
        }
        if (stopFlag != nullptr && *stopFlag == 0) {
            return 0;
        }
        if (finished.load()) {
            // The last pulses may have been published between the look at the ring and this
            // one at the end (the receiving thread publishes before it finishes).
            if (ready()) {
                break;
            }
            return 0;
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        consumerSleeping.store(true);
        wake.wait_for(lock, kConsumerWait, [&] { return ready() || finished.load(); });
        consumerSleeping.store(false);
    }
    tNetPulse* p = &ring[t % kRing];
    *CH1 = p->CH1;
    *CH2 = p->CH2;
    *delka = p->delka;
    *casImpulzu_ns = p->casImpulzu_ns;
    *pulzKompletni = p->pulzKompletni;
    *vypadek_ns = p->vypadek_ns;
    *vypadek_pulzy = p->vypadek_pulzy;
    *record = t;
    taken.store(t + 1, std::memory_order_release);
    return 1;
}

void NetInputRelease(std::uint64_t record) {
    CheckInvariant(record >= released.load(std::memory_order_relaxed) &&
                       record < taken.load(std::memory_order_relaxed) && !givenBack[record % kRing],
                   "network input: a record given back that is not held");
    givenBack[record % kRing] = true;
    std::uint64_t r = released.load(std::memory_order_relaxed);
    while (r < taken.load(std::memory_order_relaxed) && givenBack[r % kRing]) {
        givenBack[r % kRing] = false;
        ++r;
    }
    released.store(r, std::memory_order_release);
}

void NetInputClose() {
    if (receiver.joinable()) {
        quit.store(true);
        receiver.join();
    }
    if (sock >= 0) {
        close(sock);
        sock = -1;
    }
}

tNetCounts NetInputCounts() {
    tNetCounts c = reassembly.counts;
    c.received = received;
    c.malformed += malformed;
    c.foreign = foreign;
    return c;
}

void NetInputPrintReport(std::FILE* f) {
    const tNetCounts c = NetInputCounts();
    std::fprintf(
        f,
        "PRIJEM PO SITI (UDP port %d, prijimaci buffer %d B)\n"
        "Datagramy  prijate %12llu   zahozene vadne %12llu   zahozene cizi %12llu\n"
        "Pulzy      sestavene %10llu   nekompletni %15llu   ztracene %17llu\n",
        boundPort, grantedBuffer, static_cast<unsigned long long>(c.received),
        static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.foreign),
        static_cast<unsigned long long>(c.rebuilt), static_cast<unsigned long long>(c.incomplete),
        static_cast<unsigned long long>(c.lost));
}
