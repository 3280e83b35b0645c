// Reads arbitrary bytes as a grid description. The scratch directory holds a
// few valid tiles, so descriptions can name real files too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzzsupport.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    prepareFuzzing();
    static bool tilesMade = false;
    if (!tilesMade) {
        tilesMade = true;
        const std::vector<std::uint8_t> pixels(16 * 12 * 3, 100);
        writeImageGray("a.tif", pixels.data(), 16, 12);
        writeImageColor("b.png", pixels.data(), 16, 12);
        writeImageGray("c.jpg", pixels.data(), 7, 12);
        writeImageGray("d.tif", pixels.data(), 16, 5);
    }
    const std::string path = writeInputFile("volume.txt", data, size);
    try {
        ImageTileGrid3D volume;
        volume.read(path);
        volume.clear();
    } catch (const FatalErrorReached&) {
    }
    return 0;
}
