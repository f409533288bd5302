/*
 * Exercises a file input from its JSON config through Init, Start and Stop. Init chooses one inner
 * splitting processor, sets flags on the pipeline context and may add a container-discovery entry
 * to the extended pipeline; Start publishes the input's options in the process-wide FileServer
 * under the config name, and Stop withdraws them. The FileServer and the raised alarms outlive a
 * single test, so the fixture drains the alarms first and each test that starts an input also
 * stops it. The last test calls the static container path functions without building an input.
 */
#include "plugin/input/InputFile.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "file_server/FileServer.h"
#include "monitor/PluginMetricManager.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FileInputHarness.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using Harness = test::FileInputHarness<InputFile>;

// This is one JSON member, not a whole object; Config() supplies the braces.
constexpr char kPaths[] = R"("FilePaths": ["/var/log/app/*.log"])";

std::string Config(const std::string& more = "") {
    return "{" + std::string(kPaths) + (more.empty() ? "" : ", " + more) + "}";
}

// The cast is unchecked, so the caller must already know from the config which processor type Init
// picked. A missing processor ends in an exception from at() rather than a read past the end.
template <typename P>
const P& Inner(const InputFile& input, size_t i = 0) {
    return static_cast<const P&>(*input.mInnerProcessors.at(i)->GetPlugin());
}

// The WARNING line and the alarm text of a parameter taking its default.
std::string DefaultLine(const std::string& text, const std::string& value) {
    // The fields are joined by tabs and compared literally, so a change in their order or wording
    // in the plugin must be repeated here. The config name is the fixed "file-cfg".
    return "problem encountered in config parsing:" + text + "\taction:use default value instead\tdefault value:"
        + value + "\tmodule:input_file\tconfig:file-cfg";
}
// The alarm holds the same facts as the log line, but as a sentence with commas instead of tabbed
// fields.
std::string DefaultAlarm(const std::string& text, const std::string& value) {
    return text + ": use default value instead, default value: " + value + ", module: input_file, config: file-cfg";
}

class InputFileTest : public ::testing::Test {
protected:
    // The result is dropped on purpose: it clears alarms raised by earlier tests, so that a test
    // compares just its own.
    void SetUp() override { test::TakeAlarms(); }
    test::BuiltinPlugins mPlugins;
};

// JSON wins from either source, the context flag or the multiline mode, and gives the plain string
// splitter plus a JSON reader. Without JSON, a start pattern selects the multiline splitter, and
// with neither the plain splitter cuts at newlines.
TEST_F(InputFileTest, InnerProcessorDecisionTable) {
    struct Case {
        const char* name;
        std::string config;
        bool firstProcessorJson;
        const char* processor;
        // Besides the reader flag on the context, this also decides which split character the row
        // expects.
        bool jsonReader;
    };
    const std::vector<Case> cases = {
        {"first processor parses JSON", Config(), true, "processor_split_string_native", true},
        {"multiline mode JSON", Config(R"("Multiline": {"Mode": "JSON"})"), false, "processor_split_string_native",
         true},
        {"a start pattern", Config(R"("Multiline": {"StartPattern": "\\d+ ", "ContinuePattern": "\\s.*",
           "UnmatchedContentTreatment": "discard", "IgnoringUnmatchWarning": true})"),
         false, "processor_split_multiline_log_string_native", false},
        {"JSON first wins over a start pattern", Config(R"("Multiline": {"StartPattern": "\\d+"})"), true,
         "processor_split_string_native", true},
        {"none", Config(), false, "processor_split_string_native", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // The flag has to be set before Init, because Init is where the inner processor is chosen.
        h.Context().SetIsFirstProcessorJsonFlag(c.firstProcessorJson);
        ASSERT_TRUE(h.Init(test::ParseJsonText(c.config)));
        const InputFile& input = h.Input();
        ASSERT_EQ(1U, input.mInnerProcessors.size());
        EXPECT_EQ(c.processor, input.mInnerProcessors[0]->Name());
        EXPECT_EQ(c.jsonReader, h.Context().RequiringJsonReader());
        if (std::string(c.processor) == "processor_split_string_native") {
            const auto& split = Inner<ProcessorSplitLogStringNative>(input);
            // A JSON document may span several lines, so cutting at '\n' would break it apart; the
            // JSON rows therefore expect '\0' as the split character.
            EXPECT_EQ(c.jsonReader ? '\0' : '\n', split.mSplitChar);
            EXPECT_TRUE(split.mEnableRawContent);
            continue;
        }
        // Of the rows above, just "a start pattern" gets here, so the expected values are that
        // row's literals. A second multiline row would need expectations of its own.
        const auto& split = Inner<ProcessorSplitMultilineLogStringNative>(input);
        EXPECT_EQ(MultilineOptions::Mode::CUSTOM, split.mMultiline.mMode);
        // The raw string holds the JSON text "\\d+ ", which the JSON parser reduces to \d+ and a
        // space; the C++ literal here spells that same value.
        EXPECT_EQ("\\d+ ", split.mMultiline.mStartPattern);
        EXPECT_EQ("\\s.*", split.mMultiline.mContinuePattern);
        EXPECT_EQ("", split.mMultiline.mEndPattern);
        EXPECT_EQ(MultilineOptions::UnmatchedContentTreatment::DISCARD, split.mMultiline.mUnmatchedContentTreatment);
        EXPECT_TRUE(split.mMultiline.mIgnoringUnmatchWarning);
        EXPECT_TRUE(split.mEnableRawContent);
    }
}

// Raw content starts out enabled and each of several conditions is enough to turn it off. The rows
// switch on one condition at a time, so a failing row points at the condition that is no longer
// honoured.
TEST_F(InputFileTest, RawContentOnlyWhenNothingLooksAtTheEvents) {
    struct Case {
        const char* name;
        bool nativeProcessors;
        bool extendedFlushing;
        std::string more;
        bool raw;
    };
    // The offset and inode tags turn raw content off, while a path tag leaves it on.
    const std::vector<Case> cases = {
        {"nothing downstream", false, false, "", true},
        {"a configured native processor", true, false, "", false},
        {"exactly-once", false, false, R"("EnableExactlyOnce": 1)", false},
        {"flushing through the extended pipeline", false, true, "", false},
        {"an offset tag", false, false, R"("Tags": {"FileOffsetKey": "__offset__"})", false},
        {"an inode tag", false, false, R"("Tags": {"FileInodeTagKey": "__inode__"})", false},
        {"only a path tag", false, false, R"("Tags": {"FilePathTagKey": "__p__"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Context().SetHasNativeProcessorsFlag(c.nativeProcessors);
        h.Context().SetIsFlushingThroughExtendedPipelineFlag(c.extendedFlushing);
        ASSERT_TRUE(h.Init(test::ParseJsonText(Config(c.more))));
        // No row sets a multiline option or the JSON flag, so Init picks the plain string splitter
        // each time and the cast holds.
        EXPECT_EQ(c.raw, Inner<ProcessorSplitLogStringNative>(h.Input()).mEnableRawContent);
    }
}

// A bad optional parameter does not make Init fail: it is replaced or ignored, and the report goes
// out twice, as one warning line and one alarm.
TEST_F(InputFileTest, ParameterReports) {
    struct Case {
        const char* name;
        std::string more;
        // The warning's text and the default shown; empty when no warning is expected.
        std::string text;
        // The default as text, exactly as it appears in both the log line and the alarm.
        std::string shown;
        bool ignored = false; // an ignored parameter rather than a default
        // The value expected in the input after Init. Rows that leave it out expect 0, which also
        // means exactly-once is off.
        uint32_t concurrency = 0;
        uint32_t depth = 0;
    };
    // Too large a value is treated differently per parameter: EnableExactlyOnce 513 falls back to
    // 0 rather than to the limit of 512, while MaxCheckpointDirSearchDepth 70000 ends up as 65535,
    // the largest 16-bit value.
    const std::vector<Case> cases = {
        {"EnableExactlyOnce at the limit", R"("EnableExactlyOnce": 512)", "", "", false, 512},
        {"EnableExactlyOnce above the limit", R"("EnableExactlyOnce": 513)",
         "uint param EnableExactlyOnce is larger than 512", "0"},
        {"EnableExactlyOnce 0", R"("EnableExactlyOnce": 0)", "", ""},
        {"EnableExactlyOnce mistyped", R"("EnableExactlyOnce": "x")", "param EnableExactlyOnce is not of type uint",
         "0"},
        {"Multiline a string", R"("Multiline": "x")", "param Multiline is not of type object", "", true},
        {"MaxCheckpointDirSearchDepth 3", R"("MaxCheckpointDirSearchDepth": 3)", "", "", false, 0, 3},
        {"MaxCheckpointDirSearchDepth mistyped", R"("MaxCheckpointDirSearchDepth": "x")",
         "param MaxCheckpointDirSearchDepth is not of type uint", "0"},
        {"MaxCheckpointDirSearchDepth beyond 16 bits", R"("MaxCheckpointDirSearchDepth": 70000)",
         "uint param MaxCheckpointDirSearchDepth is larger than 65535", "65535", false, 0, 65535},
        {"EnableContainerDiscovery mistyped", R"("EnableContainerDiscovery": 1)",
         "param EnableContainerDiscovery is not of type bool", "false"},
        {"EnableContainerDiscovery outside container mode", R"("EnableContainerDiscovery": true)",
         "quenlo is not in container, but container discovery is required", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        ASSERT_TRUE(h.Init(test::ParseJsonText(Config(c.more))));
        const InputFile& input = h.Input();
        // Taken right after Init and before the early `continue`, so that no row leaves its alarms
        // to the next one.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(c.concurrency, input.mExactlyOnceConcurrency);
        EXPECT_EQ(c.concurrency > 0, h.Context().IsExactlyOnceEnabled());
        EXPECT_EQ(c.depth, input.mMaxCheckpointDirSearchDepth);
        EXPECT_FALSE(input.mMultiline.mIsMultiline);
        // This holds even for the row that asks for discovery with true, because the process is
        // not in container mode there. With discovery off, the extended pipeline must stay empty
        // as well.
        EXPECT_FALSE(input.mEnableContainerDiscovery);
        EXPECT_FALSE(input.mFileDiscovery.IsContainerDiscoveryEnabled());
        EXPECT_TRUE(h.GoPipeline().isNull()) << h.GoPipeline().toStyledString();
        if (c.text.empty()) {
            // Adding the two counts demands that both be zero, so a valid value may cause neither
            // a warning nor an error.
            EXPECT_EQ(0U, log.Count({"warning\t"}) + log.Count({"error\t"})) << log.All();
            EXPECT_TRUE(alarms.empty());
            continue;
        }
        // An ignored parameter has no default to show, so its line ends without the "default
        // value" field.
        const std::string line = c.ignored ? "problem encountered in config parsing:" + c.text
                + "\taction:ignore param\tmodule:input_file\tconfig:file-cfg"
                                           : DefaultLine(c.text, c.shown);
        EXPECT_EQ(1U, log.Count({"warning\t", "plugin/input/InputFile.cpp", line})) << log.All();
        const std::string text = c.ignored ? c.text + ": ignore param, module: input_file, config: file-cfg"
                                           : DefaultAlarm(c.text, c.shown);
        // Comparing the whole vector checks that there is exactly one alarm and that it carries
        // the region, project, config and logstore of the context.
        EXPECT_EQ((std::vector<test::RaisedAlarm>{
                      {"CATEGORY_CONFIG_ALARM", text, "region-a", "project-a", "file-cfg", "logstore-a"}}),
                  alarms);
    }
}

// Each kind of option is looked up by the config name alone, once after Start and once after Stop.
TEST_F(InputFileTest, StartRegistersEverythingUnderTheNameAndStopTakesItBack) {
    FileServer* server = FileServer::GetInstance();
    Harness h;
    ASSERT_TRUE(h.Init(test::ParseJsonText(Config(R"("EnableExactlyOnce": 8, "Multiline": {"StartPattern": "x"})"))));
    InputFile& input = h.Input();
    EXPECT_EQ(1, input.mFileReader.InputType);
    ASSERT_TRUE(input.Start());
    // The server hands back the addresses of the input's own members, not copies. The input must
    // therefore outlive its registration, which is why Stop has to come before the harness is
    // destroyed.
    EXPECT_EQ(&input.mFileDiscovery, server->GetFileDiscoveryConfig("file-cfg").first);
    EXPECT_EQ(&h.Context(), server->GetFileDiscoveryConfig("file-cfg").second);
    EXPECT_EQ(FileReaderConfig(&input.mFileReader, &h.Context()), server->GetFileReaderConfig("file-cfg"));
    EXPECT_EQ(MultilineConfig(&input.mMultiline, &h.Context()), server->GetMultilineConfig("file-cfg"));
    EXPECT_EQ(FileTagConfig(&input.mFileTag, &h.Context()), server->GetFileTagConfig("file-cfg"));
    EXPECT_EQ(input.mPluginMetricManager, server->GetPluginMetricManager("file-cfg"));
    EXPECT_EQ(8U, server->GetExactlyOnceConcurrency("file-cfg"));

    // The gauge counts the files with a reader: one record per file.
    MetricLabels file = {{"file_name", "/var/log/app/a.log"}, {"file_dev", "1"}, {"file_inode", "2"}};
    ASSERT_NE(nullptr, server->GetOrCreateReentrantMetricsRecordRef("file-cfg", file));
    EXPECT_EQ(1U, input.mMonitorFileTotal->GetValue());
    // The same three labels must be used as on creation. One creation and one release take the
    // gauge from 0 to 1 and back to 0, and this has to happen before Stop removes the metric
    // manager.
    server->ReleaseReentrantMetricsRecordRef("file-cfg", file);
    EXPECT_EQ(0U, input.mMonitorFileTotal->GetValue());

    ASSERT_TRUE(input.Stop(true));
    // A lookup of an unknown name is not an error: it yields null pointers, and 0 for the
    // concurrency.
    EXPECT_EQ(nullptr, server->GetFileDiscoveryConfig("file-cfg").first);
    EXPECT_EQ(nullptr, server->GetFileReaderConfig("file-cfg").first);
    EXPECT_EQ(nullptr, server->GetMultilineConfig("file-cfg").first);
    EXPECT_EQ(nullptr, server->GetFileTagConfig("file-cfg").first);
    EXPECT_EQ(nullptr, server->GetPluginMetricManager("file-cfg"));
    EXPECT_EQ(0U, server->GetExactlyOnceConcurrency("file-cfg"));
}

// Stop(false) announces a replacement and leaves the container list in the FileServer under the
// config name; Stop(true) ends the config and leaves nothing. Three inputs of the same name are
// run in turn to show both, and then the case where nobody collects the list.
TEST_F(InputFileTest, ContainerListPassesToTheReplacingInputOnly) {
    test::TempDir host;
    // Restores the gflags values when the test ends, so it must be constructed before the flag is
    // changed.
    gflags::FlagSaver saver;
    FLAGS_default_container_host_path = host.Path();
    // Container mode has to be on before Init, which otherwise turns EnableContainerDiscovery back
    // to false with a warning.
    test::ContainerMode containerMode(true);
    FileServer* server = FileServer::GetInstance();
    const std::string config = R"({"FilePaths": ["/var/log/*/app/**/*.log"], "MaxDirSearchDepth": 1,
        "EnableContainerDiscovery": true, "ContainerFilters": {"K8sPodRegex": "^web"},
        "TailingAllMatchedFiles": true})";

    Harness old;
    ASSERT_TRUE(old.Init(test::ParseJsonText(config)));
    EXPECT_TRUE(old.Input().mFileDiscovery.IsContainerDiscoveryEnabled());
    EXPECT_TRUE(old.Input().mFileDiscovery.IsTailingAllMatchedFiles());
    // LogPath is the part of the path before the first wildcard. MaxDepth counts from there: two
    // levels for "*" and "app" plus MaxDirSearchDepth 1 makes 3.
    EXPECT_EQ(test::ParseJsonText(R"({"inputs": [{"type": "metric_container_info/1", "detail": {
                  "LogPath": "/var/log", "MaxDepth": 3, "FilePattern": "*.log", "K8sPodRegex": "^web"}}],
                  "global": {"DefaultLogQueueSize": 10}})"),
              old.GoPipeline());
    ASSERT_TRUE(old.Input().Start());
    ContainerInfo web;
    web.mID = "web-1";
    web.mContainerBaseDir = host.Path() + "/web";
    old.Input().mFileDiscovery.GetContainerInfo()->push_back(web);

    // A new build of the configuration: the old input stops first, the new one takes the list.
    Harness replacing;
    // Init alone does not take over the list. The new input is initialized while the old one still
    // runs, and receives the list in Start.
    ASSERT_TRUE(replacing.Init(test::ParseJsonText(config)));
    ASSERT_TRUE(old.Input().Stop(false));
    ASSERT_TRUE(replacing.Input().Start());
    ASSERT_EQ(1U, replacing.Input().mFileDiscovery.GetContainerInfo()->size());
    EXPECT_EQ(web, replacing.Input().mFileDiscovery.GetContainerInfo()->front());

    // Removed for good: nothing is kept for a later input.
    ASSERT_TRUE(replacing.Input().Stop(true));
    // The call hands out the kept list and removes it in one step. With nothing kept it gives an
    // empty list, not null, so it can be dereferenced directly.
    EXPECT_TRUE(server->GetAndRemoveContainerInfo("file-cfg")->empty());

    // Kept, but no input takes it before the file server resumes: gone.
    Harness again;
    ASSERT_TRUE(again.Init(test::ParseJsonText(config)));
    ASSERT_TRUE(again.Input().Start());
    again.Input().mFileDiscovery.GetContainerInfo()->push_back(web);
    ASSERT_TRUE(again.Input().Stop(false));
    server->Pause(true);
    server->Resume(true);
    EXPECT_TRUE(server->GetAndRemoveContainerInfo("file-cfg")->empty());
}

