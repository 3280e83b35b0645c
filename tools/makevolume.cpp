// Makes a synthetic specimen volume for trying and benchmarking tilesmooth:
// blobs and fibres in a noisy elliptical specimen on a black background,
// cut into tiles (the last column and row smaller when the slice size is not
// a multiple of the tile size), with the grid description that lists them.
// With --bits 16 the tiles hold 16-bit samples of 12-bit content (0..4095,
// as a 12-bit camera gives them): the same specimen sixteen times brighter,
// its noise in the low bits too.
//
//   tilesmooth_makevolume --dir DIR [--width W] [--height H] [--slices D]
//                         [--tile T] [--format tif|png|jpg] [--color] [--bits 8|16]
//
// Tile names in DIR/volume.txt are relative to DIR, so run tilesmooth there.
// Every file is written under a temporary name and renamed over its own, so
// a link at a name is replaced, never written through. A number that is not
// wholly one, or a slice too large to make, is refused with one line.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/report.h"
#include "base/temporaries.h"
#include "imageio/imageio.h"

namespace {

// A small fixed generator, so every machine makes the same volume.
struct Random {
    // The whole state of the generator. Blobs, fibres and then the noise of each slice draw from
    // one instance, so adding, dropping or reordering a draw changes everything drawn after it.
    std::uint64_t state;
    std::uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which the language defines, so the sequence is
        // the same on every platform.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 31 bits, giving 0 to 2^31 - 1; the divisor in uniform() has to
        // match this range.
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Dividing by 2^31 gives a value from 0 up to but not including 1.
    double uniform() { return next() / 2147483648.0; }
};

// A ball with its centre in pixels and slices, one slice counting as long as one pixel. The
// brightness is what it adds at its centre, on the 8-bit scale.
struct Blob {
    double x, y, z, radius, brightness;
};

// A slanted rod: x and y are its centre in slice 0, and the drifts are the pixels it moves per
// slice.
struct Fibre {
    double x, y, driftX, driftY, radius, brightness;
};

struct Settings {
    std::string directory;
    int width = 700, height = 600, slices = 24, tile = 256;
    std::string format = "tif";
    bool color = false;
    int bits = 8;
};

// The largest slice made: its layers of doubles alone take 16 bytes a
// pixel.
constexpr long long mostSlicePixels = 1LL << 26;

void printUsage(std::FILE* stream, const char* program)
{
    std::fprintf(stream,
                 "Usage: %s --dir DIR [--width W] [--height H] [--slices D] [--tile T] "
                 "[--format tif|png|jpg] [--color] [--bits 8|16] [--help] [--version]\n",
                 program);
}

[[noreturn]] void usage(const char* program)
{
    printUsage(stderr, program);
    std::exit(2);
}

int numberOf(const char* option, const char* word)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(word, &end, 10);
    if (end == word || *end != '\0' || errno != 0 || value < 1 || value > INT_MAX)
        fatalError("[ERROR] tilesmooth-makevolume: %s needs a whole number from 1 to %d: %s\n", option, INT_MAX,
                   word);
    return static_cast<int>(value);
}

Settings parseSettings(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--help" || word == "-h") {
            printUsage(stdout, argv[0]);
            std::exit(0);
        } else if (word == "--version") {
            std::printf("tilesmooth-makevolume %s\n", TILESMOOTH_VERSION);
            std::exit(0);
        } else if (word == "--color") {
            settings.color = true;
        } else if (hasValue && word == "--dir") {
            settings.directory = argv[++i];
        } else if (hasValue && word == "--width") {
            settings.width = numberOf("--width", argv[++i]);
        } else if (hasValue && word == "--height") {
            settings.height = numberOf("--height", argv[++i]);
        } else if (hasValue && word == "--slices") {
            settings.slices = numberOf("--slices", argv[++i]);
        } else if (hasValue && word == "--tile") {
            settings.tile = numberOf("--tile", argv[++i]);
        } else if (hasValue && word == "--format") {
            settings.format = argv[++i];
        } else if (hasValue && word == "--bits") {
            settings.bits = numberOf("--bits", argv[++i]);
        } else {
            usage(argv[0]);
        }
    }
    if (settings.directory.empty() || (settings.bits != 8 && settings.bits != 16))
        usage(argv[0]);
    if (static_cast<long long>(settings.width) * settings.height > mostSlicePixels)
        fatalError("[ERROR] tilesmooth-makevolume: a slice of %d x %d pixels is too large: at most %lld pixels\n",
                   settings.width, settings.height, mostSlicePixels);
    return settings;
}

