/*
 * Runs the container stdout and stderr input on JSON configurations through a harness, then reads
 * the members that Init filled, and calls its two static path functions directly. Init succeeds
 * here only while a ContainerMode object is alive, so the tests that need a working input create
 * one first. Log lines are captured per scope, while alarms collect in one shared place and have
 * to be drained before a test compares them. The path tests build real symbolic links in a
 * temporary directory that stands in for the host mount, and check where a container's log path
 * ends up.
 */
#include "plugin/input/InputContainerStdio.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/FerrowCommonFlags.h"
#include "file_server/FileServer.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FileInputHarness.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using StdioHarness = test::FileInputHarness<InputContainerStdio>;

// Shared by the log and the alarm check, which put different text in front of it: "warning:" in
// the log, "warning msg: " in the alarm.
constexpr char kMultilineWarning[]
    = "This ferrow config has multiple lines of configuration, and when collecting stdout and stderr logs at the "
      "same time, there may be issues with merging multiple lines";

// The cast is unchecked, so P must be the real type of the processor at position `i`; a changed
// processor order would make the read undefined rather than fail cleanly. An index past the end
// throws from at().
template <typename P>
const P& Inner(const InputContainerStdio& input, size_t i) {
    return static_cast<const P&>(*input.mInnerProcessors.at(i)->GetPlugin());
}

class InputContainerStdioTest : public ::testing::Test {
protected:
    // Drops alarms left by earlier tests in this process; the tests below compare the whole list
    // and would otherwise see foreign entries.
    void SetUp() override { test::TakeAlarms(); }
    test::BuiltinPlugins mPlugins;
};

// No ContainerMode object exists here, unlike in the other tests of this fixture, and that alone
// makes an empty configuration fail.
TEST_F(InputContainerStdioTest, OutsideContainerModeInitFails) {
    test::LogCapture log;
    StdioHarness h("stdio-cfg");
    EXPECT_FALSE(h.Init(test::ParseJsonText("{}")));
    const std::string text = "quenlo is not in container, but container stdout collection is required.";
    EXPECT_EQ(1U,
              log.Count({"error\t", "failed to parse config:" + text + "\tmodule:input_container_stdio\tconfig:stdio-cfg"}))
        << log.All();
    // The alarm carries the same reason as the log line but joins its parts with commas instead of
    // tabs, and adds region, project, configuration and logstore. Comparing the whole list also
    // proves that nothing else was raised.
    EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM",
                                               text + ": abort, module: input_container_stdio, config: stdio-cfg",
                                               "region-a", "project-a", "stdio-cfg", "logstore-a"}}),
              test::TakeAlarms());
    // A refused Init must leave no half-built processor chain behind.
    EXPECT_TRUE(h.Input().mInnerProcessors.empty());
}

