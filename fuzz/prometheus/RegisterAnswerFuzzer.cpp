// Arbitrary bytes as the operator's answer to this agent's registration. Nothing may
// crash; what the answer says of the unregister time must agree with the document: a
// set time only from a string member "unRegisterMs" that holds a number, a cleared
// one only from an empty string, a parse failure only for a body that is no JSON.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/JsonUtil.h"
#include "prometheus/PrometheusInputRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const ferrow::RegisterAnswer answer = ferrow::ReadRegisterAnswer(body);
    using Unregister = ferrow::RegisterAnswer::Unregister;
    Json::Value document;
    std::string error;
    const bool json = body.empty() || ferrow::ParseJsonString(body, document, error);
    if (answer.parsed != json) {
        std::abort();
    }
    const bool member = document.isObject() && document.isMember("unRegisterMs") && document["unRegisterMs"].isString();
    const std::string text = member ? document["unRegisterMs"].asString() : std::string();
    switch (answer.unregister) {
        case Unregister::kUnchanged:
            if (member) {
                std::abort();
            }
            break;
        case Unregister::kCleared:
            if (!member || !text.empty()) {
                std::abort();
            }
            break;
        case Unregister::kSet:
        case Unregister::kUnreadable:
            if (!member || text.empty()) {
                std::abort();
            }
            break;
    }
    return 0;
}
