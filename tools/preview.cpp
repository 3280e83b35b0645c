// tilesmooth-preview: a picture of one slice of a tile volume, read through
// the tool's own grid and tile readers and scaled down to fit a width,
// optionally beside the same slice of a second volume (before and after)
// and with an xz section through one pixel row below each slice.
//
//   tilesmooth-preview --in VOLUME --out PICTURE.png [--beside VOLUME]
//                      [--slice Z] [--row Y] [--width W] [--zScale N]
//
// The picture is first laid out at one pixel per voxel: the panel of each
// volume (--in, then --beside to its right, 8 white columns between them)
// holds slice Z (default: the middle slice, depth / 2) at its top; with
// --row Y, 8 white rows below it and then the xz section, row Y of every
// slice from slice 0 down, each slice repeated as N rows (--zScale, default
// 4). Whatever no panel covers is white. The layout is C pixels wide and R
// high. When C exceeds W (--width, default 800) it is scaled down to W x
// max(1, (R * W + C / 2) / C) pixels: output pixel X takes the canvas
// columns floor(X * C / W) up to floor((X + 1) * C / W) - 1, rows likewise,
// and each sample is the mean of that box rounded half up. It is written
// in colour when a volume has a colour tile, else in gray, through the
// tool's own tile writers (so a .png picture is 8-bit RGB). Tile names in
// the descriptions are relative to the working directory, as for tilesmooth.
//
// Samples reach the screen's 0..255 through a window LOW..HIGH: a sample v
// at or below LOW is 0, at or above HIGH 255, in between
// floor((v - LOW) * 255 / (HIGH - LOW) + 0.5) in double precision. --window
// LOW,HIGH sets it for every volume; without it an 8-bit volume is shown as
// it is (the window 0..255), and a 16-bit or float volume through the
// window of its own shown slice: its samples (every channel of the picture,
// at most 16 million of them, evenly spaced) in ascending order, LOW the one
// at rank round(0.001 (n - 1)) and HIGH the one at round(0.999 (n - 1)), the
// 0.1 and 99.9 percentiles. Its xz section goes through the same window.
//
// The picture is never one of the files it is drawn from: an --out that is
// an input tile or a description (the same file, whatever the name) is
// refused, and the picture replaces its name by a rename, never writing
// through a link. A picture too large to make is refused with one line.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/report.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"

