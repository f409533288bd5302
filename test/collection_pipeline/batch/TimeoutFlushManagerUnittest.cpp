/*
 * Checks when, and in which order, a TimeoutFlushManager hands timed-out batch keys to flushers,
 * and that a stopped pipeline gets none. Most tests move a fake clock by hand, record batches with
 * UpdateRecord, run FlushTimeoutBatch and compare a log of flusher names and keys with the
 * expected one. One test runs passes on a second thread while pipelines stop and restart, and
 * counts flushes that come too late. The last one feeds the same random stream to the manager and
 * to a plain map-based model and compares the two as it goes.
 */
#include "collection_pipeline/batch/TimeoutFlushManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "test/support/FakeWallClock.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace test {

// Runs the two steps of a flush pass apart, so a stop can come between them.
class TimeoutFlushSteps {
public:
    // The auto return here and the template parameter below let a test hold the collected records
    // and hand them back without naming their type.
    static auto Collect(TimeoutFlushManager& manager) { return manager.CollectTimedOut(); }
    template <typename Records>
    static void Flush(TimeoutFlushManager& manager, const Records& records) {
        manager.FlushCollected(records);
    }
};

} // namespace test

namespace {

using Flushed = std::vector<std::pair<std::string, size_t>>;

// Notes every Flush in a log shared by the flushers of a test.
class RecordingFlusher : public test::TestFlusher {
public:
    // The log is borrowed, not owned, so it has to outlive the flusher. The tests declare the log
    // before the pipelines, which makes it the last to be destroyed.
    RecordingFlusher(std::string name, Flushed* log) : mName(std::move(name)), mLog(log) {}
    bool Flush(size_t key) override {
        mLog->emplace_back(mName, key);
        return true;
    }

private:
    std::string mName;
    Flushed* mLog;
};

// A pipeline with a single recording flusher. The flushers vector has the shape that ClearRecords
// and RegisterFlushers take, while flusher() gives the raw pointer for UpdateRecord, valid only as
// long as this object keeps its instance.
struct Pipeline {
    Pipeline(const std::string& flusherName, Flushed* log) {
        flushers.push_back(std::make_unique<FlusherInstance>(std::make_unique<RecordingFlusher>(flusherName, log), "1"));
    }
    Flusher* flusher() const { return flushers[0]->GetPlugin(); }
    std::vector<std::unique_ptr<FlusherInstance>> flushers;
};

std::chrono::seconds Secs(int64_t s) {
    return std::chrono::seconds(s);
}

} // namespace

TEST(TimeoutFlushManagerTest, RecordsLeaveOnceTheirTimeoutHasPassed) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    Flushed log;
    Pipeline pipeline("f", &log);

    manager.UpdateRecord("cfg", 0, 7, 0, pipeline.flusher());
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 7}}), log) << "time-out 0: the next pass";
    manager.FlushTimeoutBatch();
    EXPECT_EQ(1U, log.size()) << "a flushed record is gone";

    log.clear();
    manager.UpdateRecord("cfg", 0, 8, 5, pipeline.flusher());
    clock.Advance(Secs(3));
    // The refresh moves the update time to second 3 but its time-out of 100 is ignored. The record
    // is then due at 3 + 5 = 8: the pass at second 7 must leave it and the one at second 8 must
    // take it. Without the refresh it would have left at second 7 already.
    manager.UpdateRecord("cfg", 0, 8, 100, pipeline.flusher());
    clock.Advance(Secs(4));
    manager.FlushTimeoutBatch();
    EXPECT_TRUE(log.empty()) << "refreshed 4 s ago, time-out 5";
    clock.Advance(Secs(1));
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 8}}), log) << "the refresh kept the first time-out";
}

TEST(TimeoutFlushManagerTest, ConfigurationsAreFlushedInNameOrderTheirRecordsOldestFirst) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    Flushed log;
    Pipeline b("b", &log);
    Pipeline a("a", &log);
    // The configuration that sorts last is recorded first, and the keys 4, 9, 3 are in neither
    // rising nor falling order. Sorting by key, or by the second argument, would therefore give a
    // different log from the expected one.
    manager.UpdateRecord("cfg-b", 0, 2, 1, b.flusher());
    manager.UpdateRecord("cfg-a", 1, 4, 1, a.flusher());
    manager.UpdateRecord("cfg-a", 0, 9, 1, a.flusher());
    manager.UpdateRecord("cfg-a", 0, 3, 1, a.flusher());
    manager.UpdateRecord("cfg-a", 1, 4, 1, a.flusher()); // refreshed: keeps its place
    clock.Advance(Secs(1));
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"a", 4}, {"a", 9}, {"a", 3}, {"b", 2}}), log) << "by name, then oldest first";
}

