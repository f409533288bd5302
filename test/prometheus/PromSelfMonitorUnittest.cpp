/*
 * Checks how counters added with a name and an HTTP status code are kept per status class. The
 * first test covers the mapping from code to class; the second adds counters before and after
 * InitMetricManager, then reads a metric snapshot to see which records exist, their labels and
 * their sums.
 */
#include "prometheus/PromSelfMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/metric_models/MetricConstants.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

TEST(PromSelfMonitorTest, StatusClasses) {
    struct Case {
        uint64_t code;
        const char* bucket;
    };
    // The codes sit on both sides of class edges: 99 is still 0XX and 100 already 1XX, while 600
    // stays in the last class, 5XX.
    const Case cases[] = {{0, "0XX"},   {99, "0XX"},  {100, "1XX"}, {299, "2XX"},
                          {300, "3XX"}, {499, "4XX"}, {500, "5XX"}, {600, "5XX"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.bucket, PromSelfMonitorUnsafe::StatusBucket(c.code));
    }
}

TEST(PromSelfMonitorTest, OneRecordPerClassLabelledStatusAndUndeclaredMetricsChangeNothing) {
    // The running test's name serves as the instance label, so the loop below can pick this
    // monitor's records out of whatever else the snapshot holds.
    const std::string instance = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    PromSelfMonitorUnsafe monitor;
    monitor.AddCounter(METRIC_OUT_EVENTS_TOTAL, 200, 1); // before the manager: nothing
    monitor.InitMetricManager({{METRIC_OUT_EVENTS_TOTAL, METRIC_TYPE_COUNTER},
                               {METRIC_OUT_SIZE_BYTES, METRIC_TYPE_COUNTER}},
                              {{"job", "j"}, {"instance", instance}});
    monitor.AddCounter(METRIC_OUT_EVENTS_TOTAL, 200, 1);
    monitor.AddCounter(METRIC_OUT_SIZE_BYTES, 204, 10);
    monitor.AddCounter(METRIC_OUT_EVENTS_TOTAL, 299, 2);
    monitor.AddCounter("undeclared", 200, 5);
    monitor.AddCounter("undeclared", 503, 5);
    monitor.AddCounter(METRIC_OUT_EVENTS_TOTAL, 503, 1);

    test::MetricSnapshot snapshot;
    std::vector<const MetricsRecordSnapshot*> records;
    for (const MetricsRecordSnapshot* r : snapshot.Records(METRIC_CATEGORY_PLUGIN_SOURCE)) {
        if ((*r->GetLabels())[1].second == instance) {
            records.push_back(r);
        }
    }
    ASSERT_EQ(2U, records.size()) << "2XX, and 5XX made by its declared counter";
    for (const MetricsRecordSnapshot* r : records) {
        const auto& labels = *r->GetLabels();
        ASSERT_EQ(3U, labels.size());
        EXPECT_EQ("job", labels[0].first);
        EXPECT_EQ("instance", labels[1].first);
        EXPECT_EQ("status", labels[2].first);
        EXPECT_EQ((std::vector<std::string>{METRIC_OUT_EVENTS_TOTAL, METRIC_OUT_SIZE_BYTES}).size(),
                  r->GetCounters().size())
            << "no counter made for the undeclared name";
        const bool ok = labels[2].second == "2XX";
        // 2XX holds 1 + 2 = 3 events and 10 bytes, without the 1 added before the manager; 5XX got
        // one event, and its size counter exists at 0.
        EXPECT_EQ(ok ? 3U : 1U, *test::MetricSnapshot::CounterValue(*r, METRIC_OUT_EVENTS_TOTAL));
        EXPECT_EQ(ok ? 10U : 0U, *test::MetricSnapshot::CounterValue(*r, METRIC_OUT_SIZE_BYTES));
    }
}

} // namespace ferrow
