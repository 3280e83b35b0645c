// The compact name list: every name comes back whole whatever its length
// and bytes, across piece boundaries, after trimming, copying and moving.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "grid/namelist.h"

namespace {

// Names of every length class the list treats apart: empty, one-byte and
// two-byte lengths, longer than the first piece, longer than any piece, and
// bytes a C string cannot hold.
std::vector<std::string> awkwardNames()
{
    return {"",
            "a",
            std::string(127, 'b'),
            std::string(128, 'c'),
            std::string(300, 'd'),
            std::string(70000, 'e'),
            std::string("nul\0inside.tif", 14),
            "tiles/in_z0_y999_x999.tif",
            "\xff\x80 high bytes"};
}

void expectHolds(const NameList& list, const std::vector<std::string>& names)
{
    ASSERT_EQ(list.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.view(i), names[i]);
        EXPECT_EQ(list[i], names[i]);
        EXPECT_EQ(std::string(list.c_str(i)), names[i].substr(0, names[i].find('\0')));
    }
    EXPECT_TRUE(list == names);
}

TEST(NameList, KeepsEveryNameWhole)
{
    std::vector<std::string> names;
    // Many short names fill several pieces; the awkward ones fall between.
    for (int i = 0; i < 5000; ++i) {
        names.push_back("slice" + std::to_string(i % 7) + "/t" + std::to_string(i) + ".tif");
        if (i % 1000 == 0)
            for (const std::string& awkward : awkwardNames())
                names.push_back(awkward);
    }
    NameList list;
    for (const std::string& name : names)
        list.push_back(name);
    expectHolds(list, names);
    list.shrinkToFit();
    expectHolds(list, names);
    // More after trimming go on in a new piece.
    list.push_back("after");
    names.push_back("after");
    expectHolds(list, names);

    const NameList copy(list);
    expectHolds(copy, names);
    NameList assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == list);
    NameList moved(std::move(assigned));
    expectHolds(moved, names);
    EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), names);

    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved == std::vector<std::string>());
    expectHolds(list, names);
}

TEST(NameList, FromAVectorAndCompared)
{
    const std::vector<std::string> names = awkwardNames();
    const NameList list(names);
    expectHolds(list, names);
    std::vector<std::string> other = names;
    other.back() += "x";
    EXPECT_FALSE(list == other);
    other.pop_back();
    EXPECT_FALSE(list == other);
    EXPECT_FALSE(list == NameList(other));
}

}  // namespace
