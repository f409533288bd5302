#include "collection_pipeline/batch/TimeoutFlushManager.h"

#include <algorithm>
#include <chrono>

#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/interface/Flusher.h"

namespace ferrow {

TimeoutFlushManager* TimeoutFlushManager::GetInstance() {
    static TimeoutFlushManager sInstance;
    return &sInstance;
}

TimeoutFlushManager::TimeoutFlushManager(WallClock clock) : mClock(OrSystemClock(std::move(clock))) {
}

int64_t TimeoutFlushManager::NowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

namespace {

// The second at which a record falls due.
template <typename Record>
int64_t DueOf(const Record& record) {
    return record.mUpdateTime + static_cast<int64_t>(record.mTimeoutSecs);
}

// The heap's order: the earliest due time on top, and among equal ones the oldest record.
template <typename Deadline>
bool LaterThan(const Deadline& a, const Deadline& b) {
    return a.mDue != b.mDue ? a.mDue > b.mDue : a.mSequence > b.mSequence;
}

} // namespace

void TimeoutFlushManager::PushDeadline(const Deadline& deadline) {
    mDeadlines.push_back(deadline);
    std::push_heap(mDeadlines.begin(), mDeadlines.end(), LaterThan<Deadline>);
}

bool TimeoutFlushManager::SettleTop(Records::iterator& record) {
    while (!mDeadlines.empty()) {
        Deadline top = mDeadlines.front();
        Records& records = top.mConfig->second;
        record = records.find(top.mIndex);
        const bool live = record != records.end() && record->second.mSequence == top.mSequence;
        if (live && DueOf(record->second) == top.mDue) {
            return true;
        }
        std::pop_heap(mDeadlines.begin(), mDeadlines.end(), LaterThan<Deadline>);
        mDeadlines.pop_back();
        // Refreshed since: due later. An earlier due time has an entry of its own.
        if (live && DueOf(record->second) > top.mDue) {
            top.mDue = DueOf(record->second);
            PushDeadline(top);
        }
    }
    return false;
}

void TimeoutFlushManager::UpdateRecord(
    const std::string& configName, size_t flusherIndex, size_t key, uint32_t timeoutSecs, Flusher* flusher) {
    const int64_t now = NowSeconds();
    std::function<void()> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
        auto config = mTimeoutRecords.find(configName);
        if (config == mTimeoutRecords.end()) {
            config = mTimeoutRecords.try_emplace(configName).first;
        }
        auto [record, inserted]
            = config->second.try_emplace({flusherIndex, key}, TimeoutRecord{flusher, key, now, timeoutSecs, mNextSequence});
        if (!inserted) {
            // Later, never earlier: the flushing thread's deadline still holds, and the
            // record's entry is filed anew when it comes to the top. A clock set back
            // makes it due earlier than its entry says.
            const int64_t before = DueOf(record->second);
            record->second.mUpdateTime = now;
            if (DueOf(record->second) < before) {
                PushDeadline({DueOf(record->second), record->second.mSequence, &*config, record->first});
            }
            return;
        }
        ++mNextSequence;
        const int64_t due = now + static_cast<int64_t>(timeoutSecs);
        PushDeadline({due, record->second.mSequence, &*config, record->first});
        if (due >= mAnnouncedDue) {
            return;
        }
        mAnnouncedDue = due;
        wakeUp = mWakeUp;
    }
    if (wakeUp) {
        wakeUp();
    }
}

int64_t TimeoutFlushManager::MillisecondsToNextDue() {
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    Records::iterator record;
    const int64_t due = SettleTop(record) ? mDeadlines.front().mDue : kNoneDue;
    mAnnouncedDue = due;
    if (due == kNoneDue) {
        return kNoneDue;
    }
    // A record falls due when the clock's second reaches `due`.
    return due * 1000
        - std::chrono::floor<std::chrono::milliseconds>(mClock().time_since_epoch()).count();
}

void TimeoutFlushManager::SetWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    mWakeUp = std::move(wakeUp);
}

void TimeoutFlushManager::FlushTimeoutBatch() {
    FlushCollected(CollectTimedOut());
}

TimeoutFlushManager::CollectedRecords TimeoutFlushManager::CollectTimedOut() {
    std::vector<std::pair<const std::string*, CollectedRecord>> due;
    CollectedRecords collected;
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    const int64_t now = NowSeconds();
    Records::iterator record;
    while (SettleTop(record) && mDeadlines.front().mDue <= now) {
        ConfigRecords::value_type* config = mDeadlines.front().mConfig;
        std::pop_heap(mDeadlines.begin(), mDeadlines.end(), LaterThan<Deadline>);
        mDeadlines.pop_back();
        due.emplace_back(&config->first,
                         CollectedRecord{record->second.mFlusher, record->second.mKey, record->second.mSequence});
        // A configuration keeps its entry, empty: the heap's entries point into it.
        config->second.erase(record);
    }
    // Configurations in name order, each one's records oldest first: thousands of
    // batches opened in a burst then go, and their blocks come back, in the order they
    // were made, so the allocator gets whole pages back instead of a few blocks on every
    // page.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? *a.first < *b.first : a.second.mSequence < b.second.mSequence;
    });
    for (const auto& [configName, record] : due) {
        if (collected.empty() || collected.back().first != *configName) {
            collected.emplace_back(*configName, std::vector<CollectedRecord>());
        }
        collected.back().second.push_back(record);
    }
    return collected;
}

void TimeoutFlushManager::FlushCollected(const CollectedRecords& records) {
    std::lock_guard<std::mutex> lock(mDeletedFlushersMux);
    for (const auto& [configName, due] : records) {
        for (const CollectedRecord& record : due) {
            if (mDeletedFlushers.find({configName, record.mFlusher}) != mDeletedFlushers.end()) {
                continue;
            }
            record.mFlusher->Flush(record.mKey);
        }
    }
    mDeletedFlushers.clear();
}

void TimeoutFlushManager::ClearRecords(const std::string& configName,
                                       const std::vector<std::unique_ptr<FlusherInstance>>& flushers) {
    {
        std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
        const auto config = mTimeoutRecords.find(configName);
        if (config != mTimeoutRecords.end()) {
            // The configuration's entries go with it; a pipeline stop is rare enough for
            // the heap to be made again.
            ConfigRecords::value_type* gone = &*config;
            mDeadlines.erase(std::remove_if(mDeadlines.begin(), mDeadlines.end(),
                                            [gone](const Deadline& d) { return d.mConfig == gone; }),
                             mDeadlines.end());
            std::make_heap(mDeadlines.begin(), mDeadlines.end(), LaterThan<Deadline>);
            mTimeoutRecords.erase(config);
        }
    }
    std::lock_guard<std::mutex> lock(mDeletedFlushersMux);
    for (const auto& flusher : flushers) {
        mDeletedFlushers.emplace(configName, flusher->GetPlugin());
    }
}

void TimeoutFlushManager::RegisterFlushers(const std::string& configName,
                                           const std::vector<std::unique_ptr<FlusherInstance>>& flushers) {
    std::lock_guard<std::mutex> lock(mDeletedFlushersMux);
    for (const auto& flusher : flushers) {
        mDeletedFlushers.erase({configName, flusher->GetPlugin()});
    }
}

} // namespace ferrow
