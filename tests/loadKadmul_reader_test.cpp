// Pulse file reader: line pieces, sample parsing, record kinds, pairing and its failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "loadKadmul/loadKadmul.h"

namespace {

const std::string kHeader = "ADC header line\nanother\n\n\n\n";

std::string Pulse(std::uint64_t time, const std::vector<std::string>& samples) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (const auto& v : samples) {
        s += v + "\n";
    }
    return s + "\n";
}

std::string Loss(std::uint64_t lost, std::uint64_t begin, std::uint64_t end) {
    return "#lost_impulses " + std::to_string(lost) + "\n#begin " + std::to_string(begin) +
           "\n#end " + std::to_string(end) + "\n\n";
}

std::vector<std::string> Samples(int n, const std::string& v = "A") {
    return std::vector<std::string>(static_cast<std::size_t>(n), v);
}

// Writes a HIGH and a LOW file into a fresh directory and opens them with the reader.
class PairFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvelis-reader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        CloseKadmulFile();
        std::remove(High().c_str());
        std::remove(Low().c_str());
        rmdir(dir_.c_str());
    }
    std::string High() const { return dir_ + "/high.dat"; }
    std::string Low() const { return dir_ + "/low.dat"; }
    void Write(const std::string& high, const std::string& low) {
        std::ofstream(High(), std::ios::binary) << high;
        std::ofstream(Low(), std::ios::binary) << low;
    }
    int Open() { return OpenKadmulDatFile(High().c_str(), Low().c_str()); }
    int Next() {
        return NactiPulzKadmul(ch1_, ch2_, &delka_, &time_, &complete_, &lossNs_, &lossPulses_);
    }

    std::string dir_;
    float ch1_[kKadmulBufferSamples];
    float ch2_[kKadmulBufferSamples];
    int delka_ = -7;
    std::uint64_t time_ = 0;
    int complete_ = -7;
    std::uint64_t lossNs_ = 0;
    int lossPulses_ = -7;
};

// Reads one record from memory; returns the result and fills the outputs.
struct sRecord {
    int result;
    unsigned char typ;
    int delka;
    std::uint64_t lost, begin, end, lostPulses;
    std::vector<float> data;
};

sRecord ReadRecord(const std::string& text) {
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    sRecord r{0, 0, -1, 0, 0, 0, 0, std::vector<float>(kKadmulBufferSamples, -1.0f)};
    r.result = LoadDataKadmul(&in, r.data.data(), &r.typ, &r.delka, &r.lost, &r.begin, &r.end,
                              &r.lostPulses);
    return r;
}

TEST(SampleLines, ParseUpperCaseHexUntilTheFirstOtherCharacter) {
    struct Row {
        const char* name;
        std::string line;
        float expected;
    } rows[] = {
        {"three digits", "FFF", 4095.0f},
        {"zero", "0", 0.0f},
        {"lower case ends the number", "1a3", 1.0f},
        {"leading blanks give zero", "  12", 0.0f},
        {"carriage return ends the number", "7FF\r", 2047.0f},
        {"empty text before a blank", " ", 0.0f},
        {"wraps at 32 bits", "100000001", 1.0f},
        {"all ones is minus one", "FFFFFFFF", -1.0f},
        {"largest positive", "7FFFFFFF", static_cast<float>(2147483647)},
    };
    for (const auto& row : rows) {
        const sRecord r = ReadRecord(Pulse(5, {row.line, "1"}));
        ASSERT_EQ(r.result, 1) << row.name;
        EXPECT_EQ(r.delka, 2) << row.name;
        EXPECT_EQ(r.data[0], row.expected) << row.name;
        EXPECT_EQ(r.data[1], 1.0f) << row.name;
    }
}

TEST(SampleLines, PositionsPastThePulseAreZero) {
    const sRecord r = ReadRecord(Pulse(5, {"10", "20", "30"}));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.typ, kKadmulPulse);
    EXPECT_EQ(r.begin, 5u);
    for (int i = 3; i < kKadmulBufferSamples; ++i) {
        ASSERT_EQ(r.data[static_cast<std::size_t>(i)], 0.0f) << i;
    }
}

TEST(SampleLines, AtMost4095AreStoredAndTheNextRecordFollows) {
    tKadmulInput in;
    const std::string text = Pulse(1, Samples(5000, "3")) + Pulse(2, {"4"});
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    std::vector<float> buf(kKadmulBufferSamples, -1.0f);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 4095);
    EXPECT_EQ(buf[4094], 3.0f);
    EXPECT_EQ(buf[4095], 0.0f);
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 1);
    EXPECT_EQ(begin, 2u);
    EXPECT_EQ(buf[0], 4.0f);
}

