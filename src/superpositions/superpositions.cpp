// Pile-up detection: Gaussian smoothing, first difference and the rise-summing state machine.
#include "superpositions/superpositions.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/vectorLevel.h"
#include "superpositions/superpositionParts.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>
#endif

thread_local superposition_t superpositionData;

namespace {

constexpr std::uint32_t kDetectorKernelSize = 11;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// All `size` outputs of a kernel of K weights. Each output is the plain loop's sequence:
// sum = 0.0, then sum = sum + kernel[j] * sample for j = 0 upwards, in double without fusing.
// The samples are converted to double once per chunk of outputs (exactly, as every float is a
// double), with the edge samples repeated outward, so that the weight loop only multiplies and
// adds and needs no clamping. Outputs are computed in blocks of kVectors vectors of N lanes,
// weight by weight across the block, so that the block's sums stay in registers as independent
// chains; every lane performs the identical operations in the same order, so no result changes.

// One output from its converted samples: the plain loop's sum.
template <std::uint32_t K>
inline __attribute__((always_inline)) float ConvolveOne(const double* centre,
                                                        const double* weights) {
    double sum = 0.0;
    for (std::uint32_t j = 0; j < K; ++j) {
        sum = sum + weights[j] * centre[-static_cast<std::int64_t>(j)];
    }
    return static_cast<float>(sum);
}

template <std::uint32_t K, std::uint32_t N, std::uint32_t kVectors>
inline __attribute__((always_inline)) void ConvolveBody(const float* data, std::uint32_t size,
                                                        float* output, const float* kernel) {
    using tDouble = typename tLanes<N>::tDouble;
    using tFloat = typename tLanes<N>::tFloat;
    constexpr std::uint32_t half = K / 2;
    constexpr std::uint32_t block = N * kVectors;
    double weights[K];
    for (std::uint32_t j = 0; j < K; ++j) {
        weights[j] = kernel[j];
    }
    alignas(64) double samples[kConvolveChunk + K - 1];
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t n = size - start < kConvolveChunk ? size - start : kConvolveChunk;
        ConvertChunk<K>(data, size, start, n, samples);
        std::uint32_t l = 0;
        for (; l + block <= n; l += block) {
            tDouble acc[kVectors];
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                acc[v] = tDouble{};  // +0.0 in every lane
            }
            const double* centre = samples + l + 2 * half;
#pragma GCC unroll 32
            for (std::uint32_t j = 0; j < K; ++j) {
                const double weight = weights[j];
                const double* x = centre - j;
                for (std::uint32_t v = 0; v < kVectors; ++v) {
                    tDouble sample;
                    std::memcpy(&sample, x + N * v, sizeof sample);
                    acc[v] = acc[v] + weight * sample;
                }
            }
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                const tFloat y = __builtin_convertvector(acc[v], tFloat);
                std::memcpy(output + start + l + N * v, &y, sizeof y);
            }
        }
        for (; l < n; ++l) {
            output[start + l] = ConvolveOne<K>(samples + l + 2 * half, weights);
        }
        start += n;
    }
}

// Blocks of 16 outputs: 8 two-double registers on baseline x86-64, 4 AVX or 2 AVX-512 registers.
// More sums per block gain nothing, as consecutive blocks already overlap in the processor.
template <std::uint32_t K>
void ConvolveFixed(const float* data, std::uint32_t size, float* output, const float* kernel) {
    ConvolveBody<K, 2, 8>(data, size, output, kernel);
}

using tConvolve = void (*)(const float*, std::uint32_t, float*, const float*);
void Convolve11Baseline(const float* data, std::uint32_t size, float* output, const float* kernel) {
    ConvolveBody<11, 2, 8>(data, size, output, kernel);
}

