// Hostile input ends cleanly: one error line, status 1, no crash and no
// allocation of what a header claims before it is refused; every input file
// stays as it was.
#include <ostream>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/report.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"
#include "reliability_support.h"
#include "smooth/passes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void writeBytes(const std::string& path, const Bytes& bytes) { writeFileText(path, std::string(bytes.begin(), bytes.end())); }

// In a build without sanitizers the tool runs with little address space, so
// that a huge allocation before a refusal would show as a different failure.
ProcessLimits smallAddressSpace()
{
    ProcessLimits limits;
    if (!sanitizedBuild())
        limits.addressSpaceBytes = 512ll << 20;
    return limits;
}

Bytes noise(size_t count, std::uint32_t seed)
{
    Bytes bytes(count);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// ---- grid descriptions ----

struct DescriptionCase {
    const char* name;
    std::string text;
    std::string message;
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class HostileDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(HostileDescription, EndsWithItsMessageAndNothingElse)
{
    TempDir directory;
    writeGrayVolume(directory.path(), "real.txt", 1, 1, 1, 4, 4);
    writeFileText(directory.file("hostile.txt"), GetParam().text);
    const auto before = snapshotFiles(directory.path());
    const CommandResult result = runToolWithLimits({"--in", "hostile.txt", "--out", "out.txt", "--xySigma", "1"},
                                                   directory.path(), smallAddressSpace());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, GetParam().message);
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileDescription,
    ::testing::Values(
        DescriptionCase{"WidthTimesHeightOverflows", "width: 65536\nheight: 65536\ndepth: 1\nin_z0_y0_x0.tif\n",
                        "[ERROR] ImageTileGrid3D: Too many tiles: 65536 x 65536 x 1\n"},
        DescriptionCase{"TimesDepthOverflows", "width: 2000\nheight: 2000\ndepth: 1000\nin_z0_y0_x0.tif\n",
                        "[ERROR] ImageTileGrid3D: Too many tiles: 2000 x 2000 x 1000\n"},
        // Clamped to the largest count, then refused at the end of the file.
        DescriptionCase{"CountsBeyond32Bits", "width: 99999999999\nheight: 1\ndepth: 1\nin_z0_y0_x0.tif\n",
                        "[ERROR] The grid description hostile.txt ends before the name of tile 1 of slice 0\n"},
        DescriptionCase{"ClampedCountsOverflow", "width: 99999999999\nheight: 2\ndepth: 1\nin_z0_y0_x0.tif\n",
                        "[ERROR] ImageTileGrid3D: Too many tiles: 2147483647 x 2 x 1\n"},
        DescriptionCase{"NegativeCount", "width: -4\nheight: 1\ndepth: 1\nin_z0_y0_x0.tif\n",
                        "[ERROR] The grid description hostile.txt does not give its tile columns, tile rows "
                        "and slices as numbers above 0: width -4, height 1, depth 1\n"},
        // A billion tiles promised, three given: refused at the end of the
        // file, with memory for three names only.
        DescriptionCase{"MillionsPromisedEndsEarly",
                        "width: 1000\nheight: 1000\ndepth: 1000\nin_z0_y0_x0.tif\nin_z0_y0_x0.tif\nin_z0_y0_x0.tif\n",
                        "[ERROR] The grid description hostile.txt ends before the name of tile 3 of slice 0\n"},
        DescriptionCase{"ManySlicesPromisedEndsEarly",
                        "width: 1\nheight: 1\ndepth: 100000000\nin_z0_y0_x0.tif\nin_z0_y0_x0.tif\n",
                        "[ERROR] The grid description hostile.txt ends before the name of tile 0 of slice 2\n"},
        DescriptionCase{"BinaryGarbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                        "[ERROR] The grid description hostile.txt does not give its tile columns, tile rows "
                        "and slices as numbers above 0: width 0, height 0, depth 0\n"},
        DescriptionCase{"TwoLines", "width: 1\nheight: 1\n",
                        "[ERROR] The grid description hostile.txt ends before its three header lines (width:, "
                        "height:, depth:)\n"}),
    [](const ::testing::TestParamInfo<DescriptionCase>& param) { return std::string(param.param.name); });

// ---- headers that claim enormous images in tiny files ----

void put16(Bytes& file, std::uint32_t v)
{
    file.push_back(static_cast<std::uint8_t>(v & 0xFF));
    file.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put32(Bytes& file, std::uint32_t v)
{
    put16(file, v & 0xFFFF);
    put16(file, v >> 16);
}

// A little-endian TIFF of one strip whose tags claim width x height gray
// pixels while the file holds 16 bytes of data.
Bytes tiffClaiming(std::uint32_t width, std::uint32_t height)
{
    Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const int entries = 8;
    const std::uint32_t dataOffset = 8 + 2 + 12 * entries + 4;
    put16(file, entries);
    auto entry = [&](int tag, int type, std::uint32_t value) {
        put16(file, tag);
        put16(file, type);
        put32(file, 1);
        put32(file, value);
    };
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, dataOffset);
    entry(278, 4, height);
    entry(279, 4, width * height);
    put32(file, 0);
    for (int i = 0; i < 16; ++i)
        file.push_back(static_cast<std::uint8_t>(i));
    return file;
}

std::uint32_t crc32Of(const std::uint8_t* data, size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void putBigEndian(Bytes& bytes, size_t at, std::uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
}

// A real 1 x 1 PNG whose header chunk is rewritten (its CRC kept valid).
Bytes pngClaiming(const std::string& scratch, std::uint32_t width, std::uint32_t height)
{
    const Bytes pixel = {1, 2, 3};
    writeImageColor(scratch, pixel.data(), 1, 1);
    Bytes bytes = readFileBytes(scratch);
    // Signature 8, chunk length 4, "IHDR" 4, then width and height.
    putBigEndian(bytes, 16, width, 4);
    putBigEndian(bytes, 20, height, 4);
    putBigEndian(bytes, 29, crc32Of(&bytes[12], 17), 4);
    return bytes;
}

// A real 1 x 1 JPEG whose frame header is rewritten.
Bytes jpegClaiming(const std::string& scratch, std::uint32_t width, std::uint32_t height)
{
    const Bytes pixel = {128};
    writeImageGray(scratch, pixel.data(), 1, 1);
    Bytes bytes = readFileBytes(scratch);
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            putBigEndian(bytes, i + 5, height, 2);
            putBigEndian(bytes, i + 7, width, 2);
            break;
        }
    }
    return bytes;
}

