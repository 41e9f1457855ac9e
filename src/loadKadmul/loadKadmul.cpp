#include "loadKadmul/loadKadmul.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "loadKadmul/selectedImpulses.h"
#include "platform/platform.h"
#include "platform/progress.h"
#include "platform/threads.h"

namespace {

// Block buffer of a file that cannot be mapped.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
// Bytes of a regular file mapped at a time: both files' windows stay resident, nothing else of
// them does, whatever their size.
constexpr std::size_t kMapWindow = kKadmulMapWindow;
// Bytes kept ahead of the scan position by a refill: a whole line piece and its terminator.
constexpr std::size_t kRefillAhead = kKadmulLineMax + 1;

unsigned char highStorage[kBlockSize];
unsigned char lowStorage[kBlockSize];

tKadmulInput f1{.label = "HIGH", .storage = highStorage, .capacity = kBlockSize};
tKadmulInput f2{.label = "LOW", .storage = lowStorage, .capacity = kBlockSize};

// Value of an upper-case hexadecimal digit, -1 for every other byte.
constexpr std::array<signed char, 256> kHexDigit = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    }
    return t;
}();

// A line piece: points into the input's buffer, valid until the next read.
struct sLine {
    const unsigned char* p;
    std::size_t len;
};

// Messages of a record read ahead by a reader thread, kept with the record and printed when
// the record is taken, so that they appear where reading in step would have printed them. Each
// message is one byte naming its stream (1 standard output, 2 standard error), then its text
// and a NUL.
struct sMessages {
    char text[1024] = {};
    std::size_t used = 0;
};

// Where this thread's reading messages go: nullptr prints them at once.
thread_local sMessages* messageSink = nullptr;

__attribute__((format(printf, 2, 3))) void Say(std::FILE* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    sMessages* sink = messageSink;
    if (sink == nullptr) {
        std::vfprintf(stream, format, args);
    } else if (sink->used + 2 < sizeof sink->text) {
        char* at = sink->text + sink->used;
        at[0] = stream == stderr ? '\2' : '\1';
        const std::size_t room = sizeof sink->text - sink->used - 1;
        const int n = std::vsnprintf(at + 1, room, format, args);
        std::size_t kept = 0;
        if (n > 0) {
            kept = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
        }
        sink->used += kept + 2;
    }
    va_end(args);
}

// Prints the kept messages in their order and forgets them.
void PrintMessages(sMessages* messages) {
    std::size_t i = 0;
    while (i < messages->used) {
        std::FILE* stream = messages->text[i] == '\2' ? stderr : stdout;
        const char* text = messages->text + i + 1;
        std::fputs(text, stream);
        i += std::strlen(text) + 2;
    }
    messages->used = 0;
}

void ReportReadError(const tKadmulInput* in) {
    Say(stderr, "Chyba cteni souboru %s: %s\n", in->label, std::strerror(errno));
}

void UnmapWindow(tKadmulInput* in) {
    if (in->window != nullptr) {
        munmap(in->window, in->windowLength);
    }
    in->window = nullptr;
    in->windowLength = 0;
}

// Moves the unread bytes to the front of the block buffer.
void KeepRest(tKadmulInput* in) {
    const std::size_t rest = in->end - in->pos;
    if (in->data != in->storage || in->pos != 0) {
        std::memmove(in->storage, in->data + in->pos, rest);
    }
    in->data = in->storage;
    in->pos = 0;
    in->end = rest;
}

// Waits until the input has bytes or its stop descriptor becomes readable; false for a stop.
bool AwaitInput(tKadmulInput* in) {
    pollfd fds[2] = {{in->fd, POLLIN, 0}, {in->stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) >= 0) {
            return (fds[1].revents & POLLIN) == 0;
        }
        if (errno != EINTR) {
            return true;  // let read() report what is wrong
        }
    }
}

void ReadBlocks(tKadmulInput* in, std::size_t want) {
    KeepRest(in);
    while (!in->eof && in->end < in->capacity) {
        if (in->stopFd >= 0 && !AwaitInput(in)) {
            in->eof = true;
            break;
        }
        const ssize_t n = read(in->fd, in->storage + in->end, in->capacity - in->end);
        if (n > 0) {
            in->end += static_cast<std::size_t>(n);
            if (in->end - in->pos >= want) {
                break;
            }
        } else if (n == 0) {
            in->eof = true;
        } else if (errno != EINTR) {
            ReportReadError(in);
            in->eof = true;
        }
    }
}

// Maps the window that starts at the page holding the next unread byte. The window reaching
// the end of the file as last seen, the size is looked up again: the file may have grown, and
// otherwise the input ends there, as a read() returning 0 would end it.
void MapNextWindow(tKadmulInput* in, std::size_t want) {
    if (in->windowOffset + in->end >= in->fileSize) {
        struct stat st;
        if (fstat(in->fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= in->fileSize) {
            in->eof = true;
            return;
        }
        in->fileSize = static_cast<std::uint64_t>(st.st_size);
    }
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t next = in->windowOffset + in->pos;
    const std::uint64_t seen = in->windowOffset + in->end;
    const std::uint64_t base = next - next % page;
    const std::uint64_t left = in->fileSize - base;
    const std::size_t length = left < kMapWindow ? static_cast<std::size_t>(left) : kMapWindow;
    // The old window goes first, so that only one is resident; its unread bytes are kept in
    // case the new one cannot be mapped.
    KeepRest(in);
    UnmapWindow(in);
    // Populated at once: one call sets up the whole window instead of a fault per few pages.
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in->fd,
                        static_cast<off_t>(base));
    if (window == MAP_FAILED) {
        // Read on from where the mapped bytes end.
        in->mapped = false;
        if (lseek(in->fd, static_cast<off_t>(seen), SEEK_SET) < 0) {
            ReportReadError(in);
            in->eof = true;
            return;
        }
        ReadBlocks(in, want);
        return;
    }
    in->window = window;
    in->windowLength = length;
    in->windowOffset = base;
    in->data = static_cast<const unsigned char*>(window);
    in->pos = static_cast<std::size_t>(next - base);
    in->end = length;
    // The window after this one is read from the disk while this one is scanned.
    posix_fadvise(in->fd, static_cast<off_t>(base + length), static_cast<off_t>(kMapWindow),
                  POSIX_FADV_WILLNEED);
}

