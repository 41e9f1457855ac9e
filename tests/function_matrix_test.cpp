// Count matrices: limiting of the stores, clearing, and the CSV matrix files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "function/matrix.h"
#include "stats/statisticsFile.h"

namespace {

// A NaN compares false with every number. In kPulseRows it has to end at the lower limit: row 0 as
// an energy, column 30 as a parameter.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The 4096 x 4096 four-byte cells take 64 MiB, too much for a usual stack. All tests share this
// object, so each relies on the fixture to start from zero.
tCountMatrix matrix;  // static storage, as in the program

// Cells lie row by row, the energy being the row and the parameter the column. The indices are not
// checked, so both must be within 0..4095.
std::int32_t Cell(int row, int column) {
    return matrix.cells[row * 4096 + column];
}

// One bit for each row, 64 rows to a word: row 65 is bit 1 of word 1.
bool RowMarked(int row) {
    return ((matrix.usedRows[row / 64] >> (row % 64)) & 1u) != 0;
}

// Sum of all cells; also checks that every non-zero cell lies in a marked row.
std::int64_t SumAllCells() {
    // 64 bits, because a single cell may already hold INT32_MAX.
    std::int64_t sum = 0;
    for (int r = 0; r < 4096; ++r) {
        std::int64_t rowSum = 0;
        bool rowNonZero = false;
        for (int c = 0; c < 4096; ++c) {
            rowSum += Cell(r, c);
            // Tracked apart from rowSum, since a negative cell could cancel a positive one and
            // make an occupied row look empty.
            rowNonZero = rowNonZero || Cell(r, c) != 0;
        }
        // Only one direction is checked: a marked row may be all zeros, but counts in an unmarked
        // row are an error. The check is not fatal, so the sum is still returned.
        EXPECT_TRUE(!rowNonZero || RowMarked(r)) << "row " << r << " holds counts unmarked";
        sum += rowSum;
    }
    return sum;
}

// Binary mode keeps the \r\n line ends for exact comparison. A file that cannot be opened reads as
// an empty string, so a test for absence uses FileExists instead.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Gives each test a zeroed matrix and a temporary directory of its own. Both are cleaned up
// afterwards, because the matrix outlives the test.
class CountMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        VymazMatice(&matrix);
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ormXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        VymazMatice(&matrix);
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string dir_;
};

// Every matrix file starts with these 34 bytes, even when no cell is written after them.
const char kHeader[] = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

// ---------------------------------------------------------------------------------------------
// UlozPulzDoMatice

struct PulseRow {
    const char* name;
    float energy;
    float parameter;
    int superposed;
    int row;  // the cell that gets the count
    int column;
    int y;  // the parameter column reported through y
};

// The energy is limited to 0..4095 and the parameter to 30..4005, both truncated towards zero:
// 3999.9 and 29.99 give row 3999 and column 30. A superposed pulse is counted in column 4065,
// while y still reports the limited parameter. NaN, infinities and values like 3.0e9 are here
// because converting them to int directly is undefined in C++, so they need limiting first.
const PulseRow kPulseRows[] = {
    {"TruncatesAndLiftsParameterToGap", 3999.9f, 29.99f, 0, 3999, 30, 30},
    {"RowAndParameterAboveRangeStayed", 4050.0f, 4006.0f, 0, 4050, 4005, 4005},
    {"SuperposedGoesToColumn4065", 5000.0f, 100.0f, 1, 4095, 4065, 100},
    {"NegativeEnergyHugeParameter", -3.5f, 2.0e10f, 0, 0, 4005, 4005},
    {"SmallNegativeEnergyTruncatesToZero", -0.7f, 500.0f, 0, 0, 500, 500},
    {"ParameterNotANumber", 100.0f, kNaN, 0, 100, 30, 30},
    {"EnergyNotANumber", kNaN, 100.0f, 0, 0, 100, 100},
    {"PositiveInfiniteEnergy", kInf, -kInf, 0, 4095, 30, 30},
    {"NegativeInfiniteEnergy", -kInf, kInf, 0, 0, 4005, 4005},
    {"BeyondIntBothWays", 3.0e9f, -3.0e9f, 0, 4095, 30, 30},
    {"TopEdgesTruncate", 4095.9f, 4005.5f, 0, 4095, 4005, 4005},
    {"ExactGapEdge", 12.0f, 30.0f, 0, 12, 30, 30},
    {"JustBelowTopParameter", 12.0f, 4004.99f, 0, 12, 4004, 4004},
    {"SuperposedWithNaNParameter", 77.7f, kNaN, 1, 77, 4065, 30},
    {"SuperposedFlagAnyNonZero", 1.0f, 1.0f, -2, 1, 4065, 30},
};

