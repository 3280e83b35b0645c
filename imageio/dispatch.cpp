// The extension table: the one place where a tile's file name picks its
// format, and the one place that reports an extension no format claims.
#include "imageio/imageio.h"

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <sys/stat.h>
#include <type_traits>

#include "base/report.h"
#include "imageio/formats.h"

namespace {

using SizeProbe = bool (*)(const std::string&, int&, int&, int&, int&);

// What a format does with samples of one type.
template <typename Sample>
struct SampleOperations {
    using GrayOrColorReader = SampleBuffer<Sample> (*)(const std::string&, int&, int&);
    using GrayOrColorWriter = void (*)(const std::string&, const Sample*, int, int);
    using BlockReader = bool (*)(const std::string&, bool, const SampleBlockTarget<Sample>&, int&, int&);

    GrayOrColorReader readGray = nullptr;  // nullptr: the format holds no samples of this type
    GrayOrColorReader readColor = nullptr;
    GrayOrColorWriter writeGray = nullptr;
    GrayOrColorWriter writeColor = nullptr;
    BlockReader readIntoBlock = nullptr;  // nullptr: through readGray/readColor
};

// A lossy format's coding of 8-bit samples in memory (roundTripImage).
using RoundTrip = void (*)(bool, const BlockTarget&);

struct ImageFormat {
    const char* extensions[2];
    const char* name;
    SizeProbe readSize;
    SampleOperations<std::uint8_t> bytes;
    SampleOperations<std::uint16_t> words;
    SampleOperations<float> floats;
    RoundTrip roundTrip;  // a lossy format's coding in memory; nullptr: lossless
};

// Searched in this order; the first row whose extension matches wins.
const ImageFormat formatTable[] = {
    {{"jpg", "jpeg"},
     "JPEG",
     JPEGReadSize,
     {JPEGReadGray, JPEGReadColor, JPEGWriteGray, JPEGWriteColor, nullptr},
     {},
     {},
     JPEGRoundTrip},
    {{"tif", "tiff"},
     "TIFF",
     TIFFReadSize,
     {TIFFReadGray, TIFFReadColor, TIFFWriteGray, TIFFWriteColor, TIFFReadIntoBlock},
     {TIFFReadGray16, TIFFReadColor16, TIFFWriteGray, TIFFWriteColor, TIFFReadIntoBlock},
     {TIFFReadGrayFloat, TIFFReadColorFloat, TIFFWriteGray, TIFFWriteColor, TIFFReadIntoBlock},
     nullptr},
    {{"png", nullptr},
     "PNG",
     PNGReadSize,
     {PNGReadGray, PNGReadColor, PNGWriteGray, PNGWriteColor, nullptr},
     {PNGReadGray16, PNGReadColor16, PNGWriteGray, PNGWriteColor, nullptr},
     {},
     nullptr},
};

template <typename Sample>
const SampleOperations<Sample>& operationsOf(const ImageFormat& format)
{
    if constexpr (std::is_same_v<Sample, std::uint8_t>)
        return format.bytes;
    else if constexpr (std::is_same_v<Sample, std::uint16_t>)
        return format.words;
    else
        return format.floats;
}

// The format's operations on samples of this type; ends the run when it has
// none (JPEG holds no 16-bit samples, only TIFF float ones).
template <typename Sample>
const SampleOperations<Sample>& checkedOperationsOf(const ImageFormat& format, const std::string& path)
{
    const SampleOperations<Sample>& operations = operationsOf<Sample>(format);
    if (!operations.readGray) {
        if constexpr (std::is_same_v<Sample, float>)
            fatalError("[ERROR] %s tiles hold integer samples only, not 32-bit float ones: %s\n", format.name,
                       path.c_str());
        else
            fatalError("[ERROR] %s tiles hold 8-bit samples only, not 16-bit ones: %s\n", format.name,
                       path.c_str());
    }
    return operations;
}

bool equalIgnoringCase(const std::string& text, const char* name)
{
    size_t i = 0;
    for (; i < text.size() && name[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return i == text.size() && name[i] == '\0';
}

// The format of the path's extension; ends the run when there is none.
const ImageFormat& formatOf(const std::string& path)
{
    const std::optional<std::string> extension = getFileExtension(path);
    if (extension) {
        for (const ImageFormat& format : formatTable) {
            for (const char* name : format.extensions) {
                if (name && equalIgnoringCase(*extension, name))
                    return format;
            }
        }
    }
    // A path without any extension (empty, or dots only) is reported with an
    // empty extension rather than passed on to a format.
    fatalError("[ERROR] Unrecognized file extension: %s (%s)\n",
               extension ? extension->c_str() : "", path.c_str());
}

// The format of the path's extension, its name going to `formatName` when
// given.
const ImageFormat& namedFormatOf(const std::string& path, std::string* formatName)
{
    const ImageFormat& format = formatOf(path);
    if (formatName)
        *formatName = format.name;
    return format;
}

// A directory, a FIFO or a device named as a tile is refused before it is
// opened: opening a FIFO blocks until a writer comes, and the libraries
// would report nothing useful for the others. A path that does not exist is
// left to the format's own open, which reports it in its own words.
void checkRegularFile(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        fatalError("[ERROR] Not a regular file: %s\n", path.c_str());
}

template <typename Sample>
SampleBuffer<Sample> readPixels(const ImageFormat& format, const std::string& path, bool gray, int& width,
                                int& height)
{
    const SampleOperations<Sample>& operations = checkedOperationsOf<Sample>(format, path);
    SampleBuffer<Sample> pixels =
        gray ? operations.readGray(path, width, height) : operations.readColor(path, width, height);
    if (!pixels)
        fatalError("[ERROR] Failed to read pixels: %s\n", path.c_str());
    return pixels;
}

template <typename Sample>
bool readIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<Sample>& block, int& width,
                   int& height)
{
    const ImageFormat& format = formatOf(path);
    checkRegularFile(path);
    const SampleOperations<Sample>& operations = checkedOperationsOf<Sample>(format, path);
    if (operations.readIntoBlock)
        return operations.readIntoBlock(path, gray, block, width, height);
    const SampleBuffer<Sample> pixels = readPixels<Sample>(format, path, gray, width, height);
    if (width != block.width || height != block.height)
        return false;
    const size_t rowSamples = size_t(width) * (gray ? 1 : 3);
    for (int r = 0; r < height; ++r)
        std::memcpy(block.rows + size_t(r) * block.pitch, pixels.get() + size_t(r) * rowSamples,
                    rowSamples * sizeof(Sample));
    return true;
}

template <typename Sample>
void writeImage(const std::string& path, bool gray, const Sample* pixels, int width, int height)
{
    const SampleOperations<Sample>& operations = checkedOperationsOf<Sample>(formatOf(path), path);
    (gray ? operations.writeGray : operations.writeColor)(path, pixels, width, height);
}

}  // namespace

std::optional<std::string> getFileExtension(const std::string& path)
{
    // The path is a C string: whatever follows an embedded zero is not part of it.
    const std::string text(path.c_str());
    // Pieces are the maximal runs without '.', as strtok(".") finds them;
    // the extension is the last one.
    const size_t end = text.find_last_not_of('.');
    if (end == std::string::npos)
        return std::nullopt;
    const size_t lastDot = text.rfind('.', end);
    const size_t begin = lastDot == std::string::npos ? 0 : lastDot + 1;
    return text.substr(begin, end + 1 - begin);
}

template <typename Sample>
SampleBuffer<Sample> readImageSamples(const std::string& path, bool gray, int& width, int& height)
{
    const ImageFormat& format = formatOf(path);
    checkRegularFile(path);
    return readPixels<Sample>(format, path, gray, width, height);
}

template SampleBuffer<std::uint8_t> readImageSamples<std::uint8_t>(const std::string&, bool, int&, int&);
template SampleBuffer<std::uint16_t> readImageSamples<std::uint16_t>(const std::string&, bool, int&, int&);
template SampleBuffer<float> readImageSamples<float>(const std::string&, bool, int&, int&);

PixelBuffer readImageGray(const std::string& path, int& width, int& height)
{
    return readImageSamples<std::uint8_t>(path, true, width, height);
}

PixelBuffer readImageColor(const std::string& path, int& width, int& height)
{
    return readImageSamples<std::uint8_t>(path, false, width, height);
}

bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint8_t>& block, int& width,
                        int& height)
{
    return readIntoBlock(path, gray, block, width, height);
}

bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint16_t>& block,
                        int& width, int& height)
{
    return readIntoBlock(path, gray, block, width, height);
}

bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<float>& block, int& width,
                        int& height)
{
    return readIntoBlock(path, gray, block, width, height);
}

void writeImageGray(const std::string& path, const float* pixels, int width, int height)
{
    writeImage(path, true, pixels, width, height);
}

void writeImageColor(const std::string& path, const float* pixels, int width, int height)
{
    writeImage(path, false, pixels, width, height);
}

void writeImageGray(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    writeImage(path, true, pixels, width, height);
}

void writeImageColor(const std::string& path, const std::uint8_t* pixels, int width, int height)
{
    writeImage(path, false, pixels, width, height);
}

void writeImageGray(const std::string& path, const std::uint16_t* pixels, int width, int height)
{
    writeImage(path, true, pixels, width, height);
}

void writeImageColor(const std::string& path, const std::uint16_t* pixels, int width, int height)
{
    writeImage(path, false, pixels, width, height);
}

bool lossyFormat(const std::string& path) { return formatOf(path).roundTrip != nullptr; }

void roundTripImage(const std::string& path, bool gray, const BlockTarget& block)
{
    const ImageFormat& format = formatOf(path);
    if (format.roundTrip)
        format.roundTrip(gray, block);
}

