// Arbitrary answer bodies for the version-2 provider's update, through a fake
// transport: the input is split into a heartbeat answer and a fetch answer (used for
// both fetch paths). A second update then withdraws every configuration the heartbeat
// reports. Nothing may crash, no file may appear outside the provider's two
// directories, and after the withdrawal both directories must be empty.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app_config/AppConfig.h"
#include "config/common_provider/Ostrel.h"
#include "logger/Logger.h"

namespace v2 = configserver::proto::v2;

namespace {

std::string sHeartbeatAnswer;
std::string sFetchAnswer;
bool sWithdrawAll = false;

// An answer withdrawing every configuration the heartbeat reports.
std::string WithdrawAll(const std::string& requestBody) {
    v2::HeartbeatRequest request;
    request.ParseFromString(requestBody);
    v2::HeartbeatResponse response;
    for (const auto& info : request.continuous_pipeline_configs()) {
        v2::ConfigDetail* detail = response.add_continuous_pipeline_config_updates();
        detail->set_name(info.name());
        detail->set_version(-1);
    }
    for (const auto& info : request.instance_configs()) {
        v2::ConfigDetail* detail = response.add_instance_config_updates();
        detail->set_name(info.name());
        detail->set_version(-1);
    }
    return response.SerializeAsString();
}

bool Transport(std::unique_ptr<ferrow::HttpRequest>& request, ferrow::HttpResponse& response) {
    response.SetStatusCode(200);
    std::string& body = *response.GetBody<std::string>();
    if (request->mPath == "/Agent/Heartbeat") {
        body = sWithdrawAll ? WithdrawAll(request->mBody) : sHeartbeatAnswer;
    } else {
        body = sFetchAnswer;
    }
    return true;
}

struct Setup {
    std::filesystem::path conf;
    std::filesystem::path pipelineDir;
    std::filesystem::path instanceDir;
    ferrow::Ostrel* provider = nullptr;

    Setup() {
        sLogger.reset(); // no log lines: they would cost most of each run
        char tmpl[] = "/tmp/ostrel-fuzz-XXXXXX";
        conf = mkdtemp(tmpl);
        const std::string file = (conf / "quenlo_config.json").string();
        std::ofstream(file) << "{\"ferrow_sys_conf_dir\": \"" << conf.string()
                            << "\", \"config_server_list\": [{\"endpoint_list\": [\"127.0.0.1:1\"]}]}";
        ferrow::AppConfig::GetInstance()->LoadAgentConfigFile(file);
        ferrow::Ostrel::Seams seams;
        seams.transport = &Transport;
        // The thread never runs an update: each run does its own.
        seams.timing.sleep = [](std::chrono::steady_clock::duration, std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        };
        provider = new ferrow::Ostrel(std::move(seams)); // lives for the process
        provider->Init("common_v2");
        pipelineDir = conf / "continuous_pipeline_config" / "common_v2";
        instanceDir = conf / "instance_config" / "common_v2";
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(conf, ec);
    }
};

size_t CountOutside(const Setup& setup) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(setup.conf)) {
        const auto parent = entry.path().parent_path();
        if (parent != setup.pipelineDir && parent != setup.instanceDir) {
            ++count;
        }
    }
    return count;
}

bool Empty(const std::filesystem::path& dir) {
    return std::filesystem::is_empty(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup sSetup;
    static const size_t sOutside = CountOutside(sSetup);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % input.size();
    sHeartbeatAnswer = input.substr(input.empty() ? 0 : 1, split);
    sFetchAnswer = input.size() > split + 1 ? input.substr(split + 1) : std::string();
    sWithdrawAll = false;
    sSetup.provider->GetConfigUpdate();
    if (CountOutside(sSetup) != sOutside) {
        __builtin_trap();
    }
    sWithdrawAll = true;
    sSetup.provider->GetConfigUpdate();
    if (!Empty(sSetup.pipelineDir) || !Empty(sSetup.instanceDir)) {
        __builtin_trap();
    }
    return 0;
}
