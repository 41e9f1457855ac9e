// The vector build of the sample scanner (see sampleScan.h), in three versions: with SSE2 for
// the baseline x86-64, with AVX2, which takes a block in two registers and reads sixteen lines
// of two digits by shuffles and 32 lines of one digit by widening, and with AVX-512
// (sampleScanAvx512.cpp). The version is picked at start-up (platform/vectorLevel.h); the
// reader calls it through KadmulReadShortLines.
//
// A block is 64 bytes that start at a line start (sampleScanWindow.h). Its line feeds and odd
// bytes become masks, which give the short lines it takes; sixteen lines of three digits, or
// of two (and in AVX2 32 of one), are read by fixed-position arithmetic, any other mix from the
// value of every byte (the digits of its line up to it), picked at each line's last digit.
#include "loadKadmul/sampleScan.h"

#include "platform/vectorLevel.h"

#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER)
#include <emmintrin.h>

#include <array>

#include "loadKadmul/sampleScanWindow.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>
#endif

namespace {

using namespace kadmul_scan;

// Adding a bias moves a digit range to the bottom of the signed byte range, so one signed
// comparison tests it; the addition is a bijection, so no other byte lands there.
constexpr char kDigitBias = static_cast<char>(0x80 - '0');
constexpr char kDigitEnd = static_cast<char>(-128 + 10);
constexpr char kUpperBias = static_cast<char>(0x80 - 'A');
constexpr char kUpperEnd = static_cast<char>(-128 + 6);
constexpr char kLetterGap = 'A' - '9' - 1;

// ---- Baseline: SSE2, a block as four registers.

struct sSse2Bytes {
    __m128i lineFeed;
    __m128i nibble;  // digit values 0 to 15, 0 at a line feed (beyond an odd byte: anything)
};

inline sSse2Bytes Sse2Classify(__m128i x, std::uint64_t* lineFeeds, std::uint64_t* good,
                               int shift) {
    const __m128i isLineFeed = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
    const __m128i isUpper =
        _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(kUpperBias)), _mm_set1_epi8(kUpperEnd));
    const __m128i isDigit =
        _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(kDigitBias)), _mm_set1_epi8(kDigitEnd));
    const __m128i ok = _mm_or_si128(_mm_or_si128(isDigit, isUpper), isLineFeed);
    *lineFeeds |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(isLineFeed))} << shift;
    *good |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << shift;
    // A line feed, below '0', saturates to 0.
    const __m128i nibble = _mm_sub_epi8(_mm_subs_epu8(x, _mm_set1_epi8('0')),
                                        _mm_and_si128(isUpper, _mm_set1_epi8(kLetterGap)));
    return {isLineFeed, nibble};
}

