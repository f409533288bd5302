/*
 * Checks metric records from the values they create to the snapshots that read them. Plain records
 * are collected directly into a list, while shared records and handles go through the registry's
 * DoSnapshot, which also drops the records whose owners are gone. Taking a snapshot moves counts
 * out of the live counters but copies gauges, so the order of updates, snapshots and reads decides
 * the expected numbers. Snapshot pointers belong to their list, which has to stay alive while they
 * are read. Some tests expect the registry to hold no other live record, since they look at the
 * head of the list.
 */
#include "monitor/metric_models/MetricRecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor/MetricManager.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

namespace ferrow {

using namespace std::chrono_literals;

namespace {
// The record is not entered in the registry, so tests read it by calling Collect themselves. It is
// returned as a temporary, which builds it in the caller's variable without a move.
MetricsRecord MakeRecord(MetricLabels labels = {{"project", "p"}}) {
    return MetricsRecord("component", std::make_shared<MetricLabels>(std::move(labels)),
                         std::make_shared<DynamicMetricLabels>());
}
} // namespace

// A counter reports what was added since the last collection, a gauge its latest value; two
// collections in a row show the difference.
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
    // Collecting takes 3 + 2 = 5 out of the counter and leaves 0 there, which the checks on the
    // live values below confirm.
    const MetricsRecordSnapshot* first = record.Collect(firstList);
    EXPECT_EQ(5u, first->GetCounters()[0]->GetValue());
    EXPECT_EQ(2u, first->GetTimeCounters()[0]->GetValue());
    EXPECT_EQ(7u, first->GetIntGauges()[0]->GetValue());
    EXPECT_EQ(0.25, first->GetDoubleGauges()[0]->GetValue());
    EXPECT_EQ(0u, counter->GetValue());
    EXPECT_EQ(0u, timeCounter->GetValue());

    // Nothing was added in between, so the second pass reads 0 from both counters, while the
    // gauges still give 7 and 0.25.
    MetricsSnapshotList secondList;
    const MetricsRecordSnapshot* second = record.Collect(secondList);
    EXPECT_EQ(0u, second->GetCounters()[0]->GetValue());
    EXPECT_EQ(0u, second->GetTimeCounters()[0]->GetValue());
    EXPECT_EQ(7u, second->GetIntGauges()[0]->GetValue());
    EXPECT_EQ(0.25, second->GetDoubleGauges()[0]->GetValue());

    // Set replaces the 7 instead of adding to it: 0 + 5 - 2 = 3.
    intGauge->Set(0);
    intGauge->Add(5);
    intGauge->Sub(2);
    EXPECT_EQ(3u, intGauge->GetValue());
}

// The helper functions accept an empty pointer, so code can update metrics it never created
// without checking first.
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

    // A counter also works without any record; this shows that the helper does reach a value when
    // there is one.
    auto live = std::make_shared<Counter>("c");
    AddCounter(live, 4);
    EXPECT_EQ(4u, live->GetValue());
}

