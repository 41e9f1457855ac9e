// The marks of the blocks of the LOW branch that hold a sample usable for the calibration,
// and of those that hold one above the fusing limit, made in one pass over the samples, alone
// or in the pass that removes the baseline.
#include <cstdint>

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
// The tests of one vector of samples already subtracted, as BlockMarksAvx2 makes them: lanes of
// all ones where a sample is usable, or above the fusing limit.
struct sLaneTests {
    __m256 usable;
    __m256 saturated;
};

ORVELIS_TARGET_AVX2 inline sLaneTests LaneTestsAvx2(__m256 y) {
    const __m256i posun = _mm256_set1_epi32(kPosunDoSpodu);
    const __m256i mez = _mm256_set1_epi32(kMezPosunutych);
    const __m256i pouzitelne =
        _mm256_cmpgt_epi32(mez, _mm256_add_epi32(_mm256_castps_si256(y), posun));
    return {_mm256_castsi256_ps(pouzitelne),
            _mm256_cmp_ps(y, _mm256_set1_ps(kMezSlucovani), _CMP_GT_OQ)};
}

// By aligned groups of 64 samples, 64g to 64g + 63, so that the loads and stores stay within
// cache lines: sample 64g belongs to the pairs' block g - 1 (none for g = 0, sample 0), the
// others to block g. A group inside both ends goes without masks; the others take the lanes
// within each end under masks, and no lane past both ends is read or written.
ORVELIS_TARGET_AVX2 int RemoveAndMarkAvx2(float* impuls2, int delka, int stored,
                                          std::uint64_t* usable, std::uint64_t* saturated) {
    constexpr int kLanes = 8;
    const float nula = DynamZeroBaseline(impuls2);
    const sPassEnds e = PassEnds(delka, stored);
    ClearMarks(usable, saturated);
    const int konec = e.n > e.m ? e.n : e.m;
    const int obe = e.n < e.m ? e.n : e.m;
    const __m256 z = _mm256_set1_ps(nula);
    const __m256i poradi = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int g = 0; g * kBlokKalibrace < konec; ++g) {
        float* skupina = impuls2 + g * kBlokKalibrace;
        sLaneTests prvni = {_mm256_setzero_ps(), _mm256_setzero_ps()};  // the first vector
        __m256 dalsiPouzitelne = _mm256_setzero_ps();
        __m256 dalsiNad = _mm256_setzero_ps();
        if ((g + 1) * kBlokKalibrace <= obe) {
            for (int v = 0; v < kBlokKalibrace / kLanes; ++v) {
                float* at = skupina + kLanes * v;
                const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(at), z);
                _mm256_storeu_ps(at, y);
                const sLaneTests t = LaneTestsAvx2(y);
                if (v == 0) {
                    prvni = t;
                } else {
                    dalsiPouzitelne = _mm256_or_ps(dalsiPouzitelne, t.usable);
                    dalsiNad = _mm256_or_ps(dalsiNad, t.saturated);
                }
            }
        } else {
            for (int v = 0; v < kBlokKalibrace / kLanes; ++v) {
                const int k = g * kBlokKalibrace + kLanes * v;
                if (k >= konec) {
                    break;
                }
                float* at = skupina + kLanes * v;
                const __m256i odecist = _mm256_cmpgt_epi32(_mm256_set1_epi32(e.n - k), poradi);
                const __m256i testovat = _mm256_cmpgt_epi32(_mm256_set1_epi32(e.m - k), poradi);
                const __m256i cist = _mm256_or_si256(odecist, testovat);
                const __m256 x = _mm256_maskload_ps(at, cist);
                const __m256 y =
                    _mm256_blendv_ps(x, _mm256_sub_ps(x, z), _mm256_castsi256_ps(odecist));
                if (k < e.n) {
                    _mm256_maskstore_ps(at, odecist, y);
                }
                sLaneTests t = LaneTestsAvx2(y);
                t.usable = _mm256_and_ps(t.usable, _mm256_castsi256_ps(testovat));
                t.saturated = _mm256_and_ps(t.saturated, _mm256_castsi256_ps(testovat));
                if (v == 0) {
                    prvni = t;
                } else {
                    dalsiPouzitelne = _mm256_or_ps(dalsiPouzitelne, t.usable);
                    dalsiNad = _mm256_or_ps(dalsiNad, t.saturated);
                }
            }
        }
        // Sample 0 is never tested; in a group of the middle it is the previous block's.
        const int okraj = g == 0 ? 0xfe : 0xff;
        const int prvniPouzitelne = _mm256_movemask_ps(prvni.usable) & okraj;
        const int prvniNad = _mm256_movemask_ps(prvni.saturated) & okraj;
        if ((prvniPouzitelne & 1) != 0) {
            SetMark(usable, g - 1);
        }
        if ((prvniNad & 1) != 0) {
            SetMark(saturated, g - 1);
        }
        if ((prvniPouzitelne >> 1) != 0 || _mm256_movemask_ps(dalsiPouzitelne) != 0) {
            SetMark(usable, g);
        }
        if ((prvniNad >> 1) != 0 || _mm256_movemask_ps(dalsiNad) != 0) {
            SetMark(saturated, g);
        }
    }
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