TEST_F(CountMatrix, PulseStoreTable) {
    for (const PulseRow& row : kPulseRows) {
        SCOPED_TRACE(row.name);
        VymazMatice(&matrix);
        // -1 is not a valid index, so an out-pointer that was never written fails the checks
        // below.
        int x = -1;
        int y = -1;
        UlozPulzDoMatice(row.energy, row.parameter, row.superposed, &matrix, &x, &y);
        EXPECT_EQ(Cell(row.row, row.column), 1);
        // Together with the check above this shows that no other cell was counted. It depends on
        // the clearing at the top of the loop.
        EXPECT_EQ(SumAllCells(), 1);
        EXPECT_TRUE(RowMarked(row.row));
        EXPECT_EQ(x, row.row);
        EXPECT_EQ(y, row.y);

        // Without out-pointers the same cell is counted.
        UlozPulzDoMatice(row.energy, row.parameter, row.superposed, &matrix, nullptr, nullptr);
        EXPECT_EQ(Cell(row.row, row.column), 2);
    }
}

// Each of the three calls counts in cell (10, 50), whichever out-pointers are given, so it ends at
// 3. The last call leaves both to their default arguments.
TEST_F(CountMatrix, OutPointersAreOptionalOneByOne) {
    int x = -1;
    UlozPulzDoMatice(10.0f, 50.0f, 0, &matrix, &x, nullptr);
    EXPECT_EQ(x, 10);
    int y = -1;
    UlozPulzDoMatice(10.0f, 50.0f, 0, &matrix, nullptr, &y);
    EXPECT_EQ(y, 50);
    UlozPulzDoMatice(10.0f, 50.0f, 0, &matrix);
    EXPECT_EQ(Cell(10, 50), 3);
}

// ---------------------------------------------------------------------------------------------
// UlozObycejneDoMatice

struct PlainRow {
    const char* name;
    int energy;
    int parameter;
    int row;
    int column;
};

// The plain store limits both indices to 0..4095 and nothing more. A parameter of 29 stays in
// column 29, where the pulse store would lift it to 30.
const PlainRow kPlainRows[] = {
    {"EnergyAboveParameterBelow", 5000, -3, 4095, 0},
    {"ParameterAbove", 100, 9999, 100, 4095},
    {"IntExtremes", INT_MIN, INT_MAX, 0, 4095},
    {"Origin", 0, 0, 0, 0},
    {"TopCorner", 4095, 4095, 4095, 4095},
    {"JustOutside", -1, 4096, 0, 4095},
    {"NoGapInPlainStore", 3, 29, 3, 29},
};

TEST_F(CountMatrix, PlainStoreTable) {
    for (const PlainRow& row : kPlainRows) {
        SCOPED_TRACE(row.name);
        VymazMatice(&matrix);
        UlozObycejneDoMatice(row.energy, row.parameter, &matrix);
        EXPECT_EQ(Cell(row.row, row.column), 1);
        EXPECT_EQ(SumAllCells(), 1);
        EXPECT_TRUE(RowMarked(row.row));
    }
}

