/*
 * Computes the two smoothing passes in the plainest way, over whole volumes in memory, and makes
 * the tile files to run them on. The writers fill tiles with repeatable pseudo-random pixels and
 * return their names by slice, row and column; readVolume takes names in that order and joins the
 * tiles into one VolumeImage. The model functions smooth such a volume without tiles, bands or
 * workers, and firstDifference compares two volumes sample by sample. That comparison allows no
 * tolerance, so the order of the float operations and the places where values are rounded are part
 * of the model.
 */
#include "passes_model.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "imageio/imageio.h"
#include "kernels/gaussian.h"

namespace {

std::uint16_t roundToSample(float value, int bits)
{
    const int largest = (1 << bits) - 1;
    const int n = static_cast<int>(std::floor(value + 0.5f));
    if (n >= largest)
        return static_cast<std::uint16_t>(largest);
    if (n <= 0)
        return 0;
    return static_cast<std::uint16_t>(n);
}

VolumeImage emptyLike(const VolumeImage& input)
{
    // Copying the input is the short way to take over its sizes, channel count and bit depth; the
    // samples are then cleared.
    VolumeImage result = input;
    for (auto& slice : result.slices)
        std::fill(slice.begin(), slice.end(), std::uint16_t(0));
    return result;
}

// One separable step along x (alongX) or y over whole slices.
VolumeImage filterStep(const VolumeImage& input, const GaussianKernel& kernel, bool alongX)
{
    // Results go to a separate volume, so no pixel is computed from neighbours that are already
    // filtered.
    VolumeImage result = emptyLike(input);
    const int r = kernel.radius;
    // The extent is that of the whole volume, so the filter runs across tile borders and is cut
    // only at the outer edge.
    const int extent = alongX ? input.width : input.height;
    for (int z = 0; z < input.depth; ++z)
        for (int y = 0; y < input.height; ++y)
            for (int x = 0; x < input.width; ++x) {
                float sums[3] = {0.0f, 0.0f, 0.0f};
                float weightSum = 0.0f;
                const int centre = alongX ? x : y;
                for (int k = centre - r; k <= centre + r; ++k) {
                    // Neighbours outside the volume are left out, not replaced by edge pixels.
                    // With radius 2 at x = 0 only k = 0, 1, 2 count, and dividing by the sum of
                    // their three weights keeps the brightness.
                    if (k < 0 || k >= extent)
                        continue;
                    // The weights run from 0 to 2r with the centre at r, so k = centre - r reads
                    // the first one.
                    const float w = kernel.weights[k - centre + r];
                    weightSum = weightSum + w;
                    for (int s = 0; s < input.channels; ++s) {
                        const float v = alongX ? input.at(z, k, y, s) : input.at(z, x, k, s);
                        sums[s] = sums[s] + v * w;
                    }
                }
                for (int s = 0; s < input.channels; ++s)
                    result.at(z, x, y, s) = roundToSample(sums[s] / weightSum, input.bits);
            }
    return result;
}

}  // namespace

// Filters along x and then along y. filterStep returns whole samples, so values are rounded
// between the two steps; swapping them or keeping floats in between could change the last digit.
VolumeImage modelSmoothXY(const VolumeImage& input, float sigma)
{
    const GaussianKernel kernel = gaussianKernel(sigma);
    return filterStep(filterStep(input, kernel, true), kernel, false);
}

