// Runs of the tool on OME-Zarr: a Zarr input (as python3-zarr writes it)
// and a Zarr output (as python3-zarr reads it) give the samples of the
// tile-grid run of the same volume, on both paths, for every thread and
// process count with byte-identical chunks, with the pyramid and NGFF 0.4
// metadata checked against numpy; sigmas 0 convert exactly; the run's
// refusals; a killed run resumed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>
#include <cstdlib>
#include <unistd.h>

#include "jobsupport.h"
#include "reliability/reliability_support.h"
#include "support/testsupport.h"
#include "zarrtestsupport.h"

namespace {

constexpr double jobSeconds = 240;

// Python: `grid(description)` assembles a tile-grid volume as (D, H, W) or
// (D, H, W, 3); `level0(path)` reads an image group's level 0 in the same
// form; `check_image(path, ...)` checks its metadata and pyramid.
const char* const helpers = R"(
import tifffile
def grid(desc):
    D, H, W, C, B = [int(n) for n in open(desc + '.raw.shape').read().split()]
    v = np.fromfile(desc + '.raw', dtype='u1' if B == 1 else '<u2').reshape(D, H, W, C)
    return v[..., 0] if C == 1 else v
def level(g, l):
    a = g[str(l)][...]
    return np.moveaxis(a, 0, -1) if a.ndim == 4 else a
def check_image(path, chunks, levels):
    g = zarr.open_group(path, mode='r')
    ms = g.attrs['multiscales'][0]
    assert ms['version'] == '0.4'
    a0 = g['0']
    colour = a0.ndim == 4
    assert [a['name'] for a in ms['axes']] == (['c'] if colour else []) + ['z', 'y', 'x'], ms['axes']
    assert len(ms['datasets']) == levels, (len(ms['datasets']), levels)
    assert tuple(a0.chunks[-3:]) == tuple(chunks), (a0.chunks, chunks)
    assert a0.compressor.codec_id == 'blosc' and a0.compressor.cname == 'zstd', a0.compressor
    prev = level(g, 0).astype('f8')
    for l in range(1, levels):
        scale = ms['datasets'][l]['coordinateTransformations'][0]['scale']
        assert scale[-3:] == [1.0, 2.0 ** l, 2.0 ** l], scale
        if prev.ndim == 3: prev = prev[..., None]
        D, h, w, c = prev.shape
        p = np.zeros((D, h + h % 2, w + w % 2, c)); n = np.zeros_like(p)
        p[:, :h, :w] = prev; n[:, :h, :w] = 1
        s = p.reshape(D, p.shape[1] // 2, 2, p.shape[2] // 2, 2, c).sum(axis=(2, 4))
        k = n.reshape(D, p.shape[1] // 2, 2, p.shape[2] // 2, 2, c).sum(axis=(2, 4))
        want = np.floor(s / k + 0.5)
        got = level(g, l).astype('f8')
        if got.ndim == 3: got = got[..., None]
        assert np.array_equal(got, want), ('level', l)
        prev = got
def same(a, b, what):
    assert a.shape == b.shape and a.dtype == b.dtype, (what, a.shape, b.shape, a.dtype, b.dtype)
    if not np.array_equal(a, b):
        raise AssertionError((what, np.argwhere(a != b)[:3].tolist()))
)";

// The volume of the description as a Zarr input: a bare array ("3d") or a
// t, c, z, y, x image ("5d"), with the chunks and compressor given.
std::string writeZarrInput(const std::string& kind, const std::string& chunks, const std::string& compressor)
{
    return "v = grid('vol/in.txt')\n"
           "if v.ndim == 3: v = v[..., None]\n"
           "a = np.moveaxis(v, -1, 0)\n"
           "kind = '" + kind + "'\n"
           "if kind == '3d':\n"
           "    z = zarr.open('in.zarr', mode='w', shape=a.shape[1:], chunks=" + chunks + ", dtype=a.dtype, "
           "compressor=" + compressor + ")\n"
           "    z[...] = a[0]\n"
           "else:\n"
           "    g = zarr.open_group('in.zarr', mode='w')\n"
           "    z = g.create_dataset('0', shape=(1,) + a.shape, chunks=" + chunks + ", dtype=a.dtype, compressor=" +
           compressor + ", dimension_separator='/')\n"
           "    z[...] = a[None]\n"
           "    g.attrs['multiscales'] = [{'version': '0.4', 'axes': [{'name': 't', 'type': 'time'}, {'name': 'c', "
           "'type': 'channel'}] + [{'name': n, 'type': 'space', 'unit': 'micrometer'} for n in 'zyx'], "
           "'datasets': [{'path': '0', 'coordinateTransformations': [{'type': 'scale', 'scale': [1.0] * 5}]}]}]\n";
}

struct RunCase {
    const char* name;
    TestVolume volume;
    const char* kind;            // of the Zarr input
    const char* inputChunks;     // python tuple
    const char* compressor;      // python expression
    std::vector<std::string> options;  // of every run
    std::vector<std::string> zarrOptions;  // of the Zarr-output runs
    const char* outputChunks;    // python tuple the output's level 0 has
    int levels;                  // the output has
    bool twoPasses;
    int threads, processes;      // of the compared run (the first is one thread, one process)
};

const RunCase runCases[] = {
    {"GrayOnePassBandsOfTwoLargerInputChunksUnderMpi", {5, 3, 3, 16, 12, 9, 5, false, false, "tif"}, "3d",
     "(1, 24, 32)", "Blosc(cname='zstd', shuffle=Blosc.SHUFFLE)",
     {"--xySigma", "1.5", "--zSigma", "1", "--xyBlocks", "2"}, {"--chunks", "1,12,16"}, "(1, 12, 16)", 3, false, 2,
     2},
    {"GrayOnePassOddChunksThreads", {5, 3, 3, 9, 7, 5, 3, false, false, "tif"}, "3d", "(1, 7, 9)",
     "Blosc(cname='zstd', shuffle=Blosc.SHUFFLE)", {"--xySigma", "1", "--zSigma", "1"}, {}, "(1, 7, 9)", 3, false,
     3, 0},
    {"ColourTwoPassesRejectNoBlack", {6, 3, 2, 16, 12, 7, 12, true, true, "tif"}, "5d", "(1, 1, 2, 12, 16)",
     "Zstd(level=2)", {"--xySigma", "1", "--zSigma", "1.2", "--zReject", "1", "--noBlack"}, {}, "(1, 12, 16)", 3,
     true, 2, 0},
    {"SixteenBitDeepChunksUnderMpi", {9, 2, 3, 12, 10, 12, 7, false, true, "tif", 16}, "3d", "(4, 10, 12)",
     "Blosc(cname='lz4', shuffle=Blosc.BITSHUFFLE)", {"--xySigma", "0.8", "--zSigma", "0.7", "--noBlack"},
     {"--chunks", "2,10,12", "--levels", "2"}, "(2, 10, 12)", 2, false, 2, 3},
    {"GrayAsColourTwoPassesUnderMpi", {4, 3, 3, 16, 12, 9, 5, false, false, "tif"}, "5d", "(1, 1, 1, 12, 16)",
     "None", {"--xySigma", "1", "--zSigma", "1", "--channels", "3"}, {"--chunks", "3,12,16"}, "(3, 12, 16)", 3,
     true, 1, 2},
};

class ZarrRun : public ::testing::TestWithParam<RunCase> {};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Runs the rest of the scope in the folder (relative tile names).
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& folder) : previous(getcwd(nullptr, 0))
    {
        if (chdir(folder.c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << folder;
    }
    ~ScopedWorkingDirectory()
    {
        if (chdir(previous) != 0)
            ADD_FAILURE() << "cannot go back to " << previous;
        free(previous);
    }

private:
    char* previous;
};

// The files of a Zarr group, by relative path, but for its metadata, which
// names the group.
std::map<std::string, std::string> groupFiles(const std::string& path)
{
    std::map<std::string, std::string> files = filesBesideLocks(path);
    files.erase(".zattrs");
    return files;
}

TEST_P(ZarrRun, SamplesOfTheTileGridRunAndTheSameChunksEverywhere)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    const RunCase& c = GetParam();
#ifndef TILESMOOTH_WITH_MPI
    if (c.processes > 0)
        GTEST_SKIP() << "built without MPI";
#endif
    TempDir folder;
    writeTestVolume(folder.file("vol"), c.volume);
    dumpTileGrid(folder.file("vol/in.txt"));
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + writeZarrInput(c.kind, c.inputChunks, c.compressor)),
              "");
    const std::vector<std::string> environment = runEnvironment(0, c.twoPasses);

    // The tile-grid run of the same volume, and the three Zarr runs.
    ASSERT_EQ(runShell("mkdir ref z", folder.path()).exitStatus, 0);
    const auto run = [&](int processes, int threads, const std::vector<std::string>& arguments) {
        const RunResult result = runTool(processes, joined(joined(arguments, {"--threads", std::to_string(threads)}),
                                                           c.options),
                                         folder.path(), runEnvironment(processes, c.twoPasses), jobSeconds);
        EXPECT_TRUE(result.ended);
        EXPECT_EQ(result.status, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
    };
    run(0, 1, {"--in", "vol/in.txt", "--out", "ref.txt", "--header", "ref/t"});
    run(0, 1, joined({"--in", "in.zarr", "--out", "out.zarr"}, c.zarrOptions));
    run(0, 1, joined({"--in", "vol/in.txt", "--out", "grid.zarr"}, c.zarrOptions));
    run(0, 1, {"--in", "in.zarr", "--out", "z.txt", "--header", "z/t"});
    run(c.processes, c.threads, joined({"--in", "in.zarr", "--out", "again.zarr"}, c.zarrOptions));
    if (HasFailure())
        return;

    EXPECT_EQ(firstFileDifference(groupFiles(folder.file("again.zarr")), groupFiles(folder.file("out.zarr"))), "")
        << c.processes << " processes x " << c.threads << " threads";
    const ScopedWorkingDirectory inFolder(folder.path());
    dumpTileGrid("ref.txt");
    dumpTileGrid("z.txt");
    const std::string check = std::string(helpers) +
                              "ref = grid('ref.txt')\n"
                              "colour = " + (c.volume.colour || c.options.back() == "3" ? "True" : "False") + "\n"
                              "if colour and ref.ndim == 3: ref = np.repeat(ref[..., None], 3, axis=-1)\n"
                              "for path in ['out.zarr', 'grid.zarr']:\n"
                              "    check_image(path, " + c.outputChunks + ", " + std::to_string(c.levels) + ")\n"
                              "    same(level(zarr.open_group(path, mode='r'), 0), ref, path)\n"
                              "zt = grid('z.txt')\n"
                              "same(zt, ref, 'z.txt')\n";
    EXPECT_EQ(runZarrPython(folder.path(), check), "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, ZarrRun, ::testing::ValuesIn(runCases),
                         [](const ::testing::TestParamInfo<RunCase>& testCase) {
                             return std::string(testCase.param.name);
                         });

TEST(ZarrRun, SigmasZeroConvertExactlyBothWays)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    const TestVolume volume{4, 3, 2, 16, 12, 5, 7, true, false, "tif", 16};
    writeTestVolume(folder.file("vol"), volume);
    dumpTileGrid(folder.file("vol/in.txt"));
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + writeZarrInput("5d", "(1, 3, 1, 5, 7)", "GZip()")),
              "");
    ASSERT_EQ(runShell("mkdir back", folder.path()).exitStatus, 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--in", "in.zarr", "--out", "out.zarr", "--levels", "1"},
          std::vector<std::string>{"--in", "out.zarr", "--out", "back.txt", "--header", "back/t"}}) {
        const RunResult result = runTool(0, arguments, folder.path(), {}, jobSeconds);
        ASSERT_EQ(result.status, 0) << result.standardError;
    }
    const ScopedWorkingDirectory inFolder(folder.path());
    dumpTileGrid("back.txt");
    EXPECT_EQ(runZarrPython(folder.path(), std::string(helpers) +
                                               "v = grid('vol/in.txt')\n"
                                               "same(level(zarr.open_group('out.zarr', mode='r'), 0), v, 'zarr')\n"
                                               "same(grid('back.txt'), v, 'back')\n"),
              "");
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;  // the one error line, as a regular expression
};

