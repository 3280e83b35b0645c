// TIFF tiles through libtiff: interleaved files of 8-bit or 16-bit unsigned
// samples or of 32-bit floats, with 1, 3 or 4 samples a pixel, in strips or
// tiles, are read row by row as a viewer shows them (min-is-white inverted,
// 8-bit palettes through their map, the orientation applied; the library
// gives 16-bit samples in the machine's byte order whatever the file's);
// files are written with 8 or 16 bits per sample or 32-bit floats, in the
// compression the run sets (setTiffCompression; LZW, one row per strip, by
// default).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include <tiffio.h>
#include <unistd.h>

#include "base/report.h"
#include "base/temporaries.h"
#include "imageio/formats.h"
#include "imageio/tiffmemory.h"

namespace {

// The layouts of the compressions other than LZW, chosen by measuring
// smoothed 8-bit, 16-bit and colour tiles of 256 x 256 and 512 x 512 pixels
// (README, "Output compression"): a strip per row costs ZSTD all of its
// speed, 16 rows most of what is won, and whole tiles code fastest and
// smallest; the horizontal predictor takes a fifth off the bytes of 16-bit
// tiles, but only a few hundredths off those of 8-bit gray ones, for a
// fifth more coding time and three times the decoding time of the next
// run, so ZSTD, the fast choice, differences 16-bit samples alone, while
// Deflate, the choice every reader opens, always does; higher levels cost
// Deflate four times the time for a tenth of the bytes, and ZSTD gains
// nothing at level 3.
constexpr std::size_t zstdStripBytes = std::size_t(1) << 20;  // whole tiles up to this size
constexpr int zstdLevel = 1;
constexpr int deflateRowsPerStrip = 64;
constexpr int deflateLevel = 1;
// Uncompressed strips are as fast whole as in 64 rows, and the writer's
// copy of a strip stays small.
constexpr int noneRowsPerStrip = 64;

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

// While a reader decodes rows, a warning of the library means damaged data
// (a codec making do with what it found), but for one: counted for this
// thread, and the reader refuses the row.
thread_local bool decodingRows = false;
thread_local int rowWarnings = 0;

// Files of the first LZW form decode right, with this warning at each strip.
constexpr const char* oldStyleLzw = "Old-style LZW codes, convert file";

void holdTiffWarning(const char* module, const char* format, va_list arguments)
{
    holdTiffMessage(module, "Warning, ", format, arguments);
    if (decodingRows && std::strcmp(format, oldStyleLzw) != 0)
        ++rowWarnings;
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
        fatalError("[ERROR] TIFFOpen failed (%s)\n", path.c_str());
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

// What the first image of a file means, from its directory: its stored size
// and layout, how its samples are to be seen, and how it is turned.
struct TiffImage {
    int storedWidth = 0;
    int storedHeight = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t samplesPerPixel = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    // Tiled files: the size of their tiles; 0 for files of strips.
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;
    // Palette files: 2^bitsPerSample 16-bit entries per channel, held by the handle.
    const std::uint16_t* colorMap[3] = {nullptr, nullptr, nullptr};
    bool morePages = false;

    // Orientations 5 to 8 store the displayed columns as rows.
    bool transposed() const { return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT; }
    int displayedWidth() const { return transposed() ? storedHeight : storedWidth; }
    int displayedHeight() const { return transposed() ? storedWidth : storedHeight; }
};

TiffImage describeTiff(TIFF* tiff)
{
    TiffImage image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    image.storedWidth = static_cast<int>(width);
    image.storedHeight = static_cast<int>(height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &image.bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &image.samplesPerPixel);
    // A file without the tag has always been read as its samples stand.
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &image.photometric))
        image.photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &image.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &image.orientation);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &image.sampleFormat);
    if (TIFFIsTiled(tiff)) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &image.tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &image.tileLength);
    }
    if (image.orientation < ORIENTATION_TOPLEFT || image.orientation > ORIENTATION_LEFTBOT)
        image.orientation = ORIENTATION_TOPLEFT;
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (image.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        image.colorMap[0] = red;
        image.colorMap[1] = green;
        image.colorMap[2] = blue;
    }
    image.morePages = !TIFFLastDirectory(tiff);
    return image;
}

const char* photometricName(std::uint16_t photometric)
{
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "unknown";
    }
}

