// The block marks of the LOW branch (usable for the calibration, above the fusing limit) against
// plain per-sample loops, and fusing that reads the HIGH branch only in the blocks marked
// saturated against the single fusing loop: the same marks and the same fused samples, bit for
// bit, for lengths around the blocks, saturation at the block edges and on the last pair,
// not-a-number, infinities and the limit itself.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "branchFusing/branchFusing.h"

namespace {

constexpr int kBuffer = 4096;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const int kLengths[] = {-5,   0,    1,    2,    3,    17,   63,   64,   65,   66,
                        127,  128,  129,  130,  191,  192,  193,  999,  1000, 1001,
                        4030, 4031, 4032, 4033, 4034, 4094, 4095, 4096, 4097, 9000};

int ReferencePocetPar(int delka1) {
    if (delka1 <= 1) {
        return 0;
    }
    return (delka1 < kBuffer ? delka1 : kBuffer) - 1;
}

// Bit (k - 1) / 64 for every LOW sample k from 1 to the last pair's within `stored` that is
// usable (strictly between 3400.0 and 3800.0), and for every one above 3800.0.
void ReferenceMarks(const float* low, int stored, std::uint64_t* usable, std::uint64_t* saturated) {
    for (int w = 0; w < kUsableBlockWords; ++w) {
        usable[w] = 0;
        saturated[w] = 0;
    }
    const int pocet = ReferencePocetPar(stored);
    for (int i = 0; i < pocet; ++i) {
        const int b = i / kUsableBlockPairs;
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        if (low[i + 1] > 3400.0f && low[i + 1] < 3800.0f) {
            usable[b / 64] |= bit;
        }
        if (low[i + 1] > 3800.0f) {
            saturated[b / 64] |= bit;
        }
    }
}

// The fusing loop as first written, mode 'B'.
int ReferenceFused(const float* high, int delka, const float* low, float* out, float ratio) {
    if (delka <= 1) {
        return delka > INT_MIN ? delka - 1 : INT_MIN;
    }
    const int pocet = ReferencePocetPar(delka);
    for (int i = 0; i < pocet; ++i) {
        out[i] = low[i + 1] > 3800.0f ? high[i] : low[i + 1] / ratio;
    }
    return pocet;
}

float AnyBits(std::mt19937& rng) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
}