struct HugeHeaderCase {
    const char* name;
    const char* extension;
    std::uint32_t width;
    std::uint32_t height;
    std::string message;  // the end of the one error line
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const HugeHeaderCase& c, std::ostream* os) { *os << c.name; }

class HugeHeader : public ::testing::TestWithParam<HugeHeaderCase> {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const HugeHeaderCase& c = GetParam();
        tile = "huge." + std::string(c.extension);
        const std::string scratch = directory.file(std::string("scratch.") + c.extension);
        const std::string extension = c.extension;
        Bytes bytes = extension == "tif" ? tiffClaiming(c.width, c.height)
                      : extension == "png" ? pngClaiming(scratch, c.width, c.height)
                                           : jpegClaiming(scratch, c.width, c.height);
        std::remove(scratch.c_str());
        writeBytes(directory.file(tile), bytes);
        ending = " (" + tile + ")\n";
    }

    TempDir directory;
    std::string tile;
    std::string ending;
};

TEST_P(HugeHeader, WholeToolRefusesWhileLoading)
{
    writeFileText(directory.file("in.txt"), "width: 1\nheight: 1\ndepth: 1\n" + tile + "\n");
    const auto before = snapshotFiles(directory.path());
    const CommandResult result = runToolWithLimits({"--in", "in.txt", "--xySigma", "1", "--zSigma", "1"},
                                                   directory.path(), smallAddressSpace());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(checkOneErrorLine(result.standardError), "");
    const std::string& err = result.standardError;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_TRUE(err.size() >= ending.size() && err.compare(err.size() - ending.size(), ending.size(), ending) == 0)
        << err;
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory.path()), before), "");
}

