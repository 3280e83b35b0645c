// PNG tiles through libpng with its stdio I/O: any file that decodes to
// 8-bit gray or RGB is read whole; files are always written as 8-bit RGB.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include <png.h>

#include "cmdline/report.h"
#include "cmdline/temporaries.h"
#include "imageio/formats.h"

// Every function here that calls into libpng sets a recovery point
// (setjmp(png_jmpbuf)): the library's message is held by our error handler,
// which jumps back, skipping destructors. So these functions hold no
// object with a destructor, only plain pointers, and a recovered error ends
// the run with the file's name. Every fatal path releases the library
// structures, the file and the buffers first (pointers that change after the
// recovery point is set are volatile), so that a fatal-error hook that
// unwinds instead of ending the process leaves nothing behind.

namespace {

// The library's messages in the words of its default handlers, held for the
// calling thread (see report.h) instead of printed at once.
void holdPngError(png_structp png, png_const_charp message)
{
    holdLibraryMessage(std::string("libpng error: ") + (message ? message : "undefined") + "\n");
    // Back to the recovery point; a handler that returned would make the
    // library print the message again through its default one.
    png_longjmp(png, 1);
}

void holdPngWarning(png_structp, png_const_charp message)
{
    holdLibraryMessage(std::string("libpng warning: ") + (message ? message : "undefined") + "\n");
}

png_structp createReadStruct()
{
    return png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, holdPngError, holdPngWarning);
}

// The library's own bound on a side, also applied by us: the whole decoded
// image is held in memory while a tile is read.
constexpr png_uint_32 maxImageSide = 1000000;

// The stored size of the open file, read from its header with a read
// structure of its own; the file is rewound afterwards. False when no
// structure could be made or the library reported an error (its message
// printed).
bool readHeaderSize(std::FILE* file, png_uint_32& width, png_uint_32& height, bool& libraryError)
{
    libraryError = false;
    png_structp png = createReadStruct();
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        libraryError = true;
        return false;
    }
    png_set_user_limits(png, maxImageSide, maxImageSide);
    png_init_io(png, file);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    std::rewind(file);
    return true;
}

// One decoded row (1 or 3 channels) as RGB.
void expandToRgb(png_const_bytep decoded, int channels, std::uint8_t* rgb, int width)
{
    for (int j = 0; j < width; ++j) {
        for (int c = 0; c < 3; ++c)
            rgb[size_t(j) * 3 + c] = decoded[size_t(j) * size_t(channels) + (channels == 3 ? c : 0)];
    }
}

template <int outSamples>
std::uint8_t* decodePng(const char* path, int& width, int& height)
{
    png_structp png = createReadStruct();
    if (!png)
        return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    png_infop endInfo = png_create_info_struct(png);
    if (!endInfo) {
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }

    std::FILE* const file = std::fopen(path, "rb");
    if (!file) {
        png_destroy_read_struct(&png, &info, &endInfo);
        fatalError("[ERROR] Failed to open file for reading: %s\n", path);
    }

    std::uint8_t* volatile pixels = nullptr;
    std::uint8_t* volatile rgbRow = nullptr;
    // Releases everything; then the caller ends the run.
    auto release = [&]() {
        png_destroy_read_struct(&png, &info, &endInfo);
        std::fclose(file);
        delete[] pixels;
        delete[] rgbRow;
    };

    // The whole image is decoded below before its size could be looked at,
    // so the size is checked from the header first.
    png_uint_32 headerWidth = 0;
    png_uint_32 headerHeight = 0;
    bool headerError = false;
    if (!readHeaderSize(file, headerWidth, headerHeight, headerError)) {
        release();
        if (headerError)
            fatalError("[ERROR] PNG error occured: %s\n", path);
        return nullptr;
    }
    // The decoded rows hold up to 3 samples per pixel (after expansion).
    const int headerW = static_cast<int>(headerWidth), headerH = static_cast<int>(headerHeight);
    if (!imageSizeSupported(headerW, headerH) || !claimedSizeFitsFile(headerW, headerH, 3, path)) {
        release();
        checkImageSize(headerW, headerH, path);
        checkClaimedSizeFitsFile(headerW, headerH, 3, path);
    }

    if (setjmp(png_jmpbuf(png))) {
        release();
        fatalError("[ERROR] PNG error occured: %s\n", path);
    }
    png_set_user_limits(png, maxImageSide, maxImageSide);
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_EXPAND, nullptr);
    png_bytepp decodedRows = png_get_rows(png, info);

    width = static_cast<int>(png_get_image_width(png, info));
    height = static_cast<int>(png_get_image_height(png, info));
    const int channels = png_get_channels(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4 || bitDepth != 8 || !decodedRows) {
        release();
        return nullptr;
    }
    if (channels != 1 && channels != 3) {
        release();
        fatalError("[ERROR] Number of components is not 1 or 3: %d\n", channels);
    }
    if (!imageSizeSupported(width, height)) {
        release();
        checkImageSize(width, height, path);
    }

    pixels = new (std::nothrow) std::uint8_t[size_t(width) * size_t(height) * outSamples];
    if (!pixels) {
        release();
        fatalError("[ERROR] Failed to allocate pixels: %d x %d x 3\n", width, height);
    }
    if (outSamples == 1) {
        rgbRow = new (std::nothrow) std::uint8_t[size_t(width) * 3];
        if (!rgbRow) {
            release();
            fatalError("[ERROR] Failed to allocate pixels: %d x %d x 3\n", width, height);
        }
    }

    for (int r = 0; r < height; ++r) {
        std::uint8_t* row = pixels + size_t(r) * size_t(width) * outSamples;
        if (outSamples == 3) {
            expandToRgb(decodedRows[r], channels, row, width);
        } else {
            // Gray is the rounded mean of the RGB form (a gray pixel stays as it is).
            expandToRgb(decodedRows[r], channels, rgbRow, width);
            for (int j = 0; j < width; ++j) {
                const std::uint8_t* pixel = rgbRow + size_t(j) * 3;
                row[j] = static_cast<std::uint8_t>((int(pixel[0]) + pixel[1] + pixel[2] + 1) / 3);
            }
        }
    }

    delete[] rgbRow;
    rgbRow = nullptr;
    png_destroy_read_struct(&png, &info, &endInfo);
    std::fclose(file);
    return pixels;
}

