// Pulse file reader: line pieces, sample parsing, record kinds, pairing and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loadKadmul/loadKadmul.h"

namespace {

// Ends in three consecutive empty lines after the text, which is what the header skip looks for,
// so a body appended directly to this string starts with its first record at the position the
// reader reaches after opening.
const std::string kHeader = "ADC header line\nanother\n\n\n\n";

// Builds one pulse record: the time stamp line, one line per sample and the empty line that closes
// the record. The samples go in unchecked, so tests can pass "#b", a carriage return or an
// over-long line through the same helper. An empty string among them closes the record early,
// unless it falls inside a skipped block.
std::string Pulse(std::uint64_t time, const std::vector<std::string>& samples) {
    std::string s = "#time_[ns] " + std::to_string(time) + "\n";
    for (const auto& v : samples) {
        s += v + "\n";
    }
    return s + "\n";
}

// Builds one loss record: count, begin and end on a line each, then the empty line. It does not
// require end to be at or after begin; the wrap-around test depends on that.
std::string Loss(std::uint64_t lost, std::uint64_t begin, std::uint64_t end) {
    return "#lost_impulses " + std::to_string(lost) + "\n#begin " + std::to_string(begin) +
           "\n#end " + std::to_string(end) + "\n\n";
}

// Gives n equal sample lines for tests where the count matters and the values do not. n must not
// be negative, since the cast would turn it into a huge size.
std::vector<std::string> Samples(int n, const std::string& v = "A") {
    return std::vector<std::string>(static_cast<std::size_t>(n), v);
}

// Writes a HIGH and a LOW file into a fresh directory and opens them with the reader.
class PairFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/orvelis-reader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The reader lets go of both inputs before they are deleted. Tests that loop over rows
        // have already closed them by now, so this call can be the second in a row.
        CloseKadmulFile();
        std::remove(High().c_str());
        std::remove(Low().c_str());
        // rmdir removes only an empty directory, hence both files go first. A test that left one
        // of them out merely makes that remove call fail, and its result is ignored.
        rmdir(dir_.c_str());
    }
    std::string High() const { return dir_ + "/high.dat"; }
    std::string Low() const { return dir_ + "/low.dat"; }
    // Replaces the content of both files, so a test can call it once per row. Each stream is a
    // temporary that is flushed and closed at its semicolon, which means the bytes are in the file
    // before Open() runs. Binary mode keeps line feeds and carriage returns as given.
    void Write(const std::string& high, const std::string& low) {
        std::ofstream(High(), std::ios::binary) << high;
        std::ofstream(Low(), std::ios::binary) << low;
    }
    int Open() { return OpenKadmulDatFile(High().c_str(), Low().c_str()); }
    // Reads the next pair into the fixture's members, so tests look there for the outputs after
    // each call. The tests expect 1 for a delivered pair and 0 for the end or a failure.
    int Next() {
        return NactiPulzKadmul(ch1_, ch2_, &delka_, &time_, &complete_, &lossNs_, &lossPulses_);
    }

    std::string dir_;
    // Both sample buffers hold indeterminate values until a call to Next() fills them, so tests
    // look at them only after a successful read.
    float ch1_[kKadmulBufferSamples];
    float ch2_[kKadmulBufferSamples];
    // The -7 here and in the two other int members is a value no test expects, so an output that
    // the reader leaves untouched shows up in a comparison.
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

// Attaches the text to a local input and reads a single record from it. The text must stay alive
// during the call only, since the returned structure holds its own samples. The name "HIGH" given
// here is the one that turns up in the expected messages.
sRecord ReadRecord(const std::string& text) {
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    // The length and the samples start at -1, so that a 0 found later was put there by the reader.
    // The loss tests use this to show that a loss record leaves the length untouched.
    sRecord r{0, 0, -1, 0, 0, 0, 0, std::vector<float>(kKadmulBufferSamples, -1.0f)};
    r.result = LoadDataKadmul(&in, r.data.data(), &r.typ, &r.delka, &r.lost, &r.begin, &r.end,
                              &r.lostPulses);
    return r;
}

// Digits are gathered as 32 bits and read as a signed number: "100000001" keeps its low 32 bits,
// 1, and "FFFFFFFF" becomes -1. A line with a lone blank is not an empty line; it counts as a
// sample of 0.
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
        // The second sample "1" proves that parsing resumes at the next line whatever ended the
        // number before it: the length must be 2 and the second value 1.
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
    // For a pulse the time stamp is handed out through the begin output, the same one that carries
    // the start of a loss.
    EXPECT_EQ(r.begin, 5u);
    // ReadRecord filled the buffer with -1 beforehand, so each zero from index 3 on was written by
    // the reader.
    for (int i = 3; i < kKadmulBufferSamples; ++i) {
        ASSERT_EQ(r.data[static_cast<std::size_t>(i)], 0.0f) << i;
    }
}

// Of the 5000 lines the first 4095 are kept, at indices 0 to 4094, and index 4095 stays zero. The
// other 905 must still be consumed up to the empty line, otherwise the second read would start at
// a sample line and fail instead of finding time 2.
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
    // The marker and the three lines after it, "5", "#x" and the empty one, make up the four
    // skipped lines. Inside the block neither the hash line nor the empty line has its usual
    // effect, so "3" lands directly behind "2" at index 2.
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
    // The expected text contains the single byte 0xF8, so the comparison is made on raw bytes and
    // this literal must not be re-encoded. Two messages appear, one for the failed skip and one
    // for the failed pulse.
    EXPECT_EQ(out, "!!! Chyba p\xF8i preskakovani vypadku\r\nChyba nacitani dat impulsu.\r\n");
}