const RefusalCase refusalCases[] = {
    {"OutputIsTheInput", {"--in", "in.zarr", "--out", "in.zarr"},
     "^\\[ERROR\\] The output group in.zarr is or contains the input in.zarr$"},
    {"OutputContainsTheTiles", {"--in", "grid.zarr/in.txt", "--out", "grid.zarr/"},
     "^\\[ERROR\\] The output group grid.zarr is or contains the input grid.zarr/in.txt$"},
    {"DescriptionOverTheInputMetadata", {"--in", "in.zarr", "--out", "in.zarr/.zarray", "--header", "t"},
     "^\\[ERROR\\] The output description in.zarr/.zarray is the same file as the input in.zarr/.zarray$"},
    {"OutputInsideTheInput", {"--in", "in.zarr", "--out", "in.zarr/inner.zarr"},
     "^\\[ERROR\\] The output group in.zarr/inner.zarr lies inside the input in.zarr$"},
    {"ChunksOtherThanTheTiles", {"--in", "vol/in.txt", "--out", "out.zarr", "--chunks", "1,8,8"},
     "^\\[ERROR\\] --chunks 1,8,8: with a tile-grid input the chunks across are the tiles, 16 x 12 \\(Y,X = "
     "12,16\\)$"},
    {"ChunksNotThreeNumbers", {"--in", "in.zarr", "--out", "out.zarr", "--chunks", "1,8"},
     "^\\[ERROR\\] --chunks must be three whole numbers above 0, Z,Y,X: \"1,8\"$"},
    {"LevelsWithoutZarrOutput", {"--in", "in.zarr", "--out", "out.txt", "--levels", "2"},
     "^\\[ERROR\\] --levels needs --out to name a Zarr folder \\(ending in .zarr\\)$"},
    {"LevelsZero", {"--in", "in.zarr", "--out", "out.zarr", "--levels", "0"},
     "^\\[ERROR\\] --levels must be a whole number from 1 to 32: \"0\"$"},
    {"LzwCompression", {"--in", "in.zarr", "--out", "out.zarr", "--compression", "lzw"},
     "^\\[ERROR\\] --compression lzw: a Zarr output holds zstd, deflate or none$"},
};

class ZarrRunRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ZarrRunRefusal, OneLineAndNothingWritten)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    const RefusalCase& c = GetParam();
    TempDir folder;
    writeTestVolume(folder.file("vol"), TestVolume{});
    writeTestVolume(folder.file("grid.zarr"), TestVolume{});
    dumpTileGrid(folder.file("vol/in.txt"));
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + writeZarrInput("3d", "(1, 12, 16)", "Zstd()")),
              "");
    const std::map<std::string, std::string> before = filesBesideLocks(folder.path());
    const RunResult result = runTool(0, c.arguments, folder.path(), {}, jobSeconds);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = errorLines(result.standardError);
    ASSERT_EQ(lines.size(), 1u) << result.standardError;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(c.message))) << lines[0];
    EXPECT_EQ(firstFileDifference(filesBesideLocks(folder.path()), before), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, ZarrRunRefusal, ::testing::ValuesIn(refusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& testCase) {
                             return std::string(testCase.param.name);
                         });

// A chunk far larger than its array (absent, so read as its fill value)
// needs more memory than the run may take: one line, status 1, and no
// temporaries or lock files left, as for any error.
TEST(ZarrRun, AnAllocationThatFailsEndsTheRunWithOneLine)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    if (sanitizedBuild())
        GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer";
    TempDir folder;
    ASSERT_EQ(runZarrPython(folder.path(), "zarr.open('in.zarr', mode='w', shape=(2, 8, 8), chunks=(1, 40000, 40000), "
                                           "dtype='<f4', compressor=numcodecs.Zstd(), fill_value=1.5)\n"),
              "");
    ProcessLimits limits;
    limits.addressSpaceBytes = 2048ll << 20;
    for (const char* out : {"out.zarr", "out.txt"}) {
        const CommandResult result =
            runToolWithLimits({"--in", "in.zarr", "--out", out, "--header", "o", "--xySigma", "1"}, folder.path(),
                              limits);
        EXPECT_EQ(result.exitStatus, 1) << out;
        EXPECT_EQ(result.standardError, "[ERROR] Not enough memory for the run: an allocation failed\n") << out;
        EXPECT_EQ(filesEndingIn(folder.path(), ".partial"), std::vector<std::string>()) << out;
        EXPECT_EQ(filesEndingIn(folder.path(), ".lock"), std::vector<std::string>()) << out;
    }
}

