#include <cstring>

#include "loadKadmul/loadKadmul.h"

namespace {

// The first place of `pattern` (len >= 3 bytes: an empty line, then the start of a record line)
// in bytes[0, n); nullptr for none. Looked for by the record line's first byte, which the files
// hold far more rarely than line feeds.
const unsigned char* FindPattern(const unsigned char* bytes, std::size_t n,
                                 const unsigned char* pattern, std::size_t len) {
    if (n < len) {
        return nullptr;
    }
    const unsigned char* at = bytes + 2;
    const unsigned char* const last = bytes + (n - len) + 2;  // where the key lies at the latest
    while (at <= last) {
        const void* hit = std::memchr(at, pattern[2], static_cast<std::size_t>(last - at) + 1);
        if (hit == nullptr) {
            return nullptr;
        }
        const auto* key = static_cast<const unsigned char*>(hit);
        if (std::memcmp(key - 2, pattern, len) == 0) {
            return key - 2;
        }
        at = key + 1;
    }
    return nullptr;
}

// Bytes before `from` that a HIGH search looks at: the empty line before a cut at `from` and
// the line before that.
constexpr std::uint64_t kBefore = 256;

// Where the line before the empty line at h is looked at from, at the earliest: the start of
// the first window that holds the whole pattern, the windows of kKadmulCutSearch bytes starting
// kBefore bytes before `from`, each next one kBefore + 1 bytes before the end of the one before.
// A longer line is seen from the window's start, as the search has always seen it: the cuts
// found stay the same.
std::uint64_t LookBackLimit(std::uint64_t from, std::uint64_t h) {
    constexpr std::uint64_t kStep = kKadmulCutSearch - kBefore - 1;
    const std::uint64_t first = from >= kBefore ? from - kBefore : 0;
    const std::uint64_t patternEnd = h + 4;
    if (patternEnd <= first + kKadmulCutSearch) {
        return first;
    }
    return first + (patternEnd - first - kKadmulCutSearch + kStep - 1) / kStep * kStep;
}

// Whether the line that ends with the line feed at bytes[lf] starts with "#end", the last line
// of a loss record (looked for back to bytes[0]).
bool LineBeforeIsLossEnd(const unsigned char* bytes, std::size_t lf) {
    const void* before = memrchr(bytes, '\n', lf);
    const std::size_t start =
        before != nullptr
            ? static_cast<std::size_t>(static_cast<const unsigned char*>(before) - bytes) + 1
            : 0;
    return lf - start >= 4 && std::memcmp(bytes + start, "#end", 4) == 0;
}

struct sHighSearch {
    const tKadmulStretchReader* r;
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t cut;
};

int SearchHigh(void* context) {
    static constexpr unsigned char kPattern[] = {'\n', '\n', '#', 't'};
    auto* s = static_cast<sHighSearch*>(context);
    const unsigned char* file = s->r->wholeHigh;
    const std::uint64_t size = s->r->wholeHighSize;
    // The pattern of a cut at c lies at [c - 2, c + 2): those of the cuts in [from, to) that lie
    // in the file.
    std::uint64_t at = s->from >= 2 ? s->from - 2 : 0;
    const std::uint64_t end = s->to < size && size - s->to > 2 ? s->to + 2 : size;
    while (at + sizeof kPattern <= end) {
        const unsigned char* hit =
            FindPattern(file + at, static_cast<std::size_t>(end - at), kPattern, sizeof kPattern);
        if (hit == nullptr) {
            return 0;
        }
        const auto h = static_cast<std::uint64_t>(hit - file);
        if (h + 2 >= s->to) {
            return 0;
        }
        const std::uint64_t limit = LookBackLimit(s->from, h);
        if (!LineBeforeIsLossEnd(file + limit, static_cast<std::size_t>(h - limit))) {
            s->cut = h + 2;
            return 1;
        }
        at = h + 1;
    }
    return 0;
}

struct sLowSearch {
    const tKadmulStretchReader* r;
    std::uint64_t high;
    std::uint64_t estimate;
    std::uint64_t from;
    unsigned char pattern[2 + kKadmulLineMax];  // an empty line, then the HIGH cut's time line
    std::size_t len;
    std::uint64_t cut;
};

int TakeTimeLine(void* context) {
    auto* s = static_cast<sLowSearch*>(context);
    const std::uint64_t size = s->r->wholeHighSize;
    if (s->high >= size) {
        return 0;
    }
    const unsigned char* line = s->r->wholeHigh + s->high;
    const std::size_t most =
        size - s->high < kKadmulLineMax ? static_cast<std::size_t>(size - s->high) : kKadmulLineMax;
    const void* lf = std::memchr(line, '\n', most);
    if (lf == nullptr) {
        return 0;
    }
    const auto length = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - line) + 1;
    s->pattern[0] = s->pattern[1] = '\n';
    std::memcpy(s->pattern + 2, line, length);
    s->len = length + 2;
    return 1;
}

int SearchLow(void* context) {
    auto* s = static_cast<sLowSearch*>(context);
    const unsigned char* file = s->r->wholeLow;
    const std::uint64_t size = s->r->wholeLowSize;
    const std::uint64_t from = s->from;
    const std::uint64_t estimate = s->estimate < from ? from : s->estimate;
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
        const std::uint64_t reach = stop - base + s->len;
        const std::uint64_t n = reach < size - base ? reach : size - base;
        const unsigned char* hit =
            FindPattern(file + base, static_cast<std::size_t>(n), s->pattern, s->len);
        if (hit != nullptr) {
            s->cut = static_cast<std::uint64_t>(hit - file) + 2;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int KadmulFindHighCut(tKadmulStretchReader* r, std::uint64_t from, std::uint64_t to,
                      std::uint64_t* high) {
    if (r->wholeHigh == nullptr || from >= to) {
        return 0;
    }
    sHighSearch s{r, from, to, 0};
    if (KadmulReadMappingGuarded(r->wholeHigh, static_cast<std::size_t>(r->wholeHighSize), 0,
                                 SearchHigh, &s) == 0) {
        return 0;
    }
    *high = s.cut;
    return 1;
}

int KadmulFindLowCut(tKadmulStretchReader* r, std::uint64_t high, std::uint64_t estimate,
                     std::uint64_t from, std::uint64_t* low) {
    if (r->wholeHigh == nullptr || r->wholeLow == nullptr) {
        return 0;
    }
    sLowSearch s{r, high, estimate, from, {}, 0, 0};
    if (KadmulReadMappingGuarded(r->wholeHigh, static_cast<std::size_t>(r->wholeHighSize), 0,
                                 TakeTimeLine, &s) == 0 ||
        KadmulReadMappingGuarded(r->wholeLow, static_cast<std::size_t>(r->wholeLowSize), 0,
                                 SearchLow, &s) == 0) {
        return 0;
    }
    *low = s.cut;
    return 1;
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
