// What the units of the superpositions module share among themselves: the conversion of a
// pulse to double for the convolution, the rise of a difference and the exact rise sum from a sum
// in any order. Not for use outside src/superpositions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/vectorLevel.h"

constexpr std::uint32_t kConvolveChunk = 1024;  // outputs per converted chunk

template <std::uint32_t N>
struct tLanes {
    typedef double tDouble __attribute__((vector_size(8 * N)));
    typedef float tFloat __attribute__((vector_size(4 * N)));
    typedef std::int32_t tInt __attribute__((vector_size(4 * N)));
    typedef std::int64_t tLong __attribute__((vector_size(8 * N)));
};

// Where the samples of a chunk come from: samples[m] = data[origin + m] for m < count, the
// index clamped to the data, that is data[0] below `lead` and data[size - 1] from `end` on.
struct sChunkSpan {
    std::int64_t origin;
    std::int64_t count;
    std::int64_t lead;
    std::int64_t end;
};

// The span of the chunk of n outputs from `start` with K weights.
template <std::uint32_t K>
inline __attribute__((always_inline)) sChunkSpan ChunkSpan(std::uint32_t size, std::uint32_t start,
                                                           std::uint32_t n) {
    constexpr std::uint32_t half = K / 2;
    const std::int64_t origin = static_cast<std::int64_t>(start) - half;
    const std::int64_t count = n + K - 1;
    const std::int64_t lead = origin < 0 ? (-origin < count ? -origin : count) : 0;
    const std::int64_t inside = static_cast<std::int64_t>(size) - origin;
    return {origin, count, lead, inside < count ? inside : count};
}

// samples[m] = data[start - K / 2 + m] for m < n + K - 1, the index clamped to the data, so
// that output start + l meets samples[l + 2 * (K / 2) - j].
template <std::uint32_t K>
inline __attribute__((always_inline)) void ConvertChunk(const float* data, std::uint32_t size,
                                                        std::uint32_t start, std::uint32_t n,
                                                        double* samples) {
    const sChunkSpan c = ChunkSpan<K>(size, start, n);
    for (std::int64_t m = 0; m < c.lead; ++m) {
        samples[m] = static_cast<double>(data[0]);
    }
    for (std::int64_t m = c.lead; m < c.end; ++m) {
        samples[m] = static_cast<double>(data[c.origin + m]);
    }
    for (std::int64_t m = c.end; m < c.count; ++m) {
        samples[m] = static_cast<double>(data[size - 1]);
    }
}

// A rise: the difference itself when it is above 0.0, else +0.0 (also for NaN and -0.0).
inline float Rise(float d) {
    return d > 0.0f ? d : 0.0f;
}

// The rise sum of diff[first..size) from the sum `any` of those rises in some order and the
// smallest positive one among them: `any` itself when it is exact (see SumOfRisesBody), else the
// rises added again in sample order.
template <std::uint32_t N>
inline __attribute__((always_inline)) double ResolveRises(const float* diff, std::uint32_t first,
                                                          std::uint32_t size, double any,
                                                          float smallest) {
    using tDouble = typename tLanes<N>::tDouble;
    using tFloat = typename tLanes<N>::tFloat;
    using tInt = typename tLanes<N>::tInt;
    using tLong = typename tLanes<N>::tLong;
    // N rises from d on, widened to double; a failed test (NaN too) clears the lane to +0.0.
    const auto rises = [](const float* d, tDouble& out) {
        tFloat x;
        std::memcpy(&x, d, sizeof x);
        const tFloat zero = {};
        out = __builtin_convertvector(tFloat(tInt(x) & (x > zero)), tDouble);
    };
    if (any == 0.0) {
        return 0.0;  // every rise is +0.0, and so is the in-order sum
    }
    if (any <= std::numeric_limits<double>::max()) {
        int e = 0;
        std::frexp(any, &e);  // any < 2^e
        int m = 0;
        std::frexp(smallest, &m);  // the smallest rise's unit: 2^(m-24), or 2^-149 if subnormal
        if ((m - 24 > -149 ? m - 24 : -149) >= e - 52) {
            return any;
        }
        const double scale = std::ldexp(1.0, 52 - e);  // within range, as any >= 2^-149
        // t = rise / u < 2^52 is a whole number exactly when (t + 2^52) - 2^52 == t, as the
        // doubles from 2^52 to 2^53 are the whole numbers.
        constexpr double kWhole = 4503599627370496.0;  // 2^52
        tLong off = {};
        std::uint32_t k = first;
        for (; k + N <= size; k += N) {
            tDouble r;
            rises(diff + k, r);
            const tDouble t = r * scale;
            off |= ((t + kWhole) - kWhole) != t;
        }
        std::int64_t offAny = 0;
        for (std::uint32_t l = 0; l < N; ++l) {
            offAny |= off[l];
        }
        for (; k < size; ++k) {
            const double t = static_cast<double>(Rise(diff[k])) * scale;
            offAny |= ((t + kWhole) - kWhole) != t ? 1 : 0;
        }
        if (offAny == 0) {
            return any;
        }
    }
    double sum = 0.0;
    for (std::uint32_t k = first; k < size; ++k) {
        sum = sum + static_cast<double>(Rise(diff[k]));
    }
    return sum;
}

// The rise sum of a vector pass from its lanes: N partial sums (in any order, see ResolveRises)
// and, per lane, the bits of its smallest positive rise minus one (all ones where the lane saw
// none), so that the unsigned minimum plus one is the smallest rise among them.
template <std::uint32_t N, std::uint32_t L>
inline double ResolveLaneRises(const double (&sums)[N], const std::uint32_t (&least)[L],
                               const float* diff, std::uint32_t first, std::uint32_t size) {
    double any = 0.0;
    for (double s : sums) {
        any = any + s;
    }
    std::uint32_t bits = least[0];
    for (std::uint32_t x : least) {
        bits = x < bits ? x : bits;
    }
    bits = bits + 1;  // wraps to +0.0 without a positive rise, but then any is 0.0
    float smallest;
    std::memcpy(&smallest, &bits, sizeof smallest);
    return ResolveRises<N>(diff, first, size, any, smallest);
}

#if ORVELIS_VECTOR_VERSIONS
// The detector's pass over data[0..size) with 11 weights in one go, for processors with AVX2
// and fused multiply-adds: the smoothed pulse into filtered, its differences into diff
// (diff[0] = 0), and the sum of the rises after the first fall by more than 1.0 at or after
// sample armFrom, the same double as those rises added in sample order.
double SmoothAndSumRises11Avx2Fma(const float* data, std::uint32_t size, const float* kernel,
                                  std::uint32_t armFrom, float* filtered, float* diff);
// The same pass for processors with AVX-512F, the same results.
double SmoothAndSumRises11Avx512(const float* data, std::uint32_t size, const float* kernel,
                                 std::uint32_t armFrom, float* filtered, float* diff);
#endif
