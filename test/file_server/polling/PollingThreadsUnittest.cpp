// Both pollers on their own threads, feeding the polling event queue as the event
// thread drains it, and the hold taken in the middle of a scan.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_server/ConfigManager.h"
#include "file_server/polling/PollingDirFile.h"
#include "file_server/polling/PollingModify.h"
#include "test/file_server/polling/PollingFixture.h"
#include "test/support/ChildProcess.h"
#include "test/support/DirTree.h"
#include "test/support/FileConfigs.h"
#include "test/support/TempDir.h"

DECLARE_int32(dirfile_check_interval_ms);
DECLARE_int32(modify_check_interval);
DECLARE_int32(dirfile_stat_count);

namespace ferrow {
namespace {

using namespace std::chrono_literals;

class PollingThreadsTest : public test::PollingFixture {
public:
    void SetUp() override {
        PollingFixture::SetUp();
        mModify = std::make_unique<PollingModify>(mQueue);
        mDirFile = std::make_unique<PollingDirFile>(mQueue, *mModify, mConfigs);
    }
    void TearDown() override {
        mDirFile->Stop();
        mModify->Stop();
        mDirFile.reset();
        mModify.reset();
        SetFileServerSleeperForTest({});
        PollingFixture::TearDown();
    }

    // True once the first iteration of the running directory poller has recorded `dir`.
    // It waits for that iteration to end before holding the poller: a hold taken again
    // and again kept a slow thread (an emulated one) out of its iteration for good.
    bool WaitForDirRecord(const std::string& dir) {
        if (!mDirFile->WaitForIterationsForTest(1, 20s)) {
            return false;
        }
        mDirFile->HoldOn();
        const bool recorded = mDirFile->FindDirForTest(dir) != nullptr;
        mDirFile->Resume();
        return recorded;
    }
    // Drains the queue into mSeen until `wanted` is among what came.
    bool WaitForEvent(int32_t type, const std::string& source, const std::string& object) {
        return test::WaitUntil(
            [&] {
                for (test::PolledEvent& event : TakeEvents()) {
                    mSeen.push_back(event);
                }
                return std::any_of(mSeen.begin(), mSeen.end(), [&](const test::PolledEvent& event) {
                    return event.type == type && event.source == source && event.object == object;
                });
            },
            20s);
    }

    test::TempDir mTemp;
    test::DirTree mTree{mTemp.Path()};
    ConfigManager mConfigs;
    std::unique_ptr<PollingModify> mModify;
    std::unique_ptr<PollingDirFile> mDirFile;
    std::vector<test::PolledEvent> mSeen;
    gflags::FlagSaver mFlags;
};

TEST_F(PollingThreadsTest, ANewDirectoryAndItsFileReachTheQueueFromBothThreads) {
    // Real time and real pauses, shortened.
    SetFileServerClockForTest({});
    SetFileServerSleeperForTest({});
    FLAGS_dirfile_check_interval_ms = 100;
    FLAGS_modify_check_interval = 50;
    mTree.Dir("x/a/logs");
    test::FileConfig config("e2e", test::FilePathParams(mTree.Path("x/*/logs/app*.log")));
    config.Register();
    mModify->Start();
    mDirFile->Start();
    mModify->Start();
    mDirFile->Start();

    // The first iteration only fills the caches; wait until it ran.
    ASSERT_TRUE(WaitForDirRecord(mTree.Path("x/a/logs")));
    mTree.File("x/b/logs/app.log", "first\n");
    ASSERT_TRUE(WaitForEvent(EVENT_CREATE | EVENT_ISDIR, mTree.Path("x/b/logs"), ""));
    ASSERT_TRUE(WaitForEvent(EVENT_MODIFY, mTree.Path("x/b/logs"), "app.log"));
    const size_t modifies = std::count_if(
        mSeen.begin(), mSeen.end(), [](const test::PolledEvent& event) { return event.type == EVENT_MODIFY; });
    std::ofstream(mTree.Path("x/b/logs/app.log"), std::ios::app) << "second line, longer\n";
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            for (test::PolledEvent& event : TakeEvents()) {
                mSeen.push_back(event);
            }
            return static_cast<size_t>(std::count_if(mSeen.begin(), mSeen.end(), [](const test::PolledEvent& event) {
                       return event.type == EVENT_MODIFY;
                   })) > modifies;
        },
        20s));

    // Held: the configurations may change under the file server.
    mDirFile->HoldOn();
    mModify->HoldOn();
    EXPECT_TRUE(mDirFile->IsHeld());
    mModify->Resume();
    mDirFile->Resume();
    mDirFile->Stop();
    mModify->Stop();
    EXPECT_FALSE(mDirFile->IsRunning());
    EXPECT_FALSE(mModify->IsRunning());
}

TEST_F(PollingThreadsTest, StopEndsThePauseBetweenIterationsAtOnce) {
    SetFileServerClockForTest({});
    SetFileServerSleeperForTest({});
    // Ten minutes between iterations: a stop must not wait for any part of them.
    FLAGS_dirfile_check_interval_ms = 600000;
    mTree.Dir("logs");
    test::FileConfig config("pause", test::FilePathParams(mTree.Path("logs/*.log")));
    config.Register();
    mDirFile->Start();
    ASSERT_TRUE(WaitForDirRecord(mTree.Path("logs")));
    std::future<void> stopped = std::async(std::launch::async, [&] { mDirFile->Stop(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(test::kWaitTimeout));
    EXPECT_FALSE(mDirFile->IsRunning());
}

TEST_F(PollingThreadsTest, AHoldDuringAScanEndsItAfterTheCurrentEntryAndTheHandOver) {
    test::FileConfig config("hold", test::FilePathParams(mTree.Path("**/*.log"), "-1"));
    config.Register();
    mDirFile->StartWithoutThreadForTest();
    mDirFile->PollingIteration();
    for (int i = 0; i < 10; ++i) {
        mTree.File("f" + std::to_string(i) + ".log");
    }

    std::atomic<int> pauses{0};
    std::thread holder;
    std::atomic<bool> holdReturned{false};
    SetFileServerSleeperForTest([&](int64_t) {
        if (++pauses == 3) {
            holder = std::thread([&] {
                mDirFile->HoldOn();
                holdReturned = true;
            });
            ASSERT_TRUE(test::WaitUntil([&] { return mDirFile->IsHeld(); }, 20s));
        }
    });
    FLAGS_dirfile_stat_count = 1;
    std::thread poller([&] { mDirFile->PollingIteration(); });
    poller.join();
    holder.join();
    EXPECT_TRUE(holdReturned);
    EXPECT_EQ(3, pauses.load());
    EXPECT_EQ(3u, mModify->TakeNewFilesForTest().size());

    // No scan until Resume: the next iteration waits at the gate.
    std::atomic<bool> iterated{false};
    std::thread next([&] {
        mDirFile->PollingIteration();
        iterated = true;
    });
    EXPECT_FALSE(iterated);
    mDirFile->Resume();
    next.join();
    EXPECT_EQ(3u, mDirFile->GetCurrentRoundForTest());
}

} // namespace
} // namespace ferrow
