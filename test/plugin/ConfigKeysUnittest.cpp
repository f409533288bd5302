// The built-in plug-ins' key tables: what a pipeline build makes of keys they do not
// hold, that they hold every key the plug-ins look up, and that the configuration
// reference printed from them is the one in docs/.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/ParamExtractor.h"
#include "common/ParamTable.h"
#include "config/CollectionConfig.h"
#include "plugin/ConfigReference.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FileInputHarness.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

// Whether the dotted name a getter was asked for ("Multiline.StartPattern") is a key of
// `table`: by its path from the top, or else (a record reading inside an object it was
// handed) by its last part anywhere in the table.
bool HasPath(const ParamTable& table, std::string_view name) {
    // For "Multiline.StartPattern" the first round looks up "Multiline" in this table and the next
    // one "StartPattern" among its members. A name without a dot gives npos, and substr(0, npos)
    // is the whole name.
    const size_t dot = name.find('.');
    const ParamSpec* spec = FindParam(table, name.substr(0, dot));
    if (spec == nullptr) {
        return false;
    }
    // The npos test has to come first: npos + 1 wraps to 0, so without it the same whole name
    // would be searched for again among the members. A dotted name whose first part has no members
    // is not a path.
    return dot == std::string_view::npos || (spec->members != nullptr && HasPath(*spec->members, name.substr(dot + 1)));
}

// Searches depth first: the table itself, then the objects nested in its keys, then the tables it
// is put together from. It does not remember tables already visited, so the tables must not refer
// to each other in a circle.
bool HasKeyAnywhere(const ParamTable& table, std::string_view key) {
    if (FindParam(table, key) != nullptr) {
        return true;
    }
    for (const ParamSpec& spec : table.keys) {
        if (spec.members != nullptr && HasKeyAnywhere(*spec.members, key)) {
            return true;
        }
    }
    for (const ParamTable* part : table.parts) {
        if (HasKeyAnywhere(*part, key)) {
            return true;
        }
    }
    return false;
}

// The second test is looser than the first: a bare "StartPattern" passes when the table holds it
// only inside Multiline. A true result therefore says that the key is held somewhere in the table,
// not that it stands where it was asked for.
bool Knows(const ParamTable& table, const std::string& name) {
    return HasPath(table, name) || HasKeyAnywhere(table, ExtractCurrentKey(name));
}

// `value` and every value inside it.
void CollectValues(const Json::Value& value, std::vector<const Json::Value*>& values) {
    // These are pointers into the caller's tree, not copies, so they hold only while that tree
    // lives unchanged. Parents come before children: {"Include": {"level": "ERROR"}} gives three
    // entries, the root, the inner object and the string.
    values.push_back(&value);
    if (value.isObject() || value.isArray()) {
        for (const Json::Value& member : value) {
            CollectValues(member, values);
        }
    }
}

} // namespace

