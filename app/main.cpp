#include "app/run.h"
#include "base/report.h"
#include "imageio/imageio.h"

int main(int argc, char** argv)
{
    keepTileBuffersInHeap();
    endRunOnStopSignals();
    return runTilesmooth(argc, argv);
}
