/*
 * Runs GlobalConfig::Init over a table of JSON configurations and compares the fields it sets, the
 * extended parameters it hands back, its log lines and the alarms it raises. Init returns true in
 * every row, even for bad values: a problem costs one warning and one alarm, and the affected
 * parameter is ignored or replaced. Each row has its own context, whose names and region come back
 * in the alarms. Alarms outlive a row, so they are drained before Init and collected after it.
 */
#include "collection_pipeline/GlobalConfig.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using TopicType = GlobalConfig::TopicType;

// What a line says after its "file:line" prefix.
std::string Message(const std::string& line) {
    // Skips the level and the location, each ended by a tab. In "warning", tab, "file:line", tab,
    // tab, "problem...", the cut falls after the second tab, so the result still begins with the
    // third; that is why the expected log texts start with a tab.
    const size_t location = line.find('\t');
    return line.substr(line.find('\t', location + 1) + 1);
}

// The two texts of one problem are kept apart because they differ in more than separators: for an
// unusable TopicFormat the log line names the module and the alarm leaves it out.
struct Warning {
    std::string log;   // the pairs, as the log line has them
    std::string alarm; // the CATEGORY_CONFIG_ALARM text
};

// One configuration and the complete state expected after Init. The warnings stand in the order
// they are logged, and an empty list demands that neither a line nor an alarm appears.
struct GlobalCase {
    const char* name;
    const char* config;
    TopicType topicType;
    std::string topicFormat;
    // Stays 1 when the configuration has no Priority. The values 0 and 2 are stored as given, 5 is
    // lowered to 2, and -1 is not unsigned, so 1 remains.
    uint32_t priority;
    bool nanosecond;
    bool oldContentTag;
    // JSON text; "null" means that Init added no member, since a default Json::Value is null.
    const char* extended; // the extended-parameter output
    std::vector<Warning> warnings;
};

} // namespace

