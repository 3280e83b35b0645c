// The per-format tile operations behind the extension table.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/imageio.h"

PixelBuffer TIFFReadColor(const std::string& path, int& width, int& height);
PixelBuffer TIFFReadGray(const std::string& path, int& width, int& height);
// 16-bit samples of a file of 16 bits per sample, of either byte order.
SampleBuffer<std::uint16_t> TIFFReadColor16(const std::string& path, int& width, int& height);
SampleBuffer<std::uint16_t> TIFFReadGray16(const std::string& path, int& width, int& height);
// 32-bit float samples of a file of IEEE floating-point samples, gray or RGB.
SampleBuffer<float> TIFFReadColorFloat(const std::string& path, int& width, int& height);
SampleBuffer<float> TIFFReadGrayFloat(const std::string& path, int& width, int& height);
// The tile's rows straight into the block (see readImageIntoBlock).
bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint8_t>& block, int& width,
                       int& height);
bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<std::uint16_t>& block,
                       int& width, int& height);
bool TIFFReadIntoBlock(const std::string& path, bool gray, const SampleBlockTarget<float>& block, int& width,
                       int& height);
// 16-bit samples are written with BitsPerSample 16, otherwise the same way.
void TIFFWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void TIFFWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
void TIFFWriteColor(const std::string& path, const std::uint16_t* pixels, int width, int height);
void TIFFWriteGray(const std::string& path, const std::uint16_t* pixels, int width, int height);
// Float samples are written with SampleFormat IEEE floating point and 32 bits.
void TIFFWriteColor(const std::string& path, const float* pixels, int width, int height);
void TIFFWriteGray(const std::string& path, const float* pixels, int width, int height);
// The displayed size, and the samples per pixel as stored, except that a
// palette file counts 1 when every entry of its map is gray and 3 otherwise.
// Refuses photometric interpretations that the readers do not decode, and
// warns once per run of a file with more than one image.
bool TIFFReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample);

PixelBuffer JPEGReadColor(const std::string& path, int& width, int& height);
PixelBuffer JPEGReadGray(const std::string& path, int& width, int& height);
void JPEGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void JPEGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
// False after a library error or a warning about damaged data; its message
// and "[ERROR] JPEG error occured (<path>)" are then held for this thread
// (report.h), for the caller's fatalError.
bool JPEGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample);
// The block's pixels coded as JPEGWriteGray/JPEGWriteColor code a tile and
// decoded as JPEGReadGray/JPEGReadColor read it back, all in memory.
void JPEGRoundTrip(bool gray, const BlockTarget& block);

// The PNG readers give no buffer when a library structure cannot be created
// or the image has no pixels; readImageGray/readImageColor report that.
PixelBuffer PNGReadColor(const std::string& path, int& width, int& height);
PixelBuffer PNGReadGray(const std::string& path, int& width, int& height);
// 16-bit samples of a file of 16 bits per sample, whole, without the
// strip to 8 bits.
SampleBuffer<std::uint16_t> PNGReadColor16(const std::string& path, int& width, int& height);
SampleBuffer<std::uint16_t> PNGReadGray16(const std::string& path, int& width, int& height);
// 16-bit samples are written as 16-bit RGB, otherwise the same way.
void PNGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void PNGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
void PNGWriteColor(const std::string& path, const std::uint16_t* pixels, int width, int height);
void PNGWriteGray(const std::string& path, const std::uint16_t* pixels, int width, int height);
// The channels as stored, except that a palette file counts 1 when every
// entry of its palette is gray and 3 otherwise.
bool PNGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                 int& bitsPerSample);

// Refuses a tile size whose width x height x 3 does not fit in a 32-bit
// signed integer, or whose width or height is not positive, with
// "[ERROR] Unsupported image size: %d x %d (%s)\n". Called before any
// pixel allocation.
void checkImageSize(int width, int height, const std::string& path);
// The test of checkImageSize, for callers that must release before the end.
bool imageSizeSupported(int width, int height);

// Refuses a claimed image that no file of this size can hold, before
// anything of its size is allocated: the decoded bytes (width x height x
// samples) may exceed 64 MiB only when the file is at least 1/4096 of them.
// No codec in use packs 8-bit samples much beyond 1400:1 (LZW of a constant
// image about 1365:1, deflate about 1030:1, baseline JPEG well below that),
// so a real tile is never refused, while a header of a few bytes claiming
// gigapixels is. Message: "[ERROR] Image size does not match the file: ...".
void checkClaimedSizeFitsFile(int width, int height, int samples, const std::string& path);
bool claimedSizeFitsFile(int width, int height, int samples, const std::string& path);