TEST_P(HugeHeader, ReadersRefuseBeforeAllocating)
{
    // Through the readers the message must come before any allocation of the
    // claimed size: the refusal is the size rule, not a failed allocation.
    ASSERT_EQ(chdir(directory.path().c_str()), 0);
    for (const bool gray : {true, false}) {
        int width = 0, height = 0;
        EXPECT_EXIT(gray ? readImageGray(tile, width, height) : readImageColor(tile, width, height),
                    ::testing::ExitedWithCode(1),
                    regexLiteral(GetParam().message) + "[^\n]*" + regexLiteral(ending) + "$");
    }
    ASSERT_EQ(chdir("/"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugeHeader,
    ::testing::Values(
        HugeHeaderCase{"TiffTags", "tif", 30000, 20000, "[ERROR] Image size does not match the file: 30000 x 20000 x "},
        HugeHeaderCase{"TiffBeyond32Bits", "tif", 100000, 30000, "[ERROR] Unsupported image size: 100000 x 30000"},
        HugeHeaderCase{"PngHeader", "png", 30000, 20000, "[ERROR] Image size does not match the file: 30000 x 20000 x "},
        HugeHeaderCase{"PngBeyond32Bits", "png", 900000, 900000, "[ERROR] Unsupported image size: 900000 x 900000"},
        HugeHeaderCase{"JpegFrame", "jpg", 30000, 20000, "[ERROR] Image size does not match the file: 30000 x 20000 x "},
        HugeHeaderCase{"JpegBeyond32Bits", "jpg", 60000, 60000, "[ERROR] Unsupported image size: 60000 x 60000"}),
    [](const ::testing::TestParamInfo<HugeHeaderCase>& param) { return std::string(param.param.name); });

// ---- damaged tiles: cut short or with one bit flipped, at random offsets ----

TEST(DamagedTiles, EveryCutAndFlipEndsCleanlyOrReadsWhole)
{
    for (const char* extension : {"tif", "jpg", "png"}) {
        TempDir directory;
        const std::string tile = std::string("tile.") + extension;
        const Bytes pixels = noise(24 * 16 * 3, 7);
        writeImageColor(directory.file(tile), pixels.data(), 24, 16);
        const Bytes original = readFileBytes(directory.file(tile));
        writeFileText(directory.file("in.txt"), "width: 1\nheight: 1\ndepth: 1\n" + tile + "\n");
        std::uint32_t state = 2024;
        for (int variant = 0; variant < 24; ++variant) {
            state = state * 1664525u + 1013904223u;
            const size_t offset = (state >> 8) % original.size();
            Bytes damaged = original;
            if (variant % 2 == 0)
                damaged.resize(offset);
            else
                damaged[offset] ^= static_cast<std::uint8_t>(1u << ((state >> 4) % 8));
            SCOPED_TRACE(std::string(extension) + (variant % 2 == 0 ? " cut at " : " bit flipped at ") +
                         std::to_string(offset));
            writeBytes(directory.file(tile), damaged);
            std::remove(directory.file("out.txt").c_str());
            const CommandResult result = runToolWithLimits(
                {"--in", "in.txt", "--out", "out.txt", "--xySigma", "1", "--zSigma", "1", "--header", "o"},
                directory.path(), smallAddressSpace());
            // A flipped bit in the pixel data may still decode: then the run
            // succeeds with a whole output tile. Anything else ends cleanly.
            ASSERT_TRUE(result.exitStatus == 0 || result.exitStatus == 1) << result.standardError;
            if (result.exitStatus == 1) {
                EXPECT_EQ(checkOneErrorLine(result.standardError), "");
                EXPECT_FALSE(fileExists(directory.file("out.txt")));
            } else {
                int w = 0, h = 0, samples = 0, bits = 0;
                readImageSize(directory.file(std::string("o_z0_y0_x0.tiff")), w, h, samples, bits);
                EXPECT_EQ(w, 24);
                EXPECT_EQ(h, 16);
                EXPECT_TRUE(fileExists(directory.file("out.txt")));
            }
            EXPECT_EQ(readFileBytes(directory.file(tile)), damaged);
        }
    }
}

// ---- things that are not tile files ----

TEST(NotATile, DirectoryOrFifoIsRefusedWithoutOpeningIt)
{
    for (const bool fifo : {false, true}) {
        TempDir directory;
        writeGrayVolume(directory.path(), "real.txt", 1, 1, 1, 4, 4);
        const std::string name = fifo ? "pipe.png" : "folder.tif";
        ASSERT_EQ(fifo ? mkfifo(directory.file(name).c_str(), 0644) : mkdir(directory.file(name).c_str(), 0755), 0);
        writeFileText(directory.file("in.txt"), "width: 2\nheight: 1\ndepth: 1\nin_z0_y0_x0.tif\n" + name + "\n");
        // Opening a FIFO would wait for a writer for ever.
        ToolProcess tool({"--in", "in.txt", "--xySigma", "1"}, directory.path());
        ASSERT_TRUE(tool.waitAtMost(60)) << "the tool hung on " << name;
        EXPECT_EQ(tool.wait(), 1);
        EXPECT_EQ(tool.standardError(), "[ERROR] Not a regular file: " + name + "\n");
    }
}

// ---- a tile that changes size between the load and a pass ----

class ChangedTile : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        settings.xySigma = 1;
        settings.zSigma = 1;
        ASSERT_EQ(chdir(directory.path().c_str()), 0);
        writeGrayVolume(".", "in.txt", 2, 2, 2, 8, 6);
    }
    void TearDown() override { ASSERT_EQ(chdir("/"), 0); }
    // Rewrites one tile of slice 1 at the parameter's size.
    void rewriteTile()
    {
        const auto [w, h] = GetParam();
        const Bytes pixels(size_t(w) * h, 9);
        writeImageGray("in_z1_y0_x1.tif", pixels.data(), w, h);
    }
    TempDir directory;
    PassSettings settings;
};

