// Checks of invariants whose breach would corrupt the results silently (a pulse handed on
// twice, a slot finished twice): on in every build, release included. A broken invariant is a
// fault of the program, not of its input, so the program stops at once with a message on
// standard error rather than write outputs that look right. `what` names the invariant.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void CheckInvariant(bool holds, const char* what) {
    if (!holds) [[unlikely]] {
        std::fprintf(stderr, "\ninternal error: %s\n", what);
        std::abort();
    }
}
