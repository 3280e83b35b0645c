// Arrays and images written and read by the distribution's python3-zarr,
// the independent implementation the store is checked against.
#pragma once

#include <string>

// Runs `script` with /usr/bin/python3 (numpy, zarr and numcodecs imported,
// and `value(z, y, x, c, mod)` the test pattern defined); "" when it printed
// "OK" as its last line and ended with status 0, else its output.
std::string runZarrPython(const std::string& folder, const std::string& script);

// Writes the samples of the tile-grid volume of the description as read by
// the tool's tile readers to "<description>.raw" (D x H x W x channels
// samples of the tiles' depth, the machine's byte order) and its shape to
// "<description>.raw.shape" ("D H W channels bytes"), for numpy.
void dumpTileGrid(const std::string& description);

// Whether /usr/bin/python3 has zarr and numcodecs.
bool pythonZarrAvailable();

// The test pattern: a sample of slice z, row y, column x, channel c,
// reduced modulo `mod` (256 or 65536); the python `value` is the same.
inline unsigned patternValue(long z, long y, long x, long c, unsigned mod)
{
    return static_cast<unsigned>((z * 7 + y * 13 + x * 3 + c * 50 + 1) % mod);
}
