/*
 * Exercises the life of a route condition: Init reads a JSON match, Check decides whether an event
 * group satisfies it, and GetResult then alters a group that passed. Bad settings are observed
 * through two channels at once, the captured log lines and the raised alarms, and both must carry
 * names that the fixture stores in the context. Alarms are taken through a free function and not
 * held by the fixture, so they are drained before a test starts and again wherever a test provokes
 * one. Small helpers build the groups, varying event kind, event count and tags.
 */
#include "collection_pipeline/route/Condition.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/PipelineEventGroup.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

class ConditionTest : public testing::Test {
protected:
    void SetUp() override {
        mContext.SetConfigName("cfg");
        mContext.SetProjectName("proj");
        mContext.SetLogstoreName("store");
        mContext.SetRegion("region-1");
        // Throws away alarms still pending from earlier tests, because the tests compare the whole
        // list that a later call returns.
        test::TakeAlarms();
    }

    // The region, project, config and store repeat what SetUp put into the context, so an alarm
    // raised without those labels does not compare equal.
    test::RaisedAlarm ConfigAlarm(const std::string& text) const {
        return {"CATEGORY_CONFIG_ALARM", text, "region-1", "proj", "cfg", "store", 1};
    }

    // Before the context, which takes the logger it reports through when it is made.
    test::LogCapture mLog;
    CollectionPipelineContext mContext;
};

// RAW has no case of its own and is served by the default branch. With events = 0 the loop is
// skipped and the group has a source buffer but no events.
PipelineEventGroup MakeGroup(PipelineEvent::Type type, size_t events = 1) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        switch (type) {
            case PipelineEvent::Type::LOG:
                group.AddLogEvent();
                break;
            case PipelineEvent::Type::METRIC:
                group.AddMetricEvent();
                break;
            case PipelineEvent::Type::SPAN:
                group.AddSpanEvent();
                break;
            default:
                group.AddRawEvent();
                break;
        }
    }
    return group;
}

// The group holds one log event besides the tag, so it can satisfy an event_type condition for
// "log" as well as a tag condition.
PipelineEventGroup MakeTaggedGroup(const std::string& key, const std::string& value) {
    PipelineEventGroup group = MakeGroup(PipelineEvent::Type::LOG);
    group.SetTag(key, value);
    return group;
}

} // namespace