// Makes at least `want` bytes available ahead of pos unless the input ends sooner.
void Refill(tKadmulInput* in, std::size_t want) {
    if (in->eof || in->end - in->pos >= want) {
        return;
    }
    if (in->mapped) {
        MapNextWindow(in, want);
    } else {
        ReadBlocks(in, want);
    }
}

// Reads the next line piece of at most 149 characters; false at the end of the input.
bool ReadLine(tKadmulInput* in, sLine* line) {
    Refill(in, kRefillAhead);
    const std::size_t avail = in->end - in->pos;
    if (avail == 0) {
        return false;
    }
    const unsigned char* p = in->data + in->pos;
    const std::size_t limit = avail < kKadmulLineMax ? avail : kKadmulLineMax;
    const void* lf = std::memchr(p, '\n', limit);
    const std::size_t len =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p) + 1
                      : limit;
    line->p = p;
    line->len = len;
    in->pos += len;
    return true;
}

bool IsEmptyLine(const sLine& line) {
    return line.len == 1 && line.p[0] == '\n';
}

// The piece as text for messages: stops at an embedded NUL like a C string would.
struct sLineText {
    char text[kKadmulLineMax + 1];
};

sLineText LineText(const sLine& line) {
    sLineText t;
    std::memcpy(t.text, line.p, line.len);
    t.text[line.len] = '\0';
    return t;
}

bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Matches `literal` at the start of the line, then reads an unsigned 64-bit decimal number the
// way "%llu" does (leading blanks, optional sign, saturation on overflow). False when the
// literal does not match or no digit follows.
bool ScanNumberAfter(const sLine& line, const char* literal, std::uint64_t* value) {
    const std::size_t litLen = std::strlen(literal);
    if (line.len < litLen || std::memcmp(line.p, literal, litLen) != 0) {
        return false;
    }
    std::size_t i = litLen;
    while (i < line.len && IsSpace(line.p[i])) {
        ++i;
    }
    bool negative = false;
    if (i < line.len && (line.p[i] == '+' || line.p[i] == '-')) {
        negative = line.p[i] == '-';
        ++i;
    }
    if (i >= line.len || line.p[i] < '0' || line.p[i] > '9') {
        return false;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < line.len && line.p[i] >= '0' && line.p[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(line.p[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            overflow = true;
        }
        v = v * 10 + digit;
    }
    if (overflow) {
        *value = UINT64_MAX;
    } else {
        *value = negative ? (~v + 1) : v;
    }
    return true;
}

// A record line whose number cannot be read: the input ends here.
void ReportUnreadableNumber(const tKadmulInput* in, const sLine* line) {
    if (line == nullptr) {
        Say(stdout, "!!! Neuplny zaznam v souboru %s (chybi radek s cislem)\r\n", in->label);
        return;
    }
    Say(stdout, "!!! Nelze precist cislo v souboru %s. Radek obsahuje: %s\r\n", in->label,
        LineText(*line).text);
}

// Reads one "<literal> %llu" line of a loss record.
bool ReadNumberLine(tKadmulInput* in, const char* literal, std::uint64_t* value) {
    sLine line;
    if (!ReadLine(in, &line)) {
        ReportUnreadableNumber(in, nullptr);
        return false;
    }
    if (!ScanNumberAfter(line, literal, value)) {
        ReportUnreadableNumber(in, &line);
        return false;
    }
    return true;
}

int OpenInput(tKadmulInput* in, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    in->fd = fd;
    in->data = in->storage;
    in->pos = 0;
    in->end = 0;
    in->eof = false;
    in->lastOut = nullptr;
    in->lastStored = 0;
    in->mapped = regular;
    in->fileSize = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    in->windowOffset = 0;
    return 1;
}

void CloseInput(tKadmulInput* in) {
    UnmapWindow(in);
    if (in->fd >= 0) {
        close(in->fd);
    }
    in->fd = -1;
    in->data = in->storage;
    in->pos = in->end = 0;
    in->eof = true;
    in->lastOut = nullptr;
    in->lastStored = 0;
    in->mapped = false;
    in->fileSize = 0;
    in->windowOffset = 0;
}

// Sample lines, fast path. A window of 256 bytes that starts at a line start is scanned in one
// pass into one bit per line feed, one bit per byte that is neither an upper-case hex digit nor
// a line feed, and per byte the value of the last two digits up to it. The lines of 1 to 4
// digits before the window's first odd byte or first other line are then taken 64 bytes (a
// word) at a time: a word of sixteen 3-digit lines or of 21-22 2-digit lines by fixed-position
// picks, four samples at a time; any other word line by line, from the values of its bytes.
// Everything else (empty, long or odd lines, the sample cap, the last bytes of the input) goes
// through the exact line-by-line path.
constexpr std::size_t kWindow = 256;
constexpr std::size_t kWindowWords = kWindow / 64;
// Bytes of the scan's arrays before the window: no digits there, and line feeds.
constexpr std::size_t kFront = 32;
// The fast path stops this many samples before the cap: a window holds fewer lines.
constexpr int kFastSampleLimit = kKadmulMaxSamples - static_cast<int>(kWindow);

struct sWindowScan {
    std::uint64_t lineFeeds[kWindowWords];  // bit i of word w: p[64 w + i] is '\n'
    std::uint64_t odd[kWindowWords];        // ... is neither '0'-'9', 'A'-'F' nor '\n'
    // pairs[kFront + i]: the last two digits up to p[i] (16 x the one before + this one), 0 at a
    // line feed; then room for picks that read (and drop) bytes past the window.
    alignas(16) std::uint8_t pairs[kFront + kWindow + 32];
    // feeds[kFront + i]: 0xFF where p[i] is a line feed, else 0.
    alignas(16) std::uint8_t feeds[kFront + kWindow];
    // value[16 + k]: the digits of its line (at most the last four) up to byte k of one word,
    // from k = -16 on.
    alignas(16) std::uint16_t value[16 + 64];
};

// The arrays' parts outside the window, which the scan does not write.
void PrepareWindowScan(sWindowScan* scan) {
    std::memset(scan->pairs, 0, kFront);
    std::memset(scan->pairs + kFront + kWindow, 0, sizeof scan->pairs - kFront - kWindow);
    std::memset(scan->feeds, 0xFF, kFront);
}

#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER)
inline __attribute__((always_inline)) void ScanWindow(const unsigned char* p, sWindowScan* scan) {
    // Adding a bias moves a digit range to the bottom of the signed byte range, so one signed
    // comparison tests it; the addition is a bijection, so no other byte lands there.
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i digitBias = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i digitEnd = _mm_set1_epi8(static_cast<char>(-128 + 10));
    const __m128i upperBias = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m128i upperEnd = _mm_set1_epi8(static_cast<char>(-128 + 6));
    const __m128i zeroChar = _mm_set1_epi8('0');
    const __m128i letterGap = _mm_set1_epi8('A' - '9' - 1);
    __m128i prevNibbles = _mm_setzero_si128();  // before the window: no digit
    __m128i allGood = _mm_set1_epi8(-1);
    for (std::size_t w = 0; w < kWindowWords; ++w) {
        std::uint64_t lineFeeds = 0;
        for (std::size_t k = 0; k < 64; k += 16) {
            const std::size_t at = 64 * w + k;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i isLineFeed = _mm_cmpeq_epi8(x, lineFeed);
            const __m128i isUpper = _mm_cmplt_epi8(_mm_add_epi8(x, upperBias), upperEnd);
            const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(x, digitBias), digitEnd);
            allGood =
                _mm_and_si128(allGood, _mm_or_si128(_mm_or_si128(isDigit, isUpper), isLineFeed));
            lineFeeds |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(isLineFeed))}
                         << k;
            // Digit values 0 to 15; a line feed, below '0', saturates to 0. Other bytes give
            // values that only matter past the first odd byte, where nothing is read.
            const __m128i nibbles =
                _mm_sub_epi8(_mm_subs_epu8(x, zeroChar), _mm_and_si128(isUpper, letterGap));
            // The digit before times 16 plus this one; a line feed's 0 keeps the previous line
            // out. The 16-bit shift carries into the next byte only past an odd byte.
            const __m128i before =
                _mm_or_si128(_mm_slli_si128(nibbles, 1), _mm_srli_si128(prevNibbles, 15));
            const __m128i pairs =
                _mm_andnot_si128(isLineFeed, _mm_or_si128(_mm_slli_epi16(before, 4), nibbles));
            _mm_store_si128(reinterpret_cast<__m128i*>(scan->pairs + kFront + at), pairs);
            _mm_store_si128(reinterpret_cast<__m128i*>(scan->feeds + kFront + at), isLineFeed);
            prevNibbles = nibbles;
        }
        scan->lineFeeds[w] = lineFeeds;
        scan->odd[w] = 0;
    }
    if (_mm_movemask_epi8(allGood) != 0xFFFF) {
        // Rare: find where the odd bytes are.
        for (std::size_t w = 0; w < kWindowWords; ++w) {
            std::uint64_t good = 0;
            for (std::size_t k = 0; k < 64; k += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * w + k));
                const __m128i isLineFeed = _mm_cmpeq_epi8(x, lineFeed);
                const __m128i isUpper = _mm_cmplt_epi8(_mm_add_epi8(x, upperBias), upperEnd);
                const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(x, digitBias), digitEnd);
                const __m128i ok = _mm_or_si128(_mm_or_si128(isDigit, isUpper), isLineFeed);
                good |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << k;
            }
            scan->odd[w] = ~good;
        }
    }
}