// The chain begins with the same three processors in every case: split at line ends, parse the
// container format, join partial pieces. A start pattern or JSON mode adds a fourth. The warning
// depends on both streams being collected as well, so the case that ignores stdout has four
// processors and no warning.
TEST_F(InputContainerStdioTest, InnerProcessorsAndTheMultilineWarning) {
    test::ContainerMode containerMode(true);
    struct Case {
        const char* name;
        // In the raw strings below, "\\d+" is JSON escaping, so the input receives the pattern
        // \d+, which is what the C++ literal in the later check spells too.
        std::string config;
        size_t processors;
        bool warned;
        bool jsonReader;
    };
    const std::vector<Case> cases = {
        {"no Multiline", "{}", 3, false, false},
        {"only a continue pattern is not multiline", R"({"Multiline": {"ContinuePattern": "\\s.*"}})", 3, false,
         false},
        {"a start pattern", R"({"Multiline": {"StartPattern": "\\d+", "UnmatchedContentTreatment": "discard"}})", 4,
         true, false},
        {"a start pattern, stdout ignored", R"({"IgnoringStdout": true, "Multiline": {"StartPattern": "\\d+"}})", 4,
         false, false},
        {"JSON mode", R"({"Multiline": {"Mode": "JSON"}})", 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that the warning count of one case does not include the
        // lines of the one before.
        test::LogCapture log;
        StdioHarness h("stdio-cfg");
        ASSERT_TRUE(h.Init(test::ParseJsonText(c.config)));
        const InputContainerStdio& input = h.Input();
        EXPECT_EQ(2, input.mFileReader.InputType);
        ASSERT_EQ(c.processors, input.mInnerProcessors.size());
        // The order matters: the parser at position 1 works on single container log lines, so the
        // split at '\n' has to come before it.
        EXPECT_EQ('\n', Inner<ProcessorSplitLogStringNative>(input, 0).mSplitChar);
        EXPECT_FALSE(Inner<ProcessorSplitLogStringNative>(input, 0).mEnableRawContent);
        const auto& parse = Inner<ProcessorParseContainerLogNative>(input, 1);
        EXPECT_EQ("processor_parse_container_log_native", parse.Name());
        // Compared with the input's own switches rather than with constants, so the case with
        // IgnoringStdout checks that the value is handed on, and the others that the default is.
        EXPECT_EQ(input.mIgnoringStdout, parse.mIgnoringStdout);
        EXPECT_EQ(input.mIgnoringStderr, parse.mIgnoringStderr);
        EXPECT_TRUE(parse.mKeepingSourceWhenParseFail);
        EXPECT_FALSE(parse.mIgnoreParseWarning);
        // Joining by partial flag is present even without Multiline. It stands before the optional
        // fourth processor, which therefore works on lines already put together again.
        EXPECT_EQ(ProcessorMergeMultilineLogNative::MergeMode::PartialFlag,
                  Inner<ProcessorMergeMultilineLogNative>(input, 2).mMergeType);
        EXPECT_EQ(c.jsonReader, h.Context().RequiringJsonReader());
        // JSON mode puts a second splitter last, cutting at '\0' instead of '\n', so that a JSON
        // document spread over several lines is not cut at its line ends.
        if (c.processors == 4 && c.jsonReader) {
            EXPECT_EQ("processor_split_string_native", input.mInnerProcessors[3]->Name());
            EXPECT_EQ('\0', Inner<ProcessorSplitLogStringNative>(input, 3).mSplitChar);
        } else if (c.processors == 4) {
            const auto& merge = Inner<ProcessorMergeMultilineLogNative>(input, 3);
            EXPECT_EQ(ProcessorMergeMultilineLogNative::MergeMode::Pattern, merge.mMergeType);
            EXPECT_EQ("\\d+", merge.mMultiline.mStartPattern);
            // One case sets "discard" and another leaves the default, so both a given and an unset
            // treatment must reach the merger.
            EXPECT_EQ(input.mMultiline.mUnmatchedContentTreatment, merge.mMultiline.mUnmatchedContentTreatment);
        }
        // Taken in every pass, also where no warning is expected, so that alarms do not leak into
        // the next case.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(c.warned ? 1U : 0U,
                  log.Count({"warning\t", std::string("warning:") + kMultilineWarning + "\tconfig:stdio-cfg"}))
            << log.All();
        if (c.warned) {
            EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM",
                                                       std::string("warning msg: ") + kMultilineWarning
                                                           + "\tconfig: stdio-cfg",
                                                       "region-a", "project-a", "stdio-cfg", "logstore-a"}}),
                      alarms);
        } else {
            // Other alarms are tolerated in the unwarned cases; just the multiline text must be
            // absent.
            for (const test::RaisedAlarm& alarm : alarms) {
                EXPECT_EQ(std::string::npos, alarm.message.find(kMultilineWarning)) << alarm;
            }
        }
    }
}

