// Paired pulse file reader.
//
// The digitiser writes every pulse twice, into a HIGH and a LOW text file with the same sequence
// of records. This module opens both, skips their headers and returns one pulse pair per call:
// samples in ADC counts (float), the common sample count, the time stamp in ns and the data loss
// (duration in ns, lost-pulse count) reported before the pulse.
//
// Line semantics follow a 150-byte line buffer: a line is at most 149 characters, a longer one
// is handled as several pieces; a line keeps its line feed; an empty line is a lone line feed.
// Guarantees: after a record is read, every position of the sample buffer past the stored
// samples holds 0.0; at most 4095 samples are stored; nothing is allocated while reading.
// Expects: between two reads of one input into the same buffer the caller changes that buffer
// only inside the samples stored by the first (the reader clears only what it wrote itself;
// any other buffer is cleared in full). A regular input file is mapped one window at a time,
// so at most one window per file is resident whatever the file's size; it may grow while it
// is read but must not shrink (the mapping would fault). Other files are read in blocks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kKadmulBufferSamples = 4096;  // capacity of every pulse buffer
constexpr int kKadmulMaxSamples = 4095;     // samples stored per record at most
constexpr int kKadmulLineMax = 149;         // characters of one line piece at most
// Bytes of a regular input file mapped at a time (the first window starts at offset 0).
constexpr std::size_t kKadmulMapWindow = std::size_t{16} << 20;

// One input stream: a regular file mapped window by window, another file read in large
// blocks, or a block of memory.
struct sKadmulInput {
    int fd = -1;                          // -1 for a memory source or a closed input
    const char* label = "";               // "HIGH" or "LOW", for messages
    unsigned char* storage = nullptr;     // block buffer of a file that is read
    std::size_t capacity = 0;             // its size
    const unsigned char* data = nullptr;  // the bytes being scanned
    std::size_t pos = 0;                  // next unread byte
    std::size_t end = 0;                  // end of the valid bytes
    bool eof = true;                      // no bytes beyond data[end]
    float* lastOut = nullptr;             // buffer of the previous record read, nullptr for none
    int lastStored = 0;                   // samples that record wrote into it
    bool mapped = false;                  // a file read through windows of a mapping
    std::uint64_t fileSize = 0;           // its size as last seen
    std::uint64_t windowOffset = 0;       // file offset of data[0]
    void* window = nullptr;               // the mapped window, nullptr for none
    std::size_t windowLength = 0;         // its length
    int stopFd = -1;                      // readable when a blocking read is to give up
};
using tKadmulInput = sKadmulInput;

// Record kinds reported as typ.
constexpr unsigned char kKadmulPulse = 1;
constexpr unsigned char kKadmulLoss = 2;

// Opens the HIGH and LOW files and skips both headers; 1 on success, 0 after a message.
int OpenKadmulDatFile(const char* SOUBOR1, const char* SOUBOR2);

// Reads records from both files in lock step up to the next pulse of the HIGH file.
// 1 when a pulse pair was read and all outputs are set; 0 at the end of input or on an error.
int NactiPulzKadmul(float* CH1, float* CH2, int* delka, std::uint64_t* casImpulsu_ns,
                    int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy);

// Reading ahead: once both files are open, each can be read by a thread of its own into a ring
// of record buffers while the pulses are processed. The pairs come out exactly as
// NactiPulzKadmul returns them, with the same messages at the same points, but their samples
// stay in the ring until given back.
struct sKadmulTicket {
    std::uint64_t high = 0;  // the records of the pair in each input
    std::uint64_t low = 0;
    bool held = false;         // false when the pair lies in buffers that need no giving back
    int prepared[2] = {0, 0};  // what the preparation returned for the HIGH and the LOW pulse
};
using tKadmulTicket = sKadmulTicket;

// Work done on every pulse record as soon as it is read, on the thread that read it, while
// its samples are at hand: input 0 is HIGH, 1 is LOW; it may change the samples within delka.
// Its result comes with the pair. It must not touch anything another thread uses.
using tKadmulPrepare = int (*)(int input, float* samples, int delka);

// Sets the preparation (may be nullptr) and starts the reading ahead: threads 1 reads both
// inputs in one thread, 2 (or more) in a thread each (SIGINT stays with the calling thread).
// 1 when reading ahead; 0 for threads 0 or when no thread could be started, and
// NactiPulzKadmulAhead then reads in step (and prepares each pair after reading it).
int StartKadmulReadAhead(tKadmulPrepare prepare, int threads);

// The next pulse pair: like NactiPulzKadmul, but *CH1 and *CH2 point at the pair's buffers
// (4096 samples, 0.0 past the pulse), which the caller may change within the pulse until it
// gives the pair back with ReleaseKadmulPulse. Pairs may be held and given back in any order.
// beforeWait (may be nullptr) is called before sleeping until a record is read, and before
// every read when reading in step: a caller holding pairs gives them back there, since the
// readers may need their buffers to go on.
int NactiPulzKadmulAhead(float** CH1, float** CH2, int* delka, std::uint64_t* casImpulsu_ns,
                         int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy,
                         tKadmulTicket* ticket, void (*beforeWait)());

// Gives a pair's buffers back to the readers.
void ReleaseKadmulPulse(const tKadmulTicket* ticket);

// Stops the reader threads, closes both input files, then the selected-pulse file when it is
// open (with its summary). 1 when everything closed cleanly, 0 when the selected-pulse file
// could not be completed.
int CloseKadmulFile();

// Attaches a block of memory as an input (for tests and benchmarks); no copy is made.
void KadmulAttachMemory(tKadmulInput* in, const char* label, const void* data, std::size_t size);

// Skips the header: 0 when skipped, 1 for an empty file, 2 for any other failure.
int NactiHlavickuNewADC(tKadmulInput* f);

// Reads one record into data_out (4096 floats, cleared first). 1 when a record was read,
// 0 at the end of the input or on an error (after a message).
int LoadDataKadmul(tKadmulInput* in, float* data_out, unsigned char* typ, int* delka,
                   std::uint64_t* cas_lost, std::uint64_t* cas_begin, std::uint64_t* cas_end,
                   std::uint64_t* lost_impulses);

// Reads the sample lines of one pulse record; the number stored (0 to 4095) or -1 on an error.
int NactiVlnuNewADC(tKadmulInput* f, float* vlna);
