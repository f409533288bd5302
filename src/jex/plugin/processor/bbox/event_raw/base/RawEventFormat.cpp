/*
 * Maps time-zone codes to texts and back by table index, falling back to 14 ("+0000") in both
 * directions, and gives the smallest total size a decoder accepts: 4 + 80 = 84 bytes.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

std::string ParseTimeZone(uint8_t code) {
    if (code >= TIME_ZONE_TEXTS.size()) {
        code = kDefaultTimeZoneCode;
    }
    return std::string(TIME_ZONE_TEXTS[code]);
}

uint8_t GetTimeZoneCode(std::string_view text) {
    for (size_t i = 0; i < TIME_ZONE_TEXTS.size(); ++i) {
        if (TIME_ZONE_TEXTS[i] == text) {
            return static_cast<uint8_t>(i);
        }
    }
    return kDefaultTimeZoneCode;
}

uint64_t GetValidDataMinimumByteCount() {
    return kRawEventSizeFieldBytes + sizeof(RawEventHeader);
}

} // namespace ferrow::bbox::EventRaw
