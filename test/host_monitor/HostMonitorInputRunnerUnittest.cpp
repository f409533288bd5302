/*
 * Drives the host monitor input runner through registration, collection, modification and stop,
 * with the timer thread and the wall clock replaced by test code. UpdateCollector hands a timer
 * event to a recording sink. The test takes the earliest one, moves the fake clock to its due
 * time, checks IsValid and calls Execute, which leads to Collect on a pool thread. A collected
 * group goes to a process queue that the test drains, and the next period's event arrives in the
 * sink. Sink, scripts and counters are therefore shared between the test thread and the pool
 * threads, and tests wait for the successor event before they look at results.
 */
#include "host_monitor/HostMonitorInputRunner.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "host_monitor/collector/BaseCollector.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"

DECLARE_int32(host_monitor_thread_pool_size);

namespace ferrow {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::kWaitTimeout;
using test::WaitUntil;
using TimePoint = HostMonitorInputRunner::TimePoint;

// The second at which the fake clock starts. Due times are written as offsets from it, so kT + 15
// is second 1015.
constexpr int64_t kT = 1000;

TimePoint At(int64_t seconds) {
    return TimePoint(std::chrono::seconds(seconds));
}

// Takes the runner's timer events; the test fires them, as the timer thread would.
class RecordingSink {
public:
    // The returned function holds a pointer to this sink, so the sink must outlive the runner that
    // calls it. Events arrive from the test thread on registration and from pool threads after a
    // collection, hence the lock.
    HostMonitorInputRunner::EventSink AsSink() {
        return [this](std::unique_ptr<TimerEvent>&& event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(std::move(event));
        };
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }
    // Polls through Size, which takes the mutex anew on each check, so a pool thread can add its
    // event between two checks.
    bool WaitSize(size_t size) const {
        return WaitUntil([&] { return Size() >= size; }, kWaitTimeout);
    }
    // The due times of the events held, in arrival order.
    std::vector<TimePoint> DueTimes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<TimePoint> times;
        for (const auto& event : mEvents) {
            times.push_back(event->GetExecTime());
        }
        return times;
    }
    // Needs at least one event in the sink: on an empty list min_element returns end, which must
    // not be dereferenced. TakeEarliest has the same precondition.
    TimePoint Earliest() const {
        const std::vector<TimePoint> times = DueTimes();
        return *std::min_element(times.begin(), times.end());
    }
    // The earliest event, taken out.
    std::unique_ptr<TimerEvent> TakeEarliest() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Among equal due times min_element returns the first, so events due in the same second
        // leave in arrival order.
        auto it = std::min_element(mEvents.begin(), mEvents.end(),
                                   [](const auto& a, const auto& b) { return a->GetExecTime() < b->GetExecTime(); });
        // The move leaves a null pointer in the deque. It is erased under the same lock, so
        // DueTimes never meets it.
        std::unique_ptr<TimerEvent> event = std::move(*it);
        mEvents.erase(it);
        return event;
    }
    // Sets the clock to the earliest event's due time and runs it as the timer does:
    // Execute only when it is valid. The validity.
    bool FireEarliest(FakeClock& clock) {
        std::unique_ptr<TimerEvent> event = TakeEarliest();
        clock.Set(std::chrono::duration_cast<std::chrono::seconds>(event->GetExecTime().time_since_epoch()).count());
        // An invalid event is destroyed here and not put back, so a discarded event shrinks the
        // sink by one and gets no successor.
        if (!event->IsValid()) {
            return false;
        }
        // Returns without waiting for the collection, which runs on a pool thread. Use
        // FireAndSettle when the result matters.
        event->Execute();
        return true;
    }

private:
    mutable std::mutex mMutex;
    std::deque<std::unique_ptr<TimerEvent>> mEvents;
};

// A collector whose each collection runs the test's script (one log event by default).
class ScriptedCollector : public BaseCollector {
public:
    using Script = std::function<bool(const HostMonitorTimerEvent::CollectConfig&, PipelineEventGroup*)>;

    explicit ScriptedCollector(std::string name) : mName(std::move(name)) {}