TEST(TimeoutFlushManagerTest, StoppedPipelinesFlushersAreSkippedUntilThePassEnds) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    Flushed log;
    Pipeline pipeline("f", &log);
    Pipeline other("g", &log);

    // Without records, the flushers are still marked.
    manager.ClearRecords("cfg", pipeline.flushers);
    // Recording a batch does not lift the mark: this record is due at once, yet the pass skips its
    // flusher while still serving the other pipeline.
    manager.UpdateRecord("cfg", 0, 1, 0, pipeline.flusher());
    manager.UpdateRecord("other", 0, 1, 0, other.flusher());
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"g", 1}}), log);

    log.clear();
    manager.UpdateRecord("cfg", 0, 1, 0, pipeline.flusher());
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 1}}), log) << "the pass forgot the mark";

    // A stop between a pass's collection and its flush.
    log.clear();
    manager.UpdateRecord("cfg", 0, 2, 0, pipeline.flusher());
    // The collected records already refer to the flusher when the stop comes, so dropping the
    // manager's own records is not enough. The flush step has to look at the mark itself.
    auto collected = test::TimeoutFlushSteps::Collect(manager);
    manager.ClearRecords("cfg", pipeline.flushers);
    test::TimeoutFlushSteps::Flush(manager, collected);
    EXPECT_TRUE(log.empty());
    manager.UpdateRecord("cfg", 0, 2, 0, pipeline.flusher());
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 2}}), log) << "the mark went with that pass";

    // A restart takes the mark off before any pass.
    log.clear();
    manager.UpdateRecord("cfg", 0, 3, 0, pipeline.flusher());
    // This stop also marks the flusher, and the pass after it uses that mark up. The second
    // ClearRecords below sets a fresh one, so that RegisterFlushers has a mark to take off.
    manager.ClearRecords("cfg", pipeline.flushers);
    manager.FlushTimeoutBatch();
    EXPECT_TRUE(log.empty()) << "the records went with the stop";
    manager.ClearRecords("cfg", pipeline.flushers);
    manager.RegisterFlushers("cfg", pipeline.flushers);
    manager.UpdateRecord("cfg", 0, 3, 0, pipeline.flusher());
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 3}}), log);
}

namespace {

// Flags a Flush that comes after its pipeline's ClearRecords returned and before the
// pipeline registered again or recorded a batch again.
class StopWatchingFlusher : public test::TestFlusher {
public:
    bool Flush(size_t) override {
        ++mFlushes;
        if (mStopped.load()) {
            // Runs on the thread that makes the passes, so it only counts. The test checks the
            // total once that thread has been joined.
            ++mViolations;
        }
        return true;
    }

    // Written by the test's thread and read by the thread making the passes, hence atomic.
    std::atomic<bool> mStopped{false};
    std::atomic<size_t> mFlushes{0};
    std::atomic<size_t> mViolations{0};
};

} // namespace

TEST(TimeoutFlushManagerTest, NoFlushReachesAStoppedPipelineUnderConcurrentPasses) {
    TimeoutFlushManager manager;
    struct Stoppable {
        std::string name;
        std::vector<std::unique_ptr<FlusherInstance>> flushers;
        StopWatchingFlusher* flusher;
    };
    std::vector<Stoppable> pipelines(2);
    for (size_t i = 0; i < pipelines.size(); ++i) {
        auto flusher = std::make_unique<StopWatchingFlusher>();
        // The raw pointer is taken before the move, which empties the local unique_ptr. The object
        // itself stays where it is, now owned by the instance.
        pipelines[i].flusher = flusher.get();
        pipelines[i].name = "cfg-" + std::to_string(i);
        pipelines[i].flushers.push_back(std::make_unique<FlusherInstance>(std::move(flusher), "1"));
    }

    std::atomic<bool> done{false};
    std::thread passes([&] {
        while (!done.load()) {
            manager.FlushTimeoutBatch();
        }
    });
    for (int round = 0; round < 10000; ++round) {
        for (Stoppable& p : pipelines) {
            // Must come before RegisterFlushers and UpdateRecord: from then on a pass may rightly
            // flush, and a flag still set would count that as a violation.
            p.flusher->mStopped = false;
            manager.RegisterFlushers(p.name, p.flushers);
            manager.UpdateRecord(p.name, 0, 1, 0, p.flusher);
            // Refreshes the record, or makes a new one if a pass has taken the first in the
            // meantime. Both paths thus meet the stop below.
            manager.UpdateRecord(p.name, 0, 1, 0, p.flusher);
            manager.UpdateRecord(p.name, 0, 2, 0, p.flusher);
            manager.ClearRecords(p.name, p.flushers);
            // Set only after ClearRecords has returned, since a flush that overlaps the call is
            // still allowed. Anything later is a violation, so ClearRecords may not return while a
            // pass is still to call this flusher.
            p.flusher->mStopped = true;
        }
    }
    done = true;
    // The thread uses the manager and the flushers by reference, so it has to end before they are
    // destroyed and before the totals are read.
    passes.join();
    size_t flushes = 0;
    for (const Stoppable& p : pipelines) {
        EXPECT_EQ(0U, p.flusher->mViolations.load());
        flushes += p.flusher->mFlushes.load();
    }
    // Reported but not checked, because how many flushes get in before the stops depends on thread
    // scheduling.
    RecordProperty("flushes", static_cast<int>(flushes));
}