namespace {

constexpr int gap = 8;              // white pixels between a slice and its section, and between panels
constexpr std::uint8_t white = 255;
// The largest picture made, and the longest side of its layout: beyond
// them its sums alone would take gigabytes.
constexpr long long mostPicturePixels = 1LL << 25;
constexpr long long longestLayoutSide = 1LL << 26;

struct Settings {
    std::string in, out, beside;
    int slice = -1;  // -1: the middle slice
    int row = -1;    // -1: no section
    int width = 800;
    int zScale = 4;
    bool windowGiven = false;  // --window LOW,HIGH
    double windowLow = 0.0, windowHigh = 255.0;
};

void printUsage(std::FILE* stream, const char* program)
{
    std::fprintf(stream,
                 "Usage: %s --in VOLUME --out PICTURE.png [--beside VOLUME] [--slice Z] [--row Y] [--width W] "
                 "[--zScale N] [--window LOW,HIGH] [--help] [--version]\n",
                 program);
}

int numberOf(const char* option, const char* word, int least)
{
    char* end = nullptr;
    const long value = std::strtol(word, &end, 10);
    if (end == word || *end != '\0' || value < least || value > 1 << 30)
        fatalError("[ERROR] tilesmooth-preview: %s needs a whole number of at least %d: %s\n", option, least, word);
    return static_cast<int>(value);
}

// "LOW,HIGH": two finite numbers, LOW below HIGH.
void readWindow(const char* word, Settings& settings)
{
    char* end = nullptr;
    const double low = std::strtod(word, &end);
    bool good = end != word && *end == ',';
    double high = 0.0;
    if (good) {
        const char* second = end + 1;
        high = std::strtod(second, &end);
        good = end != second && *end == '\0' && std::isfinite(low) && std::isfinite(high) && low < high;
    }
    if (!good)
        fatalError("[ERROR] tilesmooth-preview: --window needs LOW,HIGH, two numbers with LOW below HIGH: %s\n", word);
    settings.windowGiven = true;
    settings.windowLow = low;
    settings.windowHigh = high;
}

Settings parseSettings(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            printUsage(stdout, argv[0]);
            std::exit(0);
        }
        if (word == "--version") {
            std::printf("tilesmooth-preview %s\n", TILESMOOTH_VERSION);
            std::exit(0);
        }
        if (i + 1 >= argc)
            fatalError("[ERROR] tilesmooth-preview: %s needs a value\n", word.c_str());
        const char* value = argv[++i];
        if (word == "--in")
            settings.in = value;
        else if (word == "--out")
            settings.out = value;
        else if (word == "--beside")
            settings.beside = value;
        else if (word == "--slice")
            settings.slice = numberOf("--slice", value, 0);
        else if (word == "--row")
            settings.row = numberOf("--row", value, 0);
        else if (word == "--width")
            settings.width = numberOf("--width", value, 1);
        else if (word == "--zScale")
            settings.zScale = numberOf("--zScale", value, 1);
        else if (word == "--window")
            readWindow(value, settings);
        else
            fatalError("[ERROR] tilesmooth-preview: unknown option: %s\n", word.c_str());
    }
    if (settings.in.empty() || settings.out.empty()) {
        printUsage(stdout, argv[0]);
        std::exit(1);
    }
    return settings;
}

// One volume's place in the layout.
struct Panel {
    const ImageTileGrid3D* volume;
    const char* path;
    long long left;        // first canvas column
    long long sectionTop;  // first canvas row of the xz section
};

// The scaled-down picture being summed up: every canvas pixel adds its
// samples to the output pixel whose box holds it; what no panel covers
// counts as white at the end.
class ScaledCanvas {
public:
    ScaledCanvas(long long canvasWidth, long long canvasHeight, int maxWidth, int samples)
        : channels(samples)
    {
        width = static_cast<int>(std::min<long long>(canvasWidth, maxWidth));
        height = static_cast<int>(std::max<long long>(1, (canvasHeight * width + canvasWidth / 2) / canvasWidth));
        columnOf = boxesOf(canvasWidth, width, columnBox);
        rowOf = boxesOf(canvasHeight, height, rowBox);
        sums.assign(std::size_t(width) * height * channels, 0);
        covered.assign(std::size_t(width) * height, 0);
    }

    // `count` pixels of `channels` samples, canvas row y from column x on.
    void addRow(long long x, long long y, const std::uint8_t* samples, int count)
    {
        const std::size_t rowStart = std::size_t(rowOf[std::size_t(y)]) * width;
        for (int i = 0; i < count; ++i) {
            const std::size_t cell = rowStart + std::size_t(columnOf[std::size_t(x + i)]);
            for (int s = 0; s < channels; ++s)
                sums[cell * channels + s] += samples[std::size_t(i) * channels + s];
            ++covered[cell];
        }
    }

    PixelBuffer pixels() const
    {
        PixelBuffer result(new std::uint8_t[std::size_t(width) * height * channels]);
        for (int Y = 0; Y < height; ++Y)
            for (int X = 0; X < width; ++X) {
                const std::size_t cell = std::size_t(Y) * width + X;
                const std::uint64_t count = std::uint64_t(columnBox[std::size_t(X)]) * rowBox[std::size_t(Y)];
                const std::uint64_t background = (count - covered[cell]) * white;
                for (int s = 0; s < channels; ++s)
                    result[cell * channels + s] =
                        static_cast<std::uint8_t>((sums[cell * channels + s] + background + count / 2) / count);
            }
        return result;
    }

