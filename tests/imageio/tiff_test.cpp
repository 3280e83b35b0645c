// TIFF tiles: the written layout, the accepted files and their conversions,
// and the refusals.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include <tiffio.h>

#include "base/report.h"
#include "fixtures.h"
#include "imageio/formats.h"

namespace {

// Checks the TIFF writers, readers and size probe for 8-bit, 16-bit and float tiles. Written files
// are inspected through libtiff and byte by byte; files to be read come mostly from
// writeTiffFixture, which a TiffLayout steers, and are compared with samples worked out in the
// test. Gray of colour is the truncated mean for integers and the float mean for floats. Refusals
// end the process with status 1 and so run in children under EXPECT_EXIT. The chosen compression
// is state of the whole process: tests that change it set it back to LZW.
class TiffTiles : public ImageFileTest {};

// The tag numbers of the file's first directory, read from the file itself.
std::vector<int> directoryTags(const std::string& path)
{
    // Parses the classic TIFF layout by hand, so the result holds what is on disk and none of the
    // defaults that the library fills in. The first byte gives the byte order, 'I' for
    // little-endian, and bytes 4 to 7 the offset of the first directory.
    const Bytes bytes = readFileBytes(path);
    const bool little = bytes.at(0) == 'I';
    // Puts a number together from its lowest byte up; in a big-endian file that byte is the last
    // one. For 01 00 there, i = 0 takes the 00 and i = 1 the 01 shifted by 8, which gives 256. An
    // offset beyond the file makes at() throw.
    auto read = [&](size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i)
            value |= std::uint32_t(bytes.at(at + (little ? i : size - 1 - i))) << (8 * i);
        return value;
    };
    const std::uint32_t offset = read(4, 4);
    const std::uint32_t count = read(offset, 2);
    std::vector<int> tags;
    // A directory is a two-byte count followed by entries of 12 bytes, each beginning with its tag
    // number.
    for (std::uint32_t i = 0; i < count; ++i)
        tags.push_back(int(read(offset + 2 + 12 * i, 2)));
    return tags;
}

TEST_F(TiffTiles, WrittenLayoutTagByTag)
{
    for (int samples : {1, 3}) {
        SCOPED_TRACE(samples == 1 ? "gray" : "color");
        const std::string path = directory.file("layout.tif");
        const Bytes pixels = patternPixels(5, 3, samples);
        if (samples == 1)
            TIFFWriteGray(path, pixels.data(), 5, 3);
        else
            TIFFWriteColor(path, pixels.data(), 5, 3);

        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
        // TIFFGetField stores through untyped pointers, so the variables must have the width of
        // the tag's type: 32 bits for the two sizes and the rows per strip, 16 bits for the others
        // here.
        std::uint16_t bits = 0, spp = 0, compression = 0, planar = 0, photometric = 0, unit = 0,
                      orientation = 0, predictor = 0;
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &planar));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation));
        // TIFFGetField, unlike TIFFGetFieldDefaulted, reports failure for a tag that is not set.
        // This therefore says that the LZW strips are written without a predictor.
        EXPECT_FALSE(TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor));
        EXPECT_EQ(width, 5u);
        EXPECT_EQ(height, 3u);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(spp, samples);
        // The numbers are those of the file format: compression 5 is LZW, planar 1 is contiguous,
        // photometric 2 is RGB and 1 min-is-black, unit 1 is none, orientation 1 is top-left.
        EXPECT_EQ(compression, 5);
        EXPECT_EQ(rowsPerStrip, 1u);
        EXPECT_EQ(planar, 1);
        EXPECT_EQ(photometric, samples == 3 ? 2 : 1);
        EXPECT_EQ(unit, 1);
        EXPECT_EQ(orientation, 1);
        EXPECT_EQ(TIFFNumberOfStrips(tiff), 3u);
        EXPECT_FALSE(TIFFIsTiled(tiff));
        // The call moves to the next directory and fails when there is none, so the file holds a
        // single image.
        EXPECT_FALSE(TIFFReadDirectory(tiff)) << "a second image";
        TIFFClose(tiff);

        // Nothing beyond the table and the strip offsets and byte counts.
        EXPECT_EQ(directoryTags(path), (std::vector<int>{256, 257, 258, 259, 262, 273, 274, 277, 278,
                                                         279, 284, 296}));
    }
}

// The library writing straight to the file, tag by tag in the writers'
// order: the bytes the writers must give, however they get them to disk.
void writeTiffTheLibrarysWay(const std::string& path, const Bytes& pixels, int width, int height, int samples)
{
    // A failing ASSERT leaves just this function, and it needs a function returning void; the
    // caller goes on to compare the files.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (samples == 3)
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (samples == 1)
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    Bytes row(size_t(width) * samples);
    for (int y = 0; y < height; ++y) {
        // TIFFWriteScanline takes a pointer to writable memory, so the row is copied out of the
        // const pixels first.
        std::copy(pixels.begin() + y * row.size(), pixels.begin() + (y + 1) * row.size(), row.begin());
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
}

// The writers encode a file in memory and write it whole; the readers decode
// a copy of the whole file. Neither may change a byte: small and edge-sized
// tiles, and noise whose encoding outgrows the first memory reserved.
TEST_F(TiffTiles, WrittenBytesAreTheLibrarysOwnAndReadBack)
{
    struct Shape {
        int width, height;
        bool noise;
    };
    for (const Shape shape : {Shape{1, 1, false}, Shape{37, 5, false}, Shape{300, 200, true}}) {
        for (int samples : {1, 3}) {
            SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + " x " +
                         std::to_string(samples));
            const Bytes pixels = shape.noise ? noisePixels(shape.width * shape.height * samples)
                                             : patternPixels(shape.width, shape.height, samples);
            const std::string ours = directory.file("ours.tif"), theirs = directory.file("theirs.tif");
            if (samples == 1)
                TIFFWriteGray(ours, pixels.data(), shape.width, shape.height);
            else
                TIFFWriteColor(ours, pixels.data(), shape.width, shape.height);
            writeTiffTheLibrarysWay(theirs, pixels, shape.width, shape.height, samples);
            const Bytes written = readFileBytes(ours);
            EXPECT_EQ(written, readFileBytes(theirs));
            if (shape.noise) {
                // Noise has no repeats for LZW to use and comes out longer than it went in. That
                // is how 60000 gray bytes of 300 x 200 can pass 65536 in the file.
                EXPECT_GT(written.size(), size_t(1) << 16);
            }

            int width = 0, height = 0;
            const PixelBuffer back = samples == 1 ? TIFFReadGray(ours, width, height)
                                                  : TIFFReadColor(ours, width, height);
            ASSERT_EQ(width, shape.width);
            ASSERT_EQ(height, shape.height);
            // The pattern and noise tiles must come back unchanged, gray through the gray reader
            // and colour through the colour one, so no conversion takes part.
            EXPECT_EQ(Bytes(back.get(), back.get() + pixels.size()), pixels);
        }
    }
}

// One pixel as the file stores it and what both readers must make of it. The test fills a whole
// tile with filePixel, so any position in the result can be checked against the same values.
struct ConversionCase {
    const char* name;
    int samplesPerPixel;
    int photometric;
    Bytes filePixel;
    std::uint8_t gray;
    Bytes color;
};