TEST(TimeoutFlushManagerTest, TheFlushingThreadIsToldWhenTheEarliestRecordFallsDue) {
    // Half a second into a second: a record falls due at a whole second.
    test::FakeWallClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)));
    TimeoutFlushManager manager(clock.AsClock());
    int wakeUps = 0;
    // The count is compared right after UpdateRecord, so the callback has to run before that call
    // returns.
    manager.SetWakeUp([&] { ++wakeUps; });
    Flushed log;
    Pipeline pipeline("f", &log);
    struct Step {
        const char* name;
        size_t key;        // record to create or refresh, 0 for none
        uint32_t timeout;  // seconds
        int64_t advanceMs; // before the step
        int64_t untilDue;  // MillisecondsToNextDue afterwards
        int wakeUps;       // in all, so far
    };
    // Due times are whole seconds: the update time loses its fraction before the time-out is
    // added. With the clock at .500, a time-out of 5 leaves 4500 ms and one of 2 leaves 1500 ms.
    // After 1000 ms more, the refresh of key 3 counts from second 1, so it is due at second 3,
    // again 1500 ms away. Key 4 with time-out 0 is due at second 1, which began 500 ms ago, hence
    // -500.
    const Step steps[] = {
        {"no record: nothing is due", 0, 0, 0, TimeoutFlushManager::kNoneDue, 0},
        {"the first record tells the sleeping thread", 1, 5, 0, 4500, 1},
        {"a record due later does not", 2, 9, 0, 4500, 1},
        {"a record due earlier does", 3, 2, 0, 1500, 2},
        {"time passes", 0, 0, 1000, 500, 2},
        {"a refresh only moves its record later", 3, 2, 0, 1500, 2},
        {"a record due at once tells at once", 4, 0, 0, -500, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        clock.Advance(std::chrono::milliseconds(step.advanceMs));
        if (step.key != 0) {
            manager.UpdateRecord("cfg", 0, step.key, step.timeout, pipeline.flusher());
        }
        EXPECT_EQ(step.untilDue, manager.MillisecondsToNextDue());
        EXPECT_EQ(step.wakeUps, wakeUps);
    }
    manager.FlushTimeoutBatch();
    EXPECT_EQ((Flushed{{"f", 4}}), log);
    // With key 4 gone, key 3 is the earliest again: due at second 3, with the clock at 1.5.
    EXPECT_EQ(1500, manager.MillisecondsToNextDue());
}

namespace {

// What the register must do, by its plain definition: every pass takes the records whose
// update time plus time-out has come, configurations by name, each one's records in the
// order they were made; the next due time is the earliest of all records.
class ReferenceRecords {
public:
    void Update(const std::string& config, size_t key, uint32_t timeout, int64_t now) {
        // try_emplace leaves an existing entry alone, so a refresh keeps the first time-out and
        // the place in the order, and only the update time changes. The sequence number advances
        // only on insertion. A key that was flushed and comes back gets a new number and goes
        // last.
        auto [it, inserted] = mRecords.try_emplace({config, key}, Record{now, timeout, mNext});
        if (inserted) {
            ++mNext;
        } else {
            it->second.update = now;
        }
    }
    Flushed Collect(int64_t now, const std::map<std::string, std::string>& flusherOf) {
        std::vector<std::tuple<std::string, uint64_t, size_t>> due;
        for (auto it = mRecords.begin(); it != mRecords.end();) {
            if (it->second.update + it->second.timeout <= now) {
                due.emplace_back(it->first.first, it->second.sequence, it->first.second);
                it = mRecords.erase(it);
            } else {
                ++it;
            }
        }
        // Tuples compare by configuration name first, then by sequence. Sequence numbers are
        // unique, so the key never decides.
        std::sort(due.begin(), due.end());
        Flushed flushed;
        for (const auto& [config, sequence, key] : due) {
            flushed.emplace_back(flusherOf.at(config), key);
        }
        return flushed;
    }
    int64_t MillisecondsToNextDue(int64_t nowMs) const {
        int64_t due = TimeoutFlushManager::kNoneDue;
        for (const auto& [name, record] : mRecords) {
            due = std::min(due, record.update + static_cast<int64_t>(record.timeout));
        }
        // With no records the starting value comes back unscaled. Otherwise the due second is
        // turned into milliseconds, and the result is negative for a record that is overdue.
        return due == TimeoutFlushManager::kNoneDue ? due : due * 1000 - nowMs;
    }
    size_t Size() const { return mRecords.size(); }
    void Clear(const std::string& config) {
        for (auto it = mRecords.begin(); it != mRecords.end();) {
            // Both branches give the following iterator, which is why the loop header does not
            // advance it.
            it = it->first.first == config ? mRecords.erase(it) : std::next(it);
        }
    }

private:
    struct Record {
        int64_t update;
        uint32_t timeout;
        uint64_t sequence;
    };
    std::map<std::pair<std::string, size_t>, Record> mRecords;
    uint64_t mNext = 0;
};

} // namespace

