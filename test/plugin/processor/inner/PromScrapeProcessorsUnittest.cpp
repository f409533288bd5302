// The Prometheus input's two processors in their order on the groups of one scrape,
// then the zaq serializer, as a pipeline runs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "logger/Logger.h"
#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"
#include "test/plugin/processor/inner/ScrapedGroups.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

// Longer than any short-string buffer, so that a sample still pointing into a
// destroyed configuration reads freed memory (caught under AddressSanitizer).
constexpr char kLongConfig[] = R"({"job_name": "node", "external_labels": {"cluster_region_name": "production-east-cluster-01"}})";

// Both groups get these labels. The job label is there to collide with the one that the first
// sample brings along.
const test::LabelPairs kLongTarget = {{"instance", "10.0.0.1:9100"}, {"job", "node-exporter-with-long-name"}};

// The "__labels__" text of every log of the serialized group, in order.
std::vector<std::string> SerializedLabels(PipelineEventGroup& group, Flusher& flusher) {
    ZAQEventGroupSerializer serializer(&flusher);
    std::string output;
    std::string error;
    std::vector<std::string> labels;
    // A failure is recorded and an empty list returned, since ASSERT cannot be used in a function
    // with a result. The caller's comparison then fails as well.
    if (!serializer.DoSerialize(test::TakeBatch(group), output, error)) {
        ADD_FAILURE() << error;
        return labels;
    }
    zaq_logs::LogGroup parsed;
    EXPECT_TRUE(parsed.ParseFromString(output));
    // A log without the labels content adds nothing to the list, so such a log shows up as a
    // missing entry in the comparison.
    for (const auto& log : parsed.logs()) {
        for (const auto& content : log.contents()) {
            if (content.key() == "__labels__") {
                labels.push_back(content.value());
            }
        }
    }
    return labels;
}

} // namespace

// Serializes only after both processors are destroyed, because groups may wait in a queue longer
// than the configuration they were made under. Labels taken from that configuration have to stay
// readable.
TEST(PromScrapeProcessorsTest, SerializedLabelsOfOneScrapeOutliveTheProcessors) {
    // Declared first, so that it captures warnings from both processors as well as from the
    // serializer.
    test::LogCapture log(kLogWarning);
    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeScrapedGroup(
        {R"(node_cpu_seconds_total{cpu="0",mode="idle",job="sample-own-job-value"} 12.5)", "go_goroutines 7"},
        kLongTarget,
        {{EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, "1700000000123"},
         {EventGroupMetaKey::PROMETHEUS_TARGET_HASH, "hash1"}}));
    // Unlike the first group, this one carries the state, duration, size and sample count of the
    // scrape. From these the expected list gains six events about the scrape itself, after the one
    // ordinary sample.
    groups.push_back(test::MakeScrapedGroup({"process_open_fds 9"},
                                            kLongTarget,
                                            {{EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE, "OK"},
                                             {EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION, "0.500000"},
                                             {EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE, "2048"},
                                             {EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED, "3"},
                                             {EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, "1700000000123"},
                                             {EventGroupMetaKey::PROMETHEUS_UP_STATE, "true"},
                                             {EventGroupMetaKey::PROMETHEUS_TARGET_HASH, "hash1"},
                                             {EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, "2"}}));
    {
        // Held in an inner block so that the closing brace frees both harnesses, and with them the
        // configuration strings, before anything is serialized.
        auto parse = std::make_unique<test::ProcessorHarness<ProcessorPromParseMetricNative>>();
        auto relabel = std::make_unique<test::ProcessorHarness<ProcessorPromRelabelMetricNative>>();
        ASSERT_TRUE(parse->Init(kLongConfig));
        ASSERT_TRUE(relabel->Init(kLongConfig));
        // The order matters: the first processor turns the scraped lines into the metric events
        // whose labels the second one then changes.
        for (PipelineEventGroup& group : groups) {
            parse->Process(group);
            relabel->Process(group);
        }
        // Processors, their configurations and contexts go; the groups wait on.
    }

    // The flusher needs a context of its own, as those of the processors no longer exist.
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    test::TestFlusher flusher;
    flusher.SetContext(context);

    // A label is written as key, #$# and value, with | between labels. This part ends in | because
    // more labels follow it, while the health part begins with one because it comes after the
    // metric name.
    const std::string external = "cluster_region_name#$#production-east-cluster-01|";
    const std::string target = "instance#$#10.0.0.1:9100|job#$#node-exporter-with-long-name";
    const std::string health = "|hv_target_hash#$#hash1|" + target;
    // Labels come out sorted by key, so cpu and exported_job stand before instance and mode stands
    // last. The target's job keeps its name and the sample's own job moves to exported_job. The
    // second sample has no labels itself and shows only the external and target ones.
    EXPECT_EQ((std::vector<std::string>{
                  external + "cpu#$#0|exported_job#$#sample-own-job-value|" + target + "|mode#$#idle",
                  external + target,
              }),
              SerializedLabels(groups[0], flusher));
    // The ordinary sample has the external label, but the six events about the scrape do not: they
    // carry the target hash and the target labels instead. Only scrape_state has a status label,
    // which sorts after job.
    EXPECT_EQ((std::vector<std::string>{
                  external + target,
                  "__name__#$#scrape_duration_seconds" + health,
                  "__name__#$#scrape_body_size_bytes" + health,
                  "__name__#$#scrape_samples_scraped" + health,
                  "__name__#$#scrape_timeout_seconds" + health,
                  "__name__#$#scrape_state" + health + "|status#$#OK",
                  "__name__#$#up" + health,
              }),
              SerializedLabels(groups[1], flusher));
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

} // namespace ferrow
