// The Zarr store and the OME-Zarr image against python3-zarr: arrays it
// writes are read with the same samples, images written here open there
// with the same samples and NGFF 0.4 metadata, and what cannot be read is
// refused with one line naming it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "zarr/image.h"
#include "zarr/pyramid.h"
#include "zarr/zarrv2.h"
#include "zarrtestsupport.h"

namespace {

// One array that Python writes and ZarrRead reads back. readScript pastes the strings into Python
// source: compressor and chunks go in bare, so they must be valid expressions, while kind, dtype
// and separator are put between quotes.
struct ReadCase {
    const char* name;
    const char* kind;  // "3d" a bare array, "4d" a czyx image, "5d" a tczyx image
    // A numpy type string whose first character is the byte order. Code here looks only for "u1",
    // "u2" or "f" in it, so "<u2" and ">u2" follow the same path and must give the same samples.
    const char* dtype;
    const char* compressor;  // python expression
    const char* separator;
    // checkSlices handles 1 (gray) and 3 (colour) channels. A "3d" row needs 1, since its script
    // keeps only the first channel.
    int depth, height, width, channels;
    // The last three entries are z, y and x, and the channel entry, if there is one, stands just
    // before them. checkSlices relies on this order when it counts from the end.
    const char* chunks;  // python tuple, in the array's axes
    bool missingChunk;   // chunk 0 is removed: it reads as the fill value 7
};

// Many sizes are not multiples of their chunks, so edge chunks are only partly filled: in
// RawDotU8, 17 rows of 8-row chunks leave 1 row in the third chunk and 19 columns leave 3. The
// first field becomes part of the test's name, so it must be unique and hold only characters gtest
// accepts there.
const ReadCase readCases[] = {
    {"RawDotU8", "3d", "|u1", "None", ".", 3, 17, 19, 1, "(1, 8, 8)", false},
    {"BloscLz4NoShuffleNested", "3d", "|u1", "Blosc(cname='lz4', clevel=5, shuffle=Blosc.NOSHUFFLE)", "/", 4, 20,
     21, 1, "(2, 7, 5)", false},
    {"BloscLz4hcByteShuffleU16", "3d", "<u2", "Blosc(cname='lz4hc', clevel=3, shuffle=Blosc.SHUFFLE)", ".", 3, 16,
     16, 1, "(1, 16, 16)", false},
    {"BloscZstdBitShuffleBigEndian", "3d", ">u2", "Blosc(cname='zstd', clevel=5, shuffle=Blosc.BITSHUFFLE)", "/", 5,
     13, 30, 1, "(3, 6, 11)", true},
    {"BloscZlibU8Missing", "3d", "|u1", "Blosc(cname='zlib', clevel=1, shuffle=Blosc.SHUFFLE)", ".", 2, 9, 9, 1,
     "(1, 4, 4)", true},
    {"BloscBlosclzBitShuffleU8", "3d", "|u1", "Blosc(cname='blosclz', clevel=9, shuffle=Blosc.BITSHUFFLE)", ".", 2,
     10, 12, 1, "(2, 10, 12)", false},
    {"ZstdFloat", "3d", "<f4", "Zstd(level=3)", ".", 2, 11, 7, 1, "(1, 5, 5)", true},
    {"ZlibBigEndianFloat", "3d", ">f4", "Zlib(level=6)", "/", 2, 8, 9, 1, "(2, 3, 9)", false},
    {"GzipU16", "3d", "<u2", "GZip(level=5)", ".", 3, 12, 14, 1, "(1, 12, 7)", false},
    {"FiveDGray", "5d", "|u1", "Blosc(cname='zstd', clevel=5, shuffle=Blosc.SHUFFLE)", ".", 3, 14, 15, 1,
     "(1, 1, 1, 8, 8)", true},
    {"FiveDColourChannelsApart", "5d", "<u2", "Zstd(level=1)", "/", 2, 9, 10, 3, "(1, 1, 2, 4, 4)", false},
    {"FourDColourChannelsTogether", "4d", "|u1", "Blosc(cname='lz4', clevel=5, shuffle=Blosc.SHUFFLE)", ".", 2, 7,
     11, 3, "(3, 1, 4, 6)", true},
};

// Builds the Python program that writes in.zarr for one case. It uses np, zarr, os, the
// compressors and value() without importing them, so runZarrPython has to provide them. The
// formula, modulus, scale and fill value used here are repeated in checkSlices and its callers;
// change them on both sides together.
std::string readScript(const ReadCase& c)
{
    const bool isFloat = std::string(c.dtype).find('f') != std::string::npos;
    const bool sixteen = std::string(c.dtype).find("u2") != std::string::npos;
    std::string s;
    s += "D, H, W, C = " + std::to_string(c.depth) + ", " + std::to_string(c.height) + ", " +
         std::to_string(c.width) + ", " + std::to_string(c.channels) + "\n";
    // Floats share the modulus 256 with bytes. The test body passes the same number to
    // checkSlices, 65536 for u2 and 256 for the rest.
    s += "MOD = " + std::string(sixteen ? "65536" : "256") + "\n";
    s += "kind, sep, chunks = '" + std::string(c.kind) + "', '" + c.separator + "', " + c.chunks + "\n";
    s += "zz, yy, xx = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing='ij')\n";
    // Stacking puts the channel first, so a has the shape (C, D, H, W), which is already the "4d"
    // layout.
    s += "a = np.stack([value(zz, yy, xx, ch, MOD) for ch in range(C)])\n";
    // Halving gives the float cases fractions such as 1.5, which integer samples could not hold. A
    // factor of 0.5 is exact in binary floating point, so the test can compare for equality
    // without a tolerance.
    s += isFloat ? "a = a.astype('f4') * np.float32(0.5)\n" : "";
    s += "a = a.astype('" + std::string(c.dtype) + "')\n";
    // "3d" drops the channel axis, leaving (D, H, W).
    s += "if kind == '3d': a = a[0]\n";
    // "5d" gains a time axis of length 1 in front, giving (1, C, D, H, W).
    s += "if kind == '5d': a = a[None]\n";
    s += "store = zarr.DirectoryStore('in.zarr', dimension_separator=sep)\n";
    // The fill value 7 is what a removed chunk must read as, and checkSlices has the same 7
    // written into it.
    s += "opts = dict(shape=a.shape, chunks=chunks, dtype='" + std::string(c.dtype) + "', compressor=" +
         c.compressor + ", fill_value=7, dimension_separator=sep)\n";
    // A bare array sits directly in in.zarr. An image is a group whose level "0" holds the array
    // and whose multiscales attribute names the axes. The variable folder remembers where the
    // chunk files lie, for the removal at the end of the script.
    s += "if kind == '3d':\n"
         "    arr = zarr.create(store=store, **opts); folder = 'in.zarr'\n"
         "else:\n"
         "    root = zarr.group(store=store); arr = root.create_dataset('0', **opts); folder = 'in.zarr/0'\n"
         "    names = (['t'] if kind == '5d' else []) + ['c', 'z', 'y', 'x']\n"
         "    types = {'t': 'time', 'c': 'channel'}\n"
         "    root.attrs['multiscales'] = [{'version': '0.4', 'axes': [{'name': n, 'type': types.get(n, 'space')}"
         " for n in names], 'datasets': [{'path': '0', 'coordinateTransformations': [{'type': 'scale', 'scale': "
         "[1.0] * a.ndim}]}]}]\n";
    // Assigning the data is what writes the chunk files, so it has to come before one of them is
    // removed.
    s += "arr[...] = a\n";
    // The first chunk's file name is one zero per axis joined by the separator: 0.0.0 for a flat
    // 3-D array, 0/0/0 for a nested one.
    s += "if " + std::string(c.missingChunk ? "True" : "False") +
         ": os.remove(os.path.join(folder, sep.join(['0'] * a.ndim)))\n";
    return s;
}

class ZarrRead : public ::testing::TestWithParam<ReadCase> {};

// Compares each slice of the volume with the formula Python used, once whole and once through a
// smaller window, then checks the gray reading of colour volumes. Sample must match volume.type,
// and scale and mod must be those of readScript.
template <typename Sample>
void checkSlices(const ZarrVolume& volume, const ReadCase& c, double scale, unsigned mod)
{
    // Picks the numbers out of the Python tuple text: "(1, 1, 2, 4, 4)" becomes {1, 1, 2, 4, 4}.
    // Each round finds the next digit, reads up to the first non-digit and goes on from there; the
    // closing bracket ends the last number, and then no digit is found.
    const std::vector<long> chunks = [&] {
        std::vector<long> sizes;
        std::string text = c.chunks;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t digit = text.find_first_of("0123456789", at);
            if (digit == std::string::npos)
                break;
            std::size_t end = text.find_first_not_of("0123456789", digit);
            sizes.push_back(std::stol(text.substr(digit, end - digit)));
            at = end;
        }
        return sizes;
    }();
    // Counting from the end lets the same code serve three, four and five axes. For "(1, 1, 2, 4,
    // 4)" this gives z 2, y 4 and x 4.
    const long chunkZ = chunks[chunks.size() - 3], chunkY = chunks[chunks.size() - 2], chunkX = chunks.back();
    // Tells how many channels a removed chunk takes with it: with "(3, 1, 4, 6)" all three are
    // lost, with a channel entry of 1 only the first.
    const long chunkC = c.channels == 3 ? chunks[chunks.size() - 4] : 1;
    // The sample a reader should see at volume coordinates. Chunk 0 covers the indices below the
    // chunk size on each axis. Its fill value is not multiplied by scale, because it is the stored
    // sample itself: a missing float chunk reads as 7, not 3.5.
    const auto expected = [&](long z, long y, long x, long ch) {
        if (c.missingChunk && z < chunkZ && y < chunkY && x < chunkX && ch < chunkC)
            return 7.0;
        return patternValue(z, y, x, ch, mod) * scale;
    };
    const bool gray = c.channels == 1;
    for (int z = 0; z < c.depth; ++z) {
        // The whole slice, and a window that starts and ends inside chunks.
        const int windows[2][4] = {{0, 0, c.width, c.height}, {1, 2, c.width - 3, c.height - 3}};
        for (const auto& window : windows) {
            // The second window starts at column 1, row 2. For a width of 19 it is 16 wide and
            // covers columns 1 to 16, so with 8-column chunks it begins inside the first and ends
            // inside the third.
            const int x0 = window[0], y0 = window[1], w = window[2], h = window[3];
            // Filling with 99 rather than 0 keeps a sample that readRegion failed to write from
            // passing where the pattern happens to be 0.
            std::vector<Sample> pixels(static_cast<std::size_t>(w) * h * c.channels + 5, Sample(99));
            // The last argument is the distance between rows counted in samples, not bytes: w
            // times the channels, whatever the sample type.
            volume.readRegion(z, x0, y0, w, h, gray, pixels.data(), static_cast<std::size_t>(w) * c.channels);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int ch = 0; ch < c.channels; ++ch) {
                        // Channels are interleaved in the output, although the stored array keeps
                        // them on an axis of their own. Conversion to double is exact for all
                        // three sample types.
                        const double got = pixels[(static_cast<std::size_t>(y) * w + x) * c.channels + ch];
                        ASSERT_EQ(got, expected(z, y0 + y, x0 + x, ch))
                            << "z " << z << " y " << y0 + y << " x " << x0 + x << " channel " << ch;
                    }
        }
    }
    if (c.channels == 3) {
        // Read as gray: the rounded mean of the three.
        std::vector<Sample> pixels(static_cast<std::size_t>(c.width) * c.height);
        // Slice 1 needs a depth of at least 2, which both colour cases have. In the case with a
        // removed chunk the chunks are one slice deep, so this slice holds no fill values.
        volume.readRegion(1, 0, 0, c.width, c.height, true, pixels.data(), static_cast<std::size_t>(c.width));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const double sum = expected(1, y, x, 0) + expected(1, y, x, 1) + expected(1, y, x, 2);
                // Adding 1 before dividing by 3 rounds to the nearest whole number: a sum of 4
                // gives floor(5/3) = 1 and a sum of 5 gives floor(6/3) = 2. A third never lands on
                // a half, so there are no ties.
                ASSERT_EQ(pixels[static_cast<std::size_t>(y) * c.width + x], std::floor((sum + 1) / 3))
                    << "y " << y << " x " << x;
            }
    }
}

