// The built agent taking its pipelines from local config servers: a version-2 server
// over verified HTTPS as "a.config.test" (a certificate of the isolated tests' CA) and a
// plain-HTTP version-1 server, both named in the agent's configuration. Lines written
// to a test log must reach the file the assigned pipeline writes, and the version-2
// server must hear in later heartbeats how each configuration was applied.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/FakeConfigServer.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LineLedger.h"
#include "test/support/NumberedLogWriter.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::FakeConfigServerV1;
using test::FakeConfigServerV2;
using test::WaitUntil;
using Kind = FakeConfigServerV2::Kind;
namespace v2 = configserver::proto::v2;

constexpr size_t kLines = 50;

std::string PipelineDetail(const std::string& input, const std::string& output) {
    Json::Value detail;
    Json::Value in;
    in["Type"] = "input_file";
    in["FilePaths"].append(input);
    detail["inputs"].append(in);
    Json::Value out;
    out["Type"] = "flusher_file";
    out["FilePath"] = output;
    detail["flushers"].append(out);
    return detail.toStyledString();
}

std::string YamlDetail(const std::string& input, const std::string& output) {
    return "inputs:\n  - Type: input_file\n    FilePaths:\n      - " + input
        + "\nflushers:\n  - Type: flusher_file\n    FilePath: " + output + "\n";
}

// The "content" of every record the file flusher wrote.
std::unique_ptr<test::LineLedger> Delivered(const std::string& path) {
    auto ledger = std::make_unique<test::LineLedger>();
    std::istringstream in(test::ReadAll(path));
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::string text; std::getline(in, text);) {
        Json::Value record;
        if (!text.empty() && reader->parse(text.data(), text.data() + text.size(), &record, nullptr)) {
            ledger->AddText(record["content"].asString());
        }
    }
    return ledger;
}

class ConfigServerRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::InIsolatedNetwork()) {
            GTEST_SKIP() << "needs the isolated network";
        }
        std::filesystem::create_directories(mAgent.Dir().File("logs"));
    }

    // The agent's configuration names both servers and tags; `v2` may be another
    // server than the fixture's (one with a foreign certificate).
    void Configure(const FakeConfigServerV2& v2) {
        Json::Value config;
        config["ferrow_sys_conf_dir"] = mAgent.Dir().File("sys");
        config["config_server_list"][0]["endpoint_list"].append(v2.Address(test::kConfigServerHostA, true));
        config["quenlo_configserver_address"].append("127.0.0.1:" + std::to_string(mV1.Port()));
        config["quenlo_tags"]["env"] = "road";
        const std::string path = mAgent.Dir().Write("quenlo_config.json", config.toStyledString());
        chmod(path.c_str(), 0600);
    }
    ::testing::AssertionResult Start(const std::string& scanInterval = "1") {
        return mAgent.Start({"--ferrow_mode=true", "--config_scan_interval=" + scanInterval, "--heartbeat_interval=1",
                             "--config_update_interval=1"});
    }
    ::testing::AssertionResult Exit() {
        const int status = mAgent.Stop(SIGTERM);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return ::testing::AssertionFailure() << "exit status " << status << "\n" << mAgent.Log();
        }
        return ::testing::AssertionSuccess();
    }

    std::string Log(size_t index = 0) const { return mWriter.Path(index); }
    std::string Out(const std::string& name) const { return mAgent.Dir().File(name); }
    std::filesystem::path Sys(const std::string& relative) const { return mAgent.Dir().File("sys/" + relative); }

    // Writes kLines more lines to log `index` and waits until every line written to it
    // so far is in `out`.
    ::testing::AssertionResult AllLinesReach(const std::string& out, size_t index = 0) {
        mWriter.Append(index, kLines);
        const bool whole =
            WaitUntil([&] { return Delivered(out)->Count(mWriter, index).missing == 0; }, AgentRun::kTimeout);
        const test::LineLedger::FileCounts counts = Delivered(out)->Count(mWriter, index);
        if (!whole || counts.doubled != 0 || Delivered(out)->Corrupted() != 0) {
            return ::testing::AssertionFailure() << counts << "\n" << mAgent.Log();
        }
        return ::testing::AssertionSuccess();
    }
    std::optional<FakeConfigServerV2::Status> Status(Kind kind, const std::string& name) const {
        const auto statuses = mV2.Statuses(kind);
        auto it = statuses.find(name);
        return it == statuses.end() ? std::nullopt : std::optional(it->second);
    }
    bool Reported(Kind kind, const std::string& name, v2::ConfigStatus status, int64_t version) const {
        const auto reported = Status(kind, name);
        return reported && reported->status == status && reported->version == version;
    }
    ::testing::AssertionResult WaitReported(const std::string& name, v2::ConfigStatus status, int64_t version,
                                            Kind kind = Kind::kPipeline) {
        if (WaitUntil([&] { return Reported(kind, name, status, version); }, AgentRun::kTimeout)) {
            return ::testing::AssertionSuccess();
        }
        const auto reported = Status(kind, name);
        return ::testing::AssertionFailure()
            << name << " reported " << (reported ? v2::ConfigStatus_Name(reported->status) : "nothing") << "\n"
            << mAgent.Log();
    }

    // Fetch requests that asked for `name`.
    size_t FetchesOf(const std::string& name) const {
        size_t count = 0;
        for (const auto& fetch : mV2.Fetches(Kind::kPipeline)) {
            for (const auto& info : fetch.continuous_pipeline_configs()) {
                count += info.name() == name ? 1 : 0;
            }
        }
        return count;
    }

    FakeConfigServerV2 mV2{test::IsolatedNetworkCa().Issue(test::kConfigServerHostA)};
    FakeConfigServerV1 mV1;
    AgentRun mAgent{"harvane.LOG"};
    test::NumberedLogWriter mWriter{mAgent.Dir().File("logs"), {"app.log", "app2.log"}};
};