// Each match must make Init fail with one error line and one alarm that share the same message.
// Problems with Type being absent, empty or mistyped name it plainly, while an unknown Type and
// the later parameters carry the "Match." prefix.
TEST_F(ConditionTest, RejectedMatches) {
    struct Case {
        const char* name;
        const char* match;
        const char* message; // of the ERROR line and the alarm
    };
    // Where an entry has two defects, the expected message fixes the order of the checks. {"Type":
    // "tag", "Value": 5} lacks Key and has a numeric Value, yet only the missing Key is reported,
    // so parsing stops at the first problem.
    const std::vector<Case> cases = {
        {"Match a string", R"j("tag")j", "param Match is not of type object"},
        {"Match an array", R"j([{"Type": "tag"}])j", "param Match is not of type object"},
        {"Type missing", R"j({"Key": "env", "Value": "prod"})j", "mandatory param Type is missing"},
        {"Type empty", R"j({"Type": ""})j", "mandatory string param Type is empty"},
        {"Type not a string", R"j({"Type": 1})j", "param Type is not of type string"},
        {"Type Tag, capital T", R"j({"Type": "Tag", "Key": "env", "Value": "prod"})j",
         "string param Match.Type is not valid"},
        {"Type unknown", R"j({"Type": "tags"})j", "string param Match.Type is not valid"},
        {"tag: Key missing, mistyped Value not read", R"j({"Type": "tag", "Value": 5})j",
         "mandatory param Match.Key is missing"},
        {"tag: Key empty", R"j({"Type": "tag", "Key": "", "Value": "prod"})j",
         "mandatory string param Match.Key is empty"},
        {"tag: Key not a string", R"j({"Type": "tag", "Key": ["env"], "Value": "prod"})j",
         "param Match.Key is not of type string"},
        {"tag: Value missing", R"j({"Type": "tag", "Key": "env"})j", "mandatory param Match.Value is missing"},
        {"tag: Value empty", R"j({"Type": "tag", "Key": "env", "Value": ""})j",
         "mandatory string param Match.Value is empty"},
        {"tag: Value not a string", R"j({"Type": "tag", "Key": "env", "Value": true})j",
         "param Match.Value is not of type string"},
        {"event_type: Value missing", R"j({"Type": "event_type"})j", "mandatory param Match.Value is missing"},
        {"event_type: Value empty", R"j({"Type": "event_type", "Value": ""})j",
         "mandatory string param Match.Value is empty"},
        {"event_type: Value not a string", R"j({"Type": "event_type", "Value": 1})j",
         "param Match.Value is not of type string"},
        {"event_type: Log, capital L", R"j({"Type": "event_type", "Value": "Log"})j",
         "param Match.Value is not valid"},
        {"event_type: span is not a value", R"j({"Type": "event_type", "Value": "span"})j",
         "param Match.Value is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison below is with the complete list of lines, so a line left by the previous
        // case would fail this one.
        mLog.Clear();
        Condition condition;
        EXPECT_FALSE(condition.Init(test::ParseJsonText(c.match), mContext));
        EXPECT_EQ(std::vector<std::string>{std::string("error\t\tfailed to parse config:") + c.message + "\tconfig:cfg"},
                  mLog.LinesWithoutLocation());
        // Indexing the first line is valid only if it exists, so a wrong count ends the test here.
        ASSERT_EQ(1U, mLog.Lines().size());
        EXPECT_NE(std::string::npos, mLog.Lines()[0].find("collection_pipeline/route/Condition.cpp:"));
        // Taking the alarms also empties the store for the next case. For a match given as a
        // string the text is "param Match is not of type object: abort, config: cfg".
        EXPECT_EQ(std::vector<test::RaisedAlarm>{ConfigAlarm(std::string(c.message) + ": abort, config: cfg")},
                  test::TakeAlarms());
    }
}

// The flag is the string "true", not a boolean. Unlike the mandatory parameters, a mistyped
// DiscardingTag does not fail Init: it costs a warning and an alarm, and the condition works on
// with false.
TEST_F(ConditionTest, DiscardingTagNotABoolIsWarnedAndTakenAsFalse) {
    Condition condition;
    ASSERT_TRUE(condition.Init(
        test::ParseJsonText(R"j({"Type": "tag", "Key": "env", "Value": "prod", "DiscardingTag": "true"})j"), mContext));
    EXPECT_EQ(std::vector<std::string>{"warning\t\tproblem encountered in config parsing:param Match.DiscardingTag is "
                                       "not of type bool\taction:use default value instead\tdefault value:false"
                                       "\tconfig:cfg"},
              mLog.LinesWithoutLocation());
    EXPECT_EQ(std::vector<test::RaisedAlarm>{ConfigAlarm("param Match.DiscardingTag is not of type bool: use default "
                                                         "value instead, default value: false, config: cfg")},
              test::TakeAlarms());

    EXPECT_EQ(Condition::Type::TAG, condition.GetType());
    PipelineEventGroup group = MakeTaggedGroup("env", "prod");
    ASSERT_TRUE(condition.Check(group));
    condition.GetResult(group);
    EXPECT_EQ("prod", group.GetTag("env")) << "the discard flag stayed false";
}

TEST_F(ConditionTest, TagConditionMatchesTheValueByteForByte) {
    struct Case {
        const char* name;
        PipelineEventGroup group;
        bool matched;
    };
    // Filled with push_back because a braced vector initialiser would need Case, and so the group
    // in it, to be copyable. A temporary or a moved group needs only a move.
    std::vector<Case> cases;
    cases.push_back({"env=prod", MakeTaggedGroup("env", "prod"), true});
    cases.push_back({"env=Prod", MakeTaggedGroup("env", "Prod"), false});
    cases.push_back({"env=prod2, a longer value", MakeTaggedGroup("env", "prod2"), false});
    cases.push_back({"env=pro, a prefix", MakeTaggedGroup("env", "pro"), false});
    cases.push_back({"another tag only", MakeTaggedGroup("Env", "prod"), false});
    cases.push_back({"no tags", MakeGroup(PipelineEvent::Type::LOG), false});
    // A tag condition looks at the tags alone, so a group without events still matches. An
    // event_type condition gives the opposite answer for an empty group.
    PipelineEventGroup withoutEvents(std::make_shared<SourceBuffer>());
    withoutEvents.SetTag("env", "prod");
    cases.push_back({"tags only, no events", std::move(withoutEvents), true});

    // Both passes use the same groups, so the discarding pass relies on Check having left the tags
    // in place during the first. Removal belongs to GetResult, which is not called here.
    for (bool discard : {false, true}) {
        Json::Value match = test::ParseJsonText(R"j({"Type": "tag", "Key": "env", "Value": "prod"})j");
        match["DiscardingTag"] = discard;
        Condition condition;
        ASSERT_TRUE(condition.Init(match, mContext));
        for (Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (discard ? ", discarding" : ""));
            EXPECT_EQ(c.matched, condition.Check(c.group));
        }
    }
}

