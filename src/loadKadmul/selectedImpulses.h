// Export of selected pulses.
//
// Writes the fused waveform of every offered pulse whose amplitude energy and discrimination
// parameter fall inside a window into "<prefix>_selectedImpulses.dat" (text, line feeds only).
// The window code holds four four-digit bounds written one after another: minimum energy,
// maximum energy, minimum parameter, maximum parameter; all bounds are inclusive. Samples are
// written as ADC codes: sample + 512 truncated toward zero and limited to 0..4095 (NaN gives 0),
// in lower-case hexadecimal, one per line.
//
// Guarantees: one export file at a time; nothing is allocated; a file is reported as saved
// only when every write and the close succeeded.
#pragma once

#include <cstdint>

// Creates the export file for the output prefix (the whole prefix) and writes the header. 1 on
// success, 0 after "\nCan't open file <name> for selected impulses!\n" on stderr, or 0 without
// a message when a signal interrupted the open (errno EINTR).
int PrepareStoringSelectedImpulses(const char* fileName, std::int64_t borders);

// Writes the pulse as the next block of the export file when it lies inside the window `border`.
// Does nothing while no export file is open. Write errors are remembered for the close. 1 when
// the pulse was written (it lies in the window and the file is open), else 0.
int StoreSelectedImpulse(std::int64_t border, const float* impulse, int lenght, float amplitude,
                         float discrParam);

// Closes the export file when one is open. Prints the summary line on stdout and returns 1 when
// the file was written completely; prints "\nCan't write file <name> for selected impulses!\n"
// on stderr and returns 0 when a write or the close failed. Returns 1 silently when no file is
// open.
int CloseStoringSelectedImpulses();

// The export code of one sample: sample + 512 (in double) truncated toward zero, limited to
// 0..4095; NaN and -inf give 0, +inf gives 4095.
int SelectedImpulseSampleCode(float sample);
