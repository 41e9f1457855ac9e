// The two discrimination methods: tail bounds, scales and degenerate pulses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "function/discrimination.h"

namespace {

// Runs both discrimination methods on a table of small pulses with known results. Each method
// divides the sum of the tail by the sum of the whole pulse and scales the ratio:
// Metoda_integraceDyn starts the tail at max + 32 and scales by 8192, Metoda_WBO starts it at max
// + param and scales by 4096. A negative ratio becomes 0, and an empty pulse gives a not-a-number.
// The samples lie directly before an inaccessible page, so a read past their end stops the test at
// once.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// n samples ending flush against an inaccessible page: a read past delka faults. With n = 0
// any read at all faults.
class GuardedSamples {
public:
    explicit GuardedSamples(const std::vector<float>& samples) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = samples.size() * sizeof(float);
        // Whole pages for the samples, one spare page and the guard page. With 4096-byte pages,
        // 100 samples take 400 bytes: 2 pages plus the guard make 12288, and the data starts at
        // 8192 - 400 = 7792. The spare page leaves a mapped page before the guard even for an
        // empty pulse.
        size_ = ((bytes + page_ - 1) / page_ + 1) * page_ + page_;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<char*>(p);
        mprotect(base_ + size_ - page_, page_, PROT_NONE);
        // The guard starts on a page boundary and bytes is a multiple of sizeof(float), so the
        // pointer is aligned for float.
        data_ = reinterpret_cast<float*>(base_ + size_ - page_ - bytes);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            data_[i] = samples[i];
        }
    }
    ~GuardedSamples() { munmap(base_, size_); }
    // The object owns its mapping; a copy would unmap the same pages a second time.
    GuardedSamples(const GuardedSamples&) = delete;
    GuardedSamples& operator=(const GuardedSamples&) = delete;
    const float* data() const { return data_; }

private:
    std::size_t page_ = 0;
    std::size_t size_ = 0;
    char* base_ = nullptr;
    float* data_ = nullptr;
};

enum class Method { IntegraceDyn, Wbo };

struct MethodRow {
    const char* name;
    Method method;
    // Can be shorter than delka suggests: the rows with zero or negative length have no samples.
    std::vector<float> samples;
    int max;
    int delka;
    int param;  // WBO only
    float expected;
};

std::vector<float> Ones(int n) {
    return std::vector<float>(static_cast<std::size_t>(n), 1.0f);
}

std::vector<float> NegativeHeadPositiveTail() {
    // Indices 0..41 at -5, 42..99 at +1: the tail sums to 58, the pulse to -152.
    std::vector<float> s(100, 1.0f);
    for (int i = 0; i < 42; ++i) {
        s[static_cast<std::size_t>(i)] = -5.0f;
    }
    return s;
}

std::vector<float> HugeFirstSample(int n) {
    // In float every 1.0 after 2^24 is lost from the whole-pulse sum, but not from the tail.
    std::vector<float> s = Ones(n);
    // 2^24 + 1 has no float of its own and rounds back to 2^24, so each following 1.0 vanishes
    // from the running sum.
    s[0] = 16777216.0f;
    return s;
}

