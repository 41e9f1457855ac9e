#include "function/matrix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/wholeFile.h"
#include "stats/statisticsFile.h"

namespace {

constexpr int kPosledniIndex = kRozmerMatice - 1;
constexpr int kBitsPerWord = 64;

// Output is formatted here and handed to the stream in large chunks.
constexpr std::size_t kBufferSize = std::size_t{1} << 18;
// Room kept free before a line: "4095   4095   2147483647\r\n" is 26 characters, and the row and
// column texts are copied as whole 8-byte words.
constexpr std::size_t kMaxLine = 40;
// One buffer for each writer that may run at once (MatrixSaveWrite's slots).
char outBuffers[kMatrixWriters][kBufferSize];

// "column   " for every column, built at compile time: the column text of a cell line.
struct sNumberText {
    char text[8];
    unsigned char len;
};
using tNumberText = sNumberText;

constexpr std::array<tNumberText, kRozmerMatice> MakeColumnTexts() {
    std::array<tNumberText, kRozmerMatice> texts{};
    for (int b = 0; b < kRozmerMatice; ++b) {
        char digits[4] = {};
        int n = 0;
        int v = b;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        tNumberText& t = texts[static_cast<std::size_t>(b)];
        int len = 0;
        while (n > 0) {
            t.text[len++] = digits[--n];
        }
        t.text[len++] = ' ';
        t.text[len++] = ' ';
        t.text[len++] = ' ';
        t.len = static_cast<unsigned char>(len);
    }
    return texts;
}
constexpr std::array<tNumberText, kRozmerMatice> kColumnTexts = MakeColumnTexts();

constexpr char kHeader[] = "XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n";

struct sCsvWriter {
    std::FILE* file;
    std::size_t used;
    bool failed;
    char* buffer;
};
using tCsvWriter = sCsvWriter;

static_assert(std::endian::native == std::endian::little,
              "the cell masks read eight flag bytes as one little-endian word");

void FlushBuffer(tCsvWriter* w) {
    if (w->used != 0 && !w->failed) {
        if (std::fwrite(w->buffer, 1, w->used, w->file) != w->used) {
            w->failed = true;
        }
    }
    w->used = 0;
}

// Truncation toward zero limited to lo..hi (lo >= 0). Limiting first keeps the conversion
// defined for infinities, not-a-number and values beyond int; for lo >= 0 it selects the same
// cell as truncating first would.
int LimitToAxis(float value, int lo, int hi) {
    if (!(value > static_cast<float>(lo))) {
        return lo;
    }
    if (value >= static_cast<float>(hi)) {
        return hi;
    }
    return static_cast<int>(value);
}

int LimitToAxis(int value, int lo, int hi) {
    if (value < lo) {
        return lo;
    }
    if (value > hi) {
        return hi;
    }
    return value;
}

void AddToCell(tCountMatrix* matrix, int row, int column) {
    const int index = row * kRozmerMatice + column;
    std::int32_t* cell = &matrix->cells[index];
    const int block = index / kCellsPerBlock;
    std::uint64_t* written = &matrix->writtenBlocks[block / 64];
    const std::uint64_t bit = std::uint64_t{1} << (block % 64);
    if ((*written & bit) == 0) {
        *written |= bit;
        *cell = 1;
    } else if (*cell < INT32_MAX) {
        // A counter that wrapped would turn negative and drop out of the file with all its
        // counts.
        ++*cell;
    }
    matrix->usedRows[row / kBitsPerWord] |= std::uint64_t{1} << (row % kBitsPerWord);
}

bool BlockWritten(const tCountMatrix* matrix, int block) {
    return ((matrix->writtenBlocks[block / 64] >> (block % 64)) & 1u) != 0;
}

constexpr int kBlocksPerRow = kRozmerMatice / kCellsPerBlock;
static_assert(kRozmerMatice % kCellsPerBlock == 0, "a row is a whole number of blocks");

// Appends the lines of every positive cell of row a; returns the sum of their counts. Blocks
// never written are all zero and skipped: their pages may never have been mapped, and reading
// them would fault each one in.
std::uint64_t WriteRow(tCsvWriter* w, const tCountMatrix* data, int a) {
    char rowText[8] = {};
    const std::to_chars_result r = std::to_chars(rowText, rowText + 4, a);
    std::size_t rowLen = static_cast<std::size_t>(r.ptr - rowText);
    std::memcpy(rowText + rowLen, "   ", 3);
    rowLen += 3;

    std::uint64_t soucet = 0;
    for (int k = 0; k < kBlocksPerRow; ++k) {
        if (!BlockWritten(data, a * kBlocksPerRow + k)) {
            continue;
        }
        const int first = k * kCellsPerBlock;  // column of the block's first cell
        const std::int32_t* cells = &data->cells[a * kRozmerMatice + first];
        // One flag byte per cell (an element-wise loop the compiler vectorises), folded eight
        // at a time into the bits of a 64-cell mask: the positive cells are found without a
        // branch per cell, and an empty stretch of 64 cells costs one test.
        alignas(8) unsigned char flags[kCellsPerBlock];
        for (int b = 0; b < kCellsPerBlock; ++b) {
            flags[b] = static_cast<unsigned char>(cells[b] > 0);
        }
        for (int b0 = 0; b0 < kCellsPerBlock; b0 += 64) {
            std::uint64_t mask = 0;
            for (int e = 0; e < 8; ++e) {
                std::uint64_t eight;
                std::memcpy(&eight, flags + b0 + 8 * e, 8);
                // Bytes of 0 or 1 gathered into one byte, flag i into bit i.
                mask |= ((eight * 0x0102040810204080u) >> 56) << (8 * e);
            }
            while (mask != 0) {
                const int b = b0 + std::countr_zero(mask);
                mask &= mask - 1;
                const std::int32_t v = cells[b];
                if (kBufferSize - w->used < kMaxLine) {
                    FlushBuffer(w);
                }
                char* p = w->buffer + w->used;
                std::memcpy(p, rowText, 8);
                p += rowLen;
                const tNumberText& col = kColumnTexts[static_cast<std::size_t>(first + b)];
                std::memcpy(p, col.text, 8);
                p += col.len;
                p = std::to_chars(p, p + 11, v).ptr;
                std::memcpy(p, "\r\n", 2);
                p += 2;
                w->used = static_cast<std::size_t>(p - w->buffer);
                soucet += static_cast<std::uint64_t>(v);
            }
        }
    }
    return soucet;
}

}  // namespace