// Values of the bytes of word w and of the 16 before it: the pair up to the byte, and the pair
// two bytes back unless a line feed lies in between.
void ComputeWordValues(sWindowScan* scan, std::size_t w) {
    const std::uint8_t* pairs = scan->pairs + kFront + 64 * w - 16;
    const std::uint8_t* feeds = scan->feeds + kFront + 64 * w - 16;
    for (std::size_t k = 0; k < 80; k += 16) {
        const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + k));
        const __m128i back2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + k - 2));
        const __m128i feedBefore = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feeds + k - 1));
        const __m128i high = _mm_andnot_si128(feedBefore, back2);
        _mm_store_si128(reinterpret_cast<__m128i*>(scan->value + k), _mm_unpacklo_epi8(low, high));
        _mm_store_si128(reinterpret_cast<__m128i*>(scan->value + k + 8),
                        _mm_unpackhi_epi8(low, high));
    }
}
#else
// The same scan in plain C++: byte masks by SWAR on 64-bit words, digit values by loops the
// compiler may vectorise.
constexpr std::uint64_t kBytes(unsigned char b) {
    return 0x0101010101010101ull * b;
}

// The high bit of every byte of a word gathered into the low 8 bits, byte 0 to bit 0.
std::uint64_t GatherHighBits(std::uint64_t w) {
    return ((w & kBytes(0x80)) * 0x0002040810204081ull) >> 56;
}

// High bit of each byte set when that byte of w lies in [lo, hi] (both below 0x80).
std::uint64_t BytesInRange(std::uint64_t w, unsigned char lo, unsigned char hi) {
    const std::uint64_t low7 = w & kBytes(0x7F);
    const std::uint64_t atLeastLo = low7 + kBytes(static_cast<unsigned char>(0x80 - lo));
    const std::uint64_t aboveHi = low7 + kBytes(static_cast<unsigned char>(0x7F - hi));
    return atLeastLo & ~aboveHi & ~w & kBytes(0x80);
}

