/*
 * Prepares the process for a run and checks two settings that come from outside. Signal
 * dispositions and descriptors are process-wide, so what is set here holds for all threads. The
 * two checks print their own message when they refuse, which leaves the caller only the returned
 * value to test.
 */
#include "pipeline/processGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void ReserveStandardDescriptors() {
    // Ascending order matters: with 0 and 2 closed, 0 is filled first, so the open for 2 gets 2
    // and not 0.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // The lowest free descriptor is this one.
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
}

}  // namespace

void GuardProcess() {
    ReserveStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void InstallStopSignals(void (*stop)(int), bool restart) {
    struct sigaction action {};
    action.sa_handler = stop;
    action.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // The full mask keeps one stop signal from interrupting the handler while it runs for
        // another.
        sigaddset(&action.sa_mask, sig);
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
}

int OutputNameFits(const char* prefix, const char* suffix) {
    const std::string name = std::string(prefix) + suffix;
    // PATH_MAX counts the terminating null, hence the 1 taken off.
    if (name.size() > PATH_MAX - 1) {
        std::fprintf(stderr, "\nOutput name too long: %s (a path takes at most %d bytes)\n",
                     name.c_str(), PATH_MAX - 1);
        return 0;
    }
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    // For "out/a.txt" the slash is at 3, so folder is "out/" and last is 9 - 4 = 5.
    const std::size_t last = name.size() - (slash == std::string::npos ? 0 : slash + 1);
    long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) {
        limit = NAME_MAX;  // a folder that does not exist fails later, when the file is opened
    }
    if (last > static_cast<std::size_t>(limit)) {
        std::fprintf(stderr, "\nOutput name too long: %s (a file name takes at most %ld bytes)\n",
                     name.c_str(), limit);
        return 0;
    }
    return 1;
}

int InputErrorStatus() {
    const char* text = std::getenv("ORVELIS_INPUT_ERROR_STATUS");
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char* end = nullptr;
    const long status = std::strtol(text, &end, 10);
    // strtol accepts leading blanks and a sign, so the first character is tested to refuse " 5"
    // and "+5". A trailing character, as in "5x", leaves end before the null. An overflowing
    // number comes back as LONG_MAX and fails the range.
    if (*text < '0' || *text > '9' || *end != '\0' || status < 2 || status > 125) {
        std::fprintf(stderr,
                     "\nORVELIS_INPUT_ERROR_STATUS must be an exit status from 2 to 125: %s\n",
                     text);
        return -1;
    }
    return static_cast<int>(status);
}
