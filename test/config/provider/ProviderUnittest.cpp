// The provider registry against local config servers of both versions: the order of
// initialisation, the directories it leaves, and the list the owner stops.
#include "config/provider/Provider.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "config/common_provider/Gravolt.h"
#include "config/common_provider/Ostrel.h"
#include "monitor/Monitor.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeConfigServer.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using test::ConfigServerFault;
using test::FakeConfigServerV1;
using test::FakeConfigServerV2;

// Upper bound for the waits on another thread: a provider that never sends its request fails the
// case instead of blocking it for good.
constexpr auto kWait = std::chrono::seconds(30);

std::string Local(const test::FakeConfigServerBase& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
}

TEST(ProviderTest, StopBeforeInitLogsNothing) {
    // Opened before the providers are built, so a line logged by a constructor would fail the case
    // as well as one logged by Stop.
    test::LogCapture log;
    Ostrel ostrel;
    Gravolt gravolt;
    for (ConfigProvider* provider : std::vector<ConfigProvider*>{&gravolt, &ostrel}) {
        provider->Stop();
    }
    EXPECT_EQ("", log.All());
}

// One process-wide pair of providers: the whole life of the registry in one case.
TEST(ProviderTest, InitialisesVersion2FirstAndHandsOutTheSamePair) {
    // Restores the flags when the case ends, so the one-second intervals set below don't reach
    // other tests in the process.
    gflags::FlagSaver saver;
    FLAGS_heartbeat_interval = 1;
    FLAGS_config_update_interval = 1;
    HarvaneMonitor::GetInstance()->Init("instance-r", "uuid-r");
    FakeConfigServerV2 v2;
    FakeConfigServerV1 v1;
    test::TempDir conf;
    Json::Value members;
    members["ferrow_sys_conf_dir"] = conf.Path();
    // Indexing and appending turn the null members into arrays: this one becomes a list holding
    // one object with an endpoint_list, while the version-1 key below is a plain list of
    // addresses.
    members["config_server_list"][0]["endpoint_list"].append(Local(v2));
    members["quenlo_configserver_address"].append(Local(v1));
    AppConfigLoader(*AppConfig::GetInstance()).LoadAgentConfigFile(conf.Write("quenlo_config.json", members.toStyledString()));

    // Taken before Init and kept to the end, where it is compared with the list handed out after
    // Init.
    const std::vector<ConfigProvider*> before = GetRemoteConfigProviders();
    ASSERT_EQ(2U, before.size());
    EXPECT_EQ(static_cast<ConfigProvider*>(Gravolt::GetInstance()), before[0]);
    EXPECT_EQ(static_cast<ConfigProvider*>(Ostrel::GetInstance()), before[1]);
    // Casting to ConfigProvider* may shift the address when the base isn't at the start of the
    // object. Comparing as void* shows that no shift takes place.
    EXPECT_EQ(static_cast<void*>(Gravolt::GetInstance()), static_cast<void*>(before[0])) << "the base is the first";

    // The version-2 first heartbeat hangs: the version-1 provider must not start meanwhile.
    v2.AddFault(FakeConfigServerV2::kHeartbeatPath, {ConfigServerFault::Kind::kHang});
    // Init blocks while its heartbeat hangs, so it runs on its own thread and leaves this one free
    // to check the state in between and release the hang.
    std::thread init([] { InitRemoteConfigProviders(); });
    ASSERT_TRUE(v2.WaitForHang(kWait));
    const std::filesystem::path root(conf.Path());
    EXPECT_TRUE(std::filesystem::is_directory(root / "continuous_pipeline_config" / "common_v2"));
    EXPECT_FALSE(std::filesystem::exists(root / "continuous_pipeline_config" / "common"));
    EXPECT_EQ(0U, v1.RequestCount());
    // The checks above must come before this release, since the version-1 provider may start at
    // any moment after it. The join must come after it, or it would wait on the hanging heartbeat.
    v2.ReleaseHangs();
    init.join();

    EXPECT_GE(v2.RequestCount(FakeConfigServerV2::kHeartbeatPath), 1U);
    for (const char* dir : {"continuous_pipeline_config/common_v2", "continuous_pipeline_config/common",
                            "instance_config/common_v2", "instance_config/common"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root / dir)) << dir;
    }
    // The providers made before Init are the ones it initialised: both threads run.
    EXPECT_TRUE(v1.WaitForRequests(1, kWait));
    // The heartbeat that hung during Init already counts as one, so only a second request shows
    // that updates go on after it.
    EXPECT_TRUE(test::WaitUntil([&] { return v2.RequestCount(FakeConfigServerV2::kHeartbeatPath) >= 2; }, kWait));
    EXPECT_EQ(before, GetRemoteConfigProviders());

    test::LogCapture log;
    // Both must be stopped before the case ends: their threads still send to v1 and v2, which are
    // destroyed with this scope.
    for (ConfigProvider* provider : GetRemoteConfigProviders()) {
        provider->Stop();
    }
    EXPECT_TRUE(log.Contains({"gravolt:stopped successfully"})) << log.All();
    EXPECT_TRUE(log.Contains({"ostrel:stopped successfully"})) << log.All();
}

} // namespace
} // namespace ferrow
