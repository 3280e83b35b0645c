// How many tiles (scratch and output) this process has written, for the
// lines of the run's overall state (`--progressEvery`). The passes count
// each tile once it is under its name; any thread may count.
#pragma once

void countWrittenTile();
long long writtenTiles();