TEST(LinePieces, A149CharacterLineIsFollowedByAnEmptyPiece) {
    // The line feed after 149 characters forms a piece of its own: an empty line that ends
    // the record, so the following sample line is where the next record should begin.
    tKadmulInput in;
    // A piece holds at most 149 characters. The ones fill the first piece completely, their line
    // feed is left for the second piece, and "2" is then met where a '#' is due.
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
    // The echoed line keeps its own line feed and the message adds CR LF after it, hence the
    // "\n\r\n" at the end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "!!! Je ocekavan znak '#'\r\nradek obsahuje: 2\n\r\n");
}

TEST(LinePieces, ALongerLineIsSeveralSamples) {
    // 151 characters split into 149 zeros and the rest, "0F" with its line feed. Together with "2"
    // that makes three samples from two lines.
    const sRecord r = ReadRecord(Pulse(1, {std::string(150, '0') + "F", "2"}));
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.delka, 3);
    EXPECT_EQ(r.data[0], 0.0f);   // the first 149 zeros
    EXPECT_EQ(r.data[1], 15.0f);  // "0F" and its line feed
    EXPECT_EQ(r.data[2], 2.0f);
}

TEST(LinePieces, TheLastLineMayLackItsLineFeed) {
    // Neither the line feed after "2F" nor the closing empty line is present. The end of the input
    // completes the record, and 0x2F gives 47.
    const sRecord r = ReadRecord("#time_[ns] 3\n1\n2F");
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.delka, 2);
    EXPECT_EQ(r.data[1], 47.0f);
}

// The rows near the limit probe the overflow check at the last digit. 18446744073709551609 ends in
// a 9, yet it fits because its leading digits lie one below a tenth of the largest value; with
// leading digits one higher, 18446744073709551619 does not fit and saturates. A minus negates
// modulo 2 to the 64, so -1 gives the largest value.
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
        {"one past the largest saturates", "#time_[ns] 18446744073709551616", UINT64_MAX},
        {"a tenth of the largest, then 9", "#time_[ns] 18446744073709551619", UINT64_MAX},
        {"below the largest", "#time_[ns] 18446744073709551609", UINT64_MAX - 6},
        {"minus the largest wraps to 1", "#time_[ns] -18446744073709551615", 1},
        {"minus wraps", "#time_[ns] -1", UINT64_MAX},
        {"trailing text ignored", "#time_[ns] 42abc", 42},
    };
    for (const auto& row : rows) {
        // The sample "1" and the empty line turn the bare stamp line into a complete record, so a
        // failure can only come from the stamp itself.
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
    // The duration is end minus begin: 3500 - 1000 = 2500.
    EXPECT_EQ(r.lost, 2500u);
    EXPECT_EQ(r.delka, -1) << "a loss record leaves the length alone";
}

TEST(Records, LossDurationWrapsModulo2To64) {
    const sRecord r = ReadRecord(Loss(1, 10, 4));
    ASSERT_EQ(r.result, 1);
    // 4 - 10 is -6, which as an unsigned 64-bit number is 2 to the 64 minus 6, that is UINT64_MAX
    // - 5.
    EXPECT_EQ(r.lost, UINT64_MAX - 5);
}

// The unknown-kind message prints the line right-aligned in a field of 150: 147 blanks and the
// three characters of "#x" with its line feed. "#tim 5" begins like a time stamp, so it is
// reported as an unreadable number and not as an unknown kind. The last row stops before its end
// line and gets the message for an incomplete record.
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
        // Capturing starts before the read and ends with GetCapturedStdout. Google Test allows one
        // stdout capture at a time, so each row has to finish its own before the next begins.
        testing::internal::CaptureStdout();
        const sRecord r = ReadRecord(row.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out) << row.name;
        EXPECT_EQ(r.result, 0) << row.name;
    }
}

// A crafted line must not steer the terminal: bytes below 0x20 (but the line feed that ends
// the echoed line), 0x7F, 0x80 to 0x9F and their UTF-8 form (C2 80 to C2 9F) are echoed as
// \xNN; every other byte as it is.
TEST(Records, EchoedLinesShowControlBytesEscaped) {
    struct Row {
        const char* name;
        // Some inputs are written as adjacent literals because a hex escape swallows all hex
        // digits that follow: "\x80b" in one literal would be read as a single, too large escape.
        // A lone 0xC2 before the line feed is not the start of a control character and is echoed
        // unchanged.
        std::string text;
        std::string out;
    } rows[] = {
        {"title and clear screen", "\x1b]0;owned\x07\x1b[2J12\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: \\x1B]0;owned\\x07\\x1B[2J12\n\r\n"},
        {"carriage return, tab, backspace, delete", "1\r\t2\b3\x7f\r\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: 1\\x0D\\x092\\x083\\x7F\\x0D\n\r\n"},
        {"printable and high bytes unchanged", "a ~\xf8\xc3\xa9\xc2\xa9\xa0\xff\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: a ~\xf8\xc3\xa9\xc2\xa9\xa0\xff\n\r\n"},
        {"C1 controls as bytes",
         "a\x80"
         "b\x9b"
         "2Jc\x9f\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: a\\x80b\\x9B2Jc\\x9F\n\r\n"},
        {"C1 controls in UTF-8",
         "a\xc2\x9b"
         "2J\xc2\x80\xc2\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: a\\xC2\\x9B2J\\xC2\\x80\xc2\n\r\n"},
        {"number line", "#time_[ns] \x1b[31m\n1\n\n",
         "!!! Nelze precist cislo v souboru HIGH. Radek obsahuje: #time_[ns] \\x1B[31m\n\r\n"},
        {"unknown kind, in its field of 150", "#x\x1b[H\n",
         "!!! chyba: neocekavany znak za '#'. Aktualni radek: " + std::string(141, ' ') +
             "#x\\x1B[H\n\r\n"},
        {"a piece without its line feed", std::string(148, 'z') + "\x01" + "yyy\n",
         "!!! Je ocekavan znak '#'\r\nradek obsahuje: " + std::string(148, 'z') + "\\x01\r\n"},
    };
    for (const auto& row : rows) {
        testing::internal::CaptureStdout();
        const sRecord r = ReadRecord(row.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out) << row.name;
        EXPECT_EQ(r.result, 0) << row.name;
    }
}

