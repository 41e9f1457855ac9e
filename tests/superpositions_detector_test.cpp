// The pile-up detector: state machine, superposition parameter and the amplitude-dependent limit.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "superpositions/superpositions.h"

namespace {

// A waveform of flat segments: {length, level} pairs in order.
std::vector<float> Plateaus(std::initializer_list<std::pair<int, float>> segments) {
    std::vector<float> out;
    for (const auto& [length, level] : segments) {
        out.insert(out.end(), static_cast<std::size_t>(length), level);
    }
    return out;
}

// A working record whose one-weight kernel leaves the pulse unsmoothed, so that the state
// machine sees the raw differences.
superposition_t& UnsmoothedRecord(float startThreshold) {
    static superposition_t record;
    record.filter_size = 1;
    record.filter_kernel[0] = 1.0f;
    record.pulse_start_threshold = startThreshold;
    return record;
}

// The calling thread's working record. Tests reach its fields through this address: GCC 12 at -O3
// with AddressSanitizer can get the null check of a direct access to a thread_local wrong and
// report a null record.
superposition_t* ThreadRecord() {
    return &superpositionData;
}

int Detect(const std::vector<float>& pulse) {
    return qel_superposition_detection(pulse.data(), static_cast<std::uint32_t>(pulse.size()),
                                       &superpositionData);
}

TEST(SuperpositionInit, ElevenWeightsAndZeroStartThreshold) {
    ASSERT_EQ(qel_superposition_init(), 1);
    const superposition_t* record = ThreadRecord();
    EXPECT_EQ(record->filter_size, 11u);
    EXPECT_EQ(record->pulse_start_threshold, 0.0f);
    EXPECT_NEAR(record->filter_kernel[5], 0.23955940, 5e-9);
    EXPECT_NEAR(record->filter_kernel[0], 0.00266126, 5e-9);
}

// Pulses through the Gaussian smoothing. The step pulses use plateaus of at least 11 samples:
// there the smoothed value is the level times the sum of the weights, which is one float step
// below the level for every level used here, so a rise from 80 to 110.5 measures exactly 30.5.
TEST(SuperpositionDetection, SmoothedPulses) {
    struct Row {
        const char* name;
        std::vector<float> pulse;
        int expected;
    };
    std::vector<float> triangle;
    for (int i = 0; i <= 20; ++i) {
        triangle.push_back(static_cast<float>(10 * i));
    }
    for (int i = 1; i <= 50; ++i) {
        triangle.push_back(200.0f - 4.0f * static_cast<float>(i));
    }
    triangle.insert(triangle.end(), 30, 0.0f);
    std::vector<float> oscillatingBelowZero;
    for (int i = 0; i < 200; ++i) {
        oscillatingBelowZero.push_back(i % 20 < 10 ? -100.0f : 0.0f);
    }
    const Row rows[] = {
        {"flat zero", std::vector<float>(300, 0.0f), 0},
        {"flat negative", std::vector<float>(300, -5.0f), 0},
        {"never above zero, falls and rises", oscillatingBelowZero, 0},
        {"rise and smooth decay", triangle, 0},
        {"single step up and down", Plateaus({{10, 0}, {30, 120}, {40, 0}}), 0},
        {"pile-up rising 30.5 after the fall",
         Plateaus({{10, 0}, {20, 120}, {20, 80}, {20, 110.5f}, {30, 0}}), 610},
        {"pile-up without a leading baseline", Plateaus({{20, 120}, {20, 80}, {20, 110.5f}}), 610},
        // A fall of 2 shared over many samples never drops by more than 1.0 per sample.
        {"gentle fall keeps the detector waiting",
         Plateaus({{10, 0}, {20, 120}, {20, 118}, {20, 148.5f}, {30, 148.5f}}), 0},
        {"rises beyond the int range are limited",
         Plateaus({{10, 0}, {20, 1e30f}, {20, 0}, {20, 1e30f}, {20, 0}}), INT_MAX},
        {"one sample", {5.0f}, 0},
    };
    ASSERT_EQ(qel_superposition_init(), 1);
    for (const Row& row : rows) {
        EXPECT_EQ(Detect(row.pulse), row.expected) << row.name;
    }
}

// With a one-weight kernel the differences are the raw ones and every rule shows directly.
TEST(SuperpositionDetection, StateMachineRules) {
    struct Row {
        const char* name;
        float startThreshold;
        std::vector<float> pulse;
        int expected;
    };
    const Row rows[] = {
        {"trigger, fall, rise", 0.0f, {0, 5, 3, 4}, 20},
        {"a fall of exactly 1.0 does not arm", 0.0f, {0, 5, 4, 6}, 0},
        {"only rises are added, falls are not subtracted", 0.0f, {0, 5, 3.5f, 4, 3, 3, 4.25f}, 35},
        {"no trigger before the start threshold is exceeded", 0.0f, {0, 0, -3, -1}, 0},
        {"start threshold is strict", 2.0f, {0, 2, 0, 3}, 0},
        {"start threshold just passed", 1.5f, {0, 2, 0, 3}, 60},
        // Triggered at index 0, armed by the fall at index 1, rises after that are added.
        {"trigger at the first sample", 0.0f, {5, 3, 4}, 20},
        {"NaN samples neither trigger nor add",
         0.0f,
         {0, std::numeric_limits<float>::quiet_NaN(), 5, 3, 4},
         20},
    };
    for (const Row& row : rows) {
        superposition_t& record = UnsmoothedRecord(row.startThreshold);
        EXPECT_EQ(qel_superposition_detection(
                      row.pulse.data(), static_cast<std::uint32_t>(row.pulse.size()), &record),
                  row.expected)
            << row.name;
    }
}

// The rules applied literally, one sample at a time, on the record's smoothed differences.
int ReferenceStateMachine(const float* data, std::uint32_t size, const superposition_t& record) {
    superposition_states_t state = superposition_states_t::BEFORE_TRIGGER;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        switch (state) {
            case superposition_states_t::BEFORE_TRIGGER:
                if (data[i] > record.pulse_start_threshold) {
                    state = superposition_states_t::POSITIVE;
                }
                break;
            case superposition_states_t::POSITIVE:
                if (record.diff_buffer[i] < -1.0f) {
                    state = superposition_states_t::NEGATIVE;
                }
                break;
            case superposition_states_t::NEGATIVE:
                if (record.diff_buffer[i] > 0.0f) {
                    sum += record.diff_buffer[i];
                }
                break;
        }
    }
    return static_cast<int>(sum * 20.0);
}

