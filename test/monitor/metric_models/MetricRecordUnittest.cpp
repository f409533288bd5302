#include "monitor/metric_models/MetricRecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor/MetricManager.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

namespace ferrow {

using namespace std::chrono_literals;

namespace {
MetricsRecord MakeRecord(MetricLabels labels = {{"project", "p"}}) {
    return MetricsRecord("component", std::make_shared<MetricLabels>(std::move(labels)),
                         std::make_shared<DynamicMetricLabels>());
}
} // namespace

TEST(MetricValuesTest, CollectExchangesCountersAndKeepsGauges) {
    MetricsRecord record = MakeRecord();
    CounterPtr counter = record.CreateCounter("in_events_total");
    TimeCounterPtr timeCounter = record.CreateTimeCounter("total_process_time_ms");
    IntGaugePtr intGauge = record.CreateIntGauge("queue_size");
    DoubleGaugePtr doubleGauge = record.CreateDoubleGauge("cpu");

    counter->Add(3);
    counter->Add(2);
    timeCounter->Add(1500us);
    timeCounter->Add(700us);
    intGauge->Set(7);
    doubleGauge->Set(0.25);
    // 2.2 ms: the nanoseconds are summed, then truncated to whole milliseconds.
    EXPECT_EQ(2u, timeCounter->GetValue());

    MetricsSnapshotList firstList;
    const MetricsRecordSnapshot* first = record.Collect(firstList);
    EXPECT_EQ(5u, first->GetCounters()[0]->GetValue());
    EXPECT_EQ(2u, first->GetTimeCounters()[0]->GetValue());
    EXPECT_EQ(7u, first->GetIntGauges()[0]->GetValue());
    EXPECT_EQ(0.25, first->GetDoubleGauges()[0]->GetValue());
    EXPECT_EQ(0u, counter->GetValue());
    EXPECT_EQ(0u, timeCounter->GetValue());

    MetricsSnapshotList secondList;
    const MetricsRecordSnapshot* second = record.Collect(secondList);
    EXPECT_EQ(0u, second->GetCounters()[0]->GetValue());
    EXPECT_EQ(0u, second->GetTimeCounters()[0]->GetValue());
    EXPECT_EQ(7u, second->GetIntGauges()[0]->GetValue());
    EXPECT_EQ(0.25, second->GetDoubleGauges()[0]->GetValue());

    intGauge->Set(0);
    intGauge->Add(5);
    intGauge->Sub(2);
    EXPECT_EQ(3u, intGauge->GetValue());
}

TEST(MetricValuesTest, UpdatesThroughEmptyPointersDoNothing) {
    CounterPtr counter;
    TimeCounterPtr timeCounter;
    IntGaugePtr intGauge;
    DoubleGaugePtr doubleGauge;
    AddCounter(counter, 1);
    AddTimeCounter(timeCounter, 1ms);
    SetIntGauge(intGauge, 1);
    AddIntGauge(intGauge, 1);
    SubIntGauge(intGauge, 1);
    SetDoubleGauge(doubleGauge, 1.0);
    EXPECT_FALSE(counter || timeCounter || intGauge || doubleGauge);

    auto live = std::make_shared<Counter>("c");
    AddCounter(live, 4);
    EXPECT_EQ(4u, live->GetValue());
}

TEST(MetricsRecordTest, SnapshotKeepsCategoryLabelsAndEveryValue) {
    MetricsRecord record = MakeRecord();
    CounterPtr a = record.CreateCounter("dup");
    CounterPtr b = record.CreateCounter("dup");
    a->Add(1);
    b->Add(10);

    MetricsSnapshotList snapshotList;
    const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
    EXPECT_EQ("component", snapshot->GetCategory());
    EXPECT_EQ(record.GetLabels(), snapshot->GetLabels());
    EXPECT_EQ(record.GetDynamicLabels(), snapshot->GetDynamicLabels());
    ASSERT_EQ(2u, snapshot->GetCounters().size());
    EXPECT_EQ(1u, snapshot->GetCounters()[0]->GetValue());
    EXPECT_EQ(10u, snapshot->GetCounters()[1]->GetValue());
    EXPECT_EQ(nullptr, snapshot->GetNext());

    // Both share one label list: a label added later shows in the snapshot too.
    record.AddLabels({{"queue_type", "bounded"}});
    MetricLabels expected{{"project", "p"}, {"queue_type", "bounded"}};
    EXPECT_EQ(expected, snapshot->CopyLabels());

    MetricsRecord empty = MakeRecord({});
    MetricsSnapshotList emptySnapshotList;
    const MetricsRecordSnapshot* emptySnapshot = empty.Collect(emptySnapshotList);
    EXPECT_TRUE(emptySnapshot->GetCounters().empty());
    EXPECT_TRUE(emptySnapshot->GetTimeCounters().empty());
    EXPECT_TRUE(emptySnapshot->GetIntGauges().empty());
    EXPECT_TRUE(emptySnapshot->GetDoubleGauges().empty());
}

// The snapshots of a pass share blocks: records that overflow a block, one larger than
// any block, and a list moved or given a size hint all read back value for value.
TEST(MetricsSnapshotListTest, RecordsReadBackAcrossBlocks) {
    const struct {
        const char* name;
        size_t records;
        size_t countersEach;
        size_t sizeHint;
    } cases[] = {
        {"one small record", 1, 1, 0},
        {"records over several blocks", 400, 3, 0},
        {"one record larger than the first block", 2, 700, 0},
        {"a hint smaller than the records", 300, 2, 1000},
        {"a hint as large as the records", 300, 2, 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<MetricsRecord>> records;
        MetricsSnapshotList list(c.sizeHint);
        for (size_t r = 0; r < c.records; ++r) {
            records.push_back(std::make_unique<MetricsRecord>(
                "component",
                std::make_shared<MetricLabels>(MetricLabels{{"r", std::to_string(r)}}),
                std::make_shared<DynamicMetricLabels>()));
            for (size_t v = 0; v < c.countersEach; ++v) {
                records.back()->CreateCounter("c")->Add(r * 1000 + v);
            }
            records.back()->CreateIntGauge("g")->Set(r);
            records.back()->CreateTimeCounter("t")->Add(std::chrono::milliseconds(r));
            records.back()->CreateDoubleGauge("d")->Set(0.5 * static_cast<double>(r));
            records.back()->Collect(list);
        }
        // Moved, the records stay where they are.
        const MetricsSnapshotList moved = std::move(list);
        EXPECT_TRUE(list.Empty());
        size_t r = c.records;
        for (const MetricsRecordSnapshot* s = moved.GetHead(); s != nullptr; s = s->GetNext()) {
            --r;
            ASSERT_EQ((MetricLabels{{"r", std::to_string(r)}}), *s->GetLabels());
            ASSERT_EQ(c.countersEach, s->GetCounters().size());
            size_t v = 0;
            for (const Counter* counter : s->GetCounters()) {
                ASSERT_EQ(r * 1000 + v++, counter->GetValue());
            }
            ASSERT_EQ(1u, s->GetIntGauges().size());
            EXPECT_EQ(r, s->GetIntGauges()[0]->GetValue());
            EXPECT_EQ(r, s->GetTimeCounters()[0]->GetValue());
            EXPECT_EQ(0.5 * static_cast<double>(r), s->GetDoubleGauges()[0]->GetValue());
            EXPECT_EQ("t", s->GetTimeCounters()[0]->GetName());
        }
        EXPECT_EQ(0u, r);
    }
}

TEST(MetricsRecordTest, ValuesOutliveTheirRecord) {
    CounterPtr counter;
    {
        MetricsRecord record = MakeRecord();
        counter = record.CreateCounter("c");
    }
    counter->Add(2);
    EXPECT_EQ(2u, counter->GetValue());
}

TEST(MetricsRecordTest, SingleValuesStartACacheLineOfTheirOwn) {
    MetricsRecord record = MakeRecord();
    const std::vector<const void*> values{record.CreateCounter("a").get(), record.CreateTimeCounter("b").get(),
                                          record.CreateIntGauge("c").get(), record.CreateDoubleGauge("d").get()};
    for (const void* value : values) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(value) % kMetricValueAlignment);
    }
}

