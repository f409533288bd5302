/*
 * Runs processor, flusher and input instances through a table of cases and checks what they pass
 * to their plug-in and what they publish as metrics. Each row builds a context, initialises one
 * instance, hands it the row's groups, and then reads the single metric record it has published.
 * The instance has to stay alive until that record is read, because destroying it withdraws the
 * record, which is the last check of the row.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/support/JsonText.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

enum class Kind { kInput, kProcessor, kFlusher };

// One row of the table. Fields that do not concern a kind keep neutral values: sendResult is read
// for flushers only, and the input row has no groups.
struct InstanceCase {
    const char* name;
    Kind kind;
    bool labelled; // the context was handed a project and a logstore
    const char* config;
    // A processor gets all groups in one Process call, a flusher gets one Send for each. {3, 2}
    // means two groups and five events.
    std::vector<size_t> groups; // events of each group handed to the instance
    // Also decides whether the processor is called at all. Flusher rows whose Init fails list no
    // groups, so that nothing is sent to them.
    bool initResult;
    bool sendResult; // each Send's result (flushers)
    // The full list of the record's values in their order, so an extra, missing or moved metric
    // fails the row.
    std::vector<std::string> valueNames;
    // Only the values worth comparing. The time totals appear in valueNames alone, as they depend
    // on how long the run takes.
    std::vector<std::pair<std::string, uint64_t>> counters;
};

// Measured on a new group of the same make instead of written as a number, so the expectation
// follows any change in how groups count their bytes. Size(0) is taken the same way and is not
// assumed to be 0.
uint64_t Size(size_t events) {
    return test::MakeLogGroup(events).DataSize();
}

const std::vector<std::string> kProcessorValues
    = {"in_events_total", "out_events_total", "in_size_bytes", "out_size_bytes", "total_process_time_ms"};
const std::vector<std::string> kFlusherValues
    = {"in_event_groups_total", "in_events_total", "in_size_bytes", "total_package_time_ms"};

// Puts the plug-in's own metric ahead of the instance's, the order in which the record lists them.
std::vector<std::string> With(std::string own, std::vector<std::string> values) {
    values.insert(values.begin(), std::move(own));
    return values;
}

} // namespace

TEST(PluginInstanceTest, BindingLabelsAndCounts) {
    const std::vector<InstanceCase> cases = {
        {"processor given an empty vector: not called, nothing counted", Kind::kProcessor, false, "{}", {}, true,
         true, kProcessorValues,
         {{"in_events_total", 0}, {"out_events_total", 0}, {"in_size_bytes", 0}, {"out_size_bytes", 0}}},
        {"processor keeping its events", Kind::kProcessor, true, "{}", {3, 2}, true, true, kProcessorValues,
         {{"in_events_total", 5},
          {"out_events_total", 5},
          {"in_size_bytes", Size(3) + Size(2)},
          {"out_size_bytes", Size(3) + Size(2)}}},
        {"processor dropping every event", Kind::kProcessor, false, R"({"DropEvents": true})", {4}, true, true,
         kProcessorValues,
         {{"in_events_total", 4}, {"out_events_total", 0}, {"in_size_bytes", Size(4)}, {"out_size_bytes", Size(0)}}},
        {"processor's own metric comes first in the same record", Kind::kProcessor, true,
         R"({"Metric": "out_failed_events_total"})", {1}, true, true,
         With(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL, kProcessorValues),
         {{"out_failed_events_total", 0}, {"in_events_total", 1}, {"out_events_total", 1}}},
        {"processor whose Init fails: a record without the instance's metrics", Kind::kProcessor, true,
         R"({"InitFails": true})", {}, false, true, {}, {}},
        {"flusher counts every group", Kind::kFlusher, true, "{}", {4, 0}, true, true, kFlusherValues,
         {{"in_event_groups_total", 2}, {"in_events_total", 4}, {"in_size_bytes", Size(4) + Size(0)}}},
        {"flusher refusing a group still counts it", Kind::kFlusher, false,
         R"({"RefuseGroups": true, "Metric": "request_exprired_error_total"})", {3}, true, false,
         With(METRIC_PLUGIN_FLUSHER_REQUEST_EXPRIRED_ERROR_TOTAL, kFlusherValues),
         {{"request_exprired_error_total", 0},
          {"in_event_groups_total", 1},
          {"in_events_total", 3},
          {"in_size_bytes", Size(3)}}},
        {"flusher whose Init fails", Kind::kFlusher, false, R"({"InitFails": true})", {}, false, true, {}, {}},
        {"input: a record, no metrics of its own", Kind::kInput, true, "{}", {}, true, true, {}, {}},
    };
    for (const InstanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the instance and so destroyed after it: the plug-in refers to this very
        // object, as the address check for processors shows.
        CollectionPipelineContext context;
        context.SetConfigName("cfg");
        if (c.labelled) {
            context.SetProjectName("proj");
            context.SetLogstoreName("store");
            context.SetRegion("region-1");
        }
        const Json::Value config = test::ParseJsonText(c.config);
        Json::Value goPipeline;
        std::unique_ptr<PluginInstance> instance;
        std::string type;

        if (c.kind == Kind::kProcessor) {
            auto processor = std::make_unique<ProcessorInstance>(std::make_unique<test::TestProcessor>(), "7");
            // A mismatch here ends the whole test, not just this row, because the later steps rely
            // on the state Init left.
            ASSERT_EQ(c.initResult, processor->Init(config, context));
            EXPECT_EQ(&context, &processor->GetPlugin()->GetContext());
            std::vector<PipelineEventGroup> groups;
            for (size_t events : c.groups) {
                groups.push_back(test::MakeLogGroup(events));
            }
            if (c.initResult) {
                processor->Process(groups);
                const auto* plugin = static_cast<const test::TestProcessor*>(processor->GetPlugin());
                // One entry for each group, even when its events were dropped. For the row without
                // groups, 0 shows that the plug-in was not called.
                EXPECT_EQ(c.groups.size(), plugin->mProcessed.size());
            }
            type = test::TestProcessor::sName;
            // The base pointer takes over the instance, since leaving this branch with it still in
            // the local variable would destroy it and its metric record.
            instance = std::move(processor);
        } else if (c.kind == Kind::kFlusher) {
            auto flusher = std::make_unique<FlusherInstance>(std::make_unique<test::TestFlusher>(), "7");
            ASSERT_EQ(c.initResult, flusher->Init(config, context, 2, goPipeline));
            EXPECT_EQ("7", flusher->GetPlugin()->GetPluginID());
            // The index given to Init must arrive in the plug-in unchanged; flushers use 2 and
            // inputs 3, so a default of 0 would be noticed.
            EXPECT_EQ(2U, flusher->GetPlugin()->mIndex);
            for (size_t events : c.groups) {
                EXPECT_EQ(c.sendResult, flusher->Send(test::MakeLogGroup(events)));
            }
            const auto* plugin = static_cast<const test::TestFlusher*>(flusher->GetPlugin());
            // Refused groups are listed too, so a false from Send comes from the plug-in and not
            // from the instance holding the group back.
            EXPECT_EQ(c.groups, plugin->mSentEvents);
            type = test::TestFlusher::sName;
            instance = std::move(flusher);
        } else {
            auto input = std::make_unique<InputInstance>(std::make_unique<test::TestInput>(), "7");
            ASSERT_EQ(c.initResult, input->Init(config, context, 3, goPipeline));
            EXPECT_EQ(3U, input->GetPlugin()->mIndex);
            type = test::TestInput::sName;
            instance = std::move(input);
        }
        EXPECT_EQ(type, instance->Name());

        {
            // The records are read through pointers taken from this snapshot, so all checks on
            // them stay within its scope.
            test::MetricSnapshot snapshot;
            const std::vector<const MetricsRecordSnapshot*> records = snapshot.Records("plugin");
            ASSERT_EQ(1U, records.size()) << "published at once, whatever Init answered";
            // The label set is the same for all rows. Without a project or logstore in the context
            // those two labels are present with empty values, not left out.
            const MetricLabels labels = {{"project", c.labelled ? "proj" : ""},
                                         {"pipeline_name", "cfg"},
                                         {"logstore", c.labelled ? "store" : ""},
                                         {"plugin_type", type},
                                         {"plugin_id", "7"}};
            EXPECT_EQ(labels, *records[0]->GetLabels());
            EXPECT_EQ(c.valueNames, test::MetricSnapshot::ValueNames(*records[0]));
            for (const auto& [name, value] : c.counters) {
                // For the flusher row {4, 0} this expects 2 groups but 4 events: an empty group
                // counts as a group and adds no events.
                EXPECT_EQ(value, test::MetricSnapshot::CounterValue(*records[0], name)) << name;
            }
        }
        // A second snapshot is needed after this, as the first was taken while the instance still
        // lived. It also leaves no record behind that would break the next row's count of one.
        instance.reset();
        test::MetricSnapshot after;
        EXPECT_TRUE(after.Records("plugin").empty()) << "marked deleted when the instance goes";
    }
}

} // namespace ferrow
