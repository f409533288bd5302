// The processing threads against real pipelines built and replaced by the pipeline
// manager: every group is processed exactly once, the threads drain the queues before
// they end, thread 0 drives the timed flush, items of a vanished pipeline are dropped,
// and a pipeline replaced under load loses and duplicates nothing.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/JsonUtil.h"
#include "common/ThreadCacheRelease.h"
#include "config/ConfigDiff.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/RecordingPlugins.h"
#include "test/support/RunningPipelines.h"
#include "test/support/LongCase.h"

namespace ferrow {
namespace {

using test::kLoadWaitTimeout;
using test::WaitUntil;

constexpr uint32_t kForever = 100000000;
constexpr char kGoneMessage[] = "pipeline not found during processing, perhaps due to config deletion";

// What every numbered flusher received, across pipelines and their versions.
class Delivered {
public:
    void Note(const std::string& config, uint64_t number) {
        std::lock_guard<std::mutex> lock(mMutex);
        mNumbers[config].push_back(number);
        ++mTotal;
    }
    size_t Total() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTotal;
    }
    std::vector<uint64_t> Of(const std::string& config) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mNumbers.find(config);
        return it == mNumbers.end() ? std::vector<uint64_t>() : it->second;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mNumbers.clear();
        mTotal = 0;
    }

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::vector<uint64_t>> mNumbers;
    size_t mTotal = 0;
};

Delivered& Received() {
    static Delivered sDelivered;
    return sDelivered;
}

// Runs inside a numbered flusher's Send, on the processing thread; empty: nothing.
std::function<void()>& SendHook() {
    static std::function<void()> sHook;
    return sHook;
}

std::atomic<uint64_t>& StopsWithGroupsInFlight() {
    static std::atomic<uint64_t> sCount{0};
    return sCount;
}

// Notes the "n" content of every event it is handed, and on its thread which
// processing thread flushed its timed batch. Its stop, the last step of its pipeline's
// stop, checks that no group of the pipeline is still in flight.
class NumberedFlusher : public Flusher {
public:
    explicit NumberedFlusher(std::string type) : mType(std::move(type)) {}

    const std::string& Name() const override { return mType; }
    bool Init(const Json::Value&, Json::Value&) override {
        GenerateQueueKey("");
        SenderQueueManager::GetInstance()->CreateQueue(mQueueKey, mPluginID, GetContext(), {}, 0);
        return true;
    }
    bool Stop(bool isPipelineRemoving) override {
        if (GetContext().GetPipeline().GetInProcessCount() != 0 || mInSend.load() != 0) {
            StopsWithGroupsInFlight().fetch_add(1);
        }
        return Flusher::Stop(isPipelineRemoving);
    }
    bool Send(PipelineEventGroup&& group) override {
        mInSend.fetch_add(1);
        if (SendHook()) {
            SendHook()();
        }
        for (const auto& event : group.GetEvents()) {
            Received().Note(GetContext().GetConfigName(),
                            std::stoull(std::string(event.Cast<LogEvent>().GetContent("n"))));
        }
        mInSend.fetch_sub(1);
        return true;
    }
    bool Flush(size_t key) override {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mFlushThreads.push_back(ProcessorRunner::sThreadNo);
        // Due again at the next pass, which shows how often the passes flush.
        TimeoutFlushManager::GetInstance()->UpdateRecord(GetContext().GetConfigName(), 0, key, 0, this);
        return true;
    }
    bool FlushAll() override { return true; }

    std::vector<uint32_t> FlushThreads() const {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        return mFlushThreads;
    }

private:
    std::string mType;
    std::atomic<int> mInSend{0};
    mutable std::mutex mFlushMutex;
    std::vector<uint32_t> mFlushThreads;
};

PipelineEventGroup NumberedGroup(uint64_t number) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* event = group.AddLogEvent();
    event->SetContent(std::string("n"), std::to_string(number));
    return group;
}

class ProcessorRunnerThreadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::RegisterRecordingPlugins({"input_native"}, {"processor_tag_native"}, {});
        PluginRegistry::GetInstance()->RegisterFlusherCreator(
            std::make_unique<test::RecordingCreator<FlusherInstance, NumberedFlusher>>("flusher_numbered"));
    }
    void SetUp() override {
        Received().Clear();
        StopsWithGroupsInFlight().store(0);
    }
    void TearDown() override {
        SendHook() = nullptr;
        test::RecordingJournal() = nullptr;
        PipelineConfigDiff diff;
        diff.mRemoved = mRunning;
        CollectionPipelineManager::GetInstance()->UpdatePipelines(diff);
    }

    static CollectionConfig Config(const std::string& name) {
        Json::Value doc;
        std::string error;
        EXPECT_TRUE(ParseJsonString(
            R"({"inputs": [{"Type": "input_native"}], "flushers": [{"Type": "flusher_numbered"}]})", doc, error));
        CollectionConfig config(name, std::make_unique<Json::Value>(doc));
        EXPECT_TRUE(config.Parse());
        return config;
    }

    // Builds and starts pipelines through the manager; the test's names are removed again.
    void Add(const std::vector<std::string>& names) {
        PipelineConfigDiff diff;
        for (const auto& name : names) {
            diff.mAdded.push_back(Config(name));
            mRunning.push_back(name);
        }
        CollectionPipelineManager::GetInstance()->UpdatePipelines(diff);
        for (const auto& name : names) {
            ASSERT_NE(nullptr, CollectionPipelineManager::GetInstance()->FindConfigByName(name)) << name;
        }
    }

    static QueueKey KeyOf(const std::string& name) { return QueueKeyManager::GetInstance()->GetKey(name); }

    static NumberedFlusher& FlusherOf(const std::string& name) {
        auto pipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(name);
        return static_cast<NumberedFlusher&>(*pipeline->GetFlushers()[0]->GetPlugin());
    }

    std::vector<std::string> mRunning;
};

