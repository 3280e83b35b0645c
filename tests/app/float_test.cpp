// Volumes of 32-bit float samples through the whole tool: both paths give
// the samples of a direct sum at float precision (in-slice taps left to
// right, then the window across slices, no rounding or clamp anywhere),
// with and without --zReject and --noBlack, gray and colour, over edge
// tiles; float tiles mixed with integer ones, and a float volume written
// as PNG or JPEG, are refused before any work.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "kernels/gaussian.h"
#include "support/testsupport.h"

namespace {

// A volume held whole: depth x height x width pixels of `channels` floats.
struct FloatVolume {
    // The sizes are in pixels, and samples must hold depth * height * width * channels values
    // before at() is used, as nothing checks the index.
    int depth = 0, height = 0, width = 0, channels = 1;
    std::vector<float> samples;
    float& at(int z, int y, int x, int c)
    {
        // Channels lie side by side within a pixel, then come columns, rows and slices. In a
        // colour volume of 27 rows and 61 columns, at(1, 2, 3, 1) is ((27 + 2) * 61 + 3) * 3 + 1 =
        // 5317. The cast comes first so that the whole product is computed in size_t.
        return samples[((size_t(z) * height + y) * width + x) * channels + c];
    }
    float at(int z, int y, int x, int c) const
    {
        return samples[((size_t(z) * height + y) * width + x) * channels + c];
    }
};

// Tiles of 24 x 20 pixels, the last column 13 wide and the last row 7 high.
constexpr int tileColumns = 3, tileRows = 2, tileWidth = 24, tileHeight = 20, lastWidth = 13, lastHeight = 7;

int columnWidth(int x) { return x + 1 < tileColumns ? tileWidth : lastWidth; }
int rowHeight(int y) { return y + 1 < tileRows ? tileHeight : lastHeight; }

// Signed, fractional, large and tiny values, with black (all-zero) pixels,
// some of them -0, and a few outliers for the rejection.
FloatVolume makeSamples(int depth, int channels)
{
    FloatVolume volume;
    volume.depth = depth;
    volume.height = (tileRows - 1) * tileHeight + lastHeight;
    volume.width = (tileColumns - 1) * tileWidth + lastWidth;
    volume.channels = channels;
    volume.samples.resize(size_t(depth) * volume.height * volume.width * channels);
    // A fixed start makes every run produce the same samples, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int z = 0; z < depth; ++z)
        for (int y = 0; y < volume.height; ++y)
            for (int x = 0; x < volume.width; ++x) {
                // Unsigned arithmetic wraps modulo 2^32 by definition. This draw decides black and
                // outlier for the whole pixel, so its channels share the choice; each channel then
                // draws its own value.
                state = state * 1664525u + 1013904223u;
                // The top four bits are below 3 for 3 of their 16 values, so about a fifth of the
                // pixels are black.
                const bool black = (state >> 28) < 3;
                // The top byte is a multiple of 61 for 0, 61, 122, 183 and 244, which makes about
                // 2 percent of the pixels outliers.
                const bool outlier = (state >> 24) % 61 == 0;
                for (int c = 0; c < channels; ++c) {
                    state = state * 1664525u + 1013904223u;
                    // The upper 24 bits fit a float exactly and give a fraction from 0 to just
                    // under 1, so values run from -300 to just under 700, plus an eighth per
                    // slice.
                    float value = (float(state >> 8) / float(1 << 24) - 0.3f) * 1000.0f + float(z) * 0.125f;
                    if (outlier)
                        value *= 1.0e4f;
                    // Comes after the outlier step, so a pixel chosen for both ends up black.
                    if (black)
                        value = (state & 1) ? -0.0f : 0.0f;
                    volume.at(z, y, x, c) = value;
                }
            }
    return volume;
}

// Cuts the volume into tiles and lists their names by slice, then row, then column. Tile origins
// are multiples of the full tile size, which holds because only the last row and column are
// smaller.
void writeVolume(const TempDir& directory, const FloatVolume& volume)
{
    std::string text = "width: " + std::to_string(tileColumns) + "\nheight: " + std::to_string(tileRows) +
                       "\ndepth: " + std::to_string(volume.depth) + "\n";
    for (int z = 0; z < volume.depth; ++z)
        for (int ty = 0; ty < tileRows; ++ty)
            for (int tx = 0; tx < tileColumns; ++tx) {
                const int w = columnWidth(tx), h = rowHeight(ty);
                std::vector<float> tile(size_t(w) * h * volume.channels);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int c = 0; c < volume.channels; ++c)
                            tile[(size_t(y) * w + x) * volume.channels + c] =
                                volume.at(z, ty * tileHeight + y, tx * tileWidth + x, c);
                const std::string name = "in_z" + std::to_string(z) + "_y" + std::to_string(ty) + "_x" +
                                         std::to_string(tx) + ".tif";
                if (volume.channels == 1)
                    writeImageGray(directory.file(name), tile.data(), w, h);
                else
                    writeImageColor(directory.file(name), tile.data(), w, h);
                text += name + "\n";
            }
    writeFileText(directory.file("in.txt"), text);
}

