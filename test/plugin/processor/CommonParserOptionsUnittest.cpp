/*
 * Checks the options a parser uses to decide what becomes of its source field and its event after
 * one parse. Init reads them from JSON; the decision methods then take the parse result, the
 * fields left in the event and the group's metadata, and PutBackSource writes the source back into
 * the event. The tests are tables whose rows run independently, with alarms drained and logs
 * captured where messages count. Wrongly typed values are reported and replaced by defaults, so
 * they never make Init fail here.
 */
#include "plugin/processor/CommonParserOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "logger/Logger.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::Contents;

// The name alone gives this field no special standing: it counts as metadata when the group names
// it as its offset key.
constexpr char kOffsetKey[] = "__file_offset__";

} // namespace

TEST(CommonParserOptionsTest, DecisionsAfterOneParse) {
    struct Row {
        const char* name;
        // The parse result handed to the three decisions. The same options can answer differently
        // for success and failure.
        bool success;
        bool keepFail;
        bool keepSucceed;
        bool copyRaw;
        Contents left; // what the event holds once the parser removed the source field
        bool offsetMetadata; // the group names kOffsetKey as its file-offset key
        bool keep;
        bool copy;
        bool drop;
    };
    // An event is dropped when the parse failed, the source isn't kept on failure and nothing but
    // metadata is left. A lone offset field is dropped when the group names its key and stays when
    // it doesn't. Time and stream together are still dropped, but three fields keep the event even
    // though all are metadata. A raw copy needs a failure, keeping on failure and the copy switch
    // together, so the switch alone changes nothing.
    const std::vector<Row> rows = {
        {"defaults, failed, nothing left", false, false, false, false, {}, true, false, false, true},
        {"defaults, failed, only the offset field", false, false, false, false, {{kOffsetKey, "12"}}, true, false,
         false, true},
        {"defaults, failed, only the offset field but no offset metadata", false, false, false, false,
         {{kOffsetKey, "12"}}, false, false, false, false},
        {"defaults, failed, one other field", false, false, false, false, {{"other", "1"}}, true, false, false, false},
        {"defaults, failed, container time and stream", false, false, false, false,
         {{"_time_", "t"}, {"_source_", "stdout"}}, false, false, false, true},
        {"defaults, failed, container time and another field", false, false, false, false,
         {{"_time_", "t"}, {"x", "1"}}, false, false, false, false},
        {"defaults, failed, three fields", false, false, false, false,
         {{"_time_", "t"}, {"_source_", "s"}, {kOffsetKey, "1"}}, true, false, false, false},
        {"defaults, success, nothing left", true, false, false, false, {}, true, false, false, false},
        {"keep on failure with raw copy", false, true, false, true, {}, true, true, true, false},
        {"raw copy alone has no effect", false, false, false, true, {}, true, false, false, true},
        {"keep on failure, success", true, true, false, true, {}, true, false, false, false},
        {"keep on success, success", true, false, true, true, {}, true, true, false, false},
        {"keep on success, failure", false, false, true, true, {}, true, false, false, true},
    };
    // Spans all rows: neither valid options nor the decisions may log a line.
    test::LogCapture log;
    CollectionPipelineContext context;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value config;
        config["SourceKey"] = "content";
        // The switches are written even when false, so these rows test the decisions and not the
        // default values.
        config["KeepingSourceWhenParseFail"] = row.keepFail;
        config["KeepingSourceWhenParseSucceed"] = row.keepSucceed;
        config["CopingRawLog"] = row.copyRaw;
        CommonParserOptions options;
        ASSERT_TRUE(options.Init(config, context, "processor_test"));
        // A group with one event, holding what the parser would have left.
        PipelineEventGroup group = test::MakeLogGroup({row.left});
        if (row.offsetMetadata) {
            group.SetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, kOffsetKey);
        }
        // Refers into the group, which must outlive the checks below.
        const LogEvent& event = group.GetEvents()[0].Cast<LogEvent>();
        EXPECT_EQ(row.keep, options.ShouldKeepSource(row.success));
        EXPECT_EQ(row.copy, options.ShouldCopyRawLog(row.success));
        EXPECT_EQ(row.drop, options.ShouldDropEvent(row.success, event, group.GetAllMetadata()));
    }
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST(CommonParserOptionsTest, PutBackAppendsAndNeverOverwrites) {
    struct Row {
        const char* name;
        bool success;
        // The event's contents before and after the source is put back. The raw text is "line" in
        // every row, so another value shows an entry that was there before.
        Contents before;
        Contents after;
    };
    // A key already present keeps its value: with raw=parsed the source is not written, yet the
    // raw copy is still added, and with __raw_log__=old it is the other way round. On success no
    // raw copy appears, although the switch is on.
    const std::vector<Row> rows = {
        {"failure: source under the renamed key at the end, then the raw copy", false, {{"a", "1"}},
         {{"a", "1"}, {"raw", "line"}, {"__raw_log__", "line"}}},
        {"a content of the renamed key stays", false, {{"raw", "parsed"}, {"a", "1"}},
         {{"raw", "parsed"}, {"a", "1"}, {"__raw_log__", "line"}}},
        {"an existing raw copy stays", false, {{"__raw_log__", "old"}}, {{"__raw_log__", "old"}, {"raw", "line"}}},
        {"success: only the renamed key", true, {{"a", "1"}}, {{"a", "1"}, {"raw", "line"}}},
    };
    CollectionPipelineContext context;
    CommonParserOptions options;
    // Both keep switches are on so that the source is put back after success and after failure;
    // the rows then differ by result and contents alone.
    ASSERT_TRUE(options.Init(test::ParseConfig(R"({"SourceKey": "content", "RenamedSourceKey": "raw",
        "KeepingSourceWhenParseFail": true, "KeepingSourceWhenParseSucceed": true, "CopingRawLog": true})"),
                             context,
                             "processor_test"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineEventGroup group = test::MakeLogGroup({row.before});
        LogEvent& event = group.MutableEvents()[0].Cast<LogEvent>();
        // The view doesn't own its text. Copying into the group's buffer keeps it valid for as
        // long as the group, where a view of the temporary string would dangle.
        const StringView raw = group.GetSourceBuffer()->CopyString(std::string("line"));
        options.PutBackSource(row.success, event, raw, options.RenamedSourceKeyFor(group));
        EXPECT_EQ(row.after, test::ContentsOf(event));
    }
}

