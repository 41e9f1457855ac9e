// The detector's 11-weight pass in each vector version against the plain loops: the smoothed
// pulse, its differences and the parameter bit for bit, on pulses whose length ends anywhere in
// a block of the pass, whose fall arms the summing in its last samples, and on samples and
// rises that are not-a-number, infinite, subnormal or of any bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "superpositions/superpositions.h"
#include "superpositions_plain.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kTiniest = std::numeric_limits<float>::denorm_min();

// Every length up to 200, around the pass's chunk of 1024 outputs and its multiples, and up to
// the buffers' capacity and past it, each with a pulse of every family.
TEST(SuperpositionPassEquivalence, EveryLengthAndFamily) {
    ASSERT_EQ(qel_superposition_init(), 1);
    std::mt19937_64 rng(1021);
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t size = 1; size <= 200; ++size) {
        sizes.push_back(size);
    }
    for (std::uint32_t around : {1024u, 2048u, 3072u, 4096u}) {
        for (std::uint32_t size = around - 20; size <= around + 20; ++size) {
            sizes.push_back(size);
        }
    }
    const tFamily families[] = {tFamily::kPileUp, tFamily::kNearZero, tFamily::kSubnormalTail,
                                tFamily::kHuge,   tFamily::kSpecials, tFamily::kAnyBits,
                                tFamily::kCoarse};
    for (std::uint32_t size : sizes) {
        for (tFamily family : families) {
            ExpectPlainDetection(RandomPulse(family, size, rng),
                                 "length " + std::to_string(size) + ", family " +
                                     std::to_string(static_cast<int>(family)));
        }
    }
}

// Trigger at 0 and a plateau of 300, its fall arming the summing at each of the last samples
// (and never: the fall cut off), a rise of 50 after it: at every length around a block.
TEST(SuperpositionPassEquivalence, ArmingInTheLastSamples) {
    ASSERT_EQ(qel_superposition_init(), 1);
    for (std::uint32_t size = 24; size <= 72; ++size) {
        for (std::uint32_t back = 0; back <= 20 && back < size - 4; ++back) {
            std::vector<float> pulse(size, 300.0f);
            pulse[0] = 1.0f;
            for (std::uint32_t i = size - back; i < size; ++i) {
                pulse[i] = i + 3 < size ? 0.0f : 50.0f;  // the fall, then a last rise
            }
            ExpectPlainDetection(pulse, "length " + std::to_string(size) + ", fall " +
                                            std::to_string(back) + " before the end");
        }
    }
}

// A pile-up of 120, 80 and 110.5 with one kind of special sample at each of several places:
// before the trigger, on the fall, among the rises that count, in the last samples.
TEST(SuperpositionPassEquivalence, SpecialSamples) {
    ASSERT_EQ(qel_superposition_init(), 1);
    struct Row {
        const char* name;
        float value;
    };
    const Row rows[] = {
        {"NaN", kNaN},
        {"negative NaN", -kNaN},
        {"+inf", kInf},
        {"-inf", -kInf},
        {"largest float", std::numeric_limits<float>::max()},
        {"lowest float", std::numeric_limits<float>::lowest()},
        {"smallest subnormal", kTiniest},
        {"negative subnormal", -kTiniest},
        {"smallest normal", std::numeric_limits<float>::min()},
        {"negative zero", -0.0f},
    };
    std::vector<float> base;
    for (int i = 0; i < 70; ++i) {
        base.push_back(i < 5 ? 0.0f : (i < 25 ? 120.0f : (i < 45 ? 80.0f : 110.5f)));
    }
    for (const Row& row : rows) {
        for (std::uint32_t at : {0u, 2u, 15u, 24u, 26u, 33u, 47u, 50u, 63u, 68u, 69u}) {
            std::vector<float> pulse = base;
            pulse[at] = row.value;
            ExpectPlainDetection(pulse, std::string(row.name) + " at " + std::to_string(at));
            pulse.assign(base.size(), row.value);  // the whole pulse of it, then a pile-up
            for (std::uint32_t i = at; i < base.size(); ++i) {
                pulse[i] = base[i];
            }
            ExpectPlainDetection(pulse, std::string(row.name) + " up to " + std::to_string(at));
        }
    }
}

