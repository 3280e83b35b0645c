#include <new>
#include <stdexcept>

#include "app/run.h"
#include "base/report.h"
#include "distribute/job.h"
#include "imageio/imageio.h"

namespace {

// The run, with an allocation that fails anywhere in it (a chunk or block
// larger than the memory left, an address-space limit) ending it as every
// error does: one line, the temporaries removed, status 1.
int runEndingOnMemoryShortage(int argc, char** argv)
{
    try {
        return runTilesmooth(argc, argv);
    } catch (const std::bad_alloc&) {
        fatalError("[ERROR] Not enough memory for the run: an allocation failed\n");
    } catch (const std::length_error&) {
        fatalError("[ERROR] Not enough memory for the run: an allocation failed\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    keepTileBuffersInHeap();
    endRunOnStopSignals();
    return runAsJobProcess(argc, argv, runEndingOnMemoryShortage);
}
