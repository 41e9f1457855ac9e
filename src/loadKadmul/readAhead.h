// Reading ahead: each input's records are read in order into a ring of record buffers, by a
// reader thread of its own or by one thread for both, while the pulses are processed. The
// pairing takes them in the order reading in step reads them, prints the messages a record
// kept, and gives a record back once it is done with it: loss records at once, pulse records
// when the caller gives the pair back. A record's buffer is cleared past its samples like the
// buffer of reading in step. The readers only read: they know nothing of what happens to a
// pulse afterwards; what conditioning they do is asked for when they start.
//
// Every wait (a reader for a free buffer or for its go-ahead, the pairing for a record) sleeps
// in slices of at most 50 ms, so that a stop request is seen within that time.
#pragma once

#include <cstdint>

#include "loadKadmul/byteSource.h"
#include "loadKadmul/pulseRecord.h"

// Records of one input in flight at most: enough that the pairing can go on for a while after
// a full ring put the reader to sleep, however late the reader wakes again (a ring of 256 cost
// no less CPU time and made the runs with pile-up detection slower).
constexpr std::uint32_t kKadmulAheadRecords = 1024;

// Maps the two rings (about 18 MiB each) unless they are there: 1 when they are, 0 after
// "\nNot enough memory for the read-ahead ring of the ... file (<bytes> bytes)\n" on standard
// error. KadmulStartReadAhead maps them itself.
int KadmulAllocateReadAhead();

// Starts reading high and low ahead: threads 1 reads both inputs in one thread, 2 (or more) in
// a thread each (SIGINT stays with the calling thread), and each pulse record is conditioned
// as asked right after it is read. 1 when reading ahead; 0 for threads 0 or when no thread
// could be started (nothing has been read then).
int KadmulStartReadAhead(tKadmulInput* high, tKadmulInput* low, int threads,
                         tPulseConditioning conditioning = {});
bool KadmulReadingAhead();

// The next pulse pair into *pulse, its samples in the rings until given back: like reading in
// step, with the same messages at the same points. 0 at the end of input, on an error or after
// a stop request.
int KadmulTakeAheadPair(tPulseRecord* pulse);

// Gives a pair's buffers back to the readers; pairs may be given back in any order, by the thread
// that takes them.
void KadmulGiveBackPair(const tPulseHold* hold);

// Any thread or a signal handler: the waits of the pairing give up within a slice.
void KadmulRequestAheadStop();

// Stops the reader threads (wherever they wait) and detaches them from the inputs.
void KadmulStopReadAhead();