// The result is 0 just as for a malformed record. The missing message is the difference between a
// regular end and an error.
TEST(Records, EndOfInputWhereARecordShouldBeginIsSilent) {
    testing::internal::CaptureStdout();
    const sRecord r = ReadRecord("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.result, 0);
}

// The results are 0 for a skipped header, 2 for one that is not finished and 1 for an empty input.
// A carriage return makes a line non-empty, so CR LF files fail here. The first 0xFF row has three
// empty lines after that byte and still gives 2, so a line starting with 0xFF stops the search.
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
        // The empty-file text goes to stderr, whereas the reader's other messages in these tests
        // go to stdout. An unfinished header prints nothing at this level.
        EXPECT_EQ(err, row.expected == 1 ? "Soubor je prazdny.\n" : "") << row.name;
    }
}

TEST(Header, PositionsTheInputAtTheFirstRecord) {
    // One line of text and three empty lines form the shortest header with text in it. Reading a
    // record right afterwards shows that the skip consumed the third empty line and nothing beyond
    // it.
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

// A loss record does not come out of Next() by itself. Its duration, 250 - 100 = 150, and its
// count are handed over with the next pulse, and both outputs return to 0 for the pulse after
// that.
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
    // Both files end at the same pulse, so the third call returns 0 and the captured text holds
    // nothing but the two opening messages.
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              High() + " otevren.\r\n" + Low() + " otevren.\r\n");
}

TEST_F(PairFixture, OfTwoLossesInARowTheSecondCounts) {
    // The files advance one record each per step. In the first two steps HIGH has its losses and
    // the LOW pulse and loss are discarded; in the third both have a pulse with one sample. The
    // values come from the later loss, 1900 - 1000 = 900 and 9, and are not added to the earlier
    // one.
    const std::string high = kHeader + Loss(3, 100, 250) + Loss(9, 1000, 1900) + Pulse(5000, {"1"});
    // The LOW file's records are dropped while the HIGH file reports losses, whatever they are.
    const std::string low = kHeader + Pulse(1, {"1", "2"}) + Loss(1, 1, 2) + Pulse(7, {"2"});
    Write(high, low);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Next(), 1);
    // Ends the capture and drops the text, since this test is not about the messages.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lossNs_, 900u);
    EXPECT_EQ(lossPulses_, 9);
    // The time is the one from the HIGH file. The paired LOW pulse carries 7, so differing time
    // stamps do not keep two pulses from being paired.
    EXPECT_EQ(time_, 5000u);
    EXPECT_EQ(ch2_[0], 2.0f);
}

TEST_F(PairFixture, LostPulseCountKeepsItsLow32BitsAsSignedInt) {
    // 0x1FFFFFFFF is wider than the int output; its low 32 bits are all ones, which read as -1.
    const std::string body = Loss(0x1FFFFFFFFull, 0, 1) + Pulse(5, {"1"});
    Write(kHeader + body, kHeader + body);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Next(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lossPulses_, -1);
}

