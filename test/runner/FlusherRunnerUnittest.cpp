#include "runner/FlusherRunner.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/InstanceConfig.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "runner/sink/http/HttpSink.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FlusherRoad.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/QueueProbe.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

using test::FakeWallClock;
using test::HttpReply;
using test::kWaitTimeout;
using test::LoopbackHttpServer;
using test::FlusherRoad;
using test::WaitUntil;

namespace {

// Sets "max_bytes_per_sec" in a local instance configuration (empty: none).
void SetInstanceLimit(std::optional<int32_t> limit) {
    InstanceConfigMap configs;
    if (limit) {
        Json::Value detail(Json::objectValue);
        detail["max_bytes_per_sec"] = *limit;
        configs["limit"] = std::make_shared<InstanceConfig>("limit", detail, "/instance/local");
    }
    AppConfig::GetInstance()->LoadInstanceConfig(configs);
}

class FlusherRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22); }
    void TearDown() override { SetInstanceLimit(std::nullopt); }
};

// A flusher whose items need no request: the runner removes them once taken.
struct BypassQueue {
    BypassQueue() {
        context.SetConfigName("bypass");
        flusher.SetContext(context);
        flusher.GenerateQueueKey("bypass");
        SenderQueueManager::GetInstance()->CreateQueue(flusher.GetQueueKey(), "", context, {}, 0);
    }
    ~BypassQueue() { SenderQueueManager::GetInstance()->DeleteQueue(flusher.GetQueueKey()); }
    void Push(size_t rawSize) {
        SenderQueueManager::GetInstance()->PushQueue(
            flusher.GetQueueKey(), std::make_unique<SenderQueueItem>("x", rawSize, &flusher, flusher.GetQueueKey()));
    }
    size_t Size() const { return test::QueueProbe::SenderQueue(flusher.GetQueueKey()).size; }

    CollectionPipelineContext context;
    test::TestFlusher flusher;
};

// A runner and its sink over the agent's queues, outside any road; the sink first, so
// that it outlives the runner's thread.
struct RunnerWithSink {
    explicit RunnerWithSink(WallClock clock = nullptr, Sleeper sleeper = nullptr)
        : sink(&runner), runner(&sink, SenderQueueManager::GetInstance(), std::move(clock), std::move(sleeper)) {}
    HttpSink sink;
    FlusherRunner runner;
};

} // namespace

TEST_F(FlusherRunnerTest, TheLimitComesFromTheInstanceConfigurationsAndFlowControlOnlyGoesOff) {
    struct Step {
        const char* name;
        std::optional<int32_t> instance;
        int32_t limit;
        const char* flowControl;
    };
    const Step steps[] = {
        {"the smallest accepted value", 1048576, 1048576, "enable"},
        {"one byte less is refused", 1048575, 26214400, "enable"},
        {"30 MiB turns flow control off", 31457280, 31457280, "disable"},
        {"a lower limit later keeps it off", 2000000, 2000000, "disable"},
    };
    // The capture is in place before the runner's thread starts logging.
    test::LogCapture log(0);
    RunnerWithSink pair;
    FlusherRunner& runner = pair.runner;
    runner.LoadModuleConfig(true);
    // From here the reload of the instance configurations calls the runner.
    runner.Init([] { return false; });
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        log.Clear();
        SetInstanceLimit(step.instance);
        EXPECT_EQ(step.limit, AppConfig::GetInstance()->GetMaxBytePerSec());
        EXPECT_TRUE(log.Contains({"send byte per second limit:" + std::to_string(step.limit),
                                  std::string("send flow control:") + step.flowControl}))
            << log.All();
    }
    runner.Stop();
}

