// Whole-file output: a file that whoever reads its name finds complete (the old one or the new
// one), however the writing program ends.
//
// A regular file, or a name where nothing stands yet, is written under a temporary name in the
// same folder (".orvelis-<host>-<pid>-<n>.tmp"), synced to the disk and renamed over the name
// once complete. A symbolic link is followed: its target is replaced, or created when it does
// not exist yet (as opening the link for writing would create it), and the link stays. A replaced
// file keeps its permissions; a new one gets those of a plain creation (0666 less the umask).
// A name that is not a regular file (a device such as /dev/full, a FIFO) is written in place.
// A regular file or a new name in a folder where no temporary file can be created is not
// opened (the old file stays as it was). Errors of every step are reported to the caller;
// nothing is printed here.
#pragma once

#include <climits>
#include <cstdio>

struct sWholeFile {
    std::FILE* file = nullptr;
    char path[PATH_MAX] = {};  // what the temporary file is renamed to
    char temp[PATH_MAX] = {};  // "" when written in place
};
using tWholeFile = sWholeFile;

// Opens `name` for writing whole: t->file, or nullptr (errno set) when it cannot be opened.
std::FILE* WholeFileOpen(const char* name, tWholeFile* t);
// Flushes, syncs a temporary file and closes: true when every byte reached the file (and
// writeFailed is false). On failure a temporary file is removed; the name is left as it was.
bool WholeFileClose(tWholeFile* t, bool writeFailed);
// After a successful WholeFileClose: puts the file under its name (true when done; nothing to
// do for a file written in place). On failure the temporary file is removed.
bool WholeFileCommit(tWholeFile* t);
// After a successful WholeFileClose, instead of the commit: removes the temporary file.
void WholeFileAbandon(tWholeFile* t);
// WholeFileClose, then WholeFileCommit.
bool WholeFileFinish(tWholeFile* t, bool writeFailed);
// Removes from the folder of `name` the temporary files that processes of this host that no
// longer exist left behind (a run killed while writing). Only names of the form above.
void WholeFileRemoveLeftovers(const char* name);
