// Pile-up detection: Gaussian smoothing, first difference and the rise-summing state machine.
#include "superpositions/superpositions.h"

#include <climits>
#include <cmath>
#include <cstdio>

superposition_t superpositionData;

namespace {

constexpr std::uint32_t kDetectorKernelSize = 11;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Interior outputs computed side by side. Every output runs the same sequence of double
// multiply-then-add steps as the plain loop, so the compiler can vectorise across outputs
// without changing a single result.
constexpr std::uint32_t kConvolveBlock = 256;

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
    // Weight by weight over a block of outputs, one double accumulator per output.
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
    for (i = hi; i < size; ++i) {
        output[i] = ConvolveClamped(data, size, i, kernel, kernel_size);
    }
}

void qel_diff(const float* input, float* output, std::uint32_t size, std::uint32_t step) {
    // Descending, so that input[i - step] is still unchanged when output is the input buffer.
    for (std::uint32_t i = size; i > step; --i) {
        output[i - 1] = input[i - 1] - input[i - 1 - step];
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
    // Without a usable kernel the smoothed buffer would hold a previous pulse.
    if (super->filter_size % 2 == 0 || super->filter_size > kSuperpositionKernelCapacity) {
        return 0;
    }
    qel_convolve(data, size, super->filtered_buffer, super->filter_kernel, super->filter_size);
    qel_diff(super->filtered_buffer, super->diff_buffer, size, 1);
    if (size == 0) {
        return 0;
    }

    superposition_states_t state = superposition_states_t::BEFORE_TRIGGER;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const float diff = super->diff_buffer[i];
        switch (state) {
            case superposition_states_t::BEFORE_TRIGGER:
                if (data[i] > super->pulse_start_threshold) {
                    state = superposition_states_t::POSITIVE;
                }
                break;
            case superposition_states_t::POSITIVE:
                if (diff < -1.0f) {
                    state = superposition_states_t::NEGATIVE;
                }
                break;
            case superposition_states_t::NEGATIVE:
                if (diff > 0.0f) {
                    sum = sum + static_cast<double>(diff);
                }
                break;
        }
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