int Sse2Block(const unsigned char* p, float* out, std::size_t* advance) {
    sSse2Bytes bytes[4];
    sBlockMasks masks{0, 0};
    std::uint64_t good = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        bytes[k] = Sse2Classify(x, &masks.lineFeeds, &good, 16 * k);
    }
    masks.odd = ~good;
    // The common block is told by its masks alone; it holds nothing but short lines.
    if (masks.lineFeeds == kEveryFourthByte && masks.odd == 0) {
        // One line per 32-bit lane: n0, n1, n2, 0.
        const __m128i lowByte = _mm_set1_epi32(0xFF);
        for (int k = 0; k < 4; ++k) {
            const __m128i lines = bytes[k].nibble;
            const __m128i value = _mm_or_si128(
                _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lines, lowByte), 8),
                             _mm_and_si128(_mm_srli_epi32(lines, 4), _mm_set1_epi32(0xF0))),
                _mm_and_si128(_mm_srli_epi32(lines, 16), lowByte));
            _mm_storeu_ps(out + 4 * k, _mm_cvtepi32_ps(value));
        }
        *advance = 64;
        return 16;
    }
    const std::uint64_t taken = TakenLineFeeds(masks);
    if (taken == 0) {
        return 0;
    }
    // Per byte: the last two digits up to it (0 at a line feed), and the two before them unless
    // a line feed lies in between; before the block, a line feed.
    alignas(16) std::uint16_t values[kBlock];
    __m128i prevNibble = _mm_setzero_si128();
    __m128i prevPair = _mm_setzero_si128();
    __m128i prevLineFeed = _mm_set1_epi8(-1);
    for (int k = 0; k < 4; ++k) {
        const __m128i nibble = bytes[k].nibble;
        const __m128i lineFeed = bytes[k].lineFeed;
        const __m128i before =
            _mm_or_si128(_mm_slli_si128(nibble, 1), _mm_srli_si128(prevNibble, 15));
        const __m128i pair =
            _mm_andnot_si128(lineFeed, _mm_or_si128(_mm_slli_epi16(before, 4), nibble));
        const __m128i pairBack2 =
            _mm_or_si128(_mm_slli_si128(pair, 2), _mm_srli_si128(prevPair, 14));
        const __m128i feedBefore =
            _mm_or_si128(_mm_slli_si128(lineFeed, 1), _mm_srli_si128(prevLineFeed, 15));
        const __m128i high = _mm_andnot_si128(feedBefore, pairBack2);
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k), _mm_unpacklo_epi8(pair, high));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k + 8),
                        _mm_unpackhi_epi8(pair, high));
        prevNibble = nibble;
        prevPair = pair;
        prevLineFeed = lineFeed;
    }
    *advance = static_cast<std::size_t>(64 - std::countl_zero(taken));
    TakeMarkedValues(values, taken, out);
    return std::popcount(taken);
}

struct sSse2Scan {
    static int Block(const unsigned char* p, float* out, std::size_t* advance) {
        return Sse2Block(p, out, advance);
    }
};

__attribute__((flatten)) bool ReadShortLinesBaseline(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sTakeByBlocks<sSse2Scan>>(f, vlna, count);
}

// ---- AVX2: a block as two registers.

#if ORVELIS_VECTOR_VERSIONS
// Per mask of the line feeds among eight bytes, the shuffle that picks the 16-bit values at
// them (of the eight values of these bytes) into the first 16-bit lanes, in order, zeros
// after them.
struct sPick {
    alignas(16) unsigned char bytes[16];
};
constexpr std::array<sPick, 256> kPickLineEnds = [] {
    std::array<sPick, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        for (auto& b : t[m].bytes) {
            b = 0x80;
        }
        int lane = 0;
        for (int j = 0; j < 8 && lane < 4; ++j) {
            if ((m >> j) & 1u) {
                t[m].bytes[2 * lane] = static_cast<unsigned char>(2 * j);
                t[m].bytes[2 * lane + 1] = static_cast<unsigned char>(2 * j + 1);
                ++lane;
            }
        }
    }
    return t;
}();

#pragma GCC push_options
#pragma GCC target("avx2")

// x shifted up by `bytes` bytes across the whole register, the bytes of `carry` (the register
// before) coming in.
template <int bytes>
inline __m256i ShiftInFrom(__m256i x, __m256i carry) {
    return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(carry, x, 0x21), 16 - bytes);
}

inline __m256i IsUpper(__m256i x) {
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(kUpperEnd),
                             _mm256_add_epi8(x, _mm256_set1_epi8(kUpperBias)));
}

inline __m256i Nibbles(__m256i x, __m256i isUpper) {
    return _mm256_sub_epi8(_mm256_subs_epu8(x, _mm256_set1_epi8('0')),
                           _mm256_and_si256(isUpper, _mm256_set1_epi8(kLetterGap)));
}