TEST(ZarrRun, FloatSamplesAsTheTileGridRunGivesThem)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    // The same float volume as a Zarr array and as uncompressed float TIFF
    // tiles (tifffile).
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + R"(
rng = np.random.default_rng(3)
v = (rng.random((4, 20, 24)) * 1000 - 100).astype('f4')
z = zarr.open('in.zarr', mode='w', shape=v.shape, chunks=(1, 10, 12), dtype='<f4', compressor=Zstd())
z[...] = v
os.mkdir('tiles'); os.mkdir('ref')
names = []
for s in range(4):
    for y in range(2):
        for x in range(2):
            names.append('tiles/t_z%d_y%d_x%d.tif' % (s, y, x))
            tifffile.imwrite(names[-1], v[s, y * 10:(y + 1) * 10, x * 12:(x + 1) * 12])
open('in.txt', 'w').write('width: 2\nheight: 2\ndepth: 4\n' + '\n'.join(names) + '\n')
np.save('v.npy', v)
)"),
              "");
    const std::vector<std::vector<std::string>> runs = {
        {"--in", "in.zarr", "--out", "out.zarr", "--xySigma", "1", "--zSigma", "1", "--threads", "3"},
        {"--in", "in.zarr", "--out", "copy.zarr", "--levels", "1"},
        {"--in", "in.txt", "--out", "ref.txt", "--header", "ref/t", "--compression", "none", "--xySigma", "1",
         "--zSigma", "1"}};
    for (const std::vector<std::string>& arguments : runs) {
        const RunResult result = runTool(0, arguments, folder.path(), {}, jobSeconds);
        ASSERT_EQ(result.status, 0) << result.standardError;
    }
    EXPECT_EQ(runZarrPython(folder.path(), std::string(helpers) + R"(
v = np.load('v.npy')
same(zarr.open_group('copy.zarr', mode='r')['0'][...], v, 'copy')
ref = np.zeros_like(v)
for s in range(4):
    for y in range(2):
        for x in range(2):
            ref[s, y * 10:(y + 1) * 10, x * 12:(x + 1) * 12] = tifffile.imread('ref/t_z%d_y%d_x%d.tiff' % (s, y, x))
g = zarr.open_group('out.zarr', mode='r')
same(g['0'][...], ref, 'level 0')
a = ref
want = (((a[:, 0::2, 0::2] + a[:, 0::2, 1::2]) + a[:, 1::2, 0::2]) + a[:, 1::2, 1::2]) / np.float32(4)
same(g['1'][...], want.astype('f4'), 'level 1')
)"),
              "");
}