// The detector's own kernel size is also built for wider vector units, one version picked at
// start-up; vector multiplies and adds round exactly like the scalar ones.
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX512 void Convolve11Avx512(const float* data, std::uint32_t size, float* output,
                                            const float* kernel) {
    ConvolveBody<11, 8, 2>(data, size, output, kernel);
}
// The AVX2 version needs the fused multiply-add as well, which every processor with AVX2 in
// practice has (else the baseline version runs). Each multiply and add is one fused operation:
// the product of two floats, each widened to double, is exact in double (24 + 24 significant
// bits, its exponent far inside the double range), so rounding acc + weight * sample once after
// the exact product gives the very result of the separate multiply and add (where two NaNs
// meet, which one comes out is the processor's choice either way).
// Blocks of 32 outputs in eight registers: the fused operation's longer latency needs more
// independent sums in flight than the separate add (16 outputs per block measured about 10 %
// slower).
__attribute__((target("avx2,fma"))) void Convolve11Avx2Fma(const float* data, std::uint32_t size,
                                                           float* output, const float* kernel) {
    constexpr std::uint32_t K = 11;
    constexpr std::uint32_t half = K / 2;
    constexpr std::uint32_t kVectors = 8;
    constexpr std::uint32_t block = 4 * kVectors;
    double weights[K];
    for (std::uint32_t j = 0; j < K; ++j) {
        weights[j] = kernel[j];
    }
    alignas(64) double samples[kConvolveChunk + K - 1];
    for (std::uint32_t start = 0; start < size;) {
        const std::uint32_t n = size - start < kConvolveChunk ? size - start : kConvolveChunk;
        ConvertChunk<K>(data, size, start, n, samples);
        std::uint32_t l = 0;
        for (; l + block <= n; l += block) {
            __m256d acc[kVectors];
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                acc[v] = _mm256_setzero_pd();  // +0.0 in every lane
            }
            const double* centre = samples + l + 2 * half;
#pragma GCC unroll 32
            for (std::uint32_t j = 0; j < K; ++j) {
                const __m256d weight = _mm256_set1_pd(weights[j]);
                const double* x = centre - j;
                for (std::uint32_t v = 0; v < kVectors; ++v) {
                    acc[v] = _mm256_fmadd_pd(weight, _mm256_loadu_pd(x + 4 * v), acc[v]);
                }
            }
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                _mm_storeu_ps(output + start + l + 4 * v, _mm256_cvtpd_ps(acc[v]));
            }
        }
        for (; l < n; ++l) {
            output[start + l] = ConvolveOne<K>(samples + l + 2 * half, weights);
        }
        start += n;
    }
}
tConvolve PickConvolve11Avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? &Convolve11Avx2Fma : &Convolve11Baseline;
}
#endif

const tConvolve Convolve11 =
    PickVectorVersion<tConvolve>(Convolve11Baseline, ORVELIS_VECTOR_VERSION(PickConvolve11Avx2()),
                                 ORVELIS_VECTOR_VERSION(&Convolve11Avx512));

// One fixed-size routine per odd kernel size up to the record's capacity.
template <std::size_t... H>
constexpr std::array<tConvolve, sizeof...(H)> MakeConvolveTable(std::index_sequence<H...>) {
    return {&ConvolveFixed<static_cast<std::uint32_t>(2 * H + 1)>...};
}
constexpr auto kConvolveBySize =
    MakeConvolveTable(std::make_index_sequence<kSuperpositionKernelCapacity / 2>{});

// Larger kernels: weight by weight over a block of outputs, one accumulator per output.
constexpr std::uint32_t kConvolveBlock = 256;
void ConvolveInteriorBlocks(const float* data, std::uint32_t lo, std::uint32_t hi, float* output,
                            const float* kernel, std::uint32_t kernel_size) {
    const std::uint32_t half = kernel_size / 2;
    std::uint32_t i = lo;
    while (i < hi) {
        const std::uint32_t n = hi - i < kConvolveBlock ? hi - i : kConvolveBlock;
        double acc[kConvolveBlock];
        for (std::uint32_t l = 0; l < n; ++l) {
            acc[l] = 0.0;
        }
        const float* centre = data + i + half;
        for (std::uint32_t j = 0; j < kernel_size; ++j) {
            const double weight = kernel[j];
            const float* src = centre - j;
            for (std::uint32_t l = 0; l < n; ++l) {
                acc[l] = acc[l] + weight * static_cast<double>(src[l]);
            }
        }
        for (std::uint32_t l = 0; l < n; ++l) {
            output[i + l] = static_cast<float>(acc[l]);
        }
        i += n;
    }
}

// One output whose kernel reaches past an edge of the data; the edge samples are repeated.
float ConvolveClamped(const float* data, std::uint32_t size, std::uint32_t i, const float* kernel,
                      std::uint32_t kernel_size) {
    const std::int64_t half = kernel_size / 2;
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    double sum = 0.0;
    for (std::uint32_t j = 0; j < kernel_size; ++j) {
        std::int64_t offset = static_cast<std::int64_t>(i) + half - j;
        if (offset < 0) {
            offset = 0;
        } else if (offset > last) {
            offset = last;
        }
        sum = sum + static_cast<double>(kernel[j]) * static_cast<double>(data[offset]);
    }
    return static_cast<float>(sum);
}

