// Selected-pulse export: header, window test, sample codes, block numbering and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "loadKadmul/selectedImpulses.h"

namespace {

// Exercises the export of selected pulses through its public calls and compares the exact bytes of
// the file and the text printed. A test opens an export with PrepareStoringSelectedImpulses,
// offers pulses to StoreSelectedImpulse and ends with Close, which returns the result of
// CloseStoringSelectedImpulses with its output. The open export is state shared by these calls,
// not a handle passed between them, so the tests close one before they prepare the next. Files are
// read back after closing, when buffered text has been written out. The sample code table needs no
// file and tests the conversion alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Window 0100 2000 0050 1000: energy 100..2000, parameter 50..1000.
constexpr std::int64_t kWindow = 100200000501000LL;

// The window appears as a plain number, so its leading zero is gone: 0100 2000 0050 1000 is
// written as 100200000501000.
const char kHeader[] =
    "#selected impulses\n"
    "\n"
    "#borders_<minE><maxE><minDiscr><maxDiscr> 100200000501000\n"
    "#period_[ns]     10000\n"
    "\n"
    "\n";

// Binary mode keeps every byte as written. A file that cannot be opened gives an empty string,
// which then fails the comparison with the expected text.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test works in a fresh directory of its own and uses a relative prefix.
class Export : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/orvelis_export_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The working directory belongs to the whole process; after this, a relative prefix such
        // as "run" creates its file in dir_.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before it is deleted, so the process is not left standing in one
        // that no longer exists.
        ASSERT_EQ(chdir("/"), 0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Closes the export, returning its result with what it printed.
    struct Closed {
        // 1 on success, which includes closing with nothing open; 0 when the file could not be
        // written completely.
        int result;
        std::string out;
        std::string err;
    };
    static Closed Close() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = CloseStoringSelectedImpulses();
        // Text still held by stdio has to go out while the streams are redirected to the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {result, out, err};
    }

    std::string dir_;
};

TEST_F(Export, NothingStoredLeavesTheHeaderAndReportsZero) {
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    const Closed closed = Close();
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.out, "Bylo ulozeno 0 vybranych pulzu do souboru run_selectedImpulses.dat\n");
    EXPECT_EQ(closed.err, "");
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"), kHeader);
}

// The rows just outside a bound use std::nextafter, the closest float there is, so a bound that is
// off by the smallest step shows up. Any ordered comparison with NaN is false, so the window has
// to be tested as "inside both bounds"; a test for "outside" would let NaN through.
TEST_F(Export, WindowBoundsAreInclusiveAndNaNFails) {
    struct Row {
        const char* name;
        float amplitude;
        float parameter;
        bool stored;
    };
    const Row rows[] = {
        {"lowest corner", 100.0f, 50.0f, true},
        {"amplitude 100, parameter 1000", 100.0f, 1000.0f, true},
        {"highest corner", 2000.0f, 1000.0f, true},
        {"inside", 1234.5f, 321.0f, true},
        {"amplitude 99.9", 99.9f, 500.0f, false},
        {"amplitude just above 2000", std::nextafter(2000.0f, kInf), 500.0f, false},
        {"parameter just below 50", 500.0f, std::nextafter(50.0f, 0.0f), false},
        {"parameter just above 1000", 100.0f, std::nextafter(1000.0f, kInf), false},
        {"NaN amplitude", kNaN, 500.0f, false},
        {"NaN parameter", 500.0f, kNaN, false},
        {"infinite amplitude", kInf, 500.0f, false},
    };
    const float pulse[2] = {0.0f, 1.0f};
    for (const Row& row : rows) {
        // Preparing again under the same prefix replaces the file, so the block of an earlier row
        // cannot satisfy this one.
        ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1) << row.name;
        StoreSelectedImpulse(kWindow, pulse, 2, row.amplitude, row.parameter);
        const Closed closed = Close();
        EXPECT_EQ(closed.result, 1) << row.name;
        // Samples 0 and 1 become the codes 512 and 513, which are 200 and 201 in hexadecimal. A
        // rejected pulse leaves the header alone.
        const std::string expected =
            std::string(kHeader) + (row.stored ? "#time_[ns] 0\n200\n201\n\n" : "");
        EXPECT_EQ(Slurp("run_selectedImpulses.dat"), expected) << row.name;
        EXPECT_EQ(closed.out, std::string("Bylo ulozeno ") + (row.stored ? "1" : "0") +
                                  " vybranych pulzu do souboru run_selectedImpulses.dat\n")
            << row.name;
    }
}