TEST_F(TiffTiles, ReadersConvertEverySampleCount)
{
    // Gray is the truncated mean: 10, 20, 31 sum to 61 and give 20, and 255, 255, 254 sum to 764
    // and give 254, where the PNG reader rounds to 255. Min-is-white turns 40 into 255 - 40 = 215.
    // Alpha stays out of the sum, so the RGBA pixel gives 20 as well.
    const ConversionCase cases[] = {
        {"gray", 1, PHOTOMETRIC_MINISBLACK, {77}, 77, {77, 77, 77}},
        {"gray min-is-white inverted", 1, PHOTOMETRIC_MINISWHITE, {40}, 215, {215, 215, 215}},
        {"gray without SamplesPerPixel tag", 0, PHOTOMETRIC_MINISBLACK, {9}, 9, {9, 9, 9}},
        {"rgb 10,20,31 truncates", 3, PHOTOMETRIC_RGB, {10, 20, 31}, 20, {10, 20, 31}},
        {"rgb 1,1,2", 3, PHOTOMETRIC_RGB, {1, 1, 2}, 1, {1, 1, 2}},
        {"rgb 255,255,254", 3, PHOTOMETRIC_RGB, {255, 255, 254}, 254, {255, 255, 254}},
        {"rgba drops alpha", 4, PHOTOMETRIC_RGB, {10, 20, 31, 200}, 20, {10, 20, 31}},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("conversion.tif");
        TiffLayout layout;
        layout.width = 3;
        layout.height = 2;
        // A count of 0 stands for a file without the SamplesPerPixel tag; the pixel written is
        // still one byte, and the readers must take it as gray.
        layout.samplesPerPixel = c.samplesPerPixel;
        layout.photometric = c.photometric;
        writeTiffFixture(path, layout, repeatedPixels(3, 2, c.filePixel));

        int width = 0, height = 0;
        const PixelBuffer gray = TIFFReadGray(path, width, height);
        ASSERT_EQ(width, 3);
        ASSERT_EQ(height, 2);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(gray[i], c.gray) << "pixel " << i;
        const PixelBuffer color = TIFFReadColor(path, width, height);
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(color[i * 3 + k], c.color[k]) << "pixel " << i << " sample " << k;
    }
}

TEST_F(TiffTiles, ProbeReportsTheFileAsStored)
{
    const std::string path = directory.file("rgba.tif");
    TiffLayout layout;
    layout.width = 7;
    layout.height = 4;
    layout.samplesPerPixel = 4;
    layout.photometric = PHOTOMETRIC_RGB;
    writeTiffFixture(path, layout, patternPixels(7, 4, 4));
    int width = 0, height = 0, samples = 0, bits = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(TIFFReadSize(path, width, height, samples, bits));
    // A file that the readers accept has to be probed without a word on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 4);
    // The stored count is reported, alpha included, although the colour reader returns three
    // samples of such a file.
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(bits, 8);
}

TEST_F(TiffTiles, SeparatePlanesOfOneSampleAreReportedAndRead)
{
    const std::string path = directory.file("planar-gray.tif");
    TiffLayout layout;
    layout.width = 6;
    layout.height = 4;
    // With one sample per pixel there is a single plane, whose rows look like contiguous ones. The
    // reader therefore reports the configuration, 2 where it expects 1, but does not end the run,
    // and the pixels come back whole. Planar RGB is refused in UnsupportedLayoutsEndTheRun.
    layout.planarConfig = PLANARCONFIG_SEPARATE;
    const Bytes pixels = patternPixels(6, 4, 1);
    writeTiffFixture(path, layout, pixels);
    int width = 0, height = 0;
    ::testing::internal::CaptureStderr();
    const PixelBuffer gray = TIFFReadGray(path, width, height);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] TIFFReadColor: Planar configuration must be contiguous: 2 != 1\n");
    ASSERT_EQ(width, 6);
    ASSERT_EQ(height, 4);
    EXPECT_EQ(Bytes(gray.get(), gray.get() + pixels.size()), pixels);
}

// ---- files read as a viewer shows them ----

// The first differing sample, by position, or nothing.
std::string firstDifference(const Bytes& expected, const std::uint8_t* actual, int width, int height, int samples,
                            size_t pitch = 0)
{
    // The expected samples are packed tightly. The actual ones may lie in a wider block: pitch is
    // then its row length in bytes, and 0 means packed. Bytes between the end of a row and the
    // pitch are not looked at.
    const size_t rowBytes = size_t(width) * samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < samples; ++c) {
                const std::uint8_t want = expected[y * rowBytes + size_t(x) * samples + c];
                const std::uint8_t got = actual[y * (pitch ? pitch : rowBytes) + size_t(x) * samples + c];
                if (want != got)
                    return "x " + std::to_string(x) + " y " + std::to_string(y) + " channel " + std::to_string(c) +
                           ": " + std::to_string(got) + " != " + std::to_string(want);
            }
    // An empty string means equal. Tests compare the result with "", so a failure prints the
    // position and both values instead of two whole images.
    return "";
}

TEST_F(TiffTiles, PalettesAreReadThroughTheirMap)
{
    struct PaletteCase {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        std::uint8_t (*entry)(int index, int channel);  // the 8-bit colour of each entry
        int probeSamples;
    };
    // Entry values wrap to a byte, so gray entry 255 is 772 modulo 256, which is 4, the same in
    // all three channels. In the last palette entry 200 is 55, 55, 1 and the others are gray; that
    // one entry makes the probe say 3.
    const PaletteCase cases[] = {
        {"gray entries", [](int i, int) { return std::uint8_t(i * 3 + 7); }, 1},
        {"colour entries", [](int i, int c) { return std::uint8_t(c == 0 ? i : c == 1 ? 255 - i : i * 5); }, 3},
        // An entry no pixel uses still makes the palette a colour one.
        {"one colour entry", [](int i, int c) { return std::uint8_t(i == 200 && c == 2 ? 1 : 255 - i); }, 3},
    };
    const int width = 6, height = 4;
    Bytes indices;
    // The indices run from 0 to 5 * 37 + 3 * 11 = 218 without wrapping. None is 200, so the single
    // colour entry of the last case is indeed unused.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            indices.push_back(std::uint8_t(x * 37 + y * 11));
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 16-bit map values: the colour in the high byte, noise in the low one.
        TiffLayout layout;
        layout.width = width;
        layout.height = height;
        layout.photometric = PHOTOMETRIC_PALETTE;
        // The map holds the 256 reds, then the greens, then the blues. Gray entry 1 is 10, so its
        // red is stored as 10 * 256 + 13 = 2573, and the reader must get back 10 from the high
        // byte whatever the low byte says.
        for (int channel = 0; channel < 3; ++channel)
            for (int i = 0; i < 256; ++i)
                layout.colorMap.push_back(std::uint16_t(c.entry(i, channel) * 256 + ((i * 13 + channel) & 0xFF)));
        const std::string path = directory.file("palette.tif");
        writeTiffFixture(path, layout, indices);

        int w = 0, h = 0, samples = 0, bits = 0;
        EXPECT_TRUE(TIFFReadSize(path, w, h, samples, bits));
        EXPECT_EQ(samples, c.probeSamples);
        Bytes color, gray;
        // Works out both expected images from the palette function. Gray is the truncated mean of
        // the mapped colour, not the index: in the second palette index 37 is 37, 218, 185, which
        // sums to 440 and gives 146.
        for (std::uint8_t index : indices) {
            int sum = 0;
            for (int channel = 0; channel < 3; ++channel) {
                color.push_back(c.entry(index, channel));
                sum += color.back();
            }
            gray.push_back(std::uint8_t(sum / 3));
        }
        const PixelBuffer colorRead = TIFFReadColor(path, w, h);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        EXPECT_EQ(firstDifference(color, colorRead.get(), width, height, 3), "");
        const PixelBuffer grayRead = TIFFReadGray(path, w, h);
        EXPECT_EQ(firstDifference(gray, grayRead.get(), width, height, 1), "");
    }
}

