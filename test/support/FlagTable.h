// Checks a table of flags (name, type, default, help text) against the registry.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <vector>

namespace ferrow::test {

struct FlagRow {
    const char* name;
    const char* type; // "bool", "int32", "int64", "uint64", "double", "string"
    const char* defaultValue;
    const char* help;
};

inline void ExpectFlags(const std::vector<FlagRow>& rows) {
    for (const FlagRow& row : rows) {
        SCOPED_TRACE(row.name);
        gflags::CommandLineFlagInfo info;
        ASSERT_TRUE(gflags::GetCommandLineFlagInfo(row.name, &info));
        EXPECT_EQ(row.type, info.type);
        EXPECT_EQ(row.defaultValue, info.default_value);
        EXPECT_EQ(row.help, info.description);
    }
}

} // namespace ferrow::test
