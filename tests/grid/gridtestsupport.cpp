/*
 * Makes repeatable test tiles from a seed and builds anchored patterns that match a whole error
 * message.
 */
#include "gridtestsupport.h"

#include "imageio/imageio.h"
#include "support/testsupport.h"

std::vector<std::uint8_t> tilePixels(int w, int h, int channels, int seed)
{
    // Widened before multiplying, so the product is not computed in int.
    std::vector<std::uint8_t> pixels(size_t(w) * size_t(h) * size_t(channels));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = tileSample(seed, i);
    return pixels;
}

void writeGrayTile(const std::string& path, int w, int h, int seed)
{
    writeImageGray(path, tilePixels(w, h, 1, seed).data(), w, h);
}

void writeColorTile(const std::string& path, int w, int h, int seed)
{
    writeImageColor(path, tilePixels(w, h, 3, seed).data(), w, h);
}

std::string exactly(const std::string& text) { return "^" + regexLiteral(text) + "$"; }

// Each occurrence of the directory becomes "[^ ()]+", a run without blanks or parentheses; the
// text between is matched literally. A death test's child may have another temporary directory.
std::string exactly(const std::string& text, const std::string& temporaryDirectory)
{
    std::string pattern = "^";
    size_t start = 0;
    for (size_t found; (found = text.find(temporaryDirectory, start)) != std::string::npos;
         start = found + temporaryDirectory.size())
        pattern += regexLiteral(text.substr(start, found - start)) + "[^ ()]+";
    return pattern + regexLiteral(text.substr(start)) + "$";
}
