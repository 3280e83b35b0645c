// TIFF tiles through libtiff: 8-bit interleaved files with 1, 3 or 4 samples
// are read row by row; files are written LZW-compressed, one row per strip.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>
#include <unistd.h>

#include "cmdline/report.h"
#include "cmdline/temporaries.h"
#include "imageio/formats.h"
#include "imageio/tiffmemory.h"

namespace {

// Tiles are read with plain reads, not memory-mapped: mapping and unmapping
// every small file costs far more than reading it once many workers open
// tiles at the same time.
constexpr const char* readMode = "rm";

// The library's own text, as its default handlers print it: "<module>: "
// when there is a module, "Warning, " before a warning, then the message and
// ".\n". Held for the thread whose file it concerns (see report.h).
void holdTiffMessage(const char* module, const char* kind, const char* format, va_list arguments)
{
    std::string text;
    if (module) {
        text += module;
        text += ": ";
    }
    text += kind;
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        const size_t start = text.size();
        text.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[start], static_cast<size_t>(length) + 1, format, arguments);
        text.resize(start + static_cast<size_t>(length));
    }
    text += ".\n";
    holdLibraryMessage(text);
}

void holdTiffError(const char* module, const char* format, va_list arguments)
{
    holdTiffMessage(module, "", format, arguments);
}

void holdTiffWarning(const char* module, const char* format, va_list arguments)
{
    holdTiffMessage(module, "Warning, ", format, arguments);
}

// The library's handlers are process-wide: installed once, before the first
// TIFF operation of ours, by every one of them.
void routeTiffMessages()
{
    static const bool installed = [] {
        TIFFSetErrorHandler(holdTiffError);
        TIFFSetWarningHandler(holdTiffWarning);
        return true;
    }();
    (void)installed;
}

// One scanline of n samples per pixel into one row of the result.
// Gray of RGB(A) is the truncated mean of the first three samples.
template <int outSamples>
void convertScanline(const std::uint8_t* scanline, int samplesPerPixel, std::uint8_t* row, int width)
{
    if (samplesPerPixel == outSamples) {
        std::memcpy(row, scanline, size_t(width) * outSamples);
        return;
    }
    if (samplesPerPixel == 1) {
        for (int j = 0; j < width; ++j) {
            for (int c = 0; c < outSamples; ++c)
                row[size_t(j) * outSamples + c] = scanline[j];
        }
        return;
    }
    const size_t n = size_t(samplesPerPixel);
    for (int j = 0; j < width; ++j) {
        const std::uint8_t* pixel = scanline + size_t(j) * n;
        if constexpr (outSamples == 3) {
            row[size_t(j) * 3] = pixel[0];
            row[size_t(j) * 3 + 1] = pixel[1];
            row[size_t(j) * 3 + 2] = pixel[2];
        } else {
            row[j] = static_cast<std::uint8_t>((int(pixel[0]) + pixel[1] + pixel[2]) / 3);
        }
    }
}

// The open file, closed on every way out (no recovery points here: libtiff
// reports errors by return value), so a refused file leaves nothing behind
// when a fatal-error hook unwinds instead of ending the process.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// Opens a tile for reading, with the library's messages held for this
// thread; a file that cannot be opened ends the run.
TiffFile openTiffForReading(const std::string& path)
{
    routeTiffMessages();
    TiffFile tiff(TIFFOpen(path.c_str(), readMode));
    if (!tiff)
        fatalError("TIFFOpen failed\n");
    return tiff;
}

// Opens a tile for decoding its pixels: from a copy of the whole file when
// it can be read whole, otherwise (or when the library refuses the copy,
// whose messages are then forgotten) the library's way, which reports why.
TiffFile openTiffForDecoding(const std::string& path, TiffBytesIn& in)
{
    routeTiffMessages();
    const std::size_t held = heldLibraryMessagesLength();
    TiffFile tiff(openTiffInMemoryForReading(path, in));
    if (tiff)
        return tiff;
    forgetLibraryMessagesAfter(held);
    return openTiffForReading(path);
}

struct TiffBufferFree {
    void operator()(void* buffer) const { _TIFFfree(buffer); }
};

// Where the decoded rows go: row r of a width x height image to
// rows + r * pitch. No rows (nullptr) stops the read without decoding.
struct RowDestination {
    std::uint8_t* rows;
    size_t pitch;
};