void VymazMatice(tCountMatrix* data) {
    for (int word = 0; word < kRozmerMatice / kBitsPerWord; ++word) {
        std::uint64_t bits = data->usedRows[word];
        while (bits != 0) {
            const int row = word * kBitsPerWord + std::countr_zero(bits);
            bits &= bits - 1;
            for (int k = 0; k < kBlocksPerRow; ++k) {
                if (BlockWritten(data, row * kBlocksPerRow + k)) {
                    std::memset(&data->cells[row * kRozmerMatice + k * kCellsPerBlock], 0,
                                sizeof(std::int32_t) * kCellsPerBlock);
                }
            }
        }
        data->usedRows[word] = 0;
    }
}

namespace {

// The cell UlozPulzDoMatice counts a pulse in, and the limited parameter column.
tMatrixCell PulseCellOf(float amplituda, float discrParam, int superponovanyPulz, int* dp) {
    *dp = LimitToAxis(discrParam, mezeraNaKrajiMatice, kNejvyssiParametr);
    return tMatrixCell{LimitToAxis(amplituda, 0, kPosledniIndex),
                       superponovanyPulz != 0 ? kSloupecSuperpozice : *dp};
}

// The cell UlozObycejneDoMatice counts in.
tMatrixCell PlainCellOf(int amplituda, int parametr) {
    return tMatrixCell{LimitToAxis(amplituda, 0, kPosledniIndex),
                       LimitToAxis(parametr, 0, kPosledniIndex)};
}

int IndexOf(tMatrixCell cell) {
    return cell.row * kRozmerMatice + cell.column;
}

}  // namespace

void UlozPulzDoMatice(float amplituda, float discrParam, int superponovanyPulz,
                      tCountMatrix* matrix, int* x, int* y, tMatrixCell* cell) {
    int dp = 0;
    const tMatrixCell at = PulseCellOf(amplituda, discrParam, superponovanyPulz, &dp);
    AddToCell(matrix, at.row, at.column);
    if (cell != nullptr) {
        *cell = at;
    }
    if (x != nullptr) {
        *x = at.row;
    }
    if (y != nullptr) {
        *y = dp;
    }
}

void UlozObycejneDoMatice(int amplituda, int parametr, tCountMatrix* matrix, tMatrixCell* cell) {
    const tMatrixCell at = PlainCellOf(amplituda, parametr);
    AddToCell(matrix, at.row, at.column);
    if (cell != nullptr) {
        *cell = at;
    }
}

void PrefetchPulseCell(float amplituda, float discrParam, int superponovanyPulz,
                       const tCountMatrix* matrix) {
    int dp = 0;
    __builtin_prefetch(
        &matrix->cells[IndexOf(PulseCellOf(amplituda, discrParam, superponovanyPulz, &dp))], 1);
}

void PrefetchCell(int amplituda, int parametr, const tCountMatrix* matrix) {
    __builtin_prefetch(&matrix->cells[IndexOf(PlainCellOf(amplituda, parametr))], 1);
}

namespace {

// The page of cells[index] mapped in, once for all threads: the first to set its bit asks.
void PrepareBlockOf(tCountMatrix* matrix, int index) {
    const int block = index / kCellsPerBlock;
    std::atomic<std::uint64_t>* word = &matrix->preparedBlocks[block / 64];
    const std::uint64_t bit = std::uint64_t{1} << (block % 64);
    if ((word->load(std::memory_order_relaxed) & bit) != 0 ||
        (word->fetch_or(bit, std::memory_order_relaxed) & bit) != 0) {
        return;
    }
#ifdef MADV_POPULATE_WRITE
    // The kernel maps a zeroed page as a first write would, without writing any cell; where
    // it refuses, the counting thread faults the page in as before.
    madvise(&matrix->cells[block * kCellsPerBlock], sizeof(std::int32_t) * kCellsPerBlock,
            MADV_POPULATE_WRITE);
#endif
}

}  // namespace

