// The volume message: counts, kind and sample depth, then slice by slice its
// kind, its sample depth and its first tile's, its row heights, its column
// widths and its names (each a length and its bytes), all numbers as 64-bit
// little-endian words.
#include "distribute/volumemessage.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/report.h"

// Packs a volume into untagged words and rebuilds it from them. A word is known only by its place,
// so volumeMessage and volumeFromMessage must go through the same fields in the same order, and a
// field added to one belongs at the same spot in the other. MessageReader moves `at` forward only
// after a check against the bytes left, and a failed check ends the run through damaged().
void MessageWriter::number(std::uint64_t value)
{
    char word[8];
    // Lowest byte first, whatever the machine's own order: 258 gives the bytes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i)
        word[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    bytes.append(word, 8);
}

void MessageWriter::text(std::string_view piece)
{
    number(piece.size());
    bytes.append(piece.data(), piece.size());
}

std::uint64_t MessageReader::number()
{
    need(8);
    std::uint64_t value = 0;
    // Through unsigned char, as a plain char may be signed: byte 0xff would widen to all ones and
    // spoil the higher bytes.
    for (int i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 8;
    return value;
}

int MessageReader::count(std::size_t each)
{
    const std::uint64_t value = number();
    // The limit on value comes first and keeps the product from wrapping for the small `each` used
    // here. With 24 bytes left and `each` 8, a count of 3 passes and 4 ends the run, before a
    // caller sizes anything by it.
    if (value > 0x7fffffff || value * each > bytes.size() - at)
        damaged();
    return static_cast<int>(value);
}

std::string_view MessageReader::piece(std::size_t length)
{
    need(length);
    // A view into the message, not a copy: it is good only while the string given to the reader
    // lives.
    const std::string_view text(bytes.data() + at, length);
    at += length;
    return text;
}

std::string_view MessageReader::text() { return piece(static_cast<std::size_t>(count(1))); }

void MessageReader::finish() const
{
    if (at != bytes.size())
        damaged();
}

void MessageReader::damaged() const { fatalError("[ERROR] The %s of the first process is damaged\n", name); }

void MessageReader::need(std::size_t length) const
{
    // `at` never passes the end, so this subtraction cannot wrap, as at + length could for a huge
    // length.
    if (bytes.size() - at < length)
        damaged();
}

std::string volumeMessage(const ImageTileGrid3D& volume)
{
    MessageWriter message;
    const auto putNumber = [&message](std::uint64_t value) { message.number(value); };
    putNumber(static_cast<std::uint64_t>(volume.depth));
    putNumber(static_cast<std::uint64_t>(volume.width));
    putNumber(static_cast<std::uint64_t>(volume.height));
    putNumber(volume.gray ? 1 : 0);
    putNumber(static_cast<std::uint64_t>(volume.sampleBits));
    for (const ImageTileGrid2D& slice : volume.slices) {
        putNumber(slice.gray ? 1 : 0);
        putNumber(static_cast<std::uint64_t>(slice.sampleBits));
        putNumber(static_cast<std::uint64_t>(slice.firstTileBits));
        putNumber(static_cast<std::uint64_t>(slice.rows));
        for (const int height : slice.rowHeights)
            putNumber(static_cast<std::uint64_t>(height));
        putNumber(static_cast<std::uint64_t>(slice.columns));
        for (const int width : slice.columnWidths)
            putNumber(static_cast<std::uint64_t>(width));
        // No count goes before the names: the reader expects rows x columns of them, 6 for 2 x 3,
        // so tileNames must hold just that many.
        for (std::size_t i = 0; i < slice.tileNames.size(); ++i)
            message.text(slice.tileNames.view(i));
    }
    return message.bytes;
}

void volumeFromMessage(const std::string& message, ImageTileGrid3D& volume)
{
    MessageReader reader(message, "volume message");
    volume.clear();
    volume.depth = reader.count(8);
    volume.width = static_cast<int>(reader.number());
    volume.height = static_cast<int>(reader.number());
    volume.gray = reader.number() != 0;
    volume.sampleBits = static_cast<int>(reader.number());
    volume.slices.resize(static_cast<std::size_t>(volume.depth));
    for (ImageTileGrid2D& slice : volume.slices) {
        slice.gray = reader.number() != 0;
        slice.sampleBits = static_cast<int>(reader.number());
        slice.firstTileBits = static_cast<int>(reader.number());
        slice.rows = reader.count(8);
        // A slice's height and width are not sent but summed: rows of 512, 512 and 100 give 1124.
        slice.height = 0;
        for (int y = 0; y < slice.rows; ++y) {
            slice.rowHeights.push_back(static_cast<int>(reader.number()));
            slice.height += slice.rowHeights.back();
        }
        slice.columns = reader.count(8);
        slice.width = 0;
        for (int x = 0; x < slice.columns; ++x) {
            slice.columnWidths.push_back(static_cast<int>(reader.number()));
            slice.width += slice.columnWidths.back();
        }
        // Widened before multiplying, as the product of two ints could overflow.
        const std::size_t tiles = static_cast<std::size_t>(slice.rows) * static_cast<std::size_t>(slice.columns);
        slice.tileNames.reserve(tiles);
        for (std::size_t i = 0; i < tiles; ++i)
            slice.tileNames.push_back(reader.text());
        slice.tileNames.shrinkToFit();
    }
    reader.finish();
}