// A specimen value (0..255 at 8 bits) as a sample: truncated and clamped;
// at 16 bits sixteen times as large, clamped to 12 bits.
template <typename Sample>
Sample clampSample(double value)
{
    if constexpr (sizeof(Sample) == 1)
        return static_cast<Sample>(value < 0 ? 0 : value > 255 ? 255 : value);
    // Scaling comes before truncation, so the fraction of the value survives in the low bits:
    // 200.7 becomes 3211, not 200 * 16 = 3200. A value of 300 scales to 4800 and is held at 4095.
    const double scaled = value * 16.0;
    return static_cast<Sample>(scaled < 0 ? 0 : scaled > 4095 ? 4095 : scaled);
}

// One slice of the specimen; colour tiles tint blobs and fibres differently.
template <typename Sample>
std::vector<Sample> makeSlice(const Settings& settings, int z, const std::vector<Blob>& blobs,
                              const std::vector<Fibre>& fibres, Random& noise)
{
    const int channels = settings.color ? 3 : 1;
    const int W = settings.width, H = settings.height;
    // Blobs and fibres are summed up in separate layers because the colour channels mix them in
    // different proportions.
    std::vector<double> blobLayer(static_cast<size_t>(W) * H, 0.0), fibreLayer(blobLayer.size(), 0.0);
    for (const Blob& blob : blobs) {
        const double dz = z - blob.z;
        // Squared radius of the circle in which this slice cuts the ball: radius 10 at a distance
        // of 6 slices gives 100 - 36 = 64, so a reach of 8. At zero or below the slice misses the
        // ball, and the square root must not be taken.
        const double planeRadius2 = blob.radius * blob.radius - dz * dz;
        if (planeRadius2 <= 0)
            continue;
        const double reach = std::sqrt(planeRadius2);
        // The box around the circle, clipped to the slice, so blobs near the border never index
        // outside the layer.
        for (int y = std::max(0, int(blob.y - reach)); y < std::min(H, int(blob.y + reach) + 1); ++y)
            for (int x = std::max(0, int(blob.x - reach)); x < std::min(W, int(blob.x + reach) + 1); ++x) {
                const double d2 = (x - blob.x) * (x - blob.x) + (y - blob.y) * (y - blob.y) + dz * dz;
                const double r2 = blob.radius * blob.radius;
                // Brightness falls off with the squared distance: at half the radius 1 - 0.25 =
                // 75% is left, at the surface nothing. Overlapping blobs add up.
                if (d2 < r2)
                    blobLayer[size_t(y) * W + x] += blob.brightness * (1.0 - d2 / r2);
            }
    }
    for (const Fibre& fibre : fibres) {
        // The centre may drift out of the slice; the clipped loops below are then empty.
        const double cx = fibre.x + fibre.driftX * z, cy = fibre.y + fibre.driftY * z;
        const int reach = int(fibre.radius) + 1;
        for (int y = std::max(0, int(cy) - reach); y < std::min(H, int(cy) + reach + 1); ++y)
            for (int x = std::max(0, int(cx) - reach); x < std::min(W, int(cx) + reach + 1); ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                // The maximum, not the sum, so crossing fibres get no brighter than the brighter
                // one.
                if (d2 < fibre.radius * fibre.radius)
                    fibreLayer[size_t(y) * W + x] = std::max(fibreLayer[size_t(y) * W + x], fibre.brightness);
            }
    }
    std::vector<Sample> pixels(static_cast<size_t>(W) * H * channels, 0);
    // Half axes of the ellipse: 315 and 252 pixels for a 700 x 600 slice, which leaves a black
    // margin on all sides.
    const double ax = W * 0.45, ay = H * 0.42;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double ex = (x - W / 2.0) / ax, ey = (y - H / 2.0) / ay;
            const size_t pixel = size_t(y) * W + x;
            if (ex * ex + ey * ey > 1.0)
                continue;  // black background outside the specimen
            // Tissue lies between 25 and 65. One number is drawn per pixel inside the ellipse and
            // shared by the three colour channels, so sample depth and colour do not alter the
            // noise sequence.
            const double tissue = 45.0 + 20.0 * (noise.uniform() - 0.5) * 2.0;
            const double blob = blobLayer[pixel], fibre = fibreLayer[pixel];
            if (channels == 1) {
                pixels[pixel] = clampSample<Sample>(tissue + blob + fibre);
            } else {
                pixels[pixel * 3 + 0] = clampSample<Sample>(tissue + blob);
                pixels[pixel * 3 + 1] = clampSample<Sample>(tissue + fibre);
                pixels[pixel * 3 + 2] = clampSample<Sample>(tissue + 0.5 * (blob + fibre));
            }
        }
    return pixels;
}

