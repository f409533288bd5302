/*
 * Packs tags, value types and strings into the bytes of a record, appending them to the caller's
 * data.
 */
#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataEncoder.h"

#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"

namespace ferrow::bbox::EventRaw {

// Tag 1 gives 0x40.
uint8_t RawDataEncoder::EncodedTag(uint8_t tag) {
    return static_cast<uint8_t>(tag << 6);
}

bool RawDataEncoder::ValueTypeEncoded(RawData& data, bool isArray, ValueType type, uint8_t /*reserved*/) {
    // An array with type code 4 becomes (4 << 1) | 1 = 9.
    const auto byte = static_cast<uint8_t>(((static_cast<uint8_t>(type) & 0x0F) << 1) | (isArray ? 1 : 0));
    return data.Append(&byte, 1);
}

bool RawDataEncoder::StringValueEncoded(RawData& data, const std::string& value) {
    return AppendTaggedVarint(data, value.size(), 1)
        && data.Append(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

} // namespace ferrow::bbox::EventRaw
