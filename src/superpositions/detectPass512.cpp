// The AVX-512 version of the detector's pass over a pulse with the 11-weight kernel: the same
// steps as the AVX2 version (see detectPass.cpp), eight doubles per multiply-add and sixteen
// floats per difference step, the lanes of a partial vector kept out by mask registers.
#include "platform/vectorLevel.h"
#include "superpositions/superpositionParts.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>

namespace {

constexpr std::uint32_t kWeights = 11;

typedef float tEightFloats __attribute__((vector_size(32)));
typedef float tSixteenFloats __attribute__((vector_size(64)));
typedef double tEightDoubles __attribute__((vector_size(64)));

// The running state of the pass: the last smoothed vector, whether the fall has been seen (and
// from where the rises count) and the rise sums of the lanes with the smallest rise.
struct tPass16 {
    __m512 previous;  // the last smoothed vector; its lane 15 precedes the next one
    __m512d sumLo, sumHi;
    __m512 least;
    std::int64_t armFrom;
    std::int64_t first;
};

// Sixteen smoothed values f of samples g .. g + 15, of which those in `counted` are real (all
// unless kTail): stores them and their differences, looks for the fall that arms the summing
// while it has not come, and adds the rises that count. A lane without a rise adds +0.0, which
// changes no sum of rises. The difference stored for sample 0 is not yet the 0 it must be.
template <bool kTail>
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void Step16(
    __m512 f, std::int64_t g, __mmask16 counted, float* filtered, float* diff, tPass16* pass) {
    const tSixteenFloats current = f, last = pass->previous;
    const __m512 before = __builtin_shufflevector(last, current, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                                  24, 25, 26, 27, 28, 29, 30);
    const __m512 d = _mm512_sub_ps(f, before);
    pass->previous = f;
    if (kTail) {
        _mm512_mask_storeu_ps(filtered + g, counted, f);
        _mm512_mask_storeu_ps(diff + g, counted, d);
    } else {
        counted = 0xffff;
        _mm512_storeu_ps(filtered + g, f);
        _mm512_storeu_ps(diff + g, d);
    }
    if (pass->first < 0) {
        const std::int64_t from = pass->armFrom - g;  // lanes from here on may arm
        const unsigned armable =
            counted & (0xffffu << (from < 0 ? 0 : (from > 16 ? 16 : static_cast<int>(from))));
        const unsigned fall = _mm512_mask_cmp_ps_mask(static_cast<__mmask16>(armable), d,
                                                      _mm512_set1_ps(-1.0f), _CMP_LT_OQ);
        if (fall == 0) {
            return;
        }
        const int lane = __builtin_ctz(fall);
        pass->first = g + lane + 1;
        counted = static_cast<__mmask16>(counted & (0xfffeu << lane));
    }
    const __mmask16 rising = _mm512_mask_cmp_ps_mask(counted, d, _mm512_setzero_ps(), _CMP_GT_OQ);
#if ORVELIS_DETECT512_RELOAD
    const __m256 lower = _mm256_loadu_ps(diff + g);
    const __m256 upper = _mm256_loadu_ps(diff + g + 8);
#else
    const tSixteenFloats all = d;
    const __m256 lower = __builtin_shufflevector(all, all, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 upper = __builtin_shufflevector(all, all, 8, 9, 10, 11, 12, 13, 14, 15);
#endif
    pass->sumLo =
        _mm512_add_pd(pass->sumLo, _mm512_maskz_cvtps_pd(static_cast<__mmask8>(rising), lower));
    pass->sumHi = _mm512_add_pd(pass->sumHi,
                                _mm512_maskz_cvtps_pd(static_cast<__mmask8>(rising >> 8), upper));
    pass->least = _mm512_mask_min_ps(pass->least, rising, pass->least, d);
}

// Sixteen floats from two vectors of eight doubles, each rounded to float.
__attribute__((target("avx512f"))) inline __m512 ToFloats16(__m512d lo, __m512d hi) {
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(
        0xff, _mm512_castpd256_pd512(_mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xff, lo))),
        _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xff, hi)), 1));
}

