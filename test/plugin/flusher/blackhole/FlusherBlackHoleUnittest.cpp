/*
 * Drives the black hole flusher through its plugin instance against the real sender queue and
 * queue key manager of the process. The first case replaces only the push step and the sleeper, so
 * it can count pushes while items still reach the real queue, and then plays the sending thread by
 * taking the items out and removing them. The second case checks how queue names are numbered.
 * Both managers are singletons that outlive a case, so checks may rely on differences and prefixes
 * but not on absolute counts.
 */
#include "plugin/flusher/blackhole/FlusherBlackHole.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "test/support/FakeWallClock.h"
#include "test/support/TestPlugins.h"

DECLARE_int32(sender_queue_capacity);

namespace ferrow {

TEST(FlusherBlackHoleTest, EverySendIsAnEmptyItemAndAFullQueueStillTakesThem) {
    CollectionPipelineContext context;
    context.SetConfigName("hole-cfg");
    FlusherInstance instance(std::make_unique<FlusherBlackHole>(), "1");
    Flusher& flusher = *instance.GetPlugin();
    // No queue key has been set up by Init at this point, so both calls have to succeed without
    // needing a queue.
    EXPECT_TRUE(flusher.Flush(0)) << "before Init";
    EXPECT_TRUE(flusher.FlushAll());
    Json::Value config;
    Json::Value goPipeline;
    ASSERT_TRUE(instance.Init(config, context, 0, goPipeline));
    // The number after the name is the process's count of black holes (the case below).
    const std::string name = QueueKeyManager::GetInstance()->GetName(flusher.GetQueueKey());
    EXPECT_EQ(0U, name.rfind("hole-cfg-flusher_blackhole-", 0)) << name;
    EXPECT_TRUE(flusher.Flush(0)) << "after Init";
    EXPECT_TRUE(flusher.FlushAll());

    // Counts the attempts; a sleep would mean a retry.
    size_t attempts = 0;
    test::FakeWallClock clock;
    // Set after Init and before the first Send, so that the count covers the whole run. The
    // wrapper passes each item on to the real queue, which keeps the capacity checks below
    // meaningful.
    flusher.SetQueuePush(
        [&](QueueKey key, std::unique_ptr<SenderQueueItem>&& item) {
            ++attempts;
            return SenderQueueManager::GetInstance()->PushQueue(key, std::move(item));
        },
        clock.AsSleeper());
    SenderQueueManager* manager = SenderQueueManager::GetInstance();
    const size_t capacity = static_cast<size_t>(FLAGS_sender_queue_capacity);
    const size_t sends = capacity + 5;
    for (size_t i = 0; i < sends; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(instance.Send(test::MakeLogGroup(3)));
        // The push that fills the queue already turns this false: with a capacity of 10, it is
        // true after the ninth push and false from the tenth on, while Send goes on returning true
        // up to the fifteenth.
        EXPECT_EQ(i + 1 < capacity, manager->IsValidToPush(flusher.GetQueueKey()));
    }
    EXPECT_EQ(sends, attempts) << "every push taken at the first attempt";
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(capacity, manager->GetQueue(flusher.GetQueueKey())->Size()) << "the rest waits in the extra buffer";

    // The sending thread's part: it takes the items and removes them unsent; the ones of
    // the extra buffer follow.
    size_t removed = 0;
    // With a capacity of 10, ten items can come in the first round and the five from the extra
    // buffer in the second. The bound of three ends the loop even if some items never come out,
    // and the count below then fails.
    for (int round = 0; round < 3 && removed < sends; ++round) {
        std::vector<SenderQueueItem*> items;
        manager->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            EXPECT_TRUE(item->mData.empty());
            EXPECT_EQ(0U, item->mRawSize);
            EXPECT_EQ(&flusher, item->mFlusher);
            EXPECT_EQ(RawDataType::EVENT_GROUP, item->mType);
            EXPECT_TRUE(item->mBufferOrNot);
            EXPECT_EQ(nullptr, item->mPipeline);
            EXPECT_TRUE(item->mFlusher->BypassesHttpSink());
            // The queue owns the item, so the raw pointer is not touched again after this call.
            EXPECT_TRUE(manager->RemoveItem(item->mQueueKey, item));
            ++removed;
        }
    }
    EXPECT_EQ(sends, removed);
    EXPECT_TRUE(manager->IsValidToPush(flusher.GetQueueKey()));
}

TEST(FlusherBlackHoleTest, QueueTargetsCountTheBlackHolesOfTheProcess) {
    CollectionPipelineContext context;
    context.SetConfigName("holes");
    Json::Value config;
    Json::Value goPipeline;
    FlusherInstance first(std::make_unique<FlusherBlackHole>(), "1");
    FlusherInstance second(std::make_unique<FlusherBlackHole>(), "2");
    ASSERT_TRUE(first.Init(config, context, 0, goPipeline));
    ASSERT_TRUE(second.Init(config, context, 1, goPipeline));
    // The count is the process's: the cases before this one made black holes too.
    const std::string prefix = "holes-flusher_blackhole-";
    const std::string firstName = QueueKeyManager::GetInstance()->GetName(first.GetPlugin()->GetQueueKey());
    // This must stop the case on failure, because the line below parses whatever follows the
    // prefix as a number.
    ASSERT_EQ(0U, firstName.rfind(prefix, 0)) << firstName;
    // If the first name ends in 7, the second has to end in 8, although both flushers share one
    // config name.
    const std::string two = std::to_string(std::stoul(firstName.substr(prefix.size())) + 1);
    EXPECT_EQ(prefix + two, QueueKeyManager::GetInstance()->GetName(second.GetPlugin()->GetQueueKey()));
}

} // namespace ferrow
