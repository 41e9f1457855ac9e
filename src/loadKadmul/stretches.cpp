#include <unistd.h>

#include <cstring>

#include "loadKadmul/loadKadmul.h"

namespace {

// Reads up to `want` bytes at `offset` into buf; the count read (0 at the end or on an error).
std::size_t ReadAt(int fd, unsigned char* buf, std::size_t want, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Whether the line that ends with the line feed at buf[lf] starts with "#end", the last line
// of a loss record (looked for back to the start of buf).
bool LineBeforeIsLossEnd(const unsigned char* buf, std::size_t lf) {
    std::size_t start = lf;
    while (start > 0 && buf[start - 1] != '\n') {
        --start;
    }
    return lf - start >= 4 && std::memcmp(buf + start, "#end", 4) == 0;
}

// Context kept before the bytes looked at: the line before an empty line.
constexpr std::size_t kBefore = 256;

}  // namespace

int KadmulFindHighCut(tKadmulStretchReader* r, std::uint64_t from, std::uint64_t to,
                      std::uint64_t* high) {
    static constexpr unsigned char kPattern[] = {'\n', '\n', '#', 't'};
    const int fd = r->high.fd;
    std::uint64_t at = from;  // the first cut not yet looked at
    while (at < to) {
        // The bytes read start kBefore early, so that the empty line before a cut at `at` and
        // the line before that are seen; they end where a cut before `to` ends its pattern.
        const std::uint64_t base = at >= kBefore ? at - kBefore : 0;
        const std::uint64_t reach = to - base + 2;
        const std::size_t want =
            reach < kKadmulCutSearch ? static_cast<std::size_t>(reach) : kKadmulCutSearch;
        const std::size_t got = ReadAt(fd, r->scratch, want, base);
        const unsigned char* p = r->scratch;
        std::size_t k = at - base >= 2 ? static_cast<std::size_t>(at - base - 2) : 0;
        while (k + sizeof kPattern <= got) {
            const void* hit = memmem(p + k, got - k, kPattern, sizeof kPattern);
            if (hit == nullptr) {
                break;
            }
            const auto h = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
            const std::uint64_t cut = base + h + 2;
            if (cut >= to) {
                return 0;
            }
            if (cut >= from && !LineBeforeIsLossEnd(p, h)) {
                *high = cut;
                return 1;
            }
            k = h + 1;
        }
        if (got < want || got < sizeof kPattern) {
            return 0;  // the end of the file
        }
        // Every cut whose pattern lies wholly in the bytes read has been looked at.
        at = base + got - sizeof kPattern + 3;
    }
    return 0;
}

int KadmulFindLowCut(tKadmulStretchReader* r, std::uint64_t high, std::uint64_t estimate,
                     std::uint64_t from, std::uint64_t* low) {
    // The pattern: an empty line, then the HIGH cut's time line.
    unsigned char pattern[2 + kKadmulLineMax + 1];
    pattern[0] = pattern[1] = '\n';
    const std::size_t got = ReadAt(r->high.fd, pattern + 2, kKadmulLineMax, high);
    const void* lf = std::memchr(pattern + 2, '\n', got);
    if (lf == nullptr) {
        return 0;
    }
    const std::size_t len =
        static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - pattern) + 1;
    const int fd = r->low.fd;
    const std::uint64_t size = r->low.fileSize;
    if (estimate < from) {
        estimate = from;
    }
    // Windows of kKadmulCutSearch bytes, forwards and backwards from the estimate in turn.
    constexpr int kWindowsEachWay = 512;
    for (int w = 0; w < 2 * kWindowsEachWay; ++w) {
        const std::uint64_t step = static_cast<std::uint64_t>(w / 2) * kKadmulCutSearch;
        // The window [start, stop): a cut at an offset in it is looked for.
        std::uint64_t start;
        std::uint64_t stop;
        if (w % 2 == 0) {
            start = estimate + step;
            stop = start + kKadmulCutSearch;
        } else {
            if (estimate - from <= step) {
                continue;
            }
            stop = estimate - step;
            start = stop - from > kKadmulCutSearch ? stop - kKadmulCutSearch : from;
        }
        if (start >= size) {
            continue;
        }
        // Two bytes early for the empty line, and the pattern's length past the window.
        const std::uint64_t base = start >= from + 2 ? start - 2 : from;
        const std::size_t n =
            ReadAt(fd, r->scratch, static_cast<std::size_t>(stop - base) + len, base);
        const void* hit = n >= len ? memmem(r->scratch, n, pattern, len) : nullptr;
        if (hit != nullptr) {
            *low = base +
                   static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - r->scratch) +
                   2;
            return 1;
        }
    }
    return 0;
}

int KadmulStretchReadPair(tKadmulStretchReader* r, tPulseRecord* p, int* storedHigh,
                          int* storedLow) {
    auto next = [&](int file, sKadmulRecordFields* f) {
        tKadmulInput* in = file == 0 ? &r->high : &r->low;
        float* out = file == 0 ? p->CH1 : p->CH2;
        int* last = file == 0 ? storedHigh : storedLow;
        int stored = 0;
        const int result = KadmulLoadRecord(in, out, f, &stored);
        KadmulClearPastRecord(out, stored, last);
        return result;
    };
    return KadmulPairRecords(next, &p->delka, &p->casImpulzu_ns, &p->pulzKompletni, &p->vypadek_ns,
                             &p->vypadek_pulzy);
}

void KadmulStretchOffsets(const tKadmulStretchReader* r, std::uint64_t* high, std::uint64_t* low) {
    *high = KadmulMappedOffset(&r->high);
    *low = KadmulMappedOffset(&r->low);
}
