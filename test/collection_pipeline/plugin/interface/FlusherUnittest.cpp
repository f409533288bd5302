/*
 * Checks the base class of the flushers: retrying a push, handling an item after a send, stopping
 * and starting, and deriving queue keys. PushToQueue runs against a replaced push function and a
 * fake clock, so the test chooses the result of each attempt and no item reaches a real queue. The
 * tests of sending and stopping use the shared SenderQueueManager instead; there a queue must be
 * created under the flusher's generated key before an item can be pushed. Two short tests cover
 * what sets HTTP flushers apart.
 */
#include "collection_pipeline/plugin/interface/Flusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

// An HTTP flusher that overrides only what it must and records those calls.
class MinimalHttpFlusher : public HttpFlusher {
public:
    inline static const std::string sName = "flusher_minimal_http";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Send(PipelineEventGroup&&) override { return true; }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }
    bool BuildRequest(SenderQueueItem*, std::unique_ptr<HttpSinkRequest>&, bool*, std::string*) override {
        ++mCalls;
        return false;
    }
    void OnSendDone(const HttpResponse&, SenderQueueItem*) override { ++mCalls; }

    // Only BuildRequest and OnSendDone raise this count; the other overrides return success
    // without leaving a trace.
    int mCalls = 0;
};

// An item that tells when it is destroyed.
class TrackedItem : public SenderQueueItem {
public:
    TrackedItem(Flusher* flusher, QueueKey key, bool* destroyed)
        : SenderQueueItem("data", 4, flusher, key), mDestroyed(destroyed) {}
    ~TrackedItem() override { *mDestroyed = true; }

private:
    bool* mDestroyed;
};

const char kRetryWarning[] = "push attempts to sender queue continuously failed for the past second:retry again";

} // namespace

// Each row scripts the queue's answers and states what PushToQueue must make of them. A full queue
// is tried again after a pause of 10 ms until the attempts run out, while a missing queue ends the
// loop at once. A refusal produces one log line and one alarm.
TEST(FlusherTest, PushToQueueRetriesAFullQueueAndGivesUp) {
    struct Row {
        const char* name;
        bool withContext;
        bool namedKey;
        // Counts all pushes, the first included: 500 allows 500 attempts, and 0 allows none, which
        // is still reported as a full queue.
        uint32_t retryTimes;
        // Result of the push at each attempt: 0 accepted, 1 full, 2 no queue.
        int (*script)(size_t attempt);
        bool accepted;
        size_t attempts;
        // The expected numbers fit one warning at the first full answer and another after each
        // further 100 pauses of 10 ms: 500 refusals give 5, 150 give 2 and a single one gives 1.
        size_t retryWarnings;
        const char* failure; // "queue full", "queue not found" or "" when accepted
    };
    // The scripts capture nothing, as only such lambdas convert to a plain function pointer.
    // Attempts are numbered from 0, so acceptance at attempt 150 takes 151 pushes. The script for
    // retry count 0 would accept, which shows that this failure comes from never pushing.
    const Row rows[] = {
        {"stays full", true, true, 500, [](size_t) { return 1; }, false, 500, 5, "queue full"},
        {"accepted at attempt 150", true, true, 500, [](size_t a) { return a == 150 ? 0 : 1; }, true, 151, 2, ""},
        {"missing queue", true, true, 500, [](size_t) { return 2; }, false, 1, 0, "queue not found"},
        {"retry count 0", true, true, 0, [](size_t) { return 0; }, false, 0, 0, "queue full"},
        {"key without a name", true, false, 1, [](size_t) { return 2; }, false, 1, 0, "queue not found"},
        {"flusher without a context", false, true, 1, [](size_t) { return 1; }, false, 1, 1, "queue full"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture log;
        // Alarms raised before this row are thrown away, because the checks below expect exactly
        // one alarm or none.
        test::TakeAlarms();
        CollectionPipelineContext context;
        context.SetConfigName("push-cfg");
        context.SetRegion("region-a");
        context.SetProjectName("proj");
        context.SetLogstoreName("store");
        test::TestFlusher flusher;
        if (row.withContext) {
            flusher.SetContext(context);
        }
        flusher.GenerateQueueKey(row.name);
        const std::string queueName
            = row.namedKey ? QueueKeyManager::GetInstance()->GetName(flusher.GetQueueKey()) : std::string();
        // The cast comes before the shift, because shifting a 32-bit int by 40 would be undefined.
        const QueueKey key = row.namedKey ? flusher.GetQueueKey() : static_cast<QueueKey>(1) << 40;

        size_t attempts = 0;
        std::unique_ptr<SenderQueueItem> taken;
        test::FakeWallClock clock;
        flusher.SetQueuePush(
            [&](QueueKey pushed, std::unique_ptr<SenderQueueItem>&& item) {
                EXPECT_EQ(key, pushed);
                const int result = row.script(attempts++);
                if (result == 0) {
                    taken = std::move(item);
                }
                return result;
            },
            clock.AsSleeper());
        bool destroyed = false;
        std::unique_ptr<SenderQueueItem> item = std::make_unique<TrackedItem>(&flusher, key, &destroyed);

        EXPECT_EQ(row.accepted, flusher.PushToQueue(std::move(item), row.retryTimes));
        EXPECT_EQ(row.attempts, attempts);
        // A full answer is followed by a pause even on the last attempt, so 500 refusals mean 500
        // pauses, while the accepted push adds none: 151 attempts, 150 pauses. A missing queue is
        // not waited for.
        const size_t sleeps = std::string(row.failure) == "queue not found" ? 0 : attempts - (row.accepted ? 1 : 0);
        EXPECT_EQ(std::vector<test::FakeWallClock::Duration>(sleeps, std::chrono::milliseconds(10)), clock.Sleeps());
        EXPECT_EQ(row.retryWarnings, log.Count({"warning", kRetryWarning, "config-flusher-dst:" + queueName}));
        EXPECT_EQ(row.accepted, taken != nullptr);
        EXPECT_EQ(!row.accepted, item != nullptr) << "a refused item stays with the caller";
        // Neither outcome destroys the item: after an accepted push it lives in taken, after a
        // refused one still in item.
        EXPECT_FALSE(destroyed);

        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.accepted) {
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ(0U, log.Count({"failed to push data to sender queue"}));
            continue;
        }
        const std::string failure = row.failure;
        // Running out of attempts is only a warning, since a full queue may drain; a missing queue
        // is an error.
        const std::string level = failure == "queue full" ? "warning" : "error";
        EXPECT_EQ(1U,
                  log.Count({level + "\t", "failed to push data to sender queue:" + failure, "action:discard data",
                             "config-flusher-dst:" + queueName}));
        ASSERT_EQ(1U, alarms.size());
        // Without a context the alarm is still raised, with its region, project, configuration and
        // logstore left empty.
        const test::RaisedAlarm expected{"DISCARD_DATA_ALARM",
                                         "failed to push data to sender queue: " + failure
                                             + "\taction: discard data\tconfig-flusher-dst: " + queueName,
                                         row.withContext ? "region-a" : "",
                                         row.withContext ? "proj" : "",
                                         row.withContext ? "push-cfg" : "",
                                         row.withContext ? "store" : "",
                                         1};
        EXPECT_EQ(expected, alarms[0]);
        if (!row.withContext) {
            EXPECT_EQ("-test_flusher-" + std::string(row.name), queueName);
        }
    }
}

