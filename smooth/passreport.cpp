// The verbose and progress lines of the passes.
#include "smooth/passreport.h"

#include <cstdio>

// Prints a pass's tile geometry and running position; each method tests its own flag, so callers
// need not.
void PassReport::inSliceBlocks() const
{
    if (!verbose)
        return;
    std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
    std::printf("\t\tBlocks: %d x %d\n", layout.columns, layout.rows);
}

void PassReport::crossSliceBlocks() const
{
    if (!verbose)
        return;
    std::printf("\t\tBlock Size: %d x %d\n", layout.blockWidth, layout.blockHeight);
    std::printf("\t\tBlocks: %d x %d x %d\n", layout.columns, layout.rows, layout.depth);
}

void PassReport::inSliceProgress(int column, int band, int slice) const
{
    // The carriage return lets the next line overwrite this one; the trailing blanks cover
    // leftovers of a longer line.
    if (progress)
        std::printf("XY-Smoothing[%d %d] %d / %d               \r", column, band, slice, layout.depth);
}

void PassReport::crossSliceProgress(int column, int row, int slice) const
{
    // Slices count from 0, so a depth of 10 ends at 9 / 10.
    if (progress)
        std::printf("Z-Smoothing[%d %d] %d / %d                \r", column, row, slice, layout.depth);
}

void PassReport::endProgress() const
{
    // Without this newline, later output would overprint the last progress line.
    if (progress)
        std::printf("\n");
}