TEST(MetricsRecordTest, ValuesMadeFromATableAreIndependentAndOutliveTheirRecord) {
    const std::unordered_map<std::string, MetricType> names{
        {"out_events_total", METRIC_TYPE_COUNTER},
        {"out_size_bytes", METRIC_TYPE_COUNTER},
        {"total_delay_ms", METRIC_TYPE_TIME_COUNTER},
        {"size_bytes", METRIC_TYPE_INT_GAUGE},
        {"read_offset_bytes", METRIC_TYPE_INT_GAUGE},
        {"ratio", METRIC_TYPE_DOUBLE_GAUGE},
        {"unknown type", static_cast<MetricType>(8)},
    };
    std::vector<CounterPtr> counters;
    std::vector<IntGaugePtr> gauges;
    {
        MetricsRecord record = MakeRecord();
        record.CreateValues(names);
        ASSERT_EQ(2u, record.GetCounters().size());
        ASSERT_EQ(1u, record.GetTimeCounters().size());
        ASSERT_EQ(2u, record.GetIntGauges().size());
        ASSERT_EQ(1u, record.GetDoubleGauges().size());
        counters = record.GetCounters();
        gauges = record.GetIntGauges();
        // Each value its own: neighbours in the block do not overlap.
        counters[0]->Add(1);
        counters[1]->Add(20);
        record.GetTimeCounters()[0]->Add(3ms);
        gauges[0]->Set(400);
        gauges[1]->Set(5000);
        record.GetDoubleGauges()[0]->Set(0.5);

        MetricsSnapshotList snapshotList;
        const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
        std::map<std::string, double> read;
        for (const auto& c : snapshot->GetCounters()) {
            read[c->GetName()] = static_cast<double>(c->GetValue());
        }
        read[snapshot->GetTimeCounters()[0]->GetName()] = static_cast<double>(snapshot->GetTimeCounters()[0]->GetValue());
        for (const auto& g : snapshot->GetIntGauges()) {
            read[g->GetName()] = static_cast<double>(g->GetValue());
        }
        read[snapshot->GetDoubleGauges()[0]->GetName()] = snapshot->GetDoubleGauges()[0]->GetValue();
        const std::map<std::string, double> expected{
            {counters[0]->GetName(), 1},   {counters[1]->GetName(), 20}, {"total_delay_ms", 3},
            {gauges[0]->GetName(), 400},   {gauges[1]->GetName(), 5000}, {"ratio", 0.5}};
        EXPECT_EQ(expected, read);
    }
    // The record is gone; the values its users hold are not.
    counters[1]->Add(2);
    gauges[1]->Sub(1);
    EXPECT_EQ(2u, counters[1]->GetValue());
    EXPECT_EQ(4999u, gauges[1]->GetValue());
}

