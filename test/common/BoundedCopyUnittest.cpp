/*
 * Checks memcpy_s through its return code and the bytes it leaves behind. A table of calls runs
 * over one shared 16-byte buffer, which is refilled before each call and compared whole
 * afterwards, so a stray write outside the target range shows up too. A second test makes one
 * chosen call fail through a scoped fault object.
 */
#include "common/BoundedCopy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "test/support/BoundedCopyFault.h"

namespace ferrow {

TEST(BoundedCopyTest, CopiesWhatFitsAndRefusesTheRestUntouched) {
    std::array<char, 16> buffer{};
    char* const dest = buffer.data();
    struct Case {
        const char* name;
        void* dest;
        size_t destMax;
        const void* src;
        size_t count;
        int code;
    };
    const Case cases[] = {
        {"fits exactly", dest, 8, "abcdefgh", 8, 0},
        {"fits with room", dest, 16, "abc", 3, 0},
        {"nothing to copy", dest, 16, "abc", 0, 0},
        {"null destination", nullptr, 8, "abc", 3, kBoundedCopyNullPointer},
        {"null source", dest, 8, nullptr, 3, kBoundedCopyNullPointer},
        {"no room at all", dest, 0, "abc", 3, kBoundedCopyNoRoom},
        {"count above the room", dest, 2, "abc", 3, kBoundedCopyNoRoom},
        {"source inside the destination range", dest, 16, dest + 4, 8, kBoundedCopyOverlap},
        {"destination inside the source range", dest + 4, 8, dest, 8, kBoundedCopyOverlap},
        {"adjacent ranges", dest, 4, dest + 4, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.fill('.');
        // Gives the cases that read from dest + 4 distinct bytes: the adjacent copy must turn
        // "....ABCD" into "ABCDABCD".
        std::memcpy(buffer.data() + 4, "ABCDEFGH", 8);
        const std::array<char, 16> before = buffer;
        std::array<char, 16> expected = before;
        // Refused cases expect the buffer unchanged, and skipping them keeps the null pointers out
        // of the offset arithmetic and memmove.
        if (c.code == 0 && c.count > 0) {
            std::memmove(expected.data() + (static_cast<char*>(c.dest) - dest), c.src, c.count);
        }
        EXPECT_EQ(c.code, memcpy_s(c.dest, c.destMax, c.src, c.count));
        EXPECT_EQ(std::string(expected.begin(), expected.end()), std::string(buffer.begin(), buffer.end()));
    }
}

TEST(BoundedCopyTest, FaultHookFailsTheChosenCopyOnly) {
    char dest[4] = {'-', '-', '-', '-'};
    {
        test::ScopedBoundedCopyFault fault(2, 99);
        EXPECT_EQ(0, memcpy_s(dest, 4, "ab", 2));
        EXPECT_EQ(99, memcpy_s(dest + 2, 2, "cd", 2));
        EXPECT_EQ(0, memcpy_s(dest + 2, 2, "ef", 2));
        // The failed call counts as well.
        EXPECT_EQ(3, fault.Calls());
    }
    // Had the refused "cd" been written and "ef" not, this would read "abcd".
    EXPECT_EQ("abef", std::string(dest, 4));
    EXPECT_EQ(0, memcpy_s(dest, 4, "wxyz", 4));
}

} // namespace ferrow
