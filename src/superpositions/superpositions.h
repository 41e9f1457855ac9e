// Pile-up (superposition) detection and its signal routines.
//
// A pulse is smoothed with an 11-weight Gaussian kernel and differenced; once a raw sample has
// risen above the start threshold and the smoothed pulse has then fallen by more than 1.0 ADC
// count per sample, every later rise of the smoothed pulse is added up. The total rise times 20
// is the superposition parameter; the pulse counts as superposed when the parameter exceeds a
// limit growing linearly with the pulse amplitude (ADC counts, 4096 = full scale).
//
// Guarantees: kernel weights and convolution sums are formed in double and rounded to float
// once per stored value, in the fixed order documented below, so results are reproducible bit
// for bit. The detector works on at most 4096 samples (the capacity of its buffers; longer
// pulses are analysed over their first 4096 samples), keeps no state between pulses, allocates
// nothing and uses the calling thread's own working record.
#pragma once

#include <cstdint>

constexpr std::uint32_t kSuperpositionBufferSamples = 4096;  // capacity of the working buffers
constexpr std::uint32_t kSuperpositionKernelCapacity = 32;   // weights the record can hold

struct superposition_t {
    float filtered_buffer[kSuperpositionBufferSamples];  // the pulse after Gaussian smoothing
    float diff_buffer[kSuperpositionBufferSamples];      // first difference of filtered_buffer
    float filter_kernel[kSuperpositionKernelCapacity];   // Gaussian weights, filter_size in use
    std::uint32_t filter_size;                           // odd number of weights in use
    float pulse_start_threshold;  // a raw sample must exceed this to start the state machine
};

enum class superposition_states_t { BEFORE_TRIGGER = 0, POSITIVE = 1, NEGATIVE = 2 };

// The detector's working record: one per thread, each set up by qel_superposition_init in the
// thread that detects.
extern thread_local superposition_t superpositionData;

// Sets up the calling thread's superpositionData (11 Gaussian weights); 1 on success, 0 on
// failure.
int qel_superposition_init();

// Detects pile-up in a fused, smoothed pulse of delka samples. Always stores the superposition
// parameter through parametrSuperpozice (0 for delka of 0 or less). Returns 1 when the parameter
// exceeds thresholdBodEnergie0 + thresholdBodEnergieMax * amplitudaPulzu / 4096, else 0.
// discrParametr does not enter the decision.
int DetekujSuperpozice(const float* impuls, int delka, int thresholdBodEnergie0,
                       int thresholdBodEnergieMax, float amplitudaPulzu, float discrParametr,
                       int* parametrSuperpozice);

// The superposition parameter of `size` samples (the first 4096 when longer), using the
// record's kernel and buffers. 0 when the record holds no usable kernel. A total beyond the int
// range is limited to INT_MAX.
int qel_superposition_detection(const float* data, std::uint32_t size, superposition_t* super);

// Fills kernel[0..size) with a normalised Gaussian (sigma = (size - 1) / 6). Returns 1, or 0
// after a message on standard error when size is even (kernel untouched).
int qel_gaussian_kernel(float* kernel, std::uint32_t size);

// Sum of `size` floats, added in ascending order in double, rounded to float.
float qel_sum(const float* data, std::uint32_t size);

// output[i] = sum over j of kernel[j] * data[clamp(i + kernel_size/2 - j)], the sum in double
// from j = 0 upwards, rounded to float; edge samples are repeated outward. An even kernel_size
// is refused with a message on standard error (output untouched). output must not overlap data.
void qel_convolve(const float* data, std::uint32_t size, float* output, const float* kernel,
                  std::uint32_t kernel_size);

// output[i] = input[i] - input[i - step] in float; the first `step` outputs (at most size) are 0.
// input and output may be the same buffer, but must not overlap otherwise.
void qel_diff(const float* input, float* output, std::uint32_t size, std::uint32_t step);