// Sets the switches away from their defaults and gives one of them a wrong type. The string "no"
// is not read as false: the parameter keeps its default, true, and the mistake is reported once in
// the log and once as an alarm.
TEST_F(InputContainerStdioTest, SwitchesAndTheExtendedPipeline) {
    test::ContainerMode containerMode(true);
    test::LogCapture log;
    StdioHarness h("stdio-cfg");
    ASSERT_TRUE(h.Init(test::ParseJsonText(R"({"IgnoringStderr": true, "IgnoreParseWarning": true,
        "KeepingSourceWhenParseFail": "no", "AllowingIncludedByMultiConfigs": true,
        "FilePaths": ["/elsewhere/*.txt"], "ContainerFilters": {"K8sNamespaceRegex": "^prod$"},
        "CollectingContainersMeta": true})")));
    const InputContainerStdio& input = h.Input();
    EXPECT_TRUE(input.mKeepingSourceWhenParseFail);
    EXPECT_EQ(1U,
              log.Count({"warning\t", "plugin/input/InputContainerStdio.cpp",
                         "problem encountered in config parsing:param KeepingSourceWhenParseFail is not of type bool"
                         "\taction:use default value instead\tdefault value:true\tmodule:input_container_stdio"
                         "\tconfig:stdio-cfg"}))
        << log.All();
    EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM",
                                               "param KeepingSourceWhenParseFail is not of type bool: use default "
                                               "value instead, default value: true, module: input_container_stdio, "
                                               "config: stdio-cfg",
                                               "region-a", "project-a", "stdio-cfg", "logstore-a"}}),
              test::TakeAlarms());
    const auto& parse = Inner<ProcessorParseContainerLogNative>(input, 1);
    EXPECT_TRUE(parse.mIgnoringStderr);
    EXPECT_TRUE(parse.mIgnoreParseWarning);
    // The fallback value, not the rejected string, has to reach the parser.
    EXPECT_TRUE(parse.mKeepingSourceWhenParseFail);
    // The discovery path is fixed; only the multi-configuration switch is taken over.
    EXPECT_EQ("/", input.mFileDiscovery.GetBasePath());
    EXPECT_EQ("*.log", input.mFileDiscovery.GetFilePattern());
    EXPECT_TRUE(input.mFileDiscovery.IsAllowingIncludedByMultiConfigs());
    EXPECT_TRUE(input.mFileDiscovery.IsAllowingCollectingFilesInRootDir());
    EXPECT_TRUE(input.mFileDiscovery.IsContainerDiscoveryEnabled());
    // The container filters and the metadata switch end up side by side in one "detail" object.
    // Since the whole document is compared, a file path or parser switch leaking into it would
    // fail the test.
    EXPECT_EQ(test::ParseJsonText(R"({"inputs": [{"type": "metric_container_info/1",
                  "detail": {"K8sNamespaceRegex": "^prod$", "CollectingContainersMeta": true}}],
                  "global": {"DefaultLogQueueSize": 10}})"),
              h.GoPipeline());
}

// Replays a configuration replacement under one name: the new input is initialised while the old
// one still runs, then the old stops and the new starts. Stop(false) keeps the container list in
// the file server for the successor, whereas Stop(true) ends the configuration for good and drops
// it.
TEST_F(InputContainerStdioTest, ContainerListPassesToTheReplacingInput) {
    test::ContainerMode containerMode(true);
    FileServer* server = FileServer::GetInstance();
    StdioHarness old("stdio-cfg");
    ASSERT_TRUE(old.Init(test::ParseJsonText("{}")));
    ASSERT_TRUE(old.Input().Start());
    // The addresses are compared, so the file server refers to the input's own members and not to
    // copies; the input has to outlive its registration.
    EXPECT_EQ(&old.Input().mFileDiscovery, server->GetFileDiscoveryConfig("stdio-cfg").first);
    EXPECT_EQ(&old.Input().mFileTag, server->GetFileTagConfig("stdio-cfg").first);
    EXPECT_EQ(old.Input().mPluginMetricManager, server->GetPluginMetricManager("stdio-cfg"));
    ContainerInfo info;
    info.mID = "c1";
    // Put in by hand, as a mark to recognise the list by after the handover.
    old.Input().mFileDiscovery.GetContainerInfo()->push_back(info);

    StdioHarness replacing("stdio-cfg");
    ASSERT_TRUE(replacing.Init(test::ParseJsonText("{}")));
    ASSERT_TRUE(old.Input().Stop(false));
    ASSERT_TRUE(replacing.Input().Start());
    // The new input never had a container added, so the one entry can only have come from the old
    // input.
    ASSERT_EQ(1U, replacing.Input().mFileDiscovery.GetContainerInfo()->size());
    ASSERT_TRUE(replacing.Input().Stop(true));
    // With the final stop, nothing may remain for a later input of the same name to inherit:
    // neither containers nor pointers into this input.
    EXPECT_TRUE(server->GetAndRemoveContainerInfo("stdio-cfg")->empty());
    EXPECT_EQ(nullptr, server->GetFileDiscoveryConfig("stdio-cfg").first);
    EXPECT_EQ(nullptr, server->GetFileReaderConfig("stdio-cfg").first);
    EXPECT_EQ(nullptr, server->GetMultilineConfig("stdio-cfg").first);
    EXPECT_EQ(nullptr, server->GetFileTagConfig("stdio-cfg").first);
    EXPECT_EQ(nullptr, server->GetPluginMetricManager("stdio-cfg"));
}

