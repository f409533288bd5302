#include "file_server/reader/ReaderNames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrow::test {
namespace {

// Readers of thousands of files of one pipeline hold one copy of its names; a reader of
// another pipeline, or of one whose names changed, must not take it.
TEST(ReaderNamesTest, OnlyReadersWithTheSameNamesShareACopy) {
    const ReaderNames base{"p", "l", "c", "r", "10.0.0.1_c_"};
    struct Row {
        const char* name;
        ReaderNames names;
        bool shared;
    };
    const std::vector<Row> rows = {
        {"the same names", base, true},
        {"another project", {"p2", "l", "c", "r", "10.0.0.1_c_"}, false},
        {"another logstore", {"p", "l2", "c", "r", "10.0.0.1_c_"}, false},
        {"another configuration", {"p", "l", "c2", "r", "10.0.0.1_c2_"}, false},
        {"another region", {"p", "l", "c", "r2", "10.0.0.1_c_"}, false},
        {"another host address", {"p", "l", "c", "r", "10.0.0.2_c_"}, false},
    };
    const std::shared_ptr<const ReaderNames> first = ReaderNames::Share(base);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::shared_ptr<const ReaderNames> other = ReaderNames::Share(row.names);
        EXPECT_EQ(row.shared, other == first);
        EXPECT_EQ(row.names, *other);
    }
    EXPECT_EQ(base, *first);
}

} // namespace
} // namespace ferrow::test
