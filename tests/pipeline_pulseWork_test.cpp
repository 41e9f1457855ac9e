// The analysis of two pulses at once against AnalysePulse of each: the same fused, smoothed
// samples and the same result, field by field, for both discrimination methods and an unknown
// one, with and without pile-up detection, for pulses of equal and different lengths and for
// lengths outside the combined pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "energy_stats_expect.h"
#include "params/params.h"
#include "pipeline/pulseWork.h"
#include "superpositions/superpositions.h"

namespace {

// A branch pair as the conditioning leaves it: a baseline near 0, a peak and a decay; the LOW
// branch a fraction of the HIGH one.
void MakeBranches(std::mt19937& rng, int delka, std::vector<float>* ch1, std::vector<float>* ch2) {
    // Both branches get the full kPulseWorkSamples zeros whatever the pulse length, so samples
    // past the end hold a defined value. The loop below writes indexes 0 to delka - 1 without a
    // check, so delka must not exceed kPulseWorkSamples.
    ch1->assign(kPulseWorkSamples, 0.0f);
    ch2->assign(kPulseWorkSamples, 0.0f);
    std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
    // The modulo keeps the peak within 0 to delka - 1; an empty pulse takes the other branch,
    // because a modulo by zero is undefined.
    const int peak = delka > 0 ? static_cast<int>(rng() % static_cast<unsigned>(delka)) : 0;
    const float height = std::uniform_real_distribution<float>(10.0f, 4000.0f)(rng);
    for (int i = 0; i < delka; ++i) {
        // A step up to the full height at the peak, then a hyperbolic decay: a height of 1000 has
        // fallen to 1000 / (1 + 1) = 500 a hundred samples later.
        const float v = i < peak ? 0.0f : height / (1.0f + 0.01f * static_cast<float>(i - peak));
        (*ch1)[static_cast<std::size_t>(i)] = v + noise(rng);
        (*ch2)[static_cast<std::size_t>(i)] = 0.1f * v + noise(rng);
    }
}

// Comparing bit patterns is stricter than == for 0.0 against -0.0, which differ here, and it lets
// two NaNs with the same bits count as equal.
std::uint32_t Bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// A failed ASSERT returns from this helper only, so the caller goes on to the next pulse and
// trial; the text in at tells which one failed.
void ExpectSameResult(const tAnalysisResult& alone, const tAnalysisResult& two,
                      const std::string& at) {
    ASSERT_EQ(alone.delkaSlouceny, two.delkaSlouceny) << at;
    // The whole buffer is compared, not just the fused length. Both buffers start as zeros, so a
    // sample that only one of the two calls wrote past the pulse's end shows up too.
    for (int i = 0; i < kPulseWorkSamples; ++i) {
        ASSERT_EQ(Bits(alone.CHslouceny[i]), Bits(two.CHslouceny[i])) << at << ", sample " << i;
    }
    ASSERT_EQ(Bits(alone.energyAmplitude), Bits(two.energyAmplitude)) << at;
    ASSERT_EQ(Bits(alone.energyIntegral), Bits(two.energyIntegral)) << at;
    ASSERT_EQ(alone.prilisKratkyPulzProIntegraci, two.prilisKratkyPulzProIntegraci) << at;
    ASSERT_EQ(Bits(alone.parametr), Bits(two.parametr)) << at;
    ASSERT_EQ(alone.unknownMethod, two.unknownMethod) << at;
    ASSERT_EQ(alone.superponovanyPulz, two.superponovanyPulz) << at;
    ASSERT_EQ(alone.parametrSuperpozice, two.parametrSuperpozice) << at;
    ExpectSameEnergyStats(alone.energyStats, two.energyStats, at);
}

const struct {
    const char* name;
    int metoda;
    int threshold0;
    int thresholdMax;
} kSettings[] = {
    {"integral method", 1, 0, 0},
    {"WBO method", 2, 0, 0},
    {"unknown method", 3, 0, 0},
    {"integral method with pile-up", 1, 500, 2500},
    {"WBO method with pile-up", 2, 500, 2500},
};

// The shorter pulse stands second in {700, 64} and first in {63, 999}, so a mix-up of the two
// sides shows in either order; {999, 0} pairs a pulse with an empty one.
const struct {
    int a;
    int b;
} kLengthPairs[] = {{999, 999}, {999, 1000}, {700, 64}, {63, 999}, {999, 0}, {4095, 128}};

TEST(AnalysisOfTwo, SameAsEachAlone) {
    // Initialised once, before any analysis; the ASSERT ends the test here if it does not report
    // 1.
    ASSERT_EQ(qel_superposition_init(), 1);
    // A fixed seed repeats the same pulses from run to run with the same standard library. The
    // generator is not reseeded inside the loops, so the four trials of a length pair get
    // different pulses.
    std::mt19937 rng(31);
    for (const auto& setting : kSettings) {
        ParamsStruct params;
        // Defaults are set anew for each setting, so nothing carries over from the row before.
        SetDefaultParamsValue(&params);
        params.METODA = setting.metoda;
        params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_0 = setting.threshold0;
        params.SUPERPOSITION_THRESHOLD_BOD_ENERGIE_MAX = setting.thresholdMax;
        for (const auto& lengths : kLengthPairs) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<float> a1;
                std::vector<float> a2;
                std::vector<float> b1;
                std::vector<float> b2;
                MakeBranches(rng, lengths.a, &a1, &a2);
                MakeBranches(rng, lengths.b, &b1, &b2);
                // The inputs point into the vectors, which must outlive both analyses. The same
                // two inputs go to the separate and the combined calls, and their last values
                // differ (9.5 and 10.25), which can show one pulse's value being used for the
                // other.
                const tAnalysisInput inA{a1.data(), a2.data(), lengths.a, 9.5f};
                const tAnalysisInput inB{b1.data(), b2.data(), lengths.b, 10.25f};

                // A result holds only a pointer to its sample buffer, so the caller supplies one
                // for each result; four separate buffers keep the two ways from overwriting each
                // other's samples.
                std::vector<float> fusedA(kPulseWorkSamples, 0.0f);
                std::vector<float> fusedB(kPulseWorkSamples, 0.0f);
                tAnalysisResult aloneA;
                tAnalysisResult aloneB;
                aloneA.CHslouceny = fusedA.data();
                aloneB.CHslouceny = fusedB.data();
                AnalysePulse(&params, &inA, &aloneA);
                AnalysePulse(&params, &inB, &aloneB);

                std::vector<float> pairA(kPulseWorkSamples, 0.0f);
                std::vector<float> pairB(kPulseWorkSamples, 0.0f);
                tAnalysisResult twoA;
                tAnalysisResult twoB;
                twoA.CHslouceny = pairA.data();
                twoB.CHslouceny = pairB.data();
                AnalysePulseTwo(&params, &inA, &inB, &twoA, &twoB);

                const std::string at = std::string(setting.name) + ", lengths " +
                                       std::to_string(lengths.a) + " and " +
                                       std::to_string(lengths.b);
                ExpectSameResult(aloneA, twoA, at + ", first");
                ExpectSameResult(aloneB, twoB, at + ", second");
            }
        }
    }
}

}  // namespace
