// PNG tiles through libpng with its stdio I/O: any file that decodes to
// 8-bit gray or RGB is read whole, palettes through their colours, 16-bit
// files cut to their high bytes; files of 16-bit gray or RGB are also read
// whole with their 16 bits. Files are always written as RGB, of 8 or 16 bits.
// On the file 16-bit samples are big-endian; the library swaps them to and
// from the machine's order where that differs.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <type_traits>

#include <png.h>

#include "base/report.h"
#include "base/temporaries.h"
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

// Read structures keep no ancillary chunk: none of them changes the pixels
// read here (no gamma or other correction is asked for), and a chunk that is
// not kept is read past in small pieces whatever length it claims, while a
// kept one is allocated (and cleared) at its claimed length first. The
// library's chunk allocation limit does not prevent that: it is checked as a
// benign error only, after which the allocation goes ahead.
void limitReadStruct(png_structp png)
{
    png_set_user_limits(png, maxImageSide, maxImageSide);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// The header's size, before anything of its size is allocated; ends the run
// (after `release`) when no tile of this file could be that large.
template <typename Release>
void checkHeaderSize(int width, int height, const char* path, Release release)
{
    // The decoded rows hold up to 3 samples per pixel (after expansion).
    if (!imageSizeSupported(width, height) || !claimedSizeFitsFile(width, height, 3, path)) {
        release();
        checkImageSize(width, height, path);
        checkClaimedSizeFitsFile(width, height, 3, path);
    }
}

// Whether 16-bit samples in memory are little-endian, the other way round
// from the file's.
constexpr bool littleEndianMachine = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Gray and colour from the decoded rows, which hold the image's own
// channels (1 or 3) as the library's transforms give them: the 1-channel
// rows of a colour read lie at the start of the result and are spread over
// it in place, from the last pixel down (sample i is read before samples 3i
// to 3i + 2, all at or after i, are written); the 3-channel rows of a gray
// read are a buffer of their own, each pixel the rounded mean of its samples
// (a gray pixel stays as it is). 8-bit samples come from any file (16-bit
// ones cut to their high bytes), 16-bit samples only from a file of 16 bits.
template <int outSamples, typename Sample>
Sample* decodePng(const char* path, int& width, int& height)
{
    constexpr bool deep = std::is_same_v<Sample, std::uint16_t>;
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

    Sample* volatile pixels = nullptr;
    Sample* volatile colorRows = nullptr;
    png_bytep* volatile rowPointers = nullptr;
    // Releases everything; then the caller ends the run.
    auto release = [&]() {
        png_destroy_read_struct(&png, &info, &endInfo);
        std::fclose(file);
        delete[] pixels;
        delete[] colorRows;
        delete[] rowPointers;
    };
    if (setjmp(png_jmpbuf(png))) {
        release();
        fatalError("[ERROR] PNG error occured: %s\n", path);
    }
    limitReadStruct(png);
    png_init_io(png, file);
    png_read_info(png, info);
    width = static_cast<int>(png_get_image_width(png, info));
    height = static_cast<int>(png_get_image_height(png, info));
    checkHeaderSize(width, height, path, release);

    if (!deep)
        png_set_strip_16(png);
    png_set_expand(png);
    if (deep && littleEndianMachine)
        png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (deep && bitDepth != 16) {
        release();
        fatalError("[ERROR] Not a 16-bit PNG tile: %d bits per sample (%s)\n", bitDepth, path);
    }
    if (channels < 1 || channels > 4 || bitDepth != int(8 * sizeof(Sample))) {
        release();
        return nullptr;
    }
    if (channels != 1 && channels != 3) {
        release();
        fatalError("[ERROR] Number of components is not 1 or 3: %d (%s)\n", channels, path);
    }
    const size_t rowSamples = size_t(width) * size_t(channels);
    if (png_get_rowbytes(png, info) != rowSamples * sizeof(Sample)) {
        release();
        return nullptr;
    }

    pixels = new (std::nothrow) Sample[size_t(width) * size_t(height) * outSamples];
    const bool grayOfColor = outSamples == 1 && channels == 3;
    if (pixels && grayOfColor)
        colorRows = new (std::nothrow) Sample[rowSamples * size_t(height)];
    if (pixels && (colorRows || !grayOfColor))
        rowPointers = new (std::nothrow) png_bytep[size_t(height)];
    if (!rowPointers) {
        release();
        fatalError("[ERROR] Failed to allocate pixels: %d x %d x 3 (%s)\n", width, height, path);
    }
    Sample* const decoded = grayOfColor ? colorRows : pixels;
    for (int r = 0; r < height; ++r)
        rowPointers[r] = reinterpret_cast<png_bytep>(decoded + size_t(r) * rowSamples);

    // What the library would only warn about from here on concerns the
    // image data (compressed data beyond the image, palette indices beyond
    // the palette): damaged data, an error like any other.
    png_set_benign_errors(png, 0);
    png_read_image(png, rowPointers);
    png_read_end(png, endInfo);

    const size_t count = size_t(width) * size_t(height);
    if (outSamples == 3 && channels == 1) {
        for (size_t i = count; i-- > 0;) {
            const Sample sample = pixels[i];
            pixels[i * 3] = sample;
            pixels[i * 3 + 1] = sample;
            pixels[i * 3 + 2] = sample;
        }
    } else if (grayOfColor) {
        for (size_t i = 0; i < count; ++i) {
            const Sample* pixel = colorRows + i * 3;
            pixels[i] = static_cast<Sample>((int(pixel[0]) + pixel[1] + pixel[2] + 1) / 3);
        }
    }

    delete[] colorRows;
    colorRows = nullptr;
    delete[] rowPointers;
    rowPointers = nullptr;
    png_destroy_read_struct(&png, &info, &endInfo);
    std::fclose(file);
    return pixels;
}

// The tile is written to its temporary and renamed over its name once
// complete (temporaries.h); a failed write (a full disk) removes the
// temporary before its fatal line.
template <int samples, typename Sample>
void encodePng(const std::string& path, const Sample* pixels, int width, int height)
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
    Sample* volatile rgbRow = nullptr;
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

    // 16-bit gray tiles are written as 16-bit gray: readers that take 16-bit
    // RGB as 8-bit colour then keep their depth. 8-bit gray tiles stay RGB
    // of three equal samples, as they always were.
    constexpr bool grayFile = samples == 1 && sizeof(Sample) == 2;
    constexpr int fileSamples = grayFile ? 1 : 3;
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 static_cast<int>(8 * sizeof(Sample)), grayFile ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (sizeof(Sample) == 2 && littleEndianMachine)
        png_set_swap(png);

    rgbRow = new (std::nothrow) Sample[size_t(width) * fileSamples];
    if (!rgbRow) {
        releaseAndRemove();
        fatalError("[ERROR] Failed to allocate pixels: %d x %d x 3 (%s)\n", width, 1, path.c_str());
    }
    for (int r = 0; r < height; ++r) {
        const Sample* source = pixels + size_t(r) * size_t(width) * samples;
        for (int j = 0; j < width; ++j) {
            for (int c = 0; c < fileSamples; ++c)
                rgbRow[size_t(j) * fileSamples + c] = source[size_t(j) * samples + (samples == 3 ? c : 0)];
        }
        png_write_row(png, reinterpret_cast<png_const_bytep>(rgbRow));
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
    PixelBuffer pixels(decodePng<3, std::uint8_t>(path.c_str(), width, height));
    if (pixels)
        releaseLibraryMessages();
    return pixels;
}

PixelBuffer PNGReadGray(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels(decodePng<1, std::uint8_t>(path.c_str(), width, height));
    if (pixels)
        releaseLibraryMessages();
    return pixels;
}

SampleBuffer<std::uint16_t> PNGReadColor16(const std::string& path, int& width, int& height)
{
    SampleBuffer<std::uint16_t> pixels(decodePng<3, std::uint16_t>(path.c_str(), width, height));
    if (pixels)
        releaseLibraryMessages();
    return pixels;
}

SampleBuffer<std::uint16_t> PNGReadGray16(const std::string& path, int& width, int& height)
{
    SampleBuffer<std::uint16_t> pixels(decodePng<1, std::uint16_t>(path.c_str(), width, height));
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

void PNGWriteColor(const std::string& path, const std::uint16_t* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    encodePng<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void PNGWriteGray(const std::string& path, const std::uint16_t* pixels, int width, int height)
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
        fatalError("Failed to create PNG read structure (%s)\n", path.c_str());
    }
    if (!info) {
        release();
        fatalError("Failed to create PNG info structure 1 (%s)\n", path.c_str());
    }
    if (!endInfo) {
        release();
        fatalError("Failed to create PNG info structure 2 (%s)\n", path.c_str());
    }
    if (setjmp(png_jmpbuf(png))) {
        release();
        fatalError("[ERROR] PNG error occured: %s\n", path.c_str());
    }

    limitReadStruct(png);
    png_init_io(png, file);
    png_read_info(png, info);
    width = static_cast<int>(png_get_image_width(png, info));
    height = static_cast<int>(png_get_image_height(png, info));
    samplesPerPixel = png_get_channels(png, info);
    bitsPerSample = png_get_bit_depth(png, info);
    png_colorp palette = nullptr;
    int paletteSize = 0;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE &&
        png_get_PLTE(png, info, &palette, &paletteSize) == PNG_INFO_PLTE) {
        samplesPerPixel = 1;
        for (int i = 0; i < paletteSize; ++i) {
            if (palette[i].green != palette[i].red || palette[i].blue != palette[i].red)
                samplesPerPixel = 3;
        }
    }

    release();
    // A tile that cannot be read is refused while the grid is built, not
    // hours later in a pass. The decoded rows hold up to 3 samples a pixel.
    checkImageSize(width, height, path);
    checkClaimedSizeFitsFile(width, height, 3, path);
    releaseLibraryMessages();
    return true;
}
