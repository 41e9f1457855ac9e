// Whole-program runs with network input: orvelis -i PORT fed over loopback, by orvelis-send or
// by datagrams the test writes itself.
//
// A pair sent over the network must give the same matrix files, export file and statistics
// reports as the file run of the same pair; only the parameter listing (-i) and the receiver's
// report block, which a file run does not have, differ. Every run sends to 127.0.0.1 only, on
// a port the kernel picked as free, and ends by itself (end of stream, or SIGINT).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "freePort.h"
#include "harness.h"
#include "netInput/netInput.h"

namespace {

const std::string kRule = std::string(80, '-') + "\r\n";
const std::string kReportHead = "PRIJEM PO SITI (UDP port ";
const char* kOutputs[] = {"out_Eamp.csv", "out_Eint.csv", "out_superponovanePulzy.csv",
                          "out_parametrySuperpozic.csv", "out_selectedImpulses.dat"};

struct NetCountsSeen {
    bool found = false;
    unsigned long long received = 0, malformed = 0, foreign = 0;
    unsigned long long rebuilt = 0, incomplete = 0, lost = 0;
};

// Splits a statistics file into what follows the parameter listing, without the receiver's
// block, and the counts of that block.
std::string ReportsOf(const std::string& stats, NetCountsSeen* counts = nullptr) {
    const std::size_t first = stats.find(kRule);
    const std::size_t second = first == std::string::npos ? first : stats.find(kRule, first + 1);
    if (second == std::string::npos) {
        return "(no listing)";
    }
    std::string rest = stats.substr(second + kRule.size());
    const std::size_t at = rest.find(kReportHead);
    if (at != std::string::npos) {
        std::size_t end = at;
        for (int line = 0; line < 3 && end != std::string::npos; ++line) {
            end = rest.find('\n', end);
            end = end == std::string::npos ? end : end + 1;
        }
        if (counts != nullptr) {
            NetCountsSeen c;
            c.found = std::sscanf(rest.c_str() + rest.find('\n', at) + 1,
                                  "Datagramy  prijate %llu   zahozene vadne %llu   zahozene cizi "
                                  "%llu\nPulzy      sestavene %llu   nekompletni %llu   ztracene "
                                  "%llu",
                                  &c.received, &c.malformed, &c.foreign, &c.rebuilt, &c.incomplete,
                                  &c.lost) == 6;
            *counts = c;
        }
        rest.erase(at, end - at);
    }
    return rest;
}

struct Pair {
    std::string high;
    std::string low;
};

RunResult FileRun(const Pair& pair, const std::vector<std::string>& args) {
    RunSpec run;
    run.files = {{"in1.dat", pair.high}, {"in2.dat", pair.low}};
    run.args = {"-f", "in1.dat", "-d", "in2.dat", "-o", "out"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    return RunProgram(run);
}

struct NetRun {
    RunResult receiver;
    RunResult sender;
};

// orvelis -i on a free port, and orvelis-send with the pair and sendArgs to it.
NetRun SendRun(const Pair& pair, const std::vector<std::string>& args,
               const std::vector<std::string>& sendArgs) {
    const std::string port = std::to_string(FreePort());
    NetRun r;
    std::thread receiver([&] {
        RunSpec run;
        run.args = {"-i", port, "-o", "out"};
        run.args.insert(run.args.end(), args.begin(), args.end());
        r.receiver = RunProgram(run);
    });
    RunSpec send;
    send.binary = ORVELIS_SEND_BINARY;
    send.files = {{"in1.dat", pair.high}, {"in2.dat", pair.low}};
    send.args = {"-f", "in1.dat", "-d", "in2.dat"};
    send.args.insert(send.args.end(), sendArgs.begin(), sendArgs.end());
    send.args.push_back("127.0.0.1:" + port);
    r.sender = RunProgram(send);
    receiver.join();
    return r;
}

void ExpectSameOutputs(const RunResult& net, const RunResult& file, const std::string& label) {
    for (const char* name : kOutputs) {
        EXPECT_EQ(net.Has(name), file.Has(name)) << label << " " << name;
        EXPECT_TRUE(net.File(name) == file.File(name)) << label << " " << name;
    }
    EXPECT_EQ(ReportsOf(net.File("out_statistics.txt")), ReportsOf(file.File("out_statistics.txt")))
        << label;
}

Pair Fixtures(const std::string& stem) {
    return {Fixture(stem + "_high.dat"), Fixture(stem + "_low.dat")};
}

Pair Simulated(std::vector<std::string> args) {
    RunSpec sim;
    sim.binary = SimulatorBinary();
    sim.args = std::move(args);
    const RunResult r = RunProgram(sim);
    return {r.File("in1.dat"), r.File("in2.dat")};
}

struct SendCase {
    const char* name;
    std::vector<std::string> sendArgs;
};

const SendCase kSendCases[] = {
    {"mtu_1500", {"--mtu", "1500"}},
    {"large_datagrams", {"--mtu", "65535"}},
};

TEST(NetworkInput, FixturePairsGiveTheOutputsOfTheFileRun) {
    struct Job {
        const char* stem;
        std::vector<std::string> args;
    };
    const Job jobs[] = {
        {"reports", {"-k", "10"}},
        {"pileup", {"-k", "10", "-t", "500", "-v", "2500", "-c", "100013000009999"}},
    };
    for (const Job& job : jobs) {
        const Pair pair = Fixtures(job.stem);
        const RunResult file = FileRun(pair, job.args);
        ASSERT_EQ(file.status, 0);
        for (const SendCase& c : kSendCases) {
            const std::string label = std::string(job.stem) + " " + c.name;
            const NetRun net = SendRun(pair, job.args, c.sendArgs);
            EXPECT_EQ(net.receiver.status, 0) << label << net.receiver.err;
            EXPECT_EQ(net.sender.status, 0) << label << net.sender.err;
            ExpectSameOutputs(net.receiver, file, label);
        }
    }
}

// Losses, "#b" blocks, pile-up, an export window and several interval reports.
const std::vector<std::string> kBusySim = {"--pulses",       "300", "--seed",        "42",
                                           "--loss-rate",    "300", "--block-share", "0.1",
                                           "--pileup-share", "0.2"};
const std::vector<std::string> kBusyArgs = {"-t", "500", "-v", "2500", "-c", "0100200000009999",
                                            "-b", "10"};

TEST(NetworkInput, SimulatedPairGivesTheOutputsOfTheFileRunWhateverThePacing) {
    const Pair pair = Simulated(kBusySim);
    const RunResult file = FileRun(pair, kBusyArgs);
    ASSERT_EQ(file.status, 0);
    ASSERT_NE(file.File("out_selectedImpulses.dat"), "");
    std::vector<SendCase> cases(std::begin(kSendCases), std::end(kSendCases));
    cases.push_back({"reordered_in_blocks_of_8", {"--mtu", "1500", "--reorder", "8"}});
    // Paced without regard to the receiver: gently, so that even the smallest receive buffer an
    // unprivileged process gets (about 400 kB) holds a stall of the receiver of 100 ms.
    cases.push_back({"rate", {"--rate", "1000"}});
    cases.push_back({"realtime_slowed_down", {"--realtime", "--speed", "0.25"}});
    for (const SendCase& c : cases) {
        const NetRun net = SendRun(pair, kBusyArgs, c.sendArgs);
        EXPECT_EQ(net.receiver.status, 0) << c.name << net.receiver.err;
        EXPECT_EQ(net.sender.status, 0) << c.name << net.sender.err;
        ExpectSameOutputs(net.receiver, file, c.name);
        NetCountsSeen counts;
        ReportsOf(net.receiver.File("out_statistics.txt"), &counts);
        ASSERT_TRUE(counts.found) << c.name;
        EXPECT_EQ(counts.rebuilt, 300u) << c.name;
        EXPECT_EQ(counts.malformed + counts.foreign + counts.incomplete + counts.lost, 0u)
            << c.name << ": malformed " << counts.malformed << ", foreign " << counts.foreign
            << ", incomplete " << counts.incomplete << ", lost " << counts.lost;
        EXPECT_NE(net.sender.out.find("orvelis-send: 300 pulses"), std::string::npos)
            << c.name << net.sender.out;
        EXPECT_NE(net.receiver.out.find(kReportHead), std::string::npos) << c.name;
    }
}

// The analysis falls behind the receiver: the export goes to a FIFO read slowly, so that the
// processing stalls while its pulses stay in the receiver's ring and the ring wraps many times.
// Pulses still held by the processing (or not yet taken) must never be overwritten.
TEST(NetworkInput, StallingConsumerGivesTheOutputsOfTheFileRun) {
    const Pair pair = Simulated(
        {"--pulses", "1500", "--seed", "77", "--loss-rate", "300", "--pileup-share", "0.2"});
    const std::vector<std::string> args = {"-t", "500", "-v", "2500", "-c", "0000999900009999"};
    const RunResult file = FileRun(pair, args);
    ASSERT_EQ(file.status, 0);
    const std::string exported = file.File("out_selectedImpulses.dat");
    ASSERT_GT(exported.size(), 200000u);
    char folder[] = "/tmp/orvelis-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/export";
    for (const char* threads : {"1", "5"}) {
        SCOPED_TRACE(std::string("ORVELIS_THREADS=") + threads);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string read;
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY);
            char b[2048];
            ssize_t n = 0;
            while (fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0) {
                read.append(b, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
            }
            if (fd >= 0) {
                close(fd);
            }
        });
        const std::string port = std::to_string(FreePort());
        RunResult net;
        std::thread receiver([&] {
            RunSpec run;
            run.args = {"-i", port, "-o", "out"};
            run.args.insert(run.args.end(), args.begin(), args.end());
            run.links = {{"out_selectedImpulses.dat", fifo}};
            run.env = {std::string("ORVELIS_THREADS=") + threads};
            run.killAfterMs = 60000;
            net = RunProgram(run);
        });
        RunSpec send;
        send.binary = ORVELIS_SEND_BINARY;
        send.files = {{"in1.dat", pair.high}, {"in2.dat", pair.low}};
        send.args = {"-f", "in1.dat", "-d", "in2.dat", "--mtu", "1500", "127.0.0.1:" + port};
        const RunResult sender = RunProgram(send);
        receiver.join();
        reader.join();
        unlink(fifo.c_str());
        EXPECT_EQ(net.status, 0) << net.err;
        EXPECT_EQ(sender.status, 0) << sender.err;
        EXPECT_TRUE(read == exported) << read.size() << " bytes against " << exported.size();
        for (const char* name : {"out_Eamp.csv", "out_Eint.csv", "out_superponovanePulzy.csv",
                                 "out_parametrySuperpozic.csv"}) {
            EXPECT_TRUE(net.File(name) == file.File(name)) << name;
        }
        EXPECT_EQ(ReportsOf(net.File("out_statistics.txt")),
                  ReportsOf(file.File("out_statistics.txt")));
    }
    rmdir(folder);
}

