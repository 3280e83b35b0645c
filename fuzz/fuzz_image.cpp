// Probes and reads arbitrary bytes as a tile of the format named by
// TILESMOOTH_FUZZ_EXTENSION at build time, gray and colour, with the samples
// of the depth the probe gives, as a run reads it.
#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "imageio/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    prepareFuzzing();
    const std::string path = writeInputFile("tile." TILESMOOTH_FUZZ_EXTENSION, data, size);
    try {
        int width = 0, height = 0, samples = 0, bits = 0;
        readImageSize(path, width, height, samples, bits);
        if (sampleBitsOf(bits) == 16) {
            SampleBuffer<std::uint16_t> gray = readImageSamples<std::uint16_t>(path, true, width, height);
            SampleBuffer<std::uint16_t> color = readImageSamples<std::uint16_t>(path, false, width, height);
        } else {
            PixelBuffer gray = readImageGray(path, width, height);
            PixelBuffer color = readImageColor(path, width, height);
        }
    } catch (const FatalErrorReached&) {
    }
    return 0;
}