// Ends the run unless the samples can be read as what they mean: gray (either
// way round), RGB, a palette of one sample per pixel with its colour map, or
// JPEG-compressed YCbCr, which the library's codec converts to RGB.
void checkPhotometric(const TiffImage& image, const std::string& path)
{
    const std::uint16_t photometric = image.photometric;
    const bool oneSample = image.samplesPerPixel == 1;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
        return;
    case PHOTOMETRIC_MINISWHITE:
        if (oneSample)
            return;
        break;
    case PHOTOMETRIC_PALETTE:
        if (oneSample && image.colorMap[0])
            return;
        break;
    case PHOTOMETRIC_YCBCR:
        if (image.compression == COMPRESSION_JPEG)
            return;
        break;
    default:
        break;
    }
    std::string what = photometricName(photometric);
    if ((photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_PALETTE) && !oneSample)
        what += " with " + std::to_string(image.samplesPerPixel) + " samples per pixel";
    else if (photometric == PHOTOMETRIC_PALETTE)
        what += " without a colour map";
    else if (photometric == PHOTOMETRIC_YCBCR)
        what += ", not JPEG-compressed";
    fatalError("[ERROR] TIFFReadColor: Unsupported photometric interpretation: %d = %s (%s)\n", photometric,
               what.c_str(), path.c_str());
}

const char* sampleFormatName(std::uint16_t sampleFormat)
{
    switch (sampleFormat) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "floating point";
    case SAMPLEFORMAT_VOID: return "untyped";
    case SAMPLEFORMAT_COMPLEXINT: return "complex signed integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex floating point";
    default: return "unknown";
    }
}

// Whether the image holds 32-bit floating-point samples, which are read as
// such.
bool floatSamples(const TiffImage& image)
{
    return image.sampleFormat == SAMPLEFORMAT_IEEEFP && image.bitsPerSample == 32;
}

// Ends the run unless the samples are unsigned integers or 32-bit floats:
// signed, untyped, complex and floating-point samples of other widths would
// otherwise be read as unsigned ones, -1 as the largest value.
void checkSampleFormat(const TiffImage& image, const std::string& path)
{
    if (image.sampleFormat == SAMPLEFORMAT_UINT || floatSamples(image))
        return;
    fatalError("[ERROR] TIFFReadColor: Unsupported sample format: %d = %s with %d bits per sample (%s)\n",
               image.sampleFormat, sampleFormatName(image.sampleFormat), image.bitsPerSample, path.c_str());
}

// A palette entry as 8 bits: the high byte of the map's 16-bit value.
std::uint8_t paletteSample(const TiffImage& image, int channel, size_t index)
{
    return static_cast<std::uint8_t>(image.colorMap[channel][index] >> 8);
}

size_t paletteEntries(const TiffImage& image) { return size_t(1) << std::min<int>(image.bitsPerSample, 16); }

// A palette whose every entry has equal red, green and blue shows gray.
bool paletteIsGray(const TiffImage& image)
{
    for (size_t i = 0; i < paletteEntries(image); ++i) {
        const std::uint8_t red = paletteSample(image, 0, i);
        if (paletteSample(image, 1, i) != red || paletteSample(image, 2, i) != red)
            return false;
    }
    return true;
}

// How a stored sample of a one-sample file is seen, when not as it stands
// (min-is-white, palette): as gray and as colour.
struct SampleMap {
    std::uint8_t gray[256];
    std::uint8_t color[256 * 3];
};

// Gray of a colour palette entry is the truncated mean, as for RGB files.
void fillSampleMap(const TiffImage& image, SampleMap& map)
{
    for (int v = 0; v < 256; ++v) {
        std::uint8_t rgb[3];
        for (int c = 0; c < 3; ++c)
            rgb[c] = image.photometric == PHOTOMETRIC_PALETTE ? paletteSample(image, c, size_t(v))
                                                              : static_cast<std::uint8_t>(255 - v);
        map.gray[v] = static_cast<std::uint8_t>((int(rgb[0]) + rgb[1] + rgb[2]) / 3);
        std::memcpy(map.color + v * 3, rgb, 3);
    }
}

// The one warning of a run about the pages beyond the first.
std::atomic<bool> morePagesReported{false};

void reportMorePages(const TiffImage& image, const std::string& path)
{
    if (image.morePages)
        warningMessageOnce(morePagesReported,
                           "[WARNING] Only the first image of a multi-page TIFF is read: %s (further such tiles "
                           "are not reported)\n",
                           path.c_str());
}

