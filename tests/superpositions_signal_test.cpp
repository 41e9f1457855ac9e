// Signal routines of the pile-up detector: Gaussian kernel, sum, convolution and difference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "superpositions/superpositions.h"

namespace {

// Buffers are filled with this value before a call, so an element that still holds it afterwards
// was not written. It is a whole number that float stores exactly, so plain equality is a valid
// test for it.
constexpr float kSentinel = -12345.0f;

// Comparing representations is stricter than comparing values: +0.0 and -0.0 differ here although
// == calls them equal, and a NaN matches a NaN with the same payload although == never does. The
// memcpy reads the bytes without breaking the aliasing rules.
std::uint32_t Bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The convolution written the plain way, one output after another, edge offsets clamped.
void ReferenceConvolve(const float* data, std::uint32_t size, float* output, const float* kernel,
                       std::uint32_t kernel_size) {
    // Offsets are signed 64-bit because i + half - j goes below zero at the left edge, where
    // unsigned arithmetic would wrap to a huge index and take the wrong branch.
    const std::int64_t half = kernel_size / 2;
    for (std::int64_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < kernel_size; ++j) {
            // With three samples and three weights, output 0 visits offsets 1, 0 and -1, so it
            // reads data[1], data[0] and data[0] again.
            std::int64_t offset = i + half - j;
            float sample;
            if (offset < 0) {
                sample = data[0];
            } else if (offset >= size) {
                sample = data[size - 1];
            } else {
                sample = data[offset];
            }
            // Two 24-bit float significands multiply to at most 48 bits, which a double holds
            // exactly, so only the additions round. The order of j is therefore part of the
            // expected result, while fusing the multiplication with the addition changes nothing.
            sum += static_cast<double>(kernel[j]) * static_cast<double>(sample);
        }
        // The sum is narrowed to float once, at the end; narrowing earlier would round differently
        // and break the bitwise comparisons.
        output[i] = static_cast<float>(sum);
    }
}

TEST(GaussianKernel, EvenSizesAreRefusedAndLeaveTheKernelUntouched) {
    for (std::uint32_t size : {0u, 2u, 4u, 10u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Two elements more than the largest size tried, so a write just past the requested length
        // would show up too.
        float kernel[12];
        for (float& w : kernel) {
            w = kSentinel;
        }
        // GoogleTest allows one stderr capture at a time, so each pass must fetch its text, which
        // also ends the capture, before the next pass starts another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qel_gaussian_kernel(kernel, size), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: qel_gaussian_kernel(): size must be odd number.\n");
        for (float w : kernel) {
            EXPECT_EQ(w, kSentinel);
        }
    }
}

TEST(GaussianKernel, SizeOneIsASingleUnitWeight) {
    // The other tests put sigma at (size - 1) / 6, which is 0 for size 1, so the plain formula
    // would divide zero by zero at the centre. The second element is only a guard behind the
    // single weight.
    float kernel[2] = {kSentinel, kSentinel};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_gaussian_kernel(kernel, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kernel[0], 1.0f);
    EXPECT_EQ(kernel[1], kSentinel);
}

TEST(GaussianKernel, ElevenWeightsMatchTheDetectorTable) {
    // sigma = 10/6; weights from the edge to the centre, to eight decimals.
    constexpr double kExpected[11] = {0.00266126, 0.01344761, 0.04740849, 0.11660608,
                                      0.20009683, 0.23955940, 0.20009683, 0.11660608,
                                      0.04740849, 0.01344761, 0.00266126};
    float kernel[12];
    kernel[11] = kSentinel;
    ASSERT_EQ(qel_gaussian_kernel(kernel, 11), 1);
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE("weight " + std::to_string(i));
        // Half a unit in the eighth decimal, the precision to which the table is written.
        EXPECT_NEAR(kernel[i], kExpected[i], 5e-9);
        // The mirror weights must agree in every bit, not just within the tolerance; i = 5
        // compares the centre with itself.
        EXPECT_EQ(Bits(kernel[i]), Bits(kernel[10 - i]));
    }
    EXPECT_EQ(kernel[11], kSentinel);
    // Each weight is rounded to float on its own, so the total may miss 1 by a few rounding errors
    // and is not tested for equality.
    EXPECT_NEAR(qel_sum(kernel, 11), 1.0f, 1e-6);
}