// A host mount in a temporary directory, with links made inside it.
class HostMount {
public:
    // The flag is changed after mSaver has been constructed, so the saver holds the earlier value
    // and puts it back when the object goes. The file written here is the target that the links
    // lead to.
    HostMount() {
        FLAGS_default_container_host_path = mDir.Path();
        mDir.Write("real/app/stdout.log", "x\n");
    }
    const std::string& Root() const { return mDir.Path(); }
    // `at` starts with a slash and is placed below the root, but `target` is stored exactly as
    // given. An absolute target such as /real/app thus names a path as the host sees it, without
    // the mount in front. A failed assertion leaves this function only, not the calling test.
    void Link(const std::string& at, const std::string& target) const {
        std::filesystem::create_directories(std::filesystem::path(Root() + at).parent_path());
        ASSERT_EQ(0, symlink(target.c_str(), (Root() + at).c_str())) << at;
    }

private:
    gflags::FlagSaver mSaver;
    test::TempDir mDir;
};

// Checks that links are followed by hand, with absolute targets taken from the host mount instead
// of from the real root, and that a result outside the mount is refused. Failure of any kind is an
// empty string.
TEST(InputContainerStdioPathTest, ResolveHostPathFollowsLinksInsideTheHostMount) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // at, target
        std::string path;     // below the host mount
        std::string resolved; // below the host mount; empty for no result
    };
    // A chain of `n` absolute links /l0 -> /l1 -> ... -> /real.
    auto chain = [](int n) {
        std::vector<std::pair<std::string, std::string>> links;
        for (int i = 0; i < n; ++i) {
            // For n = 2 this gives /l0 -> /l1 and /l1 -> /real, so `n` is exactly the number of
            // links to follow.
            links.emplace_back("/l" + std::to_string(i), i + 1 == n ? "/real" : "/l" + std::to_string(i + 1));
        }
        return links;
    };
    // The relative case resolves from /var/lib, where the link lies: ../../real/app climbs two
    // levels to the mount and gives /real/app. The chains mark the limit: nine links still
    // resolve, ten give nothing, which also keeps a circle of links from running forever.
    const std::vector<Case> cases = {
        {"no link", {}, "/real/app/stdout.log", "/real/app/stdout.log"},
        {"a missing file", {}, "/real/app/none.log", ""},
        {"a missing directory", {}, "/none/stdout.log", ""},
        {"an absolute link lands under the host mount", {{"/var/lib/c1", "/real/app"}}, "/var/lib/c1/stdout.log",
         "/real/app/stdout.log"},
        {"a relative link from the link's directory", {{"/var/lib/c1", "../../real/app"}}, "/var/lib/c1/stdout.log",
         "/real/app/stdout.log"},
        {"nine links", chain(9), "/l0/app/stdout.log", "/real/app/stdout.log"},
        {"ten links", chain(10), "/l0/app/stdout.log", ""},
        {"a relative target climbing out", {{"/var/c1", "../../../../../../../../tmp"}}, "/var/c1/x.log", ""},
        {"an absolute target climbing out", {{"/var/c1", "/../../../../../../../../tmp"}}, "/var/c1/x.log", ""},
        {"a log path climbing out", {}, "/../../../../../../../../etc/passwd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mount for each case, because several cases create a link at the same place and
        // symlink() fails when the name exists.
        HostMount host;
        for (const auto& [at, target] : c.links) {
            host.Link(at, target);
        }
        // Both the argument and the result include the host mount, while the table leaves it out
        // because the directory differs from run to run.
        const std::string resolved = InputContainerStdio::ResolveHostPath(host.Root() + c.path);
        EXPECT_EQ(c.resolved.empty() ? "" : host.Root() + c.resolved, resolved);
    }
    EXPECT_EQ("", InputContainerStdio::ResolveHostPath(""));
}

