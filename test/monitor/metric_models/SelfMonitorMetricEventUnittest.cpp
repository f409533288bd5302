/*
 * Checks SelfMonitorMetricEvent, which turns a metrics record snapshot or a plugin host's map of
 * JSON texts into a category, labels, counters and gauges. The first tests look at reading from
 * both sources, then at the key that tells series apart, then at merging, interval counting and
 * writing the series out as a MetricEvent. Most record readings go through a helper that creates,
 * collects and drops a record, so the events compared later stand on their own data. SeriesPasses
 * joins the steps in their working order: read, set the interval, insert or merge by key, ask to
 * send, write, ask to delete.
 */
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/MetricManager.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/MetricRecord.h"
#include "test/support/LogCapture.h"
#include "test/support/FakeClock.h"

namespace ferrow {

using namespace std::chrono_literals;

namespace {

// Self-monitoring reads its time through a plain function; this is the one it gets.
test::FakeClock sClock(1700000000);

using HostMetric = std::map<std::string, std::string>;

// Gives the three JSON texts a plugin host hands over. The default "{}" parses as an empty object,
// so a test that names only labels gets no counters or gauges and no parse error from them.
HostMetric Host(const std::string& labels, const std::string& counters = "{}", const std::string& gauges = "{}") {
    return {{"labels", labels}, {"counters", counters}, {"gauges", gauges}};
}

// Makes a reading through a real record, so it passes the same collecting step as production
// metrics. Both the record and the snapshot list end with this call, which means the returned
// event must hold its own copies of names and values.
SelfMonitorMetricEvent Reading(const std::string& category,
                               MetricLabels labels,
                               const std::map<std::string, uint64_t>& counters = {},
                               const std::map<std::string, double>& gauges = {}) {
    // Labels go in unsorted and unfiltered, as the caller listed them; ordering and duplicates are
    // left to the event.
    MetricsRecord record(category, std::make_shared<MetricLabels>(std::move(labels)),
                         std::make_shared<DynamicMetricLabels>());
    for (const auto& [name, value] : counters) {
        record.CreateCounter(name)->Add(value);
    }
    for (const auto& [name, value] : gauges) {
        record.CreateDoubleGauge(name)->Set(value);
    }
    MetricsSnapshotList snapshotList;
    // The snapshot is used while the list is still in scope, since Collect is given that list to
    // put it in.
    const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
    return SelfMonitorMetricEvent(*snapshot);
}

} // namespace

TEST(SelfMonitorMetricEventTest, ReadsASnapshotRecord) {
    // Counts how often the dynamic label's function runs, which is checked below.
    int calls = 0;
    auto labels = std::make_shared<MetricLabels>(MetricLabels{{"a", "1"}, {"b", "2"}, {"a", "3"}});
    auto dynamic = std::make_shared<DynamicMetricLabels>(DynamicMetricLabels{{"project", [&calls] {
                                                                                 ++calls;
                                                                                 return std::string("p1 p2 ");
                                                                             }}});
    MetricsRecord record("agent", labels, dynamic);
    record.CreateCounter("in")->Add(4);
    // 2500 microseconds are 2.5 ms; the reading is expected to hold the whole milliseconds, 2,
    // among the counters and not among the gauges.
    record.CreateTimeCounter("total_process_time_ms")->Add(2500us);
    record.CreateIntGauge("memory_used_mb")->Set(512);
    record.CreateDoubleGauge("cpu")->Set(0.5);

    MetricsSnapshotList snapshot;
    SelfMonitorMetricEvent event(*record.Collect(snapshot));
    EXPECT_EQ("agent", event.GetCategory());
    EXPECT_EQ("3", event.GetLabel("a")); // a later pair of one name wins
    EXPECT_EQ("2", event.GetLabel("b"));
    EXPECT_EQ("p1 p2 ", event.GetLabel("project"));
    // The function ran once for collecting, reading and looking up together, so the label's value
    // is fixed at that moment and GetLabel does not call it again.
    EXPECT_EQ(1, calls);
    EXPECT_EQ(4u, event.GetCounter("in"));
    EXPECT_EQ(2u, event.GetCounter("total_process_time_ms"));
    EXPECT_EQ(512.0, event.GetGauge("memory_used_mb"));
    EXPECT_EQ(0.5, event.GetGauge("cpu"));
    EXPECT_TRUE(event.IsUpdated());

    // An absent name gives an empty string or zero, not a failure, so a caller cannot tell a
    // missing counter from one that stands at 0.
    EXPECT_EQ("", event.GetLabel("absent"));
    EXPECT_EQ(0u, event.GetCounter("absent"));
    EXPECT_EQ(0.0, event.GetGauge("absent"));
}

// A metrics pass reads every record into one event: nothing of an earlier reading
// (labels, values, interval, pass count) may show in a later one.
TEST(SelfMonitorMetricEventTest, OneEventReadsRecordAfterRecordAsFreshOnesDo) {
    // Forty characters exceed the inline buffer of the usual std::string implementations, so these
    // labels need heap storage while the short ones do not.
    const std::string path(40, 'p');
    // The counters and gauges are both what is put into the record and what is expected back; the
    // labels have their own expected map because duplicates and dynamic labels change them.
    struct Case {
        const char* name;
        MetricLabels labels;
        DynamicMetricLabels dynamic;
        std::map<std::string, std::string> read;
        std::map<std::string, uint64_t> counters;
        std::map<std::string, double> gauges;
    } cases[] = {
        {"many labels, one name twice",
         {{"project", "proj"}, {"logstore", "access"}, {"file_name", path}, {"z", "1"}, {"a", path + "a"},
          {"file_name", path + "b"}, {"file_dev", "64768"}, {"file_inode", "123456789"}},
         {},
         {{"a", path + "a"}, {"file_dev", "64768"}, {"file_inode", "123456789"}, {"file_name", path + "b"},
          {"logstore", "access"}, {"project", "proj"}, {"z", "1"}},
         {{"out_events_total", 5}, {"out_size_bytes", 7}},
         {{"size_bytes", 9.0}}},
        {"fewer labels, a dynamic one over a static one",
         {{"b", "static"}},
         {{"b", [] { return std::string("dynamic value that is long"); }}, {"c", [] { return std::string("3"); }}},
         {{"b", "dynamic value that is long"}, {"c", "3"}},
         {},
         {{"cpu", 0.5}}},
        {"no labels, no values", {}, {}, {}, {}, {}},
        {"long labels again",
         {{"file_name", path + "c"}, {"file_inode", "1"}},
         {},
         {{"file_inode", "1"}, {"file_name", path + "c"}},
         {{"in", 1}},
         {}},
    };
    // Lives across the cases, whose order matters: eight label pairs, then two labels, then none,
    // then long ones again. Each reading thus meets leftovers of a different size, and a label not
    // cleared would show up in the next comparison.
    SelfMonitorMetricEvent reused;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsRecord record("plugin_source", std::make_shared<MetricLabels>(c.labels),
                             std::make_shared<DynamicMetricLabels>(c.dynamic));
        for (const auto& [name, value] : c.counters) {
            record.CreateCounter(name)->Add(value);
        }
        for (const auto& [name, value] : c.gauges) {
            record.CreateDoubleGauge(name)->Set(value);
        }
        MetricsSnapshotList snapshotList;
        const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
        const SelfMonitorMetricEvent fresh(*snapshot);
        // Dirties the event before it is read into: the interval becomes 7 and ShouldSend counts
        // one pass. Read has to drop both, so the interval must match a fresh event's and the
        // count must be 0.
        reused.SetInterval(7);
        reused.ShouldSend();
        reused.Read(*snapshot);
        EXPECT_EQ(fresh.GetKey(), reused.GetKey());
        EXPECT_EQ(fresh.GetCategory(), reused.GetCategory());
        // Both events are compared with the written expectation, not just with each other, so a
        // mistake they share is still noticed.
        EXPECT_EQ(c.read, reused.GetLabels());
        EXPECT_EQ(c.read, fresh.GetLabels());
        EXPECT_EQ(c.counters, reused.GetCounters());
        EXPECT_EQ(c.gauges, reused.GetGauges());
        EXPECT_EQ(fresh.GetInterval(), reused.GetInterval());
        EXPECT_EQ(0, reused.GetPassCount());
        EXPECT_TRUE(reused.IsUpdated());
    }
}