// Differing lengths and differing kinds share one message, while a file that ends early prints
// none. In the last row the first step drops the LOW pulse against the HIGH loss, which leaves a
// LOW length of 1. The second step compares a HIGH pulse of length 1 with a LOW loss that does not
// touch the length, so a check of lengths alone would accept the pair.
TEST_F(PairFixture, PairingFailures) {
    struct Row {
        const char* name;
        std::string high, low;
        // Number of calls to Next() that must succeed before the one that is expected to fail.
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
        // The LOW pulse of the step before left its length behind: the kinds alone differ.
        {"pulse against loss after a step with a pulse of the same length",
         Loss(1, 2, 3) + Pulse(5, {"1"}), Pulse(4, {"1"}) + Loss(1, 2, 3), 0,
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
        // Each row opens the pair anew, so the current one is closed before Write replaces the
        // files.
        CloseKadmulFile();
    }
}

// A pair whose files end at different pulses is an input error, without a message: a LOW
// file that ends first always, a HIGH file that ends first once the end is checked (the next
// LOW record is then read quietly, even a broken one). Both files ending together is none.
TEST_F(PairFixture, FilesEndingAtDifferentPulsesAreAnInputError) {
    struct Row {
        const char* name;
        std::string high, low;
        bool checked;
        // Expected KadmulInputFailed() after the row. Because the note persists, rows expecting 0
        // have to stay ahead of the row expecting 1; a new row that expects 0 belongs before it.
        int failed;
    } rows[] = {
        // In this order: the note, once made, holds for the rest of the process.
        {"both end together, checked", Pulse(1, {"1"}), Pulse(1, {"1"}), true, 0},
        {"HIGH file ends first, unchecked", Pulse(1, {"1"}), Pulse(1, {"1"}) + Pulse(2, {"1"}),
         false, 0},
        {"HIGH file ends first, LOW goes on into a broken line", Pulse(1, {"1"}),
         Pulse(1, {"1"}) + "not a record\n", true, 0},
        {"HIGH file ends first, checked", Pulse(1, {"1"}), Pulse(1, {"1"}) + Loss(1, 2, 3), true,
         1},
    };
    for (const auto& row : rows) {
        Write(kHeader + row.high, kHeader + row.low);
        // Set before the pair is opened and read, since it decides whether LOW is looked at once
        // HIGH has ended. With the check on, a complete further LOW record, even a loss, counts as
        // an uneven end, but a line that is no record does not.
        KadmulCheckPairEnds(row.checked);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(Open(), 1) << row.name;
        EXPECT_EQ(Next(), 1) << row.name;
        EXPECT_EQ(Next(), 0) << row.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << row.name;
        EXPECT_EQ(out, High() + " otevren.\r\n" + Low() + " otevren.\r\n") << row.name;
        EXPECT_EQ(KadmulInputFailed(), row.failed) << row.name;
        CloseKadmulFile();
    }
}

TEST_F(PairFixture, ALowFileEndingFirstIsAnInputError) {
    Write(kHeader + Pulse(1, {"1"}) + Pulse(2, {"1"}), kHeader + Pulse(1, {"1"}));
    testing::internal::CaptureStdout();
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(Next(), 1);
    // Needs a process in which no uneven end was noted earlier, because the note is kept until the
    // process ends. The comparison after the first pair shows that the failure arises from the
    // second call, where LOW has run out.
    EXPECT_EQ(KadmulInputFailed(), 0);
    EXPECT_EQ(Next(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(KadmulInputFailed(), 1);
}

// An uneven end noted while a record is read ahead counts only once that record is taken.
TEST(Messages, AnUnevenEndKeptWithARecordCountsOnceTaken) {
    tKadmulMessages kept;
    // From here on notes and messages go into the kept object; passing nullptr turns this off
    // again. Printing the kept object later is what makes the note count for the process.
    KadmulCaptureMessages(&kept);
    KadmulNoteUnevenEnd();
    KadmulCaptureMessages(nullptr);
    // Holds only if nothing earlier in the same process noted an uneven end.
    EXPECT_FALSE(KadmulUnevenEndNoted());
    testing::internal::CaptureStdout();
    KadmulPrintMessages(&kept);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(KadmulUnevenEndNoted());
    // The uneven end is a note without text, so replaying it must not count as a printed message.
    EXPECT_FALSE(KadmulMessagePrinted());
}

// Failures come in a fixed order: HIGH is opened, then LOW, then the headers are skipped, file 1
// before file 2. The output therefore contains the opening messages of the steps that had already
// succeeded.
TEST_F(PairFixture, OpeningFailures) {
    struct Row {
        const char* name;
        bool writeHigh, writeLow;
        std::string high, low;
        // {H} and {L} stand for the two paths, which are known only at run time because the
        // directory name is random.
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
        // The first element is spelled out as a pair of strings so that the list has a type; the
        // second, given in plain braces, is then converted to the same type.
        for (auto [key, value] : {std::pair{std::string("{H}"), High()}, {"{L}", Low()}}) {
            // Each search starts again from the front. That comes to an end because the inserted
            // paths do not contain the placeholder.
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) {
                s.replace(at, key.size(), value);
            }
        }
        return s;
    };
    for (const auto& row : rows) {
        // The directory is shared by all rows, so files of the previous row are deleted first;
        // otherwise the "missing" cases would find an old file.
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
    // Many records with varied line lengths, every sample compared.
    std::string body;
    std::vector<std::vector<std::string>> pulses;
    // Pulses have 300 to 306 samples, and the six values, with one to three digits, start at a
    // different place in each pulse. Line and record ends thus fall at changing byte positions
    // instead of in a fixed pattern.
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
            // strtol serves as an independent reference for the reader's own hex parsing.
            ASSERT_EQ(ch1_[i], static_cast<float>(std::strtol(pulses[p][i].c_str(), nullptr, 16)))
                << p << ":" << i;
        }
    }
    EXPECT_EQ(Next(), 0);
    testing::internal::GetCapturedStdout();
}

// The reader takes its fast path only with a whole scan window (256 bytes) ahead, so the cases
// below sit inside long records, at every byte offset from the first sample line, with the input
// in a buffer of exactly its size (so that a read past the end is caught by AddressSanitizer).

// Filler sample lines worth `bytes` bytes: "1" lines, led by one "11" line for an odd count.
std::string Filler(int bytes, std::vector<float>* values) {
    std::string s;
    if (bytes % 2 == 1) {
        s += "11\n";
        values->push_back(17.0f);
        bytes -= 3;
    }
    for (; bytes > 0; bytes -= 2) {
        s += "1\n";
        values->push_back(1.0f);
    }
    return s;
}

// Reads every record of `text` into one buffer; the sample counts and samples of the pulses.
struct sPulses {
    std::vector<int> counts;
    std::vector<std::vector<float>> samples;
    int lastResult;
};

sPulses ReadPulses(const std::string& text) {
    // A vector of chars has no terminating zero behind its last element as a string does, so the
    // buffer ends exactly where the text ends.
    const std::vector<char> exact(text.begin(), text.end());
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", exact.data(), exact.size());
    std::vector<float> buf(kKadmulBufferSamples, -1.0f);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    sPulses r;
    // Reading stops at the first result other than 1, which is kept for the caller. One buffer
    // serves all records, so remains of a longer pulse would show up behind a shorter one.
    while ((r.lastResult =
                LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp)) == 1) {
        if (typ != kKadmulPulse) {
            continue;
        }
        r.counts.push_back(delka);
        // Copies the samples out, because the next read overwrites the shared buffer.
        r.samples.emplace_back(buf.begin(), buf.begin() + delka);
        for (int i = delka; i < kKadmulBufferSamples; ++i) {
            EXPECT_EQ(buf[static_cast<std::size_t>(i)], 0.0f) << "past the samples at " << i;
        }
    }
    return r;
}

