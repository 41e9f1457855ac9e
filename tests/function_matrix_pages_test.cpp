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

}  // namespace