// The sum of the lost-pulse column of the three loss rows of the run-total section.
unsigned long long LostPulsesInTotals(const std::string& stats) {
    const std::size_t total = stats.rfind("CELKOVA STATISTIKA");
    unsigned long long sum = 0;
    for (const char* label : {"do 30us |", "30us-1ms |", "nad 1ms |"}) {
        const std::size_t row = stats.find(label, total);
        const std::size_t end = stats.find('\n', row);
        const std::string line = stats.substr(row, end - row);
        sum += std::stoull(line.substr(line.find_last_of(' ') + 1));
    }
    return sum;
}

TEST(NetworkInput, DroppedDatagramsAreCountedAsIncompleteAndLostPulses) {
    // 70 pulses of 1000 samples travel in three fragments each at a 1500-byte MTU (356, 356
    // and 288 pairs). Leaving out every 7th datagram takes, in every 7 pulses, the first
    // fragment of the 3rd (lost: nothing from index 0), the second of the 5th (cut to 356) and
    // the third of the 7th (cut to 712): 10 lost, 20 incomplete, 40 whole.
    const Pair pair =
        Simulated({"--pulses", "70", "--samples", "1000", "--loss-rate", "0", "--seed", "5"});
    const NetRun net = SendRun(pair, {"-k", "10"}, {"--mtu", "1500", "--drop-every", "7"});
    ASSERT_EQ(net.receiver.status, 0) << net.receiver.err;
    EXPECT_EQ(net.sender.status, 0) << net.sender.err;
    EXPECT_NE(net.sender.out.find("left out on purpose 30 datagrams"), std::string::npos)
        << net.sender.out;
    const std::string stats = net.receiver.File("out_statistics.txt");
    NetCountsSeen counts;
    ReportsOf(stats, &counts);
    ASSERT_TRUE(counts.found);
    EXPECT_EQ(counts.rebuilt, 40u);
    EXPECT_EQ(counts.incomplete, 20u);
    EXPECT_EQ(counts.lost, 10u);
    EXPECT_EQ(counts.malformed + counts.foreign, 0u);
    // The processing saw 60 pulses, 20 of them incomplete, and 10 lost pulses in losses.
    const std::size_t total = stats.rfind("CELKOVA STATISTIKA");
    ASSERT_NE(total, std::string::npos);
    EXPECT_NE(
        stats.find("Nekompl.pulzy (vypadek)         20     Ulozene pulzy do CSV         40", total),
        std::string::npos);
    EXPECT_NE(stats.find("Celkem pulzu                 60", total), std::string::npos);
    EXPECT_EQ(LostPulsesInTotals(stats), 10u);
    // Incomplete pulses never reach the energy matrices.
    EXPECT_NE(stats.find("Bylo ulozeno 40 impulsu do souboru out_Eamp.csv"), std::string::npos);
}