TEST_F(ConfigServerRoadTest, TheFirstScanAlreadyRunsWhatTheVersion2ServerAssigns) {
    mV2.Assign(Kind::kPipeline, "app", 1, PipelineDetail(Log(), Out("out1.json")));
    Configure(mV2);
    // Only the main loop's first scan happens: the pipeline must be there by then.
    ASSERT_TRUE(Start("3600"));
    EXPECT_TRUE(AllLinesReach(Out("out1.json")));
    EXPECT_TRUE(WaitReported("app", v2::APPLIED, 1));
    EXPECT_TRUE(std::filesystem::is_directory(Sys("config/common")));
    EXPECT_TRUE(std::filesystem::is_directory(Sys("instance_config/common")));
    EXPECT_TRUE(Exit());
}

// The change, the withdrawal, the failing pipeline and the instance configuration come
// in one heartbeat's answer: each is applied and reported on its own. (Each round waits
// for heartbeats, which the agent's update thread sends at most every 3 s.)
TEST_F(ConfigServerRoadTest, ChangedWithdrawnFailedAndInstanceConfigurations) {
    mV2.Assign(Kind::kPipeline, "app", 1, PipelineDetail(Log(), Out("out1.json")));
    mV2.Assign(Kind::kPipeline, "old", 1, PipelineDetail(mAgent.Dir().File("logs/old.log"), Out("old.json")));
    Configure(mV2);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(AllLinesReach(Out("out1.json")));
    ASSERT_TRUE(WaitReported("app", v2::APPLIED, 1));
    ASSERT_TRUE(WaitReported("old", v2::APPLIED, 1));
    ASSERT_TRUE(std::filesystem::exists(Sys("config/common_v2/old.json")));

    mV2.Assign(Kind::kPipeline, "app", 2, PipelineDetail(Log(1), Out("out2.json")));
    mV2.Unassign(Kind::kPipeline, "old");
    mV2.Assign(Kind::kPipeline, "bad", 1, R"({"inputs": [{"Type": "input_unknown"}],
        "flushers": [{"Type": "flusher_file", "FilePath": "/dev/null"}]})");
    mV2.Assign(Kind::kInstance, "inst", 1, R"({"enable": true, "k": 1})");
    ASSERT_TRUE(WaitReported("app", v2::APPLIED, 2));
    EXPECT_TRUE(AllLinesReach(Out("out2.json"), 1));

    EXPECT_TRUE(
        WaitUntil([&] { return !std::filesystem::exists(Sys("config/common_v2/old.json")); }, AgentRun::kTimeout));
    EXPECT_TRUE(WaitUntil([&] { return mAgent.Log().find("pipeline stop:succeeded\tconfig:old") != std::string::npos; },
                          AgentRun::kTimeout))
        << mAgent.Log();
    // From the stop on, the last heartbeat leaves it out: one sent before the stop lists
    // it, as it ran; an agent that goes on reporting it never gets there.
    const auto listsOld = [](const v2::HeartbeatRequest& beat) {
        for (const auto& info : beat.continuous_pipeline_configs()) {
            if (info.name() == "old") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            // A copy: the loop must not run over a heartbeat of a list already destroyed.
            const std::vector<v2::HeartbeatRequest> beats = mV2.Heartbeats();
            return !beats.empty() && !listsOld(beats.back());
        },
        AgentRun::kTimeout))
        << "a withdrawn configuration is not reported";

    EXPECT_TRUE(WaitReported("bad", v2::FAILED, 1));
    EXPECT_TRUE(WaitReported("inst", v2::APPLIED, 1, Kind::kInstance));
    EXPECT_TRUE(std::filesystem::exists(Sys("instance_config/common_v2/inst.json")));
    EXPECT_TRUE(Exit());
}

