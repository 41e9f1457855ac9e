// orvelis-send: streams the pulse pairs of a HIGH/LOW file pair to an orvelis -i receiver.
//
// The pairs are read with the project's own reader, so the receiver gets exactly what a file
// run would have processed. The datagrams follow docs/network-input.md. Pacing: by default as
// fast as the receiver keeps up (the receiver's acknowledgements say how far its processing
// has come and how much more it can take), or at a fixed rate, or by the time stamps.
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "loadKadmul/loadKadmul.h"
#include "netInput/netInput.h"
#include "send_options.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t running = 1;

void OnSigint(int) {
    running = 0;
    KadmulStopWaiting();
}

SendOptions opt;
int sock = -1;
std::uint32_t stream = 0;
std::uint64_t sequence = 0;
std::size_t payloadMax = 0;

// Datagrams waiting to be sent together (and, with --reorder, reversed).
constexpr int kQueue = 64;
alignas(64) std::uint8_t queue[kQueue][kNetMaxDatagram];
std::size_t queueSize[kQueue];
std::uint16_t queueSegment[kQueue];  // > 0: the entry is several datagrams of this size
int queueCount[kQueue];              // datagrams in the entry
int queued = 0;
mmsghdr messages[kQueue];
iovec vectors[kQueue];
alignas(cmsghdr) unsigned char controls[kQueue][CMSG_SPACE(sizeof(std::uint16_t))];
// The kernel cuts one send into the datagrams of a pulse (UDP segmentation offload), so that a
// pulse of several fragments costs one send instead of one per fragment.
bool segmentation = false;

std::uint64_t datagramsSent = 0;
std::uint64_t bytesSent = 0;
std::uint64_t datagramsDropped = 0;
std::uint64_t sendErrors = 0;
std::uint64_t lossRecords = 0;
std::mt19937_64 dropRandom;

// Pulses numbered so far: an acknowledgement of more is none of this stream's.
std::uint64_t pulsesNumbered = 0;

// What the receiver said last.
bool answered = false;
std::uint64_t acked = 0;
std::uint32_t windowBytes = 0;
std::uint16_t windowPulses = 0;
bool endConfirmed = false;
Clock::time_point lastAckProgress;

// Bytes of the datagrams of each pulse in flight, by pulse number.
constexpr std::uint64_t kFlight = 65536;
std::uint32_t flightBytes[kFlight];
std::uint64_t inFlightBytes = 0;

void Flush() {
    int order[kQueue];
    for (int i = 0; i < queued; ++i) {
        order[i] = opt.reorder > 0 ? queued - 1 - i : i;
    }
    int done = 0;
    while (done < queued) {
        const int n = queued - done;
        for (int i = 0; i < n; ++i) {
            const int e = order[done + i];
            vectors[i].iov_base = queue[e];
            vectors[i].iov_len = queueSize[e];
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (queueSegment[e] != 0) {
                messages[i].msg_hdr.msg_control = controls[i];
                messages[i].msg_hdr.msg_controllen = sizeof controls[i];
                cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                std::memcpy(CMSG_DATA(c), &queueSegment[e], sizeof(std::uint16_t));
            }
        }
        const int sent = sendmmsg(sock, messages, static_cast<unsigned>(n), 0);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            ++sendErrors;  // e.g. nobody listening yet: that datagram is lost
            ++done;
            continue;
        }
        for (int i = 0; i < sent; ++i) {
            bytesSent += vectors[i].iov_len;
            datagramsSent += static_cast<std::uint64_t>(queueCount[order[done + i]]);
        }
        done += sent;
    }
    queued = 0;
}

std::uint64_t dataDatagrams = 0;  // datagrams of pulses and loss records queued so far

bool DropOnPurpose() {
    ++dataDatagrams;
    if (opt.dropEvery != 0 && dataDatagrams % opt.dropEvery == 0) {
        return true;
    }
    if (opt.dropRate > 0.0) {
        return std::uniform_real_distribution<double>(0.0, 1.0)(dropRandom) < opt.dropRate;
    }
    return false;
}

// The datagram in the next queue place, once written, with the next sequence number.
std::uint8_t* NextPlace() {
    return queue[queued];
}