TEST(SampleLines, BlockMarkerSkipsFourLinesAndKeepsSamplesContiguous) {
    const sRecord r = ReadRecord(Pulse(9, {"1", "2", "#b", "5", "#x", "", "3"}));
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.delka, 3);
    EXPECT_EQ(r.data[0], 1.0f);
    EXPECT_EQ(r.data[1], 2.0f);
    EXPECT_EQ(r.data[2], 3.0f);
}

TEST(SampleLines, OtherHashLineInsideSamplesIsAnError) {
    testing::internal::CaptureStdout();
    const sRecord r = ReadRecord(Pulse(9, {"1", "#t"}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(out, "!!! Chyba p\xF8i preskakovani vypadku\r\nChyba nacitani dat impulsu.\r\n");
}

TEST(LinePieces, A149CharacterLineIsFollowedByAnEmptyPiece) {
    // The line feed after 149 characters forms a piece of its own: an empty line that ends
    // the record, so the following sample line is where the next record should begin.
    tKadmulInput in;
    const std::string text = "#time_[ns] 1\n" + std::string(149, '1') + "\n2\n\n";
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    std::vector<float> buf(kKadmulBufferSamples);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 1);
    EXPECT_EQ(buf[0], static_cast<float>(0x11111111));  // 149 digits wrapped to 32 bits
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "!!! Je ocekavan znak '#'\r\nradek obsahuje: 2\n\r\n");
}

TEST(LinePieces, ALongerLineIsSeveralSamples) {
    const sRecord r = ReadRecord(Pulse(1, {std::string(150, '0') + "F", "2"}));
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.delka, 3);
    EXPECT_EQ(r.data[0], 0.0f);   // the first 149 zeros
    EXPECT_EQ(r.data[1], 15.0f);  // "0F" and its line feed
    EXPECT_EQ(r.data[2], 2.0f);
}

TEST(LinePieces, TheLastLineMayLackItsLineFeed) {
    const sRecord r = ReadRecord("#time_[ns] 3\n1\n2F");
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.delka, 2);
    EXPECT_EQ(r.data[1], 47.0f);
}

TEST(Records, TimeStampsReadLikeUnsignedDecimal) {
    struct Row {
        const char* name;
        std::string line;
        std::uint64_t expected;
    } rows[] = {
        {"plain", "#time_[ns] 123", 123},
        {"no blank", "#time_[ns]77", 77},
        {"several blanks", "#time_[ns]    8", 8},
        {"largest", "#time_[ns] 18446744073709551615", UINT64_MAX},
        {"overflow saturates", "#time_[ns] 99999999999999999999", UINT64_MAX},
        {"minus wraps", "#time_[ns] -1", UINT64_MAX},
        {"trailing text ignored", "#time_[ns] 42abc", 42},
    };
    for (const auto& row : rows) {
        const sRecord r = ReadRecord(row.line + "\n1\n\n");
        ASSERT_EQ(r.result, 1) << row.name;
        EXPECT_EQ(r.begin, row.expected) << row.name;
    }
}

TEST(Records, LossRecordGivesItsCountsAndDuration) {
    const sRecord r = ReadRecord(Loss(7, 1000, 3500));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.typ, kKadmulLoss);
    EXPECT_EQ(r.lostPulses, 7u);
    EXPECT_EQ(r.begin, 1000u);
    EXPECT_EQ(r.end, 3500u);
    EXPECT_EQ(r.lost, 2500u);
    EXPECT_EQ(r.delka, -1) << "a loss record leaves the length alone";
}

TEST(Records, LossDurationWrapsModulo2To64) {
    const sRecord r = ReadRecord(Loss(1, 10, 4));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.lost, UINT64_MAX - 5);
}