TEST(MetricsRecordTest, SnapshotKeepsCategoryLabelsAndEveryValue) {
    MetricsRecord record = MakeRecord();
    // Names need not be unique within a record: both counters are kept apart and appear in the
    // order they were created, as 1 and 10.
    CounterPtr a = record.CreateCounter("dup");
    CounterPtr b = record.CreateCounter("dup");
    a->Add(1);
    b->Add(10);

    MetricsSnapshotList snapshotList;
    const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
    EXPECT_EQ("component", snapshot->GetCategory());
    // These two checks compare pointers, not contents: the snapshot refers to the record's own
    // lists.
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

    // A record with neither labels nor values still yields a snapshot, with empty value lists
    // rather than a null pointer.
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
    // Each case picks how many records go into one list and how many counters each has, so that
    // the list must grow at different points. A hint of 0 stands for a list given no useful size.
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
                // The value encodes its place: record 2, counter 5 holds 2005. This stays unique
                // while a record has at most 1000 counters, and the largest case has 700.
                records.back()->CreateCounter("c")->Add(r * 1000 + v);
            }
            records.back()->CreateIntGauge("g")->Set(r);
            records.back()->CreateTimeCounter("t")->Add(std::chrono::milliseconds(r));
            records.back()->CreateDoubleGauge("d")->Set(0.5 * static_cast<double>(r));
            records.back()->Collect(list);
        }
        // Moved, the records stay where they are.
        const MetricsSnapshotList moved = std::move(list);
        // Reading the moved-from list is intended here: the move must leave it empty, not merely
        // unspecified.
        EXPECT_TRUE(list.Empty());
        // The list runs from the newest record to the oldest, so the index counts down: with 400
        // records the head is number 399 and the last is 0. A surplus record would wrap the index
        // round and fail the label check.
        size_t r = c.records;
        for (const MetricsRecordSnapshot* s = moved.GetHead(); s != nullptr; s = s->GetNext()) {
            --r;
            ASSERT_EQ((MetricLabels{{"r", std::to_string(r)}}), *s->GetLabels());
            ASSERT_EQ(c.countersEach, s->GetCounters().size());
            size_t v = 0;
            for (const Counter* counter : s->GetCounters()) {
                // The increment walks the counters in creation order, so a swapped or repeated
                // value fails at its own position.
                ASSERT_EQ(r * 1000 + v++, counter->GetValue());
            }
            ASSERT_EQ(1u, s->GetIntGauges().size());
            EXPECT_EQ(r, s->GetIntGauges()[0]->GetValue());
            EXPECT_EQ(r, s->GetTimeCounters()[0]->GetValue());
            // Halves of small whole numbers are exact in a double, so plain equality is enough.
            EXPECT_EQ(0.5 * static_cast<double>(r), s->GetDoubleGauges()[0]->GetValue());
            EXPECT_EQ("t", s->GetTimeCounters()[0]->GetName());
        }
        // Reaching 0 proves that no record was lost, since each step of the loop counted one off.
        EXPECT_EQ(0u, r);
    }
}

// The pointer shares ownership of the value, so a user may keep counting after the record is
// destroyed at the end of the inner block.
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
    // Only the addresses are used, never what they point to, so the returned pointers can be
    // dropped at once.
    const std::vector<const void*> values{record.CreateCounter("a").get(), record.CreateTimeCounter("b").get(),
                                          record.CreateIntGauge("c").get(), record.CreateDoubleGauge("d").get()};
    for (const void* value : values) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(value) % kMetricValueAlignment);
    }
}

namespace {
// A shared record of `names`, labelled `leading` then `labels`, made as its manager makes it.
std::shared_ptr<ReentrantMetricsRecord> MakeShared(const std::unordered_map<std::string, MetricType>& names,
                                                   MetricLabels labels,
                                                   MetricLabelsPtr leading = nullptr) {
    // Init fills the record, and the tests then find it through DoSnapshot with no further
    // registration. A null `leading` means that the record has only its own labels.
    auto record = std::make_shared<ReentrantMetricsRecord>();
    DynamicMetricLabels dynamic;
    record->Init("plugin_source", leading, std::move(labels), dynamic, names);
    return record;
}

// The snapshot of the one shared record in `list`.
const MetricsRecordSnapshot* SharedIn(const MetricsSnapshotList& list) {
    // The pointer belongs to the list, so the list must outlive it. Records of other categories
    // are skipped, and the result is null when none matches.
    const MetricsRecordSnapshot* snapshot = list.GetHead();
    while (snapshot != nullptr && snapshot->GetCategory() != "plugin_source") {
        snapshot = snapshot->GetNext();
    }
    return snapshot;
}
} // namespace

