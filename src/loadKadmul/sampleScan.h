// Sample scanning, the fast path of the sample lines. A window of 256 bytes that starts at a
// line start is scanned in one pass into one bit per line feed, one bit per byte that is
// neither an upper-case hex digit nor a line feed, and per byte the value of the last two
// digits up to it. The lines of 1 to 4 digits before the window's first odd byte or first
// other line are then taken 64 bytes (a word) at a time: a word of sixteen 3-digit lines or of
// 21-22 2-digit lines by fixed-position picks, four samples at a time; any other word line by
// line, from the values of its bytes. Everything else (empty, long or odd lines, the sample
// cap, the last bytes of the input) is left to the exact line-by-line path of the records.
//
// The scan comes in two builds that give the same samples bit for bit: one with SSE2
// intrinsics, in a version for the baseline x86-64 and one for AVX2 that the reader picks from
// at start-up (platform/vectorLevel.h), and one in plain C++ for any target, which the reader
// uses where ORVELIS_PORTABLE_READER is defined or the target has no SSE2. The portable build is
// always compiled: the tests hold the version that runs against it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "loadKadmul/byteSource.h"

constexpr int kKadmulScanMaxSamples = 4095;  // samples stored per record at most

// Value of an upper-case hexadecimal digit, -1 for every other byte.
constexpr std::array<signed char, 256> kKadmulHexDigit = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    }
    return t;
}();

// Stores the samples of the short lines at vlna[*count] on and advances *count and f->pos;
// stops at the first line that needs the exact path, near the sample cap, or when less than a
// window is left. False when not a single line was taken. KadmulReadShortLines is the version
// of this run, KadmulReadShortLinesPortable the portable build.
bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count);
bool KadmulReadShortLinesPortable(tKadmulInput* f, float* vlna, int* count);

inline float KadmulSampleFromValue(std::uint32_t value) {
    // The digits wrap as a 32-bit integer, read as signed.
    return static_cast<float>(static_cast<std::int32_t>(value));
}
