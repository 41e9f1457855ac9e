// The energy statistics block and the clearing of its two halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "energy/energy.h"

namespace {

// Checks the text printed for one half of an energy statistics record and how the record is
// cleared. Most tests start from a cleared record, feed it pulse lengths through MeasureLength,
// then compare the text of a half with a literal block. One measurement is counted in both the
// actual and the total half, so the two print alike until one is cleared or edited by hand. The
// later tests fill the fields directly and look at which half a clear resets.
tStatEnergy ClearedStats() {
    tStatEnergy stats;
    // The second argument 0 clears both halves. A fresh tStatEnergy has indeterminate fields, so
    // this has to come before any measurement.
    EnergyClearStatistics(&stats, 0);
    return stats;
}

// The text comes back as a std::string, so comparing it with a literal compares characters and not
// addresses.
std::string Print(const tStatEnergyItem* item, int printHeader = 1) {
    char buffer[1024];
    const int n = EnergyPrintStatistics(buffer, sizeof buffer, printHeader, item);
    // The return value is the number of characters stored, without the terminating nul. EXPECT is
    // used because a fatal ASSERT cannot return from a function with a result.
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buffer));
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Adds one pulse of the given length to both halves. The length is just a number for the
// statistics: the buffer stays at 1000 samples even when delka is far larger, which works because
// the maximum is fixed at 100.
void MeasureLength(tStatEnergy* stats, int delka) {
    // The window reads at most up to index 749 for a maximum at 100.
    static std::vector<float> samples(1000, 0.0f);
    int flag = 0;
    EnergyFromIntegral(samples.data(), delka, 100, stats, &flag);
}

const char kEmptyBlock[] =
    "DELKA PULZU          min:  9999999     mean:     0     std:   0.0\n"
    "PRILIS KRATKY PULZ   na zacatku:        0   na konci:        0\n"
    "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n";

TEST(EnergyPrintStatistics, EmptyItemShowsZeroMeanAndStd) {
    const tStatEnergy stats = ClearedStats();
    EXPECT_EQ(Print(&stats.actual), kEmptyBlock);
    EXPECT_EQ(Print(&stats.total), kEmptyBlock);
}

TEST(EnergyPrintStatistics, TwoPulseLengths) {
    tStatEnergy stats = ClearedStats();
    // Mean is 2200 / 2 = 1100. The squares give 2440000 / 2 - 1100^2 = 10000, whose root is the
    // printed 100.0, so the divisor is n and not n - 1.
    MeasureLength(&stats, 1000);
    MeasureLength(&stats, 1200);
    const char expected[] =
        "DELKA PULZU          min:  1000     mean:  1100     std:  100.0\n"
        "PRILIS KRATKY PULZ   na zacatku:        0   na konci:        0\n"
        "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n";
    EXPECT_EQ(Print(&stats.actual), expected);
    EXPECT_EQ(Print(&stats.total), expected);
}

TEST(EnergyPrintStatistics, CountersPrintedAsWhole64BitValues) {
    tStatEnergy stats = ClearedStats();
    MeasureLength(&stats, 800);
    // 5000000000 does not fit in 32 bits and would print as 705032704 if cut. It is also wider
    // than its eight-character column, so the rest of the line moves right instead of losing
    // digits.
    stats.total.numToShortPulsesAtBegining = 5000000000u;
    stats.total.numToShortPulsesAtEnding = 7;
    stats.total.numSaturatedIntegrals = 12345678;
    EXPECT_EQ(Print(&stats.total),
              "DELKA PULZU          min:   800     mean:   800     std:   0.0\n"
              "PRILIS KRATKY PULZ   na zacatku: 5000000000   na konci:        7\n"
              "VYPOCET ENERGIE      prilis vysoka hodnota integralu: 12345678  \n");
}

TEST(EnergyPrintStatistics, NegativeVarianceByRoundingShowsZeroStd) {
    // Three equal lengths this large leave sumPow2 / n - mean^2 at -256 in double. They are
    // longer than the cleared minimum, which therefore stays.
    tStatEnergy stats = ClearedStats();
    // A negative variance passed to a square root would give a not-a-number, so the printed 0.0
    // shows that it is caught first.
    for (int i = 0; i < 3; ++i) {
        MeasureLength(&stats, 1091314491);
    }
    EXPECT_EQ(Print(&stats.total),
              "DELKA PULZU          min:  9999999     mean:  1091314491     std:   0.0\n"
              "PRILIS KRATKY PULZ   na zacatku:        0   na konci:        0\n"
              "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        0  \n");
}

TEST(EnergyPrintStatistics, HeaderFlagChangesNothing) {
    tStatEnergy stats = ClearedStats();
    MeasureLength(&stats, 1000);
    EXPECT_EQ(Print(&stats.total, 0), Print(&stats.total, 1));
}

