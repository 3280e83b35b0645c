#include "app/run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/configuration.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "cmdline/options.h"
#include "base/report.h"
#include "grid/tilegrid.h"
#include "smooth/passes.h"

namespace {

int megabytes(std::uint64_t bytes) { return static_cast<int>(bytes >> 20); }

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

    ImageTileGrid3D input;
    input.read(configuration.input, passes.workers, passes.progress);
    checkRunIsSafe(input, configuration);
    checkFoldersAreWritable(input, configuration);
    // A band of more tile rows than a slice has is the whole slice.
    passes.bandRows = std::min(passes.bandRows, input.layers[0].rows);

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
    std::fflush(stdout);
    reportRepeatedLibraryWarnings();
    return 0;
}