// Averages each pixel over the neighbouring slices. With reject, a first round finds mean and
// variance, and a second averages only the slices close enough to the mean. With noBlack, black
// pixels add no weight in the first round, and a black centre stays black.
VolumeImage modelSmoothZ(const VolumeImage& input, float sigma, bool reject, float zReject, bool noBlack)
{
    const GaussianKernel kernel = gaussianKernel(sigma);
    const int r = kernel.radius;
    const int c = input.channels;
    VolumeImage result = emptyLike(input);
    for (int z = 0; z < input.depth; ++z)
        for (int y = 0; y < input.height; ++y)
            for (int x = 0; x < input.width; ++x) {
                auto sample = [&](int slice, int s) { return static_cast<float>(input.at(slice, x, y, s)); };
                // Black means zero in all channels; a colour pixel with one channel above zero
                // counts as normal.
                auto isBlack = [&](int slice) {
                    for (int s = 0; s < c; ++s)
                        if (input.at(slice, x, y, s) != 0)
                            return false;
                    return true;
                };
                auto squaredDistance = [&](int slice, const float* mean) {
                    float total = 0.0f;
                    for (int s = 0; s < c; ++s) {
                        const float d = sample(slice, s) - mean[s];
                        total = s == 0 ? d * d : total + d * d;
                    }
                    return total;
                };
                // The window is cut at the ends of the volume: with r = 3 and depth 5, slice 0
                // uses slices 0 to 3.
                const int first = std::max(z - r, 0), last = std::min(z + r, input.depth - 1);

                // S sums the weighted samples per channel, Q the weighted squares over all
                // channels and W the weights. R takes the sums that form the result.
                float S[3] = {0, 0, 0}, R[3] = {0, 0, 0}, W = 0.0f, Q = 0.0f;
                for (int k = first; k <= last; ++k) {
                    const float w = kernel.weights[k - z + r];
                    float squares = 0.0f;
                    for (int s = 0; s < c; ++s) {
                        S[s] = sample(k, s) * w + S[s];
                        squares = s == 0 ? sample(k, s) * sample(k, s) : squares + sample(k, s) * sample(k, s);
                    }
                    Q = squares * w + Q;
                    // A black pixel adds zero to S and Q anyway, so leaving its weight out of W is
                    // enough to keep it from darkening the mean.
                    if (!(noBlack && isBlack(k)))
                        W = w + W;
                }
                if (reject) {
                    float M[3] = {0, 0, 0}, E = 0.0f;
                    // W is zero when noBlack skipped every slice in the window. Mean and E then
                    // stay zero instead of being divided by zero.
                    if (W != 0.0f) {
                        for (int s = 0; s < c; ++s)
                            M[s] = S[s] / W;
                        E = Q / W;
                    }
                    float meanSquare = 0.0f;
                    for (int s = 0; s < c; ++s)
                        meanSquare = s == 0 ? M[0] * M[0] : meanSquare + M[s] * M[s];
                    // The limit is zReject squared times the variance, mean of squares less square
                    // of mean. Equally weighted samples 10, 10, 10, 50 have mean 20 and variance
                    // 700 - 400 = 300. With zReject 1 the 50 is dropped, as 900 is above 300, and
                    // the tens stay at 100.
                    float T = (zReject * zReject) * (E - meanSquare);
                    // Starts again from zero, because W must now hold the weights of the accepted
                    // slices only.
                    W = 0.0f;
                    // If the centre itself is an outlier, it replaces the mean and the limit drops
                    // to zero. Only slices with exactly its value are then averaged, so the pixel
                    // keeps its value.
                    if (squaredDistance(z, M) > T) {
                        for (int s = 0; s < c; ++s)
                            M[s] = sample(z, s);
                        T = 0.0f;
                    }
                    for (int k = first; k <= last; ++k) {
                        const float w = kernel.weights[k - z + r];
                        // Distance alone decides here: noBlack is not asked again, so a black
                        // pixel within the limit adds its weight.
                        if (squaredDistance(k, M) <= T) {
                            W = w + W;
                            for (int s = 0; s < c; ++s)
                                R[s] = sample(k, s) * w + R[s];
                        }
                    }
                } else {
                    for (int s = 0; s < c; ++s)
                        R[s] = S[s];
                }
                // The test on W also guards the division below, which is not evaluated when
                // blackOut is true.
                const bool blackOut = (noBlack && isBlack(z)) || W == 0.0f;
                for (int s = 0; s < c; ++s)
                    result.at(z, x, y, s) = blackOut ? 0 : roundToSample(R[s] / W, input.bits);
            }
    return result;
}

