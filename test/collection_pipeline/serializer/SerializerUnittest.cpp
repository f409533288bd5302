/*
 * Runs one batch serializer and one list serializer through successful and failing calls and then
 * reads their metrics from a snapshot. The two are told apart by the flusher plugin id in their
 * labels. The counts cover items and bytes going in, coming out and being discarded, and a
 * destroyed serializer must disappear from the next snapshot.
 */
#include "collection_pipeline/serializer/Serializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

// Returns the first component record that carries the flusher's id, or null when there is none.
// The record is looked up in the snapshot, so it is used only while that snapshot lives.
const MetricsRecordSnapshot* SerializerRecord(const test::MetricSnapshot& snapshot, const std::string& flusherId) {
    for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
        for (const auto& label : *record->GetLabels()) {
            if (label.first == METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID && label.second == flusherId) {
                return record;
            }
        }
    }
    return nullptr;
}

} // namespace

// Each call is counted in, then out or discarded, with the input's size: a batch's
// size field, or the compressed bytes of a list.
TEST(SerializerTest, DoSerializeCountsEveryCall) {
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    context.SetProjectName("proj");
    test::TestFlusher flusher;
    flusher.SetContext(context);

    // The id is set before each serializer is made, because the label is fixed at construction:
    // the first record keeps "batch_flusher" although the flusher is renamed right after.
    flusher.SetPluginID("batch_flusher");
    auto batches = std::make_unique<JsonEventGroupSerializer>(&flusher);
    flusher.SetPluginID("list_flusher");
    auto lists = std::make_unique<ZAQEventGroupListSerializer>(&flusher, nullptr);

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.AddLogEvent()->SetContent("k", "v");
    BatchedEvents batch = test::TakeBatch(group);
    // Read before the batch is handed over, and likewise outputSize before output is used again by
    // the next calls.
    const uint64_t batchSize = batch.mSizeBytes;
    std::string output;
    std::string error;
    ASSERT_TRUE(batches->DoSerialize(std::move(batch), output, error));
    const uint64_t outputSize = output.size();
    PipelineEventGroup empty(std::make_shared<SourceBuffer>());
    // The refused call still counts as input. Its 72 bytes appear in in_size_bytes and in
    // discarded_size_bytes, but not in out_size_bytes.
    EXPECT_FALSE(batches->DoSerialize(test::TakeBatch(empty), output, error));

    std::vector<CompressedLogGroup> groups;
    // The second argument is the raw size, set apart from the data's length on purpose: the list
    // counts 10 + 5 = 15 input bytes, not 40 + 20.
    groups.emplace_back(std::string(10, 'a'), 40);
    groups.emplace_back(std::string(5, 'b'), 20);
    ASSERT_TRUE(lists->DoSerialize(std::move(groups), output, error));
    const uint64_t listOutputSize = output.size();

    test::MetricSnapshot snapshot;
    struct Case {
        const char* flusherId;
        std::vector<std::pair<std::string, uint64_t>> counters;
    };
    const Case cases[] = {
        {"batch_flusher",
         {{"in_items_total", 2},
          {"in_size_bytes", batchSize + 72},
          {"out_items_total", 1},
          {"out_size_bytes", outputSize},
          {"discarded_items_total", 1},
          {"discarded_size_bytes", 72}}},
        {"list_flusher",
         {{"in_items_total", 1},
          {"in_size_bytes", 15},
          {"out_items_total", 1},
          {"out_size_bytes", listOutputSize},
          {"discarded_items_total", 0},
          {"discarded_size_bytes", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flusherId);
        const MetricsRecordSnapshot* record = SerializerRecord(snapshot, c.flusherId);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ((MetricLabels{{"project", "proj"},
                                {"pipeline_name", "cfg"},
                                {"component_name", "serializer"},
                                {"flusher_plugin_id", c.flusherId}}),
                  *record->GetLabels());
        EXPECT_EQ((std::vector<std::string>{"in_items_total", "in_size_bytes", "out_items_total", "out_size_bytes",
                                            "discarded_items_total", "discarded_size_bytes",
                                            "total_process_time_ms"}),
                  test::MetricSnapshot::ValueNames(*record))
            << "counters in creation order, then the time counter";
        // The time counter is checked by name only, above, since its value changes from run to
        // run.
        for (const auto& [name, value] : c.counters) {
            EXPECT_EQ(value, test::MetricSnapshot::CounterValue(*record, name)) << name;
        }
    }

    // A destroyed serializer's record is marked deleted and leaves the next snapshot.
    batches.reset();
    lists.reset();
    // A second snapshot is needed, as the first one still holds the records taken while the
    // serializers lived.
    test::MetricSnapshot after;
    EXPECT_EQ(nullptr, SerializerRecord(after, "batch_flusher"));
    EXPECT_EQ(nullptr, SerializerRecord(after, "list_flusher"));
}

} // namespace ferrow