TEST(ZarrRun, SliceFoldersOnlyForTiles)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    writeTestVolume(folder.file("vol"), TestVolume{});
    for (const bool twoPasses : {false, true}) {
        const RunResult result = runTool(0, {"--in", "vol/in.txt", "--out", "out.zarr", "--subDirs", "--header", "o",
                                             "--xySigma", "1", "--zSigma", "1"},
                                         folder.path(), runEnvironment(0, twoPasses), jobSeconds);
        ASSERT_EQ(result.status, 0) << result.standardError;
        EXPECT_FALSE(fileExists(folder.file("o_0"))) << (twoPasses ? "two passes" : "one pass");
        EXPECT_TRUE(fileExists(folder.file("out.zarr/.zattrs")));
    }
}

TEST(ZarrRun, CompressionNamesTheChunksCodec)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    writeTestVolume(folder.file("vol"), TestVolume{});
    dumpTileGrid(folder.file("vol/in.txt"));
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + writeZarrInput("3d", "(1, 12, 16)", "Zstd()")),
              "");
    for (const char* choice : {"deflate", "none", "zstd"}) {
        const RunResult result = runTool(0, {"--in", "in.zarr", "--out", std::string(choice) + ".zarr", "--xySigma",
                                             "1", "--compression", choice},
                                         folder.path(), {}, jobSeconds);
        ASSERT_EQ(result.status, 0) << result.standardError;
    }
    EXPECT_EQ(runZarrPython(folder.path(), std::string(helpers) + R"(
g = {n: zarr.open_group(n + '.zarr', mode='r') for n in ['deflate', 'none', 'zstd']}
assert g['deflate']['0'].compressor.codec_id == 'zlib'
assert g['none']['0'].compressor is None
assert g['zstd']['0'].compressor.cname == 'zstd'
for n in g:
    same(level(g[n], 0), level(g['zstd'], 0), n)
)"),
              "");
}