// One scanline of n samples per pixel into one row of the result.
// Gray of RGB(A) is the truncated mean of the first three samples; a
// one-sample file with a map (8-bit only) is seen through it.
template <int outSamples, typename Sample>
void convertScanline(const Sample* scanline, int samplesPerPixel, const SampleMap* map, Sample* row, int width)
{
    if constexpr (std::is_same_v<Sample, std::uint8_t>) {
        if (map) {
            for (int j = 0; j < width; ++j) {
                if constexpr (outSamples == 3)
                    std::memcpy(row + size_t(j) * 3, map->color + size_t(scanline[j]) * 3, 3);
                else
                    row[j] = map->gray[scanline[j]];
            }
            return;
        }
    }
    if (samplesPerPixel == outSamples) {
        std::memcpy(row, scanline, size_t(width) * outSamples * sizeof(Sample));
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
        const Sample* pixel = scanline + size_t(j) * n;
        if constexpr (outSamples == 3) {
            row[size_t(j) * 3] = pixel[0];
            row[size_t(j) * 3 + 1] = pixel[1];
            row[size_t(j) * 3 + 2] = pixel[2];
        } else if constexpr (std::is_same_v<Sample, float>) {
            // Float samples: the mean in single precision, not truncated.
            row[j] = (pixel[0] + pixel[1] + pixel[2]) / 3.0f;
        } else {
            row[j] = static_cast<Sample>((int(pixel[0]) + pixel[1] + pixel[2]) / 3);
        }
    }
}

// A min-is-white scanline of 16-bit samples as min-is-black.
void invertSamples(std::uint16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::uint16_t>(65535 - samples[i]);
}

struct TiffBufferFree {
    void operator()(void* buffer) const { _TIFFfree(buffer); }
};

// Where the decoded rows go: row r of a width x height image to
// rows + r * pitch (in samples). No rows (nullptr) stops the read without
// decoding.
template <typename Sample>
struct RowDestination {
    Sample* rows;
    size_t pitch;
};

// Ends the run at a NaN or infinite sample of a float tile's row: such a
// sample would spread through every sum it enters, and the filters are
// defined on numbers. Named by its stored row and column.
void checkFiniteSamples(const float* row, size_t count, int samples, int r, const std::string& path)
{
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(row[i]))
            fatalError("[ERROR] Not a finite sample (NaN or infinity) at row %d, column %d of a 32-bit float tile: "
                       "%s\n",
                       r, static_cast<int>(i / size_t(samples)), path.c_str());
    }
}

// Puts stored row r (converted, storedWidth pixels) where the orientation
// shows it. Stored column c and row r, counted from the other end where the
// orientation says so, become displayed column and row, or (orientations 5
// to 8) displayed row and column.
template <int outSamples, typename Sample>
void placeStoredRow(const TiffImage& image, const Sample* row, int r, const RowDestination<Sample>& destination)
{
    const int o = image.orientation;
    const bool rowsReversed = o == ORIENTATION_BOTRIGHT || o == ORIENTATION_BOTLEFT || o == ORIENTATION_RIGHTTOP ||
                              o == ORIENTATION_RIGHTBOT;
    const bool columnsReversed = o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT ||
                                 o == ORIENTATION_RIGHTBOT || o == ORIENTATION_LEFTBOT;
    const int width = image.storedWidth;
    const size_t storedRow = size_t(rowsReversed ? image.storedHeight - 1 - r : r);
    for (int c = 0; c < width; ++c) {
        const size_t storedColumn = size_t(columnsReversed ? width - 1 - c : c);
        const size_t x = image.transposed() ? storedRow : storedColumn;
        const size_t y = image.transposed() ? storedColumn : storedRow;
        std::memcpy(destination.rows + y * destination.pitch + x * outSamples, row + size_t(c) * outSamples,
                    outSamples * sizeof(Sample));
    }
}

// The stored rows of a tiled file: each row of tiles is decoded, tile by
// tile, into a band of whole rows when its first row is asked for. Tiles
// reach beyond the right and bottom edges of the image by padding, which is
// left out. Rows are asked for top down.
class TileRows {
public:
    TileRows(TIFF* file, const TiffImage& image, size_t storedRowBytes)
        : tiff(file), tileWidth(image.tileWidth), tileLength(image.tileLength), width(image.storedWidth),
          height(image.storedHeight), rowBytes(storedRowBytes), pixelBytes(storedRowBytes / size_t(image.storedWidth)),
          tileRowBytes(size_t(TIFFTileRowSize64(file))), tileBytes(size_t(TIFFTileSize64(file)))
    {
        const size_t bandRows = std::min<size_t>(tileLength, size_t(height));
        tile.reset(new (std::nothrow) std::uint8_t[tileBytes]);
        band.reset(new (std::nothrow) std::uint8_t[bandRows * rowBytes]);
    }

