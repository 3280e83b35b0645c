// Zarr v2 arrays: a folder with a ".zarray" metadata file and one file per
// stored chunk, named by its grid indices joined by the separator.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zarr/store.h"

// Opens the array in `folder`. Metadata this store cannot read -- a data
// type other than uint8, uint16 and float32, order "F", filters, a
// compressor other than none, blosc, zstd, zlib and gzip -- ends the run with
// one line naming what is unsupported and the file; malformed or
// contradictory metadata with one line naming the file.
std::unique_ptr<ChunkStore> openZarrArray(const std::string& folder);

// Creates (or replaces the metadata of) the array in `folder`, making the
// folder when missing; its chunks are then written with writeChunk. Without
// `writeMetadata` the array is taken as created already (by another process).
std::unique_ptr<ChunkStore> createZarrArray(const std::string& folder, const ArrayMetadata& metadata,
                                            bool writeMetadata = true);

// Reads a JSON file whole; false when it does not exist. A file that is not
// JSON ends the run naming it.
bool readJsonFile(const std::string& path, nlohmann::json& value);
// Writes a JSON file whole under a temporary name, then renames it.
void writeJsonFile(const std::string& path, const nlohmann::json& value);
// Makes the folder when missing (its parent must exist); a failure ends the
// run.
void makeFolder(const std::string& path);
