// What the units of the energy module share among themselves: the window bounds, the key of
// the amplitude search and the counting of the integration window. Not for use outside
// src/energy.
#pragma once

#include <bit>
#include <cstdint>

#include "energy/energy.h"

constexpr std::int64_t kSamplesBeforeMax = 35;  // window start relative to the maximum
constexpr std::int64_t kSamplesAfterMax = 650;  // window end (exclusive) relative to the maximum
constexpr float kIntegralScale = 25.0f;
constexpr std::int32_t kPlusInfinityBits = 0x7f800000;

// Ordering key of a sample for the amplitude search: its bits, with a positive not-a-number
// (bits above +infinity) taken as 0.
inline std::int32_t SampleKey(float x) {
    const std::int32_t bits = std::bit_cast<std::int32_t>(x);
    return bits > kPlusInfinityBits ? 0 : bits;
}

inline std::int64_t Limit(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The integration window of a pulse, [*start, *stop), counted into the statistics with the
// pulse length; false for an empty window.
bool EnergyIntegralWindow(int delka, int poziceMax, tStatEnergy* stats,
                          int* prilisKratkyPulzProIntegraci, std::int64_t* start,
                          std::int64_t* stop);