TEST_F(CountMatrix, CellStopsAtInt32Max) {
    // This store marks the row before the cell is overwritten by hand. A direct write to cells
    // sets no mark, and SumAllCells treats unmarked counts as an error.
    UlozObycejneDoMatice(5, 5, &matrix);
    // One below the limit, so the next store just reaches INT32_MAX and the one after it must
    // leave the cell there instead of overflowing to a negative count.
    matrix.cells[5 * 4096 + 5] = INT32_MAX - 1;
    UlozObycejneDoMatice(5, 5, &matrix);
    EXPECT_EQ(Cell(5, 5), INT32_MAX);
    UlozObycejneDoMatice(5, 5, &matrix);
    EXPECT_EQ(Cell(5, 5), INT32_MAX);

    const std::string prefix = dir_ + "/max";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(prefix + "_Eamp.csv"), std::string(kHeader) + "5   5   2147483647\r\n");
    EXPECT_EQ(out, "Bylo ulozeno 2147483647 impulsu do souboru " + prefix + "_Eamp.csv\r\n");
}

// ---------------------------------------------------------------------------------------------
// VymazMatice

TEST_F(CountMatrix, ClearAfterStoresLeavesEveryCellZero) {
    // The rows sit on both sides of the borders between mark words (63/64, 127/128) and at both
    // ends of the matrix.
    const int rows[] = {0, 1, 63, 64, 65, 127, 128, 2048, 4094, 4095};
    for (const int r : rows) {
        UlozObycejneDoMatice(r, 0, &matrix);
        UlozObycejneDoMatice(r, 4095, &matrix);
        // The superposed flag sends this count to column 4065, so each row gets three separate
        // cells: 10 rows x 3 = 30 counts.
        UlozPulzDoMatice(static_cast<float>(r), 1234.0f, 1, &matrix, nullptr, nullptr);
    }
    EXPECT_EQ(SumAllCells(), 30);
    VymazMatice(&matrix);
    EXPECT_EQ(SumAllCells(), 0);
    // The marks have to be cleared with the cells; 64 words of 64 bits cover the 4096 rows.
    for (int w = 0; w < 64; ++w) {
        EXPECT_EQ(matrix.usedRows[w], 0u) << "word " << w;
    }
    for (int r = 0; r < 4096; ++r) {
        for (int c = 0; c < 4096; ++c) {
            // Looks at each cell, since a zero sum alone could come from values that cancel.
            // ASSERT stops at the first bad cell rather than printing up to 16 million failures.
            ASSERT_EQ(Cell(r, c), 0) << r << "," << c;
        }
    }
}

// SetUp has already cleared the matrix, so this clears one with nothing stored in it. The store
// afterwards shows that it can still be used.
TEST_F(CountMatrix, ClearOfUntouchedMatrixKeepsItZero) {
    VymazMatice(&matrix);
    EXPECT_EQ(SumAllCells(), 0);
    UlozObycejneDoMatice(7, 7, &matrix);
    EXPECT_EQ(SumAllCells(), 1);
}

// ---------------------------------------------------------------------------------------------
// UlozMatici

TEST_F(CountMatrix, EmptyMatrixFileHoldsHeaderOnly) {
    const std::string prefix = dir_ + "/run";
    // The statistics file must be open before the save for the note to reach it, and closed before
    // it is read back so that all its text is on disk.
    ASSERT_EQ(OpenStatisticFile(prefix.c_str()), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned char result = UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(CloseStatisticFile(), 1);

    const std::string line = "Bylo ulozeno 0 impulsu do souboru " + prefix + "_Eamp.csv\r\n";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadWholeFile(prefix + "_Eamp.csv"), kHeader);
    EXPECT_EQ(out, line);
    EXPECT_EQ(err, "");
    // The same note goes to the console and to the statistics file.
    EXPECT_EQ(ReadWholeFile(prefix + "_statistics.txt"), line);
}