// Fetching an item marks it as being sent. HandleItemAfterSend then either makes it idle again, so
// that the next fetch offers it once more, or removes it from its queue.
TEST(FlusherTest, ItemAfterSendIsKeptForAnotherTryOrRemoved) {
    CollectionPipelineContext context;
    context.SetConfigName("after-send");
    test::TestFlusher flusher;
    flusher.SetContext(context);
    flusher.GenerateQueueKey("t");
    SenderQueueManager* manager = SenderQueueManager::GetInstance();
    manager->CreateQueue(flusher.GetQueueKey(), "1", context, {}, 0);
    bool destroyed = false;
    auto owned = std::make_unique<TrackedItem>(&flusher, flusher.GetQueueKey(), &destroyed);
    SenderQueueItem* item = owned.get();
    ASSERT_EQ(0, manager->PushQueue(flusher.GetQueueKey(), std::move(owned)));
    // The shared manager may still hold items of earlier cases' queues.
    auto fetchOwn = [&] {
        std::vector<SenderQueueItem*> all;
        manager->GetAvailableItems(all, -1);
        std::vector<SenderQueueItem*> own;
        for (SenderQueueItem* fetched : all) {
            if (fetched->mQueueKey == flusher.GetQueueKey()) {
                own.push_back(fetched);
            } else { // left as it was found
                // Fetching raised the sending count and changed the status, so both are undone;
                // otherwise these items would not be offered again.
                manager->DecreaseSendingCount(fetched->mQueueKey, fetched);
                fetched->mStatus = SendingStatus::IDLE;
            }
        }
        return own;
    };
    ASSERT_EQ(std::vector<SenderQueueItem*>{item}, fetchOwn());

    flusher.HandleItemAfterSend(item, true);
    // The count starts at 1 for the first try, so keeping the item for another makes it 2.
    EXPECT_EQ(2U, item->mTryCnt);
    EXPECT_EQ(SendingStatus::IDLE, item->mStatus.load());
    EXPECT_EQ(std::vector<SenderQueueItem*>{item}, fetchOwn()) << "kept: offered again";

    // This destroys the item, so the raw pointer must not be used from here on.
    flusher.HandleItemAfterSend(item, false);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(0U, manager->GetQueue(flusher.GetQueueKey())->Size());
}

