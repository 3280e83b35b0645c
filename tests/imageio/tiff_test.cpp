// TIFF tiles: the written layout, the accepted files and their conversions,
// and the refusals.
#include <map>

#include <tiffio.h>

#include "fixtures.h"
#include "imageio/formats.h"

namespace {

class TiffTiles : public ImageFileTest {};

// The tag numbers of the file's first directory, read from the file itself.
std::vector<int> directoryTags(const std::string& path)
{
    const Bytes bytes = readFileBytes(path);
    const bool little = bytes.at(0) == 'I';
    auto read = [&](size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i)
            value |= std::uint32_t(bytes.at(at + (little ? i : size - 1 - i))) << (8 * i);
        return value;
    };
    const std::uint32_t offset = read(4, 4);
    const std::uint32_t count = read(offset, 2);
    std::vector<int> tags;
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
        EXPECT_FALSE(TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor));
        EXPECT_EQ(width, 5u);
        EXPECT_EQ(height, 3u);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(spp, samples);
        EXPECT_EQ(compression, 5);
        EXPECT_EQ(rowsPerStrip, 1u);
        EXPECT_EQ(planar, 1);
        EXPECT_EQ(photometric, samples == 3 ? 2 : 1);
        EXPECT_EQ(unit, 1);
        EXPECT_EQ(orientation, 1);
        EXPECT_EQ(TIFFNumberOfStrips(tiff), 3u);
        EXPECT_FALSE(TIFFIsTiled(tiff));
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
                EXPECT_GT(written.size(), size_t(1) << 16);
            }

            int width = 0, height = 0;
            const PixelBuffer back = samples == 1 ? TIFFReadGray(ours, width, height)
                                                  : TIFFReadColor(ours, width, height);
            ASSERT_EQ(width, shape.width);
            ASSERT_EQ(height, shape.height);
            EXPECT_EQ(Bytes(back.get(), back.get() + pixels.size()), pixels);
        }
    }
}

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
    const ConversionCase cases[] = {
        {"gray", 1, PHOTOMETRIC_MINISBLACK, {77}, 77, {77, 77, 77}},
        {"gray min-is-white kept as stored", 1, PHOTOMETRIC_MINISWHITE, {40}, 40, {40, 40, 40}},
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
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(bits, 8);
}

TEST_F(TiffTiles, SeparatePlanesOfOneSampleAreReportedAndRead)
{
    const std::string path = directory.file("planar-gray.tif");
    TiffLayout layout;
    layout.width = 6;
    layout.height = 4;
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

class TiffRefusals : public ImageFileTest {};

TEST_F(TiffRefusals, UnsupportedLayoutsEndTheRun)
{
    struct Case {
        const char* name;
        TiffLayout layout;
        std::string message;
    };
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
    const Case cases[] = {
        {"16-bit", layoutOf(4, 16, 1, 1, PHOTOMETRIC_MINISBLACK),
         "[ERROR] TIFFReadColor: Unsupported number of bits per sample: 16\n"},
        {"2 samples", layoutOf(4, 8, 2, 1, PHOTOMETRIC_MINISBLACK),
         "[ERROR] TIFFReadColor: Unsupported number of samples per pixel: 2\n"},
        {"planar rgb", layoutOf(512, 8, 3, 2, PHOTOMETRIC_RGB),
         "[ERROR] TIFFReadColor: Scanline sizes do not agree: 512!=1536\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("refused.tif");
        const TiffLayout& l = c.layout;
        writeTiffFixture(path, l, Bytes(size_t(l.width) * l.height * l.samplesPerPixel * l.bitsPerSample / 8, 5));
        int width = 0, height = 0;
        EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1), pattern(c.message));
        EXPECT_EXIT(TIFFReadColor(path, width, height), ::testing::ExitedWithCode(1), pattern(c.message));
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
    for (size_t i = 8; i < 40; ++i)
        bytes[i] = 0xFF;
    writeFileText(damaged, std::string(bytes.begin(), bytes.end()));
    EXPECT_EXIT(TIFFReadGray(damaged, width, height), ::testing::ExitedWithCode(1),
                endsWith("[ERROR] Failed to read scanline 0: " + damaged + "\n"));

    const std::string tiled = directory.file("tiled.tif");
    TiffLayout tiles;
    tiles.width = 40;
    tiles.height = 20;
    tiles.samplesPerPixel = 3;
    tiles.photometric = PHOTOMETRIC_RGB;
    tiles.tileSide = 16;
    writeTiffFixture(tiled, tiles, patternPixels(40, 20, 3));
    EXPECT_EXIT(TIFFReadColor(tiled, width, height), ::testing::ExitedWithCode(1),
                "scanlines from a tiled image.*\n" +
                    endsWith("[ERROR] Failed to read scanline 0: " + tiled + "\n"));
}

TEST_F(TiffRefusals, TruncatedFileEndsTheRun)
{
    const std::string path = directory.file("truncated.tif");
    writeCutShortTiff(path, 32, 8, 1);
    int width = 0, height = 0;
    EXPECT_EXIT(TIFFReadGray(path, width, height), ::testing::ExitedWithCode(1),
                "TIFFFillStrip: Read error .*\n" + endsWith("[ERROR] Failed to read scanline 0: " + path + "\n"));
}

TEST_F(TiffRefusals, OversizedTileIsRefusedBeforeAllocation)
{
    const std::string path = directory.file("huge.tif");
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
    const std::string message = "\nTIFFOpen failed\n$";
    EXPECT_EXIT(TIFFReadGray(missing, width, height), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(TIFFReadColor(missing, width, height), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(TIFFReadSize(missing, width, height, samples, bits), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(TIFFWriteGray(unwritable, pixels.data(), 2, 3), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(TIFFWriteColor(unwritable, pixels.data(), 2, 1), ::testing::ExitedWithCode(1), message);
}

}  // namespace