TEST_F(TiffTiles, EveryOrientationIsApplied)
{
    // Where stored row 0 and stored column 0 are seen, as the tag's values
    // are defined.
    enum Side { top, bottom, left, right };
    // Each row pairs a tag value with the sides on which stored row 0 and stored column 0 are
    // seen. The two sides lie on different axes in all eight rows, which the placing below relies
    // on.
    const struct {
        int orientation;
        Side row0, column0;
    } cases[] = {{1, top, left},  {2, top, right},  {3, bottom, right}, {4, bottom, left},
                 {5, left, top}, {6, right, top}, {7, right, bottom}, {8, left, bottom}};
    // The sides differ in length, so an image that was mirrored but should have been turned shows
    // up in its size already.
    const int storedWidth = 5, storedHeight = 3;
    for (const auto& c : cases) {
        for (const int samples : {1, 3}) {
            SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", " + std::to_string(samples) +
                         " samples");
            const Bytes stored = patternPixels(storedWidth, storedHeight, samples);
            TiffLayout layout;
            layout.width = storedWidth;
            layout.height = storedHeight;
            layout.samplesPerPixel = samples;
            layout.photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
            layout.orientation = c.orientation;
            const std::string path = directory.file("turned.tif");
            writeTiffFixture(path, layout, stored);

            // Orientations 1 to 4 keep rows as rows. For 5 to 8 row 0 is seen on the left or
            // right, so stored rows become columns and the 5 x 3 image is shown as 3 x 5.
            const bool rowsAcross = c.row0 == top || c.row0 == bottom;
            const int shownWidth = rowsAcross ? storedWidth : storedHeight;
            const int shownHeight = rowsAcross ? storedHeight : storedWidth;
            // Stored row r lies r rows or columns in from the side of row 0,
            // stored column col as far in from the side of column 0.
            const auto place = [&](Side side, int offset, int& x, int& y) {
                // One call sets one coordinate and leaves the other alone, so a pixel needs a call
                // for its row and one for its column.
                switch (side) {
                case top: y = offset; break;
                case bottom: y = shownHeight - 1 - offset; break;
                case left: x = offset; break;
                case right: x = shownWidth - 1 - offset; break;
                }
            };
            Bytes shown(stored.size());
            for (int r = 0; r < storedHeight; ++r) {
                for (int col = 0; col < storedWidth; ++col) {
                    int x = 0, y = 0;
                    // For orientation 6, row 0 is on the right and column 0 on top. Stored row 0,
                    // column 1 goes to x = 3 - 1 - 0 = 2 by the first call and to y = 1 by the
                    // second.
                    place(c.row0, r, x, y);
                    place(c.column0, col, x, y);
                    for (int k = 0; k < samples; ++k)
                        shown[(size_t(y) * shownWidth + x) * samples + k] =
                            stored[(size_t(r) * storedWidth + col) * samples + k];
                }
            }

            int w = 0, h = 0, probeSamples = 0, bits = 0;
            EXPECT_TRUE(TIFFReadSize(path, w, h, probeSamples, bits));
            // The probe has to give the size as shown, not as stored, or it would disagree with
            // what the readers return for turned files.
            EXPECT_EQ(w, shownWidth);
            EXPECT_EQ(h, shownHeight);
            const PixelBuffer read = samples == 1 ? TIFFReadGray(path, w, h) : TIFFReadColor(path, w, h);
            ASSERT_EQ(w, shownWidth);
            ASSERT_EQ(h, shownHeight);
            EXPECT_EQ(firstDifference(shown, read.get(), w, h, samples), "");

            // Into a block with a wider row pitch, as the passes read tiles.
            const size_t pitch = size_t(shownWidth + 2) * samples;
            Bytes block(pitch * shownHeight, 0);
            // The block is two pixels wider than the shown image. Passing the pitch to
            // firstDifference makes it step over that margin.
            EXPECT_TRUE(TIFFReadIntoBlock(path, samples == 1, {block.data(), pitch, shownWidth, shownHeight}, w, h));
            EXPECT_EQ(firstDifference(shown, block.data(), w, h, samples, pitch), "");
        }
    }
}

// A lossy codec: the colours come back near the written ones, and gray is
// the truncated mean of the colour read, as for any RGB file.
TEST_F(TiffTiles, JpegCompressedYCbCrIsReadAsRgb)
{
    const int width = 24, height = 20;
    Bytes pixels;
    // The samples change slowly from pixel to pixel and stay within a byte: red ends at 40 + 4 *
    // 23 = 132, green at 200 - 3 * 19 = 143, blue at 100 + 46 + 38 = 184. Such gradients lose
    // little in JPEG.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.insert(pixels.end(), {std::uint8_t(40 + 4 * x), std::uint8_t(200 - 3 * y),
                                         std::uint8_t(100 + 2 * x + 2 * y)});
    TiffLayout layout;
    layout.width = width;
    layout.height = height;
    layout.samplesPerPixel = 3;
    layout.photometric = PHOTOMETRIC_YCBCR;
    layout.compression = COMPRESSION_JPEG;
    const std::string path = directory.file("ycbcr.tif");
    writeTiffFixture(path, layout, pixels);

    int w = 0, h = 0, samples = 0, bits = 0;
    EXPECT_TRUE(TIFFReadSize(path, w, h, samples, bits));
    EXPECT_EQ(samples, 3);
    const PixelBuffer color = TIFFReadColor(path, w, h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(color[i]) - int(pixels[i])));
    // No sample may be off by more than 6 levels, which still tells RGB from YCbCr values passed
    // through unconverted.
    EXPECT_LE(worst, 6);
    const PixelBuffer gray = TIFFReadGray(path, w, h);
    // Gray is compared with the colour read, not with the written pixels: those differ by the
    // coding loss, while the mean of the decoded colours can be checked exactly.
    for (int i = 0; i < width * height; ++i)
        ASSERT_EQ(gray[i], (color[i * 3] + color[i * 3 + 1] + color[i * 3 + 2]) / 3) << "pixel " << i;
}

// The warning is given once per process: the case runs in a child. Its
// status says what it found: 0 when all was as it should be.
[[noreturn]] void probeAndReadPages(const std::string& twoPages, const std::string& threePages,
                                    const std::string& onePage, const Bytes& firstPage)
{
    // A later finding overwrites an earlier one, so the status names the last check that failed:
    // 10 for the captured probe, 11 for the pixels of the first page, 12 for the captured probe
    // after the warning.
    int status = 0;
    int w = 0, h = 0, samples = 0, bits = 0;
    // Probed ahead in capture mode, the warning is only noted.
    const CapturedOutcome ahead = runCapturingFailures([&] { TIFFReadSize(twoPages, w, h, samples, bits); });
    // The captured probe must succeed and must have something to say. If it used up the one
    // warning, the uncaptured probe below would be silent and the parent would miss the message.
    if (ahead.failed || !ahead.hadOutput)
        status = 10;
    // The order matters here. The single-page file comes first and has nothing to warn of; the
    // first uncaptured probe of twoPages then prints the warning, which must name that file.
    TIFFReadSize(onePage, w, h, samples, bits);
    TIFFReadSize(twoPages, w, h, samples, bits);
    const PixelBuffer gray = TIFFReadGray(twoPages, w, h);
    if (Bytes(gray.get(), gray.get() + firstPage.size()) != firstPage)
        status = 11;
    // By now the warning has been given, so a file with more pages has to be probed and read in
    // silence.
    TIFFReadSize(threePages, w, h, samples, bits);
    TIFFReadColor(threePages, w, h);
    // Once given, it makes no probe talkative.
    if (runCapturingFailures([&] { TIFFReadSize(threePages, w, h, samples, bits); }).hadOutput)
        status = 12;
    std::exit(status);
}

