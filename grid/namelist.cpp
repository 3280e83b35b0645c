// The compact name list: each name as a length of 7 bits a byte (the high
// bit set while more follow), its bytes and a NUL, in pieces that grow from
// 256 bytes to 64 KiB; a name longer than a piece gets a piece of its own.
#include "grid/namelist.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t firstPieceBytes = 256;
constexpr std::size_t largestPieceBytes = std::size_t(64) << 10;

// Must agree with the encoding loop in push_back, which writes exactly this many bytes: 1 up to
// 127, 2 from 128, 3 from 16384.
std::size_t lengthBytes(std::size_t length)
{
    std::size_t bytes = 1;
    while (length >= 0x80) {
        length >>= 7;
        ++bytes;
    }
    return bytes;
}

}  // namespace

NameList::NameList(const std::vector<std::string>& names)
{
    reserve(names.size());
    for (const std::string& name : names)
        push_back(name);
    shrinkToFit();
}

// Names are encoded afresh because the other list's pointers lead into its own pieces.
NameList::NameList(const NameList& other)
{
    reserve(other.size());
    for (std::size_t i = 0; i < other.size(); ++i)
        push_back(other.view(i));
    shrinkToFit();
}

NameList& NameList::operator=(const NameList& other)
{
    if (this != &other) {
        // The copy is finished before this list changes, so a failed allocation leaves the old
        // names intact.
        NameList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void NameList::reserve(std::size_t count) { starts.reserve(count); }

char* NameList::roomFor(std::size_t bytes)
{
    // A name never spans two pieces; when it does not fit, the rest of the last piece stays
    // unused.
    if (pieces.empty() || pieces.back().capacity - pieces.back().used < bytes) {
        const std::size_t previous = pieces.empty() ? 0 : pieces.back().capacity;
        const std::size_t grown = std::clamp(previous * 2, firstPieceBytes, largestPieceBytes);
        Piece piece;
        piece.capacity = std::max(bytes, grown);
        piece.bytes.reset(new char[piece.capacity]);
        pieces.push_back(std::move(piece));
        // push_back adds the name's pointer only after this call, so the current count is the
        // index of the name about to be stored.
        firstInLastPiece = starts.size();
    }
    Piece& last = pieces.back();
    char* room = last.bytes.get() + last.used;
    last.used += bytes;
    return room;
}

void NameList::push_back(std::string_view name)
{
    char* at = roomFor(lengthBytes(name.size()) + name.size() + 1);
    starts.push_back(at);
    std::size_t length = name.size();
    // Seven bits at a time, lowest first: 300 becomes 0xAC, 0x02.
    while (length >= 0x80) {
        *at++ = static_cast<char>(0x80 | (length & 0x7f));
        length >>= 7;
    }
    *at++ = static_cast<char>(length);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty())
        std::memcpy(at, name.data(), name.size());
    at[name.size()] = '\0';
}

// Moves the last piece to a new block when it has spare room, so views and C strings taken from
// that piece earlier no longer hold.
void NameList::shrinkToFit()
{
    if (!pieces.empty() && pieces.back().used < pieces.back().capacity) {
        Piece& last = pieces.back();
        if (last.used == 0) {
            pieces.pop_back();
        } else {
            std::unique_ptr<char[]> fitted(new char[last.used]);
            std::memcpy(fitted.get(), last.bytes.get(), last.used);
            // Pointers are rebased while the old block still exists, as their offsets are measured
            // from it; names in earlier pieces stay put.
            for (std::size_t i = firstInLastPiece; i < starts.size(); ++i)
                starts[i] = fitted.get() + (starts[i] - last.bytes.get());
            last.bytes = std::move(fitted);
            last.capacity = last.used;
        }
    }
    // This may move the Piece records but not the text blocks they own, so the name pointers stay
    // valid.
    pieces.shrink_to_fit();
    starts.shrink_to_fit();
}

void NameList::clear()
{
    // Swapping with an empty vector frees the memory, which clear() on the vector would keep.
    std::vector<Piece>().swap(pieces);
    std::vector<const char*>().swap(starts);
    firstInLastPiece = 0;
}

std::string_view NameList::view(std::size_t index) const
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(starts[index]);
    std::size_t length = 0;
    // Reverses push_back's encoding: 0xAC, 0x02 gives 44 + (2 << 7) = 300.
    for (int shift = 0;; shift += 7) {
        const unsigned char byte = *at++;
        length |= std::size_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    return std::string_view(reinterpret_cast<const char*>(at), length);
}

const char* NameList::c_str(std::size_t index) const
{
    const char* at = starts[index];
    // Stops at the last length byte, the first with its high bit clear; the text starts right
    // after it.
    while (static_cast<unsigned char>(*at) & 0x80)
        ++at;
    return at + 1;
}

bool operator==(const NameList& list, const std::vector<std::string>& names)
{
    if (list.size() != names.size())
        return false;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (list.view(i) != names[i])
            return false;
    return true;
}

bool operator==(const NameList& list, const NameList& other)
{
    if (list.size() != other.size())
        return false;
    // Compares decoded names, so lists split into different pieces can still be equal.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list.view(i) != other.view(i))
            return false;
    return true;
}