// ConvertChunk's samples with the vector stores aligned: samples[m] = data[start - K / 2 + m]
// for m < n + K - 1, the index clamped to the data, and up to seven more copies of the last
// sample after them.
template <std::uint32_t K>
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void ConvertChunk16(
    const float* data, std::uint32_t size, std::uint32_t start, std::uint32_t n, double* samples) {
    constexpr std::uint32_t half = K / 2;
    const std::int64_t origin = static_cast<std::int64_t>(start) - half;
    const std::int64_t count = n + K - 1;
    const std::int64_t lead = origin < 0 ? (-origin < count ? -origin : count) : 0;
    const std::int64_t inside = static_cast<std::int64_t>(size) - origin;
    const std::int64_t end = inside < count ? inside : count;
    const auto one = [&](std::int64_t m) {
        samples[m] =
            static_cast<double>(m < lead ? data[0] : (m < end ? data[origin + m] : data[size - 1]));
    };
    std::int64_t m = 0;
    for (; m < count && (m < lead || m % 8 != 0); ++m) {
        one(m);
    }
    for (; m + 8 <= end; m += 8) {
        _mm512_store_pd(samples + m,
                        _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(data + origin + m)));
    }
    for (; m < count && (m < end || m % 8 != 0); ++m) {
        one(m);
    }
    const __m512d edge = _mm512_set1_pd(static_cast<double>(data[size - 1]));
    for (; m < count; m += 8) {
        _mm512_store_pd(samples + m, edge);
    }
}

#ifndef ORVELIS_DETECT512_LOADED
#define ORVELIS_DETECT512_LOADED 0x54
#endif
// Which vectors of samples at an offset of r (1 to 7) from a multiple of eight are loaded
// from memory (bit r set) rather than shifted together from the two aligned vectors around
// them: an unaligned 512-bit load crosses a cache line and costs about two loads, a shift
// takes the shuffle port that half of the multiply-adds need too, so the two are mixed.
constexpr unsigned kLoaded = ORVELIS_DETECT512_LOADED;

// samples[8k + r .. 8k + r + 7] from lo = samples[8k ..], hi = samples[8k + 8 ..].
template <int R>
__attribute__((target("avx512f"))) inline __m512d Shifted(const double* at, __m512d lo,
                                                          __m512d hi) {
    if constexpr (R == 0) {
        return lo;
    } else if constexpr ((kLoaded >> R & 1) != 0) {
        return _mm512_loadu_pd(at + R);
    } else {
        const tEightDoubles a = lo, b = hi;
        return __builtin_shufflevector(a, b, R, R + 1, R + 2, R + 3, R + 4, R + 5, R + 6, R + 7);
    }
}

}  // namespace