// Writes 8-bit tiles and returns their names. The same seed and layout give the same pixels.
// Extensions alternate with x + y + z, so two of them make neighbouring tiles differ in format;
// the list must not be empty.
std::vector<std::string> writeInputVolume(const std::string& directory, const GeneratedLayout& layout, bool grayTiles,
                                          const std::vector<std::string>& extensions, unsigned seed)
{
    const int c = grayTiles ? 1 : 3;
    std::vector<std::string> names;
    // Unsigned arithmetic wraps on overflow, which this generator relies on.
    unsigned state = seed * 2654435761u + 12345u;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // Takes the top bits because the low bits of such a generator repeat after short periods.
        return state >> 24;
    };
    for (int z = 0; z < layout.depth; ++z)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x) {
                const int w = layout.widthOf(x), h = layout.heightOf(y);
                std::vector<std::uint8_t> pixels(std::size_t(w) * h * c);
                for (int p = 0; p < w * h; ++p) {
                    // About one pixel in six is black in all channels at once, so the volume has
                    // pixels for noBlack to act on.
                    const bool black = next() % 6 == 0;
                    for (int s = 0; s < c; ++s)
                        pixels[std::size_t(p) * c + s] = black ? 0 : static_cast<std::uint8_t>(next());
                }
                char name[256];
                std::snprintf(name, sizeof name, "/in_z%d_y%d_x%d.%s", z, y, x,
                              extensions[(x + y + z) % extensions.size()].c_str());
                names.push_back(directory + name);
                if (grayTiles)
                    writeImageGray(names.back(), pixels.data(), w, h);
                else
                    writeImageColor(names.back(), pixels.data(), w, h);
            }
    return names;
}

namespace {

// A big-endian 16-bit TIFF tile, LZW-compressed in one strip, written by the
// library from the machine's samples.
void writeBigEndianTiff(const std::string& path, const std::vector<std::uint16_t>& samples, int width, int height,
                        int channels)
{
    // In libtiff the b in the mode asks for big-endian byte order; it does not mean binary as it
    // does for fopen.
    TIFF* tiff = TIFFOpen(path.c_str(), "wb");
    if (!tiff)
        throw std::runtime_error("cannot create " + path);
    // TIFFSetField takes variable arguments, so nothing converts them; the cast passes the 32-bit
    // type the library reads for this tag.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(height));
    // The library swaps the row it is given in place.
    std::vector<std::uint16_t> row(std::size_t(width) * channels);
    for (int y = 0; y < height; ++y) {
        std::copy(samples.begin() + std::ptrdiff_t(y) * width * channels,
                  samples.begin() + std::ptrdiff_t(y + 1) * width * channels, row.begin());
        TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0);
    }
    // Closing writes out what is still held back, the compressed strip and the directory, so the
    // file is complete only after this.
    TIFFClose(tiff);
}

}  // namespace

// The 16-bit counterpart of writeInputVolume, with the same names, order and share of black
// pixels. The kinds alternate with x + y + z and must not be empty.
std::vector<std::string> writeDeepInputVolume(const std::string& directory, const GeneratedLayout& layout,
                                              bool grayTiles, const std::vector<DeepTileKind>& kinds, unsigned seed)
{
    const int c = grayTiles ? 1 : 3;
    std::vector<std::string> names;
    unsigned state = seed * 2654435761u + 12345u;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // Keeps 16 bits, so samples cover the range from 0 to 65535.
        return state >> 16;
    };
    for (int z = 0; z < layout.depth; ++z)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x) {
                const int w = layout.widthOf(x), h = layout.heightOf(y);
                std::vector<std::uint16_t> pixels(std::size_t(w) * h * c);
                for (int p = 0; p < w * h; ++p) {
                    const bool black = next() % 6 == 0;
                    for (int s = 0; s < c; ++s)
                        pixels[std::size_t(p) * c + s] = black ? 0 : static_cast<std::uint16_t>(next());
                }
                const DeepTileKind& kind = kinds[(x + y + z) % kinds.size()];
                char name[256];
                std::snprintf(name, sizeof name, "/in_z%d_y%d_x%d.%s", z, y, x, kind.extension.c_str());
                names.push_back(directory + name);
                // This branch writes TIFF whatever the extension says, so a bigEndian kind needs a
                // TIFF extension for its name to match its content.
                if (kind.bigEndian)
                    writeBigEndianTiff(names.back(), pixels, w, h, c);
                else if (grayTiles)
                    writeImageGray(names.back(), pixels.data(), w, h);
                else
                    writeImageColor(names.back(), pixels.data(), w, h);
            }
    return names;
}