TEST_F(TiffTiles, MultiPageFilesWarnOncePerRun)
{
    const Bytes firstPage = patternPixels(4, 3, 1);
    TiffLayout layout;
    layout.width = 4;
    layout.height = 3;
    std::vector<std::string> paths;
    // The order of the counts fixes the paths: paths[0] has two pages, paths[1] three and paths[2]
    // one, as probeAndReadPages takes them.
    for (const int pages : {2, 3, 1}) {
        layout.pages = pages;
        paths.push_back(directory.file(std::to_string(pages) + "-pages.tif"));
        writeTiffFixture(paths.back(), layout, firstPage);
    }
    // Status 0 covers what the child checked itself; the text of the warning is checked here,
    // since the child cannot see its own stderr.
    EXPECT_EXIT(probeAndReadPages(paths[0], paths[1], paths[2], firstPage), ::testing::ExitedWithCode(0),
                pattern("[WARNING] Only the first image of a multi-page TIFF is read: " + paths[0] +
                        " (further such tiles are not reported)\n"));
}

// Unlike TiffTiles, whose files must be read, these files must be refused with an exact message.
// The status is 1 in each test, so the message is what tells one refusal from another.
class TiffRefusals : public ImageFileTest {};

TEST_F(TiffRefusals, UnsupportedLayoutsEndTheRun)
{
    struct Case {
        const char* name;
        TiffLayout layout;
        std::string message;
    };
    // Builds the layouts of the table with a fixed height of 2; the sample format stays as
    // TiffLayout has it.
    auto layoutOf = [](int width, int bits, int spp, int planar, int photometric) {
        TiffLayout layout;
        layout.width = width;
        layout.height = 2;
        layout.bitsPerSample = bits;
        layout.samplesPerPixel = spp;
        layout.planarConfig = planar;
        layout.photometric = photometric;
        return layout;
    };
    // The layout is taken by value, so the change is made to a copy that is then returned.
    auto withSampleFormat = [](TiffLayout layout, int sampleFormat) {
        layout.sampleFormat = sampleFormat;
        return layout;
    };
    // The planar RGB case is caught by its row length: a row of one plane is 512 bytes, while 512
    // pixels of three samples need 1536. The sample format matters at 8 bits too, so signed and
    // untyped bytes are refused although their size fits.
    const Case cases[] = {
        {"16-bit", layoutOf(4, 16, 1, 1, PHOTOMETRIC_MINISBLACK),
         "[ERROR] TIFFReadColor: Unsupported number of bits per sample: 16"},
        {"2 samples", layoutOf(4, 8, 2, 1, PHOTOMETRIC_MINISBLACK),
         "[ERROR] TIFFReadColor: Unsupported number of samples per pixel: 2"},
        {"planar rgb", layoutOf(512, 8, 3, 2, PHOTOMETRIC_RGB),
         "[ERROR] TIFFReadColor: Scanline sizes do not agree: 512!=1536"},
        {"signed 8-bit", withSampleFormat(layoutOf(4, 8, 1, 1, PHOTOMETRIC_MINISBLACK), SAMPLEFORMAT_INT),
         "[ERROR] TIFFReadColor: Unsupported sample format: 2 = signed integer with 8 bits per sample"},
        {"untyped 8-bit", withSampleFormat(layoutOf(4, 8, 3, 1, PHOTOMETRIC_RGB), SAMPLEFORMAT_VOID),
         "[ERROR] TIFFReadColor: Unsupported sample format: 4 = untyped with 8 bits per sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("refused.tif");
        const TiffLayout& l = c.layout;
        // The fixture needs as many bytes as the layout describes: the 16-bit case has 4 * 2 * 1 *
        // 16 / 8 = 16. Their value is of no matter, since the layout is refused.
        writeTiffFixture(path, l, Bytes(size_t(l.width) * l.height * l.samplesPerPixel * l.bitsPerSample / 8, 5));
        int width = 0, height = 0;
        const std::string message = pattern(c.message + " (" + path + ")\n");
        // Both readers must give the same text, which names TIFFReadColor even when the gray one
        // was called.
        EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(TIFFReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
    }
}

TEST_F(TiffRefusals, UndecodableRowsEndTheRun)
{
    int width = 0, height = 0;

    // The directory is written last, so a file cut short loses its image
    // data but keeps no directory; damaged strip data is what remains.
    const std::string damaged = directory.file("damaged.tif");
    TiffLayout lzw;
    lzw.width = 40;
    lzw.height = 3;
    lzw.compression = COMPRESSION_LZW;
    writeTiffFixture(damaged, lzw, patternPixels(40, 3, 1));
    Bytes bytes = readFileBytes(damaged);
    // The header takes the first 8 bytes and stays as it is, so the file still opens and its
    // directory is found. The 32 bytes overwritten after it belong to the image data, and the
    // first row fails.
    for (size_t i = 8; i < 40; ++i)
        bytes[i] = 0xFF;
    writeFileText(damaged, std::string(bytes.begin(), bytes.end()));
    EXPECT_EXIT(TIFFReadGray(damaged, width, height), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] Failed to read scanline 0: " + damaged + "\n"));

    // Damaged data in a tile of a tiled file: the rows of its row of tiles
    // are refused like rows of a damaged strip.
    const std::string tiled = directory.file("tiled.tif");
    TiffLayout tiles;
    tiles.width = 40;
    tiles.height = 40;
    tiles.samplesPerPixel = 3;
    tiles.photometric = PHOTOMETRIC_RGB;
    // Sides of 16 put three tiles across the 40 columns. The damage lies in the first tile, which
    // holds part of row 0, so scanline 0 is the one reported.
    tiles.tileSide = 16;
    tiles.compression = COMPRESSION_LZW;
    writeTiffFixture(tiled, tiles, patternPixels(40, 40, 3));
    bytes = readFileBytes(tiled);
    for (size_t i = 8; i < 40; ++i)
        bytes[i] = 0xFF;
    writeFileText(tiled, std::string(bytes.begin(), bytes.end()));
    EXPECT_EXIT(TIFFReadColor(tiled, width, height), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] Failed to read scanline 0: " + tiled + "\n"));
}

TEST_F(TiffRefusals, TruncatedFileEndsTheRun)
{
    const std::string path = directory.file("truncated.tif");
    // The directory of this file can be read but its image data cannot, so opening succeeds and
    // the first row fails. The library's read error comes before the reader's own line.
    writeCutShortTiff(path, 32, 8, 1);
    int width = 0, height = 0;
    EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1),
                "TIFFFillStrip: Read error .*\n" + endsWith("[ERROR] Failed to read scanline 0: " + path + "\n"));
}

TEST_F(TiffRefusals, OversizedTileIsRefusedBeforeAllocation)
{
    const std::string path = directory.file("huge.tif");
    // The directory claims 800 million pixels. The message must be about the size and not about a
    // scanline, which shows that the check comes before the rows are read.
    writeCutShortTiff(path, 40000, 20000, 0);
    int width = 0, height = 0;
    EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] Unsupported image size: 40000 x 20000 (" + path + ")\n"));
}

