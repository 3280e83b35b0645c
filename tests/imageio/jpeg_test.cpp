// JPEG tiles: components and conversions of the readers, the quality of the
// written files, the probe, and the refusals.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "base/report.h"
#include "fixtures.h"
#include "imageio/formats.h"

namespace {

// Writes small JPEG tiles into the test's directory, with the project's own writers or with the
// fixture writers, and checks what the probe and the gray and color readers make of them. Lossy
// samples are not compared with the written pixels; the two readers are compared with each other
// on one file instead. The refusal tests patch or damage the bytes of a good file, or use one that
// is no image, and expect the read to end a child process with code 1 and a given message.
class JpegTiles : public ImageFileTest {};

// Width and height differ, so exchanged output arguments would show. The second probe reuses the
// variables of the first: samples must go from 1 to 3, which a call that left them untouched would
// fail.
TEST_F(JpegTiles, ProbeGivesComponentsOfWrittenTiles)
{
    const Bytes gray = patternPixels(9, 4, 1);
    const Bytes color = patternPixels(9, 4, 3);
    const std::string grayPath = directory.file("gray.jpg");
    const std::string colorPath = directory.file("color.jpg");
    JPEGWriteGray(grayPath, gray.data(), 9, 4);
    JPEGWriteColor(colorPath, color.data(), 9, 4);
    int width = 0, height = 0, samples = 0, bits = 0;
    EXPECT_TRUE(JPEGReadSize(grayPath, width, height, samples, bits));
    EXPECT_EQ(width, 9);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bits, 8);
    EXPECT_TRUE(JPEGReadSize(colorPath, width, height, samples, bits));
    EXPECT_EQ(samples, 3);
    EXPECT_EQ(bits, 8);
}

// At quality 100 libjpeg scales its standard quantization tables down to nothing and clamps each
// entry to 1, so tables of ones are the trace the setting leaves in the file. The pixel itself
// does not matter here.
TEST_F(JpegTiles, WrittenAtQualityHundred)
{
    const std::string path = directory.file("one.jpg");
    const Bytes pixel = {10, 200, 30};
    JPEGWriteColor(path, pixel.data(), 1, 1);

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error manager has to be in place before the decompressor is created, because creation
    // can already report an error through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    // The quantization tables come with the markers ahead of the scan, so reading the header is
    // enough and nothing is decoded.
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(info.num_components, 3);
    int tables = 0;
    // The array has a fixed number of slots, and those the file defines no table for stay null.
    for (JQUANT_TBL* table : info.quant_tbl_ptrs) {
        if (!table)
            continue;
        ++tables;
        for (int i = 0; i < DCTSIZE2; ++i)
            ASSERT_EQ(table->quantval[i], 1) << "table " << tables << " entry " << i;
    }
    // One table for luminance and one for chrominance. The count also keeps the loop above from
    // passing without having looked at a table.
    EXPECT_EQ(tables, 2);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
}

