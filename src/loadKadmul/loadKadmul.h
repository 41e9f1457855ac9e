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
// any other buffer is cleared in full).
//
// Units: byteSource (mapping and reading the files), sampleScanSimd and sampleScanPortable
// (the fast path of the sample lines), records (lines, records, pairing), readAhead (reader
// threads and their rings), messages (messages kept with a record read ahead); this file is
// the front. The reader only reads and hands pairs on: it never calls into its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loadKadmul/byteSource.h"
#include "loadKadmul/pulseRecord.h"
#include "loadKadmul/records.h"

// Opens the HIGH and LOW files and skips both headers; 1 on success, 0 after a message.
int OpenKadmulDatFile(const char* SOUBOR1, const char* SOUBOR2);

// Reads records from both files in lock step up to the next pulse of the HIGH file.
// 1 when a pulse pair was read and all outputs are set; 0 at the end of input or on an error.
int NactiPulzKadmul(float* CH1, float* CH2, int* delka, std::uint64_t* casImpulsu_ns,
                    int* pulzKompletni, std::uint64_t* vypadek_ns, int* vypadek_pulzy);

// Reading ahead: once both files are open, each can be read by a thread of its own into a ring
// of record buffers while the pulses are processed. `threads` 1 reads both inputs in one
// thread, 2 (or more) in a thread each. 1 when reading ahead; 0 for threads 0 or when no
// thread could be started: the pairs are then read in step, into one pair of buffers.
// Read ahead, every pulse record is conditioned as asked by the thread that read it, and the
// pairs say so (tPulseRecord::conditioned); read in step, no pair is conditioned.
int StartKadmulReadAhead(int threads, tPulseConditioning conditioning = {});

// Maps the read-ahead rings (about 18 MiB each) unless they are there; a program calls this at
// start-up to learn early. 1 when they are there, 0 after "\nNot enough memory for the
// read-ahead ring of the ... file (<bytes> bytes)\n" on standard error.
int AllocateKadmulReadAhead();

// The next pulse pair into *pulse, exactly as NactiPulzKadmul returns it, with the same
// messages at the same points. Read ahead, its samples stay in the rings until given back with
// ReleaseKadmulPulse, and pairs may be held and given back in any order (by the thread that
// takes them); read in step, the next call reuses the buffers. 0 at the end of input, on an error,
// or after KadmulStopWaiting.
int NactiPulzKadmulAhead(tPulseRecord* pulse);

// Gives a pair's buffers back to the readers.
void ReleaseKadmulPulse(const tPulseRecord* pulse);

// Any thread or a signal handler: a wait for a pair, read ahead or in step, gives up within
// 50 ms, and the pair waited for is no pair (0).
void KadmulStopWaiting();

// 1 when the input ended on a format or read error (its message has been printed) or one
// file of the pair ended where the other still yielded a record (the end of HIGH is checked
// only after KadmulCheckPairEnds(true)), 0 when both ended together or it was stopped.
int KadmulInputFailed();

// Stops the reader threads, closes both input files, then the selected-pulse file when it is
// open (with its summary). 1 when everything closed cleanly, 0 when the selected-pulse file
// could not be completed.
int CloseKadmulFile();

// ---- Stretches: a pair of regular files cut into stretches of whole pulse pairs, each read
// by a reader of its own (on any thread) from mappings of the whole files that all readers
// share.
//
// A cut lies at a HIGH pulse record that follows an empty line closing a pulse record, and at
// the LOW record whose time line is the same. Cuts are found by looking for that pattern, so
// a cut found may be false (the pattern inside a `#b` block, say); it holds only when reading
// the stretch before it, from a cut that held (the first starts where reading in step stands),
// ends exactly there in both files. Then each stretch's pairs, read one after another, are
// exactly the pairs that reading in step gives, with the same messages.

