#include "app/configuration.h"

#include <cmath>

#include "base/report.h"
#include "cmdline/options.h"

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
    for (const cmdLineFloat* option : {&xySigma, &zSigma, &zReject, &progressEvery})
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
    if (progressEvery.set) {
        // Below a millisecond the lines would only repeat each other; a day
        // and more is as good as none.
        if (!(progressEvery.value >= 0.001f && progressEvery.value <= 1e6f))
            fatalError("[ERROR] --progressEvery must be a number of seconds from 0.001 to 1000000: \"%s\"\n",
                       progressEvery.word.c_str());
        configuration.progressEvery = progressEvery.value;
    }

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
    return configuration;
}
