/*
 * Exercises the host monitor input through the same InputInstance wrapper a pipeline uses, so
 * parsing, log lines and alarms are checked together. A table of JSON configurations goes through
 * Init, and each row states the interval, the collectors, and the log line and alarm to expect.
 * The second test drives Start and Stop against the process-wide HostMonitorInputRunner and
 * watches its registrations. That runner and the timer are shared state, so inputs have to be
 * stopped before the runner can count as empty, and the test shuts both down at its end.
 */
#include "plugin/input/InputHostMonitor.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "common/timer/Timer.h"
#include "host_monitor/HostMonitorInputRunner.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

// One input built as a pipeline builds it.
struct HostMonitorInput {
    // The name has to be set before Init, because the expected log line and alarm texts contain
    // "host-cfg".
    HostMonitorInput() { context.SetConfigName("host-cfg"); }
    bool Init(const Json::Value& config) {
        Json::Value goPipeline;
        return instance.Init(config, context, 0, goPipeline);
    }
    // The cast holds because instance is built with an InputHostMonitor below; the reference is
    // good only as long as this object lives.
    InputHostMonitor& input() const { return static_cast<InputHostMonitor&>(*instance.GetPlugin()); }

    CollectionPipelineContext context;
    // Declared after context and so destroyed before it: the context given to Init outlives the
    // plug-in.
    InputInstance instance{std::make_unique<InputHostMonitor>(), "1"};
};

TEST(InputHostMonitorTest, ParametersTable) {
    struct Case {
        const char* name;
        const char* config;
        bool ok;
        uint32_t interval;
        std::vector<std::string> collectors;
        std::string logged; // the one warning or error line, empty when none
        std::string alarm;  // the alarm text, empty when none
    };
    // A value that is too small and one of the wrong type end differently: 3 is raised to the
    // minimum 5, while "ten" falls back to the default 15. A mistyped EnableCPU is the one row
    // that makes Init fail.
    const std::vector<Case> cases = {
        {"Interval absent", "{}", true, 15, {"cpu"}, "", ""},
        {"Interval below the minimum", R"({"Interval": 3})", true, 5, {"cpu"},
         "problem encountered in config parsing:uint param Interval is smaller than5",
         "uint param Interval is smaller than5: use default value instead, default value: 5, module: "
         "input_host_monitor, config: host-cfg"},
        {"Interval at the minimum", R"({"Interval": 5})", true, 5, {"cpu"}, "", ""},
        {"Interval mistyped", R"({"Interval": "ten"})", true, 15, {"cpu"},
         "problem encountered in config parsing:", ": use default value instead, default value: 15, module: "
                                                   "input_host_monitor, config: host-cfg"},
        {"EnableCPU false", R"({"EnableCPU": false})", true, 15, {}, "", ""},
        {"EnableCPU mistyped", R"({"EnableCPU": "yes"})", false, 15, {}, "failed to parse config:",
         ": abort, module: input_host_monitor, config: host-cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Discards alarms left by earlier cases, so that the count of one below belongs to this
        // case alone.
        test::TakeAlarms();
        HostMonitorInput input;
        EXPECT_EQ(c.ok, input.Init(test::ParseJsonText(c.config)));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (c.logged.empty()) {
            EXPECT_EQ(0U, log.Count({"warning\t"}) + log.Count({"error\t"})) << log.All();
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ(c.interval, input.input().mInterval);
            EXPECT_EQ(c.collectors, input.input().mCollectors);
            continue;
        }
        EXPECT_EQ(1U, log.Count({c.logged, "module:input_host_monitor", "config:host-cfg"})) << log.All();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_NE(std::string::npos, alarms[0].message.find(c.alarm)) << alarms[0].message;
        // The "smaller than" alarm is spelled out in full in the table and must match exactly. The
        // mistyped rows give only the tail of the message, so for them the substring check above
        // is the whole test.
        if (c.alarm.rfind("uint param", 0) == 0) {
            EXPECT_EQ(c.alarm, alarms[0].message);
        }
        // After a failed Init the members are not compared, so that row's interval and collectors
        // carry no expectation.
        if (c.ok) {
            EXPECT_EQ(c.interval, input.input().mInterval);
            EXPECT_EQ(c.collectors, input.input().mCollectors);
        }
    }
}

TEST(InputHostMonitorTest, StartRegistersAndStopRemovesTheCollector) {
    test::LogCapture log;
    HostMonitorInputRunner* runner = HostMonitorInputRunner::GetInstance();
    {
        SCOPED_TRACE("EnableCPU false registers nothing");
        HostMonitorInput input;
        ASSERT_TRUE(input.Init(test::ParseJsonText(R"({"EnableCPU": false})")));
        // With no collector enabled, Start still succeeds but leaves the runner without a
        // registration.
        EXPECT_TRUE(input.input().Start());
        EXPECT_FALSE(runner->HasRegisteredPlugins());
        EXPECT_TRUE(input.input().Stop(true));
    }
    HostMonitorInput first;
    ASSERT_TRUE(first.Init(test::ParseJsonText(R"({"Interval": 30})")));
    EXPECT_TRUE(first.input().Start());
    EXPECT_TRUE(runner->HasRegisteredPlugins());
    EXPECT_EQ(1U, log.Count({"info\t", "host monitor:add new collector\tcollector:cpu"}));

    // A pipeline update: the old input stops, the new one starts with its interval.
    HostMonitorInput second;
    ASSERT_TRUE(second.Init(test::ParseJsonText(R"({"Interval": 10})")));
    // Even a stop that is not a removal takes the collector out, so the runner is empty until the
    // second input starts.
    EXPECT_TRUE(first.input().Stop(false));
    EXPECT_FALSE(runner->HasRegisteredPlugins());
    EXPECT_TRUE(second.input().Start());
    EXPECT_TRUE(runner->HasRegisteredPlugins());
    // The capture is not cleared in this test, so the count adds up: one line from the first input
    // and one from the second.
    EXPECT_EQ(2U, log.Count({"info\t", "host monitor:add new collector\tcollector:cpu"}));
    EXPECT_EQ(1U, log.Count({"info\t", "HostMonitorInputRunner:Start"})) << "the runner started once";
    EXPECT_TRUE(second.input().Stop(true));
    runner->Stop();
    // The runner leaves the shared timer running with the stopped inputs' events, which
    // log when they come due: the timer ends while the capture is still sLogger.
    Timer::GetInstance()->Stop();
}

} // namespace
} // namespace ferrow
