/*
 * Checks how a task configuration is parsed, against a registry that first lacks the task type and
 * then has it. The first case runs a table of documents that must all be refused and compares the
 * create time, log lines and alarms of each. The second registers the type, parses successfully
 * and moves the record. Both use the one TaskRegistry instance, and nothing here takes the type
 * out again, so the refusing case has to run first.
 */
#include "config/TaskConfig.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "task_pipeline/TaskRegistry.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/NoopTask.h"

namespace ferrow {

namespace {

using test::LogCapture;
using test::RaisedAlarm;
using test::TakeAlarms;

// The documents and expected log lines below spell this text out, so a change here has to be made
// there too.
constexpr const char* kTaskType = "task_test";

// Puts the document on the heap because TaskConfig is constructed from a unique_ptr and holds the
// document through mDetail.
std::unique_ptr<Json::Value> ParseJson(const std::string& text) {
    return std::make_unique<Json::Value>(test::ParseJsonText(text));
}

} // namespace

TEST(TaskConfigTest, EmptyRegistryRejectsEveryTask) {
    // A type already registered would let the rows that name it parse, so the test stops here
    // instead of reporting a series of misleading failures.
    ASSERT_FALSE(TaskRegistry::GetInstance()->IsValidTask(kTaskType));
    // Drops alarms raised earlier in the process; they would otherwise show up in the first row's
    // comparison.
    TakeAlarms();
    // A bad create time is only a warning: 0 is used and parsing goes on to the task, so rows with
    // this line also expect an error after it.
    const std::string kCreateTimeWarning
        = "warning\t\tproblem encountered in config parsing:param createTime is not of type uint"
          "\taction:use default value instead\tdefault value:0\tconfig:task";
    const std::string kCreateTimeAlarm
        = "param createTime is not of type uint: use default value instead, default value: 0, config: task";
    const struct {
        const char* name;
        const char* detail;
        // The create time expected although Parse fails: a valid value is kept, as the 7 and the 1
        // in the rows show, and an unusable one becomes 0.
        uint32_t createTime;
        std::vector<std::string> lines;
        // The row "negative create time" raises two texts, so its merged alarm carries the create
        // time text and the count 2. The list must not be empty, since its first element is read
        // for the comparison.
        std::vector<std::string> alarms; // the texts, in the order raised
    } rows[] = {
        {"no create time", R"({"task": {"Type": "task_test"}})", 0,
         {"error\t\tfailed to parse config:unsupported task plugin\tmodule:task_test\tconfig:task"},
         {"unsupported task plugin: abort, module: task_test, config: task"}},
        {"create time kept", R"({"createTime": 7, "task": {"Type": "task_test"}})", 7,
         {"error\t\tfailed to parse config:unsupported task plugin\tmodule:task_test\tconfig:task"},
         {"unsupported task plugin: abort, module: task_test, config: task"}},
        {"negative create time", R"({"createTime": -5, "task": {"Type": "task_test"}})", 0,
         {kCreateTimeWarning, "error\t\tfailed to parse config:unsupported task plugin\tmodule:task_test\tconfig:task"},
         {kCreateTimeAlarm, "unsupported task plugin: abort, module: task_test, config: task"}},
        {"string create time", R"({"createTime": "12", "task": []})", 0,
         {kCreateTimeWarning, "error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {kCreateTimeAlarm, "task module is not of type object: abort, config: task"}},
        {"task as array", R"({"task": [{"Type": "task_test"}]})", 0,
         {"error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {"task module is not of type object: abort, config: task"}},
        {"task as string", R"({"task": "task_test"})", 0,
         {"error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {"task module is not of type object: abort, config: task"}},
        {"no task", R"({"createTime": 1})", 1,
         {"error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {"task module is not of type object: abort, config: task"}},
        {"null document", "null", 0,
         {"error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {"task module is not of type object: abort, config: task"}},
        {"array document", R"([{"task": {"Type": "task_test"}}])", 0,
         {"error\t\tfailed to parse config:task module is not of type object\tconfig:task"},
         {"task module is not of type object: abort, config: task"}},
        {"empty task", R"({"task": {}})", 0,
         {"error\t\tfailed to parse config:param task.Type is missing\tconfig:task"},
         {"param task.Type is missing: abort, config: task"}},
        {"numeric type", R"({"task": {"Type": 3}})", 0,
         {"error\t\tfailed to parse config:param task.Type is not of type string\tconfig:task"},
         {"param task.Type is not of type string: abort, config: task"}},
        {"empty type", R"({"task": {"Type": ""}})", 0,
         {"error\t\tfailed to parse config:unsupported task plugin\tconfig:task"},
         {"unsupported task plugin: abort, config: task"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        TaskConfig config("task", ParseJson(row.detail));
        EXPECT_FALSE(config.Parse());
        // Checked after a failed Parse on purpose: the create time is handled before the task,
        // which the order of the log lines in the rows confirms.
        EXPECT_EQ(row.createTime, config.mCreateTime);
        EXPECT_EQ(row.lines, log.LinesWithoutLocation());
        // Task alarms carry no labels, so one configuration's alarms merge: the first
        // text stays and the count says how many were raised.
        EXPECT_EQ((std::vector<RaisedAlarm>{{"CATEGORY_CONFIG_ALARM", row.alarms.front(), "", "", "", "",
                                             static_cast<int>(row.alarms.size())}}),
                  TakeAlarms());
    }
}

TEST(TaskConfigTest, RegisteredTypePasses) {
    // The registry now knows the type under the same name that the document below gives in
    // task.Type.
    TaskRegistry::GetInstance()->RegisterCreator(kTaskType, [] { return std::make_unique<test::NoopTask>(kTaskType); });
    TakeAlarms();
    LogCapture log;
    // The additional member "Other" is there to show that Parse does not object to task parameters
    // beyond the type.
    TaskConfig config("task", ParseJson(R"({"createTime": 1700000000, "task": {"Type": "task_test", "Other": [1]}})"));
    // The address is noted before Parse and before the move, so the comparison below shows that
    // neither of them replaced or copied the document.
    const Json::Value* detail = config.mDetail.get();
    EXPECT_TRUE(config.Parse());
    EXPECT_EQ(1700000000U, config.mCreateTime);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
    EXPECT_TRUE(TakeAlarms().empty());

    // Only the new record is read from here on, because the move has taken the document out of the
    // old one.
    TaskConfig moved(std::move(config));
    EXPECT_EQ(detail, moved.mDetail.get()) << "the document moves with the record";
    EXPECT_EQ("task", moved.mName);
    EXPECT_EQ(1700000000U, moved.mCreateTime);
}

} // namespace ferrow