TEST_F(CountMatrix, TwoCellsInRowMajorOrder) {
    for (int i = 0; i < 7; ++i) {
        UlozObycejneDoMatice(12, 345, &matrix);
    }
    UlozObycejneDoMatice(12, 40, &matrix);
    UlozObycejneDoMatice(12, 40, &matrix);

    // The suffix is appended to the whole prefix, even one that already looks like a file name:
    // the result is out.csv_Eint.csv.
    const std::string prefix = dir_ + "/out.csv";
    ASSERT_EQ(OpenStatisticFile(prefix.c_str()), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eint.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(CloseStatisticFile(), 1);

    // The note gives the sum of the counts, 7 + 2 = 9, and not the number of lines written, which
    // is two.
    const std::string line = "Bylo ulozeno 9 impulsu do souboru " + prefix + "_Eint.csv\r\n";
    EXPECT_EQ(ReadWholeFile(prefix + "_Eint.csv"),
              "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n12   40   2\r\n12   345   7\r\n");
    EXPECT_EQ(out, line);
    EXPECT_EQ(ReadWholeFile(prefix + "_statistics.txt"), line);
}

TEST_F(CountMatrix, RowsAndColumnsAtEveryEdge) {
    // Stored out of order, across the words of the row marks.
    UlozObycejneDoMatice(4095, 4095, &matrix);
    // Rows 63 and 64 belong to different mark words, so their order in the file also depends on
    // the words being walked in ascending order.
    UlozObycejneDoMatice(64, 0, &matrix);
    UlozObycejneDoMatice(63, 9, &matrix);
    UlozObycejneDoMatice(0, 4095, &matrix);
    UlozObycejneDoMatice(0, 0, &matrix);
    UlozObycejneDoMatice(64, 15, &matrix);
    UlozObycejneDoMatice(64, 16, &matrix);
    const std::string prefix = dir_ + "/edges";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_x.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(prefix + "_x.csv"), std::string(kHeader) +
                                                    "0   0   1\r\n"
                                                    "0   4095   1\r\n"
                                                    "63   9   1\r\n"
                                                    "64   0   1\r\n"
                                                    "64   15   1\r\n"
                                                    "64   16   1\r\n"
                                                    "4095   4095   1\r\n");
    EXPECT_EQ(out, "Bylo ulozeno 7 impulsu do souboru " + prefix + "_x.csv\r\n");
}

TEST_F(CountMatrix, EveryColumnOfAFullRow) {
    std::string expected = kHeader;
    for (int c = 0; c < 4096; ++c) {
        UlozObycejneDoMatice(7, c, &matrix);
        expected += "7   " + std::to_string(c) + "   1\r\n";
    }
    const std::string prefix = dir_ + "/fullrow";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
    EXPECT_TRUE(ReadWholeFile(prefix + "_Eamp.csv") == expected);
    EXPECT_EQ(out, "Bylo ulozeno 4096 impulsu do souboru " + prefix + "_Eamp.csv\r\n");
}

TEST_F(CountMatrix, NegativeCellIsNotWritten) {
    // The store marks row 3, so the cell is left out of the file because of its negative value and
    // not because its row was skipped.
    UlozObycejneDoMatice(3, 3, &matrix);
    matrix.cells[3 * 4096 + 3] = -5;
    UlozObycejneDoMatice(3, 4, &matrix);
    const std::string prefix = dir_ + "/neg";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(prefix + "_Eamp.csv"), std::string(kHeader) + "3   4   1\r\n");
    // The negative cell is left out of the sum too: 1, not -4.
    EXPECT_EQ(out, "Bylo ulozeno 1 impulsu do souboru " + prefix + "_Eamp.csv\r\n");
}