// Labels and counters count only when their JSON value is a string, while gauges take numbers and
// numeric strings. Entries of another type are left out without spoiling the rest.
TEST(SelfMonitorMetricEventTest, ReadsPluginHostMetrics) {
    SelfMonitorMetricEvent event(Host(R"({"metric_category":"plugin","plugin_id":"7","n":5})",
                                      R"({"a":"12abc","b":"-5","c":"abc","d":9,"e":" 3.9","f":"1e400"})",
                                      R"({"x":1.5,"y":"2.25","z":true,"w":-3})"));
    EXPECT_EQ("plugin", event.GetCategory());
    // "metric_category" moves into the category and is not kept as a label; "n" is dropped because
    // 5 is a number and not a string.
    EXPECT_EQ((std::map<std::string, std::string>{{"plugin_id", "7"}}), event.GetLabels());
    // Text is read as far as it is numeric: "12abc" gives 12 and " 3.9" gives 3. "abc" has no
    // number, "-5" is below zero and "1e400" is beyond a double's range; these three stay present
    // with 0. "d" is missing altogether because its 9 is not a string.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 12}, {"b", 0}, {"c", 0}, {"e", 3}, {"f", 0}}),
              event.GetCounters());
    // The string "2.25" is converted and -3 keeps its sign, as gauges may be negative; the boolean
    // "z" is skipped.
    EXPECT_EQ((std::map<std::string, double>{{"x", 1.5}, {"y", 2.25}, {"w", -3.0}}), event.GetGauges());
}

