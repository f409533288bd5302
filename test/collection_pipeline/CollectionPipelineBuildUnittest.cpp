#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/collection_pipeline/PipelineBuildSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/QueueProbe.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

using test::QueueProbe;
namespace standin = test::standin;

// Spliced as one element into the "flushers" array of many configurations. Its values come back in
// later expectations: "p", "l" and "r" are the project, logstore and region labels of alarms, and
// "p" and "l" are also labels of the pipeline's metric record. In the documents for the host it
// shows up as flusher_zaq_native with an empty detail.
constexpr char kZaq[] = R"({"Type": "flusher_zaq", "Project": "p", "Logstore": "l", "Region": "r", "Contribute": true})";

class CollectionPipelineBuildTest : public test::PipelineBuildTest {};

// Compares the exact documents a configuration is split into. A half that carries the extended
// inputs is named with the suffix /1, one that starts after the native part with /2. The numbers
// behind the plug-in types come from one sequence over native and extended plug-ins, so a /2
// document does not start at 1: with input_file as 1 and processor_native as 2, processor_ext
// becomes 3, the default aggregator 4, the flusher 5 and ext_y 6.
TEST_F(CollectionPipelineBuildTest, ExtendedDocumentsOfEachTopology) {
    struct Case {
        const char* name;
        std::string config;
        // (pipeline name, document) in load order; none: the host is never called.
        std::vector<std::pair<std::string, std::string>> halves;
        bool boundedQueue = true;
    };
    // A std::string is needed because the configurations are joined with +, which does not work
    // between two string literals.
    const std::string zaq = kZaq;
    // The "global" object varies with the topology. DefaultLogQueueSize is expected in the /2
    // documents only, and EnableProcessorTag only where the configuration has no native processor.
    // An unknown key such as Custom is passed through, while Priority is left out of the document.
    // An aggregator_default is expected in each document although no configuration names one.
    const std::vector<Case> cases = {
        {"all inputs extended",
         R"({"inputs": [{"Type": "input_ext", "Key": "v"}], "processors": [{"Type": "processor_ext"}],
             "flushers": [{"Type": "flusher_ext"}]})",
         {{"t/1", R"({"inputs": [{"type": "input_ext/1", "detail": {"Key": "v"}}],
                      "processors": [{"type": "processor_ext/2", "detail": {}}],
                      "aggregators": [{"type": "aggregator_default/3", "detail": {}}],
                      "flushers": [{"type": "flusher_ext/4", "detail": {}}],
                      "global": {"EnableTimestampNanosecond": false, "UsingOldContentTag": false,
                                 "EnableProcessorTag": true}})"}}},
        {"input_file with native then extended processors",
         R"({"inputs": [{"Type": "input_file"}],
             "processors": [{"Type": "processor_native"}, {"Type": "processor_ext", "A": 1}],
             "flushers": [)" + zaq + R"(], "extensions": [{"Type": "ext_y"}],
             "global": {"EnableTimestampNanosecond": true}})",
         {{"t/2", R"({"processors": [{"type": "processor_ext/3", "detail": {"A": 1}}],
                      "aggregators": [{"type": "aggregator_default/4", "detail": {}}],
                      "flushers": [{"type": "flusher_zaq_native/5", "detail": {}}],
                      "extensions": [{"type": "ext_y/6", "detail": {}}],
                      "global": {"EnableTimestampNanosecond": true, "UsingOldContentTag": false,
                                 "DefaultLogQueueSize": 10}})"}}},
        {"input_file with extended processors only",
         R"({"inputs": [{"Type": "input_file"}], "processors": [{"Type": "processor_ext"}], "flushers": [)" + zaq
             + R"(], "global": {"PipelineMetaTagKey": {"HOST_NAME": "h"}, "AgentMetaTagKey": {"A": "a"},
                                "Custom": "x", "Priority": 2}})",
         {{"t/2", R"({"processors": [{"type": "processor_ext/2", "detail": {}}],
                      "aggregators": [{"type": "aggregator_default/3", "detail": {}}],
                      "flushers": [{"type": "flusher_zaq_native/4", "detail": {}}],
                      "global": {"Custom": "x", "EnableTimestampNanosecond": false, "UsingOldContentTag": false,
                                 "EnableProcessorTag": true, "PipelineMetaTagKey": {"HOST_NAME": "h"},
                                 "AgentMetaTagKey": {"A": "a"}, "DefaultLogQueueSize": 10}})"}}},
        {"native only",
         R"({"inputs": [{"Type": "input_file"}], "processors": [{"Type": "processor_native"}],
             "flushers": [{"Type": "flusher_native"}]})",
         {}},
        {"extended flushers beside the native flusher_zaq",
         R"({"inputs": [{"Type": "input_file"}], "processors": [{"Type": "processor_native"}],
             "flushers": [)" + zaq + R"(, {"Type": "flusher_ext"}]})",
         {{"t/2", R"({"aggregators": [{"type": "aggregator_default/3", "detail": {}}],
                      "flushers": [{"type": "flusher_zaq_native/4", "detail": {}}, {"type": "flusher_ext/5", "detail": {}}],
                      "global": {"EnableTimestampNanosecond": false, "UsingOldContentTag": false,
                                 "DefaultLogQueueSize": 10}})"}}},
        {"extended input flushing through the native flusher_zaq",
         R"({"inputs": [{"Type": "input_ext"}], "flushers": [)" + zaq + R"(], "extensions": [{"Type": "ext_y"}]})",
         {{"t/1", R"({"inputs": [{"type": "input_ext/1", "detail": {}}],
                      "aggregators": [{"type": "aggregator_default/2", "detail": {}}],
                      "flushers": [{"type": "flusher_zaq_native/3", "detail": {}}],
                      "extensions": [{"type": "ext_y/4", "detail": {}}],
                      "global": {"EnableTimestampNanosecond": false, "UsingOldContentTag": false,
                                 "EnableProcessorTag": true}})"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LoadedHalves reads the recorded host calls, so those of the previous case have to go
        // before this one builds.
        standin::Clear();
        auto pipeline = Build(Checked("t", c.config));
        const auto loaded = LoadedHalves();
        // Fatal on purpose: the loop below indexes both lists by the size of one of them.
        ASSERT_EQ(c.halves.size(), loaded.size());
        for (size_t i = 0; i < loaded.size(); ++i) {
            EXPECT_EQ(c.halves[i].first, loaded[i].first);
            // The documents are compared as text. Passing the expected one through Styled lets the
            // literals above be laid out for reading.
            EXPECT_EQ(test::Styled(c.halves[i].second), loaded[i].second);
        }
        // With no expected half the loop above checks nothing, so this case needs its own proof
        // that the host stayed untouched, including its loading and initialisation.
        if (c.halves.empty()) {
            EXPECT_TRUE(Calls({"Load", "Unload", "InitPluginBase", "load palv"}).empty()) << "no host call at all";
        }
        // The process queue is registered under the configuration name, so its key can be looked
        // up without going through the pipeline.
        const auto queue = QueueProbe::ProcessQueue(QueueKeyManager::GetInstance()->GetKey("t"));
        EXPECT_TRUE(queue.exists);
        EXPECT_FALSE(queue.circular);
        EXPECT_FALSE(queue.popEnabled) << "only Start opens the queue";
        // All cases build under the name "t". The pipeline is released first and its queue deleted
        // after it, so the next case meets neither and its queue checks cannot pass on a leftover.
        pipeline.reset();
        ProcessQueueManager::GetInstance()->DeleteQueue(QueueKeyManager::GetInstance()->GetKey("t"));
    }
}