FloatVolume readOutput(const TempDir& directory, const std::string& header, const FloatVolume& shape)
{
    // Starts as a copy of the input to get its sizes. The loops follow the size found in each
    // file, so a tile that is too small leaves input samples in place, and these show up in the
    // comparison.
    FloatVolume volume = shape;
    for (int z = 0; z < volume.depth; ++z)
        for (int ty = 0; ty < tileRows; ++ty)
            for (int tx = 0; tx < tileColumns; ++tx) {
                const std::string name = header + "_z" + std::to_string(z) + "_y" + std::to_string(ty) + "_x" +
                                         std::to_string(tx) + ".tiff";
                int w = 0, h = 0;
                const SampleBuffer<float> tile =
                    readImageSamples<float>(directory.file(name), volume.channels == 1, w, h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int c = 0; c < volume.channels; ++c)
                            volume.at(z, ty * tileHeight + y, tx * tileWidth + x, c) =
                                tile[(size_t(y) * w + x) * volume.channels + c];
            }
    return volume;
}

// ---- the direct sums ----

// Along x (axis 0) or y (axis 1) within each slice: the taps inside the
// slice, in ascending order, each added as tap * weight + sum, divided by
// the sum of their weights.
FloatVolume smoothAxis(const FloatVolume& in, const GaussianKernel& kernel, int axis)
{
    FloatVolume out = in;
    const int r = kernel.radius;
    for (int z = 0; z < in.depth; ++z)
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x)
                for (int c = 0; c < in.channels; ++c) {
                    float sum = 0.0f, weights = 0.0f;
                    for (int k = -r; k <= r; ++k) {
                        const int tx = axis == 0 ? x + k : x, ty = axis == 1 ? y + k : y;
                        // Taps outside the slice are skipped, not mirrored or repeated. At x = 0
                        // with radius 2, only the taps at 0, 1 and 2 count, and dividing by their
                        // weights alone keeps the edge from darkening.
                        if (tx < 0 || tx >= in.width || ty < 0 || ty >= in.height)
                            continue;
                        const float w = kernel.weights[size_t(k + r)];
                        // Float addition depends on its order, and the result is compared bit for
                        // bit, so neither the ascending taps nor the form of this sum may change.
                        sum = in.at(z, ty, tx, c) * w + sum;
                        weights = w + weights;
                    }
                    out.at(z, y, x, c) = sum / weights;
                }
    return out;
}

// ((p0 * p0 + p1 * p1) + p2 * p2)
float squareOf(const float* p, int channels)
{
    // Adds channel by channel from the left, since another grouping could round differently. It
    // needs at least one channel.
    float square = p[0] * p[0];
    for (int c = 1; c < channels; ++c)
        square = square + p[c] * p[c];
    return square;
}

