/*
 * Exercises the runner's PushQueue against a bounded process queue that accepts a group, keeps
 * refusing it, or refuses it until room appears. The fixture gives each test a queue keyed by the
 * test's own name and replaces the runner's sleeper with one that records pauses, so retries cost
 * no real time and can be counted. Nothing here starts the runner's threads: items stay queued
 * until a test pops them. The runner and queue managers are singletons shared by the tests, so
 * what SetUp installs has to be undone in TearDown.
 */
#include "runner/ProcessorRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

// Finds the runner's retry warning in the captured log, so rewording it there means changing it
// here too.
constexpr const char* kRetryWarning = "push attempts to process queue continuously failed for the past second";

PipelineEventGroup MakeGroup(const std::string& content) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.AddLogEvent()->SetContent("content", content);
    return group;
}

// A group without exactly one event yields a text such as "<0 events>", so a group left empty by a
// move fails the comparison readably instead of being indexed out of range.
std::string ContentOf(const PipelineEventGroup& group) {
    if (group.GetEvents().size() != 1) {
        return "<" + std::to_string(group.GetEvents().size()) + " events>";
    }
    return std::string(group.GetEvents()[0].Cast<LogEvent>().GetContent("content"));
}

class ProcessorRunnerPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        mName = std::string("push/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mContext.SetConfigName(mName);
        mKey = QueueKeyManager::GetInstance()->GetKey(mName);
        ASSERT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mKey, 0, mContext));
        ProcessQueueManager::GetInstance()->EnablePop(mName);
        ProcessorRunner::GetInstance()->SetSleeper([this](std::chrono::system_clock::duration d) { mSleeps.push_back(d); });
    }
    void TearDown() override {
        // The recording sleeper holds this fixture's address, while the singleton runner outlives
        // the fixture.
        ProcessorRunner::GetInstance()->SetSleeper(nullptr);
        ProcessQueueManager::GetInstance()->DeleteQueue(mKey);
    }
    // The fillers carry input index 0, which tells them apart from the groups under test (3 and
    // 9).
    void FillQueue() {
        while (ProcessQueueManager::GetInstance()->IsValidToPush(mKey)) {
            ASSERT_TRUE(ProcessorRunner::GetInstance()->PushQueue(mKey, 0, MakeGroup("filler")));
        }
    }
    // Pops this test's queue empty; the input indexes in pop order.
    std::vector<size_t> Drain() {
        std::vector<size_t> indexes;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
            // PopItem is not told which queue to take from, so this check exposes an item that
            // belongs to another configuration.
            EXPECT_EQ(mName, configName);
            indexes.push_back(item->mInputIndex);
        }
        return indexes;
    }

    std::string mName;
    CollectionPipelineContext mContext;
    QueueKey mKey = 0;
    std::vector<std::chrono::system_clock::duration> mSleeps;
};

TEST_F(ProcessorRunnerPushTest, AnAcceptedGroupIsQueuedWithItsInputIndexAndNoPause) {
    PipelineEventGroup group = MakeGroup("a line");
    EXPECT_TRUE(ProcessorRunner::GetInstance()->PushQueue(mKey, 7, std::move(group), 1));
    EXPECT_TRUE(mSleeps.empty());
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    ASSERT_TRUE(ProcessQueueManager::GetInstance()->PopItem(0, item, configName));
    EXPECT_EQ(7U, item->mInputIndex);
    EXPECT_EQ("a line", ContentOf(item->mEventGroup));
    EXPECT_EQ(nullptr, item->mPipeline) << "the processing thread looks the pipeline up by name";
}

TEST_F(ProcessorRunnerPushTest, ARefusedGroupComesBackToTheCallerAfterEveryAttempt) {
    FillQueue();
    struct Case {
        const char* name;
        bool knownKey;
        uint32_t retryTimes;
        size_t pauses;
        size_t warnings;
    };
    // A pause follows each refusal, the last one included, so pauses equal retryTimes. Warnings
    // come every 100 attempts counted from 0; with 10 ms pauses that is about one a second.
    const Case cases[] = {
        {"no retries: no attempt at all", true, 0, 0, 0},
        {"one attempt", true, 1, 1, 1},
        {"250 attempts warn at 0, 100 and 200", true, 250, 250, 3},
        {"a key without a queue is retried alike", false, 3, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSleeps.clear();
        test::LogCapture log;
        const QueueKey key = c.knownKey ? mKey : QueueKeyManager::GetInstance()->GetKey(mName + "/no queue");
        PipelineEventGroup group = MakeGroup("kept");
        EXPECT_FALSE(ProcessorRunner::GetInstance()->PushQueue(key, 3, std::move(group), c.retryTimes));
        // Reading the group after std::move is deliberate: a refused push has to leave it with the
        // caller, who may try again.
        EXPECT_EQ("kept", ContentOf(group)) << "the group is moved back untouched";
        ASSERT_EQ(c.pauses, mSleeps.size());
        for (auto pause : mSleeps) {
            EXPECT_EQ(std::chrono::milliseconds(10), pause);
        }
        EXPECT_EQ(c.warnings, log.Count({kRetryWarning, "retry again", "input index:3"}));
        if (c.knownKey && c.warnings > 0) {
            EXPECT_TRUE(log.Contains({kRetryWarning, "config:" + mName}));
        }
    }
    const std::vector<size_t> queued = Drain();
    // Without this check an empty queue would let the loop below pass without comparing anything.
    EXPECT_FALSE(queued.empty());
    for (size_t index : queued) {
        EXPECT_EQ(0U, index) << "only the fillers were queued";
    }
}

TEST_F(ProcessorRunnerPushTest, APushThatSucceedsOnALaterAttemptStopsRetrying) {
    FillQueue();
    size_t pops = 0;
    // Room appears while the producer pauses after its second refusal.
    ProcessorRunner::GetInstance()->SetSleeper([&](std::chrono::system_clock::duration d) {
        mSleeps.push_back(d);
        // Attempts 1 and 2 are refused, the second pause makes room and attempt 3 succeeds: two
        // pauses out of 100 allowed attempts.
        if (mSleeps.size() == 2) {
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            // Pops until the queue accepts again, however many items that takes, and ends as well
            // when nothing is left to pop.
            while (!ProcessQueueManager::GetInstance()->IsValidToPush(mKey)
                   && ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
                ++pops;
            }
        }
    });
    EXPECT_TRUE(ProcessorRunner::GetInstance()->PushQueue(mKey, 9, MakeGroup("late"), 100));
    EXPECT_EQ(2U, mSleeps.size());
    EXPECT_GT(pops, 0U);
    const std::vector<size_t> queued = Drain();
    ASSERT_FALSE(queued.empty());
    // The late group was pushed last, so it leaves the queue after the remaining fillers.
    EXPECT_EQ(9U, queued.back());
}

} // namespace
} // namespace ferrow
