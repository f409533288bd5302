/*
 * Checks the mapping between time-zone codes and their texts in both directions, including the
 * fallbacks for unknown input, then runs the whole table through a round trip.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrow::bbox::EventRaw {

TEST(RawEventFormatTest, TimeZoneCodesAndTexts) {
    const std::pair<int, const char*> byCode[] = {
        {0, "-0100"},
        {14, "+0000"},
        {23, "+0545"},
        {27, "+0800"},
        {37, "+1400"},
        {38, "+0000"},
        {255, "+0000"},
    };
    // Codes are kept as int so that a failure trace prints a number, not a character. Codes 38 and
    // 255 have no text of their own and fall back to "+0000", the text of code 14.
    for (const auto& [code, text] : byCode) {
        SCOPED_TRACE(code);
        EXPECT_EQ(text, ParseTimeZone(static_cast<uint8_t>(code)));
    }
    const std::pair<const char*, int> byText[] = {
        {"+0545", 23},
        {"+0000", 14},
        {"-0100", 0},
        {"+1400", 37},
        {"UTC", 14},
        {"", 14},
        {"+0800 ", 14},
    };
    // Matching is exact: the trailing space in "+0800 " makes it unknown, which gives 14 rather
    // than 27.
    for (const auto& [text, code] : byText) {
        SCOPED_TRACE(text);
        EXPECT_EQ(code, GetTimeZoneCode(text));
    }
    // Every text maps back to its own code.
    for (size_t code = 0; code < TIME_ZONE_TEXTS.size(); ++code) {
        // This holds only while the texts in the table are distinct, since two codes with one text
        // couldn't both be returned.
        EXPECT_EQ(code, GetTimeZoneCode(ParseTimeZone(static_cast<uint8_t>(code))));
    }
}

} // namespace ferrow::bbox::EventRaw
