// Smoothing filters: centred moving averages over 3 or 5 samples, computed in place.
//
// Every output is the mean of the input samples of its window as they were before the call;
// at the ends the window is cut to the samples that exist. Each sum and its division are
// evaluated in double and rounded to float once. A pulse shorter than a filter's minimum is
// left unchanged; at most the first 4096 samples are ever read or written.
#pragma once

// 3-sample mean (needs delka >= 2). Returns 0.
unsigned char Filtr_prumer3(float* impuls, int delka);

// 5-sample mean with 3- and 4-sample windows at the ends (needs delka >= 4). Returns 0.
unsigned char Filtr_prumer5(float* impuls, int delka);