// A failure in the labels text ends the reading: counters and gauges stay empty even where their
// texts are good. A failure in counters or gauges costs only that part. A missing category is
// logged too, but everything else is still read under "unknown".
TEST(SelfMonitorMetricEventTest, PluginHostMetricsThatDoNotParse) {
    // The three size_t fields are how many entries should survive, and the last one is the text
    // the logged error has to match.
    struct Case {
        const char* name;
        HostMetric metric;
        std::string category;
        size_t labels;
        size_t counters;
        size_t gauges;
        std::string logged;
    } cases[] = {
        {"labels text broken", Host("{", R"({"a":"1"})", R"({"g":1})"), "unknown", 0, 0, 0, "parse go metric:labels"},
        {"labels missing", {{"counters", "{}"}, {"gauges", "{}"}}, "unknown", 0, 0, 0, "parse go metric:labels"},
        {"counters text broken", Host(R"({"metric_category":"c","k":"v"})", "[", R"({"g":1})"), "c", 1, 0, 1,
         "parse go metric:counters"},
        {"gauges text broken", Host(R"({"metric_category":"c"})", R"({"a":"1"})", "x"), "c", 0, 1, 0,
         "parse go metric:gauges"},
        {"category missing", Host(R"({"k":"v"})", R"({"a":"1"})"), "unknown", 1, 1, 0,
         "parse go metric:labels\terr:metric_category not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the event does, because parsing and its logging happen in the
        // constructor.
        test::LogCapture capture;
        SelfMonitorMetricEvent event(c.metric);
        EXPECT_EQ(c.category, event.GetCategory());
        EXPECT_EQ(c.labels, event.GetLabels().size());
        EXPECT_EQ(c.counters, event.GetCounters().size());
        EXPECT_EQ(c.gauges, event.GetGauges().size());
        EXPECT_TRUE(capture.Contains({"error", c.logged})) << capture.All();
    }
}

TEST(SelfMonitorMetricEventTest, KeyIdentifiesCategoryAndLabelSet) {
    // The labels are given as b, a here and as a, b in the host's JSON, so equal keys also show
    // that the order of labels does not matter.
    SelfMonitorMetricEvent record = Reading("plugin", {{"b", "2"}, {"a", "1"}});
    SelfMonitorMetricEvent host(Host(R"({"metric_category":"plugin","a":"1","b":"2"})"));
    EXPECT_EQ(record.GetKey(), host.GetKey()); // same series, whichever way it was read

    // Each entry differs from the first record in one respect. The last holds a single label whose
    // value is "1;b:2": joined naively as name:value pairs, it would read "a:1;b:2", just like the
    // two labels a=1 and b=2, yet the key must differ.
    struct Case {
        const char* name;
        SelfMonitorMetricEvent other;
    } differs[] = {
        {"other category", Reading("pipeline", {{"a", "1"}, {"b", "2"}})},
        {"other value", Reading("plugin", {{"a", "1"}, {"b", "3"}})},
        {"fewer labels", Reading("plugin", {{"a", "1"}})},
        {"separators inside a value", Reading("plugin", {{"a", "1;b:2"}})},
    };
    for (const auto& c : differs) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(record.GetKey(), c.other.GetKey());
    }
}