TEST(TimeoutFlushManagerTest, ThousandsOfRecordsFallDueAsAWalkOfAllWouldFindThem) {
    // Batches opened, refreshed and timed out in an unsteady stream across three
    // pipelines, with pipeline stops and a clock that is once set back.
    test::FakeWallClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250)));
    TimeoutFlushManager manager(clock.AsClock());
    Flushed log;
    // Deliberately not in name order, so that flushing in order of creation would not match the
    // model. The pipelines vector below uses the same indexes.
    const std::vector<std::string> configs = {"cfg-b", "cfg-a", "cfg-c"};
    std::map<std::string, std::string> flusherOf;
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    for (const std::string& config : configs) {
        pipelines.push_back(std::make_unique<Pipeline>("f" + config, &log));
        flusherOf[config] = "f" + config;
    }
    ReferenceRecords reference;
    // The fixed seed and plain remainders make the stream the same on every run, so the step
    // number in a failure is enough to find it again.
    std::mt19937_64 random(109);
    auto nowMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
    };
    size_t flushed = 0;
    size_t mostOpen = 0;
    for (int step = 0; step < 40000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step == 20000) {
            // After this a refresh can move a record's due time earlier, which a clock that only
            // runs forward never does.
            clock.Advance(-std::chrono::seconds(3));
        }
        const uint64_t roll = random() % 1000;
        const size_t which = random() % configs.size();
        // Out of 1000 rolls, 700 update a record, 200 advance the clock by 0 to 19 ms, 30 run a
        // pass and one stops and restarts a pipeline. The remaining 69 only repeat the due-time
        // check.
        if (roll < 700) {
            const size_t key = 1 + random() % 3000;
            const auto timeout = static_cast<uint32_t>(random() % 6);
            manager.UpdateRecord(configs[which], 0, key, timeout, pipelines[which]->flusher());
            // The model counts in whole seconds, so the milliseconds are cut off here:
            // 1700000000250 becomes 1700000000.
            reference.Update(configs[which], key, timeout, nowMs() / 1000);
        } else if (roll < 900) {
            clock.Advance(std::chrono::milliseconds(random() % 20));
        } else if (roll < 930) {
            manager.FlushTimeoutBatch();
            const Flushed expected = reference.Collect(nowMs() / 1000, flusherOf);
            ASSERT_EQ(expected, log);
            // Measured after the pass, so it counts only records that were not yet due.
            mostOpen = std::max(mostOpen, reference.Size());
            flushed += log.size();
            log.clear();
        } else if (roll < 931) {
            manager.ClearRecords(configs[which], pipelines[which]->flushers);
            // Registering again takes the stop's mark off. Otherwise the next pass would skip
            // records made after the restart, which the model still expects.
            manager.RegisterFlushers(configs[which], pipelines[which]->flushers);
            reference.Clear(configs[which]);
        }
        // Compared after every step, not only after passes, so a wrong due time shows at the step
        // that caused it.
        ASSERT_EQ(reference.MillisecondsToNextDue(nowMs()), manager.MillisecondsToNextDue());
    }
    // These two bounds make sure the comparisons above had real work to do, as a stream with few
    // records or flushes would match too easily.
    EXPECT_GT(mostOpen, 1000U) << "the stream kept thousands of records open";
    EXPECT_GT(flushed, 10000U);
}

} // namespace ferrow