TEST_F(TiffRefusals, FilesThatCannotBeOpened)
{
    const std::string missing = directory.file("missing.tif");
    const std::string unwritable = directory.file("no-such-directory/tile.tif");
    const Bytes pixels(6, 1);
    int width = 0, height = 0, samples = 0, bits = 0;
    // The library prints a message of its own about the failed open. The leading line break asks
    // for that line to be there, and endsWith for ours to come last.
    const std::string notRead = "\n" + endsWith("[ERROR] TIFFOpen failed (" + missing + ")\n");
    const std::string notWritten = "\n" + endsWith("[ERROR] TIFFOpen failed (" + unwritable + ")\n");
    EXPECT_EXIT(TIFFReadGray(missing, width, height), ::testing::ExitedWithCode(1), notRead);
    EXPECT_EXIT(TIFFReadColor(missing, width, height), ::testing::ExitedWithCode(1), notRead);
    EXPECT_EXIT(TIFFReadSize(missing, width, height, samples, bits), ::testing::ExitedWithCode(1), notRead);
    EXPECT_EXIT(TIFFWriteGray(unwritable, pixels.data(), 2, 3), ::testing::ExitedWithCode(1), notWritten);
    EXPECT_EXIT(TIFFWriteColor(unwritable, pixels.data(), 2, 1), ::testing::ExitedWithCode(1), notWritten);
}

TEST_F(TiffRefusals, UndecodedPhotometricInterpretationsAreRefused)
{
    const struct {
        const char* name;
        int photometric;
        int samples;
        // The end of the message: the tag's value and its name. Min-is-white is refused for three
        // samples only because of the count; with one sample the readers invert it.
        std::string what;
    } cases[] = {
        {"CMYK", PHOTOMETRIC_SEPARATED, 4, "5 = separated (CMYK)"},
        {"YCbCr not JPEG-compressed", PHOTOMETRIC_YCBCR, 3, "6 = YCbCr, not JPEG-compressed"},
        {"CIE L*a*b*", PHOTOMETRIC_CIELAB, 3, "8 = CIE L*a*b*"},
        {"min-is-white with three samples", PHOTOMETRIC_MINISWHITE, 3, "0 = min-is-white with 3 samples per pixel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout layout;
        layout.width = 4;
        layout.height = 2;
        layout.samplesPerPixel = c.samples;
        layout.photometric = c.photometric;
        const std::string path = directory.file("refused.tif");
        writeTiffFixture(path, layout, patternPixels(4, 2, c.samples));
        // The same text is expected from the probe and both readers, though the wording names
        // TIFFReadColor.
        const std::string message =
            endsWith("[ERROR] TIFFReadColor: Unsupported photometric interpretation: " + c.what + " (" + path + ")\n");
        int width = 0, height = 0, samples = 0, bits = 0;
        // Refused while the grid is built, not first when a pass reads it.
        EXPECT_EXIT(TIFFReadSize(path, width, height, samples, bits), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(TIFFReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
    }
}

// PackBits data whose first row's run is longer than the row: the library
// only warns and cuts the run.
void writeOverrunningPackBits(const std::string& path)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    // In PackBits a count byte n above 128 repeats the next byte 257 - n times. 0xF1 is 241 and
    // gives 16 copies, twice the row of 8; 0xF9 is 249 and gives exactly 8.
    Bytes runOf16 = {0xF1, 0x55}, runOf8 = {0xF9, 0x22};
    // TIFFWriteRawStrip stores the bytes without encoding them, which is what lets a run longer
    // than the row get into the file. With one row per strip the second row stays valid.
    TIFFWriteRawStrip(tiff, 0, runOf16.data(), tmsize_t(runOf16.size()));
    TIFFWriteRawStrip(tiff, 1, runOf8.data(), tmsize_t(runOf8.size()));
    TIFFClose(tiff);
}

TEST_F(TiffRefusals, DataTheLibraryOnlyWarnsAboutEndsTheRun)
{
    const std::string path = directory.file("overrun.tif");
    writeOverrunningPackBits(path);
    int width = 0, height = 0, samples = 0, bits = 0;
    ::testing::internal::CaptureStderr();
    // The probe decodes no rows, so it accepts the file and stays silent; the fault in the data
    // comes out when a reader reaches row 0.
    EXPECT_TRUE(TIFFReadSize(path, width, height, samples, bits));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The run gives 16 bytes for a row of 8, so the library discards 8 and would go on. The reader
    // must take that warning for a failed row.
    const std::string message = pattern("PackBitsDecode: Warning, Discarding 8 bytes to avoid buffer overrun.\n"
                                        "[ERROR] Failed to read scanline 0: " + path + "\n");
    EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(TIFFReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
}

// ---- 16-bit samples ----

class DeepTiffTiles : public ImageFileTest {};

// The tool's 16-bit tiles: the same layout with BitsPerSample 16, read back
// equal, probed as 16 bits; the 8-bit readers refuse them.
TEST_F(DeepTiffTiles, WrittenTilesHaveSixteenBitsAndReadBackEqual)
{
    for (int samples : {1, 3}) {
        SCOPED_TRACE(samples == 1 ? "gray" : "color");
        const std::string path = directory.file("deep.tif");
        const Words pixels = patternWords(37, 5, samples);
        if (samples == 1)
            TIFFWriteGray(path, pixels.data(), 37, 5);
        else
            TIFFWriteColor(path, pixels.data(), 37, 5);

        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        // Sixteen-bit variables for the short tags and a 32-bit one for the rows per strip, as
        // TIFFGetField writes them by the tag's own type.
        std::uint16_t bits = 0, spp = 0, compression = 0, photometric = 0;
        std::uint32_t rowsPerStrip = 0;
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip));
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric));
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(spp, samples);
        EXPECT_EQ(compression, COMPRESSION_LZW);
        EXPECT_EQ(rowsPerStrip, 1u);
        EXPECT_EQ(photometric, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFClose(tiff);
        // The list equals that of the 8-bit tiles. It has neither 317, the predictor, nor 339, the
        // sample format, so the samples count as unsigned by the format's default.
        EXPECT_EQ(directoryTags(path), (std::vector<int>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 284, 296}));

        int width = 0, height = 0, probedSamples = 0, probedBits = 0;
        EXPECT_TRUE(TIFFReadSize(path, width, height, probedSamples, probedBits));
        EXPECT_EQ(probedSamples, samples);
        EXPECT_EQ(probedBits, 16);
        const SampleBuffer<std::uint16_t> back =
            samples == 1 ? TIFFReadGray16(path, width, height) : TIFFReadColor16(path, width, height);
        ASSERT_EQ(width, 37);
        ASSERT_EQ(height, 5);
        // The words are compared in memory, so the reader has to deliver them in the machine's
        // byte order whatever order the file uses.
        EXPECT_EQ(Words(back.get(), back.get() + pixels.size()), pixels);
    }
}

// The 16-bit counterpart of ConversionCase: filePixel and color are in the machine's byte order,
// and the fixture brings them into the file's order.
struct DeepConversionCase {
    const char* name;
    int samplesPerPixel;
    int photometric;
    Words filePixel;
    std::uint16_t gray;
    Words color;
};

