// What the version-2 provider's tests share: a TempDir {conf} named by the agent
// configuration, the host identity and start time the heartbeats carry, a provider
// whose update thread sleeps on a FakeSleeper and paces on a FakeClock, and readers of
// what a user would notice: the stored files and the records the heartbeats report.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "config/common_provider/Ostrel.h"
#include "monitor/Monitor.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeConfigServer.h"
#include "test/support/FakeSleeper.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

inline constexpr char kOstrelInstanceId[] = "instance-2";
inline constexpr char kOstrelHostIp[] = "10.0.0.8";
inline constexpr char kOstrelHostname[] = "host-8";
inline constexpr char kOstrelOsDetail[] = "Linux 6.1 test";
inline constexpr int32_t kOstrelStartTime = 1700000123;
inline constexpr auto kOstrelWait = std::chrono::seconds(20);

using OstrelKind = FakeConfigServerV2::Kind;

// A record as a heartbeat reports it.
struct Reported {
    Reported(int64_t version_ = 0,
             configserver::proto::v2::ConfigStatus status_ = configserver::proto::v2::UNSET,
             std::string message_ = "")
        : version(version_), status(status_), message(std::move(message_)) {}

    int64_t version;
    configserver::proto::v2::ConfigStatus status;
    std::string message;
    bool operator==(const Reported& other) const {
        return version == other.version && status == other.status && message == other.message;
    }
};
inline std::ostream& operator<<(std::ostream& out, const Reported& reported) {
    return out << "(" << reported.version << ", " << configserver::proto::v2::ConfigStatus_Name(reported.status)
               << ", \"" << reported.message << "\")";
}

class OstrelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static bool sMonitorReady = false;
        if (!sMonitorReady) {
            HarvaneMonitor::GetInstance()->Init(kOstrelInstanceId, "uuid-2");
            sMonitorReady = true;
        }
        HarvaneMonitor::SetIpAddr(kOstrelHostIp);
        HarvaneMonitor::mHostname = kOstrelHostname;
        HarvaneMonitor::mOsDetail = kOstrelOsDetail;
        HarvaneMonitor::SetStartTimeSeconds(kOstrelStartTime);
        FLAGS_heartbeat_interval = 10;
    }

    void TearDown() override {
        if (mProvider) {
            mProvider->Stop();
            mProvider.reset();
        }
    }

    // Loads an agent configuration holding `members` with {conf} as its directory.
    void Configure(Json::Value members = Json::Value(Json::objectValue)) {
        members["ferrow_sys_conf_dir"] = mConf.Path();
        AppConfigLoader(*AppConfig::GetInstance()).LoadAgentConfigFile(mConf.Write("quenlo_config.json", members.toStyledString()));
    }
    // The endpoints as element 0 of "config_server_list".
    void ConfigureServers(const std::vector<std::string>& endpoints, Json::Value members = Json::Value(Json::objectValue)) {
        Json::Value list(Json::arrayValue);
        for (const auto& endpoint : endpoints) {
            list.append(endpoint);
        }
        Json::Value server(Json::objectValue);
        server["endpoint_list"] = list;
        members["config_server_list"].append(server);
        Configure(members);
    }

    // A provider on the fakes, initialised with "common_v2" (which runs the first update);
    // its thread then waits in its start delay until the test runs a pass.
    Ostrel& Start(ConfigServerClient::Transport transport = nullptr) {
        Ostrel::Seams seams;
        seams.timing.steadyNow = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mSteady.Now()));
        };
        seams.timing.sleep = mSleeper.AsFunction();
        seams.timing.startDelay = [] { return std::chrono::milliseconds(500); };
        seams.timing.wallNow = mWall.AsClock();
        seams.transport = std::move(transport);
        return StartWith(std::move(seams));
    }
    Ostrel& StartWith(Ostrel::Seams seams) {
        mSleepsBefore = mSleeper.Entered();
        mProvider = std::make_unique<Ostrel>(std::move(seams));
        mProvider->Init("common_v2");
        return *mProvider;
    }
    // True once the thread of the provider Start made waits in its start delay.
    bool WaitStarted() { return mSleeper.WaitEntered(mSleepsBefore + 1, kOstrelWait); }
    // Stops and forgets the provider, as a process end would.
    void Restart() {
        mProvider->Stop();
        mProvider.reset();
    }
    // Restart, and both directories as a fresh host would have them.
    void Reset() {
        Restart();
        std::filesystem::remove_all(std::filesystem::path(mConf.Path()) / "continuous_pipeline_config");
        std::filesystem::remove_all(std::filesystem::path(mConf.Path()) / "instance_config");
    }

    std::filesystem::path Dir(OstrelKind kind) const {
        return std::filesystem::path(mConf.Path())
            / (kind == OstrelKind::kPipeline ? "continuous_pipeline_config" : "instance_config") / "common_v2";
    }
    std::string JsonFile(OstrelKind kind, const std::string& name) const { return (Dir(kind) / (name + ".json")).string(); }

    // The records of `kind` the last heartbeat carried.
    static std::map<std::string, Reported> Records(const FakeConfigServerV2& server, OstrelKind kind) {
        std::map<std::string, Reported> records;
        const auto heartbeats = server.Heartbeats();
        if (heartbeats.empty()) {
            return records;
        }
        const auto& infos = kind == OstrelKind::kPipeline ? heartbeats.back().continuous_pipeline_configs()
                                                          : heartbeats.back().instance_configs();
        for (const auto& info : infos) {
            records[info.name()] = {info.version(), info.status(), info.message()};
        }
        return records;
    }

    // What the managers report, through the receiver.
    static void Feedback(OstrelKind kind, const std::string& name, ConfigFeedbackStatus status) {
        if (kind == OstrelKind::kPipeline) {
            ConfigFeedbackReceiver::GetInstance()->FeedbackContinuousPipelineConfigStatus(name, status);
        } else {
            ConfigFeedbackReceiver::GetInstance()->FeedbackInstanceConfigStatus(name, status);
        }
    }

    // Restores every flag a test changes.
    gflags::FlagSaver mFlags;
    // Captures from before any provider thread starts until after the last one ended, so
    // no thread logs while the logger is swapped; a test clears it where it begins to look.
    LogCapture mLog;
    TempDir mConf;
    FakeClock mSteady{1000000};
    FakeSleeper mSleeper;
    FakeWallClock mWall;
    std::unique_ptr<Ostrel> mProvider;
    size_t mSleepsBefore = 0;
};

} // namespace ferrow::test