// Each row takes a configuration through Parse and Init, then compares two reports of the same
// finding: the warnings in the log, one for each unknown key, and the alarm, where several unknown
// keys end up in one item.
TEST(ConfigKeysTest, UnknownKeysAreWarnedAndAlarmedAndThePipelineStillStarts) {
    struct Case {
        const char* title;
        const char* config;
        // The texts of the warnings, in order; each also an alarm's start.
        std::vector<std::string> warnings;
        // What both the log line and the alarm must name as the module: a plug-in type, or
        // "global" for keys of the global object. An empty string turns the module checks off.
        const char* module;
    };
    // Warnings are expected in the order of the key names, not as the row writes them:
    // KeepingSourceWhenParseFial stands before Colour in the JSON, yet Colour is warned first.
    // That order also decides which message the merged alarm keeps.
    const Case cases[] = {
        {"a misspelt optional key of the file input",
         R"j({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"],
                         "Multilne": {"StartPattern": "^\\d"}}],
             "flushers": [{"Type": "flusher_blackhole"}]})j",
         {"unknown param inputs[0].Multilne (nearest known param: Multiline)"},
         "input_file"},
        {"a misspelt key inside the multiline object",
         R"j({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"],
                         "Multiline": {"StartPatern": "^\\d"}}],
             "flushers": [{"Type": "flusher_blackhole"}]})j",
         {"unknown param inputs[0].Multiline.StartPatern (nearest known param: StartPattern)"},
         "input_file"},
        {"a misspelt key of the log-service flusher",
         R"j({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"]}],
             "flushers": [{"Type": "flusher_zaq", "Project": "p", "Logstore": "l", "Endpoint": "zaq.example",
                           "CompresType": "zstd"}]})j",
         {"unknown param flushers[0].CompresType (nearest known param: CompressType)"},
         "flusher_zaq"},
        {"a misspelt key of a parser and one nothing is close to",
         R"j({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"]}],
             "processors": [{"Type": "processor_parse_regex_native", "SourceKey": "content", "Regex": "(.*)",
                             "Keys": ["msg"], "KeepingSourceWhenParseFial": true, "Colour": "red"}],
             "flushers": [{"Type": "flusher_blackhole"}]})j",
         {"unknown param processors[0].Colour",
          "unknown param processors[0].KeepingSourceWhenParseFial (nearest known param: KeepingSourceWhenParseFail)"},
         "processor_parse_regex_native"},
        {"a misspelt route of a flusher",
         R"j({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"]}],
             "flushers": [{"Type": "flusher_blackhole", "Mach": {"Type": "event_type", "Value": "log"}}]})j",
         {"unknown param flushers[0].Mach (nearest known param: Match)"},
         "flusher_blackhole"},
        {"a misspelt key of the global object and of its tag keys",
         R"j({"global": {"Priorty": 1, "PipelineMetaTagKey": {"HOST_NAM": "host"}},
             "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"]}],
             "flushers": [{"Type": "flusher_blackhole"}]})j",
         {"unknown param global.PipelineMetaTagKey.HOST_NAM (nearest known param: HOST_NAME)",
          "unknown param global.Priorty (nearest known param: Priority)"},
         "global"},
        {"every key known",
         R"j({"global": {"Priority": 2, "TopicType": "custom", "TopicFormat": "t"},
             "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"], "TailSizeKB": 0,
                         "Multiline": {"Mode": "custom", "StartPattern": "^\\d"}, "Tags": {"FilePathTagKey": ""}}],
             "processors": [{"Type": "processor_parse_json_native", "SourceKey": "content",
                             "KeepingSourceWhenParseFail": true}],
             "flushers": [{"Type": "flusher_blackhole", "Match": {"Type": "event_type", "Value": "log"}}]})j",
         {},
         ""},
    };
    // Declared outside the loop, so it outlives the pipeline that each row makes and destroys.
    test::BuiltinPlugins plugins;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The result is dropped on purpose: alarms left by an earlier row or test would otherwise
        // be counted as this row's when they are taken below.
        test::TakeAlarms();
        test::LogCapture log;
        CollectionConfig config("keys", std::make_unique<Json::Value>(test::ParseJsonText(c.config)));
        // A failure here ends the whole test, not just the row, since Init below needs a parsed
        // configuration.
        ASSERT_TRUE(config.Parse());
        CollectionPipeline pipeline;
        EXPECT_TRUE(pipeline.Init(std::move(config))) << "unknown keys do not stop the pipeline";
        // The queue manager is a process-wide instance, so a queue made during Init would outlast
        // the local pipeline, and the next row builds another pipeline under the same name,
        // "keys".
        ProcessQueueManager::GetInstance()->DeleteQueue(pipeline.GetContext().GetProcessQueueKey());

        std::vector<std::string> warned;
        for (const std::string& line : log.LinesWithoutLocation()) {
            // The search text reaches past the 38 characters of "problem encountered in config
            // parsing:" into "unknown param ", so other parsing problems are passed over.
            const size_t at = line.find("problem encountered in config parsing:unknown param ");
            if (at != std::string::npos) {
                // Cuts from "unknown param" up to the tab that starts the next field. The 38 is
                // the length of the prefix up to and including its colon and must change with it.
                // Without a closing tab the count becomes huge and substr stops at the line's end.
                warned.push_back(line.substr(at + 38, line.find('\t', at) - at - 38));
                EXPECT_EQ(0U, line.find("warning\t")) << line;
                EXPECT_NE(std::string::npos, line.find("\taction:ignore param")) << line;
                if (*c.module != '\0') {
                    EXPECT_NE(std::string::npos, line.find(std::string("\tmodule:") + c.module)) << line;
                }
            }
        }
        // Comparing whole vectors checks text, order and number at once, so a surplus warning
        // fails as well, and the row with an empty list proves that known keys cause none.
        EXPECT_EQ(c.warnings, warned) << log.All();

        std::vector<std::string> alarmed;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            // Other alarms raised while the pipeline is built are not this test's concern; rfind
            // with position 0 asks only whether the message starts with the text.
            if (alarm.type == "CATEGORY_CONFIG_ALARM" && alarm.message.rfind("unknown param ", 0) == 0) {
                alarmed.push_back(alarm.message);
                EXPECT_EQ("keys", alarm.config);
            }
        }
        // Alarms of one target merge into one item that keeps the first message.
        if (c.warnings.empty()) {
            EXPECT_TRUE(alarmed.empty());
        } else {
            // One alarm is expected even for the rows with two warnings. It is an ASSERT because
            // front() below needs an element.
            ASSERT_EQ(1U, alarmed.size());
            // For the parser row this builds "unknown param processors[0].Colour: ignore param,
            // module: processor_parse_regex_native, config: keys"; the second key,
            // KeepingSourceWhenParseFial, is found only in the log.
            std::string first = c.warnings.front() + ": ignore param";
            if (*c.module != '\0') {
                first += std::string(", module: ") + c.module;
            }
            EXPECT_EQ(first + ", config: keys", alarmed.front());
        }
    }
}

