// The version of the sample scanner that runs (the SSE2 build for the baseline x86-64, the one
// for AVX2 or the one for AVX-512, as ORVELIS_TEST_VECTOR_LEVEL forces it; CTest runs this once
// per version) and the portable build take the same lines into the same samples, bit for bit,
// and stop at the same byte, on lines of every shape the fast path meets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loadKadmul/byteSource.h"
#include "loadKadmul/sampleScan.h"

namespace {

struct sScanRun {
    bool took = false;
    int count = 0;
    std::size_t pos = 0;
    std::vector<std::uint32_t> bits;  // the samples' bit patterns
};

using tReadShortLines = bool (*)(tKadmulInput* f, float* vlna, int* count);

sScanRun ScanWith(tReadShortLines read, const std::string& text, int first) {
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    std::vector<float> out(4096, -7.0f);
    sScanRun r;
    r.count = first;
    for (;;) {  // as the records call it: again after every successful try
        const bool took = read(&in, out.data(), &r.count);
        r.took = r.took || took;
        if (!took) {
            break;
        }
    }
    r.pos = in.pos;
    for (float f : out) {
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        r.bits.push_back(b);
    }
    return r;
}

sScanRun Scan(bool portable, const std::string& text, int first) {
    return ScanWith(portable ? &KadmulReadShortLinesPortable : &KadmulReadShortLines, text, first);
}

std::string Hex(std::mt19937& rng, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < digits; ++i) {
        s += kDigits[rng() % 16];
    }
    return s;
}

// Lines of a given mix: `shape` picks what the lines look like (0 to 7).
std::string Lines(std::mt19937& rng, int shape, int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        const unsigned roll = rng() % 1000;
        if (shape == 0) {
            s += Hex(rng, 3);  // the common file: three digits
        } else if (shape == 1) {
            s += Hex(rng, 1 + static_cast<int>(rng() % 2));  // one or two
        } else if (shape == 2) {
            s += Hex(rng, 1 + static_cast<int>(rng() % 4));  // one to four
        } else if (shape == 4) {
            s += Hex(rng, 2);  // the common LOW file: two digits
        } else if (shape == 7) {
            // Long runs of one digit with pulses of two and three digits, and now and then a
            // line of four digits, a long or an odd one.
            const unsigned phase = static_cast<unsigned>(i) % 200;
            if (roll < 3) {
                s += Hex(rng, 4);
            } else if (roll < 5) {
                s += Hex(rng, 6);
            } else if (roll < 6) {
                s += "7 ";
            } else if (phase < 150) {
                s += Hex(rng, 1);
            } else {
                s += Hex(rng, phase < 160 || phase >= 190 ? 2 : 3);
            }
        } else if (shape == 5 || shape == 6) {
            // Long runs of two (three) digits broken now and then by another line.
            if (roll < 4) {
                s += Hex(rng, 1 + static_cast<int>(rng() % 4));
            } else if (roll < 6) {
                s += "1a";
            } else if (roll < 7) {
                s += "";
            } else {
                s += Hex(rng, shape == 5 ? 2 : 3);
            }
        } else {
            // Anything: long lines, odd bytes, empty lines now and then.
            if (roll < 20) {
                s += Hex(rng, 5 + static_cast<int>(rng() % 12));
            } else if (roll < 30) {
                s += "1a3";
            } else if (roll < 35) {
                s += "  12";
            } else if (roll < 40) {
                s += "";
            } else if (roll < 45) {
                s += "7\r";
            } else {
                s += Hex(rng, 1 + static_cast<int>(rng() % 4));
            }
        }
        s += '\n';
    }
    return s;
}

TEST(SampleScan, VersionAndPortableBuildTakeTheSameSamples) {
    std::mt19937 rng(12345);
    for (int shape = 0; shape < 8; ++shape) {
        for (int round = 0; round < 300; ++round) {
            const int lines = 1 + static_cast<int>(rng() % 1500);
            const std::string text = Lines(rng, shape, lines) + "\n#time_[ns] 5\n";
            const int first = round % 7 == 0 ? 4000 : static_cast<int>(rng() % 8);
            const sScanRun version = Scan(false, text, first);
            const sScanRun portable = Scan(true, text, first);
            ASSERT_EQ(version.count, portable.count) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.pos, portable.pos) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.took, portable.took) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.bits, portable.bits) << "shape " << shape << " round " << round;
        }
    }
}

// The AVX-512 version called directly, whichever version the run picked: where it runs, it
// takes what the portable build takes.
TEST(SampleScan, Avx512VersionAndPortableBuildTakeTheSameSamples) {
    if (!KadmulAvx512ScanRuns()) {
        GTEST_SKIP() << "the AVX-512 sample scanner does not run here";
    }
    std::mt19937 rng(54321);
    for (int shape = 0; shape < 8; ++shape) {
        for (int round = 0; round < 100; ++round) {
            const int lines = 1 + static_cast<int>(rng() % 1500);
            const std::string text = Lines(rng, shape, lines) + "\n#time_[ns] 5\n";
            const int first = round % 7 == 0 ? 4000 : static_cast<int>(rng() % 8);
            const sScanRun version = ScanWith(&KadmulReadShortLinesAvx512, text, first);
            const sScanRun portable = Scan(true, text, first);
            ASSERT_EQ(version.count, portable.count) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.pos, portable.pos) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.took, portable.took) << "shape " << shape << " round " << round;
            ASSERT_EQ(version.bits, portable.bits) << "shape " << shape << " round " << round;
        }
    }
}

// The samples taken are those of the lines, whichever build: worked out by hand here.
TEST(SampleScan, TakesTheValuesOfShortLines) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "FFF\n1\n0\n3E8\nABCD\n";
    }
    text += std::string(300, 'x');
    for (bool portable : {false, true}) {
        const sScanRun r = Scan(portable, text, 0);
        ASSERT_TRUE(r.took) << portable;
        ASSERT_GE(r.count, 400) << portable;
        const float expected[] = {4095.0f, 1.0f, 0.0f, 1000.0f, 43981.0f};
        for (int i = 0; i < r.count; ++i) {
            float f;
            std::memcpy(&f, &r.bits[static_cast<std::size_t>(i)], 4);
            ASSERT_EQ(f, expected[i % 5]) << "portable " << portable << " sample " << i;
        }
        const std::size_t lineBytes[] = {4, 2, 2, 4, 5};
        std::size_t pos = 0;
        for (int i = 0; i < r.count; ++i) {
            pos += lineBytes[i % 5];
        }
        EXPECT_EQ(r.pos, pos) << portable;
    }
}

}  // namespace
