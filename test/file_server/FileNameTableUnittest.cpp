#include "file_server/FileNameTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrow {
namespace {

std::vector<std::string> NamesOf(const FileNameTable<int>& table) {
    std::vector<std::string> names;
    table.ForEach([&](std::string_view name, int) { names.emplace_back(name); });
    return names;
}

// Through growth, erasure and sorting every name keeps its own value, and absent names
// (the empty name among them until it is added) are not found.
TEST(FileNameTableTest, NamesKeepTheirValuesThroughGrowthErasureAndSorting) {
    FileNameTable<int> table;
    constexpr int kNames = 1000;
    const auto name = [](int i) { return "file-with-a-long-name-" + std::to_string(kNames - i) + ".log"; };
    EXPECT_EQ(nullptr, table.Find(""));
    for (int i = 0; i < kNames; ++i) {
        const auto [value, made] = table.TryEmplace(name(i));
        ASSERT_TRUE(made);
        EXPECT_EQ(0, *value);
        *value = i;
    }
    const auto [empty, made] = table.TryEmplace("");
    ASSERT_TRUE(made);
    *empty = -1;
    EXPECT_FALSE(table.TryEmplace(name(7)).second);
    EXPECT_EQ(7, *table.TryEmplace(name(7)).first);
    ASSERT_EQ(static_cast<size_t>(kNames + 1), table.Size());

    // Each step leaves the names of values not divisible by 3.
    const std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"every third erased", [&] { table.EraseIf([](size_t, std::string_view, int v) { return v % 3 == 0; }); }},
        {"sorted", [&] { table.SortByName(0); }},
        {"shrunk", [&] { table.ShrinkToFit(); }},
    };
    for (const auto& [what, apply] : steps) {
        SCOPED_TRACE(what);
        apply();
        size_t kept = 0;
        for (int i = 0; i < kNames; ++i) {
            const int* value = table.Find(name(i));
            if (i % 3 != 0) {
                ASSERT_NE(nullptr, value) << name(i);
                EXPECT_EQ(i, *value);
                ++kept;
            } else {
                EXPECT_EQ(nullptr, value) << name(i);
            }
        }
        ASSERT_NE(nullptr, table.Find(""));
        EXPECT_EQ(-1, *table.Find(""));
        EXPECT_EQ(kept + 1, table.Size());
    }
    const std::vector<std::string> sorted = NamesOf(table);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));

    table.EraseIf([](size_t, std::string_view, int) { return true; });
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(nullptr, table.Find(name(1)));
    EXPECT_TRUE(table.TryEmplace(name(1)).second);
}

// Names appended behind a sorted run are merged into it; places follow that order, and
// erasing by place keeps the others in it.
TEST(FileNameTableTest, AppendedNamesAreMergedIntoTheSortedOnes) {
    FileNameTable<int> table;
    for (const char* name : {"b", "d", "f"}) {
        table.TryEmplace(name);
    }
    table.SortByName(0);
    for (const char* name : {"e", "a", "g", "c"}) {
        table.TryEmplace(name);
    }
    table.SortByName(3);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}), NamesOf(table));
    EXPECT_EQ(2u, table.IndexOf("c"));
    EXPECT_EQ("c", table.NameAt(2));
    EXPECT_EQ(FileNameTable<int>::npos, table.IndexOf("h"));
    table.EraseIf([](size_t i, std::string_view, int) { return i == 1 || i == 4; });
    EXPECT_EQ((std::vector<std::string>{"a", "c", "d", "f", "g"}), NamesOf(table));
    EXPECT_EQ(1u, table.IndexOf("c"));
}

} // namespace
} // namespace ferrow