TEST(CommonParserOptionsTest, InitReadsKeysAndReportsBadValues) {
    struct Row {
        const char* name;
        const char* config;
        bool keepFail;
        bool keepSucceed;
        const char* renamed;
        bool copyRaw;
        // CATEGORY_CONFIG_ALARMs of one configuration merge: the first text and the count.
        std::string firstAlarm;
        // How many alarms were merged, not how many entries are raised: three bad booleans give
        // one entry with count 3.
        int alarms;
        // One inner list for each expected log line, in order, holding the parts that line must
        // contain.
        std::vector<std::vector<std::string>> warnings;
    };
    // An absent or unusable renamed key falls back to the source key, "content". Booleans aren't
    // converted: "yes", 1 and "no" are all reported, and the option stays false. An empty renamed
    // key falls back without a warning.
    const std::vector<Row> rows = {
        {"defaults: the source key is the renamed key", R"({"SourceKey": "content"})", false, false, "content", false,
         "", 0, {}},
        {"all four given", R"({"SourceKey": "content", "KeepingSourceWhenParseFail": true,
            "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw", "CopingRawLog": true})",
         true, true, "raw", true, "", 0, {}},
        {"an empty renamed key counts as absent", R"({"SourceKey": "content", "RenamedSourceKey": ""})", false,
         false, "content", false, "", 0, {}},
        {"a number as renamed key is ignored", R"({"SourceKey": "content", "RenamedSourceKey": 3})", false, false,
         "content", false,
         "param RenamedSourceKey is not of type string: ignore param, module: processor_test, config: cfg", 1,
         {{"warning\tplugin/processor/CommonParserOptions.cpp:",
           "\tproblem encountered in config parsing:param RenamedSourceKey is not of type string\taction:ignore "
           "param\tmodule:processor_test\tconfig:cfg"}}},
        {"mistyped booleans keep their defaults", R"({"SourceKey": "content", "KeepingSourceWhenParseFail": "yes",
            "KeepingSourceWhenParseSucceed": 1, "CopingRawLog": "no"})",
         false, false, "content", false,
         "param KeepingSourceWhenParseFail is not of type bool: use default value instead, default value: false, "
         "module: processor_test, config: cfg",
         3,
         {{"warning\t", "\tproblem encountered in config parsing:param KeepingSourceWhenParseFail is not of type "
           "bool\taction:use default value instead\tdefault value:false\tmodule:processor_test\tconfig:cfg"},
          {"warning\t", "param KeepingSourceWhenParseSucceed is not of type bool"},
          {"warning\t", "param CopingRawLog is not of type bool"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the alarms of earlier rows, which would otherwise add to this row's count.
        test::TakeAlarms();
        // Captures from warning level up and is made for each row, so the line count below is the
        // row's own.
        test::LogCapture log(kLogWarning);
        CollectionPipelineContext context;
        // Set before Init, because the expected messages end with this name.
        context.SetConfigName("cfg");
        CommonParserOptions options;
        EXPECT_TRUE(options.Init(test::ParseConfig(row.config), context, "processor_test"));
        EXPECT_EQ(row.keepFail, options.mKeepingSourceWhenParseFail);
        EXPECT_EQ(row.keepSucceed, options.mKeepingSourceWhenParseSucceed);
        EXPECT_EQ(row.renamed, options.mRenamedSourceKey);
        EXPECT_EQ(row.copyRaw, options.mCopingRawLog);
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // However many values are bad, one merged entry is expected. The assertion also guards
        // alarms[0].
        ASSERT_EQ(row.alarms == 0 ? 0u : 1u, alarms.size());
        if (row.alarms != 0) {
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            EXPECT_EQ(row.firstAlarm, alarms[0].message);
            EXPECT_EQ(row.alarms, alarms[0].count);
        }
        const std::vector<std::string> lines = log.Lines();
        // Stops before lines[i] could be read past the end, and rejects unexpected extra warnings.
        ASSERT_EQ(row.warnings.size(), lines.size()) << log.All();
        for (size_t i = 0; i < row.warnings.size(); ++i) {
            for (const std::string& part : row.warnings[i]) {
                // Parts are searched for inside the line, so text between them, such as what
                // follows the source file's name, is free to change.
                EXPECT_NE(std::string::npos, lines[i].find(part)) << lines[i];
            }
        }
    }
}

} // namespace ferrow
