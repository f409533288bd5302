/*
 * Runs already parsed samples through the relabelling processor and checks the labels, the health
 * metrics, the limits and the splitting of large scrapes. Samples are built directly as metric
 * events, with the target's labels and the scrape's metadata on the group, and the results are
 * mostly compared as texts. The metadata decides the path: a stream total marks a scrape's last
 * group, which gets the health metrics, and a total of 1 marks a whole scrape, which is also
 * judged against the limits and may be split. The helpers at the top build both the input and the
 * expected health metrics, so their values have to stay in step.
 */
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "test/plugin/processor/inner/ScrapedGroups.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

// The flag is defined outside this test; the declaration lets the splitting test lower it.
DECLARE_int64(prom_stream_bytes_size);

namespace ferrow {

namespace {

// One input sample: its name and its own labels in order, without "__name__", which
// MakeSampleGroup adds last.
struct Sample {
    std::string name;
    test::LabelPairs tags;
};

// Samples as the parsing processor leaves them: own labels, then "__name__".
PipelineEventGroup MakeSampleGroup(const std::vector<Sample>& samples,
                                   const test::LabelPairs& targetLabels,
                                   const test::GroupMetadataTexts& metadata) {
    // No lines are passed, since the samples are added below as metric events; the helper is used
    // for the target labels and the metadata.
    PipelineEventGroup group = test::MakeScrapedGroup({}, targetLabels, metadata);
    group.MutableEvents().clear();
    // Values count up from 1 in input order, so a dropped sample leaves a visible gap: with b gone
    // from a, b, c, the texts show "a 1" and "c 3".
    double value = 1;
    for (const Sample& sample : samples) {
        MetricEvent* metric = group.AddMetricEvent();
        metric->SetName(sample.name);
        metric->SetValue(UntypedSingleValue{value++});
        // Only seconds are set. The missing nanoseconds appear as "-" in the expected texts
        // ("1700000000.-"), which tells these samples from the health metrics with their
        // ".123000000".
        metric->SetTimestamp(1700000000);
        for (const auto& [key, tag] : sample.tags) {
            metric->SetTag(key, tag);
        }
        metric->SetTag("__name__", sample.name);
    }
    return group;
}

// The order matters to the expected texts: labels a sample lacks are appended as instance, then
// job. The lengths matter to the label limit cases, where "instance" has 8 characters and "h:9100"
// has 6.
const test::LabelPairs kTarget = {{"instance", "h:9100"}, {"job", "tj"}};

// The metadata of a scrape's last group.
test::GroupMetadataTexts LastGroup(const char* up, const char* state) {
    // The stream total is "2", so by default this is the last of several groups: it gets health
    // metrics but is neither judged against the limits nor split. Tests that want a whole scrape
    // set the total to "1".
    return {
        {EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE, state},
        {EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION, "0.250000"},
        {EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE, "1024"},
        {EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED, "3"},
        {EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, "1700000000123"},
        {EventGroupMetaKey::PROMETHEUS_UP_STATE, up},
        {EventGroupMetaKey::PROMETHEUS_TARGET_HASH, "hash1"},
        {EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, "2"},
    };
}

// Takes the map by value, so the caller's metadata keeps the key.
test::GroupMetadataTexts Without(test::GroupMetadataTexts metadata, EventGroupMetaKey key) {
    metadata.erase(key);
    return metadata;
}

// The health metrics of LastGroup("true", "OK") for the target kTarget.
std::vector<std::string> Health(bool withLimit, const char* upValue = "1", const char* state = "OK") {
    // Health metrics are stamped with the scrape time from the metadata, 1700000000123 ms, and not
    // with the time of the samples. Unlike relabelled samples they keep "__name__", and they carry
    // the target hash as a label.
    const std::string tail = " 1700000000.123000000 __name__=";
    const std::string labels = ",hv_target_hash=hash1,instance=h:9100,job=tj";
    std::vector<std::string> metrics = {
        "scrape_duration_seconds 0.25" + tail + "scrape_duration_seconds" + labels,
        "scrape_body_size_bytes 1024" + tail + "scrape_body_size_bytes" + labels,
    };
    // The limit metric sits between body size and samples scraped, so it shifts the positions of
    // those after it. Its value 1000 has to match the sample_limit of the row that asks for it.
    if (withLimit) {
        metrics.push_back("scrape_samples_limit 1000" + tail + "scrape_samples_limit" + labels);
    }
    metrics.push_back("scrape_samples_scraped 3" + tail + "scrape_samples_scraped" + labels);
    // The configurations here set no timeout, so 10 is what the processor reports without one.
    metrics.push_back("scrape_timeout_seconds 10" + tail + "scrape_timeout_seconds" + labels);
    // scrape_state has the same value as up, 1 or 0, and puts the state's text in a "status"
    // label. These two stay last, which the limit test relies on to find them from the end.
    metrics.push_back("scrape_state " + std::string(upValue) + tail + "scrape_state" + labels + ",status=" + state);
    metrics.push_back("up " + std::string(upValue) + tail + "up" + labels);
    return metrics;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ProcessorPromRelabelMetricNativeTest : public ::testing::Test {
protected:
    // Captures from warning level up, so an empty capture means that neither a warning nor an
    // error was written.
    test::LogCapture mLog{kLogWarning};
    test::ProcessorHarness<ProcessorPromRelabelMetricNative> mHarness;
};

} // namespace

TEST_F(ProcessorPromRelabelMetricNativeTest, InitTakesTheJobKeys) {
    EXPECT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    EXPECT_EQ("processor_prom_relabel_metric_native", mHarness.Plugin().Name());
    // A number where a list of rules belongs makes Init fail, and the error has to name the
    // relabel configuration.
    EXPECT_FALSE(mHarness.Init(R"({"job_name": "j", "metric_relabel_configs": 1})"));
    EXPECT_TRUE(mLog.Contains({"error\t", "metric relabel config error:"})) << mLog.All();
}

TEST_F(ProcessorPromRelabelMetricNativeTest, MergesRelabelsAndAppendsHealth) {
    // Despite its name the rule drops only b: the row that uses it with three samples keeps c as
    // well as a.
    const char* const kKeepA = R"({"job_name": "j", "metric_relabel_configs": [
        {"action": "drop", "source_labels": ["__name__"], "regex": "b"}]})";
    // "__address__" is a target label the rule can still read, while "__ext" is an external label
    // with the same kind of prefix. The row expects seen=h:9100 and __ext=x but no __address__,
    // which fixes the order: rules, removal of internal labels, external labels.
    const char* const kSeesInternal = R"({"job_name": "j", "external_labels": {"zone": "z1", "__ext": "x"},
        "metric_relabel_configs": [{"action": "replace", "source_labels": ["__address__"], "target_label": "seen"}]})";
    struct Row {
        const char* name;
        const char* config;
        std::vector<Sample> samples;
        test::LabelPairs target;
        test::GroupMetadataTexts metadata;
        std::vector<std::string> metrics;
        // The one error expected in the log, without its level and location; null means that
        // nothing may be logged.
        const char* error;
    };
    // On a clash the target's value takes the label and the sample's own value moves to a name
    // prefixed with "exported_", repeated until the name is free. With job=own and
    // exported_job=older, "exported_job" is taken, so own ends up in exported_exported_job.
    // Relabelled samples lose "__name__" from their tags, the name staying on the event; the row
    // without rules and tags keeps it and gets no external label either.
    const Row rows[] = {
        {"a clashing job label is kept as exported_job",
         R"({"job_name": "j"})",
         {{"m", {{"job", "own"}}}},
         kTarget,
         {},
         {"m 1 1700000000.- job=tj,instance=h:9100,exported_job=own"},
         nullptr},
        {"an exported_job the sample has already pushes the clash one prefix further",
         R"({"job_name": "j"})",
         {{"m", {{"job", "own"}, {"exported_job", "older"}}}},
         kTarget,
         {},
         {"m 1 1700000000.- job=tj,exported_job=older,instance=h:9100,exported_exported_job=own"},
         nullptr},
        {"a target label named like the exported one is set first",
         R"({"job_name": "j"})",
         {{"m", {{"job", "own"}}}},
         {{"exported_job", "te"}, {"job", "tj"}},
         {},
         {"m 1 1700000000.- job=tj,exported_job=te,exported_exported_job=own"},
         nullptr},
        {"an empty own value is no label and clashes with nothing",
         R"({"job_name": "j"})",
         {{"m", {{"job", ""}}}},
         kTarget,
         {},
         {"m 1 1700000000.- job=tj,instance=h:9100"},
         nullptr},
        {"a label without a value is dropped, as Prometheus has no such label",
         R"({"job_name": "j"})",
         {{"m", {{"e", ""}, {"x", "1"}}}},
         kTarget,
         {},
         {"m 1 1700000000.- x=1,instance=h:9100,job=tj"},
         nullptr},
        {"external labels add what a sample lacks and override none of its labels",
         R"({"job_name": "j", "external_labels": {"job": "ext", "zone": "z1", "region": "r1"}})",
         {{"m", {{"zone", "own"}}}},
         kTarget,
         {},
         {"m 1 1700000000.- zone=own,instance=h:9100,job=tj,region=r1"},
         nullptr},
        {"honor_labels keeps the sample's own job",
         R"({"job_name": "j", "honor_labels": true})",
         {{"m", {{"job", "own"}}}},
         kTarget,
         {},
         {"m 1 1700000000.- job=own,instance=h:9100"},
         nullptr},
        {"an internal target label reaches the rules and is gone before the external labels",
         kSeesInternal,
         {{"m", {{"a", "1"}}}},
         {{"__address__", "h:9100"}, {"instance", "h:9100"}},
         {},
         {"m 1 1700000000.- a=1,instance=h:9100,seen=h:9100,__ext=x,zone=z1"},
         nullptr},
        {"a dropping rule keeps the others in order",
         kKeepA,
         {{"a", {}}, {"b", {}}, {"c", {}}},
         kTarget,
         {},
         {"a 1 1700000000.- instance=h:9100,job=tj", "c 3 1700000000.- instance=h:9100,job=tj"},
         nullptr},
        {"a rule applies without target labels",
         kKeepA,
         {{"a", {}}, {"b", {}}},
         {},
         {},
         {"a 1 1700000000.- "},
         nullptr},
        {"no rules and no tags leave the samples untouched",
         R"({"job_name": "j", "external_labels": {"zone": "z1"}})",
         {{"a", {{"x", "y"}}}},
         {},
         {},
         {"a 1 1700000000.- x=y,__name__=a"},
         nullptr},
        {"the last group gets six health metrics",
         R"({"job_name": "j"})",
         {{"a", {}}},
         kTarget,
         LastGroup("true", "OK"),
         Concat({"a 1 1700000000.- instance=h:9100,job=tj"}, Health(false)),
         nullptr},
        {"seven with a sample limit",
         R"({"job_name": "j", "sample_limit": 1000})",
         {{"a", {}}},
         kTarget,
         LastGroup("true", "OK"),
         Concat({"a 1 1700000000.- instance=h:9100,job=tj"}, Health(true)),
         nullptr},
        {"a down target",
         R"({"job_name": "j"})",
         {},
         kTarget,
         LastGroup("false", "ERR_HTTP_500"),
         Health(false, "0", "ERR_HTTP_500"),
         nullptr},
        {"health values that are not numbers count as 0",
         R"({"job_name": "j"})",
         {},
         kTarget,
         [] {
             // Without a state the metric is still written, with an empty "status" label. The
             // values below fail in three ways: no number at all, a negative one, and digits with
             // a trailing letter.
             test::GroupMetadataTexts metadata = Without(LastGroup("true", "OK"), EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE);
             metadata[EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION] = "fast";
             metadata[EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE] = "-1";
             metadata[EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED] = "3x";
             return metadata;
         }(),
         [] {
             // Without the limit metric, positions 0 to 2 are duration, body size and samples
             // scraped. The spaces around each searched number tie the replacement to the value
             // and keep the rest of the text as it is.
             std::vector<std::string> metrics = Health(false, "1", "");
             metrics[0].replace(metrics[0].find(" 0.25 "), 6, " 0 ");
             metrics[1].replace(metrics[1].find(" 1024 "), 6, " 0 ");
             metrics[2].replace(metrics[2].find(" 3 "), 3, " 0 ");
             return metrics;
         }(),
         nullptr},
        {"a last group without scrape time",
         R"({"job_name": "j"})",
         {{"a", {}}},
         kTarget,
         Without(LastGroup("true", "OK"), EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC),
         {"a 1 1700000000.- instance=h:9100,job=tj"},
         "scrape_timestamp_milliseconds is not set:"},
        {"a last group without stream id",
         R"({"job_name": "j"})",
         {{"a", {}}},
         kTarget,
         Without(LastGroup("true", "OK"), EventGroupMetaKey::PROMETHEUS_TARGET_HASH),
         {"a 1 1700000000.- instance=h:9100,job=tj"},
         "prometheus stream id:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mHarness.Init(row.config));
        mLog.Clear();
        PipelineEventGroup group = MakeSampleGroup(row.samples, row.target, row.metadata);
        mHarness.Process(group);
        EXPECT_EQ(row.metrics, test::DescribeMetrics(group));
        // The target's labels now belong to the samples, so none may be left on the group.
        EXPECT_TRUE(group.GetTags().Empty());
        for (const PipelineEventPtr& event : group.GetEvents()) {
            // The tags keep their own byte count, which has to follow each merge, rename and
            // removal. It is compared with a fresh sum of key and value lengths: x=y and
            // __name__=a give 2 + 9 = 11.
            size_t bytes = 0;
            for (const auto& [key, value] : event.Cast<MetricEvent>().GetTags()) {
                bytes += key.size() + value.size();
            }
            EXPECT_EQ(bytes, event.Cast<MetricEvent>().GetTags().DataSize());
        }
        if (row.error == nullptr) {
            EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
        } else {
            // Comparing the whole list means exactly one line of error level. Both rows that
            // expect one still keep their sample and get no health metrics.
            EXPECT_EQ(std::vector<std::string>{std::string("error\t\t") + row.error}, mLog.LinesWithoutLocation());
        }
    }
}

