// The run's configuration: the options read once, checked and settled into
// one value that the run hands down and never changes. Nothing below the
// run reads the option objects. The first process of a job sends it to the
// others with the volume (configurationMessage), which take it instead of
// their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "grid/tilegrid.h"
#include "imageio/imageio.h"
#include "kernels/crossslice.h"
#include "smooth/passes.h"

// What the tiles' bytes and names depend on.
struct FilterSettings {
    float xySigma = 0.0f;  // in-slice standard deviation in pixels; 0: none
    float zSigma = 0.0f;   // cross-slice standard deviation in slices; 0: none
    int bandRows = 4;      // `--xyBlocks`, at least 1; a volume of fewer tile rows takes them all
    WindowRules window;    // black exclusion and outlier rejection across slices
    TileNaming naming;     // the scratch and output tiles
    TiffCompression compression = TiffCompression::lzw;  // of the TIFF ones (`--compression`)
};

// How a process does its share of the run, which does not change what it
// writes: each process of a job settles its own.
struct RunWork {
    int workers = 1;        // threads of the passes, at least 1
    bool progress = false;  // self-overwriting progress lines
    bool verbose = false;   // timing, memory and block-size lines
    double progressEvery = 0.0;  // seconds between lines of the run's state (`--progressEvery`); 0: none
};

// A Zarr input or output: `--in` names a Zarr array or OME-Zarr image
// folder, `--out` a folder ending in ".zarr".
struct ZarrSettings {
    bool input = false;
    bool output = false;
    int chunkDepth = 0, chunkHeight = 0, chunkWidth = 0;  // `--chunks Z,Y,X`; 0: not given
    int levels = 0;  // `--levels`; 0: until a slice fits one chunk
    // The chunks' coding, from `--compression`: blosc with zstd (also when
    // not given), zlib (deflate) or none.
    enum Coding { bloscZstd = 0, zlib = 1, raw = 2 };
    int coding = bloscZstd;
};

struct RunConfiguration {
    std::string input;              // the input grid description (`--in`)
    bool writeDescription = false;  // `--out` was given ...
    std::string outputDescription;  // ... and names the output description
    int channels = 0;               // 1 gray, 3 colour; 0: as the input is
    bool keepScratch = false;       // the scratch tiles stay on disk (`--noCleanUp`)
    bool resume = false;            // keep a journal, and continue an earlier one (`--resume`)
    FilterSettings filter;
    ZarrSettings zarr;
    RunWork work;
};

// Settles the parsed options into the run's configuration: a numeric
// option whose word is not wholly a number ends the run; `--xyBlocks` below
// 1 counts as 1; `--threads` above what the machine can use is lowered with
// a warning; an unsupported `--channels` is dropped with a warning; a
// negative, NaN or too large sigma ends the run, and so do `--resume`
// without `--out`, a `--header` or `--scratchHeader` with white space or
// a control character, `--chunks` or `--levels` without a Zarr `--out` or
// not of their form, and a `--compression` that names no choice or is
// given with an `--ext` of another format than TIFF, and a `--progressEvery`
// that is no number of seconds from 0.001 to 1000000. The warnings go to standard error unless
// `writeWarnings` is false, and are appended to `warnings` when it is given.
RunConfiguration configurationFromOptions(std::string* warnings = nullptr, bool writeWarnings = true);

// Gray processing (else colour) of this input: `--channels` when given,
// else the input's own kind.
bool grayProcessing(const RunConfiguration& configuration, const ImageTileGrid3D& input);

// The passes' settings for a run over this input, its units still to be
// given: the filter, the scratch tiles kept or not and this process's work,
// a band being at most the slice's tile rows.
PassSettings passSettingsOf(const RunConfiguration& configuration, const ImageTileGrid3D& input);

// What the journal of a resumable run keeps of the configuration: the
// settings the output depends on, as the user writes them ("--xySigma",
// "2"), with the processing and the band rows this input gives.
std::vector<std::pair<std::string, std::string>> journalSettingsOf(const RunConfiguration& configuration,
                                                                   const ImageTileGrid3D& input);

// The configuration but its work as bytes, and back (the work comes back
// as RunWork's defaults). A message that is not one of configurationMessage
// ends the run.
std::string configurationMessage(const RunConfiguration& configuration);
RunConfiguration configurationFromMessage(const std::string& message);

// The first setting but the work in which two configurations differ, as
// "--option" and each one's value; an empty option when they are the same.
struct SettingDifference {
    std::string option;
    std::string mine, theirs;
};
SettingDifference firstDifference(const RunConfiguration& mine, const RunConfiguration& theirs);
