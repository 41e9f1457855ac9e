// Checks of invariants whose breach would corrupt the results silently (a pulse handed on
// twice, a slot finished twice): on in every build, release included. A broken invariant is a
// fault of the program, not of its input, so the run stops at once with a message on standard
// error rather than write outputs that look right.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

inline void CheckInvariant(bool holds, const char* what,
                           std::source_location at = std::source_location::current()) {
    if (!holds) [[unlikely]] {
        std::fprintf(stderr, "\ninternal error: %s (%s:%u)\n", what, at.file_name(),
                     static_cast<unsigned>(at.line()));
        std::abort();
    }
}
