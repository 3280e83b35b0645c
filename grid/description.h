// The grid description file as the volume grid reads it: a header of three
// counts, then one tile name per line, slice by slice, row by row.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "grid/namelist.h"

struct GridCounts {
    int columns = 0;  // tiles across a slice ("width:")
    int rows = 0;     // tiles down a slice ("height:")
    int depth = 0;    // slices ("depth:")
};

// Reads a description in order: the header once, then the names of one slice
// at a time, so that only one slice's names are held. Every failure ends the
// process with its message.
class GridDescriptionReader {
public:
    explicit GridDescriptionReader(const std::string& path);

    // Lines 1 to 3: the three counts in any order, each above 0 and with
    // columns x rows x depth within 32 bits.
    GridCounts readHeader();
    // The next `count` name lines of slice z: the first word of each line.
    NameList readSliceNames(int z, int count);

private:
    std::ifstream stream;
    std::string path;            // as --in gives it, for the messages
    std::int64_t fileBytes = 0;  // the file's size; 0 when it is no regular file
};
