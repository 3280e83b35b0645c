// Where the output tiles go when they are not tile files: a volume store
// that takes each output tile as the passes finish it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TileSink {
public:
    virtual ~TileSink() = default;

    // Takes output tile (column, row) of slice z: the top-left tileWidth x
    // tileHeight pixels of `block`, whose rows are blockWidth pixels of the
    // run's channels apart. Called from the passes' workers, several at
    // once, once for every output tile; failures end the run.
    virtual void writeTile(int z, int row, int column, const std::uint8_t* block, int blockWidth, int tileWidth,
                           int tileHeight) const = 0;
    virtual void writeTile(int z, int row, int column, const std::uint16_t* block, int blockWidth, int tileWidth,
                           int tileHeight) const = 0;
    virtual void writeTile(int z, int row, int column, const float* block, int blockWidth, int tileWidth,
                           int tileHeight) const = 0;
    // The file that holds output tile (column, row) of slice z once written.
    virtual std::string fileOf(int z, int row, int column) const = 0;
    // Files besides fileOf that the unit writing this tile writes, each
    // named by one tile of the unit only (none by default).
    virtual void addFilesAlsoWritten(int z, int row, int column, std::vector<std::string>& names) const
    {
        (void)z, (void)row, (void)column, (void)names;
    }
};