// The code is read in groups of four decimal digits from the right: highest parameter, lowest
// parameter, highest amplitude, lowest amplitude. Thus 9999 means parameter 0 to 9999 with both
// amplitude bounds 0, which only an amplitude equal to zero meets, negative zero included.
// 999900009999 opens both ranges to 0..9999, and sixteen nines leave 9999 as the one accepted
// value for each.
TEST_F(Export, WindowCodeDecoding) {
    struct Row {
        const char* name;
        std::int64_t code;
        float amplitude;
        float parameter;
        bool stored;
    };
    const Row rows[] = {
        {"9999: amplitude 0, parameter 0", 9999, 0.0f, 0.0f, true},
        {"9999: amplitude 0, parameter 9999", 9999, 0.0f, 9999.0f, true},
        {"9999: negative zero amplitude", 9999, -0.0f, 10.0f, true},
        {"9999: amplitude 0.5", 9999, 0.5f, 10.0f, false},
        {"9999: parameter 10000", 9999, 0.0f, 10000.0f, false},
        {"9999: negative parameter", 9999, 0.0f, -1.0f, false},
        // Digits beyond the sixteenth from the right are ignored.
        {"seventeen digits", 70100200000501000LL, 100.0f, 50.0f, true},
        {"full window", 999900009999LL, 4095.0f, 4095.0f, true},
        {"all bounds 9999", 9999999999999999LL, 9999.0f, 9999.0f, true},
        {"all bounds 9999, amplitude below", 9999999999999999LL, 9998.0f, 9999.0f, false},
        {"full window, amplitude above 9999", 999900009999LL, 10000.0f, 0.0f, false},
    };
    const float pulse[1] = {3.0f};
    for (const Row& row : rows) {
        ASSERT_EQ(PrepareStoringSelectedImpulses("w", row.code), 1) << row.name;
        // The window is passed again with each pulse, so it has to be the code given when the
        // export was prepared.
        StoreSelectedImpulse(row.code, pulse, 1, row.amplitude, row.parameter);
        EXPECT_EQ(Close().result, 1) << row.name;
        const std::string file = Slurp("w_selectedImpulses.dat");
        // The header carries a different window in each row, so the test looks for the block
        // itself; sample 3 is code 515, hexadecimal 203.
        const bool stored = file.find("#time_[ns] 0\n203\n\n") != std::string::npos;
        EXPECT_EQ(stored, row.stored) << row.name;
    }
}

// The code is the sample plus 512, truncated and held within 0 to 4095: -0.5 gives 511.5 and so
// 511, while 3582.9 gives 4094.9 and so 4094. NaN has to be given its 0, and large values their
// limit, before the conversion to an integer, because C++ leaves converting a NaN or an
// out-of-range value undefined.
TEST(SampleCode, Table) {
    struct Row {
        const char* name;
        float sample;
        int code;
    };
    const Row rows[] = {
        {"-600", -600.0f, 0},
        {"3700", 3700.0f, 4095},
        {"-0.5", -0.5f, 511},
        {"0.0", 0.0f, 512},
        {"-512 is the lowest code", -512.0f, 0},
        {"just above -511 truncates to 0", -511.5f, 0},
        {"-511", -511.0f, 1},
        {"3583 is the highest code", 3583.0f, 4095},
        {"3582.9 truncates", 3582.9f, 4094},
        // Sums that a float would round up to the next integer: floats near 512 are 2^-14
        // apart, and each fraction below lies within half of that of the integer above.
        {"-2^-20", -0x1p-20f, 511},
        {"largest float below 1", 0x1.fffffep-1f, 512},
        {"100.99999", 100.99999f, 612},
        {"NaN", kNaN, 0},
        {"+inf", kInf, 4095},
        {"-inf", -kInf, 0},
        {"float max", std::numeric_limits<float>::max(), 4095},
        {"float lowest", std::numeric_limits<float>::lowest(), 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SelectedImpulseSampleCode(row.sample), row.code) << row.name;
    }
}