// Reads the tile's rows into the destination that `destinationFor(width,
// height)` gives once the size is known and checked.
template <int outSamples, typename DestinationFor>
void readTiffRows(const std::string& path, int& width, int& height, DestinationFor destinationFor)
{
    TiffBytesIn in;
    const TiffFile tiff = openTiffForDecoding(path, in);

    std::uint32_t fileWidth = 0;
    std::uint32_t fileHeight = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &fileWidth);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &fileHeight);
    width = static_cast<int>(fileWidth);
    height = static_cast<int>(fileHeight);
    checkImageSize(width, height, path);

    std::uint16_t bitsPerSample = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    std::uint16_t samplesPerPixel = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    checkClaimedSizeFitsFile(width, height, std::max<int>(samplesPerPixel, outSamples), path);

    const RowDestination destination = destinationFor(width, height);
    if (!destination.rows)
        return;

    if (bitsPerSample != 8)
        fatalError("[ERROR] TIFFReadColor: Unsupported number of bits per sample: %d\n", bitsPerSample);
    if (samplesPerPixel == 0 || samplesPerPixel == 2 || samplesPerPixel > 4)
        fatalError("[ERROR] TIFFReadColor: Unsupported number of samples per pixel: %d\n",
                   samplesPerPixel);

    const tmsize_t scanlineSize = TIFFScanlineSize(tiff.get());
    const std::int64_t expectedSize = std::int64_t(bitsPerSample / 8) * samplesPerPixel * width;
    if (scanlineSize != expectedSize)
        fatalError("[ERROR] TIFFReadColor: Scanline sizes do not agree: %d!=%d\n",
                   static_cast<int>(scanlineSize), static_cast<int>(expectedSize));

    // Separate planes with one sample are the same bytes as contiguous ones,
    // so this is only reported; with more samples the size check above failed.
    std::uint16_t planarConfig = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planarConfig);
    if (planarConfig != PLANARCONFIG_CONTIG)
        warningMessage("[ERROR] TIFFReadColor: Planar configuration must be contiguous: %d != %d\n",
                       planarConfig, PLANARCONFIG_CONTIG);

    const std::unique_ptr<std::uint8_t, TiffBufferFree> scanline(
        static_cast<std::uint8_t*>(_TIFFmalloc(scanlineSize)));
    if (!scanline)
        fatalError("[ERROR] Failed to allocate pixels: %d X %d\n", width, height);

    for (int r = 0; r < height; ++r) {
        std::uint8_t* row = destination.rows + size_t(r) * destination.pitch;
        // A scanline of exactly the wanted samples (its size is checked
        // above) is decoded straight into its row.
        std::uint8_t* target = samplesPerPixel == outSamples ? row : scanline.get();
        // A row the library cannot decode (damaged or truncated data, or a
        // tiled file, which has no scanlines) must not become pixels.
        if (TIFFReadScanline(tiff.get(), target, static_cast<std::uint32_t>(r), 0) < 0)
            fatalError("[ERROR] Failed to read scanline %d: %s\n", r, path.c_str());
        if (target != row)
            convertScanline<outSamples>(scanline.get(), samplesPerPixel, row, width);
    }
}

template <int outSamples>
PixelBuffer readTiff(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels;
    readTiffRows<outSamples>(path, width, height, [&](int w, int h) {
        pixels.reset(new (std::nothrow) std::uint8_t[size_t(w) * size_t(h) * outSamples]);
        if (!pixels)
            fatalError("[ERROR] Failed to allocate pixels: %d X %d\n", w, h);
        return RowDestination{pixels.get(), size_t(w) * outSamples};
    });
    return pixels;
}

template <int outSamples>
bool readTiffIntoBlock(const std::string& path, const BlockTarget& block, int& width, int& height)
{
    bool sameSize = false;
    readTiffRows<outSamples>(path, width, height, [&](int w, int h) {
        sameSize = w == block.width && h == block.height;
        return RowDestination{sameSize ? block.rows : nullptr, block.pitch};
    });
    return sameSize;
}

