/*
 * Keeps the pulse count, the next interval boundary and two text buffers as shared static state,
 * and turns the statistics records into report text from it. Each pulse is counted and compared
 * with the boundary; one past it rebuilds both buffers, sends them to the statistics file, clears
 * the interval halves and moves the boundary. The screen painter only reprints those buffers, so
 * between reports it shows the sections of the last one beside a live pulse count. The state is
 * held without locking, so calls must not overlap between threads.
 */
#include "stats/reports.h"

#include <cstdio>
#include <ctime>

#include "format/format.h"
#include "stats/statisticsFile.h"

namespace {

constexpr std::size_t kStatsTextSize = 50000;

constexpr char kRule[] =
    "--------------------------------------------------------------------------------\n";
// sizeof counts the terminating NUL too: 80 + 1 + 1 = 82.
static_assert(sizeof kRule == 80 + 2, "80 dashes, a line feed and the NUL");

std::int64_t pocitadlo_impulsu = 0;
// The count at the last painted screen; PrintS subtracts it and then moves it up.
std::int64_t pocitadlo_impulsu_prev = 0;
int stav = 0;
std::time_t previousTime = 0;
std::uint64_t timeOfNextStats_ns = 0;
char statsTextActual[kStatsTextSize] = "";
char statsTextTotal[kStatsTextSize] = "";

double NsToSec(std::uint64_t ns) {
    return static_cast<double>(ns) / 1000000000.0;
}

// Writes a report block; a missing statistics file (nothing opened it) loses the text only.
void WriteToStatisticFile() {
    std::FILE* file = GetStatisticFile();
    if (file != nullptr) {
        std::fprintf(file, "%s%s\n\n\n\n\n\n", statsTextActual, statsTextTotal);
    }
}

}  // namespace

std::int64_t StatsPulsesRead() {
    return pocitadlo_impulsu;
}

int StatsReportDue(std::uint64_t casImpulzu_ns) {
    return casImpulzu_ns > timeOfNextStats_ns ? 1 : 0;
}

void WriteAllStatsToString(std::uint64_t casImpulzu_ns, const ParamsStruct* params,
                           tStatDynamZero* DynamZeroStatCH1, tStatDynamZero* DynamZeroStatCH2,
                           tBranchFusingStat* branchFusingStats, tStatEnergy* energyStats,
                           tStatTime* timeStats) {
    // Counted before the early return, so pulses that close no report still reach the screen and
    // the pulse limit.
    ++pocitadlo_impulsu;
    if (StatsReportDue(casImpulzu_ns) == 0) {
        return;
    }
    // Widened to 64 bits before multiplying: 5000 ms gives 5000000000 ns, more than 32 bits hold.
    const std::uint64_t statsInterval_ns =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(params->STATS_INTERVAL_MS) * 1000000);
    // The first boundary is 0, so the first interval would begin below zero and wrap to about
    // 1.8e10 s; it is shown as beginning at 0.
    const std::uint64_t beginOfInterval_ns =
        timeOfNextStats_ns >= statsInterval_ns ? timeOfNextStats_ns - statsInterval_ns : 0;

    // The boundary must still be the old one here, since the heading takes its end time from
    // timeOfNextStats_ns.
    WriteActualStatsToString(beginOfInterval_ns, DynamZeroStatCH1, DynamZeroStatCH2,
                             branchFusingStats, energyStats, timeStats);
    WriteTotalStatsToString(DynamZeroStatCH1, DynamZeroStatCH2, branchFusingStats, energyStats,
                            timeStats);
    WriteToStatisticFile();

    // Clearing has to wait until the texts are built, because they are formatted straight from
    // these records.
    DynamZeroClearStatistics(DynamZeroStatCH1, 1);
    DynamZeroClearStatistics(DynamZeroStatCH2, 1);
    BranchFusingClearStatistics(branchFusingStats, 1, 0.0f);
    EnergyClearStatistics(energyStats, 1);
    TimeClearStatistics(timeStats, 1);

    if (statsInterval_ns == 0) {
        // A zero interval cannot divide the clock; every later pulse then closes an interval.
        timeOfNextStats_ns = casImpulzu_ns;
        return;
    }
    // The integer division drops the part of the interval already run, so the result lies strictly
    // past the pulse. With a 1 s interval, a pulse at 7.2 s gives (7 + 1) * 1 s = 8 s, and one at
    // exactly 7 s also gives 8 s. Intervals without pulses are skipped rather than reported empty.
    timeOfNextStats_ns = (casImpulzu_ns / statsInterval_ns + 1) * statsInterval_ns;
}

