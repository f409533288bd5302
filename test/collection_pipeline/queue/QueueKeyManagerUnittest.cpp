#include "collection_pipeline/queue/QueueKeyManager.h"

#include <gtest/gtest.h>

namespace ferrow {

TEST(QueueKeyManagerTest, KeysByFirstRequestNeverReused) {
    QueueKeyManager* keys = QueueKeyManager::GetInstance();
    // Relative to the first key, so that the case also holds after others in one process.
    const QueueKey a = keys->GetKey("a");
    EXPECT_EQ(a + 1, keys->GetKey("b"));
    EXPECT_EQ(a, keys->GetKey("a"));
    EXPECT_EQ("b", keys->GetName(a + 1));
    EXPECT_EQ("", keys->GetName(a + 2));
    EXPECT_TRUE(keys->HasKey("a"));

    EXPECT_TRUE(keys->RemoveKey(a));
    EXPECT_FALSE(keys->HasKey("a"));
    EXPECT_EQ("", keys->GetName(a));
    EXPECT_FALSE(keys->RemoveKey(a)) << "unknown now";
    EXPECT_EQ(a + 2, keys->GetKey("a")) << "a removed name gets a new, higher key";
    EXPECT_EQ(a + 1, keys->GetKey("b"));
}

} // namespace ferrow