struct RoomRow {
    const char* name;
    std::size_t room;
};

TEST(EnergyPrintStatistics, NeverWritesPastRoom) {
    // sizeof counts the terminating nul of the literal, hence the minus one.
    const std::size_t full = sizeof kEmptyBlock - 1;
    // Room includes the nul. The first line has 66 characters, so a room of 67 holds exactly that
    // line, while a room equal to full loses the last newline.
    const RoomRow rows[] = {
        {"NoRoom", 0},           {"OnlyTheNul", 1},        {"InsideFirstLine", 20},
        {"EndOfFirstLine", 67},  {"OneShortOfFull", full}, {"ExactlyFull", full + 1},
        {"MoreThanNeeded", 512},
    };
    const tStatEnergy stats = ClearedStats();
    for (const RoomRow& row : rows) {
        SCOPED_TRACE(row.name);
        char buffer[600];
        // The filler does not occur in the printed block, so a byte written past the room shows
        // up.
        std::memset(buffer, '#', sizeof buffer);
        const int n = EnergyPrintStatistics(buffer, row.room, 1, &stats.actual);
        // Zero room is split off because row.room - 1 would wrap to a huge unsigned value. A room
        // of 20 stores 19 characters.
        const std::size_t stored = row.room == 0 ? 0 : std::min(full, row.room - 1);
        EXPECT_EQ(static_cast<std::size_t>(n), stored);
        if (row.room > 0) {
            EXPECT_EQ(std::string(buffer, stored), std::string(kEmptyBlock, stored));
            EXPECT_EQ(buffer[stored], '\0');
        }
        // With zero room this covers the whole buffer, so not even a nul may be written.
        for (std::size_t i = row.room; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], '#') << "byte " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// EnergyClearStatistics

void FillItem(tStatEnergyItem* item) {
    item->minPulseLength = 123;
    item->sumPulseLength = 1;
    item->sumPulseLengthPow2 = 2;
    item->countPulses = 3;
    item->numToShortPulsesAtBegining = 4;
    item->numToShortPulsesAtEnding = 5;
    item->numSaturatedIntegrals = 6;
}

void ExpectCleared(const tStatEnergyItem& item) {
    // The minimum starts high and not at zero, so that the first pulse shorter than 9999999
    // replaces it.
    EXPECT_EQ(item.minPulseLength, 9999999);
    EXPECT_EQ(item.sumPulseLength, 0u);
    EXPECT_EQ(item.sumPulseLengthPow2, 0u);
    EXPECT_EQ(item.countPulses, 0u);
    EXPECT_EQ(item.numToShortPulsesAtBegining, 0u);
    EXPECT_EQ(item.numToShortPulsesAtEnding, 0u);
    EXPECT_EQ(item.numSaturatedIntegrals, 0u);
}

TEST(EnergyClearStatistics, OnlyActualLeavesTotalUntouched) {
    tStatEnergy stats;
    FillItem(&stats.actual);
    FillItem(&stats.total);
    // A nonzero second argument limits the clearing to the actual half.
    EnergyClearStatistics(&stats, 1);
    ExpectCleared(stats.actual);
    EXPECT_EQ(stats.total.minPulseLength, 123);
    EXPECT_EQ(stats.total.sumPulseLength, 1u);
    EXPECT_EQ(stats.total.sumPulseLengthPow2, 2u);
    EXPECT_EQ(stats.total.countPulses, 3u);
    EXPECT_EQ(stats.total.numToShortPulsesAtBegining, 4u);
    EXPECT_EQ(stats.total.numToShortPulsesAtEnding, 5u);
    EXPECT_EQ(stats.total.numSaturatedIntegrals, 6u);
}

TEST(EnergyClearStatistics, ZeroClearsBothHalves) {
    tStatEnergy stats;
    FillItem(&stats.actual);
    FillItem(&stats.total);
    EnergyClearStatistics(&stats, 0);
    ExpectCleared(stats.actual);
    ExpectCleared(stats.total);
}

TEST(EnergyClearStatistics, IntervalRestartsWhileRunAccumulates) {
    tStatEnergy stats = ClearedStats();
    MeasureLength(&stats, 1200);
    // Clearing between the pulses drops 1200 from the actual half, so its minimum becomes 1000,
    // while the total half goes on to 1200 + 1000 = 2200.
    EnergyClearStatistics(&stats, 1);
    MeasureLength(&stats, 1000);
    EXPECT_EQ(stats.actual.countPulses, 1u);
    EXPECT_EQ(stats.actual.minPulseLength, 1000);
    EXPECT_EQ(stats.total.countPulses, 2u);
    EXPECT_EQ(stats.total.sumPulseLength, 2200u);
}

}  // namespace
