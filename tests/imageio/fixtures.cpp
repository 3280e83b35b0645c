/*
 * Writes small TIFF, JPEG and PNG files with chosen layouts, makes the sample data that goes into
 * them, and cleans up after death tests. The sample makers return plain interleaved buffers, which
 * the writers hand to libtiff, libjpeg or libpng row by row, tile by tile or as a whole image. Two
 * kinds of file are made by editing or laying out the bytes directly, where the header has to
 * disagree with the data. The test class shares its directory path with the cleanup hook through
 * one file-level string, which must be set before the hook can run.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include "base/report.h"

namespace {

// Set by SetUp and read by the cleanup, because neither the hook's argument nor an exit handler
// carries the directory.
std::string currentDirectory;

void removeDirectoryBeforeExit(const std::string&)
{
    // The overload with an error code does not throw, so a failed removal cannot disturb a process
    // that is already ending.
    std::error_code ignored;
    std::filesystem::remove_all(currentDirectory, ignored);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since that is found
    // everywhere.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

void removeTestDirectoryAtExit()
{
    // Exit handlers take no argument, hence the wrapper. The path is read when the process exits,
    // not when the handler is registered.
    std::atexit([] { removeDirectoryBeforeExit(std::string()); });
}

void ImageFileTest::SetUp()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    currentDirectory = directory.path();
    setFatalErrorHook(removeDirectoryBeforeExit);
}

void ImageFileTest::TearDown() { setFatalErrorHook(nullptr); }

std::string ImageFileTest::pattern(const std::string& text) const { return "^" + endsWith(text); }

std::string ImageFileTest::endsWith(const std::string& text) const
{
    const std::string anyDirectory = "[^ ]*tilesmooth-test-[A-Za-z0-9]+";
    // Text and path are both escaped before the search, so the path is found in its escaped form.
    // The replacement goes in unescaped and so keeps working as a pattern.
    return replaceAll(regexLiteral(text), regexLiteral(directory.path()), anyDirectory) + "$";
}

// Sums wrap at 256. The sample at x 2, y 1, channel 1 is 14 + 31 + 85 + 3 = 133.
Bytes patternPixels(int width, int height, int samples)
{
    Bytes pixels(size_t(width) * height * samples);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < samples; ++c)
                pixels[(size_t(y) * width + x) * samples + c] =
                    static_cast<std::uint8_t>(x * 7 + y * 31 + c * 85 + 3);
    return pixels;
}

Bytes noisePixels(int count)
{
    Bytes pixels(size_t(count), 0);
    std::uint32_t state = 77;
    for (std::uint8_t& sample : pixels) {
        // The fixed start value gives the same noise on each run. Unsigned arithmetic wraps at 32
        // bits, and the top byte is taken because the low bits of such a generator repeat after
        // short periods.
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::uint8_t>(state >> 24);
    }
    return pixels;
}

Bytes repeatedPixels(int width, int height, const Bytes& pixel)
{
    Bytes pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    return pixels;
}

// Sums wrap at 65536: x 1, y 1, channel 1 gives 64918, and x 2 in the same row and channel gives
// 67229 - 65536 = 1693.
Words patternWords(int width, int height, int samples)
{
    Words words(size_t(width) * height * samples);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < samples; ++c)
                words[(size_t(y) * width + x) * samples + c] =
                    static_cast<std::uint16_t>(x * 2311 + y * 40503 + c * 21845 + 259);
    return words;
}

Bytes machineBytesOf(const Words& words)
{
    Bytes bytes(words.size() * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Shifting makes the result independent of the machine: 0x1234 becomes 0x12, 0x34 everywhere.
Bytes bigEndianBytesOf(const Words& words)
{
    Bytes bytes;
    for (const std::uint16_t word : words) {
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    }
    return bytes;
}

namespace {

// Fills the current directory of an open file with tags and pixels. Writing the directory itself
// is left to the caller, which does it between pages and by closing.
void writeTiffPage(TIFF* tiff, const TiffLayout& layout, const Bytes& samples)
{
    const int spp = layout.samplesPerPixel == 0 ? 1 : layout.samplesPerPixel;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(layout.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(layout.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    if (layout.samplesPerPixel != 0)
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planarConfig);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
    // The compression comes before the predictor and the JPEG settings, because libtiff knows
    // those tags only once their codec is chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.orientation > 0)
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
    if (layout.sampleFormat > 0)
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
    if (layout.predictor > 0)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, layout.predictor);
    if (!layout.colorMap.empty()) {
        // The map is three equal runs. With 768 values, green starts at 256 and blue at 512.
        // libtiff reads as many entries per run as the bit depth allows, so the depth must be set
        // by now.
        const size_t entries = layout.colorMap.size() / 3;
        std::vector<std::uint16_t> map = layout.colorMap;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    // Two or four samples mean gray or three colours plus one extra, declared as unassociated
    // alpha. The temporary array lives until the call ends, and libtiff copies it.
    if (spp == 4 || spp == 2)
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}.data());
    const bool jpeg = layout.compression == COMPRESSION_JPEG;
    if (jpeg) {
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 100);
        if (layout.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // A JPEG strip holds whole blocks of rows.
    const int rowsPerStrip = jpeg ? 16 : layout.rowsPerStrip > 0 ? layout.rowsPerStrip : 1;
    // Whole bytes per pixel are assumed: three 16-bit samples make 6.
    const size_t pixelBytes = size_t(spp) * layout.bitsPerSample / 8;
    const size_t rowBytes = pixelBytes * layout.width;

    if (layout.tileSide > 0) {
        const int side = layout.tileSide;
        const int length = layout.tileLength > 0 ? layout.tileLength : side;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, length);
        Bytes tile(size_t(side) * length * pixelBytes);
        for (int ty = 0; ty < layout.height; ty += length) {
            for (int tx = 0; tx < layout.width; tx += side) {
                // The padding beyond the image is not zero, so that a reader
                // taking it as pixels shows.
                std::fill(tile.begin(), tile.end(), 0xA5);
                // Edge tiles are written full size but filled only up to the image. At width 20
                // and side 16, the second tile gets 4 columns of pixels and keeps 12 of padding.
                for (int y = ty; y < std::min(ty + length, layout.height); ++y)
                    for (int x = tx; x < std::min(tx + side, layout.width); ++x)
                        for (size_t b = 0; b < pixelBytes; ++b)
                            tile[(size_t(y - ty) * side + (x - tx)) * pixelBytes + b] =
                                samples[size_t(y) * rowBytes + x * pixelBytes + b];
                TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
            }
        }
    } else if (layout.planarConfig == PLANARCONFIG_SEPARATE) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
        Bytes plane(layout.width);
        // Each plane is written from top to bottom before the next begins. The buffer has one byte
        // per pixel, so this path is for 8-bit samples.
        for (int s = 0; s < spp; ++s) {
            for (int y = 0; y < layout.height; ++y) {
                for (int x = 0; x < layout.width; ++x)
                    plane[x] = samples[size_t(y) * rowBytes + size_t(x) * spp + s];
                TIFFWriteScanline(tiff, plane.data(), y, static_cast<std::uint16_t>(s));
            }
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        Bytes row(rowBytes);
        for (int y = 0; y < layout.height; ++y) {
            // libtiff takes a writable row and may swap or difference its bytes in place, so it
            // gets a copy and the caller's samples stay as they were.
            std::copy(samples.begin() + y * rowBytes, samples.begin() + (y + 1) * rowBytes, row.begin());
            TIFFWriteScanline(tiff, row.data(), y, 0);
        }
    }
}

}  // namespace

void writeTiffFixture(const std::string& path, const TiffLayout& layout, const Bytes& samples)
{
    // In a TIFFOpen mode the letter b asks for big-endian order, not for binary mode as in fopen.
    TIFF* tiff = TIFFOpen(path.c_str(), layout.bigEndian ? "wb" : "w");
    if (!tiff)
        throw std::runtime_error("cannot create " + path);
    for (int page = 0; page < layout.pages; ++page) {
        Bytes pageSamples = samples;
        // The shift works on bytes and wraps: on page 1 a byte of 250 becomes 34. Page 0 keeps the
        // samples unchanged.
        for (std::uint8_t& sample : pageSamples)
            sample = static_cast<std::uint8_t>(sample + 40 * page);
        writeTiffPage(tiff, layout, pageSamples);
        // Only the directories between pages are written here; TIFFClose writes the last one.
        if (page + 1 < layout.pages)
            TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

void writeJpegFixture(const std::string& path, int width, int height, int components,
                      int colorSpace, const Bytes& samples)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = static_cast<J_COLOR_SPACE>(colorSpace);
    // The defaults are derived from the input colour space, which must therefore be set first.
    // They also reset the quantization tables, so the quality comes after them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<std::uint8_t*>(samples.data() + size_t(y) * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

void writeJpegTablesOnly(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // This call writes a complete stream with its own start and end markers, so no compression is
    // started or finished around it.
    jpeg_write_tables(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

void writePngFixture(const std::string& path, const PngLayout& layout, const Bytes& rows)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!layout.palette.empty()) {
        std::vector<png_color> colors;
        // A trailing incomplete triple is dropped: 7 bytes give 2 colours.
        for (size_t i = 0; i + 2 < layout.palette.size(); i += 3)
            colors.push_back({layout.palette[i], layout.palette[i + 1], layout.palette[i + 2]});
        png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    }
    if (!layout.transparency.empty()) {
        if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
            // One alpha per palette entry, from the first on; entries beyond the list stay opaque.
            png_set_tRNS(png, info, layout.transparency.data(), static_cast<int>(layout.transparency.size()),
                         nullptr);
        } else {
            png_color_16 value{};
            // A single value serves as gray. With three, the first is red and the other two follow
            // below.
            value.gray = value.red = layout.transparency[0];
            if (layout.transparency.size() >= 3) {
                value.green = layout.transparency[1];
                value.blue = layout.transparency[2];
            }
            png_set_tRNS(png, info, nullptr, 1, &value);
        }
    }
    // Palette and transparency have to be set by now, since this writes the chunks that precede
    // the image data.
    png_write_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> pointers;
    for (int y = 0; y < layout.height; ++y)
        pointers.push_back(const_cast<png_bytep>(rows.data() + y * rowBytes));
    // All row pointers are passed at once because an interlaced image is written in several passes
    // over the rows.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

void patchPngSize(const std::string& path, std::uint32_t width, std::uint32_t height)
{
    Bytes bytes = readFileBytes(path);
    // signature (8), chunk length (4), "IHDR" (4), width (4), height (4), ... 13 data bytes, CRC
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    // The CRC covers the chunk type and its data but not the length: 4 + 13 = 17 bytes from offset
    // 12, ending at 29, where the CRC is stored.
    const uLong crc = crc32(0, bytes.data() + 12, 17);
    for (int i = 0; i < 4; ++i)
        bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    writeFileText(path, std::string(bytes.begin(), bytes.end()));
}

void writeCutShortTiff(const std::string& path, int width, int height, int rowsPresent, int unknownTag)
{
    Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint32_t v) {
        file.push_back(static_cast<std::uint8_t>(v & 0xFF));
        file.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    // An entry takes 12 bytes and holds one value. In little-endian order a 16-bit value fills the
    // first two bytes of the value field, so writing 32 bits suits both types.
    auto entry = [&](int tag, int type, std::uint32_t value) {
        put16(tag);
        put16(type);
        put32(1);
        put32(value);
    };
    const int entries = unknownTag > 0 ? 9 : 8;
    // Header, entry count, entries and the offset of the next directory: 8 + 2 + 96 + 4 = 110 with
    // 8 entries, 122 with 9. A change in the number of entries must be made in the count as well.
    const std::uint32_t dataOffset = 8 + 2 + 12 * entries + 4;
    put16(entries);
    entry(256, 3, width);
    entry(257, 3, height);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, dataOffset);
    entry(278, 4, height);
    // The byte count promises all rows whatever is present: 32 by 8 with one row claims 256 bytes
    // and holds 32.
    entry(279, 4, std::uint32_t(width) * height);
    if (unknownTag > 0)
        entry(unknownTag, 3, 5);
    // A zero offset ends the chain of directories.
    put32(0);
    for (int i = 0; i < width * rowsPresent; ++i)
        file.push_back(static_cast<std::uint8_t>(i));
    writeFileText(path, std::string(file.begin(), file.end()));
}
