// Count matrices: 4096 x 4096 spectra of energy (row) against a pulse parameter (column),
// and their CSV matrix files.
//
// Units: rows are energies in ADC counts truncated toward zero, columns are parameter values
// truncated toward zero, cells are pulse counts. Every store increments exactly one cell:
// values beyond an axis (infinities and values too large for an int included) are limited to
// the nearer edge and not-a-number counts as below the axis. A cell stops at INT32_MAX rather
// than wrapping. Each store marks its row in usedRows and its block in writtenBlocks; every
// non-zero cell lies in a marked row and a marked block, so clearing and saving cost in
// proportion to the rows a run touched, and read no page that no count was stored into.
// Instances live in static storage or a fresh mapping, which start all zero and unmarked.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "platform/wholeFile.h"

constexpr int kRozmerMatice = 4096;        // rows and columns
constexpr int mezeraNaKrajiMatice = 30;    // empty columns at both parameter edges
constexpr int kSloupecSuperpozice = 4065;  // column of the superposed pulses
constexpr int kNejvyssiParametr = 4005;    // last parameter column of UlozPulzDoMatice

constexpr int kCellsPerBlock = 1024;  // 4 KiB of cells, a memory page on most systems

struct sCountMatrix {
    // Row-major: cell (row, column) at row * 4096 + column. Blocks start on page boundaries.
    alignas(kCellsPerBlock * sizeof(std::int32_t)) std::int32_t cells[4096 * 4096];
    std::uint64_t usedRows[64];  // bit r % 64 of word r / 64: row r may hold a count
    // Bit b % 64 of word b / 64: block b of kCellsPerBlock cells has been written. An unwritten
    // block is all zero, so its first count is stored without reading the cell: a fresh page
    // is then faulted in once, for writing, instead of being mapped for reading and copied
    // on the first write (which, with several threads, costs a TLB flush on every core).
    std::uint64_t writtenBlocks[4096 * 4096 / kCellsPerBlock / 64];
    // Bit b % 64 of word b / 64: a thread has asked for block b to be mapped in (PrepareCell).
    std::atomic<std::uint64_t> preparedBlocks[4096 * 4096 / kCellsPerBlock / 64];
};
using tCountMatrix = sCountMatrix;

// A cell that a store counted a pulse into; row and column -1 until one did.
struct sMatrixCell {
    int row = -1;
    int column = -1;
};
using tMatrixCell = sMatrixCell;

// Sets every cell to 0, touching only the written blocks of the marked rows, and clears the
// row marks (written blocks stay marked: a zero cell there is counted as any other).
void VymazMatice(tCountMatrix* data);

// Counts a pulse at row amplituda (0..4095) and column discrParam (30..4005), or at column
// 4065 of that row when superponovanyPulz is non-zero. x and y, when not null, receive the
// row and the limited parameter column (also for a superposed pulse); cell, when not null, the
// cell counted (column 4065 for a superposed pulse).
void UlozPulzDoMatice(float amplituda, float discrParam, int superponovanyPulz,
                      tCountMatrix* matrix, int* x = nullptr, int* y = nullptr,
                      tMatrixCell* cell = nullptr);

// Counts a pulse at (amplituda, parametr), both limited to 0..4095; cell, when not null,
// receives the cell counted.
void UlozObycejneDoMatice(int amplituda, int parametr, tCountMatrix* matrix,
                          tMatrixCell* cell = nullptr);

// Loads into the cache the cell that UlozPulzDoMatice (or UlozObycejneDoMatice) with the same
// arguments will count, ahead of it; changes nothing.
void PrefetchPulseCell(float amplituda, float discrParam, int superponovanyPulz,
                       const tCountMatrix* matrix);
void PrefetchCell(int amplituda, int parametr, const tCountMatrix* matrix);

// Any thread, while another counts: maps in the memory page of the cell that UlozPulzDoMatice
// (or UlozObycejneDoMatice) with the same arguments will count, unless some thread asked for
// that page before, so that the counting thread does not stop to fault it in. Changes no cell.
void PreparePulseCell(float amplituda, float discrParam, int superponovanyPulz,
                      tCountMatrix* matrix);
void PrepareCell(int amplituda, int parametr, tCountMatrix* matrix);

// Adds count (at least 1) to the cell (row, column), both 0..4095, marking the row like a
// store does. A sum beyond INT32_MAX leaves the cell at INT32_MAX; the result is then 1, else
// 0. Calls for rows in different 64-row bands (rows 0..63, 64..127, ...) touch no common
// memory, so threads may add to one matrix at once when each keeps to bands of its own.
int PrictiDoMatice(tCountMatrix* matrix, int row, int column, std::int32_t count);

// Writes the CSV form of the matrix to an open stream: "XRANGE=4095", "YRANGE=4095",
// "[DATA]", then "row   column   count" for every cell above 0 in row-major order, each line
// ending in CR LF. soucet receives the sum of the written counts. Returns 1 when everything
// was handed to the stream, 0 on a write error (the stream is left open either way).
int ZapisMatici(const tCountMatrix* data, std::FILE* file, std::uint64_t* soucet);

// Writes the matrix as ZapisMatici does to the file named by the two name parts, whole. The file is
// written under a temporary name in the same folder and renamed into place when complete, so the
// name only ever holds a complete file; a failed write removes the temporary file and leaves a
// previous file as it was. On success prints "Bylo ulozeno <sum> impulsu do souboru <name>" on
// standard output and into the statistics file (when open) and returns 1. A file that cannot be
// opened, written completely or closed prints errMsg on standard error and returns 0.
unsigned char UlozMatici(const tCountMatrix* data, const char* nazevSouboruPartA,
                         const char* nazevSouboruPartB, const char* errMsg);

// UlozMatici in three steps, so that several matrices can be written at once: opened in the
// order of the files (nothing printed), written, synced and closed on any thread, each writer
// with a slot (0 .. kMatrixWriters - 1) that no other writer uses meanwhile, then put under
// their names and reported in the order of the files with UlozMatici's messages and result. A file
// written in place (a device, a FIFO: MatrixSaveInPlace) is best written before the next one is
// opened, as UlozMatici does, since its reader may take the files one after another.
constexpr int kMatrixWriters = 4;
struct sMatrixSave {
    tWholeFile target;
    char name[PATH_MAX] = {};
    bool opened = false;
    bool written = false;  // complete (after MatrixSaveReport: and under its name)
    std::uint64_t soucet = 0;
};
using tMatrixSave = sMatrixSave;
bool MatrixSaveOpen(tMatrixSave* s, const char* nazevSouboruPartA, const char* nazevSouboruPartB);
bool MatrixSaveInPlace(const tMatrixSave* s);
void MatrixSaveWrite(tMatrixSave* s, const tCountMatrix* data, int slot);
unsigned char MatrixSaveReport(tMatrixSave* s, const char* errMsg);