// The tile is written to its temporary and renamed over its name once
// complete (temporaries.h); a failed write (a full disk) removes the
// temporary before its fatal line.
template <int samples>
void encodePng(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    std::FILE* file = createTemporaryStreamOf(path);
    if (!file)
        fatalError("[ERROR] Failed to open file for writing: %s\n", path.c_str());

    // Without its structures (no memory) no file is written at all.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, holdPngError, holdPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        removeTemporaryOf(path);
        fatalError("[ERROR] PNG error occured: %s\n", path.c_str());
    }
    std::uint8_t* volatile rgbRow = nullptr;
    auto releaseAndRemove = [&]() {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        delete[] rgbRow;
        removeTemporaryOf(path);
    };
    if (setjmp(png_jmpbuf(png))) {
        releaseAndRemove();
        fatalError("[ERROR] PNG error occured: %s\n", path.c_str());
    }

    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    rgbRow = new (std::nothrow) std::uint8_t[size_t(width) * 3];
    if (!rgbRow) {
        releaseAndRemove();
        fatalError("[ERROR] Failed to allocate pixels: %d x %d x 3\n", width, 1);
    }
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* source = pixels + size_t(r) * size_t(width) * samples;
        for (int j = 0; j < width; ++j) {
            for (int c = 0; c < 3; ++c)
                rgbRow[size_t(j) * 3 + c] = source[size_t(j) * samples + (samples == 3 ? c : 0)];
        }
        png_write_row(png, rgbRow);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    delete[] rgbRow;
    rgbRow = nullptr;

    // libpng checks each write but not the final flush and close.
    const bool streamFailed = std::fflush(file) != 0 || std::ferror(file) != 0;
    if (std::fclose(file) != 0 || streamFailed || !renameTemporaryOver(path)) {
        removeTemporaryOf(path);
        fatalError("[ERROR] PNG error occured: %s\n", path.c_str());
    }
}

}  // namespace

// Each operation ends by writing the library's warnings it raised. A reader
// that gives no buffer leaves them held for the caller's fatal line.
PixelBuffer PNGReadColor(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels(decodePng<3>(path.c_str(), width, height));
    if (pixels)
        releaseLibraryMessages();
    return pixels;
}

PixelBuffer PNGReadGray(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels(decodePng<1>(path.c_str(), width, height));
    if (pixels)
        releaseLibraryMessages();
    return pixels;
}

void PNGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    encodePng<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void PNGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    encodePng<1>(path, pixels, width, height);
    releaseLibraryMessages();
}

bool PNGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                 int& bitsPerSample)
{
    std::FILE* const file = std::fopen(path.c_str(), "rb");
    if (!file)
        fatalError("Failed to open: %s\n", path.c_str());
    png_structp png = createReadStruct();
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    png_infop endInfo = info ? png_create_info_struct(png) : nullptr;
    auto release = [&]() {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
        std::fclose(file);
    };
    if (!png) {
        release();
        fatalError("Failed to create PNG read structure\n");
    }
    if (!info) {
        release();
        fatalError("Failed to create PNG info structure 1\n");
    }
    if (!endInfo) {
        release();
        fatalError("Failed to create PNG info structure 2\n");
    }
    if (setjmp(png_jmpbuf(png))) {
        release();
        fatalError("[ERROR] PNG error occured: %s\n", path.c_str());
    }

    png_set_user_limits(png, maxImageSide, maxImageSide);
    png_init_io(png, file);
    png_read_info(png, info);
    width = static_cast<int>(png_get_image_width(png, info));
    height = static_cast<int>(png_get_image_height(png, info));
    samplesPerPixel = png_get_channels(png, info);
    bitsPerSample = png_get_bit_depth(png, info);

    release();
    // A tile that cannot be read is refused while the grid is built, not
    // hours later in a pass. The decoded rows hold up to 3 samples a pixel.
    checkImageSize(width, height, path);
    checkClaimedSizeFitsFile(width, height, 3, path);
    releaseLibraryMessages();
    return true;
}
