/*
 * Runs the self-monitor server's worker against a fake clock and real bounded process queues, and
 * checks which metric and alarm groups its passes leave there. A typical test binds the two
 * pipelines, starts the worker, moves the clock with At, which also waits for the worker, and
 * collects the groups with PopAll. Times are seconds after kStart. The clock, queue manager, alarm
 * manager and metrics registry are shared by the process, so queues are named after their test and
 * series are found by a "probe" tag. The clock must be set before Init, because the worker takes
 * its start time from it.
 */
#include "monitor/self_monitor/SelfMonitorServer.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/ThreadCacheRelease.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/MetricConstants.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(ferrow_alarm_interval);
DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {

namespace {

constexpr int64_t kStart = 1700000000;
// Lives at namespace scope so that the lambda given to SetMonitorClockSource can read it without a
// capture, from the worker as well as from the test.
test::FakeClock sClock(kStart);

// A real bounded process queue under a name of this test, bound to by a context.
struct TestQueue {
    explicit TestQueue(const std::string& suffix) {
        // The test's name is part of the queue's name, as in "StopWithoutInitLogsNothing/metrics",
        // so two tests do not share a queue key. It is read from gtest, so a TestQueue can be
        // built only while a test is running.
        name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + suffix;
        context.SetConfigName(name);
        key = QueueKeyManager::GetInstance()->GetKey(name);
        context.SetProcessQueueKey(key);
        // The context already has its name and key at this point, and the queue is created from
        // it. Popping is enabled afterwards, by name.
        EXPECT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(key, 0, context));
        ProcessQueueManager::GetInstance()->EnablePop(name);
        running.Run(name);
    }
    ~TestQueue() { ProcessQueueManager::GetInstance()->DeleteQueue(key); }

    std::string name;
    CollectionPipelineContext context;
    QueueKey key = -1;
    test::RunningPipelines running;
};

// The value of one series' counter or gauge in a metric group, found by its "probe" tag.
std::optional<double> ValueOf(const PipelineEventGroup& group, const std::string& probe, const std::string& name) {
    // An empty result means the series or the value was not sent, which is different from a value
    // sent as 0; several tests depend on that difference.
    for (const auto& event : group.GetEvents()) {
        const auto& metric = event.Cast<MetricEvent>();
        if (metric.GetTag("probe") != probe) {
            continue;
        }
        UntypedMultiDoubleValue value;
        // An event with the right tag but without this name does not end the search, as another
        // event may carry the same probe.
        if (metric.GetValue<UntypedMultiDoubleValues>()->GetValue(name, value)) {
            return value.Value;
        }
    }
    return std::nullopt;
}

class SelfMonitorServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With 0, a pending alarm leaves at the next alarm pass. Tests that want alarms held back
        // set 3600 instead.
        FLAGS_ferrow_alarm_interval = 0;
        SetMonitorClockSource([] { return sClock.Now(); });
        sClock.Set(kStart);
        HarvaneMonitor::GetInstance(); // its creation sets the address
        HarvaneMonitor::SetIpAddr("192.0.2.7");
        // Sleeps requested by the processor runner return at once, so tests do not spend real time
        // in them.
        ProcessorRunner::GetInstance()->SetSleeper([](std::chrono::system_clock::duration) {});
        for (SelfMonitorMetricRule* rule :
             {&mRules.mAgentMetricsRule, &mRules.mRunnerMetricsRule, &mRules.mPipelineMetricsRule,
              &mRules.mPluginSourceMetricsRule, &mRules.mPluginMetricsRule, &mRules.mComponentMetricsRule}) {
            // An interval of 1 sends a category at each metrics pass, so one step of the clock is
            // enough to see a value.
            rule->mInterval = 1;
        }
    }
    void TearDown() override {
        // The server goes first, while its worker can still use the fake clock and the sleeper
        // that the next lines remove.
        mServer.reset();
        ProcessorRunner::GetInstance()->SetSleeper(nullptr);
        SetMonitorClockSource(nullptr);
    }

    // Binds both pipelines before the worker starts, so the first due pass already has somewhere
    // to send. The numbers 2 and 3 come back as the input index of the queued items.
    void StartBound() {
        mServer->UpdateMetricPipeline(&mMetrics.context, 2, mRules);
        mServer->UpdateAlarmPipeline(&mAlarms.context, 3);
        mServer->Init();
        // The worker has taken its start time before the test moves the clock.
        ASSERT_TRUE(mServer->Wake());
    }
    // Moves the clock and lets the worker run what is due.
    void At(int64_t seconds) {
        // The offset is from kStart, not from the previous call, and may be negative to step the
        // clock back.
        sClock.Set(kStart + seconds);
        // A failed ASSERT in a helper leaves only the helper; the test itself goes on.
        ASSERT_TRUE(mServer->Wake());
    }
    // Every group queued so far, by queue name.
    std::map<std::string, std::vector<std::unique_ptr<ProcessQueueItem>>> PopAll() {
        // Takes the items out of the queues, so a second call sees only what came later. A queue
        // that had nothing has no entry; looking it up with [] then gives an empty list, which is
        // why callers can compare sizes directly.
        std::map<std::string, std::vector<std::unique_ptr<ProcessQueueItem>>> items;
        std::unique_ptr<ProcessQueueItem> item;
        std::string name;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, name)) {
            // The caller now owns the item, and references to its event group stay valid only as
            // long as the returned map does.
            items[name].push_back(std::move(item));
        }
        return items;
    }
    static void RaiseAlarm() { AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "probe alarm", "region-a"); }

    ::gflags::FlagSaver mFlags;
    // A test that changes a rule after the start hands the whole set to the server again with
    // UpdateMetricPipeline.
    SelfMonitorMetricRules mRules;
    TestQueue mMetrics{"metrics"};
    TestQueue mAlarms{"alarms"};
    // Declared last and therefore destroyed first, before the queues and contexts it is bound to.
    std::unique_ptr<SelfMonitorServer> mServer = std::make_unique<SelfMonitorServer>();
};

} // namespace

