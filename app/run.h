// The run from start to end: options, load, both passes, clean-up, reports.
#pragma once

// Returns the exit status: 1 when the usage text was printed because `--in`
// is missing, 0 after a successful run and after `--help`, `-h` or
// `--version`. Fatal errors end the process with 1.
int runTilesmooth(int argc, char** argv);