// LOW samples at the fusing limit and the calibration bounds, and the special values.
float AtTheLimits(std::mt19937& rng) {
    static const float kValues[] = {3800.0f,
                                    std::nextafter(3800.0f, 0.0f),
                                    std::nextafter(3800.0f, 4000.0f),
                                    3400.0f,
                                    std::nextafter(3400.0f, 4000.0f),
                                    4095.0f,
                                    100.0f,
                                    0.0f,
                                    -0.0f,
                                    kNaN,
                                    -kNaN,
                                    kInf,
                                    -kInf,
                                    -3900.0f};
    return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// The LOW samples of a pattern; `trial` moves single saturated samples through the buffer.
struct sPattern {
    const char* name;
    float (*low)(std::mt19937& rng, int k, int trial);
};

const sPattern kPatterns[] = {
    {"one saturated sample that moves",
     [](std::mt19937&, int k, int trial) {
         return k == (trial * 37) % kBuffer ? 3801.0f : 100.0f;
     }},
    {"saturated at the first and last sample of every block",
     [](std::mt19937&, int k, int) { return k % 64 == 0 || k % 64 == 1 ? 3900.0f : 3000.0f; }},
    {"saturated runs of random length",
     [](std::mt19937& rng, int, int) { return rng() % 23 == 0 ? 4000.0f : 3500.0f; }},
    {"values at the limits", [](std::mt19937& rng, int, int) { return AtTheLimits(rng); }},
    {"any bits", [](std::mt19937& rng, int, int) { return AnyBits(rng); }},
    {"not-a-number everywhere but one saturated sample",
     [](std::mt19937&, int k, int trial) { return k == 4095 - trial ? kInf : kNaN; }},
};

struct sPair {
    float high[kBuffer];
    float low[kBuffer];
};

TEST(BranchFusingMarkBlocksEquivalence, PatternsAndLengths) {
    std::mt19937 rng(31);
    static float low[kBuffer];
    for (const sPattern& pattern : kPatterns) {
        for (const int stored : kLengths) {
            for (int trial = 0; trial < 8; ++trial) {
                // The samples past `stored` are left as they come: they are not looked at.
                for (int k = 0; k < kBuffer; ++k) {
                    low[k] = pattern.low(rng, k, trial);
                }
                std::uint64_t refUsable[kUsableBlockWords];
                std::uint64_t refSaturated[kUsableBlockWords];
                std::uint64_t usable[kUsableBlockWords] = {~std::uint64_t{0}};
                std::uint64_t saturated[kUsableBlockWords] = {~std::uint64_t{0}};
                ReferenceMarks(low, stored, refUsable, refSaturated);
                BranchFusingMarkBlocks(low, stored, usable, saturated);
                for (int w = 0; w < kUsableBlockWords; ++w) {
                    const std::string what = std::string(pattern.name) + ", stored " +
                                             std::to_string(stored) + ", trial " +
                                             std::to_string(trial);
                    ASSERT_EQ(refUsable[w], usable[w]) << what;
                    ASSERT_EQ(refSaturated[w], saturated[w]) << what;
                }
            }
        }
    }
}

// Worked out by hand: LOW sample k belongs to pair k - 1, block (k - 1) / 64.
TEST(BranchFusingMarkBlocksEquivalence, BlockOfASample) {
    struct sRow {
        const char* name;
        int sample;  // the one LOW sample above the limit (3900.0), the others 0.0
        int stored;
        std::uint64_t saturated;
    };
    const sRow kRows[] = {
        {"sample 0 pairs with nothing", 0, 1000, 0},
        {"sample 1 is the first of block 0", 1, 1000, 1},
        {"sample 64 is the last of block 0", 64, 1000, 1},
        {"sample 65 is the first of block 1", 65, 1000, 2},
        {"the last pair's sample", 999, 1000, std::uint64_t{1} << 15},
        {"a sample past the last pair", 1000, 1000, 0},
        {"the last sample of a full buffer", 4095, 4096, std::uint64_t{1} << 63},
    };
    static float low[kBuffer];
    for (const sRow& row : kRows) {
        std::memset(low, 0, sizeof low);
        low[row.sample] = 3900.0f;
        std::uint64_t usable[kUsableBlockWords];
        std::uint64_t saturated[kUsableBlockWords];
        BranchFusingMarkBlocks(low, row.stored, usable, saturated);
        EXPECT_EQ(saturated[0], row.saturated) << row.name;
        EXPECT_EQ(usable[0], 0u) << row.name;
    }
}

// Fused with the marks of its LOW branch (a buffer of 0.0 from `stored` on, as the marks ask),
// where the HIGH samples of the blocks not marked are not-a-number: the same samples as the
// single loop.
TEST(SlouceniMarkedEquivalence, SameAsTheSingleLoop) {
    std::mt19937 rng(32);
    static sPair p;
    static float ref[kBuffer];
    static float got[kBuffer];
    const float kRatios[] = {10.0f, 9.87f, 0.0f, -2.5f, kInf, kNaN};
    for (const sPattern& pattern : kPatterns) {
        for (const int delka : kLengths) {
            for (const int stored : {delka, delka + 1, kBuffer}) {
                for (int k = 0; k < kBuffer; ++k) {
                    p.low[k] = k < stored ? pattern.low(rng, k, delka & 7) : 0.0f;
                    p.high[k] = AnyBits(rng);
                }
                std::uint64_t usable[kUsableBlockWords];
                std::uint64_t saturated[kUsableBlockWords];
                BranchFusingMarkBlocks(p.low, stored, usable, saturated);
                for (int i = 0; i + 1 < kBuffer; ++i) {
                    const int b = i / kUsableBlockPairs;
                    if (((saturated[b / 64] >> (b % 64)) & 1) == 0) {
                        p.high[i] = -kNaN;
                    }
                }
                for (const float ratio : kRatios) {
                    for (int i = 0; i < kBuffer; ++i) {
                        ref[i] = -123.0f;
                        got[i] = -123.0f;
                    }
                    const int refLength = ReferenceFused(p.high, delka, p.low, ref, ratio);
                    const int gotLength = SlouceniVetviPredzesilovace(p.high, delka, p.low, delka,
                                                                      got, 'B', ratio, saturated);
                    const std::string what =
                        std::string(pattern.name) + ", delka " + std::to_string(delka) +
                        ", stored " + std::to_string(stored) + ", ratio " + std::to_string(ratio);
                    ASSERT_EQ(refLength, gotLength) << what;
                    for (int i = 0; i < kBuffer; ++i) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(ref[i]),
                                  std::bit_cast<std::uint32_t>(got[i]))
                            << what << ", sample " << i;
                    }
                }
            }
        }
    }
}

