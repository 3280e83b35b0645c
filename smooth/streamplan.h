// The plan of the one-pass path: its geometry and the sizes of its rings.
#pragma once

#include <cstddef>

#include "grid/tilegrid.h"
#include "smooth/passes.h"
#include "smooth/tilelayout.h"

// The geometry of the path and the sizes of its rings: one plan serves the
// memory estimate and the run, so that the estimate is what the run takes.
//
// The work is a sequence of tokens, unit by unit. A unit is a band t and a
// run of its output slices z0 .. z1-1 (the whole band, 0 .. D-1, unless the
// run hands out shorter runs); its tokens take the slices z = z0-R .. z1+R-1
// (from 0 on) and within a slice the tile columns j. Token (t, z, j) with
// z < D reads tile column j of band slice (t, z); the band column it
// completes (j-1, and at the last column j itself) is filtered in the slice
// into the filtered ring; when z - R is one of the unit's output slices the
// same columns of it are averaged from the ring and written. The tokens
// z >= D only average: they spread the band's last R output slices over
// tokens of their own. A run of slices other than the whole band filters
// the R slices beyond each of its ends again (its halo).
struct StreamPlan : TileLayout {
    int channels = 1;
    int sampleBytes = 1;   // 1 or 2: the volume's depth
    int bandRows = 0;      // N, tile rows per band (at most the grid's rows: the bands and bytes are the same)
    int bands = 0;
    bool haloRows = false;  // a band's entries 0 and N+1 (the rows above and below it) can lie in the grid
    int xyRadius = 0;
    int zRadius = 0;  // the window radius, at most D-1
    int workers = 1;
    int tokensInFlight = 1;
    int inputSlots = 0;     // column sets (N+2 entries) of the input ring
    int filteredSlots = 0;  // band slices (N x columns blocks) of the filtered ring
    std::size_t blockBytes = 0;

    int entries() const { return bandRows + 2; }
    int usedEntries() const { return bandRows + (haloRows ? 2 : 0); }
    long long blockCount() const
    {
        return static_cast<long long>(inputSlots) * usedEntries() +
               static_cast<long long>(filteredSlots) * columns * bandRows +
               static_cast<long long>(workers) * (usedEntries() + 1) + 1;
    }
};

// The plan for a volume with `channels` samples a pixel.
StreamPlan streamPlanOf(const ImageTileGrid3D& input, int channels, const PassSettings& settings);