TEST(SelfMonitorMetricEventTest, MergeSumsCountersAndTakesLatestGauges) {
    SelfMonitorMetricEvent series = Reading("runner", {{"runner_name", "r"}}, {{"in", 3}, {"only_old", 1}}, {{"g", 1.0}});
    series.SetInterval(10);
    // Called for its side effect: each call counts one pass. With interval 10, two calls bring the
    // count to 2 without making the series due.
    series.ShouldSend();
    series.ShouldSend();
    ASSERT_EQ(2, series.GetPassCount());

    SelfMonitorMetricEvent same = Reading("runner", {{"runner_name", "r"}}, {{"in", 4}, {"new", 2}}, {{"g", 7.0}});
    same.SetInterval(10);
    series.Merge(same);
    EXPECT_EQ(2, series.GetPassCount()); // same interval: the count goes on
    // "in" is 3 + 4 = 7, "new" comes in from the merged reading, and "only_old" stays though that
    // reading lacks it.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"in", 7}, {"new", 2}, {"only_old", 1}}), series.GetCounters());
    EXPECT_EQ(7.0, series.GetGauge("g"));
    EXPECT_TRUE(series.IsUpdated());

    same.SetInterval(5); // the rule changed: the count restarts, the sums stay
    series.Merge(same);
    EXPECT_EQ(5, series.GetInterval());
    EXPECT_EQ(0, series.GetPassCount());
    // The same reading was merged twice, so "in" is 3 + 4 + 4 = 11; a change of interval does not
    // discard what has not been sent yet.
    EXPECT_EQ(11u, series.GetCounter("in"));
}

namespace {

// The value of `name` in the named values of `metric`, or nothing.
std::optional<UntypedMultiDoubleValue> ValueOf(const MetricEvent& metric, const std::string& name) {
    // The pointer is null when the event holds another kind of value or none, so it is tested
    // before the lookup.
    const auto* values = metric.GetValue<UntypedMultiDoubleValues>();
    UntypedMultiDoubleValue out;
    if (values == nullptr || !values->GetValue(name, out)) {
        return std::nullopt;
    }
    return out;
}

// Drives one series through metrics passes the way the self-monitor does: the pass's
// reading (if any) gets its rule's interval and is merged, then every entry is asked
// whether to send and whether to go.
class SeriesPasses {
public:
    // One sending of the series: the pass it fell on, and the values of "n" and "g" at that time.
    struct Write {
        int pass;
        uint64_t counter;
        double gauge;
    };

    // Runs one pass; an empty optional means the record gave no reading this time. The entries are
    // still asked in that case, which is how intervals run on and stale series go away.
    void Pass(std::optional<int32_t> readingInterval) {
        // Raised first, so passes are numbered from 1 and match the numbers in the test's table.
        ++mPass;
        if (readingInterval) {
            // Each reading adds 1 to "n" and sets "g" to the pass number. In a write, the counter
            // therefore tells how many readings were summed and the gauge tells which was the
            // latest.
            SelfMonitorMetricEvent reading = Reading("pipeline", {{"pipeline_name", "p"}}, {{"n", 1}},
                                                     {{"g", static_cast<double>(mPass)}});
            reading.SetInterval(*readingInterval);
            auto it = mSeries.find(reading.GetKey());
            if (it == mSeries.end()) {
                // A first reading becomes the series itself and brings its interval along; later
                // ones with the same key are merged into it.
                mSeries.emplace(reading.GetKey(), reading);
            } else {
                it->second.Merge(reading);
            }
        }
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        // No increment in the loop header, because erasing invalidates the iterator and the body
        // has to choose the next one.
        for (auto it = mSeries.begin(); it != mSeries.end();) {
            // Sending is asked before deleting, so a series with interval 0 is written in the very
            // pass that erases it. Both questions are put in every pass, due or not, since
            // ShouldSend also does the counting.
            if (it->second.ShouldSend()) {
                MetricEvent* metric = group.AddMetricEvent();
                it->second.ReadAsMetricEvent(metric);
                // The optionals are dereferenced directly: every reading here carries "n" and "g",
                // and merging or writing does not remove names.
                mWrites.push_back({mPass, static_cast<uint64_t>(ValueOf(*metric, "n")->Value),
                                   ValueOf(*metric, "g")->Value});
            }
            it = it->second.ShouldDelete() ? mSeries.erase(it) : std::next(it);
        }
    }

