#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/configuration.h"
#include "app/filelocks.h"
#include "app/memorybudget.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "cmdline/options.h"
#include "base/report.h"
#include "base/temporaries.h"
#include "grid/tilegrid.h"
#include "smooth/passes.h"

namespace {

int megabytes(std::uint64_t bytes) { return static_cast<int>(bytes >> 20); }

// The `--out` description is the sign that the run that wrote it finished,
// so the one of an earlier run goes before the first tile is written, and
// with it a temporary left by a killed one. A device is left alone.
void removeEarlierDescription(const RunConfiguration& configuration)
{
    if (!configuration.writeDescription)
        return;
    const std::string& path = configuration.outputDescription;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(path.c_str()) != 0 &&
        errno != ENOENT)
        fatalError("[ERROR] Failed to remove the earlier output description %s: %s\n", path.c_str(),
                   std::strerror(errno));
    const std::string temporary = temporaryPathOf(path);
    if (lstat(temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        unlink(temporary.c_str());
}

// The description is written last, after every output tile: it exists
// only for a finished run.
void writeDescriptionWhenAsked(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    if (configuration.writeDescription)
        writeGridDescription(configuration.outputDescription, configuration.passes.naming,
                             input.layers[0].columns, input.layers[0].rows, input.depth);
}

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// "<indent>Peak Memory (MB): <peak>"
void printPeakMemory(const char* indent)
{
    std::uint64_t currentMemory = 0, peakMemory = 0;
    WorkingSetInfo(currentMemory, peakMemory);
    std::printf("%sPeak Memory (MB): %d\n", indent, megabytes(peakMemory));
}

// The in-slice pass, then the cross-slice pass, then the clean-up of the
// scratch tiles unless --noCleanUp.
void runTwoPasses(const ImageTileGrid3D& input, const RunConfiguration& configuration, bool gray, double runStart)
{
    const PassSettings& passes = configuration.passes;
    const bool verbose = passes.verbose;
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input, passes) : smoothXYColor(input, passes);
    double passStart = runStart;
    if (verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        printPeakMemory("\t");
    }

    if (gray)
        smoothZGray(*scratch, passes);
    else
        smoothZColor(*scratch, passes);
    writeDescriptionWhenAsked(configuration, input);
    if (verbose) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        printPeakMemory("");
    }

    if (configuration.cleanUp)
        scratch->removeFiles(passes.workers);
    scratch->clear();
    scratch.reset();
}

// Both filters in one pass. "XY Time" is the time until the in-slice filter
// of the last band slice was done (the cross-slice work ran beside it until
// then), " Z Time" the rest: the last averages and the description.
void runOnePass(const ImageTileGrid3D& input, const RunConfiguration& configuration, bool gray, double runStart)
{
    const PassSettings& passes = configuration.passes;
    const StreamTimes times = gray ? smoothStreamGray(input, passes) : smoothStreamColor(input, passes);
    writeDescriptionWhenAsked(configuration, input);
    if (passes.verbose) {
        const double seconds = wallClockSeconds() - runStart;
        const double inSlice = std::min(times.inSliceSeconds, seconds);
        std::printf("\tXY Time: %.2f(s)\n", inSlice);
        printPeakMemory("\t");
        std::printf("\t Z Time: %.2f(s)\n", seconds - inSlice);
        printPeakMemory("");
    }
}

}  // namespace

int runTilesmooth(int argc, char** argv)
{
    parseCommandLine(argc - 1, argv + 1);
    // Asked for help or the version, the tool prints it and runs nothing.
    if (options::help.set) {
        printUsage(argv[0]);
        return 0;
    }
    if (options::version.set) {
        std::printf("%s\n", versionText().c_str());
        return 0;
    }
    if (!options::in.set) {
        printUsage(argv[0]);
        return 1;
    }
    RunConfiguration configuration = configurationFromOptions();
    PassSettings& passes = configuration.passes;

    const MemoryBudget budget = memoryBudget();
    // Before any tile is read: a run that writes the same files is running.
    lockWrittenFileSets(configuration);
    ImageTileGrid3D input;
    input.read(configuration.input, passes.workers, passes.progress);
    checkRunIsSafe(input, configuration);
    checkFoldersAreWritable(input, configuration);
    // A band of more tile rows than a slice has is the whole slice.
    passes.bandRows = std::min(passes.bandRows, input.layers[0].rows);
    removeEarlierDescription(configuration);

    // Figures stay 0 when the counters cannot be read.
    std::uint64_t currentMemory = 0, peakMemory = 0;
    if (passes.verbose) {
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
    }

    const bool gray = configuration.channels != 0 ? configuration.channels == 1 : input.gray;

    // One pass when its memory fits the budget, else the two passes.
    const std::uint64_t estimate = streamMemoryEstimate(input, gray, passes);
    const bool onePass = estimate <= budget.bytes;
    if (passes.verbose)
        std::printf("Path: %s (one-pass memory estimate %.1f MB, budget %.1f MB: %s)\n",
                    onePass ? "one pass" : "two passes", mebibytes(estimate), mebibytes(budget.bytes),
                    budget.fromEnvironment ? memoryBudgetVariable : "half the available memory");

    if (!onePass || passes.keepScratch)
        lockScratchTiles(configuration);
    const double runStart = wallClockSeconds();
    if (onePass)
        runOnePass(input, configuration, gray, runStart);
    else
        runTwoPasses(input, configuration, gray, runStart);

    if (passes.verbose) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        printPeakMemory("");
    }
    input.clear();
    unlockWrittenFileSets();
    std::fflush(stdout);
    reportRepeatedLibraryWarnings();
    return 0;
}
