// The version-2 provider's update thread: its pacing on the injected clock, its stop,
// and the directory contract with a scanner while updates rewrite files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/http/Curl.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "test/config/common_provider/OstrelFixture.h"
#include "test/config/common_provider/UpdatePacing.h"
#include "test/support/IsolatedNetwork.h"

namespace ferrow::test {

using Fault = ConfigServerFault::Kind;

namespace {

// A sleep that returns at once for the start delay and blocks each 3 s tick until the
// stop is requested: the thread runs one update and then waits for Stop.
void TickUntilStopped(std::chrono::steady_clock::duration period, std::stop_token stop) {
    if (period < std::chrono::seconds(3)) {
        return;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, stop, [] { return false; });
}

} // namespace

class OstrelThreadTest : public OstrelFixture {
protected:
    void SetUp() override {
        if (!InIsolatedNetwork()) {
            GTEST_SKIP() << "needs the isolated network";
        }
        OstrelFixture::SetUp();
    }
};

TEST_F(OstrelThreadTest, PacingOnTheSteadyClock) {
    FakeConfigServerV2 server;
    ConfigureServers({server.Address(kConfigServerHostA)});
    std::atomic<int64_t> answerMs{0};
    Start([&](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        mSteady.Advance(answerMs.load());
        return SendHttpRequest(request, response);
    });
    ASSERT_TRUE(WaitStarted());
    EXPECT_TRUE(mLog.Contains({"info", "ostrel:started"})) << mLog.All();
    EXPECT_EQ(std::chrono::milliseconds(500), mSleeper.LastPeriod()) << "the start delay";
    ASSERT_TRUE(mSleeper.RunPass(kOstrelWait));
    EXPECT_EQ(1U, server.RequestCount()) << "only Init's update: the thread's first waits an interval";
    EXPECT_EQ(std::chrono::seconds(12), mSleeper.LastPeriod());
    RunPacingSteps(CommonPacingSteps(1),
                   {mSteady, mWall, mSleeper, FLAGS_heartbeat_interval, answerMs, [&] { return server.RequestCount(); }},
                   kOstrelWait);
}

// Without a usable server list an update does nothing: the thread sleeps until the
// stop, which ends the sleep at once.
TEST_F(OstrelThreadTest, WithoutServersTheThreadSleepsUntilStopped) {
    Configure();
    Start();
    ASSERT_TRUE(WaitStarted());
    for (int pass = 0; pass < 2; ++pass) {
        mSteady.Advance(60000);
        ASSERT_TRUE(mSleeper.RunPass(kOstrelWait));
        EXPECT_EQ(kUntilStopped, mSleeper.LastPeriod());
    }
    mLog.Clear();
    mProvider->Stop();
    EXPECT_EQ(1U, mLog.Count({"info", "ostrel:stopped successfully"})) << mLog.All();
}

TEST_F(OstrelThreadTest, StopWakesAWaitingThread) {
    FakeConfigServerV2 server;
    ConfigureServers({server.Address(kConfigServerHostA)});
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(mSleeper.RunPass(kOstrelWait)); // now in a 3 s wait
    mLog.Clear();
    mProvider->Stop();
    EXPECT_EQ(1U, mLog.Count({"info", "ostrel:stopped successfully"})) << mLog.All();
    EXPECT_FALSE(mLog.Contains({"forced to stopped"}));
}

TEST_F(OstrelThreadTest, StopAbortsAHangingUpdate) {
    FakeConfigServerV2 server;
    ConfigureServers({server.Address(kConfigServerHostA)});
    server.Assign(OstrelKind::kPipeline, "p", 1, "{}");
    server.Assign(OstrelKind::kInstance, "i", 1, "{}");
    server.AddFault(FakeConfigServerV2::kHeartbeatPath, {Fault::kStatus, 500}); // Init's
    server.AddFault(FakeConfigServerV2::kHeartbeatPath, {Fault::kHang}); // the thread's
    FLAGS_heartbeat_interval = 0;
    Ostrel::Seams seams;
    seams.timing.startDelay = [] { return std::chrono::milliseconds(0); };
    std::atomic<int> sleepsAfterStop{0};
    seams.timing.sleep = [&sleepsAfterStop](std::chrono::steady_clock::duration period, std::stop_token stop) {
        if (stop.stop_requested()) {
            ++sleepsAfterStop;
        }
        TickUntilStopped(period, stop);
    };
    StartWith(std::move(seams));
    ASSERT_TRUE(server.WaitForHang(kOstrelWait));
    mLog.Clear();

    mProvider->Stop();
    EXPECT_EQ(1U, mLog.Count({"info", "ostrel:stopped successfully"})) << mLog.All();
    EXPECT_FALSE(mLog.Contains({"forced to stopped"}));
    // A pass after the stop would spin: each sleep returns at once.
    EXPECT_EQ(0, sleepsAfterStop.load());
    server.ReleaseHangs();
    EXPECT_FALSE(std::filesystem::exists(JsonFile(OstrelKind::kPipeline, "p")));
    EXPECT_FALSE(std::filesystem::exists(JsonFile(OstrelKind::kInstance, "i")));
    EXPECT_EQ(2U, server.RequestCount());
}

TEST_F(OstrelThreadTest, StopWithoutInitLogsNothing) {
    mLog.Clear();
    Ostrel provider;
    provider.Stop();
    EXPECT_EQ("", mLog.All());
}

// A scanner that examines each file under the mutex the provider registered, as the
// watchers do, while statuses arrive from a third thread: every file it sees parses
// whole, and no temporary is ever taken for a configuration.
TEST_F(OstrelThreadTest, ScansUnderTheDirectoryMutexesSeeOnlyWholeFiles) {
    FakeConfigServerV2 server;
    ConfigureServers({server.Address(kConfigServerHostA)});
    auto text = [](const std::string& name, int version) {
        Json::Value detail;
        detail["n"] = name;
        detail["v"] = version;
        detail["pad"] = std::string(4096 + version % 7 * 1000, 'x');
        return detail.toStyledString();
    };
    // Each heartbeat first moves the assignments on: new versions of p and q, and r
    // withdrawn every third time.
    std::atomic<int> updates{0};
    Ostrel::Seams seams;
    seams.transport = [&](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        if (request->mPath == FakeConfigServerV2::kHeartbeatPath) {
            const int n = ++updates;
            for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
                server.Assign(kind, "p", n, text("p", n));
                server.Assign(kind, "q", n, text("q", n));
                if (n % 3 == 0) {
                    server.Unassign(kind, "r");
                } else {
                    server.Assign(kind, "r", n, text("r", n));
                }
            }
        }
        return SendHttpRequest(request, response);
    };
    // Each sleep passes at once on the provider's clock: updates follow each other as
    // fast as they run.
    seams.timing.startDelay = [] { return std::chrono::milliseconds(0); };
    seams.timing.steadyNow = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mSteady.Now()));
    };
    seams.timing.sleep = [this](std::chrono::steady_clock::duration period, std::stop_token) {
        mSteady.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    };
    FLAGS_heartbeat_interval = 0;
    StartWith(std::move(seams));
    const std::vector<std::pair<std::filesystem::path, std::mutex*>> dirs = {
        {Dir(OstrelKind::kPipeline),
         PipelineConfigWatcher::GetInstance()->GetDirMutex(Dir(OstrelKind::kPipeline).string())},
        {Dir(OstrelKind::kInstance),
         InstanceConfigWatcher::GetInstance()->GetDirMutex(Dir(OstrelKind::kInstance).string())},
    };
    ASSERT_NE(nullptr, dirs[0].second);
    ASSERT_NE(nullptr, dirs[1].second);

    std::atomic<bool> done{false};
    std::thread statuses([&] {
        while (!done.load()) {
            Feedback(OstrelKind::kPipeline, "p", ConfigFeedbackStatus::APPLIED);
            Feedback(OstrelKind::kInstance, "q", ConfigFeedbackStatus::DELETED);
            std::this_thread::yield();
        }
    });
    // No assertion may leave the loop while the status thread runs: a fault ends it.
    size_t seen = 0;
    bool whole = true;
    while (updates.load() < 200 && whole) {
        for (const auto& [dir, mutex] : dirs) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                const std::string ext = entry.path().extension().string();
                if (ext != ".json" && ext != ".yaml" && ext != ".yml") {
                    continue;
                }
                std::lock_guard<std::mutex> lock(*mutex);
                if (!std::filesystem::exists(entry.path())) {
                    continue; // withdrawn before the lock was taken
                }
                Json::Value document;
                const std::string content = ReadAll(entry.path().string());
                const std::string stem = entry.path().stem().string();
                Json::Value original;
                if (Json::Reader().parse(content, document) && document.isObject()) {
                    original = document;
                    original.removeMember("version");
                }
                whole = original.isObject() && document["version"].asInt64() == document["v"].asInt64()
                    && text(stem, document["v"].asInt()) == original.toStyledString();
                EXPECT_TRUE(whole) << entry.path() << ":\n" << content;
                ++seen;
            }
        }
    }
    mProvider->Stop();
    done = true;
    statuses.join();
    EXPECT_GT(seen, 0U);
}

} // namespace ferrow::test