// Files of either byte order give the same samples in memory, converted as
// at 8 bits: gray of RGB(A) truncated, min-is-white inverted.
TEST_F(DeepTiffTiles, BothByteOrdersAreReadAndConverted)
{
    // Min-is-white turns 1000 into 65535 - 1000 = 64535. The samples 300, 20000 and 65535 sum to
    // 85835, and a third of that truncates to 28611; the PNG reader rounds the same colour to
    // 28612.
    const DeepConversionCase cases[] = {
        {"gray", 1, PHOTOMETRIC_MINISBLACK, {0x1234}, 0x1234, {0x1234, 0x1234, 0x1234}},
        {"gray min-is-white inverted", 1, PHOTOMETRIC_MINISWHITE, {1000}, 64535, {64535, 64535, 64535}},
        {"rgb 300,20000,65535 truncates", 3, PHOTOMETRIC_RGB, {300, 20000, 65535}, 28611, {300, 20000, 65535}},
        {"rgba drops alpha", 4, PHOTOMETRIC_RGB, {1, 1, 2, 65535}, 1, {1, 1, 2}},
    };
    for (const bool bigEndian : {false, true})
        for (const DeepConversionCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? ", big-endian" : ", little-endian"));
            const std::string path = directory.file("conversion.tif");
            TiffLayout layout;
            layout.width = 70;
            layout.height = 2;
            layout.bitsPerSample = 16;
            layout.samplesPerPixel = c.samplesPerPixel;
            layout.photometric = c.photometric;
            layout.compression = COMPRESSION_LZW;
            layout.bigEndian = bigEndian;
            // The 70 x 2 tile is 140 copies of the pixel, so both rows and each column must give
            // the same result.
            Words samples;
            for (int i = 0; i < 140; ++i)
                samples.insert(samples.end(), c.filePixel.begin(), c.filePixel.end());
            writeTiffFixture(path, layout, machineBytesOf(samples));
            // Makes sure the fixture did write the order asked for, 'M' for big-endian and 'I' for
            // little-endian. Otherwise both rounds could test the same kind of file unnoticed.
            EXPECT_EQ(readFileBytes(path).at(0), bigEndian ? 'M' : 'I');

            int width = 0, height = 0;
            const SampleBuffer<std::uint16_t> gray = TIFFReadGray16(path, width, height);
            ASSERT_EQ(width, 70);
            ASSERT_EQ(height, 2);
            for (int i = 0; i < 140; ++i)
                ASSERT_EQ(gray[i], c.gray) << "pixel " << i;
            const SampleBuffer<std::uint16_t> color = TIFFReadColor16(path, width, height);
            for (int i = 0; i < 140; ++i)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(color[i * 3 + k], c.color[k]) << "pixel " << i << " sample " << k;
        }
}

