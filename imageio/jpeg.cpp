// JPEG tiles through libjpeg with its stdio source and destination: 1- and
// 3-component files are read row by row; files are written at quality 100.
// The same coding in memory gives the pixels a tile reads back as.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <jpeglib.h>
// After jpeglib.h: its configuration decides which message codes exist.
#include <jerror.h>

#include "base/report.h"
#include "base/temporaries.h"
#include "imageio/formats.h"

namespace {

// The library's standard error manager followed by the recovery point of
// the reader or probe that owns it; the decompression object points at the
// first member, so the error exit finds the jump buffer from there.
struct JPEGErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf setjmpBuffer;
    void (*standardEmitMessage)(j_common_ptr, int);
};

// The library's text for its current message, one line as its standard
// output_message prints it, held for this thread (see report.h): it goes out
// with the fatal line of a failed call, or at the end of a call that succeeded.
void JPEGHoldMessage(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    holdLibraryMessage(std::string(text) + "\n");
}

// Holds the library's message for the current error, then jumps back to
// the call that set the recovery point. Never returns to the library.
void JPEGErrorExit(j_common_ptr info)
{
    (*info->err->output_message)(info);
    std::longjmp(reinterpret_cast<JPEGErrorManager*>(info->err)->setjmpBuffer, 1);
}

// The warnings with which the library goes on past damaged data: a file
// that ends early (the source manager supplies an end marker, and the rest
// of the image comes out gray) or entropy-coded data it cannot follow.
bool meansDamagedData(int messageCode)
{
    switch (messageCode) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_BOGUS_PROGRESSION:
        return true;
    default:
        return false;
    }
}

// A warning about damaged data is an error: held and jumped back from as
// the error exit does. Other messages go the standard way.
void JPEGEmitMessage(j_common_ptr info, int level)
{
    JPEGErrorManager* const manager = reinterpret_cast<JPEGErrorManager*>(info->err);
    if (level < 0 && meansDamagedData(info->err->msg_code))
        JPEGErrorExit(info);
    (*manager->standardEmitMessage)(info, level);
}

// The standard error manager with our error exit and message output; the
// standard emit_message stays for every other message, so harmless warnings
// and trace messages are chosen as the library always chooses them (the
// first warning of a call is shown).
jpeg_error_mgr* useErrorManager(JPEGErrorManager& errorManager)
{
    jpeg_error_mgr* const manager = jpeg_std_error(&errorManager.pub);
    manager->error_exit = JPEGErrorExit;
    manager->output_message = JPEGHoldMessage;
    errorManager.standardEmitMessage = manager->emit_message;
    manager->emit_message = JPEGEmitMessage;
    return manager;
}

