// Cutting a pair into stretches: where cuts are found in HIGH and matched in LOW, and that a
// stretch read from a cut that holds gives the pairs reading in step gives from there, and
// ends exactly at the next cut in both files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "loadKadmul/loadKadmul.h"

namespace {

const std::string kHeader = "ADC header\n\n\n\n";

std::string Pulse(std::uint64_t time, int n) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (int i = 0; i < n; ++i) {
        s += (i % 2 == 0 ? "1F\n" : "ABC\n");
    }
    return s + "\n";
}

std::string Loss(std::uint64_t time) {
    return "#lost_impulses 3\n#begin " + std::to_string(time) + "\n#end " +
           std::to_string(time + 10) + "\n\n";
}

// A pair in a directory of its own, opened for reading in step.
class StretchPair : public ::testing::Test {
protected:
    void Open(const std::string& high, const std::string& low) {
        char tmpl[] = "/tmp/orvelis-stretch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/h.dat", std::ios::binary) << high;
        std::ofstream(dir_ + "/l.dat", std::ios::binary) << low;
        ASSERT_EQ(OpenKadmulDatFile((dir_ + "/h.dat").c_str(), (dir_ + "/l.dat").c_str()), 1);
        ASSERT_TRUE(KadmulPairCanBeCut());
        ASSERT_EQ(KadmulPairMapWhole(), 1);
        KadmulStretchAttach(&reader_);
    }
    void TearDown() override {
        KadmulStretchClose(&reader_);
        KadmulPairUnmapWhole();
        CloseKadmulFile();
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
    }
    static tKadmulStretchReader reader_;
    std::string dir_;
};

tKadmulStretchReader StretchPair::reader_;

TEST_F(StretchPair, HighCutsLieAtAPulseAfterAPulseRecord) {
    const std::string p1 = Pulse(100, 5);
    const std::string loss = Loss(150);
    const std::string p2 = Pulse(200, 3);
    const std::string p3 = Pulse(300, 4);
    const std::string high = kHeader + p1 + loss + p2 + p3;
    Open(high, high);
    const std::uint64_t atLoss = kHeader.size() + p1.size();
    const std::uint64_t atP2 = atLoss + loss.size();
    const std::uint64_t atP3 = atP2 + p2.size();
    const struct {
        const char* name;
        std::uint64_t from, to;
        int found;
        std::uint64_t cut;
    } rows[] = {
        // p2 follows a loss record: its record is no cut; p3 is.
        {"after the header", kHeader.size() + 1, high.size(), 1, atP3},
        {"from the cut itself", atP3, atP3 + 1, 1, atP3},
        {"up to the cut, not including it", kHeader.size() + 1, atP3, 0, 0},
        {"past the last cut", atP3 + 1, high.size(), 0, 0},
        {"the loss record is no cut", atLoss, atP2 + 1, 0, 0},
    };
    for (const auto& row : rows) {
        std::uint64_t cut = 0;
        EXPECT_EQ(KadmulFindHighCut(&reader_, row.from, row.to, &cut), row.found) << row.name;
        if (row.found != 0) {
            EXPECT_EQ(cut, row.cut) << row.name;
        }
    }
}