// sum * 20 truncated toward zero; NaN gives 0 and values past the int range are limited.
int ScaledParameter(double sum) {
    const double scaled = sum * 20.0;
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= 2147483648.0) {
        return INT_MAX;
    }
    if (scaled <= -2147483649.0) {
        return INT_MIN;
    }
    return static_cast<int>(scaled);
}

// output[i] = input[i] - input[i - 1] for i from 1 to size - 1, N at a time; input and output
// must not overlap. Each vector of inputs is loaded once and the one before it is kept for the
// shifted operand: loading it again would read just behind the last store, and the record's
// two buffers lie exactly 16 KiB apart, which the processor takes for a dependence on that
// store and waits.
template <std::uint32_t N>
inline __attribute__((always_inline)) void Diff1Body(const float* input, float* output,
                                                     std::uint32_t size) {
    using tFloat = typename tLanes<N>::tFloat;
    using tInt = typename tLanes<N>::tInt;
    // Lane N - 1 of the previous vector, then lanes 0 .. N - 2 of the current one.
    tInt shift;
    for (std::uint32_t l = 0; l < N; ++l) {
        shift[l] = static_cast<std::int32_t>(N - 1 + l);
    }
    std::uint32_t i = 1;
    if (size > N) {
        tFloat previous = {};
        previous[N - 1] = input[0];
        for (; i + N <= size; i += N) {
            tFloat current;
            std::memcpy(&current, input + i, sizeof current);
            const tFloat before = __builtin_shuffle(previous, current, shift);
            const tFloat d = current - before;
            std::memcpy(output + i, &d, sizeof d);
            previous = current;
        }
    }
    for (; i < size; ++i) {
        output[i] = input[i] - input[i - 1];
    }
}

#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX512 void Diff1Avx512(const float* input, float* output, std::uint32_t size) {
    Diff1Body<16>(input, output, size);
}
ORVELIS_TARGET_AVX2 void Diff1Avx2(const float* input, float* output, std::uint32_t size) {
    Diff1Body<8>(input, output, size);
}
#endif
void Diff1Baseline(const float* input, float* output, std::uint32_t size) {
    Diff1Body<4>(input, output, size);
}
using tDiff1 = void (*)(const float*, float*, std::uint32_t);
const tDiff1 Diff1 = PickVectorVersion<tDiff1>(Diff1Baseline, ORVELIS_VECTOR_VERSION(&Diff1Avx2),
                                               ORVELIS_VECTOR_VERSION(&Diff1Avx512));

// The sum of the rises of diff[first..size), added one after another in sample order in
// double from 0.0, as the plain loop does. Every rise is +0.0, positive or +inf, so in a sum of
// them in any order no rounded partial sum is smaller than any of its terms. Let S be such a
// sum, S < 2^e, and let every rise be a multiple of u = 2^(e-52). Every exact partial sum is
// then a multiple of u, representable while below 2^53 u = 2^(e+1); a first inexact addition
// would round to at least 2^(e+1), and S with it, so S is the exact total. The in-order partial
// sums are multiples of u no larger than that total, hence exact as well: the in-order sum is
// S. So S is formed over independent vector lanes, together with the smallest positive rise:
// every rise is a multiple of that one's unit in the last place (a larger float's unit is the
// same or a multiple of it), so when that unit is at least u, S is the result. Otherwise every
// rise is checked for the multiple of u, and only when one fails (or S is +inf) are the rises
// added in order.
template <std::uint32_t N, std::uint32_t kVectors>
inline __attribute__((always_inline)) double SumOfRisesBody(const float* diff, std::uint32_t first,
                                                            std::uint32_t size) {
    using tDouble = typename tLanes<N>::tDouble;
    using tFloat = typename tLanes<N>::tFloat;
    using tInt = typename tLanes<N>::tInt;
    constexpr std::uint32_t block = N * kVectors;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    tDouble acc[kVectors] = {};
    tFloat least[kVectors];
    for (std::uint32_t v = 0; v < kVectors; ++v) {
        least[v] = tFloat{} + kInf;
    }
    std::uint32_t k = first;
    for (; k + block <= size; k += block) {
        for (std::uint32_t v = 0; v < kVectors; ++v) {
            tFloat x;
            std::memcpy(&x, diff + k + N * v, sizeof x);
            const tInt rising = x > tFloat{};
            acc[v] = acc[v] + __builtin_convertvector(tFloat(tInt(x) & rising), tDouble);
            least[v] = rising & (x < least[v]) ? x : least[v];
        }
    }
    double any = 0.0;
    float smallest = kInf;
    for (; k < size; ++k) {
        const float r = Rise(diff[k]);
        any = any + static_cast<double>(r);
        if (r > 0.0f && r < smallest) {
            smallest = r;
        }
    }
    for (std::uint32_t v = 0; v < kVectors; ++v) {
        for (std::uint32_t l = 0; l < N; ++l) {
            any = any + acc[v][l];
            smallest = least[v][l] < smallest ? least[v][l] : smallest;
        }
    }
    return ResolveRises<N>(diff, first, size, any, smallest);
}

