// Byte source of the reader: one input stream, a regular file mapped window by window, another
// file (a pipe, a device) read in large blocks, or a block of memory.
//
// Guarantees: after KadmulRefill(in, want), at least `want` bytes lie ahead of in->pos unless
// the input ends sooner (in->eof), and the bytes before in->pos that are no longer needed may
// be gone. A regular file is mapped one window at a time, so at most one window per file is
// resident whatever the file's size; it may grow while it is read, and when it shrinks the
// input ends where the mapping faults, with a read error (KadmulReadGuarded). A blocking read
// gives up, as at the end of the input, once its stop descriptor becomes readable or, without
// one, once KadmulStopBlockingReads was called (the input is then `stopped`; the request holds
// until an input is closed, also when it came before the input was opened).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kKadmulLineMax = 149;  // characters of one line piece at most
// Bytes kept ahead of the scan position by a refill: a whole line piece and its terminator.
constexpr std::size_t kKadmulRefillAhead = kKadmulLineMax + 1;
// Bytes of a regular input file mapped at a time (the first window starts at offset 0).
constexpr std::size_t kKadmulMapWindow = std::size_t{16} << 20;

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
    bool stopped = false;                 // reading in step gave up on a stop request
    // A window of its own on a descriptor that another input reads (a stretch reader): where
    // the file cannot be mapped, the input ends with a read error instead of reading on with
    // read(), which would move the shared file offset.
    bool sharedFd = false;
    bool borrowedWindow = false;  // the window belongs to another (KadmulBorrowWindow)
};
using tKadmulInput = sKadmulInput;

// Opens path for reading into `in` (whose storage is set); 1 on success, 0 without a message.
int KadmulOpenInput(tKadmulInput* in, const char* path);
void KadmulCloseInput(tKadmulInput* in);

// Makes at least `want` bytes available ahead of pos unless the input ends sooner.
void KadmulRefill(tKadmulInput* in, std::size_t want);

// Any thread or a signal handler: reads without a stop descriptor give up within 50 ms.
void KadmulStopBlockingReads();

// Runs read(context), which reads from `in`, under the guard of its mapped window: when the
// mapping faults (the file shrank), the input ends with "Chyba cteni souboru <label>: soubor
// se behem cteni zkratil" on standard error and the result is onFault.
int KadmulReadGuarded(tKadmulInput* in, int onFault, int (*read)(void*), void* context);

// Runs read(context), which reads the `length` bytes mapped at `bytes`, under the same guard:
// when they fault (the file shrank) the result is onFault, without a message.
int KadmulReadMappingGuarded(const void* bytes, std::size_t length, int onFault, int (*read)(void*),
                             void* context);

// True for an empty regular file or an empty block of memory.
bool KadmulInputEmpty(const tKadmulInput* in);

// Byte offset in the file of the next unread byte of a mapped input.
std::uint64_t KadmulMappedOffset(const tKadmulInput* in);

// Moves a mapped input to `offset` of its file (its next read maps a window there).
void KadmulSeekMapped(tKadmulInput* in, std::uint64_t offset);

// Opens `in` as a second, independent reader of the mapped file of `of` (same descriptor,
// sharedFd), where `of` stands. `in` keeps its storage (room for the rest of a line piece
// between windows) and label.
void KadmulOpenSharedMapped(tKadmulInput* in, const tKadmulInput* of);

// Maps the whole mapped file of `in` as seen at its opening (fileSize bytes); nullptr when it
// cannot be mapped. Read by the inputs that borrow it, unmapped by its owner.
void* KadmulMapWhole(const tKadmulInput* in);

// A shared reader reads on at `offset` in the whole mapping `whole` of its file (the input
// does not unmap it); past its end it maps windows of its own, as a file that grows needs.
void KadmulBorrowWindow(tKadmulInput* in, void* whole, std::uint64_t offset);

// Unmaps the window of a shared reader; the descriptor stays open for its owner.
void KadmulCloseSharedMapped(tKadmulInput* in);

// Attaches a block of memory as an input (for tests and benchmarks); no copy is made.
void KadmulAttachMemory(tKadmulInput* in, const char* label, const void* data, std::size_t size);
