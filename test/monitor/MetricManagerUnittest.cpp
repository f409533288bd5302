/*
 * Checks how metric records are published, snapshotted, read back and reclaimed, using GoogleTest.
 * Records enter a process-wide registry through WriteMetrics, either at once or by prepare and
 * commit, and leave it when their MetricsRecordRef is destroyed. A snapshot walks the registry,
 * takes the counter values and drops destroyed records, so the tests compare what successive
 * snapshots return. Because the singletons are shared by all tests, each test relies on earlier
 * ones having let go of their records. The last test checks the same accounting under concurrent
 * threads.
 */
#include "monitor/MetricManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

namespace {

// The value of each record's first label, oldest published first.
std::vector<std::string> Names(const test::MetricSnapshot& snapshot) {
    // Needs at least one label per record, since front() on an empty sequence is undefined. The
    // tests pass "name" at creation, so labels added later do not displace it.
    std::vector<std::string> names;
    for (const MetricsRecordSnapshot* r : snapshot.Records()) {
        names.push_back(r->GetLabels()->front().second);
    }
    return names;
}

uint64_t CounterSum(const test::MetricSnapshot& snapshot) {
    // Counters restart with each snapshot, so this sum covers only what was added since the
    // previous one; totals over time must be accumulated by the caller.
    uint64_t sum = 0;
    for (const MetricsRecordSnapshot* r : snapshot.Records()) {
        for (const auto& c : r->GetCounters()) {
            sum += c->GetValue();
        }
    }
    return sum;
}

void Create(MetricsRecordRef& ref, const std::string& name) {
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(ref, "component", {{"name", name}});
}

} // namespace

// The exact zeros require that no destroyed record is still waiting to be reclaimed: such a record
// would count once in the total and once in the deletions.
TEST(WriteMetricsTest, EmptyRegistryLogsThreeZeros) {
    test::LogCapture capture;
    EXPECT_TRUE(test::MetricSnapshot().Empty());
    EXPECT_TRUE(capture.Contains({"writeMetricsTotal:0\twriteMetricsDeleteTotal:0\tmetricsSnapshotTotal:0"}))
        << capture.All();
}

TEST(WriteMetricsTest, SnapshotListsRecordsOldestFirstAndReclaimsDeletedOnes) {
    test::LogCapture capture;
    // Held by pointer so that each handle can be destroyed at a chosen point between snapshots.
    auto a = std::make_unique<MetricsRecordRef>();
    auto b = std::make_unique<MetricsRecordRef>();
    auto c = std::make_unique<MetricsRecordRef>();
    Create(*a, "a");
    Create(*b, "b");
    Create(*c, "c");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Names(test::MetricSnapshot()));

    // One in the middle and the newest (the head) go between two snapshots.
    b.reset();
    c.reset();
    capture.Clear();
    EXPECT_EQ((std::vector<std::string>{"a"}), Names(test::MetricSnapshot()));
    // The total is counted before reclaiming: 3 records found, 2 of them destroyed, 1 left in the
    // snapshot.
    EXPECT_TRUE(capture.Contains({"writeMetricsTotal:3\twriteMetricsDeleteTotal:2\tmetricsSnapshotTotal:1"}))
        << capture.All();

    a.reset();
    capture.Clear();
    EXPECT_TRUE(test::MetricSnapshot().Empty());
    // Total is 1 rather than 3 because the previous snapshot already removed b and c; a destroyed
    // record is reported once.
    EXPECT_TRUE(capture.Contains({"writeMetricsTotal:1\twriteMetricsDeleteTotal:1\tmetricsSnapshotTotal:0"}))
        << capture.All();
    EXPECT_TRUE(test::MetricSnapshot().Empty());
}

TEST(WriteMetricsTest, PreparedRecordIsInvisibleUntilCommitted) {
    WriteMetrics* writer = WriteMetrics::GetInstance();
    MetricsRecordRef queue;
    writer->PrepareMetricsRecordRef(queue, "component", {{"name", "queue"}});
    queue.AddLabels({{"queue_type", "bounded"}});
    CounterPtr in = queue.CreateCounter("in_items_total");
    in->Add(4);
    EXPECT_TRUE(test::MetricSnapshot().Empty());

    writer->CommitMetricsRecordRef(queue);
    writer->CommitMetricsRecordRef(queue); // a second commit publishes nothing twice
    test::MetricSnapshot snapshot;
    EXPECT_EQ((std::vector<std::string>{"queue"}), Names(snapshot));
    // The 4 was added before the commit, and the empty snapshot above did not consume it.
    EXPECT_EQ(4u, CounterSum(snapshot));

    // A handle that was prepared and never committed frees its record itself.
    {
        MetricsRecordRef abandoned;
        writer->PrepareMetricsRecordRef(abandoned, "component", {{"name", "abandoned"}});
        abandoned.CreateCounter("c");
    }
    EXPECT_EQ((std::vector<std::string>{"queue"}), Names(test::MetricSnapshot()));
}

