/*
 * Checks the masking of sensitive text in one content key: what is matched, its replacement by a
 * constant or an MD5 digest, the counters, rejected configurations and use from several threads.
 * DesensitizeConfig lays the keys of a test over a base configuration, DesensitizeGroup builds the
 * events, and the fixture's harness initialises the processor and runs it over them. The
 * expectations rest on a pattern made of the context in parentheses followed by the user's
 * pattern, as in (id=)[^,]+, where the context is kept and the rest replaced. Raised alarms
 * outlive a fixture, so SetUp empties them first.
 */
#include "plugin/processor/ProcessorDesensitizeNative.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/HashUtil.h"
#include "models/MetricEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::RaisedAlarm;

// MD5 digests in upper-case hex, expected in place of the secrets "a" and "b".
constexpr char kMd5A[] = "0CC175B9C0F1B6A831C399E269772661";
constexpr char kMd5B[] = "92EB5FFEE6AE2FEC3AD71C777531578F";

// "SourceKey" "content", the id= context and a sensitive text up to the next comma,
// with the keys of `extra` added or replaced.
Json::Value DesensitizeConfig(const std::string& extra) {
    Json::Value config = test::ParseJsonText(R"({"SourceKey": "content", "ContentPatternBeforeReplacedString": "id=",
                                                  "ReplacedContentPattern": "[^,]+"})");
    const Json::Value more = test::ParseJsonText(extra);
    for (const std::string& key : more.getMemberNames()) {
        // A key given as null is stored as null and not removed; InitReports relies on that.
        config[key] = more[key];
    }
    return config;
}

PipelineEventGroup DesensitizeGroup(const std::vector<std::string>& values) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& value : values) {
        LogEvent* event = group.AddLogEvent();
        // Looks like a secret but sits under another key, so masking that ignores SourceKey would
        // show.
        event->SetContent("other", "id=keep");
        event->SetContent("content", value);
    }
    return group;
}

// RE2's own error text for a pattern, without RE2 logging it.
std::string PatternError(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    // Returned by value: the text belongs to the temporary RE2, which is gone once the statement
    // ends.
    return RE2(pattern, options).error();
}

class ProcessorDesensitizeNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    // The masked form of `value` under the configuration.
    std::string Mask(const Json::Value& config, const std::string& value) {
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
        // harness is initialised again for each call, so one test can run many configurations.
        EXPECT_TRUE(mHarness.Init(config)) << mLog.All();
        PipelineEventGroup group = DesensitizeGroup({value});
        mHarness.Process(group);
        const LogEvent& event = group.GetEvents()[0].Cast<LogEvent>();
        EXPECT_EQ("id=keep", event.GetContent("other")) << "other fields are never masked";
        // Copied into a string, as the group that holds the text is destroyed on return.
        return std::string(event.GetContent("content"));
    }

    test::LogCapture mLog;
    test::ProcessorHarness<ProcessorDesensitizeNative> mHarness;
};

} // namespace