TEST(GaussianKernel, SizeThreeFollowsTheFormula) {
    // sigma = 1/3: the edge weight relative to the centre is exp(-4.5).
    const double edge = std::exp(-4.5);
    float kernel[3];
    ASSERT_EQ(qel_gaussian_kernel(kernel, 3), 1);
    // The neighbour lies at distance 1, so its exponent is -1 / (2/9) = -4.5 and its raw weight
    // about 0.0111. Dividing by the raw total 1.0222 gives about 0.0109 at the edges and 0.9783 in
    // the centre.
    EXPECT_NEAR(kernel[0], edge / (1.0 + 2.0 * edge), 1e-7);
    EXPECT_NEAR(kernel[1], 1.0 / (1.0 + 2.0 * edge), 1e-7);
    EXPECT_EQ(Bits(kernel[0]), Bits(kernel[2]));
}

TEST(GaussianKernel, LargestRecordKernelIsSymmetricAndNormalised) {
    float kernel[31];
    ASSERT_EQ(qel_gaussian_kernel(kernel, 31), 1);
    // Fifteen steps reach the centre at index 15, the last one comparing weights 14 and 15. A
    // strict rise on the left together with bitwise symmetry also proves a strict fall on the
    // right.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(Bits(kernel[i]), Bits(kernel[30 - i])) << "weight " << i;
        EXPECT_LT(kernel[i], kernel[i + 1]) << "weight " << i;
    }
    EXPECT_NEAR(qel_sum(kernel, 31), 1.0f, 1e-6);
}

TEST(Sum, AccumulatesInDoubleInAscendingOrder) {
    struct Row {
        const char* name;
        std::vector<float> data;
        float expected;
    };
    const Row rows[] = {
        {"empty", {}, 0.0f},
        {"single", {2.5f}, 2.5f},
        // In float 1e8 + 1 is lost; in double it survives the cancellation.
        {"cancellation", {1e8f, 1.0f, -1e8f}, 1.0f},
        {"mixed signs", {0.5f, -1.25f, 3.0f}, 2.25f},
    };
    for (const Row& row : rows) {
        // The empty row may hand over a null pointer with a size of 0. The expected sums are
        // exactly representable, so equality is fair.
        EXPECT_EQ(qel_sum(row.data.data(), static_cast<std::uint32_t>(row.data.size())),
                  row.expected)
            << row.name;
    }
}

TEST(Convolve, SmallCasesRepeatTheEdgeSamples) {
    struct Row {
        const char* name;
        std::vector<float> data;
        std::vector<float> kernel;
        std::vector<float> expected;
    };
    // Output 0 of the triangle row is 0.25 * 2 + 0.5 * 1 + 0.25 * 1 = 1.25, the last term being
    // the repeated first sample. In the last row half is 2, so the only non-zero weight looks two
    // samples ahead, past the end for both outputs, and both become 5.
    const Row rows[] = {
        {"triangle kernel", {1, 2, 3}, {0.25f, 0.5f, 0.25f}, {1.25f, 2.0f, 2.75f}},
        // Weight j meets sample i + half - j: the first weight looks one sample ahead.
        {"first weight only", {1, 2, 3}, {1, 0, 0}, {2, 3, 3}},
        {"last weight only", {1, 2, 3}, {0, 0, 1}, {1, 1, 2}},
        {"identity kernel", {4, -1, 7.5f}, {1}, {4, -1, 7.5f}},
        {"one sample, wide kernel", {3}, {0.25f, 0.25f, 0, 0.25f, 0.25f}, {3}},
        {"kernel wider than data", {1, 5}, {1, 0, 0, 0, 0}, {5, 5}},
    };
    for (const Row& row : rows) {
        // The extra element at the end is a guard that must keep its sentinel.
        std::vector<float> out(row.data.size() + 1, kSentinel);
        qel_convolve(row.data.data(), static_cast<std::uint32_t>(row.data.size()), out.data(),
                     row.kernel.data(), static_cast<std::uint32_t>(row.kernel.size()));
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(out[i], row.expected[i]) << row.name << ", output " << i;
        }
        EXPECT_EQ(out.back(), kSentinel) << row.name << ": wrote past size";
    }
}

