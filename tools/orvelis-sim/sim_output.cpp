/*
 * Assembles header text, loss records and pulse records in one memory buffer and passes the bytes
 * to the system in large chunks. Text, Loss and Pulse first call Reserve, which may flush, then
 * format straight into the buffer and advance the fill position. Samples are copied from a
 * precomputed hexadecimal table instead of being converted one by one. A failed write is only
 * remembered until Close reports it, so the order of calls is Open, then the records, then Close.
 */
#include "sim_output.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kChunk = std::size_t{8} << 20;  // bytes handed to fwrite at a time

// "1F4\n" for 500: upper-case digits without leading zeros and the line feed, padded to four
// bytes so that every sample is one fixed-size copy; `length` says how many of them count.
struct HexTable {
    char text[4096][4];
    unsigned char length[4096];
    HexTable() {
        static const char digits[] = "0123456789ABCDEF";
        for (int v = 0; v < 4096; ++v) {
            char tmp[4];
            int n = 0;
            int x = v;
            // Digits come out lowest first and are reversed below; testing at the end gives 0 its
            // one digit. For 10 the row becomes "A" and three line feeds, with length 2.
            do {
                tmp[n++] = digits[x & 15];
                x >>= 4;
            } while (x != 0);
            int k = 0;
            while (n > 0) {
                text[v][k++] = tmp[--n];
            }
            text[v][k++] = '\n';
            length[v] = static_cast<unsigned char>(k);
            while (k < 4) {
                text[v][k++] = '\n';
            }
        }
    }
};

const HexTable kHex;

// Writes the value without a terminating zero and returns the position after the last digit, so
// calls can be chained. The 24 bytes hold the 20 digits of the largest 64-bit value.
char* Decimal(char* out, std::uint64_t value) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = tmp[--n];
    }
    return out;
}

char* Literal(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

}  // namespace

SimOutFile::~SimOutFile() {
    // Closes the handle only; bytes still waiting in buffer_ reach the file through Close.
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool SimOutFile::Open(const std::string& path) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        std::fprintf(stderr, "orvelis-sim: cannot create %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    buffer_.resize(kChunk + (std::size_t{1} << 20));
    return true;
}

void SimOutFile::Flush() {
    // After one short write nothing more is sent, but the counters still advance, so Bytes()
    // counts the text assembled.
    if (fill_ > 0 && !failed_ && std::fwrite(buffer_.data(), 1, fill_, file_) != fill_) {
        failed_ = true;
    }
    written_ += fill_;
    fill_ = 0;
}

bool SimOutFile::Close() {
    Flush();
    // fclose can fail while writing out what stdio still holds, so its result counts too. Clearing
    // file_ keeps the destructor from closing it again.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (failed_ || !closed) {
        std::fprintf(stderr, "orvelis-sim: writing %s failed\n", path_.c_str());
        return false;
    }
    return true;
}

// Call this before At(): a flush moves the fill position and a resize may move the buffer. A
// request large enough to resize has already forced the flush, so no pending bytes are copied.
void SimOutFile::Reserve(std::size_t bytes) {
    if (fill_ + bytes > kChunk) {
        Flush();
    }
    if (bytes > buffer_.size()) {
        buffer_.resize(bytes);
    }
}

void SimOutFile::Text(const char* text) {
    const std::size_t n = std::strlen(text);
    Reserve(n);
    std::memcpy(At(), text, n);
    fill_ += n;
}

void SimOutFile::Header(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        Text(line.c_str());
        Text("\n");
    }
    Text("\n\n\n");
}

void SimOutFile::Loss(std::uint64_t lostPulses, std::uint64_t beginNs, std::uint64_t endNs) {
    // The fixed text takes 31 bytes and three numbers at most 60, so 91 bytes is the longest
    // record.
    Reserve(128);
    char* p = At();
    p = Literal(p, "#lost_impulses ");
    p = Decimal(p, lostPulses);
    p = Literal(p, "\n#begin ");
    p = Decimal(p, beginNs);
    p = Literal(p, "\n#end ");
    p = Decimal(p, endNs);
    p = Literal(p, "\n\n");
    fill_ = static_cast<std::size_t>(p - buffer_.data());
}

void SimOutFile::Pulse(std::uint64_t timeNs, const std::uint16_t* samples, int count, int blockAt,
                       std::uint64_t blockNumber) {
    // Four bytes per sample (the last copy may spill three bytes), the time line, the block.
    Reserve(static_cast<std::size_t>(count) * 4 + 256);
    char* p = At();
    p = Literal(p, "#time_[ns] ");
    p = Decimal(p, timeNs);
    *p++ = '\n';
    for (int i = 0; i < count; ++i) {
        if (i == blockAt) {
            // Buffer bookkeeping of the digitiser's transfer; skipped whole by the reader.
            p = Literal(p, "#buffer ");
            p = Decimal(p, blockNumber);
            p = Literal(p, "\nsize 65536\ntime_[ns] ");
            p = Decimal(p, timeNs);
            p = Literal(p, "\nstatus 0\n");
        }
        const std::uint16_t v = samples[i];
        // Always copies four bytes but advances by the used length, so the next write covers the
        // padding. The table has 4096 rows, so samples must stay below 4096.
        std::memcpy(p, kHex.text[v], 4);
        p += kHex.length[v];
    }
    *p++ = '\n';
    fill_ = static_cast<std::size_t>(p - buffer_.data());
}