// Expects names by slice, row and column, as the writers return them. A bit depth of 16 reads deep
// samples; any other value reads bytes.
VolumeImage readVolume(const std::vector<std::string>& names, const GeneratedLayout& layout, int channels, int bits)
{
    VolumeImage volume;
    volume.depth = layout.depth;
    volume.width = layout.width();
    volume.height = layout.height();
    volume.channels = channels;
    volume.bits = bits;
    volume.slices.assign(layout.depth,
                         std::vector<std::uint16_t>(std::size_t(volume.width) * volume.height * channels));
    std::size_t index = 0;
    for (int z = 0; z < layout.depth; ++z)
        for (int y = 0; y < layout.rows; ++y)
            for (int x = 0; x < layout.columns; ++x) {
                // A list that is too short throws here instead of reading past its end.
                const std::string& name = names.at(index++);
                int w = 0, h = 0;
                SampleBuffer<std::uint16_t> deep;
                PixelBuffer bytes;
                if (bits == 16)
                    deep = readImageSamples<std::uint16_t>(name, channels == 1, w, h);
                else
                    bytes = readImageSamples<std::uint8_t>(name, channels == 1, w, h);
                const auto sampleAt = [&](std::size_t i) -> std::uint16_t { return bits == 16 ? deep[i] : bytes[i]; };
                EXPECT_EQ(w, layout.widthOf(x)) << name;
                EXPECT_EQ(h, layout.heightOf(y)) << name;
                // The mismatch is already recorded as a test failure. Skipping the tile leaves its
                // area zero and keeps a larger tile from being written over its neighbours or
                // outside the volume.
                if (w != layout.widthOf(x) || h != layout.heightOf(y))
                    continue;
                // Offsets use the full tile size even for a smaller last tile: with tileWidth 5,
                // column 2 of tile 1 lands at x = 7.
                for (int row = 0; row < h; ++row)
                    for (int column = 0; column < w; ++column)
                        for (int s = 0; s < channels; ++s)
                            volume.at(z, x * layout.tileWidth + column, y * layout.tileHeight + row, s) =
                                sampleAt((std::size_t(row) * w + column) * channels + s);
            }
    return volume;
}

// Lists slice after slice in stored order, the order that readVolume expects.
std::vector<std::string> gridTileNames(const ImageTileGrid3D& grid)
{
    std::vector<std::string> names;
    for (const ImageTileGrid2D& slice : grid.slices)
        names.insert(names.end(), slice.tileNames.begin(), slice.tileNames.end());
    return names;
}

// Returns an empty string if the volumes are equal, otherwise the place and both values of the
// first mismatch, so a test can compare the result with "" and still print something useful.
std::string firstDifference(const VolumeImage& actual, const VolumeImage& expected)
{
    // Must come before the loops, which use the sizes of actual to index expected as well.
    if (actual.depth != expected.depth || actual.width != expected.width || actual.height != expected.height ||
        actual.channels != expected.channels || actual.bits != expected.bits)
        return "volume shapes differ";
    for (int z = 0; z < actual.depth; ++z)
        for (int y = 0; y < actual.height; ++y)
            for (int x = 0; x < actual.width; ++x)
                for (int s = 0; s < actual.channels; ++s)
                    if (actual.at(z, x, y, s) != expected.at(z, x, y, s))
                        return "slice " + std::to_string(z) + ", x " + std::to_string(x) + ", y " +
                               std::to_string(y) + ", channel " + std::to_string(s) + ": " +
                               std::to_string(actual.at(z, x, y, s)) +
                               " != " + std::to_string(expected.at(z, x, y, s));
    return std::string();
}