// The tile is written to its temporary and renamed over its name once
// complete (temporaries.h), so no partial file ever has the tile's name; the
// messages, the library's too, give the tile's name. A failed write removes
// the temporary before its fatal line.
template <int samples>
void writeTiff(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    routeTiffMessages();
    const int descriptor = createTemporaryOf(path);
    if (descriptor < 0) {
        // What the library's own open says of a file it cannot create.
        holdLibraryMessage("TIFFOpen: " + path + ": " + std::strerror(errno) + ".\n");
        fatalError("TIFFOpen failed\n");
    }
    // The file is filled in memory; when that cannot be set up, the library
    // writes it its own way (and reports why that fails).
    TiffBytesOut out;
    const std::size_t held = heldLibraryMessagesLength();
    TiffFile file(out.open(descriptor, path));
    const bool inMemory = file != nullptr;
    if (!inMemory) {
        forgetLibraryMessagesAfter(held);
        const int ownDescriptor = out.takeDescriptor();
        file.reset(TIFFFdOpen(ownDescriptor, path.c_str(), "w"));
        if (!file)
            ::close(ownDescriptor);
    }
    if (!file) {
        removeTemporaryOf(path);
        fatalError("TIFFOpen failed\n");
    }
    TIFF* const tiff = file.get();

    const std::uint32_t photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const char* const photometricMessage = "Can't set PhotometricInterpretation tag.\n";
    auto setTag = [&](ttag_t tag, std::uint32_t value, const char* failureMessage) {
        if (!TIFFSetField(tiff, tag, value)) {
            file.reset();
            removeTemporaryOf(path);
            fatalError("%s", failureMessage);
        }
    };
    setTag(TIFFTAG_IMAGEWIDTH, std::uint32_t(width), "Can't set ImageWidth tag.\n");
    setTag(TIFFTAG_IMAGELENGTH, std::uint32_t(height), "Can't set ImageLength tag.\n");
    setTag(TIFFTAG_BITSPERSAMPLE, 8, "Can't set BitsPerSample tag.\n");
    setTag(TIFFTAG_SAMPLESPERPIXEL, samples, "Can't set SamplesPerPixel tag.\n");
    setTag(TIFFTAG_COMPRESSION, COMPRESSION_LZW, "Can't set Compression tag.\n");
    setTag(TIFFTAG_ROWSPERSTRIP, 1, "Can't set RowsPerStrip tag.\n");
    setTag(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG, "Can't set PlanarConfiguration tag.\n");
    // The colour file sets its photometric interpretation before the
    // resolution unit, the gray file after the orientation.
    if (samples == 3)
        setTag(TIFFTAG_PHOTOMETRIC, photometric, photometricMessage);
    setTag(TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE, "Can't set ResolutionUnit tag.\n");
    setTag(TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT, "Can't set Orientation tag.\n");
    if (samples == 1)
        setTag(TIFFTAG_PHOTOMETRIC, photometric, photometricMessage);

    // The library is handed a copy of each row, never the caller's pixels,
    // so whatever the codec does with its input the caller's buffer stays as it is.
    const size_t rowBytes = size_t(width) * samples;
    std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
    if (!row) {
        file.reset();
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to allocate pixels: %d X %d\n", width, 1);
    }
    auto failWrite = [&] {
        file.reset();
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write TIFF file: %s\n", path.c_str());
    };
    for (int r = 0; r < height; ++r) {
        std::memcpy(row.get(), pixels + size_t(r) * rowBytes, rowBytes);
        if (TIFFWriteScanline(tiff, row.get(), static_cast<std::uint32_t>(r), 0) < 0)
            failWrite();
    }
    row.reset();

    // TIFFClose reports nothing: flush first, so that a failed write of the
    // last strip or of the directory (a full disk) ends the run.
    if (!TIFFFlush(tiff))
        failWrite();
    file.reset();
    if ((inMemory && !out.writeToFile()) || !renameTemporaryOver(path))
        failWrite();
}

}  // namespace

// Each operation ends by writing the library's warnings it raised (the
// file is closed by then, so its messages are all in).
PixelBuffer TIFFReadColor(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels = readTiff<3>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

PixelBuffer TIFFReadGray(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels = readTiff<1>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

bool TIFFReadIntoBlock(const std::string& path, bool gray, const BlockTarget& block, int& width, int& height)
{
    const bool sameSize = gray ? readTiffIntoBlock<1>(path, block, width, height)
                               : readTiffIntoBlock<3>(path, block, width, height);
    releaseLibraryMessages();
    return sameSize;
}

void TIFFWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    writeTiff<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void TIFFWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    writeTiff<1>(path, pixels, width, height);
    releaseLibraryMessages();
}

bool TIFFReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample)
{
    {
        const TiffFile tiff = openTiffForReading(path);
        std::uint32_t fileWidth = 0;
        std::uint32_t fileHeight = 0;
        std::uint16_t fileBits = 0;
        std::uint16_t fileSamples = 0;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &fileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &fileHeight);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &fileBits);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &fileSamples);
        width = static_cast<int>(fileWidth);
        height = static_cast<int>(fileHeight);
        samplesPerPixel = fileSamples;
        bitsPerSample = fileBits;
    }
    // A tile that cannot be read is refused while the grid is built, not
    // hours later in a pass.
    checkImageSize(width, height, path);
    checkClaimedSizeFitsFile(width, height, samplesPerPixel, path);
    releaseLibraryMessages();
    return true;
}