// A word as loaded from memory, the first byte in the low byte, and back.
std::uint64_t LoadBytes(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

void StoreBytes(std::uint8_t* p, std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    std::memcpy(p, &x, 8);
}

void ScanWindow(const unsigned char* p, sWindowScan* scan) {
    std::uint64_t prevNibbles = 0;  // before the window: no digit
    for (std::size_t w = 0; w < kWindowWords; ++w) {
        std::uint64_t lineFeeds = 0;
        std::uint64_t good = 0;
        for (std::size_t k = 0; k < 64; k += 8) {
            const std::size_t at = 64 * w + k;
            const std::uint64_t x = LoadBytes(p + at);
            const std::uint64_t isLineFeed = BytesInRange(x, '\n', '\n');
            const std::uint64_t ok =
                isLineFeed | BytesInRange(x, '0', '9') | BytesInRange(x, 'A', 'F');
            lineFeeds |= GatherHighBits(isLineFeed) << k;
            good |= GatherHighBits(ok) << k;
            const std::uint64_t feedBytes = (isLineFeed >> 7) * 0xFF;
            // Digit values: the low nibble, plus 9 for a letter; 0 at a line feed. Other bytes
            // give up to 24, which only matters past the first odd byte.
            const std::uint64_t nibbles =
                ((x & kBytes(0x0F)) + 9 * ((x >> 6) & kBytes(0x01))) & ~feedBytes;
            // The digit before times 16 plus this one, across the word boundary as well.
            const std::uint64_t pairs =
                (nibbles | (nibbles << 12) | ((prevNibbles >> 52) & 0xF0)) & ~feedBytes;
            StoreBytes(scan->pairs + kFront + at, pairs);
            StoreBytes(scan->feeds + kFront + at, feedBytes);
            prevNibbles = nibbles;
        }
        scan->lineFeeds[w] = lineFeeds;
        scan->odd[w] = ~good;
    }
}

void ComputeWordValues(sWindowScan* scan, std::size_t w) {
    const std::uint8_t* pairs = scan->pairs + kFront + 64 * w - 16;
    const std::uint8_t* feeds = scan->feeds + kFront + 64 * w - 16;
    for (std::size_t k = 0; k < 80; ++k) {
        const unsigned high = feeds[k - 1] != 0 ? 0u : pairs[k - 2];
        scan->value[k] = static_cast<std::uint16_t>(high * 256u + pairs[k]);
    }
}
#endif

// Exact lines read at most between two tries of the fast path that took nothing.
constexpr int kMaxBackoff = 127;

float SampleFromValue(std::uint32_t value) {
    // The digits wrap as a 32-bit integer, read as signed.
    return static_cast<float>(static_cast<std::int32_t>(value));
}

// A word of sixteen lines of three digits: a line feed at every fourth byte.
constexpr std::uint64_t kEveryFourthByte = 0x8888888888888888ull;

// The samples of such a word, from the pairs of its bytes: each line's first pair (its first
// digit, or its first two when the line began in the word before) times 256 plus its last pair.
void TakeEveryFourth(const std::uint8_t* pairs, float* out) {
#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER)
    // One line per 32-bit lane: bytes first pair, -, last pair, 0 at the line feed.
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i lines = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + k));
        const __m128i value = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lines, lowByte), 8),
                                           _mm_srli_epi32(lines, 16));
        _mm_storeu_ps(out + k / 4, _mm_cvtepi32_ps(value));
    }
#else
    for (std::size_t j = 0; j < 16; ++j) {
        out[j] = SampleFromValue(pairs[4 * j] * 256u + pairs[4 * j + 2]);
    }
#endif
}

// Words of lines of two digits (at most): a line feed at every third byte, from bit 0, 1 or 2.
constexpr std::uint64_t kEveryThirdByte = 0x9249249249249249ull;

// The samples of such a word: `count` (21 or 22) pairs, every third from `first`.
void TakeEveryThird(const std::uint8_t* first, float* out, int count) {
#if defined(__SSE2__) && !defined(ORVELIS_PORTABLE_READER)
    // Eight picks from 24 pairs widened to 16 bits: lanes 0, 3, 6 of the first 8, 1, 4, 7 of the
    // next 8, 2, 5 of the last 8. As 32-bit lanes: low or high halves, put in order by shuffles.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    __m128 picked[6];
    for (int g = 0; g < 3; ++g) {
        const std::uint8_t* q = first + 24 * g;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i more = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
        const __m128i a = _mm_unpacklo_epi8(bytes, zero);
        const __m128i b = _mm_unpackhi_epi8(bytes, zero);
        const __m128i c = _mm_unpacklo_epi8(more, zero);
        const __m128 aLow = _mm_castsi128_ps(_mm_and_si128(a, low16));
        const __m128 aHigh = _mm_castsi128_ps(_mm_srli_epi32(a, 16));
        const __m128 bLow = _mm_castsi128_ps(_mm_and_si128(b, low16));
        const __m128 bHigh = _mm_castsi128_ps(_mm_srli_epi32(b, 16));
        const __m128 cLow = _mm_castsi128_ps(_mm_and_si128(c, low16));
        const __m128 cHigh = _mm_castsi128_ps(_mm_srli_epi32(c, 16));
        // [a0, a3, a6, b1] and [b4, b7, c2, c5], by pairs.
        const __m128 a0a3 = _mm_shuffle_ps(aLow, aHigh, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128 a6b1 = _mm_shuffle_ps(aLow, bHigh, _MM_SHUFFLE(0, 0, 3, 3));
        const __m128 b4b7 = _mm_shuffle_ps(bLow, bHigh, _MM_SHUFFLE(3, 3, 2, 2));
        const __m128 c2c5 = _mm_shuffle_ps(cLow, cHigh, _MM_SHUFFLE(2, 2, 1, 1));
        picked[2 * g] =
            _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(a0a3, a6b1, _MM_SHUFFLE(2, 0, 2, 0))));
        picked[2 * g + 1] =
            _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(b4b7, c2c5, _MM_SHUFFLE(2, 0, 2, 0))));
    }
    for (int k = 0; k < 5; ++k) {
        _mm_storeu_ps(out + 4 * k, picked[k]);
    }
    if (count == 22) {
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 20), picked[5]);
    } else {
        _mm_store_ss(out + 20, picked[5]);
    }
#else
    for (int j = 0; j < count; ++j) {
        out[j] = SampleFromValue(first[3 * j]);
    }
#endif
}

// Whether the line at p is one the fast path takes: 1 to 4 digits and a line feed. Checked
// before the first window of a try is scanned, so that a try at an odd line costs no scan.
bool StartsWithShortLine(const unsigned char* p) {
    int i = 0;
    while (i < 4 && kHexDigit[p[i]] >= 0) {
        ++i;
    }
    return i > 0 && p[i] == '\n';
}

