/*
 * Drives the flusher from event groups down to queued items, then decodes those items and counts
 * how often each event turns up under its tag set. One test goes through the plug-in registry and
 * the process's sender queues with one processing thread. The other lets four senders, a bridge
 * sender and a flush loop share one flusher whose queue push is a locked vector. MakeRunGroup and
 * CollectEvents form a pair: a sequence number used twice within a tag set would read as a
 * duplicate, so the callers hand out disjoint number ranges.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FileSystemUtil.h"
#include "models/LogEvent.h"
#include "plugin/PluginRegistryLoader.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/FakeWallClock.h"
#include "test/support/JsonText.h"

namespace ferrow {
namespace {

constexpr int64_t kEventTime = 1700000000;

// Group `index` of a run: tag set A or B by parity, events numbered from `first`.
PipelineEventGroup MakeRunGroup(size_t index, size_t events, size_t first) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // Index 3 gives set B with topic-B and source-B. Topic and source follow from the set, so
    // CollectEvents can check both from the tag alone.
    const std::string set = index % 2 == 0 ? "A" : "B";
    group.SetTag(StringView("set"), StringView(set));
    group.SetTag(StringView(RESERVED_KEY_TOPIC), StringView("topic-" + set));
    group.SetTag(StringView(RESERVED_KEY_SOURCE), StringView("source-" + set));
    for (size_t i = 0; i < events; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(kEventTime);
        // With `first` 200, the event at i = 5 carries the content "205".
        const std::string seq = std::to_string(first + i);
        log->SetContent(StringView("seq"), StringView(seq));
    }
    return group;
}

std::string TagOf(const zaq_logs::LogGroup& group, const std::string& key) {
    for (const auto& tag : group.logtags()) {
        if (tag.key() == key) {
            return tag.value();
        }
    }
    // A missing tag reads as an empty string, which is what the pack id check in CollectEvents
    // fails on.
    return std::string();
}

// Every event of the decoded groups by tag set: sequence number -> times seen. Also
// checks what each group carries besides its events.
void CollectEvents(const std::vector<zaq_logs::LogGroup>& groups,
                   std::map<std::string, std::map<std::string, int>>& seen) {
    for (const auto& group : groups) {
        const std::string set = TagOf(group, "set");
        EXPECT_EQ("topic-" + set, group.topic());
        EXPECT_EQ("source-" + set, group.source());
        EXPECT_FALSE(TagOf(group, RESERVED_KEY_PACK_ID).empty());
        for (const auto& log : group.logs()) {
            // ASSERT leaves this function but not the calling test. The remaining groups then go
            // uncounted and the caller's totals fail as well.
            ASSERT_EQ(1, log.contents_size());
            // operator[] starts a new number at zero, so one sighting gives 1 and a duplicate
            // gives 2.
            ++seen[set][log.contents(0).value()];
        }
    }
}

} // namespace

TEST(FlusherZAQPipelineTest, RegisteredFlusherQueuesEveryEventOnceByTagSet) {
    AppConfig::GetInstance()->SetProcessExecutionDir(GetProcessExecutionDir());
    PluginRegistry* registry = PluginRegistry::GetInstance();
    LoadPlugins(*registry);
    CollectionPipelineContext context;
    context.SetConfigName("zaq-pipeline");
    std::unique_ptr<FlusherInstance> instance = registry->CreateFlusher(FlusherZAQ::sName, "1");
    ASSERT_NE(nullptr, instance);
    Json::Value goPipeline;
    ASSERT_TRUE(instance->Init(
        test::ParseJsonText(R"({"Type": "flusher_zaq", "Project": "pp", "Logstore": "ls", "Endpoint": "zaq.test"})"),
        context,
        0,
        goPipeline));
    Flusher* flusher = instance->GetPlugin();
    ASSERT_TRUE(flusher->Start());

    // The processing thread's part: 100 groups of 100 events, then the pipeline's stop.
    constexpr size_t kGroups = 100;
    constexpr size_t kEvents = 100;
    std::thread processing([&] {
        for (size_t g = 0; g < kGroups; ++g) {
            // Neighbouring groups share a start but differ in set: groups 0 and 1 begin at 0,
            // groups 2 and 3 at 100, group 99 at 4900. Each set so gets 0 to 4999 without gaps or
            // repeats.
            EXPECT_TRUE(instance->Send(MakeRunGroup(g, kEvents, (g / 2) * kEvents)));
        }
        EXPECT_TRUE(flusher->FlushAll());
    });
    // Joined before the queue is read, so FlushAll has already pushed what was still batched.
    processing.join();

    BoundedSenderQueueInterface* queue = SenderQueueManager::GetInstance()->GetQueue(flusher->GetQueueKey());
    ASSERT_NE(nullptr, queue);
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, -1);
    ASSERT_FALSE(items.empty());
    std::map<std::string, std::map<std::string, int>> seen;
    for (SenderQueueItem* item : items) {
        std::vector<zaq_logs::LogGroup> groups;
        ASSERT_TRUE(test::DecodeLz4LogGroups(
            item->mData, item->mRawSize, item->mType == RawDataType::EVENT_GROUP_LIST, groups));
        CollectEvents(groups, seen);
        EXPECT_EQ("ls", static_cast<ZAQSenderQueueItem*>(item)->mLogstore);
    }
    ASSERT_EQ(2U, seen.size());
    for (const auto& [set, events] : seen) {
        SCOPED_TRACE(set);
        // 100 / 2 * 100 = 5000 distinct numbers per set. Together with the count of 1 below, this
        // rules out both loss and duplication.
        EXPECT_EQ(kGroups / 2 * kEvents, events.size());
        for (const auto& [seq, times] : events) {
            EXPECT_EQ(1, times) << seq;
        }
    }
    for (SenderQueueItem* item : items) {
        SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
    }
    flusher->Stop(true);
    // The instance goes before the registry unloads the plug-in that made it, and `flusher` is not
    // used past this point.
    instance.reset();
    registry->UnloadPlugins();
}

// Under ThreadSanitizer: the processing threads, the time-out flush and the plug-in
// host's bridge all work on one flusher at once.
TEST(FlusherZAQPipelineTest, ThreadsShareOneFlusher) {
    CollectionPipelineContext context;
    context.SetConfigName("zaq-threads");
    FlusherZAQ flusher;
    flusher.SetContext(context);
    flusher.SetPluginID("1");
    flusher.SetMetricsRecordRef(FlusherZAQ::sName, "1");
    Json::Value goPipeline;
    ASSERT_TRUE(flusher.Init(
        test::ParseJsonText(
            R"({"Project": "pp", "Logstore": "ls", "Endpoint": "zaq.test", "Batch": {"MinCnt": 50}})"),
        goPipeline));
    std::mutex mux;
    std::vector<std::unique_ptr<SenderQueueItem>> pushed;
    test::FakeWallClock clock;
    flusher.SetQueuePush(
        [&](QueueKey, std::unique_ptr<SenderQueueItem>&& item) {
            // Pushes come from the senders and from the flush loop, so the vector needs the lock.
            // The checks at the end read it without one, after the joins.
            std::lock_guard<std::mutex> lock(mux);
            pushed.push_back(std::move(item));
            return 0;
        },
        clock.AsSleeper());

    constexpr size_t kThreads = 4;
    constexpr size_t kGroupsPerThread = 50;
    constexpr size_t kEvents = 20;
    constexpr size_t kBridgeSends = 50;
    // Four senders and the bridge make 5. The full count stands before a thread starts, so the
    // flush loop cannot see zero too early.
    std::atomic<size_t> running{kThreads + 1};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t g = 0; g < kGroupsPerThread; ++g) {
                // Numbers here are unique over the whole run, not just per set: thread 1 starts at
                // 1000 and thread 3 ends at 3999.
                flusher.Send(MakeRunGroup(g, kEvents, (t * kGroupsPerThread + g) * kEvents));
            }
            --running;
        });
    }
    const std::string bridgeData = test::SampleLogGroup("bridge", 3).SerializeAsString();
    threads.emplace_back([&] {
        for (size_t i = 0; i < kBridgeSends; ++i) {
            flusher.Send(std::string(bridgeData), "", "");
        }
        --running;
    });
    std::thread timeoutFlush([&] {
        while (running.load() > 0) {
            flusher.Flush(0);
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    timeoutFlush.join();
    // Takes what the last time-out flush left in the batches; without it the totals below could
    // fall short.
    EXPECT_TRUE(flusher.FlushAll());

    std::map<std::string, std::map<std::string, int>> seen;
    size_t bridgeGroups = 0;
    for (const auto& item : pushed) {
        std::vector<zaq_logs::LogGroup> groups;
        ASSERT_TRUE(test::DecodeLz4LogGroups(
            item->mData, item->mRawSize, item->mType == RawDataType::EVENT_GROUP_LIST, groups));
        // Bridge groups have no place in the tally of numbered events, so they are told by their
        // topic and counted apart.
        if (groups.size() == 1 && groups[0].topic() == "bridge") {
            ++bridgeGroups;
            continue;
        }
        CollectEvents(groups, seen);
    }
    EXPECT_EQ(kBridgeSends, bridgeGroups);
    size_t events = 0;
    for (const auto& [set, bySeq] : seen) {
        for (const auto& [seq, times] : bySeq) {
            EXPECT_EQ(1, times) << set << " " << seq;
            ++events;
        }
    }
    // 4 * 50 * 20 = 4000 events over both sets.
    EXPECT_EQ(kThreads * kGroupsPerThread * kEvents, events);
}

} // namespace ferrow