struct sEmbeddedRow {
    const char* name;
    std::string line;  // one line without its line feed, or several joined by line feeds
    std::vector<float> values;
};

// A row can yield no value (a skipped block), one, or several if the line exceeds 149 characters.
// 300 ones split into 149, 149 and 2: twice 0x11111111, the last eight digits, and then 0x11 = 17.
// The row with a zero byte gives its length explicitly, as the literal would otherwise stop there.
const std::vector<sEmbeddedRow>& EmbeddedRows() {
    static const std::vector<sEmbeddedRow> rows = {
        {"one digit", "7", {7.0f}},
        {"two digits", "1F", {31.0f}},
        {"three digits", "FFF", {4095.0f}},
        {"four digits", "ABCD", {43981.0f}},
        {"five digits", "12345", {74565.0f}},
        {"eight digits, largest positive", "7FFFFFFF", {static_cast<float>(2147483647)}},
        {"eight digits, sign bit", "80000000", {static_cast<float>(INT32_MIN)}},
        {"eight digits, all ones", "FFFFFFFF", {-1.0f}},
        {"nine digits wrap at 32 bits", "100000001", {1.0f}},
        {"nine digits keep the last eight", "123456789", {static_cast<float>(0x23456789)}},
        {"zero", "0", {0.0f}},
        {"leading zeros", "0000000F", {15.0f}},
        {"lower case ends the number", "1a3", {1.0f}},
        {"carriage return ends the number", "7FF\r", {2047.0f}},
        {"blank ends the number", "12 ", {18.0f}},
        {"leading blank gives zero", " 12", {0.0f}},
        {"hash after digits", "FF#", {255.0f}},
        {"letter past F", "FG", {15.0f}},
        {"colon after nine", "9:", {9.0f}},
        {"at sign before A", "@1", {0.0f}},
        {"byte above 0x7F",
         "\xB0"
         "1",
         {0.0f}},
        {"NUL inside", std::string("A\0B", 3), {10.0f}},
        {"plus sign", "+5", {0.0f}},
        {"tab", "\t1", {0.0f}},
        {"151 characters are two pieces", std::string(150, '0') + "F", {0.0f, 15.0f}},
        {"300 characters are three pieces",
         std::string(300, '1'),
         {static_cast<float>(0x11111111), static_cast<float>(0x11111111), 17.0f}},
        {"block of four lines skipped", "#b\n5\n\n#x", {}},
        {"block of hex lines skipped", "#b\nFFF\nFFF\nFFF", {}},
    };
    return rows;
}

TEST(SampleLinesInLongRecords, EveryOffsetGivesTheSameValues) {
    for (const auto& row : EmbeddedRows()) {
        // The offsets go beyond 256 bytes, so the tested line meets each position in a scan window
        // and also the change to a following window.
        for (int offset = 0; offset <= 330; ++offset) {
            if (offset == 1) {
                continue;  // no filler line is one byte long
            }
            std::vector<float> expected;
            std::string text = "#time_[ns] 5\n" + Filler(offset, &expected) + row.line + "\n";
            expected.insert(expected.end(), row.values.begin(), row.values.end());
            // The 200 lines of two bytes put 400 bytes behind the tested line, more than one scan
            // window.
            for (int i = 0; i < 200; ++i) {
                text += "2\n";
                expected.push_back(2.0f);
            }
            text += "\n";
            const sPulses r = ReadPulses(text);
            ASSERT_EQ(r.counts.size(), 1u) << row.name << " at " << offset;
            ASSERT_EQ(r.samples[0], expected) << row.name << " at " << offset;
            EXPECT_EQ(r.lastResult, 0) << row.name << " at " << offset;
        }
    }
}

TEST(SampleLinesInLongRecords, TheEmptyLineEndsTheRecordAtEveryOffset) {
    for (int offset = 0; offset <= 330; ++offset) {
        if (offset == 1) {
            continue;
        }
        std::vector<float> expected;
        // The next record is long as well, so that the scan runs past the record's end.
        const std::string text =
            "#time_[ns] 5\n" + Filler(offset, &expected) + "\n" + Pulse(9, Samples(200, "5"));
        const sPulses r = ReadPulses(text);
        ASSERT_EQ(r.counts.size(), 2u) << offset;
        EXPECT_EQ(r.samples[0], expected) << offset;
        EXPECT_EQ(r.samples[1], std::vector<float>(200, 5.0f)) << offset;
    }
}