// Both inputs write into one extended config, so the second Init must append its entry and leave
// the first one and the global section as they are.
TEST_F(InputFileTest, TwoInputsOfOnePipelineAddEntriesUnderTheirOwnIds) {
    test::ContainerMode containerMode(true);
    // Declared before the inputs, so that it is destroyed after them; they were initialized with
    // its context.
    CollectionPipeline pipeline;
    CollectionPipelineContext& ctx = pipeline.GetContext();
    ctx.SetConfigName("file-cfg");
    ctx.SetPipeline(&pipeline);
    Json::Value extended;
    // Each input takes one id for its container entry, then one for its inner processor.
    InputInstance first(std::make_unique<InputFile>(), "in-1");
    InputInstance second(std::make_unique<InputFile>(), "in-2");
    ASSERT_TRUE(first.Init(test::ParseJsonText(R"({"FilePaths": ["/var/log/a/*.log"],
        "EnableContainerDiscovery": true})"), ctx, 0, extended));
    ASSERT_TRUE(second.Init(test::ParseJsonText(R"({"FilePaths": ["/var/log/b/*.log"],
        "EnableContainerDiscovery": true, "ContainerFilters": {"K8sPodRegex": "^b"}})"), ctx, 1, extended));
    // Ids come from one counter shared by the pipeline: the first input uses 1 and 2, the second 3
    // and 4, hence the suffixes /1 and /3. MaxDepth is 0 because the paths have no wildcard
    // directory and no search depth is set.
    EXPECT_EQ(test::ParseJsonText(R"({"inputs": [
                  {"type": "metric_container_info/1",
                   "detail": {"LogPath": "/var/log/a", "MaxDepth": 0, "FilePattern": "*.log"}},
                  {"type": "metric_container_info/3",
                   "detail": {"LogPath": "/var/log/b", "MaxDepth": 0, "FilePattern": "*.log", "K8sPodRegex": "^b"}}],
                  "global": {"DefaultLogQueueSize": 10}})"),
              extended);
    ASSERT_EQ(1U, first.GetPlugin()->mInnerProcessors.size());
    ASSERT_EQ(1U, second.GetPlugin()->mInnerProcessors.size());
    EXPECT_EQ("2", first.GetPlugin()->mInnerProcessors[0]->PluginID());
    EXPECT_EQ("4", second.GetPlugin()->mInnerProcessors[0]->PluginID());
}

TEST_F(InputFileTest, StopWithoutContainerDiscoveryKeepsNothing) {
    FileServer* server = FileServer::GetInstance();
    Harness h;
    ASSERT_TRUE(h.Init(test::ParseJsonText(Config())));
    ASSERT_TRUE(h.Input().Start());
    // The list gets one default element, so the empty result below shows that Stop dropped it, not
    // that there was nothing to keep.
    h.Input().mFileDiscovery.SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>(1));
    ASSERT_TRUE(h.Input().Stop(false));
    EXPECT_TRUE(server->GetAndRemoveContainerInfo("file-cfg")->empty());
}

// The base directory is the host root, the source of the matching mount and what remains of the
// log path. "/var/log/app" with "/data/logs" mounted at "/var/log" becomes root + "/data/logs" +
// "/app".
TEST(InputFileContainerPathTest, MountTable) {
    test::TempDir host;
    gflags::FlagSaver saver;
    FLAGS_default_container_host_path = host.Path();
    const std::string& root = host.Path();
    using Mounts = std::vector<ContainerInfo::Mount>;
    struct Case {
        const char* name;
        Mounts mounts;
        std::string logPath;
        // A base directory that is already present before the call; empty means that it has to be
        // worked out.
        std::string presetBase;
        std::string base;
    };
    // A destination matches only if the log path ends there or goes on with a separator, so
    // "/var/log" does not match "/var/logs/app". Among matches the longest wins, and on a tie the
    // earlier one. Without a match the path is appended to the upper directory.
    const std::vector<Case> cases = {
        {"below a mount", {{"/data/logs", "/var/log"}}, "/var/log/app", "", root + "/data/logs/app"},
        {"the mount itself", {{"/data/logs", "/var/log"}}, "/var/log", "", root + "/data/logs"},
        {"a backslash ends the destination too", {{"/data/logs", "/var/log"}}, "/var/log\\app", "",
         root + "/data/logs\\app"},
        {"/var/log does not cover /var/logs", {{"/data/logs", "/var/log"}}, "/var/logs/app", "",
         root + "/upper/var/logs/app"},
        {"the longest destination", {{"/data/var", "/var"}, {"/data/log", "/var/log"}}, "/var/log/app", "",
         root + "/data/log/app"},
        {"the first of equally long ones", {{"/first", "/var/log"}, {"/second", "/var/log"}}, "/var/log/app", "",
         root + "/first/app"},
        {"no mount: the upper directory", {}, "/var/log/app", "", root + "/upper/var/log/app"},
        {"a base already set stays", {{"/data/logs", "/var/log"}}, "/var/log/app", "/kept", "/kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ContainerInfo info;
        info.mID = "c1";
        info.mUpperDir = "/upper";
        info.mMounts = c.mounts;
        info.mContainerBaseDir = c.presetBase;
        EXPECT_TRUE(InputFile::SetContainerBaseDir(info, c.logPath));
        EXPECT_EQ(c.base, info.mContainerBaseDir);
        // The info line is written when a base directory is worked out; a preset one is kept
        // silently, though the call still returns true.
        EXPECT_EQ(c.presetBase.empty() ? 1U : 0U,
                  log.Count({"info\t", "set container base dir:" + c.base + "\tcontainer id:c1"}))
            << log.All();
    }

    // The callback takes the options' log path: the first wildcard prefix, else the base path.
    for (const auto& [paths, base] : std::vector<std::pair<std::string, std::string>>{
             {R"(["/var/log/*/app/*.log"])", root + "/data/logs"}, {R"(["/var/log/app/*.log"])", root + "/data/logs/app"}}) {
        SCOPED_TRACE(paths);
        CollectionPipelineContext ctx;
        FileDiscoveryOptions options;
        ASSERT_TRUE(options.Init(test::ParseJsonText(R"({"FilePaths": )" + paths + "}"), ctx, "input_file"));
        ContainerInfo info;
        info.mMounts = {{"/data/logs", "/var/log"}};
        EXPECT_TRUE(InputFile::DeduceAndSetContainerBaseDir(info, &ctx, &options));
        EXPECT_EQ(base, info.mContainerBaseDir);
    }
}

} // namespace
} // namespace ferrow