TEST_P(ZarrRead, SamplesAreThoseNumpyWrote)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    const ReadCase& c = GetParam();
    TempDir folder;
    // An empty result means the script succeeded. The assertion stops the test here otherwise,
    // since openZarrVolume exits the process on input it refuses and would take the remaining
    // tests with it.
    ASSERT_EQ(runZarrPython(folder.path(), readScript(c)), "");
    const ZarrVolume volume = openZarrVolume(folder.file("in.zarr"));
    EXPECT_EQ(volume.depth, c.depth);
    EXPECT_EQ(volume.height, c.height);
    EXPECT_EQ(volume.width, c.width);
    EXPECT_EQ(volume.channels, c.channels);
    const std::string type = c.dtype;
    // The stored type decides the buffer type, so volume.type is asserted before any samples are
    // read. Big-endian input must arrive here as ordinary native values.
    if (type.find("u1") != std::string::npos) {
        ASSERT_EQ(volume.type, SampleType::UInt8);
        checkSlices<std::uint8_t>(volume, c, 1.0, 256);
    } else if (type.find("u2") != std::string::npos) {
        ASSERT_EQ(volume.type, SampleType::UInt16);
        checkSlices<std::uint16_t>(volume, c, 1.0, 65536);
    } else {
        ASSERT_EQ(volume.type, SampleType::Float32);
        checkSlices<float>(volume, c, 0.5, 256);
    }
}

