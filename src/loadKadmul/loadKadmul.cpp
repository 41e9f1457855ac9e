#include "loadKadmul/loadKadmul.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loadKadmul/selectedImpulses.h"

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

unsigned char highStorage[kBlockSize];
unsigned char lowStorage[kBlockSize];

tKadmulInput f1{-1, "HIGH", highStorage, kBlockSize, highStorage, 0, 0, true};
tKadmulInput f2{-1, "LOW", lowStorage, kBlockSize, lowStorage, 0, 0, true};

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

// Makes at least `want` bytes available ahead of pos unless the input ends sooner.
void Refill(tKadmulInput* in, std::size_t want) {
    if (in->eof || in->end - in->pos >= want) {
        return;
    }
    const std::size_t rest = in->end - in->pos;
    if (in->data != in->storage || in->pos != 0) {
        std::memmove(in->storage, in->data + in->pos, rest);
    }
    in->data = in->storage;
    in->pos = 0;
    in->end = rest;
    while (!in->eof && in->end < in->capacity) {
        const ssize_t n = read(in->fd, in->storage + in->end, in->capacity - in->end);
        if (n > 0) {
            in->end += static_cast<std::size_t>(n);
            if (in->end - in->pos >= want) {
                break;
            }
        } else if (n == 0) {
            in->eof = true;
        } else if (errno != EINTR) {
            std::fprintf(stderr, "Chyba cteni souboru %s: %s\n", in->label, std::strerror(errno));
            in->eof = true;
        }
    }
}

// Reads the next line piece of at most 149 characters; false at the end of the input.
bool ReadLine(tKadmulInput* in, sLine* line) {
    Refill(in, kKadmulLineMax + 1);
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
        std::printf("!!! Neuplny zaznam v souboru %s (chybi radek s cislem)\r\n", in->label);
        return;
    }
    std::printf("!!! Nelze precist cislo v souboru %s. Radek obsahuje: %s\r\n", in->label,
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
    in->fd = fd;
    in->data = in->storage;
    in->pos = 0;
    in->end = 0;
    in->eof = false;
    return 1;
}

void CloseInput(tKadmulInput* in) {
    if (in->fd >= 0) {
        close(in->fd);
    }
    in->fd = -1;
    in->data = in->storage;
    in->pos = in->end = 0;
    in->eof = true;
}

}  // namespace

void KadmulAttachMemory(tKadmulInput* in, const char* label, const void* data, std::size_t size) {
    in->fd = -1;
    in->label = label;
    in->storage = nullptr;
    in->capacity = 0;
    in->data = static_cast<const unsigned char*>(data);
    in->pos = 0;
    in->end = size;
    in->eof = true;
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
    int count = 0;
    for (;;) {
        Refill(f, kKadmulLineMax + 1);
        const std::size_t avail = f->end - f->pos;
        if (avail == 0) {
            return count;
        }
        const unsigned char* p = f->data + f->pos;
        const std::size_t limit = avail < kKadmulLineMax ? avail : kKadmulLineMax;

        // Common case first: a short line of hex digits ended by a line feed.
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
                std::printf("!!! Chyba p\xF8i preskakovani vypadku\r\n");
                return -1;
            }
        }
        if (count < kKadmulMaxSamples) {
            // The digits wrap as a 32-bit integer, read as signed.
            vlna[count] = static_cast<float>(static_cast<std::int32_t>(value));
            ++count;
        }
    }
}

int LoadDataKadmul(tKadmulInput* in, float* data_out, unsigned char* typ, int* delka,
                   std::uint64_t* cas_lost, std::uint64_t* cas_begin, std::uint64_t* cas_end,
                   std::uint64_t* lost_impulses) {
    std::memset(data_out, 0, sizeof(float) * kKadmulBufferSamples);
    sLine line;
    if (!ReadLine(in, &line)) {
        return 0;
    }
    if (line.p[0] != '#') {
        std::printf("!!! Je ocekavan znak '#'\r\n");
        std::printf("radek obsahuje: %s\r\n", LineText(line).text);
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
        const int count = NactiVlnuNewADC(in, data_out);
        if (count == -1) {
            std::printf("Chyba nacitani dat impulsu.\r\n");
            return 0;
        }
        *delka = count;
        *typ = kKadmulPulse;
        return 1;
    }
    std::printf("!!! chyba: neocekavany znak za '#'. Aktualni radek: %150s\r\n",
                LineText(line).text);
    return 0;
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

int NactiPulzKadmul(float* CH1, float* CH2, int* delka, std::uint64_t* casImpulsu_ns,
                    int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy) {
    std::uint64_t cas_lost1 = 0;
    std::uint64_t lost_impulses1 = 0;
    std::uint64_t cas_begin1 = 0;
    std::uint64_t cas_end1 = 0;
    std::uint64_t cas_lost2 = 0;
    std::uint64_t lost_impulses2 = 0;
    std::uint64_t cas_begin2 = 0;
    std::uint64_t cas_end2 = 0;
    unsigned char typ1 = 0;
    unsigned char typ2 = 0;
    int delka1 = 0;
    int delka2 = 0;
    for (;;) {
        if (LoadDataKadmul(&f1, CH1, &typ1, &delka1, &cas_lost1, &cas_begin1, &cas_end1,
                           &lost_impulses1) == 0) {
            return 0;
        }
        if (LoadDataKadmul(&f2, CH2, &typ2, &delka2, &cas_lost2, &cas_begin2, &cas_end2,
                           &lost_impulses2) == 0) {
            return 0;
        }
        if (typ1 != kKadmulLoss) {
            break;
        }
    }
    if (typ2 != kKadmulPulse || delka1 != delka2) {
        std::printf("Neshoduji se delky nacitanych impulsu!\r\n");
        return 0;
    }
    *delka = delka1;
    *casImpulsu_ns = cas_begin1;
    *pulzKompletni = delka1 < kKadmulBufferSamples ? 1 : 0;
    *vypadek_ns = cas_lost1;
    *vypadek_pulzy = static_cast<std::int32_t>(static_cast<std::uint32_t>(lost_impulses1));
    return 1;
}

int CloseKadmulFile() {
    CloseInput(&f1);
    CloseInput(&f2);
    return CloseStoringSelectedImpulses();
}