// The key sits beside "inputs" and "flushers" and belongs to no plug-in, so its path has no prefix
// such as inputs[0]. Both Parse and Init must still succeed.
TEST(ConfigKeysTest, AMisspeltTopLevelKeyIsWarned) {
    test::BuiltinPlugins plugins;
    test::LogCapture log;
    CollectionConfig config("top", std::make_unique<Json::Value>(test::ParseJsonText(R"j({
        "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/app/*.log"]}],
        "processor": [{"Type": "processor_parse_json_native", "SourceKey": "content"}],
        "flushers": [{"Type": "flusher_blackhole"}]})j")));
    ASSERT_TRUE(config.Parse());
    CollectionPipeline pipeline;
    EXPECT_TRUE(pipeline.Init(std::move(config)));
    ProcessQueueManager::GetInstance()->DeleteQueue(pipeline.GetContext().GetProcessQueueKey());
    EXPECT_TRUE(log.Contains({"warning",
                              "problem encountered in config parsing:unknown param processor (nearest known param: "
                              "processors)",
                              "action:ignore param",
                              "config:top"}))
        << log.All();
}

// The other direction: a key that a plug-in's Init looks up and its table lacks would be
// called unknown when an operator sets it. Each row is a configuration that takes the
// plug-in's Init through its reads.
TEST(ConfigKeysTest, EveryKeyABuiltinPluginLooksUpIsInItsTable) {
    // Declared first and so destroyed last: the paths in the rows below lie in this directory, and
    // the plug-ins are gone before it is.
    test::TempDir dir;
    struct Case {
        PluginCategory category;
        const char* type;
        // A string rather than a char pointer, because some rows splice in a path known only at
        // run time and the row must own the result.
        std::string config;
    };
    // input_file has two rows, one with a ** path, Multiline and Tags and one with a bare
    // FilePaths, so that lookups which depend on these settings are met both ways. A key looked up
    // only under a setting that no row has goes unchecked.
    const Case cases[] = {
        {PLUGIN_INPUT,
         "input_file",
         R"j({"FilePaths": ["/var/log/**/*.log"], "Multiline": {"StartPattern": "^\\d"},
             "Tags": {"FileOffsetKey": "off"}})j"},
        {PLUGIN_INPUT, "input_file", R"j({"FilePaths": ["/var/log/*.log"]})j"},
        {PLUGIN_INPUT, "input_host_meta", "{}"},
        {PLUGIN_INPUT, "input_host_monitor", "{}"},
        {PLUGIN_INPUT, "input_device", R"j({"FilePaths": ")j" + dir.File("no-device") + R"j("})j"},
        {PLUGIN_PROCESSOR,
         "processor_parse_regex_native",
         R"j({"SourceKey": "content", "Regex": "(.*)", "Keys": ["a"]})j"},
        {PLUGIN_PROCESSOR, "processor_parse_json_native", R"j({"SourceKey": "content"})j"},
        {PLUGIN_PROCESSOR,
         "processor_parse_delimiter_native",
         R"j({"SourceKey": "content", "Separator": ",", "Keys": ["a"]})j"},
        {PLUGIN_PROCESSOR, "processor_parse_ondral_native", R"j({"SourceKey": "content"})j"},
        {PLUGIN_PROCESSOR,
         "processor_parse_timestamp_native",
         R"j({"SourceKey": "time", "SourceFormat": "%Y-%m-%d %H:%M:%S"})j"},
        {PLUGIN_PROCESSOR,
         "processor_desensitize_native",
         R"j({"SourceKey": "content", "Method": "const", "ReplacingString": "***",
             "ContentPatternBeforeReplacedString": "pwd=", "ReplacedContentPattern": "[^,]+"})j"},
        {PLUGIN_PROCESSOR, "processor_filter_regex_native", R"j({"Include": {"level": "ERROR"}})j"},
        {PLUGIN_PROCESSOR, "processor_split_string_native", "{}"},
        {PLUGIN_PROCESSOR, "processor_split_multiline_log_string_native", R"j({"StartPattern": "^\\d"})j"},
        {PLUGIN_PROCESSOR,
         "processor_merge_multiline_log_native",
         R"j({"MergeType": "regex", "StartPattern": "^\\d"})j"},
        {PLUGIN_PROCESSOR, "processor_parse_container_log_native", "{}"},
        {PLUGIN_PROCESSOR, "processor_tag_native", R"j({"PipelineMetaTagKey": {"HOST_NAME": "h"}})j"},
        {PLUGIN_FLUSHER, "flusher_file", R"j({"FilePath": ")j" + dir.File("out.log") + R"j("})j"},
        {PLUGIN_FLUSHER,
         "flusher_zaq",
         R"j({"Project": "p", "Logstore": "l", "Endpoint": "zaq.example", "Batch": {"MinCnt": 1}})j"},
        {PLUGIN_FLUSHER,
         "flusher_jex_http",
         R"j({"RemoteIP": "127.0.0.1", "Port": 8080, "RemoteURL": "/upload"})j"},
        {PLUGIN_FLUSHER, "flusher_jex_file", R"j({"FilePath": ")j" + dir.File("jex.log") + R"j("})j"},
    };
    test::BuiltinPlugins plugins;
    PluginRegistry* registry = PluginRegistry::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.config);
        const ParamTable* table = registry->GetParamTable(c.category, c.type);
        // The table is dereferenced below, so a plug-in without one ends the test here.
        ASSERT_NE(nullptr, table);

        CollectionPipeline pipeline;
        // Only the plug-in's own Init is run, not the pipeline's, so the context gets its name and
        // pipeline by hand.
        CollectionPipelineContext& context = pipeline.GetContext();
        context.SetConfigName("reads");
        context.SetPipeline(&pipeline);
        // Must stay in place until the checks are done: lookups are matched by the address of the
        // JSON value they were made in, and a copy would have other addresses.
        const Json::Value config = test::ParseJsonText(c.config);
        Json::Value goPipeline;
        // Created after the parse and directly before Init, to keep the row's own preparation out
        // of the record.
        ParamLookupRecorder recorder;
        // What Init returns is ignored in all three branches: a plug-in that turns the
        // configuration down has still shown which keys it asks for.
        if (c.category == PLUGIN_INPUT) {
            registry->CreateInput(c.type, "1")->Init(config, context, 0, goPipeline);
        } else if (c.category == PLUGIN_PROCESSOR) {
            registry->CreateProcessor(c.type, "1")->Init(config, context);
        } else {
            registry->CreateFlusher(c.type, "1")->Init(config, context, 0, goPipeline);
        }
        // Lookups in objects of the plug-in's own making (its inner processors' options,
        // a batcher's empty settings) are not the operator's keys.
        std::vector<const Json::Value*> operatorValues;
        CollectValues(config, operatorValues);
        size_t checked = 0;
        for (const ParamLookupRecorder::Lookup& lookup : recorder.Lookups()) {
            // The holder is only compared, not dereferenced. The plug-in was a temporary and is
            // destroyed by now, and objects it made for itself may have gone with it, while the
            // operator's values still live in config.
            if (std::find(operatorValues.begin(), operatorValues.end(), lookup.holder) != operatorValues.end()) {
                ++checked;
                EXPECT_TRUE(Knows(*table, lookup.name)) << lookup.name << " is read but not in the table";
            }
        }
        // Without this a row whose Init looked up nothing in the operator's values would pass
        // having checked nothing. It holds for the "{}" rows too, where the lookups are made in
        // the empty root object.
        EXPECT_NE(0U, checked) << "the row takes Init through its reads";
    }
}

TEST(ConfigKeysTest, TheReferenceInDocsIsTheOneTheTablesPrint) {
    test::BuiltinPlugins plugins;
    const std::string path = std::string(QUENLO_SOURCE_DIR) + "/docs/configuration.md";
    // The texts are compared whole, so a change to a key table and a hand edit of the document
    // both fail here until the document is printed again.
    EXPECT_EQ(RenderConfigReference(*PluginRegistry::GetInstance()), test::ReadAll(path))
        << path << " is not what the key tables print. Regenerate it:\n"
        << "  ninja -C build quenlo_config_reference && build/src/plugin/quenlo_config_reference > "
           "docs/configuration.md";
}

} // namespace ferrow
