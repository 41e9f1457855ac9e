// The baseline removed and the LOW blocks marked in one pass (BranchFusingRemoveBaselineAndMark)
// against the two passes it stands for, DynamZeroRemove and then BranchFusingMarkBlocks: the
// same samples over the whole buffer, the same bin and the same mark words, bit for bit, for
// pulse lengths and stored counts around the baseline window, the blocks and the buffer's end,
// samples at the calibration bounds and the fusing limit after the subtraction, not-a-number,
// infinities and negative samples; nothing written outside the buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"

namespace {

constexpr int kBuffer = 4096;
constexpr int kGuard = 16;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kWindowLevel = 300.0f;  // the baseline of the patterns with an even window

// Pulse lengths: none, below, inside and just past the baseline window (5..19), around the
// blocks of 64 pairs (LOW samples 64b + 1 to 64b + 64), the vectors and the buffer's end.
const int kLengths[] = {-7,   0,    1,    2,    3,    4,    5,    6,    8,    9,   19,
                        20,   21,   63,   64,   65,   66,   127,  128,  129,  130, 1000,
                        1001, 4031, 4032, 4033, 4034, 4094, 4095, 4096, 4097, 9000};

// `stored` against the pulse length: the same (the usual record), around it, and unrelated.
struct sStoredOf {
    const char* name;
    int (*stored)(int delka, std::mt19937& rng);
};

const sStoredOf kStoredOf[] = {
    {"stored = delka", [](int d, std::mt19937&) { return d; }},
    {"stored = delka - 1", [](int d, std::mt19937&) { return d - 1; }},
    {"stored = delka + 1", [](int d, std::mt19937&) { return d + 1; }},
    {"stored = delka + 64", [](int d, std::mt19937&) { return d + 64; }},
    {"stored = delka - 65", [](int d, std::mt19937&) { return d - 65; }},
    {"stored 0", [](int, std::mt19937&) { return 0; }},
    {"stored 4096", [](int, std::mt19937&) { return kBuffer; }},
    {"stored at random", [](int, std::mt19937& rng) { return static_cast<int>(rng() % 4200); }},
};

// Samples that land exactly on the bounds once a baseline of kWindowLevel is removed (all of
// them exact in single precision), and special values.
float AtTheBoundsAfterRemoval(std::mt19937& rng) {
    static const float kValues[] = {kWindowLevel + 3400.0f,
                                    std::nextafter(kWindowLevel + 3400.0f, 0.0f),
                                    std::nextafter(kWindowLevel + 3400.0f, 5000.0f),
                                    kWindowLevel + 3800.0f,
                                    std::nextafter(kWindowLevel + 3800.0f, 0.0f),
                                    std::nextafter(kWindowLevel + 3800.0f, 5000.0f),
                                    kWindowLevel + 3600.0f,
                                    kWindowLevel,
                                    0.0f,
                                    -0.0f,
                                    -3500.0f,
                                    kNaN,
                                    -kNaN,
                                    kInf,
                                    -kInf};
    return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// The samples of a pattern, sample k of a buffer; the window 5..19 is part of it.
struct sPattern {
    const char* name;
    float (*sample)(std::mt19937& rng, int k);
};

bool InWindow(int k) {
    return k >= 5 && k < 20;
}

const sPattern kPatterns[] = {
    {"raw ADC codes",
     [](std::mt19937& rng, int k) {
         return static_cast<float>(InWindow(k) ? 250 + rng() % 100 : rng() % 4096);
     }},
    {"even window, samples at the bounds",
     [](std::mt19937& rng, int k) {
         return InWindow(k) ? kWindowLevel : AtTheBoundsAfterRemoval(rng);
     }},
    {"window of fractions, samples at the bounds",
     [](std::mt19937& rng, int k) {
         return InWindow(k) ? kWindowLevel + 0.1f * static_cast<float>(k)
                            : AtTheBoundsAfterRemoval(rng);
     }},
    {"negative samples and window",
     [](std::mt19937& rng, int) { return -static_cast<float>(rng() % 8000); }},
    {"not-a-number in the window",
     [](std::mt19937& rng, int k) {
         return k == 11 ? kNaN : static_cast<float>(3000 + rng() % 1200);
     }},
    {"infinity in the window",
     [](std::mt19937& rng, int k) { return k == 5 ? -kInf : static_cast<float>(rng() % 4096); }},
    {"any bits", [](std::mt19937& rng,
                    int) { return std::bit_cast<float>(static_cast<std::uint32_t>(rng())); }},
};

// A buffer with guard samples before and after it; `offset` moves it off its alignment.
struct sGuarded {
    alignas(64) float storage[kGuard + kBuffer + 1 + kGuard];
};

constexpr std::uint32_t kGuardBits = 0x7fc0dead;  // a not-a-number no operation makes

void Fill(sGuarded* g) {
    for (float& x : g->storage) {
        x = std::bit_cast<float>(kGuardBits);
    }
}

bool GuardsIntact(const sGuarded& g, int offset) {
    for (int k = 0; k < kGuard + offset; ++k) {
        if (std::bit_cast<std::uint32_t>(g.storage[k]) != kGuardBits) {
            return false;
        }
    }
    for (int k = kGuard + offset + kBuffer; k < kGuard + kBuffer + 1 + kGuard; ++k) {
        if (std::bit_cast<std::uint32_t>(g.storage[k]) != kGuardBits) {
            return false;
        }
    }
    return true;
}

// Both ways on copies of one buffer; a failure names the case.
void ExpectSameAsTwoPasses(const float* samples, int delka, int stored, int offset,
                           const std::string& what) {
    static sGuarded ref;
    static sGuarded got;
    Fill(&ref);
    Fill(&got);
    float* a = ref.storage + kGuard + offset;
    float* b = got.storage + kGuard + offset;
    std::memcpy(a, samples, sizeof(float) * kBuffer);
    std::memcpy(b, samples, sizeof(float) * kBuffer);
    std::uint64_t refUsable[kUsableBlockWords];
    std::uint64_t refSaturated[kUsableBlockWords];
    std::uint64_t usable[kUsableBlockWords];
    std::uint64_t saturated[kUsableBlockWords];
    for (int w = 0; w < kUsableBlockWords; ++w) {
        usable[w] = ~std::uint64_t{0};
        saturated[w] = 0x5555555555555555u;
    }
    const int refBin = DynamZeroRemove(a, delka);
    BranchFusingMarkBlocks(a, stored, refUsable, refSaturated);
    const int bin = BranchFusingRemoveBaselineAndMark(b, delka, stored, usable, saturated);
    ASSERT_EQ(refBin, bin) << what;
    for (int w = 0; w < kUsableBlockWords; ++w) {
        ASSERT_EQ(refUsable[w], usable[w]) << what << ", usable word " << w;
        ASSERT_EQ(refSaturated[w], saturated[w]) << what << ", saturated word " << w;
    }
    for (int k = 0; k < kBuffer; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[k]), std::bit_cast<std::uint32_t>(b[k]))
            << what << ", sample " << k;
    }
    ASSERT_TRUE(GuardsIntact(got, offset)) << what << ": written outside the buffer";
}

