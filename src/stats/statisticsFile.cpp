#include "stats/statisticsFile.h"

namespace {

std::FILE* statisticsFile = nullptr;

}  // namespace

int OpenStatisticFile(const char* filePrefix) {
    char nazevSouboru[101];
    std::snprintf(nazevSouboru, sizeof nazevSouboru, "%.50s%.50s", filePrefix, "_statistics.txt");
    statisticsFile = std::fopen(nazevSouboru, "wb");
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
    const bool failed = std::ferror(statisticsFile) != 0;
    const int closed = std::fclose(statisticsFile);
    statisticsFile = nullptr;
    return failed || closed != 0 ? 0 : 1;
}
