// The in-slice pass's refusal of blocks too small for its kernel.
#include "smooth/bandfilter.h"

#include "base/report.h"

void checkInSliceBlockSize(int radius, const TileLayout& layout)
{
    if (radius + 1 > layout.blockWidth || radius + 1 > layout.blockHeight)
        fatalError("[ERROR] Block size is too small: (%d,%d) > (%d,%d)\n", radius + 1, radius + 1, layout.blockWidth,
                   layout.blockHeight);
}