TEST_F(Export, SamplesAreWrittenAsLowerCaseHexWithoutLeadingZeros) {
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    // -502 gives code 10, written as a, and -511 gives code 1, written as a single digit. Code 0
    // still needs its one 0.
    const float pulse[] = {-600.0f, 3700.0f, -0.5f, 0.0f, kNaN, kInf, -kInf, -502.0f, -511.0f};
    // Amplitude and parameter are arguments of their own, so the pulse is accepted even though its
    // samples include NaN and infinities.
    StoreSelectedImpulse(kWindow, pulse, 9, 500.0f, 500.0f);
    EXPECT_EQ(Close().result, 1);
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"),
              std::string(kHeader) + "#time_[ns] 0\n0\nfff\n1ff\n200\n0\nfff\n0\na\n1\n\n");
}

TEST_F(Export, BlocksAreNumberedInStoringOrder) {
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    const float first[2] = {1.0f, 2.0f};
    const float rejected[1] = {7.0f};
    const float second[1] = {-1.0f};
    StoreSelectedImpulse(kWindow, first, 2, 100.0f, 50.0f);
    // Amplitude 50 lies below the lowest accepted 100. The rejected pulse must use up no number,
    // so the next stored block is 1 and the summary counts 2.
    StoreSelectedImpulse(kWindow, rejected, 1, 50.0f, 50.0f);
    StoreSelectedImpulse(kWindow, second, 1, 2000.0f, 1000.0f);
    const Closed closed = Close();
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.out, "Bylo ulozeno 2 vybranych pulzu do souboru run_selectedImpulses.dat\n");
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"),
              std::string(kHeader) + "#time_[ns] 0\n201\n202\n\n#time_[ns] 1\n1ff\n\n");
}

TEST_F(Export, EmptyAndNegativeLengthsWriteAnEmptyBlock) {
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    const float pulse[1] = {1.0f};
    StoreSelectedImpulse(kWindow, pulse, 0, 100.0f, 50.0f);
    // A negative length is handled like 0: the block still gets its time line, its closing blank
    // line and its number.
    StoreSelectedImpulse(kWindow, pulse, -3, 100.0f, 50.0f);
    EXPECT_EQ(Close().result, 1);
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"),
              std::string(kHeader) + "#time_[ns] 0\n\n#time_[ns] 1\n\n");
}

// A full-length pulse spans several pieces of the internal text buffer; the bytes must be
// those of one "%x\n" per sample.
TEST_F(Export, LongPulsesMatchOneFormattedLinePerSample) {
    std::vector<float> pulse(4095);
    for (std::size_t i = 0; i < pulse.size(); ++i) {
        // Adding 512 gives 1.25 i - 0.25, a multiple of a quarter that float holds exactly, so the
        // expected codes need no tolerance. Sample 0 falls at -0.25 and gives code 0; from sample
        // 3277 on the code is held at 4095.
        pulse[i] = static_cast<float>(i) * 1.25f - 512.25f;  // codes 0 up to past 4095
    }
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    StoreSelectedImpulse(kWindow, pulse.data(), 4095, 100.0f, 50.0f);
    // The same pulse once more shows whether text left in the buffer by the first block leaks into
    // the second.
    StoreSelectedImpulse(kWindow, pulse.data(), 4095, 100.0f, 50.0f);
    EXPECT_EQ(Close().result, 1);
    std::string expected = kHeader;
    for (int block = 0; block < 2; ++block) {
        expected += "#time_[ns] " + std::to_string(block) + "\n";
        for (std::size_t i = 0; i < pulse.size(); ++i) {
            // 1.25 i - 0.25 truncated: (5 i - 1) / 4 for i >= 1.
            const long n = static_cast<long>(i);
            // Integer arithmetic keeps the expectation independent of the float conversion under
            // test: n = 3 gives 14 / 4 = 3, matching 3.5 truncated.
            const long code = n == 0 ? 0 : std::min<long>((5 * n - 1) / 4, 4095);
            char line[16];
            std::snprintf(line, sizeof line, "%lx\n", code);
            expected += line;
        }
        expected += "\n";
    }
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"), expected);
}

