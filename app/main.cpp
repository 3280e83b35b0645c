#include "app/run.h"
#include "imageio/imageio.h"

int main(int argc, char** argv)
{
    keepTileBuffersInHeap();
    return runTilesmooth(argc, argv);
}
