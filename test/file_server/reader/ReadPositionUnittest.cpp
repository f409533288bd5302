#include "file_server/reader/ReadPosition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::test {
namespace {

// A file cut or replaced under a reader: the bytes it held back go out later, alone and
// at the offset they were read at, while reading goes on at the new position.
TEST(ReadPositionTest, BytesHeldAtACutGoOutAloneAtTheirOldOffset) {
    struct Row {
        const char* name;
        std::string cache;
        bool forceRead;
        bool orphaned;
    };
    const std::vector<Row> rows = {
        {"a record held whole", "S one\n  two\n", false, true},
        {"a record whose last line was forced out", "S one\n  tw", true, true},
        {"nothing held", "", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadPosition position;
        position.filePos = 40;
        position.cache = row.cache;
        position.forceRead = row.forceRead;
        position.splitInRecord = true;

        position.KeepCacheAsOrphan();
        position.Reset(0);
        EXPECT_EQ(0, position.filePos);
        EXPECT_TRUE(position.cache.empty());
        EXPECT_FALSE(position.forceRead);
        ASSERT_EQ(row.orphaned, position.HasOrphan());
        if (!row.orphaned) {
            EXPECT_EQ(OrphanRecord{}, position.Orphan());
            continue;
        }
        EXPECT_EQ((OrphanRecord{40, row.cache, row.forceRead}), position.Orphan());

        EXPECT_EQ(0, position.TakeOrphanAsCache());
        EXPECT_EQ(40, position.filePos);
        EXPECT_EQ(row.cache, position.cache);
        EXPECT_EQ(row.forceRead, position.forceRead);
        EXPECT_FALSE(position.HasOrphan());
    }
}

// A position saved before a block and put back after an abandoned push: the copy keeps
// the orphaned record the reader sent meanwhile, so it is sent again.
TEST(ReadPositionTest, ASavedPositionKeepsItsOwnOrphanedRecord) {
    ReadPosition position;
    position.filePos = 7;
    position.SetOrphan({3, "S held\n", true});
    const SavedPosition saved{position, std::nullopt};

    position.TakeOrphanAsCache();
    position.Reset(7);
    EXPECT_FALSE(position.HasOrphan());
    EXPECT_NE(saved.position, position);
    ASSERT_TRUE(saved.position.HasOrphan());
    EXPECT_EQ((OrphanRecord{3, "S held\n", true}), saved.position.Orphan());

    position = saved.position;
    EXPECT_EQ(saved.position, position);
    position.SetOrphan({});
    EXPECT_FALSE(position.HasOrphan());
    EXPECT_TRUE(saved.position.HasOrphan());
}

} // namespace
} // namespace ferrow::test