// A metric relabel rule whose expression backtracks without end elsewhere is decided
// here, at once and right: the samples it matches are dropped, the others kept.
TEST_F(ProcessorPromRelabelMetricNativeTest, BacktrackingRulesAreDecided) {
    // The expression has to match the whole value. The 10240 letters match and m is dropped; with
    // a "c" at the end they do not, so n stays, and o has no label s, while the rule needs at
    // least one "a". The value with the "c" is the hard one, as a run of a's can be divided into
    // "a" and "aa" in exponentially many ways.
    ASSERT_TRUE(mHarness.Init(
        R"({"job_name": "j", "metric_relabel_configs": [{"source_labels": ["s"], "regex": "(a|aa)+b?", "action": "drop"}]})"));
    // Takes out alarms raised earlier, so the check at the end sees only those raised by
    // processing.
    test::TakeAlarms();
    const std::string stuck(10 * 1024, 'a');
    PipelineEventGroup group
        = MakeSampleGroup({{"m", {{"s", stuck}}}, {"n", {{"s", stuck + "c"}}}, {"o", {}}}, kTarget, {});
    mHarness.Process(group);
    ASSERT_EQ(2U, group.GetEvents().size());
    EXPECT_EQ("n", group.GetEvents()[0].Cast<MetricEvent>().GetName());
    EXPECT_EQ("o", group.GetEvents()[1].Cast<MetricEvent>().GetName());
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// "sample_limit" counts the samples the metric relabel rules keep, as Prometheus
// counts them, and the label limits judge each sample's labels after the target's and
// the rules': a scrape (in one group) over one keeps only its health metrics, "up" 0,
// its state the limit, and one warning names the target and what passed the limit. The
// last of several groups is not judged alone: the scraper counted the lines of such a
// scrape.
TEST_F(ProcessorPromRelabelMetricNativeTest, AScrapeOverALimitKeepsOnlyItsHealth) {
    // "config" is a fragment spliced into the object after the job name, "groups" is the stream
    // total as text, and "told" is the part of the warning that follows the common prefix.
    struct Case {
        const char* name;
        const char* config; // besides the job name
        const char* groups;
        std::vector<Sample> samples;
        const char* state; // null: not over
        const char* told;
    };
    const std::vector<Sample> abc = {{"a", {}}, {"b", {}}, {"c", {}}};
    const char* dropC = R"("sample_limit": 2, "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "c", "action": "drop"}])";
    // The limits are inclusive and count the target's labels and "__name__" too. Sample a has 3
    // labels (__name__, instance, job) and fits label_limit 3, while b has x as a fourth.
    // "instance" and "__name__" have exactly 8 characters and pass a name limit of 8, "longname1"
    // has 9; "h:9100" passes a value limit of 6, "1234567" does not.
    const Case cases[] = {
        {"three samples, limit 2", R"("sample_limit": 2)", "1", abc, "ERR_SAMPLE_LIMIT_EXCEEDED",
         "sample limit exceeded: 3 samples"},
        {"three samples, a rule drops one", dropC, "1", abc, nullptr, ""},
        {"three samples, a rule drops none",
         R"("sample_limit": 2, "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "x", "action": "drop"}])",
         "1", abc, "ERR_SAMPLE_LIMIT_EXCEEDED", "sample limit exceeded: 3 samples"},
        {"the last of two groups", R"("sample_limit": 2)", "2", abc, nullptr, ""},
        {"one sample with a label more than label_limit", R"("label_limit": 3)", "1",
         {{"a", {}}, {"b", {{"x", "1"}}}}, "ERR_LABEL_LIMIT_EXCEEDED",
         "label_limit exceeded (metric: b, number of labels: 4, limit: 3)"},
        {"labels at label_limit, a rule drops the one more", R"("label_limit": 3, "metric_relabel_configs": [
             {"regex": "x", "action": "labeldrop"}])", "1", {{"a", {}}, {"b", {{"x", "1"}}}}, nullptr, ""},
        {"a label name longer than label_name_length_limit", R"("label_name_length_limit": 8)", "1",
         {{"a", {}}, {"b", {{"longname1", "1"}}}}, "ERR_LABEL_LIMIT_EXCEEDED",
         "label_name_length_limit exceeded (metric: b, label name: longname1, length: 9, limit: 8)"},
        {"a value longer than label_value_length_limit", R"("label_value_length_limit": 6)", "1",
         {{"a", {}}, {"b", {{"x", "1234567"}}}}, "ERR_LABEL_LIMIT_EXCEEDED",
         "label_value_length_limit exceeded (metric: b, label name: x, value length: 7, limit: 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = std::string(R"({"job_name": "j", )") + c.config + "}";
        ASSERT_TRUE(mHarness.Init(config.c_str()));
        mLog.Clear();
        test::GroupMetadataTexts metadata = LastGroup("true", "OK");
        metadata[EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL] = c.groups;
        // The warning has to name the target, which is looked for below by the prefix "limit-".
        // This value and the label name hv_target_hash exceed the length limits of the last two
        // cases, yet the health metrics are still expected: they are not judged themselves.
        metadata[EventGroupMetaKey::PROMETHEUS_TARGET_HASH] = std::string("limit-") + c.name;
        PipelineEventGroup group = MakeSampleGroup(c.samples, kTarget, metadata);
        mHarness.Process(group);
        std::vector<std::string> metrics = test::DescribeMetrics(group);
        // Stops the case if the health metrics are missing, since the subtraction below would wrap
        // around on a shorter list.
        ASSERT_LE(6U, metrics.size());
        const size_t health = metrics.size() - 2;
        if (c.state != nullptr) {
            // Six health metrics, or seven when the case sets sample_limit, which adds
            // scrape_samples_limit.
            EXPECT_GE(7U, metrics.size()) << "health only";
            EXPECT_NE(std::string::npos, metrics[health].find("scrape_state 0 ")) << metrics[health];
            EXPECT_NE(std::string::npos, metrics[health].find(std::string("status=") + c.state)) << metrics[health];
            EXPECT_EQ(0U, metrics.back().find("up 0 ")) << metrics.back();
            EXPECT_EQ(1U, mLog.Count({std::string("prometheus scrape refused:") + c.told, "limit-"})) << mLog.All();
        } else {
            // A result of 0 from find means that the text starts there: the first sample is still
            // in front, and up, the last metric, is still 1.
            EXPECT_EQ(0U, metrics[0].find("a 1 "));
            EXPECT_EQ(0U, metrics.back().find("up 1 ")) << metrics.back();
            EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
        }
    }
}