// Works without the fixture and the harness, so alarms are drained here and the context gets by
// hand the names that the expected log lines and alarms contain.
TEST(InputContainerStdioPathTest, DeduceSetsTheLogDirectoryOrReportsTheContainer) {
    test::TakeAlarms();
    CollectionPipelineContext ctx;
    ctx.SetConfigName("stdio-cfg");
    ctx.SetProjectName("project-a");
    ctx.SetLogstoreName("logstore-a");
    ctx.SetRegion("region-a");
    {
        SCOPED_TRACE("resolved");
        HostMount host;
        host.Link("/var/lib/docker/c1", "/real/app");
        test::LogCapture log;
        ContainerInfo info;
        info.mID = "c1";
        info.mLogPath = "/var/lib/docker/c1/stdout.log";
        EXPECT_TRUE(InputContainerStdio::DeduceAndSetContainerBaseDir(info, &ctx, nullptr));
        // /var/lib/docker/c1 links to /real/app, so the log file resolves to /real/app/stdout.log
        // below the mount, and its directory becomes the base. The log path itself is given
        // without the mount.
        EXPECT_EQ(host.Root() + "/real/app", info.mContainerBaseDir);
        EXPECT_EQ(1U,
                  log.Count({"info\t", "set container base dir:" + host.Root() + "/real/app\tcontainer id:c1"
                                       "\tconfig:stdio-cfg"}))
            << log.All();
        // This path does not exist below the mount, so success shows that a base already set is
        // kept without resolving again.
        info.mLogPath = "/elsewhere.log";
        EXPECT_TRUE(InputContainerStdio::DeduceAndSetContainerBaseDir(info, &ctx, nullptr)) << "a set base stays";
        EXPECT_EQ(host.Root() + "/real/app", info.mContainerBaseDir);
    }
    {
        SCOPED_TRACE("ten links");
        HostMount host;
        // The same chain of ten links as in the resolver's table, one more than it follows,
        // although the file at its end exists.
        for (int i = 0; i < 10; ++i) {
            host.Link("/l" + std::to_string(i), i == 9 ? "/real" : "/l" + std::to_string(i + 1));
        }
        test::LogCapture log;
        ContainerInfo info;
        info.mID = "c2";
        info.mLogPath = "/l0/app/stdout.log";
        // On failure the base stays empty, and the container is reported with the log path as it
        // was given, not with the mount in front.
        EXPECT_FALSE(InputContainerStdio::DeduceAndSetContainerBaseDir(info, &ctx, nullptr));
        EXPECT_EQ("", info.mContainerBaseDir);
        EXPECT_EQ(1U,
                  log.Count({"error\t", "failed to set container base dir:container log path not existed"
                                        "\tcontainer id:c2\tcontainer log path:/l0/app/stdout.log"
                                        "\tinput:input_container_stdio\tconfig:stdio-cfg"}))
            << log.All();
        EXPECT_EQ((std::vector<test::RaisedAlarm>{{"INVALID_CONTAINER_PATH_ALARM",
                                                   "failed to set container base dir: container log path not existed"
                                                   "\tcontainer id: c2\tcontainer log path: /l0/app/stdout.log"
                                                   "\tconfig: stdio-cfg",
                                                   "region-a", "project-a", "stdio-cfg", "logstore-a"}}),
                  test::TakeAlarms());
    }
}

} // namespace
} // namespace ferrow
