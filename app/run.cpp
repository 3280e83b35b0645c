#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/configuration.h"
#include "app/filelocks.h"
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

    const double runStart = wallClockSeconds();
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input, passes) : smoothXYColor(input, passes);
    double passStart = runStart;
    if (passes.verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("\tPeak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (gray)
        smoothZGray(*scratch, passes);
    else
        smoothZColor(*scratch, passes);
    // The description is written last: it exists only for a finished run.
    if (configuration.writeDescription)
        writeGridDescription(configuration.outputDescription, passes.naming, scratch->layers[0].columns,
                             scratch->layers[0].rows, scratch->depth);
    if (passes.verbose) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (configuration.cleanUp)
        scratch->removeFiles(passes.workers);
    scratch->clear();
    scratch.reset();

    if (passes.verbose) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }
    input.clear();
    unlockWrittenFileSets();
    std::fflush(stdout);
    reportRepeatedLibraryWarnings();
    return 0;
}
