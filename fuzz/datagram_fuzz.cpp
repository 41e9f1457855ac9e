// Fuzz target of the network input's datagram parser and reassembly: any bytes are parsed, and
// what parses is fed to a reassembly table (split into datagrams at a 0xFF 0xFF 'O' 'R' 'V'
// 'P' marker, so that one input can make a whole stream). Nothing may crash, read out of
// bounds or hand on a pulse that breaks the guarantees of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netInput/netInput.h"

namespace {

tNetReassembly table;
tNetPulse record;
std::int64_t clock_ns = 0;

tNetPulse* Acquire(void*) {
    return &record;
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
}

const tNetSink kSink = {nullptr, Acquire, Publish};

void Feed(const std::uint8_t* data, std::size_t size) {
    tNetDatagram d;
    if (NetParseDatagram(data, size, &d) != kNetOk) {
        return;
    }
    for (int tries = 0; tries < 2; ++tries) {
        if (NetReassemblyTake(&table, &d, clock_ns) != kNetRetry) {
            break;
        }
        NetReassemblyDeliver(&table, clock_ns, &kSink);
    }
    clock_ns += 7000000;  // 7 ms per datagram: time-outs happen within one input
    NetReassemblyDeliver(&table, clock_ns, &kSink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NetReassemblyReset(&table);
    clock_ns = 0;
    static const std::uint8_t kMarker[] = {0xFF, 0xFF, 'O', 'R', 'V', 'P'};
    std::size_t start = 0;
    for (std::size_t i = 0; i + sizeof kMarker <= size; ++i) {
        if (std::memcmp(data + i, kMarker, sizeof kMarker) == 0) {
            Feed(data + start, i - start);
            start = i + 2;  // the next datagram begins with its magic
        }
    }
    Feed(data + start, size - start);
    return 0;
}
