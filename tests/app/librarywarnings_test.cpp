// A volume whose tiles carry private TIFF tags, as ImageJ writes them: the
// library's warning about each unknown tag is printed once per run, a
// closing line counts the repeats, and the output is that of the same
// pixels without the tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <tiffio.h>

#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// ImageJ's two private tags: the byte counts of its metadata and the
// metadata itself. The tool's libtiff knows neither.
constexpr ttag_t metadataCountsTag = 50838;
constexpr ttag_t metadataTag = 50839;

const TIFFFieldInfo imageJFields[] = {
    {metadataCountsTag, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_LONG, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("IJMetadataByteCounts")},
    {metadataTag, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, FIELD_CUSTOM, 1, 1, const_cast<char*>("IJMetadata")},
};

// A gray 8-bit tile, LZW-compressed, with or without the two private tags.
void writeTile(const std::string& path, int width, int height, int seed, bool privateTags)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr) << path;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(height));
    if (privateTags) {
        ASSERT_EQ(TIFFMergeFieldInfo(tiff, imageJFields, 2), 0);
        const std::uint32_t counts[2] = {12, 20};
        const std::vector<std::uint8_t> metadata(32, 'm');
        TIFFSetField(tiff, metadataCountsTag, 2, counts);
        TIFFSetField(tiff, metadataTag, int(metadata.size()), metadata.data());
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            row[std::size_t(x)] = static_cast<std::uint8_t>((x * 29 + y * 13 + seed * 7) % 251);
        ASSERT_GE(TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0), 0);
    }
    TIFFClose(tiff);
}

constexpr int columns = 3, rows = 2, slices = 4;

// The volume's tiles (the last column and row smaller) and its description;
// every tile is read once to size it and once by the in-slice pass (one band).
void makeVolume(const TempDir& directory, bool privateTags)
{
    std::string text = "width: 3\nheight: 2\ndepth: 4\n";
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                const std::string name = "t_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                         std::to_string(x) + ".tif";
                writeTile(directory.file(name), x == columns - 1 ? 7 : 10, y == rows - 1 ? 5 : 9,
                          (z * rows + y) * columns + x, privateTags);
                text += name + "\n";
            }
    writeFileText(directory.file("in.txt"), text);
}

std::map<std::string, std::string> outputTiles(const TempDir& directory)
{
    std::map<std::string, std::string> tiles;
    for (const auto& entry : fs::directory_iterator(directory.path()))
        if (entry.path().filename().string().rfind("out_", 0) == 0)
            tiles[entry.path().filename().string()] = readFileText(entry.path().string());
    return tiles;
}

TEST(LibraryWarnings, EachUnknownTagOnceAndTheRepeatsCounted)
{
    TempDir plain, tagged;
    makeVolume(plain, false);
    makeVolume(tagged, true);
    const std::string unknownTag = "TIFFReadDirectory: Warning, Unknown field with tag ";
    const std::string expectedWarnings =
        unknownTag + "50838 (0xc696) encountered.\n" + unknownTag + "50839 (0xc697) encountered.\n";
    const int tiles = columns * rows * slices;
    const int repeats = 2 * 2 * tiles - 2;  // two tags, two reads of every tile, two lines shown

    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::vector<std::string> arguments = {"--in", "in.txt", "--header", "out", "--xySigma", "1",
                                                    "--zSigma", "1", "--threads", threads};
        const CommandResult withoutTags = runTilesmoothBinary(arguments, plain.path());
        ASSERT_EQ(withoutTags.exitStatus, 0) << withoutTags.standardError;
        EXPECT_EQ(withoutTags.standardError, "");

        const CommandResult withTags = runTilesmoothBinary(arguments, tagged.path());
        ASSERT_EQ(withTags.exitStatus, 0) << withTags.standardError;
        EXPECT_EQ(withTags.standardError, expectedWarnings + "[WARNING] " + std::to_string(repeats) +
                                              " repeated library warnings not shown\n");
        EXPECT_EQ(withTags.standardOutput, withoutTags.standardOutput);

        const auto expected = outputTiles(plain);
        ASSERT_EQ(expected.size(), std::size_t(tiles));
        EXPECT_EQ(firstFileDifference(outputTiles(tagged), expected), "");
    }
}

}  // namespace
