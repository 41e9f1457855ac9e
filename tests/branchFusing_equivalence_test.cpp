// Branch fusing and the gain calibration against the plain per-sample loops they replace: the
// same fused samples, bit for bit, and the same ratio, statistics and calibration state after
// every pulse of long random sequences, with and without the marks of the blocks that hold a
// usable sample, and with the calibration taken in two parts (the ratios of a pulse, then the
// calibration over them).
//
// The calibration state belongs to the module for the whole process; the reference keeps its
// own copy, and every calibration call here goes to both, so they stay in step whatever order
// the test cases run in.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "branchFusing/branchFusing.h"

namespace {

constexpr int kBuffer = 4096;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------------
// The loops as first written.

int ReferencePocetPar(int delka1) {
    if (delka1 <= 1) {
        return 0;
    }
    return (delka1 < kBuffer ? delka1 : kBuffer) - 1;
}

int ReferenceSlouceni(const float* impuls1, int delka1, const float* impuls2, float* impulsSlouceny,
                      char mode, float pomerZesileni) {
    if (delka1 <= 1) {
        return delka1 > INT_MIN ? delka1 - 1 : INT_MIN;
    }
    const int pocet = ReferencePocetPar(delka1);
    switch (mode) {
        case 'L':
            for (int i = 0; i < pocet; ++i) {
                impulsSlouceny[i] = impuls2[i + 1];
            }
            break;
        case 'H':
            for (int i = 0; i < pocet; ++i) {
                impulsSlouceny[i] = impuls1[i];
            }
            break;
        case 'B':
            for (int i = 0; i < pocet; ++i) {
                const float zesileny = impuls2[i + 1];
                impulsSlouceny[i] = zesileny > 3800.0f ? impuls1[i] : zesileny / pomerZesileni;
            }
            break;
        default:
            return 1;
    }
    return pocet;
}

struct sReferenceCalibration {
    float pomer = 0.0f;
    int beziIIR = 0;
    double suma = 0.0;
    int zpracovano = 0;
};
using tReferenceCalibration = sReferenceCalibration;

int ReferenceVypocti(tReferenceCalibration* c, const float* impuls1, int delka1,
                     const float* impuls2, float* pomerZesileni, tBranchFusingStat* stats) {
    const int pocet = ReferencePocetPar(delka1);
    for (int i = 0; i < pocet; ++i) {
        const float zesileny = impuls2[i + 1];
        if (!(zesileny > 3400.0f && zesileny < 3800.0f)) {
            continue;
        }
        const float aktualPomer = zesileny / impuls1[i];
        StoreStatistics(&stats->actualRAW, aktualPomer);
        StoreStatistics(&stats->totalRAW, aktualPomer);
        if (c->zpracovano < 1024) {
            c->suma += aktualPomer;
            ++c->zpracovano;
            stats->computingInitMultConst = 1;
            stats->processedIntSamples = c->zpracovano;
            stats->totalInitSampesToCompute = 1024;
        } else if (c->zpracovano == 1024) {
            c->pomer = static_cast<float>(c->suma * 0.0009765625);
            stats->computingInitMultConst = 0;
            stats->initMultConst = c->pomer;
            c->beziIIR = 1;
            c->zpracovano = 1025;
        } else {
            c->pomer = static_cast<float>((aktualPomer + 1023.0 * c->pomer) * 0.0009765625);
            StoreStatistics(&stats->actualIIR, c->pomer);
            StoreStatistics(&stats->totalIIR, c->pomer);
        }
    }
    if (c->beziIIR == 0) {
        stats->discardPulses += 1;
    }
    *pomerZesileni = c->pomer;
    return c->beziIIR;
}

// ---------------------------------------------------------------------------------------------
// Comparison helpers. A not-a-number compares equal to any not-a-number: when two meet in an
// addition the compiler may order the operands either way, in the reference too, and which
// payload survives then is not part of the result.

std::uint32_t Bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

bool SameDouble(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void ExpectSameItem(const tStatItem& ref, const tStatItem& got, const std::string& what) {
    EXPECT_TRUE(SameDouble(ref.minimum, got.minimum)) << what << " minimum";
    EXPECT_TRUE(SameDouble(ref.maximum, got.maximum)) << what << " maximum";
    EXPECT_TRUE(SameDouble(ref.sum, got.sum)) << what << " sum";
    EXPECT_TRUE(SameDouble(ref.sumPow2, got.sumPow2)) << what << " sumPow2";
    EXPECT_EQ(ref.count, got.count) << what << " count";
}

void ExpectSameStats(const tBranchFusingStat& ref, const tBranchFusingStat& got,
                     const std::string& what) {
    ExpectSameItem(ref.actualRAW, got.actualRAW, what + ", actualRAW");
    ExpectSameItem(ref.totalRAW, got.totalRAW, what + ", totalRAW");
    ExpectSameItem(ref.actualIIR, got.actualIIR, what + ", actualIIR");
    ExpectSameItem(ref.totalIIR, got.totalIIR, what + ", totalIIR");
    EXPECT_EQ(ref.computingInitMultConst, got.computingInitMultConst) << what;
    EXPECT_EQ(ref.processedIntSamples, got.processedIntSamples) << what;
    EXPECT_EQ(ref.totalInitSampesToCompute, got.totalInitSampesToCompute) << what;
    EXPECT_TRUE(SameDouble(ref.initMultConst, got.initMultConst)) << what << " initMultConst";
    EXPECT_EQ(ref.discardPulses, got.discardPulses) << what;
    EXPECT_EQ(Bits(ref.paramKonstantaNasobeni), Bits(got.paramKonstantaNasobeni)) << what;
}

// ---------------------------------------------------------------------------------------------
// Pulse pairs.

struct sPair {
    float high[kBuffer];
    float low[kBuffer];
};
using tPair = sPair;

const int kLengths[] = {-5,  0,    1,    2,    3,    4,    5,    17,   31,   32,   33,   34,
                        63,  64,   65,   66,   97,   127,  128,  129,  130,  191,  192,  193,
                        999, 1000, 1001, 4030, 4031, 4032, 4033, 4094, 4095, 4096, 4097, 9000};

float AnyBits(std::mt19937& rng) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
}

// Amplified samples around both window bounds and the merge threshold, with the special values.
float NearBounds(std::mt19937& rng) {
    static const float kValues[] = {3400.0f,
                                    3800.0f,
                                    std::nextafter(3400.0f, 0.0f),
                                    std::nextafter(3400.0f, 4000.0f),
                                    std::nextafter(3800.0f, 0.0f),
                                    std::nextafter(3800.0f, 4000.0f),
                                    3600.0f,
                                    4095.0f,
                                    0.0f,
                                    -0.0f,
                                    kNaN,
                                    -kNaN,
                                    kInf,
                                    -kInf,
                                    -3600.0f,
                                    1e-45f};
    return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// A pulse after baseline removal: LOW[i+1] = gain x HIGH[i] plus noise, clipped at the top of
// the ADC, so that the calibration window is crossed on both edges.
void PulsePair(std::mt19937& rng, tPair* p, float gain) {
    std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
    const float height = std::uniform_real_distribution<float>(50.0f, 900.0f)(rng);
    const int start = static_cast<int>(rng() % 300);
    for (int i = 0; i < kBuffer; ++i) {
        const int t = i - start;
        const float signal =
            t < 0 ? 0.0f : height * (std::exp(-t / 40.0f) - std::exp(-t / 3.0f)) + noise(rng);
        p->high[i] = signal;
        p->low[i + 1 < kBuffer ? i + 1 : 0] = std::fmin(3900.0f, gain * signal + noise(rng));
    }
    p->low[0] = noise(rng);
}

// ---------------------------------------------------------------------------------------------
// Merge.

void ExpectSameMerge(const tPair& p, int delka, char mode, float ratio, const std::string& what) {
    static float ref[kBuffer];
    static float got[kBuffer];
    for (int i = 0; i < kBuffer; ++i) {
        ref[i] = -123.0f;
        got[i] = -123.0f;
    }
    const int refLength = ReferenceSlouceni(p.high, delka, p.low, ref, mode, ratio);
    const int gotLength =
        SlouceniVetviPredzesilovace(p.high, delka, p.low, delka, got, mode, ratio);
    ASSERT_EQ(refLength, gotLength) << what;
    // A division has one order of operands, so even not-a-number payloads must agree.
    for (int i = 0; i < kBuffer; ++i) {
        ASSERT_EQ(Bits(ref[i]), Bits(got[i])) << what << ", sample " << i;
    }
}

const float kRatios[] = {10.0f, 9.87f, 1.0f, 0.0f, -0.0f, -2.5f, kInf, kNaN, 1e-38f, 3e38f};

TEST(SlouceniVetviEquivalence, RandomBitPatterns) {
    std::mt19937 rng(11);
    static tPair p;
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 20; ++trial) {
            for (int i = 0; i < kBuffer; ++i) {
                p.high[i] = AnyBits(rng);
                p.low[i] = AnyBits(rng);
            }
            for (const float ratio : kRatios) {
                for (const char mode : {'B', 'L', 'H'}) {
                    ExpectSameMerge(p, delka, mode, ratio,
                                    std::string("bits, mode ") + mode + ", trial " +
                                        std::to_string(trial) + ", delka " + std::to_string(delka));
                }
            }
        }
    }
}