TEST_F(CountMatrix, ManyCellsMatchPerCellFormatting) {
    // Enough lines to pass many output chunks; counts of every width from 1 to 10 digits.
    std::string expected = kHeader;
    std::uint64_t total = 0;
    char line[64];
    for (int r = 0; r < 4096; r += 13) {
        // The first column shifts with the row (0 for row 0, 1 for row 13), so the occupied
        // columns are not the same in each row.
        for (int c = (r * 7) % 5; c < 4096; c += 5) {
            const int n = 1 + (r + c) % 3;
            for (int k = 0; k < n; ++k) {
                UlozObycejneDoMatice(r, c, &matrix);
            }
            if (c % 101 == 0) {
                // Replaces some counts with values from 1 to 2000000000, which fit in an int32.
                // The product needs 64 bits: the left factor reaches about 600000. The stores
                // above have already marked the row.
                matrix.cells[r * 4096 + c] = static_cast<std::int32_t>(
                    1 + (static_cast<std::uint64_t>(r * 131 + c * 17) * 2654435761u) % 2000000000u);
            }
        }
    }
    // The expected text is built from the cells themselves with plain snprintf, one line at a
    // time, as an independent reference for the writer's output.
    for (int r = 0; r < 4096; ++r) {
        for (int c = 0; c < 4096; ++c) {
            const std::int32_t v = Cell(r, c);
            if (v > 0) {
                std::snprintf(line, sizeof line, "%d   %d   %d\r\n", r, c, v);
                expected += line;
                total += static_cast<std::uint64_t>(v);
            }
        }
    }
    const std::string prefix = dir_ + "/many";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Checks the test's own data: the text must exceed 2 MiB, or the save would not be put through
    // many chunks.
    EXPECT_GT(expected.size(), std::size_t{2} << 20);
    EXPECT_TRUE(ReadWholeFile(prefix + "_Eamp.csv") == expected);
    EXPECT_EQ(out, "Bylo ulozeno " + std::to_string(total) + " impulsu do souboru " + prefix +
                       "_Eamp.csv\r\n");
}

TEST_F(CountMatrix, TheWholeNamePartsAreUsed) {
    // The file name is 120 + 60 = 180 characters long, to show that neither part is cut short.
    // That still fits the usual limit of 255 for one name.
    const std::string prefix = dir_ + "/" + std::string(120, 'a');
    const std::string suffix = "_" + std::string(59, 's');
    const std::string name = prefix + suffix;
    UlozObycejneDoMatice(1, 2, &matrix);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), suffix.c_str(), "err\r\n"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(name), std::string(kHeader) + "1   2   1\r\n");
    EXPECT_EQ(out, "Bylo ulozeno 1 impulsu do souboru " + name + "\r\n");
}

TEST_F(CountMatrix, ExistingFileIsReplaced) {
    const std::string prefix = dir_ + "/old";
    {
        std::ofstream old(prefix + "_Eamp.csv", std::ios::binary);
        // The old content is much longer than the 34-byte header, so any part of it left behind
        // the new text would be noticed.
        old << std::string(5000, 'x');
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(prefix + "_Eamp.csv"), kHeader);
}

TEST_F(CountMatrix, OpenFailureReportsErrMsg) {
    UlozObycejneDoMatice(1, 2, &matrix);
    const std::string prefix = dir_ + "/missing/run";
    // Opened under another prefix, because the directory "missing" does not exist. It lets the
    // test show that a failed save adds no note.
    ASSERT_EQ(OpenStatisticFile((dir_ + "/run").c_str()), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned char result =
        UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv",
                   "Nepodarilo se ulozit hlavni matici (energie amplituda).\r\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(CloseStatisticFile(), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    // The caller's message follows the general one, with a newline added after its own line end.
    EXPECT_EQ(err,
              "\nCan't open output file!\n"
              "Nepodarilo se ulozit hlavni matici (energie amplituda).\r\n\n");
    EXPECT_EQ(ReadWholeFile(dir_ + "/run_statistics.txt"), "");
    // A failed save leaves the counts in the matrix.
    EXPECT_EQ(Cell(1, 2), 1);
}

// Each case saves to a device that accepts the open but refuses the data, so the error appears
// either during the writing or only at the close.
struct WriteFailureRow {
    const char* name;
    int occupiedRows;  // 0: the header alone, which only fails at close
};

TEST_F(CountMatrix, WriteFailureIsNotReportedAsSaved) {
    // The 34-byte header fits in the stream's buffer and first meets the device at the close. 400
    // rows of 512 cells make 204800 lines of at least 11 bytes, over 2 MB, which reaches the
    // device much earlier.
    const WriteFailureRow rows[] = {{"FailsAtClose", 0}, {"FailsWhileWriting", 400}};
    for (const WriteFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        VymazMatice(&matrix);
        for (int r = 0; r < row.occupiedRows; ++r) {
            for (int c = 0; c < 4096; c += 8) {
                UlozObycejneDoMatice(r, c, &matrix);
            }
        }
        const std::string prefix = dir_ + "/full" + row.name;
        const std::string name = prefix + "_Eamp.csv";
        // On Linux, writes to /dev/full fail with ENOSPC. The link lets the save reach it under
        // the usual name.
        ASSERT_EQ(symlink("/dev/full", name.c_str()), 0);
        ASSERT_EQ(OpenStatisticFile(prefix.c_str()), 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const unsigned char result = UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "errMsg\r\n");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(CloseStatisticFile(), 1);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "");
        // The message names the file the caller asked for, not the device behind the link.
        EXPECT_EQ(err, "\nCan't write output file " + name + "!\nerrMsg\r\n\n");
        EXPECT_EQ(ReadWholeFile(prefix + "_statistics.txt"), "");
    }
}