TEST_F(ConfigServerRoadTest, TheVersion1ServerAssignsAndDeletes) {
    Configure(mV2);
    mV1.Assign("legacy", 1, YamlDetail(Log(), Out("legacy.json")));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(AllLinesReach(Out("legacy.json")));
    EXPECT_TRUE(std::filesystem::exists(Sys("config/common/legacy.yaml")));
    mV1.Unassign("legacy");
    EXPECT_TRUE(
        WaitUntil([&] { return !std::filesystem::exists(Sys("config/common/legacy.yaml")); }, AgentRun::kTimeout));
    EXPECT_TRUE(
        WaitUntil([&] { return mAgent.Log().find("pipeline stop:succeeded\tconfig:legacy") != std::string::npos; },
                  AgentRun::kTimeout))
        << mAgent.Log();
    EXPECT_TRUE(Exit());
}

TEST_F(ConfigServerRoadTest, ARestartReadsTheStoredConfigurationBack) {
    mV2.SetFetchFlags(2); // pipeline details come through a fetch
    mV2.Assign(Kind::kPipeline, "app", 1, PipelineDetail(Log(), Out("out1.json")));
    Configure(mV2);
    ASSERT_TRUE(Start());
    // The lines show that the first run took the fetched configuration; its report of
    // that waits for a heartbeat, and other tests see it.
    ASSERT_TRUE(AllLinesReach(Out("out1.json")));
    ASSERT_TRUE(Exit());
    const size_t fetches = FetchesOf("app");
    const size_t heartbeats = mV2.Heartbeats().size();
    std::filesystem::rename(mAgent.Dir().File("harvane.LOG"), mAgent.Dir().File("harvane.LOG.first"));
    // The second run's output holds only what it collected itself.
    std::filesystem::rename(Out("out1.json"), Out("out1.first.json"));
    // Lines written while the agent is down: the second run reads on from the
    // checkpoint, and the first run's lines are not read again.
    mWriter.Append(0, kLines);

    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return mV2.Heartbeats().size() > heartbeats; }, AgentRun::kTimeout));
    const v2::HeartbeatRequest first = mV2.Heartbeats().at(heartbeats);
    ASSERT_EQ(1, first.continuous_pipeline_configs_size());
    EXPECT_EQ("app", first.continuous_pipeline_configs(0).name());
    EXPECT_EQ(1, first.continuous_pipeline_configs(0).version());
    EXPECT_EQ(v2::APPLYING, first.continuous_pipeline_configs(0).status());
    EXPECT_TRUE(WaitReported("app", v2::APPLIED, 1));
    EXPECT_TRUE(WaitUntil([&] { return Delivered(Out("out1.json"))->Count(mWriter, 0).received == kLines; },
                          AgentRun::kTimeout))
        << mAgent.Log();
    const test::LineLedger::FileCounts counts = Delivered(Out("out1.json"))->Count(mWriter, 0);
    EXPECT_EQ(kLines, counts.missing) << counts;
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(fetches, FetchesOf("app")) << "nothing is fetched again";
    EXPECT_TRUE(Exit());
}

TEST_F(ConfigServerRoadTest, AHangingHeartbeatDoesNotHoldUpTheExit) {
    Configure(mV2);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return mV2.Heartbeats().size() >= 1; }, AgentRun::kTimeout));
    mV2.AddFault(FakeConfigServerV2::kHeartbeatPath, {test::ConfigServerFault::Kind::kHang});
    ASSERT_TRUE(mV2.WaitForHang(AgentRun::kTimeout));
    EXPECT_TRUE(Exit());
    const std::string log = mAgent.Log();
    EXPECT_NE(std::string::npos, log.find("ostrel:stopped successfully")) << log;
    EXPECT_NE(std::string::npos, log.find("exit:bye!")) << log;
    mV2.ReleaseHangs();
}

TEST_F(ConfigServerRoadTest, AServerOfAnotherCaIsNotBelieved) {
    test::TestCertificateAuthority otherCa;
    FakeConfigServerV2 foreign(otherCa.Issue(test::kConfigServerHostA));
    foreign.Assign(Kind::kPipeline, "app", 1, PipelineDetail(Log(), Out("remote.json")));
    Configure(foreign);
    mAgent.Dir().Write("sys/config/local/local.json", PipelineDetail(Log(), Out("local.json")));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(AllLinesReach(Out("local.json")));
    EXPECT_EQ(0U, foreign.RequestCount());
    EXPECT_TRUE(std::filesystem::is_empty(Sys("config/common_v2")));
    EXPECT_FALSE(std::filesystem::exists(Out("remote.json")));
    EXPECT_TRUE(Exit());
}

} // namespace
} // namespace ferrow
