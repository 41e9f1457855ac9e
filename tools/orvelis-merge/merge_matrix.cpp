#include "merge_matrix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace {

// Occupied cells in ascending row-major order with their sums, each packed as
// (row * 4096 + column) << 32 | sum. A sum stops at kSumPast (2^31), which stands for
// "more than INT32_MAX", so that a sum plus a file's count never overflows.
constexpr std::uint64_t kSumPast = std::uint64_t{1} << 31;
struct sCellSum {
    std::vector<std::uint64_t> cells;
    std::size_t size = 0;  // cells in use; the vector keeps its room between uses
};
using tCellSum = sCellSum;

constexpr char kHeaderLines[3][12] = {"XRANGE=4095", "YRANGE=4095", "[DATA]"};
constexpr std::uint64_t kNoCell = ~std::uint64_t{0};
// The shortest cell line, "0   0   1" CR LF.
constexpr std::size_t kShortestLine = 11;

std::string LineError(const std::string& name, std::uint64_t line, const std::string& what) {
    return name + ":" + std::to_string(line) + ": " + what;
}

// A decimal number without sign or leading zeros, at most maxDigits digits, at p (p < end
// is checked for every character). Returns the character after it, or nullptr.
const char* ReadNumber(const char* p, const char* end, int maxDigits, std::uint64_t* value) {
    if (p == end || *p < '0' || *p > '9') {
        return nullptr;
    }
    if (*p == '0') {
        *value = 0;
        ++p;
        return (p != end && *p >= '0' && *p <= '9') ? nullptr : p;
    }
    std::uint64_t v = 0;
    int digits = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        if (++digits > maxDigits) {
            return nullptr;
        }
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    *value = v;
    return p;
}

const char* ReadSeparator(const char* p, const char* end) {
    if (end - p < 3 || p[0] != ' ' || p[1] != ' ' || p[2] != ' ') {
        return nullptr;
    }
    return p + 3;
}

// Explains why the cell line at p is not of the form "row   column   count" CR LF.
std::string DescribeBadLine(const char* p, const char* end) {
    const char* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
        return "the last line does not end in CR LF";
    }
    if (lf == p || lf[-1] != '\r') {
        return "line ends in LF without CR";
    }
    return "expected \"row   column   count\" (decimal numbers, no leading zeros, three spaces "
           "between them)";
}

void Reserve(tCellSum* s, std::size_t n) {
    if (s->cells.size() < n) {
        s->cells.resize(n);
    }
}

// Adds the cells of rows [rowBegin, rowEnd) of every sum to the matrix; the cells whose sums
// went past INT32_MAX are appended to saturated (a cell may appear more than once).
void FillBand(const std::vector<tCellSum>& sums, int rowBegin, int rowEnd, tCountMatrix* matrix,
              std::vector<std::uint32_t>* saturated) {
    const std::uint64_t first = static_cast<std::uint64_t>(rowBegin) * kRozmerMatice << 32;
    const std::uint64_t last = static_cast<std::uint64_t>(rowEnd) * kRozmerMatice << 32;
    for (const tCellSum& s : sums) {
        const std::uint64_t* begin = s.cells.data();
        const std::uint64_t* end = begin + s.size;
        for (const std::uint64_t* c = std::lower_bound(begin, end, first); c != end && *c < last;
             ++c) {
            const std::uint32_t index = static_cast<std::uint32_t>(*c >> 32);
            const std::uint64_t sum = *c & 0xFFFFFFFFu;
            const bool past = sum >= kSumPast;
            const std::int32_t count = past ? INT32_MAX : static_cast<std::int32_t>(sum);
            if (PrictiDoMatice(matrix, static_cast<int>(index / kRozmerMatice),
                               static_cast<int>(index % kRozmerMatice), count) != 0 ||
                past) {
                saturated->push_back(index);
            }
        }
    }
}

// Reads a matrix file line by line, in blocks of whole lines, and forms the sum of an old
// sum and the file's cells as it goes.
struct sMatrixReader {
    const std::string* name;
    std::string* error;
    std::uint64_t line;      // lines read
    std::uint64_t previous;  // index of the last cell, kNoCell before the first
    const tCellSum* old;
    std::size_t oldPos;
    tCellSum* out;
    std::size_t outPos;
};
using tMatrixReader = sMatrixReader;

bool Fail(tMatrixReader* r, const std::string& what) {
    *r->error = LineError(*r->name, r->line, what);
    return false;
}

