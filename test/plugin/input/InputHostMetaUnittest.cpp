/*
 * Checks how the host meta input settles its collection interval in Init, and how Start and Stop
 * add and remove its process collector in a runner. A small wrapper builds the input through an
 * InputInstance, as a pipeline does. The start test puts its own runner between Init and Start and
 * records the timer events it emits, while the last test works on the process-wide runner and
 * empties it again.
 */
#include "plugin/input/InputHostMeta.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "common/timer/TimerEvent.h"
#include "host_monitor/HostMonitorInputRunner.h"
#include "host_monitor/HostMonitorTimerEvent.h"
#include "host_monitor/collector/ProcessEntityCollector.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

// One input built as a pipeline builds it, as the pipeline's input `index`.
struct HostMetaInput {
    // The queue key and the index are plain markers: the start test looks for both in the
    // scheduled event.
    explicit HostMetaInput(size_t index = 0) : index(index) {
        context.SetConfigName("meta-cfg");
        context.SetProcessQueueKey(42);
    }
    bool Init(const Json::Value& config) {
        Json::Value goPipeline;
        return instance.Init(config, context, index, goPipeline);
    }
    // The reference belongs to `instance` and is valid only as long as this wrapper lives.
    InputHostMeta& input() const { return static_cast<InputHostMeta&>(*instance.GetPlugin()); }

    size_t index;
    // Declared before `instance`, so that it is destroyed after the plugin that was initialized
    // with it.
    CollectionPipelineContext context;
    InputInstance instance{std::make_unique<InputHostMeta>(), "1"};
};

// A number below 5 is raised to 5 and merely logged, so 3 becomes 5 without an alarm. A value of
// the wrong type falls back to 15, with both a warning and an alarm.
TEST(InputHostMetaTest, IntervalTable) {
    struct Case {
        const char* name;
        const char* config;
        uint32_t interval;
        std::vector<std::string> logged; // the one warning line's parts, empty when none
        bool alarm;
    };
    const std::vector<Case> cases = {
        {"absent", "{}", 15, {}, false},
        {"below the minimum", R"({"Interval": 3})", 5,
         {"input host meta:interval is too small, set to min interval", "original interval:3", "new interval:5"},
         false},
        {"at the minimum", R"({"Interval": 5})", 5, {}, false},
        {"mistyped", R"({"Interval": "ten"})", 15,
         {"problem encountered in config parsing:", "default value:15", "module:input_host_meta", "config:meta-cfg"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // There is no fixture here, so each row first discards alarms left over from earlier work.
        test::TakeAlarms();
        HostMetaInput input;
        EXPECT_TRUE(input.Init(test::ParseJsonText(c.config)));
        EXPECT_EQ(c.interval, input.input().mInterval);
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(0U, log.Count({"error\t"})) << log.All();
        if (c.logged.empty()) {
            EXPECT_EQ(0U, log.Count({"warning\t"})) << log.All();
        } else {
            std::vector<std::string> parts = c.logged;
            parts.insert(parts.begin(), "warning\t");
            // This count wants all parts in one single line; the next one makes sure that there is
            // no other warning beside it.
            EXPECT_EQ(1U, log.Count(parts)) << log.All();
            EXPECT_EQ(1U, log.Count({"warning\t"})) << log.All();
        }
        ASSERT_EQ(c.alarm ? 1U : 0U, alarms.size());
        if (c.alarm) {
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            // Searches for the tail of the message, leaving the wording about the wrong type open.
            EXPECT_NE(std::string::npos,
                      alarms[0].message.find(": use default value instead, default value: 15, module: "
                                             "input_host_meta, config: meta-cfg"))
                << alarms[0].message;
        }
    }
}

TEST(InputHostMetaTest, StartRegistersTheProcessCollectorAndStopRemovesIt) {
    std::mutex mutex;
    std::vector<HostMonitorTimerEvent::CollectConfig> scheduled;
    // Filled with push_back because an initializer list would have to copy the unique_ptr.
    std::vector<std::unique_ptr<BaseCollector>> collectors;
    collectors.push_back(std::make_unique<ProcessEntityCollector>());
    HostMonitorInputRunner runner(std::move(collectors), nullptr, [&](std::unique_ptr<TimerEvent>&& event) {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the config and leaves the event with the caller. The lock allows the callback to
        // run on another thread than the checks.
        scheduled.push_back(static_cast<HostMonitorTimerEvent&>(*event).GetConfig());
    });

    HostMetaInput input(3);
    ASSERT_TRUE(input.Init(test::ParseJsonText(R"({"Interval": 30})")));
    // Start registers with the runner set here, so this has to come before it.
    input.input().SetRunner(&runner);
    EXPECT_TRUE(input.input().Start());
    EXPECT_TRUE(runner.HasRegisteredPlugins());
    {
        // The lock ends with this block, so a callback during Stop could still take the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(1U, scheduled.size());
        EXPECT_EQ("process_entity", scheduled[0].mCollectorName);
        EXPECT_EQ(std::chrono::seconds(30), scheduled[0].mInterval);
        EXPECT_EQ(42, scheduled[0].mProcessQueueKey);
        EXPECT_EQ(3U, scheduled[0].mInputIndex);
    }
    EXPECT_TRUE(input.input().Stop(true));
    EXPECT_FALSE(runner.HasRegisteredPlugins());
    runner.Stop();
}

TEST(InputHostMetaTest, TheAgentsRunnerHoldsBothCollectorsOnTwoThreads) {
    EXPECT_EQ(2U, HostMonitorInputRunner::GetInstance()->GetThreadPool().ThreadCount());
    test::LogCapture log;
    // Names and intervals pair up by position. A name the runner does not know would show up as a
    // "collector not support" line.
    HostMonitorInputRunner::GetInstance()->UpdateCollector({"process_entity", "cpu"}, {3600, 3600}, -1, 0);
    EXPECT_EQ(0U, log.Count({"collector not support"})) << log.All();
    EXPECT_TRUE(HostMonitorInputRunner::GetInstance()->HasRegisteredPlugins());
    // The runner is shared by the whole process, so both collectors are removed again before the
    // test ends.
    HostMonitorInputRunner::GetInstance()->RemoveCollector({"process_entity", "cpu"});
    EXPECT_FALSE(HostMonitorInputRunner::GetInstance()->HasRegisteredPlugins());
}

} // namespace
} // namespace ferrow