#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX512 double SumOfRisesAvx512(const float* diff, std::uint32_t first,
                                              std::uint32_t size) {
    return SumOfRisesBody<8, 4>(diff, first, size);
}
ORVELIS_TARGET_AVX2 double SumOfRisesAvx2(const float* diff, std::uint32_t first,
                                          std::uint32_t size) {
    return SumOfRisesBody<4, 4>(diff, first, size);
}
#endif
double SumOfRisesBaseline(const float* diff, std::uint32_t first, std::uint32_t size) {
    return SumOfRisesBody<4, 4>(diff, first, size);
}
using tSumOfRises = double (*)(const float*, std::uint32_t, std::uint32_t);
const tSumOfRises SumOfRises =
    PickVectorVersion<tSumOfRises>(SumOfRisesBaseline, ORVELIS_VECTOR_VERSION(&SumOfRisesAvx2),
                                   ORVELIS_VECTOR_VERSION(&SumOfRisesAvx512));

// The detector's pass with 11 weights as its three steps: smoothing, differences, and the rises
// after the first fall by more than 1.0 at or after armFrom (see SmoothAndSumRises11Avx2Fma).
double SmoothAndSumRises11Apart(const float* data, std::uint32_t size, const float* kernel,
                                std::uint32_t armFrom, float* filtered, float* diff) {
    Convolve11(data, size, filtered, kernel);
    diff[0] = 0.0f;
    Diff1(filtered, diff, size);
    std::uint32_t i = armFrom;
    while (i < size && !(diff[i] < -1.0f)) {  // POSITIVE
        ++i;
    }
    ++i;
    // NEGATIVE: every rise is added, in sample order.
    return SumOfRises(diff, i < size ? i : size, size);
}
using tSmoothAndSumRises = double (*)(const float*, std::uint32_t, const float*, std::uint32_t,
                                      float*, float*);
#if ORVELIS_VECTOR_VERSIONS
tSmoothAndSumRises PickSmoothAndSumRises11Avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? &SmoothAndSumRises11Avx2Fma : &SmoothAndSumRises11Apart;
}
#endif
const tSmoothAndSumRises SmoothAndSumRises11 = PickVectorVersion<tSmoothAndSumRises>(
    SmoothAndSumRises11Apart, ORVELIS_VECTOR_VERSION(PickSmoothAndSumRises11Avx2()),
    ORVELIS_VECTOR_VERSION(&SmoothAndSumRises11Avx512));

}  // namespace

float qel_sum(const float* data, std::uint32_t size) {
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        sum = sum + static_cast<double>(data[i]);
    }
    return static_cast<float>(sum);
}

int qel_gaussian_kernel(float* kernel, std::uint32_t size) {
    if (size % 2 == 0) {
        std::fprintf(stderr, "Error: qel_gaussian_kernel(): size must be odd number.\n");
        return 0;
    }
    if (size == 1) {
        kernel[0] = 1.0f;
        return 1;
    }
    const double sigma = static_cast<float>((size - 1) / 6.0);
    const double norm = 1.0 / (sigma * kSqrtTwoPi);
    const std::uint32_t half = size / 2;
    for (std::uint32_t i = 0; i <= half; ++i) {
        const double di = static_cast<double>(i);
        const float weight =
            static_cast<float>(std::exp(-(di * di) / (2.0 * (sigma * sigma))) * norm);
        kernel[half + i] = weight;
        kernel[half - i] = weight;
    }
    const float sum = qel_sum(kernel, size);
    for (std::uint32_t i = 0; i < size; ++i) {
        kernel[i] = kernel[i] / sum;
    }
    return 1;
}

