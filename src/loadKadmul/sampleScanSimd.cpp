// The SSE2 build of the sample scanner (see sampleScan.h), in two versions: for the baseline
// x86-64 and for AVX2, where the same instructions in their three-operand form save the register
// copies of the two-operand SSE2 encoding. The version is picked at start-up
// (platform/vectorLevel.h); the reader calls it through KadmulReadShortLines.
#include "loadKadmul/sampleScan.h"

#include "platform/vectorLevel.h"

#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER)
#include <emmintrin.h>

#include "loadKadmul/sampleScanWindow.h"

namespace {

using namespace kadmul_scan;

inline __attribute__((always_inline)) void ScanWindow(const unsigned char* p, sWindowScan* scan) {
    // Adding a bias moves a digit range to the bottom of the signed byte range, so one signed
    // comparison tests it; the addition is a bijection, so no other byte lands there.
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i digitBias = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i digitEnd = _mm_set1_epi8(static_cast<char>(-128 + 10));
    const __m128i upperBias = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m128i upperEnd = _mm_set1_epi8(static_cast<char>(-128 + 6));
    const __m128i zeroChar = _mm_set1_epi8('0');
    const __m128i letterGap = _mm_set1_epi8('A' - '9' - 1);
    __m128i prevNibbles = _mm_setzero_si128();  // before the window: no digit
    __m128i allGood = _mm_set1_epi8(-1);
    for (std::size_t w = 0; w < kWindowWords; ++w) {
        std::uint64_t lineFeeds = 0;
        for (std::size_t k = 0; k < 64; k += 16) {
            const std::size_t at = 64 * w + k;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i isLineFeed = _mm_cmpeq_epi8(x, lineFeed);
            const __m128i isUpper = _mm_cmplt_epi8(_mm_add_epi8(x, upperBias), upperEnd);
            const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(x, digitBias), digitEnd);
            allGood =
                _mm_and_si128(allGood, _mm_or_si128(_mm_or_si128(isDigit, isUpper), isLineFeed));
            lineFeeds |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(isLineFeed))}
                         << k;
            // Digit values 0 to 15; a line feed, below '0', saturates to 0. Other bytes give
            // values that only matter past the first odd byte, where nothing is read.
            const __m128i nibbles =
                _mm_sub_epi8(_mm_subs_epu8(x, zeroChar), _mm_and_si128(isUpper, letterGap));
            // The digit before times 16 plus this one; a line feed's 0 keeps the previous line
            // out. The 16-bit shift carries into the next byte only past an odd byte.
            const __m128i before =
                _mm_or_si128(_mm_slli_si128(nibbles, 1), _mm_srli_si128(prevNibbles, 15));
            const __m128i pairs =
                _mm_andnot_si128(isLineFeed, _mm_or_si128(_mm_slli_epi16(before, 4), nibbles));
            _mm_store_si128(reinterpret_cast<__m128i*>(scan->pairs + kFront + at), pairs);
            _mm_store_si128(reinterpret_cast<__m128i*>(scan->feeds + kFront + at), isLineFeed);
            prevNibbles = nibbles;
        }
        scan->lineFeeds[w] = lineFeeds;
        scan->odd[w] = 0;
    }
    if (_mm_movemask_epi8(allGood) != 0xFFFF) {
        // Rare: find where the odd bytes are.
        for (std::size_t w = 0; w < kWindowWords; ++w) {
            std::uint64_t good = 0;
            for (std::size_t k = 0; k < 64; k += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * w + k));
                const __m128i isLineFeed = _mm_cmpeq_epi8(x, lineFeed);
                const __m128i isUpper = _mm_cmplt_epi8(_mm_add_epi8(x, upperBias), upperEnd);
                const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(x, digitBias), digitEnd);
                const __m128i ok = _mm_or_si128(_mm_or_si128(isDigit, isUpper), isLineFeed);
                good |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << k;
            }
            scan->odd[w] = ~good;
        }
    }
}

// Values of the bytes of word w and of the 16 before it: the pair up to the byte, and the pair
// two bytes back unless a line feed lies in between.
void ComputeWordValues(sWindowScan* scan, std::size_t w) {
    const std::uint8_t* pairs = scan->pairs + kFront + 64 * w - 16;
    const std::uint8_t* feeds = scan->feeds + kFront + 64 * w - 16;
    for (std::size_t k = 0; k < 80; k += 16) {
        const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + k));
        const __m128i back2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + k - 2));
        const __m128i feedBefore = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feeds + k - 1));
        const __m128i high = _mm_andnot_si128(feedBefore, back2);
        _mm_store_si128(reinterpret_cast<__m128i*>(scan->value + k), _mm_unpacklo_epi8(low, high));
        _mm_store_si128(reinterpret_cast<__m128i*>(scan->value + k + 8),
                        _mm_unpackhi_epi8(low, high));
    }
}

