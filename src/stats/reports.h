// Statistics reports, console pacing and the pulse limit.
//
// Counts the pulses read, decides on the acquisition clock (ns) when an interval report is
// due, assembles the interval and run-total sections from the blocks of every statistics
// owner, writes them into the statistics file and clears the interval halves afterwards.
// Interval boundaries are whole multiples of STATS_INTERVAL_MS on the acquisition clock; a
// report falls due with the first pulse strictly past the boundary and never contains it.
// Paints the progress screen on standard output at most once per wall-clock second, and tells
// the pipeline when the pulse limit has been passed.
//
// Per pulse the cost is one increment and one comparison (WriteAllStatsToString) and one
// time() call (PrintStatistics); sections are built only when a report is written, into two
// static 50000-byte texts, bounded by their end whatever the values. Nothing is allocated.
#pragma once

#include <cstdint>

#include "branchFusing/branchFusing.h"
#include "dynamZero/dynamZero.h"
#include "energy/energy.h"
#include "params/params.h"
#include "stats/timeStats.h"

// Counts one pulse read at casImpulzu_ns; when it lies past the current interval boundary,
// writes the interval report, clears the interval halves and moves to the next boundary.
void WriteAllStatsToString(std::uint64_t casImpulzu_ns, const ParamsStruct* params,
                           tStatDynamZero* DynamZeroStatCH1, tStatDynamZero* DynamZeroStatCH2,
                           tBranchFusingStat* branchFusingStats, tStatEnergy* energyStats,
                           tStatTime* timeStats);

// Pulses read so far: the calls of WriteAllStatsToString.
std::int64_t StatsPulsesRead();

// 1 when WriteAllStatsToString would write a report for a pulse read at casImpulzu_ns; every
// count that belongs to the earlier pulses must be in the records by then.
int StatsReportDue(std::uint64_t casImpulzu_ns);

// Rebuilds the interval section, headed from beginOfInterval_ns to the current boundary.
void WriteActualStatsToString(std::uint64_t beginOfInterval_ns,
                              const tStatDynamZero* DynamZeroStatCH1,
                              const tStatDynamZero* DynamZeroStatCH2,
                              const tBranchFusingStat* branchFusingStats,
                              const tStatEnergy* energyStats, const tStatTime* timeStats);

// Rebuilds the run-total section.
void WriteTotalStatsToString(const tStatDynamZero* DynamZeroStatCH1,
                             const tStatDynamZero* DynamZeroStatCH2,
                             const tBranchFusingStat* branchFusingStats,
                             const tStatEnergy* energyStats, const tStatTime* timeStats);

// The final report: rebuilds the run-total section, paints the screen and writes the last
// interval section and the totals into the statistics file.
void PrintTotalStats(const ParamsStruct* params, const tStatDynamZero* DynamZeroStatCH1,
                     const tStatDynamZero* DynamZeroStatCH2,
                     const tBranchFusingStat* branchFusingStats, const tStatEnergy* energyStats,
                     const tStatTime* timeStats);

// Paints the screen when the wall-clock second differs from that of the last painting.
void PrintStatistics(const ParamsStruct* params);

// Paints the progress screen: parameter listing, the sections of the last report, the pulse
// count, the pulses read since the previous screen and the spinner.
void PrintS(const ParamsStruct* params);

// 1 when more pulses have been read than POCET_IMPULSU (a limit of 0 or less never stops).
int ZastavZpracovani(const ParamsStruct* params);
