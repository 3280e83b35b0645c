#include "app/configuration.h"

#include <cmath>

#include "base/report.h"
#include "cmdline/options.h"

namespace {

// A kernel radius beyond this needs more weights than any volume has
// slices or any tile has pixels across, and would overflow the radius.
constexpr float largestRadius = 1 << 20;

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
    RunConfiguration configuration;
    configuration.input = in.value;
    configuration.writeDescription = out.set;
    configuration.outputDescription = out.value;
    if (channels.set && channels.value != 1 && channels.value != 3)
        warningMessage("[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n");
    else if (channels.set)
        configuration.channels = channels.value;
    configuration.cleanUp = !noCleanUp.set;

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
    passes.workers = workerCount();
    return configuration;
}
