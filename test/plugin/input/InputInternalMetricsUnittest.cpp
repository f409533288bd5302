/*
 * Covers the internal metrics and alarms inputs, from their configuration to the groups that reach
 * a pipeline's process queue. A table checks how Init turns JSON into the six metric rules. The
 * fixture then runs the real self-monitor server on a fake clock: a test starts inputs, calls
 * Passes to advance the time and wake the server, and counts what arrived in each bounded queue.
 * The server, the queue manager and the clock are shared by the whole process, so each input uses
 * a configuration name and queue of its own.
 */
#include "plugin/input/InputInternalMetrics.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/self_monitor/SelfMonitorServer.h"
#include "plugin/input/InputInternalAlarms.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeClock.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(ferrow_alarm_interval);

namespace ferrow {
namespace {

// Time moves only when a test advances it. The value is not reset between tests, so it never runs
// backwards for the shared server.
test::FakeClock sClock(1700000000);

// One input of a pipeline of its own, with a real bounded process queue.
template <typename T>
struct BoundInput {
    // The steps build on each other: the queue is created under the key stored in the context, and
    // the key is looked up by name. Popping is then enabled for that name, so PopCounts can drain
    // the queue.
    explicit BoundInput(const std::string& name) {
        context.SetConfigName(name);
        context.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(name));
        EXPECT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(context.GetProcessQueueKey(), 0, context));
        ProcessQueueManager::GetInstance()->EnablePop(name);
        running.Run(name);
    }
    // The destructor body runs before the members go, so the queue is deleted first and the
    // instance after it, unless a test has already reset the instance.
    ~BoundInput() { ProcessQueueManager::GetInstance()->DeleteQueue(context.GetProcessQueueKey()); }
    bool Init(const Json::Value& config) {
        Json::Value goPipeline;
        return instance->Init(config, context, 0, goPipeline);
    }
    // Dereferences instance, so it must not be called once a test has reset that pointer.
    T& input() const { return static_cast<T&>(*instance->GetPlugin()); }

    CollectionPipelineContext context;
    test::RunningPipelines running;
    // Held by pointer so that a test can destroy the input alone while its context and queue live
    // on.
    std::unique_ptr<InputInstance> instance = std::make_unique<InputInstance>(std::make_unique<T>(), "1");
};

// How many groups each queue holds, by configuration name; pops them.
std::map<std::string, size_t> PopCounts() {
    std::map<std::string, size_t> counts;
    std::unique_ptr<ProcessQueueItem> item;
    std::string name;
    // Runs until no queue yields an item, so a later call counts only groups pushed since this
    // one.
    while (ProcessQueueManager::GetInstance()->PopItem(0, item, name)) {
        ++counts[name];
    }
    return counts;
}

using Rule = std::pair<bool, int64_t>;

TEST(InputInternalMetricsTest, RulesTable) {
    // The rule expected for a group that is not configured, or whose value is not accepted:
    // enabled, interval 10.
    const Rule d{true, 10};
    struct Case {
        const char* name;
        const char* config;
        // Agent, Runner, Pipeline, PluginSource, Plugin, Component.
        std::vector<Rule> rules;
    };
    // A value of the wrong kind leaves the default for that member: "false" as a string, 2.5, and
    // 4294967296, which is 2^32 and does not fit 32 bits. 30.0 counts as a whole number and
    // becomes 30. There is no range check on accepted integers, so 0 and -3 arrive unchanged.
    const Case cases[] = {
        {"nothing configured", "{}", {d, d, d, d, d, d}},
        {"Agent disabled", R"({"Agent": {"Enable": false}})", {{false, 10}, d, d, d, d, d}},
        {"Runner every 30", R"({"Runner": {"Interval": 30}})", {d, {true, 30}, d, d, d, d}},
        {"empty object", R"({"Plugin": {}})", {d, d, d, d, d, d}},
        {"not an object", R"({"Pipeline": "yes"})", {d, d, d, d, d, d}},
        {"Enable as a string", R"({"Component": {"Enable": "false"}})", {d, d, d, d, d, d}},
        {"Interval with a fraction", R"({"Component": {"Interval": 2.5}})", {d, d, d, d, d, d}},
        {"whole floating-point Interval", R"({"PluginSource": {"Interval": 30.0}})", {d, d, d, {true, 30}, d, d}},
        {"Interval beyond 32 bits", R"({"Plugin": {"Interval": 4294967296}})", {d, d, d, d, d, d}},
        {"zero and negative", R"({"Agent": {"Interval": 0}, "Runner": {"Interval": -3, "Enable": true}})",
         {{true, 0}, {true, -3}, d, d, d, d}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::TakeAlarms();
        BoundInput<InputInternalMetrics> input("rules");
        EXPECT_TRUE(input.Init(test::ParseJsonText(c.config)));
        const SelfMonitorMetricRules& r = input.input().mRules;
        // Listed in the order of the table's rules column, since the two vectors are compared
        // position by position.
        const std::vector<Rule> got = {
            {r.mAgentMetricsRule.mEnable, r.mAgentMetricsRule.mInterval},
            {r.mRunnerMetricsRule.mEnable, r.mRunnerMetricsRule.mInterval},
            {r.mPipelineMetricsRule.mEnable, r.mPipelineMetricsRule.mInterval},
            {r.mPluginSourceMetricsRule.mEnable, r.mPluginSourceMetricsRule.mInterval},
            {r.mPluginMetricsRule.mEnable, r.mPluginMetricsRule.mInterval},
            {r.mComponentMetricsRule.mEnable, r.mComponentMetricsRule.mInterval},
        };
        EXPECT_EQ(c.rules, got);
        // Rejected values are passed over silently: even the mistyped rows must give no warning,
        // error or alarm.
        EXPECT_EQ(0U, log.Count({"warning\t"}) + log.Count({"error\t"})) << log.All();
        EXPECT_TRUE(test::TakeAlarms().empty());
    }
}

class InternalInputBindingTest : public ::testing::Test {
protected:
    // The fake clock is installed before the server starts, so the worker's first reading is
    // already fake time and the 60 seconds added in Passes are measured from it.
    void SetUp() override {
        SetMonitorClockSource([] { return sClock.Now(); });
        mServer->Init();
        ASSERT_TRUE(mServer->Wake()); // the worker's start time is taken
        // The record belongs to the plugin category, which is why the tests shorten the "Plugin"
        // rule to get it reported.
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(mRecord, METRIC_CATEGORY_PLUGIN, {{"probe", "binding"}});
        mCounter = mRecord.CreateCounter("n");
    }
    // The server is stopped before the clock source is reset, so it is finished with the fake
    // clock when that is taken away.
    void TearDown() override {
        mServer->Stop();
        SetMonitorClockSource(nullptr);
    }
    // One metrics pass and one alarm pass, with a fresh reading.
    void Passes() {
        // Both kinds of input need something to send: the counter gives the metrics pass a fresh
        // value, and the alarm below feeds the alarm pass.
        mCounter->Add(1);
        AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "probe alarm");
        // Moves well past the "Plugin" interval of 1 that the tests configure, so one wake is
        // enough for the metrics to fall due.
        sClock.Advance(60);
        ASSERT_TRUE(mServer->Wake());
    }

    ::gflags::FlagSaver mFlags;
    SelfMonitorServer* mServer = SelfMonitorServer::GetInstance();
    MetricsRecordRef mRecord;
    CounterPtr mCounter;
};