// The same operations on each value as SmoothAndSumRises11Avx2Fma, in the same order. Each
// block of 16 outputs needs the vectors of samples at offsets 0 to 18 from its start: the
// ones at 16, 17 and 18 are the next block's first three.
__attribute__((target("avx512f"))) double SmoothAndSumRises11Avx512(const float* data,
                                                                    std::uint32_t size,
                                                                    const float* kernel,
                                                                    std::uint32_t armFrom,
                                                                    float* filtered, float* diff) {
    __m512d w[kWeights];
    for (std::uint32_t j = 0; j < kWeights; ++j) {
        w[j] = _mm512_set1_pd(kernel[j]);
    }
    tPass16 pass = {_mm512_setzero_ps(),
                    _mm512_setzero_pd(),
                    _mm512_setzero_pd(),
                    _mm512_set1_ps(std::numeric_limits<float>::infinity()),
                    armFrom,
                    -1};
    alignas(64) double samples[kConvolveChunk + 16 + 8 + kWeights - 1 + 8];
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t n = size - start < kConvolveChunk ? size - start : kConvolveChunk;
        ConvertChunk16<kWeights>(data, size, start, (n + 15) / 16 * 16 + 8, samples);
        __m512d a0 = _mm512_load_pd(samples);
        __m512d a1 = _mm512_load_pd(samples + 8);
        __m512d y0 = a0;
        __m512d y1 = _mm512_loadu_pd(samples + 1);
        __m512d y2 = _mm512_loadu_pd(samples + 2);
        for (std::uint32_t l = 0; l < n; l += 16) {
            const double* s = samples + l;
            const __m512d a2 = _mm512_load_pd(s + 16);
            const __m512d a3 = _mm512_load_pd(s + 24);
            const __m512d y3 = Shifted<3>(s, a0, a1), y4 = Shifted<4>(s, a0, a1);
            const __m512d y5 = Shifted<5>(s, a0, a1), y6 = Shifted<6>(s, a0, a1);
            const __m512d y7 = Shifted<7>(s, a0, a1);
            const __m512d y9 = Shifted<1>(s + 8, a1, a2), y10 = Shifted<2>(s + 8, a1, a2);
            const __m512d y11 = Shifted<3>(s + 8, a1, a2), y12 = Shifted<4>(s + 8, a1, a2);
            const __m512d y13 = Shifted<5>(s + 8, a1, a2), y14 = Shifted<6>(s + 8, a1, a2);
            const __m512d y15 = Shifted<7>(s + 8, a1, a2);
            const __m512d y17 = Shifted<1>(s + 16, a2, a3), y18 = Shifted<2>(s + 16, a2, a3);
            // Outputs l .. l + 7 meet samples from offset 10 - j, outputs l + 8 .. from 18 - j.
            const __m512d zero = _mm512_setzero_pd();  // +0.0 in every lane
            __m512d lo = _mm512_fmadd_pd(w[0], y10, zero), hi = _mm512_fmadd_pd(w[0], y18, zero);
            lo = _mm512_fmadd_pd(w[1], y9, lo), hi = _mm512_fmadd_pd(w[1], y17, hi);
            lo = _mm512_fmadd_pd(w[2], a1, lo), hi = _mm512_fmadd_pd(w[2], a2, hi);
            lo = _mm512_fmadd_pd(w[3], y7, lo), hi = _mm512_fmadd_pd(w[3], y15, hi);
            lo = _mm512_fmadd_pd(w[4], y6, lo), hi = _mm512_fmadd_pd(w[4], y14, hi);
            lo = _mm512_fmadd_pd(w[5], y5, lo), hi = _mm512_fmadd_pd(w[5], y13, hi);
            lo = _mm512_fmadd_pd(w[6], y4, lo), hi = _mm512_fmadd_pd(w[6], y12, hi);
            lo = _mm512_fmadd_pd(w[7], y3, lo), hi = _mm512_fmadd_pd(w[7], y11, hi);
            lo = _mm512_fmadd_pd(w[8], y2, lo), hi = _mm512_fmadd_pd(w[8], y10, hi);
            lo = _mm512_fmadd_pd(w[9], y1, lo), hi = _mm512_fmadd_pd(w[9], y9, hi);
            lo = _mm512_fmadd_pd(w[10], y0, lo), hi = _mm512_fmadd_pd(w[10], a1, hi);
            const std::int64_t g = static_cast<std::int64_t>(start) + l;
            if (g + 16 <= size) {
                Step16<false>(ToFloats16(lo, hi), g, 0, filtered, diff, &pass);
            } else {
                const auto counted = static_cast<__mmask16>((1u << (size - g)) - 1);
                Step16<true>(ToFloats16(lo, hi), g, counted, filtered, diff, &pass);
            }
            a0 = a2, a1 = a3, y0 = a2, y1 = y17, y2 = y18;
        }
        start += n;
    }
    diff[0] = 0.0f;
    if (pass.first < 0 || pass.first >= size) {
        return 0.0;
    }
    alignas(64) double sums[8];
    alignas(64) float least[16];
    _mm512_store_pd(sums, _mm512_add_pd(pass.sumLo, pass.sumHi));
    _mm512_store_ps(least, pass.least);
    double any = 0.0;
    for (double s : sums) {
        any = any + s;
    }
    float smallest = least[0];
    for (float x : least) {
        smallest = x < smallest ? x : smallest;
    }
    return ResolveRises<8>(diff, static_cast<std::uint32_t>(pass.first), size, any, smallest);
}
#endif
