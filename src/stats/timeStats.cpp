/*
 * Accumulates time, count and loss figures pulse by pulse and formats them as a text block. Each
 * stored pulse enters both halves of the caller's record, where its loss, if there is one, goes to
 * one of three duration classes. Only running sums and extremes are kept, not the samples, so
 * printing derives means, deviations and rates on demand and leaves the record unchanged. The time
 * of the first received pulse is kept apart in a file-level variable, which clearing a record
 * doesn't touch.
 */
#include "stats/timeStats.h"

#include <cmath>
#include <limits>

#include "format/format.h"

namespace {

constexpr std::uint64_t kShortLossLimit_ns = 30000;     // 30 us
constexpr std::uint64_t kMediumLossLimit_ns = 1000000;  // 1 ms

constexpr char kLossTableRule[] =
    "------------------------------------------------------------------------\n";
static_assert(sizeof kLossTableRule == 72 + 2, "72 dashes, a line feed and the NUL");

// 0.0 doubles as the mark for "not set yet", which is why a time of 0 ns can't be remembered.
double timeOfFirstReceivedPulse_sec = 0.0;

// The conversion to double is exact up to 2^53 ns, about 104 days; larger times are rounded to the
// nearest double first.
double NsToSec(std::uint64_t ns) {
    return static_cast<double>(ns) / 1000000000.0;
}

// The infinities let the first loss replace both extremes without a special case. A zero-filled
// item would instead keep its minimum at 0.0 for good.
void ClearStatLossItem(tStatTimeLossItem* item) {
    item->minimum_sec = std::numeric_limits<double>::infinity();
    item->maximum_sec = -std::numeric_limits<double>::infinity();
    item->sum_sec = 0.0;
    item->sumPow2_sec = 0.0;
    item->numLoss = 0;
    item->numLossImpulses = 0;
}

void ClearStatItem(tStatTimeItem* item) {
    ClearStatLossItem(&item->shortLoss);
    ClearStatLossItem(&item->mediumLoss);
    ClearStatLossItem(&item->longLoss);
    item->timeFirstImpulse_sec = 0.0;
    item->timeLastImpulse_sec = 0.0;
    item->numberAllImpulses = 0;
    item->numberSuperposedImpulses = 0;
    item->numberNotCompletedImpulses = 0;
}

// Count, sum and sum of squares are all that the mean and deviation need later. The caller must
// pass a positive vypadek_pulzy, since a negative one would wrap to a huge value in the unsigned
// cast.
void TimeStoreLossStatistics(tStatTimeLossItem* item, std::uint64_t vypadek_ns, int vypadek_pulzy) {
    const double d = NsToSec(vypadek_ns);
    item->numLossImpulses += static_cast<std::uint64_t>(vypadek_pulzy);
    item->numLoss += 1;
    item->sum_sec += d;
    item->sumPow2_sec += d * d;
    if (!(item->maximum_sec > d)) {
        item->maximum_sec = d;
    }
    if (!(d > item->minimum_sec)) {
        item->minimum_sec = d;
    }
}

void TimeStoreStatistics(tStatTimeItem* item, std::uint64_t casImpulzu_ns, int pulzKompletni,
                         std::uint64_t vypadek_ns, int vypadek_pulzy, int superpozice) {
    const double t = NsToSec(casImpulzu_ns);
    // A pulse stamped 0 ns leaves the field at 0.0, so the next pulse with a later time sets the
    // start instead.
    if (item->timeFirstImpulse_sec == 0.0) {
        item->timeFirstImpulse_sec = t;
    }
    item->timeLastImpulse_sec = t;
    item->numberAllImpulses += 1;
    if (pulzKompletni == 0) {
        item->numberNotCompletedImpulses += 1;
    }
    if (superpozice != 0) {
        item->numberSuperposedImpulses += 1;
    }
    // The pulse itself is already counted here; only the loss part is skipped, whatever vypadek_ns
    // holds.
    if (vypadek_pulzy <= 0) {
        return;
    }
    // Each limit belongs to the longer class: 29999 ns is short, 30000 ns medium, 999999 ns still
    // medium and 1000000 ns long.
    if (vypadek_ns < kShortLossLimit_ns) {
        TimeStoreLossStatistics(&item->shortLoss, vypadek_ns, vypadek_pulzy);
    } else if (vypadek_ns < kMediumLossLimit_ns) {
        TimeStoreLossStatistics(&item->mediumLoss, vypadek_ns, vypadek_pulzy);
    } else {
        TimeStoreLossStatistics(&item->longLoss, vypadek_ns, vypadek_pulzy);
    }
}

int TimePrintLossStatistics(char* s, std::size_t room, const tStatTimeLossItem* item,
                            const char* text) {
    // An empty class would print its infinities and 0/0; it shows zeros instead.
    double min = 0.0;
    double mean = 0.0;
    double std = 0.0;
    double max = 0.0;
    if (item->numLoss != 0) {
        const double n = static_cast<double>(item->numLoss);
        // Population deviation, dividing by n: losses of 1 s and 3 s give sum 4 and squares 10, so
        // the mean is 2, the variance 10/2 - 4 = 1 and the deviation 1.
        mean = item->sum_sec / n;
        // Cancellation can leave a single loss with a tiny negative variance.
        const double stdPow2 = item->sumPow2_sec / n - mean * mean;
        std = stdPow2 > 0.0 ? std::sqrt(stdPow2) : 0.0;
        min = item->minimum_sec;
        max = item->maximum_sec;
    }
    return AppendF(s, room, "%8s | %ss  %ss  %ss  %ss | %11llu  %11llu\n", text,
                   FormatExp(min).text, FormatExp(mean).text, FormatExp(std).text,
                   FormatExp(max).text, static_cast<unsigned long long>(item->numLoss),
                   static_cast<unsigned long long>(item->numLossImpulses));
}

// a - b, or 0 when b is larger: a count that would wrap below zero means nothing to a reader.
std::uint64_t SubtractFloorZero(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

// Call this with onlyActual 0 before the first pulse, so that total also gets its infinite
// extremes and zero counts.
void TimeClearStatistics(tStatTime* stats, int onlyActual) {
    ClearStatItem(&stats->actual);
    if (onlyActual == 0) {
        ClearStatItem(&stats->total);
    }
}

void SetTimeOfFirstReceivedPulse(std::uint64_t time) {
    if (timeOfFirstReceivedPulse_sec == 0.0) {
        timeOfFirstReceivedPulse_sec = NsToSec(time);
    }
}

double GetTimeOfFirstReceivedPulse() {
    return timeOfFirstReceivedPulse_sec;
}

void TimeStatsOfSavedImpulses(tStatTime* stats, std::uint64_t casImpulzu_ns, int pulzKompletni,
                              std::uint64_t vypadek_ns, int vypadek_pulzy, int superpozice) {
    // The halves are accumulated independently, so clearing actual for a new interval takes
    // nothing away from total.
    TimeStoreStatistics(&stats->actual, casImpulzu_ns, pulzKompletni, vypadek_ns, vypadek_pulzy,
                        superpozice);
    TimeStoreStatistics(&stats->total, casImpulzu_ns, pulzKompletni, vypadek_ns, vypadek_pulzy,
                        superpozice);
}

int TimePrintStatistics(char* s, std::size_t room, const tStatTimeItem* statItem) {
    const double start = statItem->timeFirstImpulse_sec;
    const double stop = statItem->timeLastImpulse_sec;
    const double timeWithLoss = stop - start;
    const double loss =
        statItem->shortLoss.sum_sec + statItem->mediumLoss.sum_sec + statItem->longLoss.sum_sec;
    const double timeWithoutLoss = timeWithLoss - loss;
    const double n = static_cast<double>(statItem->numberAllImpulses);
    const double freqWithLoss = n / timeWithLoss;
    const double freqWithoutLoss = n / timeWithoutLoss;
    // A pulse both incomplete and superposed is in both counts and is subtracted twice. Of 10
    // pulses, 3 incomplete and 2 superposed leave 5; a single pulse with both flags gives 1 - 1 =
    // 0, and the floor then holds it at 0.
    const std::uint64_t notDiscImpulses = SubtractFloorZero(
        SubtractFloorZero(statItem->numberAllImpulses, statItem->numberNotCompletedImpulses),
        statItem->numberSuperposedImpulses);

    int charNum = 0;
    // Both lambdas capture by reference and so follow charNum as it grows. They rely on AppendF
    // returning the characters stored without the NUL, so each piece starts on the previous NUL
    // and the remaining room never wraps below zero.
    auto at = [&]() { return s + charNum; };
    auto rest = [&]() { return room - static_cast<std::size_t>(charNum); };
    // With no room not even a NUL fits, so nothing may be written.
    if (room == 0) {
        return 0;
    }
    charNum += AppendF(at(), rest(), "%1.1fs -> %1.1fs (prvni pulz %1.1fs)\n\n", start, stop,
                       timeOfFirstReceivedPulse_sec);
    charNum += AppendF(at(), rest(), "CAS s vypadky %7.1fs    FREKVENCE s vypadky  %7.1fs-1\n",
                       timeWithLoss, freqWithLoss);
    charNum += AppendF(at(), rest(), "  bez vypadku %7.1fs            bez vypadku  %7.1fs-1\n",
                       timeWithoutLoss, freqWithoutLoss);
    charNum += AppendF(at(), rest(), "\n");
    charNum +=
        AppendF(at(), rest(), "Nekompl.pulzy (vypadek) %10llu     Ulozene pulzy do CSV %10llu\n",
                static_cast<unsigned long long>(statItem->numberNotCompletedImpulses),
                static_cast<unsigned long long>(notDiscImpulses));
    charNum +=
        AppendF(at(), rest(), "Superponovane pulzy     %10llu     Celkem pulzu         %10llu\n",
                static_cast<unsigned long long>(statItem->numberSuperposedImpulses),
                static_cast<unsigned long long>(statItem->numberAllImpulses));
    charNum += AppendF(at(), rest(), "\n");
    charNum += AppendF(
        at(), rest(), "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n");
    charNum += AppendF(at(), rest(), "%s", kLossTableRule);
    // The labels repeat the class limits as text, so a change to kShortLossLimit_ns or
    // kMediumLossLimit_ns must be made here too.
    charNum += TimePrintLossStatistics(at(), rest(), &statItem->shortLoss, "do 30us");
    charNum += TimePrintLossStatistics(at(), rest(), &statItem->mediumLoss, "30us-1ms");
    charNum += TimePrintLossStatistics(at(), rest(), &statItem->longLoss, "nad 1ms");
    return charNum;
}