// Rises of every scale after the fall: subnormal ones alone (the smallest positive rise then
// decides whether the sum over the lanes may stand), subnormal ones after a large one, rises
// that overflow to +inf, and steps of 2^-40 on top of 30, whose in-order sum differs from most
// other orders.
TEST(SuperpositionPassEquivalence, RisesOfEveryScale) {
    ASSERT_EQ(qel_superposition_init(), 1);
    struct Row {
        const char* name;
        float level;  // the plateau before the fall
        float step;   // each sample after the fall rises by this much
        std::uint32_t steps;
    };
    const Row rows[] = {
        {"subnormal rises alone", 1e-36f, kTiniest, 200},
        {"subnormal rises after a fall from 5", 5.0f, kTiniest * 3.0f, 150},
        {"rises of the smallest normal", 2.0f, std::numeric_limits<float>::min(), 150},
        {"rises into +inf", 3.0f, 3e37f, 40},
        {"fine steps on a large level", 31.0f, std::ldexp(1.0f, -19), 300},
        {"whole steps", 40.0f, 1.0f, 300},
    };
    for (const Row& row : rows) {
        for (std::uint32_t lead = 0; lead < 20; ++lead) {
            std::vector<float> pulse(lead, 0.0f);
            pulse.insert(pulse.end(), 15, row.level);
            pulse.insert(pulse.end(), 15, 0.0f);  // the fall
            float v = row.level > 30.0f ? 30.0f : 0.0f;
            for (std::uint32_t k = 0; k < row.steps; ++k) {
                v += row.step;
                pulse.push_back(v);
            }
            ExpectPlainDetection(pulse, std::string(row.name) + ", lead " + std::to_string(lead));
        }
    }
}

// The 11-weight record with the kernel 0, .., 0, 1, 0, .., 0: every smoothed value is its sample
// (-0.0 becomes +0.0), so that the pass meets rises built exactly, among them rises whose sum
// over the vector lanes is not their in-order sum.
void UseIdentityKernel() {
    ASSERT_EQ(qel_superposition_init(), 1);
    superposition_t* record = ThreadRecord();
    for (std::uint32_t j = 0; j < record->filter_size; ++j) {
        record->filter_kernel[j] = j == record->filter_size / 2 ? 1.0f : 0.0f;
    }
}

TEST(SuperpositionPassEquivalence, RisesInAnyOrderOnlyWhenExact) {
    UseIdentityKernel();
    struct Row {
        const char* name;
        std::vector<float> pulse;
        int expected;
    };
    const Row rows[] = {
        {"the large rises alone", OrderSensitiveRises(0, 0, -49), 609},
        {"many tiny rises of a quarter unit", OrderSensitiveRises(0, 2000, -50), 609},
        {"many tiny rises of half a unit", OrderSensitiveRises(3, 2000, -49), 609},
        {"tiny rises of a whole unit count", OrderSensitiveRises(0, 8, -48), 610},
        {"rises just finer than the unit", HalfUnitRises(0), 609},
        {"quarter steps, any order is exact", RisesFromZero(std::vector<float>(500, 0.25f)), 2500},
        {"subnormal rises", RisesFromZero(std::vector<float>(300, kTiniest)), 0},
    };
    for (const Row& row : rows) {
        const auto size = static_cast<std::uint32_t>(row.pulse.size());
        std::vector<float> filtered, diff;
        EXPECT_EQ(PlainDetection(row.pulse, *ThreadRecord(), &filtered, &diff), row.expected)
            << row.name;
        ExpectPlainDetection(row.pulse, row.name);
        EXPECT_EQ(qel_superposition_detection(row.pulse.data(), size, ThreadRecord()), row.expected)
            << row.name;
    }
}

// The order-sensitive rises ending anywhere in a block of the pass.
TEST(SuperpositionPassEquivalence, TinyRisesAtTheEndInOrder) {
    UseIdentityKernel();
    for (std::uint32_t flat = 0; flat < 40; ++flat) {
        for (std::uint32_t tiny = 4; tiny <= 9; ++tiny) {
            ExpectPlainDetection(OrderSensitiveRises(flat, tiny, -49),
                                 std::to_string(flat) + " flat, " + std::to_string(tiny) + " tiny");
        }
        ExpectPlainDetection(HalfUnitRises(flat), std::to_string(flat) + " flat, half units");
    }
}

}  // namespace