// The window across slices of every pixel, as the README's model states it.
FloatVolume smoothAcross(const FloatVolume& in, const GaussianKernel& kernel, float zReject, bool noBlack)
{
    FloatVolume out = in;
    const int r = kernel.radius, n = in.channels;
    const auto black = [&](int z, int y, int x) {
        for (int c = 0; c < n; ++c)
            if (in.at(z, y, x, c) != 0.0f)
                return false;
        return true;
    };
    for (int z = 0; z < in.depth; ++z)
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x) {
                const int first = std::max(0, z - r), last = std::min(in.depth - 1, z + r);
                // S is the weighted sum per channel, W the sum of weights and Q the weighted sum
                // of squared lengths. Without rejection, S and W from the first loop already give
                // the result.
                float S[3] = {0, 0, 0}, W = 0.0f, Q = 0.0f;
                for (int k = first; k <= last; ++k) {
                    const float w = kernel.weights[size_t(k - z + r)];
                    float v[3];
                    for (int c = 0; c < n; ++c) {
                        v[c] = in.at(k, y, x, c);
                        S[c] = v[c] * w + S[c];
                    }
                    Q = squareOf(v, n) * w + Q;
                    // A black pixel adds nothing to S or Q anyway, so leaving out its weight is
                    // enough to ignore it.
                    if (!(noBlack && black(k, y, x)))
                        W = w + W;
                }
                if (zReject > 0.0f) {
                    // W is 0 when noBlack finds the whole window black; the mean and the threshold
                    // then become 0 instead of dividing by zero.
                    const bool some = W != 0.0f;
                    float M[3] = {0, 0, 0};
                    for (int c = 0; c < n; ++c)
                        M[c] = some ? S[c] / W : 0.0f;
                    // The mean square less the squared mean is the variance, summed over the
                    // channels. Gray values 1 and 3 at equal weight give a mean of 2 and a
                    // variance of 5 - 4 = 1, so a zReject of 1.5 gives T = 2.25 and both values,
                    // at squared distance 1, stay.
                    float T = (zReject * zReject) * ((some ? Q / W : 0.0f) - squareOf(M, n));
                    const auto distance = [&](int k) {
                        float d[3] = {0, 0, 0};
                        for (int c = 0; c < n; ++c)
                            d[c] = in.at(k, y, x, c) - M[c];
                        return squareOf(d, n);
                    };
                    // When the centre slice itself lies too far from the mean, it becomes the
                    // reference and only slices equal to it are kept. This also catches a flat
                    // window whose variance rounds to just below zero, which would otherwise
                    // reject every slice.
                    if (distance(z) > T) {
                        for (int c = 0; c < n; ++c)
                            M[c] = in.at(z, y, x, c);
                        T = 0.0f;
                    }
                    W = 0.0f;
                    for (int c = 0; c < n; ++c)
                        S[c] = 0.0f;
                    for (int k = first; k <= last; ++k) {
                        // Written as a negated <= so that a comparison with NaN rejects the slice.
                        if (!(distance(k) <= T))
                            continue;
                        const float w = kernel.weights[size_t(k - z + r)];
                        // Distance alone decides in this second sum, so a black slice within T
                        // adds its weight even under noBlack.
                        W = w + W;
                        for (int c = 0; c < n; ++c)
                            S[c] = in.at(k, y, x, c) * w + S[c];
                    }
                }
                // The first test avoids 0 / 0. The second keeps a centre pixel black under noBlack
                // whatever its neighbours hold. The output is +0, which matters because the
                // comparison tells it from -0.
                const bool blackOut = W == 0.0f || (noBlack && black(z, y, x));
                for (int c = 0; c < n; ++c)
                    out.at(z, y, x, c) = blackOut ? 0.0f : S[c] / W;
            }
    return out;
}

// Compares bit patterns, so -0 differs from 0. Both volumes must have the same shape, as the loop
// and the reported position use only the first one's sizes.
std::string firstDifference(const FloatVolume& got, const FloatVolume& expected)
{
    for (size_t i = 0; i < got.samples.size(); ++i)
        if (std::memcmp(&got.samples[i], &expected.samples[i], sizeof(float)) != 0) {
            // Undoes the index of at(): sample 5317 of a colour volume with 27 rows and 61 columns
            // is pixel 1772, which is slice 1, row 2, column 3.
            const size_t pixel = i / size_t(got.channels);
            return "sample " + std::to_string(i) + " (slice " +
                   std::to_string(pixel / (size_t(got.width) * got.height)) + ", row " +
                   std::to_string(pixel / size_t(got.width) % size_t(got.height)) + ", column " +
                   std::to_string(pixel % size_t(got.width)) + "): " + std::to_string(got.samples[i]) +
                   " != " + std::to_string(expected.samples[i]);
        }
    return "";
}

