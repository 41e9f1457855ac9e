// The plain loops that the pile-up detector must reproduce bit for bit, and the pulses it is
// compared on, for the equivalence tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "superpositions/superpositions.h"

inline std::uint32_t Bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float FromBits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The same bits, or both NaN: where two NaNs meet in a sum, which payload survives is the
// processor's choice of operand order, not something the detector defines.
inline bool SameFloat(float a, float b) {
    return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

// Trigger, a fall of 2, then rises from 0.0 to each given level and back to 0.0: every level
// is then one rise, exactly.
inline std::vector<float> RisesFromZero(const std::vector<float>& levels) {
    std::vector<float> pulse = {0.0f, 5.0f, 3.0f, 0.0f};
    for (float level : levels) {
        pulse.push_back(level);
        pulse.push_back(0.0f);
    }
    return pulse;
}

// Rises whose in-order sum differs from their sum in other orders, in a way that changes the
// parameter: three rises from 0.0, none finer than 2^-47, that add up to 30.5 - 2^-47 exactly
// (parameter 609), `flat` unchanged samples, then `tiny` consecutive rises of 2^exponent and
// `after` unchanged samples. With an exponent of -49 or
// less each tiny rise is at most half a unit in the last place of a total near 30.5, so added
// in order it rounds away every time (ties to the even total); added among themselves first,
// four of 2^-49 or eight of 2^-50 reach 2^-47 and make the parameter 610.
inline std::vector<float> OrderSensitiveRises(std::uint32_t flat, std::uint32_t tiny, int exponent,
                                              std::uint32_t after = 0) {
    std::vector<float> pulse = {0.0f, 5.0f, 3.0f, 0.0f};
    for (float level : {std::nextafter(30.5f, 0.0f), std::ldexp(1.0f, -19) - std::ldexp(1.0f, -23),
                        std::ldexp(1.0f, -23) - std::ldexp(1.0f, -47)}) {
        pulse.push_back(level);
        pulse.push_back(0.0f);
    }
    pulse.insert(pulse.end(), flat, 0.0f);
    for (std::uint32_t k = 1; k <= tiny; ++k) {
        pulse.push_back(std::ldexp(static_cast<float>(k), exponent));
    }
    pulse.insert(pulse.end(), after, pulse.back());
    return pulse;
}

// Rises a little finer than 2^-47, the unit below which a total near 30.5 cannot be trusted
// to any order, and none much finer: three rises from 0.0 adding up to 30.5 - 2^-24 - 2^-47,
// `flat` unchanged samples, then four rises of 2^-26 + 2^-49 from 0.0. Added in order, each
// loses its 2^-49, a tie rounded to the even total, and the parameter is 609; their own sum,
// 2^-24 + 2^-47, is exact and makes it 610.
inline std::vector<float> HalfUnitRises(std::uint32_t flat) {
    std::vector<float> pulse = {0.0f, 5.0f, 3.0f, 0.0f};
    const float step = std::ldexp(1.0f, -26) + std::ldexp(1.0f, -49);
    for (float level : {std::nextafter(30.5f, 0.0f), std::ldexp(1.0f, -19) - std::ldexp(1.0f, -23),
                        std::ldexp(1.0f, -24) - std::ldexp(1.0f, -47)}) {
        pulse.push_back(level);
        pulse.push_back(0.0f);
    }
    pulse.insert(pulse.end(), flat, 0.0f);
    for (int k = 0; k < 4; ++k) {
        pulse.push_back(step);
        pulse.push_back(0.0f);
    }
    return pulse;
}

// Pulse families for the random comparison: realistic pile-ups; fast decays into noise of a
// millionth of a count around 0.0; a second pulse at subnormal scale after a normal one; huge
// scales; special values sprinkled in; arbitrary bit patterns; and quarter-count steps.
enum class tFamily { kPileUp, kNearZero, kSubnormalTail, kHuge, kSpecials, kAnyBits, kCoarse };

inline std::vector<float> RandomPulse(tFamily family, std::uint32_t size, std::mt19937_64& rng) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float a1 = 4000.0f * unit(rng), a2 = 1000.0f * unit(rng);
    const int t1 = static_cast<int>(rng() % 200), t2 = t1 + static_cast<int>(rng() % 500);
    const float decay = family == tFamily::kNearZero ? 15.0f : 250.0f;
    const float noiseLevel = family == tFamily::kNearZero ? 1e-6f : 1.5f;
    std::vector<float> pulse(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        const int t = static_cast<int>(i);
        float v = noise(rng) * noiseLevel;
        if (t >= t1) {
            v += a1 * std::exp(-static_cast<float>(t - t1) / decay) *
                 (1.0f - std::exp(-static_cast<float>(t - t1) / 8.0f));
        }
        if (t >= t2) {
            v += a2 * std::exp(-static_cast<float>(t - t2) / decay);
        }
        if (family == tFamily::kSubnormalTail && t >= t2) {
            v *= 1e-40f;
        } else if (family == tFamily::kHuge) {
            v *= 1e34f;
        } else if (family == tFamily::kSpecials && rng() % 40 == 0) {
            const float specials[] = {
                std::numeric_limits<float>::infinity(),   -std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::quiet_NaN(),  -0.0f,
                std::numeric_limits<float>::denorm_min(), 3e38f};
            v = specials[rng() % 6];
        } else if (family == tFamily::kAnyBits) {
            v = FromBits(static_cast<std::uint32_t>(rng()));
        } else if (family == tFamily::kCoarse) {
            v = std::round(v * 4.0f) / 4.0f;
        }
        pulse[i] = v;
    }
    return pulse;
}