// Follows one counter and one alarm through their first passes, then checks that passes with
// nothing to send queue nothing.
TEST_F(SelfMonitorServerTest, FirstPassesCarryTheCountsAndMarksOfTheirData) {
    MetricsRecordRef record;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(record, METRIC_CATEGORY_PLUGIN, {{"probe", "counter"}});
    CounterPtr counter = record.CreateCounter("events_total");
    StartBound();
    // These seven additions all come before the first metrics pass, which must report them as a
    // single value of 7.
    for (int i = 0; i < 7; ++i) {
        counter->Add(1);
    }
    RaiseAlarm();

    At(59);
    auto items = PopAll();
    EXPECT_EQ(0u, items[mMetrics.name].size()) << "the first metrics pass is more than 59 s after the start";
    ASSERT_EQ(1u, items[mAlarms.name].size()) << "an alarm pass ran more than 2 s after the start";
    HarvaneMonitor::SetIpAddr("198.51.100.1"); // replaced while the group is queued
    const PipelineEventGroup& alarms = items[mAlarms.name][0]->mEventGroup;
    EXPECT_EQ(3u, items[mAlarms.name][0]->mInputIndex);
    EXPECT_EQ("__alarm__", alarms.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TYPE));
    EXPECT_EQ("region-a", alarms.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TARGET_REGION));
    // Still the address from SetUp: it was written into the group when the pass ran, so replacing
    // it while the group waits in the queue changes nothing.
    EXPECT_EQ("192.0.2.7", alarms.GetTag("__source__"));
    ASSERT_EQ(1u, alarms.GetEvents().size());
    EXPECT_EQ("probe alarm", alarms.GetEvents()[0].Cast<LogEvent>().GetContent("alarm_message"));

    At(60);
    // Assigning the new map frees the earlier items, so the alarms reference above must not be
    // used from here on.
    items = PopAll();
    ASSERT_EQ(1u, items[mMetrics.name].size());
    HarvaneMonitor::SetIpAddr("203.0.113.9");
    const PipelineEventGroup& metrics = items[mMetrics.name][0]->mEventGroup;
    EXPECT_EQ(2u, items[mMetrics.name][0]->mInputIndex);
    EXPECT_EQ("__metric__", metrics.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TYPE));
    // The address set between the two passes, not the one set just above, after this group was
    // queued.
    EXPECT_EQ("198.51.100.1", metrics.GetTag("__source__"));
    EXPECT_EQ(std::optional<double>(7), ValueOf(metrics, "counter", "events_total"));
    // Other series in the process may be in the same group, so the events are filtered by tag
    // before they are checked.
    for (const auto& event : metrics.GetEvents()) {
        if (event.Cast<MetricEvent>().GetTag("probe") == "counter") {
            EXPECT_EQ("plugin", event.Cast<MetricEvent>().GetName());
            // The event's time comes from the fake clock: 1700000000 + 60.
            EXPECT_EQ(kStart + 60, event.Cast<MetricEvent>().GetTimestamp());
        }
    }

    // Both passes run, with nothing to send: no alarm pending, every category disabled.
    for (SelfMonitorMetricRule* rule :
         {&mRules.mAgentMetricsRule, &mRules.mRunnerMetricsRule, &mRules.mPipelineMetricsRule,
          &mRules.mPluginSourceMetricsRule, &mRules.mPluginMetricsRule, &mRules.mComponentMetricsRule}) {
        rule->mEnable = false;
    }
    mServer->UpdateMetricPipeline(&mMetrics.context, 2, mRules);
    // 120 s after the metrics pass, so both kinds are due again. The only alarm raised in this
    // test left with the pass at 59.
    At(180);
    EXPECT_TRUE(PopAll().empty()) << "no group without events";
}