TEST(NetworkInput, SeededDropRateAccountsForEveryPulse) {
    const Pair pair =
        Simulated({"--pulses", "70", "--samples", "1000", "--loss-rate", "0", "--seed", "6"});
    const NetRun net =
        SendRun(pair, {"-k", "10"}, {"--mtu", "1500", "--drop-rate", "0.05", "--seed", "3"});
    ASSERT_EQ(net.receiver.status, 0) << net.receiver.err;
    EXPECT_NE(net.sender.out.find("left out on purpose"), std::string::npos) << net.sender.out;
    const std::string stats = net.receiver.File("out_statistics.txt");
    NetCountsSeen counts;
    ReportsOf(stats, &counts);
    ASSERT_TRUE(counts.found);
    // Every pulse sent is whole, cut short or lost, and the processing saw the first two kinds.
    EXPECT_EQ(counts.rebuilt + counts.incomplete + counts.lost, 70u);
    EXPECT_GT(counts.incomplete + counts.lost, 0u);
    char line[80];
    std::snprintf(line, sizeof line, "Celkem pulzu         %10llu",
                  counts.rebuilt + counts.incomplete);
    EXPECT_NE(stats.find(line, stats.rfind("CELKOVA STATISTIKA")), std::string::npos) << line;
}

// ---- Datagrams written by the test itself ------------------------------------------------

