// Pulse-shape discrimination parameter: the share of the pulse's sum that lies in its tail,
// scaled to the 4096-wide parameter axis of the count matrices.
//
// Units: samples in ADC counts, positions in samples, the result in matrix columns (float).
// One ascending pass over impuls[0..delka-1] (nothing is read for delka <= 0) with two float
// accumulators rounded after every addition: the whole pulse and its tail. A negative ratio
// gives 0.0; 0/0 gives not-a-number and +x/0 gives +infinity, both left for the matrix to
// limit. Tail bounds are computed in 64 bits, so no offset can overflow.
#pragma once

#include <cstdint>

// Tail from max + 32 on; scale 8192 (a pulse that is all tail gives 8192.0).
float Metoda_integraceDyn(const float* impuls, int max, int delka);

// Tail from max + param on; scale 4096 (a pulse that is all tail gives 4096.0).
float Metoda_WBO(const float* impuls, int max, int delka, int param);

// The same in two steps, for a caller that sums the pulse itself: the first index of the tail,
// then the parameter from the tail's sum and the whole pulse's sum (ascending float sums of
// impuls[tailStart..delka-1] and impuls[0..delka-1], tailStart limited to 0..delka).
std::int64_t Metoda_integraceDynTailStart(int max);
float Metoda_integraceDynFromSums(float tail, float whole);
std::int64_t Metoda_WBOTailStart(int max, int param);
float Metoda_WBOFromSums(float tail, float whole);