// Each step raises an alarm and counts, moves the clock and wakes the worker; a pass
// that ran shows as a group.
// Each metrics pass gives free memory back at its end and once more at the alarm pass
// after it, when its group has been freed in its pipeline.
TEST_F(SelfMonitorServerTest, PassesFollowTheClockBackAndForth) {
    // One step of the clock and what it should cause: whether each kind of pass runs, and how many
    // times free memory is given back.
    struct Step {
        const char* what;
        int64_t at;
        bool metrics;
        bool alarms;
        int releases;
    };
    // The rows depend on each other through the stored pass times. An alarm pass needs more than 2
    // s since the last one: at 61 it is 61 - 59 = 2, so none runs; at 62 it is 3, so one does. A
    // metrics pass needs more than 59 s. At 1000 both run with one release; the second release of
    // that metrics pass belongs to the alarm pass at 1003, so 1006 has none.
    const Step steps[] = {
        {"2 s after the start", 2, false, false, 0},
        {"3 s after the start", 3, false, true, 0},
        {"59 s", 59, false, true, 0},
        {"61 s: metrics, 2 s after the last alarm pass", 61, true, false, 1},
        {"stepped back", -100, false, false, 0},
        {"back at the stored times", 61, false, false, 0},
        {"3 s past the last alarm pass", 62, false, true, 1},
        {"stepped forward", 1000, true, true, 1},
        {"the alarm pass after it", 1003, false, true, 1},
        {"and the next one", 1006, false, true, 0},
    };
    MetricsRecordRef record;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(record, METRIC_CATEGORY_PIPELINE, {{"probe", "clock"}});
    CounterPtr counter = record.CreateCounter("ticks");
    // Called on the worker only, which the test waits for at every step.
    static int releases;
    // A static can be used in the lambda without a capture, but it keeps its value if the test is
    // run again in the same process, so it is set here.
    releases = 0;
    SetThreadCacheRelease([] { ++releases; });
    StartBound();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A pass with no data queues no group and would look like one that did not run, so each
        // step provides something for both kinds. Alarms left from steps without a pass join the
        // next group, which keeps the count at 1.
        counter->Add(1);
        RaiseAlarm();
        // Cleared just before the clock moves, so that only the releases of this step are counted.
        releases = 0;
        At(step.at);
        auto items = PopAll();
        EXPECT_EQ(step.metrics ? 1u : 0u, items[mMetrics.name].size());
        EXPECT_EQ(step.alarms ? 1u : 0u, items[mAlarms.name].size());
        EXPECT_EQ(step.releases, releases);
    }
    // The hook belongs to the process and would otherwise stay in place for later tests.
    SetThreadCacheRelease(nullptr);
}

