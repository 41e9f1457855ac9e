// Command line of orvelis-send.
#pragma once

#include <cstdint>
#include <string>

struct SendOptions {
    std::string highPath;      // -f
    std::string lowPath;       // -d
    std::string host;          // HOST of HOST:PORT
    std::string port;          // PORT of HOST:PORT
    double rate = 0.0;         // --rate: pulses per second; 0 = as fast as the receiver keeps up
    bool realtime = false;     // --realtime: paced by the time stamps
    double speed = 1.0;        // --speed: how many times faster than real time
    int mtu = 1500;            // --mtu: link MTU the datagrams must fit (65535: large datagrams)
    std::uint32_t stream = 0;  // --stream: stream id, 0 = random
    double waitS = 10.0;       // --wait: seconds to wait for the receiver's answers
    std::uint64_t pulses = 0;  // --pulses: send at most this many, 0 = all
    bool sendEnd = true;       // --no-end: leave the stream open at the end
    bool quiet = false;        // --quiet
    // Test only: faults made on purpose.
    std::uint64_t dropEvery = 0;  // --drop-every N: every Nth datagram is not sent
    double dropRate = 0.0;        // --drop-rate P: each datagram is not sent with probability P
    std::uint64_t seed = 1;       // --seed: of the drop rate
    int reorder = 0;              // --reorder N: blocks of N datagrams go out in reverse order
};

// Parses the command line; 0 on success, 1 after a message (2 for --help, which prints usage).
int ParseSendOptions(int argc, char** argv, SendOptions* o);