// The plug-in ids of native plug-ins show in their records' labels.
std::vector<std::pair<std::string, std::string>> PluginIds(const std::string& config) {
    // Collects (type, id) pairs in the order the snapshot lists the records, and the callers
    // compare that order too. The record pointers are used only while this local snapshot lives;
    // the strings are copied out.
    test::MetricSnapshot snapshot;
    std::vector<std::pair<std::string, std::string>> ids;
    for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_PLUGIN)) {
        std::string pipeline;
        std::string type;
        std::string id;
        // The labels are matched by key, so their order within a record does not matter. A label
        // that is absent leaves its string empty.
        for (const auto& [key, value] : *record->GetLabels()) {
            if (key == METRIC_LABEL_KEY_PIPELINE_NAME) {
                pipeline = value;
            } else if (key == METRIC_LABEL_KEY_PLUGIN_TYPE) {
                type = value;
            } else if (key == METRIC_LABEL_KEY_PLUGIN_ID) {
                id = value;
            }
        }
        // The snapshot covers more than one pipeline: at the second call in the test below, the
        // pipelines "ids" and "ids-ext" are both alive, and only the name tells their records
        // apart.
        if (pipeline == config) {
            ids.emplace_back(type, id);
        }
    }
    return ids;
}

// Pins the order in which ids are given out: inputs, processors, aggregator, flushers, extensions,
// then the tag processor. Without an extended part no aggregator takes an id, so in the first
// pipeline the flusher follows the processor directly, as 4 after 3.
TEST_F(CollectionPipelineBuildTest, EveryPluginTakesAnIdAndTheTagProcessorTheLast) {
    auto pipeline = Build(Checked("ids", R"({"inputs": [{"Type": "input_native"}, {"Type": "input_native_b"}],
        "processors": [{"Type": "processor_native"}], "flushers": [{"Type": "flusher_native"}]})"));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"input_native", "1"},
                                                                 {"input_native_b", "2"},
                                                                 {"processor_native", "3"},
                                                                 {"flusher_native", "4"},
                                                                 {"processor_tag_native", "5"}}),
              PluginIds("ids"));

    // The ids are not contiguous in this list because only native plug-ins have records here. Id 3
    // belongs to processor_ext, which runs in the plug-in host.
    auto extended = Build(Checked("ids-ext", std::string(R"({"inputs": [{"Type": "input_file"}],
        "processors": [{"Type": "processor_native"}, {"Type": "processor_ext"}], "flushers": [)")
                                                 + kZaq + R"(], "extensions": [{"Type": "ext_y"}, {"Type": "ext_z"}]})"));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"input_file", "1"},
                                                                 {"processor_native", "2"},
                                                                 {"flusher_zaq", "5"},
                                                                 {"processor_tag_native", "8"}}),
              PluginIds("ids-ext"))
        << "the default aggregator takes 4 before the flushers, the extensions 6 and 7";
}