// The calling thread's working record. Tests reach it through this address: GCC 12 with
// AddressSanitizer can get the null check of a direct access to a thread_local wrong.
__attribute__((noinline)) inline superposition_t* ThreadRecord() {
    return &superpositionData;
}

// The detection rules applied literally, one sample at a time: trigger on the raw data, arm on
// a fall of the differences by more than 1.0, then add every rise in order to a double starting
// at 0.0; the parameter is 20 times the sum, truncated (NaN gives 0, too large the int maximum).
inline int PlainRules(const float* data, const float* diff, std::uint32_t size, float threshold) {
    superposition_states_t state = superposition_states_t::BEFORE_TRIGGER;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const float d = diff[i];
        if (state == superposition_states_t::BEFORE_TRIGGER) {
            if (data[i] > threshold) {
                state = superposition_states_t::POSITIVE;
            }
        } else if (state == superposition_states_t::POSITIVE) {
            if (d < -1.0f) {
                state = superposition_states_t::NEGATIVE;
            }
        } else if (d > 0.0f) {
            sum = sum + static_cast<double>(d);
        }
    }
    const double scaled = sum * 20.0;
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= 2147483648.0) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(scaled);  // never negative: the sum only grows from 0.0
}

// The detection with the record's 11 weights from the plain loops alone: each smoothed value
// summed from j = 0 upwards in double over the samples with the edges repeated, the
// differences of the rounded values, the rules sample by sample. Stores the smoothed pulse and
// the differences in *filtered and *diff.
inline int PlainDetection(const std::vector<float>& pulse, const superposition_t& record,
                          std::vector<float>* filtered, std::vector<float>* diff) {
    const auto size = static_cast<std::int64_t>(
        pulse.size() < kSuperpositionBufferSamples ? pulse.size() : kSuperpositionBufferSamples);
    const std::int64_t half = record.filter_size / 2;
    filtered->assign(static_cast<std::size_t>(size), 0.0f);
    diff->assign(static_cast<std::size_t>(size), 0.0f);
    for (std::int64_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < record.filter_size; ++j) {
            std::int64_t offset = i + half - j;
            offset = offset < 0 ? 0 : (offset >= size ? size - 1 : offset);
            sum = sum + static_cast<double>(record.filter_kernel[j]) *
                            static_cast<double>(pulse[static_cast<std::size_t>(offset)]);
        }
        (*filtered)[static_cast<std::size_t>(i)] = static_cast<float>(sum);
    }
    for (std::int64_t i = 1; i < size; ++i) {
        (*diff)[static_cast<std::size_t>(i)] =
            (*filtered)[static_cast<std::size_t>(i)] - (*filtered)[static_cast<std::size_t>(i - 1)];
    }
    return PlainRules(pulse.data(), diff->data(), static_cast<std::uint32_t>(size),
                      record.pulse_start_threshold);
}

// The pulse compared with the plain loops: parameter, smoothed pulse and differences.
inline void ExpectPlainDetection(const std::vector<float>& pulse, const std::string& name) {
    superposition_t* record = ThreadRecord();
    std::vector<float> filtered, diff;
    const int expected = PlainDetection(pulse, *record, &filtered, &diff);
    const auto size = static_cast<std::uint32_t>(pulse.size());
    EXPECT_EQ(qel_superposition_detection(pulse.data(), size, record), expected) << name;
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        ASSERT_TRUE(SameFloat(record->filtered_buffer[i], filtered[i])) << name << ", sample " << i;
        ASSERT_TRUE(SameFloat(record->diff_buffer[i], diff[i])) << name << ", difference " << i;
    }
    int parameter = -1;
    DetekujSuperpozice(pulse.data(), static_cast<int>(size), 500, 2500, 1000.0f, 0.0f, &parameter);
    EXPECT_EQ(parameter, expected) << name;
}
