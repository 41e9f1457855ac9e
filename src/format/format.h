// Bounded text formatting shared by the statistics printers.
//
// Every printer writes its block at a position of a caller's buffer and returns the number of
// characters written. AppendF never writes past `room` bytes (the NUL included) and returns
// the characters that actually landed, so a caller that advances by the result stays inside
// its buffer whatever the values. FormatExp renders "%1.0e" with at least three exponent
// digits (1e+003, 3e-005), the form that the statistics files carry.
#pragma once

#include <cstddef>

struct sExpText {
    char text[32];
};
using tExpText = sExpText;

// printf-style formatting at `s`, bounded by `room` bytes including the terminating NUL.
// Returns the number of characters stored (without the NUL); 0 when room is 0.
int AppendF(char* s, std::size_t room, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The value as "%1.0e" would print it, with the exponent widened to three digits.
// Infinities and not-a-number keep their plain form ("inf", "-nan").
tExpText FormatExp(double value);
