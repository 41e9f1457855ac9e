// The marks of the blocks of the LOW branch that hold a sample usable for the calibration,
// and of those that hold one above the fusing limit, made in one pass over the samples, alone
// or in the pass that removes the baseline.
#include <cstdint>
#include <limits>

#include "branchFusing/branchFusing.h"
#include "branchFusing/fusingParts.h"
#include "dynamZero/dynamZero.h"
#include "platform/vectorLevel.h"

#if ORVELIS_VECTOR_VERSIONS
#include <immintrin.h>
#endif

namespace {

// What the marks say of one block of amplified samples.
struct sBlockMarks {
    bool usable;     // one of them is usable for the calibration
    bool saturated;  // one of them lies above the fusing limit: fused from impuls1 there
};

// Counts that vectorise, of the first n amplified samples from z, at most 64 (a whole block).
sBlockMarks BlockMarksPortable(const float* z, int n) {
    const int k = n < kBlokKalibrace ? n : kBlokKalibrace;
    int pouzitelnych = 0;
    int saturovanych = 0;
    for (int j = 0; j < k; ++j) {
        pouzitelnych += JePouzitelny(z[j]) ? 1 : 0;
        saturovanych += JeSaturovany(z[j]) ? 1 : 0;
    }
    return {pouzitelnych != 0, saturovanych != 0};
}

#if ORVELIS_VECTOR_VERSIONS
// The calibration's test on the bit patterns (UsableMaskAvx2) and the fusing limit's on the
// floats, both on one load of each vector. A block shorter than 64 is loaded under a mask:
// nothing past its n samples is read, and the lanes left out read as 0.0, which passes
// neither test.
ORVELIS_TARGET_AVX2 inline sBlockMarks BlockMarksAvx2(const float* z, int n) {
    const __m256i posun = _mm256_set1_epi32(kPosunDoSpodu);
    const __m256i mez = _mm256_set1_epi32(kMezPosunutych);
    const __m256 limit = _mm256_set1_ps(kMezSlucovani);
    const __m256i poradi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i nektery = _mm256_setzero_si256();
    __m256 nad = _mm256_setzero_ps();
    for (int v = 0; v < kBlokKalibrace / 8; ++v) {
        const int* at = reinterpret_cast<const int*>(z + 8 * v);
        const __m256i vzor =
            n >= kBlokKalibrace ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                                : _mm256_maskload_epi32(
                                      at, _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8 * v), poradi));
        nektery = _mm256_or_si256(nektery, _mm256_cmpgt_epi32(mez, _mm256_add_epi32(vzor, posun)));
        nad = _mm256_or_ps(nad, _mm256_cmp_ps(_mm256_castsi256_ps(vzor), limit, _CMP_GT_OQ));
    }
    return {_mm256_testz_si256(nektery, nektery) == 0, _mm256_movemask_ps(nad) != 0};
}

// The same tests on 16 lanes under masks, the lanes past the block's n samples not read.
ORVELIS_TARGET_AVX512 inline sBlockMarks BlockMarksAvx512(const float* z, int n) {
    const __m512i posun = _mm512_set1_epi32(kPosunDoSpodu);
    const __m512i mez = _mm512_set1_epi32(kMezPosunutych);
    const __m512 limit = _mm512_set1_ps(kMezSlucovani);
    unsigned pouzitelne = 0;
    unsigned nad = 0;
    for (int v = 0; v < kBlokKalibrace / 16; ++v) {
        const int zbyva = n - 16 * v;
        const auto drahy =
            static_cast<__mmask16>(zbyva >= 16 ? 0xffffu : (zbyva <= 0 ? 0u : (1u << zbyva) - 1u));
        const __m512i vzor = _mm512_maskz_loadu_epi32(drahy, z + 16 * v);
        pouzitelne |= _mm512_mask_cmpgt_epi32_mask(drahy, mez, _mm512_add_epi32(vzor, posun));
        nad |= _mm512_mask_cmp_ps_mask(drahy, _mm512_castsi512_ps(vzor), limit, _CMP_GT_OQ);
    }
    return {pouzitelne != 0, nad != 0};
}
#endif