// The item takes its pipeline from the flusher's context when it is made and keeps it through a
// reload and a Stop. Stop marks the queue for deletion but leaves the item in it, and Start takes
// the mark off.
TEST(FlusherTest, AnItemHoldsItsFlushersPipelineFromItsMakingAndStopMarksTheQueue) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "the flusher's pipeline is shared" : "the flusher has no pipeline");
        const std::string name = shared ? "stop-running" : "stop-gone";
        test::RunningPipelines pipelines;
        std::shared_ptr<CollectionPipeline> pipeline = shared ? pipelines.Run(name) : nullptr;
        CollectionPipelineContext context;
        context.SetConfigName(name);
        context.SetPipeline(pipeline.get());
        test::TestFlusher flusher;
        flusher.SetContext(context);
        flusher.GenerateQueueKey("t");
        SenderQueueManager* manager = SenderQueueManager::GetInstance();
        manager->CreateQueue(flusher.GetQueueKey(), "1", context, {}, 0);
        auto owned = std::make_unique<SenderQueueItem>("data", 4, &flusher, flusher.GetQueueKey());
        SenderQueueItem* item = owned.get();
        EXPECT_EQ(pipeline, item->mPipeline);
        ASSERT_EQ(0, manager->PushQueue(flusher.GetQueueKey(), std::move(owned)));

        // A reload replaces the pipeline: the item keeps the one it was made with.
        if (shared) {
            pipelines.Run(name);
        }
        EXPECT_TRUE(flusher.Stop(true));
        EXPECT_EQ(pipeline, item->mPipeline);
        // DeleteQueue answers false for a queue already marked, and ReuseQueue false for one
        // without a mark, so both serve here as probes of what Stop and Start did.
        EXPECT_FALSE(manager->DeleteQueue(flusher.GetQueueKey())) << "marked already";

        EXPECT_TRUE(flusher.Start());
        EXPECT_FALSE(manager->ReuseQueue(flusher.GetQueueKey())) << "Start took the mark off";
        // The item was made with this round's flusher, while the manager lives on, so it leaves
        // the queue before the flusher goes.
        manager->RemoveItem(flusher.GetQueueKey(), item);
    }
}

TEST(FlusherTest, OnlyHttpFlushersGoThroughTheHttpSink) {
    test::TestFlusher plain;
    MinimalHttpFlusher http;
    EXPECT_TRUE(static_cast<Flusher&>(plain).BypassesHttpSink());
    EXPECT_FALSE(static_cast<Flusher&>(http).BypassesHttpSink());
}

TEST(FlusherTest, HttpFlusherWithoutHooksIsUntouchedByThem) {
    MinimalHttpFlusher flusher;
    HttpFlusher& base = flusher;
    // Null arguments suffice because the default hooks never look at them.
    base.CustomizeCurlHandle(nullptr, nullptr);
    base.OnAddHandleFailed(nullptr);
    base.OnTransferDone(nullptr);
    EXPECT_EQ(0, flusher.mCalls) << "the hooks do nothing by default, and call nothing";
}

// The queue name joins configuration name, plugin name and target with dashes. GenerateQueueKey
// gets the key for that name, so flushers with equal names share one key.
TEST(FlusherTest, QueueKeyOfConfigurationTypeAndTarget) {
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    struct Row {
        const char* name;
        bool withContext;
        const char* target;
        const char* queueName;
    };
    const Row rows[] = {
        {"with context", true, "proj#store", "cfg-test_flusher-proj#store"},
        {"empty target", true, "", "cfg-test_flusher-"},
        {"without context", false, "t", "-test_flusher-t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TestFlusher flusher;
        if (row.withContext) {
            flusher.SetContext(context);
        }
        EXPECT_EQ(-1, flusher.GetQueueKey());
        flusher.GenerateQueueKey(row.target);
        EXPECT_EQ(QueueKeyManager::GetInstance()->GetKey(row.queueName), flusher.GetQueueKey());
        EXPECT_EQ(row.queueName, QueueKeyManager::GetInstance()->GetName(flusher.GetQueueKey()));
    }
    test::TestFlusher again;
    again.SetContext(context);
    again.GenerateQueueKey("proj#store");
    EXPECT_EQ(QueueKeyManager::GetInstance()->GetKey(rows[0].queueName), again.GetQueueKey())
        << "an existing name keeps its key";
}

} // namespace ferrow
