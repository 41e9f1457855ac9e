#include "loadKadmul/byteSource.h"

#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "loadKadmul/messages.h"

namespace {

// Bytes of a regular file mapped at a time: both files' windows stay resident, nothing else of
// them does, whatever their size.
constexpr std::size_t kMapWindow = kKadmulMapWindow;

void ReportReadError(const tKadmulInput* in) {
    KadmulSay(stderr, "Chyba cteni souboru %s: %s\n", in->label, std::strerror(errno));
}

// A stop request for reads that have no stop descriptor (reading in step): a lock-free store,
// which a signal handler may make.
std::atomic<bool> blockingStop{false};
// Longest sleep of a wait that watches it.
constexpr int kStopSliceMs = 50;

// The guard of the mapped windows. A file that shrinks while it is read (a copy still being
// written, truncate, cp over it) takes the pages past its new end out of the mapping, and
// touching them raises SIGBUS. Reading from a mapped input runs under a guard on its thread
// (KadmulReadGuarded): when the fault lies in that input's window the handler jumps back to
// the guard, and the input ends there with a read error. Any other SIGBUS goes to the handler
// that was there before (or the default action).
struct sMapGuard {
    sigjmp_buf back;
    const tKadmulInput* in;
};

thread_local sMapGuard* activeGuard = nullptr;
struct sigaction previousBusAction;

void OnBusError(int sig, siginfo_t* info, void* context) {
    const sMapGuard* guard = activeGuard;
    if (guard != nullptr) {
        const auto* at = static_cast<const unsigned char*>(info->si_addr);
        const auto* window = static_cast<const unsigned char*>(guard->in->window);
        if (window != nullptr && at >= window && at < window + guard->in->windowLength) {
            siglongjmp(activeGuard->back, 1);
        }
    }
    if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 &&
        previousBusAction.sa_sigaction != nullptr) {
        previousBusAction.sa_sigaction(sig, info, context);
    } else if (previousBusAction.sa_handler != SIG_IGN && previousBusAction.sa_handler != SIG_DFL) {
        previousBusAction.sa_handler(sig);
    } else {
        // The fault comes again when the instruction is retried, then with the default action.
        signal(sig, SIG_DFL);
    }
}

void GuardMappedWindows() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    // Not deferred: the jump back leaves the handler without restoring the signal mask.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
}

void UnmapWindow(tKadmulInput* in) {
    if (in->window != nullptr && !in->borrowedWindow) {
        munmap(in->window, in->windowLength);
    }
    in->window = nullptr;
    in->windowLength = 0;
    in->borrowedWindow = false;
}

// Moves the unread bytes to the front of the block buffer.
void KeepRest(tKadmulInput* in) {
    const std::size_t rest = in->end - in->pos;
    if (in->data != in->storage || in->pos != 0) {
        std::memmove(in->storage, in->data + in->pos, rest);
    }
    in->data = in->storage;
    in->pos = 0;
    in->end = rest;
}

// Waits until the input has bytes or its stop descriptor becomes readable; false for a stop.
// Without a stop descriptor (reading in step) it wakes now and then to see whether a stop was
// requested (KadmulStopBlockingReads).
bool AwaitInput(tKadmulInput* in) {
    pollfd fds[2] = {{in->fd, POLLIN, 0}, {in->stopFd, POLLIN, 0}};
    const bool watchRequest = in->stopFd < 0;
    for (;;) {
        const int ready = poll(fds, 2, watchRequest ? kStopSliceMs : -1);
        if (ready > 0) {
            return (fds[1].revents & POLLIN) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return true;  // let read() report what is wrong
        }
        if (watchRequest && blockingStop.load()) {
            return false;
        }
    }
}

