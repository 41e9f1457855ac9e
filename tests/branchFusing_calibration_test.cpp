// Gain-ratio calibration: gathering the initial ratio, forming it, tracking it.
//
// The calibration state belongs to the module for the whole run and nothing resets it, so
// every test here assumes a fresh process, as ctest runs each test case.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "branchFusing/branchFusing.h"

namespace {

using tBuffer = std::array<float, 4096>;

// One pulse as both branches record it. The buffers hold 4096 floats, the same size as kBuffer in
// the reference loops, so a sanitizer or neighbouring data would show an access past the end.
struct sPulse {
    tBuffer high{};
    tBuffer low{};
    // Length in samples, passed for both branches; it gives delka - 1 pairs, because pair i takes
    // HIGH[i] and LOW[i+1].
    int delka = 0;
};

// A pulse of `pairs` usable pairs, each LOW[i+1] / HIGH[i] = low / high.
void UsablePulse(sPulse* p, int pairs, float high, float low) {
    // Zero lies below the usable window, so what an earlier use of the same static pulse left
    // behind cannot add pairs.
    p->high.fill(0.0f);
    p->low.fill(0.0f);
    // One sample more than the pairs, since LOW is read one position later. The largest pairs
    // value that fits is 4095, which writes LOW[4095].
    p->delka = pairs + 1;
    for (int i = 0; i < pairs; ++i) {
        p->high[i] = high;
        p->low[i + 1] = low;
    }
}

// Feeds one pulse to the module's calibration and returns 0 while the pulse must be discarded, 1
// once a ratio exists. Successive calls build on each other through the module state, so their
// order within a test matters.
int Calibrate(const sPulse& p, float* ratio, tBranchFusingStat* stats) {
    return VypoctiPomerZesileniPredzesilovace(p.high.data(), p.delka, p.low.data(), p.delka, ratio,
                                              stats);
}

std::string MultConstLine(const tBranchFusingStat& stats) {
    char buffer[256];
    // The returned length is compared with strlen, so a truncated or miscounted line fails here
    // before its text is compared.
    const int n = BranchFusingPrintStatisticsMultConst(buffer, sizeof buffer, &stats);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
    return buffer;
}

TEST(VypoctiPomerZesileniPredzesilovace, RatioTenStreamDiscardsUntilThe1025thSample) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    UsablePulse(&p, 64, 350.0f, 3500.0f);  // 64 usable ratios of 10.0 per pulse

    // 16 pulses of 64 ratios give exactly 1024 gathered samples, the last count at which no ratio
    // exists yet.
    for (int k = 1; k <= 16; ++k) {
        // The sentinel -1 proves that a discarded pulse still writes 0 to the ratio.
        float ratio = -1.0f;
        EXPECT_EQ(Calibrate(p, &ratio, &stats), 0) << "pulse " << k;
        EXPECT_EQ(ratio, 0.0f) << "pulse " << k;
        EXPECT_EQ(stats.computingInitMultConst, 1) << "pulse " << k;
        EXPECT_EQ(stats.processedIntSamples, 64 * k) << "pulse " << k;
        EXPECT_EQ(stats.totalInitSampesToCompute, 1024) << "pulse " << k;
        EXPECT_EQ(stats.discardPulses, k) << "pulse " << k;
    }
    // Exactly 1024 gathered: still discarding, and the line says so.
    EXPECT_EQ(MultConstLine(stats),
              "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  1024 / 1024\n");
    EXPECT_EQ(stats.initMultConst, 0.0);

