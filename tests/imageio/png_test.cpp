// PNG tiles: what the readers accept and how they convert, the written
// files, the probe, and the refusals.
#include <cstdlib>

#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include "base/report.h"
#include "fixtures.h"
#include "imageio/formats.h"

namespace {

// Checks the PNG readers, writers and size probe against files made in three ways: by the writers
// under test, by writePngFixture from a PngLayout, and by hand from raw chunks. A test puts its
// file into the fixture's directory, then compares what the probe and readers return with values
// worked out from the stored samples. Gray of colour is the rounded mean, at 8 as at 16 bits. A
// refusal ends the process with status 1, so refused calls run inside EXPECT_EXIT, in a child
// process whose message is matched.
class PngTiles : public ImageFileTest {};

TEST_F(PngTiles, GrayTileIsWrittenAsRgbWithEqualSamples)
{
    const std::string path = directory.file("gray.png");
    const Bytes pixels = patternPixels(37, 23, 1);
    PNGWriteGray(path, pixels.data(), 37, 23);
    int width = 0, height = 0, samples = 0, bits = 0;
    EXPECT_TRUE(PNGReadSize(path, width, height, samples, bits));
    EXPECT_EQ(width, 37);
    EXPECT_EQ(height, 23);
    EXPECT_EQ(samples, 3);
    EXPECT_EQ(bits, 8);
    const PixelBuffer color = PNGReadColor(path, width, height);
    // Gray pixel i is expected at bytes i * 3 to i * 3 + 2 of the colour read, so the 851 gray
    // bytes of a 37 x 23 tile stand against 2553 colour bytes.
    for (size_t i = 0; i < pixels.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(color[i * 3 + k], pixels[i]) << "pixel " << i << " sample " << k;
}

// There is no field for the expected gray: the test works it out from expectedColor, which
// therefore holds three bytes per pixel even for gray files.
struct AcceptedCase {
    const char* name;
    PngLayout layout;
    Bytes rows;           // as stored
    Bytes expectedColor;  // what PNGReadColor gives
    // The probe counts what the colours need, not what is stored per pixel: a palette file stores
    // one index per pixel but is reported as 3 samples when an entry is not gray.
    int probeSamples;
    int probeBits;
};

// Palette and transparency are left as PngLayout has them; a case that needs them sets them on the
// returned copy.
PngLayout layoutOf(int width, int height, int colorType, int bitDepth, bool interlaced = false)
{
    PngLayout layout;
    layout.width = width;
    layout.height = height;
    layout.colorType = colorType;
    layout.bitDepth = bitDepth;
    layout.interlaced = interlaced;
    return layout;
}

TEST_F(PngTiles, ReadersAcceptAndConvert)
{
    PngLayout palette = layoutOf(3, 1, PNG_COLOR_TYPE_PALETTE, 8);
    // Three bytes make an entry, so index 2 is 1, 2, 3 and the row 2, 0, 1 must read as 1, 2, 3,
    // then 10, 20, 30, then 200, 100, 0.
    palette.palette = {10, 20, 30, 200, 100, 0, 1, 2, 3};
    // Gray entries make a gray tile; one colour entry, used or not, a colour one.
    PngLayout grayPalette = layoutOf(3, 1, PNG_COLOR_TYPE_PALETTE, 8);
    grayPalette.palette = {10, 10, 10, 200, 200, 200, 0, 0, 0};
    // Entry 3 becomes 5, 5, 6, which the row 2, 0, 1 does not use. The pixels read must stay those
    // of grayPalette while the probe's answer goes from 1 sample to 3.
    PngLayout unusedColor = grayPalette;
    unusedColor.palette.insert(unusedColor.palette.end(), {5, 5, 6});
    const Bytes interlacedColor = patternPixels(13, 11, 3);
    // In the 1-bit case the leftmost pixel is the highest bit: 0xA5 is 10100101, which widens to
    // 255, 0, 255, 0, 0, 255, 0, 255. The 16-bit case probes as 16 bits although PNGReadColor
    // returns one byte per sample, 0xAB of 0xABCD.
    const AcceptedCase cases[] = {
        {"gray 8-bit", layoutOf(2, 1, PNG_COLOR_TYPE_GRAY, 8), {0, 77}, {0, 0, 0, 77, 77, 77}, 1, 8},
        {"rgb 1,1,0 and 255,255,254", layoutOf(2, 1, PNG_COLOR_TYPE_RGB, 8), {1, 1, 0, 255, 255, 254},
         {1, 1, 0, 255, 255, 254}, 3, 8},
        {"colour palette", palette, {2, 0, 1}, {1, 2, 3, 10, 20, 30, 200, 100, 0}, 3, 8},
        {"gray palette", grayPalette, {2, 0, 1}, {0, 0, 0, 10, 10, 10, 200, 200, 200}, 1, 8},
        {"gray palette but an unused entry", unusedColor, {2, 0, 1}, {0, 0, 0, 10, 10, 10, 200, 200, 200}, 3, 8},
        {"16-bit rgb keeps the high bytes", layoutOf(1, 1, PNG_COLOR_TYPE_RGB, 16),
         {0xAB, 0xCD, 0x12, 0x34, 0xFF, 0x00}, {0xAB, 0x12, 0xFF}, 3, 16},
        {"1-bit gray", layoutOf(8, 1, PNG_COLOR_TYPE_GRAY, 1), {0xA5},
         repeatedPixels(1, 1, {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0,
                               255, 255, 255}),
         1, 1},
        {"interlaced rgb", layoutOf(13, 11, PNG_COLOR_TYPE_RGB, 8, true), interlacedColor, interlacedColor, 3, 8},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("accepted.png");
        writePngFixture(path, c.layout, c.rows);
        int width = 0, height = 0, samples = 0, bits = 0;
        EXPECT_TRUE(PNGReadSize(path, width, height, samples, bits));
        EXPECT_EQ(samples, c.probeSamples);
        EXPECT_EQ(bits, c.probeBits);

        const PixelBuffer color = PNGReadColor(path, width, height);
        ASSERT_TRUE(color);
        // The sizes are settled first because the comparison below takes expectedColor.size()
        // bytes from a buffer that carries no length of its own.
        ASSERT_EQ(width, c.layout.width);
        ASSERT_EQ(height, c.layout.height);
        EXPECT_EQ(Bytes(color.get(), color.get() + c.expectedColor.size()), c.expectedColor);

        // Gray is the rounded mean of the color read: 1,1,0 gives 1 and
        // 255,255,254 gives 255.
        const PixelBuffer gray = PNGReadGray(path, width, height);
        ASSERT_TRUE(gray);
        for (int i = 0; i < width * height; ++i) {
            const int sum = c.expectedColor[i * 3] + c.expectedColor[i * 3 + 1] + c.expectedColor[i * 3 + 2];
            // Adding 1 before dividing by 3 rounds to nearest: a remainder of 1 still falls down,
            // a remainder of 2 goes up, and a tie cannot occur with three samples.
            EXPECT_EQ(gray[i], (sum + 1) / 3) << "pixel " << i;
        }
    }
}

TEST_F(PngTiles, RoundedMeanOfRgb)
{
    const std::string path = directory.file("mean.png");
    writePngFixture(path, layoutOf(3, 1, PNG_COLOR_TYPE_RGB, 8), {1, 1, 0, 255, 255, 254, 10, 20, 31});
    int width = 0, height = 0;
    const PixelBuffer gray = PNGReadGray(path, width, height);
    // The sums are 2, 764 and 61. With 1 added and divided by 3 they give 1, 255 and 20; plain
    // truncation would give 0 and 254 for the first two.
    EXPECT_EQ(Bytes(gray.get(), gray.get() + 3), (Bytes{1, 255, 20}));
}

// ---- 16-bit samples ----

// The rows of a PNG file as stored, with no transform.
Bytes storedRows(const std::string& path)
{
    // With the identity transform libpng neither swaps nor narrows samples, so 16-bit ones come
    // out high byte first, as the file holds them.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const png_bytepp rows = png_get_rows(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The row pointers belong to the libpng structures, so the bytes are copied out before
    // png_destroy_read_struct frees them.
    Bytes bytes;
    for (png_uint_32 r = 0; r < png_get_image_height(png, info); ++r)
        bytes.insert(bytes.end(), rows[r], rows[r] + rowBytes);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return bytes;
}

// 16-bit gray tiles as 16-bit gray (unlike 8-bit ones, RGB of equal
// samples), colour ones as RGB, big-endian in the file; read back whole.
TEST_F(PngTiles, DeepTilesAreSixteenBitGrayOrRgbBigEndianOnFile)
{
    for (int samples : {1, 3}) {
        SCOPED_TRACE(samples == 1 ? "gray" : "color");
        const std::string path = directory.file("deep.png");
        const Words pixels = patternWords(37, 23, samples);
        if (samples == 1)
            PNGWriteGray(path, pixels.data(), 37, 23);
        else
            PNGWriteColor(path, pixels.data(), 37, 23);
        int width = 0, height = 0, probedSamples = 0, bits = 0;
        EXPECT_TRUE(PNGReadSize(path, width, height, probedSamples, bits));
        EXPECT_EQ(probedSamples, samples);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(storedRows(path), bigEndianBytesOf(pixels));
        Words rgb;
        // Builds what PNGReadColor16 must return. The step is one pixel: for gray, sample 0 is
        // taken three times; for colour, samples 0, 1 and 2 are taken in turn.
        for (size_t i = 0; i < pixels.size(); i += samples)
            for (int k = 0; k < 3; ++k)
                rgb.push_back(pixels[i + (samples == 3 ? k : 0)]);

        const SampleBuffer<std::uint16_t> color = PNGReadColor16(path, width, height);
        ASSERT_EQ(width, 37);
        ASSERT_EQ(height, 23);
        EXPECT_EQ(Words(color.get(), color.get() + rgb.size()), rgb);
        if (samples == 1) {
            const SampleBuffer<std::uint16_t> gray = PNGReadGray16(path, width, height);
            EXPECT_EQ(Words(gray.get(), gray.get() + pixels.size()), pixels);
        }
    }
}

TEST_F(PngTiles, DeepReadersKeepSixteenBitsAndConvert)
{
    // The two bytes of 0x0102 differ, so a reader that mixed up the byte order would return 0x0201
    // and fail.
    const Words grayRow = {0x0102, 0xFFFF, 0};
    // Gray is the rounded mean: 1, 65535 and (300 + 20000 + 65535 + 1) / 3.
    const Words rgbRow = {1, 1, 0, 65535, 65535, 65534, 300, 20000, 65535};
    const Words interlaced = patternWords(13, 11, 3);
    const struct {
        const char* name;
        PngLayout layout;
        Words stored;
        Words color;
        // Left empty where the gray read is to be skipped, as for the interlaced case.
        Words gray;
    } cases[] = {
        {"gray", layoutOf(3, 1, PNG_COLOR_TYPE_GRAY, 16), grayRow,
         {0x0102, 0x0102, 0x0102, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0}, grayRow},
        {"rgb", layoutOf(3, 1, PNG_COLOR_TYPE_RGB, 16), rgbRow, rgbRow, {1, 65535, 28612}},
        {"interlaced rgb", layoutOf(13, 11, PNG_COLOR_TYPE_RGB, 16, true), interlaced, interlaced, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("deep.png");
        writePngFixture(path, c.layout, bigEndianBytesOf(c.stored));
        int width = 0, height = 0;
        const SampleBuffer<std::uint16_t> color = PNGReadColor16(path, width, height);
        ASSERT_TRUE(color);
        ASSERT_EQ(width, c.layout.width);
        ASSERT_EQ(height, c.layout.height);
        EXPECT_EQ(Words(color.get(), color.get() + c.color.size()), c.color);
        if (!c.gray.empty()) {
            const SampleBuffer<std::uint16_t> gray = PNGReadGray16(path, width, height);
            EXPECT_EQ(Words(gray.get(), gray.get() + c.gray.size()), c.gray);
        }
    }
}

// The readers do not return from a refusal, so a test can go through several files and readers
// only because EXPECT_EXIT runs each call in a child and leaves the test process alive.
class PngRefusals : public ImageFileTest {};

TEST_F(PngRefusals, AlphaAndTransparencyAreRefused)
{
    // The transparency data follows the colour type: one gray value, three values for an RGB
    // colour, or one alpha per palette entry.
    PngLayout grayTransparent = layoutOf(2, 1, PNG_COLOR_TYPE_GRAY, 8);
    grayTransparent.transparency = {7};
    PngLayout rgbTransparent = layoutOf(2, 1, PNG_COLOR_TYPE_RGB, 8);
    rgbTransparent.transparency = {1, 2, 3};
    PngLayout paletteTransparent = layoutOf(2, 1, PNG_COLOR_TYPE_PALETTE, 8);
    paletteTransparent.palette = {1, 2, 3, 4, 5, 6};
    paletteTransparent.transparency = {0, 255};
    const struct {
        const char* name;
        PngLayout layout;
        Bytes rows;
        // The number the message must name. Transparency counts as one more channel, so gray with
        // it is 2 and RGB with it is 4; the palette case is 4 although a single index per pixel is
        // stored.
        int channels;
    } cases[] = {
        {"rgba", layoutOf(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8), Bytes(8, 9), 4},
        {"gray alpha", layoutOf(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8), Bytes(4, 9), 2},
        {"gray tRNS", grayTransparent, Bytes(2, 9), 2},
        {"rgb tRNS", rgbTransparent, Bytes(6, 9), 4},
        {"palette tRNS", paletteTransparent, Bytes{0, 1}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("refused.png");
        writePngFixture(path, c.layout, c.rows);
        // EXPECT_EXIT takes a regular expression, in which the brackets and parentheses of the
        // message have a meaning of their own, so the literal text goes through pattern first.
        const std::string message = pattern("[ERROR] Number of components is not 1 or 3: " +
                                            std::to_string(c.channels) + " (" + path + ")\n");
        int width = 0, height = 0;
        EXPECT_EXIT(PNGReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(PNGReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
    }
}

TEST_F(PngRefusals, DamagedFilesEndTheRun)
{
    const std::string good = directory.file("good.png");
    const Bytes pixels = patternPixels(20, 20, 3);
    PNGWriteColor(good, pixels.data(), 20, 20);
    const Bytes bytes = readFileBytes(good);

    const std::string truncated = directory.file("truncated.png");
    writeFileText(truncated, std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
    const std::string corrupt = directory.file("corrupt.png");
    Bytes flipped = bytes;
    // An exclusive or with a value other than zero is sure to change the byte; storing a fixed
    // value could happen to leave it as it was.
    flipped[flipped.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer holds
    writeFileText(corrupt, std::string(flipped.begin(), flipped.end()));
    const std::string text = directory.file("text.png");
    writeFileText(text, "plain text, long enough to hold a header");

    int width = 0, height = 0, samples = 0, bits = 0;
    for (const std::string& path : {truncated, corrupt, text}) {
        SCOPED_TRACE(path);
        // The library's own line comes first and its wording differs between the three files, so
        // any text up to the line break is accepted there. The tile's path is checked in the line
        // that follows.
        const std::string message = "libpng error: [^\n]*\n" + endsWith("[ERROR] PNG error occured: " + path + "\n");
        EXPECT_EXIT(PNGReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(PNGReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
    }
    // The probe is tried on the text file alone.
    EXPECT_EXIT(PNGReadSize(text, width, height, samples, bits), ::testing::ExitedWithCode(1),
                "libpng error: [^\n]*\n" + endsWith("[ERROR] PNG error occured: " + text + "\n"));
}

// ---- files put together chunk by chunk ----

void putBigEndian32(Bytes& bytes, std::uint32_t value)
{
    // The highest byte goes first: 1200000000 is 0x47868C00 and is appended as 47, 86, 8C, 00. The
    // shift is a signed int, so it can go below zero and end the loop.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// Type and data are therefore joined before crc32 is taken. With empty data, as for IEND, 12 bytes
// are appended: length 0, the type and the CRC.
void appendChunk(Bytes& file, const std::string& type, const Bytes& data)
{
    putBigEndian32(file, static_cast<std::uint32_t>(data.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    file.insert(file.end(), typed.begin(), typed.end());
    putBigEndian32(file, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// The signature and a header chunk of an 8-bit image.
Bytes pngStart(int width, int height, int colorType)
{
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBigEndian32(header, std::uint32_t(width));
    putBigEndian32(header, std::uint32_t(height));
    // After the two sizes come bit depth 8, the colour type, and zeros for compression, filter
    // method and no interlacing. That makes 13 bytes of header data, so the returned start of a
    // file is 33 bytes long.
    header.insert(header.end(), {8, std::uint8_t(colorType), 0, 0, 0});
    appendChunk(file, "IHDR", header);
    return file;
}

Bytes deflated(const Bytes& raw)
{
    // compressBound gives the worst case to allocate, and compress2 replaces it by the length
    // really used. Without the resize, unused zero bytes would trail the stream and count as extra
    // data.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

// Rows as stored: each with filter type 0 before its bytes.
Bytes unfilteredRows(const Bytes& pixels, size_t rowBytes)
{
    Bytes raw;
    // The pixels must be a whole number of rows, as a partial last row would be read past its end.
    // The 36 bytes of a 4 x 3 RGB tile become three rows of 13.
    for (size_t at = 0; at < pixels.size(); at += rowBytes) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + at, pixels.begin() + at + rowBytes);
    }
    return raw;
}

// Image data followed by more compressed data in the same stream: the
// library only warns, by itself.
TEST_F(PngRefusals, DataTheLibraryOnlyWarnsAboutEndsTheRun)
{
    const Bytes rgb = patternPixels(4, 3, 3);
    Bytes file = pngStart(4, 3, PNG_COLOR_TYPE_RGB);
    Bytes stream = deflated(unfilteredRows(rgb, 12));
    // The bytes are added before appendChunk takes the CRC, so the chunk itself is valid and the
    // rows decode in full. What is left to object to is the surplus after the end of the stream.
    stream.insert(stream.end(), {1, 2, 3, 4});
    appendChunk(file, "IDAT", stream);
    appendChunk(file, "IEND", {});
    const std::string path = directory.file("damaged.png");
    writeFileText(path, std::string(file.begin(), file.end()));
    const std::string message =
        pattern("libpng error: IDAT: Extra compressed data\n[ERROR] PNG error occured: " + path + "\n");
    int width = 0, height = 0;
    EXPECT_EXIT(PNGReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(PNGReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
}

// A 278-byte file whose text chunk claims 1.2 GB. Kept, the chunk would be
// allocated (and cleared) at its claimed length before its end is found
// missing; the probe and the readers must refuse the file without that. The
// peak resident memory of a process of its own tells.
[[noreturn]] void refuseWithoutTheClaimedMemory(const std::string& path)
{
    // ru_maxrss is a high-water mark that does not fall when memory is freed, so one reading
    // before and one after cover the three operations together.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    int refusals = 0;
    for (int operation = 0; operation < 3; ++operation) {
        // A refusal inside runCapturingFailures comes back as an outcome, which lets one process
        // try the probe and both readers and add up the result.
        const CapturedOutcome outcome = runCapturingFailures([&] {
            int width = 0, height = 0, samples = 0, bits = 0;
            if (operation == 0)
                PNGReadSize(path, width, height, samples, bits);
            else if (operation == 1)
                PNGReadGray(path, width, height);
            else
                PNGReadColor(path, width, height);
        });
        refusals += outcome.failed && outcome.message.find("[ERROR] PNG error occured: " + path) != std::string::npos;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grownKilobytes = after.ru_maxrss - before.ru_maxrss;
    // The limit is 64 MB, far below the 1.2 GB claimed. Status 2 sets a failed check apart from
    // the 1 with which a refusal ends a process.
    std::exit(refusals == 3 && grownKilobytes < 64 * 1024 ? 0 : 2);
}

TEST_F(PngRefusals, ChunkClaimingGigabytesIsNotAllocated)
{
    Bytes file = pngStart(4, 4, PNG_COLOR_TYPE_RGB);
    // The length is written by hand because appendChunk would store the true one. The 33 bytes of
    // pngStart, 4 of length and 6 of type and first data make 43; the resize fills up to 278 with
    // text and leaves no room for a CRC or a further chunk.
    putBigEndian32(file, 1200000000u);
    file.insert(file.end(), {'t', 'E', 'X', 't', 'k', 0});
    file.resize(278, 'v');
    const std::string path = directory.file("hostile.png");
    writeFileText(path, std::string(file.begin(), file.end()));
    EXPECT_EXIT(refuseWithoutTheClaimedMemory(path), ::testing::ExitedWithCode(0), "");
}

TEST_F(PngRefusals, OversizedTileIsRefusedBeforeDecoding)
{
    const std::string path = directory.file("huge.png");
    const Bytes pixel = {1, 2, 3};
    PNGWriteColor(path, pixel.data(), 1, 1);
    // The header now claims 800 million pixels while the image data still holds one. The expected
    // message names the size, so the check has to come before the rows are decoded.
    patchPngSize(path, 40000, 20000);
    int width = 0, height = 0;
    EXPECT_EXIT(PNGReadColor(path, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Unsupported image size: 40000 x 20000 (" + path + ")\n"));
}

TEST_F(PngRefusals, FilesThatCannotBeOpened)
{
    const std::string missing = directory.file("missing.png");
    const std::string unwritable = directory.file("no-such-directory/tile.png");
    // Six bytes serve both writers: 2 x 3 gray pixels, or 2 x 1 RGB ones.
    const Bytes pixels(6, 1);
    int width = 0, height = 0, samples = 0, bits = 0;
    EXPECT_EXIT(PNGReadGray(missing, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open file for reading: " + missing + "\n"));
    EXPECT_EXIT(PNGReadColor(missing, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open file for reading: " + missing + "\n"));
    EXPECT_EXIT(PNGReadSize(missing, width, height, samples, bits), ::testing::ExitedWithCode(1),
                pattern("Failed to open: " + missing + "\n"));
    EXPECT_EXIT(PNGWriteGray(unwritable, pixels.data(), 2, 3), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open file for writing: " + unwritable + "\n"));
    EXPECT_EXIT(PNGWriteColor(unwritable, pixels.data(), 2, 1), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open file for writing: " + unwritable + "\n"));
}

// The 16-bit readers take 16-bit gray and RGB files only.
TEST_F(PngRefusals, DeepReadersRefuseOtherFiles)
{
    const std::string eightBit = directory.file("eight.png");
    writePngFixture(eightBit, layoutOf(2, 1, PNG_COLOR_TYPE_RGB, 8), Bytes(6, 9));
    const std::string alpha = directory.file("alpha.png");
    // Two pixels of four 16-bit samples take 16 bytes. The depth is what these readers want, so it
    // is the channel count that gets the file refused.
    writePngFixture(alpha, layoutOf(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16), Bytes(16, 9));
    int width = 0, height = 0;
    for (const bool gray : {true, false}) {
        SCOPED_TRACE(gray ? "gray" : "color");
        const auto read = [&](const std::string& path) {
            // Both 16-bit readers return the same buffer type, which lets one lambda stand for
            // either.
            return gray ? PNGReadGray16(path, width, height) : PNGReadColor16(path, width, height);
        };
        EXPECT_EXIT(read(eightBit), ::testing::ExitedWithCode(1),
                    pattern("[ERROR] Not a 16-bit PNG tile: 8 bits per sample (" + eightBit + ")\n"));
        EXPECT_EXIT(read(alpha), ::testing::ExitedWithCode(1),
                    pattern("[ERROR] Number of components is not 1 or 3: 4 (" + alpha + ")\n"));
    }
}

}  // namespace