TEST(ZarrRun, ASecondRunOnTheSameGroupIsRefused)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    writeTestVolume(folder.file("vol"), TestVolume{});
    dumpTileGrid(folder.file("vol/in.txt"));
    ASSERT_EQ(runZarrPython(folder.path(), std::string(helpers) + writeZarrInput("3d", "(1, 12, 16)", "Zstd()")),
              "");
    // flock(1) holds the group's lock while the tool runs.
    const CommandResult result = runShell(std::string("flock out.zarr.lock ") + TILESMOOTH_BINARY +
                                              " --in in.zarr --out out.zarr",
                                          folder.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "[ERROR] Another run is writing the same output group (locked: out.zarr.lock)\n");
    EXPECT_FALSE(fileExists(folder.file("out.zarr")));
}

// The 40-slice gray volume of the resume tests as in.zarr, a 3-D array of
// 1 x 12 x 16 zstd chunks; empty when python3-zarr wrote it, else why not.
std::string writeResumedInput(const TempDir& folder)
{
    writeTestVolume(folder.file("vol"), TestVolume{40, 4, 3, 16, 12, 16, 12, false, false, "tif"});
    dumpTileGrid(folder.file("vol/in.txt"));
    return runZarrPython(folder.path(), std::string(helpers) + writeZarrInput("3d", "(1, 12, 16)", "Zstd()"));
}

// Runs the tool with `arguments` and --out out.zarr in the folder, killed
// once its journal records a unit and before the group's metadata is
// written; a few attempts, each from an empty out.zarr. Whether one was
// caught under way.
bool killedUnderWay(const TempDir& folder, const std::vector<std::string>& arguments)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        runShell("rm -rf out.zarr out.zarr.journal out.zarr.lock", folder.path());
        StartedCommand first(toolCommand(0, joined({"--out", "out.zarr"}, arguments)), folder.path(),
                             {"TILESMOOTH_MEMORY_BUDGET=1G"});
        const bool caught =
            killOneProcessAfter(first, folder.file("out.zarr.journal"), 1, false, folder.file("out.zarr/.zattrs"));
        first.waitAtMost(jobSeconds);
        if (caught)
            return true;
    }
    return false;
}

TEST(ZarrRun, AKilledRunResumedGivesTheSameChunks)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    ASSERT_EQ(writeResumedInput(folder), "");
    const std::vector<std::string> arguments = {"--in", "in.zarr", "--xySigma", "1", "--zSigma", "1",
                                                "--xyBlocks", "1", "--chunks", "2,12,16", "--resume"};
    ASSERT_EQ(runTool(0, joined({"--out", "whole.zarr"}, arguments), folder.path(), {}, jobSeconds).status, 0);
    if (!killedUnderWay(folder, arguments))
        GTEST_SKIP() << "every attempt ended before it could be killed";
    EXPECT_FALSE(fileExists(folder.file("out.zarr/.zattrs")));
    const RunResult resumed = runTool(0, joined(joined({"--out", "out.zarr"}, arguments), {"--verbose"}),
                                      folder.path(), {}, jobSeconds);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    const std::pair<long long, long long> units = unitsResumed(resumed.standardOutput);
    EXPECT_GT(units.first, 0) << resumed.standardOutput;
    EXPECT_EQ(firstFileDifference(groupFiles(folder.file("out.zarr")), groupFiles(folder.file("whole.zarr"))), "");
}

