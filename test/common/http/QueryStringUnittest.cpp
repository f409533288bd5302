/*
 * Checks that a map of parameters becomes a query string in key order, with values percent-encoded
 * and keys copied as they are.
 */
#include "common/http/QueryString.h"

#include <gtest/gtest.h>

namespace ferrow {

TEST(QueryStringTest, KeysInOrderValuesEncoded) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> parameters;
        std::string expected;
    };
    // The NUL case gives an explicit length of 2, since a plain literal would end at the NUL. In
    // the last case std::string compares bytes as unsigned, so 0xC0 sorts after a.
    const Case cases[] = {
        {"empty map", {}, ""},
        {"empty value", {{"k", ""}}, "k="},
        {"ascending order, one separator, none at the end", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
        {"space, ampersand and slash", {{"q", "a b&c/d"}}, "q=a+b%26c%2Fd"},
        {"unreserved bytes copied", {{"u", "Az09-._~"}}, "u=Az09-._~"},
        {"bytes above ASCII one by one, upper-case hex", {{"z", "\xE4\xB8\xAD"}}, "z=%E4%B8%AD"},
        {"control and NUL bytes", {{"c", std::string("\n\0", 2)}}, "c=%0A%00"},
        {"keys copied unchanged", {{"a b&c", "v"}}, "a b&c=v"},
        {"keys ordered byte by byte", {{"a", "1"}, {"B", "2"}, {"\xC0", "3"}}, "B=2&a=1&\xC0=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, GetQueryString(c.parameters));
    }
}

} // namespace ferrow