void PreparePulseCell(float amplituda, float discrParam, int superponovanyPulz,
                      tCountMatrix* matrix) {
    int dp = 0;
    PrepareBlockOf(matrix, IndexOf(PulseCellOf(amplituda, discrParam, superponovanyPulz, &dp)));
}

void PrepareCell(int amplituda, int parametr, tCountMatrix* matrix) {
    PrepareBlockOf(matrix, IndexOf(PlainCellOf(amplituda, parametr)));
}

int PrictiDoMatice(tCountMatrix* matrix, int row, int column, std::int32_t count) {
    const int index = row * kRozmerMatice + column;
    std::int32_t* cell = &matrix->cells[index];
    const int block = index / kCellsPerBlock;
    std::uint64_t* written = &matrix->writtenBlocks[block / 64];
    const std::uint64_t bit = std::uint64_t{1} << (block % 64);
    int saturated = 0;
    if ((*written & bit) == 0) {
        *written |= bit;
        *cell = count;
    } else if (*cell > INT32_MAX - count) {
        *cell = INT32_MAX;
        saturated = 1;
    } else {
        *cell += count;
    }
    matrix->usedRows[row / kBitsPerWord] |= std::uint64_t{1} << (row % kBitsPerWord);
    return saturated;
}

namespace {

int ZapisMaticiSlot(const tCountMatrix* data, std::FILE* file, std::uint64_t* soucet, int slot) {
    tCsvWriter w{file, 0, false, outBuffers[slot]};
    std::memcpy(w.buffer, kHeader, sizeof kHeader - 1);
    w.used = sizeof kHeader - 1;

    std::uint64_t sum = 0;
    for (int word = 0; word < kRozmerMatice / kBitsPerWord && !w.failed; ++word) {
        std::uint64_t bits = data->usedRows[word];
        while (bits != 0 && !w.failed) {
            const int a = word * kBitsPerWord + std::countr_zero(bits);
            bits &= bits - 1;
            sum += WriteRow(&w, data, a);
        }
    }
    FlushBuffer(&w);
    *soucet = sum;
    return w.failed ? 0 : 1;
}

}  // namespace

int ZapisMatici(const tCountMatrix* data, std::FILE* file, std::uint64_t* soucet) {
    return ZapisMaticiSlot(data, file, soucet, 0);
}

bool MatrixSaveOpen(tMatrixSave* s, const char* nazevSouboruPartA, const char* nazevSouboruPartB) {
    s->opened = false;
    s->written = false;
    s->soucet = 0;
    const int length =
        std::snprintf(s->name, sizeof s->name, "%s%s", nazevSouboruPartA, nazevSouboruPartB);
    // Written whole: whoever reads the name finds a complete file, however the run ends.
    s->opened = length >= 0 && static_cast<std::size_t>(length) < sizeof s->name &&
                WholeFileOpen(s->name, &s->target) != nullptr;
    return s->opened;
}

bool MatrixSaveInPlace(const tMatrixSave* s) {
    return s->opened && s->target.temp[0] == '\0';
}

void MatrixSaveWrite(tMatrixSave* s, const tCountMatrix* data, int slot) {
    if (!s->opened) {
        return;
    }
    const bool complete = ZapisMaticiSlot(data, s->target.file, &s->soucet, slot) != 0;
    // A file that did not reach the disk whole must not be reported as saved.
    s->written = WholeFileClose(&s->target, !complete);
}

unsigned char MatrixSaveReport(tMatrixSave* s, const char* errMsg) {
    // Put under its name here, in the order of the files: where two names lead to one file,
    // the last one's matrix stays, as when the files are written one after another.
    if (s->written) {
        s->written = WholeFileCommit(&s->target);
    }
    if (!s->opened) {
        std::fprintf(stderr, "\nCan't open output file!\n%s\n", errMsg);
        return 0;
    }
    if (!s->written) {
        std::fprintf(stderr, "\nCan't write output file %s!\n%s\n", s->name, errMsg);
        return 0;
    }
    std::printf("Bylo ulozeno %llu impulsu do souboru %s\r\n",
                static_cast<unsigned long long>(s->soucet), s->name);
    std::FILE* statistics = GetStatisticFile();
    if (statistics != nullptr) {
        std::fprintf(statistics, "Bylo ulozeno %llu impulsu do souboru %s\r\n",
                     static_cast<unsigned long long>(s->soucet), s->name);
    }
    return 1;
}

unsigned char UlozMatici(const tCountMatrix* data, const char* nazevSouboruPartA,
                         const char* nazevSouboruPartB, const char* errMsg) {
    tMatrixSave save;
    MatrixSaveOpen(&save, nazevSouboruPartA, nazevSouboruPartB);
    MatrixSaveWrite(&save, data, 0);
    return MatrixSaveReport(&save, errMsg);
}