// Block by block, the last one as long as the pairs left.
template <sBlockMarks (*test)(const float* z, int n)>
inline __attribute__((always_inline)) void MarkBody(const float* impuls2, int stored,
                                                    std::uint64_t* usable,
                                                    std::uint64_t* saturated) {
    for (int w = 0; w < kUsableBlockWords; ++w) {
        usable[w] = 0;
        saturated[w] = 0;
    }
    const int pocet = PocetPar(stored);
    for (int i = 0; i < pocet; i += kBlokKalibrace) {
        const sBlockMarks m = test(impuls2 + i + 1, pocet - i);
        const int b = i / kBlokKalibrace;
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        if (m.usable) {
            usable[b / 64] |= bit;
        }
        if (m.saturated) {
            saturated[b / 64] |= bit;
        }
    }
}

void MarkBaseline(const float* impuls2, int stored, std::uint64_t* usable,
                  std::uint64_t* saturated) {
    MarkBody<BlockMarksPortable>(impuls2, stored, usable, saturated);
}
#if ORVELIS_VECTOR_VERSIONS
ORVELIS_TARGET_AVX2 void MarkAvx2(const float* impuls2, int stored, std::uint64_t* usable,
                                  std::uint64_t* saturated) {
    MarkBody<BlockMarksAvx2>(impuls2, stored, usable, saturated);
}
ORVELIS_TARGET_AVX512 void MarkAvx512(const float* impuls2, int stored, std::uint64_t* usable,
                                      std::uint64_t* saturated) {
    MarkBody<BlockMarksAvx512>(impuls2, stored, usable, saturated);
}
#endif

using tMark = void (*)(const float* impuls2, int stored, std::uint64_t* usable,
                       std::uint64_t* saturated);
const tMark markVersion = PickVectorVersion<tMark>(MarkBaseline, ORVELIS_VECTOR_VERSION(&MarkAvx2),
                                                   ORVELIS_VECTOR_VERSION(&MarkAvx512));

// ---- The baseline removed and the blocks marked in one pass.
//
// The samples subtracted are impuls2[0..n-1], n = delka within 0..4096, and the samples tested
// for the marks impuls2[1..m-1], m = PocetPar(stored) + 1: both from 1 to the shorter end, then
// only the one still going. Sample 0 is subtracted but pairs with nothing.
struct sPassEnds {
    int n;  // samples subtracted, from 0
    int m;  // end of the samples tested, from 1
};

inline sPassEnds PassEnds(int delka, int stored) {
    const int n = delka <= 0 ? 0 : (delka < kDelkaBufferu ? delka : kDelkaBufferu);
    return {n, PocetPar(stored) + 1};
}

inline void ClearMarks(std::uint64_t* usable, std::uint64_t* saturated) {
    for (int w = 0; w < kUsableBlockWords; ++w) {
        usable[w] = 0;
        saturated[w] = 0;
    }
}

inline void SetMark(std::uint64_t* marks, int b) {
    marks[b / 64] |= std::uint64_t{1} << (b % 64);
}

// Block by block of the pairs, as MarkBody, the block's part of the pulse subtracted first.
int RemoveAndMarkBaseline(float* impuls2, int delka, int stored, std::uint64_t* usable,
                          std::uint64_t* saturated) {
    const float nula = DynamZeroBaseline(impuls2);
    const sPassEnds e = PassEnds(delka, stored);
    ClearMarks(usable, saturated);
    if (e.n > 0) {
        impuls2[0] = impuls2[0] - nula;
    }
    const int konec = e.n > e.m ? e.n : e.m;
    for (int i = 1; i < konec; i += kBlokKalibrace) {
        float* z = impuls2 + i;
        const int k = konec - i < kBlokKalibrace ? konec - i : kBlokKalibrace;
        const int kOdecist = e.n - i <= 0 ? 0 : (e.n - i < k ? e.n - i : k);
        const int kTestovat = e.m - i <= 0 ? 0 : (e.m - i < k ? e.m - i : k);
        const int kObe = kOdecist < kTestovat ? kOdecist : kTestovat;
        int pouzitelnych = 0;
        int saturovanych = 0;
        for (int j = 0; j < kObe; ++j) {
            const float y = z[j] - nula;
            z[j] = y;
            pouzitelnych += JePouzitelny(y) ? 1 : 0;
            saturovanych += JeSaturovany(y) ? 1 : 0;
        }
        for (int j = kObe; j < kOdecist; ++j) {
            z[j] = z[j] - nula;
        }
        for (int j = kObe; j < kTestovat; ++j) {
            pouzitelnych += JePouzitelny(z[j]) ? 1 : 0;
            saturovanych += JeSaturovany(z[j]) ? 1 : 0;
        }
        const int b = (i - 1) / kBlokKalibrace;
        if (pouzitelnych != 0) {
            SetMark(usable, b);
        }
        if (saturovanych != 0) {
            SetMark(saturated, b);
        }
    }
    return DynamZeroBaselineBin(nula);
}