// The amounts differ in size and digit, so a value that spilled into its neighbour would show up
// as a wrong number under some name.
TEST(ReentrantMetricsRecordTest, ValuesOfOneBlockAreIndependent) {
    const std::unordered_map<std::string, MetricType> names{
        {"out_events_total", METRIC_TYPE_COUNTER},
        {"out_size_bytes", METRIC_TYPE_COUNTER},
        {"total_delay_ms", METRIC_TYPE_TIME_COUNTER},
        {"size_bytes", METRIC_TYPE_INT_GAUGE},
        {"read_offset_bytes", METRIC_TYPE_INT_GAUGE},
        {"ratio", METRIC_TYPE_DOUBLE_GAUGE},
        {"unknown type", static_cast<MetricType>(8)},
    };
    auto record = MakeShared(names, {{"project", "p"}});
    // Each value its own: neighbours in the block do not overlap.
    record->GetCounter("out_events_total")->Add(1);
    record->GetCounter("out_size_bytes")->Add(20);
    record->GetTimeCounter("total_delay_ms")->Add(3ms);
    record->GetIntGauge("size_bytes")->Set(400);
    record->GetIntGauge("read_offset_bytes")->Set(5000);
    record->GetDoubleGauge("ratio")->Set(0.5);

    const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* snapshot = SharedIn(snapshotList);
    ASSERT_NE(nullptr, snapshot);
    // Seven names yield 2 + 1 + 2 + 1 = 6 values, because the entry with an unknown type code
    // creates none.
    ASSERT_EQ(2u, snapshot->GetCounters().size());
    ASSERT_EQ(1u, snapshot->GetTimeCounters().size());
    ASSERT_EQ(2u, snapshot->GetIntGauges().size());
    ASSERT_EQ(1u, snapshot->GetDoubleGauges().size());
    // The name table is unordered, so the values are matched by name rather than by position.
    std::map<std::string, double> read;
    for (const auto& c : snapshot->GetCounters()) {
        read[c->GetName()] = static_cast<double>(c->GetValue());
    }
    read[snapshot->GetTimeCounters()[0]->GetName()] = static_cast<double>(snapshot->GetTimeCounters()[0]->GetValue());
    for (const auto& g : snapshot->GetIntGauges()) {
        read[g->GetName()] = static_cast<double>(g->GetValue());
    }
    read[snapshot->GetDoubleGauges()[0]->GetName()] = snapshot->GetDoubleGauges()[0]->GetValue();
    const std::map<std::string, double> expected{{"out_events_total", 1}, {"out_size_bytes", 20},
                                                 {"total_delay_ms", 3},   {"size_bytes", 400},
                                                 {"read_offset_bytes", 5000}, {"ratio", 0.5}};
    EXPECT_EQ(expected, read);
}

// A shared record, its labels the manager's followed by its own, reads as a record with a
// flat list of them all, by every path, before and after its whole list was asked for.
TEST(ReentrantMetricsRecordTest, SharedLabelsReadAsOneFlatList) {
    // "z" sorts after "file" yet must come before it: the leading labels stay in front, and the
    // two parts are not sorted together.
    auto leading = std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}, {"z", "1"}});
    auto shared = MakeShared({{"c", METRIC_TYPE_COUNTER}}, {{"file", "/a"}}, leading);
    const MetricLabels want{{"pipeline_name", "p"}, {"z", "1"}, {"file", "/a"}};
    // The reference record has the same category, labels and counter name, but its labels in one
    // list. It is collected directly and so never shows up in the registry's snapshot.
    MetricsRecord flat("plugin_source", std::make_shared<MetricLabels>(want), std::make_shared<DynamicMetricLabels>());
    flat.CreateCounter("c");
    // The order matters: the first round has to read the labels before any GetLabels call on this
    // record, since the calls at its end already ask for the whole list.
    for (const bool askWholeList : {false, true}) {
        SCOPED_TRACE(askWholeList ? "the whole list asked for" : "before the whole list was asked for");
        if (askWholeList) {
            EXPECT_EQ(want, *shared->GetLabels());
        }
        MetricLabels visited;
        shared->ForEachLabel([&](const std::string& name, const std::string& value) { visited.emplace_back(name, value); });
        EXPECT_EQ(want, visited);
        const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
        const MetricsRecordSnapshot* snapshot = SharedIn(snapshotList);
        ASSERT_NE(nullptr, snapshot);
        MetricsSnapshotList flatSnapshotList;
        const MetricsRecordSnapshot* flatSnapshot = flat.Collect(flatSnapshotList);
        // Comes before GetLabels on the snapshot, so that in the first round the copy is made from
        // the two separate parts.
        EXPECT_EQ(want, snapshot->CopyLabels());
        const SelfMonitorMetricEvent reading(*snapshot);
        const SelfMonitorMetricEvent flatReading(*flatSnapshot);
        // Equal keys mean that readings from the two forms of the record count as the same series.
        EXPECT_EQ(flatReading.GetKey(), reading.GetKey());
        EXPECT_EQ(flatReading.GetLabels(), reading.GetLabels());
        EXPECT_EQ(want, *snapshot->GetLabels());
        EXPECT_EQ(want, *shared->GetLabels());
    }
}