// Noisy pulses of every kind: the detector must agree with the literal rules on each.
TEST(SuperpositionDetection, AgreesWithTheLiteralRulesOnRandomPulses) {
    ASSERT_EQ(qel_superposition_init(), 1);
    std::mt19937 rng(777);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    std::uniform_int_distribution<int> length(0, 1200);
    std::uniform_real_distribution<float> height(0.0f, 3000.0f);
    std::uniform_int_distribution<int> onset(0, 300);
    int piledUp = 0;
    for (int n = 0; n < 2000; ++n) {
        const auto size = static_cast<std::uint32_t>(length(rng));
        std::vector<float> pulse(size);
        const int first = onset(rng), second = first + onset(rng);
        const float a1 = height(rng), a2 = n % 2 == 0 ? height(rng) * 0.3f : 0.0f;
        const float offset = n % 3 == 0 ? -4.0f : 0.0f;  // some never cross the trigger level
        for (std::uint32_t i = 0; i < size; ++i) {
            const int t = static_cast<int>(i);
            float v = offset + noise(rng);
            if (t >= first) {
                v += a1 * std::exp(-static_cast<float>(t - first) / 60.0f);
            }
            if (t >= second) {
                v += a2 * std::exp(-static_cast<float>(t - second) / 60.0f);
            }
            pulse[i] = v;
        }
        superposition_t* record = ThreadRecord();
        const int p = qel_superposition_detection(pulse.data(), size, record);
        ASSERT_EQ(p, ReferenceStateMachine(pulse.data(), size, *record)) << "pulse " << n;
        piledUp += p > 0 ? 1 : 0;
    }
    EXPECT_GT(piledUp, 100);  // the comparison covered the summing state too
}

TEST(SuperpositionDetection, EmptyPulseGivesZero) {
    ASSERT_EQ(qel_superposition_init(), 1);
    EXPECT_EQ(qel_superposition_detection(nullptr, 0, &superpositionData), 0);
}