    // Runs on a pool thread. The call is counted before the script runs, so a collection that
    // returns false or throws counts as well.
    bool Collect(const HostMonitorTimerEvent::CollectConfig& config, PipelineEventGroup* group) override {
        ++mCalls;
        Script script;
        {
            // The script is copied under the lock and run outside it. A script may block on a
            // promise for a while, and SetScript must not have to wait for that.
            std::lock_guard<std::mutex> lock(mMutex);
            script = mScript;
        }
        // An empty function tests false, so SetScript(nullptr) brings back the default of one
        // event carrying the collector's name.
        if (script) {
            return script(config, group);
        }
        group->AddLogEvent()->SetContent("collector", mName);
        return true;
    }
    const std::string& Name() const override { return mName; }

    void SetScript(Script script) {
        std::lock_guard<std::mutex> lock(mMutex);
        mScript = std::move(script);
    }
    size_t Calls() const { return mCalls.load(); }

private:
    std::string mName;
    std::atomic<size_t> mCalls{0};
    std::mutex mMutex;
    Script mScript;
};

// A bounded process queue of the test's own.
class TestQueue {
public:
    // The queue lives in a process-wide manager under a key derived from the name, so two queues
    // alive at once need different names. The destructor deletes it again.
    explicit TestQueue(const std::string& name) : mName(name) {
        mContext.SetConfigName(name);
        mKey = QueueKeyManager::GetInstance()->GetKey(name);
        EXPECT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mKey, 0, mContext));
        ProcessQueueManager::GetInstance()->EnablePop(name);
    }
    ~TestQueue() { ProcessQueueManager::GetInstance()->DeleteQueue(mKey); }

    QueueKey Key() const { return mKey; }
    // Pushes until the manager reports the queue closed to new data, so it needs no knowledge of
    // the capacity. The items carry "filler" so that a test can tell them from collected ones. It
    // returns void because ASSERT_TRUE leaves the function with a plain return.
    void Fill() {
        while (ProcessQueueManager::GetInstance()->IsValidToPush(mKey)) {
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            group.AddLogEvent()->SetContent("collector", "filler");
            ASSERT_TRUE(ProcessorRunner::GetInstance()->PushQueue(mKey, 0, std::move(group)));
        }
    }
    // Pops every item: the first event's collector of each, with its input index.
    std::vector<std::pair<std::string, size_t>> Drain() {
        std::vector<std::pair<std::string, size_t>> items;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        // PopItem gets no queue key, so this takes whatever the manager hands out, not just items
        // of this queue. A test with two queues has to drain the first before the second receives
        // data.
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
            const auto& events = item->mEventGroup.GetEvents();
            // A group without events is reported with an empty name. The content is copied into a
            // string, since the next PopItem reuses item.
            items.emplace_back(events.empty() ? "" : std::string(events[0].Cast<LogEvent>().GetContent("collector")),
                               item->mInputIndex);
        }
        return items;
    }

private:
    std::string mName;
    CollectionPipelineContext mContext;
    QueueKey mKey = 0;
};

// A runner over scripted collectors, the fake clock at T and a recording sink. A
// runner stays in the pipeline manager's list for the life of the process; each case
// runs in a process of its own, and nothing walks the list here.
class HostMonitorInputRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The replaced sleeper returns at once, so a refused push costs no real time and shows up
        // as a count in mPauses.
        ProcessorRunner::GetInstance()->SetSleeper([this](std::chrono::system_clock::duration) { ++mPauses; });
    }
    void TearDown() override {
        // The runner goes first, while the clock and the sink its callbacks point to still exist.
        // The sleeper is then cleared because ProcessorRunner is a singleton and the lambda
        // captures this fixture.
        mRunner.reset();
        ProcessorRunner::GetInstance()->SetSleeper(nullptr);
    }

    // Meant to be called once per test: mCollectors is appended to, so after a second call
    // Collector(0) would still point into the first runner's table.
    void Build(std::vector<std::string> names = {"cpu"}) {
        std::vector<std::unique_ptr<BaseCollector>> collectors;
        for (const std::string& name : names) {
            auto collector = std::make_unique<ScriptedCollector>(name);
            // The raw pointer is taken before ownership moves on to the runner. It is usable as
            // long as mRunner holds the collectors.
            mCollectors.push_back(collector.get());
            collectors.push_back(std::move(collector));
        }
        mRunner = std::make_unique<HostMonitorInputRunner>(
            std::move(collectors), [this] { return At(mClock.Now()); }, mSink.AsSink());
    }
    ScriptedCollector& Collector(size_t i = 0) { return *mCollectors[i]; }
    void Register(uint32_t interval = 15, const std::string& name = "cpu") {
        // The last argument is the input index. The value 3 is what the chain test expects to find
        // on each drained item.
        mRunner->UpdateCollector({name}, {interval}, mQueue.Key(), 3);
    }
    // Fires the earliest event and waits for the collection it leads to, if any, to
    // schedule its successor.
    bool FireAndSettle() {
        // The count includes the event about to be fired. With one event held, before is 1, firing
        // leaves 0, and the successor brings it back to 1, which ends the wait. An invalid event
        // has no successor, so there is nothing to wait for.
        const size_t before = mSink.Size();
        const bool valid = mSink.FireEarliest(mClock);
        if (valid) {
            EXPECT_TRUE(mSink.WaitSize(before)) << "no next event after a collection";
        }
        return valid;
    }

    FakeClock mClock{kT};
    RecordingSink mSink;
    // Named after the running test, so each test has a queue key of its own. gtest sets the
    // current test info before it constructs the fixture.
    TestQueue mQueue{std::string("host/") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::vector<ScriptedCollector*> mCollectors;
    std::unique_ptr<HostMonitorInputRunner> mRunner;
    // Incremented by the sleeper, which runs on whichever thread is pushing, and read by the test
    // thread.
    std::atomic<size_t> mPauses{0};
};