// Covers the checks across plug-ins that a build makes before it loads anything: what may stand
// beside an exactly-once input_file, and whether the inputs agree on acknowledgement.
TEST_F(CollectionPipelineBuildTest, FailedChecksReportAndLoadNothing) {
    struct Case {
        const char* name;
        std::string config;
        // Chooses between Checked and Unchecked for preparing the configuration.
        bool checked;
        std::string message; // empty: the build succeeds
    };
    const std::string zaq = kZaq;
    // The first two cases differ only in the second input: a native one beside the exactly-once
    // input_file is refused, an extended one is accepted. In the last case input_file disagrees
    // with an input_native that has NoAck set, and processor_ext is there so that a half would
    // exist to be loaded if the check came too late.
    const std::vector<Case> cases = {
        {"a second native input beside an exactly-once input_file",
         R"({"inputs": [{"Type": "input_file", "EnableExactlyOnce": 2}, {"Type": "input_native"}], "flushers": [)"
             + zaq + "]}",
         false, "exactly once enabled when input other than input_file is given"},
        {"an extended input beside an exactly-once input_file",
         R"({"inputs": [{"Type": "input_file", "EnableExactlyOnce": 2}, {"Type": "input_ext"}], "flushers": [)" + zaq
             + "]}",
         false, ""},
        {"exactly-once with a flusher other than flusher_zaq",
         R"({"inputs": [{"Type": "input_file", "EnableExactlyOnce": 1}], "flushers": [{"Type": "flusher_native"}]})",
         true, "exactly once enabled when flusher other than flusher_zaq is given"},
        {"exactly-once with flusher_zaq and another flusher",
         R"({"inputs": [{"Type": "input_file", "EnableExactlyOnce": 1}], "flushers": [)" + zaq
             + R"(, {"Type": "flusher_native"}]})",
         true, "exactly once enabled when flusher other than flusher_zaq is given"},
        {"exactly-once beside extended processors",
         R"({"inputs": [{"Type": "input_file", "EnableExactlyOnce": 1}], "processors": [{"Type": "processor_ext"}],
             "flushers": [)" + zaq + "]}",
         true, "exactly once enabled when not in native mode"},
        {"inputs disagreeing on acknowledgement, with a half to load",
         R"({"inputs": [{"Type": "input_file"}, {"Type": "input_native", "NoAck": true}],
             "processors": [{"Type": "processor_ext"}], "flushers": [)" + zaq + "]}",
         false, "not all inputs' ack support are the same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Clear();
        // Drops alarms raised earlier, since the comparison below is with the complete list.
        test::TakeAlarms();
        test::LogCapture log;
        // An empty message doubles as the expected outcome: the second argument is true exactly
        // for the case that should build.
        Build(c.checked ? Checked("eo", c.config) : Unchecked("eo", c.config), c.message.empty());
        if (c.message.empty()) {
            EXPECT_FALSE(log.Contains({"failed to parse config"})) << log.All();
            // A successful build may load halves, so the failure checks below do not apply to it.
            continue;
        }
        // The message is followed by a tab and the configuration name, so the last case gives
        // "failed to parse config:not all inputs' ack support are the same", a tab and
        // "config:eo".
        EXPECT_TRUE(log.Contains({"error", "failed to parse config:" + c.message + "\tconfig:eo"})) << log.All();
        // The labels are those of the configuration's flusher_zaq, from the start of the build.
        const bool labelled = c.config.find("flusher_zaq") != std::string::npos;
        // The case with flusher_native alone expects empty region, project and logstore. The other
        // failing cases contain flusher_zaq and expect "r", "p" and "l", even though their build
        // is aborted.
        const std::vector<test::RaisedAlarm> expected = {{"CATEGORY_CONFIG_ALARM", c.message + ": abort, config: eo",
                                                          labelled ? "r" : "", labelled ? "p" : "", "eo",
                                                          labelled ? "l" : "", 1}};
        EXPECT_EQ(expected, test::TakeAlarms());
        EXPECT_TRUE(LoadedHalves().empty()) << "the checks come before any half is loaded";
    }
}