void ReadBlocks(tKadmulInput* in, std::size_t want) {
    KeepRest(in);
    while (!in->eof && in->end < in->capacity) {
        if (!AwaitInput(in)) {
            // A stop: what is left of a record that will not be completed is dropped.
            in->stopped = in->stopFd < 0;
            in->eof = true;
            if (in->stopped) {
                in->pos = in->end = 0;
            }
            break;
        }
        const ssize_t n = read(in->fd, in->storage + in->end, in->capacity - in->end);
        if (n > 0) {
            in->end += static_cast<std::size_t>(n);
            if (in->end - in->pos >= want) {
                break;
            }
        } else if (n == 0) {
            in->eof = true;
        } else if (errno != EINTR) {
            ReportReadError(in);
            in->eof = true;
        }
    }
}

// Maps the window that starts at the page holding the next unread byte. The window reaching
// the end of the file as last seen, the size is looked up again: the file may have grown, and
// otherwise the input ends there, as a read() returning 0 would end it.
void MapNextWindow(tKadmulInput* in, std::size_t want) {
    if (in->windowOffset + in->end >= in->fileSize) {
        struct stat st;
        if (fstat(in->fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= in->fileSize) {
            in->eof = true;
            return;
        }
        in->fileSize = static_cast<std::uint64_t>(st.st_size);
    }
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t next = in->windowOffset + in->pos;
    const std::uint64_t seen = in->windowOffset + in->end;
    const std::uint64_t base = next - next % page;
    const std::uint64_t left = in->fileSize - base;
    const std::size_t length = left < kMapWindow ? static_cast<std::size_t>(left) : kMapWindow;
    // The old window goes first, so that only one is resident; its unread bytes are kept in
    // case the new one cannot be mapped.
    KeepRest(in);
    UnmapWindow(in);
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, in->fd, static_cast<off_t>(base));
    if (window != MAP_FAILED) {
        // Pages missing from the page cache are read in as large folios rather than one page per
        // folio: mapping and unmapping the file, in this run and every later one while it stays
        // cached, then costs a fraction of what it costs page by page.
        madvise(window, length, MADV_HUGEPAGE);
        // Populated at once: one call sets up the whole window instead of a fault per few pages.
        // Where it is refused the pages are faulted in as they are read.
        madvise(window, length, MADV_POPULATE_READ);
    }
    if (window == MAP_FAILED && in->sharedFd) {
        ReportReadError(in);
        in->eof = true;
        return;
    }
    if (window == MAP_FAILED) {
        // Read on from where the mapped bytes end.
        in->mapped = false;
        if (lseek(in->fd, static_cast<off_t>(seen), SEEK_SET) < 0) {
            ReportReadError(in);
            in->eof = true;
            return;
        }
        ReadBlocks(in, want);
        return;
    }
    in->window = window;
    in->windowLength = length;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // seen by OnBusError from here on
    in->windowOffset = base;
    in->data = static_cast<const unsigned char*>(window);
    in->pos = static_cast<std::size_t>(next - base);
    in->end = length;
    // The window after this one is read from the disk while this one is scanned.
    if (!in->sharedFd) {
        posix_fadvise(in->fd, static_cast<off_t>(base + length), static_cast<off_t>(kMapWindow),
                      POSIX_FADV_WILLNEED);
    }
}

}  // namespace

void KadmulStopBlockingReads() {
    blockingStop.store(true);
}