// The samples of such a word, from the pairs of its bytes: each line's first pair (its first
// digit, or its first two when the line began in the word before) times 256 plus its last pair.
void TakeEveryFourth(const std::uint8_t* pairs, float* out) {
    // One line per 32-bit lane: bytes first pair, -, last pair, 0 at the line feed.
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i lines = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + k));
        const __m128i value = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lines, lowByte), 8),
                                           _mm_srli_epi32(lines, 16));
        _mm_storeu_ps(out + k / 4, _mm_cvtepi32_ps(value));
    }
}

// The samples of such a word: `count` (21 or 22) pairs, every third from `first`.
void TakeEveryThird(const std::uint8_t* first, float* out, int count) {
    // Eight picks from 24 pairs widened to 16 bits: lanes 0, 3, 6 of the first 8, 1, 4, 7 of the
    // next 8, 2, 5 of the last 8. As 32-bit lanes: low or high halves, put in order by shuffles.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    __m128 picked[6];
    for (int g = 0; g < 3; ++g) {
        const std::uint8_t* q = first + 24 * g;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i more = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
        const __m128i a = _mm_unpacklo_epi8(bytes, zero);
        const __m128i b = _mm_unpackhi_epi8(bytes, zero);
        const __m128i c = _mm_unpacklo_epi8(more, zero);
        const __m128 aLow = _mm_castsi128_ps(_mm_and_si128(a, low16));
        const __m128 aHigh = _mm_castsi128_ps(_mm_srli_epi32(a, 16));
        const __m128 bLow = _mm_castsi128_ps(_mm_and_si128(b, low16));
        const __m128 bHigh = _mm_castsi128_ps(_mm_srli_epi32(b, 16));
        const __m128 cLow = _mm_castsi128_ps(_mm_and_si128(c, low16));
        const __m128 cHigh = _mm_castsi128_ps(_mm_srli_epi32(c, 16));
        // [a0, a3, a6, b1] and [b4, b7, c2, c5], by pairs.
        const __m128 a0a3 = _mm_shuffle_ps(aLow, aHigh, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128 a6b1 = _mm_shuffle_ps(aLow, bHigh, _MM_SHUFFLE(0, 0, 3, 3));
        const __m128 b4b7 = _mm_shuffle_ps(bLow, bHigh, _MM_SHUFFLE(3, 3, 2, 2));
        const __m128 c2c5 = _mm_shuffle_ps(cLow, cHigh, _MM_SHUFFLE(2, 2, 1, 1));
        picked[2 * g] =
            _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(a0a3, a6b1, _MM_SHUFFLE(2, 0, 2, 0))));
        picked[2 * g + 1] =
            _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(b4b7, c2c5, _MM_SHUFFLE(2, 0, 2, 0))));
    }
    for (int k = 0; k < 5; ++k) {
        _mm_storeu_ps(out + 4 * k, picked[k]);
    }
    if (count == 22) {
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 20), picked[5]);
    } else {
        _mm_store_ss(out + 20, picked[5]);
    }
}

struct sSimdScan {
    static inline __attribute__((always_inline)) void Window(const unsigned char* p,
                                                             sWindowScan* scan) {
        ScanWindow(p, scan);
    }
    static void WordValues(sWindowScan* scan, std::size_t w) { ComputeWordValues(scan, w); }
    static void EveryFourth(const std::uint8_t* pairs, float* out) { TakeEveryFourth(pairs, out); }
    static void EveryThird(const std::uint8_t* first, float* out, int count) {
        TakeEveryThird(first, out, count);
    }
};

bool ReadShortLinesBaseline(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sSimdScan>(f, vlna, count);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 bool ReadShortLinesAvx2(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sSimdScan>(f, vlna, count);
}
#endif

using tReadShortLines = bool (*)(tKadmulInput* f, float* vlna, int* count);
const tReadShortLines readShortLinesVersion = PickVectorVersion<tReadShortLines>(
    ReadShortLinesBaseline, ORVELIS_VECTOR_VERSION(&ReadShortLinesAvx2), nullptr);

}  // namespace

bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count) {
    return readShortLinesVersion(f, vlna, count);
}
#else
bool KadmulReadShortLines(tKadmulInput* f, float* vlna, int* count) {
    return KadmulReadShortLinesPortable(f, vlna, count);
}
#endif
