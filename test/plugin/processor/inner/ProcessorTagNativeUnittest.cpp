/*
 * Checks which tags the processor puts on a group and under which keys, from the host data, the
 * environment tags, the file tags and the global configuration. SetUp fills the process-wide
 * sources with known values, Run sends one group through a fresh processor instance and returns
 * its tags, and TearDown undoes the settings that would reach other tests. The main test states
 * each case as changes to one base set of tags; the last one checks that a tag does not follow
 * later changes of the address.
 */
#include "plugin/processor/inner/ProcessorTagNative.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "monitor/Monitor.h"
#include "test/app_config/AppConfigFixture.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using Tags = std::map<std::string, std::string>;

std::string TestUUID() {
    return "machine-uuid-1";
}

// Copies keys and values into strings, so the result stays valid after the group is gone, as Run
// needs. The map also makes comparisons independent of the order of the tags.
Tags TagsOf(const PipelineEventGroup& group) {
    Tags tags;
    for (const auto& [key, value] : group.GetTags()) {
        tags[std::string(key)] = std::string(value);
    }
    return tags;
}

class ProcessorTagNativeTest : public AppConfigTest {
protected:
    void SetUp() override {
        AppConfigTest::SetUp();
        // Creating the instance first means that nothing its construction does can come after the
        // assignments below and replace them.
        HarvaneMonitor::GetInstance();
        HarvaneMonitor::mHostname = "host-a";
        HarvaneMonitor::SetIpAddr("192.0.2.7");
        HarvaneMonitor::mProductVersion = "1.2.3";
        HarvaneMonitor::mProductName = "quenlo";
        // B has an empty value on purpose: an environment tag without a value is still expected on
        // the group.
        EnvTags(*AppConfig::GetInstance()) = {{"A", "a-value"}, {"B", ""}};
        ProcessorTagNative::SetMachineUUIDSource(&TestUUID);
        // The agent's file tags, loaded as the main loop loads them.
        std::ofstream(mDir.Path() + "/tags.json") << R"({"ft": "fv"})";
        // The temporary stream above is closed at the end of its statement, so the file is
        // complete before UpdateFileTags reads it.
        FLAGS_CORVEX_LOG_FILE_TAGS = mDir.Path() + "/tags.json";
        AppConfig::GetInstance()->UpdateFileTags();
        // Unset and empty differ: without the variable the tag reads "unknown", while an empty
        // value removes the tag.
        mEnv.Unset("TEST_CASE_ID");
        mContext.SetConfigName("tag");
        test::TakeAlarms();
    }
    void TearDown() override {
        FLAGS_CORVEX_LOG_FILE_TAGS = "";
        ProcessorTagNative::SetMachineUUIDSource(nullptr);
        AppConfigTest::TearDown();
    }

    // One group of one event through the processor, as the pipeline runs it.
    Tags Run(const std::string& global) {
        ProcessorInstance instance(std::make_unique<ProcessorTagNative>(), {"1"});
        // An empty text becomes a null JSON value, which is not the same input as "{}". EXPECT is
        // used because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(instance.Init(global.empty() ? Json::Value() : test::ParseConfig(global), mContext));
        std::vector<PipelineEventGroup> groups;
        groups.push_back(test::MakeLogGroup({{{"content", "x"}}}));
        instance.Process(groups);
        return TagsOf(groups[0]);
    }

    test::TempDir mDir;
    test::ScopedEnv mEnv;
    CollectionPipelineContext mContext;
};

