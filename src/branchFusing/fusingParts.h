// What the units of the branch fusing module share among themselves: the buffer size, the
// bounds of the usable and the saturated amplified samples, the blocks of pairs and the tests
// on single samples. Not for use outside src/branchFusing.
#pragma once

#include <bit>
#include <cstdint>

#include "branchFusing/branchFusing.h"

constexpr int kDelkaBufferu = 4096;  // samples in a pulse buffer

constexpr float kDolniMezPouzitelnych = 3400.0f;  // usable amplified samples lie strictly
constexpr float kHorniMezPouzitelnych = 3800.0f;  // between these two bounds
constexpr float kMezSlucovani = 3800.0f;          // above this the amplified branch is saturated
constexpr int kBlokKalibrace = 64;                // pairs tested at once for a usable sample
constexpr int kBlokSlucovani = 64;                // pairs fused per block
static_assert(kBlokSlucovani == kBlokKalibrace);  // one layout of block marks
static_assert(kUsableBlockPairs == kBlokKalibrace);
static_assert(kUsableBlockWords * 64 * kBlokKalibrace >= kDelkaBufferu);

// The window test on the bit patterns: a float lies strictly between 3400.0 and 3800.0 exactly
// when its pattern, read as an unsigned integer, lies strictly between theirs (negative
// numbers, infinities and not-a-number read as larger). The unsigned range test is one
// addition and one signed comparison: t = pattern - (low + 1) + 2^31 wraps the range to
// [-2^31, -2^31 + span), so t < -2^31 + span, where span is the number of patterns inside.
constexpr std::uint32_t kVzorDolni = std::bit_cast<std::uint32_t>(kDolniMezPouzitelnych) + 1u;
constexpr std::uint32_t kVzoruUvnitr =
    std::bit_cast<std::uint32_t>(kHorniMezPouzitelnych) - kVzorDolni;
constexpr int kPosunDoSpodu = static_cast<int>(0x80000000u - kVzorDolni);
constexpr int kMezPosunutych = static_cast<int>(0x80000000u + kVzoruUvnitr);

// Number of output samples the pair loop may produce: impuls2[i+1] must stay in the buffer.
inline int PocetPar(int delka1) {
    if (delka1 <= 1) {
        return 0;
    }
    return (delka1 < kDelkaBufferu ? delka1 : kDelkaBufferu) - 1;
}

// A pair takes part in the calibration when its amplified sample lies strictly inside the
// window; the bitwise and keeps the test free of branches.
inline bool JePouzitelny(float zesileny) {
    return (zesileny > kDolniMezPouzitelnych) & (zesileny < kHorniMezPouzitelnych);
}

// The fusing limit's test, as fusing makes it (not-a-number is not above it): the fused sample
// comes from impuls1 exactly where it holds.
inline bool JeSaturovany(float zesileny) {
    return zesileny > kMezSlucovani;
}
