#include "app/run.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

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

// The parser converts as the C library does ("4x" gives 4, "abc" 0); the
// run takes a value only when its whole word is a number.
void checkNumberWords()
{
    using namespace options;
    for (const cmdLineInt* option : {&threads, &channels, &xyBlocks}) {
        if (!option->set)
            continue;
        const IntegerWord word = readIntegerWord(option->word);
        if (word == IntegerWord::notAnInteger)
            fatalError("[ERROR] --%s must be a whole number: \"%s\"\n", option->name.c_str(), option->word.c_str());
        if (word == IntegerWord::outOfRange)
            fatalError("[ERROR] --%s is out of range: \"%s\"\n", option->name.c_str(), option->word.c_str());
    }
    for (const cmdLineFloat* option : {&xySigma, &zSigma, &zReject})
        if (option->set && !isWholeNumber(option->word))
            fatalError("[ERROR] --%s must be a number: \"%s\"\n", option->name.c_str(), option->word.c_str());
}

void checkSigma(const cmdLineFloat& sigma)
{
    if (std::isnan(sigma.value) || sigma.value < 0.0f)
        fatalError("[ERROR] --%s must be a non-negative number: %f\n", sigma.name.c_str(), sigma.value);
    if (std::ceil(3.0f * sigma.value) > largestRadius)
        fatalError("[ERROR] --%s is too large: %f\n", sigma.name.c_str(), sigma.value);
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
    checkNumberWords();
    if (xyBlocks.value < 1)
        xyBlocks.value = 1;
    // More workers than this only wait for each other, and very many do not
    // start at all.
    if (threads.value > mostWorkers()) {
        warningMessage("[WARNING] --threads %d is more than this machine can use: using %d (4 per processor, at "
                       "most 1024)\n",
                       threads.value, mostWorkers());
        threads.value = mostWorkers();
    }
    if (channels.set && channels.value != 1 && channels.value != 3) {
        warningMessage("[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n");
        channels.set = false;
    }
    checkSigma(xySigma);
    checkSigma(zSigma);

    ImageTileGrid3D input;
    input.read(in.value);
    checkRunIsSafe(input);
    checkFoldersAreWritable(input);
    // A band of more tile rows than a slice has is the whole slice.
    if (xyBlocks.value > input.layers[0].rows)
        xyBlocks.value = input.layers[0].rows;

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
    std::fflush(stdout);
    return 0;
}