TEST_P(ChangedTile, InSlicePassRefusesIt)
{
    ImageTileGrid3D volume;
    volume.read("in.txt");
    rewriteTile();
    EXPECT_EXIT(smoothXYGray(volume, settings), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] ImageTileGrid2D: tile changed size since it was sized: [^\n]*in_z1_y0_x1.tif\\)\n$");
}

TEST_P(ChangedTile, CrossSlicePassRefusesIt)
{
    ImageTileGrid3D volume;
    volume.read("in.txt");
    rewriteTile();
    EXPECT_EXIT(smoothZGray(volume, settings), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] ImageTileGrid2D: tile changed size since it was sized: [^\n]*in_z1_y0_x1.tif\\)\n$");
}

TEST_P(ChangedTile, OnePassRefusesIt)
{
    ImageTileGrid3D volume;
    volume.read("in.txt");
    rewriteTile();
    EXPECT_EXIT(smoothStreamGray(volume, settings), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] ImageTileGrid2D: tile changed size since it was sized: [^\n]*in_z1_y0_x1.tif\\)\n$");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChangedTile,
                         ::testing::Values(std::make_pair(9, 6), std::make_pair(8, 7), std::make_pair(7, 6),
                                           std::make_pair(8, 5), std::make_pair(200, 200)));

// ---- fatal paths release what they hold ----

struct HookThrew : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// With a hook that unwinds (as the fuzz targets install), every refusal of a
// reader or probe must release its files, library structures and buffers;
// in the sanitizer build LeakSanitizer fails this test otherwise. These were
// the fuzzers' first findings, one per format.
TEST(FatalPaths, RefusedTilesLeaveNothingAllocated)
{
    TempDir directory;
    const Bytes pixels = noise(32 * 32 * 3, 3);
    std::vector<std::string> tiles;
    for (const char* extension : {"tif", "jpg", "png"}) {
        const std::string whole = directory.file(std::string("whole.") + extension);
        writeImageColor(whole, pixels.data(), 32, 32);
        Bytes bytes = readFileBytes(whole);
        const std::string cut = directory.file(std::string("cut.") + extension);
        writeBytes(cut, Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
        const std::string text = directory.file(std::string("text.") + extension);
        writeFileText(text, "not an image at all, only words");
        tiles.insert(tiles.end(), {cut, text});
    }
    writeBytes(directory.file("huge.tif"), tiffClaiming(30000, 20000));
    writeBytes(directory.file("huge.png"), pngClaiming(directory.file("scratch.png"), 30000, 20000));
    writeBytes(directory.file("huge.jpg"), jpegClaiming(directory.file("scratch.jpg"), 30000, 20000));
    tiles.insert(tiles.end(), {directory.file("huge.tif"), directory.file("huge.png"), directory.file("huge.jpg")});

    setFatalErrorHook([](const std::string& message) { throw HookThrew(message); });
    int refusals = 0;
    ::testing::internal::CaptureStderr();
    for (const std::string& tile : tiles) {
        for (int operation = 0; operation < 3; ++operation) {
            try {
                int w = 0, h = 0, samples = 0, bits = 0;
                if (operation == 0)
                    readImageSize(tile, w, h, samples, bits);
                else if (operation == 1)
                    readImageGray(tile, w, h);
                else
                    readImageColor(tile, w, h);
            } catch (const HookThrew&) {
                ++refusals;
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
    setFatalErrorHook(nullptr);
    // Every damaged file is refused by the readers; the probe reads only
    // the header, which the cut files still hold whole.
    EXPECT_GE(refusals, int(tiles.size()) * 2);
}

}  // namespace
