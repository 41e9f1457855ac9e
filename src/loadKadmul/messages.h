// Messages of the reader, kept with a record that a reader thread reads ahead.
//
// A record read ahead keeps the messages its reading printed and the pairing prints them when it
// takes the record, so that they appear where reading in step would have printed them. Each
// message is one byte naming its stream (1 standard output, 2 standard error), then its text and
// a NUL; what does not fit into the record's text is dropped. An uneven end of the pair is kept
// the same way (stream byte 3, no text), so that it counts only once its record is taken.
#pragma once

#include <cstddef>
#include <cstdio>

struct sKadmulMessages {
    std::size_t used = 0;  // first, on the cache line of the record that holds the messages
    char text[1024];       // no initializer: kept in the read-ahead rings, mapped as zeros
};
using tKadmulMessages = sKadmulMessages;

// Where the calling thread's reader messages go from now on: nullptr prints them at once.
void KadmulCaptureMessages(tKadmulMessages* sink);

// Prints a reader message on `stream` (stdout or stderr), or keeps it in the thread's sink.
__attribute__((format(printf, 2, 3))) void KadmulSay(std::FILE* stream, const char* format, ...);

// Prints the kept messages in their order and forgets them.
void KadmulPrintMessages(tKadmulMessages* messages);

// One input of the pair ended where the other still yields a record: noted like a message
// (kept in the thread's sink, or noted at once), printed as nothing.
void KadmulNoteUnevenEnd();

// True once an uneven end has been noted outside a sink, or taken out of one.
bool KadmulUnevenEndNoted();

// While on, the calling thread's messages and notes are dropped (a look past the end of the
// input that must leave no trace); also those of records whose kept messages are printed.
void KadmulQuietMessages(bool on);

// True once a reader message has been printed: every one of them tells of a format or read
// error that ends the input (a message kept with a record that is never taken does not count).
bool KadmulMessagePrinted();
