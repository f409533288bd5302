// Arbitrary bytes as a bbox raw event record of exactly that many readable bytes:
// the decoder may refuse them but must not crash or read past them, and what it
// renders for a record it calls valid must be a JSON object.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"

namespace {

bool IsJsonObject(const std::string& text) {
    static const std::unique_ptr<Json::CharReader> sReader = [] {
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value value;
    std::string error;
    return sReader->parse(text.data(), text.data() + text.size(), &value, &error) && value.isObject();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ferrow::bbox::EventRaw::Plimsett decoder(data, size);
    const std::string json = decoder.AsJsonStr();
    if (decoder.IsValid() && !IsJsonObject(json)) {
        std::abort();
    }
    if (decoder.GetRawData()->GetSize() > size) {
        std::abort(); // it cannot have consumed more than it was given
    }
    return 0;
}