TEST(SuperpositionDetection, RecordWithoutKernelGivesZero) {
    static superposition_t blank;  // filter_size 0: never initialised
    const std::vector<float> pulse = Plateaus({{10, 0}, {20, 120}, {20, 80}, {20, 110.5f}});
    const auto size = static_cast<std::uint32_t>(pulse.size());
    // A previous pulse left in the buffers must not be taken for this one.
    for (std::uint32_t i = 0; i < size; ++i) {
        blank.filtered_buffer[i] = pulse[i];
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_superposition_detection(pulse.data(), size, &blank), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: qel_iir_convolve() needs odd kernel_size.\n");
    blank.filter_size = 33;  // more weights than the record holds
    EXPECT_EQ(qel_superposition_detection(pulse.data(), size, &blank), 0);
}

// Longer input than the buffers hold is analysed over its first 4096 samples, without overrun.
TEST(SuperpositionDetection, PulsesLongerThanTheBuffersAreCut) {
    ASSERT_EQ(qel_superposition_init(), 1);
    std::vector<float> pulse = Plateaus({{10, 0}, {20, 120}, {20, 80}, {4046, 110.5f}});
    ASSERT_EQ(pulse.size(), 4096u);
    pulse.insert(pulse.end(), 904, 0.0f);  // a fall and a second pile-up beyond the cut
    pulse.insert(pulse.end(), 100, 300.0f);
    EXPECT_EQ(Detect(pulse), 610);
    int parameter = -1;
    EXPECT_EQ(DetekujSuperpozice(pulse.data(), 5100, 0, 0, 0.0f, 0.0f, &parameter), 1);
    EXPECT_EQ(parameter, 610);
}

TEST(DetekujSuperpozice, LimitGrowsWithAmplitude) {
    struct Row {
        const char* name;
        std::vector<float> pulse;
        int threshold0;
        int thresholdMax;
        float amplitude;
        int expectedParameter;
        int expectedSuperposed;
    };
    // Plateaus 250 -> 160 -> 160 + rise; the smoothed levels each sit one float step below.
    const std::vector<float> rise875 =
        Plateaus({{10, 0}, {20, 250}, {20, 160}, {20, 247.5f}, {30, 0}});
    const std::vector<float> rise875625 =
        Plateaus({{10, 0}, {20, 250}, {20, 160}, {20, 247.5625f}, {30, 0}});
    const std::vector<float> rise305 =
        Plateaus({{10, 0}, {20, 120}, {20, 80}, {20, 110.5f}, {30, 0}});
    const Row rows[] = {
        {"limit 1750, parameter 1750", rise875, 500, 2500, 2048.0f, 1750, 0},
        {"limit 1750, parameter 1751", rise875625, 500, 2500, 2048.0f, 1751, 1},
        {"amplitude 0: limit is threshold0", rise305, 610, 5000, 0.0f, 610, 0},
        {"amplitude 0: just below", rise305, 609, 5000, 0.0f, 610, 1},
        {"amplitude 4096: limit is the sum", rise305, 110, 500, 4096.0f, 610, 0},
        {"amplitude 4096: sum just below", rise305, 110, 499, 4096.0f, 610, 1},
        {"NaN amplitude is never superposed", rise305, 0, 100,
         std::numeric_limits<float>::quiet_NaN(), 610, 0},
        {"clean pulse with a negative limit", Plateaus({{10, 0}, {30, 120}, {40, 0}}), -1, 0,
         100.0f, 0, 1},
    };
    ASSERT_EQ(qel_superposition_init(), 1);
    for (const Row& row : rows) {
        int parameter = -7;
        EXPECT_EQ(
            DetekujSuperpozice(row.pulse.data(), static_cast<int>(row.pulse.size()), row.threshold0,
                               row.thresholdMax, row.amplitude, 123.0f, &parameter),
            row.expectedSuperposed)
            << row.name;
        EXPECT_EQ(parameter, row.expectedParameter) << row.name;
    }
}

TEST(DetekujSuperpozice, NonPositiveLengthIsAnEmptyPulse) {
    ASSERT_EQ(qel_superposition_init(), 1);
    const float pulse[4] = {0, 5, 3, 4};
    for (int delka : {0, -1, INT_MIN}) {
        int parameter = -7;
        EXPECT_EQ(DetekujSuperpozice(pulse, delka, 500, 2500, 1000.0f, 0.0f, &parameter), 0)
            << "delka " << delka;
        EXPECT_EQ(parameter, 0) << "delka " << delka;
    }
}

TEST(DetekujSuperpozice, DiscriminationParameterDoesNotEnterTheDecision) {
    ASSERT_EQ(qel_superposition_init(), 1);
    const std::vector<float> pulse = Plateaus({{10, 0}, {20, 120}, {20, 80}, {20, 110.5f}});
    for (float discr : {0.0f, -1e9f, 4095.0f, std::numeric_limits<float>::quiet_NaN()}) {
        int parameter = 0;
        EXPECT_EQ(DetekujSuperpozice(pulse.data(), static_cast<int>(pulse.size()), 600, 0, 2000.0f,
                                     discr, &parameter),
                  1);
        EXPECT_EQ(parameter, 610);
    }
}

}  // namespace