// Bind A, bind B, remove A: B stays bound, for both kinds of input.
TEST_F(InternalInputBindingTest, RemovingOnePipelineLeavesTheOtherBound) {
    // The worker runs already and reads the flag atomically.
    std::atomic_ref<int32_t>(FLAGS_ferrow_alarm_interval).store(0);
    BoundInput<InputInternalMetrics> metricsA("metrics-a");
    BoundInput<InputInternalMetrics> metricsB("metrics-b");
    BoundInput<InputInternalAlarms> alarmsA("alarms-a");
    BoundInput<InputInternalAlarms> alarmsB("alarms-b");
    Json::Value rules = test::ParseJsonText(R"({"Plugin": {"Interval": 1}})");
    for (auto* input : {&metricsA, &metricsB}) {
        ASSERT_TRUE(input->Init(rules));
    }
    ASSERT_TRUE(alarmsA.Init(Json::Value(Json::objectValue)));
    ASSERT_TRUE(alarmsB.Init(Json::Value(Json::objectValue)));
    // All four are started before any is stopped, so the removal of A happens while B is bound.
    for (InputInstance* instance : {metricsA.instance.get(), metricsB.instance.get(), alarmsA.instance.get(),
                                    alarmsB.instance.get()}) {
        ASSERT_TRUE(instance->GetPlugin()->Start());
    }
    ASSERT_TRUE(metricsA.instance->GetPlugin()->Stop(true));
    ASSERT_TRUE(alarmsA.instance->GetPlugin()->Stop(true));
    // Only the instances go; the queues of A still exist. A group wrongly sent to A would
    // therefore show up in PopCounts.
    metricsA.instance.reset();
    alarmsA.instance.reset();
    Passes();
    // One pass gives one group for each remaining input, and the names of A must be absent
    // altogether.
    EXPECT_EQ((std::map<std::string, size_t>{{"metrics-b", 1}, {"alarms-b", 1}}), PopCounts());
}

// A replaced pipeline's input is stopped without removing: the binding stays until
// its destruction, which drops it, so later passes read nothing of it.
TEST_F(InternalInputBindingTest, DestroyedInputTakesItsBindingAlong) {
    auto input = std::make_unique<BoundInput<InputInternalMetrics>>("metrics-old");
    ASSERT_TRUE(input->Init(test::ParseJsonText(R"({"Plugin": {"Interval": 1}})")));
    ASSERT_TRUE(input->instance->GetPlugin()->Start());
    ASSERT_TRUE(input->instance->GetPlugin()->Stop(false));
    Passes();
    EXPECT_EQ((std::map<std::string, size_t>{{"metrics-old", 1}}), PopCounts()) << "still bound after Stop(false)";
    // The capture begins here, so the single "removed" line can come only from the destruction
    // that follows, not from Stop(false).
    test::LogCapture log;
    input->instance.reset();
    EXPECT_EQ(1u, log.Count({"self-monitor metrics pipeline:removed"})) << log.All();
    // Deletes the queue as well; the passes after this run with neither a binding nor a queue for
    // the old name.
    input.reset();
    Passes();
    Passes();
    EXPECT_TRUE(PopCounts().empty());
}

} // namespace
} // namespace ferrow