// The expected size is the smaller of the collector count and the flag, with a flag below 1 taken
// as 1: flag 3 with 2 collectors gives 2 threads, flag -1 with 2 collectors gives 1. The size is
// read without an Init, so it must be settled by construction.
TEST_F(HostMonitorInputRunnerTest, PoolSizeFollowsTheTableAndTheFlag) {
    struct Case {
        int32_t flag;
        size_t collectors;
        size_t threads;
    };
    for (const Case& c : std::vector<Case>{{3, 2, 2}, {2, 2, 2}, {1, 2, 1}, {0, 2, 1}, {-1, 2, 1}, {3, 1, 1},
                                           {1, 1, 1}, {-1, 1, 1}}) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + ", collectors " + std::to_string(c.collectors));
        // Restores the flag at the end of each round, so the value does not leak into other tests.
        gflags::FlagSaver saver;
        FLAGS_host_monitor_thread_pool_size = c.flag;
        std::vector<std::unique_ptr<BaseCollector>> collectors;
        for (size_t i = 0; i < c.collectors; ++i) {
            collectors.push_back(std::make_unique<ScriptedCollector>("c" + std::to_string(i)));
        }
        HostMonitorInputRunner runner(std::move(collectors), [this] { return At(mClock.Now()); }, mSink.AsSink());
        EXPECT_EQ(c.threads, runner.GetThreadPool().ThreadCount());
        EXPECT_FALSE(runner.HasRegisteredPlugins());
    }
}

TEST_F(HostMonitorInputRunnerTest, InitAndStopRunTheirBodyOncePerStartAndStop) {
    LogCapture log;
    Build({"cpu", "other"});
    mRunner->Stop();
    EXPECT_EQ(0U, log.Lines().size()) << "a Stop before any Init does nothing";
    mRunner->Init();
    mRunner->Init();
    EXPECT_EQ(1U, log.Count({"info\t", "HostMonitorInputRunner:Start"}));
    // Two workers for two collectors holds only while the flag's default is at least 2, since this
    // test does not set it.
    EXPECT_EQ(2U, mRunner->GetThreadPool().WorkerCount()) << "the second Init adds no threads";
}

TEST_F(HostMonitorInputRunnerTest, ChainKeepsItsPhaseAndSkipsMissedPeriods) {
    Build();
    mRunner->Init();
    Register(15);
    EXPECT_TRUE(mRunner->HasRegisteredPlugins());
    EXPECT_EQ(std::vector<TimePoint>{At(kT)}, mSink.DueTimes()) << "the first collection is due at once";
    ASSERT_TRUE(FireAndSettle());
    EXPECT_EQ(std::vector<TimePoint>{At(kT + 15)}, mSink.DueTimes());
    ASSERT_TRUE(FireAndSettle());
    EXPECT_EQ(std::vector<TimePoint>{At(kT + 30)}, mSink.DueTimes());

    // This collection ends at T + 40: the next is T + 45, with no catch-up of T + 30.
    Collector().SetScript([this](const auto&, PipelineEventGroup* group) {
        mClock.Set(kT + 40);
        group->AddLogEvent()->SetContent("collector", "cpu");
        return true;
    });
    ASSERT_TRUE(FireAndSettle());
    EXPECT_EQ(std::vector<TimePoint>{At(kT + 45)}, mSink.DueTimes());
    EXPECT_EQ(3U, Collector().Calls());
    const auto items = mQueue.Drain();
    ASSERT_EQ(3U, items.size());
    for (const auto& [collector, inputIndex] : items) {
        EXPECT_EQ("cpu", collector);
        EXPECT_EQ(3U, inputIndex);
    }
}