// Checks that the kind of process queue, its priority, its feedback receivers and its downstream
// sender queues are all derived from the configuration.
TEST_F(CollectionPipelineBuildTest, ProcessQueueFollowsTheInputsAndFlushers) {
    // Feedback does nothing because only the addresses of the receivers are compared. They are
    // declared before the feedback table and the pipelines, so they are destroyed after both.
    struct Receiver : FeedbackInterface {
        void Feedback(QueueKey) override {}
    } fileReceiver, otherReceiver;
    test::InputFeedbacks feedbacks;
    // Two input types share one receiver, which lets the check below show that duplicates are
    // merged instead of being registered once per input.
    feedbacks.Set("input_native", &fileReceiver);
    feedbacks.Set("input_native_b", &fileReceiver);

    auto noAck = Build(Checked("noack", R"({"inputs": [{"Type": "input_native", "NoAck": true}],
        "flushers": [{"Type": "flusher_native"}]})"));
    // An input without acknowledgement gets a circular queue, whereas the acknowledging inputs
    // further down get a bounded one.
    const auto circular = QueueProbe::ProcessQueue(noAck->GetContext().GetProcessQueueKey());
    EXPECT_TRUE(circular.circular);
    EXPECT_EQ(1024U, circular.capacity);

    // Priority 0 differs from the default of 1 in a fresh context, so reading 0 from the queue
    // proves that the configured value arrived. The targets are listed as "b" before "a" so that
    // any sorting by name would show.
    auto shared = Build(Checked("shared", R"({"inputs": [{"Type": "input_native"}, {"Type": "input_native_b"}],
        "flushers": [{"Type": "flusher_native", "Target": "b"}, {"Type": "flusher_native", "Target": "a"}],
        "global": {"Priority": 0}})"));
    const auto bounded = QueueProbe::ProcessQueue(shared->GetContext().GetProcessQueueKey());
    EXPECT_FALSE(bounded.circular);
    EXPECT_EQ(0U, bounded.priority);
    EXPECT_EQ(std::vector<FeedbackInterface*>{&fileReceiver}, bounded.feedbacks) << "one receiver, handed over once";
    std::vector<BoundedSenderQueueInterface*> downstream;
    // Gathers the sender queues in the order of GetFlushers, which the process queue has to match
    // entry by entry.
    for (const auto& flusher : shared->GetFlushers()) {
        downstream.push_back(SenderQueueManager::GetInstance()->GetQueue(flusher->GetPlugin()->GetQueueKey()));
    }
    EXPECT_EQ(downstream, bounded.downstream);
    // The comparison above would still hold if the flusher list itself were reordered. Looking up
    // the queue of target "b" by name ties the first entry to the order in the configuration.
    EXPECT_EQ(SenderQueueManager::GetInstance()->GetQueue(QueueKeyManager::GetInstance()->GetKey(
                  "shared-flusher_native-b")),
              bounded.downstream.at(0))
        << "flusher order";
    (void)otherReceiver;
}