    int width = 0, height = 0;

private:
    // For each of `from` positions the box of `to` it falls in: box X holds
    // the positions floor(X * from / to) to floor((X + 1) * from / to) - 1.
    static std::vector<int> boxesOf(long long from, int to, std::vector<long long>& boxSizes)
    {
        std::vector<int> box(static_cast<std::size_t>(from));
        boxSizes.assign(static_cast<std::size_t>(to), 0);
        for (int X = 0; X < to; ++X) {
            const long long first = X * from / to, end = (X + 1LL) * from / to;
            for (long long p = first; p < end; ++p)
                box[std::size_t(p)] = X;
            boxSizes[std::size_t(X)] = end - first;
        }
        return box;
    }

    const int channels;
    std::vector<int> columnOf, rowOf;
    std::vector<long long> columnBox, rowBox;
    std::vector<std::uint64_t> sums;
    std::vector<std::uint64_t> covered;
};

// Reads every tile of tile row `tileRow` of slice z into the block and hands
// each of its rows to `rowDone(tile column's first pixel, row in the tile,
// samples, pixels)`.
template <typename Sample, typename RowDone>
void readTileRow(const ImageTileGrid2D& slice, int tileRow, bool gray, std::vector<Sample>& block, RowDone rowDone)
{
    const int channels = gray ? 1 : 3;
    const std::size_t pitch = std::size_t(slice.columnWidths[0]) * channels;
    int left = 0;
    for (int x = 0; x < slice.columns; ++x) {
        slice.copyTile(block.data(), x, tileRow, gray);
        for (int r = 0; r < slice.rowHeights[std::size_t(tileRow)]; ++r)
            rowDone(left, r, block.data() + std::size_t(r) * pitch, slice.columnWidths[std::size_t(x)]);
        left += slice.columnWidths[std::size_t(x)];
    }
}

// How samples reach the screen (see the top of this file).
struct ScreenWindow {
    double low = 0.0, high = 255.0;

    std::uint8_t screenOf(double v) const
    {
        if (v <= low)
            return 0;
        if (v >= high)
            return 255;
        return static_cast<std::uint8_t>(std::floor((v - low) * 255.0 / (high - low) + 0.5));
    }
};

constexpr std::size_t mostWindowSamples = std::size_t(16) << 20;

// The 0.1 and 99.9 percentiles of slice z's samples, read as `gray` or
// colour; LOW == HIGH shows LOW and below as 0, the rest as 255.
template <typename Sample>
ScreenWindow windowOfSlice(const ImageTileGrid3D& volume, int z, bool gray)
{
    const ImageTileGrid2D& slice = volume.slices[std::size_t(z)];
    const int channels = gray ? 1 : 3;
    const std::size_t total = std::size_t(volume.width) * volume.height * channels;
    const std::size_t stride = (total + mostWindowSamples - 1) / mostWindowSamples;
    std::vector<Sample> block(std::size_t(slice.columnWidths[0]) * slice.rowHeights[0] * channels);
    std::vector<Sample> samples;
    samples.reserve(std::min(total, mostWindowSamples));
    std::size_t position = 0;
    // Row by row in slice order: the evenly spaced samples are those whose
    // place in the slice (row-major, channels interleaved) is a multiple of
    // the stride.
    std::vector<std::vector<Sample>> rows(std::size_t(slice.rowHeights[0]));
    for (int tileRow = 0; tileRow < slice.rows; ++tileRow) {
        const int height = slice.rowHeights[std::size_t(tileRow)];
        for (int r = 0; r < height; ++r)
            rows[std::size_t(r)].clear();
        readTileRow(slice, tileRow, gray, block, [&](int, int r, const Sample* row, int count) {
            rows[std::size_t(r)].insert(rows[std::size_t(r)].end(), row, row + std::size_t(count) * channels);
        });
        for (int r = 0; r < height; ++r)
            for (const Sample v : rows[std::size_t(r)]) {
                if (position % stride == 0)
                    samples.push_back(v);
                ++position;
            }
    }
    ScreenWindow window;
    if (samples.empty())
        return window;
    const std::size_t last = samples.size() - 1;
    const std::size_t lowRank = static_cast<std::size_t>(std::llround(0.001 * double(last)));
    const std::size_t highRank = static_cast<std::size_t>(std::llround(0.999 * double(last)));
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(lowRank), samples.end());
    window.low = double(samples[lowRank]);
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(highRank), samples.end());
    window.high = double(samples[highRank]);
    return window;
}

