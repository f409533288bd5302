/*
 * Checks how the container options of a file input become an entry of the extended pipeline, a
 * JSON document with a list of inputs and a global section. Parameters go as JSON text through
 * Init and then BuildContainerInfoGoPipeline, and the result is compared with the expected JSON.
 * Well-formed parameters must pass without a warning or an alarm, while mistyped ones must leave
 * exactly one of each and still give a pipeline. Log lines and alarms are collected outside the
 * options, so a test sets up its log capture before the context is made and takes the alarms after
 * the build.
 */
#include "container_manager/ContainerDiscoveryOptions.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileDiscoveryOptions.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

// The context logs through the logger in place when it is made: after a LogCapture.
class LabelledContext : public CollectionPipelineContext {
public:
    // The four labels differ from one another, so an alarm that mixes up two of its fields does
    // not compare equal.
    LabelledContext() {
        SetConfigName("c");
        SetProjectName("p");
        SetLogstoreName("l");
        SetRegion("r");
    }
};

class ContainerDiscoveryOptionsTest : public ::testing::Test {
protected:
    // Alarms outlive a test, so what an earlier one left is dropped before the first comparison.
    void SetUp() override { test::TakeAlarms(); }

    // The extended pipeline one input's options build from `params`, with `files` as
    // the input's discovery parameters (none when empty).
    static Json::Value Build(const std::string& params, const std::string& files, const std::string& id = "1") {
        // Made inside the call, so it comes after the LogCapture the calling test already holds.
        LabelledContext context;
        ContainerDiscoveryOptions options;
        // Init succeeds for mistyped parameters too: they cost the parameter, not the input.
        EXPECT_TRUE(options.Init(test::ParseJsonText(params), context, "input_file"));
        Json::Value pipeline;
        if (files.empty()) {
            // Without discovery parameters a null pointer is passed, and the detail then has no
            // LogPath, MaxDepth or FilePattern.
            options.BuildContainerInfoGoPipeline(pipeline, nullptr, id);
            return pipeline;
        }
        FileDiscoveryOptions discovery;
        EXPECT_TRUE(discovery.Init(test::ParseJsonText(files), context, "input_file"));
        options.BuildContainerInfoGoPipeline(pipeline, &discovery, id);
        return pipeline;
    }
};

TEST_F(ContainerDiscoveryOptionsTest, GoldenEntries) {
    struct Case {
        const char* name;
        std::string params;
        std::string files;
        std::string detail; // the one entry's "detail"
    };
    // In the first case LogPath stops before the first wildcard, at /var/log, and the depth 2
    // matches the two levels, * and app, that lie between it and the file name. In the second the
    // base path has no wildcard and the depth is the MaxDirSearchDepth of 3. Empty texts, empty
    // maps and a false CollectingContainersMeta write no key at all, so their detail equals that
    // of no options.
    const std::vector<Case> cases = {
        {"a wildcard base path", "{}", R"({"FilePaths": ["/var/log/*/app/*.log"]})",
         R"({"LogPath": "/var/log", "MaxDepth": 2, "FilePattern": "*.log"})"},
        {"a plain base path", "{}", R"({"FilePaths": ["/var/log/app/**/*.log"], "MaxDirSearchDepth": 3})",
         R"({"LogPath": "/var/log/app", "MaxDepth": 3, "FilePattern": "*.log"})"},
        {"no options, no files", "{}", "", "{}"},
        {"empty texts and maps, meta off", R"({"ContainerFilters": {"K8sPodRegex": "", "IncludeEnv": {}},
           "CollectingContainersMeta": false})", "", "{}"},
        {"every filter and tag", R"({"ContainerFilters": {"K8sNamespaceRegex": "ns", "K8sPodRegex": "pod",
           "K8sContainerRegex": "ctr", "IncludeK8sLabel": {"a": "1"}, "ExcludeK8sLabel": {"b": "2"},
           "IncludeEnv": {"E": "v"}, "ExcludeEnv": {"F": "w"}, "IncludeContainerLabel": {"x": "y"},
           "ExcludeContainerLabel": {"u": "v"}}, "ExternalK8sLabelTag": {"app": "__app__"},
           "ExternalEnvTag": {"ENV": "__env__"}, "CollectingContainersMeta": true})", "",
         R"({"K8sNamespaceRegex": "ns", "K8sPodRegex": "pod", "K8sContainerRegex": "ctr",
           "IncludeK8sLabel": {"a": "1"}, "ExcludeK8sLabel": {"b": "2"}, "IncludeEnv": {"E": "v"},
           "ExcludeEnv": {"F": "w"}, "IncludeContainerLabel": {"x": "y"}, "ExcludeContainerLabel": {"u": "v"},
           "ExternalK8sLabelTag": {"app": "__app__"}, "ExternalEnvTag": {"ENV": "__env__"},
           "CollectingContainersMeta": true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        const Json::Value pipeline = Build(c.params, c.files);
        Json::Value expected;
        expected["inputs"].append(test::ParseJsonText(R"({"type": "metric_container_info/1"})"));
        // Set even when it is {}: the entry must carry an empty detail object rather than lack the
        // key.
        expected["inputs"][0]["detail"] = test::ParseJsonText(c.detail);
        // The value of the flag default_plugin_log_queue_size while no test has changed it.
        expected["global"]["DefaultLogQueueSize"] = 10;
        EXPECT_EQ(expected, pipeline) << pipeline.toStyledString();
        EXPECT_EQ(0U, log.Count({"warning\t"})) << log.All();
        EXPECT_TRUE(test::TakeAlarms().empty());
    }
}