// With no statistics file open the save still succeeds and prints its note, and it does not create
// that file itself.
TEST_F(CountMatrix, SavingWithoutStatisticsFile) {
    UlozObycejneDoMatice(1, 2, &matrix);
    const std::string prefix = dir_ + "/nostats";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, prefix.c_str(), "_Eamp.csv", "err\r\n"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Bylo ulozeno 1 impulsu do souboru " + prefix + "_Eamp.csv\r\n");
    EXPECT_FALSE(FileExists(prefix + "_statistics.txt"));
}

// ---------------------------------------------------------------------------------------------
// PrictiDoMatice and ZapisMatici (the merge of matrix files adds whole counts and writes the
// sum to a stream of its own)

struct AddRow {
    const char* name;
    std::vector<std::int32_t> counts;  // added in turn to one cell
    std::vector<int> saturated;        // the result of each addition
    std::int32_t cell;                 // the cell afterwards
};

// The addition returns 1 only when the sum would pass the limit: INT32_MAX - 3 plus 3 fits and
// gives 0, plus 4 gives 1 and leaves the cell at INT32_MAX.
TEST_F(CountMatrix, AddsWholeCountsAndStopsAtInt32Max) {
    const std::vector<AddRow> rows = {
        {"FirstCountOfAFreshBlock", {7}, {0}, 7},
        {"CountsAdd", {7, 5, 1}, {0, 0, 0}, 13},
        {"ExactlyInt32MaxFits", {INT32_MAX - 3, 3}, {0, 0}, INT32_MAX},
        {"OnePastSaturates", {INT32_MAX - 3, 4}, {0, 1}, INT32_MAX},
        {"LargeCountsSaturate", {INT32_MAX, INT32_MAX}, {0, 1}, INT32_MAX},
        {"StaysAtTheLimit", {INT32_MAX, 1, 1}, {0, 1, 1}, INT32_MAX},
    };
    int row = 0;
    for (const AddRow& r : rows) {
        // Each case gets a matrix row of its own, 100 to 600, so no clearing is needed between
        // them.
        row += 100;
        for (std::size_t i = 0; i < r.counts.size(); ++i) {
            EXPECT_EQ(PrictiDoMatice(&matrix, row, 4095, r.counts[i]), r.saturated[i])
                << r.name << " addition " << i;
        }
        EXPECT_EQ(Cell(row, 4095), r.cell) << r.name;
        EXPECT_TRUE(RowMarked(row)) << r.name;
    }
    // A count added where a store has already counted adds to it.
    UlozObycejneDoMatice(0, 0, &matrix);
    EXPECT_EQ(PrictiDoMatice(&matrix, 0, 0, 2), 0);
    EXPECT_EQ(Cell(0, 0), 3);
}

TEST_F(CountMatrix, WritesToAnOpenStreamAndGivesTheSum) {
    PrictiDoMatice(&matrix, 12, 345, 7);
    PrictiDoMatice(&matrix, 12, 40, 2);
    PrictiDoMatice(&matrix, 4095, 0, INT32_MAX);
    const std::string path = dir_ + "/stream.csv";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The sum has 64 bits because it can pass what one cell holds: here 2 + 7 + 2147483647 =
    // 2147483656.
    std::uint64_t soucet = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZapisMatici(&matrix, f, &soucet), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no note: that is UlozMatici's
    EXPECT_GE(std::fputs("after\n", f), 0);                 // the stream is still open
    // The caller owns the stream: ZapisMatici leaves it open, so closing it and checking that
    // result is done here.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(soucet, 9u + 2147483647u);
    EXPECT_EQ(ReadWholeFile(path), std::string(kHeader) +
                                       "12   40   2\r\n12   345   7\r\n4095   0   2147483647\r\n"
                                       "after\n");
}