INSTANTIATE_TEST_SUITE_P(Arrays, ZarrRead, ::testing::ValuesIn(readCases),
                         [](const ::testing::TestParamInfo<ReadCase>& testCase) { return std::string(testCase.param.name); });

// One image written by ZarrImage and read back by Python. The level count includes level 0.
struct WriteCase {
    const char* name;
    int channels;
    SampleType type;
    ChunkCompressor::Kind compressor;
    int depth, height, width;
    int chunkDepth, chunkHeight, chunkWidth;
    int levels;
};

// Odd sizes exercise the edges of the pyramid: 37 rows by 29 columns over four levels go to 19 by
// 15, 10 by 8 and 5 by 4. The last case has a single level whose chunks match the slice exactly.
const WriteCase writeCases[] = {
    {"GrayBloscOddEdges", 1, SampleType::UInt8, ChunkCompressor::Kind::Blosc, 3, 37, 29, 1, 8, 8, 4},
    {"ColourSixteenDeepChunks", 3, SampleType::UInt16, ChunkCompressor::Kind::Zstd, 5, 20, 22, 2, 7, 9, 3},
    {"GrayFloatGzip", 1, SampleType::Float32, ChunkCompressor::Kind::Gzip, 2, 9, 9, 1, 4, 4, 2},
    {"GrayRawOneLevel", 1, SampleType::UInt16, ChunkCompressor::Kind::None, 2, 6, 5, 1, 6, 5, 1},
};