// A record whose leading labels are shared reads as one with a flat list of them all,
// by every path, before and after its whole list was asked for and labels were added.
TEST(MetricsRecordTest, SharedLeadingLabelsReadAsOneFlatList) {
    auto leading = std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}, {"z", "1"}});
    MetricsRecord shared("plugin_source", leading, std::make_shared<MetricLabels>(MetricLabels{{"file", "/a"}}),
                         std::make_shared<DynamicMetricLabels>());
    MetricLabels want{{"pipeline_name", "p"}, {"z", "1"}, {"file", "/a"}};
    MetricsRecord flat("plugin_source", std::make_shared<MetricLabels>(want), std::make_shared<DynamicMetricLabels>());
    const struct {
        const char* name;
        bool askWholeList;
    } steps[] = {{"added before the whole list was asked for", false},
                 {"the whole list asked for", true},
                 {"added after it", false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.askWholeList) {
            EXPECT_EQ(want, *shared.GetLabels());
        }
        const MetricLabels added{{std::string("late ") + step.name, "x"}};
        shared.AddLabels(added);
        flat.AddLabels(added);
        want.insert(want.end(), added.begin(), added.end());

        MetricLabels visited;
        shared.ForEachLabel([&](const std::string& name, const std::string& value) { visited.emplace_back(name, value); });
        EXPECT_EQ(want, visited);
        EXPECT_EQ(want, shared.CopyLabels());
        MetricsSnapshotList snapshotList;
        const MetricsRecordSnapshot* snapshot = shared.Collect(snapshotList);
        MetricsSnapshotList flatSnapshotList;
        const MetricsRecordSnapshot* flatSnapshot = flat.Collect(flatSnapshotList);
        EXPECT_EQ(want, snapshot->CopyLabels());
        const SelfMonitorMetricEvent reading(*snapshot);
        const SelfMonitorMetricEvent flatReading(*flatSnapshot);
        EXPECT_EQ(flatReading.GetKey(), reading.GetKey());
        EXPECT_EQ(flatReading.GetLabels(), reading.GetLabels());
        EXPECT_EQ(want, *snapshot->GetLabels());
        EXPECT_EQ(want, *shared.GetLabels());
    }
}

