/*
 * Checks the environment helpers and the functions that take endpoint strings apart or bring them
 * into a standard form. These work on plain text, without any network access. The tests fix how
 * spaces, schemes, ports and paths are treated, and when a default replaces an unusable endpoint.
 */
#include "common/EndpointUtil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test/support/LogCapture.h"

namespace ferrow {

TEST(EndpointUtilTest, EnvironmentHelpers) {
    ASSERT_EQ(0, SetEnv("QUENLO_TEST_VAR", "a"));
    ASSERT_EQ(0, SetEnv("QUENLO_TEST_VAR", "b")); // overwrites
    EXPECT_STREQ("b", getenv("QUENLO_TEST_VAR"));
    ASSERT_EQ(0, UnsetEnv("QUENLO_TEST_VAR"));
    EXPECT_EQ(nullptr, getenv("QUENLO_TEST_VAR"));
}

TEST(EndpointUtilTest, EndpointParsing) {
    // Leading blanks are skipped, but the scheme is compared case-sensitively.
    EXPECT_TRUE(IsHttpsEndpoint(" https://host1"));
    EXPECT_FALSE(IsHttpsEndpoint("HTTPS://host1"));
    EXPECT_FALSE(IsHttpsEndpoint("http://host1"));

    struct Case {
        const char* in;
        const char* host;
        const char* noScheme;
    } cases[] = {
        {"http://host1:80/path", "host1:80", "host1:80/path"},
        {"host1/x", "host1", "host1/x"},
        {"  host1  ", "host1", "  host1  "},
        {"https://h/a/b", "h", "h/a/b"},
        {"ftp://h:21", "h:21", "ftp://h:21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.host, GetHostFromEndpoint(c.in));
        EXPECT_EQ(c.noScheme, RemoveEndpointScheme(c.in));
    }
}

TEST(EndpointUtilTest, StandardizeEndpoint) {
    test::LogCapture logs;
    struct Case {
        const char* in;
        const char* out;
        bool warned;
    } cases[] = {
        {"host1", "http://host1", false},
        {"https://host1/", "https://host1", false},
        {"http://host1:8080", "http://host1:8080", false},
        {"https://", "default.example", true},
        {"http://", "default.example", true},
        {"", "default.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Drops the previous case's warning, which would otherwise satisfy this one.
        logs.Clear();
        // The default is returned as given, without a scheme being added.
        EXPECT_EQ(c.out, StandardizeEndpoint(c.in, "default.example"));
        EXPECT_EQ(c.warned, logs.Contains({"\tinvalid endpoint:", "\tuse default instead:default.example"}));
    }
}

} // namespace ferrow
