// The per-format tile operations behind the extension table.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/imageio.h"

PixelBuffer TIFFReadColor(const std::string& path, int& width, int& height);
PixelBuffer TIFFReadGray(const std::string& path, int& width, int& height);
void TIFFWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void TIFFWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
bool TIFFReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample);

PixelBuffer JPEGReadColor(const std::string& path, int& width, int& height);
PixelBuffer JPEGReadGray(const std::string& path, int& width, int& height);
void JPEGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void JPEGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
// False after a library error (its message and "JPEG error occured" printed).
bool JPEGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                  int& bitsPerSample);

// The PNG readers give no buffer when a library structure cannot be created
// or the image has no pixels; readImageGray/readImageColor report that.
PixelBuffer PNGReadColor(const std::string& path, int& width, int& height);
PixelBuffer PNGReadGray(const std::string& path, int& width, int& height);
void PNGWriteColor(const std::string& path, const std::uint8_t* pixels, int width, int height);
void PNGWriteGray(const std::string& path, const std::uint8_t* pixels, int width, int height);
bool PNGReadSize(const std::string& path, int& width, int& height, int& samplesPerPixel,
                 int& bitsPerSample);

// Refuses a tile size whose width x height x 3 does not fit in a 32-bit
// signed integer, or whose width or height is not positive, with
// "[ERROR] Unsupported image size: %d x %d (%s)\n". Called before any
// pixel allocation.
void checkImageSize(int width, int height, const std::string& path);