// The decoded samples of a lossy file are not the written ones, so the gray
// read is compared with the rounded mean of the color read of the same file.
TEST_F(JpegTiles, GrayOfColorIsTheRoundedMean)
{
    const std::string path = directory.file("color.jpg");
    const int width = 16, height = 8;
    Bytes pixels;
    for (int i = 0; i < width * height; ++i) {
        // Runs of four pixels in rows of 16 give vertical stripes: columns 0 to 3 are low, 4 to 7
        // high, and so on, the same in each row. The sums are 2 and 764, both with remainder 2 by
        // 3, so truncation would give 0 and 254 where rounding gives 1 and 255.
        const bool low = (i / 4) % 2 == 0;
        const Bytes pixel = low ? Bytes{1, 1, 0} : Bytes{255, 255, 254};
        pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    }
    writeJpegFixture(path, width, height, 3, JCS_RGB, pixels);

    int w = 0, h = 0;
    const PixelBuffer color = JPEGReadColor(path, w, h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    const PixelBuffer gray = JPEGReadGray(path, w, h);
    int roundedUp = 0;
    for (int i = 0; i < width * height; ++i) {
        const int sum = color[i * 3] + color[i * 3 + 1] + color[i * 3 + 2];
        // Adding 1 before dividing by 3 rounds to the nearest: remainders 0 and 1 stay at the
        // quotient, remainder 2 goes up. A sum of 764 gives 765 / 3 = 255. No sum lies halfway, so
        // there is no tie to settle.
        EXPECT_EQ(gray[i], (sum + 1) / 3) << "pixel " << i;
        // Only a remainder of 2 tells the two roundings apart, and decoding may have shifted the
        // samples, so the pixels that still have it are counted.
        roundedUp += sum % 3 == 2;
    }
    EXPECT_GT(roundedUp, 0) << "no decoded pixel tells rounding from truncation";
}

// Neither 37 nor 23 is a multiple of the 8-pixel JPEG block, so the partly filled blocks at the
// right and bottom edges are covered too. Both reads decode the same file, which makes an exact
// comparison possible despite the lossy format.
TEST_F(JpegTiles, ColorOfGrayRepeatsTheGraySamples)
{
    const std::string path = directory.file("gray.jpeg");
    const Bytes pixels = patternPixels(37, 23, 1);
    JPEGWriteGray(path, pixels.data(), 37, 23);
    int w = 0, h = 0;
    const PixelBuffer gray = JPEGReadGray(path, w, h);
    const PixelBuffer color = JPEGReadColor(path, w, h);
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 23);
    for (int i = 0; i < w * h; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(color[i * 3 + k], gray[i]) << "pixel " << i << " sample " << k;
}

TEST_F(JpegTiles, ProbeReportsLibraryErrorsAndReturnsFalse)
{
    const std::string text = directory.file("text.jpg");
    writeFileText(text, "plain text");
    const std::string tables = directory.file("tables.jpg");
    writeJpegTablesOnly(tables);
    // Two different failures: the first file is no JPEG at all, the second is a valid stream that
    // ends without an image.
    for (const std::string& path : {text, tables}) {
        SCOPED_TRACE(path);
        int width = 0, height = 0, samples = 0, bits = 0;
        // Both lines are held for the caller's end of the run, not printed.
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(JPEGReadSize(path, width, height, samples, bits));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // (Released here only to look at them; lines written before would
        // not be written again.)
        forgetShownLibraryWarnings();
        ::testing::internal::CaptureStderr();
        releaseLibraryMessages();
        const std::string messages = ::testing::internal::GetCapturedStderr();
        // The library's own message first, then the probe's line, nothing else.
        const std::string last = "[ERROR] JPEG error occured (" + path + ")\n";
        // Leaves room for at least one character and its line end before the probe's line, so an
        // empty library message fails.
        ASSERT_GT(messages.size(), last.size() + 1) << messages;
        EXPECT_EQ(messages.substr(messages.size() - last.size()), last);
        // The first line end must be the one just before the probe's line, which means exactly one
        // line precedes it.
        EXPECT_EQ(messages.find('\n'), messages.size() - last.size() - 1) << messages;
    }
}

class JpegRefusals : public ImageFileTest {};

TEST_F(JpegRefusals, LibraryErrorsEndTheRead)
{
    const std::string text = directory.file("text.jpg");
    writeFileText(text, "plain text");
    const std::string tables = directory.file("tables.jpg");
    writeJpegTablesOnly(tables);
    int width = 0, height = 0;
    EXPECT_EXIT(JPEGReadGray(text, width, height), ::testing::ExitedWithCode(1),
                "^Not a JPEG file[^\n]*\n" + endsWith("[ERROR] JPEG error occured (" + text + ")\n"));
    EXPECT_EXIT(JPEGReadColor(text, width, height), ::testing::ExitedWithCode(1),
                "^Not a JPEG file[^\n]*\n" + endsWith("[ERROR] JPEG error occured (" + text + ")\n"));
    // The wording for a stream without an image is not pinned down: one non-empty line of the
    // library is enough.
    EXPECT_EXIT(JPEGReadColor(tables, width, height), ::testing::ExitedWithCode(1),
                "^[^\n]+\n" + endsWith("[ERROR] JPEG error occured (" + tables + ")\n"));
}

// A file cut short or damaged in its entropy-coded data: the library would
// make do (the rest of the tile gray, or garbage) with only a warning.
TEST_F(JpegRefusals, DamagedDataEndsTheRead)
{
    const std::string whole = directory.file("whole.jpg");
    // Noise hardly compresses, so the scan makes up much of the file and the cut and the edits
    // below fall into it, not into the header.
    const Bytes pixels = noisePixels(32 * 32);
    JPEGWriteGray(whole, pixels.data(), 32, 32);
    const Bytes bytes = readFileBytes(whole);
    size_t scan = 0;  // the first byte after the start-of-scan header
    for (size_t i = 0; i + 3 < bytes.size() && !scan; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA)
            scan = i + 2 + bytes[i + 2] * 256 + bytes[i + 3];
    ASSERT_GT(scan, 0u);
    // Halfway between the start of the data and the end of the file, so there is good data on both
    // sides of the damage.
    const size_t middle = (scan + bytes.size()) / 2;

    Bytes marker = bytes;  // a restart marker where none belongs
    marker.insert(marker.begin() + middle, {0xFF, 0xD3});
    Bytes zeros = bytes;   // entropy-coded data the decoder loses its way in
    std::fill(zeros.begin() + middle, zeros.begin() + middle + 8, 0);
    const struct {
        const char* name;
        Bytes file;
        std::string libraryMessage;  // a regular expression
    } cases[] = {
        {"cut short", Bytes(bytes.begin(), bytes.begin() + bytes.size() * 3 / 5), "Premature end of JPEG file"},
        {"misplaced marker", marker, "Corrupt JPEG data: premature end of data segment"},
        {"garbled data", zeros, "Corrupt JPEG data: [0-9]+ extraneous bytes before marker 0xd9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("damaged.jpg");
        writeFileText(path, std::string(c.file.begin(), c.file.end()));
        int width = 0, height = 0, samples = 0, bits = 0;
        // The header is whole: the tile is sized without a word.
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(JPEGReadSize(path, width, height, samples, bits));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const std::string message =
            "^" + c.libraryMessage + "\n" + endsWith("[ERROR] JPEG error occured (" + path + ")\n");
        // Both readers must turn the library's warning into the fatal line; the leading anchor
        // requires the warning to come first.
        EXPECT_EXIT(JPEGReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
        EXPECT_EXIT(JPEGReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
    }
}

TEST_F(JpegRefusals, FourComponentsAreRefused)
{
    const std::string path = directory.file("cmyk.jpg");
    writeJpegFixture(path, 8, 8, 4, JCS_CMYK, patternPixels(8, 8, 4));
    int width = 0, height = 0;
    const std::string message = pattern("[ERROR] Only 1 or 3 components per pixel supported: 4 != 1,3 (" + path + ")\n");
    EXPECT_EXIT(JPEGReadGray(path, width, height), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(JPEGReadColor(path, width, height), ::testing::ExitedWithCode(1), message);
}

// Both sides fit the 16-bit fields and libjpeg's own limit of 65500, so the refusal has to come
// from the reader. The scan still holds a single pixel, while the header now claims 800 million.
TEST_F(JpegRefusals, OversizedTileIsRefusedBeforeAllocation)
{
    const std::string path = directory.file("huge.jpg");
    const Bytes pixel = {128};
    JPEGWriteGray(path, pixel.data(), 1, 1);
    // Rewrite the frame header's height and width (after the FFC0 marker:
    // length 2, precision 1, then height 2 and width 2, big-endian).
    Bytes bytes = readFileBytes(path);
    size_t frame = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            frame = i;
            break;
        }
    }
    // Zero stands for not found; the marker cannot be there, since a file begins with the
    // start-of-image marker.
    ASSERT_GT(frame, 0u);
    // Counted from the 0xFF of the marker: 2 and 3 are the length, 4 the precision, 5 and 6 the
    // height, 7 and 8 the width. 20000 is 4E 20 and 40000 is 9C 40.
    bytes[frame + 5] = 20000 >> 8;
    bytes[frame + 6] = 20000 & 0xFF;
    bytes[frame + 7] = 40000 >> 8;
    bytes[frame + 8] = 40000 & 0xFF;
    writeFileText(path, std::string(bytes.begin(), bytes.end()));
    int width = 0, height = 0;
    EXPECT_EXIT(JPEGReadGray(path, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Unsupported image size: 40000 x 20000 (" + path + ")\n"));
}

TEST_F(JpegRefusals, FilesThatCannotBeOpened)
{
    const std::string missing = directory.file("missing.jpg");
    // The parent directory does not exist, so opening fails whatever rights the user running the
    // tests has.
    const std::string unwritable = directory.file("no-such-directory/tile.jpg");
    // Six bytes serve both writers: 2 x 3 gray pixels, or 2 x 1 color pixels of three samples.
    const Bytes pixels(6, 1);
    int width = 0, height = 0, samples = 0, bits = 0;
    EXPECT_EXIT(JPEGReadGray(missing, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open: " + missing + "\n"));
    EXPECT_EXIT(JPEGReadColor(missing, width, height), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open: " + missing + "\n"));
    // Unlike a file with bad contents, for which the probe returns false, a file that cannot be
    // opened ends the run. The probe's line has no [ERROR] prefix.
    EXPECT_EXIT(JPEGReadSize(missing, width, height, samples, bits), ::testing::ExitedWithCode(1),
                pattern("Failed to open: " + missing + "\n"));
    EXPECT_EXIT(JPEGWriteGray(unwritable, pixels.data(), 2, 3), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open: " + unwritable + "\n"));
    EXPECT_EXIT(JPEGWriteColor(unwritable, pixels.data(), 2, 1), ::testing::ExitedWithCode(1),
                pattern("[ERROR] Failed to open: " + unwritable + "\n"));
}

}  // namespace
