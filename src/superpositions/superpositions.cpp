// Pile-up detection: Gaussian smoothing, first difference and the rise-summing state machine.
#include "superpositions/superpositions.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

thread_local superposition_t superpositionData;

namespace {

constexpr std::uint32_t kDetectorKernelSize = 11;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Interior outputs, where no offset needs clamping. Each output is the plain loop's sequence:
// sum = 0.0, then sum = sum + kernel[j] * sample for j = 0 upwards, in double without fusing.
// The samples are converted to double once per chunk of outputs (exactly, as every float is a
// double), so that the weight loop only multiplies and adds. Outputs are computed in blocks of
// kVectors vectors of N lanes, weight by weight across the block, so that the block's sums stay
// in registers as independent chains; every lane performs the identical operations in the same
// order, so no result changes.
constexpr std::uint32_t kInteriorChunk = 1024;  // outputs per converted chunk

template <std::uint32_t N>
struct tLanes {
    typedef double tDouble __attribute__((vector_size(8 * N)));
    typedef float tFloat __attribute__((vector_size(4 * N)));
};

template <std::uint32_t K, std::uint32_t N, std::uint32_t kVectors>
inline __attribute__((always_inline)) void ConvolveInteriorBody(const float* data, std::uint32_t lo,
                                                                std::uint32_t hi, float* output,
                                                                const float* kernel) {
    using tDouble = typename tLanes<N>::tDouble;
    using tFloat = typename tLanes<N>::tFloat;
    constexpr std::uint32_t half = K / 2;
    constexpr std::uint32_t block = N * kVectors;
    double weights[K];
    for (std::uint32_t j = 0; j < K; ++j) {
        weights[j] = kernel[j];
    }
    alignas(64) double samples[kInteriorChunk + K - 1];
    for (std::uint32_t start = lo; start < hi;) {
        const std::uint32_t n = hi - start < kInteriorChunk ? hi - start : kInteriorChunk;
        // samples[m] is data[start - half + m]; output start + l meets samples[l + 2 * half - j].
        const float* src = data + (start - half);
        for (std::uint32_t m = 0; m < n + K - 1; ++m) {
            samples[m] = static_cast<double>(src[m]);
        }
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
            const double* centre = samples + l + 2 * half;
            double sum = 0.0;
            for (std::uint32_t j = 0; j < K; ++j) {
                sum = sum + weights[j] * centre[-static_cast<std::int64_t>(j)];
            }
            output[start + l] = static_cast<float>(sum);
        }
        start += n;
    }
}

// Blocks of 16 outputs: 8 two-double registers on baseline x86-64, 4 AVX or 2 AVX-512 registers.
// More sums per block gain nothing, as consecutive blocks already overlap in the processor.
template <std::uint32_t K>
void ConvolveInteriorFixed(const float* data, std::uint32_t lo, std::uint32_t hi, float* output,
                           const float* kernel) {
    ConvolveInteriorBody<K, 2, 8>(data, lo, hi, output, kernel);
}

// The detector's own kernel size is also built for wider vector units, one version chosen at
// load time; vector multiplies and adds round exactly like the scalar ones (and nothing is
// fused).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx512f"))) void ConvolveInterior11(const float* data, std::uint32_t lo,
                                                           std::uint32_t hi, float* output,
                                                           const float* kernel) {
    ConvolveInteriorBody<11, 8, 2>(data, lo, hi, output, kernel);
}
__attribute__((target("avx2"))) void ConvolveInterior11(const float* data, std::uint32_t lo,
                                                        std::uint32_t hi, float* output,
                                                        const float* kernel) {
    ConvolveInteriorBody<11, 4, 4>(data, lo, hi, output, kernel);
}
__attribute__((target("default")))
#endif
void ConvolveInterior11(const float* data, std::uint32_t lo, std::uint32_t hi, float* output,
                        const float* kernel) {
    ConvolveInteriorBody<11, 2, 8>(data, lo, hi, output, kernel);
}

using tConvolveInterior = void (*)(const float*, std::uint32_t, std::uint32_t, float*,
                                   const float*);

// One fixed-size interior routine per odd kernel size up to the record's capacity.
template <std::size_t... H>
constexpr std::array<tConvolveInterior, sizeof...(H)> MakeInteriorTable(std::index_sequence<H...>) {
    return {&ConvolveInteriorFixed<static_cast<std::uint32_t>(2 * H + 1)>...};
}
constexpr auto kInteriorBySize =
    MakeInteriorTable(std::make_index_sequence<kSuperpositionKernelCapacity / 2>{});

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
    if (kernel_size == kDetectorKernelSize) {
        ConvolveInterior11(data, lo, hi, output, kernel);
    } else if (kernel_size <= kSuperpositionKernelCapacity) {
        kInteriorBySize[kernel_size / 2](data, lo, hi, output, kernel);
    } else {
        ConvolveInteriorBlocks(data, lo, hi, output, kernel, kernel_size);
    }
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
    // NEGATIVE: every rise is added, in sample order. The rises are picked out first (0.0 for
    // the other samples) so that the summing loop has no hard-to-predict branch on noisy
    // pulses; adding 0.0 leaves the sum's bits as they are, since the sum is never -0.0.
    float rises[kSuperpositionBufferSamples];
    const std::uint32_t first = i < size ? i : size;
    for (std::uint32_t k = first; k < size; ++k) {
        rises[k] = diff[k] > 0.0f ? diff[k] : 0.0f;
    }
    double sum = 0.0;
    for (std::uint32_t k = first; k < size; ++k) {
        sum = sum + static_cast<double>(rises[k]);
    }
    return ScaledParameter(sum);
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
