// The loaded input volume as bytes, which the first process of a job sends
// the others so that they need not read the description or probe a tile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "grid/tilegrid.h"

// The words of the job's messages: numbers as 64-bit little-endian words,
// texts as a length and their bytes.
class MessageWriter {
public:
    void number(std::uint64_t value);
    void text(std::string_view piece);
    std::string bytes;
};

// Reads them back in the same order. A message that ends early, or holds
// more than was read, ends the run with "[ERROR] The <what> of the first
// process is damaged".
class MessageReader {
public:
    MessageReader(const std::string& message, const char* what) : bytes(message), name(what) {}

    std::uint64_t number();
    // A count that the rest of the message could hold `each` bytes of.
    int count(std::size_t each);
    std::string_view text();
    std::string_view piece(std::size_t length);
    // Ends the run unless every byte was read.
    void finish() const;
    [[noreturn]] void damaged() const;

private:
    void need(std::size_t length) const;

    const std::string& bytes;
    const char* name;
    std::size_t at = 0;
};

// Every slice's tile names, row heights, column widths, kind and sample
// depth.
std::string volumeMessage(const ImageTileGrid3D& volume);

// Builds the volume the message describes, as the sender had it. A message
// that is not one of volumeMessage ends the run.
void volumeFromMessage(const std::string& message, ImageTileGrid3D& volume);
