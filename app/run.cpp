#include "app/run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/memorybudget.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "cmdline/options.h"
#include "cmdline/report.h"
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
void runTwoPasses(const ImageTileGrid3D& input, bool gray, double runStart)
{
    const bool verbose = options::verbose.set;
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input) : smoothXYColor(input);
    double passStart = runStart;
    if (verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        printPeakMemory("\t");
    }

    if (gray)
        smoothZGray(*scratch);
    else
        smoothZColor(*scratch);
    if (verbose) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        printPeakMemory("");
    }

    if (!options::noCleanUp.set)
        scratch->removeFiles();
    scratch->clear();
    scratch.reset();
}

// Both filters in one pass. "XY Time" is the time until the in-slice filter
// of the last band slice was done (the cross-slice work ran beside it until
// then), " Z Time" the rest: the last averages and the description.
void runOnePass(const ImageTileGrid3D& input, bool gray, double runStart)
{
    const StreamTimes times = gray ? smoothStreamGray(input) : smoothStreamColor(input);
    if (options::verbose.set) {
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

    const MemoryBudget budget = memoryBudget();

    ImageTileGrid3D input;
    input.read(in.value);
    checkRunIsSafe(input);

    // Figures stay 0 when the counters cannot be read.
    std::uint64_t currentMemory = 0, peakMemory = 0;
    if (verbose.set) {
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
    }

    const bool gray = channels.set ? channels.value == 1 : input.gray;

    // One pass when its memory fits the budget, else the two passes.
    const std::uint64_t estimate = streamMemoryEstimate(input, gray);
    const bool onePass = estimate <= budget.bytes;
    if (verbose.set)
        std::printf("Path: %s (one-pass memory estimate %.1f MB, budget %.1f MB: %s)\n",
                    onePass ? "one pass" : "two passes", mebibytes(estimate), mebibytes(budget.bytes),
                    budget.fromEnvironment ? memoryBudgetVariable : "half the available memory");

    const double runStart = wallClockSeconds();
    if (onePass)
        runOnePass(input, gray, runStart);
    else
        runTwoPasses(input, gray, runStart);

    if (verbose.set) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        printPeakMemory("");
    }
    input.clear();
    std::fflush(stdout);
    return 0;
}