    bool allocated() const { return tile && band; }

    // The bytes of stored row r, or nullptr when a tile of its row of tiles
    // cannot be decoded.
    std::uint8_t* row(int r)
    {
        const std::uint32_t top = std::uint32_t(r) / tileLength * tileLength;
        if (!bandDecoded || top != bandTop) {
            bandTop = top;
            bandDecoded = decodeBand();
        }
        if (!bandDecoded)
            return nullptr;
        return band.get() + size_t(std::uint32_t(r) - bandTop) * rowBytes;
    }

private:
    bool decodeBand()
    {
        const size_t rows = std::min<size_t>(tileLength, size_t(height) - bandTop);
        for (std::uint32_t left = 0; left < std::uint32_t(width); left += tileWidth) {
            if (TIFFReadTile(tiff, tile.get(), left, bandTop, 0, 0) < 0)
                return false;
            const size_t bytes = std::min<size_t>(tileWidth, size_t(width) - left) * pixelBytes;
            for (size_t y = 0; y < rows; ++y)
                std::memcpy(band.get() + y * rowBytes + size_t(left) * pixelBytes, tile.get() + y * tileRowBytes,
                            bytes);
        }
        return true;
    }

    TIFF* const tiff;
    const std::uint32_t tileWidth, tileLength;
    const int width, height;
    const size_t rowBytes, pixelBytes, tileRowBytes, tileBytes;
    std::unique_ptr<std::uint8_t[]> tile;
    std::unique_ptr<std::uint8_t[]> band;
    std::uint32_t bandTop = 0;
    bool bandDecoded = false;
};

// Ends the run unless the file's tiles, if it has them, are of a size a
// tile of its pixels can hold: far larger tiles than the image would have
// the reader allocate what no real file needs.
void checkTileSize(const TiffImage& image, TIFF* tiff, const std::string& path)
{
    if (image.tileWidth == 0 && image.tileLength == 0)
        return;
    const std::uint64_t imageBytes = std::uint64_t(TIFFScanlineSize64(tiff)) * std::uint64_t(image.storedHeight);
    const std::uint64_t tileBytes = TIFFTileSize64(tiff);
    const bool plausible = tileBytes <= (std::uint64_t(64) << 20) || tileBytes / 16 <= imageBytes;
    if (image.tileWidth == 0 || image.tileLength == 0 || tileBytes == 0 || !plausible)
        fatalError("[ERROR] TIFFReadColor: Unsupported tile size: %u x %u for an image of %d x %d (%s)\n",
                   image.tileWidth, image.tileLength, image.storedWidth, image.storedHeight, path.c_str());
}