// Stores the samples of the short lines at the front of the windows ahead; stops at the first
// line that needs the exact path, near the sample cap, or when less than a window is left.
// False when not a single line was taken.
// Also built for AVX2: the same instructions in their three-operand form save the register
// copies of the two-operand SSE2 encoding.
ORVELIS_VECTOR_CLONES
bool ReadShortLines(tKadmulInput* f, float* vlna, int* count) {
    const int first = *count;
    int n = first;
    sWindowScan scan;
    PrepareWindowScan(&scan);
    while (n <= kFastSampleLimit) {
        if (f->end - f->pos < kWindow) {
            Refill(f, kWindow);
            if (f->end - f->pos < kWindow) {
                break;
            }
        }
        if (n == first && !StartsWithShortLine(f->data + f->pos)) {
            break;
        }
        ScanWindow(f->data + f->pos, &scan);
        // The window starts at a line start: a line feed just before it, as it were.
        std::uint64_t prevLineFeeds = std::uint64_t{1} << 63;
        std::uint64_t prevStarts = 0;
        std::uint64_t prevNear = 0;
        std::uint64_t prevNear2 = 0;
        std::size_t consumed = 0;
        bool stopped = false;
        for (std::size_t w = 0; w < kWindowWords && !stopped; ++w) {
            const std::uint64_t lineFeeds = scan.lineFeeds[w];
            const std::uint64_t starts = (lineFeeds << 1) | (prevLineFeeds >> 63);
            // Bit i: a line starts within the two bytes (near2) or the four bytes (near) ending
            // at i.
            const std::uint64_t near2 = starts | (starts << 1) | (prevStarts >> 63);
            const std::uint64_t near =
                near2 | (starts << 2) | (prevStarts >> 62) | (starts << 3) | (prevStarts >> 61);
            // A line of 1 to 4 (1 to 2) digits: not empty, and it starts within the four (two)
            // bytes before its line feed.
            const std::uint64_t shortLines = lineFeeds & ~starts & ((near << 1) | (prevNear >> 63));
            const std::uint64_t upToTwo = lineFeeds & ~starts & ((near2 << 1) | (prevNear2 >> 63));
            const std::uint64_t stop = (lineFeeds & ~shortLines) | scan.odd[w];
            std::uint64_t m = lineFeeds & ((stop & (0 - stop)) - 1);
            stopped = stop != 0;
            prevLineFeeds = lineFeeds;
            prevStarts = starts;
            prevNear = near;
            prevNear2 = near2;
            if (m == 0) {
                continue;
            }
            consumed = 64 * w + static_cast<std::size_t>(64 - std::countl_zero(m));
            float* out = vlna + n;
            if (m == kEveryFourthByte) {
                TakeEveryFourth(scan.pairs + kFront + 64 * w, out);
                out += 16;
            } else if ((m == kEveryThirdByte || m == kEveryThirdByte << 1 ||
                        m == kEveryThirdByte << 2) &&
                       (m & ~upToTwo) == 0) {
                // The value of a line is the pair at its last digit, just before its line feed.
                const int phase = std::countr_zero(m);
                const int lines = phase == 0 ? 22 : 21;
                TakeEveryThird(scan.pairs + kFront + 64 * w - 1 + phase, out, lines);
                out += lines;
            } else {
                ComputeWordValues(&scan, w);
                // The value of a line sits at its last digit, just before its line feed.
                const std::uint16_t* lastDigit = scan.value + 16 - 1;
                do {
                    const auto lf = static_cast<std::size_t>(std::countr_zero(m));
                    *out++ = SampleFromValue(lastDigit[lf]);
                    m &= m - 1;
                } while (m != 0);
            }
            n = static_cast<int>(out - vlna);
        }
        f->pos += consumed;
        if (stopped || consumed == 0) {
            break;
        }
    }
    *count = n;
    return n != first;
}

// Reads the sample lines of one pulse record into vlna: the count stored, or -1 on an error.
// `stored` receives the number of samples written either way.
int ReadSamples(tKadmulInput* f, float* vlna, int* stored) {
    int count = 0;
    // Lines where the fast path took nothing (a file of odd lines, say) make it wait for more
    // and more exact lines before the next try, so its scan does not run once per line.
    int exactLinesFirst = 0;
    int backoff = 0;
    for (;;) {
        if (exactLinesFirst > 0) {
            --exactLinesFirst;
        } else if (ReadShortLines(f, vlna, &count)) {
            backoff = 0;
        } else {
            exactLinesFirst = backoff;
            backoff = backoff < kMaxBackoff ? 2 * backoff + 1 : kMaxBackoff;
        }
        *stored = count;

        // One line piece, exactly.
        Refill(f, kRefillAhead);
        const std::size_t avail = f->end - f->pos;
        if (avail == 0) {
            return count;
        }
        const unsigned char* p = f->data + f->pos;
        const std::size_t limit = avail < kKadmulLineMax ? avail : kKadmulLineMax;
        std::uint32_t value = 0;
        std::size_t i = 0;
        for (; i < limit; ++i) {
            const int d = kHexDigit[p[i]];
            if (d < 0) {
                break;
            }
            value = value * 16u + static_cast<std::uint32_t>(d);
        }
        std::size_t len;
        if (i < limit && p[i] == '\n') {
            len = i + 1;
        } else {
            const void* lf = i < limit ? std::memchr(p + i, '\n', limit - i) : nullptr;
            len = lf != nullptr
                      ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p) + 1
                      : limit;
        }
        f->pos += len;

        if (i == 0) {
            if (p[0] == '\n') {
                return count;  // the empty line closing the record
            }
            if (p[0] == '#') {
                if (len > 1 && p[1] == 'b') {
                    sLine skipped;
                    for (int k = 0; k < 3 && ReadLine(f, &skipped); ++k) {
                    }
                    continue;
                }
                Say(stdout, "!!! Chyba p\xF8i preskakovani vypadku\r\n");
                return -1;
            }
        }
        if (count < kKadmulMaxSamples) {
            vlna[count] = SampleFromValue(value);
            ++count;
            *stored = count;
        }
    }
}

}  // namespace

void KadmulAttachMemory(tKadmulInput* in, const char* label, const void* data, std::size_t size) {
    *in = tKadmulInput{};
    in->label = label;
    in->data = static_cast<const unsigned char*>(data);
    in->end = size;
}

int NactiHlavickuNewADC(tKadmulInput* f) {
    bool empty = false;
    if (f->fd >= 0) {
        struct stat st;
        empty = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    } else {
        empty = f->end == 0;
    }
    if (empty) {
        std::fprintf(stderr, "Soubor je prazdny.\n");
        return 1;
    }
    int emptyLines = 0;
    sLine line;
    for (;;) {
        if (!ReadLine(f, &line)) {
            return 2;
        }
        if (line.p[0] == 0xFF) {
            return 2;
        }
        if (IsEmptyLine(line)) {
            if (++emptyLines == 3) {
                return 0;
            }
        } else {
            emptyLines = 0;
        }
    }
}

int NactiVlnuNewADC(tKadmulInput* f, float* vlna) {
    int stored = 0;
    return ReadSamples(f, vlna, &stored);
}

