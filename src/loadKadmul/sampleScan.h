// Sample scanning, the fast path of the sample lines: from the next unread byte on, the lines
// of 1 to 4 upper-case hex digits and a line feed, one after the other, up to the first other
// line (sampleScanWindow.h says exactly which lines a try takes). Everything else (empty, long
// or odd lines, the sample cap, the last bytes of the input) is left to the exact line-by-line
// path of the records.
//
// The scan comes in two builds that take the same lines into the same samples bit for bit:
// one with vector intrinsics, in a version for the baseline x86-64 (SSE2), one for AVX2 and one
// for AVX-512 (with byte permutes, VBMI) that the reader picks from at start-up
// (platform/vectorLevel.h), and one in plain C++ for any target, which the reader uses where
// ORVELIS_PORTABLE_READER is defined or the target has no SSE2. The portable build is always
// compiled: the tests hold the version that runs against it.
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
// stops at the first line that needs the exact path, at the sample cap, or near the end of the
// bytes at hand. False when not a single line was taken. KadmulReadShortLines is the version
// of this run, KadmulReadShortLinesPortable the portable build.
bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count);
bool KadmulReadShortLinesPortable(tKadmulInput* f, float* vlna, int* count);
// The AVX-512 version, and whether this build and this processor run it (false without vector
// versions, platform/vectorLevel.h).
bool KadmulReadShortLinesAvx512(tKadmulInput* f, float* vlna, int* count);
bool KadmulAvx512ScanRuns();

inline float KadmulSampleFromValue(std::uint32_t value) {
    // The digits wrap as a 32-bit integer, read as signed.
    return static_cast<float>(static_cast<std::int32_t>(value));
}