// Writes the pattern into level 0 chunk by chunk, has the smaller levels built from it, then
// finishes the image. The order matters: the pyramid needs a complete level 0, and Python opens
// the folder only after finish().
template <typename Sample>
void writeLevels(const ZarrImage& image, double scale, unsigned mod)
{
    const ZarrImageLayout& layout = image.layout();
    const ZarrChunkShape chunk = image.chunkShape(0);
    // Holds one full chunk and is reused for each; the loops below overwrite every sample, so
    // nothing carries over from the chunk before.
    std::vector<Sample> pixels(static_cast<std::size_t>(chunk.depth) * chunk.height * chunk.width * layout.channels);
    // Loops while a chunk's first index is still inside the volume, which counts partial chunks
    // too: a depth of 5 in chunks of 2 gives chunks starting at 0, 2 and 4.
    for (int cz = 0; cz * chunk.depth < layout.depth; ++cz)
        for (int cy = 0; cy * chunk.height < layout.height; ++cy)
            for (int cx = 0; cx * chunk.width < layout.width; ++cx) {
                // The running index follows the nesting of the loops, slice, row, column, then
                // channel fastest. Reordering the loops would change the layout handed to
                // writeChunk.
                std::size_t i = 0;
                for (int s = 0; s < chunk.depth; ++s)
                    for (int y = 0; y < chunk.height; ++y)
                        for (int x = 0; x < chunk.width; ++x)
                            for (int ch = 0; ch < layout.channels; ++ch) {
                                const long z = cz * chunk.depth + s, yy = cy * chunk.height + y,
                                           xx = cx * chunk.width + x;
                                // Edge chunks are passed at full size, with zeros beyond the
                                // volume. With depth 5 and chunks of 2, the third chunk holds
                                // slice 4 and a padding slice 5.
                                const bool inside = z < layout.depth && yy < layout.height && xx < layout.width;
                                pixels[i++] = inside ? static_cast<Sample>(patternValue(z, yy, xx, ch, mod) * scale)
                                                     : Sample(0);
                            }
                image.writeChunk(0, cz, cy, cx, pixels.data());
            }
    buildPyramid<Sample>(image, 0, 1, 3);
    image.finish();
}

class ZarrWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ZarrWrite, PythonReadsTheLevelsAndTheirMetadata)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    const WriteCase& c = GetParam();
    TempDir folder;
    ZarrImageLayout layout;
    layout.depth = c.depth, layout.height = c.height, layout.width = c.width, layout.channels = c.channels;
    layout.type = c.type;
    layout.chunkDepth = c.chunkDepth, layout.chunkHeight = c.chunkHeight, layout.chunkWidth = c.chunkWidth;
    layout.levels = c.levels;
    layout.compressor.kind = c.compressor;
    layout.name = "volume";
    const ZarrImage image(folder.file("out.zarr"), layout);
    // This has to stand between construction and writing. A group without "multiscales" is refused
    // on opening, so a folder whose writing stopped early is not mistaken for an image.
    EXPECT_FALSE(fileExists(folder.file("out.zarr/.zattrs"))) << "metadata before the chunks";
    if (c.type == SampleType::UInt8)
        writeLevels<std::uint8_t>(image, 1.0, 256);
    else if (c.type == SampleType::UInt16)
        writeLevels<std::uint16_t>(image, 1.0, 65536);
    else
        writeLevels<float>(image, 0.5, 256);

    std::string s;
    s += "D, H, W, C, L = " + std::to_string(c.depth) + ", " + std::to_string(c.height) + ", " +
         std::to_string(c.width) + ", " + std::to_string(c.channels) + ", " + std::to_string(c.levels) + "\n";
    // MOD and SCALE repeat the arguments given to writeLevels above. Together they also tell the
    // script which dtype to expect: 256 with 0.5 is float32, 256 with 1 is uint8, and 65536 is
    // uint16.
    s += "MOD, SCALE = " + std::string(c.type == SampleType::UInt16 ? "65536, 1" : c.type == SampleType::Float32 ? "256, 0.5" : "256, 1") + "\n";
    // Checks the metadata, then level 0 against the formula, then each level against means of the
    // stored level before it. Slices are padded with zeros to even sizes while n counts the real
    // samples, so an edge mean divides by 2 or 1 instead of 4: a 9 by 9 slice becomes 10 by 10,
    // and its last corner is one sample divided by 1. Integers round half up, floats keep the
    // mean. Depth is not halved, hence the z scale of 1.
    s += R"(g = zarr.open_group('out.zarr', mode='r')
ms = g.attrs['multiscales']
assert len(ms) == 1 and ms[0]['version'] == '0.4', ms
names = [a['name'] for a in ms[0]['axes']]
assert names == (['c'] if C == 3 else []) + ['z', 'y', 'x'], names
assert [a['type'] for a in ms[0]['axes']] == (['channel'] if C == 3 else []) + ['space'] * 3
ds = ms[0]['datasets']
assert [d['path'] for d in ds] == [str(l) for l in range(L)], ds
for l, d in enumerate(ds):
    t = d['coordinateTransformations']
    assert t == [{'type': 'scale', 'scale': ([1.0] if C == 3 else []) + [1.0, 2.0 ** l, 2.0 ** l]}], t