namespace {

// Clears what the buffer's previous record wrote past the `stored` samples of this one, and
// remembers `stored` for the next.
void ClearPastRecord(float* samples, int stored, int* lastStored) {
    if (stored < *lastStored) {
        std::memset(samples + stored, 0,
                    sizeof(float) * static_cast<std::size_t>(*lastStored - stored));
    }
    *lastStored = stored;
}

// LoadDataKadmul without the clearing of data_out; `stored` receives the number of samples
// written into it.
int LoadRecord(tKadmulInput* in, float* data_out, unsigned char* typ, int* delka,
               std::uint64_t* cas_lost, std::uint64_t* cas_begin, std::uint64_t* cas_end,
               std::uint64_t* lost_impulses, int* stored) {
    *stored = 0;
    sLine line;
    if (!ReadLine(in, &line)) {
        return 0;
    }
    if (line.p[0] != '#') {
        Say(stdout, "!!! Je ocekavan znak '#'\r\n");
        Say(stdout, "radek obsahuje: %s\r\n", LineText(line).text);
        return 0;
    }
    const unsigned char kind = line.len > 1 ? line.p[1] : '\0';
    if (kind == 'l') {
        std::uint64_t lost = 0;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        if (!ScanNumberAfter(line, "#lost_impulses", &lost)) {
            ReportUnreadableNumber(in, &line);
            return 0;
        }
        if (!ReadNumberLine(in, "#begin", &begin) || !ReadNumberLine(in, "#end", &end)) {
            return 0;
        }
        ReadLine(in, &line);  // the line closing the record, whatever it holds
        *lost_impulses = lost;
        *cas_begin = begin;
        *cas_end = end;
        *cas_lost = end - begin;
        *typ = kKadmulLoss;
        return 1;
    }
    if (kind == 't') {
        std::uint64_t time = 0;
        if (!ScanNumberAfter(line, "#time_[ns]", &time)) {
            ReportUnreadableNumber(in, &line);
            return 0;
        }
        *cas_begin = time;
        const int count = ReadSamples(in, data_out, stored);
        if (count == -1) {
            Say(stdout, "Chyba nacitani dat impulsu.\r\n");
            return 0;
        }
        *delka = count;
        *typ = kKadmulPulse;
        return 1;
    }
    Say(stdout, "!!! chyba: neocekavany znak za '#'. Aktualni radek: %150s\r\n",
        LineText(line).text);
    return 0;
}

}  // namespace

int LoadDataKadmul(tKadmulInput* in, float* data_out, unsigned char* typ, int* delka,
                   std::uint64_t* cas_lost, std::uint64_t* cas_begin, std::uint64_t* cas_end,
                   std::uint64_t* lost_impulses) {
    // The whole buffer reads 0.0 past the samples of this record. Into the buffer of its
    // previous record the input only clears what that record wrote and this one did not.
    if (in->lastOut != data_out) {
        std::memset(data_out, 0, sizeof(float) * kKadmulBufferSamples);
        in->lastOut = data_out;
        in->lastStored = 0;
    }
    int stored = 0;
    const int result =
        LoadRecord(in, data_out, typ, delka, cas_lost, cas_begin, cas_end, lost_impulses, &stored);
    ClearPastRecord(data_out, stored, &in->lastStored);
    return result;
}

int OpenKadmulDatFile(const char* SOUBOR1, const char* SOUBOR2) {
    if (OpenInput(&f1, SOUBOR1) == 0) {
        std::printf("Nemohu otevrit soubor HIGH - %s!\r\n", SOUBOR1);
        return 0;
    }
    std::printf("%s otevren.\r\n", SOUBOR1);
    if (OpenInput(&f2, SOUBOR2) == 0) {
        std::printf("Nemohu otevrit soubor LOW - %s!\r\n", SOUBOR2);
        return 0;
    }
    std::printf("%s otevren.\r\n", SOUBOR2);
    if (NactiHlavickuNewADC(&f1) != 0) {
        std::printf("Nepodarilo se preskocit hlavicky - file 1.\r\n");
        return 0;
    }
    if (NactiHlavickuNewADC(&f2) != 0) {
        std::printf("Nepodarilo se preskocit hlavicky - file 2.\r\n");
        return 0;
    }
    return 1;
}

namespace {

// What the records read so far for one pulse have set; a record sets only its own fields.
struct sRecordFields {
    unsigned char typ = 0;
    int delka = 0;
    std::uint64_t cas_lost = 0;
    std::uint64_t cas_begin = 0;
    std::uint64_t cas_end = 0;
    std::uint64_t lost_impulses = 0;
};

// Takes records of both inputs in lock step up to the next pulse of the HIGH input: next(0, r)
// and next(1, r) read the next HIGH and LOW record into r, 0 at the end or on an error. A LOW
// record is read only after the HIGH record of its step.
template <class Next>
int PairRecords(Next&& next, int* delka, std::uint64_t* casImpulsu_ns, int* pulzKompletni,
                std::uint64_t* vypadek_ns, int* vypadek_pulzy) {
    sRecordFields r1;
    sRecordFields r2;
    for (;;) {
        if (next(0, &r1) == 0) {
            return 0;
        }
        if (next(1, &r2) == 0) {
            return 0;
        }
        if (r1.typ != kKadmulLoss) {
            break;
        }
    }
    if (r2.typ != kKadmulPulse || r1.delka != r2.delka) {
        std::printf("Neshoduji se delky nacitanych impulsu!\r\n");
        return 0;
    }
    *delka = r1.delka;
    *casImpulsu_ns = r1.cas_begin;
    *pulzKompletni = r1.delka < kKadmulBufferSamples ? 1 : 0;
    *vypadek_ns = r1.cas_lost;
    *vypadek_pulzy = static_cast<std::int32_t>(static_cast<std::uint32_t>(r1.lost_impulses));
    return 1;
}

}  // namespace

int NactiPulzKadmul(float* CH1, float* CH2, int* delka, std::uint64_t* casImpulsu_ns,
                    int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy) {
    auto next = [&](int file, sRecordFields* r) {
        return LoadDataKadmul(file == 0 ? &f1 : &f2, file == 0 ? CH1 : CH2, &r->typ, &r->delka,
                              &r->cas_lost, &r->cas_begin, &r->cas_end, &r->lost_impulses);
    };
    return PairRecords(next, delka, casImpulsu_ns, pulzKompletni, vypadek_ns, vypadek_pulzy);
}