TEST_F(ProcessorDesensitizeNativeTest, Masking) {
    // Left without the closing brace on purpose: a row adds "}" or further keys and then the
    // brace.
    const std::string md5 = R"({"Method": "md5")";
    const std::string constant = R"({"Method": "const", "ReplacingString": "***")";
    struct Case {
        const char* name;
        std::string config;
        // Some literals are split after a byte escape, as in "\xFF" "def". A hex escape takes in
        // all hex digits that follow, so d, e and f would otherwise become part of it.
        std::string value;
        std::string masked;
    };
    // In a rewrite, \1 is the context and \2 the user's first group: "<\1>" turns id=a into
    // id=<id=>. The context "id)(=" becomes (id)(=) once wrapped, so group 1 is just "id", and the
    // "=" is replaced along with the secret. With a* and b*, "ab" keeps its a and gets a digest
    // for b, while places where both match nothing are copied unchanged and the search moves on.
    // The Han pattern takes two whole characters and stops at the stray byte, which stays.
    const std::vector<Case> cases = {
        {"const, every occurrence", constant + "}", "id=a,id=b", "id=***,id=***"},
        {"const, the first only", constant + R"(, "ReplacingAll": false})", "id=a,id=b", "id=***,id=b"},
        {"md5, every occurrence", md5 + "}", "id=a,id=b", std::string("id=") + kMd5A + ",id=" + kMd5B},
        {"md5, the first only", md5 + R"(, "ReplacingAll": false})", "id=a,id=b", std::string("id=") + kMd5A + ",id=b"},
        {"md5 with text around", md5 + "}", "x id=a, y", std::string("x id=") + kMd5A + ", y"},
        {"the context without a sensitive text", constant + "}", "id=,z", "id=,z"},
        {"no context at all", md5 + "}", "nothing here", "nothing here"},
        {"a rewrite naming the context", R"({"Method": "const", "ReplacingString": "<\\1>"})", "id=a", "id=<id=>"},
        {"a rewrite naming the user's group",
         R"x({"Method": "const", "ReplacingString": "<\\2>", "ReplacedContentPattern": "([^,]+)"})x", "id=a,id=b",
         "id=<a>,id=<b>"},
        {"context parentheses pairing with the wrapping pair, const",
         R"({"Method": "const", "ReplacingString": "***", "ContentPatternBeforeReplacedString": "id)(="})", "id=a",
         "id***"},
        {"context parentheses pairing with the wrapping pair, md5",
         R"({"Method": "md5", "ContentPatternBeforeReplacedString": "id)(="})", "id=a",
         "idBA8E6D9800073DA71C9C076BC8C99B03"},
        {"md5 after an empty match keeps its masking and goes on",
         R"({"Method": "md5", "ContentPatternBeforeReplacedString": "a*", "ReplacedContentPattern": "b*"})",
         "ab c ab", std::string("a") + kMd5B + " c a" + kMd5B},
        {"md5 over empty matches only", R"({"Method": "md5", "ContentPatternBeforeReplacedString": "a*",
             "ReplacedContentPattern": "b*"})",
         "\xC3\xA9 c", "\xC3\xA9 c"},
        // Bytes that are not UTF-8 are matched as characters of their own.
        {"const, a byte that is not UTF-8 inside the secret",
         R"({"Method": "const", "ReplacingString": "****", "ContentPatternBeforeReplacedString": "password="})",
         "password=abc\xFF" "def,next=1", "password=****,next=1"},
        {"const, the first only, a cut-off character in the secret", constant + R"(, "ReplacingAll": false})",
         "id=a\xE4\xBD" "b,id=c", "id=***,id=c"},
        {"md5 of the secret's own bytes", md5 + "}", "id=a\xFF,x", "id=" + CalculateMD5("a\xFF") + ",x"},
        {"bytes outside the secrets kept", constant + "}", "\xFE id=a,\xFF id=b\xC0", "\xFE id=***,\xFF id=***"},
        {"a rewrite naming the user's group gets the secret's own bytes",
         R"x({"Method": "const", "ReplacingString": "<\\2>", "ReplacedContentPattern": "([^,]+)"})x", "id=a\xFF" "b,c",
         "id=<a\xFF" "b>,c"},
        {"a character class of the user's still reads characters",
         R"({"Method": "const", "ReplacingString": "***", "ContentPatternBeforeReplacedString": "\u540d=",
             "ReplacedContentPattern": "\\p{Han}+"})",
         "\xE5\x90\x8D=\xE7\xA7\x98\xE5\xAF\x86\xFF,x", "\xE5\x90\x8D=***\xFF,x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.masked, Mask(DesensitizeConfig(c.config), c.value));
    }
}

