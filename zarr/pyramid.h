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

// Writes level `level` (1 or more) of the image from level - 1, which must be
// complete for the slices of the chunks handled: the chunks of z-chunk
// indices k with k mod `shares` = `share` (a process's share of a job; 0 and
// 1 alone), chunk row by chunk row. Holds one chunk depth of twice a chunk
// height of the level above, across its width, at a time: memory grows with
// the slice width, never with the depth. Chunks are read and written on
// `workers` threads.
template <typename Sample>
void buildPyramidLevel(const ZarrImage& image, int level, int share, int shares, int workers);

// The samples the pyramid holds at a time for the image, in bytes, at its
// largest level step.
std::uint64_t pyramidMemoryEstimate(const ZarrImageLayout& layout, int workers);