// The 16-bit readers take 16-bit files of the layouts the 8-bit ones take.
TEST_F(DeepTiffTiles, OtherLayoutsAreRefused)
{
    // The other layouts are copies of this one, or of signedSamples, with a few fields changed, so
    // a field set here reaches them all.
    TiffLayout eightBit;
    eightBit.width = 4;
    eightBit.height = 2;
    TiffLayout twoSamples = eightBit;
    twoSamples.bitsPerSample = 16;
    twoSamples.samplesPerPixel = 2;
    TiffLayout palette = eightBit;
    palette.bitsPerSample = 16;
    palette.photometric = PHOTOMETRIC_PALETTE;
    // A 16-bit index needs 65536 entries in each of the three channels. The map is complete, so it
    // is the depth of the palette that gets the file refused.
    palette.colorMap.assign(3 * 65536, 0x4000);
    TiffLayout signedSamples = eightBit;
    signedSamples.bitsPerSample = 16;
    signedSamples.sampleFormat = SAMPLEFORMAT_INT;
    // Copied from signedSamples and not from eightBit, which keeps the 16 bits; the sample format
    // alone differs.
    TiffLayout halfFloats = signedSamples;
    halfFloats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    TiffLayout complexSamples = signedSamples;
    complexSamples.sampleFormat = SAMPLEFORMAT_COMPLEXINT;
    const struct {
        const char* name;
        TiffLayout layout;
        std::string message;
    } cases[] = {
        {"8-bit", eightBit, "[ERROR] TIFFReadColor: Unsupported number of bits per sample: 8"},
        {"2 samples", twoSamples, "[ERROR] TIFFReadColor: Unsupported number of samples per pixel: 2"},
        {"palette", palette,
         "[ERROR] TIFFReadColor: Unsupported photometric interpretation: 3 = palette with 16 bits per sample"},
        {"signed", signedSamples, "[ERROR] TIFFReadColor: Unsupported sample format: 2 = signed integer with 16 bits "
                                  "per sample"},
        {"half float", halfFloats, "[ERROR] TIFFReadColor: Unsupported sample format: 3 = floating point with 16 "
                                   "bits per sample"},
        {"complex", complexSamples, "[ERROR] TIFFReadColor: Unsupported sample format: 5 = complex signed integer "
                                    "with 16 bits per sample"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("refused.tif");
        const TiffLayout& l = c.layout;
        // The length follows from the layout: the two-sample case has 4 * 2 * 2 * 16 / 8 = 32
        // bytes.
        writeTiffFixture(path, l, Bytes(size_t(l.width) * l.height * l.samplesPerPixel * l.bitsPerSample / 8, 5));
        int width = 0, height = 0;
        const std::string message = pattern(c.message + " (" + path + ")\n");
        // The reader for gray and the one for colour are expected to refuse alike, before the
        // number of samples to return plays a part.
        EXPECT_EXIT(TIFFReadGray16(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(TIFFReadColor16(path, width, height), ::testing::ExitedWithCode(1), message);
    }
}

// The probe refuses what the readers refuse of the sample format, so that a
// volume of such tiles is refused while it is loaded.
TEST_F(TiffRefusals, ProbeRefusesSamplesThatAreNotUnsigned)
{
    for (const int format : {SAMPLEFORMAT_INT, SAMPLEFORMAT_IEEEFP}) {
        SCOPED_TRACE(format);
        const std::string path = directory.file("signed.tif");
        TiffLayout layout;
        layout.width = 3;
        layout.height = 2;
        layout.bitsPerSample = 16;
        layout.sampleFormat = format;
        // Six 16-bit samples take 12 bytes. The file is well formed, so what is left to refuse is
        // the sample format.
        writeTiffFixture(path, layout, Bytes(12, 0xFF));
        int width = 0, height = 0, samples = 0, bits = 0;
        EXPECT_EXIT(TIFFReadSize(path, width, height, samples, bits), ::testing::ExitedWithCode(1),
                    pattern("[ERROR] TIFFReadColor: Unsupported sample format: " + std::to_string(format) + " = " +
                            (format == SAMPLEFORMAT_INT ? "signed integer" : "floating point") +
                            " with 16 bits per sample (" + path + ")\n"));
    }
}

// A tiled file is read as a file of strips of the same pixels: tiles that do
// and do not divide the image, 8 and 16 bits, gray and colour, several
// codecs, a predictor, a turned image and a one-sample file in planes.
TEST_F(TiffTiles, TiledFilesReadAsStripsOfTheSamePixels)
{
    struct Case {
        const char* name;
        // The tile size is in pixels, with tileSide as its width; the oblong case is 16 wide and
        // 48 long. The other fields go into the TiffLayout as they stand.
        int width, height, bits, samples, tileSide, tileLength, compression, predictor, orientation, planar;
    };
    // Sides that do not divide the image leave tiles reaching past it: a width of 70 takes three
    // tiles of 32, which cover 96 columns, so 26 columns of the last are padding. The readers must
    // drop those.
    const Case cases[] = {
        {"gray 8-bit, tiles dividing the image", 64, 32, 8, 1, 16, 0, COMPRESSION_NONE, 0, 0, 1},
        {"gray 8-bit LZW, tiles beyond the edges", 70, 41, 8, 1, 32, 0, COMPRESSION_LZW, 0, 0, 1},
        {"rgb 8-bit Deflate, oblong tiles", 50, 37, 8, 3, 16, 48, COMPRESSION_ADOBE_DEFLATE, 0, 0, 1},
        {"rgb 8-bit ZSTD with predictor", 45, 30, 8, 3, 16, 16, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, 0, 1},
        {"rgba 8-bit PackBits", 20, 20, 8, 4, 16, 0, COMPRESSION_PACKBITS, 0, 0, 1},
        {"gray 16-bit ZSTD", 33, 65, 16, 1, 32, 16, COMPRESSION_ZSTD, 0, 0, 1},
        {"rgb 16-bit LZW with predictor", 40, 24, 16, 3, 16, 0, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, 1},
        {"gray 8-bit one tile larger than the image", 5, 3, 8, 1, 16, 0, COMPRESSION_LZW, 0, 0, 1},
        {"gray 8-bit turned", 40, 20, 8, 1, 16, 0, COMPRESSION_ADOBE_DEFLATE, 0, ORIENTATION_RIGHTTOP, 1},
        {"gray 8-bit in planes", 40, 20, 8, 1, 16, 0, COMPRESSION_NONE, 0, 0, PLANARCONFIG_SEPARATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string striped = directory.file("striped.tif");
        const std::string tiled = directory.file("tiled.tif");
        TiffLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.bitsPerSample = c.bits;
        layout.samplesPerPixel = c.samples;
        layout.photometric = c.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        layout.compression = c.compression;
        layout.predictor = c.predictor;
        layout.orientation = c.orientation;
        layout.planarConfig = c.planar;
        const Bytes pixels = c.bits == 8 ? patternPixels(c.width, c.height, c.samples)
                                         : machineBytesOf(patternWords(c.width, c.height, c.samples));
        // The striped file is written before tileSide and tileLength are set, so one layout object
        // serves both files and they differ in nothing but the tiling.
        writeTiffFixture(striped, layout, pixels);
        layout.tileSide = c.tileSide;
        layout.tileLength = c.tileLength;
        writeTiffFixture(tiled, layout, pixels);

        int width = 0, height = 0, samples = 0, bits = 0;
        ASSERT_TRUE(TIFFReadSize(tiled, width, height, samples, bits));
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(bits, c.bits);
        int stripedWidth = 0, stripedHeight = 0;
        // The striped file serves as the reference for the size. In the turned case both must
        // report 20 x 40 for 40 x 20 stored pixels. The samples and bits checked above are
        // overwritten here.
        ASSERT_TRUE(TIFFReadSize(striped, stripedWidth, stripedHeight, samples, bits));
        EXPECT_EQ(width, stripedWidth);
        EXPECT_EQ(height, stripedHeight);
        const size_t count = size_t(width) * height;
        for (const bool gray : {true, false}) {
            SCOPED_TRACE(gray ? "gray read" : "colour read");
            // The readers return one or three samples per pixel whatever is stored, so this is not
            // c.samples: RGBA files also give three in a colour read.
            const size_t n = count * (gray ? 1 : 3);
            if (c.bits == 8) {
                const PixelBuffer a = gray ? TIFFReadGray(tiled, width, height) : TIFFReadColor(tiled, width, height);
                const PixelBuffer b =
                    gray ? TIFFReadGray(striped, width, height) : TIFFReadColor(striped, width, height);
                // Reading the strips is covered by the other tests, so here it stands for the
                // right answer, conversion and turning included.
                EXPECT_EQ(firstSampleDifference(Bytes(a.get(), a.get() + n), Bytes(b.get(), b.get() + n)), "");
            } else {
                const SampleBuffer<std::uint16_t> a =
                    gray ? TIFFReadGray16(tiled, width, height) : TIFFReadColor16(tiled, width, height);
                const SampleBuffer<std::uint16_t> b =
                    gray ? TIFFReadGray16(striped, width, height) : TIFFReadColor16(striped, width, height);
                EXPECT_EQ(firstSampleDifference(Words(a.get(), a.get() + n), Words(b.get(), b.get() + n)), "");
            }
        }
    }
}

// Tiles claiming far more bytes than the image could need are refused
// before they are allocated.
TEST_F(TiffRefusals, TilesFarLargerThanTheImageAreRefused)
{
    const std::string path = directory.file("huge-tiles.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // TIFFSetField has variable arguments and cannot convert them, so the sizes are passed as
    // unsigned values, the type these tags are read with.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 4u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // One such tile holds 16384 * 16384 = 268435456 samples, 256 MB at 8 bits, for an image of 16
    // pixels.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16384u);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16384u);
    // TIFFWriteCheck sets up the tile arrays without a tile being written, so TIFFWriteDirectory
    // can store a directory that describes tiles whose data is not there.
    TIFFWriteCheck(tiff, 1, "test");
    TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
    int width = 0, height = 0, samples = 0, bits = 0;
    // The probe has to refuse the file as well, with the same text as the reader.
    EXPECT_EXIT(TIFFReadSize(path, width, height, samples, bits), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] TIFFReadColor: Unsupported tile size: 16384 x 16384 for an image of 4 x 4 (" + path +
                         ")\n"));
    EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] TIFFReadColor: Unsupported tile size: 16384 x 16384 for an image of 4 x 4 (" + path +
                         ")\n"));
}

}  // namespace

namespace {

// Besides float tiles, this fixture covers the writers under each compression. Its tests change
// the compression for the whole process and put LZW back after the write, since tests such as
// WrittenLayoutTagByTag count on it.
class FloatTiffTiles : public ImageFileTest {};

Bytes bytesOfFloats(const std::vector<float>& values)
{
    // Copies the bit patterns, so the sign of a zero is kept and the bytes are in the machine's
    // order.
    Bytes bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Values of every kind a float tile holds: negative, fractional, tiny,
// huge, zero of both signs.
std::vector<float> floatPattern(int count)
{
    const float kinds[] = {0.0f, -0.0f, 1.5f, -273.25f, 1e-30f, 3.0e30f, 0.1f, 65535.5f, -1.0f};
    std::vector<float> values(static_cast<size_t>(count));
    // The nine kinds repeat with a factor that grows by 1/1024 per sample, so repeats differ,
    // apart from the zeros: sample 2 is 1.5 * 1026 / 1024 = 1.5029296875. Even for the 7770
    // samples used here the factor stays below 9, so 3.0e30 remains finite, as the float readers
    // demand.
    for (int i = 0; i < count; ++i)
        values[size_t(i)] = kinds[i % 9] * (1.0f + float(i) / 1024.0f);
    return values;
}

// Written with SampleFormat IEEE floating point and 32 bits, in strips of
// every compression (no predictor), and read back bit for bit; the probe
// reports 32 bits.
TEST_F(FloatTiffTiles, WrittenAsIeeeFloatAndReadBackExactly)
{
    for (const TiffCompression compression :
         {TiffCompression::lzw, TiffCompression::zstd, TiffCompression::deflate, TiffCompression::none})
        for (const int samples : {1, 3}) {
            SCOPED_TRACE(std::string(tiffCompressionName(compression)) + (samples == 1 ? " gray" : " colour"));
            // Has to come before the write, as the writers take no compression argument.
            setTiffCompression(compression);
            const std::string path = directory.file("float.tif");
            const std::vector<float> pixels = floatPattern(37 * 70 * samples);
            if (samples == 1)
                TIFFWriteGray(path, pixels.data(), 37, 70);
            else
                TIFFWriteColor(path, pixels.data(), 37, 70);
            // Set back right after the write and before the first ASSERT, so a failure that leaves
            // the test does not leave another compression behind.
            setTiffCompression(TiffCompression::lzw);
            TIFF* tiff = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tiff, nullptr);
            std::uint16_t format = 0, bits = 0, predictor = 0, stored = 0;
            EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format));
            TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetField(tiff, TIFFTAG_COMPRESSION, &stored);
            // The predictor tag belongs to the compressing codecs, so it is not asked for in an
            // uncompressed file. The variable then stays 0, which the check below accepts along
            // with PREDICTOR_NONE.
            if (stored != COMPRESSION_NONE)
                TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
            TIFFClose(tiff);
            EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
            EXPECT_EQ(bits, 32);
            EXPECT_LE(predictor, PREDICTOR_NONE);
            int width = 0, height = 0;
            const SampleBuffer<float> back = samples == 1 ? TIFFReadGrayFloat(path, width, height)
                                                          : TIFFReadColorFloat(path, width, height);
            ASSERT_EQ(width, 37);
            ASSERT_EQ(height, 70);
            // Bytes are compared because == on floats takes 0.0 and -0.0 for equal, and a lost
            // sign would go unseen.
            EXPECT_EQ(std::memcmp(back.get(), pixels.data(), pixels.size() * sizeof(float)), 0);
        }
}