// A pipeline with a masking processor, native or of the plug-in host, has its reports
// quote no record.
TEST_F(CollectionPipelineBuildTest, AMaskingProcessorMarksThePipeline) {
    // The processor under test stands second, behind processor_native, so the mark has to come
    // from looking past the first processor. The first row is the control: two plain processors
    // leave the pipeline unmarked.
    struct Row {
        const char* processor;
        bool masks;
    } rows[] = {{"processor_native", false}, {"processor_desensitize_native", true}, {"processor_desensitize", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.processor);
        auto pipeline = Build(Unchecked("masks", std::string(R"({"inputs": [{"Type": "input_native"}],
            "processors": [{"Type": "processor_native"}, {"Type": ")") + row.processor + R"("}],
            "flushers": [{"Type": "flusher_native"}]})"));
        EXPECT_EQ(row.masks, pipeline->GetContext().MasksRecords());
    }
}

// Places a flusher_native between two flusher_zaq, so the expected index 2 is the last of its kind
// and not the neighbour of the first.
TEST_F(CollectionPipelineBuildTest, LogstoreKeyFollowsTheLastLogServiceFlusher) {
    auto pipeline = Build(Unchecked("zaqs", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_zaq", "Target": "a"}, {"Type": "flusher_native", "Target": "n"},
                     {"Type": "flusher_zaq", "Target": "b"}]})"));
    const auto& flushers = pipeline->GetFlushers();
    ASSERT_EQ(3U, flushers.size());
    // Needed for the next check to mean anything: with equal keys, the first and the last flusher
    // could not be told apart.
    EXPECT_NE(flushers[0]->GetPlugin()->GetQueueKey(), flushers[2]->GetPlugin()->GetQueueKey());
    EXPECT_EQ(flushers[2]->GetPlugin()->GetQueueKey(), pipeline->GetContext().GetLogstoreKey());
}