// After each step the worker sleeps until the next pass is due, not for a second.
TEST_F(SelfMonitorServerTest, TheWorkerSleepsUntilTheNextDuePass) {
    struct Step {
        const char* what;
        int64_t at;
        int64_t nextLook;
    };
    // The next look is at the earlier of the two due times. After the alarm pass at 58 the next
    // alarm pass is due at 61 but the metrics pass at 60, so the answer is 60; after that pass it
    // is 61. At -100 the stored times lie far ahead, and the worker looks again 3 s later, at -97.
    const Step steps[] = {
        {"nothing due 2 s after the start", 2, 3},
        {"an alarm pass", 3, 6},
        {"an alarm pass 2 s before the metrics pass", 58, 60},
        {"the metrics pass, the next alarm pass 1 s later", 60, 61},
        {"stepped back: the clock is looked at again after an alarm period", -100, -97},
        {"stepped forward: both passes", 1000, 1003},
    };
    StartBound();
    // Counted from the start time: no alarm pass has run yet, and more than 2 s must have gone by.
    EXPECT_EQ(kStart + 3, mServer->NextLookSeconds()) << "the first alarm pass";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        At(step.at);
        EXPECT_EQ(kStart + step.nextLook, mServer->NextLookSeconds());
    }
}

// Nobody wakes the worker: it runs the alarm pass when it falls due by itself, and a
// stop ends its wait at once.
TEST_F(SelfMonitorServerTest, ADuePassRunsUnwokenAndAStopEndsTheWait) {
    StartBound();
    RaiseAlarm();
    // Sets the clock directly instead of through At, which would wake the worker and hide whether
    // it gets there by itself.
    sClock.Set(kStart + 3);
    std::vector<std::unique_ptr<ProcessQueueItem>> alarms;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            auto items = PopAll();
            // PopAll empties the queues, so the items have to be kept here, or a group found on
            // one try would be lost before it is counted.
            for (auto& item : items[mAlarms.name]) {
                alarms.push_back(std::move(item));
            }
            return !alarms.empty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(1u, alarms.size());

    FLAGS_ferrow_alarm_interval = 3600; // the second alarm leaves only through Stop
    AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "second alarm", "region-b");
    test::LogCapture log;
    mServer->Stop();
    EXPECT_EQ(1u, log.Count({"info", "self-monitor:stopped successfully"})) << log.All();
    // The worker is gone after this, so nothing can be added to the queue while it is counted.
    mServer.reset();
    EXPECT_EQ(1u, PopAll()[mAlarms.name].size()) << "the final alarm pass";
}

