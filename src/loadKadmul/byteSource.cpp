#include "loadKadmul/byteSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

void UnmapWindow(tKadmulInput* in) {
    if (in->window != nullptr) {
        munmap(in->window, in->windowLength);
    }
    in->window = nullptr;
    in->windowLength = 0;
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
bool AwaitInput(tKadmulInput* in) {
    pollfd fds[2] = {{in->fd, POLLIN, 0}, {in->stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) >= 0) {
            return (fds[1].revents & POLLIN) == 0;
        }
        if (errno != EINTR) {
            return true;  // let read() report what is wrong
        }
    }
}

void ReadBlocks(tKadmulInput* in, std::size_t want) {
    KeepRest(in);
    while (!in->eof && in->end < in->capacity) {
        if (in->stopFd >= 0 && !AwaitInput(in)) {
            in->eof = true;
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
    // Populated at once: one call sets up the whole window instead of a fault per few pages.
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in->fd,
                        static_cast<off_t>(base));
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
    in->windowOffset = base;
    in->data = static_cast<const unsigned char*>(window);
    in->pos = static_cast<std::size_t>(next - base);
    in->end = length;
    // The window after this one is read from the disk while this one is scanned.
    posix_fadvise(in->fd, static_cast<off_t>(base + length), static_cast<off_t>(kMapWindow),
                  POSIX_FADV_WILLNEED);
}

// Makes at least `want` bytes available ahead of pos unless the input ends sooner.

}  // namespace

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
    return 1;
}

void KadmulCloseInput(tKadmulInput* in) {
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
}

// Sample lines, fast path. A window of 256 bytes that starts at a line start is scanned in one
// pass into one bit per line feed, one bit per byte that is neither an upper-case hex digit nor
// a line feed, and per byte the value of the last two digits up to it. The lines of 1 to 4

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