TEST(BranchFusingRemoveBaselineAndMarkEquivalence, PatternsAndLengths) {
    std::mt19937 rng(41);
    static float samples[kBuffer];
    for (const sPattern& pattern : kPatterns) {
        for (const int delka : kLengths) {
            for (const sStoredOf& storedOf : kStoredOf) {
                const int stored = storedOf.stored(delka, rng);
                // As read (0.0 from `stored` on) and with the samples past it left as they come.
                for (const bool zerosPast : {true, false}) {
                    for (int k = 0; k < kBuffer; ++k) {
                        const float x = pattern.sample(rng, k);
                        samples[k] = zerosPast && k >= stored ? 0.0f : x;
                    }
                    const int offset = static_cast<int>(rng() % 2);
                    ExpectSameAsTwoPasses(samples, delka, stored, offset,
                                          std::string(pattern.name) + ", delka " +
                                              std::to_string(delka) + ", " + storedOf.name + " (" +
                                              std::to_string(stored) + ")" +
                                              (zerosPast ? ", 0.0 past it" : "") + ", offset " +
                                              std::to_string(offset));
                }
            }
        }
    }
}

// Worked out by hand: a window of 100.0 (baseline 100.0, bin 100) and one sample raised, the
// others 100.0 (0.0 after the removal); LOW sample k is in block (k - 1) / 64.
TEST(BranchFusingRemoveBaselineAndMarkEquivalence, OneRaisedSample) {
    struct sRow {
        const char* name;
        int delka;
        int stored;
        int sample;
        float value;
        std::uint64_t usable;
        std::uint64_t saturated;
    };
    const sRow kRows[] = {
        {"3500 after removal in block 0", 1000, 1000, 30, 3600.0f, 1, 0},
        {"exactly 3400 after removal is not usable", 1000, 1000, 30, 3500.0f, 0, 0},
        {"exactly 3800 after removal is neither", 1000, 1000, 30, 3900.0f, 0, 0},
        {"3801 after removal is saturated", 1000, 1000, 30, 3901.0f, 0, 1},
        {"sample 64 is the last of block 0", 1000, 1000, 64, 4000.0f, 0, 1},
        {"sample 65 is the first of block 1", 1000, 1000, 65, 4000.0f, 0, 2},
        {"sample 0 pairs with nothing", 1000, 1000, 0, 4000.0f, 0, 0},
        {"the last pair's sample", 1000, 1000, 999, 3600.0f, std::uint64_t{1} << 15, 0},
        {"a sample past the last pair", 1000, 1000, 1000, 3600.0f, 0, 0},
        // Not subtracted past delka: 3901.0 stays above the limit there.
        {"past delka, within stored", 500, 1000, 700, 3901.0f, 0, std::uint64_t{1} << 10},
        {"the last sample of a full buffer", 4096, 4096, 4095, 3600.0f, std::uint64_t{1} << 63, 0},
    };
    static float samples[kBuffer];
    for (const sRow& row : kRows) {
        for (int k = 0; k < kBuffer; ++k) {
            samples[k] = k < row.stored ? 100.0f : 0.0f;
        }
        samples[row.sample] = row.value;
        std::uint64_t usable[kUsableBlockWords];
        std::uint64_t saturated[kUsableBlockWords];
        EXPECT_EQ(
            BranchFusingRemoveBaselineAndMark(samples, row.delka, row.stored, usable, saturated),
            100)
            << row.name;
        EXPECT_EQ(usable[0], row.usable) << row.name;
        EXPECT_EQ(saturated[0], row.saturated) << row.name;
        EXPECT_EQ(samples[row.sample], row.sample < row.delka ? row.value - 100.0f : row.value)
            << row.name;
    }
}

}  // namespace
