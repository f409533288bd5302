/*
 * Saves a reader's checkpoint through CheckpointStoreAdapter into a real CheckPointManager and
 * reads it back. Each field gets a value of its own, so a field lost or swapped on the way shows
 * up in the comparison. The lookup and the deletion both go by device, inode and configuration
 * name.
 */
#include <gtest/gtest.h>

#include <memory>

#include "checkpoint/CheckPointManager.h"
#include "file_server/reader/CheckpointStoreAdapter.h"

namespace ferrow {
namespace {

TEST(CheckpointStoreAdapterTest, ReaderCheckpointsRoundTripThroughTheStore) {
    CheckPointManager store;
    CheckpointStoreAdapter adapter(store);
    ReaderCheckpoint saved;
    saved.devInode = DevInode(3, 4);
    // Too large for 32 bits, so a narrowing on the way would change it.
    saved.offset = 1234567890123;
    saved.signatureHash = 0xfedcba9876543210ULL;
    saved.signatureSize = 1024;
    saved.updateTime = 1700000000;
    saved.fileOpen = true;
    saved.containerStopped = true;
    saved.containerID = "c1";
    saved.lastForceRead = true;
    // The explicit length keeps the null byte inside: 4 + 1 + 5 = 10 bytes. Without it the string
    // would end at "kept".
    saved.cache = std::string("kept\0bytes", 10);
    saved.configName = "cfg";
    saved.fileName = "/l/a.log";
    saved.realFileName = "/l/a.log.1";
    saved.idxInReaderArray = -2;
    adapter.AddCheckPoint(saved);

    std::shared_ptr<CheckPoint> stored;
    // Looks into the store directly, because a swap made in both directions would cancel out in
    // the round trip.
    ASSERT_TRUE(store.GetCheckPoint(DevInode(3, 4), "cfg", stored));
    EXPECT_EQ("/l/a.log.1", stored->mRealFileName);
    EXPECT_EQ(1024U, stored->mSignatureSize);

    ReaderCheckpoint loaded;
    ASSERT_TRUE(adapter.GetCheckPoint(DevInode(3, 4), "cfg", loaded));
    EXPECT_EQ(saved.devInode, loaded.devInode);
    EXPECT_EQ(saved.offset, loaded.offset);
    EXPECT_EQ(saved.signatureHash, loaded.signatureHash);
    EXPECT_EQ(saved.signatureSize, loaded.signatureSize);
    EXPECT_EQ(saved.updateTime, loaded.updateTime);
    EXPECT_TRUE(loaded.fileOpen);
    EXPECT_TRUE(loaded.containerStopped);
    EXPECT_EQ("c1", loaded.containerID);
    EXPECT_TRUE(loaded.lastForceRead);
    EXPECT_EQ(saved.cache, loaded.cache);
    EXPECT_EQ("cfg", loaded.configName);
    EXPECT_EQ("/l/a.log", loaded.fileName);
    EXPECT_EQ("/l/a.log.1", loaded.realFileName);
    EXPECT_EQ(-2, loaded.idxInReaderArray);

    ReaderCheckpoint untouched;
    untouched.offset = 9;
    // The same file under another configuration name isn't found, and the caller's object keeps
    // its 9.
    EXPECT_FALSE(adapter.GetCheckPoint(DevInode(3, 4), "other", untouched));
    EXPECT_EQ(9, untouched.offset);
    adapter.DeleteCheckPoint(DevInode(3, 4), "cfg");
    EXPECT_FALSE(store.GetCheckPoint(DevInode(3, 4), "cfg", stored));
}

} // namespace
} // namespace ferrow
