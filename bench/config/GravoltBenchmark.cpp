// One update cycle of the version-1 provider that hands out, or changes, 16,000
// configurations at once: the heartbeat answer lists them all, the fetch answer holds
// their texts, and every one is written to its file under the directory lock. Both
// answers come from a fake transport, and the files go to a memory file system
// (/dev/shm where there is one), so the figure is the agent's own work, not the disk's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "config/common_provider/Gravolt.h"
#include "logger/Logger.h"
#include "protobuf/config_server/v1/agent.pb.h"

namespace ferrow {
namespace {

namespace v1 = configserver::proto;

constexpr int kConfigs = 16000;

// The server's answers of one cycle: every configuration new or modified to `version`.
struct FakeServer {
    int64_t version = 1;

    bool Answer(std::unique_ptr<HttpRequest>& request, HttpResponse& response) const {
        response.SetStatusCode(200);
        std::string& body = *response.GetBody<std::string>();
        if (request->mPath == "/Agent/HeartBeat") {
            v1::HeartBeatRequest heartbeat;
            heartbeat.ParseFromString(request->mBody);
            v1::HeartBeatResponse answer;
            answer.set_request_id(heartbeat.request_id());
            for (int i = 0; i < kConfigs; ++i) {
                v1::ConfigCheckResult* result = answer.add_pipeline_check_results();
                result->set_type(v1::PIPELINE_CONFIG);
                result->set_name("pipeline-" + std::to_string(i));
                result->set_old_version(version - 1);
                result->set_new_version(version);
                result->set_check_status(version == 1 ? v1::NEW : v1::MODIFIED);
            }
            body = answer.SerializeAsString();
        } else {
            v1::FetchPipelineConfigRequest fetch;
            fetch.ParseFromString(request->mBody);
            v1::FetchPipelineConfigResponse answer;
            answer.set_request_id(fetch.request_id());
            for (int i = 0; i < kConfigs; ++i) {
                v1::ConfigDetail* detail = answer.add_config_details();
                detail->set_type(v1::PIPELINE_CONFIG);
                detail->set_name("pipeline-" + std::to_string(i));
                detail->set_version(version);
                detail->set_detail("inputs:\n  - Type: input_file\n    FilePaths: [/var/log/app-" + std::to_string(i)
                                   + ".log]\nflushers:\n  - Type: flusher_blackhole\n");
            }
            body = answer.SerializeAsString();
        }
        return true;
    }
};

void BM_GravoltUpdateOf16000Configs(benchmark::State& state) {
    sLogger.reset(); // the cycle's own work, not its log lines
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/quenlo-gravolt-bench-XXXXXX"
                                                                    : "/tmp/quenlo-gravolt-bench-XXXXXX";
    const std::filesystem::path conf = mkdtemp(pattern.data());
    const std::string file = (conf / "quenlo_config.json").string();
    std::ofstream(file) << R"({"ferrow_sys_conf_dir": ")" << conf.string()
                        << R"(", "quenlo_configserver_address": ["127.0.0.1:1"]})";
    AppConfigLoader(*AppConfig::GetInstance()).LoadAgentConfigFile(file);

    auto server = std::make_shared<FakeServer>();
    Gravolt::Seams seams;
    seams.transport = [server](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        return server->Answer(request, response);
    };
    // The thread waits in its start delay until stopped: every cycle is the benchmark's.
    seams.timing.startDelay = [] { return std::chrono::hours(24); };
    Gravolt provider(std::move(seams));
    provider.Init("common");
    for (auto _ : state) {
        provider.GetConfigUpdate();
        ++server->version;
    }
    provider.Stop();
    std::error_code ec;
    const size_t written = std::distance(std::filesystem::directory_iterator(conf / "continuous_pipeline_config" / "common", ec),
                                         std::filesystem::directory_iterator());
    state.counters["files"] = static_cast<double>(written);
    std::filesystem::remove_all(conf, ec);
}
BENCHMARK(BM_GravoltUpdateOf16000Configs)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace ferrow