TEST_F(ProcessorDesensitizeNativeTest, EveryEntryOfTheKeyAndTheCounters) {
    ASSERT_TRUE(mHarness.Init(DesensitizeConfig(R"({"Method": "const", "ReplacingString": "*"})")));
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* twice = group.AddLogEvent();
    // Appending gives the event two entries under one key, and both have to be masked. The
    // literals may go in without a copy because they last for the whole program.
    twice->AppendContentNoCopy("content", "id=a");
    twice->AppendContentNoCopy("content", "id=bb");
    group.AddLogEvent()->SetContent("content", "no secret");
    group.AddLogEvent()->SetContent("content", "");
    group.AddLogEvent()->SetContent("other", "id=a");
    // Not a log event, so there is no content to mask. It must pass through and be counted as
    // failed.
    group.AddMetricEvent();
    mHarness.Process(group);

    ASSERT_EQ(5u, group.GetEvents().size()) << "no event is removed";
    std::vector<std::string> values;
    for (const auto& [key, value] : group.GetEvents()[0].Cast<LogEvent>()) {
        values.emplace_back(value);
    }
    EXPECT_EQ(std::vector<std::string>({"id=*", "id=*"}), values);
    // Beside the constant 40, two entries with a 7-byte key and a 4-byte value. The second value
    // was "id=bb", so masking made the event one byte smaller, and the recorded size has to shrink
    // with it.
    EXPECT_EQ(size_t{40 + 2 * (7 + 4)}, group.GetEvents()[0]->DataSize()) << "the byte count follows";
    EXPECT_EQ("no secret", group.GetEvents()[1].Cast<LogEvent>().GetContent("content"));
    EXPECT_EQ("id=a", group.GetEvents()[3].Cast<LogEvent>().GetContent("other"));
    // Counted per event: the one with two entries counts once, and "no secret" counts although
    // nothing in it matched. With the empty value, the missing key and the metric event this makes
    // 2 + 1 + 2, all five events.
    EXPECT_EQ(2, mHarness.Counter("out_successful_events_total")) << "masked or not, a value was run";
    EXPECT_EQ(1, mHarness.Counter("out_key_not_found_events_total")) << "only empty values";
    EXPECT_EQ(2, mHarness.Counter("out_failed_events_total")) << "no such key, and the metric event";
    EXPECT_EQ(0, mHarness.Counter("discarded_events_total"));
}