// Queues the datagram just written at NextPlace; the test-only faults touch only the datagrams
// of pulses and loss records, never the start or the end.
void Queue(std::size_t size, bool data = true) {
    ++sequence;
    if (data && DropOnPurpose()) {
        ++datagramsDropped;
        return;
    }
    queueSize[queued] = size;
    queueSegment[queued] = 0;
    queueCount[queued] = 1;
    ++queued;
    if (queued == (opt.reorder > 0 ? opt.reorder : kQueue)) {
        Flush();
    }
}

// Reads the receiver's acknowledgements that have come, waiting up to timeoutMs for the first.
void ReadAcks(int timeoutMs) {
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return;
    }
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        tNetDatagram d;
        if (NetParseDatagram(buf, static_cast<std::size_t>(n), &d) != kNetOk ||
            d.header.type != kNetAck || d.header.stream != stream || d.pulse > pulsesNumbered) {
            continue;
        }
        answered = true;
        windowBytes = d.windowBytes;
        windowPulses = d.windowPulses;
        if (d.pulse > acked) {
            for (std::uint64_t k = acked; k < d.pulse && inFlightBytes > 0; ++k) {
                inFlightBytes -= flightBytes[k % kFlight];
                flightBytes[k % kFlight] = 0;
            }
            acked = d.pulse;
            lastAckProgress = Clock::now();
        }
        if ((d.ackFlags & kNetAckEnded) != 0) {
            endConfirmed = true;
        }
    }
}

// Sends the start until the receiver answers; false when it does not within --wait.
bool Handshake() {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(opt.waitS));
    for (;;) {
        Queue(NetWriteStart(NextPlace(), stream, sequence), false);
        Flush();
        if (opt.waitS == 0.0) {
            return true;
        }
        const Clock::time_point again = Clock::now() + std::chrono::milliseconds(200);
        while (!answered && Clock::now() < again) {
            ReadAcks(20);
        }
        if (answered) {
            lastAckProgress = Clock::now();
            return true;
        }
        if (Clock::now() >= until || running == 0) {
            return false;
        }
    }
}

// Keep-up pacing: waits until the receiver has room for a pulse of `bytes` after pulse `n`.
bool AwaitRoom(std::uint64_t n, std::uint64_t bytes) {
    const auto stall = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(opt.waitS > 1.0 ? opt.waitS : 1.0));
    for (;;) {
        const std::uint64_t pulses = n - acked;
        const std::uint64_t cap = windowPulses;  // below kFlight
        if (pulses == 0 || (pulses < cap && inFlightBytes + bytes <= windowBytes)) {
            return true;
        }
        Flush();
        ReadAcks(50);
        if (running == 0) {
            return false;
        }
        if (Clock::now() - lastAckProgress > stall) {
            std::fprintf(stderr, "orvelis-send: the receiver stopped answering\n");
            return false;
        }
    }
}

bool Resolve(sockaddr_storage* to, socklen_t* toLen, int* family) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(opt.host.c_str(), opt.port.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) {
        std::fprintf(stderr, "orvelis-send: cannot resolve %s: %s\n", opt.host.c_str(),
                     gai_strerror(rc));
        return false;
    }
    std::memcpy(to, list->ai_addr, list->ai_addrlen);
    *toLen = list->ai_addrlen;
    *family = list->ai_family;
    freeaddrinfo(list);
    return true;
}

std::int32_t highCodes[kKadmulBufferSamples];
std::int32_t lowCodes[kKadmulBufferSamples];

// Queues the datagrams of one pulse, whose codes TakeCodes has taken.
void SendPulse(std::uint64_t n, int delka, std::uint64_t time_ns, int complete,
               std::uint64_t lost_ns, int lost) {
    const std::uint8_t enc = NetEncodingFor(highCodes, lowCodes, delka);
    const int per = NetPairsPerFragment(payloadMax, enc);
    // A pulse goes out in one flush (test-only reordering aside), so that a sender that is
    // held up between two sends never leaves a pulse half sent for the receiver to give up.
    const int datagrams = (delka == 0 ? 1 : (delka + per - 1) / per) + 1;
    if (opt.reorder == 0 && queued + datagrams > kQueue) {
        Flush();
    }
    if (lost_ns != 0 || lost != 0) {
        // The reader reports a loss as its duration and count; it is placed right before
        // the pulse that reported it.
        Queue(NetWriteLoss(NextPlace(), stream, sequence, n, static_cast<std::uint32_t>(lost),
                           time_ns - lost_ns, time_ns));
        ++lossRecords;
    }
    const std::uint8_t flags =
        static_cast<std::uint8_t>((complete != 0 ? kNetPulseComplete : 0) |
                                  (lost_ns != 0 || lost != 0 ? kNetPulseLossRecord : 0));
    if (segmentation && delka > per) {
        // All fragments one after another in one entry: each but the last has the full size.
        std::uint8_t* at = NextPlace();
        std::size_t total = 0;
        int count = 0;
        for (int first = 0; first < delka; first += per, ++count) {
            const int pairs = delka - first < per ? delka - first : per;
            total += NetWriteFragment(at + total, stream, sequence++, n, time_ns, delka, enc, flags,
                                      first, pairs, highCodes, lowCodes);
        }
        queueSize[queued] = total;
        queueSegment[queued] = static_cast<std::uint16_t>(NetFragmentBytes(per, enc));
        queueCount[queued] = count;
        if (++queued == kQueue) {
            Flush();
        }
        return;
    }
    int first = 0;
    do {
        const int count = delka - first < per ? delka - first : per;
        Queue(NetWriteFragment(NextPlace(), stream, sequence, n, time_ns, delka, enc, flags, first,
                               count, highCodes, lowCodes));
        first += count;
    } while (first < delka);
}

