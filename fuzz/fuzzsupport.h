// Shared by the fuzz targets: fatal errors become exceptions that the target
// catches, so one process can try many inputs; inputs go through files in a
// private scratch directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct FatalErrorReached : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs the throwing fatal-error hook and moves into a fresh empty
// directory, so names in fuzzed input resolve to nothing of the machine's.
// The fuzzer reads its corpus after the first input has run, so every path
// given to a fuzz target must be absolute.
void prepareFuzzing();

// Writes the bytes to a file of the scratch directory with this name.
std::string writeInputFile(const std::string& name, const std::uint8_t* data, size_t size);