// Names and intervals are matched by position, and a refused entry still uses up its slot. In the
// first case "memory" takes the 5, so "cpu" gets 20 and its second collection is due at 1020.
TEST_F(HostMonitorInputRunnerTest, UpdateCollectorRefusesUnknownNamesAndIntervalsItCannotAdvance) {
    LogCapture log;
    Build({"cpu", "other"});
    mRunner->Init();
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<uint32_t> intervals;
        std::vector<std::string> errors;
        std::vector<TimePoint> nextDue; // after firing every event registered
    };
    const std::vector<Case> cases = {
        {"an unknown name is logged, the next is registered with its own interval",
         {"memory", "cpu"},
         {5, 20},
         {"host monitor:collector not support\tcollector:memory"},
         {At(kT + 20)}},
        {"empty lists change nothing", {}, {}, {}, {}},
        {"an interval of 0 is refused, the other name goes on",
         {"cpu", "other"},
         {0, 7},
         {"host monitor:invalid interval\tcollector:cpu"},
         {At(kT + 7)}},
        {"a name without an interval is refused",
         {"other", "cpu"},
         {9},
         {"host monitor:invalid interval\tcollector:cpu"},
         {At(kT + 9)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        mClock.Set(kT);
        // Ends the registration of the case before, so a name refused in this case cannot look
        // registered because of an earlier one.
        mRunner->RemoveCollector({"cpu", "other"});
        mRunner->UpdateCollector(c.names, c.intervals, mQueue.Key(), 0);
        size_t errors = 0;
        for (const std::string& line : log.LinesWithoutLocation()) {
            // rfind with position 0 is a test for a prefix. Counting the error lines as a whole
            // also catches errors the case does not list.
            errors += line.rfind("error\t", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(c.errors.size(), errors) << log.All();
        for (const std::string& error : c.errors) {
            EXPECT_EQ(1U, log.Count({"error\t", error})) << log.All();
        }
        // Taken before the loop, because each firing adds a successor and the sink's size would
        // never fall to zero.
        const size_t registered = mSink.Size();
        for (size_t i = 0; i < registered; ++i) {
            ASSERT_TRUE(FireAndSettle());
        }
        EXPECT_EQ(c.nextDue, mSink.DueTimes());
        // Drops the successors unfired, so the next case counts only the events of its own
        // registration.
        while (mSink.Size() > 0) {
            mSink.TakeEarliest();
        }
    }
}

// Whatever becomes of the collection due at 1000, the sink must afterwards hold exactly one event,
// due at 1015. A path that returned early without scheduling would end the chain for good, and
// FireAndSettle would report the missing event.
TEST_F(HostMonitorInputRunnerTest, EveryCollectionOutcomeSchedulesTheNextPeriod) {
    Build();
    mRunner->Init();
    struct Case {
        const char* name;
        std::function<void(ScriptedCollector&, TestQueue&)> arrange;
        size_t calls;
        std::vector<std::string> lines; // each logged exactly once
        size_t queued;                  // items of this case in the queue
        size_t pauses;                  // push attempts refused
    };
    const std::vector<Case> cases = {
        {"the queue refuses data: no collection",
         [](ScriptedCollector&, TestQueue& queue) { queue.Fill(); },
         0,
         {"warning\t\thost monitor push process queue failed:discard data\tcollector:cpu"},
         0,
         0},
        {"true without events: nothing pushed",
         [](ScriptedCollector& collector, TestQueue&) {
             collector.SetScript([](const auto&, PipelineEventGroup*) { return true; });
         },
         1,
         {"debug\t\thost monitor:collect data\tcollector:cpu\tsize:0"},
         0,
         0},
        {"false: the collection failed",
         [](ScriptedCollector& collector, TestQueue&) {
             // An event is added before the failure is returned, to show that a partly filled
             // group is dropped and not pushed.
             collector.SetScript([](const auto&, PipelineEventGroup* group) {
                 group->AddLogEvent()->SetContent("collector", "half");
                 return false;
             });
         },
         1,
         {"error\t\thost monitor collect data failed:collect error\tcollector:cpu"},
         0,
         0},
        {"a throwing collector fails only that collection",
         [](ScriptedCollector& collector, TestQueue&) {
             collector.SetScript([](const auto&, PipelineEventGroup*) -> bool { throw std::runtime_error("boom"); });
         },
         1,
         {"error\t\thost monitor collect data failed:collect error\tcollector:cpu\terror:boom"},
         0,
         0},
        {"the push is refused: one attempt, the group dropped",
         [](ScriptedCollector& collector, TestQueue& queue) {
             // The queue is filled from within the collection, after the runner has already found
             // room and called the collector. That is the way to reach the refused push; filling
             // it earlier gives the first case, where Collect is not called at all.
             collector.SetScript([&queue](const auto&, PipelineEventGroup* group) {
                 queue.Fill();
                 group->AddLogEvent()->SetContent("collector", "cpu");
                 return true;
             });
         },
         1,
         {"debug\t\thost monitor:collect data\tcollector:cpu\tsize:1",
          "error\t\thost monitor push process queue failed:discard data\tcollector:cpu"},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue per case, so fillers of one case do not close the queue for the next. It
        // dies at the end of the round, and the script of the last case refers to it, which is why
        // the script is reset first in each round and the remaining event is never fired.
        TestQueue queue(std::string("host/outcome/") + c.name);
        ScriptedCollector& collector = Collector();
        collector.SetScript(nullptr);
        // The collector's counter runs on through all cases, so each case compares the difference.
        const size_t callsBefore = collector.Calls();
        mPauses = 0;
        mClock.Set(kT);
        mRunner->UpdateCollector({"cpu"}, {15}, queue.Key(), 0);
        c.arrange(collector, queue);
        LogCapture log;
        ASSERT_TRUE(FireAndSettle());
        EXPECT_EQ(c.calls, collector.Calls() - callsBefore);
        for (const std::string& line : c.lines) {
            // The double tab separates the level from the message. "debug\t\thost monitor:..."
            // becomes "debug\t" and "host monitor:...", two parts that must occur in the same log
            // line.
            const size_t split = line.find("\t\t");
            EXPECT_EQ(1U, log.Count({line.substr(0, split + 1), line.substr(split + 2)})) << log.All();
        }
        EXPECT_EQ(c.pauses, mPauses.load());
        const auto items = queue.Drain();
        EXPECT_EQ(c.queued, static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const auto& item) {
                      return item.first != "filler";
                  })));
        EXPECT_EQ(std::vector<TimePoint>{At(kT + 15)}, mSink.DueTimes());
        mSink.TakeEarliest();
    }
}

// Registration is checked at two moments: in IsValid, when the event comes due, and again in the
// pool task, since a removal can fall between the two. The first half of the test covers the one,
// the second half the other.
TEST_F(HostMonitorInputRunnerTest, RemovedCollectorEndsItsChain) {
    Build();
    mRunner->Init();
    Register(15);
    mRunner->RemoveCollector({"cpu", "unknown"});
    EXPECT_FALSE(mRunner->HasRegisteredPlugins());
    EXPECT_FALSE(mSink.FireEarliest(mClock)) << "the pending event is discarded";
    EXPECT_EQ(0U, mSink.Size());
    EXPECT_EQ(0U, Collector().Calls());

    SCOPED_TRACE("a task already handed to the pool");
    LogCapture log;
    Register(15);
    std::unique_ptr<TimerEvent> event = mSink.TakeEarliest();
    ASSERT_TRUE(event->IsValid());
    // Removing after IsValid has passed and before Execute puts the removal exactly into that gap.
    mRunner->RemoveCollector({"cpu"});
    event->Execute();
    // No successor event will come, so the log line is the only sign that the pool task has run.
    ASSERT_TRUE(WaitUntil(
        [&] { return log.Count({"debug\t", "collector not enabled, may be caused by config update:discard data"}) == 1; },
        kWaitTimeout));
    EXPECT_EQ(0U, Collector().Calls());
    EXPECT_EQ(0U, mSink.Size());
}

// The old chain's event for 1015 stays in the sink beside the new chain, which starts at 1001 and
// goes on to 1006, 1011 and 1016. The old event is fired between 1011 and 1016, found invalid and
// dropped. The loop ends when the next due time is 1021.
TEST_F(HostMonitorInputRunnerTest, ModificationLeavesOnlyTheNewChain) {
    Build();
    mRunner->Init();
    Register(15);
    ASSERT_TRUE(FireAndSettle());
    ASSERT_EQ(std::vector<TimePoint>{At(kT + 15)}, mSink.DueTimes()) << "the old chain's event is pending";

    // The pipeline manager builds the new pipeline, stops the old, starts the new.
    TestQueue successor("host/successor");
    mClock.Set(kT + 1);
    mRunner->RemoveCollector({"cpu"});
    mRunner->UpdateCollector({"cpu"}, {5}, successor.Key(), 1);
    // Drained before the new chain collects, since Drain would also pop the successor's items.
    EXPECT_EQ(1U, mQueue.Drain().size());

    // Written on the pool thread without a lock. The test reads it after FireAndSettle has seen
    // the successor event, whose arrival under the sink's mutex comes after the write.
    std::vector<TimePoint> collected;
    Collector().SetScript([&](const auto& config, PipelineEventGroup* group) {
        collected.push_back(At(mClock.Now()));
        EXPECT_EQ(successor.Key(), config.mProcessQueueKey);
        group->AddLogEvent()->SetContent("collector", "cpu");
        return true;
    });
    while (mSink.Earliest() < At(kT + 20)) {
        FireAndSettle();
    }
    EXPECT_EQ((std::vector<TimePoint>{At(kT + 1), At(kT + 6), At(kT + 11), At(kT + 16)}), collected);
    EXPECT_EQ(4U, successor.Drain().size());
    EXPECT_EQ(0U, mQueue.Drain().size());
}

// One event at 1015 from the first chain and 100 at 1000 from the registrations make 101. The
// 1000s go first in arrival order: 99 are invalid and the last one collects and schedules 1015.
// The old 1015 arrived earlier, so it is taken next and dropped, which leaves one event and ends
// the loop with valid at 1.
TEST_F(HostMonitorInputRunnerTest, ManyModificationsLeaveOneCollectionPerPeriod) {
    Build();
    mRunner->Init();
    Register(15);
    ASSERT_TRUE(FireAndSettle());
    for (int i = 0; i < 100; ++i) {
        mRunner->RemoveCollector({"cpu"});
        Register(15);
    }
    ASSERT_EQ(101U, mSink.Size());
    const size_t before = Collector().Calls();
    size_t valid = 0;
    while (mSink.Size() > 1 || valid == 0) {
        valid += FireAndSettle() ? 1 : 0;
    }
    EXPECT_EQ(1U, valid);
    EXPECT_EQ(1U, Collector().Calls() - before);
    EXPECT_EQ(std::vector<TimePoint>{At(kT + 15)}, mSink.DueTimes());
    ASSERT_TRUE(FireAndSettle());
    EXPECT_EQ(2U, Collector().Calls() - before);
    EXPECT_EQ(1U, mSink.Size());
}

TEST_F(HostMonitorInputRunnerTest, StopDisablesEverythingAndInitStartsAgain) {
    LogCapture log;
    Build();
    mRunner->Init();
    Register(15);
    mRunner->Stop();
    EXPECT_EQ(1U, log.Count({"info\t", "host monitor runner:stop successfully"}));
    EXPECT_FALSE(mRunner->HasRegisteredPlugins());
    EXPECT_FALSE(mRunner->GetThreadPool().IsRunning());
    EXPECT_FALSE(mSink.FireEarliest(mClock)) << "events pending at the stop are discarded";

    mRunner->Init();
    EXPECT_TRUE(mRunner->GetThreadPool().IsRunning());
    // A stop ends the registrations as well, so Init alone starts no collection and the collector
    // has to be registered again.
    Register(15);
    ASSERT_TRUE(FireAndSettle());
    EXPECT_EQ(1U, Collector().Calls());
    EXPECT_EQ(1U, mQueue.Drain().size());
}

TEST_F(HostMonitorInputRunnerTest, StopWaitsForTheCollectionInProgress) {
    LogCapture log;
    Build();
    mRunner->Init();
    Register(15);
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because the script captures it by copy: std::function needs a copyable target, and a
    // plain future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    Collector().SetScript([&, released](const auto&, PipelineEventGroup* group) {
        // A promise can be set only once, so this script is good for a single collection; a second
        // one would throw here.
        entered.set_value();
        released.wait();
        group->AddLogEvent()->SetContent("collector", "cpu");
        return true;
    });
    // FireAndSettle would time out here, because the successor cannot come before the script is
    // released.
    ASSERT_TRUE(mSink.FireEarliest(mClock));
    entered.get_future().wait();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        mRunner->Stop();
        stopped = true;
    });
    EXPECT_FALSE(stopped.load()) << "Stop waits at the table lock";
    release.set_value();
    stopper.join();

    const std::vector<std::string> lines = log.LinesWithoutLocation();
    const auto collected = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.find("host monitor:collect data") != std::string::npos; });
    const auto stop = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("stop successfully") != std::string::npos; });
    ASSERT_NE(lines.end(), collected) << log.All();
    ASSERT_NE(lines.end(), stop) << log.All();
    // The order of the two log lines shows that the collection had finished before Stop reported
    // success.
    EXPECT_LT(collected, stop);
    EXPECT_EQ(1U, mQueue.Drain().size()) << "the collection in progress completed";
    EXPECT_FALSE(mRunner->GetThreadPool().IsRunning());
}