// The first GetLabels sets the list under the set-up lock while a snapshot and a visit
// read it on other threads (a data race shows under ThreadSanitizer).
TEST(ReentrantMetricsRecordTest, WholeListIsJoinedSafelyWhileOthersRead) {
    auto leading = std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}, {"z", "1"}});
    // Each round needs a new record, because only the first GetLabels on a record joins its list;
    // the repeats give the threads more chances to overlap.
    for (int round = 0; round < 50; ++round) {
        auto record = MakeShared({{"c", METRIC_TYPE_COUNTER}}, {{"file", "/a"}}, leading);
        // The count must equal the threads started below, 2 + 1 + 1 = 4. With fewer threads, those
        // waiting would never be let go.
        std::latch start(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const MetricLabelsPtr labels = record->GetLabels();
                // Two leading labels and one of its own make 3; a half-joined list would give
                // another number.
                EXPECT_EQ(3u, labels->size());
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
            const MetricsRecordSnapshot* snapshot = SharedIn(snapshotList);
            // A failed ASSERT leaves only this lambda, so the thread still ends and can be joined.
            ASSERT_NE(nullptr, snapshot);
            EXPECT_EQ(3u, SelfMonitorMetricEvent(*snapshot).GetLabels().size());
            EXPECT_EQ(3u, snapshot->GetLabels()->size());
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            size_t labels = 0;
            record->ForEachLabel([&labels](std::string_view, std::string_view) { ++labels; });
            EXPECT_EQ(3u, labels);
        });
        // The threads use this round's record and latch by reference, so they must end before the
        // round does.
        for (std::thread& t : threads) {
            t.join();
        }
    }
}

// Follows one record through unbound, bound, moved and destroyed handles. An unbound handle
// answers with null or an empty category instead of failing.
TEST(MetricsRecordRefTest, HandleMarksItsRecordDeletedExactlyWhenItsOwnerGoes) {
    MetricsRecordRef unbound;
    EXPECT_FALSE(unbound.IsBound());
    EXPECT_EQ(nullptr, unbound.CreateCounter("c"));
    EXPECT_EQ("", unbound.GetCategory());
    EXPECT_EQ(nullptr, unbound.GetLabels());

    auto ref = std::make_unique<MetricsRecordRef>();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(*ref, "runner", {{"runner_name", "r"}});
    // A plain pointer, kept to read the deleted flag once the handles are gone. It may be used
    // only until the DoSnapshot below, while the registry still holds the record.
    MetricsRecord* record = ref->operator->();
    EXPECT_EQ("runner", ref->GetCategory());
    EXPECT_EQ((MetricLabels{{"runner_name", "r"}}), *ref->GetLabels());

    // A move hands the record over; the moved-from handle no longer owns it.
    MetricsRecordRef moved(std::move(*ref));
    // Destroys the handle that was moved from; the record must stay live because `moved` owns it
    // now.
    ref.reset();
    EXPECT_FALSE(record->IsDeleted());
    {
        // `last` takes over the record and is destroyed at the end of this block, which is what
        // marks the record deleted.
        MetricsRecordRef last = std::move(moved);
        EXPECT_FALSE(moved.IsBound());
    }
    // Marked only: the registry still holds the record until its next snapshot.
    EXPECT_TRUE(record->IsDeleted());
    const MetricsSnapshotList snapshotList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* snapshot = snapshotList.GetHead();
    // A null head means an empty snapshot, so this also needs every other record in the registry
    // to be gone.
    EXPECT_EQ(nullptr, snapshot);
}

// Walks a shared record from its name table through lookups and a snapshot to its removal, with
// one name for each known type and one with an unknown type code.
TEST(ReentrantMetricsRecordTest, CreatesOneValuePerTableEntry) {
    std::unordered_map<std::string, MetricType> names{
        {"c", METRIC_TYPE_COUNTER},
        {"t", METRIC_TYPE_TIME_COUNTER},
        {"i", METRIC_TYPE_INT_GAUGE},
        {"d", METRIC_TYPE_DOUBLE_GAUGE},
        {"x", static_cast<MetricType>(7)},
    };
    // A dynamic label pairs a name with a function, and its text is whatever the function returns
    // when called, here "v".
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
    // Takes the head without searching by category, which works only while this is the sole live
    // record in the registry.
    const MetricsRecordSnapshot* snapshot = snapshotList.GetHead();
    ASSERT_NE(nullptr, snapshot);
    EXPECT_EQ("plugin_source", snapshot->GetCategory());
    EXPECT_EQ(1u, snapshot->GetCounters().size());
    EXPECT_EQ(3u, snapshot->GetCounters()[0]->GetValue());
    EXPECT_EQ(1u, snapshot->GetTimeCounters().size());
    EXPECT_EQ(1u, snapshot->GetIntGauges().size());
    EXPECT_EQ(1u, snapshot->GetDoubleGauges().size());

    // Fetched before the reset, because the record is the only way to look the counter up by name.
    CounterPtr kept = record->GetCounter("c");
    record.reset();
    kept->Add(1); // still valid after the shared record went
    const MetricsSnapshotList afterList = WriteMetrics::GetInstance()->DoSnapshot();
    const MetricsRecordSnapshot* after = afterList.GetHead();
    // The kept counter does not hold the record in the registry: the snapshot after the release is
    // empty.
    EXPECT_EQ(nullptr, after);
}