TEST_F(Export, TheWholePrefixIsUsed) {
    // With the suffix the name has 141 characters, so a shorter fixed buffer would cut it in the
    // message, the file name or both.
    const std::string prefix(120, 'p');
    const std::string name = prefix + "_selectedImpulses.dat";
    ASSERT_EQ(PrepareStoringSelectedImpulses(prefix.c_str(), kWindow), 1);
    const Closed closed = Close();
    EXPECT_EQ(closed.out, "Bylo ulozeno 0 vybranych pulzu do souboru " + name + "\n");
    EXPECT_EQ(Slurp(name), kHeader);
}

TEST_F(Export, AnExistingFileIsReplaced) {
    {
        // The enclosing block closes this stream, so the old text is in the file before the export
        // opens the same name.
        std::ofstream old("run_selectedImpulses.dat", std::ios::binary);
        old << "old content that is longer than the header of the export file, by far........";
    }
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    EXPECT_EQ(Close().result, 1);
    EXPECT_EQ(Slurp("run_selectedImpulses.dat"), kHeader);
}

TEST_F(Export, FileThatCannotBeCreated) {
    testing::internal::CaptureStderr();
    // The directory missing/dir does not exist and opening a file does not create it. The message
    // comes from this call, so it is captured here and not by Close.
    EXPECT_EQ(PrepareStoringSelectedImpulses("missing/dir/run", kWindow), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nCan't open file missing/dir/run_selectedImpulses.dat for selected impulses!\n");
    // Nothing is open: storing is a no-op and closing is silent.
    const float pulse[1] = {1.0f};
    StoreSelectedImpulse(kWindow, pulse, 1, 100.0f, 50.0f);
    const Closed closed = Close();
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.out, "");
    EXPECT_EQ(closed.err, "");
}

// Needs every earlier test in the process to have closed its export, since an open one would be
// closed and reported here.
TEST_F(Export, ClosingWithNothingOpenIsSilent) {
    const Closed closed = Close();
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.out, "");
    EXPECT_EQ(closed.err, "");
}

TEST_F(Export, ClosingTwiceReportsOnce) {
    ASSERT_EQ(PrepareStoringSelectedImpulses("run", kWindow), 1);
    EXPECT_EQ(Close().out, "Bylo ulozeno 0 vybranych pulzu do souboru run_selectedImpulses.dat\n");
    // The first close left nothing open, so this one still succeeds but must not print the summary
    // again.
    const Closed again = Close();
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.out, "");
}

// A file that could not be written completely is not reported as saved.
TEST_F(Export, WriteFailureIsReportedInsteadOfTheSummary) {
    struct Row {
        const char* name;
        int pulses;
        int samples;
    };
    // The rows make the failure surface at different moments. A header alone can wait in the
    // stream's buffer until closing, while a long pulse can fail during storing, and that error
    // has to be remembered until the close.
    const Row rows[] = {
        {"header only", 0, 0},
        {"short pulses", 3, 10},
        {"a pulse larger than the stream buffer", 2, 4095},
    };
    // Sample 100 is code 612, written as 264 and a newline, so a pulse of 4095 samples takes 16380
    // bytes.
    const std::vector<float> pulse(4095, 100.0f);
    for (const Row& row : rows) {
        // symlink fails if the name exists, so the link of the previous row goes first. This
        // removes the link, not the device it points to.
        std::remove("full_selectedImpulses.dat");
        // On Linux /dev/full can be opened but refuses every write as if the disk were full, so
        // preparing still returns 1 and the failure comes later.
        ASSERT_EQ(symlink("/dev/full", "full_selectedImpulses.dat"), 0) << row.name;
        ASSERT_EQ(PrepareStoringSelectedImpulses("full", kWindow), 1) << row.name;
        for (int i = 0; i < row.pulses; ++i) {
            StoreSelectedImpulse(kWindow, pulse.data(), row.samples, 100.0f, 50.0f);
        }
        const Closed closed = Close();
        EXPECT_EQ(closed.result, 0) << row.name;
        EXPECT_EQ(closed.out, "") << row.name;
        EXPECT_EQ(closed.err,
                  "\nCan't write file full_selectedImpulses.dat for selected impulses!\n")
            << row.name;
    }
}

}  // namespace
