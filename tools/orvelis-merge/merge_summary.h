// The key totals of many runs, read from the final report of each run's statistics file and
// put side by side, with their sums, as a text table and as CSV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class eGainMode { kFixed, kCalibrated, kCalibrating };

struct sRunTotals {
    std::string run;           // the file name without directory and "_statistics.txt"
    double timeWithLoss_s;     // acquisition time covered by the processed pulses
    std::uint64_t pulses;      // processed pulses ("Celkem pulzu")
    std::uint64_t stored;      // pulses counted into the matrices ("Ulozene pulzy do CSV")
    std::uint64_t incomplete;  // pulses cut by a data loss
    std::uint64_t superposed;  // pulses found piled up
    std::uint64_t losses;      // reported data losses, all three duration classes
    std::uint64_t lostPulses;  // pulses lost in them
    std::uint64_t saturatedIntegrals;
    std::uint64_t shortAtBegin;  // pulses too short for the integration window, at the start
    std::uint64_t shortAtEnd;    // ... at the end
    eGainMode gainMode;
    double gainRatio;         // the fixed ratio, or the first calibrated one; 0 while calibrating
    double trackedGainMean;   // mean of the tracked ratio over the run, 0 when not tracked
    std::uint64_t discarded;  // pulses discarded while the first ratio was being gathered
};
using tRunTotals = sRunTotals;

// Reads the last final report of a statistics file. On failure error receives
// "<path>:<line>: <what is missing>" (or "<path>: <reason>") and the result is false.
bool SummaryReadRun(const std::string& path, tRunTotals* out, std::string* error);

// Same, from the text of a statistics file; name is used in messages and for the run name.
bool SummaryParseRun(const std::string& text, const std::string& name, tRunTotals* out,
                     std::string* error);

// The table: one row per run, in the order given, then a row of sums (gain columns empty).
std::string SummaryText(const std::vector<tRunTotals>& runs);
std::string SummaryCsv(const std::vector<tRunTotals>& runs);