// Cuts every slice into tiles and lists them in the description.
template <typename Sample>
void writeTiles(const Settings& settings, const std::vector<Blob>& blobs, const std::vector<Fibre>& fibres,
                Random& random, int columns, int rows, std::FILE* description)
{
    const int channels = settings.color ? 3 : 1;
    for (int z = 0; z < settings.slices; ++z) {
        // Slices must be made in ascending z, as the noise carries on from one to the next.
        // Cutting draws no numbers, so the tile size leaves the pixels unchanged.
        const std::vector<Sample> slice = makeSlice<Sample>(settings, z, blobs, fibres, random);
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < columns; ++column) {
                const int x0 = column * settings.tile, y0 = row * settings.tile;
                // With 700 pixels and tiles of 256, the third column starts at 512 and is 188
                // wide.
                const int tileWidth = std::min(settings.tile, settings.width - x0);
                const int tileHeight = std::min(settings.tile, settings.height - y0);
                std::vector<Sample> tile(size_t(tileWidth) * tileHeight * channels);
                // Tile rows are packed without padding, while the source advances by the full
                // slice width.
                for (int y = 0; y < tileHeight; ++y)
                    std::memcpy(&tile[size_t(y) * tileWidth * channels],
                                &slice[(size_t(y0 + y) * settings.width + x0) * channels],
                                size_t(tileWidth) * channels * sizeof(Sample));
                const std::string name = "tiles/slice_z" + std::to_string(z) + "_y" + std::to_string(row) + "_x" +
                                         std::to_string(column) + "." + settings.format;
                const std::string path = settings.directory + "/" + name;
                if (settings.color)
                    writeImageColor(path, tile.data(), tileWidth, tileHeight);
                else
                    writeImageGray(path, tile.data(), tileWidth, tileHeight);
                // Listed with the column running fastest, then the row, then the slice.
                std::fprintf(description, "%s\n", name.c_str());
            }
    }
}

int makeVolume(int argc, char** argv)
{
    const Settings settings = parseSettings(argc, argv);
    const std::string tileDirectory = settings.directory + "/tiles";
    mkdir(settings.directory.c_str(), 0777);
    mkdir(tileDirectory.c_str(), 0777);

    Random random{12345};
    std::vector<Blob> blobs;
    const int blobCount = std::max(4, settings.width * settings.height / 20000);
    for (int i = 0; i < blobCount; ++i)
        blobs.push_back({random.uniform() * settings.width, random.uniform() * settings.height,
                         random.uniform() * settings.slices, 6 + random.uniform() * 20, 60 + random.uniform() * 120});
    std::vector<Fibre> fibres;
    for (int i = 0; i < blobCount / 2 + 2; ++i)
        fibres.push_back({random.uniform() * settings.width, random.uniform() * settings.height,
                          (random.uniform() - 0.5) * 3, (random.uniform() - 0.5) * 3, 1.5 + random.uniform() * 2,
                          80 + random.uniform() * 100});

    const int columns = (settings.width + settings.tile - 1) / settings.tile;
    const int rows = (settings.height + settings.tile - 1) / settings.tile;
    const std::string descriptionPath = settings.directory + "/volume.txt";
    std::FILE* description = createTemporaryStreamOf(descriptionPath);
    if (!description)
        fatalError("[ERROR] tilesmooth-makevolume: cannot write %s: %s\n", descriptionPath.c_str(),
                   std::strerror(errno));
    std::fprintf(description, "width: %d\nheight: %d\ndepth: %d\n", columns, rows, settings.slices);

    if (settings.bits == 16)
        writeTiles<std::uint16_t>(settings, blobs, fibres, random, columns, rows, description);
    else
        writeTiles<std::uint8_t>(settings, blobs, fibres, random, columns, rows, description);
    const bool written = std::ferror(description) == 0;
    if (std::fclose(description) != 0 || !written || !renameTemporaryOver(descriptionPath)) {
        const int error = errno;
        removeTemporaryOf(descriptionPath);
        fatalError("[ERROR] tilesmooth-makevolume: cannot write %s: %s\n", descriptionPath.c_str(),
                   std::strerror(error));
    }
    std::printf("Made %d x %d x %d %s%s volume of %d x %d tiles: %s\n", settings.width, settings.height,
                settings.slices, settings.bits == 16 ? "16-bit " : "", settings.color ? "colour" : "gray", columns,
                rows, descriptionPath.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return makeVolume(argc, argv);
    } catch (const std::bad_alloc&) {
        fatalError("[ERROR] tilesmooth-makevolume: not enough memory for a slice\n");
    } catch (const std::length_error&) {
        fatalError("[ERROR] tilesmooth-makevolume: not enough memory for a slice\n");
    }
}
