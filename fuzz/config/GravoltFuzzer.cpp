// Arbitrary answer bodies for the version-1 provider's update cycle, through a fake
// transport: the input is split into a heartbeat answer and a fetch answer (each, when
// its first byte is odd and the rest parses, given the request's own id, so the cycle
// goes on to the fetch and the apply path). Nothing may crash, and no file may appear
// outside the provider's directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ProviderFuzzing.h"
#include "config/common_provider/Gravolt.h"

namespace v1 = configserver::proto;

namespace {

std::string sHeartbeatAnswer;
std::string sFetchAnswer;

// The answer with the request's id when asked and possible, else as it came.
template <typename Request, typename Response>
std::string Answer(const std::string& input, const std::string& requestBody) {
    if (input.empty() || (static_cast<unsigned char>(input[0]) & 1) == 0) {
        return input;
    }
    Response response;
    if (!response.ParseFromString(input.substr(1))) {
        return input.substr(1);
    }
    Request request;
    request.ParseFromString(requestBody);
    response.set_request_id(request.request_id());
    return response.SerializeAsString();
}

bool Transport(std::unique_ptr<ferrow::HttpRequest>& request, ferrow::HttpResponse& response) {
    response.SetStatusCode(200);
    *response.GetBody<std::string>() = request->mPath == "/Agent/HeartBeat"
        ? Answer<v1::HeartBeatRequest, v1::HeartBeatResponse>(sHeartbeatAnswer, request->mBody)
        : Answer<v1::FetchPipelineConfigRequest, v1::FetchPipelineConfigResponse>(sFetchAnswer, request->mBody);
    return true;
}

struct Setup {
    std::filesystem::path conf;
    std::filesystem::path dir;
    ferrow::Gravolt* provider = nullptr;

    Setup() {
        conf = ferrow::fuzz::LoadFuzzAgentConfig("gravolt-fuzz", "\"quenlo_configserver_address\": [\"127.0.0.1:1\"]");
        ferrow::Gravolt::Seams seams;
        seams.transport = &Transport;
        seams.timing.sleep = &ferrow::fuzz::SleepUntilStopped;
        provider = new ferrow::Gravolt(std::move(seams)); // lives for the process
        provider->Init("common");
        dir = conf / "continuous_pipeline_config" / "common";
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(conf, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup sSetup;
    static const size_t sOutside = ferrow::fuzz::CountOutside(sSetup.conf, {sSetup.dir});
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size());
    sHeartbeatAnswer = input.substr(input.empty() ? 0 : 1, split);
    sFetchAnswer = input.size() > split + 1 ? input.substr(split + 1) : std::string();
    sSetup.provider->GetConfigUpdate();
    if (ferrow::fuzz::CountOutside(sSetup.conf, {sSetup.dir}) != sOutside) {
        __builtin_trap();
    }
    return 0;
}