// The expected values are exact floats. The INT_MAX rows need a tail start computed in more than
// 32 bits, since max + 32 would overflow an int. A zero sum divides to plus or minus infinity: the
// positive one is returned, the negative one becomes 0. In the whole-pulse rows both sums add the
// same samples, so the ratio is exactly 1 and the result 4096.
const MethodRow kRows[] = {
    // 58 of 100 samples in the tail: 8192 * 0.58f.
    {"IntegraceDynOnes", Method::IntegraceDyn, Ones(100), 10, 100, 0, 4751.35986328125f},
    // 90 of 100: 4096 * 0.9f.
    {"WboParam0Ones", Method::Wbo, Ones(100), 10, 100, 0, 3686.39990234375f},
    // Same tail as the first method, half its scale.
    {"WboParam32Ones", Method::Wbo, Ones(100), 10, 100, 32, 2375.679931640625f},
    // Tail from max + 32 = 99: one sample, 8192 * 0.01f.
    {"IntegraceDynOneTailSample", Method::IntegraceDyn, Ones(100), 67, 100, 0, 81.91999816894531f},
    {"IntegraceDynEmptyTailAtDelkaMinus32", Method::IntegraceDyn, Ones(100), 68, 100, 0, 0.0f},
    {"IntegraceDynEmptyTailMaxAtEnd", Method::IntegraceDyn, Ones(100), 99, 100, 0, 0.0f},
    {"IntegraceDynMaxAtIntMax", Method::IntegraceDyn, Ones(100), INT_MAX, 100, 0, 0.0f},
    {"IntegraceDynAllTail", Method::IntegraceDyn, Ones(100), -40, 100, 0, 8192.0f},
    {"WboEmptyTailAtDelka", Method::Wbo, Ones(100), 90, 100, 10, 0.0f},
    {"WboEmptyTailOffsetsAtIntMax", Method::Wbo, Ones(100), INT_MAX, 100, INT_MAX, 0.0f},
    {"WboLastSampleOnly", Method::Wbo, Ones(100), 90, 100, 9, 40.959999084472656f},
    {"WboWholePulseAtZero", Method::Wbo, Ones(100), 10, 100, -10, 4096.0f},
    {"WboWholePulseNegativeOffset", Method::Wbo, {0.3f, 1.7f, 0.1f}, 1, 3, INT_MIN, 4096.0f},
    {"WboWholePulseUnevenSamples", Method::Wbo, {0.1f, 0.7f, 1.3f, 0.2f}, 0, 4, 0, 4096.0f},
    {"IntegraceDynNegativeSumPositiveTail", Method::IntegraceDyn, NegativeHeadPositiveTail(), 10,
     100, 0, 0.0f},
    {"WboNegativeSumPositiveTail", Method::Wbo, NegativeHeadPositiveTail(), 10, 100, 32, 0.0f},
    // Head -1, tail 3: ratio 1.5, above the scale.
    {"WboRatioAboveOne", Method::Wbo, {-1.0f, 3.0f}, 1, 2, 0, 6144.0f},
    {"WboZeroSumPositiveTail", Method::Wbo, {-1.0f, 1.0f}, 1, 2, 0, kInf},
    {"WboZeroSumNegativeTail", Method::Wbo, {1.0f, -1.0f}, 1, 2, 0, 0.0f},
    {"IntegraceDynLengthZero", Method::IntegraceDyn, {}, 0, 0, 0, kNaN},
    {"WboLengthZero", Method::Wbo, {}, 0, 0, 0, kNaN},
    {"IntegraceDynNegativeLength", Method::IntegraceDyn, {}, 0, -3, 0, kNaN},
    {"WboAllZeroPulse", Method::Wbo, std::vector<float>(50, 0.0f), 5, 50, 0, kNaN},
    // Tail 100 over a float whole-pulse sum of exactly 2^24: 100 / 2^24 * 4096.
    {"WboSumsInSinglePrecision", Method::Wbo, HugeFirstSample(101), 1, 101, 0, 0.0244140625f},
};

TEST(DiscriminationMethods, Table) {
    for (const MethodRow& row : kRows) {
        SCOPED_TRACE(row.name);
        const GuardedSamples buffer(row.samples);
        const float got = row.method == Method::IntegraceDyn
                              ? Metoda_integraceDyn(buffer.data(), row.max, row.delka)
                              : Metoda_WBO(buffer.data(), row.max, row.delka, row.param);
        // A not-a-number compares unequal even to itself, so it needs its own check.
        if (std::isnan(row.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(got, row.expected);
        }
    }
}

TEST(DiscriminationMethods, WboWithOffset32IsHalfOfIntegraceDyn) {
    std::vector<float> samples(700);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 1000.0f * std::exp(-static_cast<float>(i) / 120.0f) + 0.37f;
    }
    const float dyn = Metoda_integraceDyn(samples.data(), 3, 700);
    const float wbo = Metoda_WBO(samples.data(), 3, 700, 32);
    // Without this, two zero results would satisfy the equality below.
    EXPECT_GT(wbo, 0.0f);
    // Exact equality is justified because doubling a float changes just its exponent. Both tails
    // start at 3 + 32 = 35.
    EXPECT_EQ(wbo + wbo, dyn);
}

}  // namespace