// The library's error exit may jump back into this frame from inside any
// library call, skipping destructors: so nothing here has one. What a fatal
// path must release is held in volatile locals (they change after the
// recovery point is set) and released before fatalError, so that a
// fatal-error hook that unwinds leaves nothing behind. The result is a plain
// array (new[]) that the caller takes over.
template <int outSamples>
std::uint8_t* decodeJpeg(const char* path, int& width, int& height)
{
    std::FILE* const file = std::fopen(path, "rb");
    if (!file)
        fatalError("[ERROR] Failed to open: %s\n", path);

    jpeg_decompress_struct info;
    JPEGErrorManager errorManager;
    std::uint8_t* volatile pixels = nullptr;
    std::uint8_t* volatile colorRow = nullptr;
    // Releases everything; then the caller ends the run.
    auto release = [&]() {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        delete[] pixels;
        delete[] colorRow;
    };
    info.err = useErrorManager(errorManager);
    if (setjmp(errorManager.setjmpBuffer)) {
        release();
        fatalError("[ERROR] JPEG error occured (%s)\n", path);
    }

    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // The output size and components are known before decompression starts;
    // a progressive file would otherwise allocate its whole coefficient
    // image in jpeg_start_decompress, before any size could be refused.
    jpeg_calc_output_dimensions(&info);

    const int components = info.output_components;
    if (components != 1 && components != 3) {
        release();
        fatalError("[ERROR] Only 1 or 3 components per pixel supported: %d != 1,3 (%s)\n", components, path);
    }
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    // The size checks end the run themselves: release first.
    if (!imageSizeSupported(width, height) || !claimedSizeFitsFile(width, height, components, path)) {
        release();
        checkImageSize(width, height, path);
        checkClaimedSizeFitsFile(width, height, components, path);
    }
    jpeg_start_decompress(&info);

    const char* const allocationMessage = outSamples == 3
                                              ? "[ERROR] Failed to allocate pixels: %d x %d (%s)\n"
                                              : "[ERROR] JPEGReadGray: Failed to allocate pixels: %d x %d (%s)\n";
    pixels = new (std::nothrow) std::uint8_t[size_t(width) * size_t(height) * outSamples];
    if (!pixels) {
        release();
        fatalError(allocationMessage, width, height, path);
    }
    const bool averageRows = outSamples == 1 && components == 3;
    if (averageRows) {
        colorRow = new (std::nothrow) std::uint8_t[size_t(width) * 3];
        if (!colorRow) {
            release();
            fatalError(allocationMessage, width, height, path);
        }
    }

    for (int r = 0; r < height; ++r) {
        std::uint8_t* row = pixels + size_t(r) * size_t(width) * outSamples;
        JSAMPROW target = averageRows ? colorRow : row;
        // The stdio source never suspends; a row that did not come would be
        // garbage, so it is treated as a library error.
        if (jpeg_read_scanlines(&info, &target, 1) != 1) {
            release();
            fatalError("[ERROR] JPEG error occured (%s)\n", path);
        }
        if (averageRows) {
            for (int j = 0; j < width; ++j) {
                const std::uint8_t* pixel = colorRow + size_t(j) * 3;
                row[j] = static_cast<std::uint8_t>((int(pixel[0]) + pixel[1] + pixel[2] + 1) / 3);
            }
        } else if (outSamples == 3 && components == 1) {
            // Spread in place from the last pixel down: byte j is read before
            // bytes 3j..3j+2 (all at or after j) are written.
            for (int j = width - 1; j >= 0; --j) {
                const std::uint8_t sample = row[j];
                row[size_t(j) * 3] = sample;
                row[size_t(j) * 3 + 1] = sample;
                row[size_t(j) * 3 + 2] = sample;
            }
        }
    }

    delete[] colorRow;
    colorRow = nullptr;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return pixels;
}

// What every tile is encoded with, in a file or in memory: the library's
// defaults at quality 100.
void setCompressionParameters(jpeg_compress_struct& info, int width, int height, int samples)
{
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = samples;
    info.in_color_space = samples == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
}