// Exercises the undo path. When the host refuses one half, a half it has already accepted must be
// unloaded, and the refused one must not be.
TEST_F(CollectionPipelineBuildTest, FailedLoadUnloadsTheLoadedHalf) {
    test::LogCapture log;
    test::TakeAlarms();
    // Makes the host refuse only the half named both/1. The configuration below yields two halves,
    // and both/2 is loaded first, so the refusal arrives when one half is already in place.
    standin::SetResult("LoadPipeline|both/1", 1);
    Build(Checked("both", R"({"inputs": [{"Type": "input_file", "Contribute": true}],
        "processors": [{"Type": "processor_ext"}], "flushers": [{"Type": "flusher_native"}]})"),
          false);
    const std::vector<std::string> calls = Calls({"LoadPipeline|", "UnloadPipeline|"});
    ASSERT_EQ(3U, calls.size());
    // A load call is recorded with its document behind the name, so only the name between bars is
    // searched for. The unload call has no document and can be compared whole.
    EXPECT_NE(std::string::npos, calls[0].find("|both/2|"));
    EXPECT_NE(std::string::npos, calls[1].find("|both/1|"));
    EXPECT_EQ("UnloadPipeline|both/2", calls[2]);

    // Refused halves are recorded as well. This is the second load, both/1, and the reported size
    // must be that of its document, with the 1 of its name as the pipeline number.
    const std::string document = LoadedHalves().at(1).second;
    const std::vector<test::RaisedAlarm> expected = {
        {"CATEGORY_CONFIG_ALARM",
         "Go pipeline is invalid, pipeline num: 1, size: " + std::to_string(document.size()) + ", config: both", "", "",
         "both", "", 1}};
    EXPECT_EQ(expected, test::TakeAlarms());
    EXPECT_TRUE(log.Contains({"error", "failed to init pipeline:Go pipeline is invalid, see go_plugin.LOG for detail",
                              "Go pipeline num:1", "Go pipeline size:" + std::to_string(document.size()),
                              "config:both"}))
        << log.All();

    // Every other failure after a load is checked before it: nothing stays staged.
    standin::Clear();
    // The same capture serves both parts of the test, and the searches below must not find lines
    // of the first build.
    log.Clear();
    // Here input_file has no Contribute, so only2/2 is the sole half and its refusal leaves
    // nothing to unload.
    standin::SetResult("LoadPipeline|only2/2", 1);
    Build(Checked("only2", R"({"inputs": [{"Type": "input_file"}],
        "processors": [{"Type": "processor_ext", "AccessKeySecret": "s3cr3t", "Nested": {"auth_token": "t0k"}}],
        "flushers": [{"Type": "flusher_native"}]})"),
          false);
    EXPECT_TRUE(Calls({"UnloadPipeline|"}).empty()) << "a half the host refused is not unloaded";
    EXPECT_NE(std::string::npos, LoadedHalves().at(0).second.find("s3cr3t")) << "the host gets the document whole";
    // The two credentials sit at different depths, one directly in the processor and one inside
    // Nested, so masking only the top level would fail the second search.
    EXPECT_EQ(std::string::npos, log.All().find("s3cr3t")) << "the credentials stay out of the log";
    EXPECT_EQ(std::string::npos, log.All().find("t0k"));
    // The debug line keeps the key and replaces its value with asterisks, which shows that the
    // document was logged in masked form and not simply dropped.
    EXPECT_TRUE(log.Contains({"debug", "invalid Go pipeline num:2", "\"AccessKeySecret\" : \"******\""})) << log.All();
    EXPECT_TRUE(log.Contains({"error", "Go pipeline num:2", "config:only2"}));
}

// A pipeline whose build fails must not publish a metric record, yet calling Process on it has to
// be harmless.
TEST_F(CollectionPipelineBuildTest, MetricsExistOnlyAfterTheLastStep) {
    {
        // InitFails stops the build at the processor. Build still returns an object, which is
        // dereferenced below and destroyed at the end of this block, before the second pipeline is
        // built.
        auto failed = Build(Checked("m-fail", R"({"inputs": [{"Type": "input_native"}],
            "processors": [{"Type": "processor_native", "InitFails": true}], "flushers": [{"Type": "flusher_native"}]})"),
                            false);
        std::vector<PipelineEventGroup> groups;
        groups.push_back(test::MakeLogGroup(2));
        // Sends a group of two logs through the half-built pipeline: Process must cope with
        // metrics that were never created.
        failed->Process(groups, 0);
        test::MetricSnapshot snapshot;
        EXPECT_EQ(nullptr, snapshot.Find(METRIC_CATEGORY_PIPELINE, METRIC_LABEL_KEY_PIPELINE_NAME, "m-fail"));
    }
    auto pipeline = Build(Checked("m", R"({"inputs": [{"Type": "input_native"}], "flushers": [)" + std::string(kZaq)
                                           + "]}"));
    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = snapshot.Find(METRIC_CATEGORY_PIPELINE, METRIC_LABEL_KEY_PIPELINE_NAME, "m");
    // Fatal, because the following checks dereference the record, which points into the snapshot
    // above.
    ASSERT_NE(nullptr, record);
    EXPECT_EQ((MetricLabels{{"project", "p"}, {"pipeline_name", "m"}, {"logstore", "l"}}), *record->GetLabels());
    EXPECT_EQ((std::vector<std::string>{"processor_in_events_total", "processor_in_event_groups_total",
                                        "processor_in_size_bytes", "flusher_in_event_groups_total",
                                        "flusher_in_events_total", "flusher_in_size_bytes",
                                        "processor_total_process_time_ms", "flusher_total_package_time_ms"}),
              test::MetricSnapshot::ValueNames(*record));
    // The fallback of 1 makes a missing gauge fail the check, so 0 means that start_time exists
    // and has not been set, as the pipeline is built but not started.
    EXPECT_EQ(0U, test::MetricSnapshot::IntGaugeValue(*record, "start_time").value_or(1));
}

} // namespace
} // namespace ferrow
