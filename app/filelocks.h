// One run per set of files. Each set of files a run writes -- its scratch
// tiles, its output tiles, its output description -- has a lock file beside
// it, which the run holds locked (flock) from before the first tile is read
// to its end; a run that would write a set that a running run holds is
// refused. The kernel releases the locks of a process however it ends, so a
// killed run blocks nobody.
#pragma once

#include <string>

#include "app/configuration.h"

// The lock files of the run's sets:
// "<scratchHeader>_xyscratch_tiles.lock" and "<header>_tiles.lock" beside
// the tiles; with `--subDirs` "<scratchHeader>_xyscratch_slices.lock" and
// "<header>_slices.lock" beside the per-slice directories; "<out>.lock"
// beside the `--out` description (none when `--out` is not given or names
// something other than a regular file, such as a device). Two runs whose
// tiles have the same names have the same lock files, whatever the spelling
// of the folder.
std::string scratchTilesLockPath(const RunConfiguration& configuration);
std::string outputTilesLockPath(const RunConfiguration& configuration);
std::string descriptionLockPath(const RunConfiguration& configuration);

// Takes the locks of the run's output tiles and description, creating the
// lock files where missing.
// A set that another run holds ends the run with
// "[ERROR] Another run is writing the same <set> (locked: <lock file>)\n",
// and so does a lock file that cannot be opened for another reason than a
// folder that is missing or not writable (no file of the set can be made
// there then, and the set needs no lock). Where the file system has no
// locks the run goes on with one warning. The lock files are removed when
// the run ends early (base/temporaries.h).
void lockWrittenFileSets(const RunConfiguration& configuration);

// The same for the scratch tiles, taken once the run knows it writes them
// (the two passes, or the one pass with --noCleanUp) and before it reads a
// tile's pixels: a one pass that writes no scratch tile makes no lock file
// of them either.
void lockScratchTiles(const RunConfiguration& configuration);

// At the end of a finished run: removes the lock files and releases the
// locks. A file that was there under a lock file's name and holds data is
// only locked, never removed.
void unlockWrittenFileSets();