namespace {

// Runs read(context) with a SIGBUS in the window of `in` (as it stands at the fault: a read may
// map another) sent back here: false then, *result left as it was. Guards nest.
bool ReadUnderGuard(const tKadmulInput* in, int (*read)(void*), void* context, int* result) {
    sMapGuard guard;
    guard.in = in;
    sMapGuard* const outer = activeGuard;
    if (sigsetjmp(guard.back, 0) != 0) {
        activeGuard = outer;
        return false;
    }
    activeGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *result = read(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    activeGuard = outer;
    return true;
}

}  // namespace

int KadmulReadGuarded(tKadmulInput* in, int onFault, int (*read)(void*), void* context) {
    if (!in->mapped) {
        return read(context);
    }
    int result = 0;
    if (!ReadUnderGuard(in, read, context, &result)) {
        KadmulSay(stderr, "Chyba cteni souboru %s: soubor se behem cteni zkratil\n", in->label);
        in->eof = true;
        in->data = in->storage;
        in->pos = in->end = 0;
        return onFault;
    }
    return result;
}

int KadmulReadMappingGuarded(const void* bytes, std::size_t length, int onFault, int (*read)(void*),
                             void* context) {
    // The handler sees the bytes as the window of an input of their own.
    tKadmulInput mapping;
    mapping.window = const_cast<void*>(bytes);
    mapping.windowLength = length;
    int result = 0;
    return ReadUnderGuard(&mapping, read, context, &result) ? result : onFault;
}

void KadmulRefill(tKadmulInput* in, std::size_t want) {
    if (in->eof || in->end - in->pos >= want) {
        return;
    }
    if (in->mapped) {
        MapNextWindow(in, want);
    } else {
        ReadBlocks(in, want);
    }
}

int KadmulOpenInput(tKadmulInput* in, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    in->fd = fd;
    in->data = in->storage;
    in->pos = 0;
    in->end = 0;
    in->eof = false;
    in->lastOut = nullptr;
    in->lastStored = 0;
    in->mapped = regular;
    in->fileSize = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    in->windowOffset = 0;
    in->stopped = false;
    if (regular) {
        GuardMappedWindows();
    }
    return 1;
}

void KadmulCloseInput(tKadmulInput* in) {
    // A stop request holds until the input is closed, also when it came before the opening.
    blockingStop.store(false);
    UnmapWindow(in);
    if (in->fd >= 0) {
        close(in->fd);
    }
    in->fd = -1;
    in->data = in->storage;
    in->pos = in->end = 0;
    in->eof = true;
    in->lastOut = nullptr;
    in->lastStored = 0;
    in->mapped = false;
    in->fileSize = 0;
    in->windowOffset = 0;
    in->stopped = false;
}

void KadmulAttachMemory(tKadmulInput* in, const char* label, const void* data, std::size_t size) {
    *in = tKadmulInput{};
    in->label = label;
    in->data = static_cast<const unsigned char*>(data);
    in->end = size;
}

bool KadmulInputEmpty(const tKadmulInput* in) {
    if (in->fd >= 0) {
        struct stat st;
        return fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    }
    return in->end == 0;
}

std::uint64_t KadmulMappedOffset(const tKadmulInput* in) {
    return in->windowOffset + in->pos;
}

void KadmulSeekMapped(tKadmulInput* in, std::uint64_t offset) {
    UnmapWindow(in);
    in->windowOffset = offset;
    in->data = in->storage;
    in->pos = 0;
    in->end = 0;
    in->eof = false;
}

void KadmulOpenSharedMapped(tKadmulInput* in, const tKadmulInput* of) {
    in->fd = of->fd;
    in->mapped = true;
    in->sharedFd = true;
    in->fileSize = of->fileSize;
    in->lastOut = nullptr;
    in->lastStored = 0;
    in->stopped = false;
    in->stopFd = -1;
    KadmulSeekMapped(in, KadmulMappedOffset(of));
}

void* KadmulMapWhole(const tKadmulInput* in) {
    if (!in->mapped || in->fileSize == 0) {
        return nullptr;
    }
    void* whole =
        mmap(nullptr, static_cast<std::size_t>(in->fileSize), PROT_READ, MAP_PRIVATE, in->fd, 0);
    if (whole == MAP_FAILED) {
        return nullptr;
    }
    madvise(whole, static_cast<std::size_t>(in->fileSize), MADV_HUGEPAGE);
    return whole;
}

void KadmulBorrowWindow(tKadmulInput* in, void* whole, std::uint64_t offset) {
    UnmapWindow(in);
    in->windowOffset = 0;
    in->data = static_cast<const unsigned char*>(whole);
    in->pos = static_cast<std::size_t>(offset);
    in->end = static_cast<std::size_t>(in->fileSize);
    in->eof = false;
    in->window = whole;
    in->windowLength = static_cast<std::size_t>(in->fileSize);
    in->borrowedWindow = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // seen by OnBusError from here on
}

void KadmulCloseSharedMapped(tKadmulInput* in) {
    UnmapWindow(in);
    in->fd = -1;
    in->eof = true;
}
