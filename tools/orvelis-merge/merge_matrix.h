// Count matrix files read back and summed: the checked reader of the CSV matrix form and the
// exact cell-by-cell sum of many files.
//
// A matrix file is accepted only in the form the matrix writer produces: the lines
// "XRANGE=4095", "YRANGE=4095", "[DATA]", then "row   column   count" lines (decimal, no
// sign, no leading zeros, three spaces between), row and column 0..4095, count
// 1..2147483647, cells in strictly ascending row-major order (each cell once), every line
// ending in CR LF and nothing after the last one. Anything else is refused with the file
// name, the line number and what was wrong. Sums saturate at INT32_MAX, as the counters of a
// run do, and the cells where that happened are counted, never wrapped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "function/matrix.h"

struct sMergeResult {
    std::uint64_t saturatedCells;  // cells whose true sum exceeds INT32_MAX
    int firstSaturatedRow;         // the first of them in row-major order, -1 when none
    int firstSaturatedColumn;
};
using tMergeResult = sMergeResult;

// Reads, checks and sums the files into sum (which must be clear), on up to `threads`
// threads. A file that cannot be read gives "<path>: <reason>". Stops at the first bad file
// in the order given, with its message in error, and then leaves sum unspecified.
bool MergeMatrixFiles(const std::vector<std::string>& paths, int threads, tCountMatrix* sum,
                      tMergeResult* result, std::string* error);