TEST_F(StretchPair, LowCutsMatchTheTimeLineAroundTheEstimate) {
    // LOW records are longer than HIGH ones: the LOW cut lies far from HIGH's offset.
    std::string high = kHeader;
    std::string low = kHeader + "a longer header\n\n\n\n";
    std::vector<std::uint64_t> highAt, lowAt;
    for (int k = 0; k < 3000; ++k) {
        highAt.push_back(high.size());
        lowAt.push_back(low.size());
        high += Pulse(1000 + k, 10);
        low += Pulse(1000 + k, 30);
    }
    Open(high, low);
    std::uint64_t lowStart = 0;
    std::uint64_t highStart = 0;
    KadmulPairOffsets(&highStart, &lowStart);
    for (int k : {1, 2, 500, 2999}) {
        for (std::uint64_t estimate : {lowStart, lowAt[k], lowAt[k] - 1, lowAt[k] + 1,
                                       lowAt[k] + 100000, lowAt[k] > 90000 ? lowAt[k] - 90000 : 0,
                                       static_cast<std::uint64_t>(low.size() + 5)}) {
            std::uint64_t cut = 0;
            ASSERT_EQ(KadmulFindLowCut(&reader_, highAt[k], estimate, lowStart, &cut), 1)
                << "pulse " << k << ", estimate " << estimate;
            EXPECT_EQ(cut, lowAt[k]) << "pulse " << k << ", estimate " << estimate;
        }
    }
    // A time line LOW does not have.
    const std::string other = kHeader + Pulse(1, 2) + Pulse(99999, 2);
    std::uint64_t cut = 0;
    TearDown();
    dir_.clear();
    Open(other, kHeader + Pulse(1, 2) + Pulse(5, 2));
    EXPECT_EQ(KadmulFindLowCut(&reader_, kHeader.size() + Pulse(1, 2).size(), kHeader.size(),
                               kHeader.size(), &cut),
              0);
}

TEST_F(StretchPair, AStretchReadsThePairsOfReadingInStepAndEndsAtTheNextCut) {
    std::string high = kHeader;
    std::string low = kHeader;
    std::uint64_t cutHigh = 0;
    std::uint64_t cutLow = 0;
    for (int k = 0; k < 12; ++k) {
        if (k == 5) {
            cutHigh = high.size();
            cutLow = low.size();
        }
        if (k % 4 == 2) {
            high += Loss(900 + k);
            low += Loss(900 + k);
        }
        high += Pulse(1000 + k, 3 + k);
        low += Pulse(1000 + k, 3 + k);
    }
    Open(high, low);
    static float ch1[kKadmulBufferSamples];
    static float ch2[kKadmulBufferSamples];
    std::uint64_t startHigh = 0;
    std::uint64_t startLow = 0;
    KadmulPairOffsets(&startHigh, &startLow);
    KadmulStretchOpen(&reader_, startHigh, startLow);
    int storedHigh = 0;
    int storedLow = 0;
    for (int k = 0; k < 12; ++k) {
        if (k == 5) {
            std::uint64_t h = 0;
            std::uint64_t l = 0;
            KadmulStretchOffsets(&reader_, &h, &l);
            EXPECT_EQ(h, cutHigh);
            EXPECT_EQ(l, cutLow);
            // Reading on from the cut as a new stretch gives the same pairs.
            KadmulStretchOpen(&reader_, cutHigh, cutLow);
        }
        tPulseRecord fromStretch;
        fromStretch.CH1 = ch1;
        fromStretch.CH2 = ch2;
        ASSERT_EQ(KadmulStretchReadPair(&reader_, &fromStretch, &storedHigh, &storedLow), 1)
            << "pulse " << k;
        tPulseRecord inStep;
        ASSERT_EQ(NactiPulzKadmulAhead(&inStep), 1) << "pulse " << k;
        EXPECT_EQ(fromStretch.delka, inStep.delka) << "pulse " << k;
        EXPECT_EQ(fromStretch.casImpulzu_ns, inStep.casImpulzu_ns) << "pulse " << k;
        EXPECT_EQ(fromStretch.vypadek_ns, inStep.vypadek_ns) << "pulse " << k;
        EXPECT_EQ(fromStretch.vypadek_pulzy, inStep.vypadek_pulzy) << "pulse " << k;
        for (int i = 0; i < kKadmulBufferSamples; ++i) {
            ASSERT_EQ(ch1[i], inStep.CH1[i]) << "pulse " << k << ", sample " << i;
            ASSERT_EQ(ch2[i], inStep.CH2[i]) << "pulse " << k << ", sample " << i;
        }
    }
    tPulseRecord last;
    last.CH1 = ch1;
    last.CH2 = ch2;
    EXPECT_EQ(KadmulStretchReadPair(&reader_, &last, &storedHigh, &storedLow), 0);
}

}  // namespace
