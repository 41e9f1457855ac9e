// Cost of the pulse file reader on records held in memory: 1000-sample pulse records like the
// simulator's (HIGH branch with three-digit samples, LOW branch mostly two-digit, and a branch
// of a one-digit baseline with pulses of two and three digits), plus a variant whose lines end
// in a carriage return, which the reader takes on its exact slow path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "loadKadmul/loadKadmul.h"

namespace {

constexpr int kRecords = 64;
constexpr int kSamples = 1000;

// Deterministic noise for the baseline, so every run parses the same bytes.
std::uint32_t NextRandom(std::uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 16;
}

// A pulse of `peak` counts over `base`, written the way the digitiser writes it.
std::string MakeRecords(int base, int peak, const char* lineEnd) {
    std::string text;
    std::uint32_t seed = 1;
    char line[32];
    for (int r = 0; r < kRecords; ++r) {
        std::snprintf(line, sizeof line, "#time_[ns] %d\n", 1000 + r * 40000);
        text += line;
        for (int i = 0; i < kSamples; ++i) {
            const int noise = static_cast<int>(NextRandom(&seed) % 7u) - 3;
            const int t = i - 50;
            int shape = 0;
            if (t >= 0) {
                // Rise over 20 samples, then a slow linear fall.
                shape = t < 20 ? peak * t / 20 : peak - (peak * (t - 20)) / (kSamples - 50);
            }
            std::snprintf(line, sizeof line, "%X%s", base + shape + noise, lineEnd);
            text += line;
        }
        text += "\n";
    }
    return text;
}

void ReadAll(benchmark::State& state, const std::string& text) {
    std::vector<float> buffer(kKadmulBufferSamples);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lostPulses = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        tKadmulInput in;
        KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
        while (LoadDataKadmul(&in, buffer.data(), &typ, &delka, &lost, &begin, &end, &lostPulses) ==
               1) {
            ++records;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(records * kSamples);
}

void BM_ReaderHighBranch(benchmark::State& state) {
    ReadAll(state, MakeRecords(0x128, 0xA00, "\n"));
}
BENCHMARK(BM_ReaderHighBranch);

void BM_ReaderLowBranch(benchmark::State& state) {
    ReadAll(state, MakeRecords(0x75, 0x110, "\n"));
}
BENCHMARK(BM_ReaderLowBranch);

void BM_ReaderMixedWidths(benchmark::State& state) {
    // A baseline of one digit and pulses of two and three digits, all in every record.
    ReadAll(state, MakeRecords(0x5, 0x300, "\n"));
}
BENCHMARK(BM_ReaderMixedWidths);

void BM_ReaderCarriageReturns(benchmark::State& state) {
    // Not accepted by the header skip, but a valid record body for the record reader.
    ReadAll(state, MakeRecords(0x128, 0xA00, "\r\n"));
}
BENCHMARK(BM_ReaderCarriageReturns);

}  // namespace

BENCHMARK_MAIN();