// The first GetLabels replaces the list under the set-up lock while snapshots and
// copies read it on other threads (a data race shows under ThreadSanitizer).
TEST(MetricsRecordTest, WholeListIsJoinedSafelyWhileOthersRead) {
    auto leading = std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}, {"z", "1"}});
    for (int round = 0; round < 50; ++round) {
        MetricsRecord record("plugin_source", leading, std::make_shared<MetricLabels>(MetricLabels{{"file", "/a"}}),
                             std::make_shared<DynamicMetricLabels>());
        record.CreateCounter("c");
        std::latch start(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const MetricLabelsPtr labels = record.GetLabels();
                EXPECT_EQ(3u, labels->size());
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            MetricsSnapshotList snapshotList;
            const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
            EXPECT_EQ(3u, SelfMonitorMetricEvent(*snapshot).GetLabels().size());
            EXPECT_EQ(3u, snapshot->GetLabels()->size());
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_EQ(3u, record.CopyLabels().size());
        });
        for (std::thread& t : threads) {
            t.join();
        }
    }
}

TEST(MetricsRecordRefTest, HandleMarksItsRecordDeletedExactlyWhenItsOwnerGoes) {
    MetricsRecordRef unbound;
    EXPECT_FALSE(unbound.IsBound());
    EXPECT_EQ(nullptr, unbound.CreateCounter("c"));
    EXPECT_EQ("", unbound.GetCategory());
    EXPECT_EQ(nullptr, unbound.GetLabels());

    auto ref = std::make_unique<MetricsRecordRef>();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(*ref, "runner", {{"runner_name", "r"}});
    MetricsRecord* record = ref->operator->();
    EXPECT_EQ("runner", ref->GetCategory());
    EXPECT_EQ((MetricLabels{{"runner_name", "r"}}), *ref->GetLabels());

    // A move hands the record over; the moved-from handle no longer owns it.
    MetricsRecordRef moved(std::move(*ref));
    ref.reset();
    EXPECT_FALSE(record->IsDeleted());
    {
        MetricsRecordRef last = std::move(moved);
        EXPECT_FALSE(moved.IsBound());
    }
    // Marked only: the registry still holds the record until its next snapshot.
    EXPECT_TRUE(record->IsDeleted());
    const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* snapshot = snapshotList.GetHead();
    EXPECT_EQ(nullptr, snapshot);
}

TEST(ReentrantMetricsRecordTest, CreatesOneValuePerTableEntry) {
    std::unordered_map<std::string, MetricType> names{
        {"c", METRIC_TYPE_COUNTER},
        {"t", METRIC_TYPE_TIME_COUNTER},
        {"i", METRIC_TYPE_INT_GAUGE},
        {"d", METRIC_TYPE_DOUBLE_GAUGE},
        {"x", static_cast<MetricType>(7)},
    };
    DynamicMetricLabels dynamic{{"dyn", [] { return std::string("v"); }}};
    auto record = std::make_shared<ReentrantMetricsRecord>();
    record->Init("plugin_source", nullptr, {{"file", "a.log"}}, dynamic, names);

    EXPECT_NE(nullptr, record->GetCounter("c"));
    EXPECT_NE(nullptr, record->GetTimeCounter("t"));
    EXPECT_NE(nullptr, record->GetIntGauge("i"));
    EXPECT_NE(nullptr, record->GetDoubleGauge("d"));
    // Wrong type, unknown name, unknown type code: nothing.
    EXPECT_EQ(nullptr, record->GetCounter("i"));
    EXPECT_EQ(nullptr, record->GetCounter("missing"));
    EXPECT_EQ(nullptr, record->GetCounter("x"));
    EXPECT_EQ(nullptr, record->GetIntGauge("x"));
    EXPECT_EQ((MetricLabels{{"file", "a.log"}}), *record->GetLabels());
    ASSERT_EQ(1u, record->GetDynamicLabels()->size());
    EXPECT_EQ("v", record->GetDynamicLabels()->front().second());

    record->GetCounter("c")->Add(3);
    const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* snapshot = snapshotList.GetHead();
    ASSERT_NE(nullptr, snapshot);
    EXPECT_EQ("plugin_source", snapshot->GetCategory());
    EXPECT_EQ(1u, snapshot->GetCounters().size());
    EXPECT_EQ(3u, snapshot->GetCounters()[0]->GetValue());
    EXPECT_EQ(1u, snapshot->GetTimeCounters().size());
    EXPECT_EQ(1u, snapshot->GetIntGauges().size());
    EXPECT_EQ(1u, snapshot->GetDoubleGauges().size());

    CounterPtr kept = record->GetCounter("c");
    record.reset();
    kept->Add(1); // still valid after the shared record went
    const MetricsSnapshotList afterList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* after = afterList.GetHead();
    EXPECT_EQ(nullptr, after);
}

} // namespace ferrow