void roundTripImage(const std::string& path, bool, const SampleBlockTarget<std::uint16_t>&)
{
    // The formats that hold 16-bit samples are lossless; the others end the run.
    checkedOperationsOf<std::uint16_t>(formatOf(path), path);
}

void roundTripImage(const std::string& path, bool, const SampleBlockTarget<float>&)
{
    // Only TIFF holds float samples, and it is lossless; the others end the run.
    checkedOperationsOf<float>(formatOf(path), path);
}

void readImageSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                   int& bitsPerSample)
{
    const ImageFormat& format = formatOf(path);
    checkRegularFile(path);
    if (!format.readSize(path, width, height, samplesPerPixel, bitsPerSample)) {
        // Only the JPEG probe reports false, holding the library's message
        // and "JPEG error occured"; the run ends here with those two lines
        // and no further one.
        fatalError("%s", "");
    }
}

void checkWritableExtension(const std::string& path) { formatOf(path); }

bool formatIsTiff(const std::string& path, std::string* formatName)
{
    return namedFormatOf(path, formatName).readSize == TIFFReadSize;
}

bool formatHoldsFloat(const std::string& path, std::string* formatName)
{
    return namedFormatOf(path, formatName).floats.writeGray != nullptr;
}

bool formatHoldsSixteenBits(const std::string& path, std::string* formatName)
{
    return namedFormatOf(path, formatName).words.writeGray != nullptr;
}

bool imageSizeSupported(int width, int height)
{
    const std::int64_t colorBytes = std::int64_t(width) * height * 3;
    return width > 0 && height > 0 && colorBytes <= std::numeric_limits<std::int32_t>::max();
}

void checkImageSize(int width, int height, const std::string& path)
{
    if (!imageSizeSupported(width, height))
        fatalError("[ERROR] Unsupported image size: %d x %d (%s)\n", width, height, path.c_str());
}

namespace {

constexpr std::uint64_t alwaysPlausibleBytes = std::uint64_t(64) << 20;
constexpr std::uint64_t largestCompressionRatio = 4096;

std::uint64_t decodedBytesOf(int width, int height, int samples)
{
    return std::uint64_t(width > 0 ? width : 0) * std::uint64_t(height > 0 ? height : 0) *
           std::uint64_t(samples > 1 ? samples : 1);
}

std::uint64_t fileBytesOf(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? std::uint64_t(status.st_size) : 0;
}

}  // namespace

bool claimedSizeFitsFile(int width, int height, int samples, const std::string& path)
{
    const std::uint64_t decodedBytes = decodedBytesOf(width, height, samples);
    return decodedBytes <= alwaysPlausibleBytes || decodedBytes / largestCompressionRatio <= fileBytesOf(path);
}

void checkClaimedSizeFitsFile(int width, int height, int samples, const std::string& path)
{
    if (!claimedSizeFitsFile(width, height, samples, path)) {
        const std::uint64_t fileBytes = fileBytesOf(path);
        fatalError("[ERROR] Image size does not match the file: %d x %d x %d in %llu bytes (%s)\n", width, height,
                   samples, static_cast<unsigned long long>(fileBytes), path.c_str());
    }
}

void keepTileBuffersInHeap()
{
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}
