// The window scan shared by both builds of the sample scanner: its record, and the walk over
// the words of a window, written once for a Scan that provides the four steps that differ:
// Window (the masks and pairs of a window), WordValues (the line values of one word),
// EveryFourth and EveryThird (the fixed-position picks).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "loadKadmul/sampleScan.h"

namespace kadmul_scan {

constexpr std::size_t kWindow = 256;
constexpr std::size_t kWindowWords = kWindow / 64;
// Bytes of the scan's arrays before the window: no digits there, and line feeds.
constexpr std::size_t kFront = 32;
// The fast path stops this many samples before the cap: a window holds fewer lines.
constexpr int kFastSampleLimit = kKadmulScanMaxSamples - static_cast<int>(kWindow);

struct sWindowScan {
    std::uint64_t lineFeeds[kWindowWords];  // bit i of word w: p[64 w + i] is '\n'
    std::uint64_t odd[kWindowWords];        // ... is neither '0'-'9', 'A'-'F' nor '\n'
    // pairs[kFront + i]: the last two digits up to p[i] (16 x the one before + this one), 0 at a
    // line feed; then room for picks that read (and drop) bytes past the window.
    alignas(16) std::uint8_t pairs[kFront + kWindow + 32];
    // feeds[kFront + i]: 0xFF where p[i] is a line feed, else 0.
    alignas(16) std::uint8_t feeds[kFront + kWindow];
    // value[16 + k]: the digits of its line (at most the last four) up to byte k of one word,
    // from k = -16 on.
    alignas(16) std::uint16_t value[16 + 64];
};

// The arrays' parts outside the window, which the scan does not write.
inline void PrepareWindowScan(sWindowScan* scan) {
    std::memset(scan->pairs, 0, kFront);
    std::memset(scan->pairs + kFront + kWindow, 0, sizeof scan->pairs - kFront - kWindow);
    std::memset(scan->feeds, 0xFF, kFront);
}

// A word of sixteen lines of three digits: a line feed at every fourth byte.
constexpr std::uint64_t kEveryFourthByte = 0x8888888888888888ull;
// Words of lines of two digits (at most): a line feed at every third byte, from bit 0, 1 or 2.
constexpr std::uint64_t kEveryThirdByte = 0x9249249249249249ull;

// Whether the line at p is one the fast path takes: 1 to 4 digits and a line feed. Checked
// before the first window of a try is scanned, so that a try at an odd line costs no scan.
inline bool StartsWithShortLine(const unsigned char* p) {
    int i = 0;
    while (i < 4 && kKadmulHexDigit[p[i]] >= 0) {
        ++i;
    }
    return i > 0 && p[i] == '\n';
}

// The scan of KadmulReadShortLines (see sampleScan.h), with the steps of Scan. Inlined into
// each version of a build, so that every version has its own copy for its own target.
template <class Scan>
inline __attribute__((always_inline)) bool ReadShortLinesWith(tKadmulInput* f, float* vlna,
                                                              int* count) {
    const int first = *count;
    int n = first;
    sWindowScan scan;
    PrepareWindowScan(&scan);
    while (n <= kFastSampleLimit) {
        if (f->end - f->pos < kWindow) {
            KadmulRefill(f, kWindow);
            if (f->end - f->pos < kWindow) {
                break;
            }
        }
        if (n == first && !StartsWithShortLine(f->data + f->pos)) {
            break;
        }
        Scan::Window(f->data + f->pos, &scan);
        // The window starts at a line start: a line feed just before it, as it were.
        std::uint64_t prevLineFeeds = std::uint64_t{1} << 63;
        std::uint64_t prevStarts = 0;
        std::uint64_t prevNear = 0;
        std::uint64_t prevNear2 = 0;
        std::size_t consumed = 0;
        bool stopped = false;
        for (std::size_t w = 0; w < kWindowWords && !stopped; ++w) {
            const std::uint64_t lineFeeds = scan.lineFeeds[w];
            const std::uint64_t starts = (lineFeeds << 1) | (prevLineFeeds >> 63);
            // Bit i: a line starts within the two bytes (near2) or the four bytes (near) ending
            // at i.
            const std::uint64_t near2 = starts | (starts << 1) | (prevStarts >> 63);
            const std::uint64_t near =
                near2 | (starts << 2) | (prevStarts >> 62) | (starts << 3) | (prevStarts >> 61);
            // A line of 1 to 4 (1 to 2) digits: not empty, and it starts within the four (two)
            // bytes before its line feed.
            const std::uint64_t shortLines = lineFeeds & ~starts & ((near << 1) | (prevNear >> 63));
            const std::uint64_t upToTwo = lineFeeds & ~starts & ((near2 << 1) | (prevNear2 >> 63));
            const std::uint64_t stop = (lineFeeds & ~shortLines) | scan.odd[w];
            std::uint64_t m = lineFeeds & ((stop & (0 - stop)) - 1);
            stopped = stop != 0;
            prevLineFeeds = lineFeeds;
            prevStarts = starts;
            prevNear = near;
            prevNear2 = near2;
            if (m == 0) {
                continue;
            }
            consumed = 64 * w + static_cast<std::size_t>(64 - std::countl_zero(m));
            float* out = vlna + n;
            if (m == kEveryFourthByte) {
                Scan::EveryFourth(scan.pairs + kFront + 64 * w, out);
                out += 16;
            } else if ((m == kEveryThirdByte || m == kEveryThirdByte << 1 ||
                        m == kEveryThirdByte << 2) &&
                       (m & ~upToTwo) == 0) {
                // The value of a line is the pair at its last digit, just before its line feed.
                const int phase = std::countr_zero(m);
                const int lines = phase == 0 ? 22 : 21;
                Scan::EveryThird(scan.pairs + kFront + 64 * w - 1 + phase, out, lines);
                out += lines;
            } else {
                Scan::WordValues(&scan, w);
                // The value of a line sits at its last digit, just before its line feed.
                const std::uint16_t* lastDigit = scan.value + 16 - 1;
                do {
                    const auto lf = static_cast<std::size_t>(std::countr_zero(m));
                    *out++ = KadmulSampleFromValue(lastDigit[lf]);
                    m &= m - 1;
                } while (m != 0);
            }
            n = static_cast<int>(out - vlna);
        }
        f->pos += consumed;
        if (stopped || consumed == 0) {
            break;
        }
    }
    *count = n;
    return n != first;
}

}  // namespace kadmul_scan
