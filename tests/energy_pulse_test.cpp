// Amplitude, integration window and saturation of single pulses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "energy/energy.h"

namespace {

// A NaN compares unequal even to itself, so results that may be NaN are checked through SameFloat
// and not with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// n samples between two inaccessible pages: flush against the page after them (a read past
// the end faults) or against the page before them (a read before index 0 faults).
class GuardedSamples {
public:
    // A length of zero or less still gets one accessible page, so data() is a valid pointer with
    // nothing to read. With 4096-byte pages, 1000 samples take 4000 bytes: (4000 + 4095) / 4096 +
    // 1 gives 2 data pages, and the guards make it 4.
    GuardedSamples(int n, bool againstEnd) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(float);
        const std::size_t dataPages = (bytes + page_ - 1) / page_ + 1;
        size_ = (dataPages + 2) * page_;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<char*>(p);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + size_ - page_, page_, PROT_NONE);
        char* first = base_ + page_;
        char* end = base_ + size_ - page_;
        // The end is page-aligned and bytes is a multiple of sizeof(float), so the pointer stays
        // aligned for float in both placements.
        data_ = reinterpret_cast<float*>(againstEnd ? end - bytes : first);
    }
    ~GuardedSamples() { munmap(base_, size_); }
    // A copy would unmap the same range a second time in its destructor.
    GuardedSamples(const GuardedSamples&) = delete;
    GuardedSamples& operator=(const GuardedSamples&) = delete;
    float* data() { return data_; }

private:
    std::size_t page_ = 0;
    // Counts the two guard pages as well, because munmap needs the whole range; base_ likewise
    // points at the leading guard, not at the samples.
    std::size_t size_ = 0;
    char* base_ = nullptr;
    float* data_ = nullptr;
};

