// Tile files of every layout the readers must accept or refuse, written
// with the image libraries directly, and small helpers of the image tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;

// A fresh temporary directory per test; death tests re-run the test in a
// child process, since OpenMP threads may exist.
//
// A death test's child runs the whole test again, with a temporary directory
// of its own; a fatal-error hook removes that directory before the child
// ends. So expected messages name files through pattern(), which matches the
// child's directory as well as this one.
class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Anchored regular expression matching exactly `text` on standard error,
    // any temporary directory standing for this test's one.
    std::string pattern(const std::string& text) const;
    // The same, but after whatever the libraries printed before it.
    std::string endsWith(const std::string& text) const;

    TempDir directory;
};

// For a death test whose library ends the process with exit() instead of
// fatalError: the child's directory is removed then too.
void removeTestDirectoryAtExit();

// Position-dependent samples, so that a swapped row, column or channel shows.
Bytes patternPixels(int width, int height, int samples);
// `count` samples of fixed pseudo-random noise, which no codec compresses.
Bytes noisePixels(int count);
// w x h pixels all equal to `pixel` (its size is the samples per pixel).
Bytes repeatedPixels(int width, int height, const Bytes& pixel);
// Position-dependent 16-bit samples over the whole range, high and low
// bytes all different.
Words patternWords(int width, int height, int samples);
// 16-bit samples as the bytes of the machine's order (TIFF fixtures), or
// big-endian (the rows of a PNG file).
Bytes machineBytesOf(const Words& words);
Bytes bigEndianBytesOf(const Words& words);

struct TiffLayout {
    int width = 1;
    int height = 1;
    int bitsPerSample = 8;
    int samplesPerPixel = 1;   // 0: the tag is not written
    int planarConfig = 1;
    int photometric = 1;
    int tileSide = 0;          // > 0: a tiled file with square tiles of this side
    int tileLength = 0;        // > 0 with tileSide: tiles this many rows high instead
    int sampleFormat = 0;      // > 0: the SampleFormat tag
    int predictor = 0;         // > 0: the Predictor tag
    int rowsPerStrip = 0;      // > 0: strips of this many rows (not with JPEG or separate planes)
    int compression = 1;       // JPEG: quality 100, given RGB samples when YCbCr
    int orientation = 0;       // > 0: the Orientation tag
    std::vector<std::uint16_t> colorMap;  // palette files: the red, then green, then blue entries
    int pages = 1;             // > 1: as many directories, page p holding every sample + 40 p
    bool bigEndian = false;    // the file's byte order; else the machine's
};
// `samples` holds the image interleaved, row after row, at the layout's bit
// depth (16-bit samples in the machine's byte order); separate planes are
// split from it.
void writeTiffFixture(const std::string& path, const TiffLayout& layout, const Bytes& samples);

// An uncompressed gray file with its directory first and a single strip,
// of which only the first `rowsPresent` rows are in the file. With an
// unknown tag (above the tags of the file), the directory also holds an
// entry of that number, which the library warns about and skips.
void writeCutShortTiff(const std::string& path, int width, int height, int rowsPresent, int unknownTag = 0);

// colorSpace is a J_COLOR_SPACE value; components 1, 3 or 4.
void writeJpegFixture(const std::string& path, int width, int height, int components,
                      int colorSpace, const Bytes& samples);
// A stream of tables only, with no image.
void writeJpegTablesOnly(const std::string& path);

struct PngLayout {
    int width = 1;
    int height = 1;
    int colorType = 2;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    Bytes palette;      // RGB triples, for palette images
    Bytes transparency; // tRNS: palette alphas, or one gray / RGB value (16-bit big-endian samples)
};
// `rows` holds the packed rows as the file stores them (before filtering).
void writePngFixture(const std::string& path, const PngLayout& layout, const Bytes& rows);
// Rewrites the width and height of a PNG's header chunk, keeping its CRC valid.
void patchPngSize(const std::string& path, std::uint32_t width, std::uint32_t height);