    float ratio = -1.0f;
    // The first usable sample of this 17th pulse forms the ratio, so this same pulse is already
    // accepted.
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    EXPECT_EQ(ratio, 10.0f);
    EXPECT_EQ(stats.computingInitMultConst, 0);
    EXPECT_EQ(stats.initMultConst, 10.0);
    EXPECT_EQ(stats.discardPulses, 16);
    // The forming sample is not counted as gathered, so the progress stays at 1024.
    EXPECT_EQ(stats.processedIntSamples, 1024);
    // The raw statistics take the usable ratios of all phases, gathering and forming included: 17
    // x 64 = 1088.
    EXPECT_EQ(stats.totalRAW.count, 17u * 64u);
    EXPECT_EQ(stats.actualRAW.count, 17u * 64u);
    // The 1025th sample forms the ratio; the other 63 of this pulse are tracked.
    EXPECT_EQ(stats.totalIIR.count, 63u);
    // Tracking with an equal ratio leaves it exactly in place: (10 + 1023 x 10) / 1024 = 10.
    EXPECT_EQ(stats.totalIIR.minimum, 10.0);
    EXPECT_EQ(stats.totalIIR.maximum, 10.0);
    EXPECT_EQ(MultConstLine(stats),
              "Prvni pomer zesileni zesilovace:  10.0000     Zahozeno pulzu:     16\n");

    // From now on every pulse is fused, usable samples or not.
    static sPulse empty;
    UsablePulse(&empty, 0, 0.0f, 0.0f);
    // 50 samples make 49 pairs, all with LOW at zero, so nothing is usable and the previous ratio
    // must be returned unchanged.
    empty.delka = 50;
    ratio = -1.0f;
    EXPECT_EQ(Calibrate(empty, &ratio, &stats), 1);
    EXPECT_EQ(ratio, 10.0f);
    EXPECT_EQ(stats.discardPulses, 16);
}

TEST(VypoctiPomerZesileniPredzesilovace, TrackingStepWithinTheFormingPulse) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    // 1024 pairs are gathered, the 1025th forms the ratio and the 1026th makes a single tracking
    // step.
    UsablePulse(&p, 1026, 350.0f, 3500.0f);
    p.high[1025] = 320.0f;  // the last pair has the ratio 3520 / 320 = 11
    p.low[1026] = 3520.0f;

    float ratio = 0.0f;
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    // (11 + 1023 * 10) / 1024: the pulse is fused with the ratio after its own samples.
    EXPECT_EQ(ratio, 10.0009765625f);
    // The initial ratio is kept as it was formed, while the returned one moves on with tracking.
    EXPECT_EQ(stats.initMultConst, 10.0);
    EXPECT_EQ(stats.discardPulses, 0);
    EXPECT_EQ(stats.totalIIR.count, 1u);
    EXPECT_EQ(stats.actualIIR.count, 1u);
    // The IIR statistics store the ratio after the step, 10 + 1/1024, not the raw 11 that caused
    // it.
    EXPECT_EQ(stats.totalIIR.sum, 10.0009765625);
    EXPECT_EQ(stats.totalRAW.maximum, 11.0);
}

TEST(VypoctiPomerZesileniPredzesilovace, TrackingStepInTheNextPulse) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    // The last pair is the forming one, so the pulse ends before any tracking step.
    UsablePulse(&p, 1025, 350.0f, 3500.0f);
    float ratio = 0.0f;
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    EXPECT_EQ(ratio, 10.0f);
    EXPECT_EQ(stats.totalIIR.count, 0u);

    // One pair with the ratio 11 in a pulse of two samples; it gives the same step as within a
    // single pulse, so a pulse boundary does not affect tracking.
    UsablePulse(&p, 1, 320.0f, 3520.0f);
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    EXPECT_EQ(ratio, 10.0009765625f);
}

TEST(VypoctiPomerZesileniPredzesilovace, GatheredRatiosAreSummedInDouble) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    // Ratios 2^24 (3584 / 7*2^-15), 1022 times 1.0 and 2.0, then the forming sample. In
    // double the sum is 16778240, mean 16385.0; a float sum would swallow every 1.0 and give
    // 16777218 / 1024 = 16384.001953125.
    UsablePulse(&p, 1025, 3500.0f, 3500.0f);
    p.high[0] = 7.0f / 32768.0f;
    p.low[1] = 3584.0f;
    // Pair 1023 is the last one gathered, 3500 / 1750 = 2. The forming pair after it has the ratio
    // 1.0, which does not enter the mean.
    p.high[1023] = 1750.0f;
    float ratio = 0.0f;
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    EXPECT_EQ(ratio, 16385.0f);
    EXPECT_EQ(stats.initMultConst, 16385.0);
}

