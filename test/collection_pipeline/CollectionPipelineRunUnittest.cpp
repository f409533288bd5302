/*
 * Takes CollectionPipeline objects built from JSON through start, stop, processing, sending and
 * flushing, and ends with rebuilds that fail beside a running pipeline. A typical test clears the
 * recorded calls, runs one step and compares the calls that begin with given prefixes, in order.
 * Alarms and metrics are drained before a step, so that what is read afterwards belongs to it. The
 * queues and timeout records are shared by the whole agent and found by key or config name, so a
 * test that leaves items in a queue has to take them out itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/collection_pipeline/PipelineBuildSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/QueueProbe.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

using test::QueueProbe;
namespace standin = test::standin;

class CollectionPipelineRunTest : public test::PipelineBuildTest {
protected:
    // The cast is unchecked, so the flusher at this index must be a RecordingFlusher or derived
    // from it.
    static test::RecordingFlusher& FlusherOf(const CollectionPipeline& pipeline, size_t index) {
        return static_cast<test::RecordingFlusher&>(*pipeline.GetFlushers().at(index)->GetPlugin());
    }
};

TEST_F(CollectionPipelineRunTest, StartAndStopStepsInOrder) {
    auto pipeline = Build(Checked("run", R"({"inputs": [{"Type": "input_file", "Contribute": true}],
        "processors": [{"Type": "processor_ext"}], "flushers": [{"Type": "flusher_native"}]})"));
    const QueueKey key = pipeline->GetContext().GetProcessQueueKey();
    // Each plug-in call notes whether the processing threads may take the pipeline's items.
    test::RecordingJournal() = [key](const std::string& entry) {
        standin::Record(entry + (QueueProbe::ProcessQueue(key).popEnabled ? " pop" : ""));
    };
    const std::vector<std::string> prefixes = {"input_file.", "flusher_native.", "Start|", "Stop|"};
    TimeoutFlushManager* timeouts = TimeoutFlushManager::GetInstance();
    Flusher* flusher = pipeline->GetFlushers()[0]->GetPlugin();
    // Leaves the mark that Start is expected to take off; without it the flush check below would
    // say nothing about Start.
    timeouts->ClearRecords("run", pipeline->GetFlushers());

    standin::Clear();
    pipeline->Start();
    // Start runs against the flow of data, from the flusher to the input, so what the input hands
    // on finds the later stages running. The "pop" shows that the queue was opened between the
    // flusher's Start and the input's.
    EXPECT_EQ((std::vector<std::string>{"flusher_native.Start", "Start|run/2", "Start|run/1", "input_file.Start pop"}),
              Calls(prefixes));
    // A record with these arguments is due at once, as the flush right after it shows.
    timeouts->UpdateRecord("run", 0, 7, 0, flusher);
    standin::Clear();
    timeouts->FlushTimeoutBatch();
    EXPECT_EQ(std::vector<std::string>{"flusher_native.Flush pop"}, Calls(prefixes)) << "Start took the mark off";

    // Leaves a record pending while Stop runs; that the later timeout flush finds nothing proves
    // that Stop removed it.
    timeouts->UpdateRecord("run", 0, 7, 0, flusher);
    standin::Clear();
    pipeline->Stop(false);
    // Stop follows the flow of data, so each stage ends after the one that feeds it. FlushAll has
    // no "pop": the queue was closed before the flusher was emptied, and no group could still
    // arrive behind it.
    EXPECT_EQ((std::vector<std::string>{"input_file.Stop pop", "Stop|run/1|0", "flusher_native.FlushAll",
                                        "Stop|run/2|0", "flusher_native.Stop"}),
              Calls(prefixes));
    standin::Clear();
    timeouts->FlushTimeoutBatch();
    EXPECT_TRUE(Calls(prefixes).empty()) << "FlushBatch cleared the timeout records";

    auto native = Build(Checked("native", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native"}]})"));
    standin::Clear();
    native->Start();
    native->Stop(true);
    EXPECT_TRUE(Calls({"Start|", "Stop|", "Load", "Unload"}).empty()) << "no host call without extended halves";
    // Deleting the process queue is a step of its own, which the caller takes after Stop.
    EXPECT_TRUE(native->RemoveProcessQueue());
    EXPECT_FALSE(QueueProbe::ProcessQueue(native->GetContext().GetProcessQueueKey()).exists);
}

TEST_F(CollectionPipelineRunTest, StopWaitsForGroupsInFlight) {
    // The pipeline's context takes the logger there is when it is made.
    test::LogCapture log;
    auto pipeline = Build(Checked("wait", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native"}]})"));
    // Time moves only inside the replaced sleep, so a stop of 12 s runs at once and the number of
    // sleeps is exact.
    test::FakeWallClock clock;
    std::vector<std::chrono::system_clock::duration> sleeps;
    const auto start = clock.Now();
    pipeline->SetClock(clock.AsClock(), [&](std::chrono::system_clock::duration d) {
        sleeps.push_back(d);
        clock.Advance(d);
        // The processing thread finishes its group 12 s into the stop.
        if (clock.Now() - start >= std::chrono::seconds(12)) {
            // Reached on the 120th sleep, as 120 times 100 ms is 12 s. Stop then finds a count of
            // 0 and returns, which gives the 120 sleeps checked below.
            pipeline->SubInProcessCount();
        }
    });
    pipeline->Start();
    pipeline->Stop(false);
    EXPECT_TRUE(sleeps.empty()) << "nothing in flight: no sleep";

    test::TakeAlarms();
    log.Clear();
    pipeline->Start();
    pipeline->AddInProcessCount();
    pipeline->Stop(false);
    EXPECT_EQ(0U, pipeline->GetInProcessCount());
    ASSERT_EQ(120U, sleeps.size());
    for (const auto& sleep : sleeps) {
        EXPECT_EQ(std::chrono::milliseconds(100), sleep);
    }
    // A cost of 10100 ms is reached after 101 sleeps, the first check past 10 s. The count of 1
    // shows that the 19 sleeps after it raise no second alarm.
    const std::vector<test::RaisedAlarm> expected
        = {{"CONFIG_UPDATE_ALARM", "pipeline stop too slow, config: wait; cost:10100", "", "", "wait", "", 1}};
    EXPECT_EQ(expected, test::TakeAlarms());
    EXPECT_EQ(1U, log.Count({"error", "pipeline stop:too slow", "config:wait", "cost:10100"})) << log.All();
}

TEST_F(CollectionPipelineRunTest, ProcessRunsEveryProcessorLineInOrderAndCounts) {
    test::LogCapture log;
    auto pipeline = Build(Checked("proc", R"({"inputs": [{"Type": "input_native", "InnerProcessor": "processor_native"}],
        "processors": [{"Type": "processor_native"}, {"Type": "processor_native"}],
        "flushers": [{"Type": "flusher_native"}]})"));
    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeLogGroup(3));
    groups.push_back(test::MakeLogGroup(2));
    // Measured before Process, because the counter is about incoming data and the processors may
    // change the groups.
    const size_t bytes = groups[0].DataSize() + groups[1].DataSize();
    { test::MetricSnapshot drain; }

    standin::Clear();
    pipeline->Process(groups, 0);
    // The work goes processor by processor, not group by group: four processors over two groups
    // make eight entries.
    EXPECT_EQ((std::vector<std::string>{"processor_native.Process", "processor_native.Process",
                                        "processor_tag_native.Process", "processor_tag_native.Process",
                                        "processor_native.Process", "processor_native.Process",
                                        "processor_native.Process", "processor_native.Process"}),
              Calls({"processor_"}))
        << "the input's own, the pipeline's, then the configured ones, each over both groups";

    test::TakeAlarms();
    log.Clear();
    // The pipeline has one input, so 0 is the only valid index, and both 1 and 5 are unknown.
    std::vector<PipelineEventGroup> stray;
    stray.push_back(test::MakeLogGroup(1));
    pipeline->Process(stray, 1);
    stray.push_back(test::MakeLogGroup(1));
    pipeline->Process(stray, 5);
    EXPECT_TRUE(stray.empty()) << "groups of an unknown input are dropped";
    EXPECT_EQ(1U, log.Count({"error", "unexpected error:invalid input index", "input index:1", "config:proc"}))
        << log.All();
    const auto alarms = test::TakeAlarms();
    // One alarm stands for both bad calls and carries the index of the first; index 5 gets none of
    // its own.
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
    EXPECT_EQ("invalid input index 1, event groups discarded, config: proc", alarms[0].message);

    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = snapshot.Find(METRIC_CATEGORY_PIPELINE, METRIC_LABEL_KEY_PIPELINE_NAME, "proc");
    ASSERT_NE(nullptr, record);
    // 3 and 2 events make 5 in 2 groups, so the two stray groups were not counted.
    EXPECT_EQ(5U, test::MetricSnapshot::CounterValue(*record, "processor_in_events_total"));
    EXPECT_EQ(2U, test::MetricSnapshot::CounterValue(*record, "processor_in_event_groups_total"));
    EXPECT_EQ(bytes, test::MetricSnapshot::CounterValue(*record, "processor_in_size_bytes"));
}

TEST_F(CollectionPipelineRunTest, SendRoutesEachGroupToItsFlushers) {
    struct Case {
        const char* name;
        std::string flushers;
        std::vector<size_t> groupSizes;
        bool result;
        std::vector<std::vector<size_t>> sent; // per flusher, events of each group received
        uint64_t countedEvents;
    };
    // An expected value of {{}} means one flusher that received nothing, as opposed to no flusher
    // at all.
    const std::vector<Case> cases = {
        {"no group", R"([{"Type": "flusher_native"}])", {}, true, {{}}, 0},
        {"an empty group is dropped", R"([{"Type": "flusher_native"}])", {0}, true, {{}}, 0},
        {"two flushers, each its own copy", R"([{"Type": "flusher_native"}, {"Type": "flusher_native"}])", {2, 3},
         true, {{2, 3}, {2, 3}}, 5},
        {"one of two refuses",
         R"([{"Type": "flusher_native"}, {"Type": "flusher_native", "RefuseGroups": true}])", {1}, false, {{1}, {1}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto pipeline = Build(Checked("send", R"({"inputs": [{"Type": "input_native"}], "flushers": )" + c.flushers
                                                  + "}"));
        { test::MetricSnapshot drain; }
        std::vector<PipelineEventGroup> groups;
        for (size_t size : c.groupSizes) {
            groups.push_back(test::MakeLogGroup(size));
        }
        // One refusal makes the result false, yet the other flusher still gets its copy. Events
        // are counted once however many flushers receive them: groups of 2 and 3 sent to two
        // flushers count as 5, not 10.
        EXPECT_EQ(c.result, pipeline->Send(std::move(groups)));
        for (size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(c.sent[i], FlusherOf(*pipeline, i).mSentEvents) << "flusher " << i;
        }
        if (c.groupSizes == std::vector<size_t>{0}) {
            EXPECT_TRUE(log.Contains({"debug", "empty event group:discard", "config:send"})) << log.All();
        }
        test::MetricSnapshot snapshot;
        const MetricsRecordSnapshot* record = snapshot.Find(METRIC_CATEGORY_PIPELINE, METRIC_LABEL_KEY_PIPELINE_NAME, "send");
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(c.countedEvents, test::MetricSnapshot::CounterValue(*record, "flusher_in_events_total"));
        // A dropped empty group still counts as a group, so the {0} case expects 1 group and 0
        // events.
        EXPECT_EQ(c.groupSizes.size(), test::MetricSnapshot::CounterValue(*record, "flusher_in_event_groups_total"));
    }

    // A route to a flusher that does not exist.
    test::LogCapture log;
    CollectionConfig config = Unchecked("bad-index", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native"}]})");
    // The config has flusher 0 alone, so the route to index 5 is added by hand after parsing.
    config.mRouter.emplace_back(5, nullptr);
    auto pipeline = Build(std::move(config));
    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeLogGroup(1));
    // The bad route fails the call as a whole, while flusher 0 still receives its group.
    EXPECT_FALSE(pipeline->Send(std::move(groups)));
    EXPECT_EQ(std::vector<size_t>{1}, FlusherOf(*pipeline, 0).mSentEvents);
    EXPECT_TRUE(log.Contains({"error", "unexpected error:invalid flusher index", "flusher index:5",
                              "config:bad-index"}))
        << log.All();
}

TEST_F(CollectionPipelineRunTest, FlushBatchFlushesEveryFlusher) {
    auto pipeline = Build(Checked("flush", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native", "FlushAllFails": true}, {"Type": "flusher_zaq"}]})"));
    // A pending record for the second flusher. FlushBatch must remove it, or the timeout flush at
    // the end would flush that flusher again.
    TimeoutFlushManager::GetInstance()->UpdateRecord("flush", 1, 3, 0, pipeline->GetFlushers()[1]->GetPlugin());
    standin::Clear();
    // The first flusher reports failure, and the second must be flushed all the same: the failure
    // shows in the result and does not end the loop early.
    EXPECT_FALSE(pipeline->FlushBatch());
    EXPECT_EQ((std::vector<std::string>{"flusher_native.FlushAll", "flusher_zaq.FlushAll"}), Calls({"flusher_"}));
    standin::Clear();
    TimeoutFlushManager::GetInstance()->FlushTimeoutBatch();
    EXPECT_TRUE(Calls({"flusher_"}).empty());
}

// The second number in statm is the count of resident pages, which times the page size gives
// bytes. If the file cannot be read, both numbers stay 0 and so does the result.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(CollectionPipelineRunTest, FailedRebuildsLeaveTheRunningPipelineAlone) {
    // Without a hook the calls of a thousand builds are not collected; a growing list of them
    // would count as resident memory.
    test::RecordingJournal() = nullptr;
    auto running = Build(Checked("keep", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native", "Target": "a", "Concurrency": "c", "MaxRate": 100},
                     {"Type": "flusher_zaq", "Target": "b"}]})"));
    running->Start();
    const QueueKey processKey = running->GetContext().GetProcessQueueKey();
    const QueueKey senderKey = running->GetFlushers()[0]->GetPlugin()->GetQueueKey();
    ASSERT_EQ(0, ProcessQueueManager::GetInstance()->PushQueue(
                     processKey, std::make_unique<ProcessQueueItem>(test::MakeLogGroup(2), 0)));
    auto queued = std::make_unique<SenderQueueItem>("data", 4, nullptr, senderKey);
    // The queue owns the item after the push, so the plain pointer is kept to name it for removal
    // at the end.
    SenderQueueItem* const queuedItem = queued.get();
    ASSERT_EQ(0, SenderQueueManager::GetInstance()->PushQueue(senderKey, std::move(queued)));
    const auto processBefore = QueueProbe::ProcessQueue(processKey);
    const auto senderBefore = QueueProbe::SenderQueue(senderKey);
    // Makes sure there is something to lose: an item in each queue, two downstream queues, one
    // limiter and a rate of 100. The rebuild config asks for other values of the last three.
    ASSERT_EQ(1U, processBefore.size);
    ASSERT_EQ(2U, processBefore.downstream.size());
    ASSERT_EQ(1U, senderBefore.limiters.size());
    ASSERT_EQ(100U, senderBefore.maxRate);

    // Another queue kind and priority, new limiters and rate, one flusher more: all of
    // it reached before the router fails.
    const std::string rebuild = R"({"inputs": [{"Type": "input_native", "NoAck": true}],
        "flushers": [{"Type": "flusher_native", "Target": "a", "Concurrency": "c2", "MaxRate": 999},
                     {"Type": "flusher_native", "Target": "new"},
                     {"Type": "flusher_zaq", "Target": "b", "Match": "not an object"}],
        "global": {"Priority": 0}})";
    size_t residentAfterWarmUp = 0;
    size_t processQueues = 0;
    size_t senderQueues = 0;
    for (int i = 0; i < 1000; ++i) {
        // The second argument tells Build to expect a failure, which here comes from a "Match"
        // that is not an object.
        Build(Checked("keep", rebuild), false);
        if (i == 0) {
            const QueueKey created = QueueKeyManager::GetInstance()->GetKey("keep-flusher_native-new");
            EXPECT_TRUE(QueueProbe::SenderQueue(created).markedForDeletion)
                << "a queue only the failed build made is left for collection";
        }
        if (i % 100 == 99) {
            // As the self-monitor does: the records of the discarded plug-ins go.
            test::MetricSnapshot snapshot;
            test::TakeAlarms();
        }
        // Taken after 200 builds, just after the second snapshot dropped old records. The 800
        // builds that follow may add no queue and less than 4 MiB, so a leak of some 5 KiB per
        // build would show.
        if (i == 199) {
            residentAfterWarmUp = ResidentBytes();
            processQueues = QueueProbe::ProcessQueueCount();
            senderQueues = QueueProbe::SenderQueueCount();
        }
    }
    // The rebuilds carried the same config name and targets, and so met these same queues;
    // comparing the whole probe shows that none of their settings got through.
    EXPECT_EQ(processBefore, QueueProbe::ProcessQueue(processKey));
    EXPECT_EQ(senderBefore, QueueProbe::SenderQueue(senderKey));
    EXPECT_EQ(processQueues, QueueProbe::ProcessQueueCount());
    EXPECT_EQ(senderQueues, QueueProbe::SenderQueueCount());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer holds freed memory back (quarantine, shadow); its leak check stands in.
    EXPECT_LT(ResidentBytes(), residentAfterWarmUp + 4 * 1024 * 1024) << "resident memory stays flat";
#else
    (void)residentAfterWarmUp;
#endif

    // A build that succeeds applies what it staged.
    auto replacement = Build(Checked("keep", R"({"inputs": [{"Type": "input_native"}],
        "flushers": [{"Type": "flusher_native", "Target": "a", "Concurrency": "c3", "MaxRate": 555}]})"));
    // The old keys still lead to the queues after the successful build, now with new settings: the
    // rate goes from 100 to 555, the limiter is another one, and the downstream queues drop from
    // two to one.
    const auto senderAfter = QueueProbe::SenderQueue(senderKey);
    EXPECT_EQ(555U, senderAfter.maxRate);
    ASSERT_EQ(1U, senderAfter.limiters.size());
    EXPECT_NE(senderBefore.limiters[0], senderAfter.limiters[0]);
    EXPECT_EQ(1U, QueueProbe::ProcessQueue(processKey).downstream.size());
    running->Stop(false);
    // The agent-wide queues outlive the test: a later one that finds them holding items
    // would take them for its own.
    EXPECT_TRUE(SenderQueueManager::GetInstance()->RemoveItem(senderKey, queuedItem));
    EXPECT_TRUE(ProcessQueueManager::GetInstance()->DeleteQueue(processKey));
}

} // namespace
} // namespace ferrow