TEST(SampleLinesInLongRecords, A149CharacterLineEndsTheRecordAtEveryOffset) {
    // The line feed after 149 characters is a piece of its own, the empty line closing the record;
    // the next sample line is then where a record should begin.
    for (int offset = 0; offset <= 330; ++offset) {
        if (offset == 1) {
            continue;
        }
        std::vector<float> expected;
        // After the 149 letters come the line feed that closes the record and the stray "2". The
        // long run of twos behind it, broken by a line feed at its second character, is there to
        // keep enough input ahead of the scan.
        std::string text = "#time_[ns] 5\n" + Filler(offset, &expected) + std::string(149, 'F') +
                           "\n2\n" + std::string(300, '2').replace(1, 1, "\n") + "\n\n";
        // Added after the text is built, because Filler puts its own values into the list first.
        // 149 letters F keep their last eight digits, FFFFFFFF, which is -1.
        expected.push_back(-1.0f);
        testing::internal::CaptureStdout();
        const sPulses r = ReadPulses(text);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.counts.size(), 1u) << offset;
        EXPECT_EQ(r.samples[0], expected) << offset;
        EXPECT_EQ(out, "!!! Je ocekavan znak '#'\r\nradek obsahuje: 2\n\r\n") << offset;
    }
}

TEST(SampleLinesInLongRecords, TheLastLineOfTheInputMayLackItsLineFeed) {
    for (int offset = 0; offset <= 330; ++offset) {
        if (offset == 1) {
            continue;
        }
        std::vector<float> expected;
        // The unfinished line is the last thing in the input, so growing offsets take the reader
        // from a record shorter than a scan window to one where the window shrinks as the end
        // comes near.
        const std::string text = "#time_[ns] 5\n" + Filler(offset, &expected) + "2F";
        expected.push_back(47.0f);
        const sPulses r = ReadPulses(text);
        ASSERT_EQ(r.counts.size(), 1u) << offset;
        EXPECT_EQ(r.samples[0], expected) << offset;
    }
}

// Runs of lines of one length fill whole 64-byte words with line feeds at every fourth or
// every third byte; each value differs from its neighbours, so that an order slip shows.
TEST(SampleLinesInLongRecords, RunsOfThreeAndTwoDigitLinesAtEveryOffset) {
    struct Run {
        const char* name;
        int digits;
    } runs[] = {{"three-digit lines", 3}, {"two-digit lines", 2}};
    for (const auto& run : runs) {
        // The 71 offsets span more than one 64-byte word, so a run starts at each byte position
        // within a word.
        for (int offset = 0; offset <= 70; ++offset) {
            if (offset == 1) {
                continue;
            }
            std::vector<float> expected;
            std::string text = "#time_[ns] 5\n" + Filler(offset, &expected);
            char line[16];
            for (int i = 0; i < 700; ++i) {
                // 0x100 + i from 0x100 to 0x3BB, or i & 0xFF written with two digits; every
                // 97th line is longer or shorter and breaks the run.
                const int value = run.digits == 3 ? 0x100 + i : (i * 7) & 0xFF;
                if (i % 97 == 96) {
                    std::snprintf(line, sizeof line, "%X\n", value + 0x1000);
                    expected.push_back(static_cast<float>(value + 0x1000));
                } else if (i % 97 == 50) {
                    std::snprintf(line, sizeof line, "%X\n", value & 0xF);
                    expected.push_back(static_cast<float>(value & 0xF));
                } else {
                    // The zero padding keeps small values at full width, so that the run of equal
                    // line lengths is not interrupted.
                    std::snprintf(line, sizeof line, run.digits == 3 ? "%03X\n" : "%02X\n", value);
                    expected.push_back(static_cast<float>(value));
                }
                text += line;
            }
            text += "\n" + Pulse(6, Samples(200, "ABC"));
            const sPulses r = ReadPulses(text);
            ASSERT_EQ(r.counts.size(), 2u) << run.name << " at " << offset;
            ASSERT_EQ(r.samples[0], expected) << run.name << " at " << offset;
            EXPECT_EQ(r.samples[1], std::vector<float>(200, 2748.0f))
                << run.name << " at " << offset;
        }
    }
}

TEST(SampleLinesInLongRecords, ARunEndsExactlyAtTheRecordEnd) {
    // The record ends right after a word full of lines: nothing may be stored past its samples.
    for (int lines = 16; lines <= 90; ++lines) {
        for (const char* v : {"ABC", "AB"}) {
            const std::string text = Pulse(7, Samples(lines, v)) + Pulse(8, Samples(300, "1"));
            const sPulses r = ReadPulses(text);
            ASSERT_EQ(r.counts.size(), 2u) << v << " " << lines;
            EXPECT_EQ(r.samples[0], std::vector<float>(static_cast<std::size_t>(lines),
                                                       v[2] == 'C' ? 2748.0f : 171.0f))
                << v << " " << lines;
        }
    }
}

TEST(SampleLinesInLongRecords, TheCapHoldsForMixedLines) {
    static const char* lines[] = {"ABC", "1", "FF", "1234"};
    static const float values[] = {2748.0f, 1.0f, 255.0f, 4660.0f};
    std::string text = "#time_[ns] 5\n";
    std::vector<float> expected;
    // The lines differ in length, so the cap is reached among mixed lines rather than in a uniform
    // run. Lines past it are left out of the expected values but must be consumed, or the record
    // with the single sample E = 14 would not be found.
    for (int i = 0; i < 5000; ++i) {
        text += std::string(lines[i % 4]) + "\n";
        if (i < kKadmulMaxSamples) {
            expected.push_back(values[i % 4]);
        }
    }
    text += "\n#time_[ns] 6\nE\n\n";
    const sPulses r = ReadPulses(text);
    ASSERT_EQ(r.counts.size(), 2u);
    EXPECT_EQ(r.counts[0], kKadmulMaxSamples);
    EXPECT_EQ(r.samples[0], expected);
    EXPECT_EQ(r.samples[1], std::vector<float>{14.0f});
}