// Several inputs may build into one document: each call appends an entry with its own id, and the
// global section is updated rather than replaced.
TEST_F(ContainerDiscoveryOptionsTest, TwoInputsAndAnEarlierGlobal) {
    // Puts the flag back at the end of the test; GoldenEntries expects 10 and would otherwise
    // depend on the order of the tests.
    gflags::FlagSaver saver;
    FLAGS_default_plugin_log_queue_size = 25;
    // The queue size of 3 must give way to the flag's 25, while StructureType, which the build
    // does not set, must survive.
    Json::Value pipeline = test::ParseJsonText(R"({"global": {"DefaultLogQueueSize": 3, "StructureType": "v2"}})");
    LabelledContext context;
    for (const char* id : {"4", "7"}) {
        ContainerDiscoveryOptions options;
        ASSERT_TRUE(options.Init(test::ParseJsonText("{}"), context, "input_file"));
        options.BuildContainerInfoGoPipeline(pipeline, nullptr, id);
    }
    EXPECT_EQ(test::ParseJsonText(R"({"inputs": [{"type": "metric_container_info/4", "detail": {}},
                                                 {"type": "metric_container_info/7", "detail": {}}],
                                      "global": {"DefaultLogQueueSize": 25, "StructureType": "v2"}})"),
              pipeline);
}

TEST_F(ContainerDiscoveryOptionsTest, MistypedParametersAreReportedAndIgnored) {
    struct Case {
        const char* name;
        std::string params;
        std::string detail;
        std::string alarm; // the one alarm's text
    };
    const std::string tail = ": ignore param, module: input_file, config: c";
    // In the first case the members are read in key order, as jsoncpp keeps them: a is taken, b is
    // a number and ends the reading, and c is lost although it is a string. The filter text beside
    // the map is still read. The last case has an alarm text of its own, since a mistyped bool
    // falls back to false instead of being ignored; false writes no key, hence the empty detail.
    const std::vector<Case> cases = {
        {"a map member not a string keeps the members before it",
         R"({"ContainerFilters": {"IncludeK8sLabel": {"a": "1", "b": 2, "c": "3"}, "K8sPodRegex": "p"}})",
         R"({"K8sPodRegex": "p", "IncludeK8sLabel": {"a": "1"}})",
         "value in map param ContainerFilters.IncludeK8sLabel is not of type string" + tail},
        {"ContainerFilters an array", R"({"ContainerFilters": ["x"], "ExternalEnvTag": {"E": "e"}})",
         R"({"ExternalEnvTag": {"E": "e"}})", "param ContainerFilters is not of type object" + tail},
        {"a filter text mistyped", R"({"ContainerFilters": {"K8sContainerRegex": 5}})", "{}",
         "param ContainerFilters.K8sContainerRegex is not of type string" + tail},
        {"a tag map mistyped", R"({"ExternalK8sLabelTag": "x"})", "{}",
         "param ExternalK8sLabelTag is not of type map" + tail},
        {"CollectingContainersMeta mistyped", R"({"CollectingContainersMeta": "yes"})", "{}",
         "param CollectingContainersMeta is not of type bool: use default value instead, default value: false, "
         "module: input_file, config: c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        const Json::Value pipeline = Build(c.params, "");
        // Only the detail is compared, as the rest of the document does not depend on these
        // parameters.
        EXPECT_EQ(test::ParseJsonText(c.detail), pipeline["inputs"][0]["detail"]) << pipeline.toStyledString();
        EXPECT_EQ(1U, log.Count({"warning\t", "problem encountered in config parsing:", "module:input_file\tconfig:c"}))
            << log.All();
        // After the category and the text come region, project, configuration and logstore, the
        // labels of LabelledContext.
        EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM", c.alarm, "r", "p", "c", "l"}}),
                  test::TakeAlarms());
    }
}

} // namespace
} // namespace ferrow