// A scrape that arrives as one group goes on in groups of about prom_stream_bytes_size,
// every sample once and in order, the health metrics in the last one.
TEST_F(ProcessorPromRelabelMetricNativeTest, AWholeScrapeGoesOnInGroupsOfTheStreamSize) {
    // Restores the flags when the test ends, also after a failed ASSERT, so the small stream size
    // does not reach other tests.
    gflags::FlagSaver saver;
    FLAGS_prom_stream_bytes_size = 4096;
    ASSERT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    std::vector<Sample> samples;
    for (int i = 0; i < 300; ++i) {
        // After the merge each sample has 40 bytes of tags: k with 20 letters is 21,
        // instance=h:9100 is 14 and job=tj is 5. That is 12000 bytes for 300 samples, nearly three
        // times the stream size before the names are counted.
        samples.push_back({"m" + std::to_string(i), {{"k", std::string(20, 'v')}}});
    }
    test::GroupMetadataTexts whole = LastGroup("true", "OK");
    // A total of 1 marks the group as the whole scrape, which is what allows it to be split; the
    // same samples with a total of 2 are added below for contrast.
    whole[EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL] = "1";
    std::vector<PipelineEventGroup> groups;
    groups.push_back(MakeSampleGroup({{"small", {}}}, kTarget, {}));
    groups.push_back(MakeSampleGroup(samples, kTarget, whole));
    // The last of several groups, which the scraper sized, stays whole.
    groups.push_back(MakeSampleGroup(samples, kTarget, LastGroup("true", "OK")));
    // Taken before processing, because afterwards the vector holds more groups and its positions
    // have shifted.
    const auto buffer = groups[1].GetSourceBuffer();
    // Calls the plugin with the vector itself, as splitting has to insert groups into it.
    mHarness.Plugin().Process(groups);
    // The small group, at least three pieces and the untouched last group make 5 or more. The
    // ASSERT also guards the indexing below.
    ASSERT_GT(groups.size(), 4U);
    EXPECT_EQ(1U, groups[0].GetEvents().size()) << "a small group stays as it is";
    // The 300 samples and six health metrics, all in one group although they exceed the stream
    // size.
    EXPECT_EQ(306U, groups.back().GetEvents().size());
    // With this group removed, everything from position 1 on is a piece of the split scrape.
    groups.pop_back();
    std::vector<std::string> names;
    for (size_t g = 1; g < groups.size(); ++g) {
        SCOPED_TRACE(g);
        // The size is a target and not a hard bound, so a piece may pass it by up to 512 bytes.
        EXPECT_LE(groups[g].DataSize(), 4096U + 512U);
        // Pieces share the source buffer of the group they were cut from, and each keeps the
        // metadata that names the target.
        EXPECT_EQ(buffer, groups[g].GetSourceBuffer());
        EXPECT_EQ("hash1", groups[g].GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
        for (const PipelineEventPtr& event : groups[g].GetEvents()) {
            // Events point back to their group. Splitting hands them to new groups, and a growing
            // vector moves the groups themselves, so a pointer not updated after either step would
            // refer to the wrong place.
            EXPECT_EQ(&groups[g], event->GetPipelineEventGroup());
            names.emplace_back(event.Cast<MetricEvent>().GetName());
        }
    }
    // The names are gathered across the pieces in order, so the count and the loop below together
    // show that no sample was lost, doubled or moved, and that the health metrics follow the last
    // sample.
    ASSERT_EQ(300U + Health(false).size(), names.size());
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ("m" + std::to_string(i), names[static_cast<size_t>(i)]);
    }
    EXPECT_EQ("up", names.back());
}

TEST_F(ProcessorPromRelabelMetricNativeTest, EventsOtherThanMetricsLeaveALabelledGroup) {
    ASSERT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    PipelineEventGroup group = MakeSampleGroup({{"a", {}}}, kTarget, {});
    // The log event is added after the sample to a group with target labels; only the relabelled
    // sample may remain.
    group.AddLogEvent()->SetContent("content", "x");
    mHarness.Process(group);
    EXPECT_EQ(std::vector<std::string>{"a 1 1700000000.- instance=h:9100,job=tj"}, test::DescribeMetrics(group));
}

} // namespace ferrow
