/*
 * Counts and alarms every failed write but thins out the error log. OnFailure takes no lock of its
 * own: two atomics shared by the calling threads decide which thread logs and how many lost
 * records its line reports. Losses between two log lines add up until a later failure reports
 * them, since no timer does.
 */
#include "monitor/FileWriteFailures.h"

#include <chrono>

#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

namespace {

constexpr std::chrono::seconds kFailureLogInterval(60);

} // namespace

std::shared_ptr<FileWriteFailures> FileWriteFailures::Create(std::string module,
                                                             std::string configName,
                                                             std::string region,
                                                             std::string project,
                                                             std::string logstore,
                                                             CounterPtr discardCnt) {
    auto failures = std::make_shared<FileWriteFailures>();
    failures->mModule = std::move(module);
    failures->mConfigName = std::move(configName);
    failures->mRegion = std::move(region);
    failures->mProject = std::move(project);
    failures->mLogstore = std::move(logstore);
    failures->mDiscardCnt = std::move(discardCnt);
    return failures;
}

void FileWriteFailures::OnFailure(size_t lostRecords, const std::string& error) {
    AddCounter(mDiscardCnt, lostRecords);
    AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                           "failed to write file: " + error + "\tlost records: "
                                               + std::to_string(lostRecords) + "\tmodule: " + mModule
                                               + "\tconfig: " + mConfigName,
                                           mRegion,
                                           mProject,
                                           mConfigName,
                                           mLogstore);
    const uint64_t lostSince = mLostSinceLog.fetch_add(lostRecords) + lostRecords;
    const int64_t now
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    int64_t last = mLastLog.load();
    // Zero means nothing was logged yet, so the first failure logs at once. With 3 records lost at
    // second 100, 4 at 130 and 2 at 160, the log shows 3, then nothing, then 6, because 160 - 100
    // is no longer below 60.
    if (last != 0 && now - last < kFailureLogInterval.count()) {
        return;
    }
    // Of several threads that read the same old time, only one swaps in its own and logs.
    if (!mLastLog.compare_exchange_strong(last, now)) {
        return;
    }
    // Takes off only the reported amount; storing zero would drop records that other threads added
    // since the fetch_add above.
    mLostSinceLog.fetch_sub(lostSince);
    LOG_ERROR(sLogger,
              ("failed to write file", error)("lost records", lostSince)("action", "discard data")("module", mModule)(
                  "config", mConfigName));
}

} // namespace ferrow
