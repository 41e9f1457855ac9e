// The AVX-512 version of the vector sample scanner (see sampleScan.h and sampleScanSimd.cpp,
// which picks it at start-up where the processor has AVX-512BW and VBMI): a block of 64 bytes
// in one register, its classes as mask registers.
//
// Blocks of sixteen lines of three digits, 21 of two, or 32 of one digit are read by
// fixed byte permutes; any other mix takes the value of every line at its last digit from the
// pair of digits there and the pair two bytes before, both computed for all 64 bytes at once,
// and compresses the values at the last digits into the samples, sixteen bytes at a time.
#include "loadKadmul/sampleScan.h"

#include "platform/vectorLevel.h"

#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER) && ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>

#include <array>

#include "loadKadmul/sampleScanWindow.h"

namespace {

using namespace kadmul_scan;

// Per byte index i (low six bits of a byte), as a permute index list: ... i - 1, i - 2 (mod 64).
struct sIndexes {
    alignas(64) unsigned char bytes[64];
};
template <int shift>
constexpr sIndexes IndexesDown() {
    sIndexes t{};
    for (int i = 0; i < 64; ++i) {
        t.bytes[i] = static_cast<unsigned char>((i - shift) & 63);
    }
    return t;
}
constexpr sIndexes kDown1 = IndexesDown<1>();
constexpr sIndexes kDown2 = IndexesDown<2>();

// Digit values by the low six bits of a byte: '0'-'9' are 0x30-0x39, 'A'-'F' 0x01-0x06 there.
// Other bytes that share these bits are masked off where the table is read.
constexpr sIndexes kNibbleOf = [] {
    sIndexes t{};
    for (int c = '0'; c <= '9'; ++c) {
        t.bytes[c & 63] = static_cast<unsigned char>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        t.bytes[c & 63] = static_cast<unsigned char>(c - 'A' + 10);
    }
    return t;
}();

// 32-bit lane j gets bytes `step` j and `step` j + 1 (then zeros, by a mask), from `first` on.
template <int step, int first>
constexpr sIndexes IndexesOfLines() {
    sIndexes t{};
    for (int j = 0; j < 16; ++j) {
        t.bytes[4 * j] = static_cast<unsigned char>((first + step * j) & 63);
        t.bytes[4 * j + 1] = static_cast<unsigned char>((first + step * j + 1) & 63);
    }
    return t;
}
constexpr sIndexes kTwoDigitLines0 = IndexesOfLines<3, 0>();
constexpr sIndexes kTwoDigitLines1 = IndexesOfLines<3, 48>();
constexpr sIndexes kOneDigitLines0 = IndexesOfLines<2, 0>();
constexpr sIndexes kOneDigitLines1 = IndexesOfLines<2, 32>();

// 32-bit lane j of quarter k: byte 16 k + j of the first register, then of the second (index
// bit 6 picks the second of a two-register permute).
template <int quarter>
constexpr sIndexes IndexesOfQuarter() {
    sIndexes t{};
    for (int j = 0; j < 16; ++j) {
        t.bytes[4 * j] = static_cast<unsigned char>(16 * quarter + j);
        t.bytes[4 * j + 1] = static_cast<unsigned char>(64 + 16 * quarter + j);
    }
    return t;
}
constexpr sIndexes kQuarter[4] = {IndexesOfQuarter<0>(), IndexesOfQuarter<1>(),
                                  IndexesOfQuarter<2>(), IndexesOfQuarter<3>()};

// The first 63 bytes hold 21 lines of two digits: a line feed at every third byte.
constexpr std::uint64_t kEveryThirdByte63 = 0x4924924924924924ull;
constexpr std::uint64_t kFirst63 = 0x7FFFFFFFFFFFFFFFull;
constexpr __mmask64 kTwoLowBytes = 0x3333333333333333ull;
constexpr __mmask64 kLowByte = 0x1111111111111111ull;

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")

inline __m512i Load(const sIndexes& t) {
    return _mm512_load_si512(reinterpret_cast<const void*>(t.bytes));
}

// The samples of sixteen values, one per 32-bit lane (all lanes through the zero-masked form:
// the plain one starts from an undefined register, which g++ 12 warns about).
inline __m512 Samples(__m512i values) {
    return _mm512_maskz_cvtepi32_ps(static_cast<__mmask16>(0xFFFF), values);
}

inline void StoreSamples(float* out, __m512i values) {
    _mm512_storeu_ps(out, Samples(values));
}

int Avx512Block(const unsigned char* p, float* out, std::size_t* advance) {
    const __m512i x = _mm512_loadu_si512(reinterpret_cast<const void*>(p));
    const __mmask64 lineFeed = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\n'));
    const __mmask64 digit =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
    const __mmask64 upper =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('A')), _mm512_set1_epi8(6));
    const __mmask64 hex = _kor_mask64(digit, upper);
    sBlockMasks masks;
    masks.lineFeeds = _cvtmask64_u64(lineFeed);
    masks.odd = ~_cvtmask64_u64(_kor_mask64(hex, lineFeed));
    // Digit values, 0 at every other byte.
    const __m512i nibble = _mm512_maskz_permutexvar_epi8(hex, x, Load(kNibbleOf));
    // The common blocks are told by their masks alone; they hold nothing but short lines.
    if (masks.lineFeeds == kEveryFourthByte && masks.odd == 0) {
        // One line per 32-bit lane: n0, n1, n2, 0, summed as 16 n0 + n1 and n2, then 16 times
        // the first plus the second.
        const __m512i pairs = _mm512_maddubs_epi16(nibble, _mm512_set1_epi32(0x00010110));
        StoreSamples(out, _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010010)));
        *advance = 64;
        return 16;
    }
    if ((masks.lineFeeds & kFirst63) == kEveryThirdByte63 && (masks.odd & kFirst63) == 0) {
        // One line per 32-bit lane: n0, n1, 0, 0, summed as 16 n0 + n1; sixteen lines and five.
        const __m512i weights = _mm512_set1_epi32(0x0110);
        const __m512i first =
            _mm512_maskz_permutexvar_epi8(kTwoLowBytes, Load(kTwoDigitLines0), nibble);
        const __m512i rest =
            _mm512_maskz_permutexvar_epi8(kTwoLowBytes, Load(kTwoDigitLines1), nibble);
        StoreSamples(out, _mm512_maddubs_epi16(first, weights));
        _mm512_mask_storeu_ps(out + 16, static_cast<__mmask16>(0x1F),
                              Samples(_mm512_maddubs_epi16(rest, weights)));
        *advance = 63;
        return 21;
    }
    if (masks.lineFeeds == kEverySecondByte && masks.odd == 0) {
        // One line per 32-bit lane: its digit, 0, 0, 0.
        StoreSamples(out, _mm512_maskz_permutexvar_epi8(kLowByte, Load(kOneDigitLines0), nibble));
        StoreSamples(out + 16,
                     _mm512_maskz_permutexvar_epi8(kLowByte, Load(kOneDigitLines1), nibble));
        *advance = 64;
        return 32;
    }
    const std::uint64_t taken = TakenLineFeeds(masks);
    if (taken == 0) {
        return 0;
    }
    // At each byte: the pair of digits that ends there (the one before it only if in the same
    // line), and the pair that ends two bytes before (only if all four bytes are in the line).
    // At the last digit of a line they are the low and high byte of its value. A line starts
    // at the block and after each line feed.
    const std::uint64_t starts = (masks.lineFeeds << 1) | 1;
    const __m512i shifted =
        _mm512_maskz_permutexvar_epi8(~starts, Load(kDown1), _mm512_slli_epi16(nibble, 4));
    const __m512i low = _mm512_or_si512(nibble, shifted);
    const __m512i high = _mm512_maskz_permutexvar_epi8(~starts & ~(starts << 1), Load(kDown2), low);
    // The last digits of the lines taken; their values, sixteen bytes at a time, compressed
    // into consecutive samples, no lane written beyond them.
    const std::uint64_t lastDigits = taken >> 1;
    for (int k = 0; k < 4; ++k) {
        const auto at = static_cast<__mmask16>(lastDigits >> (16 * k));
        const __m512i values =
            _mm512_maskz_permutex2var_epi8(kTwoLowBytes, low, Load(kQuarter[k]), high);
        const __m512 samples = _mm512_maskz_compress_ps(at, Samples(values));
        const int count = std::popcount(static_cast<unsigned>(at));
        _mm512_mask_storeu_ps(out, static_cast<__mmask16>((1u << count) - 1), samples);
        out += count;
    }
    *advance = static_cast<std::size_t>(64 - std::countl_zero(taken));
    return std::popcount(taken);
}

struct sAvx512Scan {
    static int Block(const unsigned char* p, float* out, std::size_t* advance) {
        return Avx512Block(p, out, advance);
    }
};

}  // namespace

__attribute__((flatten)) bool KadmulReadShortLinesAvx512(tKadmulInput* f, float* vlna, int* count) {
    return ReadShortLinesWith<sTakeByBlocks<sAvx512Scan>>(f, vlna, count);
}

#pragma GCC pop_options

bool KadmulAvx512ScanRuns() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}
#else
// Not built: never runs (the tests ask before they call it).
bool KadmulReadShortLinesAvx512(tKadmulInput* f, float* vlna, int* count) {
    return KadmulReadShortLinesPortable(f, vlna, count);
}

bool KadmulAvx512ScanRuns() {
    return false;
}
#endif
