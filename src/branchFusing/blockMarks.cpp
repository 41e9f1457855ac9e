// The marks of the blocks of the LOW branch that hold a sample usable for the calibration,
// and of those that hold one above the fusing limit, made in one pass over the samples.
#include <cstdint>

#include "branchFusing/branchFusing.h"
#include "branchFusing/fusingParts.h"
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

}  // namespace

void BranchFusingMarkBlocks(const float* impuls2, int stored, std::uint64_t* usable,
                            std::uint64_t* saturated) {
    markVersion(impuls2, stored, usable, saturated);
}