TEST(GlobalConfigTest, InitTable) {
    // TopicType and TopicFormat stand or fall together: a format that is missing, empty or does
    // not compile leaves the type at NONE and the text empty. Only the filepath rule rewrites its
    // pattern, turning "(?P<app>" into "(?<app>", while custom keeps "(?P<x>b)" as it is. Native
    // keys are matched by exact case, so "topictype" in the last row counts as an extended
    // parameter and is passed on.
    const std::vector<GlobalCase> cases = {
        {"no TopicType: no topic, TopicFormat not read", R"j({"TopicFormat": "x"})j", TopicType::NONE, "", 1, false,
         false, "null", {}},
        {"W1: TopicType not a string", R"j({"TopicType": 3})j", TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:param TopicType is not of type string\taction:ignore param"
           "\tmodule:global\tconfig:cfg",
           "param TopicType is not of type string: ignore param, module: global, config: cfg"}}},
        {"W1: TopicType not a known rule, nothing set", R"j({"TopicType": "topic", "TopicFormat": "x"})j",
         TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:string param TopicType is not valid\taction:ignore param"
           "\tmodule:global\tconfig:cfg",
           "string param TopicType is not valid: ignore param, module: global, config: cfg"}}},
        {"W2: custom without TopicFormat, alarm without module", R"j({"TopicType": "custom"})j", TopicType::NONE, "",
         1, false, false, "null",
         {{"\tproblem encountered in config parsing:mandatory param TopicFormat is missing"
           "\taction:ignore param TopicType and TopicFormat\tmodule:global\tconfig:cfg",
           "mandatory param TopicFormat is missing: ignore param TopicType and TopicFormat, config: cfg"}}},
        {"W2: machine_group_topic with an empty TopicFormat",
         R"j({"TopicType": "machine_group_topic", "TopicFormat": ""})j", TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:mandatory string param TopicFormat is empty"
           "\taction:ignore param TopicType and TopicFormat\tmodule:global\tconfig:cfg",
           "mandatory string param TopicFormat is empty: ignore param TopicType and TopicFormat, config: cfg"}}},
        {"custom keeps its text unchanged", R"j({"TopicType": "custom", "TopicFormat": "a(?P<x>b)"})j",
         TopicType::CUSTOM, "a(?P<x>b)", 1, false, false, "null", {}},
        {"machine_group_topic keeps its text", R"j({"TopicType": "machine_group_topic", "TopicFormat": "group"})j",
         TopicType::MACHINE_GROUP_TOPIC, "group", 1, false, false, "null", {}},
        {"filepath stores named groups without P", R"j({"TopicType": "filepath", "TopicFormat": "/(?P<app>\\w+)/.*"})j",
         TopicType::FILEPATH, "/(?<app>\\w+)/.*", 1, false, false, "null", {}},
        {"W3: filepath pattern that does not compile", R"j({"TopicType": "filepath", "TopicFormat": "/(?P<app>\\w+/"})j",
         TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:string param TopicFormat is not valid"
           "\taction:ignore param TopicType and TopicFormat\tmodule:global\tconfig:cfg",
           "string param TopicFormat is not valid: ignore param TopicType and TopicFormat, config: cfg"}}},
        {"default ignores TopicFormat", R"j({"TopicType": "default", "TopicFormat": "x"})j", TopicType::DEFAULT, "", 1,
         false, false, "null", {}},
        {"none with another member holding an object", R"j({"TopicType": "none", "Other": {"a": [1, 2]}})j",
         TopicType::NONE, "", 1, false, false, R"j({"Other": {"a": [1, 2]}})j", {}},
        {"Priority within range", R"j({"Priority": 0})j", TopicType::NONE, "", 0, false, false, "null", {}},
        {"W4: Priority 5 takes the largest value", R"j({"Priority": 5})j", TopicType::NONE, "", 2, false, false, "null",
         {{"\tproblem encountered in config parsing:param Priority is out of range\taction:use default value instead"
           "\tdefault value:2\tmodule:global\tconfig:cfg",
           "param Priority is out of range: use default value instead, default value: 2, module: global, config: cfg"}}},
        {"W4: Priority -1 is not unsigned", R"j({"Priority": -1})j", TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:param Priority is not of type uint"
           "\taction:use default value instead\tdefault value:1\tmodule:global\tconfig:cfg",
           "param Priority is not of type uint: use default value instead, default value: 1, module: global, "
           "config: cfg"}}},
        {"switches on", R"j({"EnableTimestampNanosecond": true, "UsingOldContentTag": true})j", TopicType::NONE, "", 1,
         true, true, "null", {}},
        {"W4: switch not a boolean", R"j({"UsingOldContentTag": "yes"})j", TopicType::NONE, "", 1, false, false, "null",
         {{"\tproblem encountered in config parsing:param UsingOldContentTag is not of type bool"
           "\taction:use default value instead\tdefault value:false\tmodule:global\tconfig:cfg",
           "param UsingOldContentTag is not of type bool: use default value instead, default value: false, "
           "module: global, config: cfg"}}},
        {"extended parameters: every member but the seven native keys",
         R"j({"TopicType": "custom", "TopicFormat": "t", "Priority": 2, "EnableTimestampNanosecond": false,
             "UsingOldContentTag": false, "PipelineMetaTagKey": {"HOST_NAME": "h"}, "AgentMetaTagKey": {},
             "DefaultLogQueueSize": 5, "topictype": "x", "Custom": [1, {"b": null}]})j",
         TopicType::CUSTOM, "t", 2, false, false, R"j({"DefaultLogQueueSize": 5, "topictype": "x", "Custom": [1, {"b": null}]})j",
         {}},
    };
    for (const GlobalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Throws away whatever was raised earlier, so that the call at the end of the loop body
        // returns this row's alarms alone.
        test::TakeAlarms();
        test::LogCapture log;
        CollectionPipelineContext context;
        // These have to be in place before Init, because the alarms raised during it carry the
        // configuration, project, logstore and region.
        context.SetConfigName("cfg");
        context.SetProjectName("proj");
        context.SetLogstoreName("store");
        context.SetRegion("region-1");
        // The object under test comes from the same context that Init receives as an argument.
        GlobalConfig& global = context.GetGlobalConfig();
        Json::Value extended;

        // A rejected parameter does not fail the configuration, so the rows with warnings expect
        // true as well.
        EXPECT_TRUE(global.Init(test::ParseJsonText(c.config), context, extended));

        EXPECT_EQ(c.topicType, global.mTopicType);
        EXPECT_EQ(c.topicFormat, global.mTopicFormat);
        EXPECT_EQ(c.priority, global.mPriority);
        EXPECT_EQ(c.nanosecond, global.mEnableTimestampNanosecond);
        EXPECT_EQ(c.oldContentTag, global.mUsingOldContentTag);
        // Comparing parsed values makes the order of members and the white space in the table
        // irrelevant.
        EXPECT_EQ(test::ParseJsonText(c.extended), extended);

        const std::vector<std::string> lines = log.Lines();
        // Must stop the test on a mismatch: the loop below indexes c.warnings by the number of
        // logged lines and would read past its end if there were more lines than warnings.
        ASSERT_EQ(c.warnings.size(), lines.size()) << log.All();
        std::vector<test::RaisedAlarm> expectedAlarms;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Position 0 means that the line starts with the level, not merely that it contains
            // the word.
            EXPECT_EQ(0U, lines[i].find("warning\t")) << lines[i];
            EXPECT_NE(std::string::npos, lines[i].find("collection_pipeline/GlobalConfig.cpp:")) << lines[i];
            EXPECT_EQ(c.warnings[i].log, Message(lines[i]));
            // Each logged line is paired with one alarm. The vectors are compared whole, so a
            // surplus, missing or reordered alarm fails the row, and a row without warnings
            // requires an empty list.
            expectedAlarms.push_back(
                {"CATEGORY_CONFIG_ALARM", c.warnings[i].alarm, "region-1", "proj", "cfg", "store", 1});
        }
        EXPECT_EQ(expectedAlarms, test::TakeAlarms());
    }
}

} // namespace ferrow