TEST(SampleLinesInLongRecords, EveryRecordOfAFileOfCarriageReturnLines) {
    // Every line takes the exact path; the values are still those of the digits before the CR.
    std::string text;
    for (int p = 0; p < 20; ++p) {
        text += "#time_[ns] " + std::to_string(p) + "\r\n";
        for (int i = 0; i < 300; ++i) {
            text += "1F\r\n";
        }
        // The closing line is a bare line feed. With a carriage return it would count as another
        // sample and the record would go on.
        text += "\n";
    }
    const sPulses r = ReadPulses(text);
    ASSERT_EQ(r.counts.size(), 20u);
    for (const auto& samples : r.samples) {
        EXPECT_EQ(samples, std::vector<float>(300, 31.0f));
    }
}

// Buffer clearing: the reader clears only what it wrote into the same buffer before, with the
// same result as clearing all 4096 values on every read.
TEST(BufferClearing, PositionsPastEachRecordReadZeroInTheSameBuffer) {
    const std::string text = Pulse(1, Samples(300, "7")) + Pulse(2, Samples(10, "8")) +
                             Loss(1, 2, 3) + Pulse(3, Samples(20, "9")) +
                             "#time_[ns] 4\n1\n2\n#x\n";
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    std::vector<float> buf(kKadmulBufferSamples, -1.0f);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    // Gives the index of the first value other than zero at or after the start, or -1 if there is
    // none, so a failed comparison names the position.
    auto zerosFrom = [&buf](int from) {
        for (int i = from; i < kKadmulBufferSamples; ++i) {
            if (buf[static_cast<std::size_t>(i)] != 0.0f) {
                return i;
            }
        }
        return -1;
    };
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 300);
    EXPECT_EQ(zerosFrom(300), -1);
    // The caller changes the samples in place, as the baseline removal does.
    for (int i = 0; i < 300; ++i) {
        // Turns the 300 sevens into -93. The next pulse has 10 samples, so positions 10 to 299
        // must be cleared even though they no longer hold what the reader stored.
        buf[static_cast<std::size_t>(i)] -= 100.0f;
    }
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 10);
    EXPECT_EQ(buf[9], 8.0f);
    EXPECT_EQ(zerosFrom(10), -1);
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(typ, kKadmulLoss);
    EXPECT_EQ(zerosFrom(0), -1) << "a loss record leaves the buffer cleared";
    ASSERT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(delka, 20);
    EXPECT_EQ(zerosFrom(20), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 0);
    testing::internal::GetCapturedStdout();
    // The record breaks off at "#x" after two samples. Those two remain in the buffer, and the
    // following read, which finds the end of the input, has to clear them.
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[1], 2.0f);
    EXPECT_EQ(zerosFrom(2), -1) << "a failed record keeps what it stored and nothing else";
    EXPECT_EQ(LoadDataKadmul(&in, buf.data(), &typ, &delka, &lost, &begin, &end, &lp), 0);
    EXPECT_EQ(zerosFrom(0), -1) << "the end of the input leaves the buffer cleared";
}

