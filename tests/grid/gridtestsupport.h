// Fixtures of the grid tests: small generated tiles and exact-message
// patterns for the fatal paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The value of sample `index` of a tile made with `seed`; tiles with
// different seeds differ in every sample.
inline std::uint8_t tileSample(int seed, size_t index)
{
    return static_cast<std::uint8_t>(seed * 37 + index * 11 + index / 7);
}

// Pixels of a w x h tile with `channels` samples per pixel.
std::vector<std::uint8_t> tilePixels(int w, int h, int channels, int seed);

// Writes a tile through the image-file writers, in the format of the name's
// extension.
void writeGrayTile(const std::string& path, int w, int h, int seed = 1);
void writeColorTile(const std::string& path, int w, int h, int seed = 1);

// A regular expression that matches exactly `text` and nothing else.
std::string exactly(const std::string& text);
// The same, where `temporaryDirectory` stands for any directory: a death
// test runs again in a child process, which makes its own TempDir.
std::string exactly(const std::string& text, const std::string& temporaryDirectory);
