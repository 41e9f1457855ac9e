// ADC nonlinearity correction of the HIGH branch: a fixed table of 4096 offsets, one per
// integer sample value, subtracted from samples of that value.
//
// Units: ADC counts. Entries are whole numbers from -13.0 to +15.0; entries 0..99 and
// 3501..4095 are 0.0. The table is filled once at start-up and only read afterwards. A sample
// is looked up by its value truncated toward zero; samples outside 0..4095 (and not-a-number)
// are left unchanged, and each sample is corrected exactly once.
#pragma once

extern float correctionTable[4096];

// Fills correctionTable from the built-in table of runs.
void InitCorrectionTable();

// Corrects impuls[0..delka-1] in place (at most 4096 samples); nothing for delka <= 0.
void CorrectNonlinearity(float* impuls, int delka);
