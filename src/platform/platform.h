// Build-target helpers shared by the hot loops.
//
// ORVELIS_VECTOR_CLONES builds a function twice, for the baseline x86-64 and for AVX2, and picks
// one when the program loads. Vector instructions round exactly like the scalar ones and no
// multiply-add is fused, so every result is the same whichever version runs. The other kernels
// pick their version at start-up instead (platform/vectorLevel.h). With ORVELIS_NO_VECTOR_CLONES
// defined (a build whose runtime cannot resolve versions at load time) only the baseline exists.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(ORVELIS_NO_VECTOR_CLONES)
#define ORVELIS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVELIS_VECTOR_CLONES
#endif