// Follows three series side by side: one whose rule is disabled, one whose rule changes between
// passes, and one whose category has no rule and is sent at each tenth pass.
TEST_F(SelfMonitorServerTest, DisabledRulesEraseTheirSeriesAndOtherCategoriesUseTheDefaultInterval) {
    MetricsRecordRef agent;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(agent, METRIC_CATEGORY_AGENT, {{"probe", "agent"}});
    CounterPtr agentCounter = agent.CreateCounter("agent_total");
    MetricsRecordRef runner;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        runner, METRIC_CATEGORY_RUNNER, {{"probe", "runner"}, {METRIC_LABEL_KEY_RUNNER_NAME, "probe_runner"}});
    CounterPtr runnerCounter = runner.CreateCounter("runner_total");
    MetricsRecordRef custom;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(custom, "custom", {{"probe", "custom"}});
    CounterPtr customCounter = custom.CreateCounter("custom_total");

    // Pass 1 stores the runner series without sending it (interval 10).
    mRules.mAgentMetricsRule.mEnable = false;
    mRules.mRunnerMetricsRule.mInterval = 10;
    StartBound();
    runnerCounter->Add(5);
    int64_t at = 0;
    // Moves the clock on by 60 s per call, which makes exactly one metrics pass due. The custom
    // counter gains 1 and the agent counter 4 each time, so a value also tells how many passes it
    // covers.
    const auto metricsPass = [&] {
        customCounter->Add(1);
        agentCounter->Add(4);
        at += 60;
        At(at);
        auto items = PopAll();
        // The move is required: the list is an element of a map, so a plain return would try to
        // copy its unique pointers, which does not compile.
        return std::move(items[mMetrics.name]);
    };
    auto pass = metricsPass();
    for (const auto& item : pass) {
        EXPECT_FALSE(ValueOf(item->mEventGroup, "runner", "runner_total"));
        EXPECT_FALSE(ValueOf(item->mEventGroup, "agent", "agent_total")) << "the agent rule is disabled";
    }
    SelfMonitorMetricEvent snapshot;
    // The snapshot is a separate route from the pipeline. The agent rule keeps the series out of
    // the group, while the monitor still receives the 4 counted before this pass.
    ASSERT_TRUE(HarvaneMonitor::GetInstance()->GetAgentMetric(snapshot));
    EXPECT_EQ(4u, snapshot.GetCounter("agent_total")) << "the agent snapshot is handed over anyway";

    // Pass 2 with the runner rule disabled erases the stored series; the snapshot still moves.
    mRules.mRunnerMetricsRule.mEnable = false;
    mServer->UpdateMetricPipeline(&mMetrics.context, 2, mRules);
    runnerCounter->Add(6);
    metricsPass();
    ASSERT_TRUE(HarvaneMonitor::GetInstance()->GetRunnerMetric("probe_runner", snapshot));
    // The snapshot holds the reading of the latest pass alone: 6, not 5 + 6 = 11.
    EXPECT_EQ(6u, snapshot.GetCounter("runner_total"));

    // Enabled again at 1: only what came since is sent.
    mRules.mRunnerMetricsRule = SelfMonitorMetricRule{true, 1};
    mServer->UpdateMetricPipeline(&mMetrics.context, 2, mRules);
    // The counter received 5, 6 and 2 in the three passes. The stored 5 was erased and the 6 was
    // not kept while the rule was disabled, so 2 is sent and not 13.
    runnerCounter->Add(2);
    pass = metricsPass();
    ASSERT_EQ(1u, pass.size());
    EXPECT_EQ(std::optional<double>(2), ValueOf(pass[0]->mEventGroup, "runner", "runner_total"));
    EXPECT_FALSE(ValueOf(pass[0]->mEventGroup, "custom", "custom_total")) << "pass 3 of 10";

    // The category without a rule is sent at its tenth pass, with all ten readings.
    for (int i = 4; i < 10; ++i) {
        pass = metricsPass();
    }
    pass = metricsPass();
    ASSERT_EQ(1u, pass.size());
    EXPECT_EQ(std::optional<double>(10), ValueOf(pass[0]->mEventGroup, "custom", "custom_total"));
}

