// The processing road's one order: groups pushed before the start wait in the queues; the
// start starts the threads, which take them; at exit the pipeline manager first waits
// while the threads empty the queues and flushes the batches, then ends the threads
// through the road, then flushes again what came since.
#include "runner/ProcessingRoad.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/JsonUtil.h"
#include "config/ConfigDiff.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/RecordingPlugins.h"

namespace ferrow {
namespace {

constexpr char kStopped[] = "processor runner:stopped successfully";

// Counts the groups it is handed (on the processing threads) and notes, at each FlushAll
// (on the exit's thread), how many processing threads had ended by then.
class CountingFlusher : public Flusher {
public:
    explicit CountingFlusher(std::string type) : mType(std::move(type)) {}

    const std::string& Name() const override { return mType; }
    bool Init(const Json::Value&, Json::Value&) override {
        GenerateQueueKey("");
        GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, GetContext(), {}, 0);
        return true;
    }
    bool Send(PipelineEventGroup&&) override {
        sSent.fetch_add(1);
        return true;
    }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override {
        std::lock_guard<std::mutex> lock(sMutex);
        sEndedAtFlushAll.push_back(sLog != nullptr ? sLog->Count({kStopped}) : 0);
        return true;
    }

    static inline std::atomic<size_t> sSent{0};
    static inline std::mutex sMutex;
    static inline std::vector<size_t> sEndedAtFlushAll;
    static inline test::LogCapture* sLog = nullptr;

private:
    std::string mType;
};

TEST(ProcessingRoadTest, GroupsWaitForTheStartAndTheExitEndsTheThreadsOnceTheyDrained) {
    test::RegisterRecordingPlugins({"input_native"}, {"processor_tag_native"}, {});
    PluginRegistry::GetInstance()->RegisterFlusherCreator(
        std::make_unique<test::RecordingCreator<FlusherInstance, CountingFlusher>>("flusher_counting"));
    CollectionPipelineManager& manager = *CollectionPipelineManager::GetInstance();
    Json::Value doc;
    std::string error;
    ASSERT_TRUE(ParseJsonString(
        R"({"inputs": [{"Type": "input_native"}], "flushers": [{"Type": "flusher_counting"}]})", doc, error));
    PipelineConfigDiff diff;
    diff.mAdded.emplace_back("road", std::make_unique<Json::Value>(doc));
    ASSERT_TRUE(diff.mAdded.back().Parse());
    manager.UpdatePipelines(diff);
    const std::shared_ptr<CollectionPipeline> pipeline = manager.FindConfigByName("road");
    ASSERT_NE(nullptr, pipeline);
    const QueueKey key = pipeline->GetContext().GetProcessQueueKey();
    // A group of one event: an empty one is not handed on.
    const auto push = [key] {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.AddLogEvent()->SetContent(std::string("n"), std::string("1"));
        return ProcessingRoad::GetInstance()->Queues().PushQueue(
            key, std::make_unique<ProcessQueueItem>(std::move(group), 0));
    };

    ProcessingRoad& road = *ProcessingRoad::GetInstance();
    ASSERT_EQ(0, push());
    EXPECT_FALSE(road.IsAllQueueEmpty()) << "no thread takes a group before the start";
    EXPECT_EQ(0U, CountingFlusher::sSent.load());

    test::LogCapture log;
    CountingFlusher::sLog = &log;
    road.Start();
    ASSERT_TRUE(test::WaitUntil([] { return CountingFlusher::sSent.load() == 1; }, test::kLoadWaitTimeout));
    const size_t threads = static_cast<size_t>(std::max(AppConfig::GetInstance()->GetProcessThreadCount(), 0));
    ASSERT_TRUE(test::WaitUntil([&] { return log.Count({"processor runner:started"}) == threads; },
                                test::kLoadWaitTimeout));

    // The exit: the threads empty the queue while the inputs stop, and go on.
    ASSERT_EQ(0, push());
    manager.StopInputs();
    EXPECT_EQ(2U, CountingFlusher::sSent.load()) << "the exit's first half waits for the queued group";
    EXPECT_TRUE(road.IsAllQueueEmpty());
    EXPECT_EQ(0U, log.Count({kStopped})) << "the threads outlive the first half";
    manager.StopAllPipelines();
    for (size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(1U, log.Count({kStopped, "threadNo:" + std::to_string(t)})) << t;
    }
    EXPECT_EQ(0U, log.Count({"forced to stopped"}));
    {
        std::lock_guard<std::mutex> lock(CountingFlusher::sMutex);
        EXPECT_EQ((std::vector<size_t>{0, threads}), CountingFlusher::sEndedAtFlushAll)
            << "flushed once before the threads end and once after";
    }
    CountingFlusher::sLog = nullptr;
    manager.ClearAllPipelines();
}

} // namespace
} // namespace ferrow
