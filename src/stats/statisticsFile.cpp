/*
 * Holds one process-wide stream that opening sets, the getter lends out and closing resets to
 * null, so a pointer fetched earlier must not be used after closing.
 */
#include "stats/statisticsFile.h"

#include <climits>
#include <cstddef>

namespace {

std::FILE* statisticsFile = nullptr;

}  // namespace

int OpenStatisticFile(const char* filePrefix) {
    char nazevSouboru[PATH_MAX];
    const int length =
        std::snprintf(nazevSouboru, sizeof nazevSouboru, "%s%s", filePrefix, "_statistics.txt");
    // snprintf returns the untruncated length, so a name that would be cut short is refused, not
    // opened.
    statisticsFile = length >= 0 && static_cast<std::size_t>(length) < sizeof nazevSouboru
                         ? std::fopen(nazevSouboru, "wb")
                         : nullptr;
    if (statisticsFile == nullptr) {
        std::fprintf(stderr, "\nCan't open statistic file!\n");
        return 0;
    }
    return 1;
}

std::FILE* GetStatisticFile() {
    return statisticsFile;
}

int CloseStatisticFile() {
    if (statisticsFile == nullptr) {
        return 1;
    }
    // The error flag must be read before fclose ends the stream; fclose itself reports a failed
    // last flush.
    const bool failed = std::ferror(statisticsFile) != 0;
    const int closed = std::fclose(statisticsFile);
    statisticsFile = nullptr;
    return failed || closed != 0 ? 0 : 1;
}