TEST(SlouceniVetviEquivalence, ThresholdAndSpecialValues) {
    std::mt19937 rng(12);
    static tPair p;
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 20; ++trial) {
            for (int i = 0; i < kBuffer; ++i) {
                p.high[i] = rng() % 2 == 0 ? NearBounds(rng) : AnyBits(rng);
                p.low[i] = NearBounds(rng);
            }
            for (const float ratio : kRatios) {
                ExpectSameMerge(
                    p, delka, 'B', ratio,
                    "bounds, trial " + std::to_string(trial) + ", delka " + std::to_string(delka));
            }
        }
    }
}

TEST(SlouceniVetviEquivalence, PulseShapesAndOtherModes) {
    std::mt19937 rng(13);
    static tPair p;
    for (const int delka : kLengths) {
        PulsePair(rng, &p, 10.0f);
        for (const char mode : {'B', 'L', 'H', 'X', '\0'}) {
            ExpectSameMerge(
                p, delka, mode, 10.0f,
                std::string("pulse, mode ") + mode + ", delka " + std::to_string(delka));
        }
    }
}

// Fused in place into either branch: the same samples as the single loop fusing in place.
TEST(SlouceniVetviEquivalence, OutputIntoABranchBuffer) {
    std::mt19937 rng(14);
    static tPair source;
    static tPair ref;
    static tPair got;
    for (const int delka : kLengths) {
        for (int trial = 0; trial < 10; ++trial) {
            for (int i = 0; i < kBuffer; ++i) {
                source.high[i] = rng() % 2 == 0 ? NearBounds(rng) : AnyBits(rng);
                source.low[i] = NearBounds(rng);
            }
            for (const bool intoHigh : {true, false}) {
                ref = source;
                got = source;
                const int refLength = ReferenceSlouceni(ref.high, delka, ref.low,
                                                        intoHigh ? ref.high : ref.low, 'B', 9.5f);
                const int gotLength = SlouceniVetviPredzesilovace(
                    got.high, delka, got.low, delka, intoHigh ? got.high : got.low, 'B', 9.5f);
                ASSERT_EQ(refLength, gotLength);
                ASSERT_EQ(std::memcmp(&ref, &got, sizeof ref), 0)
                    << (intoHigh ? "into HIGH" : "into LOW") << ", delka " << delka;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Calibration.

tReferenceCalibration referenceState;

// Both statistics records start cleared as the pipeline clears them.
struct sCalibrationRun {
    tBranchFusingStat ref;
    tBranchFusingStat got;
    tGainForesight ahead;  // the state run ahead over every pulse since the run's start
};
using tCalibrationRun = sCalibrationRun;

// How the calibration under test gets the pulse: without marks, or with the marks of its LOW
// buffer, whole or cleared from sample `stored` on (a record shorter than delka, or longer).
enum class eMarks { kNone, kWholeBuffer, kStored };

// Every third pulse each way; a record's length around delka for the stored marks.
eMarks MarksOf(int pulse) {
    return pulse % 3 == 0 ? eMarks::kNone
                          : (pulse % 3 == 1 ? eMarks::kWholeBuffer : eMarks::kStored);
}

int StoredFor(std::mt19937& rng, int delka) {
    const int choice = static_cast<int>(rng() % 4);
    return choice == 0 ? delka : (choice == 1 ? delka + 1 : (choice == 2 ? delka - 40 : 4096));
}

void ClearBoth(tCalibrationRun* run, int onlyActual) {
    BranchFusingClearStatistics(&run->ref, onlyActual, 0.0f);
    BranchFusingClearStatistics(&run->got, onlyActual, 0.0f);
    if (onlyActual == 0) {
        run->ahead = BranchFusingForesight();
    }
}

void CalibrateBoth(tCalibrationRun* run, const tPair& given, int delka, const std::string& what,
                   eMarks marks = eMarks::kNone, int stored = 0) {
    static tPair p;
    p = given;
    std::uint64_t blocks[kUsableBlockWords] = {~std::uint64_t{0}};
    const std::uint64_t* usable = nullptr;
    if (marks != eMarks::kNone) {
        if (marks == eMarks::kWholeBuffer) {
            stored = kBuffer;
        }
        for (int i = stored < 0 ? 0 : stored; i < kBuffer; ++i) {
            p.low[i] = 0.0f;
        }
        std::uint64_t saturated[kUsableBlockWords];
        BranchFusingMarkBlocks(p.low, stored, blocks, saturated);
        usable = blocks;
    }
    float refRatio = -1.0f;
    float gotRatio = -2.0f;
    const int refResult =
        ReferenceVypocti(&referenceState, p.high, delka, p.low, &refRatio, &run->ref);
    // Every other pulse in two parts, as the stretch workers and the ordered pass take it: the
    // ratios of the pulse first, then the calibration over them.
    static int calls = 0;
    int gotResult = 0;
    static float ratios[kBuffer];
    const int n = BranchFusingUsableRatios(p.high, delka, p.low, ratios, usable);
    ASSERT_GE(n, 0) << what;
    ASSERT_LE(n, delka < 1 ? 0 : delka) << what;
    // A copy of the state taken before this pulse, and one that has run ahead over every pulse
    // since the run's start: both must foresee what the calibration decides.
    tGainForesight before = BranchFusingForesight();
    tGainForesight& ahead = run->ahead;
    float beforeRatio = -3.0f;
    float aheadRatio = -4.0f;
    const int beforeResult = BranchFusingForesee(&before, ratios, n, &beforeRatio);
    const int aheadResult = BranchFusingForesee(&ahead, ratios, n, &aheadRatio);
    if (++calls % 2 == 0) {
        gotResult = BranchFusingCalibrate(ratios, n, &gotRatio, &run->got);
    } else {
        gotResult = VypoctiPomerZesileniPredzesilovace(p.high, delka, p.low, delka, &gotRatio,
                                                       &run->got, usable);
    }
    ASSERT_EQ(refResult, gotResult) << what;
    ASSERT_TRUE(Bits(refRatio) == Bits(gotRatio) || (std::isnan(refRatio) && std::isnan(gotRatio)))
        << what << ": " << refRatio << " against " << gotRatio;
    // (Not-a-number ratios may differ in their payload: the compiler may order the operands of
    // an addition either way.)
    const auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
               (std::isnan(a) && std::isnan(b));
    };
    const tGainForesight now = BranchFusingForesight();
    for (const tGainForesight* f : {&before, &ahead}) {
        ASSERT_TRUE(same(f->pomer, now.pomer)) << what;
        ASSERT_EQ(f->beziIIR, now.beziIIR) << what;
        ASSERT_TRUE(same(f->suma, now.suma)) << what;
        ASSERT_EQ(f->zpracovano, now.zpracovano) << what;
    }
    ASSERT_EQ(beforeResult, gotResult) << what;
    ASSERT_EQ(aheadResult, gotResult) << what;
    ASSERT_TRUE(same(beforeRatio, gotRatio)) << what;
    ASSERT_TRUE(same(aheadRatio, gotRatio)) << what;
    ExpectSameStats(run->ref, run->got, what);
    ASSERT_FALSE(::testing::Test::HasFailure()) << what;
}

// Realistic pulses at a gain near 10 through gathering, forming and a long stretch of
// tracking, with small pulses (no usable sample) and odd lengths mixed in, and interval clears.
TEST(VypoctiPomerEquivalence, PulseSequence) {
    std::mt19937 rng(21);
    static tPair p;
    static tCalibrationRun run;
    ClearBoth(&run, 0);
    for (int pulse = 0; pulse < 3000; ++pulse) {
        PulsePair(rng, &p, 9.5f + static_cast<float>(rng() % 100) * 0.01f);
        const int delka = pulse % 7 == 0 ? kLengths[rng() % (sizeof kLengths / sizeof(int))] : 1000;
        CalibrateBoth(&run, p, delka, "pulse " + std::to_string(pulse), MarksOf(pulse),
                      StoredFor(rng, delka));
        if (pulse % 50 == 49) {
            ClearBoth(&run, 1);
        }
    }
    // The sequence went through all three phases.
    EXPECT_EQ(run.got.computingInitMultConst, 0);
    EXPECT_GT(run.got.totalIIR.count, 5000u);
}

// Usable samples at every position of a pulse, in blocks and in the remainder, with HIGH
// samples of zero (infinite ratio) and of both signs.
TEST(VypoctiPomerEquivalence, UsableSamplesAnywhere) {
    std::mt19937 rng(22);
    static tPair p;
    static tCalibrationRun run;
    ClearBoth(&run, 0);
    for (int pulse = 0; pulse < 400; ++pulse) {
        const int delka = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < kBuffer; ++i) {
            p.high[i] = static_cast<float>(static_cast<int>(rng() % 801) - 400) * 0.5f;
            p.low[i] = rng() % 5 == 0
                           ? NearBounds(rng)
                           : std::uniform_real_distribution<float>(3000.0f, 4100.0f)(rng);
        }
        CalibrateBoth(&run, p, delka, "pulse " + std::to_string(pulse), MarksOf(pulse),
                      StoredFor(rng, delka));
    }
}

// Random bit patterns: not-a-number, infinities and signed zeros wherever they fall.
TEST(VypoctiPomerEquivalence, RandomBitPatterns) {
    std::mt19937 rng(23);
    static tPair p;
    static tCalibrationRun run;
    ClearBoth(&run, 0);
    for (int pulse = 0; pulse < 200; ++pulse) {
        for (int i = 0; i < kBuffer; ++i) {
            p.high[i] = AnyBits(rng);
            p.low[i] = rng() % 3 == 0 ? AnyBits(rng) : 3401.0f + static_cast<float>(rng() % 398);
        }
        const int delka = kLengths[rng() % (sizeof kLengths / sizeof(int))];
        CalibrateBoth(&run, p, delka, "pulse " + std::to_string(pulse), MarksOf(pulse),
                      StoredFor(rng, delka));
    }
}

// ---------------------------------------------------------------------------------------------
// Marks of the blocks that hold a usable LOW sample.

// Bit (k - 1) / 64 for every usable LOW sample k from 1 to the last pair's within `stored`.
void ReferenceMarks(const float* low, int stored, std::uint64_t* blocks) {
    for (int w = 0; w < kUsableBlockWords; ++w) {
        blocks[w] = 0;
    }
    const int pocet = ReferencePocetPar(stored);
    for (int i = 0; i < pocet; ++i) {
        if (low[i + 1] > 3400.0f && low[i + 1] < 3800.0f) {
            const int b = i / kUsableBlockPairs;
            blocks[b / 64] |= std::uint64_t{1} << (b % 64);
        }
    }
}

TEST(BranchFusingMarkUsableEquivalence, LengthsAndValues) {
    std::mt19937 rng(24);
    static float low[kBuffer];
    int trial = 0;
    for (const int stored : kLengths) {
        for (int pattern = 0; pattern < 4; ++pattern, ++trial) {
            for (int i = 0; i < kBuffer; ++i) {
                switch (pattern) {
                    case 0:  // none usable but one, at a place that moves with the trial
                        low[i] = i == (trial * 37) % kBuffer ? 3401.0f : 100.0f;
                        break;
                    case 1:
                        low[i] = NearBounds(rng);
                        break;
                    case 2:
                        low[i] = AnyBits(rng);
                        break;
                    default:  // usable in sparse runs, ends of blocks included
                        low[i] = rng() % 29 == 0 ? 3500.0f : 3900.0f;
                        break;
                }
            }
            std::uint64_t ref[kUsableBlockWords];
            std::uint64_t got[kUsableBlockWords] = {~std::uint64_t{0}};
            ReferenceMarks(low, stored, ref);
            std::uint64_t saturated[kUsableBlockWords];
            BranchFusingMarkBlocks(low, stored, got, saturated);
            for (int w = 0; w < kUsableBlockWords; ++w) {
                ASSERT_EQ(ref[w], got[w])
                    << "stored " << stored << ", pattern " << pattern << ", word " << w;
            }
        }
    }
}

// Usable pairs by pattern: none, all, only the first or last pair of every 8, 16 or 64, and
// single ones at the block edges, for lengths around the block and vector widths, so that the
// last, overlapping block must leave out exactly the pairs already taken.
TEST(VypoctiPomerEquivalence, UsablePatterns) {
    struct sPattern {
        const char* name;
        bool (*usable)(int i, int delka);
    };
    const sPattern kPatterns[] = {
        {"none", [](int, int) { return false; }},
        {"all", [](int, int) { return true; }},
        {"first of 8", [](int i, int) { return i % 8 == 0; }},
        {"last of 16", [](int i, int) { return i % 16 == 15; }},
        {"block edges", [](int i, int) { return i % 64 == 0 || i % 64 == 63; }},
        {"last pair", [](int i, int delka) { return i == delka - 2; }},
        {"last 65", [](int i, int delka) { return i >= delka - 66; }},
        {"alternate", [](int i, int) { return i % 2 == 1; }},
    };
    std::mt19937 rng(24);
    static tPair p;
    static tCalibrationRun run;
    ClearBoth(&run, 0);
    for (int round = 0; round < 3; ++round) {  // gathering, then forming and tracking
        for (const sPattern& pattern : kPatterns) {
            for (const int delka : kLengths) {
                for (int i = 0; i < kBuffer; ++i) {
                    const bool usable = i >= 1 && pattern.usable(i - 1, delka);
                    p.low[i] = usable ? 3400.5f + static_cast<float>(rng() % 399)
                                      : (rng() % 2 == 0 ? 3400.0f : 3800.0f);
                    p.high[i] = 340.0f + static_cast<float>(rng() % 40);
                }
                CalibrateBoth(&run, p, delka,
                              std::string(pattern.name) + ", round " + std::to_string(round) +
                                  ", delka " + std::to_string(delka));
            }
        }
    }
    EXPECT_EQ(run.got.computingInitMultConst, 0);
}

}  // namespace