// Names in a directory.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    // readdir returns names in no fixed order, so they are sorted to make the comparisons below
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CountMatrix, AReaderOfThePreviousFileSeesItWhole) {
    const std::string name = dir_ + "/run_Eamp.csv";
    const std::string previous = std::string(kHeader) + "7   8   9\r\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(name, std::ios::binary) << previous;
    std::ifstream reader(name, std::ios::binary);  // opened before the new file is written
    UlozObycejneDoMatice(1, 2, &matrix);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, (dir_ + "/run").c_str(), "_Eamp.csv", "err\r\n"), 1);
    testing::internal::GetCapturedStdout();
    // The open reader stays with the old file even after the name refers to a new one. Had the old
    // file been truncated and rewritten in place, the reader would see the new text or a mixture.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
              previous);
    EXPECT_EQ(ReadWholeFile(name), std::string(kHeader) + "1   2   1\r\n");
    // Only the final name may remain, with no temporary file beside it.
    EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{"run_Eamp.csv"});
}

TEST_F(CountMatrix, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
    // Over 2 MB of lines, far beyond the 64 KiB limit set below, so the save fails partway through
    // its output.
    for (int r = 0; r < 400; ++r) {
        for (int c = 0; c < 4096; c += 8) {
            UlozObycejneDoMatice(r, c, &matrix);
        }
    }
    const std::string name = dir_ + "/run_Eamp.csv";
    const std::string previous = std::string(kHeader) + "7   8   9\r\n";
    std::ofstream(name, std::ios::binary) << previous;
    // Writes past 64 KiB fail (EFBIG) instead of raising SIGXFSZ.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit keeps its value, because an unprivileged
    // process could not raise it again afterwards.
    const rlimit limit{65536, saved.rlim_max};
    // The default action of SIGXFSZ ends the process, so the signal has to be ignored before the
    // limit takes effect.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned char result = UlozMatici(&matrix, (dir_ + "/run").c_str(), "_Eamp.csv", "e\r\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Limit and handler apply to the whole process, so they are restored before the results are
    // checked. No ASSERT stands between setting and restoring them, as it would return early and
    // leave the limit on for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "\nCan't write output file " + name + "!\ne\r\n\n");
    // The earlier file must still be complete after the failure, so the new text may not replace
    // it until all of it has been written.
    EXPECT_EQ(ReadWholeFile(name), previous);
    EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{"run_Eamp.csv"});
}

TEST_F(CountMatrix, AReplacedFileKeepsItsLinkAndItsMode) {
    const std::string target = dir_ + "/target.csv";
    std::ofstream(target, std::ios::binary) << "old";
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a mode
    // that was not carried over would show.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // A relative link target is resolved from the directory of the link, not from the working
    // directory of the test.
    ASSERT_EQ(symlink("target.csv", (dir_ + "/run_Eamp.csv").c_str()), 0);
    UlozObycejneDoMatice(1, 2, &matrix);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UlozMatici(&matrix, (dir_ + "/run").c_str(), "_Eamp.csv", "err\r\n"), 1);
    testing::internal::GetCapturedStdout();
    struct stat link {};
    // lstat describes the link itself, where stat would follow it. Replacing the file by its link
    // name would leave a regular file here.
    ASSERT_EQ(lstat((dir_ + "/run_Eamp.csv").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadWholeFile(target), std::string(kHeader) + "1   2   1\r\n");
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(DirectoryEntries(dir_), (std::vector<std::string>{"run_Eamp.csv", "target.csv"}));
    unlink((dir_ + "/run_Eamp.csv").c_str());
    unlink(target.c_str());
}

}  // namespace
