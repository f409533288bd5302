#include "collection_pipeline/batch/TimeoutFlushManager.h"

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
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    auto config = mTimeoutRecords.find(configName);
    if (config == mTimeoutRecords.end()) {
        config = mTimeoutRecords.try_emplace(configName).first;
    }
    auto [record, inserted]
        = config->second.try_emplace({flusherIndex, key}, TimeoutRecord{flusher, key, now, timeoutSecs});
    if (!inserted) {
        record->second.mUpdateTime = now;
    }
}

void TimeoutFlushManager::FlushTimeoutBatch() {
    FlushCollected(CollectTimedOut());
}

TimeoutFlushManager::CollectedRecords TimeoutFlushManager::CollectTimedOut() {
    CollectedRecords collected;
    std::lock_guard<std::mutex> lock(mTimeoutRecordsMux);
    const int64_t now = NowSeconds();
    for (auto& [configName, records] : mTimeoutRecords) {
        for (auto it = records.begin(); it != records.end();) {
            const TimeoutRecord& record = it->second;
            if (now - record.mUpdateTime >= static_cast<int64_t>(record.mTimeoutSecs)) {
                collected.emplace_hint(collected.end(), configName, CollectedRecord{record.mFlusher, record.mKey});
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }
    return collected;
}

void TimeoutFlushManager::FlushCollected(const CollectedRecords& records) {
    std::lock_guard<std::mutex> lock(mDeletedFlushersMux);
    for (const auto& [configName, record] : records) {
        if (mDeletedFlushers.find({configName, record.mFlusher}) != mDeletedFlushers.end()) {
            continue;
        }
        record.mFlusher->Flush(record.mKey);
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