// Writes position-dependent samples of 37 x `height` under the current
// compression, then checks the caller's pixels are as they were and that
// the file reads back to them.
template <typename Sample>
void expectWriterKeepsThePixels(const std::string& path, int samples, int height, unsigned multiplier,
                                unsigned modulus)
{
    // The caller sets the compression beforehand and picks a modulus that fits Sample: 251 for
    // bytes and 65521 for words, so the cast below drops nothing.
    const size_t count = size_t(37) * size_t(height) * size_t(samples);
    std::vector<Sample> pixels(count);
    // The term i / 91 shifts the sequence by one every 91 samples. With 37 and 251, sample 91 is
    // (3367 + 1) % 251 = 105.
    for (size_t i = 0; i < count; ++i)
        pixels[i] = Sample((i * multiplier + i / 91) % modulus);
    // Taken before the write; it is the reference both for the caller's pixels and for the file,
    // so a writer that changed the pixels and stored the changed ones would fail twice.
    const std::vector<Sample> before = pixels;
    if (samples == 1)
        TIFFWriteGray(path, pixels.data(), 37, height);
    else
        TIFFWriteColor(path, pixels.data(), 37, height);
    setTiffCompression(TiffCompression::lzw);
    EXPECT_EQ(pixels, before);
    int width = 0, readHeight = 0;
    // Called on the spot, so that back can be const and have the buffer type of the branch chosen:
    // if constexpr drops the other one for the given Sample, and the return type follows from what
    // is left.
    const auto back = [&] {
        if constexpr (std::is_same_v<Sample, std::uint8_t>)
            return samples == 1 ? TIFFReadGray(path, width, readHeight) : TIFFReadColor(path, width, readHeight);
        else
            return samples == 1 ? TIFFReadGray16(path, width, readHeight) : TIFFReadColor16(path, width, readHeight);
    }();
    // Checked before the bytes are compared, as the comparison reads count samples from the
    // returned buffer.
    ASSERT_EQ(readHeight, height);
    EXPECT_EQ(width, 37);
    EXPECT_EQ(std::memcmp(back.get(), before.data(), count * sizeof(Sample)), 0);
}

// The writer hands the library the caller's pixels: under every
// compression (with its predictor), 8 and 16 bits, gray and colour, a
// height that is and one that is not a whole number of strips, the pixels
// are as they were after the write and read back from the file.
TEST_F(FloatTiffTiles, WriterLeavesTheCallersPixelsAsTheyWere)
{
    for (const TiffCompression compression :
         {TiffCompression::lzw, TiffCompression::zstd, TiffCompression::deflate, TiffCompression::none})
        for (const int bits : {8, 16})
            for (const int samples : {1, 3})
                for (const int height : {64, 70}) {
                    SCOPED_TRACE(std::string(tiffCompressionName(compression)) + " " + std::to_string(bits) +
                                 " bits, " + std::to_string(samples) + " samples, height " + std::to_string(height));
                    const std::string path = directory.file("kept.tif");
                    // Needed in each round, since expectWriterKeepsThePixels ends its write by
                    // setting LZW again.
                    setTiffCompression(compression);
                    if (bits == 8)
                        expectWriterKeepsThePixels<std::uint8_t>(path, samples, height, 37, 251);
                    else
                        expectWriterKeepsThePixels<std::uint16_t>(path, samples, height, 7919, 65521);
                }
}

// Gray of colour is the single-precision mean; colour of gray the sample
// three times; a tiled float file reads as strips; integer readers refuse
// float files and the float readers integer ones.
TEST_F(FloatTiffTiles, ConvertedTiledAndKeptApartFromIntegers)
{
    const std::string path = directory.file("rgb.tif");
    const std::string tiled = directory.file("tiled.tif");
    TiffLayout layout;
    layout.width = 40;
    layout.height = 20;
    layout.bitsPerSample = 32;
    layout.samplesPerPixel = 3;
    layout.photometric = PHOTOMETRIC_RGB;
    layout.sampleFormat = SAMPLEFORMAT_IEEEFP;
    layout.compression = COMPRESSION_ADOBE_DEFLATE;
    const std::vector<float> rgb = floatPattern(40 * 20 * 3);
    writeTiffFixture(path, layout, bytesOfFloats(rgb));
    // Set after the striped file is written, so both files hold the same floats under the same
    // layout except for the tiles.
    layout.tileSide = 16;
    writeTiffFixture(tiled, layout, bytesOfFloats(rgb));
    int width = 0, height = 0;
    const SampleBuffer<float> gray = TIFFReadGrayFloat(path, width, height);
    // The mean is compared exactly, so the order of operations counts: the three samples are added
    // from left to right in single precision and then divided by 3.0f.
    for (int i = 0; i < 800; ++i)
        ASSERT_EQ(gray[i], (rgb[i * 3] + rgb[i * 3 + 1] + rgb[i * 3 + 2]) / 3.0f) << "pixel " << i;
    const SampleBuffer<float> fromTiles = TIFFReadColorFloat(tiled, width, height);
    EXPECT_EQ(std::memcmp(fromTiles.get(), rgb.data(), rgb.size() * sizeof(float)), 0);
    // A 32-bit float file is refused by its depth, and the message marks it as float; the 16-bit
    // integer file below is refused with its plain number of bits.
    EXPECT_EXIT(TIFFReadGray16(path, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] TIFFReadColor: Unsupported number of bits per sample: 32 (float) (" + path + ")\n"));
    const std::string words = directory.file("words.tif");
    TiffLayout integers;
    integers.width = 4;
    integers.height = 2;
    integers.bitsPerSample = 16;
    // Eight pixels of 16 bits take 16 bytes.
    writeTiffFixture(words, integers, Bytes(16, 3));
    EXPECT_EXIT(TIFFReadGrayFloat(words, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] TIFFReadColor: Unsupported number of bits per sample: 16 (" + words + ")\n"));
}

// A NaN or an infinity ends the run naming the tile and where it lies.
TEST_F(FloatTiffTiles, NonFiniteSamplesAreRefusedNamingTheTile)
{
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        const std::string path = directory.file("nan.tif");
        std::vector<float> pixels = floatPattern(6 * 4);
        // Row 2, column 5, counted from 0, in a tile 6 pixels wide: sample 17 of 24. The message
        // must name this place, so rows and columns cannot be swapped unnoticed.
        pixels[2 * 6 + 5] = bad;
        TiffLayout layout;
        layout.width = 6;
        layout.height = 4;
        layout.bitsPerSample = 32;
        layout.sampleFormat = SAMPLEFORMAT_IEEEFP;
        // The fixture writes the floats unchecked, so the NaN or infinity reaches the file, and it
        // is left to the reader to find it.
        writeTiffFixture(path, layout, bytesOfFloats(pixels));
        int width = 0, height = 0;
        EXPECT_EXIT(TIFFReadGrayFloat(path, width, height), ::testing::ExitedWithCode(1),
                    pattern("[ERROR] Not a finite sample (NaN or infinity) at row 2, column 5 of a 32-bit float "
                            "tile: " + path + "\n"));
    }
}

}  // namespace