// Series sent at every pass go into the group without being stored; what they send
// must be what the stored series sent: one event per key, and a stored series keeps
// what it gathered when its rule comes down to every pass.
TEST_F(SelfMonitorServerTest, SeriesOfEveryPassSendWhatStoredSeriesWould) {
    // The reference must outlive the passes that are to read the record, so the caller owns it and
    // the lambda only fills it in.
    const auto make = [](MetricsRecordRef& ref, const std::string& category, const std::string& probe) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(ref, category, {{"probe", probe}});
    };
    // Two records of one category and labels: one key.
    MetricsRecordRef first;
    MetricsRecordRef second;
    make(first, METRIC_CATEGORY_COMPONENT, "twice");
    make(second, METRIC_CATEGORY_COMPONENT, "twice");
    CounterPtr firstCounter = first.CreateCounter("in_total");
    IntGaugePtr firstGauge = first.CreateIntGauge("size");
    CounterPtr secondCounter = second.CreateCounter("in_total");
    IntGaugePtr secondGauge = second.CreateIntGauge("size");
    // Exists in the second record only and is never increased. It must still be sent, as 0, which
    // shows that the merged event carries the names of both records.
    CounterPtr secondOnly = second.CreateCounter("second_total");
    // A series stored at a longer interval, whose rule then comes down to every pass.
    MetricsRecordRef slow;
    make(slow, METRIC_CATEGORY_PLUGIN, "slow");
    CounterPtr slowCounter = slow.CreateCounter("slow_total");

    // Set before the start, so that the first two passes store this series without sending it.
    mRules.mPluginMetricsRule.mInterval = 3;
    StartBound();
    int64_t at = 0;
    const auto metricsPass = [&] {
        at += 60;
        At(at);
        auto items = PopAll();
        return std::move(items[mMetrics.name]);
    };
    // Counts events rather than values, since two events with the same tags would go unnoticed by
    // ValueOf, which stops at the first match.
    const auto eventsOf = [](const PipelineEventGroup& group, const std::string& probe) {
        size_t count = 0;
        for (const auto& event : group.GetEvents()) {
            count += event.Cast<MetricEvent>().GetTag("probe") == probe ? 1 : 0;
        }
        return count;
    };

    // The first fields are what is fed in before the pass, the later ones what the group must then
    // hold. An empty slowTotal means the series must be absent.
    struct Pass {
        const char* what;
        uint64_t firstAdd, secondAdd, firstSize, secondSize, slowAdd;
        bool slowEveryPass;
        size_t twiceEvents; // 0: the key is not sent
        double inTotal, size, secondTotal;
        std::optional<double> slowTotal;
    };
    // Counters start again from zero after each reading: 3 + 4 = 7 in the first pass, then 0 + 2 =
    // 2. The slow series gathers 5 and 6 unsent, sends 5 + 6 + 1 = 12 when its rule changes, and
    // then only the 2 added since.
    const Pass passes[] = {
        {"one key, counters summed, the later gauge", 3, 4, 7, 9, 5, false, 1, 7, 9, 0, std::nullopt},
        {"zeroed counters sent again, the stored series waits", 0, 2, 7, 1, 6, false, 1, 2, 1, 0, std::nullopt},
        {"the stored series sends what it gathered", 1, 0, 8, 1, 1, true, 1, 1, 1, 0, 12},
        {"then every pass", 0, 0, 8, 1, 2, true, 1, 0, 1, 0, 2},
    };
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.what);
        // True for the last two rows, so the fourth pass hands over an unchanged set of rules,
        // which must not disturb the series.
        if (p.slowEveryPass) {
            mRules.mPluginMetricsRule.mInterval = 1;
            mServer->UpdateMetricPipeline(&mMetrics.context, 2, mRules);
        }
        firstCounter->Add(p.firstAdd);
        secondCounter->Add(p.secondAdd);
        // A gauge is not summed. Of the two records under one key the second is expected to win,
        // as 9 does over 7 in the first row.
        firstGauge->Set(p.firstSize);
        secondGauge->Set(p.secondSize);
        slowCounter->Add(p.slowAdd);
        auto items = metricsPass();
        ASSERT_EQ(1u, items.size());
        const PipelineEventGroup& group = items[0]->mEventGroup;
        EXPECT_EQ(p.twiceEvents, eventsOf(group, "twice"));
        EXPECT_EQ(std::optional<double>(p.inTotal), ValueOf(group, "twice", "in_total"));
        EXPECT_EQ(std::optional<double>(p.size), ValueOf(group, "twice", "size"));
        EXPECT_EQ(std::optional<double>(p.secondTotal), ValueOf(group, "twice", "second_total"));
        EXPECT_EQ(p.slowTotal, ValueOf(group, "slow", "slow_total"));
    }

    // Records gone: nothing more of them is sent.
    first = MetricsRecordRef();
    second = MetricsRecordRef();
    slow = MetricsRecordRef();
    // The loop keeps the returned list alive until it ends. No group at all is a valid outcome
    // here, and so is a group that holds only other series.
    for (const auto& item : metricsPass()) {
        EXPECT_EQ(0u, eventsOf(item->mEventGroup, "twice"));
        EXPECT_EQ(0u, eventsOf(item->mEventGroup, "slow"));
    }
}

