// The tile names of a slice, kept compactly: a million names cost their own
// bytes and about ten more each, not a string object and a heap block apiece.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A list of names in insertion order. Each name is stored as its length, its
// bytes and a NUL in pieces of text that never move once written, and is
// found through one pointer; so a name may hold any byte, a NUL included
// (view() gives it whole, c_str() as the C library sees it).
class NameList {
public:
    NameList() = default;
    explicit NameList(const std::vector<std::string>& names);
    NameList(const NameList& other);
    NameList& operator=(const NameList& other);
    NameList(NameList&&) noexcept = default;
    NameList& operator=(NameList&&) noexcept = default;

    // Room for `count` pointers, so that a list of known length grows in one
    // step.
    void reserve(std::size_t count);
    void push_back(std::string_view name);
    // Gives back the room that no name uses: the rest of the last piece and
    // of the pointer array. For a list that is complete.
    void shrinkToFit();
    void clear();

    std::size_t size() const { return starts.size(); }
    bool empty() const { return starts.empty(); }
    std::string_view view(std::size_t index) const;
    const char* c_str(std::size_t index) const;
    // A copy of the name, for code that needs a std::string.
    std::string operator[](std::size_t index) const { return std::string(view(index)); }

    // Iterates over copies of the names.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string;

        const_iterator(const NameList* list, std::size_t index) : owner(list), at(index) {}
        std::string operator*() const { return (*owner)[at]; }
        const_iterator& operator++()
        {
            ++at;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at == other.at; }
        bool operator!=(const const_iterator& other) const { return at != other.at; }

    private:
        const NameList* owner;
        std::size_t at;
    };
    using iterator = const_iterator;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    char* roomFor(std::size_t bytes);

    std::vector<Piece> pieces;
    std::vector<const char*> starts;  // where each name's length begins
    std::size_t firstInLastPiece = 0;  // the first name stored in pieces.back()
};

bool operator==(const NameList& list, const std::vector<std::string>& names);
bool operator==(const NameList& list, const NameList& other);
inline bool operator!=(const NameList& list, const std::vector<std::string>& names) { return !(list == names); }
inline bool operator!=(const NameList& list, const NameList& other) { return !(list == other); }
