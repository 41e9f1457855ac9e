// Checks of invariants whose breach would corrupt the results silently (a pulse handed on
// twice, a slot finished twice): on in every build, release included. A broken invariant is a
// fault of the program, not of its input, so the run stops at once with a message on standard
// error rather than write outputs that look right.
#pragma once

#include <cstdio>
#include <cstdlib>

// The place of the check comes from the macro: std::source_location is not in every standard
// library the fuzz targets' compiler builds against.
#define CheckInvariant(holds, what) CheckInvariantAt((holds), (what), __FILE__, __LINE__)

inline void CheckInvariantAt(bool holds, const char* what, const char* file, int line) {
    if (!holds) [[unlikely]] {
        std::fprintf(stderr, "\ninternal error: %s (%s:%d)\n", what, file, line);
        std::abort();
    }
}