TEST(VypoctiPomerZesileniPredzesilovace, BoundsOfTheUsableWindowAreExcluded) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    UsablePulse(&p, 6, 100.0f, 3500.0f);
    p.low[1] = 3400.0f;
    p.low[2] = 3800.0f;
    p.low[3] = 4095.0f;
    p.low[4] = 100.0f;
    // A not-a-number compares false with both bounds, so it must be skipped and never reach the
    // sum, which it would spoil for good.
    p.low[5] = std::numeric_limits<float>::quiet_NaN();
    p.low[6] = 3000.0f;
    float ratio = -1.0f;
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 0);
    EXPECT_EQ(ratio, 0.0f);
    EXPECT_EQ(stats.totalRAW.count, 0u);
    EXPECT_EQ(stats.processedIntSamples, 0);
    EXPECT_EQ(stats.discardPulses, 1);
    // The target of 1024 is filled in with the first gathered sample, so until then the line shows
    // zero for both numbers.
    EXPECT_EQ(MultConstLine(stats),
              "ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  0 / 0\n");

    // Floats between 2048 and 4096 are 2^-12 apart, about 0.00024, so these literals round to the
    // neighbours of 3400 and 3800.
    p.low[1] = 3400.0002f;  // the next floats inside the window
    p.low[2] = 3799.9998f;
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 0);
    EXPECT_EQ(stats.totalRAW.count, 2u);
    EXPECT_EQ(stats.processedIntSamples, 2);
    EXPECT_EQ(stats.totalInitSampesToCompute, 1024);
    EXPECT_EQ(stats.discardPulses, 2);
}

TEST(VypoctiPomerZesileniPredzesilovace, OnlyPairsOfThePulseAreUsed) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    UsablePulse(&p, 3, 350.0f, 3500.0f);
    // LOW[0] pairs with nothing, and position delka lies past the pulse.
    p.low[0] = 3500.0f;
    // Pair 3 would be usable, but with delka = 4 the pairs end at index 2; reading one too many
    // would raise the count to 4.
    p.high[3] = 350.0f;
    p.low[4] = 3500.0f;
    float ratio = 0.0f;
    Calibrate(p, &ratio, &stats);
    EXPECT_EQ(stats.totalRAW.count, 3u);
}

TEST(VypoctiPomerZesileniPredzesilovace, ShortPulsesAndHugeLengthsStayInside) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    UsablePulse(&p, 4095, 350.0f, 3500.0f);
    float ratio = 0.0f;
    // Lengths with no pair at all. For the smallest int, delka - 1 would overflow, so the length
    // has to be checked before the subtraction.
    const int lengths[] = {1, 0, -5, std::numeric_limits<int>::min()};
    for (int delka : lengths) {
        EXPECT_EQ(VypoctiPomerZesileniPredzesilovace(p.high.data(), delka, p.low.data(), delka,
                                                     &ratio, &stats),
                  0)
            << "length " << delka;
    }
    EXPECT_EQ(stats.totalRAW.count, 0u);
    // A pulse without any pair still counts as discarded while no ratio exists.
    EXPECT_EQ(stats.discardPulses, 4);

    // Beyond the buffer: the 4095 pairs that fit, nothing past the exactly-sized buffers.
    EXPECT_EQ(VypoctiPomerZesileniPredzesilovace(p.high.data(), 100000, p.low.data(), 100000,
                                                 &ratio, &stats),
              1);
    EXPECT_EQ(stats.totalRAW.count, 4095u);
    EXPECT_EQ(ratio, 10.0f);
}

TEST(VypoctiPomerZesileniPredzesilovace, UnequalLengthsAreReported) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    static sPulse p;
    UsablePulse(&p, 5, 350.0f, 3500.0f);
    float ratio = 0.0f;
    // Capture has to start before the call, or the message would go to the real stderr.
    testing::internal::CaptureStderr();
    // HIGH of 6 samples gives 5 pairs, whereas the LOW length of 3 would give 2, so the count
    // tells which length was used.
    VypoctiPomerZesileniPredzesilovace(p.high.data(), 6, p.low.data(), 3, &ratio, &stats);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Pomer zesileni - neshoduji se delky impulzu.\n");
    EXPECT_EQ(stats.totalRAW.count, 5u);  // the HIGH length rules
}

