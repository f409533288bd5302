/*
 * Checks Event on its own, with no dispatcher or real file behind it: what the constructor keeps,
 * which text the hash key is made from, and which type bit each predicate reads. The expected keys
 * come from running HashSignatureString over text spelled out by hand, so a change of field order
 * or separator shows up as a mismatch.
 */
#include "file_server/event/Event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HashUtil.h"

namespace ferrow {
namespace {

TEST(EventTest, ConstructorStoresItsArgumentsAndZeroesTheRest) {
    const Event event("/var/log", "a.log", EVENT_MODIFY, 7, 99, 2049, 131);
    EXPECT_EQ("/var/log", event.GetSource());
    EXPECT_EQ("a.log", event.GetObject());
    EXPECT_EQ(EVENT_MODIFY, event.GetType());
    EXPECT_EQ(7, event.GetWd());
    EXPECT_EQ(99U, event.GetCookie());
    EXPECT_EQ(2049U, event.GetDev());
    EXPECT_EQ(131U, event.GetInode());
    // Constructing an event does not hash it; the stored key reads 0 here.
    EXPECT_EQ(0, event.GetHashKey());
    EXPECT_EQ("", event.GetConfigName());
    EXPECT_EQ("", event.GetContainerID());
    EXPECT_EQ(0, event.GetExpectedEndPos());
    EXPECT_EQ(0, event.GetExpectedFilePos());
}

TEST(EventTest, KeyHashesDirectoryNameIdentityAndConfiguration) {
    Event event("/var/log", "a.log", EVENT_MODIFY, -1, 0, 2049, 131);
    event.SetConfigName("cfg");
    // Five fields joined by '>'. The type, the watch descriptor -1 and the cookie are not part of
    // the text.
    const std::string text = "/var/log>a.log>2049>131>cfg";
    EXPECT_EQ(static_cast<int64_t>(HashSignatureString(text.data(), static_cast<int32_t>(text.size()))),
              event.ComputeHashKey());

    // Largest numbers and a path longer than any stack buffer build the same text.
    Event big(std::string(3000, 'd'), "n", EVENT_MODIFY, -1, 0, UINT64_MAX, UINT64_MAX);
    // With no configuration name set, the text still ends in its separator: 3000 + 3 + 20 + 1 + 20
    // + 1 = 3045 characters.
    const std::string bigText = std::string(3000, 'd') + ">n>18446744073709551615>18446744073709551615>";
    EXPECT_EQ(static_cast<int64_t>(HashSignatureString(bigText.data(), static_cast<int32_t>(bigText.size()))),
              big.ComputeHashKey());
}

TEST(EventTest, EachTestReadsItsOwnBit) {
    using Test = bool (Event::*)() const;
    struct Case {
        const char* name;
        int32_t bit;
        Test test;
    };
    const Case cases[] = {
        {"CREATE", 0x2, &Event::IsCreate},
        {"MODIFY", 0x4, &Event::IsModify},
        {"ISDIR", 0x8, &Event::IsDir},
        {"MOVED_FROM", 0x20, &Event::IsMoveFrom},
        {"MOVED_TO", 0x40, &Event::IsMoveTo},
        {"DELETE", 0x80, &Event::IsDeleted},
        {"CONTAINER_STOPPED", 0x100, &Event::IsContainerStopped},
        {"READER_FLUSH_TIMEOUT", 0x200, &Event::IsReaderFlushTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For MODIFY the first event carries just 0x4 and the second 0x3FF without it, 0x3FB, so a
        // predicate that tests too wide a mask fails the second check.
        EXPECT_TRUE((Event("/d", "f", c.bit, -1).*c.test)());
        // Every other bit, DELETE_SELF and the unused 0x10 among them, leaves it false.
        EXPECT_FALSE((Event("/d", "f", 0x3FF & ~c.bit, -1).*c.test)());
    }
}

} // namespace
} // namespace ferrow