TEST(Convolve, EvenKernelSizeIsRefusedAndLeavesTheOutputUntouched) {
    for (std::uint32_t kernel_size : {0u, 2u, 4u}) {
        SCOPED_TRACE("kernel_size " + std::to_string(kernel_size));
        const float data[3] = {1, 2, 3};
        // Four weights, as many as the largest refused size, so the kernel would be readable even
        // if the size were accepted.
        const float kernel[4] = {0.25f, 0.25f, 0.25f, 0.25f};
        float out[3] = {kSentinel, kSentinel, kSentinel};
        testing::internal::CaptureStderr();
        qel_convolve(data, 3, out, kernel, kernel_size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: qel_iir_convolve() needs odd kernel_size.\n");
        for (float v : out) {
            EXPECT_EQ(v, kSentinel);
        }
    }
}

TEST(Convolve, EmptyDataWritesNothing) {
    const float kernel[3] = {0.25f, 0.5f, 0.25f};
    float out[1] = {kSentinel};
    // With no data there is no edge sample to repeat: data[0] does not exist and size - 1 wraps to
    // 4294967295 in 32 bits. The call has to finish without reading either one.
    qel_convolve(nullptr, 0, out, kernel, 3);
    EXPECT_EQ(out[0], kSentinel);
}

// The interior of the convolution is computed several outputs at a time; every output must
// still be bit for bit the plain loop's result, at every size around the block and edge limits.
TEST(Convolve, BitIdenticalToThePlainLoopOnRandomData) {
    // A fixed seed repeats the same engine output on every run. The standard leaves the algorithm
    // of uniform_real_distribution open, so the floats themselves may differ between standard
    // libraries.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> sample(-3000.0f, 5000.0f);
    std::uniform_real_distribution<float> weight(-0.5f, 1.0f);
    std::vector<std::uint32_t> sizes;
    // A kernel of 45 weights reaches 22 samples to each side, so up to size 44 every output
    // touches a repeated edge sample, and size 80 leaves 36 outputs that do not. Small sizes thus
    // cover both the all-edge case and short interiors.
    for (std::uint32_t s = 1; s <= 80; ++s) {
        sizes.push_back(s);
    }
    // 1034 and 2058 give the detector's kernel interiors of one and two whole converted chunks.
    for (std::uint32_t s :
         {255u, 1000u, 1001u, 1033u, 1034u, 1035u, 2058u, 2091u, 4095u, 4096u, 5000u}) {
        // A kernel of 11 weights has size - 10 interior outputs: 1024 for size 1034 and 2048 for
        // size 2058, with 1033 and 1035 falling one short and one over.
        sizes.push_back(s);
    }
    for (std::uint32_t kernel_size : {1u, 3u, 5u, 11u, 17u, 31u, 33u, 45u}) {
        std::vector<float> kernel(kernel_size);
        // A symmetric kernel could hide weights applied in reverse order, so the two halves must
        // differ.
        for (float& w : kernel) {
            w = weight(rng);  // deliberately asymmetric
        }
        for (std::uint32_t size : sizes) {
            // The vector is exactly as long as the data, so a read beyond either end leaves the
            // allocation, where an address sanitizer can report it.
            std::vector<float> data(size);
            for (float& v : data) {
                v = sample(rng);
            }
            std::vector<float> expected(size), actual(size + 1, kSentinel);
            ReferenceConvolve(data.data(), size, expected.data(), kernel.data(), kernel_size);
            qel_convolve(data.data(), size, actual.data(), kernel.data(), kernel_size);
            for (std::uint32_t i = 0; i < size; ++i) {
                // ASSERT stops at the first mismatch; one wrong path would otherwise print
                // thousands of failures.
                ASSERT_EQ(Bits(actual[i]), Bits(expected[i]))
                    << "kernel_size " << kernel_size << ", size " << size << ", output " << i;
            }
            ASSERT_EQ(actual[size], kSentinel)
                << "kernel_size " << kernel_size << ", size " << size;
        }
    }
}

// Special values through every path of the convolution: NaN, infinities, -0.0, subnormals and
// values whose weighted sum leaves the float range. Where two NaNs meet in one sum, which of
// them comes out is the processor's choice, so NaN only has to meet NaN.
TEST(Convolve, BitIdenticalToThePlainLoopOnSpecialValues) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              -3e38f};
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> sample(-3000.0f, 5000.0f);
    std::uniform_real_distribution<float> weight(-0.5f, 1.0f);
    for (std::uint32_t kernel_size : {1u, 3u, 11u, 31u, 33u}) {
        std::vector<float> kernel(kernel_size);
        for (float& w : kernel) {
            w = weight(rng);
        }
        for (std::uint32_t size : {1u, 2u, 7u, 12u, 40u, 1000u, 1100u}) {
            // Sparse specials among ordinary samples, then specials only, then all -0.0
            // (whose sums must come out +0.0, as each sum starts from +0.0).
            for (int mix = 0; mix < 3; ++mix) {
                std::vector<float> data(size);
                for (float& v : data) {
                    // About one sample in 25 is special in mix 0, some 40 in a thousand, so many
                    // windows of a short kernel stay ordinary while others mix both kinds. In mix
                    // 1 the short circuit skips this draw from the generator.
                    const bool special = mix == 1 || rng() % 25 == 0;
                    // Mix 2 catches a sum that starts from its first product: with a single
                    // positive weight that would give -0.0, whereas +0.0 plus -0.0 is +0.0.
                    v = mix == 2  ? -0.0f
                        : special ? specials[rng() % std::size(specials)]
                                  : sample(rng);
                }
                std::vector<float> expected(size), actual(size);
                ReferenceConvolve(data.data(), size, expected.data(), kernel.data(), kernel_size);
                qel_convolve(data.data(), size, actual.data(), kernel.data(), kernel_size);
                for (std::uint32_t i = 0; i < size; ++i) {
                    // Infinities and signed zeros must match in every bit; only the payload and
                    // sign of a NaN are left free.
                    const bool same = Bits(actual[i]) == Bits(expected[i]) ||
                                      (std::isnan(actual[i]) && std::isnan(expected[i]));
                    ASSERT_TRUE(same)
                        << "kernel_size " << kernel_size << ", size " << size << ", mix " << mix
                        << ", output " << i << ": " << actual[i] << " against " << expected[i];
                }
            }
        }
    }
}

