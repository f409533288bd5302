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
            // Later, never earlier: the flushing thread's deadline still holds.
            record->second.mUpdateTime = now;
            return;
        }
        ++mNextSequence;
        const int64_t due = now + static_cast<int64_t>(timeoutSecs);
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
    int64_t due = kNoneDue;
    for (const auto& [configName, records] : mTimeoutRecords) {
        for (const auto& [index, record] : records) {
            due = std::min(due, record.mUpdateTime + static_cast<int64_t>(record.mTimeoutSecs));
        }
    }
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
    CollectedRecords collected;
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    const int64_t now = NowSeconds();
    for (auto& [configName, records] : mTimeoutRecords) {
        std::vector<CollectedRecord> due;
        for (auto it = records.begin(); it != records.end();) {
            const TimeoutRecord& record = it->second;
            if (now - record.mUpdateTime >= static_cast<int64_t>(record.mTimeoutSecs)) {
                due.push_back({record.mFlusher, record.mKey, record.mSequence});
                it = records.erase(it);
            } else {
                ++it;
            }
        }
        if (due.empty()) {
            continue;
        }
        // Oldest first: thousands of batches opened in a burst then go, and their blocks
        // come back, in the order they were made, so the allocator gets whole pages back
        // instead of a few blocks on every page.
        std::sort(due.begin(), due.end(),
                  [](const CollectedRecord& a, const CollectedRecord& b) { return a.mSequence < b.mSequence; });
        collected.emplace_back(configName, std::move(due));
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
        mTimeoutRecords.erase(configName);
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