void WriteActualStatsToString(std::uint64_t beginOfInterval_ns,
                              const tStatDynamZero* DynamZeroStatCH1,
                              const tStatDynamZero* DynamZeroStatCH2,
                              const tBranchFusingStat* branchFusingStats,
                              const tStatEnergy* energyStats, const tStatTime* timeStats) {
    char* s = statsTextActual;
    int n = 0;
    auto at = [&]() { return s + n; };
    // The subtraction is unsigned, so n must never pass kStatsTextSize or the room would wrap to a
    // huge value. Each printer must therefore return the characters it stored, not those it wanted
    // to store.
    auto rest = [&]() { return kStatsTextSize - static_cast<std::size_t>(n); };

    n += AppendF(at(), rest(), "\n\n");
    n += AppendF(at(), rest(), "%s", kRule);
    n += AppendF(at(), rest(), "AKTUALNI STATISTIKA    %1.3fs -> %1.3fs\n",
                 NsToSec(beginOfInterval_ns), NsToSec(timeOfNextStats_ns));
    n += AppendF(at(), rest(), "\n");
    n += TimePrintStatistics(at(), rest(), &timeStats->actual);
    n += AppendF(at(), rest(), "\n");
    n += DynamZeroPrintStatistics(at(), rest(), 1, DynamZeroStatCH1->histogramActual, "CH1");
    n += DynamZeroPrintStatistics(at(), rest(), 0, DynamZeroStatCH2->histogramActual, "CH2");
    n += AppendF(at(), rest(), "\n");
    n += BranchFusingPrintStatistics(at(), rest(), 1, &branchFusingStats->actualRAW, "RAW data");
    n += BranchFusingPrintStatistics(at(), rest(), 0, &branchFusingStats->actualIIR, "after IIR");
    n += AppendF(at(), rest(), "\n");
    n += EnergyPrintStatistics(at(), rest(), 1, &energyStats->actual);
    n += AppendF(at(), rest(), "%s", kRule);
}

void WriteTotalStatsToString(const tStatDynamZero* DynamZeroStatCH1,
                             const tStatDynamZero* DynamZeroStatCH2,
                             const tBranchFusingStat* branchFusingStats,
                             const tStatEnergy* energyStats, const tStatTime* timeStats) {
    // A buffer separate from the interval text, so the final report can rebuild the totals and
    // leave the last interval section as it stands.
    char* s = statsTextTotal;
    int n = 0;
    auto at = [&]() { return s + n; };
    auto rest = [&]() { return kStatsTextSize - static_cast<std::size_t>(n); };

    n += AppendF(at(), rest(), "\n\n");
    n += AppendF(at(), rest(), "%s", kRule);
    n += AppendF(at(), rest(), "CELKOVA STATISTIKA ");
    n += TimePrintStatistics(at(), rest(), &timeStats->total);
    n += AppendF(at(), rest(), "\n");
    n += DynamZeroPrintStatistics(at(), rest(), 1, DynamZeroStatCH1->histogramTotal, "CH1");
    n += DynamZeroPrintStatistics(at(), rest(), 0, DynamZeroStatCH2->histogramTotal, "CH2");
    n += AppendF(at(), rest(), "\n");
    n += BranchFusingPrintStatistics(at(), rest(), 1, &branchFusingStats->totalRAW, "RAW data");
    n += BranchFusingPrintStatistics(at(), rest(), 0, &branchFusingStats->totalIIR, "after IIR");
    n += AppendF(at(), rest(), "\n");
    n += EnergyPrintStatistics(at(), rest(), 1, &energyStats->total);
    n += AppendF(at(), rest(), "\n");
    n += BranchFusingPrintStatisticsMultConst(at(), rest(), branchFusingStats);
    n += AppendF(at(), rest(), "%s", kRule);
}

void PrintTotalStats(const ParamsStruct* params, const tStatDynamZero* DynamZeroStatCH1,
                     const tStatDynamZero* DynamZeroStatCH2,
                     const tBranchFusingStat* branchFusingStats, const tStatEnergy* energyStats,
                     const tStatTime* timeStats) {
    // The interval section is not rebuilt, so pulses stored since the last report show up only in
    // the totals. The rebuild comes first because both the screen and the file read this buffer.
    WriteTotalStatsToString(DynamZeroStatCH1, DynamZeroStatCH2, branchFusingStats, energyStats,
                            timeStats);
    PrintS(params);
    WriteToStatisticFile();
}

void PrintStatistics(const ParamsStruct* params) {
    // Tests for a different second, not a later one, so painting goes on if the wall clock is set
    // back.
    if (std::time(nullptr) != previousTime) {
        PrintS(params);
        // Read anew: painting may have crossed into the next second.
        previousTime = std::time(nullptr);
    }
}

void PrintS(const ParamsStruct* params) {
    std::printf("\n\n\n\n\n\n\n\n\n\n");
    PrintValues(params, 0, stdout);
    std::printf("%s%s", statsTextActual, statsTextTotal);
    std::printf("\n\n");
    std::printf("%s", kRule);
    std::printf("UDP / HDD STATISTIKA\n\n");
    std::printf("Zpracovano impulsu    %11lld    |    Rychlost (s-1)  %7lld    |    %s     \r\n",
                static_cast<long long>(pocitadlo_impulsu),
                static_cast<long long>(pocitadlo_impulsu - pocitadlo_impulsu_prev),
                stav == 0 ? "/" : "\\");
    std::printf("%s", kRule);
    // Pushes the whole screen out now, even when standard output is a pipe or file and so fully
    // buffered.
    std::fflush(stdout);
    pocitadlo_impulsu_prev = pocitadlo_impulsu;
    stav = stav == 0 ? 1 : 0;
}

int ZastavZpracovani(const ParamsStruct* params) {
    if (params->POCET_IMPULSU <= 0) {
        return 0;
    }
    // Strictly greater: with a limit of 1000 the answer turns to 1 when pulse 1001 has been
    // counted, so the first 1000 can all be processed.
    return pocitadlo_impulsu > static_cast<std::int64_t>(params->POCET_IMPULSU) ? 1 : 0;
}
