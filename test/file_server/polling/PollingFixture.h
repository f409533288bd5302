// What the poller tests share: a file-server clock that tests move (starting at the
// real time, so the files they create are fresh), a sleeper that records instead of
// sleeping, a queue and the events taken out of it, and modification times set with
// utimensat.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/polling/PollingEventQueue.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow::test {

struct PolledEvent {
    std::string source;
    std::string object;
    int32_t type = 0;
    int32_t wd = 0;
    uint64_t dev = 0;
    uint64_t inode = 0;
};

class PollingFixture : public ::testing::Test {
public:
    void SetUp() override {
        mNowUs.store(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
        SetFileServerClockForTest([this] { return mNowUs.load(); });
        SetFileServerSleeperForTest([this](int64_t ms) {
            std::lock_guard<std::mutex> lock(mSleepMutex);
            mSleeps.push_back(ms);
        });
    }
    void TearDown() override {
        std::vector<Event*> rest;
        mQueue.PopAllEvents(rest);
        for (Event* event : rest) {
            delete event;
        }
        SetFileServerSleeperForTest({});
        SetFileServerClockForTest({});
    }

    int64_t NowSec() const { return mNowUs.load() / 1000000; }
    void AdvanceSec(int64_t seconds) { mNowUs.fetch_add(seconds * 1000000); }

    // The events queued since the last call, copied out and freed.
    std::vector<PolledEvent> TakeEvents() {
        std::vector<Event*> events;
        mQueue.PopAllEvents(events);
        std::vector<PolledEvent> out;
        for (Event* event : events) {
            out.push_back({event->GetSource(), event->GetObject(), event->GetType(), event->GetWd(), event->GetDev(),
                           event->GetInode()});
            delete event;
        }
        return out;
    }

    std::vector<int64_t> Sleeps() {
        std::lock_guard<std::mutex> lock(mSleepMutex);
        return mSleeps;
    }

    // Modification (and access) time `ageSec` seconds before the fake now; a negative
    // age lies in the future. No link is followed.
    void SetAge(const std::string& path, int64_t ageSec) const {
        const timespec times[2] = {{static_cast<time_t>(NowSec() - ageSec), 0},
                                   {static_cast<time_t>(NowSec() - ageSec), 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
    }

    static uint64_t GaugeValue(MetricsRecordRef& record, const std::string& name) {
        const auto& gauges = record->GetIntGauges();
        for (auto it = gauges.rbegin(); it != gauges.rend(); ++it) {
            if ((*it)->GetName() == name) {
                return (*it)->GetValue();
            }
        }
        return UINT64_MAX;
    }

    std::atomic<int64_t> mNowUs{0};
    std::mutex mSleepMutex;
    std::vector<int64_t> mSleeps;
    PollingEventQueue mQueue;
};

} // namespace ferrow::test