struct Pulse {
    std::uint64_t time;
    std::vector<std::int32_t> high, low;
};

// Three pulses of 40 samples; a loss record (5 pulses, 1200 to 1700 ns) before the second.
std::vector<Pulse> ThreePulses() {
    std::vector<Pulse> p(3);
    for (int n = 0; n < 3; ++n) {
        p[n].time = 1000 + 1000 * static_cast<std::uint64_t>(n);
        for (int i = 0; i < 40; ++i) {
            const int shape = i >= 20 && i < 30 ? 60 * (n + 1) : 0;
            p[n].high.push_back(100 + shape);
            p[n].low.push_back(50 + 10 * shape);
        }
    }
    return p;
}

Pair AsFiles(const std::vector<Pulse>& pulses) {
    Pair pair;
    for (std::string* f : {&pair.high, &pair.low}) {
        *f = "test pair\n\n\n\n";
    }
    for (std::size_t n = 0; n < pulses.size(); ++n) {
        if (n == 1) {
            for (std::string* f : {&pair.high, &pair.low}) {
                *f += "#lost_impulses 5\n#begin 1200\n#end 1700\n\n";
            }
        }
        pair.high += "#time_[ns] " + std::to_string(pulses[n].time) + "\n";
        pair.low += "#time_[ns] " + std::to_string(pulses[n].time) + "\n";
        char line[16];
        for (int i = 0; i < 40; ++i) {
            std::snprintf(line, sizeof line, "%X\n", pulses[n].high[i]);
            pair.high += line;
            std::snprintf(line, sizeof line, "%X\n", pulses[n].low[i]);
            pair.low += line;
        }
        pair.high += "\n";
        pair.low += "\n";
    }
    return pair;
}

