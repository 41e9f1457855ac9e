#include "loadKadmul/records.h"

#include <cstring>

#include "loadKadmul/loadKadmul.h"
#include "loadKadmul/messages.h"
#include "loadKadmul/sampleScan.h"

namespace {

// A line piece: points into the input's buffer, valid until the next read.
struct sLine {
    const unsigned char* p;
    std::size_t len;
};

// Reads the next line piece of at most 149 characters; false at the end of the input.
bool ReadLine(tKadmulInput* in, sLine* line) {
    KadmulRefill(in, kKadmulRefillAhead);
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

// The piece as text for messages: stops at an embedded NUL like a C string would. A crafted
// line must not steer the terminal it is shown on, so bytes below 0x20 (but the line feed that
// ends the piece) and 0x7F are shown as \xNN; every other byte stays as it is.
struct sLineText {
    char text[4 * kKadmulLineMax + 1];
};

sLineText LineText(const sLine& line) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    sLineText t;
    char* out = t.text;
    for (std::size_t i = 0; i < line.len && line.p[i] != '\0'; ++i) {
        const unsigned char c = line.p[i];
        const bool endingLineFeed = c == '\n' && i + 1 == line.len;
        // The C0 controls, DEL, the C1 controls as single bytes (0x9B starts a control
        // sequence on an 8-bit terminal) and as UTF-8 (C2 80 to C2 9F).
        const bool c1 = c >= 0x80 && c <= 0x9F;
        const bool c1Lead = c == 0xC2 && i + 1 < line.len &&
                            static_cast<unsigned char>(line.p[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(line.p[i + 1]) <= 0x9F;
        if ((c < 0x20 && !endingLineFeed) || c == 0x7F || c1 || c1Lead) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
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
        KadmulSay(stdout, "!!! Neuplny zaznam v souboru %s (chybi radek s cislem)\r\n", in->label);
        return;
    }
    KadmulSay(stdout, "!!! Nelze precist cislo v souboru %s. Radek obsahuje: %s\r\n", in->label,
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

// Exact lines read at most between two tries of the fast path that took nothing.
constexpr int kMaxBackoff = 127;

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
        } else if (KadmulReadShortLines(f, vlna, &count)) {
            backoff = 0;
        } else {
            exactLinesFirst = backoff;
            backoff = backoff < kMaxBackoff ? 2 * backoff + 1 : kMaxBackoff;
        }
        *stored = count;

        // One line piece, exactly.
        KadmulRefill(f, kKadmulRefillAhead);
        const std::size_t avail = f->end - f->pos;
        if (avail == 0) {
            return count;
        }
        const unsigned char* p = f->data + f->pos;
        const std::size_t limit = avail < kKadmulLineMax ? avail : kKadmulLineMax;
        std::uint32_t value = 0;
        std::size_t i = 0;
        for (; i < limit; ++i) {
            const int d = kKadmulHexDigit[p[i]];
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
                KadmulSay(stdout, "!!! Chyba p\xF8i preskakovani vypadku\r\n");
                return -1;
            }
        }
        if (count < kKadmulMaxSamples) {
            vlna[count] = KadmulSampleFromValue(value);
            ++count;
            *stored = count;
        }
    }
}

int LoadRecordUnguarded(tKadmulInput* in, float* data_out, sKadmulRecordFields* fields,
                        int* stored) {
    *stored = 0;
    sLine line;
    if (!ReadLine(in, &line)) {
        return 0;
    }
    if (line.p[0] != '#') {
        KadmulSay(stdout, "!!! Je ocekavan znak '#'\r\n");
        KadmulSay(stdout, "radek obsahuje: %s\r\n", LineText(line).text);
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
        fields->lost_impulses = lost;
        fields->cas_begin = begin;
        fields->cas_end = end;
        fields->cas_lost = end - begin;
        fields->typ = kKadmulLoss;
        return 1;
    }
    if (kind == 't') {
        std::uint64_t time = 0;
        if (!ScanNumberAfter(line, "#time_[ns]", &time)) {
            ReportUnreadableNumber(in, &line);
            return 0;
        }
        fields->cas_begin = time;
        const int count = ReadSamples(in, data_out, stored);
        if (count == -1) {
            KadmulSay(stdout, "Chyba nacitani dat impulsu.\r\n");
            return 0;
        }
        fields->delka = count;
        fields->typ = kKadmulPulse;
        return 1;
    }
    KadmulSay(stdout, "!!! chyba: neocekavany znak za '#'. Aktualni radek: %150s\r\n",
              LineText(line).text);
    return 0;
}

struct sRecordRead {
    tKadmulInput* in;
    float* data_out;
    sKadmulRecordFields* fields;
    int* stored;
};

int ReadRecordOf(void* context) {
    const sRecordRead* r = static_cast<const sRecordRead*>(context);
    return LoadRecordUnguarded(r->in, r->data_out, r->fields, r->stored);
}

int SkipHeader(tKadmulInput* f) {
    if (KadmulInputEmpty(f)) {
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

int SkipHeaderOf(void* context) {
    return SkipHeader(static_cast<tKadmulInput*>(context));
}

}  // namespace

namespace {

bool checkPairEnds = false;

}  // namespace

void KadmulCheckPairEnds(bool on) {
    checkPairEnds = on;
}

bool KadmulPairEndsChecked() {
    return checkPairEnds;
}

int KadmulLoadRecord(tKadmulInput* in, float* data_out, sKadmulRecordFields* fields, int* stored) {
    sRecordRead read{in, data_out, fields, stored};
    const int result = KadmulReadGuarded(in, -1, ReadRecordOf, &read);
    if (result == -1) {
        *stored = kKadmulMaxSamples;  // the samples written before the fault are not known
        return 0;
    }
    // A record cut short by a stop request is no record.
    return in->stopped ? 0 : result;
}

// Clears what the buffer's previous record wrote past the `stored` samples of this one, and
// remembers `stored` for the next.
void KadmulClearPastRecord(float* samples, int stored, int* lastStored) {
    if (stored < *lastStored) {
        std::memset(samples + stored, 0,
                    sizeof(float) * static_cast<std::size_t>(*lastStored - stored));
    }
    *lastStored = stored;
}

int NactiHlavickuNewADC(tKadmulInput* f) {
    return KadmulReadGuarded(f, 2, SkipHeaderOf, f);
}

int NactiVlnuNewADC(tKadmulInput* f, float* vlna) {
    int stored = 0;
    return ReadSamples(f, vlna, &stored);
}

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
    sKadmulRecordFields fields;
    fields.typ = *typ;
    fields.delka = *delka;
    fields.cas_lost = *cas_lost;
    fields.cas_begin = *cas_begin;
    fields.cas_end = *cas_end;
    fields.lost_impulses = *lost_impulses;
    const int result = KadmulLoadRecord(in, data_out, &fields, &stored);
    KadmulClearPastRecord(data_out, stored, &in->lastStored);
    *typ = fields.typ;
    *delka = fields.delka;
    *cas_lost = fields.cas_lost;
    *cas_begin = fields.cas_begin;
    *cas_end = fields.cas_end;
    *lost_impulses = fields.lost_impulses;
    return result;
}
