// The part of the sample scanner that both builds share: which lines a try takes, the line by
// line taker that both use near the end of the bytes and the sample cap, and the walk over the
// blocks of 64 bytes of the vector build, written once for a Scan that provides the vector
// steps (the masks of a block, the values of its lines).
//
// A try takes the short lines (1 to 4 digits and a line feed) from the next unread byte on, one
// after the other, and stops before the first line that is not short, once 4095 samples are
// stored, and before the first line that starts less than kTail bytes before the end of the
// bytes at hand (after one refill at the start of a try, and one more each time it got there).
// Which lines these are depends on the bytes alone, so every build takes the same.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "loadKadmul/sampleScan.h"

namespace kadmul_scan {

// Bytes that must follow the start of a line that is taken: a block reads 64 bytes from a
// line start.
constexpr std::size_t kTail = 64;
// Bytes a try asks for ahead of it when fewer are there: little more than a line piece, so
// that reading from a stream that stalls waits for little more than the exact path would.
constexpr std::size_t kRefillAhead = 256;
constexpr std::size_t kBlock = 64;
// Bytes ahead of a block that are fetched into the cache while it is scanned: about a record
// of the input, so that the next record is there when the reader comes back from the other file.
constexpr std::size_t kPrefetchAhead = 4096;
// Lines in a block at most (lines of one digit).
constexpr int kBlockLines = static_cast<int>(kBlock / 2);

// Takes short lines one at a time from p while they start at most at `last` and below the cap.
// Returns where it stopped.
inline const unsigned char* TakeLinesOneByOne(const unsigned char* p, const unsigned char* last,
                                              float* vlna, int* count) {
    int n = *count;
    while (p <= last && n < kKadmulScanMaxSamples) {
        std::uint32_t value = 0;
        int i = 0;
        for (; i < 4; ++i) {
            const int d = kKadmulHexDigit[p[i]];
            if (d < 0) {
                break;
            }
            value = value * 16u + static_cast<std::uint32_t>(d);
        }
        if (i == 0 || p[i] != '\n') {
            break;
        }
        vlna[n++] = KadmulSampleFromValue(value);
        p += i + 1;
    }
    *count = n;
    return p;
}

// A try (see the top), with Take::Lines(p, last, vlna, &n) taking the lines of the bytes at
// hand like TakeLinesOneByOne.
template <class Take>
inline bool ReadShortLinesWith(tKadmulInput* f, float* vlna, int* count) {
    const int first = *count;
    int n = first;
    for (;;) {
        if (f->end - f->pos < kRefillAhead) {
            KadmulRefill(f, kRefillAhead);
        }
        if (f->end - f->pos < kTail) {
            break;
        }
        const unsigned char* p = f->data + f->pos;
        const unsigned char* last = f->data + (f->end - kTail);
        const unsigned char* stop = Take::Lines(p, last, vlna, &n);
        f->pos += static_cast<std::size_t>(stop - p);
        // Stopped at a line that is not short or at the cap; or at the tail, where a refill
        // may bring more.
        if (stop <= last || n >= kKadmulScanMaxSamples || f->eof) {
            break;
        }
    }
    *count = n;
    return n != first;
}

// The masks of a block of 64 bytes that starts at a line start, from Scan::Masks: bit i of
// lineFeeds for p[i] == '\n', of odd for a byte that is neither a digit nor a line feed.
struct sBlockMasks {
    std::uint64_t lineFeeds;
    std::uint64_t odd;
};

// A block of sixteen lines of three digits: a line feed at every fourth byte.
constexpr std::uint64_t kEveryFourthByte = 0x8888888888888888ull;
// A block of 32 lines of one digit: a line feed at every second byte.
constexpr std::uint64_t kEverySecondByte = 0xAAAAAAAAAAAAAAAAull;
// The first 48 bytes hold sixteen lines of two digits: a line feed at every third byte.
constexpr std::uint64_t kEveryThirdByte48 = 0x924924924924ull;
constexpr std::uint64_t kFirst48 = 0xFFFFFFFFFFFFull;

// The line feeds of the short lines of a block before its first line that is not short.
inline std::uint64_t TakenLineFeeds(const sBlockMasks& m) {
    const std::uint64_t starts = (m.lineFeeds << 1) | 1;
    // A line of 1 to 4 digits: not empty, and it starts within the four bytes before its line
    // feed (a start there can only be its own).
    const std::uint64_t near = (starts << 1) | (starts << 2) | (starts << 3) | (starts << 4);
    const std::uint64_t shortLines = m.lineFeeds & ~starts & near;
    const std::uint64_t stop = (m.lineFeeds & ~shortLines) | m.odd;
    return m.lineFeeds & ((stop & (0 - stop)) - 1);
}

// The samples of the lines whose line feeds are marked in `taken`, from the values of a
// block's bytes (see Scan::Block below): the value of a line sits at its last digit, just
// before its line feed.
inline void TakeMarkedValues(const std::uint16_t* values, std::uint64_t taken, float* out) {
    do {
        *out++ = KadmulSampleFromValue(values[std::countr_zero(taken) - 1]);
        taken &= taken - 1;
    } while (taken != 0);
}

// Takes lines block by block while a whole block lies before `last` and the cap is a block of
// lines away, the rest line by line. Scan::Block(p, out, &advance) takes the short lines of the
// block at p before its first line that is not short, or a part of them, and returns how many
// (0: the line at p is not short), `advance` receiving the bytes they take.
template <class Scan>
struct sTakeByBlocks {
    static const unsigned char* Lines(const unsigned char* p, const unsigned char* last,
                                      float* vlna, int* count) {
        int n = *count;
        while (p + kBlock <= last && n + kBlockLines <= kKadmulScanMaxSamples) {
            std::size_t advance = 0;
            // The hardware fetches ahead within a page only; the next pages are asked for here.
            __builtin_prefetch(p + kPrefetchAhead);
            const int lines = Scan::Block(p, vlna + n, &advance);
            if (lines == 0) {
                *count = n;
                return p;
            }
            n += lines;
            p += advance;
        }
        *count = n;
        return TakeLinesOneByOne(p, last, vlna, count);
    }
};

struct sTakeOneByOne {
    static const unsigned char* Lines(const unsigned char* p, const unsigned char* last,
                                      float* vlna, int* count) {
        return TakeLinesOneByOne(p, last, vlna, count);
    }
};

}  // namespace kadmul_scan