using Datagram = std::vector<std::uint8_t>;

// The stream of the three pulses: their fragments (16 pairs each) and the loss record.
std::vector<Datagram> StreamOf(const std::vector<Pulse>& pulses, std::uint32_t stream,
                               std::uint64_t* seq) {
    std::vector<Datagram> out;
    for (std::size_t n = 0; n < pulses.size(); ++n) {
        if (n == 1) {
            Datagram d(64);
            d.resize(NetWriteLoss(d.data(), stream, (*seq)++, 1, 5, 1200, 1700));
            out.push_back(d);
        }
        for (int first = 0; first < 40; first += 16) {
            const int count = 40 - first < 16 ? 40 - first : 16;
            Datagram d(kNetMaxDatagram);
            const std::uint8_t flags =
                n == 1 ? kNetPulseComplete | kNetPulseLossRecord : kNetPulseComplete;
            d.resize(NetWriteFragment(d.data(), stream, (*seq)++, n, pulses[n].time, 40, kNetU16,
                                      flags, first, count, pulses[n].high.data(),
                                      pulses[n].low.data()));
            out.push_back(d);
        }
    }
    return out;
}

// Waits up to timeoutMs for an acknowledgement of `stream` (with the end flag when wanted).
bool AwaitAck(int s, std::uint32_t stream, bool ended, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        std::uint8_t b[256];
        const ssize_t n = recv(s, b, sizeof b, 0);
        tNetDatagram d;
        if (n > 0 && NetParseDatagram(b, static_cast<std::size_t>(n), &d) == kNetOk &&
            d.header.type == kNetAck && d.header.stream == stream &&
            (!ended || (d.ackFlags & kNetAckEnded) != 0)) {
            return true;
        }
    }
    return false;
}

