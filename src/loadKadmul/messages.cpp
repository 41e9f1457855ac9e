/*
 * Sends a thread's messages straight to their stream or into a sink buffer, from which they are
 * later replayed in order. Sink and quiet switch are per thread, so one thread can capture while
 * another prints; the two flags are shared by all threads and, once set, stay set. A captured
 * message or note raises its flag only when KadmulPrintMessages replays it.
 */
#include "loadKadmul/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

thread_local sKadmulMessages* messageSink = nullptr;
thread_local bool quiet = false;
std::atomic<bool> printed{false};
std::atomic<bool> unevenEnd{false};

constexpr char kUnevenEnd = '\3';

}  // namespace

void KadmulCaptureMessages(sKadmulMessages* sink) {
    messageSink = sink;
}

void KadmulQuietMessages(bool on) {
    quiet = on;
}

void KadmulSay(std::FILE* stream, const char* format, ...) {
    if (quiet) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    sKadmulMessages* sink = messageSink;
    if (sink == nullptr) {
        printed.store(true, std::memory_order_relaxed);
        std::vfprintf(stream, format, args);
    } else if (sink->used + 2 < sizeof sink->text) {
        char* at = sink->text + sink->used;
        at[0] = stream == stderr ? '\2' : '\1';
        // With used at 1021, room is 2: one character and its NUL, which fills the text exactly to
        // 1024.
        const std::size_t room = sizeof sink->text - sink->used - 1;
        const int n = std::vsnprintf(at + 1, room, format, args);
        std::size_t kept = 0;
        if (n > 0) {
            kept = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
        }
        // Counts the stream byte and the NUL too: "ab" adds 4.
        sink->used += kept + 2;
    }
    va_end(args);
}

void KadmulNoteUnevenEnd() {
    sKadmulMessages* sink = messageSink;
    if (quiet) {
        return;
    }
    if (sink == nullptr) {
        unevenEnd.store(true, std::memory_order_relaxed);
    } else if (sink->used + 2 < sizeof sink->text) {
        sink->text[sink->used] = kUnevenEnd;
        // The empty text lets the replay step over this note by 2.
        sink->text[sink->used + 1] = '\0';
        sink->used += 2;
    }
}

bool KadmulUnevenEndNoted() {
    return unevenEnd.load(std::memory_order_relaxed);
}

// Prints the kept messages in their order and forgets them.
void KadmulPrintMessages(sKadmulMessages* messages) {
    std::size_t i = 0;
    while (i < messages->used && !quiet) {
        const char* text = messages->text + i + 1;
        if (messages->text[i] == kUnevenEnd) {
            unevenEnd.store(true, std::memory_order_relaxed);
        } else {
            printed.store(true, std::memory_order_relaxed);
            std::fputs(text, messages->text[i] == '\2' ? stderr : stdout);
        }
        i += std::strlen(text) + 2;
    }
    // Also reached when quiet skips the loop, so the kept entries are dropped unprinted.
    messages->used = 0;
}

bool KadmulMessagePrinted() {
    return printed.load(std::memory_order_relaxed);
}