void qel_convolve(const float* data, std::uint32_t size, float* output, const float* kernel,
                  std::uint32_t kernel_size) {
    if (kernel_size % 2 == 0) {
        std::fprintf(stderr, "Error: qel_iir_convolve() needs odd kernel_size.\n");
        return;
    }
    if (kernel_size == kDetectorKernelSize) {
        Convolve11(data, size, output, kernel);
        return;
    }
    if (kernel_size <= kSuperpositionKernelCapacity) {
        kConvolveBySize[kernel_size / 2](data, size, output, kernel);
        return;
    }
    const std::uint32_t half = kernel_size / 2;
    // Interior outputs [lo, hi) see only real samples: offsets i - half .. i + half.
    const std::uint32_t lo = half < size ? half : size;
    std::uint32_t hi = size > half ? size - half : 0;
    if (hi < lo) {
        hi = lo;
    }
    for (std::uint32_t i = 0; i < lo; ++i) {
        output[i] = ConvolveClamped(data, size, i, kernel, kernel_size);
    }
    ConvolveInteriorBlocks(data, lo, hi, output, kernel, kernel_size);
    for (std::uint32_t i = hi; i < size; ++i) {
        output[i] = ConvolveClamped(data, size, i, kernel, kernel_size);
    }
}

void qel_diff(const float* input, float* output, std::uint32_t size, std::uint32_t step) {
    if (input == output) {
        // Descending, so that input[i - step] is still unchanged when it is read.
        for (std::uint32_t i = size; i > step; --i) {
            output[i - 1] = input[i - 1] - input[i - 1 - step];
        }
    } else if (step == 1) {
        Diff1(input, output, size);
    } else {
        for (std::uint32_t i = step; i < size; ++i) {
            output[i] = input[i] - input[i - step];
        }
    }
    const std::uint32_t zeros = step < size ? step : size;
    for (std::uint32_t i = 0; i < zeros; ++i) {
        output[i] = 0.0f;
    }
}

int qel_superposition_init() {
    superpositionData.filter_size = kDetectorKernelSize;
    return qel_gaussian_kernel(superpositionData.filter_kernel, kDetectorKernelSize);
}

int qel_superposition_detection(const float* data, std::uint32_t size, superposition_t* super) {
    if (size > kSuperpositionBufferSamples) {
        size = kSuperpositionBufferSamples;
    }
    if (super->filter_size > kSuperpositionKernelCapacity) {
        return 0;  // more weights than the record holds
    }
    if (super->filter_size == kDetectorKernelSize) {
        if (size == 0) {
            return 0;
        }
        std::uint32_t trigger = 0;
        while (trigger < size && !(data[trigger] > super->pulse_start_threshold)) {
            ++trigger;  // BEFORE_TRIGGER; the state changes from the next sample on
        }
        return ScaledParameter(SmoothAndSumRises11(data, size, super->filter_kernel, trigger + 1,
                                                   super->filtered_buffer, super->diff_buffer));
    }
    qel_convolve(data, size, super->filtered_buffer, super->filter_kernel, super->filter_size);
    if (super->filter_size % 2 == 0) {
        return 0;  // refused with its message; the smoothed buffer still holds a previous pulse
    }
    qel_diff(super->filtered_buffer, super->diff_buffer, size, 1);
    if (size == 0) {
        return 0;
    }

    // The state machine BEFORE_TRIGGER -> POSITIVE -> NEGATIVE as three scans: a change of
    // state found at sample i takes effect from sample i + 1.
    const float* diff = super->diff_buffer;
    std::uint32_t i = 0;
    while (i < size && !(data[i] > super->pulse_start_threshold)) {  // BEFORE_TRIGGER
        ++i;
    }
    ++i;
    while (i < size && !(diff[i] < -1.0f)) {  // POSITIVE
        ++i;
    }
    ++i;
    // NEGATIVE: every rise is added, in sample order.
    const std::uint32_t first = i < size ? i : size;
    return ScaledParameter(SumOfRises(diff, first, size));
}

int DetekujSuperpozice(const float* impuls, int delka, int thresholdBodEnergie0,
                       int thresholdBodEnergieMax, float amplitudaPulzu, float discrParametr,
                       int* parametrSuperpozice) {
    (void)discrParametr;
    // A non-positive length is an empty pulse, never a huge unsigned size.
    const std::uint32_t size = delka > 0 ? static_cast<std::uint32_t>(delka) : 0;
    const int p = qel_superposition_detection(impuls, size, &superpositionData);
    *parametrSuperpozice = p;
    const double limit =
        static_cast<double>(thresholdBodEnergie0) +
        static_cast<double>(thresholdBodEnergieMax) * static_cast<double>(amplitudaPulzu) / 4096.0;
    return static_cast<double>(p) > limit ? 1 : 0;
}