TEST(NetworkInput, ForeignMalformedReorderedAndRepeatedDatagramsLeaveTheResultAsTheFileRun) {
    const std::vector<Pulse> pulses = ThreePulses();
    const Pair pair = AsFiles(pulses);
    const std::vector<std::string> args = {"-k", "10"};
    const RunResult file = FileRun(pair, args);
    ASSERT_EQ(file.status, 0);

    const int port = FreePort();
    RunResult net;
    std::thread receiver([&] {
        RunSpec run;
        run.args = {"-i", std::to_string(port), "-o", "out", "-k", "10"};
        net = RunProgram(run);
    });
    const std::uint32_t kStream = 11;
    const int a = LoopbackSender(port);
    const int b = LoopbackSender(port);  // another source port: a foreign source
    std::uint64_t seq = 0;
    unsigned long long sent = 0;
    auto send = [&](int s, const Datagram& d) {
        ::send(s, d.data(), d.size(), 0);
        ++sent;
    };
    // The receiver locks onto the first source that sends a valid datagram.
    bool locked = false;
    for (int i = 0; i < 100 && !locked; ++i) {
        Datagram start(64);
        start.resize(NetWriteStart(start.data(), kStream, seq++));
        send(a, start);
        locked = AwaitAck(a, kStream, false, 100);
    }
    ASSERT_TRUE(locked);
    std::uint64_t otherSeq = 0;
    const std::vector<Datagram> foreignSource = StreamOf(pulses, kStream, &otherSeq);
    std::uint64_t thirdSeq = 0;
    const std::vector<Datagram> foreignStream = StreamOf(pulses, kStream + 1, &thirdSeq);
    send(b, foreignSource[0]);
    send(a, foreignStream[0]);
    send(a, Datagram{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Datagram badMagic = foreignStream[1];
    badMagic[0] = 'Q';
    send(a, badMagic);
    // The stream backwards (within the window), one fragment twice.
    std::vector<Datagram> mine = StreamOf(pulses, kStream, &seq);
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
        send(a, *it);
    }
    send(a, mine[2]);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        Datagram end(64);
        end.resize(NetWriteEnd(end.data(), kStream, seq++, pulses.size()));
        send(a, end);
        ended = AwaitAck(a, kStream, true, 100);
    }
    receiver.join();
    close(a);
    close(b);
    ASSERT_TRUE(ended);
    EXPECT_EQ(net.status, 0) << net.err;
    ExpectSameOutputs(net, file, "crafted");
    NetCountsSeen counts;
    ReportsOf(net.File("out_statistics.txt"), &counts);
    ASSERT_TRUE(counts.found);
    // Every datagram sent reached the receiver (loopback); whatever came after its end (ends
    // repeated while the acknowledgement was on its way) is received too, or not yet.
    EXPECT_LE(counts.received, sent);
    EXPECT_GE(counts.received, sent - 5);
    EXPECT_EQ(counts.foreign, 2u);
    EXPECT_EQ(counts.malformed, 3u);  // the garbage, the wrong magic, the repeated fragment
    EXPECT_EQ(counts.rebuilt, 3u);
    EXPECT_EQ(counts.incomplete + counts.lost, 0u);
}

// A UDP socket bound to the loopback address `from` and connected to `to`:port.
int ConnectedFrom(const char* from, const char* to, int port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to, &a.sin_addr);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The three pulses sent from `s` as a stream that waits for the receiver's answers.
bool SendThreePulses(int s, std::uint32_t stream) {
    std::uint64_t seq = 0;
    bool locked = false;
    for (int i = 0; i < 50 && !locked; ++i) {
        Datagram start(64);
        start.resize(NetWriteStart(start.data(), stream, seq++));
        ::send(s, start.data(), start.size(), 0);
        locked = AwaitAck(s, stream, false, 100);
    }
    for (const Datagram& d : StreamOf(ThreePulses(), stream, &seq)) {
        ::send(s, d.data(), d.size(), 0);
    }
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        Datagram end(64);
        end.resize(NetWriteEnd(end.data(), stream, seq++, 3));
        ::send(s, end.data(), end.size(), 0);
        ended = AwaitAck(s, stream, true, 100);
    }
    return locked && ended;
}