// The lines of p..end: whole lines, the last one cut only at the end of the file.
bool ReadLines(tMatrixReader* r, const char* p, const char* const end) {
    for (; r->line < 3 && p != end;) {
        const char* expected = kHeaderLines[r->line];
        ++r->line;
        const std::size_t len = std::strlen(expected);
        if (static_cast<std::size_t>(end - p) < len + 2 || std::memcmp(p, expected, len) != 0 ||
            p[len] != '\r' || p[len + 1] != '\n') {
            return Fail(r, std::string("expected \"") + expected + "\" ending in CR LF");
        }
        p += len + 2;
    }

    // Room for every cell of the block (a cell line has at least kShortestLine bytes) and the
    // rest of the old sum.
    Reserve(r->out, r->outPos + (r->old->size - r->oldPos) +
                        static_cast<std::size_t>(end - p) / kShortestLine + 1);
    std::uint64_t* out = r->out->cells.data() + r->outPos;
    const std::uint64_t* old = r->old->cells.data() + r->oldPos;
    const std::uint64_t* const oldEnd = r->old->cells.data() + r->old->size;
    auto keep = [&] {
        r->outPos = static_cast<std::size_t>(out - r->out->cells.data());
        r->oldPos = static_cast<std::size_t>(old - r->old->cells.data());
    };
    std::uint64_t previous = r->previous;
    // Most lines repeat the row of the line before: "row   " is matched as one word then.
    std::uint64_t rowWord = 0;
    std::uint64_t rowMask = 0;  // 0: no row to repeat
    std::uint64_t rowValue = 0;
    std::ptrdiff_t rowLen = 0;
    while (p != end) {
        ++r->line;
        std::uint64_t row = 0;
        std::uint64_t column = 0;
        std::uint64_t count = 0;
        const char* q = nullptr;
        std::uint64_t word = 0;
        if (end - p >= 8) {
            std::memcpy(&word, p, 8);
        }
        if (rowMask != 0 && end - p >= 8 && (word & rowMask) == rowWord) {
            row = rowValue;
            q = p + rowLen;
        } else {
            q = ReadNumber(p, end, 4, &row);
            if (q != nullptr) {
                q = ReadSeparator(q, end);
            }
            rowMask = 0;
            if (q != nullptr && row < kRozmerMatice && end - p >= 8) {
                rowLen = q - p;  // at most "4095   ", 7 bytes
                rowMask = (std::uint64_t{1} << (8 * rowLen)) - 1;
                rowWord = word & rowMask;
                rowValue = row;
            }
        }
        if (q != nullptr) {
            q = ReadNumber(q, end, 4, &column);
        }
        if (q != nullptr) {
            q = ReadSeparator(q, end);
        }
        if (q != nullptr) {
            q = ReadNumber(q, end, 10, &count);
        }
        if (q == nullptr || end - q < 2 || q[0] != '\r' || q[1] != '\n') {
            keep();
            return Fail(r, DescribeBadLine(p, end));
        }
        if (row >= kRozmerMatice) {
            keep();
            return Fail(r, "row " + std::to_string(row) + " is beyond 0..4095");
        }
        if (column >= kRozmerMatice) {
            keep();
            return Fail(r, "column " + std::to_string(column) + " is beyond 0..4095");
        }
        if (count == 0 || count > INT32_MAX) {
            keep();
            return Fail(r, "count " + std::to_string(count) + " is beyond 1..2147483647");
        }
        const std::uint64_t index = row * kRozmerMatice + column;
        if (previous != kNoCell && index <= previous) {
            keep();
            return Fail(r, "cell " + std::to_string(row) + " " + std::to_string(column) +
                               (index == previous ? " is repeated" : " comes after a later cell") +
                               " (cells must be in row-major order, each once)");
        }
        previous = index;
        const std::uint64_t key = index << 32;
        while (old != oldEnd && *old < key) {
            *out++ = *old++;
        }
        if (old != oldEnd && (*old >> 32) == index) {
            count = std::min(count + (*old++ & 0xFFFFFFFFu), kSumPast);
        }
        *out++ = key | count;
        p = q + 2;
    }
    r->previous = previous;
    keep();
    return true;
}

// Ends the file: the header must be complete; the old cells after the file's last one are
// carried over.
bool FinishReader(tMatrixReader* r) {
    if (r->line < 3) {
        ++r->line;
        return Fail(r,
                    std::string("expected \"") + kHeaderLines[r->line - 1] + "\" ending in CR LF");
    }
    const std::size_t rest = r->old->size - r->oldPos;
    Reserve(r->out, r->outPos + rest);
    std::copy_n(r->old->cells.data() + r->oldPos, rest, r->out->cells.data() + r->outPos);
    r->out->size = r->outPos + rest;
    return true;
}

