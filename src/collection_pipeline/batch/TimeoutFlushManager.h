// The process-wide register of open batches that must leave within their time-out
// even when no more data arrives for them. Batchers report each batch they keep open;
// processing thread 0 runs a flush pass regularly, which calls Flusher::Flush with the
// key of every batch whose time is up. A stopped pipeline's flushers are marked, so
// that a pass that collected one of their records just before the stop skips it.
//
// Locks: the record lock and the mark lock are never held together. Flusher::Flush
// runs under the mark lock only, so a flush may report new records; ClearRecords'
// marking therefore waits for a flush step in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/WallClock.h"

namespace ferrow {

class Flusher;
class FlusherInstance;

namespace test {
class TimeoutFlushSteps;
}

class TimeoutFlushManager {
public:
    static TimeoutFlushManager* GetInstance();

    // The agent uses the instance of GetInstance; `clock` (empty: the system clock)
    // gives the records' times.
    explicit TimeoutFlushManager(WallClock clock = nullptr);
    TimeoutFlushManager(const TimeoutFlushManager&) = delete;
    TimeoutFlushManager& operator=(const TimeoutFlushManager&) = delete;

    // Creates the record of (flusher index, key) of the configuration, or only
    // refreshes its time when it exists (its flusher and time-out stay).
    void UpdateRecord(
        const std::string& configName, size_t flusherIndex, size_t key, uint32_t timeoutSecs, Flusher* flusher);
    // Takes out every record whose time-out has passed and flushes it, configurations in
    // name order and each one's records in the order they were made, unless its flusher
    // was marked since the last pass; then forgets the marks.
    void FlushTimeoutBatch();
    // Milliseconds until the earliest record falls due (its update time plus its
    // time-out; 0 or less when it is due), kNoneDue without records. The flushing
    // thread sleeps that long: a record created later that falls due earlier calls the
    // wake-up.
    static constexpr int64_t kNoneDue = std::numeric_limits<int64_t>::max();
    int64_t MillisecondsToNextDue();
    // Called outside the locks, from the thread that made such a record; empty: none.
    void SetWakeUp(std::function<void()> wakeUp);
    // A stopping pipeline, after its flushers' FlushAll: drops the configuration's
    // records and marks its flushers.
    void ClearRecords(const std::string& configName, const std::vector<std::unique_ptr<FlusherInstance>>& flushers);
    // A starting pipeline, before its flushers start: takes its flushers' marks off.
    void RegisterFlushers(const std::string& configName,
                          const std::vector<std::unique_ptr<FlusherInstance>>& flushers);

private:
    struct TimeoutRecord {
        Flusher* mFlusher;
        size_t mKey;
        int64_t mUpdateTime;
        uint32_t mTimeoutSecs;
        // The order of creation among all records.
        uint64_t mSequence;
    };
    struct CollectedRecord {
        Flusher* mFlusher;
        size_t mKey;
        uint64_t mSequence;
    };
    // A configuration's records in the order they were made.
    using CollectedRecords = std::vector<std::pair<std::string, std::vector<CollectedRecord>>>;
    struct IndexHash {
        size_t operator()(const std::pair<size_t, size_t>& index) const noexcept {
            // The key is a hash already; the flusher index is small.
            return index.second ^ (index.first * 0x9e3779b97f4a7c15ULL);
        }
    };
    // Hashed: a batch that opens looks its record up, and with thousands of files open
    // a tree's path to it is a dozen cache misses. Nothing goes through them in order.
    using Records = std::unordered_map<std::pair<size_t, size_t>, TimeoutRecord, IndexHash>;
    using ConfigRecords = std::map<std::string, Records>;
    // One due time of the heap: the record of (index) in the configuration's entry, made
    // as `mSequence`. A record refreshed later keeps its entry, which is filed anew when
    // it comes to the top; an entry whose record is gone is dropped there.
    struct Deadline {
        int64_t mDue;
        uint64_t mSequence;
        ConfigRecords::value_type* mConfig;
        std::pair<size_t, size_t> mIndex;
    };

    // The two steps of a pass, apart for tests that run a stop between them.
    CollectedRecords CollectTimedOut();
    void FlushCollected(const CollectedRecords& records);
    int64_t NowSeconds() const;
    // Both under the record lock.
    void PushDeadline(const Deadline& deadline);
    // Drops or files anew the entries at the top that no longer give their record's due
    // time; then true with `record` set to the top's record, or false without entries.
    bool SettleTop(Records::iterator& record);

    friend class test::TimeoutFlushSteps;

    WallClock mClock;

    std::mutex mTimeoutRecordsMux;
    ConfigRecords mTimeoutRecords;
    // A min-heap by due time, then by creation: the next due time and a pass's due
    // records are found without walking every open batch, which thread 0 would do before
    // each of its waits (thousands of busy files, thousands of waits a second).
    std::vector<Deadline> mDeadlines;
    // The due second MillisecondsToNextDue last found, lowered by each record that falls
    // due before it; under the record lock.
    int64_t mAnnouncedDue = kNoneDue;
    uint64_t mNextSequence = 0;
    std::function<void()> mWakeUp;

    std::mutex mDeletedFlushersMux;
    std::set<std::pair<std::string, const Flusher*>> mDeletedFlushers;
};

} // namespace ferrow