#if ORVELIS_VECTOR_VERSIONS
// The tests of a block kept as two extremes of its samples, one operation a test and vector:
// the least of the shifted bit patterns of BlockMarksAvx2's range test (some sample is usable
// where the least is below the bound) and the greatest sample (some sample lies above the
// fusing limit where the greatest does). The greatest is taken without not-a-number: the
// maximum gives its second operand, the one kept, when either is not a number. A lane left
// out holds the values that pass neither test.
struct sExtremes {
    __m256i least;
    __m256 greatest;
};

ORVELIS_TARGET_AVX2 inline sExtremes NoSamples() {
    return {_mm256_set1_epi32(0x7fffffff), _mm256_set1_ps(-std::numeric_limits<float>::infinity())};
}

ORVELIS_TARGET_AVX2 inline sExtremes OfVector(__m256 y) {
    return {_mm256_add_epi32(_mm256_castps_si256(y), _mm256_set1_epi32(kPosunDoSpodu)), y};
}

ORVELIS_TARGET_AVX2 inline sExtremes Merge(sExtremes a, sExtremes b) {
    return {_mm256_min_epi32(a.least, b.least), _mm256_max_ps(b.greatest, a.greatest)};
}

// Subtracted in place and taken as extremes: lanes 0 to 7 from at (k is at's sample number),
// all of them where the vector lies before both ends (always when full), else under masks, the
// samples subtracted being those before n and the ones tested those before m; no lane past
// both ends is read or written.
template <bool full>
ORVELIS_TARGET_AVX2 inline sExtremes Step(float* at, __m256 z, int k, int n, int m) {
    if (full || (k + 8 <= n && k + 8 <= m)) {
        const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(at), z);
        _mm256_storeu_ps(at, y);
        return OfVector(y);
    }
    const __m256i poradi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i odecist = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k), poradi);
    const __m256i testovat = _mm256_cmpgt_epi32(_mm256_set1_epi32(m - k), poradi);
    const __m256 x = k + 8 <= n || k + 8 <= m
                         ? _mm256_loadu_ps(at)
                         : _mm256_maskload_ps(at, _mm256_or_si256(odecist, testovat));
    const __m256 y = _mm256_blendv_ps(x, _mm256_sub_ps(x, z), _mm256_castsi256_ps(odecist));
    if (k + 8 <= n) {
        _mm256_storeu_ps(at, y);
    } else if (k < n) {
        _mm256_maskstore_ps(at, odecist, y);  // once a pulse at most
    }
    const sExtremes e = OfVector(y);
    const sExtremes none = NoSamples();
    return {_mm256_blendv_epi8(none.least, e.least, testovat),
            _mm256_blendv_ps(none.greatest, e.greatest, _mm256_castsi256_ps(testovat))};
}

// One group of 64 samples, 64g to 64g + 63, so that in a buffer aligned to 32 bytes (as the
// readers' are) no load or store crosses a cache line: its first vector apart (its lane 0 belongs
// to the previous block, as sample 64g pairs with 64g - 1), the other seven merged.
struct sGroup {
    sExtremes first;
    sExtremes rest;
};