// A shared record's labels and values sit in one block with it. A snapshot and a value
// taken before the registry reclaims the record outlive it, and read what it held.
TEST(ReentrantMetricsRecordTest, SnapshotsAndValuesOutliveTheRecord) {
    // Far longer than the other texts, so one label takes up most of its record's storage.
    const std::string longValue(20000, 'p');
    // The cases vary where labels come from and how long they are: empty texts, 127 characters as
    // a value, 128 as a name, and one name used twice.
    const struct {
        const char* name;
        MetricLabelsPtr leading;
        MetricLabels labels;
    } cases[] = {
        {"no labels at all", nullptr, {}},
        {"leading only", std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}}), {}},
        {"a reader's labels",
         std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", "p"}, {"plugin_type", "input_file"}}),
         {{"file_dev", "66306"}, {"file_inode", "3400001"}, {"file_name", "/var/log/app/a-long-file-name.log"}}},
        {"texts of every length class",
         nullptr,
         {{"", ""}, {"k", ""}, {"127", std::string(127, 'a')}, {std::string(128, 'b'), "128"}, {"long", longValue}}},
        {"one key twice", nullptr, {{"k", "1"}, {"k", "2"}}},
    };
    const std::unordered_map<std::string, MetricType> names{
        {"c", METRIC_TYPE_COUNTER}, {"i", METRIC_TYPE_INT_GAUGE}, {"d", METRIC_TYPE_DOUBLE_GAUGE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected list is the leading labels followed by the record's own, neither sorted nor
        // merged, so {"k", "1"} and {"k", "2"} both remain.
        MetricLabels expected = c.leading ? *c.leading : MetricLabels{};
        expected.insert(expected.end(), c.labels.begin(), c.labels.end());

        auto record = MakeShared(names, c.labels, c.leading);
        CounterPtr counter = record->GetCounter("c");
        counter->Add(4);
        record->GetIntGauge("i")->Set(9);
        // Must be taken while the record is still owned, since a released record is left out. It
        // also moves the 4 out of the live counter.
        const MetricsSnapshotList held = WriteMetrics::GetInstance()->DoSnapshot();
        record.reset();
        // Reclaims the record; `held` and `counter` still share its block.
        const MetricsSnapshotList after = WriteMetrics::GetInstance()->DoSnapshot();
        EXPECT_EQ(nullptr, SharedIn(after));

        const MetricsRecordSnapshot* snapshot = SharedIn(held);
        ASSERT_NE(nullptr, snapshot);
        // CopyLabels and ForEachLabel run before GetLabels, so they read the snapshot before its
        // whole list is asked for.
        EXPECT_EQ(expected, snapshot->CopyLabels());
        MetricLabels visited;
        snapshot->ForEachLabel(
            [&visited](const std::string& name, const std::string& value) { visited.emplace_back(name, value); });
        EXPECT_EQ(expected, visited);
        EXPECT_EQ(expected, *snapshot->GetLabels());
        ASSERT_EQ(1u, snapshot->GetCounters().size());
        EXPECT_EQ("c", snapshot->GetCounters()[0]->GetName());
        EXPECT_EQ(4u, snapshot->GetCounters()[0]->GetValue());
        ASSERT_EQ(1u, snapshot->GetIntGauges().size());
        EXPECT_EQ(9u, snapshot->GetIntGauges()[0]->GetValue());
        EXPECT_EQ(1u, snapshot->GetDoubleGauges().size());
        // The snapshot took the 4 and left 0, so adding 1 gives 1, not 5. The write also shows
        // that the counter is still usable after the record was reclaimed.
        counter->Add(1);
        EXPECT_EQ(1u, counter->GetValue());
    }
}

} // namespace ferrow
