// Pulse files in the digitiser's text format, written fast.
//
// Format: a header of free lines ended by three empty lines; then records, all lines ended by a
// line feed alone. A pulse record is "#time_[ns] <decimal>", one sample per line in upper-case
// hexadecimal without leading zeros, and an empty line. A loss record is "#lost_impulses <n>",
// "#begin <ns>", "#end <ns>" and an empty line. A "#b" block (the "#buffer" line and three
// lines of buffer bookkeeping) may stand between two samples. Every line is far below 149
// characters.
//
// Each file is assembled in a large memory buffer and handed to the system in big chunks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SimOutFile {
public:
    SimOutFile() = default;
    SimOutFile(const SimOutFile&) = delete;
    SimOutFile& operator=(const SimOutFile&) = delete;
    ~SimOutFile();

    // Creates (or replaces) the file; false after a message on standard error.
    bool Open(const std::string& path);
    // Flushes and closes; false after a message when anything could not be written.
    bool Close();

    void Text(const char* text);
    void Header(const std::vector<std::string>& lines);
    void Loss(std::uint64_t lostPulses, std::uint64_t beginNs, std::uint64_t endNs);
    // A pulse record; blockAt in 1 .. count - 1 puts a "#b" block before that sample, any
    // other value none.
    void Pulse(std::uint64_t timeNs, const std::uint16_t* samples, int count, int blockAt,
               std::uint64_t blockNumber);

    std::uint64_t Bytes() const { return written_ + fill_; }

private:
    void Reserve(std::size_t bytes);
    void Flush();
    char* At() { return buffer_.data() + fill_; }

    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t fill_ = 0;
    std::uint64_t written_ = 0;
    bool failed_ = false;
};
