// What the passes print on standard output: the block lines of --verbose and
// the self-overwriting progress lines of --progress, the same on the two
// passes and the one pass.
#pragma once

#include "smooth/passes.h"
#include "smooth/tilelayout.h"

class PassReport {
public:
    PassReport(const PassSettings& settings, const TileLayout& passLayout)
        : verbose(settings.verbose), progress(settings.progress), layout(passLayout)
    {
    }

    // With --verbose, the block size and the tile counts of each pass.
    void inSliceBlocks() const;
    void crossSliceBlocks() const;

    // With --progress: tile column `column` of band `band` of slice `slice`
    // is filtered; output slice `slice` at tile (column, row) is averaged.
    void inSliceProgress(int column, int band, int slice) const;
    void crossSliceProgress(int column, int row, int slice) const;
    // The line end after the last progress line of a pass.
    void endProgress() const;

    const bool verbose;
    const bool progress;

private:
    const TileLayout layout;
};
