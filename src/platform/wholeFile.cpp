#include "platform/wholeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTempStart[] = ".orvelis-";
constexpr char kTempEnd[] = ".tmp";

// This host's name as it appears in temporary names: letters, digits and '-', at most 32.
const char* HostTag() {
    static char tag[33] = "";
    if (tag[0] == '\0') {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
            std::strcpy(host, "host");
        }
        int n = 0;
        for (const char* c = host; *c != '\0' && n < 32; ++c) {
            const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                               (*c >= '0' && *c <= '9') || *c == '-';
            tag[n++] = plain ? *c : '_';
        }
        tag[n] = '\0';
    }
    return tag;
}

// Length of the folder part of path, with its slash ("" for a bare name).
int FolderLength(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
}

// The file a symbolic link whose target does not exist would create when opened: its links
// followed (a relative target from the folder of the link). False (errno set) for a loop or a
// name too long.
bool DanglingTarget(const char* name, char* path) {
    char link[PATH_MAX];
    if (std::snprintf(path, PATH_MAX, "%s", name) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        const ssize_t n = readlink(path, link, sizeof link - 1);
        if (n < 0) {
            return false;
        }
        link[n] = '\0';
        const int folder = link[0] == '/' ? 0 : FolderLength(path);
        char next[PATH_MAX];
        if (std::snprintf(next, sizeof next, "%.*s%s", folder, path, link) >=
            static_cast<int>(sizeof next)) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(path, next, sizeof next);
    }
    errno = ELOOP;
    return false;
}

std::FILE* OpenInPlace(const char* name, tWholeFile* t) {
    t->temp[0] = '\0';
    std::snprintf(t->path, sizeof t->path, "%s", name);
    t->file = std::fopen(name, "wb");
    return t->file;
}

// The pid of a temporary name of this host (digits "-" digits ".tmp" after the host's tag),
// or 0 when the name is none.
long TempOwner(const char* file) {
    const std::size_t start = sizeof kTempStart - 1;
    const char* host = HostTag();
    const std::size_t hostLength = std::strlen(host);
    if (std::strncmp(file, kTempStart, start) != 0 ||
        std::strncmp(file + start, host, hostLength) != 0 || file[start + hostLength] != '-') {
        return 0;
    }
    const char* p = file + start + hostLength + 1;
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || pid <= 0 || *p < '0' || *p > '9') {
        return 0;
    }
    p = end + 1;
    if (*p < '0' || *p > '9') {
        return 0;
    }
    std::strtoul(p, &end, 10);
    return std::strcmp(end, kTempEnd) == 0 ? pid : 0;
}

}  // namespace

std::FILE* WholeFileOpen(const char* name, tWholeFile* t) {
    t->file = nullptr;
    t->temp[0] = '\0';
    struct stat st;
    const bool exists = stat(name, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        return OpenInPlace(name, t);
    }
    struct stat link;
    const bool isLink = lstat(name, &link) == 0 && S_ISLNK(link.st_mode);
    if (isLink && exists) {
        if (realpath(name, t->path) == nullptr) {
            return nullptr;
        }
    } else if (isLink) {
        if (!DanglingTarget(name, t->path)) {
            return nullptr;
        }
    } else if (std::snprintf(t->path, sizeof t->path, "%s", name) >=
               static_cast<int>(sizeof t->path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const int folder = FolderLength(t->path);
    static unsigned attempt = 0;
    int fd = -1;
    errno = ENAMETOOLONG;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        const int length =
            std::snprintf(t->temp, sizeof t->temp, "%.*s%s%s-%ld-%u%s", folder, t->path, kTempStart,
                          HostTag(), static_cast<long>(getpid()), attempt++, kTempEnd);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof t->temp) {
            errno = ENAMETOOLONG;
            break;
        }
        fd = open(t->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        // Writing in place instead would destroy the old file should the run end early.
        t->temp[0] = '\0';
        return nullptr;
    }
    if (exists) {
        fchmod(fd, st.st_mode & 07777);
    }
    t->file = fdopen(fd, "wb");
    if (t->file == nullptr) {
        const int err = errno;
        close(fd);
        unlink(t->temp);
        t->temp[0] = '\0';
        errno = err;
    }
    return t->file;
}

bool WholeFileClose(tWholeFile* t, bool writeFailed) {
    bool failed = writeFailed || std::fflush(t->file) != 0 || std::ferror(t->file) != 0;
    // The bytes reach the disk before the name points to them.
    if (!failed && t->temp[0] != '\0' && fsync(fileno(t->file)) != 0) {
        failed = true;
    }
    if (std::fclose(t->file) != 0) {
        failed = true;
    }
    t->file = nullptr;
    if (failed && t->temp[0] != '\0') {
        const int err = errno;
        unlink(t->temp);
        t->temp[0] = '\0';
        errno = err;
    }
    return !failed;
}

bool WholeFileCommit(tWholeFile* t) {
    if (t->temp[0] == '\0') {
        return true;
    }
    const bool renamed = rename(t->temp, t->path) == 0;
    if (!renamed) {
        const int err = errno;
        unlink(t->temp);
        errno = err;
    }
    t->temp[0] = '\0';
    return renamed;
}

void WholeFileAbandon(tWholeFile* t) {
    if (t->temp[0] != '\0') {
        unlink(t->temp);
        t->temp[0] = '\0';
    }
}

bool WholeFileFinish(tWholeFile* t, bool writeFailed) {
    return WholeFileClose(t, writeFailed) && WholeFileCommit(t);
}

void WholeFileRemoveLeftovers(const char* name) {
    char folder[PATH_MAX];
    const int length = FolderLength(name);
    std::snprintf(folder, sizeof folder, "%.*s", length, name);
    DIR* dir = opendir(length == 0 ? "." : folder);
    if (dir == nullptr) {
        return;
    }
    while (const dirent* e = readdir(dir)) {
        const long pid = TempOwner(e->d_name);
        // Only a process that is gone for certain; one that exists (or that we may not signal)
        // may still be writing.
        if (pid > 0 && pid != static_cast<long>(getpid()) &&
            kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            char path[PATH_MAX];
            if (std::snprintf(path, sizeof path, "%s%s", folder, e->d_name) <
                static_cast<int>(sizeof path)) {
                struct stat st;
                if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
                    unlink(path);
                }
            }
        }
    }
    closedir(dir);
}