template <bool full>
ORVELIS_TARGET_AVX2 inline sGroup GroupAvx2(float* impuls2, __m256 z, int g, int n, int m) {
    const int konec = n > m ? n : m;
    const int k0 = g * kBlokKalibrace;
    sGroup s = {Step<full>(impuls2 + k0, z, k0, n, m), NoSamples()};
    for (int v = 1; v < kBlokKalibrace / 8; ++v) {
        const int k = k0 + 8 * v;
        if (!full && k >= konec) {
            break;
        }
        s.rest = Merge(s.rest, Step<full>(impuls2 + k, z, k, n, m));
    }
    return s;
}

// Block g of the pairs, LOW samples 64g + 1 to 64g + 64: group g's samples but its first and
// the first of the next group, whose first vector is `next`.
ORVELIS_TARGET_AVX2 inline void MarkBlock(int g, const sGroup& group, const sExtremes& next,
                                          std::uint64_t* usable, std::uint64_t* saturated) {
    const sExtremes first = {_mm256_blend_epi32(group.first.least, next.least, 0x01),
                             _mm256_blend_ps(group.first.greatest, next.greatest, 0x01)};
    const sExtremes block = Merge(group.rest, first);
    const __m256i pouzitelne = _mm256_cmpgt_epi32(_mm256_set1_epi32(kMezPosunutych), block.least);
    const __m256 nad = _mm256_cmp_ps(block.greatest, _mm256_set1_ps(kMezSlucovani), _CMP_GT_OQ);
    *usable |= std::uint64_t{_mm256_testz_si256(pouzitelne, pouzitelne) == 0} << g;
    *saturated |= std::uint64_t{_mm256_testz_ps(nad, nad) == 0} << g;
}

// The groups inside both ends go without masks, the rest under masks; each block is marked
// once the first vector of the next group is known (sample 0, lane 0 of group 0, is in none).
ORVELIS_TARGET_AVX2 int RemoveAndMarkAvx2(float* impuls2, int delka, int stored,
                                          std::uint64_t* usable, std::uint64_t* saturated) {
    static_assert(kUsableBlockWords == 1 && kDelkaBufferu == 64 * kBlokKalibrace);
    const float nula = DynamZeroBaseline(impuls2);
    const sPassEnds e = PassEnds(delka, stored);
    const int konec = e.n > e.m ? e.n : e.m;
    const int plnych = (e.n < e.m ? e.n : e.m) / kBlokKalibrace;
    const int skupin = (konec + kBlokKalibrace - 1) / kBlokKalibrace;
    const __m256 z = _mm256_set1_ps(nula);
    std::uint64_t pouzitelne = 0;
    std::uint64_t nad = 0;
    sGroup predchozi = {NoSamples(), NoSamples()};
    int g = 0;
    for (; g < plnych; ++g) {
        const sGroup s = GroupAvx2<true>(impuls2, z, g, e.n, e.m);
        if (g > 0) {
            MarkBlock(g - 1, predchozi, s.first, &pouzitelne, &nad);
        }
        predchozi = s;
    }
    for (; g < skupin; ++g) {
        const sGroup s = GroupAvx2<false>(impuls2, z, g, e.n, e.m);
        if (g > 0) {
            MarkBlock(g - 1, predchozi, s.first, &pouzitelne, &nad);
        }
        predchozi = s;
    }
    if (skupin > 0) {
        MarkBlock(skupin - 1, predchozi, NoSamples(), &pouzitelne, &nad);
    }
    usable[0] = pouzitelne;
    saturated[0] = nad;
    return DynamZeroBaselineBin(nula);
}
#endif

using tRemoveAndMark = int (*)(float* impuls2, int delka, int stored, std::uint64_t* usable,
                               std::uint64_t* saturated);
const tRemoveAndMark removeAndMarkVersion = PickVectorVersion<tRemoveAndMark>(
    RemoveAndMarkBaseline, ORVELIS_VECTOR_VERSION(&RemoveAndMarkAvx2), nullptr);

}  // namespace

void BranchFusingMarkBlocks(const float* impuls2, int stored, std::uint64_t* usable,
                            std::uint64_t* saturated) {
    markVersion(impuls2, stored, usable, saturated);
}

int BranchFusingRemoveBaselineAndMark(float* impuls2, int delka, int stored, std::uint64_t* usable,
                                      std::uint64_t* saturated) {
    return removeAndMarkVersion(impuls2, delka, stored, usable, saturated);
}