// Weights and samples of any bit pattern, so that the products span the whole range of
// magnitudes, from subnormal squares to values near the float maximum, and every sum rounds.
TEST(Convolve, BitIdenticalToThePlainLoopOnRandomBitPatterns) {
    std::mt19937 rng(7321);
    // Uniform bits make the exponent uniform as well, unlike the value ranges used above. One
    // pattern in 256 has all exponent bits set and is an infinity or a NaN.
    const auto anyFloat = [&rng] {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    for (std::uint32_t kernel_size : {3u, 11u, 13u}) {
        std::vector<float> kernel(kernel_size);
        for (std::uint32_t size : {5u, 17u, 100u, 1040u}) {
            // The weights are drawn again for each size, because a NaN weight turns every output
            // into NaN and would otherwise empty the comparison for all sizes of that kernel.
            for (float& w : kernel) {
                w = anyFloat();
            }
            std::vector<float> data(size);
            for (float& v : data) {
                v = anyFloat();
            }
            std::vector<float> expected(size), actual(size);
            ReferenceConvolve(data.data(), size, expected.data(), kernel.data(), kernel_size);
            qel_convolve(data.data(), size, actual.data(), kernel.data(), kernel_size);
            for (std::uint32_t i = 0; i < size; ++i) {
                const bool same = Bits(actual[i]) == Bits(expected[i]) ||
                                  (std::isnan(actual[i]) && std::isnan(expected[i]));
                ASSERT_TRUE(same) << "kernel_size " << kernel_size << ", size " << size
                                  << ", output " << i;
            }
        }
    }
}

// The calling thread's working record, reached through its address: GCC 12 at -O3 with the
// sanitizers can get the null check of a direct access to a thread_local wrong.
const superposition_t* ThreadRecord() {
    return &superpositionData;
}

TEST(Convolve, DetectorKernelOnConstantDataGivesTheKernelSumTimesTheLevel) {
    // The record's kernel is read only after the initialisation has reported success, hence ASSERT
    // and not EXPECT.
    ASSERT_EQ(qel_superposition_init(), 1);
    const float* kernel = ThreadRecord()->filter_kernel;
    const double weightSum = [kernel] {
        double s = 0.0;
        for (std::uint32_t j = 0; j < 11; ++j) {
            s += kernel[j];
        }
        return s;
    }();
    std::vector<float> data(100, 80.0f), out(100);
    qel_convolve(data.data(), 100, out.data(), kernel, 11);
    for (int i = 0; i < 100; ++i) {
        // Equality is exact for weights like those of the eleven-weight table: the smallest, about
        // 0.00266, has its last bit at 2^-32, so a sum near 1 fits a double without rounding, with
        // or without the factor 80. The five outputs at each end agree as well, since the repeated
        // edge samples are also 80.
        EXPECT_EQ(out[i], static_cast<float>(80.0 * weightSum)) << "output " << i;
    }
}

TEST(Diff, Table) {
    struct Row {
        const char* name;
        std::vector<float> input;
        std::uint32_t step;
        std::vector<float> expected;
    };
    // Output i is input[i] - input[i - step], and the first step outputs are 0. For the squares
    // with step 2 that gives 9 - 1 = 8 and 16 - 4 = 12.
    const Row rows[] = {
        {"squares, step 2", {1, 4, 9, 16}, 2, {0, 0, 8, 12}},
        {"step 1", {1, 4, 9, 16}, 1, {0, 3, 5, 7}},
        {"step 0 gives zeros", {1, 4, 9}, 0, {0, 0, 0}},
        {"step equal to size", {1, 4, 9}, 3, {0, 0, 0}},
        {"step beyond size", {1, 4}, 7, {0, 0}},
        {"falling", {5, 2.5f, -1}, 1, {0, -2.5f, -3.5f}},
    };
    for (const Row& row : rows) {
        const auto size = static_cast<std::uint32_t>(row.input.size());
        std::vector<float> out(size + 1, kSentinel);
        qel_diff(row.input.data(), out.data(), size, row.step);
        for (std::uint32_t i = 0; i < size; ++i) {
            EXPECT_EQ(out[i], row.expected[i]) << row.name << ", output " << i;
        }
        // For a step of 7 and two samples, this guard shows whether the leading zeros stop at size
        // and not at step.
        EXPECT_EQ(out[size], kSentinel) << row.name << ": wrote past size";

        std::vector<float> inPlace = row.input;
        // In place, a plain upward walk would subtract results already written: with step 1 the
        // third square would become 9 - 3 = 6 where 9 - 4 = 5 is due. The routine must therefore
        // read each older sample before overwriting it.
        qel_diff(inPlace.data(), inPlace.data(), size, row.step);
        for (std::uint32_t i = 0; i < size; ++i) {
            EXPECT_EQ(inPlace[i], row.expected[i]) << row.name << " in place, output " << i;
        }
    }
}

// Differences several at a time must be the plain loop's, bit for bit, at every size around
// the vector widths, for every step, apart and in place; a subtraction has one order only, so
// even NaN payloads must match.
TEST(Diff, BitIdenticalToThePlainLoopOnRandomData) {
    std::mt19937 rng(31337);
    std::uniform_real_distribution<float> sample(-3000.0f, 5000.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::max()};
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t s = 0; s <= 70; ++s) {
        sizes.push_back(s);
    }
    for (std::uint32_t s : {1000u, 1001u, 4095u, 4096u}) {
        sizes.push_back(s);
    }
    for (std::uint32_t step : {0u, 1u, 2u, 3u, 17u}) {
        for (std::uint32_t size : sizes) {
            std::vector<float> input(size);
            for (float& v : input) {
                v = rng() % 10 == 0 ? specials[rng() % std::size(specials)] : sample(rng);
            }
            // The zero fill provides the first step outputs, and all of them when step reaches
            // size, as the loop below then never runs.
            std::vector<float> expected(size, 0.0f);
            // Step 0 is not simply a fill with zeros here: a finite sample minus itself is +0.0,
            // but an infinity minus itself is NaN.
            for (std::uint32_t i = step; i < size; ++i) {
                expected[i] = input[i] - input[i - step];
            }
            std::vector<float> apart(size + 1, kSentinel);
            qel_diff(input.data(), apart.data(), size, step);
            // The difference is taken on a copy, so input stays whole for both runs and for the
            // expected values.
            std::vector<float> inPlace = input;
            qel_diff(inPlace.data(), inPlace.data(), size, step);
            for (std::uint32_t i = 0; i < size; ++i) {
                ASSERT_EQ(Bits(apart[i]), Bits(expected[i]))
                    << "step " << step << ", size " << size << ", output " << i;
                ASSERT_EQ(Bits(inPlace[i]), Bits(expected[i]))
                    << "in place, step " << step << ", size " << size << ", output " << i;
            }
            ASSERT_EQ(apart[size], kSentinel) << "step " << step << ", size " << size;
        }
    }
}

TEST(Diff, EmptyInputWritesNothing) {
    float out[1] = {kSentinel};
    qel_diff(nullptr, out, 0, 1);
    EXPECT_EQ(out[0], kSentinel);
}

}  // namespace
