// The command-line option scanner: a POSIX-style getopt of our own, kept in its own namespace
// so that it never meets the C library's getopt and its globals.
//
// The scanner keeps its position between calls and starts afresh (element 1, nothing moved,
// no "--" seen) whenever argv or argc differs from the previous call, or when the caller has
// set optind to 0. Unless the option string begins with '+' or POSIXLY_CORRECT is set,
// non-option elements are moved to the end of argv in place, in the order met, so that after
// the final -1 argv[optind..argc-1] are exactly the non-options. A separate option argument is
// the next element not beginning with '-' behind the option (or behind the last argument
// already taken); elements beginning with '-' in between are scanned as options later, so a
// separate argument never begins with '-'. Messages go to standard error, only when opterr
// is nonzero; nothing is allocated.
#pragma once

namespace scanner {

// The argument of the option just returned, or null; reset to null at every call.
extern char* optarg;
// Index of the next element to scan; after -1 the index of the first non-option.
extern int optind;
// Nonzero (the initial value) enables the two error messages.
extern int opterr;
// The option character of the last error; initially '?'.
extern int optopt;

// The next option character, '?' for an invalid option or a missing argument, 1 for a
// non-option when optstr begins with '-' (optarg then points to it), -1 at the end.
int getopt(int argc, char** argv, const char* optstr);

}  // namespace scanner
