// The statistics file: <prefix>_statistics.txt, created once at start-up and written by the
// parameter listing, the reports and the matrix notes. Written without line-end translation.
#pragma once

#include <cstdio>

// Creates (or truncates) the statistics file <prefix>_statistics.txt, with the whole prefix; 1
// on success, 0 on failure after "\nCan't open statistic file!\n" on standard error.
int OpenStatisticFile(const char* filePrefix);

// The open statistics stream, or null before OpenStatisticFile succeeded.
std::FILE* GetStatisticFile();

// Flushes and closes the statistics file; 1 when every write reached the file, 0 otherwise.
int CloseStatisticFile();
