/*
 * Hands runTilesmooth to runAsJobProcess after two setup calls and exits with its result.
 */
#include "app/run.h"
#include "base/report.h"
#include "distribute/job.h"
#include "imageio/imageio.h"

int main(int argc, char** argv)
{
    keepTileBuffersInHeap();
    endRunOnStopSignals();
    return runAsJobProcess(argc, argv, runTilesmooth);
}