    const std::vector<Write>& Writes() const { return mWrites; }
    bool Present() const { return !mSeries.empty(); }

private:
    int mPass = 0;
    // Keyed by GetKey(). Since each reading has the same category and label, there is at most one
    // entry, which is what lets Present() stand for the series.
    std::unordered_map<uint64_t, SelfMonitorMetricEvent> mSeries;
    std::vector<Write> mWrites;
};

} // namespace

TEST(SelfMonitorMetricEventTest, SendIntervalsMergeAndStaleSeries) {
    using Plan = std::vector<std::optional<int32_t>>; // per pass: the reading's interval, or no reading
    // Parentheses matter: this is 20 passes, each with a reading of interval 10. Braces would give
    // just two passes, with intervals 20 and 10.
    const Plan tenPasses(20, 10);
    struct Written {
        int pass;
        uint64_t counter; // summed since the last write
        double gauge;     // as of the latest reading
    };
    // Two rows traced: with 10, 10, 10, 10, 2, 2 the count reaches 4, restarts when the interval
    // becomes 2 on pass 5, and falls due on pass 6 with all six readings summed. With one reading
    // of interval 3, the write comes on pass 3 with counter 1 and gauge 1; three more passes bring
    // nothing new, so nothing is written and the series is gone.
    struct Case {
        const char* name;
        Plan plan;
        std::vector<Written> writes;
        bool presentAtEnd;
    } cases[] = {
        {"interval 10: every tenth pass, the inserting pass counting first", tenPasses,
         {{10, 10, 10}, {20, 10, 20}}, true},
        {"interval 1: every pass with a reading, erased on the first without", {1, 1, std::nullopt},
         {{1, 1, 1}, {2, 1, 2}}, false},
        {"interval 0: written and erased on every pass with a reading", {0, 0, std::nullopt, 0},
         {{1, 1, 1}, {2, 1, 2}, {4, 1, 4}}, false},
        {"negative interval: as 0", {-3, -3}, {{1, 1, 1}, {2, 1, 2}}, false},
        {"changed rule restarts the count and keeps the sums", {10, 10, 10, 10, 2, 2}, {{6, 6, 6}}, true},
        {"no reading for a whole interval after a write: erased",
         {3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {{3, 1, 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so pass numbers start at 1 and no series carries over.
        SeriesPasses passes;
        for (const auto& reading : c.plan) {
            passes.Pass(reading);
        }
        // Stops the test on a different number of writes, as the loop below indexes both lists by
        // the same position.
        ASSERT_EQ(c.writes.size(), passes.Writes().size());
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(c.writes[i].pass, passes.Writes()[i].pass);
            EXPECT_EQ(c.writes[i].counter, passes.Writes()[i].counter);
            EXPECT_EQ(c.writes[i].gauge, passes.Writes()[i].gauge);
        }
        EXPECT_EQ(c.presentAtEnd, passes.Present());
    }
}

namespace {
// Keeps the tags in the event's own order and keeps repeats. A map would sort and merge them,
// hiding exactly what the comparison with a sorted, duplicate-free list is meant to show.
std::vector<std::pair<std::string, std::string>> TagsOf(const MetricEvent& metric) {
    std::vector<std::pair<std::string, std::string>> tags;
    for (auto it = metric.TagsBegin(); it != metric.TagsEnd(); ++it) {
        tags.emplace_back(std::string(it->first), std::string(it->second));
    }
    return tags;
}
} // namespace

// A series writes the labels of the reading that made it, sorted by name, each name
// once, whatever its record does with its labels afterwards.
TEST(SelfMonitorMetricEventTest, WritesTheLabelsItWasReadWith) {
    const std::string path = "/var/log/app/" + std::string(40, 'f') + ".log";
    // The dynamic label's function captures this by reference, so assigning to it later changes
    // what the record reports but must not change a series already read.
    std::string dynamicValue = "first";
    // Sorted by name, with "project" once and holding "p", the later of its two values in the
    // record.
    const MetricLabels written = {{"file_dev", "2049"}, {"file_inode", "77"}, {"file_name", path},
                                  {"pipeline_name", "files"}, {"plugin_id", "1"}, {"project", "p"}};
    struct Case {
        const char* name;
        DynamicMetricLabels dynamic;
        // Done to the record once the series is read.
        std::function<void(std::unique_ptr<MetricsRecord>&)> after;
        // Expected tags in order; also the labels of the flat record whose key the series must
        // share.
        MetricLabels tags;
        // Whether a new reading of the record is another series.
        bool newSeries;
    } cases[] = {
        {"unchanged", {}, [](auto&) {}, written, false},
        {"labels appended", {}, [](auto& record) { record->AddLabels({{"a_late", "x"}, {"project", "late"}}); },
         written, true},
        {"record gone", {}, [](auto& record) { record.reset(); }, written, false},
        {"dynamic label, its value changed",
         {{"project", [&dynamicValue] { return dynamicValue; }}},
         [&dynamicValue](auto&) { dynamicValue = "second"; },
         {{"file_dev", "2049"}, {"file_inode", "77"}, {"file_name", path}, {"pipeline_name", "files"},
          {"plugin_id", "1"}, {"project", "first"}},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case because the step run after reading may have set it to "second".
        dynamicValue = "first";
        // A file reader's labels: its input's lead, one name given twice.
        auto labels = std::make_shared<MetricLabels>(
            MetricLabels{{"project", "old"}, {"pipeline_name", "files"}, {"plugin_id", "1"}, {"project", "p"},
                         {"file_dev", "2049"}, {"file_inode", "77"}, {"file_name", path}});
        // Held by unique_ptr so that a case can destroy the record while the series lives on.
        auto record = std::make_unique<MetricsRecord>(
            "plugin_source", labels, std::make_shared<DynamicMetricLabels>(c.dynamic));
        record->CreateCounter("out_events_total")->Add(3);
        SelfMonitorMetricEvent series;
        uint64_t key = 0;
        {
            // This scope ends the snapshot list before the record is changed, so the series cannot
            // lean on the snapshot either.
            MetricsSnapshotList snapshotList;
            series.Read(*record->Collect(snapshotList));
            key = series.GetKey();
        }
        // The same series as a record of one list, already sorted, gives.
        MetricsRecord flat("plugin_source", std::make_shared<MetricLabels>(c.tags), nullptr);
        {
            MetricsSnapshotList snapshotList;
            // A dynamic "project" gives the same key as a static one of equal value: the key
            // depends on the resulting labels, not on where they came from.
            EXPECT_EQ(SelfMonitorMetricEvent(*flat.Collect(snapshotList)).GetKey(), key);
        }
        c.after(record);
        if (record) {
            MetricsSnapshotList snapshotList;
            const SelfMonitorMetricEvent again(*record->Collect(snapshotList));
            // Appending labels or changing the dynamic value gives a new key, so the next reading
            // would start another series and not merge into this one. Skipped when the record was
            // destroyed.
            EXPECT_EQ(c.newSeries, again.GetKey() != key);
        }
        EXPECT_EQ(key, series.GetKey());

        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        MetricEvent* metric = group.AddMetricEvent();
        series.ReadAsMetricEvent(metric);
        EXPECT_EQ(c.tags, TagsOf(*metric));
        EXPECT_EQ(3.0, ValueOf(*metric, "out_events_total")->Value);
    }
}

// A reader's record shared per label set keeps its labels packed in its own block: a
// series read from it still writes them once the record is gone.
TEST(SelfMonitorMetricEventTest, ASeriesOfASharedRecordOutlivesIt) {
    auto record = std::make_shared<ReentrantMetricsRecord>();
    DynamicMetricLabels noDynamicLabels;
    // Labels arrive in two lists, a shared one and the reader's own; the series must later show
    // them as one sorted list.
    record->Init("plugin_source",
                 std::make_shared<MetricLabels>(MetricLabels{{"project", "p"}, {"pipeline_name", "files"}}),
                 MetricLabels{{"file_name", "/var/log/a.log"}, {"file_inode", "77"}},
                 noDynamicLabels,
                 {{"out_events_total", METRIC_TYPE_COUNTER}});
    record->GetCounter("out_events_total")->Add(5);
    SelfMonitorMetricEvent series;
    {
        // The scope drops the snapshots before the record is released, leaving the series as the
        // sole holder of what is checked below.
        const MetricsSnapshotList snapshots = WriteMetrics::GetInstance()->DoSnapshot();
        const MetricsRecordSnapshot* snapshot = snapshots.GetHead();
        // The snapshot covers whatever records are registered in the process, so the right one is
        // looked up by category, not taken from the head.
        while (snapshot != nullptr && snapshot->GetCategory() != "plugin_source") {
            snapshot = snapshot->GetNext();
        }
        ASSERT_NE(nullptr, snapshot);
        series.Read(*snapshot);
    }
    // The order matters: the reference is given up first, so that the following snapshot finds the
    // record unused.
    record.reset();
    WriteMetrics::GetInstance()->DoSnapshot(); // reclaims the record

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* metric = group.AddMetricEvent();
    series.ReadAsMetricEvent(metric);
    const MetricLabels expected
        = {{"file_inode", "77"}, {"file_name", "/var/log/a.log"}, {"pipeline_name", "files"}, {"project", "p"}};
    EXPECT_EQ(expected, TagsOf(*metric));
    EXPECT_EQ(5.0, ValueOf(*metric, "out_events_total")->Value);
}

TEST(SelfMonitorMetricEventTest, WritesTheSeriesAsAMetricEvent) {
    // The lambda captures nothing and so converts to a plain function pointer; it can reach sClock
    // because that is a namespace-scope object.
    SetMonitorClockSource([] { return sClock.Now(); });
    sClock.Set(1700000123);
    SelfMonitorMetricEvent series = Reading("runner", {{"runner_name", "flusher"}, {"project", "p"}},
                                            {{"out_items_total", 4}}, {{"queue_size", 2.5}});
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* metric = group.AddMetricEvent();
    // The event gets a value beforehand to show that writing a series replaces the values and does
    // not add to them.
    UntypedMultiDoubleValues stale(metric);
    stale.SetValue("stale", {UntypedValueMetricType::MetricTypeGauge, 1.0});
    metric->SetValue(stale);

    series.ReadAsMetricEvent(metric);
    EXPECT_EQ(1700000123, metric->GetTimestamp());
    EXPECT_FALSE(metric->GetTimestampNanosecond().has_value());
    EXPECT_EQ("runner", metric->GetName());
    EXPECT_EQ("flusher", metric->GetTag("runner_name"));
    EXPECT_EQ("p", metric->GetTag("project"));
    ASSERT_NE(nullptr, metric->GetValue<UntypedMultiDoubleValues>());
    // One counter and one gauge make 2; a third would mean that the earlier value had survived.
    EXPECT_EQ(2u, metric->GetValue<UntypedMultiDoubleValues>()->ValuesSize()); // "stale" is gone
    EXPECT_EQ(UntypedValueMetricType::MetricTypeCounter, ValueOf(*metric, "out_items_total")->MetricType);
    EXPECT_EQ(4.0, ValueOf(*metric, "out_items_total")->Value);
    EXPECT_EQ(UntypedValueMetricType::MetricTypeGauge, ValueOf(*metric, "queue_size")->MetricType);
    EXPECT_EQ(2.5, ValueOf(*metric, "queue_size")->Value);

    // Counters restart from 0 but stay; gauges keep their values.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"out_items_total", 0}}), series.GetCounters());
    EXPECT_EQ(2.5, series.GetGauge("queue_size"));
    EXPECT_FALSE(series.IsUpdated());
    EXPECT_EQ(0, series.GetPassCount());
    // The clock source is process-wide, so sClock is taken out again before other tests run.
    SetMonitorClockSource(nullptr);
}

} // namespace ferrow