TEST(Records, MalformedLinesEndTheInputWithTheirMessage) {
    struct Row {
        const char* name;
        std::string text;
        std::string out;
    } rows[] = {
        {"no hash", "12\n", "!!! Je ocekavan znak '#'\r\nradek obsahuje: 12\n\r\n"},
        {"unknown kind", "#x\n",
         "!!! chyba: neocekavany znak za '#'. Aktualni radek: " + std::string(147, ' ') +
             "#x\n\r\n"},
        {"time without number", "#time_[ns] abc\n1\n\n",
         "!!! Nelze precist cislo v souboru HIGH. Radek obsahuje: #time_[ns] abc\n\r\n"},
        {"misspelt time", "#tim 5\n1\n\n",
         "!!! Nelze precist cislo v souboru HIGH. Radek obsahuje: #tim 5\n\r\n"},
        {"loss count without number", "#lost_impulses\n#begin 1\n#end 2\n\n",
         "!!! Nelze precist cislo v souboru HIGH. Radek obsahuje: #lost_impulses\n\r\n"},
        {"begin without number", "#lost_impulses 1\n#begin x\n#end 2\n\n",
         "!!! Nelze precist cislo v souboru HIGH. Radek obsahuje: #begin x\n\r\n"},
        {"end missing", "#lost_impulses 1\n#begin 1\n",
         "!!! Neuplny zaznam v souboru HIGH (chybi radek s cislem)\r\n"},
    };
    for (const auto& row : rows) {
        testing::internal::CaptureStdout();
        const sRecord r = ReadRecord(row.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out) << row.name;
        EXPECT_EQ(r.result, 0) << row.name;
    }
}

TEST(Records, EndOfInputWhereARecordShouldBeginIsSilent) {
    testing::internal::CaptureStdout();
    const sRecord r = ReadRecord("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.result, 0);
}

TEST(Header, SkippedAfterThreeConsecutiveEmptyLines) {
    struct Row {
        const char* name;
        std::string text;
        int expected;
    } rows[] = {
        {"only the three empty lines", "\n\n\n", 0},
        {"text then three", "a\nb\n\n\n\n", 0},
        {"interrupted run restarts the count", "\n\nx\n\n\n", 2},
        {"carriage returns are not empty lines", "a\r\n\r\n\r\n\r\n", 2},
        {"0xFF first byte", "\xFF\n\n\n\n", 2},
        {"0xFF after some lines", "a\n\n\xFFz\n\n\n", 2},
        {"ends inside the header", "a\n\n\n", 2},
        {"empty", "", 1},
    };
    for (const auto& row : rows) {
        tKadmulInput in;
        KadmulAttachMemory(&in, "HIGH", row.text.data(), row.text.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(NactiHlavickuNewADC(&in), row.expected) << row.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, row.expected == 1 ? "Soubor je prazdny.\n" : "") << row.name;
    }
}

TEST(Header, PositionsTheInputAtTheFirstRecord) {
    const std::string text = "h\n\n\n\n" + Pulse(11, {"1"});
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    ASSERT_EQ(NactiHlavickuNewADC(&in), 0);
    std::vector<float> buf(kKadmulBufferSamples);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(begin, 11u);
}

TEST_F(PairFixture, LossBeforeAPulseTravelsWithThatPulseOnly) {
    const std::string body = Loss(3, 100, 250) + Pulse(1000, {"5"}) + Pulse(2000, {"6"});
    Write(kHeader + body, kHeader + body);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(delka_, 1);
    EXPECT_EQ(time_, 1000u);
    EXPECT_EQ(complete_, 1);
    EXPECT_EQ(lossNs_, 150u);
    EXPECT_EQ(lossPulses_, 3);
    EXPECT_EQ(ch1_[0], 5.0f);
    EXPECT_EQ(ch2_[0], 5.0f);
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(time_, 2000u);
    EXPECT_EQ(lossNs_, 0u);
    EXPECT_EQ(lossPulses_, 0);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              High() + " otevren.\r\n" + Low() + " otevren.\r\n");
}

TEST_F(PairFixture, OfTwoLossesInARowTheSecondCounts) {
    const std::string high = kHeader + Loss(3, 100, 250) + Loss(9, 1000, 1900) + Pulse(5000, {"1"});
    // The LOW file's records are dropped while the HIGH file reports losses, whatever they are.
    const std::string low = kHeader + Pulse(1, {"1", "2"}) + Loss(1, 1, 2) + Pulse(7, {"2"});
    Write(high, low);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Next(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lossNs_, 900u);
    EXPECT_EQ(lossPulses_, 9);
    EXPECT_EQ(time_, 5000u);
    EXPECT_EQ(ch2_[0], 2.0f);
}

TEST_F(PairFixture, LostPulseCountKeepsItsLow32BitsAsSignedInt) {
    const std::string body = Loss(0x1FFFFFFFFull, 0, 1) + Pulse(5, {"1"});
    Write(kHeader + body, kHeader + body);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Next(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lossPulses_, -1);
}

