/*
 * Checks the state a sender queue item starts with, what its clone takes over, and how it hands
 * back limiter units. The limiters' own in-sending counts serve as the measure: taking a unit
 * raises the count, and releasing the units or destroying the item lowers it. Both tests work on
 * items directly, with no queue involved.
 */
#include "collection_pipeline/queue/SenderQueueItem.h"

#include <gtest/gtest.h>

#include <chrono>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

TEST(SenderQueueItemTest, NewItemIsIdleWithOneTryAndCloneCarriesItsState) {
    SenderQueueItem item("bytes", 100, nullptr, 3);
    EXPECT_EQ(SendingStatus::IDLE, item.mStatus.load());
    EXPECT_EQ(1U, item.mTryCnt);
    EXPECT_EQ(std::chrono::system_clock::time_point{}, item.mEnqueTime);
    EXPECT_EQ(nullptr, item.mPipeline);
    EXPECT_EQ(RawDataType::EVENT_GROUP, item.mType);
    EXPECT_TRUE(item.mBufferOrNot);
    EXPECT_EQ(std::chrono::system_clock::time_point{}, item.mNotBefore) << "due at once";

    // From here the fields get values other than their defaults, such as 4 tries instead of 1, so
    // a clone that was merely built anew would fail the checks.
    item.mNotBefore = std::chrono::system_clock::time_point(1700000009s);
    item.mStatus = SendingStatus::SENDING;
    item.mEnqueTime = std::chrono::system_clock::time_point(1700000000s);
    item.mTryCnt = 4;
    item.mPipeline = std::make_shared<CollectionPipeline>();
    auto limiter = std::make_shared<ConcurrencyLimiter>("region", 5);
    item.TakeLimiterUnit(limiter);

    auto clone = item.Clone();
    EXPECT_EQ(SendingStatus::SENDING, clone->mStatus.load());
    EXPECT_EQ(item.mEnqueTime, clone->mEnqueTime);
    EXPECT_EQ(4U, clone->mTryCnt);
    EXPECT_EQ(item.mNotBefore, clone->mNotBefore);
    EXPECT_EQ(100U, clone->mRawSize);
    EXPECT_EQ(3, clone->mQueueKey);
    EXPECT_EQ(item.mPipeline, clone->mPipeline) << "the pipeline is shared";
    EXPECT_EQ("bytes", clone->mData);
    EXPECT_NE(item.mData.data(), clone->mData.data()) << "a copy of its own";
    EXPECT_FALSE(clone->HoldsLimiterUnits()) << "the send's units stay with the original";
    // The clone goes first while the original still holds its unit. Had the clone taken the unit
    // over too, its destruction would bring the count from 1 to 0.
    clone.reset();
    EXPECT_EQ(1U, limiter->GetInSendingCount());
}

TEST(SenderQueueItemTest, UnitsGoBackOnceToTheirOwnLimiters) {
    auto a = std::make_shared<ConcurrencyLimiter>("a", 5);
    auto b = std::make_shared<ConcurrencyLimiter>("b", 5);
    {
        SenderQueueItem item("bytes", 5, nullptr, 0);
        item.TakeLimiterUnit(a);
        item.TakeLimiterUnit(b);
        EXPECT_EQ(1U, a->GetInSendingCount());
        item.ReleaseLimiterUnits();
        // The second release must find nothing left to return, so both counts stay at 0.
        item.ReleaseLimiterUnits();
        EXPECT_EQ(0U, a->GetInSendingCount());
        EXPECT_EQ(0U, b->GetInSendingCount());
        // Taken again so that the destructor at the end of the scope has a unit to return: the
        // count of a goes from 0 to 1 and back.
        item.TakeLimiterUnit(a);
    }
    EXPECT_EQ(0U, a->GetInSendingCount()) << "a destroyed item gives its units back";
}

} // namespace
} // namespace ferrow