TEST_F(FlusherRunnerTest, FlowControlSleepsToTheEndOfAFullSecondUnlessExiting) {
    struct Row {
        const char* name;
        bool exiting;
        size_t sleeps;
    };
    // Five items of 600000 bytes against 1 MiB/s: two fit a window, the third sleeps
    // and opens a new window with its own bytes, the fourth fits, the fifth sleeps.
    const Row rows[] = {{"running", false, 2}, {"exiting", true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetInstanceLimit(1048576);
        FakeWallClock clock;
        BypassQueue queue;
        for (int i = 0; i < 5; ++i) {
            queue.Push(600000);
        }
        RunnerWithSink pair(clock.AsClock(), clock.AsSleeper());
        FlusherRunner& runner = pair.runner;
        runner.Init([exiting = row.exiting] { return exiting; });
        ASSERT_TRUE(WaitUntil([&] { return queue.Size() == 0; }, kWaitTimeout));
        runner.Stop();
        const std::vector<FakeWallClock::Duration> sleeps = clock.Sleeps();
        ASSERT_EQ(row.sleeps, sleeps.size());
        for (const FakeWallClock::Duration& slept : sleeps) {
            EXPECT_EQ(std::chrono::seconds(1), slept);
        }
        EXPECT_EQ(0, runner.GetSendingCount()) << "bypassing items make no request";
    }
}

TEST_F(FlusherRunnerTest, AnItemWhoseRequestCannotBeBuiltIsKeptUntilItIsTooOld) {
    struct Row {
        const char* name;
        bool keep;
        int64_t ageSeconds;
        bool kept;
    };
    const Row rows[] = {
        {"kept, just younger than the interval", true, 21599, true},
        {"kept, at the interval", true, 21600, false},
        {"not to be kept", false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWallClock clock;
        FlusherRoad road(LoopbackHttpServer::UnusedPort(), 1, {}, clock.AsClock(), clock.AsSleeper());
        road.mFlusher.mBuildFails = true;
        road.mFlusher.mKeepOnBuildFailure = row.keep;
        SenderQueueItem* item = road.Push("data");
        item->mEnqueTime = clock.Now() - std::chrono::seconds(row.ageSeconds);
        ASSERT_EQ(1u, road.Fetch().size());
        test::LogCapture log(0);
        road.Runner().PushToHttpSink(item, true);
        EXPECT_EQ(0, road.Runner().GetSendingCount());
        EXPECT_EQ(0u, road.mLimiter->GetInSendingCount());
        EXPECT_EQ(row.kept ? 1u : 0u, test::QueueProbe::SenderQueue(road.mFlusher.GetQueueKey()).size);
        EXPECT_EQ(row.kept ? 0u : 1u, log.Count({"warning", "failed to build request:discard item"}));
        if (row.kept) {
            EXPECT_EQ(SendingStatus::IDLE, item->mStatus.load());
            EXPECT_EQ(1u, road.Fetch().size()) << "fetched again by a later pass";
        }
    }
}

TEST_F(FlusherRunnerTest, RequestsInFlightNeverExceedTheGlobalCapAndEveryItemGoesOnce) {
    constexpr int kItems = 1000;
    LoopbackHttpServer server;
    server.KeepRequests(true);
    HttpReply slow(200);
    slow.delay = std::chrono::milliseconds(20);
    server.SetDefaultReply(slow);
    FlusherRoad road(server.Port(), 1);
    for (int i = 0; i < kItems; ++i) {
        road.Push(std::to_string(i));
    }
    ASSERT_TRUE(road.Sink().Init());
    road.Runner().Init([] { return false; });
    ASSERT_TRUE(WaitUntil([&] { return test::QueueProbe::SenderQueue(road.mFlusher.GetQueueKey()).size == 0; },
                          std::chrono::seconds(120)));
    road.Runner().Stop();
    road.Sink().Stop();
    EXPECT_LE(server.MaxConcurrentConnections(), 22);
    std::set<std::string> bodies;
    for (const test::RecordedRequest& request : server.Requests()) {
        EXPECT_TRUE(bodies.insert(request.body).second) << "sent twice: " << request.body;
    }
    EXPECT_EQ(static_cast<size_t>(kItems), bodies.size());
    EXPECT_EQ(static_cast<size_t>(kItems), road.mFlusher.OutcomeCount());
}

TEST_F(FlusherRunnerTest, ARequestCountsInFlightBeforeTheSinkHasIt) {
    // Notes the runner's count at each hand-over; its thread never runs.
    class WatchingSink : public HttpSink {
    public:
        explicit WatchingSink(FlusherRunner* runner) : HttpSink(runner), mWatched(runner) {}
        std::vector<int32_t> mSeen;

    private:
        void WakeLocked() override { mSeen.push_back(mWatched->GetSendingCount()); }
        FlusherRunner* mWatched;
    };
    FlusherRoad road(LoopbackHttpServer::UnusedPort(), 1);
    struct Pair {
        Pair() : runner(&sink, SenderQueueManager::GetInstance()), sink(&runner) {}
        FlusherRunner runner;
        WatchingSink sink;
    } pair;
    SenderQueueItem* item = road.Push("counted");
    ASSERT_EQ(1u, road.Fetch().size());
    pair.runner.PushToHttpSink(item, true);
    EXPECT_EQ(std::vector<int32_t>{1}, pair.sink.mSeen);
    EXPECT_EQ(1, pair.runner.GetSendingCount());
}

// A request's end wakes the runner only when that may let it send: after the requests of
// a steadily written file the queues hold nothing idle, and the next push wakes it anyway.
TEST_F(FlusherRunnerTest, AFreedSlotWakesTheRunnerOnlyForAnIdleItemOrAStop) {
    struct Row {
        const char* name;
        size_t idle;
        size_t sending;
        bool stopping;
        bool woken;
    };
    const Row rows[] = {
        {"nothing queued", 0, 0, false, false},
        {"only an item being sent", 0, 1, false, false},
        {"an idle item beside one being sent", 1, 1, false, true},
        {"a stop waiting for the queues", 0, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Neither thread runs: the wake stays pending for the test to see.
        FlusherRoad road(LoopbackHttpServer::UnusedPort(), 1);
        for (size_t i = 0; i < row.sending; ++i) {
            road.Push("being sent");
        }
        ASSERT_EQ(row.sending, road.Fetch().size());
        for (size_t i = 0; i < row.idle; ++i) {
            road.Push("waits for a slot");
        }
        if (row.stopping) {
            road.Runner().Stop();
        }
        SenderQueueManager& queues = road.Road().Queues();
        queues.Wait(0);
        road.Runner().ReleaseSendingSlot();
        EXPECT_EQ(row.woken, queues.Wait(0));
    }
}

TEST_F(FlusherRunnerTest, AtExitTheCapDoesNotHoldBackTheFetch) {
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(1);
    // The sink never runs here: every request stays queued, each holding a slot.
    FlusherRoad road(LoopbackHttpServer::UnusedPort(), 1);
    for (int i = 0; i < 5; ++i) {
        road.Push(std::to_string(i));
    }
    road.Runner().Init([] { return true; });
    ASSERT_TRUE(WaitUntil([&] { return road.Runner().GetSendingCount() == 5; }, kWaitTimeout));
    EXPECT_EQ(5, road.mFlusher.mBuilds.load());
}

// At exit the fetch hands out every idle item, but one whose send failed still waits
// out its back-off: the exit's time is not spent resending at once to a service that
// refuses. The item due now goes first, the other once its time has come.
TEST_F(FlusherRunnerTest, AtExitAnItemStillWaitsOutItsBackOff) {
    LoopbackHttpServer server;
    server.KeepRequests(true);
    FakeWallClock clock;
    FlusherRoad road(server.Port(), 1, {}, clock.AsClock(), clock.AsSleeper());
    road.Push("backing off")->mNotBefore = clock.Now() + std::chrono::seconds(8);
    road.Push("due");
    ASSERT_TRUE(road.Sink().Init());
    road.Runner().Init([] { return true; });
    ASSERT_TRUE(server.WaitForRequests(1, kWaitTimeout));
    clock.Advance(std::chrono::seconds(8));
    ASSERT_TRUE(server.WaitForRequests(2, kWaitTimeout));
    std::vector<std::string> bodies;
    for (const test::RecordedRequest& request : server.Requests()) {
        bodies.push_back(request.body);
    }
    EXPECT_EQ((std::vector<std::string>{"due", "backing off"}), bodies);
    road.Runner().Stop();
    road.Sink().Stop();
}

TEST_F(FlusherRunnerTest, StopGivesUpOnQueuesThatCannotDrain) {
    gflags::FlagSaver saver;
    FLAGS_flusher_runner_exit_timeout_sec = 1;
    LoopbackHttpServer server;
    server.SetDefaultReply(HttpReply(503));
    test::LogCapture log(0); // outlives the runner's and the sink's threads
    FlusherRoad road(server.Port(), 1);
    road.Push("never accepted");
    ASSERT_TRUE(road.Sink().Init());
    road.Runner().Init([] { return true; });
    ASSERT_TRUE(server.WaitForRequests(1, kWaitTimeout));
    log.Clear();
    road.Runner().Stop();
    EXPECT_TRUE(log.Contains({"warning", "flusher runner:forced to stopped"}));
    // Once the server takes the item the queues drain and the thread ends.
    server.SetDefaultReply(HttpReply(200));
    ASSERT_TRUE(WaitUntil([&] { return test::QueueProbe::SenderQueue(road.mFlusher.GetQueueKey()).size == 0; },
                          kWaitTimeout));
}

} // namespace ferrow
