// Every queue kind publishes one record, complete, with its labels and metrics in the
// order of its kind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/queue/BoundedProcessQueue.h"
#include "collection_pipeline/queue/CircularProcessQueue.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"

namespace ferrow {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// One queue kind with what its metrics record must hold. The label at index 1 must be the pipeline
// name, because the loop below reads it by position, both to name the context and to find the
// record.
struct Case {
    const char* what;
    bool exactlyOnce;
    // The pointer to void lets one table hold different queue classes. A shared_ptr made from
    // make_shared still destroys the real type, and the test needs nothing from the queue except
    // that it exists.
    std::function<std::shared_ptr<void>(const CollectionPipelineContext&)> make;
    Labels labels;
    Names counters;
    Names timeCounters;
    Names gauges;
};

TEST(QueueMetricsRecordTest, OneCompleteRecordPerQueueInTheOrderOfItsKind) {
    // Shared by both bounded process queue cases. The circular queue lists its own counters, since
    // it adds discarded_events_total at the end.
    const Names processCounters
        = {"in_items_total", "in_size_bytes", "out_items_total", "fetch_times_total", "valid_fetch_times_total"};
    const Names boundedGauges = {"queue_size", "queue_size_bytes", "valid_to_push_status"};
    // Each case needs a pipeline name of its own, as records are looked up by it. The label order
    // is part of the expectation: the bounded kinds put queue_type before component_name, the
    // circular one after it.
    const Case cases[] = {
        {"bounded process queue",
         false,
         [](const CollectionPipelineContext& ctx) {
             return std::make_shared<BoundedProcessQueue>(5, 3, 5, 1, 0, ctx);
         },
         {{"project", "p"}, {"pipeline_name", "bounded"}, {"queue_type", "bounded"}, {"component_name", "process_queue"}},
         processCounters,
         {"total_delay_ms"},
         boundedGauges},
        {"exactly-once bounded process queue",
         true,
         [](const CollectionPipelineContext& ctx) {
             // Built with the same arguments as the case above. Only the context's exactly-once
             // flag differs, and it must add one label at the end while the metrics stay the same.
             return std::make_shared<BoundedProcessQueue>(5, 3, 5, 1, 0, ctx);
         },
         {{"project", "p"},
          {"pipeline_name", "exactly-once"},
          {"queue_type", "bounded"},
          {"component_name", "process_queue"},
          {"exactly_once_enabled", "true"}},
         processCounters,
         {"total_delay_ms"},
         boundedGauges},
        {"circular process queue",
         false,
         [](const CollectionPipelineContext& ctx) { return std::make_shared<CircularProcessQueue>(1024, 1, 0, ctx); },
         {{"project", "p"}, {"pipeline_name", "circular"}, {"component_name", "process_queue"}, {"queue_type", "circular"}},
         {"in_items_total",
          "in_size_bytes",
          "out_items_total",
          "fetch_times_total",
          "valid_fetch_times_total",
          "discarded_events_total"},
         {"total_delay_ms"},
         {"queue_size", "queue_size_bytes"}},
        {"sender queue",
         false,
         [](const CollectionPipelineContext& ctx) {
             // The id passed here must come back as the value of the last label,
             // flusher_plugin_id.
             return std::make_shared<SenderQueue>(15, 14, 15, 1, "flusher-7", ctx);
         },
         {{"project", "p"},
          {"pipeline_name", "sender"},
          {"queue_type", "bounded"},
          {"component_name", "sender_queue"},
          {"flusher_plugin_id", "flusher-7"}},
         {"in_items_total",
          "in_size_bytes",
          "out_items_total",
          "rate_reject_times_total",
          "fetch_times_total",
          "valid_fetch_times_total",
          "fetched_items_total"},
         {"total_delay_ms"},
         {"queue_size", "queue_size_bytes", "valid_to_push_status", "extra_buffer_size", "extra_buffer_size_bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the queue, so it is destroyed after it and outlives any use the queue
        // makes of the reference.
        CollectionPipelineContext ctx;
        ctx.SetConfigName(c.labels[1].second);
        ctx.SetProjectName("p");
        ctx.SetExactlyOnceFlag(c.exactlyOnce);
        // Held until the end of the iteration, so the queue is alive when the snapshot is taken.
        auto queue = c.make(ctx);

        test::MetricSnapshot snapshot;
        std::vector<const MetricsRecordSnapshot*> records;
        for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
            // Compares by position, so every component record in the process must have at least
            // two labels.
            if ((*record->GetLabels())[1].second == c.labels[1].second) {
                records.push_back(record);
            }
        }
        // An assertion that ends the test, since the next line reads the first element and an
        // empty result would have none.
        ASSERT_EQ(1U, records.size()) << "published once";
        const MetricsRecordSnapshot& record = *records[0];
        EXPECT_EQ(c.labels, *record.GetLabels());
        Names counters, timeCounters, gauges;
        for (const auto& v : record.GetCounters()) {
            counters.push_back(v->GetName());
        }
        for (const auto& v : record.GetTimeCounters()) {
            timeCounters.push_back(v->GetName());
        }
        for (const auto& v : record.GetIntGauges()) {
            gauges.push_back(v->GetName());
        }
        // Vectors compare element by element, so a missing, extra or swapped name fails.
        EXPECT_EQ(c.counters, counters);
        EXPECT_EQ(c.timeCounters, timeCounters);
        EXPECT_EQ(c.gauges, gauges);
    }
}

} // namespace
} // namespace ferrow