zz, yy, xx = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing='ij')
level0 = np.stack([value(zz, yy, xx, ch, MOD) for ch in range(C)]).astype('f8') * SCALE
a = g['0'][...]
if C == 1: a = a[None]
assert a.dtype == {256: (np.float32 if SCALE == 0.5 else np.uint8), 65536: np.uint16}[MOD], a.dtype
assert np.array_equal(a, level0.astype(a.dtype)), 'level 0'
prev = a.astype('f8')
for l in range(1, L):
    h, w = prev.shape[2], prev.shape[3]
    p = np.zeros(prev.shape[:2] + (2 * ((h + 1) // 2), 2 * ((w + 1) // 2)))
    n = np.zeros_like(p)
    p[:, :, :h, :w] = prev; n[:, :, :h, :w] = 1
    s4 = p.reshape(p.shape[0], p.shape[1], p.shape[2] // 2, 2, p.shape[3] // 2, 2).sum(axis=(3, 5))
    n4 = n.reshape(n.shape[0], n.shape[1], n.shape[2] // 2, 2, n.shape[3] // 2, 2).sum(axis=(3, 5))
    want = (s4 / n4).astype('f4') if SCALE == 0.5 else np.floor(s4 / n4 + 0.5)
    b = g[str(l)][...]
    if C == 1: b = b[None]
    assert b.shape == want.shape, (l, b.shape, want.shape)
    assert np.array_equal(b.astype('f8'), want.astype('f8')), ('level', l, np.argwhere(b != want)[:3])
    prev = b.astype('f8')
)";
    EXPECT_EQ(runZarrPython(folder.path(), s), "");
}

INSTANTIATE_TEST_SUITE_P(Images, ZarrWrite, ::testing::ValuesIn(writeCases),
                         [](const ::testing::TestParamInfo<WriteCase>& testCase) { return std::string(testCase.param.name); });

TEST(ZarrPyramid, HalvesByRoundedMeansOverTheSamplesThatExist)
{
    // Three columns of two rows, and the bottom edge alone.
    const std::uint8_t upper[] = {1, 2, 10, 255}, lower[] = {2, 2, 11, 254};
    std::uint8_t out[2];
    // Each output sample is the mean of a two by two block, here 1, 2, 2, 2 and then 10, 255, 11,
    // 254. The second sum, 530, does not fit in a byte, so the adding must be done in a wider
    // type.
    halveRows(upper, lower, 4, 1, out);
    EXPECT_EQ(out[0], 2);    // 7/4 = 1.75
    EXPECT_EQ(out[1], 133);  // 530/4 = 132.5, half up
    const std::uint8_t odd[] = {1, 2, 4};
    // A null lower row stands for a bottom edge without a partner, so the first mean is over 1 and
    // 2 only. The cast is there because a bare nullptr carries no sample type.
    halveRows(odd, static_cast<const std::uint8_t*>(nullptr), 3, 1, out);
    EXPECT_EQ(out[0], 2);  // 1.5, half up
    // The third column has no neighbour to the right or below, so it is its own mean.
    EXPECT_EQ(out[1], 4);
}

// An input that must be refused, made by its own script, with the message expected on stderr.
struct RefusalCase {
    const char* name;
    const char* script;    // python, in the folder; makes in.zarr
    // The anchors at both ends leave no room for other output around the message, and .* stands
    // for the temporary folder's path. Brackets that belong to the message are escaped.
    const char* message;   // a regular expression of the one line
    // When true, opening must succeed, because the test then opens the volume in its own process.
    bool atRead;           // refused when slice 0 is read, not at opening
};

// Some rows need their numbers. ChunkOfTheWrongSize stores a valid zlib stream of 65 bytes where a
// 1 by 8 by 8 byte chunk needs 64. AbsentFloatChunkOfNaNFill writes only rows 0 to 3 of slice 0,
// so the first NaN comes from the absent chunk at row 4, column 0. In the two fifo rows an
// ordinary blocking open for reading would wait for a writer, so the file's kind has to be found
// out without that.
const RefusalCase refusalCases[] = {
    {"DamagedBloscChunk",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1', "
     "compressor=Blosc(cname='lz4'))\n"
     "a[...] = 3\nb = open('in.zarr/0.0.0', 'rb').read()\nopen('in.zarr/0.0.0', 'wb').write(b[:len(b) // 2])\n",
     "^\\[ERROR\\] Damaged Zarr chunk \\(blosc\\): .*in.zarr/0.0.0\n$", true},
    {"TruncatedZstdChunk",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1', compressor=Zstd())\n"
     "a[...] = np.arange(128).reshape(2, 8, 8)\nb = open('in.zarr/0.0.0', 'rb').read()\n"
     "open('in.zarr/0.0.0', 'wb').write(b[:-3])\n",
     "^\\[ERROR\\] Damaged Zarr chunk \\(zstd\\): .*in.zarr/0.0.0\n$", true},
    {"ChunkOfTheWrongSize",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1', compressor=Zlib())\n"
     "a[...] = 1\nimport zlib\nopen('in.zarr/0.0.0', 'wb').write(zlib.compress(bytes(65)))\n",
     "^\\[ERROR\\] Damaged Zarr chunk \\(zlib\\), or not of 64 bytes: .*in.zarr/0.0.0\n$", true},
    {"MalformedJson", "os.mkdir('in.zarr')\nopen('in.zarr/.zarray', 'w').write('{\"zarr_format\": 2,')\n",
     "^\\[ERROR\\] Malformed JSON: .*in.zarr/.zarray\n$", false},
    {"ShapeAndChunksDisagree",
     "zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1')\n"
     "m = json.load(open('in.zarr/.zarray'))\nm['chunks'] = [1, 8]\njson.dump(m, open('in.zarr/.zarray', 'w'))\n",
     "^\\[ERROR\\] Malformed Zarr metadata \\(shape and chunks of different lengths\\): .*in.zarr/.zarray\n$", false},
    {"LzmaCompressor",
     "from numcodecs import LZMA\nzarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1', "
     "compressor=LZMA())\n",
     "^\\[ERROR\\] Unsupported Zarr compressor: \"lzma\" \\(.*in.zarr/.zarray\\)\n$", false},
    {"SignedSamples", "zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='<i2')\n",
     "^\\[ERROR\\] Unsupported Zarr data type \"<i2\" \\(uint8, uint16 or float32\\): .*in.zarr/.zarray\n$",
     false},
    {"FortranOrder",
     "zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1', order='F')\n",
     "^\\[ERROR\\] Unsupported Zarr order \"F\" \\(only \"C\"\\): .*in.zarr/.zarray\n$", false},
    {"Filters",
     "from numcodecs import Delta\nzarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), "
     "dtype='u1', filters=[Delta(dtype='u1')])\n",
     "^\\[ERROR\\] Unsupported Zarr filters .*delta.*: .*in.zarr/.zarray\n$", false},
    {"TwoDimensions", "zarr.open('in.zarr', mode='w', shape=(8, 8), chunks=(8, 8), dtype='u1')\n",
     "^\\[ERROR\\] Unsupported Zarr array: 2 dimensions .*in.zarr/.zarray\n$", false},
    {"TwoTimePoints",
     "g = zarr.open_group('in.zarr', mode='w')\ng.create_dataset('0', shape=(2, 1, 2, 8, 8), dtype='u1')\n"
     "g.attrs['multiscales'] = [{'version': '0.4', 'axes': [{'name': 't', 'type': 'time'}, {'name': 'c', 'type': "
     "'channel'}] + [{'name': n, 'type': 'space'} for n in 'zyx'], 'datasets': [{'path': '0'}]}]\n",
     "^\\[ERROR\\] Unsupported OME-Zarr image: 2 time points \\(only 1\\): .*in.zarr/0/.zarray\n$", false},
    {"FourChannels",
     "g = zarr.open_group('in.zarr', mode='w')\ng.create_dataset('0', shape=(4, 2, 8, 8), dtype='u1')\n"
     "g.attrs['multiscales'] = [{'version': '0.4', 'axes': [{'name': 'c', 'type': 'channel'}] + "
     "[{'name': n, 'type': 'space'} for n in 'zyx'], 'datasets': [{'path': '0'}]}]\n",
     "^\\[ERROR\\] Unsupported OME-Zarr image: 4 channels \\(1 gray or 3 colour\\): .*in.zarr/0/.zarray\n$", false},
    {"AxesOfAnotherCount",
     "g = zarr.open_group('in.zarr', mode='w')\ng.create_dataset('0', shape=(2, 8, 8), dtype='u1')\n"
     "g.attrs['multiscales'] = [{'version': '0.4', 'axes': [{'name': n, 'type': 'space'} for n in 'yx'], "
     "'datasets': [{'path': '0'}]}]\n",
     "^\\[ERROR\\] Malformed OME-Zarr metadata \\(axes and the level's dimensions differ in number\\): "
     ".*in.zarr/.zattrs\n$",
     false},
    {"GroupWithoutImage", "zarr.open_group('in.zarr', mode='w')\n",
     "^\\[ERROR\\] Not an OME-Zarr image \\(a group without \"multiscales\"\\): .*in.zarr\n$", false},
    {"ChunkIsAFifo",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1')\n"
     "a[...] = 1\nos.remove('in.zarr/0.0.0')\nos.mkfifo('in.zarr/0.0.0')\n",
     "^\\[ERROR\\] Not a regular file: .*in.zarr/0.0.0\n$", true},
    // Nested chunks under metadata without dimension_separator (as older
    // writers of nested stores left them), and flat chunks under "/".
    {"NestedChunksUnderDottedMetadata",
     "a = zarr.open(zarr.NestedDirectoryStore('in.zarr'), mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1')\n"
     "a[...] = 7\nm = json.load(open('in.zarr/.zarray'))\nm.pop('dimension_separator', None)\n"
     "json.dump(m, open('in.zarr/.zarray', 'w'))\n",
     "^\\[ERROR\\] Zarr chunks stored with the separator \"/\", not the \".\" of the metadata "
     "\\(dimension_separator\\): .*in.zarr/.zarray\n$",
     false},
    {"FlatChunksUnderNestedMetadata",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 8, 8), dtype='u1')\n"
     "a[...] = 7\nm = json.load(open('in.zarr/.zarray'))\nm['dimension_separator'] = '/'\n"
     "json.dump(m, open('in.zarr/.zarray', 'w'))\n",
     "^\\[ERROR\\] Zarr chunks stored with the separator \".\", not the \"/\" of the metadata "
     "\\(dimension_separator\\): .*in.zarr/.zarray\n$",
     false},
    {"MetadataIsAFifo", "os.mkdir('in.zarr')\nos.mkfifo('in.zarr/.zarray')\n",
     "^\\[ERROR\\] Not a regular file: .*in.zarr/.zarray\n$", false},
    {"NotFiniteFloatSample",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 4, 8), dtype='<f4')\n"
     "a[...] = 1.5\na[0, 6, 3] = np.inf\n",
     "^\\[ERROR\\] Not a finite sample \\(NaN or infinity\\) at slice 0, row 6, column 3 of a 32-bit float Zarr "
     "array \\(an absent chunk reads as its fill_value\\): .*in.zarr\n$",
     true},
    {"AbsentFloatChunkOfNaNFill",
     "a = zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 4, 8), dtype='<f4', fill_value=np.nan)\n"
     "a[0, 0:4] = 2.0\n",
     "^\\[ERROR\\] Not a finite sample \\(NaN or infinity\\) at slice 0, row 4, column 0 of a 32-bit float Zarr "
     "array .*in.zarr\n$",
     true},
};

class ZarrRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal ends the process, so the refused call runs inside EXPECT_EXIT, which gives it a
// child process and compares its exit code and stderr. A crash by a signal does not count as exit
// code 1.
TEST_P(ZarrRefusal, OneLineNamesTheFile)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    const RefusalCase& c = GetParam();
    TempDir folder;
    ASSERT_EQ(runZarrPython(folder.path(), c.script), "");
    const std::string path = folder.file("in.zarr");
    if (c.atRead) {
        const ZarrVolume volume = openZarrVolume(path);
        // One sample per pixel is enough, as the reads below ask for gray.
        const std::size_t count = static_cast<std::size_t>(volume.width) * volume.height;
        std::vector<std::uint8_t> pixels(count);
        std::vector<float> floats(count);
        // The buffer has to match the volume's sample type. The refusals at reading use only uint8
        // and float32 arrays, so these two branches cover them.
        if (volume.type == SampleType::Float32)
            EXPECT_EXIT(volume.readRegion(0, 0, 0, volume.width, volume.height, true, floats.data(),
                                          static_cast<std::size_t>(volume.width)),
                        ::testing::ExitedWithCode(1), c.message);
        else
            EXPECT_EXIT(volume.readRegion(0, 0, 0, volume.width, volume.height, true, pixels.data(),
                                          static_cast<std::size_t>(volume.width)),
                        ::testing::ExitedWithCode(1), c.message);
    } else {
        // Here the refusal must come from the metadata or the folder's layout alone, before any
        // samples are asked for.
        EXPECT_EXIT(openZarrVolume(path), ::testing::ExitedWithCode(1), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZarrRefusal, ::testing::ValuesIn(refusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& testCase) { return std::string(testCase.param.name); });

}  // namespace
