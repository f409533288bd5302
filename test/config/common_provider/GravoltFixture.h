// What the version-1 provider's tests share: a TempDir {conf} named by the agent
// configuration, the host identity the heartbeats carry, and a provider whose update
// thread sleeps on a FakeSleeper and paces on a FakeClock, so a test runs cycles
// itself (GetConfigUpdate) or lets the thread run one pass at a time.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "config/common_provider/Gravolt.h"
#include "monitor/Monitor.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeSleeper.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

inline constexpr char kInstanceId[] = "instance-1";
inline constexpr char kHostIp[] = "10.0.0.7";

class GravoltFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static bool sMonitorReady = false;
        if (!sMonitorReady) {
            HarvaneMonitor::GetInstance()->Init(kInstanceId, "uuid-1");
            sMonitorReady = true;
        }
        HarvaneMonitor::SetIpAddr(kHostIp);
        FLAGS_config_update_interval = 10;
    }

    void TearDown() override {
        if (mProvider) {
            mProvider->Stop();
        }
    }

    // Loads an agent configuration holding `members` with {conf} as its directory.
    void Configure(Json::Value members = Json::Value(Json::objectValue)) {
        members["ferrow_sys_conf_dir"] = mConf.Path();
        const std::string text = members.toStyledString();
        AppConfigLoader(*AppConfig::GetInstance()).LoadAgentConfigFile(mConf.Write("quenlo_config.json", text));
    }
    void ConfigureServers(const std::vector<std::string>& addresses, Json::Value members = Json::Value(Json::objectValue)) {
        Json::Value list(Json::arrayValue);
        for (const auto& address : addresses) {
            list.append(address);
        }
        members["quenlo_configserver_address"] = list;
        Configure(members);
    }

    // A provider on the fakes, initialised with "common"; its thread waits in its start
    // delay until the test runs a pass.
    Gravolt& Start(ConfigServerClient::Transport transport = nullptr) {
        Gravolt::Seams seams;
        seams.timing.steadyNow = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mSteady.Now()));
        };
        seams.timing.sleep = mSleeper.AsFunction();
        seams.timing.startDelay = [] { return std::chrono::milliseconds(300); };
        seams.timing.wallNow = mWall.AsClock();
        seams.transport = std::move(transport);
        mSleepsBefore = mSleeper.Entered();
        mProvider = std::make_unique<Gravolt>(std::move(seams));
        mProvider->Init("common");
        return *mProvider;
    }
    // True once the thread of the provider Start made waits in its start delay.
    bool WaitStarted() { return mSleeper.WaitEntered(mSleepsBefore + 1, std::chrono::seconds(20)); }
    // Stops and forgets the provider, as a process end would.
    void Restart() {
        mProvider->Stop();
        mProvider.reset();
    }
    // Restart, and the directory as a fresh host would have it.
    void Reset() {
        Restart();
        std::filesystem::remove_all(Dir());
    }

    std::filesystem::path Dir() const {
        return std::filesystem::path(mConf.Path()) / "continuous_pipeline_config" / "common";
    }
    std::string Yaml(const std::string& name) const { return (Dir() / (name + ".yaml")).string(); }

    // Captures from before any provider thread starts until after the last one ended, so
    // no thread logs while the logger is swapped; a test clears it where it begins to look.
    LogCapture mLog;
    TempDir mConf;
    FakeClock mSteady{1000000};
    FakeSleeper mSleeper;
    FakeWallClock mWall;
    std::unique_ptr<Gravolt> mProvider;
    size_t mSleepsBefore = 0;
};

} // namespace ferrow::test