namespace {

// Reading ahead. Each input's records are read in order into a ring of record buffers, by a
// reader thread of its own or by one thread for both; the pairing takes them in the order
// NactiPulzKadmul reads them, prints the messages a record kept, and gives a record back once
// it is done with it: loss records at once, the pulse records through ReleaseKadmulPulse. A
// record's buffer is cleared past its samples like the buffer of NactiPulzKadmul.
// Records of one input in flight at most: enough that the pairing can go on for a while
// after a full ring put the reader to sleep, however late the reader wakes again.
constexpr std::uint32_t kAheadRecords = 1024;
constexpr std::uint32_t kAheadBatch = 15;    // more records a sleeping pairing waits for
constexpr std::int64_t kAheadSpins = 20000;  // ns a thread polls before it sleeps

struct sAheadRecord {
    alignas(64) float samples[kKadmulBufferSamples] = {};
    int stored = 0;    // samples the record wrote (the buffer holds 0.0 past them)
    int result = 0;    // what LoadDataKadmul returned for it
    int prepared = 0;  // what the preparation returned for a pulse record
    sRecordFields fields;
    sMessages messages;
    tProgress released;  // uses of this buffer given back
};

struct sAheadRing {
    tKadmulInput* in = nullptr;
    alignas(64) float parsed[kKadmulBufferSamples] = {};  // the record being read
    int parsedStored = 0;                                 // samples the last one wrote there
    sAheadRecord records[kAheadRecords];
    tProgress published;            // records read
    std::atomic<bool> stop{false};  // the reader thread is to end
    std::uint64_t taken = 0;        // records the pairing has taken
};

// Constant-initialized: all zero in the program image, so that only the buffers a run uses
// are ever touched.
constinit sAheadRing aheadHigh;
constinit sAheadRing aheadLow;
std::thread readerThreads[2];  // HIGH (or both inputs) and LOW
bool aheadRunning = false;
int stopPipe[2] = {-1, -1};
tKadmulPrepare aheadPrepare = nullptr;
// Counts the starts of reading ahead; the readers of a start wait for it (all with one goal).
tProgress aheadGo;

// Fallback buffers when no reader thread could be started.
float inStepCH1[kKadmulBufferSamples];
float inStepCH2[kKadmulBufferSamples];

// Copies n samples to an aligned ring buffer with stores that bypass the cache: the buffer is
// read next by other cores, so its lines need not be fetched here first.
void StreamCopy(float* to, const float* from, int n) {
#if defined(__SSE2__)
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_stream_ps(to + i, _mm_load_ps(from + i));
    }
    for (; i < n; ++i) {
        to[i] = from[i];
    }
    _mm_sfence();
#else
    std::memcpy(to, from, sizeof(float) * static_cast<std::size_t>(n));
#endif
}

// Reads record *n of the ring's input into its buffer once that is free. False when there is
// nothing more to read: the input ended with this record, or the reader is to stop.
bool ReadOneAhead(sAheadRing* ring, std::uint64_t* next) {
    const std::uint64_t n = *next;
    if (ring->stop.load()) {
        return false;
    }
    sAheadRecord* r = &ring->records[n % kAheadRecords];
    const std::uint32_t goal = static_cast<std::uint32_t>(n / kAheadRecords);
    if (!ProgressReached(r->released.value.load(std::memory_order_acquire), goal)) {
        // The ring is full: sleep until a quarter of it is free rather than wake for every
        // record given back.
        const std::uint64_t quarter = n - kAheadRecords * 3 / 4;
        ProgressAwait(&ring->records[quarter % kAheadRecords].released,
                      static_cast<std::uint32_t>(quarter / kAheadRecords + 1), kAheadSpins);
        ProgressAwait(&r->released, goal, kAheadSpins);
    }
    if (ring->stop.load()) {
        return false;
    }
    // The record is read and prepared in the reader's own buffer, which stays in its cache
    // (with 0.0 past the samples, as the preparation may read there), then streamed into the
    // ring buffer, which other cores read next.
    r->messages.used = 0;
    messageSink = &r->messages;
    sRecordFields fields;
    int stored = 0;
    float* parsed = ring->parsed;
    r->result = LoadRecord(ring->in, parsed, &fields.typ, &fields.delka, &fields.cas_lost,
                           &fields.cas_begin, &fields.cas_end, &fields.lost_impulses, &stored);
    messageSink = nullptr;
    ClearPastRecord(parsed, stored, &ring->parsedStored);
    if (r->result != 0 && fields.typ == kKadmulPulse && aheadPrepare != nullptr) {
        r->prepared = aheadPrepare(ring == &aheadHigh ? 0 : 1, parsed, fields.delka);
    }
    StreamCopy(r->samples, parsed, stored);
    r->fields = fields;
    ClearPastRecord(r->samples, stored, &r->stored);
    *next = n + 1;
    ProgressSet(&ring->published, static_cast<std::uint32_t>(n + 1), r->result == 0);
    // The input ends with a record that failed, as it would when read in step.
    return r->result != 0;
}

// A reader thread of one input, from the go-ahead of its start on.
void ReadAhead(sAheadRing* ring, std::uint32_t start) {
    ProgressAwait(&aheadGo, start, kAheadSpins);
    std::uint64_t n = 0;
    while (ReadOneAhead(ring, &n)) {
    }
}

// One reader thread for both inputs, a record of each in turn. The pairing takes one of each
// per step too, so when one ring is full the other has a record to take: neither waits for
// the other.
void ReadAheadBoth(std::uint32_t start) {
    ProgressAwait(&aheadGo, start, kAheadSpins);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool highOn = true;
    bool lowOn = true;
    while (highOn || lowOn) {
        if (highOn) {
            highOn = ReadOneAhead(&aheadHigh, &high);
        }
        if (lowOn) {
            lowOn = ReadOneAhead(&aheadLow, &low);
        }
    }
}

void GiveBack(sAheadRing* ring, std::uint64_t record) {
    tProgress* released = &ring->records[record % kAheadRecords].released;
    ProgressSet(released, static_cast<std::uint32_t>(record / kAheadRecords + 1));
}

