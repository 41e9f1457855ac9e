// The AVX2 version of the detector's pass over a pulse with the 11-weight kernel: smoothing,
// difference and rise sum in one pass, block by block, the smoothed values and differences
// still in registers when the next step needs them.
#include "platform/vectorLevel.h"
#include "superpositions/superpositionParts.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>

namespace {

constexpr std::uint32_t kWeights = 11;
constexpr std::uint32_t kBlock = 32;  // outputs per block: eight vectors of four doubles

// The running state of the pass: the last smoothed vector, whether the fall has been seen (and
// from where the rises count) and the rise sums of the lanes with the smallest rise.
struct tPass8 {
    __m256 previous;  // the last smoothed vector, rotated: its lane 7 in lane 0
    __m256d sumLo, sumHi;
    __m256i least;  // per lane, the bits of the smallest positive rise less 1, as unsigned
    std::int64_t armFrom;
    std::int64_t first;
};

typedef float tFourFloats __attribute__((vector_size(16)));

// Eight floats from two vectors of four doubles, each rounded to float.
__attribute__((target("avx2,fma"))) inline __m256 ToFloats8(__m256d lo, __m256d hi) {
    const tFourFloats a = _mm256_cvtpd_ps(lo);
    const tFourFloats b = _mm256_cvtpd_ps(hi);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Eight smoothed values f of samples g .. g + 7 (those below `size` are real): stores them and
// their differences, looks for the fall that arms the summing while it has not come, and adds
// the rises that count. A lane without a rise adds +0.0, which changes no sum of rises.
__attribute__((target("avx2,fma"))) inline __attribute__((always_inline)) void Step8(
    __m256 f, std::int64_t g, std::int64_t size, float* filtered, float* diff, tPass8* pass) {
    const std::int64_t left = size - g;
    const __m256 rotated = _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
    __m256 d = _mm256_sub_ps(f, _mm256_blend_ps(rotated, pass->previous, 0x01));
    if (g == 0) {
        d = _mm256_blend_ps(d, _mm256_setzero_ps(), 0x01);  // the first difference is 0
    }
    pass->previous = rotated;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i counted = _mm256_set1_epi32(-1);
    if (left >= 8) {
        _mm256_storeu_ps(filtered + g, f);
        _mm256_storeu_ps(diff + g, d);
    } else {
        counted = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(left)), lanes);
        _mm256_maskstore_ps(filtered + g, counted, f);
        _mm256_maskstore_ps(diff + g, counted, d);
    }
    if (pass->first < 0) {
        const std::int64_t from = pass->armFrom - g;  // lanes from here on may arm
        const __m256i armable = _mm256_and_si256(
            counted, _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(static_cast<std::int32_t>(
                                                   (from < 0 ? 0 : (from > 8 ? 8 : from)) - 1))));
        const int fall = _mm256_movemask_ps(_mm256_and_ps(
            _mm256_castsi256_ps(armable), _mm256_cmp_ps(d, _mm256_set1_ps(-1.0f), _CMP_LT_OQ)));
        if (fall == 0) {
            return;
        }
        pass->first = g + __builtin_ctz(static_cast<unsigned>(fall)) + 1;
        counted = _mm256_and_si256(
            counted, _mm256_cmpgt_epi32(
                         lanes, _mm256_set1_epi32(static_cast<std::int32_t>(pass->first - g - 1))));
    }
    // The rise of a difference is its maximum with +0.0: the maximum gives its second operand
    // unless the first is greater (for NaN and -0.0 too).
    const __m256 r =
        _mm256_and_ps(_mm256_castsi256_ps(counted), _mm256_max_ps(d, _mm256_setzero_ps()));
    pass->sumLo = _mm256_add_pd(pass->sumLo, _mm256_cvtps_pd(_mm256_castps256_ps128(r)));
    pass->sumHi = _mm256_add_pd(pass->sumHi, _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1)));
    // A positive float's bits order as its value, and less 1 as unsigned, +0.0 comes after
    // every one.
    pass->least = _mm256_min_epu32(pass->least,
                                   _mm256_add_epi32(_mm256_castps_si256(r), _mm256_set1_epi32(-1)));
}

}  // namespace

// Each smoothed value is the plain loop's sum, one fused multiply-add per weight: the product of
// two floats widened to double is exact, so the fused operation rounds exactly as the separate
// multiply and add (see the AVX2 convolution). The differences are those of the rounded floats,
// the rises are summed over the lanes and resolved as SumOfRises resolves them. Processors with
// AVX-512 run the version in detectPass512.cpp instead.
__attribute__((target("avx2,fma"))) double SmoothAndSumRises11Avx2Fma(
    const float* data, std::uint32_t size, const float* kernel, std::uint32_t armFrom,
    float* filtered, float* diff) {
    constexpr std::uint32_t half = kWeights / 2;
    constexpr std::uint32_t kVectors = 8;  // four doubles each
    __m256d weights[kWeights];
    for (std::uint32_t j = 0; j < kWeights; ++j) {
        weights[j] = _mm256_set1_pd(kernel[j]);
    }
    tPass8 pass = {_mm256_setzero_ps(),
                   _mm256_setzero_pd(),
                   _mm256_setzero_pd(),
                   _mm256_set1_epi32(-1),
                   armFrom,
                   -1};
    alignas(64) double samples[kConvolveChunk + kBlock + kWeights - 1];
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t n = size - start < kConvolveChunk ? size - start : kConvolveChunk;
        ConvertChunk<kWeights>(data, size, start, (n + kBlock - 1) / kBlock * kBlock, samples);
        for (std::uint32_t l = 0; l < n; l += kBlock) {
            __m256d acc[kVectors];
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                acc[v] = _mm256_setzero_pd();  // +0.0 in every lane
            }
            const double* centre = samples + l + 2 * half;
#pragma GCC unroll 16
            for (std::uint32_t j = 0; j < kWeights; ++j) {
                const double* x = centre - j;
                for (std::uint32_t v = 0; v < kVectors; ++v) {
                    acc[v] = _mm256_fmadd_pd(weights[j], _mm256_loadu_pd(x + 4 * v), acc[v]);
                }
            }
            const std::int64_t g = static_cast<std::int64_t>(start) + l;
            for (std::uint32_t q = 0; q < 4 && g + 8 * q < size; ++q) {
                Step8(ToFloats8(acc[2 * q], acc[2 * q + 1]), g + 8 * q, size, filtered, diff,
                      &pass);
            }
        }
        start += n;
    }
    if (pass.first < 0 || pass.first >= size) {
        return 0.0;
    }
    alignas(32) double sums[4];
    alignas(32) std::uint32_t least[8];
    _mm256_store_pd(sums, _mm256_add_pd(pass.sumLo, pass.sumHi));
    _mm256_store_si256(reinterpret_cast<__m256i*>(least), pass.least);
    return ResolveLaneRises(sums, least, diff, static_cast<std::uint32_t>(pass.first), size);
}
#endif