TEST_F(SelfMonitorServerTest, RefusedGroupIsDroppedAndTheWorkerGoesOn) {
    MetricsRecordRef record;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(record, METRIC_CATEGORY_COMPONENT, {{"probe", "refused"}});
    CounterPtr counter = record.CreateCounter("n");
    StartBound();
    // Pushes empty groups until the queue refuses one, so it is full whatever its capacity. Index
    // 99 tells these fillers apart from the server's own groups, which carry 2.
    while (ProcessQueueManager::GetInstance()->PushQueue(
               mMetrics.key, std::make_unique<ProcessQueueItem>(PipelineEventGroup(std::make_shared<SourceBuffer>()), 99))
           == 0) {
    }
    counter->Add(7);
    At(60);
    // Shows that the refused group is not in the queue, and also makes room for the group of the
    // next pass.
    auto refused = PopAll();
    for (const auto& item : refused[mMetrics.name]) {
        EXPECT_EQ(99u, item->mInputIndex) << "only the fillers were queued";
    }
    counter->Add(3);
    At(120);
    auto items = PopAll();
    ASSERT_EQ(1u, items[mMetrics.name].size());
    // 3 and not 7 + 3 = 10: the reading taken by the refused pass went with its group and is not
    // added to the next one.
    EXPECT_EQ(std::optional<double>(3), ValueOf(items[mMetrics.name][0]->mEventGroup, "refused", "n"));
}

