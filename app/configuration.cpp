#include "app/configuration.h"

#include <cmath>

#include "base/report.h"
#include "cmdline/options.h"
#include "zarr/image.h"

namespace {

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

// More workers than this only wait for each other, and very many do not
// start at all.
int checkedWorkerCount()
{
    const int workers = workerCount();
    if (workers <= mostWorkers())
        return workers;
    warningMessage("[WARNING] --threads %d is more than this machine can use: using %d (4 per processor, at "
                   "most 1024)\n",
                   workers, mostWorkers());
    return mostWorkers();
}

float checkedSigma(const cmdLineFloat& sigma)
{
    if (std::isnan(sigma.value) || sigma.value < 0.0f)
        fatalError("[ERROR] --%s must be a non-negative number: %f\n", sigma.name.c_str(), sigma.value);
    if (std::ceil(3.0f * sigma.value) > largestRadius)
        fatalError("[ERROR] --%s is too large: %f\n", sigma.name.c_str(), sigma.value);
    return sigma.value;
}

// The Zarr options: `--chunks` three whole numbers above 0 joined by
// commas, `--levels` a whole number from 1 to 32; both only with a Zarr
// `--out`.
void settleZarr(RunConfiguration& configuration)
{
    using namespace options;
    ZarrSettings& zarr = configuration.zarr;
    zarr.input = isZarrFolder(in.value);
    std::string out = configuration.outputDescription;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    zarr.output = configuration.writeDescription && out.size() > 5 && out.compare(out.size() - 5, 5, ".zarr") == 0;
    if (zarr.output)
        configuration.outputDescription = out;
    if ((chunks.set || levels.set) && !zarr.output)
        fatalError("[ERROR] --%s needs --out to name a Zarr folder (ending in .zarr)\n",
                   chunks.set ? "chunks" : "levels");
    if (chunks.set) {
        int sizes[3] = {0, 0, 0};
        std::size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t end = k < 2 ? chunks.value.find(',', at) : chunks.value.size();
            const std::string word = end == std::string::npos ? std::string() : chunks.value.substr(at, end - at);
            if (readIntegerWord(word) != IntegerWord::whole || std::stol(word) < 1)
                fatalError("[ERROR] --chunks must be three whole numbers above 0, Z,Y,X: \"%s\"\n",
                           chunks.value.c_str());
            sizes[k] = std::stoi(word);
            at = end + 1;
        }
        zarr.chunkDepth = sizes[0], zarr.chunkHeight = sizes[1], zarr.chunkWidth = sizes[2];
    }
    if (levels.set) {
        if (readIntegerWord(levels.word) != IntegerWord::whole || levels.value < 1 || levels.value > 32)
            fatalError("[ERROR] --levels must be a whole number from 1 to 32: \"%s\"\n", levels.word.c_str());
        zarr.levels = levels.value;
    }
}

std::string textOr(const cmdLineString& option, const char* fallback)
{
    return option.set ? option.value : std::string(fallback);
}

}  // namespace

RunConfiguration configurationFromOptions()
{
    using namespace options;
    checkNumberWords();
    RunConfiguration configuration;
    configuration.input = in.value;
    configuration.writeDescription = out.set;
    configuration.outputDescription = out.value;
    if (channels.set && channels.value != 1 && channels.value != 3)
        warningMessage("[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n");
    else if (channels.set)
        configuration.channels = channels.value;
    configuration.cleanUp = !noCleanUp.set;
    configuration.resume = resume.set;
    if (resume.set && !out.set)
        fatalError("[ERROR] --resume needs --out: the journal is kept beside the output description\n");
    configuration.passes.keepScratch = noCleanUp.set;

    PassSettings& passes = configuration.passes;
    passes.xySigma = checkedSigma(xySigma);
    passes.zSigma = checkedSigma(zSigma);
    passes.bandRows = xyBlocks.value < 1 ? 1 : xyBlocks.value;
    // Rejection needs the option on the command line; its default never acts.
    passes.window.reject = zReject.set && zReject.value > 0.0f;
    passes.window.zReject = zReject.value;
    passes.window.noBlack = noBlack.set;
    passes.naming.outputHeader = textOr(header, "");
    passes.naming.scratchHeader = textOr(scratchHeader, "");
    passes.naming.extension = tileExtension();
    passes.naming.subDirs = subDirs.set;
    passes.progress = progress.set;
    passes.verbose = verbose.set;
    passes.workers = checkedWorkerCount();
    settleZarr(configuration);
    return configuration;
}
