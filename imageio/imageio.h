// Reading, writing and sizing one tile file, in the format chosen by the
// extension of its name alone: "jpg"/"jpeg", "tif"/"tiff", "png", in any
// letter case. Samples are 8-bit, or 16-bit for TIFF and PNG tiles of 16 bits
// per sample, or 32-bit floats for TIFF tiles of IEEE floating-point
// samples. Every failure ends the process through fatalError.
// What the image libraries report meanwhile is held for the calling thread
// and printed whole: just before that thread's fatal line when the operation
// fails, at the end of the operation when it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A tile's pixels: row-major, top row first, no gap between rows, 1 sample
// per pixel (gray) or 3 interleaved samples (red, green, blue), each an
// std::uint8_t or (16-bit tiles) an std::uint16_t in the machine's byte
// order. Every reader returns its result in this one form; the caller owns
// it.
template <typename Sample>
using SampleBuffer = std::unique_ptr<Sample[]>;
using PixelBuffer = SampleBuffer<std::uint8_t>;

// The text after the last run of '.' characters, split as strtok(".") does
// over the whole path: "a.b.PNG" gives "PNG", "tile" gives "tile",
// "data.old/tile" gives "old/tile"; nothing for "" or a path of dots only.
std::optional<std::string> getFileExtension(const std::string& path);

// The pixels of the tile as gray (width x height samples) or color
// (width x height x 3 samples), converting where the file holds the other
// kind: 8-bit samples of a tile of 8 bits per sample or fewer (a 16-bit PNG
// tile is cut to its high bytes), 16-bit ones of a TIFF or PNG tile of 16
// bits per sample (any other tile is refused).
PixelBuffer readImageGray(const std::string& path, int& width, int& height);
PixelBuffer readImageColor(const std::string& path, int& width, int& height);
template <typename Sample>
SampleBuffer<Sample> readImageSamples(const std::string& path, bool gray, int& width, int& height);

// Where readImageIntoBlock puts a tile: row r of the tile at rows + r *
// pitch (in samples), width x height pixels of 1 (gray) or 3 (colour)
// samples.
template <typename Sample>
struct SampleBlockTarget {
    Sample* rows;
    std::size_t pitch;
    int width, height;
};
using BlockTarget = SampleBlockTarget<std::uint8_t>;

// The tile's pixels as gray or colour, as readImageSamples gives them,
// decoded into the block when the tile is exactly the block target's size.
// When it is not, false is returned with the tile's size and no pixel of the
// block is written. TIFF tiles are decoded in place; the others through
// their reader.
bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint8_t>& block, int& width,
                        int& height);
bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint16_t>& block,
                        int& width, int& height);
bool readImageIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<float>& block, int& width,
                        int& height);

// Whether a tile of this name's format may read back other pixels than
// were written to it: true for JPEG, false for the lossless TIFF and PNG.
bool lossyFormat(const std::string& path);

// Turns the block's pixels (gray or colour, as for readImageIntoBlock) into
// those that a tile of this name's format reads back as after they were
// written to it with writeImageGray/writeImageColor and read with the reader
// of the same kind: a lossy format codes them in memory as its writer and
// reader do; the lossless ones leave them as they are. No file is touched.
// Every format that holds 16-bit samples is lossless.
void roundTripImage(const std::string& path, bool gray, const SampleBlockTarget<std::uint8_t>& block);
void roundTripImage(const std::string& path, bool gray, const SampleBlockTarget<std::uint16_t>& block);
void roundTripImage(const std::string& path, bool gray, const SampleBlockTarget<float>& block);

// Makes tile-sized allocations come from the heap and freed memory stay
// there for reuse. Tile-sized blocks and decode buffers come and go by the
// thousand; mapped one by one, each would be faulted in and zeroed by the
// kernel and unmapped again, and unmapping stalls every thread of the
// process. Called once at the start of a program, before any thread starts.
void keepTileBuffersInHeap();

// Creates or replaces the tile file. The caller's pixels are only read. The
// file is written under a temporary name beside it ("<path>.partial") and
// renamed into place once complete, so the tile's name never holds a partial
// file; a failed write removes the temporary, and an early end of the run
// removes those in flight (base/temporaries.h). A name that is a link is
// replaced, not written through. 16-bit samples are written as TIFF or PNG
// of 16 bits per sample; a format that holds 8 bits only (JPEG) ends the run.
void writeImageGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
void writeImageColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void writeImageGray(const std::string& path, const std::uint16_t* pixels, int width, int height);
void writeImageColor(const std::string& path, const std::uint16_t* pixels, int width, int height);
// 32-bit float samples are written as TIFF of IEEE floating-point samples;
// the other formats end the run.
void writeImageGray(const std::string& path, const float* pixels, int width, int height);
void writeImageColor(const std::string& path, const float* pixels, int width, int height);

// The size probe of the tile's format: width and height in pixels as the
// readers give them, samples per pixel (1 for a tile that shows gray, as a
// palette of gray entries does) and bits per sample as stored. Reads the
// header only. A header the probe cannot read ends the run with status 1; a
// JPEG one after the library's message and "[ERROR] JPEG error occured
// (<path>)", with no further line.
void readImageSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                   int& bitsPerSample);

// The samples a tile of `bitsPerSample` bits (as its probe reports them) is
// read with: 32-bit floats for 32 (the probes let 32 bits through for float
// samples alone), 16 bits for more than 8 (the readers refuse any depth but
// 16 there), else 8 (tiles of 1, 2 or 4 bits are widened to 8).
inline int sampleBitsOf(int bitsPerSample) { return bitsPerSample == 32 ? 32 : bitsPerSample > 8 ? 16 : 8; }

// Ends the run with the unrecognised-extension message unless the path's
// extension names a format a writer knows.
void checkWritableExtension(const std::string& path);

// How TIFF tiles are written: LZW with one row per strip and no predictor
// (the default); ZSTD or Deflate at their fastest level (1) in strips of 64
// rows with the horizontal predictor; or uncompressed in strips of 64 rows.
// The samples read back are the same whatever the choice.
enum class TiffCompression { lzw, zstd, deflate, none };
// "lzw", "zstd", "deflate", "none".
const char* tiffCompressionName(TiffCompression compression);
// The choice of that name; false for any other word.
bool tiffCompressionNamed(const std::string& name, TiffCompression& compression);
// The compression of every TIFF tile this process writes from now on. Set
// once, before any tile is written and before any worker starts.
void setTiffCompression(TiffCompression compression);

// Whether the format of the path's extension is TIFF; its name ("PNG",
// ...) goes to `formatName` when given. An extension that names no format
// ends the run with the unrecognised-extension message.
bool formatIsTiff(const std::string& path, std::string* formatName = nullptr);

// Whether the format of the path's extension (which must name one) holds
// 32-bit float samples: TIFF does, PNG and JPEG do not.
bool formatHoldsFloat(const std::string& path, std::string* formatName = nullptr);

// Whether the format of the path's extension (which must name one) holds
// 16-bit samples: TIFF and PNG do, JPEG does not. Its name ("JPEG", ...)
// goes to `formatName` when given.
bool formatHoldsSixteenBits(const std::string& path, std::string* formatName = nullptr);
