// The run's configuration: the options read once, checked and settled into
// one value that the run hands down. Nothing below the run reads the option
// objects.
#pragma once

#include <string>

#include "smooth/passes.h"

// A Zarr input or output: `--in` names a Zarr array or OME-Zarr image
// folder, `--out` a folder ending in ".zarr".
struct ZarrSettings {
    bool input = false;
    bool output = false;
    int chunkDepth = 0, chunkHeight = 0, chunkWidth = 0;  // `--chunks Z,Y,X`; 0: not given
    int levels = 0;  // `--levels`; 0: until a slice fits one chunk
};

struct RunConfiguration {
    std::string input;              // the input grid description (`--in`)
    bool writeDescription = false;  // `--out` was given ...
    std::string outputDescription;  // ... and names the output description
    int channels = 0;               // 1 gray, 3 colour; 0: as the input is
    bool cleanUp = true;            // remove the scratch tiles at the end
    bool resume = false;            // keep a journal, and continue an earlier one (`--resume`)
    ZarrSettings zarr;
    PassSettings passes;
};

// Settles the parsed options into the run's configuration: a numeric
// option whose word is not wholly a number ends the run; `--xyBlocks` below
// 1 counts as 1; `--threads` above what the machine can use is lowered with
// a warning; an unsupported `--channels` is dropped with a warning; a
// negative, NaN or too large sigma ends the run, and so does `--resume`
// without `--out`.
RunConfiguration configurationFromOptions();