// True when both inputs are regular files read in step through their mappings.
bool KadmulPairCanBeCut();
// Where reading in step stands in the HIGH and LOW files.
void KadmulPairOffsets(std::uint64_t* high, std::uint64_t* low);
// The sizes of the HIGH and LOW files as seen when they were opened.
void KadmulPairSizes(std::uint64_t* high, std::uint64_t* low);
// Reading in step goes on at these offsets (where a stretch that held ended).
void KadmulSeekPair(std::uint64_t high, std::uint64_t low);

// Bytes of a window of the cut searches: the LOW search looks at windows outwards from its
// estimate, the HIGH search at the line before an empty line within a window.
constexpr std::size_t kKadmulCutSearch = std::size_t{8} << 10;

struct sKadmulStretchReader {
    tKadmulInput high;
    tKadmulInput low;
    unsigned char highRest[2 * kKadmulRefillAhead];  // the inputs' storage between windows
    unsigned char lowRest[2 * kKadmulRefillAhead];
    // The whole mappings, which the cut searches read in place, and their lengths (the files
    // as seen when they were opened).
    const unsigned char* wholeHigh = nullptr;
    const unsigned char* wholeLow = nullptr;
    std::uint64_t wholeHighSize = 0;
    std::uint64_t wholeLowSize = 0;
};
using tKadmulStretchReader = sKadmulStretchReader;

// The cut searches read the whole mappings of the files as seen when they were opened: bytes a
// file gained since are not looked at, and where it shrank they end the search (0, no message).
//
// The first HIGH cut at an offset in [from, to) into *high; 0 when there is none.
int KadmulFindHighCut(tKadmulStretchReader* r, std::uint64_t from, std::uint64_t to,
                      std::uint64_t* high);
// The LOW cut that matches the HIGH cut at `high`, looked for from `estimate` outwards, within
// [from, the end of the file); 0 when none was found.
int KadmulFindLowCut(tKadmulStretchReader* r, std::uint64_t high, std::uint64_t estimate,
                     std::uint64_t from, std::uint64_t* low);

// Maps both files whole for the stretch readers (once); 1 when they are mapped.
int KadmulPairMapWhole();
// The stretch readers are done with the bytes before these offsets: their pages are given
// back, so that only the part of the files being read stays resident.
void KadmulPairRelease(std::uint64_t high, std::uint64_t low);
// Unmaps the whole files, once no stretch reader reads them.
void KadmulPairUnmapWhole();

// Makes r a reader of the open pair (in the whole mappings); until KadmulStretchClose.
void KadmulStretchAttach(tKadmulStretchReader* r);
// Starts reading a stretch at the given offsets.
void KadmulStretchOpen(tKadmulStretchReader* r, std::uint64_t high, std::uint64_t low);
// Reads the next pulse pair of the stretch into p->CH1 and p->CH2 (4096 floats each, of which
// *storedHigh and *storedLow were written by the buffer's previous record; 0 for a buffer
// cleared), as NactiPulzKadmul reads it; messages through KadmulSay. 1 or 0 like NactiPulzKadmul.
int KadmulStretchReadPair(tKadmulStretchReader* r, tPulseRecord* p, int* storedHigh,
                          int* storedLow);
// Where the stretch's reading stands in the HIGH and LOW files.
void KadmulStretchOffsets(const tKadmulStretchReader* r, std::uint64_t* high, std::uint64_t* low);
void KadmulStretchClose(tKadmulStretchReader* r);

// Skips the header: 0 when skipped, 1 for an empty file, 2 for any other failure.
int NactiHlavickuNewADC(tKadmulInput* f);

// Reads one record into data_out (4096 floats, cleared first). 1 when a record was read,
// 0 at the end of the input or on an error (after a message).
int LoadDataKadmul(tKadmulInput* in, float* data_out, unsigned char* typ, int* delka,
                   std::uint64_t* cas_lost, std::uint64_t* cas_begin, std::uint64_t* cas_end,
                   std::uint64_t* lost_impulses);

// Reads the sample lines of one pulse record; the number stored (0 to 4095) or -1 on an error.
int NactiVlnuNewADC(tKadmulInput* f, float* vlna);
