// The coding in memory that stands for a written and re-read tile: for
// every format and kind it gives exactly the pixels that the file's writer
// and reader give, inside a block wider than the tile.
#include <string>

#include "fixtures.h"
#include "imageio/imageio.h"

namespace {

struct RoundTripCase {
    const char* name;
    const char* extension;
    bool gray;
    int width, height;
    bool lossy;
    bool changes;  // the pixels read back differ from those written
};

void PrintTo(const RoundTripCase& c, std::ostream* stream) { *stream << c.name; }

class CodingInMemory : public ImageFileTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CodingInMemory, GivesThePixelsTheFileReadsBackAs)
{
    const RoundTripCase& c = GetParam();
    const int samples = c.gray ? 1 : 3;
    // Noise: no lossy coder keeps it as it is.
    const Bytes pixels = noisePixels(c.width * c.height * samples);
    const std::string path = directory.file(std::string("tile.") + c.extension);
    if (c.gray)
        writeImageGray(path, pixels.data(), c.width, c.height);
    else
        writeImageColor(path, pixels.data(), c.width, c.height);
    int width = 0, height = 0;
    const PixelBuffer readBack =
        c.gray ? readImageGray(path, width, height) : readImageColor(path, width, height);
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);

    // The tile in the top-left of a block 5 pixels wider, whose other bytes
    // must stay as they are.
    const std::size_t rowBytes = std::size_t(c.width) * samples, pitch = rowBytes + 5 * samples;
    Bytes block(pitch * c.height, 0xA5);
    for (int r = 0; r < c.height; ++r)
        std::copy_n(pixels.data() + r * rowBytes, rowBytes, block.data() + r * pitch);
    roundTripImage(path, c.gray, BlockTarget{block.data(), pitch, c.width, c.height});

    EXPECT_EQ(lossyFormat(path), c.lossy);
    bool changed = false;
    for (int r = 0; r < c.height; ++r)
        for (std::size_t i = 0; i < pitch; ++i) {
            const std::uint8_t value = block[r * pitch + i];
            if (i >= rowBytes) {
                ASSERT_EQ(value, 0xA5) << "row " << r << ", byte " << i << " beyond the tile";
                continue;
            }
            ASSERT_EQ(value, readBack[r * rowBytes + i]) << "row " << r << ", x " << i / samples << ", sample "
                                                         << i % samples;
            changed = changed || value != pixels[r * rowBytes + i];
        }
    EXPECT_EQ(changed, c.changes);
    EXPECT_TRUE(fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Formats, CodingInMemory,
                         ::testing::Values(RoundTripCase{"JpegGray", "jpg", true, 37, 21, true, true},
                                           RoundTripCase{"JpegColour", "jpeg", false, 19, 30, true, true},
                                           RoundTripCase{"JpegColourCapitals", "JPG", false, 64, 16, true, true},
                                           RoundTripCase{"JpegOnePixel", "jpg", false, 1, 1, true, true},
                                           RoundTripCase{"TiffGray", "tif", true, 13, 7, false, false},
                                           RoundTripCase{"TiffColour", "tiff", false, 13, 7, false, false},
                                           RoundTripCase{"PngGray", "png", true, 9, 11, false, false},
                                           RoundTripCase{"PngColour", "png", false, 9, 11, false, false}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