TEST_F(ProcessorTagNativeTest, AgentTagsUnderConfiguredKeys) {
    const Tags base = {{"__hostname__", "host-a"},  {"__product_version__", "1.2.3"},
                       {"__product_name__", "quenlo"}, {"__testcase__", "unknown"},
                       {"__host_ip__", "192.0.2.7"}, {"ft", "fv"},
                       {"A", "a-value"},            {"B", ""},
                       {"__machine_uuid__", "machine-uuid-1"}, {"__source__", "192.0.2.7"}};
    struct Case {
        const char* name;
        std::string global;
        // Applied to the base tags: a value sets the tag, nullopt removes it.
        std::map<std::string, std::optional<std::string>> changes;
        std::string alarm; // the CATEGORY_CONFIG_ALARM raised, if any
        // Runs after the fixture's SetUp and before the processor is created, so what it changes
        // is in force for both Init and Process.
        std::function<void()> setUp = nullptr;
    };
    // A host-name key of the wrong type falls back to the default, but an environment key of the
    // wrong type drops its tag. Once AgentEnvMetaTagKey is given, names it does not list are
    // dropped too: {"A": "a"} renames A and loses B. An environment tag called __hostname__ wins
    // over the host name. An empty address removes __host_ip__ but leaves __source__ present and
    // empty.
    const std::vector<Case> cases = {
        {"no global section", "", {}, ""},
        {"an empty global section", "{}", {}, ""},
        {"host name switched off", R"({"PipelineMetaTagKey": {"HOST_NAME": ""}})", {{"__hostname__", std::nullopt}},
         ""},
        {"host name by default", R"({"PipelineMetaTagKey": {"HOST_NAME": "__default__"}})", {}, ""},
        {"host name renamed", R"({"PipelineMetaTagKey": {"HOST_NAME": "host"}})",
         {{"__hostname__", std::nullopt}, {"host", "host-a"}}, ""},
        {"host name key not a string", R"({"PipelineMetaTagKey": {"HOST_NAME": 5}})", {},
         "param Tags.HOST_NAME is not of type string: use default value instead, default value: __default__, module: "
         "processor_tag_native, config: tag"},
        {"PipelineMetaTagKey not an object", R"({"PipelineMetaTagKey": "HOST_NAME"})", {},
         "param PipelineMetaTagKey is not of type object: ignore param, module: processor_tag_native, config: tag"},
        {"no environment tag asked for", R"({"AgentEnvMetaTagKey": {}})", {{"A", std::nullopt}, {"B", std::nullopt}},
         ""},
        {"one environment tag renamed", R"({"AgentEnvMetaTagKey": {"A": "a"}})",
         {{"A", std::nullopt}, {"B", std::nullopt}, {"a", "a-value"}}, ""},
        {"an environment tag switched off", R"({"AgentEnvMetaTagKey": {"A": ""}})",
         {{"A", std::nullopt}, {"B", std::nullopt}}, ""},
        {"an environment tag key not a string", R"({"AgentEnvMetaTagKey": {"A": 1}})",
         {{"A", std::nullopt}, {"B", std::nullopt}},
         "value in map param AgentEnvMetaTagKey is not of type string: ignore param, module: processor_tag_native, config: tag"},
        {"an empty test-case id", "{}", {{"__testcase__", std::nullopt}}, "",
         [this] { mEnv.Set("TEST_CASE_ID", ""); }},
        {"an empty host address", "{}", {{"__host_ip__", std::nullopt}, {"__source__", ""}}, "",
         [] { HarvaneMonitor::SetIpAddr(""); }},
        {"an environment tag named like the host-name tag", "{}", {{"__hostname__", "env-host"}}, "",
         [] { EnvTags(*AppConfig::GetInstance()).emplace_back("__hostname__", "env-host"); }},
        {"a half in the plug-in host takes the groups", "{}",
         {{"__machine_uuid__", std::nullopt}, {"__source__", std::nullopt}}, "",
         [this] { mContext.SetIsFlushingThroughExtendedPipelineFlag(true); }},
        {"no file-tag file configured", "{}", {{"ft", std::nullopt}}, "", [] { FLAGS_CORVEX_LOG_FILE_TAGS = ""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so this order keeps the pairs balanced: its
        // final TearDown matches the last SetUp made here.
        TearDown();
        SetUp();
        // The context lives through all cases and SetUp does not reset this flag, so the case that
        // sets it would otherwise affect those after it.
        mContext.SetIsFlushingThroughExtendedPipelineFlag(false);
        if (c.setUp) {
            c.setUp();
        }
        Tags expected = base;
        for (const auto& [key, value] : c.changes) {
            if (value) {
                expected[key] = *value;
            } else {
                expected.erase(key);
            }
        }
        EXPECT_EQ(expected, Run(c.global));
        std::vector<test::RaisedAlarm> alarms;
        if (!c.alarm.empty()) {
            // The complete list is compared, so a case without an alarm text also fails if any
            // alarm is raised.
            alarms.push_back({"CATEGORY_CONFIG_ALARM", c.alarm, "", "", "tag", "", 1});
        }
        EXPECT_EQ(alarms, test::TakeAlarms());
    }
}

TEST_F(ProcessorTagNativeTest, SourceIsTheGroupsOwnCopy) {
    ProcessorInstance instance(std::make_unique<ProcessorTagNative>(), {"1"});
    ASSERT_TRUE(instance.Init(Json::Value(), mContext));
    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeLogGroup({{{"content", "x"}}}));
    instance.Process(groups);
    // The resource monitor replaces the address while the group waits in a queue.
    HarvaneMonitor::SetIpAddr("198.51.100.200-a-much-longer-replacement");
    // A tag that only pointed at the monitor's string would now show the replacement or read
    // released memory. The group must therefore hold its own text for both tags.
    EXPECT_EQ("192.0.2.7", groups[0].GetTag("__source__"));
    EXPECT_EQ("192.0.2.7", groups[0].GetTag("__host_ip__"));
}

} // namespace
} // namespace ferrow
