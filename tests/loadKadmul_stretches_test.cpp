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

namespace {

// A pulse record of `lines` sample lines of `width` characters each.
std::string WidePulse(std::uint64_t time, int lines, int width) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (int i = 0; i < lines; ++i) {
        s += std::string(static_cast<std::size_t>(width), 'A') + "\n";
    }
    return s + "\n";
}

// The searches look at the files' bytes up to the last one and no further, and at patterns
// wherever they lie, also across the places where 8 KiB pieces of the file used to meet.
TEST_F(StretchPair, HighCutsAtTheEndOfTheFileAndAcrossPieceEdges) {
    // A first record of 12 KiB, a pulse, a pulse record after a loss record, a pulse.
    const std::string p1 = WidePulse(100, 300, 40);
    const std::string p2 = Pulse(200, 3);
    const std::string loss = Loss(250);
    const std::string p3 = Pulse(300, 4);
    const std::string p4 = Pulse(400, 2);
    const std::string body = kHeader + p1 + p2 + loss + p3 + p4;
    const std::uint64_t atP2 = kHeader.size() + p1.size();
    const std::uint64_t atP3 = atP2 + p2.size() + loss.size();
    const std::uint64_t atP4 = atP3 + p3.size();
    const std::uint64_t end = body.size();
    const struct {
        const char* name;
        std::string tail;  // what both files end with after `body`
        std::uint64_t from, to;
        int found;
        std::uint64_t cut;
    } rows[] = {
        {"the last record, to past the end", "", atP4, 1 << 20, 1, atP4},
        {"a record whose two bytes end the file", "#t", atP4 + 1, 1 << 20, 1, end},
        {"the same, up to it", "#t", atP4 + 1, end, 0, 0},
        {"the file ends inside the pattern, after '#'", "#", atP4 + 1, 1 << 20, 0, 0},
        {"the file ends with the empty line", "", atP4 + 1, 1 << 20, 0, 0},
        {"the file ends inside the empty line", "\n#", atP4 + 1, 1 << 20, 0, 0},
        {"from at the end of the file", "#t", end + 2, 1 << 20, 0, 0},
        {"from past the end of the file", "#t", end + 100, 1 << 20, 0, 0},
        // The "#end" line lies before `from`: the record after the loss record is no cut.
        {"from at the record after a loss record", "", atP3, atP4 + 1, 1, atP4},
        {"from at the loss record's empty line", "", atP3 - 1, atP4 + 1, 1, atP4},
        {"from at the line feed of the #end line", "", atP3 - 2, atP4 + 1, 1, atP4},
        {"from inside the #end line", "", atP3 - 5, atP4 + 1, 1, atP4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open(body + row.tail, body + row.tail);
        std::uint64_t cut = 0;
        EXPECT_EQ(KadmulFindHighCut(&reader_, row.from, row.to, &cut), row.found);
        if (row.found != 0) {
            EXPECT_EQ(cut, row.cut);
        }
        TearDown();
        dir_.clear();
    }
    // The pattern of the cut at p2 ends 8 KiB - 4 + `past` bytes after 256 bytes before `from`:
    // inside those 8 KiB (past up to 4), across their end (5 to 7) or just after them (8). The
    // cut is found all the same.
    Open(body, body);
    for (std::uint64_t past = 0; past <= 8; ++past) {
        const std::uint64_t from = atP2 + 2 + 256 - 8192 + 4 - past;
        std::uint64_t cut = 0;
        ASSERT_EQ(KadmulFindHighCut(&reader_, from, atP4, &cut), 1) << "past " << past;
        EXPECT_EQ(cut, atP2) << "past " << past;
    }
}

TEST_F(StretchPair, LowCutsAtTheEndOfTheFileAndAcrossWindowEdges) {
    const std::string high = kHeader + Pulse(1, 2) + Pulse(5, 2) + Pulse(9, 2);
    const std::uint64_t highAt5 = kHeader.size() + Pulse(1, 2).size();
    const std::uint64_t highAt9 = highAt5 + Pulse(5, 2).size();
    // LOW's first record is 12 KiB long.
    const std::string lowStart = kHeader + WidePulse(1, 300, 40);
    const std::uint64_t lowAt5 = lowStart.size();
    const struct {
        const char* name;
        std::string high;
        std::uint64_t at;  // the HIGH cut
        std::string low;
        int found;
        std::uint64_t cut;  // 0: none
    } rows[] = {
        {"the LOW cut's time line ends the file", high, highAt5, lowStart + "#time_[ns] 5\n", 1,
         lowAt5},
        {"LOW ends inside the time line", high, highAt5, lowStart + "#time_[ns] 5", 0, 0},
        {"LOW ends inside the empty line", high, highAt5, lowStart.substr(0, lowAt5 - 1), 0, 0},
        {"the HIGH time line ends the file without its line feed",
         kHeader + Pulse(1, 2) + "#time_[ns] 5", highAt5, lowStart + Pulse(5, 2), 0, 0},
        {"the HIGH cut at the end of the file", kHeader + Pulse(1, 2), highAt5,
         lowStart + Pulse(5, 2), 0, 0},
        {"the HIGH cut past the end of the file", kHeader + Pulse(1, 2), highAt5 + 50,
         lowStart + Pulse(5, 2), 0, 0},
        {"a time line of another pulse", high, highAt9, lowStart + Pulse(5, 2), 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open(row.high, row.low);
        std::uint64_t lowFrom = 0;
        std::uint64_t highFrom = 0;
        KadmulPairOffsets(&highFrom, &lowFrom);
        for (std::uint64_t estimate :
             {lowFrom, lowAt5, static_cast<std::uint64_t>(row.low.size())}) {
            std::uint64_t cut = 0;
            EXPECT_EQ(KadmulFindLowCut(&reader_, row.at, estimate, lowFrom, &cut), row.found)
                << "estimate " << estimate;
            if (row.found != 0) {
                EXPECT_EQ(cut, row.cut) << "estimate " << estimate;
            }
        }
        TearDown();
        dir_.clear();
    }
    // Estimates that put the pattern before the cut inside a window, across its end or just
    // past it, forwards and backwards.
    const std::string low = lowStart + Pulse(5, 2) + WidePulse(9, 300, 40);
    Open(high, low);
    std::uint64_t lowFrom = 0;
    std::uint64_t highFrom = 0;
    KadmulPairOffsets(&highFrom, &lowFrom);
    for (std::uint64_t near : {lowAt5 - 8192, lowAt5, lowAt5 + 8192, lowAt5 + 16384}) {
        for (std::uint64_t by = 0; by <= 8; ++by) {
            const std::uint64_t estimate = near - 4 + by;
            std::uint64_t cut = 0;
            ASSERT_EQ(KadmulFindLowCut(&reader_, highAt5, estimate, lowFrom, &cut), 1)
                << "estimate " << estimate;
            EXPECT_EQ(cut, lowAt5) << "estimate " << estimate;
        }
    }
}

// A file that shrank after it was mapped: the bytes cut away end a search, with no cut and no
// message; the bytes before them are searched as before.
TEST_F(StretchPair, AFileThatShrankEndsTheSearchesQuietly) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer takes SIGBUS for itself, so the searches' guard never sees it.
    GTEST_SKIP() << "SIGBUS is handled by the thread sanitizer";
#endif
    std::string high = kHeader;
    std::vector<std::uint64_t> at;
    for (int k = 0; k < 3000; ++k) {
        at.push_back(high.size());
        high += Pulse(1000 + static_cast<std::uint64_t>(k), 10);
    }
    const std::uint64_t keep = 4 * 4096;  // at[2000] lies far past it
    for (const bool shrinkHigh : {true, false}) {
        SCOPED_TRACE(shrinkHigh ? "HIGH shrank" : "LOW shrank");
        Open(high, high);
        ASSERT_EQ(
            truncate((dir_ + (shrinkHigh ? "/h.dat" : "/l.dat")).c_str(), static_cast<off_t>(keep)),
            0);
        testing::internal::CaptureStderr();
        std::uint64_t cut = 0;
        EXPECT_EQ(KadmulFindHighCut(&reader_, at[1], at[3] + 1, &cut), 1);
        EXPECT_EQ(cut, at[1]);
        EXPECT_EQ(KadmulFindHighCut(&reader_, at[2000], at[2999], &cut), shrinkHigh ? 0 : 1);
        // The time line of a record cut away, or the LOW bytes where it lies.
        EXPECT_EQ(KadmulFindLowCut(&reader_, at[2000], at[2000], at[0], &cut), 0);
        EXPECT_EQ(KadmulFindLowCut(&reader_, at[2], at[2], at[0], &cut), 1);
        EXPECT_EQ(cut, at[2]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        TearDown();
        dir_.clear();
    }
}

// The searches read the files only through the whole mappings: given bytes of the files' exact
// sizes on the heap instead, the sanitizers see any byte read past the end. Every cut found
// lies where it was looked for, with its pattern whole in the file.
TEST(StretchSearch, NothingIsReadPastTheEndOfTheFiles) {
    const std::string ends[] = {
        "\n\n#t",
        "\n\n#",
        "\n\n",
        "#end 1\n\n#t",
        "x\n\n#time_[ns] 5\n",
        "\n\n#time_[ns] 5",
        "1F\n\n#time_[ns] 7\n1F\n\n#t",
        "#t",
    };
    static tKadmulStretchReader r;
    for (const std::string& bytes : ends) {
        SCOPED_TRACE(bytes);
        const std::vector<unsigned char> file(bytes.begin(), bytes.end());
        r.wholeHigh = r.wholeLow = file.data();
        r.wholeHighSize = r.wholeLowSize = file.size();
        const std::uint64_t size = file.size();
        for (std::uint64_t from = 0; from <= size + 2; ++from) {
            for (std::uint64_t to = from; to <= size + 3; ++to) {
                std::uint64_t cut = 0;
                if (KadmulFindHighCut(&r, from, to, &cut) != 0) {
                    ASSERT_TRUE(cut >= from && cut < to && cut >= 2 && cut + 2 <= size)
                        << "from " << from << " to " << to << ": " << cut;
                    EXPECT_EQ(bytes.substr(cut - 2, 4), "\n\n#t");
                }
            }
            for (std::uint64_t high = 0; high <= size + 1; ++high) {
                for (std::uint64_t estimate : {from, from + 1, size, size + 9}) {
                    std::uint64_t cut = 0;
                    if (KadmulFindLowCut(&r, high, estimate, from, &cut) != 0) {
                        const std::string line = bytes.substr(high, bytes.find('\n', high) - high);
                        ASSERT_TRUE(cut >= from + 2 && cut + line.size() < size)
                            << "high " << high << ", from " << from << ": " << cut;
                        EXPECT_EQ(bytes.substr(cut - 2, line.size() + 3), "\n\n" + line + "\n");
                    }
                }
            }
        }
    }
}

}  // namespace
