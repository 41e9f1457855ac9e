// Reproducible elementary functions for the simulator.
//
// The simulator promises byte-identical files for a given seed on every machine. The C library's
// exp and log are accurate, but their last bits are not promised to agree between library
// versions, so the simulator uses these instead: range reduction and polynomials in plain IEEE
// double arithmetic (no fused multiply-add, the build forbids contraction), with frexp and ldexp,
// which are exact. Accuracy is a few units in the last place, ample for a physical model.
#pragma once

// e^x; 0 for x below -745, +infinity above 709.78.
double SimExp(double x);

// Natural logarithm of x > 0; -infinity for 0, not-a-number for negative or NaN arguments.
double SimLog(double x);