// Sets a recovery point, as decodeJpeg does. The tile is written to its
// temporary and renamed over its name once complete (temporaries.h). A
// library error (a write that fails: a full disk) prints the library's
// message, removes the temporary and ends the run with one "[ERROR] " line.
template <int samples>
void encodeJpeg(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    std::FILE* const file = createTemporaryStreamOf(path);
    if (!file)
        fatalError("[ERROR] Failed to open: %s\n", path.c_str());

    jpeg_compress_struct info;
    JPEGErrorManager errorManager;
    info.err = useErrorManager(errorManager);
    if (setjmp(errorManager.setjmpBuffer)) {
        jpeg_destroy_compress(&info);
        std::fclose(file);
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write JPEG file: %s\n", path.c_str());
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);

    setCompressionParameters(info, width, height, samples);
    jpeg_start_compress(&info, TRUE);

    const size_t rowBytes = size_t(width) * samples;
    for (int r = 0; r < height; ++r) {
        // The library only reads its input rows; the row type is not const.
        JSAMPROW row = const_cast<std::uint8_t*>(pixels + size_t(r) * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }

    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The destination manager flushes and checks its writes; what can still
    // fail is the close, and a full disk must not pass for a written tile.
    const bool streamFailed = std::ferror(file) != 0;
    if (std::fclose(file) != 0 || streamFailed || !renameTemporaryOver(path)) {
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write JPEG file: %s\n", path.c_str());
    }
}

// The compressed bytes of one image coded in memory: the library's memory
// destination allocates and grows them with malloc; the caller frees them.
// They live in the caller's frame, outside the functions that set recovery
// points, since the library changes them after the point is set.
struct JPEGMemory {
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
};

// The rows of `block` coded as encodeJpeg codes a tile, into memory. False
// after a library error, whose message is then held. Sets a recovery point:
// no local here has a destructor.
template <int samples>
bool encodeJpegInMemory(const BlockTarget& block, JPEGMemory& memory)
{
    jpeg_compress_struct info;
    JPEGErrorManager errorManager;
    info.err = useErrorManager(errorManager);
    if (setjmp(errorManager.setjmpBuffer)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &memory.bytes, &memory.size);
    setCompressionParameters(info, block.width, block.height, samples);
    jpeg_start_compress(&info, TRUE);
    for (int r = 0; r < block.height; ++r) {
        JSAMPROW row = block.rows + size_t(r) * block.pitch;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Decodes what encodeJpegInMemory coded back into the rows of `block`, as
// decodeJpeg reads a file of the same samples (the library's defaults, no
// conversion). False after a library error or when the image is not the
// block's size. Sets a recovery point: no local here has a destructor.
template <int samples>
bool decodeJpegInMemory(const JPEGMemory& memory, const BlockTarget& block)
{
    jpeg_decompress_struct info;
    JPEGErrorManager errorManager;
    info.err = useErrorManager(errorManager);
    if (setjmp(errorManager.setjmpBuffer)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, memory.bytes, memory.size);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    if (info.output_components != samples || static_cast<int>(info.output_width) != block.width ||
        static_cast<int>(info.output_height) != block.height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    for (int r = 0; r < block.height; ++r) {
        JSAMPROW row = block.rows + size_t(r) * block.pitch;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            jpeg_destroy_decompress(&info);
            return false;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

template <int samples>
void roundTripJpeg(const BlockTarget& block)
{
    JPEGMemory memory;
    const bool done = encodeJpegInMemory<samples>(block, memory) && decodeJpegInMemory<samples>(memory, block);
    std::free(memory.bytes);
    if (!done)
        fatalError("[ERROR] JPEG error occured\n");
    releaseLibraryMessages();
}

}  // namespace

// Each operation ends by writing the library's warnings it raised, such as
// an unknown JFIF revision (a warning about damaged data ends the read).
PixelBuffer JPEGReadColor(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels(decodeJpeg<3>(path.c_str(), width, height));
    releaseLibraryMessages();
    return pixels;
}

PixelBuffer JPEGReadGray(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels(decodeJpeg<1>(path.c_str(), width, height));
    releaseLibraryMessages();
    return pixels;
}

void JPEGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    encodeJpeg<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void JPEGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    encodeJpeg<1>(path, pixels, width, height);
    releaseLibraryMessages();
}

// Sets a recovery point: no local here has a destructor (see decodeJpeg).
// After a library error (or a warning about damaged data) its message and
// "[ERROR] JPEG error occured (<path>)" stay held, so that the caller's end
// of the run prints them together with nothing between.
bool JPEGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample)
{
    bitsPerSample = 8;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        fatalError("Failed to open: %s\n", path.c_str());

    jpeg_decompress_struct info;
    JPEGErrorManager errorManager;
    info.err = useErrorManager(errorManager);
    if (setjmp(errorManager.setjmpBuffer)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        holdLibraryMessage("[ERROR] JPEG error occured (" + path + ")\n");
        return false;
    }

    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    width = static_cast<int>(info.image_width);
    height = static_cast<int>(info.image_height);
    samplesPerPixel = info.num_components;

    jpeg_destroy_decompress(&info);
    std::fclose(file);
    // A tile that cannot be read is refused while the grid is built, not
    // hours later in a pass.
    checkImageSize(width, height, path);
    checkClaimedSizeFitsFile(width, height, samplesPerPixel, path);
    releaseLibraryMessages();
    return true;
}

void JPEGRoundTrip(bool gray, const BlockTarget& block)
{
    if (gray)
        roundTripJpeg<1>(block);
    else
        roundTripJpeg<3>(block);
}