// Who may take the receiver: a lone end of stream from another host would end the run with
// no pulse, unless the address settings keep it out or the real stream comes first.
TEST(NetworkInput, AddressSettingsKeepOtherSendersOut) {
    const Pair pair = AsFiles(ThreePulses());
    const RunResult file = FileRun(pair, {"-k", "10"});
    ASSERT_EQ(file.status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* intruderFrom;  // sends end(0) first
        const char* intruderTo;
        unsigned long long foreign;  // counted by the receiver
    };
    const Case cases[] = {
        {"source address", {"ORVELIS_NET_SOURCE=127.0.0.2"}, "127.0.0.1", "127.0.0.1", 1},
        {"source network", {"ORVELIS_NET_SOURCE=127.0.0.2/31"}, "127.0.0.4", "127.0.0.1", 1},
        // Sent to another local address than the one bound: it never reaches the receiver.
        {"bound address", {"ORVELIS_NET_BIND=127.0.0.1"}, "127.0.0.2", "127.0.0.3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = FreePort();
        RunResult net;
        std::thread receiver([&] {
            RunSpec run;
            run.args = {"-i", std::to_string(port), "-o", "out", "-k", "10"};
            run.env = c.env;
            run.killAfterMs = 20000;
            net = RunProgram(run);
        });
        const int intruder = ConnectedFrom(c.intruderFrom, c.intruderTo, port);
        const int digitiser = ConnectedFrom("127.0.0.2", "127.0.0.1", port);
        // Until the receiver is up, the intruder's end is what it would hear first.
        Datagram end(64);
        end.resize(NetWriteEnd(end.data(), 99, 0, 0));
        for (int i = 0; i < 40; ++i) {
            ::send(intruder, end.data(), end.size(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::send(intruder, end.data(), end.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(SendThreePulses(digitiser, 11));
        receiver.join();
        close(intruder);
        close(digitiser);
        EXPECT_EQ(net.status, 0) << net.out << net.err;
        ExpectSameOutputs(net, file, c.name);
        NetCountsSeen counts;
        ReportsOf(net.File("out_statistics.txt"), &counts);
        ASSERT_TRUE(counts.found);
        EXPECT_EQ(counts.rebuilt, 3u);
        EXPECT_GE(counts.foreign, c.foreign);
        if (c.foreign == 0) {
            EXPECT_EQ(counts.foreign, 0u);
        }
    }
    RunSpec bad;
    bad.args = {"-i", std::to_string(FreePort()), "-o", "out"};
    for (const char* env : {"ORVELIS_NET_BIND=localhost", "ORVELIS_NET_SOURCE=10.0.0.0/33",
                            "ORVELIS_NET_SOURCE=::1/", "ORVELIS_NET_BIND=127.0.0.1:5000"}) {
        bad.env = {env};
        const RunResult r = RunProgram(bad);
        EXPECT_EQ(r.status, 1) << env;
        EXPECT_NE(r.out.find(std::string(env).substr(0, std::string(env).find('=')) + " neni"),
                  std::string::npos)
            << env << r.out;
    }
}

// A receiver that locked onto a stream that never sent a pulse gives way to a later one once
// the first has been silent for a second.
TEST(NetworkInput, SilentStreamGivesWayToTheNextOne) {
    const Pair pair = AsFiles(ThreePulses());
    const RunResult file = FileRun(pair, {"-k", "10"});
    const int port = FreePort();
    RunResult net;
    std::thread receiver([&] {
        RunSpec run;
        run.args = {"-i", std::to_string(port), "-o", "out", "-k", "10"};
        run.killAfterMs = 20000;
        net = RunProgram(run);
    });
    const int first = ConnectedFrom("127.0.0.3", "127.0.0.1", port);
    bool locked = false;
    for (int i = 0; i < 50 && !locked; ++i) {
        Datagram start(64);
        start.resize(NetWriteStart(start.data(), 7, static_cast<std::uint64_t>(i)));
        ::send(first, start.data(), start.size(), 0);
        locked = AwaitAck(first, 7, false, 100);
    }
    ASSERT_TRUE(locked);
    // While the first stream is not yet silent for a second, another is foreign.
    const int second = ConnectedFrom("127.0.0.2", "127.0.0.1", port);
    Datagram start(64);
    start.resize(NetWriteStart(start.data(), 11, 0));
    ::send(second, start.data(), start.size(), 0);
    EXPECT_FALSE(AwaitAck(second, 11, false, 300));
    std::this_thread::sleep_for(std::chrono::milliseconds(kNetGiveWayNs / 1000000));
    EXPECT_TRUE(SendThreePulses(second, 11));
    receiver.join();
    close(first);
    close(second);
    EXPECT_EQ(net.status, 0) << net.err;
    ExpectSameOutputs(net, file, "given way");
    NetCountsSeen counts;
    ReportsOf(net.File("out_statistics.txt"), &counts);
    ASSERT_TRUE(counts.found);
    EXPECT_EQ(counts.rebuilt, 3u);
    EXPECT_EQ(counts.foreign, 1u);
}

// The sender paces itself by acknowledgements from the receiver's address; one that claims
// more pulses than were sent (forged, or of an older stream) must not stall it.
TEST(NetworkSender, AcknowledgementOfPulsesNotSentIsIgnored) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::atomic<bool> done{false};
    // A receiver that answers every datagram: first with a bogus next pulse, then truly.
    std::thread receiver([&] {
        std::uint64_t pulses = 0;
        bool bogusSent = false;
        while (!done.load()) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            std::uint8_t b[kNetMaxDatagram];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            tNetDatagram d;
            if (n <= 0 || NetParseDatagram(b, static_cast<std::size_t>(n), &d) != kNetOk) {
                continue;
            }
            bool ended = false;
            if (d.header.type == kNetFragment && d.first + d.count == d.length) {
                pulses = d.pulse + 1;
            } else if (d.header.type == kNetEnd) {
                ended = true;
            }
            std::uint8_t ack[64];
            const std::uint64_t next =
                d.header.type == kNetFragment && !bogusSent ? 1000000 : pulses;
            bogusSent = bogusSent || d.header.type == kNetFragment;
            const std::size_t size =
                NetWriteAck(ack, d.header.stream, next, 1 << 20, 4, ended ? kNetAckEnded : 0);
            sendto(s, ack, size, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    });
    const Pair pair = Simulated({"--pulses", "100", "--seed", "4"});
    RunSpec send;
    send.binary = ORVELIS_SEND_BINARY;
    send.files = {{"in1.dat", pair.high}, {"in2.dat", pair.low}};
    send.args = {"-f",      "in1.dat", "-d",
                 "in2.dat", "--mtu",   "65535",
                 "--wait",  "2",       "127.0.0.1:" + std::to_string(port)};
    send.killAfterMs = 20000;
    const RunResult r = RunProgram(send);
    done.store(true);
    receiver.join();
    close(s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("orvelis-send: 100 pulses"), std::string::npos) << r.out;
}

TEST(NetworkInput, InterruptOnAnIdleSocketEndsTheRunWithAllOutputs) {
    RunSpec run;
    run.args = {"-i", std::to_string(FreePort()), "-o", "out", "-k", "10", "-t", "500"};
    run.interruptAfterMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(run);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(ms, 300 + 1500);
    const std::string empty = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";
    for (const char* name : {"out_Eamp.csv", "out_Eint.csv", "out_superponovanePulzy.csv",
                             "out_parametrySuperpozic.csv"}) {
        EXPECT_EQ(r.File(name), empty) << name;
    }
    const std::string stats = r.File("out_statistics.txt");
    EXPECT_NE(stats.find("CELKOVA STATISTIKA"), std::string::npos);
    NetCountsSeen counts;
    ReportsOf(stats, &counts);
    ASSERT_TRUE(counts.found);
    EXPECT_EQ(counts.received + counts.rebuilt, 0u);
    EXPECT_NE(stats.find("Bylo ulozeno 0 impulsu do souboru out_Eamp.csv\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("prijimaci buffer"), std::string::npos);
}

TEST(NetworkInput, PortInUseFailsTheStartUp) {
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    const int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    RunSpec run;
    run.args = {"-i", std::to_string(ntohs(a.sin6_port)), "-o", "out"};
    const RunResult r = RunProgram(run);
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Nemohu otevrit UDP port"), std::string::npos) << r.out;
    EXPECT_TRUE(r.Has("out_statistics.txt"));
}

}  // namespace