// Fused in place into either branch with the marks: the same as the single loop in place.
TEST(SlouceniMarkedEquivalence, OutputIntoABranchBuffer) {
    std::mt19937 rng(33);
    static sPair source;
    static sPair ref;
    static sPair got;
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 6; ++trial) {
            for (int k = 0; k < kBuffer; ++k) {
                source.low[k] = k < delka ? kPatterns[trial].low(rng, k, trial) : 0.0f;
                source.high[k] = AnyBits(rng);
            }
            std::uint64_t usable[kUsableBlockWords];
            std::uint64_t saturated[kUsableBlockWords];
            BranchFusingMarkBlocks(source.low, delka, usable, saturated);
            for (const bool intoHigh : {true, false}) {
                ref = source;
                got = source;
                const int refLength =
                    ReferenceFused(ref.high, delka, ref.low, intoHigh ? ref.high : ref.low, 9.5f);
                const int gotLength = SlouceniVetviPredzesilovace(got.high, delka, got.low, delka,
                                                                  intoHigh ? got.high : got.low,
                                                                  'B', 9.5f, saturated);
                ASSERT_EQ(refLength, gotLength);
                ASSERT_EQ(std::memcmp(&ref, &got, sizeof ref), 0)
                    << (intoHigh ? "into HIGH" : "into LOW") << ", delka " << delka << ", "
                    << kPatterns[trial].name;
            }
        }
    }
}

// The other modes do not look at the marks.
TEST(SlouceniMarkedEquivalence, OtherModesIgnoreTheMarks) {
    std::mt19937 rng(34);
    static sPair p;
    static float plain[kBuffer];
    static float marked[kBuffer];
    const std::uint64_t none[kUsableBlockWords] = {0};
    for (const int delka : kLengths) {
        for (int k = 0; k < kBuffer; ++k) {
            p.low[k] = AnyBits(rng);
            p.high[k] = AnyBits(rng);
        }
        for (const char mode : {'L', 'H', 'X'}) {
            std::memset(plain, 0, sizeof plain);
            std::memset(marked, 0, sizeof marked);
            testing::internal::CaptureStderr();
            const int a =
                SlouceniVetviPredzesilovace(p.high, delka, p.low, delka, plain, mode, 10.0f);
            const int b =
                SlouceniVetviPredzesilovace(p.high, delka, p.low, delka, marked, mode, 10.0f, none);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(a, b) << mode << ", delka " << delka;
            ASSERT_EQ(std::memcmp(plain, marked, sizeof plain), 0) << mode << ", delka " << delka;
        }
    }
}

}  // namespace