TEST(FloatVolumes, BothPathsGiveTheDirectSumsAtFloatPrecision)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        float zReject;
        bool noBlack;
    } cases[] = {
        {"plain", {}, 0.0f, false},
        {"--zReject 1.5", {"--zReject", "1.5"}, 1.5f, false},
        {"--noBlack", {"--noBlack"}, 0.0f, true},
        {"--zReject 0.8 --noBlack", {"--zReject", "0.8", "--noBlack"}, 0.8f, true},
    };
    // The same two values stand as text in the arguments below and must change together with
    // these.
    const float xySigma = 1.3f, zSigma = 0.9f;
    const int depth = 5;
    for (const int channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "gray" : "colour");
        TempDir directory;
        const FloatVolume input = makeSamples(depth, channels);
        writeVolume(directory, input);
        const GaussianKernel inSlice = gaussianKernel(xySigma), across = gaussianKernel(zSigma);
        // Along x first, then y; the other order could round differently. The rejection and black
        // options act only across slices, so one in-slice result serves all cases.
        const FloatVolume filtered = smoothAxis(smoothAxis(input, inSlice, 0), inSlice, 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const FloatVolume expected = smoothAcross(filtered, across, c.zReject, c.noBlack);
            for (const char* budget : {"", "1"})
                for (const char* threads : {"1", "3"}) {
                    SCOPED_TRACE(std::string(*budget ? "two passes" : "one pass") + ", threads " + threads);
                    // The empty word stands for no variable at all, which is the one-pass run; a
                    // budget of 1 brings the two passes.
                    const ScopedEnvironmentVariable memory("TILESMOOTH_MEMORY_BUDGET", *budget ? budget : nullptr);
                    std::vector<std::string> arguments = {"--in", "in.txt", "--out", "out.txt", "--header", "o",
                                                          "--xySigma", "1.3", "--zSigma", "0.9", "--threads",
                                                          threads, "--xyBlocks", "1"};
                    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
                    const CommandResult result = runTilesmoothBinary(arguments, directory.path());
                    // The runs share one directory and header, so tiles of an earlier run may
                    // still be there. Stopping at a failed run keeps them from being taken for its
                    // output.
                    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
                    EXPECT_EQ(result.standardError, "");
                    int w = 0, h = 0, samples = 0, bits = 0;
                    readImageSize(directory.file("o_z0_y0_x0.tiff"), w, h, samples, bits);
                    EXPECT_EQ(bits, 32);
                    EXPECT_EQ(firstDifference(readOutput(directory, "o", input), expected), "");
                }
        }
    }
}

// Float to PNG or JPEG, and float tiles beside integer ones: one line
// before any tile is written.
TEST(FloatVolumes, RefusedBeforeAnyWorkWhereTheyCannotGo)
{
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--ext", "png"},
         "[ERROR] --ext png: PNG tiles hold integer samples only, and the input tiles have 32-bit float samples "
         "(in_z0_y0_x0.tif); use tif\n"},
        {{"--ext", "jpg"},
         "[ERROR] --ext jpg: JPEG tiles hold integer samples only, and the input tiles have 32-bit float samples "
         "(in_z0_y0_x0.tif); use tif\n"},
        {{"--in", "mixed.txt"},
         "[ERROR] Mixed sample depths: in_z1_y0_x1.tif has 32 bits per sample, deep_z1_y0_x0.tif has 16; the "
         "tiles of a volume are all 32-bit float, all 16-bit or all of 8 bits or fewer\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir directory;
        writeVolume(directory, makeSamples(2, 1));
        // mixed.txt: the first tile of slice 1 is a 16-bit one.
        std::string mixed = readFileText(directory.file("in.txt"));
        // Replaces only the two letters "in" of that name, giving deep_z1_y0_x0.tif and leaving
        // every other line pointing at float tiles.
        mixed.replace(mixed.find("in_z1_y0_x0.tif"), 2, "deep");
        // The first column and row hold full-size tiles, so this one fits its place and differs
        // only in sample depth.
        const std::vector<std::uint16_t> words(size_t(tileWidth) * tileHeight, 7);
        writeImageGray(directory.file("deep_z1_y0_x0.tif"), words.data(), tileWidth, tileHeight);
        writeFileText(directory.file("mixed.txt"), mixed);
        expectRefusedBeforeAnyWork(directory.path(), c.arguments, c.error);
    }
}

}  // namespace
