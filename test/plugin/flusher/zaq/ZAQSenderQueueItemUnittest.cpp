/*
 * Checks what a sender queue item holds after construction and after Clone(). The first test fills
 * an item with values that differ from the defaults, clones it through the base class pointer and
 * compares field by field; the second pins those defaults. Together they show a forgotten field,
 * because a clone left at its default would not match. The payload must be copied, while the
 * pipeline and the checkpoint stay shared.
 */
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipeline.h"

namespace ferrow {
namespace {

TEST(ZAQSenderQueueItemTest, CloneCopiesEveryFieldAndSharesPipelineAndCheckpoint) {
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    ZAQSenderQueueItem item(std::string("compressed"), 42, nullptr, 7, "logstore-a", RawDataType::EVENT_GROUP_LIST,
                            false, checkpoint, "shard-1");
    item.mPipeline = std::make_shared<CollectionPipeline>();
    item.mStatus = SendingStatus::SENDING;
    item.mEnqueTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    item.mTryCnt = 3;
    item.mHostIsAddress = true;
    item.mLastWarnTime = 1700000003;
    item.mRetryNowInARow = 2;

    std::unique_ptr<SenderQueueItem> base = item.Clone();
    // Clone() returns the base type, so the cast also proves that the copy was not sliced down to
    // it.
    auto* clone = dynamic_cast<ZAQSenderQueueItem*>(base.get());
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ("compressed", clone->mData);
    // Equal text at a different address: the clone has its own payload buffer.
    EXPECT_NE(item.mData.data(), clone->mData.data());
    EXPECT_EQ(42U, clone->mRawSize);
    EXPECT_EQ(RawDataType::EVENT_GROUP_LIST, clone->mType);
    EXPECT_FALSE(clone->mBufferOrNot);
    EXPECT_EQ(7, clone->mQueueKey);
    EXPECT_EQ(SendingStatus::SENDING, clone->mStatus.load());
    EXPECT_EQ(item.mEnqueTime, clone->mEnqueTime);
    EXPECT_EQ(3U, clone->mTryCnt);
    EXPECT_EQ(item.mPipeline, clone->mPipeline);
    EXPECT_EQ("shard-1", clone->mShardHashKey);
    EXPECT_EQ("logstore-a", clone->mLogstore);
    // Compares the pointers, so the clone must refer to the very same checkpoint object and not to
    // an equal one.
    EXPECT_EQ(checkpoint, clone->mExactlyOnceCheckpoint);
    EXPECT_TRUE(clone->mHostIsAddress);
    EXPECT_EQ(1700000003, clone->mLastWarnTime);
    EXPECT_EQ(2U, clone->mRetryNowInARow);
}

TEST(ZAQSenderQueueItemTest, ANewItemHasNoCheckpointAndNoTriesBehindIt) {
    // Leaves out the trailing constructor arguments, so the type, buffer flag, checkpoint and
    // shard key below come from their defaults.
    ZAQSenderQueueItem item(std::string("x"), 1, nullptr, 0, "logstore");
    EXPECT_EQ(SendingStatus::IDLE, item.mStatus.load());
    EXPECT_TRUE(item.mBufferOrNot);
    EXPECT_EQ(RawDataType::EVENT_GROUP, item.mType);
    EXPECT_EQ(nullptr, item.mExactlyOnceCheckpoint);
    EXPECT_EQ("", item.mShardHashKey);
    EXPECT_FALSE(item.mHostIsAddress);
    EXPECT_EQ(0, item.mLastWarnTime);
    EXPECT_EQ(0U, item.mRetryNowInARow);
    // The try count starts at 1, not at 0, unlike the other counters.
    EXPECT_EQ(1U, item.mTryCnt);
}

} // namespace
} // namespace ferrow
