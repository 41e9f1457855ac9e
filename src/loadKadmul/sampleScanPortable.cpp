// The portable build of the sample scanner (see sampleScan.h): byte masks by SWAR on 64-bit
// words, digit values by loops the compiler may vectorise.
#include "loadKadmul/sampleScanWindow.h"

namespace {

using namespace kadmul_scan;

constexpr std::uint64_t kBytes(unsigned char b) {
    return 0x0101010101010101ull * b;
}

// The high bit of every byte of a word gathered into the low 8 bits, byte 0 to bit 0.
std::uint64_t GatherHighBits(std::uint64_t w) {
    return ((w & kBytes(0x80)) * 0x0002040810204081ull) >> 56;
}

// High bit of each byte set when that byte of w lies in [lo, hi] (both below 0x80).
std::uint64_t BytesInRange(std::uint64_t w, unsigned char lo, unsigned char hi) {
    const std::uint64_t low7 = w & kBytes(0x7F);
    const std::uint64_t atLeastLo = low7 + kBytes(static_cast<unsigned char>(0x80 - lo));
    const std::uint64_t aboveHi = low7 + kBytes(static_cast<unsigned char>(0x7F - hi));
    return atLeastLo & ~aboveHi & ~w & kBytes(0x80);
}

// A word as loaded from memory, the first byte in the low byte, and back.
std::uint64_t LoadBytes(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

void StoreBytes(std::uint8_t* p, std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    std::memcpy(p, &x, 8);
}

void ScanWindow(const unsigned char* p, sWindowScan* scan) {
    std::uint64_t prevNibbles = 0;  // before the window: no digit
    for (std::size_t w = 0; w < kWindowWords; ++w) {
        std::uint64_t lineFeeds = 0;
        std::uint64_t good = 0;
        for (std::size_t k = 0; k < 64; k += 8) {
            const std::size_t at = 64 * w + k;
            const std::uint64_t x = LoadBytes(p + at);
            const std::uint64_t isLineFeed = BytesInRange(x, '\n', '\n');
            const std::uint64_t ok =
                isLineFeed | BytesInRange(x, '0', '9') | BytesInRange(x, 'A', 'F');
            lineFeeds |= GatherHighBits(isLineFeed) << k;
            good |= GatherHighBits(ok) << k;
            const std::uint64_t feedBytes = (isLineFeed >> 7) * 0xFF;
            // Digit values: the low nibble, plus 9 for a letter; 0 at a line feed. Other bytes
            // give up to 24, which only matters past the first odd byte.
            const std::uint64_t nibbles =
                ((x & kBytes(0x0F)) + 9 * ((x >> 6) & kBytes(0x01))) & ~feedBytes;
            // The digit before times 16 plus this one, across the word boundary as well.
            const std::uint64_t pairs =
                (nibbles | (nibbles << 12) | ((prevNibbles >> 52) & 0xF0)) & ~feedBytes;
            StoreBytes(scan->pairs + kFront + at, pairs);
            StoreBytes(scan->feeds + kFront + at, feedBytes);
            prevNibbles = nibbles;
        }
        scan->lineFeeds[w] = lineFeeds;
        scan->odd[w] = ~good;
    }
}

void ComputeWordValues(sWindowScan* scan, std::size_t w) {
    const std::uint8_t* pairs = scan->pairs + kFront + 64 * w - 16;
    const std::uint8_t* feeds = scan->feeds + kFront + 64 * w - 16;
    for (std::size_t k = 0; k < 80; ++k) {
        const unsigned high = feeds[k - 1] != 0 ? 0u : pairs[k - 2];
        scan->value[k] = static_cast<std::uint16_t>(high * 256u + pairs[k]);
    }
}

// The samples of such a word, from the pairs of its bytes: each line's first pair (its first
// digit, or its first two when the line began in the word before) times 256 plus its last pair.
void TakeEveryFourth(const std::uint8_t* pairs, float* out) {
    for (std::size_t j = 0; j < 16; ++j) {
        out[j] = KadmulSampleFromValue(pairs[4 * j] * 256u + pairs[4 * j + 2]);
    }
}

// The samples of such a word: `count` (21 or 22) pairs, every third from `first`.
void TakeEveryThird(const std::uint8_t* first, float* out, int count) {
    for (int j = 0; j < count; ++j) {
        out[j] = KadmulSampleFromValue(first[3 * j]);
    }
}

struct sPortableScan {
    static void Window(const unsigned char* p, sWindowScan* scan) { ScanWindow(p, scan); }
    static void WordValues(sWindowScan* scan, std::size_t w) { ComputeWordValues(scan, w); }
    static void EveryFourth(const std::uint8_t* pairs, float* out) { TakeEveryFourth(pairs, out); }
    static void EveryThird(const std::uint8_t* first, float* out, int count) {
        TakeEveryThird(first, out, count);
    }
};

}  // namespace

bool KadmulReadShortLinesPortable(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sPortableScan>(f, vlna, count);
}