// Draws the panel's slice z and, with a section, its xz section, through the
// window, reading the tiles with samples of the volume's depth.
template <typename Sample>
void drawPanel(const Panel& panel, int z, bool gray, const Settings& settings, ScaledCanvas& canvas)
{
    const ImageTileGrid3D& volume = *panel.volume;
    const int channels = gray ? 1 : 3;
    ScreenWindow window;
    if (settings.windowGiven)
        window = {settings.windowLow, settings.windowHigh};
    else if (!std::is_same_v<Sample, std::uint8_t>)
        window = windowOfSlice<Sample>(volume, z, gray);
    const ImageTileGrid2D& layout = volume.slices[0];
    std::vector<Sample> block(std::size_t(layout.columnWidths[0]) * layout.rowHeights[0] * channels);
    std::vector<std::uint8_t> screen(std::size_t(layout.columnWidths[0]) * channels);
    const auto onScreen = [&](const Sample* samples, int count) {
        for (std::size_t i = 0; i < std::size_t(count) * channels; ++i)
            screen[i] = window.screenOf(double(samples[i]));
        return screen.data();
    };
    const ImageTileGrid2D& slice = volume.slices[std::size_t(z)];
    for (int tileRow = 0, top = 0; tileRow < slice.rows; top += slice.rowHeights[std::size_t(tileRow)], ++tileRow)
        readTileRow(slice, tileRow, gray, block, [&](int left, int r, const Sample* samples, int count) {
            canvas.addRow(panel.left + left, top + r, onScreen(samples, count), count);
        });
    if (settings.row < 0)
        return;
    const int tileRow = settings.row / layout.rowHeights[0];
    const int rowInTile = settings.row - tileRow * layout.rowHeights[0];
    for (int k = 0; k < volume.depth; ++k)
        readTileRow(volume.slices[std::size_t(k)], tileRow, gray, block,
                    [&](int left, int r, const Sample* samples, int count) {
                        if (r != rowInTile)
                            return;
                        const std::uint8_t* shown = onScreen(samples, count);
                        for (int i = 0; i < settings.zScale; ++i)
                            canvas.addRow(panel.left + left,
                                          panel.sectionTop + static_cast<long long>(k) * settings.zScale + i, shown,
                                          count);
                    });
}

// Ends the program when `out` is one of the files the picture is drawn from:
// a description or a tile of a volume, compared as files (device and inode)
// through every link. A picture that does not exist yet is none of them.
void refuseOutputThatIsAnInput(const std::string& out, const std::vector<Panel>& panels)
{
    struct stat picture;
    if (stat(out.c_str(), &picture) != 0)
        return;
    const auto same = [&picture](const char* path) {
        struct stat file;
        return stat(path, &file) == 0 && file.st_dev == picture.st_dev && file.st_ino == picture.st_ino;
    };
    for (const Panel& panel : panels) {
        if (same(panel.path))
            fatalError("[ERROR] tilesmooth-preview: --out %s is the description %s\n", out.c_str(), panel.path);
        for (const ImageTileGrid2D& slice : panel.volume->slices)
            for (std::size_t i = 0; i < slice.tileNames.size(); ++i)
                if (same(slice.tileNames.c_str(i)))
                    fatalError("[ERROR] tilesmooth-preview: --out %s is the input tile %s of %s\n", out.c_str(),
                               slice.tileNames.c_str(i), panel.path);
    }
}

