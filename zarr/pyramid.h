// The levels of a multiscale image: each halves y and x of the one above by
// the mean of 2 x 2 pixels, z kept.
#pragma once

#include <cstdint>

#include "zarr/image.h"

// One row of the halved image from rows 2i (`upper`) and 2i+1 (`lower`,
// null at an odd bottom edge) of `width` pixels of `channels` samples: pixel
// x is the mean of the samples that exist among columns 2x and 2x+1 of both
// rows, rounded half up for integer samples (float samples: their mean).
template <typename Sample>
void halveRows(const Sample* upper, const Sample* lower, int width, int channels, Sample* out);

// Writes levels 1 .. N-1 of the image from level 0, which must be complete
// for the slices handled: those of the z-chunk indices k with k mod
// `shares` = `share` (a process's share of a job; 0 and 1 alone). Each
// z-chunk goes to one of `workers` threads, which builds its levels in turn,
// chunk row by chunk row, holding one chunk depth of twice a chunk height
// of the level above, across its width: memory grows with the slice width
// and the workers, never with the depth.
// Levels below `firstLevel` are taken as written.
template <typename Sample>
void buildPyramid(const ZarrImage& image, int share, int shares, int workers, int firstLevel = 1);

// The memory the pyramid holds at a time for the image, in bytes: per
// worker its band at the largest level step and a few chunks.
std::uint64_t pyramidMemoryEstimate(const ZarrImageLayout& layout, int workers);
