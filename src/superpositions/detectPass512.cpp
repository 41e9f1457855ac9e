// The AVX-512 version of the detector's pass over a pulse with the 11-weight kernel: the same
// steps as the AVX2 version (see detectPass.cpp), eight doubles per multiply-add and sixteen
// floats per difference step, the lanes of a partial vector kept out by mask registers.
#include "platform/vectorLevel.h"
#include "superpositions/superpositionParts.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>

#include <utility>

namespace {

constexpr std::uint32_t kWeights = 11;

typedef float tSixteenFloats __attribute__((vector_size(64)));

// The running state of the pass: the last smoothed vector, whether the fall has been seen (and
// from where the rises count), the rise sums of the lanes and their smallest positive rises.
struct tPass16 {
    __m512 previous;  // the last smoothed vector; its lane 15 precedes the next one
    __m512d sumLo, sumHi;
    __m512i least;  // per lane, the bits of the smallest positive rise less 1, as unsigned
    std::int64_t armFrom;
    std::int64_t first;
};

// Adds the rises r (each +0.0 where there is none). A positive float's bits order as its value,
// and less 1 as unsigned, +0.0 comes after every one.
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void AddRises(
    __m512 r, tPass16* pass) {
    const tSixteenFloats all = r;
    const __m256 lower = __builtin_shufflevector(all, all, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 upper = __builtin_shufflevector(all, all, 8, 9, 10, 11, 12, 13, 14, 15);
    pass->sumLo = _mm512_add_pd(pass->sumLo, _mm512_maskz_cvtps_pd(0xff, lower));
    pass->sumHi = _mm512_add_pd(pass->sumHi, _mm512_maskz_cvtps_pd(0xff, upper));
    pass->least = _mm512_maskz_min_epu32(
        0xffff, pass->least, _mm512_add_epi32(_mm512_castps_si512(r), _mm512_set1_epi32(-1)));
}

// Sixteen smoothed values f of samples g .. g + 15, of which those in `counted` are real (all
// unless kTail): stores them and their differences, looks for the fall that arms the summing
// while it has not come, and adds the rises that count. The rise of a difference is its
// maximum with +0.0, as the maximum gives its second operand unless the first is greater (for
// NaN and -0.0 too). The difference stored for sample 0 is not yet the 0 it must be.
template <bool kTail>
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void Step16(
    __m512 f, std::int64_t g, __mmask16 counted, float* filtered, float* diff, tPass16* pass) {
    const __m512 before = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(
        0xffff, _mm512_castps_si512(f), _mm512_castps_si512(pass->previous), 15));
    const __m512 d = _mm512_sub_ps(f, before);
    pass->previous = f;
    if (kTail) {
        _mm512_mask_storeu_ps(filtered + g, counted, f);
        _mm512_mask_storeu_ps(diff + g, counted, d);
    } else {
        _mm512_storeu_ps(filtered + g, f);
        _mm512_storeu_ps(diff + g, d);
    }
    const __m512 zero = _mm512_setzero_ps();
    if (pass->first < 0) {
        const std::int64_t from = pass->armFrom - g;  // lanes from here on may arm
        const unsigned armable =
            (kTail ? counted : 0xffffu) &
            (0xffffu << (from < 0 ? 0 : (from > 16 ? 16 : static_cast<int>(from))));
        const unsigned fall = _mm512_mask_cmp_ps_mask(static_cast<__mmask16>(armable), d,
                                                      _mm512_set1_ps(-1.0f), _CMP_LT_OQ);
        if (fall == 0) {
            return;
        }
        const int lane = __builtin_ctz(fall);
        pass->first = g + lane + 1;
        const auto after = static_cast<__mmask16>((kTail ? counted : 0xffffu) & (0xfffeu << lane));
        AddRises(_mm512_maskz_max_ps(after, d, zero), pass);
    } else if (kTail) {
        AddRises(_mm512_maskz_max_ps(counted, d, zero), pass);
    } else {
        AddRises(_mm512_maskz_max_ps(0xffff, d, zero), pass);
    }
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
    const auto [origin, count, lead, end] = ChunkSpan<K>(size, start, n);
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

// Which vectors of samples at an offset of r (1 to 7) from a multiple of eight are loaded
// from memory (bit r set) rather than shifted together from the two aligned vectors around
// them: an unaligned 512-bit load crosses a cache line and costs about two aligned ones, a
// shift takes the port that half of the multiply-adds need too, so the two are mixed (loading
// none or all measured some 5 and 15 % slower).
constexpr unsigned kLoaded = 0x54;

// samples[8k + r .. 8k + r + 7] from lo = samples[8k ..], hi = samples[8k + 8 ..].
template <int R>
__attribute__((target("avx512f"))) inline __m512d Shifted(const double* at, __m512d lo,
                                                          __m512d hi) {
    if constexpr (R == 0) {
        return lo;
    } else if constexpr ((kLoaded >> R & 1) != 0) {
        return _mm512_loadu_pd(at + R);
    } else {
        // valignq leaves its operands as they are (a two-source permute would overwrite one
        // and need a copy) and needs no index vector in a register.
        return _mm512_castsi512_pd(
            _mm512_maskz_alignr_epi64(0xff, _mm512_castpd_si512(hi), _mm512_castpd_si512(lo), R));
    }
}

// The step of the sixteen sums lo, hi of samples g .. g + 15, fewer at the pulse's end.
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void StepBlock(
    __m512d lo, __m512d hi, std::int64_t g, std::int64_t size, float* filtered, float* diff,
    tPass16* pass) {
    if (g + 16 <= size) {
        Step16<false>(ToFloats16(lo, hi), g, 0, filtered, diff, pass);
    } else {
        const auto counted = static_cast<__mmask16>((1u << (size - g)) - 1);
        Step16<true>(ToFloats16(lo, hi), g, counted, filtered, diff, pass);
    }
}

// The vector of samples at offset O from a block's start, from the aligned ones a[k] at 8k.
template <int O>
__attribute__((target("avx512f"))) inline __m512d SampleVector(const double* s, const __m512d* a) {
    return Shifted<O % 8>(s + O / 8 * 8, a[O / 8], a[O / 8 + 1]);
}

// y[O + 3] = SampleVector<O + 3> for each O.
template <std::size_t... O>
__attribute__((target("avx512f"))) inline __attribute__((always_inline)) void SampleVectors(
    const double* s, const __m512d* a, __m512d* y, std::index_sequence<O...>) {
    ((y[O + 3] = SampleVector<O + 3>(s, a)), ...);
}

// Two vectors of eight outputs per block, one step of sixteen, their sums interleaved weight by
// weight (four vectors measured some 10 % slower: their values no longer fit the registers).
constexpr int kGroups = 2;
constexpr std::uint32_t kBlock = 8 * kGroups;

}  // namespace

// The same operations on each value as SmoothAndSumRises11Avx2Fma, in the same order. A block
// needs the vectors of samples at offsets 0 to kBlock + 2 from its start: the last three are
// the next block's first three.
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
                    _mm512_set1_epi32(-1),
                    armFrom,
                    -1};
    alignas(64) double samples[kConvolveChunk + kBlock + 8 + kWeights - 1 + 8];
    // The sums of the block before, stepped only after this block's multiply-adds have been
    // issued: the step waits for the end of eleven dependent multiply-adds, and by then the
    // next block's are under way.
    __m512d pendingLo = _mm512_setzero_pd(), pendingHi = _mm512_setzero_pd();
    std::int64_t pending = -1;  // the first sample of that block, -1 before the first
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t n = size - start < kConvolveChunk ? size - start : kConvolveChunk;
        ConvertChunk16<kWeights>(data, size, start, (n + kBlock - 1) / kBlock * kBlock + 8,
                                 samples);
        __m512d a[kGroups + 2];
        a[0] = _mm512_load_pd(samples);
        a[1] = _mm512_load_pd(samples + 8);
        __m512d y1 = _mm512_loadu_pd(samples + 1);
        __m512d y2 = _mm512_loadu_pd(samples + 2);
        for (std::uint32_t l = 0; l < n; l += kBlock) {
            const double* s = samples + l;
            for (int k = 2; k < kGroups + 2; ++k) {
                a[k] = _mm512_load_pd(s + 8 * k);
            }
            __m512d y[kBlock + 3];
            y[0] = a[0], y[1] = y1, y[2] = y2;
            SampleVectors(s, a, y, std::make_index_sequence<kBlock>{});
            // Outputs l + 8v .. l + 8v + 7 meet the samples from offset 8v + 10 - j.
            __m512d acc[kGroups];
            for (int v = 0; v < kGroups; ++v) {
                acc[v] = _mm512_fmadd_pd(w[0], y[8 * v + 10], _mm512_setzero_pd());  // from +0.0
            }
#pragma GCC unroll 16
            for (int j = 1; j < static_cast<int>(kWeights); ++j) {
                for (int v = 0; v < kGroups; ++v) {
                    acc[v] = _mm512_fmadd_pd(w[j], y[8 * v + 10 - j], acc[v]);
                }
            }
            if (pending >= 0) {
                StepBlock(pendingLo, pendingHi, pending, size, filtered, diff, &pass);
            }
            pendingLo = acc[0], pendingHi = acc[1];
            pending = static_cast<std::int64_t>(start) + l;
            a[0] = a[kGroups], a[1] = a[kGroups + 1], y1 = y[kBlock + 1], y2 = y[kBlock + 2];
        }
        start += n;
    }
    if (pending >= 0) {
        StepBlock(pendingLo, pendingHi, pending, size, filtered, diff, &pass);
    }
    if (size > 0) {
        diff[0] = 0.0f;
    }
    if (pass.first < 0 || pass.first >= size) {
        return 0.0;
    }
    alignas(64) double sums[8];
    alignas(64) std::uint32_t least[16];
    _mm512_store_pd(sums, _mm512_add_pd(pass.sumLo, pass.sumHi));
    _mm512_store_si512(least, pass.least);
    return ResolveLaneRises(sums, least, diff, static_cast<std::uint32_t>(pass.first), size);
}
#endif