TEST(BufferClearing, AnotherBufferIsClearedInFull) {
    const std::string text =
        Pulse(1, Samples(300, "7")) + Pulse(2, Samples(10, "8")) + Pulse(3, Samples(5, "9"));
    tKadmulInput in;
    KadmulAttachMemory(&in, "HIGH", text.data(), text.size());
    std::vector<float> a(kKadmulBufferSamples, -1.0f);
    std::vector<float> b(kKadmulBufferSamples, -1.0f);
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t lost = 0, begin = 0, end = 0, lp = 0;
    ASSERT_EQ(LoadDataKadmul(&in, a.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    // The buffer b still holds -1 throughout. Clearing just the 300 positions written into a would
    // leave b dirty behind them.
    ASSERT_EQ(LoadDataKadmul(&in, b.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(b[9], 8.0f);
    for (int i = 10; i < kKadmulBufferSamples; ++i) {
        ASSERT_EQ(b[static_cast<std::size_t>(i)], 0.0f) << i;
    }
    // Back to the first buffer, which the caller has filled meanwhile.
    std::fill(a.begin(), a.end(), -1.0f);
    ASSERT_EQ(LoadDataKadmul(&in, a.data(), &typ, &delka, &lost, &begin, &end, &lp), 1);
    EXPECT_EQ(a[4], 9.0f);
    for (int i = 5; i < kKadmulBufferSamples; ++i) {
        ASSERT_EQ(a[static_cast<std::size_t>(i)], 0.0f) << i;
    }
}

// Probe lines of every kind; 9 samples per cycle of 13 lines (the block takes four).
const char* const kProbeLines[] = {"7",     "1F", "ABC", "FFFF", "12345", "FFFFFFFF", "1a3",
                                   "7FF\r", "#b", "1",   "",     "2",     " 5"};
// One value per sample line of the cycle, in order. The block takes "#b", "1", the empty line and
// "2", which leaves nine values; the last, 0, belongs to " 5" with its leading blank.
const float kProbeValues[] = {7.0f, 31.0f, 2748.0f, 65535.0f, 74565.0f, -1.0f, 1.0f, 2047.0f, 0.0f};

// Pulses of 1000 "ABC" samples up to near `at`, then a probe pulse of every kind of line that
// covers `at`, then one last pulse. The probe pulse's samples go to `probe`.
std::string BodyAround(std::size_t start, std::size_t at, int* fillers, std::vector<float>* probe) {
    std::string body;
    const std::string filler = Pulse(7, Samples(1000, "ABC"));
    *fillers = 0;
    // A filler pulse is 4014 bytes. Once at least one has been added, the loop stops between 3001
    // and 7014 bytes before `at`. The probe pulse has 154 cycles of 49 bytes, 7546 bytes in all,
    // so it reaches past `at` even from the farthest start.
    while (start + body.size() + filler.size() + 3000 < at) {
        body += filler;
        ++*fillers;
    }
    body += "#time_[ns] 8\n";
    // 154 cycles of 9 values give 1386 samples, well under the cap of 4095, so none of the probe
    // is cut off. Shortening the cycles or raising the margin in the loop above could make the
    // probe miss its target.
    for (int c = 0; c < 154; ++c) {
        for (const char* line : kProbeLines) {
            body += std::string(line) + "\n";
        }
        probe->insert(probe->end(), std::begin(kProbeValues), std::end(kProbeValues));
    }
    body += "\n" + Pulse(9, {"5"});
    return body;
}

TEST_F(PairFixture, LinesAroundTheEndOfAMappingWindow) {
    // Each extra header dot moves the lines by one byte against the window boundary, so the
    // boundary cuts the probe lines at different places.
    for (int shift = 0; shift < 5; ++shift) {
        const std::string header =
            "header" + std::string(static_cast<std::size_t>(shift), '.') + "\n\n\n\n";
        int fillers = 0;
        std::vector<float> probe;
        const std::string text =
            header + BodyAround(header.size(), kKadmulMapWindow, &fillers, &probe);
        ASSERT_GT(text.size(), kKadmulMapWindow);
        // Both names are removed first because link() fails if the new name already exists.
        std::remove(High().c_str());
        std::remove(Low().c_str());
        std::ofstream(High(), std::ios::binary) << text;
        // A hard link gives LOW the same content without writing the large text twice.
        ASSERT_EQ(link(High().c_str(), Low().c_str()), 0);
        testing::internal::CaptureStdout();
        const int opened = Open();
        // The capture is ended before the result is asserted, so a failed opening does not leave
        // stdout captured for later tests.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  High() + " otevren.\r\n" + Low() + " otevren.\r\n");
        ASSERT_EQ(opened, 1);
        for (int p = 0; p < fillers; ++p) {
            ASSERT_EQ(Next(), 1) << shift << " filler " << p;
            ASSERT_EQ(delka_, 1000);
            ASSERT_EQ(ch1_[999], 2748.0f);
        }
        ASSERT_EQ(Next(), 1) << shift;
        ASSERT_EQ(delka_, static_cast<int>(probe.size())) << shift;
        for (std::size_t i = 0; i < probe.size(); ++i) {
            ASSERT_EQ(ch1_[i], probe[i]) << shift << " probe " << i;
            ASSERT_EQ(ch2_[i], probe[i]) << shift << " probe " << i;
        }
        ASSERT_EQ(Next(), 1) << shift;
        EXPECT_EQ(time_, 9u);
        EXPECT_EQ(ch1_[0], 5.0f);
        EXPECT_EQ(Next(), 0);
        CloseKadmulFile();
    }
}

TEST_F(PairFixture, AFileThatCannotBeMappedIsReadInBlocks) {
    // The HIGH input is a pipe, read across the 1 MiB block buffer's refills.
    const std::string header = "h\n\n\n\n";
    int fillers = 0;
    std::vector<float> probe;
    // The probe begins at most 7014 bytes before its target and runs past it. With the target 1000
    // bytes behind 1 MiB, the probe covers the 1 MiB mark as well.
    const std::string text = header + BodyAround(header.size(), (1 << 20) + 1000, &fillers, &probe);
    std::ofstream(Low(), std::ios::binary) << text;
    ASSERT_EQ(mkfifo(High().c_str(), 0600), 0);
    // Opening a pipe for writing waits until somebody opens it for reading, and a full pipe blocks
    // the writer. Done in this thread, the write would never let Open() be reached.
    std::thread writer([&] { std::ofstream(High(), std::ios::binary) << text; });
    testing::internal::CaptureStdout();
    const int opened = Open();
    int pulses = 0;
    int probeLength = 0;
    bool probeSame = true;
    // No fatal assertion may come between starting the thread and joining it: returning early
    // would destroy a joinable thread, which terminates the process. The results are therefore
    // collected in variables and checked after the join.
    while (opened == 1 && Next() == 1) {
        if (pulses == fillers) {
            probeLength = delka_;
            // The second bound keeps the comparison within the samples delivered; a pulse of the
            // wrong length is caught by probeLength afterwards.
            for (std::size_t i = 0; i < probe.size() && i < static_cast<std::size_t>(delka_); ++i) {
                probeSame = probeSame && ch1_[i] == probe[i];
            }
        }
        ++pulses;
    }
    // Closing the reader comes before the join, so that the writer is not left waiting on a full
    // pipe if reading stopped early.
    CloseKadmulFile();
    writer.join();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 1);
    // Besides the fillers there are the probe pulse and the short last pulse, which shows that
    // reading went on correctly behind the refill.
    EXPECT_EQ(pulses, fillers + 2);
    EXPECT_EQ(probeLength, static_cast<int>(probe.size()));
    EXPECT_TRUE(probeSame);
}

}  // namespace