// The pass blocks in a dynamic label of its record until the test lets it go; Stop
// waits for the pass, then the final passes send the last readings and every alarm.
TEST_F(SelfMonitorServerTest, StopDuringAPassWaitsForItAndTheFinalPassesRun) {
    FLAGS_ferrow_alarm_interval = 3600; // pending alarms leave only through Stop
    // Guards the three flags below. The condition variable works both ways: the worker reports
    // that it has entered, and the test reports that it may go on.
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool released = false;
    MetricsRecordRef record;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        record, METRIC_CATEGORY_PLUGIN, {{"probe", "stop"}}, {{"blocking", [&] {
                                                                  std::unique_lock<std::mutex> lock(mutex);
                                                                  if (armed) {
                                                                      // Disarms itself, so only one call blocks. The final
                                                                      // pass evaluates the same label again and has to get
                                                                      // through.
                                                                      armed = false;
                                                                      entered = true;
                                                                      cv.notify_all();
                                                                      cv.wait(lock, [&] { return released; });
                                                                  }
                                                                  return std::string("x");
                                                              }}});
    CounterPtr counter = record.CreateCounter("n");
    StartBound();
    RaiseAlarm();
    counter->Add(7);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Armed only after StartBound, whose Wake waits for the worker and must not be held up by
        // the label.
        armed = true;
    }
    sClock.Set(kStart + 60);
    // Wake waits for the worker, which is about to block. It runs on a thread of its own so that
    // this one stays free to release the label.
    std::future<bool> wake = std::async(std::launch::async, [this] { return mServer->Wake(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only goes on once the worker is inside the label, so Stop is called while a pass is
        // certainly under way.
        cv.wait(lock, [&] { return entered; });
    }
    std::future<void> stop = std::async(std::launch::async, [this] { mServer->Stop(); });
    // A wait of zero seconds only looks at the state: Stop must not have returned while the pass
    // is held.
    EXPECT_NE(std::future_status::ready, stop.wait_for(std::chrono::seconds(0)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the lock because the waiting worker reads it as its predicate.
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(wake.get());
    stop.get();
    // The blocking label refers to locals of this test, so the worker has to be finished before
    // they go out of scope.
    mServer.reset(); // waits for the worker, also when Stop gave up on it

    auto items = PopAll();
    ASSERT_EQ(2u, items[mMetrics.name].size()) << "the blocked pass, then the final one";
    // The blocked pass had read 7 and the counter began again at zero. With nothing added since,
    // the final pass reports 0; the groups come out in the order in which they were queued.
    EXPECT_EQ(std::optional<double>(7), ValueOf(items[mMetrics.name][0]->mEventGroup, "stop", "n"));
    EXPECT_EQ(std::optional<double>(0), ValueOf(items[mMetrics.name][1]->mEventGroup, "stop", "n"));
    ASSERT_EQ(1u, items[mAlarms.name].size()) << "the final alarm pass takes what is pending";
}

TEST_F(SelfMonitorServerTest, StopWithoutInitLogsNothing) {
    test::LogCapture log;
    // The worker was never started, so there is nothing to stop and no success message is expected
    // either.
    mServer->Stop();
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

// An alarm raised while no alarms pipeline is bound, as at start-up before the first
// configuration scan, waits for one instead of being dropped by the passes meanwhile.
TEST_F(SelfMonitorServerTest, AlarmsRaisedBeforeTheAlarmsPipelineIsBoundArriveOnceItIs) {
    // Raised before Init, so the alarm is already pending when the worker starts.
    RaiseAlarm();
    mServer->Init();
    ASSERT_TRUE(mServer->Wake());
    // Both times are well over 2 s after the previous one, so an alarm pass falls due at each
    // while no pipeline is bound.
    At(10);
    At(20);
    EXPECT_TRUE(PopAll().empty());

    // Binds the pipeline while the worker is running; the next due pass must pick it up.
    mServer->UpdateAlarmPipeline(&mAlarms.context, 3);
    At(30);
    auto items = PopAll();
    ASSERT_EQ(1u, items[mAlarms.name].size());
    const PipelineEventGroup& alarms = items[mAlarms.name][0]->mEventGroup;
    ASSERT_EQ(1u, alarms.GetEvents().size());
    EXPECT_EQ("probe alarm", alarms.GetEvents()[0].Cast<LogEvent>().GetContent("alarm_message"));
}

TEST_F(SelfMonitorServerTest, RemovingClearsOnlyTheCallersBinding) {
    // A local, destroyed before TearDown stops the server. The two removals further down unbind
    // its context before that happens.
    TestQueue other("other");
    MetricsRecordRef record;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(record, METRIC_CATEGORY_PLUGIN, {{"probe", "bind"}});
    CounterPtr counter = record.CreateCounter("n");
    test::LogCapture log;
    StartBound();
    mServer->UpdateMetricPipeline(&other.context, 0, mRules); // bind B after A
    mServer->UpdateAlarmPipeline(&other.context, 0);
    // This context was replaced by the other one above, so the call must leave the current binding
    // alone. When a new pipeline is bound before the old one is removed, the late removal would
    // otherwise cut off the new one.
    mServer->RemoveMetricPipeline(&mMetrics.context); // remove A
    mServer->RemoveAlarmPipeline(&mAlarms.context);
    EXPECT_EQ(0u, log.Count({"self-monitor metrics pipeline:removed"}));
    counter->Add(1);
    RaiseAlarm();
    At(60);
    auto items = PopAll();
    EXPECT_EQ(0u, items[mMetrics.name].size());
    EXPECT_EQ(0u, items[mAlarms.name].size());
    // One metrics group and one alarm group, both in the same queue because one context is bound
    // for both.
    EXPECT_EQ(2u, items[other.name].size()) << "B stays bound for metrics and alarms";

    mServer->RemoveMetricPipeline(&other.context);
    mServer->RemoveAlarmPipeline(&other.context);
    EXPECT_EQ(1u, log.Count({"self-monitor metrics pipeline:removed"}));
    EXPECT_EQ(1u, log.Count({"self-monitor alarms pipeline:removed"}));
    // Gives both passes something to send, so empty queues at 120 show that the bindings are gone
    // and not that data was lacking.
    counter->Add(1);
    RaiseAlarm();
    At(120);
    EXPECT_TRUE(PopAll().empty());
}

} // namespace ferrow