TEST_F(ProcessorDesensitizeNativeTest, InitReports) {
    const std::string regexError
        = "param ContentPatternBeforeReplacedString or ReplacedContentPattern is not a valid regex: ";
    const std::string rewriteError = "param ReplacingString is not a valid rewrite string: ";
    std::string rewriteCheck;
    // The expected wording is taken from RE2 itself instead of being written out. The pattern has
    // one group, so \2 names one that does not exist; the \1 in front is the context that the
    // masking puts back.
    RE2("(id=)[^,]+").CheckRewriteString("\\1\\2", &rewriteCheck);
    struct Case {
        const char* name;
        std::string config;
        std::string error; // empty: Init succeeds
    };
    // Rows differ from the base configuration in the keys they name. Method is compared exactly,
    // so "MD5" is refused, and ReplacingString is read for const only, which is why the number 5
    // does no harm with md5.
    const std::vector<Case> cases = {
        {"no SourceKey", R"({"SourceKey": null, "Method": "md5"})", "mandatory param SourceKey is missing"},
        {"no Method", "{}", "mandatory param Method is missing"},
        {"Method not a string", R"({"Method": 5})", "param Method is not of type string"},
        {"MD5 in capitals", R"({"Method": "MD5"})", "string param Method is not valid"},
        {"another method", R"({"Method": "sha1"})", "string param Method is not valid"},
        {"const without ReplacingString", R"({"Method": "const"})", "mandatory param ReplacingString is missing"},
        {"const with an empty ReplacingString", R"({"Method": "const", "ReplacingString": ""})",
         "mandatory string param ReplacingString is empty"},
        {"md5 does not read ReplacingString", R"({"Method": "md5", "ReplacingString": 5})", ""},
        {"an empty context pattern", R"({"Method": "md5", "ContentPatternBeforeReplacedString": ""})",
         "mandatory string param ContentPatternBeforeReplacedString is empty"},
        {"no sensitive-text pattern", R"({"Method": "md5", "ReplacedContentPattern": null})",
         "mandatory param ReplacedContentPattern is missing"},
        {"an unclosed parenthesis", R"({"Method": "md5", "ReplacedContentPattern": "("})",
         regexError + PatternError("(id=)(")},
        {"a rewrite naming a group the pattern lacks", R"({"Method": "const", "ReplacingString": "\\2"})",
         rewriteError + rewriteCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        Json::Value config = DesensitizeConfig(c.config);
        // DesensitizeConfig can add or replace keys but not drop them, so a null in a row stands
        // for a key to be taken out here.
        if (config["SourceKey"].isNull()) {
            config.removeMember("SourceKey");
        }
        if (config["ReplacedContentPattern"].isNull()) {
            config.removeMember("ReplacedContentPattern");
        }
        EXPECT_EQ(c.error.empty(), mHarness.Init(config));
        if (c.error.empty()) {
            EXPECT_EQ("", mLog.All());
            // A valid configuration has to stay quiet in both channels.
            EXPECT_TRUE(test::TakeAlarms().empty());
            continue;
        }
        EXPECT_TRUE(mLog.Contains(
            {"failed to parse config:" + c.error + "\tmodule:processor_desensitize_native\tconfig:test_config"}))
            << mLog.All();
        // Exactly one alarm is expected, with the same reason as the log line. Taking it also
        // empties the store for the next row.
        EXPECT_EQ(std::vector<RaisedAlarm>({{"CATEGORY_CONFIG_ALARM",
                                             c.error + ": abort, module: processor_desensitize_native, config: test_config",
                                             "test_region", "test_project", "test_config", "test_logstore"}}),
                  test::TakeAlarms());
    }
}

TEST_F(ProcessorDesensitizeNativeTest, ReplacingAllAsAStringWarnsAndStaysOn) {
    // Both ids are masked, so the unusable "no" was replaced by the default, true. Unlike the
    // errors in InitReports, this does not make Init fail, which Mask checks.
    EXPECT_EQ("id=*,id=*",
              Mask(DesensitizeConfig(R"({"Method": "const", "ReplacingString": "*", "ReplacingAll": "no"})"),
                   "id=a,id=b"));
    EXPECT_TRUE(mLog.Contains({"problem encountered in config parsing:param ReplacingAll is not of type bool"
                               "\taction:use default value instead\tdefault value:true"
                               "\tmodule:processor_desensitize_native\tconfig:test_config"}))
        << mLog.All();
    EXPECT_EQ(std::vector<RaisedAlarm>({{"CATEGORY_CONFIG_ALARM",
                                         "param ReplacingAll is not of type bool: use default value instead, default "
                                         "value: true, module: processor_desensitize_native, config: test_config",
                                         "test_region", "test_project", "test_config", "test_logstore"}}),
              test::TakeAlarms());
}

TEST_F(ProcessorDesensitizeNativeTest, EightThreadsGiveTheSingleThreadResult) {
    for (const char* method : {R"({"Method": "md5"})", R"({"Method": "const", "ReplacingString": "***"})"}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(mHarness.Init(DesensitizeConfig(method)));
        // n goes into the user part and shifts the ids, so groups with different n differ and a
        // mix-up between threads changes the result. For n = 2, i = 0 gives
        // "user=2,id=2,tail,id=again" and i = 1 gives "user=2,id=33,tail"; even rows thus have two
        // places to mask.
        auto makeGroup = [](size_t n) {
            std::vector<std::string> values;
            for (size_t i = 0; i < 200; ++i) {
                values.push_back("user=" + std::to_string(n) + ",id=" + std::to_string(i * 31 + n) + ",tail"
                                 + (i % 2 == 0 ? ",id=again" : ""));
            }
            return DesensitizeGroup(values);
        };
        // One initialised processor serves all eight threads. The same work done alone supplies
        // the expected result, so no masked text has to be written out here.
        const auto [concurrent, alone]
            = test::RunOnThreads(8, makeGroup, [this](PipelineEventGroup& group) { mHarness.Process(group); });
        EXPECT_EQ(alone, concurrent);
    }
}

} // namespace ferrow