TEST_F(ProcessorRunnerThreadsTest, EveryGroupIsProcessedOnceAndTheThreadsDrainTheQueuesBeforeTheyEnd) {
    constexpr size_t kPipelines = 8;
    constexpr size_t kProducers = 4;
    // A sanitizer makes each step 20 to 40 times dearer: there a fraction of the plain
    // build's count, which still interleaves the threads thoroughly.
    constexpr uint64_t kGroups = test::kSanitizedBuild ? 25000 : 100000;
    struct Case {
        const char* name;
        uint32_t threads;
        bool inPushOrder;
    };
    const Case cases[] = {
        {"one thread keeps each queue's push order", 1, true},
        {"four threads, several on one queue at once", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mRunning.clear();
        std::vector<std::string> names;
        for (size_t p = 0; p < kPipelines; ++p) {
            names.push_back("many-" + std::to_string(c.threads) + "-" + std::to_string(p));
        }
        Add(names);

        test::LogCapture log;
        ProcessorRunner runner(c.threads, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
        runner.SetSleeper([](std::chrono::system_clock::duration) { std::this_thread::yield(); });
        runner.Init();
        // Producer k alone feeds pipelines k and k + 4, so each queue has one push order.
        std::vector<std::thread> producers;
        for (size_t k = 0; k < kProducers; ++k) {
            producers.emplace_back([&, k] {
                for (uint64_t n = k; n < kGroups; n += kProducers) {
                    const size_t pipeline = k + kProducers * ((n / kProducers) % 2);
                    EXPECT_TRUE(runner.PushQueue(KeyOf(names[pipeline]), 0, NumberedGroup(n), kForever));
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
        runner.Stop();

        // Stop returned only after every thread ended, and threads end on empty queues.
        EXPECT_EQ(kGroups, Received().Total());
        std::set<uint64_t> all;
        for (const auto& name : names) {
            const std::vector<uint64_t> numbers = Received().Of(name);
            all.insert(numbers.begin(), numbers.end());
            if (c.inPushOrder) {
                EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << name;
            }
        }
        EXPECT_EQ(kGroups, all.size()) << "no number twice, none missing";
        for (uint32_t t = 0; t < c.threads; ++t) {
            EXPECT_EQ(1U, log.Count({"processor runner:started", "thread no:" + std::to_string(t)}));
            EXPECT_EQ(1U, log.Count({"processor runner:stopped successfully", "threadNo:" + std::to_string(t)}));
        }
        EXPECT_EQ(0U, log.Count({"forced to stopped"}));
        EXPECT_EQ(0U, log.Count({"sub when 0"}));
    }
}

TEST_F(ProcessorRunnerThreadsTest, AThreadHeldPastTheExitTimeoutIsReportedAndLeftRunning) {
    Add({"held"});
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    SendHook() = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    test::LogCapture log;
    ProcessorRunner runner(1, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    runner.Init();
    ASSERT_TRUE(runner.PushQueue(KeyOf("held"), 0, NumberedGroup(1)));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kLoadWaitTimeout, [&] { return entered; }));
    }

    gflags::FlagSaver saver;
    FLAGS_processor_runner_exit_timeout_sec = 0;
    runner.Stop();
    EXPECT_EQ(1U, log.Count({"processor runner:forced to stopped", "threadNo:0"}));
    EXPECT_EQ(0U, log.Count({"stopped successfully"}));

    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    FLAGS_processor_runner_exit_timeout_sec = 60;
    runner.Stop();
    EXPECT_EQ(1U, log.Count({"processor runner:stopped successfully", "threadNo:0"}));
    EXPECT_EQ((std::vector<uint64_t>{1}), Received().Of("held"));
}

TEST_F(ProcessorRunnerThreadsTest, OnlyThreadZeroFlushesTimedBatchesAtMostOncePerInterval) {
    Add({"timed"});
    NumberedFlusher& flusher = FlusherOf("timed");
    TimeoutFlushManager::GetInstance()->UpdateRecord("timed", 0, 0, 0, &flusher);
    test::FakeWallClock clock;
    ProcessorRunner runner(3, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    runner.SetClock(clock.AsClock());
    runner.Init();
    // Passes of every thread run while the clock stands still: pushes wake them.
    auto runPasses = [&](uint64_t from) {
        for (uint64_t n = from; n < from + 50; ++n) {
            ASSERT_TRUE(runner.PushQueue(KeyOf("timed"), 0, NumberedGroup(n), kForever));
        }
        ASSERT_TRUE(WaitUntil([&] { return Received().Total() == from + 50; }, kLoadWaitTimeout));
    };
    ASSERT_TRUE(WaitUntil([&] { return flusher.FlushThreads().size() == 1; }, kLoadWaitTimeout))
        << "the first pass flushes";
    runPasses(0);
    EXPECT_EQ(1U, flusher.FlushThreads().size());

    clock.Advance(std::chrono::milliseconds(999));
    runPasses(50);
    EXPECT_EQ(1U, flusher.FlushThreads().size()) << "the interval has not passed";

    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitUntil([&] { return flusher.FlushThreads().size() == 2; }, kLoadWaitTimeout));
    runPasses(100);
    runner.Stop();
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), flusher.FlushThreads());
}

// Calls of the allocator-cache release, by thread.
std::mutex gReleaseMutex;
std::vector<std::thread::id> gReleases;
void RecordRelease() {
    std::lock_guard<std::mutex> lock(gReleaseMutex);
    gReleases.push_back(std::this_thread::get_id());
}
size_t ReleaseCount() {
    std::lock_guard<std::mutex> lock(gReleaseMutex);
    return gReleases.size();
}

// A thread hands its allocator cache back once it has stayed idle for a while after
// work (what it freed would otherwise stay in its cache), once per idle spell, and
// never while it has had nothing to do.
TEST_F(ProcessorRunnerThreadsTest, AThreadIdleAfterWorkHandsItsCacheBackOncePerIdleSpell) {
    Add({"idle"});
    {
        std::lock_guard<std::mutex> lock(gReleaseMutex);
        gReleases.clear();
    }
    SetThreadCacheRelease(&RecordRelease);
    test::FakeWallClock clock;
    ProcessorRunner runner(1, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    runner.SetClock(clock.AsClock());
    runner.Init();
    auto process = [&](uint64_t number) {
        ASSERT_TRUE(runner.PushQueue(KeyOf("idle"), 0, NumberedGroup(number), kForever));
        ASSERT_TRUE(WaitUntil([&] { return Received().Total() == number + 1; }, kLoadWaitTimeout));
    };
    // Wakes the idle thread for a look at the clock; the processed group after it shows
    // that the look has been taken.
    auto look = [&](uint64_t number) {
        ProcessQueueManager::GetInstance()->Trigger();
        process(number);
    };

    clock.Advance(2 * kThreadCacheIdleRelease);
    look(0);
    EXPECT_EQ(0U, ReleaseCount()) << "no work before the first group";

    clock.Advance(kThreadCacheIdleRelease - std::chrono::milliseconds(1));
    look(1);
    EXPECT_EQ(0U, ReleaseCount()) << "not idle long enough";

    clock.Advance(kThreadCacheIdleRelease);
    ProcessQueueManager::GetInstance()->Trigger();
    ASSERT_TRUE(WaitUntil([] { return ReleaseCount() == 1; }, kLoadWaitTimeout));
    clock.Advance(kThreadCacheIdleRelease);
    ProcessQueueManager::GetInstance()->Trigger();
    clock.Advance(kThreadCacheIdleRelease);
    look(2);
    EXPECT_EQ(1U, ReleaseCount()) << "once per idle spell";

    clock.Advance(kThreadCacheIdleRelease);
    ProcessQueueManager::GetInstance()->Trigger();
    ASSERT_TRUE(WaitUntil([] { return ReleaseCount() == 2; }, kLoadWaitTimeout));
    runner.Stop();
    SetThreadCacheRelease(nullptr);
    std::lock_guard<std::mutex> lock(gReleaseMutex);
    EXPECT_NE(std::this_thread::get_id(), gReleases[0]) << "on the processing thread itself";
    EXPECT_EQ(gReleases[0], gReleases[1]);
}

TEST_F(ProcessorRunnerThreadsTest, ItemsOfAVanishedPipelineAreDroppedAndItsCountReleased) {
    // "gone": queued while no pipeline runs under the name. "swapped": queued for X,
    // popped while Y runs (Y counted), and Y is removed while X processes the item.
    Add({"swapped"});
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    CollectionPipelineContext goneContext;
    goneContext.SetConfigName("gone");
    ASSERT_TRUE(queues->CreateOrUpdateBoundedQueue(KeyOf("gone"), 0, goneContext));
    queues->EnablePop("gone");

    ProcessorRunner runner(1, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    for (uint64_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(runner.PushQueue(KeyOf("gone"), 0, NumberedGroup(n)));
    }
    ASSERT_TRUE(runner.PushQueue(KeyOf("swapped"), 0, NumberedGroup(7)));
    std::shared_ptr<CollectionPipeline> x = CollectionPipelineManager::GetInstance()->FindConfigByName("swapped");
    queues->DisablePop("swapped", false); // the queued item now carries X
    test::RunningPipelines running;
    auto y = std::make_shared<CollectionPipeline>();
    running.Set("swapped", y);
    queues->EnablePop("swapped");
    // X's inner tag processor removes Y while X processes the item.
    test::RecordingJournal() = [&](const std::string& call) {
        if (call == "processor_tag_native.Process") {
            running.Set("swapped", nullptr);
        }
    };

    test::LogCapture log;
    runner.Init();
    ASSERT_TRUE(WaitUntil([&] { return log.Count({kGoneMessage, "discard data"}) == 4; }, kLoadWaitTimeout));
    runner.Stop();
    test::RecordingJournal() = nullptr;
    EXPECT_EQ(3U, log.Count({kGoneMessage, "config:gone"}));
    EXPECT_EQ(1U, log.Count({kGoneMessage, "config:swapped"})) << "processed by X, then nobody to send it";
    EXPECT_EQ(0U, y->GetInProcessCount()) << "released on the pipeline the pop counted";
    EXPECT_EQ(0U, x->GetInProcessCount());
    EXPECT_EQ(0U, log.Count({"sub when 0"}));
    EXPECT_TRUE(Received().Of("swapped").empty());
    queues->DeleteQueue(KeyOf("gone"));
    mRunning.clear();
    x->Stop(true);
    x->RemoveProcessQueue();
}

// The acceptance scenario: groups keep flowing while the pipeline is rebuilt again and
// again under the same name and queue keys.
TEST_F(ProcessorRunnerThreadsTest, APipelineReplacedUnderLoadLosesAndDuplicatesNothing) {
    constexpr size_t kProducers = 4;
    // Each replacement is a chance to lose or double a group: about 2000 groups between
    // two keep every one of them under load.
    constexpr uint64_t kGroups = 40000;
    constexpr int kReplacements = 20;
    Add({"live"});
    test::LogCapture log;
    ProcessorRunner runner(4, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    runner.SetSleeper([](std::chrono::system_clock::duration) { std::this_thread::yield(); });
    runner.Init();

    std::atomic<uint64_t> pushed{0};
    std::vector<std::thread> producers;
    for (size_t k = 0; k < kProducers; ++k) {
        producers.emplace_back([&, k] {
            for (uint64_t n = k; n < kGroups; n += kProducers) {
                EXPECT_TRUE(runner.PushQueue(KeyOf("live"), 0, NumberedGroup(n), kForever));
                pushed.fetch_add(1);
            }
        });
    }
    for (int r = 1; r <= kReplacements; ++r) {
        // Spread the replacements over the run.
        WaitUntil([&] { return pushed.load() >= kGroups * r / (kReplacements + 1); }, kLoadWaitTimeout);
        PipelineConfigDiff diff;
        diff.mModified.push_back(Config("live"));
        CollectionPipelineManager::GetInstance()->UpdatePipelines(diff);
    }
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return Received().Total() >= kGroups; }, kLoadWaitTimeout)) << Received().Total();
    runner.Stop();

    std::vector<uint64_t> numbers = Received().Of("live");
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(kGroups, numbers.size());
    for (uint64_t n = 0; n < kGroups; ++n) {
        ASSERT_EQ(n, numbers[n]) << "every number exactly once";
    }
    EXPECT_EQ(static_cast<size_t>(kReplacements),
              log.Count({"pipeline building for existing config succeeded", "config:live"}));
    EXPECT_EQ(0U, StopsWithGroupsInFlight().load()) << "a stop returned while a group was in flight";
    EXPECT_EQ(0U, log.Count({"sub when 0"}));
}

} // namespace
} // namespace ferrow
