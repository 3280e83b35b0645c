// The extension rule and table, and every format through the dispatching
// readers and writers.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <optional>

#include "fixtures.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"

namespace {

TEST(FileExtension, SplitsLikeStrtokOverTheWholePath)
{
    // Dots separate tokens over the whole path, a run of dots counts as one separator, and the
    // last token is the extension. Directories are not split off first, so "data.old/tile" gives
    // "old/tile", and a name without a dot is its own extension. A path with no token at all,
    // empty or made of dots, gives nullopt.
    const struct {
        const char* path;
        std::optional<std::string> extension;
    } cases[] = {
        {"tiles/tile_z0_y0_x0.tif", "tif"},
        {"a.b.PNG", "PNG"},
        {"a.b.c.tiff", "tiff"},
        {"tile.jpg.", "jpg"},
        {"tile.jpg...", "jpg"},
        {"tile", "tile"},
        {"./tiles/tile", "/tiles/tile"},
        {"data.old/tile", "old/tile"},
        {"run.1/tile", "1/tile"},
        {"..a", "a"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getFileExtension(c.path), c.extension) << "path \"" << c.path << "\"";
}

enum class Kind { gray, color };

struct RoundTripCase {
    const char* extension;
    Kind kind;
    int width;
    int height;
};

// The name goes into SCOPED_TRACE, so a failure inside the loop tells which row of the table it
// belongs to.
std::string caseName(const RoundTripCase& c)
{
    return std::string(c.extension) + (c.kind == Kind::gray ? " gray " : " color ") +
           std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Smooth enough that the lossy JPEG codec stays close at quality 100.
Bytes gentlePixels(int width, int height, int samples)
{
    // The first factor is widened so that the whole product is computed in size_t rather than int.
    Bytes pixels(size_t(width) * height * samples);
    // At 37x23 with three samples the largest value is 60 + 36 + 22 + 40 = 158, so nothing wraps
    // past 255. A wrap would put a sharp edge in the picture, which JPEG could blur beyond the
    // tolerance the round trip allows.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < samples; ++c)
                pixels[(size_t(y) * width + x) * samples + c] = static_cast<std::uint8_t>(60 + x + y + 20 * c);
    return pixels;
}

class RoundTrip : public ImageFileTest {};

// TIFF and PNG give back the exact bytes; JPEG gives back the size and
// samples within a small tolerance of a smooth image. The caller's buffer
// is unchanged after every write.
TEST_F(RoundTrip, EveryFormatGrayAndColor)
{
    const RoundTripCase cases[] = {
        {"tif", Kind::gray, 1, 1},  {"tif", Kind::color, 1, 1},  {"tif", Kind::gray, 37, 23},
        {"tif", Kind::color, 37, 23}, {"png", Kind::gray, 1, 1},  {"png", Kind::color, 1, 1},
        {"png", Kind::gray, 37, 23}, {"png", Kind::color, 37, 23}, {"jpg", Kind::gray, 1, 1},
        {"jpg", Kind::color, 1, 1}, {"jpg", Kind::gray, 37, 23},  {"jpg", Kind::color, 37, 23},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(caseName(c));
        const bool lossy = std::string(c.extension) == "jpg";
        const int samples = c.kind == Kind::gray ? 1 : 3;
        // patternPixels wraps modulo 256 and so has hard jumps, which suits the exact codecs but
        // not JPEG.
        const Bytes original = lossy ? gentlePixels(c.width, c.height, samples)
                                     : patternPixels(c.width, c.height, samples);
        // The writer gets a copy, so that original stays a reference even if samples were
        // rearranged in place.
        Bytes handedOver = original;
        // Cases with the same extension share a path, so the later ones also have to replace an
        // existing file.
        const std::string path = directory.file("tile." + std::string(c.extension));
        if (c.kind == Kind::gray)
            writeImageGray(path, handedOver.data(), c.width, c.height);
        else
            writeImageColor(path, handedOver.data(), c.width, c.height);
        EXPECT_EQ(handedOver, original) << "the writer changed the caller's buffer";

        int width = 0;
        int height = 0;
        PixelBuffer read = c.kind == Kind::gray ? readImageGray(path, width, height)
                                                : readImageColor(path, width, height);
        // These checks stop the test on failure, because the loop below indexes the buffer on the
        // strength of the size.
        ASSERT_TRUE(read);
        ASSERT_EQ(width, c.width);
        ASSERT_EQ(height, c.height);
        const int tolerance = lossy ? 3 : 0;
        // The index is turned back into a position for the message: at width 37 with 3 samples, i
        // = 115 is pixel 38, which is x 1, y 1, sample 1.
        for (size_t i = 0; i < original.size(); ++i) {
            ASSERT_LE(std::abs(int(read[i]) - int(original[i])), tolerance)
                << "pixel " << (i / samples) % c.width << "," << i / samples / c.width << " sample "
                << i % samples;
        }
    }
}

// A tile decoded into a wider, taller block gives the reader's pixels row by
// row at the block's pitch and leaves every other byte alone; a tile of
// another size writes nothing and reports its size. Gray and colour views
// of gray and colour files, every format.
TEST_F(RoundTrip, DecodingIntoABlockMatchesTheReader)
{
    // The block is three pixels wider than the tile and gets two more rows, so writes past the
    // right edge or the bottom land in bytes that are checked.
    const int width = 37, height = 23, blockWidth = 40;
    for (const char* extension : {"tif", "png", "jpg"})
        for (int fileSamples : {1, 3})
            for (bool grayView : {true, false}) {
                SCOPED_TRACE(std::string(extension) + " file samples " + std::to_string(fileSamples) +
                             (grayView ? " as gray" : " as colour"));
                const std::string path = directory.file("tile." + std::string(extension));
                const Bytes pixels = std::string(extension) == "jpg" ? gentlePixels(width, height, fileSamples)
                                                                     : patternPixels(width, height, fileSamples);
                if (fileSamples == 1)
                    writeImageGray(path, pixels.data(), width, height);
                else
                    writeImageColor(path, pixels.data(), width, height);
                int w = 0, h = 0;
                // The reader's result is the reference, not the pixels written. This lets the JPEG
                // case be compared exactly, since both sides decode the same file, and it covers
                // the gray and colour conversions without repeating their formulas here.
                const PixelBuffer expected = grayView ? readImageGray(path, w, h) : readImageColor(path, w, h);
                const size_t samples = grayView ? 1 : 3;
                // The pitch is in bytes here: 40 * 3 = 120 for colour, of which a tile row fills
                // 37 * 3 = 111 and the last 9 must keep 0xA5.
                const size_t pitch = blockWidth * samples;
                Bytes block(pitch * (height + 2), 0xA5);

                ASSERT_TRUE(readImageIntoBlock(path, grayView, {block.data(), pitch, width, height}, w, h));
                EXPECT_EQ(w, width);
                EXPECT_EQ(h, height);
                for (int y = 0; y < height + 2; ++y)
                    for (size_t i = 0; i < pitch; ++i) {
                        // The reader packs rows without padding, so colour row 1 starts at
                        // expected[111] but at block[120]. The bounds are tested first because
                        // expected has no data for the extra columns and rows.
                        const std::uint8_t want = y < height && i < width * samples
                                                      ? expected[y * width * samples + i]
                                                      : std::uint8_t(0xA5);
                        ASSERT_EQ(block[y * pitch + i], want) << "row " << y << " byte " << i;
                    }

                Bytes untouched(pitch * (height + 2), 0x5A);
                // Asking for 24 rows of a 23-row file must be refused before the first row is
                // stored, and w and h then carry the file's size, not the requested one.
                EXPECT_FALSE(readImageIntoBlock(path, grayView, {untouched.data(), pitch, width, height + 1}, w, h));
                EXPECT_EQ(w, width);
                EXPECT_EQ(h, height);
                EXPECT_EQ(untouched, Bytes(pitch * (height + 2), 0x5A));
            }
}

// The same at 16 bits for the two formats that hold them: TIFF decoded in
// place, PNG through its reader.
TEST_F(RoundTrip, DeepTilesRoundTripAndDecodeIntoABlock)
{
    const int width = 37, height = 23, blockWidth = 40;
    for (const char* extension : {"tif", "png"})
        for (int fileSamples : {1, 3})
            for (bool grayView : {true, false}) {
                SCOPED_TRACE(std::string(extension) + " file samples " + std::to_string(fileSamples) +
                             (grayView ? " as gray" : " as colour"));
                const std::string path = directory.file("tile." + std::string(extension));
                const Words pixels = patternWords(width, height, fileSamples);
                if (fileSamples == 1)
                    writeImageGray(path, pixels.data(), width, height);
                else
                    writeImageColor(path, pixels.data(), width, height);
                EXPECT_TRUE(formatHoldsSixteenBits(path));
                int w = 0, h = 0, samplesPerPixel = 0, bits = 0;
                // The probe reads the depth back from the file, which shows that the samples were
                // stored at 16 bits and not narrowed on the way.
                readImageSize(path, w, h, samplesPerPixel, bits);
                EXPECT_EQ(bits, 16);
                const SampleBuffer<std::uint16_t> expected = readImageSamples<std::uint16_t>(path, grayView, w, h);
                // The written words can be compared only where the view has as many samples as the
                // file; the converted views are checked against the reader alone.
                if (fileSamples == 3 && !grayView) {
                    EXPECT_EQ(Words(expected.get(), expected.get() + pixels.size()), pixels);
                }
                if (fileSamples == 1 && grayView) {
                    EXPECT_EQ(Words(expected.get(), expected.get() + pixels.size()), pixels);
                }
                const size_t samples = grayView ? 1 : 3;
                // For 16-bit targets the pitch counts samples, not bytes: the block is an array of
                // words and row y starts at word y * pitch.
                const size_t pitch = blockWidth * samples;
                Words block(pitch * (height + 2), 0xA5A5);
                ASSERT_TRUE(readImageIntoBlock(path, grayView,
                                               SampleBlockTarget<std::uint16_t>{block.data(), pitch, width, height},
                                               w, h));
                for (int y = 0; y < height + 2; ++y)
                    for (size_t i = 0; i < pitch; ++i) {
                        const std::uint16_t want = y < height && i < width * samples
                                                       ? expected[y * width * samples + i]
                                                       : std::uint16_t(0xA5A5);
                        ASSERT_EQ(block[y * pitch + i], want) << "row " << y << " sample " << i;
                    }
            }
}

TEST_F(RoundTrip, ExtensionsMatchInAnyCaseAndPickTheFormat)
{
    // The first bytes of the file tell which codec wrote it, whatever the name says. The TIFF rows
    // expect the little-endian mark, so they hold where the writer uses that byte order.
    const struct {
        const char* name;
        Bytes magic;
    } cases[] = {
        {"tile.TIF", {'I', 'I', 42, 0}},
        {"tile.Tiff", {'I', 'I', 42, 0}},
        {"tile.Jpeg", {0xFF, 0xD8}},
        {"a.b.JPG", {0xFF, 0xD8}},
        {"tile.PnG", {0x89, 'P', 'N', 'G'}},
    };
    const Bytes pixels = patternPixels(4, 3, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file(c.name);
        // Returning from this call is the check: a refused extension ends the process, as the
        // death tests below show.
        checkWritableExtension(path);
        writeImageGray(path, pixels.data(), 4, 3);
        const Bytes bytes = readFileBytes(path);
        // The range built on the next line needs at least this many bytes.
        ASSERT_GE(bytes.size(), c.magic.size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.magic.size()), c.magic);
        int width = 0;
        int height = 0;
        EXPECT_TRUE(readImageColor(path, width, height));
        EXPECT_EQ(width, 4);
        EXPECT_EQ(height, 3);
    }
}

TEST_F(RoundTrip, SizeProbeOfEachFormat)
{
    const Bytes gray = patternPixels(6, 5, 1);
    const Bytes color = patternPixels(6, 5, 3);
    // A gray PNG is expected to report three samples per pixel, unlike gray TIFF and JPEG, so for
    // tiles from these writers the count does not tell gray from colour in every format.
    const struct {
        const char* name;
        bool grayTile;
        int samplesPerPixel;
    } cases[] = {
        {"g.tif", true, 1}, {"c.tif", false, 3}, {"g.jpg", true, 1},
        {"c.jpeg", false, 3}, {"g.png", true, 3}, {"c.png", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file(c.name);
        if (c.grayTile)
            writeImageGray(path, gray.data(), 6, 5);
        else
            writeImageColor(path, color.data(), 6, 5);
        int width = 0, height = 0, samples = 0, bits = 0;
        readImageSize(path, width, height, samples, bits);
        EXPECT_EQ(width, 6);
        EXPECT_EQ(height, 5);
        EXPECT_EQ(samples, c.samplesPerPixel);
        EXPECT_EQ(bits, 8);
    }
}

// A tile appears whole under its name: written beside it and renamed over
// what was there, a link included (its target is left as it was), and a
// temporary left by a killed run is replaced.
TEST_F(RoundTrip, EveryWriterReplacesTheNameWhole)
{
    const Bytes pixels = patternPixels(4, 3, 1);
    for (const char* extension : {"tif", "png", "jpg"}) {
        SCOPED_TRACE(extension);
        const std::string path = directory.file(std::string("tile.") + extension);
        const std::string other = directory.file(std::string("other.") + extension);
        writeFileText(other, "someone else's file");
        // The link must be in place before the write. A writer that opened the path directly would
        // follow it and overwrite the other file, whose text is compared below.
        std::filesystem::create_symlink(other, path);
        // The writer's temporary is the path plus ".partial"; a leftover under that name must
        // neither block the write nor survive it.
        writeFileText(path + ".partial", "half a tile of a killed run");

        writeImageGray(path, pixels.data(), 4, 3);
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(readFileText(other), "someone else's file");
        EXPECT_FALSE(fileExists(path + ".partial"));
        int width = 0, height = 0;
        EXPECT_TRUE(readImageGray(path, width, height));
        EXPECT_EQ(width, 4);
        EXPECT_EQ(height, 3);
    }
}

// EXPECT_EXIT runs its statement in a child process, so the exit and any changed limits stay out
// of the test program. ExitedWithCode(1) also rules out death by a signal.
class DispatchDeath : public ImageFileTest {};

TEST_F(DispatchDeath, UnrecognisedExtensionEndsTheRun)
{
    const Bytes pixels(12, 7);
    int width = 0, height = 0, samples = 0, bits = 0;
    const std::string jpe = directory.file("tile.jpe");
    const std::string tiff2 = directory.file("tile.tiff2");
    const std::string gif = directory.file("tile.gif");
    // Without a dot the whole path is the extension, so it appears twice in the message. A path of
    // dots has no extension, and the message shows an empty one.
    const std::string noDot = "out/tile";
    const std::string dots = "...";
    auto expected = [this](const std::string& extension, const std::string& path) {
        return pattern("[ERROR] Unrecognized file extension: " + extension + " (" + path + ")\n");
    };
    // The file exists but holds no image; the expected message is about the name, which shows that
    // the extension is judged before the contents.
    writeFileText(jpe, "not looked at");
    EXPECT_EXIT(readImageGray(jpe, width, height), ::testing::ExitedWithCode(1), expected("jpe", jpe));
    EXPECT_EXIT(readImageColor(gif, width, height), ::testing::ExitedWithCode(1), expected("gif", gif));
    EXPECT_EXIT(writeImageColor(tiff2, pixels.data(), 2, 2), ::testing::ExitedWithCode(1),
                expected("tiff2", tiff2));
    EXPECT_EXIT(writeImageGray(noDot, pixels.data(), 2, 2), ::testing::ExitedWithCode(1),
                expected(noDot, noDot));
    EXPECT_EXIT(readImageSize(jpe, width, height, samples, bits), ::testing::ExitedWithCode(1),
                expected("jpe", jpe));
    EXPECT_EXIT(checkWritableExtension(gif), ::testing::ExitedWithCode(1), expected("gif", gif));
    EXPECT_EXIT(checkWritableExtension(dots), ::testing::ExitedWithCode(1), expected("", dots));
    EXPECT_EXIT(readImageGray("", width, height), ::testing::ExitedWithCode(1), expected("", ""));
}

// Writes past a small file-size limit fail as they would on a full disk.
void writeWithFileSizeLimit(const std::string& path, const Bytes& pixels, int width, int height)
{
    // Call this function only in a death-test child: it changes signal handling and limits for the
    // whole process and does not return. Cleanup is registered first, because the JPEG library's
    // own exit does not pass through the fatal-error hook.
    removeTestDirectoryAtExit();
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error instead,
    // so that the writer's error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    writeImageColor(path, pixels.data(), width, height);
    // This is reached only if the writer returned; status 0 then fails the caller's expectation of
    // 1, so a swallowed write error is seen.
    std::exit(0);
}

// JPEG holds 8-bit samples: 16-bit ones are refused both ways, before the
// file is touched.
TEST_F(DispatchDeath, JpegTilesHoldNoSixteenBitSamples)
{
    const std::string path = directory.file("deep.jpg");
    const Words pixels = patternWords(4, 3, 3);
    EXPECT_FALSE(formatHoldsSixteenBits(path));
    std::string name;
    formatHoldsSixteenBits(path, &name);
    EXPECT_EQ(name, "JPEG");
    const std::string message = pattern("[ERROR] JPEG tiles hold 8-bit samples only, not 16-bit ones: " + path + "\n");
    EXPECT_EXIT(writeImageGray(path, pixels.data(), 4, 3), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(writeImageColor(path, pixels.data(), 4, 3), ::testing::ExitedWithCode(1), message);
    EXPECT_FALSE(fileExists(path));
    // An 8-bit JPEG is written first so that the 16-bit read has a valid file to refuse.
    const Bytes bytes = patternPixels(4, 3, 3);
    writeImageColor(path, bytes.data(), 4, 3);
    int width = 0, height = 0;
    EXPECT_EXIT(readImageSamples<std::uint16_t>(path, false, width, height), ::testing::ExitedWithCode(1), message);
}

TEST_F(DispatchDeath, FullDiskIsNeverASuccess)
{
    // Noise, so that no codec gets the tile under the limit.
    Bytes pixels(64 * 64 * 3);
    // The seed is fixed, so the noise is the same on each run. The arithmetic is unsigned and
    // wraps modulo 2^32, and the top byte is used because the low bits of such a generator repeat
    // after short cycles.
    std::uint32_t state = 12345;
    for (std::uint8_t& sample : pixels) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::uint8_t>(state >> 24);
    }
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"full.tif", "[ERROR] Failed to write TIFF file: "},
        {"full.png", "[ERROR] PNG error occured: "},
    };
    for (const auto& c : cases) {
        const std::string path = directory.file(c.name);
        // endsWith leaves the start open, since the image library may print lines of its own
        // before the message.
        EXPECT_EXIT(writeWithFileSizeLimit(path, pixels, 64, 64), ::testing::ExitedWithCode(1),
                    endsWith(c.message + path + "\n"));
    }
    // The JPEG writers keep the library's standard error exit, status 1.
    EXPECT_EXIT(writeWithFileSizeLimit(directory.file("full.jpg"), pixels, 64, 64),
                ::testing::ExitedWithCode(1), "out of disk space");
}

TEST_F(DispatchDeath, FailedJpegProbeEndsTheRunWithoutAnotherLine)
{
    const std::string path = directory.file("tile.jpg");
    writeFileText(path, "this is plain text, not a JPEG stream");
    int width = 0, height = 0, samples = 0, bits = 0;
    // Two lines are expected and nothing else: the library's, held at the start by ^, and the
    // program's right behind it, held at the end by $. endsWith adds no ^ of its own, so the two
    // pieces can be joined.
    EXPECT_EXIT(readImageSize(path, width, height, samples, bits), ::testing::ExitedWithCode(1),
                "^Not a JPEG file[^\n]*\n" + endsWith("[ERROR] JPEG error occured (" + path + ")\n"));
}

TEST_F(DispatchDeath, ImageSizeLimits)
{
    // The limits match three samples per pixel fitting a signed 32-bit count, at most 2147483647.
    // 715827882 * 3 = 2147483646 fits and one more pixel does not; 26754 * 26754 * 3 = 2147329548
    // fits, while 26755 gives 2147490075. 65536 * 65536 is 2^32, which would wrap to 0 if
    // multiplied in 32 bits.
    const struct {
        int width;
        int height;
        bool accepted;
    } cases[] = {
        {1, 1, true},           {715827882, 1, true},  {1, 715827882, true},  {26754, 26754, true},
        {715827883, 1, false},  {26755, 26755, false}, {0, 5, false},         {5, 0, false},
        {-3, 5, false},         {5, -3, false},        {65536, 65536, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // An accepted size has to return; a refusal here would end the test program itself. No
        // t.tif is created, as the name serves the message.
        if (c.accepted) {
            checkImageSize(c.width, c.height, "t.tif");
        } else {
            EXPECT_EXIT(checkImageSize(c.width, c.height, "t.tif"), ::testing::ExitedWithCode(1),
                        pattern("[ERROR] Unsupported image size: " + std::to_string(c.width) + " x " +
                                std::to_string(c.height) + " (t.tif)\n"));
        }
    }
}

}  // namespace
