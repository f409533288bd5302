// Writers of the record items that the encoded parameters and the builder share:
// the tag bits of a varint's first byte, the value-type byte and strings. Each
// appends to `data` and returns false when an append fails (what was appended
// before stays).
#pragma once

#include <cstdint>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

class RawDataEncoder {
public:
    // The tag in bits 6-7 of a tagged varint's first byte, the other bits clear:
    // 0 in front of a varint value, 1 in front of a length or count.
    static uint8_t EncodedTag(uint8_t tag);
    // Bit 0 the array flag, bits 1-4 the code; `reserved` is not written.
    static bool ValueTypeEncoded(RawData& data, bool isArray, ValueType type, uint8_t reserved);
    // The byte length as a tagged varint with tag 1, then the bytes.
    static bool StringValueEncoded(RawData& data, const std::string& value);
};

} // namespace ferrow::bbox::EventRaw
