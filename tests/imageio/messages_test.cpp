// What the image libraries say when many workers read, write or size tiles
// at once: a failed run shows one worker's library message and that worker's
// fatal line, nothing of the others; warnings of operations that succeed
// come out, each line whole.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "base/report.h"
#include "fixtures.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"

namespace {

constexpr int workerCount = 8;

// The fatal-error hook while workers fail together: each failing worker waits
// here until all have failed, so that every library message is in before any
// fatal line can be written (the case in which a direct print from the
// libraries would show most). The last one to arrive removes the death-test
// child's directory.
std::atomic<int> failedWorkers{0};
std::atomic<bool> allFailed{false};
std::string childDirectory;

void waitUntilEveryWorkerFailed(const std::string&)
{
    if (failedWorkers.fetch_add(1) + 1 == workerCount) {
        std::error_code ignored;
        std::filesystem::remove_all(childDirectory, ignored);
        allFailed = true;
    }
    // Bounded, so that a worker that did not fail cannot hang the child.
    for (int waited = 0; waited < 60000 && !allFailed; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

using TileOperation = void (*)(const std::string& path);

void readGray(const std::string& path)
{
    int width = 0, height = 0;
    readImageGray(path, width, height);
}

void readColor(const std::string& path)
{
    int width = 0, height = 0;
    readImageColor(path, width, height);
}

void probe(const std::string& path)
{
    int width = 0, height = 0, samples = 0, bits = 0;
    readImageSize(path, width, height, samples, bits);
}

// Noise: no codec gets 64 x 64 of it under the file-size limit below.
void writeNoise(const std::string& path)
{
    static const Bytes pixels = noisePixels(64 * 64 * 3);
    writeImageColor(path, pixels.data(), 64, 64);
}

void noTile(const std::string&) {}
void textTile(const std::string& path) { writeFileText(path, "plain text, not an image at all"); }
void cutTiff(const std::string& path) { writeCutShortTiff(path, 32, 8, 1); }

struct WorkersFailCase {
    const char* name;
    const char* extension;
    TileOperation prepare;  // writes the tile of one worker
    TileOperation operation;
    bool fullDisk;          // the workers' writes fail as on a full disk
    std::string expected;   // the whole of standard error
};

// A case prints as its name, in test listings and failure messages.
void PrintTo(const WorkersFailCase& c, std::ostream* os) { *os << c.name; }

class WorkersFailTogether : public ImageFileTest, public ::testing::WithParamInterface<WorkersFailCase> {};

// Runs the operation on one tile per worker, all at once. Every operation
// must end the process; if all of them return, the child ends with 0.
void failTogether(const std::vector<std::string>& tiles, TileOperation operation, bool fullDisk,
                  const std::string& directory)
{
    childDirectory = directory;
    setFatalErrorHook(waitUntilEveryWorkerFailed);
    if (fullDisk) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::atomic<int> starting{int(tiles.size())};
    std::vector<std::thread> workers;
    for (const std::string& tile : tiles) {
        workers.emplace_back([&starting, &tile, operation] {
            starting.fetch_sub(1);
            while (starting.load() > 0)
                std::this_thread::yield();
            operation(tile);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::exit(0);
}

TEST_P(WorkersFailTogether, OneLibraryMessageAndOneFatalLine)
{
    const WorkersFailCase& c = GetParam();
    std::vector<std::string> tiles;
    for (int i = 0; i < workerCount; ++i) {
        tiles.push_back(directory.file("tile" + std::to_string(i) + "." + c.extension));
        c.prepare(tiles.back());
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EXIT(failTogether(tiles, c.operation, c.fullDisk, directory.path()), ::testing::ExitedWithCode(1),
                    c.expected);
    }
}

// Names of the failing tile, whichever worker's it is.
const std::string anyTile = "[^\n]*/tile[0-7]\\.";

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkersFailTogether,
    ::testing::Values(
        WorkersFailCase{"MissingTiff", "tif", noTile, readGray, false,
                        "^TIFFOpen: " + anyTile + "tif: No such file or directory\\.\n"
                        "\\[ERROR\\] TIFFOpen failed \\(" + anyTile + "tif\\)\n$"},
        WorkersFailCase{"TiffCutShort", "tif", cutTiff, readColor, false,
                        "^TIFFReadDirectory: Warning, Bogus \"StripByteCounts\" field, ignoring and calculating from "
                        "imagelength\\.\nTIFFFillStrip: Read error [^\n]*; got 32 bytes, expected 256\\.\n"
                        "\\[ERROR\\] Failed to read scanline 0: " + anyTile + "tif\n$"},
        // A TIFF is encoded in memory and written whole, so the disk's
        // refusal comes after the library is done: only the fatal line.
        WorkersFailCase{"TiffOnFullDisk", "tif", noTile, writeNoise, true,
                        "^\\[ERROR\\] Failed to write TIFF file: " + anyTile + "tif\n$"},
        WorkersFailCase{"TextAsJpeg", "jpg", textTile, readGray, false,
                        "^Not a JPEG file: starts with 0x70 0x6c\n\\[ERROR\\] JPEG error occured \\(" + anyTile +
                            "jpg\\)\n$"},
        WorkersFailCase{"TextAsJpegProbed", "jpg", textTile, probe, false,
                        "^Not a JPEG file: starts with 0x70 0x6c\n\\[ERROR\\] JPEG error occured \\(" + anyTile +
                            "jpg\\)\n$"},
        WorkersFailCase{"JpegOnFullDisk", "jpg", noTile, writeNoise, true,
                        "^Output file write error --- out of disk space\\?\n"
                        "\\[ERROR\\] Failed to write JPEG file: " + anyTile + "jpg\n$"},
        WorkersFailCase{"TextAsPng", "png", textTile, readColor, false,
                        "^libpng error: [^\n]+\n\\[ERROR\\] PNG error occured: " + anyTile + "png\n$"},
        WorkersFailCase{"PngOnFullDisk", "png", noTile, writeNoise, true,
                        "^libpng error: Write Error\n\\[ERROR\\] PNG error occured: " + anyTile + "png\n$"}),
    [](const ::testing::TestParamInfo<WorkersFailCase>& param) { return std::string(param.param.name); });

// ---- warnings of operations that succeed ----

// A TIFF whose directory holds a tag the library does not know.
void tiffWithUnknownTag(const std::string& path) { writeCutShortTiff(path, 4, 2, 2, 65000); }

// A JPEG of a JFIF revision the library does not know (2.01).
void jpegOfUnknownRevision(const std::string& path)
{
    const Bytes pixels = noisePixels(32 * 32);
    JPEGWriteGray(path, pixels.data(), 32, 32);
    Bytes bytes = readFileBytes(path);
    bytes.at(11) = 2;  // the major version in the JFIF marker after the start of image
    writeFileText(path, std::string(bytes.begin(), bytes.end()));
}

// A PNG with a text chunk whose CRC does not hold (ancillary: only a warning).
void pngWithDamagedText(const std::string& path)
{
    const Bytes pixels = noisePixels(4 * 4 * 3);
    PNGWriteColor(path, pixels.data(), 4, 4);
    Bytes bytes = readFileBytes(path);
    const Bytes text = {0, 0, 0, 3, 't', 'E', 'X', 't', 'k', 0, 'v', 0, 0, 0, 0};
    bytes.insert(bytes.begin() + 33, text.begin(), text.end());  // after the signature and IHDR
    writeFileText(path, std::string(bytes.begin(), bytes.end()));
}

struct WarningCase {
    const char* name;
    TileOperation prepare;
    std::string expected;  // what the first read prints
    int linesPerRead;       // the library lines one read raises
};

class LibraryWarnings : public ImageFileTest {};

TEST_F(LibraryWarnings, PrintedWholeTheFirstTimeThenCounted)
{
    const WarningCase cases[] = {
        {"warning.tif", tiffWithUnknownTag,
         "TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n", 1},
        {"warning.jpg", jpegOfUnknownRevision, "Warning: unknown JFIF revision number 2.01\n", 1},
        {"warning.png", pngWithDamagedText, "libpng warning: tEXt: CRC error\n", 1},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file(c.name);
        c.prepare(path);

        forgetShownLibraryWarnings();
        ::testing::internal::CaptureStderr();
        int width = 0, height = 0;
        EXPECT_TRUE(readImageGray(path, width, height));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_EQ(repeatedLibraryWarnings(), unsigned(c.linesPerRead - 1));
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(readImageGray(path, width, height));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(repeatedLibraryWarnings(), unsigned(2 * c.linesPerRead - 1));

        // Many readers at once: the warning comes out once, whole.
        forgetShownLibraryWarnings();
        constexpr int readsPerWorker = 25;
        ::testing::internal::CaptureStderr();
        std::atomic<int> starting{workerCount};
        std::vector<std::thread> workers;
        for (int w = 0; w < workerCount; ++w) {
            workers.emplace_back([&starting, &path] {
                starting.fetch_sub(1);
                while (starting.load() > 0)
                    std::this_thread::yield();
                for (int i = 0; i < readsPerWorker; ++i)
                    readColor(path);
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_EQ(repeatedLibraryWarnings(), unsigned(workerCount * readsPerWorker * c.linesPerRead - 1));
    }
}

}  // namespace