// The input's metadata says how its chunks decode: edited between the
// attempts (here the fill value of absent chunks), no chunk file changes,
// yet the samples do; the resume is refused before any work.
TEST(ZarrRun, AResumeAfterTheInputMetadataChangedIsRefused)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    ASSERT_EQ(writeResumedInput(folder), "");
    const std::vector<std::string> arguments = {"--in", "in.zarr", "--xySigma", "1", "--zSigma", "1",
                                                "--xyBlocks", "1", "--resume"};
    if (!killedUnderWay(folder, arguments))
        GTEST_SKIP() << "every attempt ended before it could be killed";
    ASSERT_EQ(runZarrPython(folder.path(), "m = json.load(open('in.zarr/.zarray'))\nm['fill_value'] = 9\n"
                                           "json.dump(m, open('in.zarr/.zarray', 'w'))\n"),
              "");
    const std::map<std::string, std::string> before = groupFiles(folder.file("out.zarr"));
    const RunResult resumed = runTool(0, joined({"--out", "out.zarr"}, arguments), folder.path(), {}, jobSeconds);
    EXPECT_EQ(resumed.status, 1);
    const std::vector<std::string> lines = errorLines(resumed.standardError);
    ASSERT_EQ(lines.size(), 1u) << resumed.standardError;
    EXPECT_EQ(lines[0], "[ERROR] --resume refused: the input listing in.zarr is not the one the journal "
                        "out.zarr.journal was written for");
    EXPECT_EQ(firstFileDifference(groupFiles(folder.file("out.zarr")), before), "");
}

struct GoneChunksCase {
    const char* name;
    const char* xyBlocks;
    const char* removal;  // shell, in the folder, after the kill
};

// Every chunk file written goes, the group's metadata staying; or only those
// of level 1, which the one pass fills from the tiles of one band.
const GoneChunksCase goneChunksCases[] = {
    {"EveryChunkFile", "1", "find out.zarr -type f ! -name '.z*' -delete"},
    {"LevelOneChunksFilledFromTheTiles", "4", "find out.zarr/1 -type f ! -name '.z*' -delete"},
};

class ZarrGoneChunks : public ::testing::TestWithParam<GoneChunksCase> {};

TEST_P(ZarrGoneChunks, AResumeRedoesTheUnitsWhoseChunkFilesAreGone)
{
    if (!pythonZarrAvailable())
        GTEST_SKIP() << "/usr/bin/python3 lacks zarr, numcodecs or numpy";
    TempDir folder;
    writeTestVolume(folder.file("vol"), TestVolume{40, 4, 3, 16, 12, 16, 12, false, false, "tif"});
    const std::vector<std::string> arguments = {"--in", folder.file("vol/in.txt"), "--xySigma", "1", "--zSigma",
                                                "1", "--xyBlocks", GetParam().xyBlocks, "--chunks", "2,12,16",
                                                "--resume"};
    ASSERT_EQ(runTool(0, joined({"--out", "whole.zarr"}, arguments), folder.path(), {}, jobSeconds).status, 0);
    if (!killedUnderWay(folder, arguments))
        GTEST_SKIP() << "every attempt ended before it could be killed";
    const int recorded = journalRecords(folder.file("out.zarr.journal"));
    ASSERT_GE(recorded, 1);
    runShell(GetParam().removal, folder.path());
    const RunResult resumed = runTool(0, joined(joined({"--out", "out.zarr"}, arguments), {"--verbose"}),
                                      folder.path(), {}, jobSeconds);
    ASSERT_EQ(resumed.status, 0) << resumed.standardError;
    EXPECT_NE(resumed.standardOutput.find("Redone: " + std::to_string(recorded) + " units"), std::string::npos)
        << resumed.standardOutput;
    EXPECT_EQ(firstFileDifference(groupFiles(folder.file("out.zarr")), groupFiles(folder.file("whole.zarr"))), "");
}

INSTANTIATE_TEST_SUITE_P(Removals, ZarrGoneChunks, ::testing::ValuesIn(goneChunksCases),
                         [](const ::testing::TestParamInfo<GoneChunksCase>& testCase) {
                             return std::string(testCase.param.name);
                         });

}  // namespace
