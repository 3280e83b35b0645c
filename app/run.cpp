#include "app/run.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/filelocks.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "cmdline/options.h"
#include "cmdline/report.h"
#include "cmdline/temporaries.h"
#include "grid/tilegrid.h"
#include "smooth/passes.h"

namespace {

int megabytes(std::uint64_t bytes) { return static_cast<int>(bytes >> 20); }

// A kernel radius beyond this needs more weights than any volume has
// slices or any tile has pixels across, and would overflow the radius.
constexpr float largestRadius = 1 << 20;

void checkSigma(const cmdLineFloat& sigma)
{
    if (std::isnan(sigma.value) || sigma.value < 0.0f)
        fatalError("[ERROR] --%s must be a non-negative number: %f\n", sigma.name.c_str(), sigma.value);
    if (std::ceil(3.0f * sigma.value) > largestRadius)
        fatalError("[ERROR] --%s is too large: %f\n", sigma.name.c_str(), sigma.value);
}

// The `--out` description is the sign that the run that wrote it finished,
// so the one of an earlier run goes before the first tile is written, and
// with it a temporary left by a killed one. A device is left alone.
void removeEarlierDescription()
{
    if (!options::out.set)
        return;
    const std::string& path = options::out.value;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(path.c_str()) != 0 &&
        errno != ENOENT)
        fatalError("[ERROR] Failed to remove the earlier output description %s: %s\n", path.c_str(),
                   std::strerror(errno));
    const std::string temporary = temporaryPathOf(path);
    if (lstat(temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        unlink(temporary.c_str());
}

}  // namespace

int runTilesmooth(int argc, char** argv)
{
    using namespace options;
    parseCommandLine(argc - 1, argv + 1);
    if (!in.set) {
        printUsage(argv[0]);
        return 1;
    }
    if (xyBlocks.value < 1)
        xyBlocks.value = 1;
    if (channels.set && channels.value != 1 && channels.value != 3) {
        warningMessage("[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n");
        channels.set = false;
    }
    checkSigma(xySigma);
    checkSigma(zSigma);

    // Before any tile is read: a run that writes the same files is running.
    lockWrittenFileSets();
    ImageTileGrid3D input;
    input.read(in.value);
    checkRunIsSafe(input);
    removeEarlierDescription();

    // Figures stay 0 when the counters cannot be read.
    std::uint64_t currentMemory = 0, peakMemory = 0;
    if (verbose.set) {
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
    }

    const bool gray = channels.set ? channels.value == 1 : input.gray;

    const double runStart = wallClockSeconds();
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input) : smoothXYColor(input);
    double passStart = runStart;
    if (verbose.set) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("\tPeak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (gray)
        smoothZGray(*scratch);
    else
        smoothZColor(*scratch);
    if (verbose.set) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (!noCleanUp.set)
        scratch->removeFiles();
    scratch->clear();
    scratch.reset();

    if (verbose.set) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }
    input.clear();
    unlockWrittenFileSets();
    std::fflush(stdout);
    return 0;
}