// Reads the tile's rows, as displayed, into the destination that
// `destinationFor(width, height)` gives once the size is known and checked.
// The file's samples must have Sample's bits.
template <int outSamples, typename Sample, typename DestinationFor>
void readTiffRows(const std::string& path, int& width, int& height, DestinationFor destinationFor)
{
    constexpr bool deep = std::is_same_v<Sample, std::uint16_t>;
    constexpr bool floating = std::is_same_v<Sample, float>;
    TiffBytesIn in;
    const TiffFile tiff = openTiffForDecoding(path, in);

    const TiffImage image = describeTiff(tiff.get());
    width = image.displayedWidth();
    height = image.displayedHeight();
    checkImageSize(width, height, path);
    const std::uint16_t bitsPerSample = image.bitsPerSample;
    const std::uint16_t samplesPerPixel = image.samplesPerPixel;
    checkClaimedSizeFitsFile(width, height, std::max<int>(samplesPerPixel, outSamples), path);

    const RowDestination<Sample> destination = destinationFor(width, height);
    if (!destination.rows)
        return;

    checkSampleFormat(image, path);
    // Float samples are read by the float readers alone, and those read
    // nothing else.
    if (bitsPerSample != 8 * sizeof(Sample) || floatSamples(image) != floating)
        fatalError("[ERROR] TIFFReadColor: Unsupported number of bits per sample: %d%s (%s)\n", bitsPerSample,
                   floatSamples(image) ? " (float)" : "", path.c_str());
    if (samplesPerPixel == 0 || samplesPerPixel == 2 || samplesPerPixel > 4)
        fatalError("[ERROR] TIFFReadColor: Unsupported number of samples per pixel: %d (%s)\n", samplesPerPixel,
                   path.c_str());
    checkPhotometric(image, path);
    // A palette of 16-bit indices, and YCbCr (the JPEG codec's, 8-bit only),
    // are not read at 16 bits.
    if (deep && (image.photometric == PHOTOMETRIC_PALETTE || image.photometric == PHOTOMETRIC_YCBCR))
        fatalError("[ERROR] TIFFReadColor: Unsupported photometric interpretation: %d = %s with 16 bits per "
                   "sample (%s)\n",
                   image.photometric, photometricName(image.photometric), path.c_str());
    // Float samples are gray (min-is-black) or RGB as they stand.
    if (floating && image.photometric != PHOTOMETRIC_MINISBLACK && image.photometric != PHOTOMETRIC_RGB)
        fatalError("[ERROR] TIFFReadColor: Unsupported photometric interpretation: %d = %s with 32-bit float "
                   "samples (%s)\n",
                   image.photometric, photometricName(image.photometric), path.c_str());
    if (image.photometric == PHOTOMETRIC_YCBCR &&
        !TIFFSetField(tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        fatalError("[ERROR] TIFFReadColor: Unsupported photometric interpretation: %d = %s (%s)\n",
                   image.photometric, photometricName(image.photometric), path.c_str());

    const tmsize_t scanlineSize = TIFFScanlineSize(tiff.get());
    const std::int64_t expectedSize = std::int64_t(bitsPerSample / 8) * samplesPerPixel * image.storedWidth;
    if (scanlineSize != expectedSize)
        fatalError("[ERROR] TIFFReadColor: Scanline sizes do not agree: %d!=%d (%s)\n",
                   static_cast<int>(scanlineSize), static_cast<int>(expectedSize), path.c_str());
    checkTileSize(image, tiff.get(), path);

    // Separate planes with one sample are the same bytes as contiguous ones,
    // so this is only reported; with more samples the size check above failed.
    std::uint16_t planarConfig = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planarConfig);
    if (planarConfig != PLANARCONFIG_CONTIG)
        warningMessage("[ERROR] TIFFReadColor: Planar configuration must be contiguous: %d != %d\n",
                       planarConfig, PLANARCONFIG_CONTIG);

    std::unique_ptr<SampleMap> map;
    const bool inverted = deep && image.photometric == PHOTOMETRIC_MINISWHITE;
    if (!deep && (image.photometric == PHOTOMETRIC_MINISWHITE || image.photometric == PHOTOMETRIC_PALETTE)) {
        map.reset(new (std::nothrow) SampleMap);
        if (!map)
            fatalError("[ERROR] Failed to allocate pixels: %d X %d (%s)\n", width, height, path.c_str());
        fillSampleMap(image, *map);
    }
    const std::unique_ptr<Sample, TiffBufferFree> scanline(static_cast<Sample*>(_TIFFmalloc(scanlineSize)));
    // A turned image goes through one converted stored row at a time.
    const bool turned = image.orientation != ORIENTATION_TOPLEFT;
    std::unique_ptr<Sample[]> storedRow;
    if (turned)
        storedRow.reset(new (std::nothrow) Sample[size_t(image.storedWidth) * outSamples]);
    if (!scanline || (turned && !storedRow))
        fatalError("[ERROR] Failed to allocate pixels: %d X %d (%s)\n", width, height, path.c_str());

    // A tiled file's rows come from its rows of tiles, decoded a row of
    // tiles at a time; a file of strips is decoded a scanline at a time.
    std::unique_ptr<TileRows> tiles;
    if (image.tileWidth > 0) {
        tiles.reset(new (std::nothrow) TileRows(tiff.get(), image, size_t(scanlineSize)));
        if (!tiles || !tiles->allocated())
            fatalError("[ERROR] Failed to allocate pixels: %d X %d (%s)\n", width, height, path.c_str());
    }

    for (int r = 0; r < image.storedHeight; ++r) {
        Sample* row = turned ? storedRow.get() : destination.rows + size_t(r) * destination.pitch;
        // A scanline of exactly the wanted samples (its size is checked
        // above) is decoded straight into its row.
        Sample* stored = samplesPerPixel == outSamples && !map ? row : scanline.get();
        // A row the library cannot decode (damaged or truncated data), or
        // decodes only with a warning, must not become pixels.
        decodingRows = true;
        rowWarnings = 0;
        bool decoded = false;
        if (tiles) {
            stored = reinterpret_cast<Sample*>(tiles->row(r));
            decoded = stored != nullptr;
        } else {
            decoded = TIFFReadScanline(tiff.get(), stored, static_cast<std::uint32_t>(r), 0) >= 0;
        }
        decodingRows = false;
        if (!decoded || rowWarnings > 0)
            fatalError("[ERROR] Failed to read scanline %d: %s\n", r, path.c_str());
        if constexpr (deep) {
            if (inverted)
                invertSamples(stored, size_t(samplesPerPixel) * size_t(image.storedWidth));
        }
        if (stored != row)
            convertScanline<outSamples>(stored, samplesPerPixel, map.get(), row, image.storedWidth);
        if constexpr (floating)
            checkFiniteSamples(row, size_t(image.storedWidth) * outSamples, outSamples, r, path);
        if (turned)
            placeStoredRow<outSamples>(image, row, r, destination);
    }
    reportMorePages(image, path);
}

template <int outSamples, typename Sample>
SampleBuffer<Sample> readTiff(const std::string& path, int& width, int& height)
{
    SampleBuffer<Sample> pixels;
    readTiffRows<outSamples, Sample>(path, width, height, [&](int w, int h) {
        pixels.reset(new (std::nothrow) Sample[size_t(w) * size_t(h) * outSamples]);
        if (!pixels)
            fatalError("[ERROR] Failed to allocate pixels: %d X %d (%s)\n", w, h, path.c_str());
        return RowDestination<Sample>{pixels.get(), size_t(w) * outSamples};
    });
    return pixels;
}

template <int outSamples, typename Sample>
bool readTiffIntoBlock(const std::string& path, const SampleBlockTarget<Sample>& block, int& width, int& height)
{
    bool sameSize = false;
    readTiffRows<outSamples, Sample>(path, width, height, [&](int w, int h) {
        sameSize = w == block.width && h == block.height;
        return RowDestination<Sample>{sameSize ? block.rows : nullptr, block.pitch};
    });
    return sameSize;
}

// How a tile's file is laid out for each compression: the codec, the rows
// of a strip (0: the whole tile in one strip), the predictor and the
// codec's level (0: the library's default).
struct TiffWrittenLayout {
    std::uint16_t compression;
    int rowsPerStrip;
    std::uint16_t predictor;
    int level;
};

TiffWrittenLayout layoutOf(TiffCompression choice, std::size_t sampleBytes, std::size_t rowBytes)
{
    switch (choice) {
    case TiffCompression::zstd:
        return {COMPRESSION_ZSTD, static_cast<int>(std::max<std::size_t>(1, zstdStripBytes / rowBytes)),
                sampleBytes == 2 ? std::uint16_t(PREDICTOR_HORIZONTAL) : std::uint16_t(PREDICTOR_NONE), zstdLevel};
    case TiffCompression::deflate:
        return {COMPRESSION_ADOBE_DEFLATE, deflateRowsPerStrip, PREDICTOR_HORIZONTAL, deflateLevel};
    case TiffCompression::none: return {COMPRESSION_NONE, noneRowsPerStrip, PREDICTOR_NONE, 0};
    case TiffCompression::lzw: break;
    }
    return {COMPRESSION_LZW, 1, PREDICTOR_NONE, 0};
}

// Settled once by the run before any tile is written (setTiffCompression).
TiffCompression writtenCompression = TiffCompression::lzw;

// The tile is written to its temporary and renamed over its name once
// complete (temporaries.h), so no partial file ever has the tile's name; the
// messages, the library's too, give the tile's name. A failed write removes
// the temporary before its fatal line.
template <int samples, typename Sample>
void writeTiff(const std::string& path, const Sample* pixels, int width, int height)
{
    checkImageSize(width, height, path);
    routeTiffMessages();
    const int descriptor = createTemporaryOf(path);
    if (descriptor < 0) {
        // What the library's own open says of a file it cannot create.
        holdLibraryMessage("TIFFOpen: " + path + ": " + std::strerror(errno) + ".\n");
        fatalError("[ERROR] TIFFOpen failed (%s)\n", path.c_str());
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
        fatalError("[ERROR] TIFFOpen failed (%s)\n", path.c_str());
    }
    TIFF* const tiff = file.get();

    constexpr bool floating = std::is_same_v<Sample, float>;
    TiffWrittenLayout layout = layoutOf(writtenCompression, sizeof(Sample), size_t(width) * samples * sizeof(Sample));
    // The horizontal predictor differences integers; float tiles go without
    // (readers of the floating-point predictor are fewer still).
    if (floating)
        layout.predictor = PREDICTOR_NONE;
    const int rowsPerStrip = layout.rowsPerStrip > 0 ? std::min(layout.rowsPerStrip, height) : height;
    const std::uint32_t photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const char* const photometricMessage = "Can't set PhotometricInterpretation tag.";
    auto setTag = [&](ttag_t tag, std::uint32_t value, const char* failureMessage) {
        if (!TIFFSetField(tiff, tag, value)) {
            file.reset();
            removeTemporaryOf(path);
            fatalError("%s (%s)\n", failureMessage, path.c_str());
        }
    };
    setTag(TIFFTAG_IMAGEWIDTH, std::uint32_t(width), "Can't set ImageWidth tag.");
    setTag(TIFFTAG_IMAGELENGTH, std::uint32_t(height), "Can't set ImageLength tag.");
    setTag(TIFFTAG_BITSPERSAMPLE, 8 * sizeof(Sample), "Can't set BitsPerSample tag.");
    setTag(TIFFTAG_SAMPLESPERPIXEL, samples, "Can't set SamplesPerPixel tag.");
    if (floating)
        setTag(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP, "Can't set SampleFormat tag.");
    setTag(TIFFTAG_COMPRESSION, layout.compression, "Can't set Compression tag.");
    if (layout.predictor != PREDICTOR_NONE)
        setTag(TIFFTAG_PREDICTOR, layout.predictor, "Can't set Predictor tag.");
    if (layout.level > 0)
        setTag(layout.compression == COMPRESSION_ZSTD ? TIFFTAG_ZSTD_LEVEL : TIFFTAG_ZIPQUALITY,
               std::uint32_t(layout.level), "Can't set the compression level.");
    setTag(TIFFTAG_ROWSPERSTRIP, std::uint32_t(rowsPerStrip), "Can't set RowsPerStrip tag.");
    setTag(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG, "Can't set PlanarConfiguration tag.");
    // The colour file sets its photometric interpretation before the
    // resolution unit, the gray file after the orientation.
    if (samples == 3)
        setTag(TIFFTAG_PHOTOMETRIC, photometric, photometricMessage);
    setTag(TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE, "Can't set ResolutionUnit tag.");
    setTag(TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT, "Can't set Orientation tag.");
    if (samples == 1)
        setTag(TIFFTAG_PHOTOMETRIC, photometric, photometricMessage);

    // The caller's pixels must stay as they are (a scratch block is averaged
    // after it is written). The codecs only read their input, and a
    // predictor applied to a strip works on a copy the library makes itself;
    // only the predictor on single rows differences the caller's row in
    // place, so only there is the library handed a copy of each row. The
    // bytes written are the same either way.
    const size_t rowSamples = size_t(width) * samples;
    const bool copyRows = rowsPerStrip == 1 && layout.predictor != PREDICTOR_NONE;
    std::unique_ptr<Sample[]> row;
    if (copyRows) {
        row.reset(new (std::nothrow) Sample[rowSamples]);
        if (!row) {
            file.reset();
            removeTemporaryOf(path);
            fatalError("[ERROR] Failed to allocate pixels: %d X %d (%s)\n", width, 1, path.c_str());
        }
    }
    auto failWrite = [&] {
        file.reset();
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write TIFF file: %s\n", path.c_str());
    };
    // The library's interface takes writable buffers; it reads these.
    Sample* const source = const_cast<Sample*>(pixels);
    if (rowsPerStrip == 1) {
        for (int r = 0; r < height; ++r) {
            Sample* rowPixels = source + size_t(r) * rowSamples;
            if (copyRows) {
                std::memcpy(row.get(), rowPixels, rowSamples * sizeof(Sample));
                rowPixels = row.get();
            }
            if (TIFFWriteScanline(tiff, rowPixels, static_cast<std::uint32_t>(r), 0) < 0)
                failWrite();
        }
    } else {
        for (int top = 0, index = 0; top < height; top += rowsPerStrip, ++index) {
            const size_t stripSamples = rowSamples * size_t(std::min(rowsPerStrip, height - top));
            if (TIFFWriteEncodedStrip(tiff, std::uint32_t(index), source + size_t(top) * rowSamples,
                                      tmsize_t(stripSamples * sizeof(Sample))) < 0)
                failWrite();
        }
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

void setTiffCompression(TiffCompression compression) { writtenCompression = compression; }

bool tiffCompressionNamed(const std::string& name, TiffCompression& compression)
{
    for (const TiffCompression choice :
         {TiffCompression::lzw, TiffCompression::zstd, TiffCompression::deflate, TiffCompression::none}) {
        if (name == tiffCompressionName(choice)) {
            compression = choice;
            return true;
        }
    }
    return false;
}

const char* tiffCompressionName(TiffCompression compression)
{
    switch (compression) {
    case TiffCompression::zstd: return "zstd";
    case TiffCompression::deflate: return "deflate";
    case TiffCompression::none: return "none";
    case TiffCompression::lzw: break;
    }
    return "lzw";
}

// Each operation ends by writing the library's warnings it raised (the
// file is closed by then, so its messages are all in).
PixelBuffer TIFFReadColor(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels = readTiff<3, std::uint8_t>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

PixelBuffer TIFFReadGray(const std::string& path, int& width, int& height)
{
    PixelBuffer pixels = readTiff<1, std::uint8_t>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

SampleBuffer<std::uint16_t> TIFFReadColor16(const std::string& path, int& width, int& height)
{
    SampleBuffer<std::uint16_t> pixels = readTiff<3, std::uint16_t>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

SampleBuffer<std::uint16_t> TIFFReadGray16(const std::string& path, int& width, int& height)
{
    SampleBuffer<std::uint16_t> pixels = readTiff<1, std::uint16_t>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

SampleBuffer<float> TIFFReadColorFloat(const std::string& path, int& width, int& height)
{
    SampleBuffer<float> pixels = readTiff<3, float>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

SampleBuffer<float> TIFFReadGrayFloat(const std::string& path, int& width, int& height)
{
    SampleBuffer<float> pixels = readTiff<1, float>(path, width, height);
    releaseLibraryMessages();
    return pixels;
}

bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<float>& block, int& width,
                       int& height)
{
    const bool sameSize = gray ? readTiffIntoBlock<1>(path, block, width, height)
                               : readTiffIntoBlock<3>(path, block, width, height);
    releaseLibraryMessages();
    return sameSize;
}

bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint8_t>& block, int& width,
                       int& height)
{
    const bool sameSize = gray ? readTiffIntoBlock<1>(path, block, width, height)
                               : readTiffIntoBlock<3>(path, block, width, height);
    releaseLibraryMessages();
    return sameSize;
}

bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint16_t>& block,
                       int& width, int& height)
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

void TIFFWriteColor(const std::string& path, const std::uint16_t* pixels, int width, int height)
{
    writeTiff<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void TIFFWriteGray(const std::string& path, const std::uint16_t* pixels, int width, int height)
{
    writeTiff<1>(path, pixels, width, height);
    releaseLibraryMessages();
}

void TIFFWriteColor(const std::string& path, const float* pixels, int width, int height)
{
    writeTiff<3>(path, pixels, width, height);
    releaseLibraryMessages();
}

void TIFFWriteGray(const std::string& path, const float* pixels, int width, int height)
{
    writeTiff<1>(path, pixels, width, height);
    releaseLibraryMessages();
}

// The size as displayed (orientations 5 to 8 swap width and height), and a
// palette file's samples as its map shows them: 1 when every entry is gray,
// else 3; other files as stored.
bool TIFFReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample)
{
    {
        const TiffFile tiff = openTiffForReading(path);
        const TiffImage image = describeTiff(tiff.get());
        width = image.displayedWidth();
        height = image.displayedHeight();
        samplesPerPixel = image.samplesPerPixel;
        bitsPerSample = image.bitsPerSample;
        // A tile that cannot be read is refused while the grid is built, not
        // hours later in a pass.
        checkImageSize(width, height, path);
        checkClaimedSizeFitsFile(width, height, samplesPerPixel, path);
        checkSampleFormat(image, path);
        checkPhotometric(image, path);
        if (floatSamples(image) && image.photometric != PHOTOMETRIC_MINISBLACK && image.photometric != PHOTOMETRIC_RGB)
            fatalError("[ERROR] TIFFReadColor: Unsupported photometric interpretation: %d = %s with 32-bit float "
                       "samples (%s)\n",
                       image.photometric, photometricName(image.photometric), path.c_str());
        checkTileSize(image, tiff.get(), path);
        if (image.photometric == PHOTOMETRIC_PALETTE)
            samplesPerPixel = paletteIsGray(image) ? 1 : 3;
        reportMorePages(image, path);
    }
    releaseLibraryMessages();
    return true;
}
