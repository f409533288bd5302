// Arbitrary answer bodies for the version-2 provider's update, through a fake
// transport: the input is split into a heartbeat answer and a fetch answer (used for
// both fetch paths). A second update then withdraws every configuration the heartbeat
// reports. Nothing may crash, no file may appear outside the provider's two
// directories, and after the withdrawal both directories must be empty.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProviderFuzzing.h"
#include "config/common_provider/Ostrel.h"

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
    std::vector<std::filesystem::path> dirs;
    ferrow::Ostrel* provider = nullptr;

    Setup() {
        conf = ferrow::fuzz::LoadFuzzAgentConfig("ostrel-fuzz",
                                                 "\"config_server_list\": [{\"endpoint_list\": [\"127.0.0.1:1\"]}]");
        ferrow::Ostrel::Seams seams;
        seams.transport = &Transport;
        seams.timing.sleep = &ferrow::fuzz::SleepUntilStopped;
        provider = new ferrow::Ostrel(std::move(seams)); // lives for the process
        provider->Init("common_v2");
        dirs = {conf / "continuous_pipeline_config" / "common_v2", conf / "instance_config" / "common_v2"};
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(conf, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup sSetup;
    static const size_t sOutside = ferrow::fuzz::CountOutside(sSetup.conf, sSetup.dirs);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % input.size();
    sHeartbeatAnswer = input.substr(input.empty() ? 0 : 1, split);
    sFetchAnswer = input.size() > split + 1 ? input.substr(split + 1) : std::string();
    sWithdrawAll = false;
    sSetup.provider->GetConfigUpdate();
    if (ferrow::fuzz::CountOutside(sSetup.conf, sSetup.dirs) != sOutside) {
        __builtin_trap();
    }
    sWithdrawAll = true;
    sSetup.provider->GetConfigUpdate();
    if (!std::filesystem::is_empty(sSetup.dirs[0]) || !std::filesystem::is_empty(sSetup.dirs[1])) {
        __builtin_trap();
    }
    return 0;
}
