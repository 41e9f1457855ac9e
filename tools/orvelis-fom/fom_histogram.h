// Figure of merit of pulse-shape discrimination, from a count matrix file.
//
// The matrix file holds one "row   column   count" line per occupied cell (row = energy or
// amplitude, column = discrimination parameter 30 .. 4005, 4065 = pile-up). The rows of an
// energy band are projected onto the parameter axis, rebinned, and the two most prominent
// peaks are located; the figure of merit is the distance between them divided by the sum of
// their full widths at half maximum, all in parameter units.
#pragma once

#include <string>
#include <vector>

constexpr int kFomFirstColumn = 30;   // the lowest discrimination column of the matrices
constexpr int kFomLastColumn = 4005;  // the highest; 4065 (pile-up) is left out

struct FomPeak {
    double position;  // parameter value of the peak (parabola through the top three bins)
    double height;    // counts in the top bin
    double fwhm;      // full width at half maximum, parameter units
    bool mirrored;    // the inner half-maximum lay beyond the valley: twice the outer half width
};

struct FomResult {
    long long pulses = 0;  // counts of the band within the discrimination columns
    bool found = false;    // two peaks were found
    FomPeak low{};         // the peak at the lower parameter (gammas)
    FomPeak high{};        // the peak at the higher parameter (neutrons)
    double valley = 0.0;   // the lowest bin between them
    double fom = 0.0;
};

// Reads the matrix file and sums rows minRow .. maxRow (inclusive) per column, into
// projection[0 .. 4095]. False after a message on standard error.
bool FomReadProjection(const std::string& path, int minRow, int maxRow,
                       std::vector<long long>* projection);

// Rebins the discrimination columns by `binWidth` and finds the two peaks.
FomResult FomAnalyse(const std::vector<long long>& projection, int binWidth);