TEST(BranchFusingClearStatistics, FullClear) {
    tBranchFusingStat stats;
    // A nonzero fill makes a field that the clear leaves out visible, which zeroed memory would
    // hide.
    std::memset(&stats, 0x5a, sizeof stats);
    BranchFusingClearStatistics(&stats, 0, 7.5f);
    const tStatItem* items[] = {&stats.actualRAW, &stats.totalRAW, &stats.actualIIR,
                                &stats.totalIIR};
    for (const tStatItem* item : items) {
        EXPECT_EQ(item->count, 0u);
        EXPECT_EQ(item->sum, 0.0);
        EXPECT_EQ(item->sumPow2, 0.0);
        // With infinite starting bounds the first stored value becomes both minimum and maximum.
        EXPECT_EQ(item->minimum, std::numeric_limits<double>::infinity());
        EXPECT_EQ(item->maximum, -std::numeric_limits<double>::infinity());
    }
    EXPECT_EQ(stats.computingInitMultConst, 1);
    EXPECT_EQ(stats.processedIntSamples, 0);
    EXPECT_EQ(stats.totalInitSampesToCompute, 0);
    EXPECT_EQ(stats.initMultConst, 0.0);
    EXPECT_EQ(stats.discardPulses, 0);
    EXPECT_EQ(stats.paramKonstantaNasobeni, 7.5f);
}

TEST(BranchFusingClearStatistics, IntervalClearKeepsTotalsAndCalibration) {
    tBranchFusingStat stats;
    BranchFusingClearStatistics(&stats, 0, 5.0f);
    static sPulse p;
    // 1024 gathered, one forming and 75 tracked, so the totals of both kinds are nonzero before
    // the clear.
    UsablePulse(&p, 1100, 350.0f, 3500.0f);
    float ratio = 0.0f;
    ASSERT_EQ(Calibrate(p, &ratio, &stats), 1);
    UsablePulse(&p, 10, 350.0f, 3500.0f);
    Calibrate(p, &ratio, &stats);
    const tBranchFusingStat before = stats;

    // The flag 1 clears the interval items alone; the 0.0 passed here must not replace the stored
    // parameter 5.0.
    BranchFusingClearStatistics(&stats, 1, 0.0f);

    EXPECT_EQ(stats.actualRAW.count, 0u);
    EXPECT_EQ(stats.actualIIR.count, 0u);
    EXPECT_EQ(stats.actualRAW.minimum, std::numeric_limits<double>::infinity());
    EXPECT_EQ(stats.totalRAW.count, before.totalRAW.count);
    EXPECT_EQ(stats.totalRAW.sum, before.totalRAW.sum);
    EXPECT_EQ(stats.totalIIR.count, before.totalIIR.count);
    EXPECT_EQ(stats.totalIIR.sum, before.totalIIR.sum);
    EXPECT_EQ(stats.computingInitMultConst, before.computingInitMultConst);
    EXPECT_EQ(stats.processedIntSamples, before.processedIntSamples);
    EXPECT_EQ(stats.totalInitSampesToCompute, before.totalInitSampesToCompute);
    EXPECT_EQ(stats.initMultConst, before.initMultConst);
    EXPECT_EQ(stats.discardPulses, before.discardPulses);
    EXPECT_EQ(stats.paramKonstantaNasobeni, 5.0f);

    // The calibration itself is untouched by any clear: it keeps tracking.
    BranchFusingClearStatistics(&stats, 0, 0.0f);
    // The ratio lives in the module and not in the record, so the 10 pairs are tracked at once,
    // without gathering another 1024.
    EXPECT_EQ(Calibrate(p, &ratio, &stats), 1);
    EXPECT_EQ(stats.totalIIR.count, 10u);
    EXPECT_EQ(stats.discardPulses, 0);
}

}  // namespace
