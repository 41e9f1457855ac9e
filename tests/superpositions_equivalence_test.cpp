// The pile-up detector against the plain loops it must reproduce bit for bit: the rises added
// one after another in sample order, on pulses of every kind, including the ones whose rises
// cannot be added in any other order without changing the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "superpositions/superpositions.h"
#include "superpositions_plain.h"

namespace {

// The detection rules applied literally (PlainRules) on the record's buffers after a detection.
// Also checks that the differences are those of the smoothed pulse.
int ReferenceParameter(const float* data, std::uint32_t size, const superposition_t& record) {
    if (size > kSuperpositionBufferSamples) {
        size = kSuperpositionBufferSamples;
    }
    for (std::uint32_t i = 0; i < size; ++i) {
        const float expected =
            i == 0 ? 0.0f : record.filtered_buffer[i] - record.filtered_buffer[i - 1];
        EXPECT_TRUE(SameFloat(record.diff_buffer[i], expected)) << "difference " << i;
    }
    return PlainRules(data, record.diff_buffer, size, record.pulse_start_threshold);
}

// A record whose one-weight kernel leaves the pulse as it is, so that the rises are exactly
// the differences of the samples given.
superposition_t& UnsmoothedRecord() {
    static superposition_t record;
    record.filter_size = 1;
    record.filter_kernel[0] = 1.0f;
    record.pulse_start_threshold = 0.0f;
    return record;
}

TEST(SuperpositionEquivalence, RisesAreAddedInSampleOrder) {
    struct Row {
        const char* name;
        std::vector<float> pulse;
        int expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiniest = std::numeric_limits<float>::denorm_min();
    const Row rows[] = {
        {"the large rises alone", OrderSensitiveRises(0, 0, -49), 609},
        {"many tiny rises of a quarter unit", OrderSensitiveRises(0, 2000, -50), 609},
        {"many tiny rises of half a unit", OrderSensitiveRises(3, 2000, -49), 609},
        {"many tiny rises, then a flat end", OrderSensitiveRises(3, 2000, -49, 40), 609},
        {"tiny rises of a whole unit count", OrderSensitiveRises(0, 8, -48), 610},
        {"quarter steps, any order is exact", RisesFromZero(std::vector<float>(500, 0.25f)), 2500},
        {"tiny powers of two, any order is exact", RisesFromZero([] {
             std::vector<float> v(1000, std::ldexp(1.0f, -30));
             v.insert(v.begin(), 7.5f);
             return v;
         }()),
         150},
        {"rises just finer than the unit", HalfUnitRises(0), 609},
        {"subnormal rises", RisesFromZero(std::vector<float>(300, tiniest)), 0},
        {"a large rise then subnormal ones", RisesFromZero([&] {
             std::vector<float> v(300, tiniest);
             v.insert(v.begin(), 7.5f);
             return v;
         }()),
         150},
        {"huge rises limited to the int range", RisesFromZero(std::vector<float>(40, 3e38f)),
         std::numeric_limits<int>::max()},
        {"an infinite rise", RisesFromZero({1.0f, inf, 2.0f}), std::numeric_limits<int>::max()},
        {"NaN levels add nothing", RisesFromZero({1.0f, nan, 2.0f, nan}), 60},
        {"negative zero levels add nothing", RisesFromZero(std::vector<float>(100, -0.0f)), 0},
        {"no rise after the fall", {0.0f, 5.0f, 3.0f, 2.0f, 1.0f, 0.5f}, 0},
    };
    for (const Row& row : rows) {
        superposition_t& record = UnsmoothedRecord();
        const auto size = static_cast<std::uint32_t>(row.pulse.size());
        ASSERT_LE(size, kSuperpositionBufferSamples) << row.name;
        const int p = qel_superposition_detection(row.pulse.data(), size, &record);
        EXPECT_EQ(p, row.expected) << row.name;
        EXPECT_EQ(p, ReferenceParameter(row.pulse.data(), size, record)) << row.name;
    }
}

// A few tiny rises at the very end, wherever the pulse length puts them relative to the
// detector's blocks of samples: every one of them must still be added in order. The same for
// rises just finer than the unit.
TEST(SuperpositionEquivalence, TinyRisesAtTheEndOfThePulseAreAddedInOrder) {
    for (std::uint32_t flat = 0; flat < 70; ++flat) {
        for (std::uint32_t tiny = 4; tiny <= 9; ++tiny) {
            const std::vector<float> pulse = OrderSensitiveRises(flat, tiny, -49);
            superposition_t& record = UnsmoothedRecord();
            const auto size = static_cast<std::uint32_t>(pulse.size());
            EXPECT_EQ(qel_superposition_detection(pulse.data(), size, &record), 609)
                << flat << " flat samples, " << tiny << " tiny rises";
        }
        const std::vector<float> pulse = HalfUnitRises(flat);
        superposition_t& record = UnsmoothedRecord();
        const auto size = static_cast<std::uint32_t>(pulse.size());
        EXPECT_EQ(qel_superposition_detection(pulse.data(), size, &record), 609)
            << flat << " flat samples, rises just finer than the unit";
    }
}

TEST(SuperpositionEquivalence, AgreesWithThePlainLoopsOnRandomPulses) {
    ASSERT_EQ(qel_superposition_init(), 1);
    superposition_t* record = &superpositionData;
    std::mt19937_64 rng(20261221);
    const tFamily families[] = {tFamily::kPileUp, tFamily::kNearZero, tFamily::kSubnormalTail,
                                tFamily::kHuge,   tFamily::kSpecials, tFamily::kAnyBits,
                                tFamily::kCoarse};
    int piledUp = 0;
    for (int n = 0; n < 3500; ++n) {
        const tFamily family = families[n % 7];
        // Mostly realistic lengths; every size up to 100 once; now and then beyond the buffers.
        std::uint32_t size = static_cast<std::uint32_t>(rng() % 1300);
        if (n < 100) {
            size = static_cast<std::uint32_t>(n);
        } else if (n % 101 == 0) {
            size = 4000 + static_cast<std::uint32_t>(rng() % 1200);
        }
        const std::vector<float> pulse = RandomPulse(family, size, rng);
        const int p = qel_superposition_detection(pulse.data(), size, record);
        ASSERT_EQ(p, ReferenceParameter(pulse.data(), size, *record))
            << "pulse " << n << ", family " << static_cast<int>(family) << ", size " << size;
        piledUp += p > 0 ? 1 : 0;
    }
    EXPECT_GT(piledUp, 500);  // the rises were summed on many of them
}

// A pulse of `size` samples: baseline 0.0 up to `start`, a plateau of 300 up to `fall`, then 0.0
// again and a second plateau of 50 from `second` on (none when second >= size). The fall arms
// the detector a few samples before `fall`; the second pulse is the rise that counts.
std::vector<float> StepPulse(std::uint32_t size, std::uint32_t start, std::uint32_t fall,
                             std::uint32_t second) {
    std::vector<float> pulse(size, 0.0f);
    for (std::uint32_t i = 0; i < size; ++i) {
        if (i >= start && i < fall) {
            pulse[i] = 300.0f;
        } else if (i >= second) {
            pulse[i] = 50.0f + 0.25f * static_cast<float>(i % 3);
        }
    }
    return pulse;
}

// Where the trigger, the fall and the rises lie relative to the blocks and chunks of the
// vector versions, near both ends of the pulse, and pulses of every length around block and
// chunk sizes up to the buffers' capacity and beyond: each as the plain loops give it.
TEST(SuperpositionEquivalence, ElevenWeightsAgreeWithThePlainLoopsWhereverThePileUpLies) {
    ASSERT_EQ(qel_superposition_init(), 1);
    std::mt19937_64 rng(4096);
    int piledUp = 0;
    const auto check = [&piledUp](const std::vector<float>& pulse, const std::string& name) {
        ExpectPlainDetection(pulse, name);
        piledUp +=
            ThreadRecord()->filter_size == 11 &&
                    qel_superposition_detection(
                        pulse.data(), static_cast<std::uint32_t>(pulse.size()), ThreadRecord()) > 0
                ? 1
                : 0;
    };
    for (std::uint32_t fall = 1; fall < 100; ++fall) {
        check(StepPulse(200, 0, fall, fall + 20), "fall at " + std::to_string(fall));
        check(StepPulse(1100, fall, fall + 30, 1000 + fall),
              "trigger at " + std::to_string(fall) + ", second pulse near the chunk end");
    }
    for (std::uint32_t size :
         {1u,    2u,    3u,    5u,    8u,    11u,   31u,   32u,   33u,   1023u,
          1024u, 1025u, 1056u, 2047u, 2048u, 4064u, 4095u, 4096u, 4097u, 6000u}) {
        for (std::uint32_t back = 0; back < 24 && back < size; ++back) {
            const std::uint32_t end = size < kSuperpositionBufferSamples ? size : 4096;
            // The fall, and the second pulse, at the very end of the part analysed.
            check(StepPulse(size, 0, end - back, end - back / 2),
                  "length " + std::to_string(size) + ", fall " + std::to_string(back) +
                      " before the end");
            check(StepPulse(size, end - 1 - back, end, size),
                  "length " + std::to_string(size) + ", trigger " + std::to_string(back) +
                      " before the end");
        }
        std::vector<float> noisy = RandomPulse(tFamily::kPileUp, size, rng);
        check(noisy, "random pulse of length " + std::to_string(size));
    }
    EXPECT_GT(piledUp, 400);
}

// Thresholds met exactly: raw samples of exactly 0.0 do not trigger, though a fall among them
// would arm; a descending ramp of slope 1 within one binade, whose smoothed differences are
// exactly -1.0, never arms; a dip in it arms at once.
TEST(SuperpositionEquivalence, ElevenWeightsThresholdsMetExactly) {
    ASSERT_EQ(qel_superposition_init(), 1);
    for (std::uint32_t at = 1; at < 70; ++at) {
        std::vector<float> pulse(at, 0.0f);
        pulse.insert(pulse.end(), 20, -300.0f);
        pulse.insert(pulse.end(), 20, 0.0f);
        pulse.insert(pulse.end(), 20, 250.0f);
        const std::uint32_t ramp = static_cast<std::uint32_t>(pulse.size());
        for (int k = 1; k <= 110; ++k) {
            pulse.push_back(static_cast<float>(250 - k));  // down to 140, smoothed steps of -1.0
        }
        pulse.insert(pulse.end(), 20, 140.0f);
        pulse.insert(pulse.end(), 20, 150.0f);
        std::vector<float> filtered, diff;
        ASSERT_EQ(PlainDetection(pulse, *ThreadRecord(), &filtered, &diff), 0) << at;
        int exact = 0;
        for (std::uint32_t i = ramp; i < ramp + 110; ++i) {
            exact += diff[i] == -1.0f ? 1 : 0;
        }
        ASSERT_GT(exact, 90) << "the ramp's differences are not exactly -1.0";
        ExpectPlainDetection(pulse, "ramp after " + std::to_string(at) + " zeros");
        pulse[ramp + 60] -= 3.0f;  // a dip: the first fall by more than 1.0
        ASSERT_GT(PlainDetection(pulse, *ThreadRecord(), &filtered, &diff), 0) << at;
        ExpectPlainDetection(pulse, "ramp with a dip after " + std::to_string(at) + " zeros");
    }
}

// Each thread has its own working record: threads detecting at once get what one thread gets.
TEST(SuperpositionEquivalence, ThreadsDetectingAtOnceGetTheSingleThreadResults) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<float>> pulses;
    for (int n = 0; n < 200; ++n) {
        pulses.push_back(RandomPulse(tFamily::kPileUp, 600 + static_cast<std::uint32_t>(n), rng));
    }
    const auto detectAll = [&pulses](std::vector<int>& out) {
        if (qel_superposition_init() != 1) {
            return;
        }
        for (int round = 0; round < 5; ++round) {
            out.clear();
            for (const std::vector<float>& pulse : pulses) {
                int parameter = -1;
                DetekujSuperpozice(pulse.data(), static_cast<int>(pulse.size()), 500, 2500, 2000.0f,
                                   0.0f, &parameter);
                out.push_back(parameter);
            }
        }
    };
    std::vector<int> expected;
    detectAll(expected);
    ASSERT_EQ(expected.size(), pulses.size());
    std::vector<std::vector<int>> results(4);
    std::vector<std::thread> threads;
    for (std::vector<int>& result : results) {
        threads.emplace_back(detectAll, std::ref(result));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(results[t], expected) << "thread " << t;
    }
}

}  // namespace