// Sixteen lines of two digits in the 48 bytes at p: four lines per lane, each moved into a
// 32-bit lane as n0, n1, 0, 0 and summed as 16 n0 + n1.
inline void TwoDigitLines(const unsigned char* p, float* out) {
    const __m256i pick = _mm256_setr_epi8(0, 1, -1, -1, 3, 4, -1, -1, 6, 7, -1, -1, 9, 10, -1, -1,
                                          0, 1, -1, -1, 3, 4, -1, -1, 6, 7, -1, -1, 9, 10, -1, -1);
    const __m256i weights = _mm256_set1_epi32(0x0110);
    for (int k = 0; k < 2; ++k) {
        const __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 24 * k + 12),
                                              reinterpret_cast<const __m128i*>(p + 24 * k));
        // The zero bytes of the pick stay 0.
        const __m256i lines = _mm256_shuffle_epi8(x, pick);
        const __m256i nibbles = Nibbles(lines, IsUpper(lines));
        _mm256_storeu_ps(out + 8 * k, _mm256_cvtepi32_ps(_mm256_maddubs_epi16(nibbles, weights)));
    }
}

int Avx2Block(const unsigned char* p, float* out, std::size_t* advance) {
    const __m256i lineFeedChar = _mm256_set1_epi8('\n');
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lineFeed0 = _mm256_cmpeq_epi8(x0, lineFeedChar);
    const __m256i lineFeed1 = _mm256_cmpeq_epi8(x1, lineFeedChar);
    const __m256i upper0 = IsUpper(x0);
    const __m256i upper1 = IsUpper(x1);
    const __m256i digitEnd = _mm256_set1_epi8(kDigitEnd);
    const __m256i digitBias = _mm256_set1_epi8(kDigitBias);
    const __m256i good0 = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(digitEnd, _mm256_add_epi8(x0, digitBias)), upper0),
        lineFeed0);
    const __m256i good1 = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(digitEnd, _mm256_add_epi8(x1, digitBias)), upper1),
        lineFeed1);
    sBlockMasks masks;
    masks.lineFeeds = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lineFeed0))} |
                      std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lineFeed1))}
                          << 32;
    masks.odd = ~(std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(good0))} |
                  std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(good1))} << 32);
    // The two common blocks are told by their masks alone; they hold nothing but short lines.
    if ((masks.lineFeeds & kFirst48) == kEveryThirdByte48 && (masks.odd & kFirst48) == 0) {
        TwoDigitLines(p, out);
        *advance = 48;
        return 16;
    }
    const __m256i nibble0 = Nibbles(x0, upper0);
    const __m256i nibble1 = Nibbles(x1, upper1);
    if (masks.lineFeeds == kEveryFourthByte && masks.odd == 0) {
        // One line per 32-bit lane: n0, n1, n2, 0, summed as 16 n0 + n1 and n2, then 16 times
        // the first plus the second.
        const __m256i weights = _mm256_set1_epi32(0x00010110);
        const __m256i weights16 = _mm256_set1_epi32(0x00010010);
        _mm256_storeu_ps(out, _mm256_cvtepi32_ps(_mm256_madd_epi16(
                                  _mm256_maddubs_epi16(nibble0, weights), weights16)));
        _mm256_storeu_ps(out + 8, _mm256_cvtepi32_ps(_mm256_madd_epi16(
                                      _mm256_maddubs_epi16(nibble1, weights), weights16)));
        *advance = 64;
        return 16;
    }
    if (masks.lineFeeds == kEverySecondByte && masks.odd == 0) {
        // One line per 16-bit lane: its digit, then the line feed's 0.
        const __m256i nibbles[2] = {nibble0, nibble1};
        for (int k = 0; k < 2; ++k) {
            const __m256i lines = nibbles[k];
            _mm256_storeu_ps(
                out + 16 * k,
                _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(lines))));
            _mm256_storeu_ps(
                out + 16 * k + 8,
                _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(lines, 1))));
        }
        *advance = 64;
        return 32;
    }
    const std::uint64_t taken = TakenLineFeeds(masks);
    if (taken == 0) {
        return 0;
    }
    // Per line feed, as a 16-bit value, the digits of its line (the last four at most): the
    // last two digits before it (the pair at the byte before; a pair is 0 at a line feed), and
    // the two before them unless a line feed lies in between. Before the block, a line feed.
    __m128i values[8];
    __m256i prevPair = _mm256_setzero_si256();
    __m256i prevLineFeed = _mm256_set1_epi8(-1);
    __m256i prevNibble = _mm256_setzero_si256();
    const __m256i nibbles[2] = {nibble0, nibble1};
    const __m256i lineFeeds[2] = {lineFeed0, lineFeed1};
    for (int k = 0; k < 2; ++k) {
        const __m256i nibble = nibbles[k];
        const __m256i lineFeed = lineFeeds[k];
        const __m256i before = ShiftInFrom<1>(nibble, prevNibble);
        const __m256i pair =
            _mm256_andnot_si256(lineFeed, _mm256_or_si256(_mm256_slli_epi16(before, 4), nibble));
        const __m256i low = ShiftInFrom<1>(pair, prevPair);
        const __m256i high = _mm256_andnot_si256(ShiftInFrom<2>(lineFeed, prevLineFeed),
                                                 ShiftInFrom<3>(pair, prevPair));
        // Per lane, bytes 0-7 and then 8-15.
        const __m256i first = _mm256_unpacklo_epi8(low, high);
        const __m256i second = _mm256_unpackhi_epi8(low, high);
        values[4 * k] = _mm256_castsi256_si128(first);
        values[4 * k + 1] = _mm256_castsi256_si128(second);
        values[4 * k + 2] = _mm256_extracti128_si256(first, 1);
        values[4 * k + 3] = _mm256_extracti128_si256(second, 1);
        prevNibble = nibble;
        prevPair = pair;
        prevLineFeed = lineFeed;
    }
    const int used = 64 - std::countl_zero(taken);
    *advance = static_cast<std::size_t>(used);
    // Eight bytes at a time, the values at the line feeds there are picked into place (at most
    // four: a taken line has a digit); the last samples of the block without the lanes after
    // them, which are not to be written.
    const int lines = std::popcount(taken);
    float* const end = out + lines;
    for (int g = 0; g < (used + 7) / 8; ++g) {
        const unsigned feeds = static_cast<unsigned>(taken >> (8 * g)) & 0xFFu;
        const __m128i picked = _mm_shuffle_epi8(
            values[g],
            _mm_load_si128(reinterpret_cast<const __m128i*>(kPickLineEnds[feeds].bytes)));
        const __m128 samples = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(picked));
        const int count = std::popcount(feeds);
        if (end - out >= 4) {
            _mm_storeu_ps(out, samples);
        } else if (count == 1) {
            _mm_store_ss(out, samples);
        } else if (count == 2) {
            _mm_storel_pi(reinterpret_cast<__m64*>(out), samples);
        } else if (count == 3) {
            _mm_storel_pi(reinterpret_cast<__m64*>(out), samples);
            _mm_store_ss(out + 2, _mm_movehl_ps(samples, samples));
        }
        out += count;
    }
    return lines;
}

struct sAvx2Scan {
    static int Block(const unsigned char* p, float* out, std::size_t* advance) {
        return Avx2Block(p, out, advance);
    }
};

__attribute__((flatten)) bool ReadShortLinesAvx2(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sTakeByBlocks<sAvx2Scan>>(f, vlna, count);
}

#pragma GCC pop_options
#endif

using tReadShortLines = bool (*)(tKadmulInput* f, float* vlna, int* count);
// The AVX-512 version needs byte permutes (VBMI) beyond AVX-512F; without them, AVX2 runs.
tReadShortLines Avx512Version() {
    return KadmulAvx512ScanRuns() ? &KadmulReadShortLinesAvx512 : nullptr;
}
const tReadShortLines readShortLinesVersion = PickVectorVersion<tReadShortLines>(
    ReadShortLinesBaseline, ORVELIS_VECTOR_VERSION(&ReadShortLinesAvx2), Avx512Version());

}  // namespace

bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count) {
    return readShortLinesVersion(f, vlna, count);
}
#else
bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count) {
    return KadmulReadShortLinesPortable(f, vlna, count);
}
#endif
