// Field-by-field comparison of two energy statistics records, for the equivalence tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "energy/energy.h"

// Compares both halves of two records through pointers to members, exactly and field by field. The
// first mismatch ends this helper but not its caller, and at labels the failing case. A field
// added to tStatEnergyItem must be added here too, or its differences pass unnoticed.
inline void ExpectSameEnergyStats(const tStatEnergy& ref, const tStatEnergy& got,
                                  const std::string& at) {
    for (const auto half : {&tStatEnergy::actual, &tStatEnergy::total}) {
        const tStatEnergyItem& r = ref.*half;
        const tStatEnergyItem& g = got.*half;
        ASSERT_EQ(r.minPulseLength, g.minPulseLength) << at;
        ASSERT_EQ(r.sumPulseLength, g.sumPulseLength) << at;
        ASSERT_EQ(r.sumPulseLengthPow2, g.sumPulseLengthPow2) << at;
        ASSERT_EQ(r.countPulses, g.countPulses) << at;
        ASSERT_EQ(r.numToShortPulsesAtBegining, g.numToShortPulsesAtBegining) << at;
        ASSERT_EQ(r.numToShortPulsesAtEnding, g.numToShortPulsesAtEnding) << at;
        ASSERT_EQ(r.numSaturatedIntegrals, g.numSaturatedIntegrals) << at;
    }
}