// Ends the program when the layout, or the picture it is scaled to, is too
// large to make.
void refuseAbsurdSizes(long long canvasWidth, long long canvasHeight, int maxWidth)
{
    const long long width = std::min<long long>(canvasWidth, maxWidth);
    const long long height = std::max<long long>(1, (canvasHeight * width + canvasWidth / 2) / canvasWidth);
    if (canvasWidth > longestLayoutSide || canvasHeight > longestLayoutSide || width * height > mostPicturePixels)
        fatalError("[ERROR] tilesmooth-preview: a picture of %lld x %lld pixels (laid out on %lld x %lld) is too "
                   "large: at most %lld pixels, and %lld on a side of the layout; give a smaller --width or "
                   "--zScale\n",
                   width, height, canvasWidth, canvasHeight, mostPicturePixels, longestLayoutSide);
}

int drawPreview(int argc, char** argv)
{
    keepTileBuffersInHeap();
    const Settings settings = parseSettings(argc, argv);
    checkWritableExtension(settings.out);

    ImageTileGrid3D first, second;
    first.read(settings.in);
    std::vector<Panel> panels = {{&first, settings.in.c_str(), 0, 0}};
    if (!settings.beside.empty()) {
        second.read(settings.beside);
        panels.push_back({&second, settings.beside.c_str(), first.width + gap, 0});
    }
    refuseOutputThatIsAnInput(settings.out, panels);
    const int z = settings.slice >= 0 ? settings.slice : first.depth / 2;
    const bool section = settings.row >= 0;
    bool gray = true;
    long long canvasWidth = 0, canvasHeight = 0;
    for (Panel& panel : panels) {
        const ImageTileGrid3D& volume = *panel.volume;
        if (z >= volume.depth)
            fatalError("[ERROR] tilesmooth-preview: slice %d is beyond the %d slices of %s\n", z, volume.depth,
                       panel.path);
        if (section && settings.row >= volume.height)
            fatalError("[ERROR] tilesmooth-preview: row %d is beyond the %d rows of %s\n", settings.row,
                       volume.height, panel.path);
        gray = gray && volume.gray;
        panel.sectionTop = volume.height + gap;
        const long long height =
            section ? panel.sectionTop + static_cast<long long>(volume.depth) * settings.zScale : volume.height;
        canvasWidth = panel.left + volume.width;
        canvasHeight = std::max(canvasHeight, height);
    }

    refuseAbsurdSizes(canvasWidth, canvasHeight, settings.width);
    const int channels = gray ? 1 : 3;
    ScaledCanvas canvas(canvasWidth, canvasHeight, settings.width, channels);
    for (const Panel& panel : panels) {
        if (panel.volume->sampleBits == 32)
            drawPanel<float>(panel, z, gray, settings, canvas);
        else if (panel.volume->sampleBits == 16)
            drawPanel<std::uint16_t>(panel, z, gray, settings, canvas);
        else
            drawPanel<std::uint8_t>(panel, z, gray, settings, canvas);
    }

    const PixelBuffer pixels = canvas.pixels();
    if (gray)
        writeImageGray(settings.out, pixels.get(), canvas.width, canvas.height);
    else
        writeImageColor(settings.out, pixels.get(), canvas.width, canvas.height);
    std::printf("Wrote %s: %d x %d pixels, slice %d%s\n", settings.out.c_str(), canvas.width, canvas.height, z,
                section ? (" with the xz section through row " + std::to_string(settings.row)).c_str() : "");
    reportRepeatedLibraryWarnings();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return drawPreview(argc, argv);
    } catch (const std::bad_alloc&) {
        fatalError("[ERROR] tilesmooth-preview: not enough memory for the picture\n");
    } catch (const std::length_error&) {
        fatalError("[ERROR] tilesmooth-preview: not enough memory for the picture\n");
    }
}