// Takes the next record of the ring into r, keeping the fields the record did not set.
int TakeRecord(sAheadRing* ring, sRecordFields* r, void (*beforeWait)()) {
    const std::uint32_t goal = static_cast<std::uint32_t>(ring->taken + 1);
    if (!ProgressPoll(&ring->published, goal, kAheadSpins)) {
        // About to sleep: the caller gives back what it holds first.
        if (beforeWait != nullptr) {
            beforeWait();
        }
        // From a file that never stalls, sleep until a batch of records is there rather than
        // wake the reader's thread for every record.
        const std::uint32_t until = goal + (ring->in->mapped ? kAheadBatch : 0);
        while (!ProgressReached(ring->published.value.load(), goal)) {
            ProgressAwait(&ring->published, goal, until, 0);
        }
    }
    sAheadRecord* record = &ring->records[ring->taken % kAheadRecords];
    ++ring->taken;
    PrintMessages(&record->messages);
    if (record->result == 0) {
        return 0;
    }
    const sRecordFields& f = record->fields;
    r->typ = f.typ;
    if (f.typ == kKadmulLoss) {
        r->cas_lost = f.cas_lost;
        r->cas_begin = f.cas_begin;
        r->cas_end = f.cas_end;
        r->lost_impulses = f.lost_impulses;
    } else {
        r->cas_begin = f.cas_begin;
        r->delka = f.delka;
    }
    return 1;
}

// Buffers of the ring that have held a record since the start: the others were never touched
// (their pages were never even mapped) and need no clearing or waking.
std::uint32_t RecordsInUse(const sAheadRing* ring) {
    const std::uint32_t published = ring->published.value.load();
    return published < kAheadRecords ? published + 1 : kAheadRecords;
}

// Wakes a reader told to stop wherever it waits for a buffer: it waits only on buffers in use.
void WakeReader(sAheadRing* ring) {
    for (std::uint32_t i = 0; i < RecordsInUse(ring); ++i) {
        tProgress* released = &ring->records[i].released;
        ProgressSet(released, released->value.load() + 1, true);
    }
}

void StopReadAhead() {
    if (!aheadRunning) {
        return;
    }
    aheadHigh.stop.store(true);
    aheadLow.stop.store(true);
    const char wake = 0;
    while (write(stopPipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    for (sAheadRing* ring : {&aheadHigh, &aheadLow}) {
        WakeReader(ring);
    }
    for (std::thread& thread : readerThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    for (sAheadRing* ring : {&aheadHigh, &aheadLow}) {
        ring->in->stopFd = -1;
    }
    close(stopPipe[0]);
    close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
    aheadRunning = false;
}

}  // namespace

int StartKadmulReadAhead(tKadmulPrepare prepare, int threads) {
    aheadPrepare = prepare;
    if (aheadRunning || threads == 0 || pipe(stopPipe) != 0) {
        return aheadRunning ? 1 : 0;
    }
    aheadHigh.in = &f1;
    aheadLow.in = &f2;
    for (sAheadRing* ring : {&aheadHigh, &aheadLow}) {
        // Counting starts again with the files just opened; the buffers keep their zeros.
        ring->stop.store(false);
        ring->taken = 0;
        for (std::uint32_t i = 0; i < RecordsInUse(ring); ++i) {
            ring->records[i].released.value.store(0);
        }
        ring->published.value.store(0);
        ring->in->stopFd = ring->in->mapped ? -1 : stopPipe[0];
    }
    // The readers begin once all of them run: when one cannot be started, the others end
    // without having read anything, and reading goes on in step from where the files are.
    const std::uint32_t start = aheadGo.value.load() + 1;
    if (threads == 1) {
        aheadRunning = StartThreadWithoutSigint(&readerThreads[0], ReadAheadBoth, start);
    } else {
        aheadRunning = StartThreadWithoutSigint(&readerThreads[0], ReadAhead, &aheadHigh, start) &&
                       StartThreadWithoutSigint(&readerThreads[1], ReadAhead, &aheadLow, start);
    }
    if (!aheadRunning) {
        aheadHigh.stop.store(true);
        aheadLow.stop.store(true);
    }
    ProgressSet(&aheadGo, start, true);
    if (!aheadRunning) {
        for (std::thread& thread : readerThreads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        f1.stopFd = f2.stopFd = -1;
        close(stopPipe[0]);
        close(stopPipe[1]);
        stopPipe[0] = stopPipe[1] = -1;
    }
    return aheadRunning ? 1 : 0;
}

int NactiPulzKadmulAhead(float** CH1, float** CH2, int* delka, std::uint64_t* casImpulsu_ns,
                         int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy,
                         tKadmulTicket* ticket, void (*beforeWait)()) {
    if (!aheadRunning) {
        // In step: the buffers are reused by the next read, so whoever still holds the previous
        // pulse finishes with it first.
        if (beforeWait != nullptr) {
            beforeWait();
        }
        *CH1 = inStepCH1;
        *CH2 = inStepCH2;
        *ticket = tKadmulTicket{};
        const int result = NactiPulzKadmul(inStepCH1, inStepCH2, delka, casImpulsu_ns,
                                           pulzKompletni, vypadek_ns, vypadek_pulzy);
        if (result != 0 && aheadPrepare != nullptr) {
            ticket->prepared[0] = aheadPrepare(0, inStepCH1, *delka);
            ticket->prepared[1] = aheadPrepare(1, inStepCH2, *delka);
        }
        return result;
    }
    std::uint64_t last[2] = {0, 0};
    bool holding[2] = {false, false};
    auto next = [&](int file, sRecordFields* r) {
        sAheadRing* ring = file == 0 ? &aheadHigh : &aheadLow;
        // Another step: the previous one was a loss, and its records are done with.
        if (holding[file]) {
            GiveBack(ring, last[file]);
        }
        last[file] = ring->taken;
        holding[file] = true;
        return TakeRecord(ring, r, beforeWait);
    };
    const int result =
        PairRecords(next, delka, casImpulsu_ns, pulzKompletni, vypadek_ns, vypadek_pulzy);
    if (result == 0) {
        return 0;
    }
    *CH1 = aheadHigh.records[last[0] % kAheadRecords].samples;
    *CH2 = aheadLow.records[last[1] % kAheadRecords].samples;
    ticket->high = last[0];
    ticket->low = last[1];
    ticket->held = true;
    ticket->prepared[0] = aheadHigh.records[last[0] % kAheadRecords].prepared;
    ticket->prepared[1] = aheadLow.records[last[1] % kAheadRecords].prepared;
    return 1;
}

void ReleaseKadmulPulse(const tKadmulTicket* ticket) {
    if (ticket->held) {
        GiveBack(&aheadHigh, ticket->high);
        GiveBack(&aheadLow, ticket->low);
    }
}

int CloseKadmulFile() {
    StopReadAhead();
    CloseInput(&f1);
    CloseInput(&f2);
    return CloseStoringSelectedImpulses();
}
