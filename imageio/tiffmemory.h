// TIFF files handled whole in memory. Our tiles keep every row in a strip of
// its own, and the library reads and writes a file strip by strip, with a
// seek and a read or write for each: millions of system calls over a volume.
// Here a tile is read with one read of the whole file and written with one
// write, and the library works on the bytes in memory. The files' bytes are
// the same either way.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The bytes of a file being read, and where the library stands in them.
struct TiffBytesIn {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t position = 0;
};

// Reads the whole file into `in` and opens it there for reading; nullptr
// when the file cannot be opened or read whole, or the library refuses it
// (the caller then opens the file the library's way, which reports why).
// `in` must outlive the handle.
TIFF* openTiffInMemoryForReading(const std::string& path, TiffBytesIn& in);

// A file being written: filled in memory, and written whole by
// writeToFile() to a file the caller has created.
struct TiffBytesOut {
    TiffBytesOut() = default;
    TiffBytesOut(const TiffBytesOut&) = delete;
    TiffBytesOut& operator=(const TiffBytesOut&) = delete;
    ~TiffBytesOut();

    // Takes over the descriptor of the created, empty file and opens a
    // handle writing into memory, under `name` in the library's messages;
    // nullptr when the library refuses (the descriptor is kept, see
    // takeDescriptor). The handle must be closed before writeToFile().
    TIFF* open(int fileDescriptor, const std::string& name);

    // Gives the descriptor back to the caller, who closes it.
    int takeDescriptor();

    // Writes the bytes to the file and closes it; false when any of it
    // failed (a full disk), or when a write into memory failed before.
    bool writeToFile();

    int descriptor = -1;
    std::uint8_t* bytes = nullptr;  // malloc'ed, grown as the library writes
    std::size_t capacity = 0;
    std::size_t size = 0;  // up to the farthest byte written
    std::size_t position = 0;
    bool failed = false;  // a write into memory found no room
};