TEST(ReadMetricsTest, ReadingsFollowTheLatestSnapshot) {
    ReadMetrics* reader = ReadMetrics::GetInstance();
    std::vector<SelfMonitorMetricEvent> events;
    reader->ReadAsSelfMonitorMetricEvents(events);
    EXPECT_TRUE(events.empty());

    MetricsRecordRef ref;
    Create(ref, "r");
    CounterPtr counter = ref.CreateCounter("in_events_total");
    IntGaugePtr gauge = ref.CreateIntGauge("queue_size");
    counter->Add(9);
    gauge->Set(3);

    reader->UpdateMetrics();
    reader->ReadAsSelfMonitorMetricEvents(events);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("component", events[0].GetCategory());
    EXPECT_EQ("r", events[0].GetLabel("name"));
    EXPECT_EQ(9u, events[0].GetCounter("in_events_total"));
    EXPECT_EQ(3.0, events[0].GetGauge("queue_size"));

    // No updates in between: counters read 0, gauges stay.
    reader->UpdateMetrics();
    // Emptied first so that the size of 1 below can only come from this read.
    events.clear();
    reader->ReadAsSelfMonitorMetricEvents(events);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].GetCounter("in_events_total"));
    EXPECT_EQ(3.0, events[0].GetGauge("queue_size"));

    // A released snapshot reads nothing, and the next one counts from the last.
    counter->Add(4);
    reader->ReleaseSnapshot();
    events.clear();
    reader->ReadAsSelfMonitorMetricEvents(events);
    EXPECT_TRUE(events.empty());
    reader->UpdateMetrics();
    reader->ReadAsSelfMonitorMetricEvents(events);
    ASSERT_EQ(1u, events.size());
    // 4 and not 13: the first UpdateMetrics already took the 9, while releasing a snapshot
    // consumes nothing that is still pending.
    EXPECT_EQ(4u, events[0].GetCounter("in_events_total"));
    EXPECT_EQ(3.0, events[0].GetGauge("queue_size"));
}

// Eight threads publish (both ways), update and destroy records while another thread
// snapshots every millisecond; every increment ends up in exactly one snapshot.
TEST(WriteMetricsTest, ConcurrentPublishUpdateDestroyAndSnapshotLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kRecordsPerThread = 400;
    constexpr int kAddsPerRecord = 200;

    std::mutex mutex;
    std::condition_variable snapshotTaken;
    uint64_t generation = 0; // completed snapshots
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> added{0};
    // Needs no lock: only the snapshotter writes it while running, and the main thread touches it
    // after joining that thread.
    uint64_t collected = 0;

    // One record shared by all threads, alive for the whole run.
    MetricsRecordRef shared;
    Create(shared, "shared");
    CounterPtr sharedCounter = shared.CreateCounter("c");

    std::thread snapshotter([&] {
        while (!stop.load()) {
            test::MetricSnapshot snapshot;
            // Must come before the generation is raised, so that a worker seeing the new number
            // knows these values have been counted.
            collected += CounterSum(snapshot);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++generation;
            }
            snapshotTaken.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    auto worker = [&](int id) {
        std::mt19937 random(id);
        struct Retired {
            std::unique_ptr<MetricsRecordRef> ref;
            uint64_t generation;
        };
        std::deque<Retired> retired;
        // Takes the mutex itself, so it must not be called with the mutex held; the final drain
        // therefore reads generation directly.
        auto currentGeneration = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return generation;
        };
        for (int i = 0; i < kRecordsPerThread; ++i) {
            auto ref = std::make_unique<MetricsRecordRef>();
            std::string name = std::to_string(id) + "-" + std::to_string(i);
            // Even records are filled before they become visible, odd ones are published first and
            // get their values afterwards.
            if (i % 2 == 0) {
                WriteMetrics::GetInstance()->PrepareMetricsRecordRef(*ref, "component", {{"name", name}});
                ref->AddLabels({{"queue_type", "bounded"}});
            } else {
                Create(*ref, name);
            }
            // Values created after publication race with the snapshot on purpose.
            CounterPtr counter = ref->CreateCounter("c");
            ref->CreateIntGauge("g")->Set(i);
            if (i % 2 == 0) {
                WriteMetrics::GetInstance()->CommitMetricsRecordRef(*ref);
            }
            for (int n = 0; n < kAddsPerRecord; ++n) {
                uint64_t amount = random() % 5;
                counter->Add(amount);
                sharedCounter->Add(1);
                // The extra 1 stands for the shared counter: an amount of 3 raises the expected
                // total by 4.
                added.fetch_add(amount + 1);
            }
            // A record may go once a snapshot has started after its last increment: the
            // snapshot that completes two generations later has collected it.
            retired.push_back({std::move(ref), currentGeneration() + 2});
            // Generations never decrease along the queue, so checking the front is enough. This
            // loop does not wait, which mixes destruction with the other threads' publishing.
            while (!retired.empty() && currentGeneration() >= retired.front().generation) {
                retired.pop_front();
            }
        }
        for (auto& r : retired) {
            std::unique_lock<std::mutex> lock(mutex);
            snapshotTaken.wait(lock, [&] { return generation >= r.generation; });
            // Destroying the record outside the lock keeps the snapshotter and other workers from
            // waiting on it.
            lock.unlock();
            r.ref.reset();
        }
    };

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back(worker, t);
    }
    for (auto& w : workers) {
        w.join();
    }
    // Only after the workers have joined: their final drain waits for further generations, and
    // stopping the snapshotter earlier could leave them blocked forever.
    stop.store(true);
    snapshotter.join();

    // The shared record's last increments, then nothing is left.
    collected += CounterSum(test::MetricSnapshot());
    // Equality catches both errors: a lost increment makes collected too small, one counted in two
    // snapshots makes it too large.
    EXPECT_EQ(added.load(), collected);
    // Replacing the handle gives up the last live record, although sharedCounter still exists.
    shared = MetricsRecordRef();
    EXPECT_TRUE(test::MetricSnapshot().Empty());
}

} // namespace ferrow