// The tags are set in the order host, env, zone, but the expected lists are in key order, because
// the result is compared as a vector in the order the group yields its tags.
TEST_F(ConditionTest, DiscardingTagTakesOffThatTagOnly) {
    struct Case {
        const char* name;
        const char* match;
        std::vector<std::pair<std::string, std::string>> tagsAfter;
    };
    const std::vector<Case> cases = {
        {"discarding", R"j({"Type": "tag", "Key": "env", "Value": "prod", "DiscardingTag": true})j",
         {{"host", "h1"}, {"zone", "z"}}},
        {"DiscardingTag false", R"j({"Type": "tag", "Key": "env", "Value": "prod", "DiscardingTag": false})j",
         {{"env", "prod"}, {"host", "h1"}, {"zone", "z"}}},
        {"DiscardingTag absent", R"j({"Type": "tag", "Key": "env", "Value": "prod"})j",
         {{"env", "prod"}, {"host", "h1"}, {"zone", "z"}}},
        {"event-type condition", R"j({"Type": "event_type", "Value": "log"})j",
         {{"env", "prod"}, {"host", "h1"}, {"zone", "z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        Condition condition;
        ASSERT_TRUE(condition.Init(test::ParseJsonText(c.match), mContext));
        // A boolean flag and an absent one are both accepted silently; only a mistyped one warns.
        EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
        PipelineEventGroup group = MakeTaggedGroup("host", "h1");
        group.SetTag("env", "prod");
        group.SetTag("zone", "z");
        // GetResult is applied only to a group that passed Check, so a mismatch stops the test
        // before it.
        ASSERT_TRUE(condition.Check(group));
        condition.GetResult(group);
        std::vector<std::pair<std::string, std::string>> tags;
        for (const auto& [key, value] : group.GetTags()) {
            tags.emplace_back(std::string(key), std::string(value));
        }
        EXPECT_EQ(c.tagsAfter, tags);
    }
}

// The configured value for span events is "trace"; "span" itself is rejected by Init. Each value
// is tried against all four kinds, and raw events match none of the three.
TEST_F(ConditionTest, EventTypeConditionMatchesItsKindOnly) {
    using Type = PipelineEvent::Type;
    struct Case {
        const char* value;
        bool log, metric, span, raw;
    };
    const std::vector<Case> cases = {
        {"log", true, false, false, false},
        {"metric", false, true, false, false},
        {"trace", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Json::Value match;
        match["Type"] = "event_type";
        match["Value"] = c.value;
        Condition condition;
        ASSERT_TRUE(condition.Init(match, mContext));
        EXPECT_EQ(Condition::Type::EVENT_TYPE, condition.GetType());
        EXPECT_EQ(c.log, condition.Check(MakeGroup(Type::LOG, 3)));
        EXPECT_EQ(c.metric, condition.Check(MakeGroup(Type::METRIC, 3)));
        EXPECT_EQ(c.span, condition.Check(MakeGroup(Type::SPAN, 3)));
        EXPECT_EQ(c.raw, condition.Check(MakeGroup(Type::RAW, 3)));
        EXPECT_FALSE(condition.Check(MakeGroup(Type::LOG, 0))) << "a group without events";

        // A released first entry is no event: the next one stands for the group.
        PipelineEventGroup released = MakeGroup(Type::SPAN, 2);
        released.MutableEvents()[0].Release();
        EXPECT_EQ(c.span, condition.Check(released));
        // Now both entries are released: the list still has two slots but no event to read a type
        // from. For "trace" the answer therefore goes from true, with one span left, to false.
        released.MutableEvents()[1].Release();
        EXPECT_FALSE(condition.Check(released));
    }
}

// Before Init there is no criterion, and Check must answer false even for an ordinary group with a
// log event.
TEST_F(ConditionTest, UninitialisedConditionMatchesNothing) {
    Condition condition;
    EXPECT_FALSE(condition.Check(MakeGroup(PipelineEvent::Type::LOG)));
}

} // namespace ferrow