tMatrixReader StartReader(const std::string& name, const tCellSum* old, tCellSum* out,
                          std::string* error) {
    return tMatrixReader{&name, error, 0, kNoCell, old, 0, out, 0};
}

// Reads the file in blocks of whole lines through buffer (whose room is kept between files)
// and adds it to sum.
constexpr std::size_t kBlock = std::size_t{1} << 16;

bool AddMatrixFile(const std::string& path, std::vector<char>* buffer, tCellSum* sum,
                   tCellSum* scratch, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    if (buffer->size() < 2 * kBlock) {
        buffer->resize(2 * kBlock);
    }
    tMatrixReader r = StartReader(path, sum, scratch, error);
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer->data() + used, buffer->size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = path + ": cannot read: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) {
            ok = ReadLines(&r, buffer->data(), buffer->data() + used) && FinishReader(&r);
            break;
        }
        used += static_cast<std::size_t>(n);
        if (used < kBlock) {
            continue;
        }
        const char* lf = static_cast<const char*>(memrchr(buffer->data(), '\n', used));
        if (lf == nullptr) {
            // No line end in a whole buffer: no cell line is that long.
            ++r.line;
            *error = LineError(path, r.line, "line too long");
            ok = false;
            break;
        }
        const std::size_t whole = static_cast<std::size_t>(lf + 1 - buffer->data());
        if (!ReadLines(&r, buffer->data(), buffer->data() + whole)) {
            ok = false;
            break;
        }
        if (used - whole >= kBlock) {
            ++r.line;
            *error = LineError(path, r.line, "line too long");
            ok = false;
            break;
        }
        std::memmove(buffer->data(), buffer->data() + whole, used - whole);
        used -= whole;
    }
    close(fd);
    if (ok) {
        std::swap(*sum, *scratch);
    }
    return ok;
}

}  // namespace

bool MergeMatrixFiles(const std::vector<std::string>& paths, int threads, tCountMatrix* sum,
                      tMergeResult* result, std::string* error) {
    const std::size_t n = paths.size();
    const std::size_t workers = std::max<std::size_t>(
        1, std::min<std::size_t>(n, static_cast<std::size_t>(std::max(threads, 1))));

    // Each worker takes the next file in turn and adds it to a sum of its own. Files after a
    // bad one are not read: the first bad file in the given order is the one reported.
    std::vector<tCellSum> sums(workers);
    std::vector<std::string> errors(n);
    std::atomic<std::size_t> nextFile{0};
    std::atomic<std::size_t> firstBad{n};
    auto work = [&](std::size_t w) {
        std::vector<char> buffer;
        tCellSum scratch;
        for (std::size_t i; (i = nextFile.fetch_add(1)) < n && i < firstBad.load();) {
            if (!AddMatrixFile(paths[i], &buffer, &sums[w], &scratch, &errors[i])) {
                std::size_t seen = firstBad.load();
                while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) {
        pool.emplace_back(work, w);
    }
    work(0);
    for (std::thread& t : pool) {
        t.join();
    }
    if (firstBad.load() < n) {
        *error = errors[firstBad.load()];
        return false;
    }

    // The workers' sums go into the matrix band by band, each band on one thread.
    constexpr int kBandRows = 64;  // see PrictiDoMatice
    constexpr int kBands = kRozmerMatice / kBandRows;
    std::atomic<int> nextBand{0};
    std::vector<std::vector<std::uint32_t>> saturated(workers);
    auto fill = [&](std::size_t w) {
        for (int b; (b = nextBand.fetch_add(1)) < kBands;) {
            FillBand(sums, b * kBandRows, (b + 1) * kBandRows, sum, &saturated[w]);
        }
    };
    pool.clear();
    for (std::size_t w = 1; w < workers; ++w) {
        pool.emplace_back(fill, w);
    }
    fill(0);
    for (std::thread& t : pool) {
        t.join();
    }

    std::vector<std::uint32_t> cells;
    for (const std::vector<std::uint32_t>& s : saturated) {
        cells.insert(cells.end(), s.begin(), s.end());
    }
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    result->saturatedCells = cells.size();
    result->firstSaturatedRow = cells.empty() ? -1 : static_cast<int>(cells[0] / kRozmerMatice);
    result->firstSaturatedColumn = cells.empty() ? -1 : static_cast<int>(cells[0] % kRozmerMatice);
    return true;
}