// Takes any NaN as equal to any other, whatever its sign or payload. Infinities match by ==, and
// so do 0.0 and -0.0.
bool SameFloat(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The tests expect exact counts in both the actual and the total half, so both must start from
// zero for each case.
tStatEnergy ClearedStats() {
    tStatEnergy stats;
    EnergyClearStatistics(&stats, 0);
    return stats;
}

// ---------------------------------------------------------------------------------------------
// MaximumImpulsu

struct MaximumRow {
    const char* name;
    std::vector<float> samples;
    // May be smaller than the number of samples but not larger, since the test copies this many
    // out of the vector.
    int delka;
    float expectedMax;
    int expectedPos;
};

// The search starts from 0.0 at position 0 and moves only to a strictly greater sample. In {1, 5,
// 5, 2} the 5 at index 1 is taken and the equal one at index 2 is not; with no sample above zero
// the start values come back.
const MaximumRow kMaximumRows[] = {
    {"FirstOfEqualMaximaWins", {1.0f, 5.0f, 5.0f, 2.0f}, 4, 5.0f, 1},
    {"AllNegativeGivesZeroAtZero", {-1.0f, -5.0f, -0.5f}, 3, 0.0f, 0},
    {"AllZeroGivesZeroAtZero", {0.0f, 0.0f}, 2, 0.0f, 0},
    {"LastSampleIsMaximum", {1.0f, 2.0f, 3.0f}, 3, 3.0f, 2},
    {"OnlyFirstDelkaSamplesCount", {1.0f, 2.0f, 9.0f}, 2, 2.0f, 1},
    {"NotANumberNeverWins", {kNaN, 2.0f, kNaN}, 3, 2.0f, 1},
    {"SingleSample", {3.5f}, 1, 3.5f, 0},
    {"LengthZero", {}, 0, 0.0f, 0},
    {"NegativeLength", {}, -7, 0.0f, 0},
};

TEST(MaximumImpulsu, Table) {
    for (const MaximumRow& row : kMaximumRows) {
        for (const bool againstEnd : {true, false}) {
            SCOPED_TRACE(row.name);
            const int n = row.delka > 0 ? row.delka : 0;
            // Only the counted samples go into the buffer. In OnlyFirstDelkaSamplesCount the 9.0
            // is left out, and a read of index 2 faults when the data lies against the end.
            GuardedSamples buffer(n, againstEnd);
            for (int i = 0; i < n; ++i) {
                buffer.data()[i] = row.samples[static_cast<std::size_t>(i)];
            }
            // A value no row expects, so a call that leaves the position unwritten fails, also for
            // empty input.
            int pos = 77;
            const float got = MaximumImpulsu(buffer.data(), &pos, row.delka);
            EXPECT_EQ(got, row.expectedMax);
            EXPECT_EQ(pos, row.expectedPos);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// EnergyFromIntegral: window, flag and counters

struct WindowRow {
    // The full window runs from poziceMax - 35 up to, not including, poziceMax + 650, which is 685
    // samples. A start below 0 is cut to 0 and an end beyond delka - 1 is cut to delka - 1; each
    // cut sets the flag and has its own counter.
    const char* name;
    int delka;
    int poziceMax;
    int first;  // first summed index
    int stop;   // one past the last summed index (first == stop: nothing summed)
    float expectedIntegral;
    int expectedFlag;
    std::uint64_t expectedAtBegining;
    std::uint64_t expectedAtEnding;
};

// The integral is the sum divided by 25: 685 ones give 27.4, and 684 give 27.36. For length 300
// and maximum 100 the window is 65 to 299, so 234 / 25 = 9.36. Length 751 just holds the end at
// 750, while 750 cuts it to 749. The INT_MAX and INT_MIN rows need window bounds computed without
// int overflow.
const WindowRow kWindowRows[] = {
    {"MaxAt35FullWindow", 1000, 35, 0, 685, 27.4f, 0, 0, 0},
    {"MaxAt34CutAtStart", 1000, 34, 0, 684, 27.36f, 1, 1, 0},
    {"MaxAt100Length751FullWindow", 751, 100, 65, 750, 27.4f, 0, 0, 0},
    {"MaxAt100Length750CutAtEnd", 750, 100, 65, 749, 27.36f, 1, 0, 1},
    {"CutAtEndBeforeLastSample", 300, 100, 65, 299, 9.36f, 1, 0, 1},
    {"CutAtBothEnds", 300, 10, 0, 299, 11.96f, 1, 1, 1},
    {"LengthOne", 1, 0, 0, 0, 0.0f, 1, 1, 1},
    {"LengthZero", 0, 0, 0, 0, 0.0f, 1, 1, 1},
    {"NegativeLength", -5, 0, 0, 0, 0.0f, 1, 1, 1},
    {"PositionAtIntMax", 1000, INT_MAX, 0, 0, 0.0f, 1, 0, 1},
    {"PositionAtIntMin", 1000, INT_MIN, 0, 0, 0.0f, 1, 1, 0},
};

TEST(EnergyFromIntegral, WindowTable) {
    for (const WindowRow& row : kWindowRows) {
        for (const bool againstEnd : {true, false}) {
            SCOPED_TRACE(row.name);
            const int n = row.delka > 0 ? row.delka : 0;
            GuardedSamples buffer(n, againstEnd);
            // 1.0 inside the expected window and 1000.0 elsewhere: a shifted or widened window
            // changes the result.
            for (int i = 0; i < n; ++i) {
                // One extra sample from outside would add 1000 / 25 = 40 to the result.
                buffer.data()[i] = (i >= row.first && i < row.stop) ? 1.0f : 1000.0f;
            }
            tStatEnergy stats = ClearedStats();
            int flag = 42;
            const float got =
                EnergyFromIntegral(buffer.data(), row.delka, row.poziceMax, &stats, &flag);
            EXPECT_EQ(got, row.expectedIntegral);
            EXPECT_EQ(flag, row.expectedFlag);
            for (const tStatEnergyItem* item : {&stats.actual, &stats.total}) {
                EXPECT_EQ(item->numToShortPulsesAtBegining, row.expectedAtBegining);
                EXPECT_EQ(item->numToShortPulsesAtEnding, row.expectedAtEnding);
                EXPECT_EQ(item->countPulses, 1u);
                // The length is recorded as passed, even when it is zero or negative, and such a
                // pulse is still counted.
                EXPECT_EQ(item->minPulseLength, row.delka);
                EXPECT_EQ(item->numSaturatedIntegrals, 0u);
            }
        }
    }
}

// The first call has its window cut at the start (10 < 35), the second fits whole. The flag must
// fall back to 0, so it describes the latest call and does not accumulate.
TEST(EnergyFromIntegral, FlagIsRewrittenOnEveryCall) {
    std::vector<float> samples(1000, 1.0f);
    tStatEnergy stats = ClearedStats();
    int flag = 0;
    EnergyFromIntegral(samples.data(), 1000, 10, &stats, &flag);
    EXPECT_EQ(flag, 1);
    EnergyFromIntegral(samples.data(), 1000, 100, &stats, &flag);
    EXPECT_EQ(flag, 0);
}

TEST(EnergyFromIntegral, SumsAscendingInSinglePrecision) {
    // 2^24 first, then ones: in float each 1.0 is lost to rounding; a double accumulator or
    // another order would keep them.
    std::vector<float> samples(1000, 1.0f);
    // Floats above 2^24 are 2 apart, so 2^24 + 1 is a tie that rounds back to 2^24. Maximum
    // position 35 makes the window start at index 0, with this sample first; keeping the 684 ones
    // would give about 671116.
    samples[0] = 16777216.0f;
    tStatEnergy stats = ClearedStats();
    int flag = 0;
    const float got = EnergyFromIntegral(samples.data(), 1000, 35, &stats, &flag);
    EXPECT_EQ(got, 671088.625f);  // 16777216 / 25, rounded to float
}

TEST(EnergyFromIntegral, LengthStatisticsInBothHalves) {
    std::vector<float> samples(1200, 0.0f);
    tStatEnergy stats = ClearedStats();
    int flag = 0;
    // The longer pulse goes first, so the second call has to lower the minimum. The squares add up
    // to 1440000 + 1000000 = 2440000.
    EnergyFromIntegral(samples.data(), 1200, 100, &stats, &flag);
    EnergyFromIntegral(samples.data(), 1000, 100, &stats, &flag);
    for (const tStatEnergyItem* item : {&stats.actual, &stats.total}) {
        EXPECT_EQ(item->minPulseLength, 1000);
        EXPECT_EQ(item->sumPulseLength, 2200u);
        EXPECT_EQ(item->sumPulseLengthPow2, 2440000u);
        EXPECT_EQ(item->countPulses, 2u);
    }
}

// 100000 squared is 10^10, more than 32 bits can hold, so the length must be widened before it is
// multiplied.
TEST(EnergyFromIntegral, LongLengthSquaresWithoutOverflow) {
    // The window reads only up to index 749, so a short buffer stands for a long pulse.
    std::vector<float> samples(1000, 0.0f);
    tStatEnergy stats = ClearedStats();
    int flag = 0;
    EnergyFromIntegral(samples.data(), 100000, 100, &stats, &flag);
    EXPECT_EQ(stats.total.sumPulseLengthPow2, 10000000000u);
    EXPECT_EQ(stats.actual.sumPulseLength, 100000u);
    EXPECT_EQ(flag, 0);
}

// ---------------------------------------------------------------------------------------------
// SaturateEnergy

struct SaturationRow {
    const char* name;
    float amplitude;
    float integral;
    float amplitudeAfter;
    float integralAfter;
    std::uint64_t counter;
};

// The amplitude is tested first: 3600 sets both values to 4050 and leaves the counter alone.
// Otherwise an integral above 3950 becomes 4000 and is counted. Both tests are strict, so 3500 and
// 3950 stay, while 3950.0005, about two float steps higher, does not. A NaN fails either
// comparison and is kept unless the other value's rule overwrites it.
const SaturationRow kSaturationRows[] = {
    {"AmplitudeSaturatesBoth", 3600.0f, 3000.0f, 4050.0f, 4050.0f, 0},
    {"IntegralAloneSaturated", 3000.0f, 4100.0f, 3000.0f, 4000.0f, 1},
    {"ExactLimitsUnchanged", 3500.0f, 3950.0f, 3500.0f, 3950.0f, 0},
    {"BothAboveAmplitudeWins", 3600.0f, 4100.0f, 4050.0f, 4050.0f, 0},
    {"BelowLimitsUnchanged", 12.5f, 40.25f, 12.5f, 40.25f, 0},
    {"JustAboveIntegralLimit", 3500.0f, 3950.0005f, 3500.0f, 4000.0f, 1},
    {"NaNAmplitudeNotSaturated", kNaN, 4100.0f, kNaN, 4000.0f, 1},
    {"NaNIntegralNotSaturated", 3000.0f, kNaN, 3000.0f, kNaN, 0},
    {"NaNIntegralWithHighAmplitude", 3600.0f, kNaN, 4050.0f, 4050.0f, 0},
    {"BothNaN", kNaN, kNaN, kNaN, kNaN, 0},
    {"InfiniteAmplitude", kInf, -kInf, 4050.0f, 4050.0f, 0},
    {"InfiniteIntegral", -kInf, kInf, -kInf, 4000.0f, 1},
};

TEST(SaturateEnergy, Table) {
    for (const SaturationRow& row : kSaturationRows) {
        SCOPED_TRACE(row.name);
        tStatEnergy stats = ClearedStats();
        float amplitude = row.amplitude;
        float integral = row.integral;
        SaturateEnergy(&amplitude, &integral, &stats);
        EXPECT_TRUE(SameFloat(amplitude, row.amplitudeAfter)) << amplitude;
        EXPECT_TRUE(SameFloat(integral, row.integralAfter)) << integral;
        EXPECT_EQ(stats.actual.numSaturatedIntegrals, row.counter);
        EXPECT_EQ(stats.total.numSaturatedIntegrals, row.counter);
        // Saturating does not count a pulse; EnergyFromIntegral does that, so using both on one
        // pulse counts it once.
        EXPECT_EQ(stats.total.countPulses, 0u);
    }
}

}  // namespace