// The integer codes that travel for the pulse's samples; false for a sample that no sample
// line could have given (never from the reader).
bool TakeCodes(const tPulseRecord* p) {
    return NetSampleCodes(p->CH1, p->delka, highCodes) &&
           NetSampleCodes(p->CH2, p->delka, lowCodes);
}

void Prefetch(const tPulseRecord* p) {
    for (int i = 0; i < p->delka; i += 16) {
        __builtin_prefetch(p->CH1 + i);
        __builtin_prefetch(p->CH2 + i);
    }
}

// Bytes of the datagrams of a pulse whose codes TakeCodes has taken.
std::uint64_t PulseBytes(int delka, bool loss) {
    const std::uint8_t enc = NetEncodingFor(highCodes, lowCodes, delka);
    const int per = NetPairsPerFragment(payloadMax, enc);
    return NetPulseBytes(delka, enc, per) + (loss ? kNetHeaderBytes + kNetLossBytes : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int parsed = ParseSendOptions(argc, argv, &opt);
    if (parsed != 0) {
        return parsed == 2 ? 0 : 1;
    }
    sockaddr_storage to{};
    socklen_t toLen = 0;
    int family = 0;
    if (!Resolve(&to, &toLen, &family)) {
        return 1;
    }
    sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connected: errors of the path come back, and only the receiver's answers are read.
    if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
        std::fprintf(stderr, "orvelis-send: cannot reach %s:%s: %s\n", opt.host.c_str(),
                     opt.port.c_str(), std::strerror(errno));
        return 1;
    }
    const int sndbuf = 4 << 20;
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // Segmentation where the system has it; never with the test-only faults, which act on
    // single datagrams.
    int probe = 1000;
    segmentation = opt.dropEvery == 0 && opt.dropRate == 0.0 && opt.reorder == 0 &&
                   setsockopt(sock, SOL_UDP, UDP_SEGMENT, &probe, sizeof probe) == 0;
    probe = 0;
    (void)setsockopt(sock, SOL_UDP, UDP_SEGMENT, &probe, sizeof probe);
    const std::size_t ipUdp = family == AF_INET6 ? 48 : 28;
    payloadMax = static_cast<std::size_t>(opt.mtu) - ipUdp;
    if (payloadMax > 65507) {
        payloadMax = 65507;
    }
    dropRandom.seed(opt.seed);
    stream = opt.stream;
    if (stream == 0) {
        std::random_device rd;
        while (stream == 0) {
            stream = static_cast<std::uint32_t>(rd());
        }
    }

    if (OpenKadmulDatFile(opt.highPath.c_str(), opt.lowPath.c_str()) == 0) {
        return 1;
    }
    const bool lookahead = StartKadmulReadAhead(2) != 0;
    std::signal(SIGINT, OnSigint);

    int status = 0;
    if (!Handshake()) {
        std::fprintf(stderr, "orvelis-send: no answer from %s:%s within %g s\n", opt.host.c_str(),
                     opt.port.c_str(), opt.waitS);
        CloseKadmulFile();
        return 1;
    }
    const bool keepUp = opt.rate == 0.0 && !opt.realtime;
    const Clock::time_point t0 = Clock::now();
    std::uint64_t n = 0;
    std::uint64_t firstTime = 0;
    // Read ahead, the next pulse is taken before the current one goes out, so that its samples
    // are on their way into the cache meanwhile (read in step, the next read would reuse the
    // current pulse's buffers).
    auto more = [&](std::uint64_t count) {
        return running != 0 && (opt.pulses == 0 || count < opt.pulses);
    };
    tPulseRecord pulse;
    tPulseRecord next;
    bool haveNext = more(0) && NactiPulzKadmulAhead(&next) != 0;
    while (haveNext) {
        pulse = next;
        haveNext = lookahead && more(n + 1) && NactiPulzKadmulAhead(&next) != 0;
        if (haveNext) {
            Prefetch(&next);
        }
        const int delka = pulse.delka;
        const std::uint64_t time_ns = pulse.casImpulzu_ns;
        const std::uint64_t lost_ns = pulse.vypadek_ns;
        const int lost = pulse.vypadek_pulzy;
        if (!TakeCodes(&pulse)) {
            std::fprintf(stderr, "orvelis-send: pulse %llu holds a sample no pulse file gives\n",
                         static_cast<unsigned long long>(n));
            ReleaseKadmulPulse(&pulse);
            status = 1;
            break;
        }
        const bool loss = lost_ns != 0 || lost != 0;
        const std::uint64_t bytes = PulseBytes(delka, loss);
        if (keepUp) {
            if (n % 16 == 0) {
                ReadAcks(0);
            }
            if (!AwaitRoom(n, bytes)) {
                ReleaseKadmulPulse(&pulse);
                status = running == 0 ? 0 : 1;
                break;
            }
        } else {
            if (n == 0) {
                firstTime = time_ns;
            }
            double at = 0.0;
            if (opt.realtime) {
                at = time_ns > firstTime
                         ? static_cast<double>(time_ns - firstTime) * 1e-9 / opt.speed
                         : 0.0;
            } else {
                at = static_cast<double>(n) / opt.rate;
            }
            const Clock::time_point due =
                t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
            if (Clock::now() < due) {
                Flush();
                std::this_thread::sleep_until(due);
            }
            if (n % 64 == 0) {
                ReadAcks(0);
            }
        }
        SendPulse(n, delka, time_ns, pulse.pulzKompletni, lost_ns, lost);
        pulsesNumbered = n + 1;
        flightBytes[n % kFlight] = static_cast<std::uint32_t>(bytes);
        inFlightBytes += bytes;
        ReleaseKadmulPulse(&pulse);
        ++n;
        if (!keepUp) {
            Flush();
        }
        if (!lookahead) {
            haveNext = more(n) && NactiPulzKadmulAhead(&next) != 0;
        }
    }
    if (haveNext) {
        ReleaseKadmulPulse(&next);
    }
    Flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (opt.sendEnd) {
        // The end is repeated until the receiver confirms it.
        const Clock::time_point until =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.waitS));
        for (;;) {
            Queue(NetWriteEnd(NextPlace(), stream, sequence, n), false);
            Flush();
            if (opt.waitS == 0.0) {
                break;
            }
            const Clock::time_point again = Clock::now() + std::chrono::milliseconds(200);
            while (!endConfirmed && Clock::now() < again) {
                ReadAcks(20);
            }
            if (endConfirmed || Clock::now() >= until) {
                break;
            }
        }
    }
    CloseKadmulFile();
    if (!opt.quiet) {
        std::printf(
            "orvelis-send: %llu pulses (%llu loss records) in %llu datagrams, %llu bytes, %.3f s:"
            " %.0f pulses/s, %.1f MB/s\n",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(lossRecords),
            static_cast<unsigned long long>(datagramsSent),
            static_cast<unsigned long long>(bytesSent), seconds,
            seconds > 0 ? static_cast<double>(n) / seconds : 0.0,
            seconds > 0 ? static_cast<double>(bytesSent) / seconds / 1e6 : 0.0);
        if (datagramsDropped != 0 || sendErrors != 0) {
            std::printf("orvelis-send: left out on purpose %llu datagrams, send errors %llu\n",
                        static_cast<unsigned long long>(datagramsDropped),
                        static_cast<unsigned long long>(sendErrors));
        }
        if (opt.sendEnd && opt.waitS != 0.0) {
            std::printf("orvelis-send: end of stream %s by the receiver\n",
                        endConfirmed ? "confirmed" : "NOT confirmed");
        }
    }
    if (opt.sendEnd && opt.waitS != 0.0 && !endConfirmed) {
        status = 1;
    }
    close(sock);
    return status;
}
