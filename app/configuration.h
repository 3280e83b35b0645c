// The run's configuration: the options read once, checked and settled into
// one value that the run hands down. Nothing below the run reads the option
// objects.
#pragma once

#include <string>

#include "smooth/passes.h"

struct RunConfiguration {
    std::string input;              // the input grid description (`--in`)
    bool writeDescription = false;  // `--out` was given ...
    std::string outputDescription;  // ... and names the output description
    int channels = 0;               // 1 gray, 3 colour; 0: as the input is
    bool cleanUp = true;            // remove the scratch tiles at the end
    bool resume = false;            // keep a journal, and continue an earlier one (`--resume`)
    double progressEvery = 0.0;     // seconds between lines of the run's state (`--progressEvery`); 0: none
    PassSettings passes;
};

// Settles the parsed options into the run's configuration: a numeric
// option whose word is not wholly a number ends the run; `--xyBlocks` below
// 1 counts as 1; `--threads` above what the machine can use is lowered with
// a warning; an unsupported `--channels` is dropped with a warning; a
// negative, NaN or too large sigma ends the run, and so do `--resume`
// without `--out` and a `--progressEvery` that is not a positive number.
RunConfiguration configurationFromOptions();