TEST_F(HostMonitorInputRunnerTest, TimedOutStopIsFinishedBeforeTheNextStart) {
    LogCapture log;
    Build();
    // Stands in for the timed wait and reports a timeout at once, so each Stop takes the forced
    // path without waiting three seconds.
    mRunner->SetStopWait([](std::future<void>&) { return false; });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        mRunner->Init();
        Register(15);
        ASSERT_TRUE(FireAndSettle());
        // Drops the successor, so the next round fires the event of its own registration.
        mSink.TakeEarliest();
        mRunner->Stop();
    }
    EXPECT_EQ(3U, log.Count({"error\t", "host monitor runner stop timeout 3 seconds:forced to stopped, may cause thread leak"}));
    EXPECT_EQ(0U, log.Count({"stop successfully"}));
    EXPECT_EQ(3U, Collector().Calls());
    // One collector gives a pool of one thread, and each of the three starts added one worker, so
    // the count adds up over the rounds.
    EXPECT_EQ(3U, mRunner->GetThreadPool().WorkerCount());
}

TEST_F(HostMonitorInputRunnerTest, DueEventWaitsInIsValidWhileACollectionRuns) {
    Build({"cpu", "other"});
    mRunner->Init();
    Register(15, "cpu");
    Register(15, "other");
    std::mutex journalMutex;
    std::vector<std::string> journal;
    auto note = [&](const std::string& entry) {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(entry);
    };
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Collector(0).SetScript([&, released](const auto&, PipelineEventGroup*) {
        entered.set_value();
        released.wait();
        note("collect ends");
        return true;
    });
    std::unique_ptr<TimerEvent> first = mSink.TakeEarliest();
    std::unique_ptr<TimerEvent> second = mSink.TakeEarliest();
    // Both events are due at 1000, so the collector's name decides which is which, with no
    // reliance on the order they come out.
    auto cpuFirst = dynamic_cast<HostMonitorTimerEvent*>(first.get())->GetConfig().mCollectorName == "cpu";
    TimerEvent& cpu = cpuFirst ? *first : *second;
    TimerEvent& other = cpuFirst ? *second : *first;
    ASSERT_TRUE(cpu.IsValid());
    cpu.Execute();
    entered.get_future().wait();

    std::atomic<bool> checking{false};
    std::thread timer([&] {
        // Set just before IsValid, so the collection is released only once the timer thread is at
        // the call.
        checking = true;
        const bool valid = other.IsValid();
        note(valid ? "other valid" : "other invalid");
    });
    ASSERT_TRUE(WaitUntil([&] { return checking.load(); }, kWaitTimeout));
    release.set_value();
    timer.join();
    // The check of "other" is noted after the running collection of "cpu" ends, although they are
    // different collectors: IsValid waits for whatever collection is in progress.
    EXPECT_EQ((std::vector<std::string>{"collect ends", "other valid"}), journal);
}

} // namespace
} // namespace ferrow
