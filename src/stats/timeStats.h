// Time and loss statistics of the acquisition: the span of acquisition time covered by the
// stored pulses, the pulse counts (all, incomplete, superposed) and the data losses reported
// between pulses, sorted by duration into three classes, with the rates derived from them.
//
// Units: times arrive as unsigned 64-bit nanoseconds and are kept in seconds (double), the
// nanosecond value converted to double with its full unsigned magnitude and divided by 1e9.
// Every record has an interval half (`actual`) and a run half (`total`); every stored pulse
// goes to both. The module also remembers the time of the first pulse received with a
// non-zero time stamp; it is set once and never reset.
#pragma once

#include <cstddef>
#include <cstdint>

// One loss class. While empty: minimum +inf, maximum -inf, sums and counts 0.
struct sStatTimeLossItem {
    double minimum_sec;
    double maximum_sec;
    double sum_sec;
    double sumPow2_sec;
    std::uint64_t numLoss;
    std::uint64_t numLossImpulses;
};
using tStatTimeLossItem = sStatTimeLossItem;

// One half. timeFirstImpulse_sec 0.0 means no pulse has been stored since the last clear.
struct sStatTimeItem {
    tStatTimeLossItem shortLoss;   // shorter than 30 us
    tStatTimeLossItem mediumLoss;  // 30 us up to, not including, 1 ms
    tStatTimeLossItem longLoss;    // 1 ms and longer
    double timeFirstImpulse_sec;
    double timeLastImpulse_sec;
    std::uint64_t numberAllImpulses;
    std::uint64_t numberSuperposedImpulses;
    std::uint64_t numberNotCompletedImpulses;
};
using tStatTimeItem = sStatTimeItem;

struct sStatTime {
    tStatTimeItem actual;  // since the last interval report
    tStatTimeItem total;   // since the start of the run
};
using tStatTime = sStatTime;

// Clears stats->actual, and stats->total too when onlyActual is 0.
void TimeClearStatistics(tStatTime* stats, int onlyActual);

// Remembers the time of the first received pulse; times of 0 ns and every later call leave it.
void SetTimeOfFirstReceivedPulse(std::uint64_t time);

// The first received pulse time in seconds, 0.0 while none has been received.
double GetTimeOfFirstReceivedPulse();

// Stores one processed pulse into stats->actual and then stats->total. A loss is recorded only
// when vypadek_pulzy is positive; vypadek_ns chooses its class.
void TimeStatsOfSavedImpulses(tStatTime* stats, std::uint64_t casImpulzu_ns, int pulzKompletni,
                              std::uint64_t vypadek_ns, int vypadek_pulzy, int superpozice);

// Formats the time block of one half at s: span, rates, counts and the loss table. Never writes
// more than room bytes (NUL included); returns the characters stored, the NUL not counted.
int TimePrintStatistics(char* s, std::size_t room, const tStatTimeItem* statItem);
