// Count matrices: the pages of a matrix that saving and clearing touch.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "function/matrix.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saving and clearing read and write only the blocks stores wrote: the other pages of a
// matrix in a fresh mapping are never mapped, even in the rows that hold counts.
TEST(CountMatrixPages, SavingAndClearingTouchOnlyTheWrittenBlocks) {
    if (sysconf(_SC_PAGESIZE) != 4096) {
        GTEST_SKIP() << "a block is a page only with 4 KiB pages";
    }
    char pattern[] = "/tmp/ormpXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    void* memory = mmap(nullptr, sizeof(tCountMatrix), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    tCountMatrix* fresh = new (memory) tCountMatrix;
    UlozObycejneDoMatice(5, 10, fresh);    // row 5, block 0
    UlozObycejneDoMatice(5, 3000, fresh);  // row 5, block 2
    UlozObycejneDoMatice(9, 4095, fresh);  // row 9, block 3
    const std::string path = dir + "/fresh.csv";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::uint64_t soucet = 0;
    EXPECT_EQ(ZapisMatici(fresh, f, &soucet), 1);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(soucet, 3u);
    EXPECT_EQ(ReadWholeFile(path),
              "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n"
              "5   10   1\r\n5   3000   1\r\n9   4095   1\r\n");
    VymazMatice(fresh);

    const struct {
        int row;
        int block;
        bool mapped;
    } blocks[] = {
        {5, 0, true},  {5, 1, false}, {5, 2, true},  {5, 3, false},
        {9, 0, false}, {9, 1, false}, {9, 2, false}, {9, 3, true},
    };
    for (const auto& b : blocks) {
        unsigned char resident = 0;
        void* at = &fresh->cells[b.row * 4096 + b.block * 1024];
        ASSERT_EQ(mincore(at, 4096, &resident), 0);
        EXPECT_EQ((resident & 1u) != 0, b.mapped) << "row " << b.row << " block " << b.block;
    }
    EXPECT_EQ(fresh->cells[5 * 4096 + 10], 0);
    EXPECT_EQ(fresh->cells[9 * 4096 + 4095], 0);
    EXPECT_EQ(munmap(memory, sizeof(tCountMatrix)), 0);
    EXPECT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(rmdir(dir.c_str()), 0);
}

// Preparing a cell maps in its page and no other, counts nothing, and the counts stored there
// afterwards are those of an unprepared matrix, the superposed column and the limited axes
// included.
TEST(CountMatrixPages, PreparingMapsInTheCellsPageOnly) {
    if (sysconf(_SC_PAGESIZE) != 4096) {
        GTEST_SKIP() << "a block is a page only with 4 KiB pages";
    }
#ifndef MADV_POPULATE_WRITE
    GTEST_SKIP() << "this system's headers lack MADV_POPULATE_WRITE: preparing does nothing";
#endif
    void* memory = mmap(nullptr, sizeof(tCountMatrix), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    tCountMatrix* m = new (memory) tCountMatrix;
    auto mapped = [m](int row, int column) {
        unsigned char resident = 0;
        EXPECT_EQ(mincore(&m->cells[row * 4096 + column / 1024 * 1024], 4096, &resident), 0);
        return (resident & 1u) != 0;
    };
    PreparePulseCell(100.7f, 2000.2f, 0, m);  // row 100, column 2000: block 1
    PreparePulseCell(7.0f, 10.0f, 1, m);      // row 7, the superposed column 4065: block 3
    PreparePulseCell(-5.0f, 9000.0f, 0, m);   // row 0, column 4005: block 3
    PrepareCell(4095, 0, m);                  // row 4095, block 0
    if (!mapped(100, 2000)) {
        munmap(memory, sizeof(tCountMatrix));
        GTEST_SKIP() << "the kernel refuses MADV_POPULATE_WRITE (before Linux 5.14)";
    }
    EXPECT_TRUE(mapped(7, 4065));
    EXPECT_TRUE(mapped(0, 4005));
    EXPECT_TRUE(mapped(4095, 0));
    EXPECT_FALSE(mapped(100, 0));
    EXPECT_FALSE(mapped(100, 3000));
    EXPECT_FALSE(mapped(7, 10));
    EXPECT_FALSE(mapped(101, 2000));
    EXPECT_EQ(m->cells[100 * 4096 + 2000], 0);
    EXPECT_EQ(m->usedRows[100 / 64], 0u);
    EXPECT_EQ(m->writtenBlocks[(100 * 4) / 64], 0u);
    UlozPulzDoMatice(100.7f, 2000.2f, 0, m);
    UlozPulzDoMatice(100.7f, 2000.2f, 0, m);
    UlozPulzDoMatice(7.0f, 10.0f, 1, m);
    EXPECT_EQ(m->cells[100 * 4096 + 2000], 2);
    EXPECT_EQ(m->cells[7 * 4096 + 4065], 1);
    EXPECT_EQ(munmap(memory, sizeof(tCountMatrix)), 0);
}

}  // namespace