TEST_F(PairFixture, PairingFailures) {
    struct Row {
        const char* name;
        std::string high, low;
        int pairsBefore;
        std::string message;
    } rows[] = {
        {"LOW file ends first", Pulse(1, {"1"}) + Pulse(2, {"1"}) + Pulse(3, {"1"}),
         Pulse(1, {"1"}) + Pulse(2, {"1"}), 2, ""},
        {"HIGH file ends first", Pulse(1, {"1"}), Pulse(1, {"1"}) + Pulse(2, {"1"}), 1, ""},
        {"lengths differ", Pulse(1, {"1"}) + Pulse(2, Samples(100)),
         Pulse(1, {"1"}) + Pulse(2, Samples(101)), 1, "Neshoduji se delky nacitanych impulsu!\r\n"},
        {"pulse against loss", Pulse(1, {"1"}), Loss(1, 2, 3), 0,
         "Neshoduji se delky nacitanych impulsu!\r\n"},
    };
    for (const auto& row : rows) {
        Write(kHeader + row.high, kHeader + row.low);
        testing::internal::CaptureStdout();
        ASSERT_EQ(Open(), 1) << row.name;
        for (int i = 0; i < row.pairsBefore; ++i) {
            EXPECT_EQ(Next(), 1) << row.name << " pair " << i;
        }
        EXPECT_EQ(Next(), 0) << row.name;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string opened = High() + " otevren.\r\n" + Low() + " otevren.\r\n";
        EXPECT_EQ(out, opened + row.message) << row.name;
        CloseKadmulFile();
    }
}

TEST_F(PairFixture, OpeningFailures) {
    struct Row {
        const char* name;
        bool writeHigh, writeLow;
        std::string high, low;
        std::string out, err;
    } rows[] = {
        {"HIGH missing", false, true, "", kHeader, "Nemohu otevrit soubor HIGH - {H}!\r\n", ""},
        {"LOW missing", true, false, kHeader, "",
         "{H} otevren.\r\nNemohu otevrit soubor LOW - {L}!\r\n", ""},
        {"HIGH empty", true, true, "", kHeader,
         "{H} otevren.\r\n{L} otevren.\r\nNepodarilo se preskocit hlavicky - file 1.\r\n",
         "Soubor je prazdny.\n"},
        {"LOW header unfinished", true, true, kHeader, "a\n\n",
         "{H} otevren.\r\n{L} otevren.\r\nNepodarilo se preskocit hlavicky - file 2.\r\n", ""},
        {"CR LF file", true, true, "a\r\n\r\n\r\n\r\n#time_[ns] 1\r\n1\r\n\r\n", kHeader,
         "{H} otevren.\r\n{L} otevren.\r\nNepodarilo se preskocit hlavicky - file 1.\r\n", ""},
    };
    auto expand = [this](std::string s) {
        for (auto [key, value] : {std::pair{std::string("{H}"), High()}, {"{L}", Low()}}) {
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) {
                s.replace(at, key.size(), value);
            }
        }
        return s;
    };
    for (const auto& row : rows) {
        std::remove(High().c_str());
        std::remove(Low().c_str());
        if (row.writeHigh) {
            std::ofstream(High(), std::ios::binary) << row.high;
        }
        if (row.writeLow) {
            std::ofstream(Low(), std::ios::binary) << row.low;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Open(), 0) << row.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err) << row.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expand(row.out)) << row.name;
        CloseKadmulFile();
    }
}

TEST_F(PairFixture, LargeFilesAreReadAcrossBlockBoundaries) {
    // Enough records to cross the reader's block size several times, with varied line lengths.
    std::string body;
    std::vector<std::vector<std::string>> pulses;
    for (int p = 0; p < 600; ++p) {
        std::vector<std::string> s;
        for (int i = 0; i < 300 + p % 7; ++i) {
            static const char* values[] = {"0", "1F", "ABC", "FFF", "7", "123"};
            s.push_back(values[(i + p) % 6]);
        }
        pulses.push_back(s);
        body += Pulse(static_cast<std::uint64_t>(p) * 10, s);
    }
    Write(kHeader + body, kHeader + body);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    for (std::size_t p = 0; p < pulses.size(); ++p) {
        ASSERT_EQ(Next(), 1) << p;
        ASSERT_EQ(delka_, static_cast<int>(pulses[p].size())) << p;
        for (std::size_t i = 0; i < pulses[p].size(); ++i) {
            ASSERT_EQ(ch1_[i], static_cast<float>(std::strtol(pulses[p][i].c_str(), nullptr, 16)))
                << p << ":" << i;
        }
    }
    EXPECT_EQ(Next(), 0);
    testing::internal::GetCapturedStdout();
}

}  // namespace
