/*
 * Pins down the edge cases of the string helpers: empty input, repeated separators, bytes outside
 * ASCII and cuts inside a character. Most tests walk a table and name the row in the failure
 * trace. The two splitters are tested apart because they treat empty pieces in opposite ways.
 * RemoveFilePathTrailingSlash and ReplaceString edit their argument, so their loops work on a copy
 * of the row.
 */
#include "common/StringTools.h"

#include <gtest/gtest.h>

namespace ferrow {

using Pieces = std::vector<std::string>;

TEST(StringToolsTest, CaseConversion) {
    EXPECT_EQ("abc-xyz 09", ToLowerCaseString("ABC-xYz 09"));
    EXPECT_EQ("ABC-XYZ 09", ToUpperCaseString("abc-xYz 09"));
    // Non-ASCII bytes (here UTF-8 "Ä") are never touched.
    EXPECT_EQ("\xC3\x84", ToLowerCaseString("\xC3\x84"));
    EXPECT_EQ("\xC3\xA4", ToUpperCaseString("\xC3\xA4"));
}

// Each side strips its own character, which is why "xxaxx" with 'x' on the left and a blank on the
// right gives "axx".
TEST(StringToolsTest, Trim) {
    struct Case {
        const char* name;
        std::string in;
        char left;
        char right;
        std::string out;
    } cases[] = {
        {"only spaces", "    ", ' ', ' ', ""},
        {"empty", "", ' ', ' ', ""},
        {"both sides x", "xxaxx", 'x', 'x', "a"},
        {"left x only", "xxaxx", 'x', ' ', "axx"},
        {"tabs untouched", "\ta b\t", ' ', ' ', "\ta b\t"},
        {"spaces around", "  a b  ", ' ', ' ', "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, TrimString(c.in, c.left, c.right));
    }
}

// Every byte of the set separates on its own and empty pieces are kept, so n separators give n + 1
// pieces. In "key=x; y" the semicolon and the blank each cut, leaving an empty piece between them,
// and empty text gives one empty piece.
TEST(StringToolsTest, SplitBySeparatorSet) {
    struct Case {
        const char* name;
        std::string in;
        std::string seps;
        Pieces out;
    } cases[] = {
        {"adjacent separators", "a,,b", ",", {"a", "", "b"}},
        {"leading and trailing", ",a,", ",", {"", "a", ""}},
        {"two separator bytes", "key=x; y", "; ", {"key=x", "", "y"}},
        {"empty text", "", ",", {""}},
        {"empty separator set", "abc", "", {"abc"}},
        {"mixed separators", "a:b,c", ",:", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, SplitString(c.in, c.seps));
    }
}

// Here the delimiter counts as a whole and empty pieces are dropped, so empty text gives no
// pieces. Matching runs from the left: "aaa" cut by "aa" uses up the first two bytes and leaves
// "a".
TEST(StringToolsTest, SplitByDelimiterString) {
    struct Case {
        const char* name;
        std::string in;
        std::string delim;
        Pieces out;
    } cases[] = {
        {"empty text", "", ",", {}},
        {"no separator", "abc", ",", {"abc"}},
        {"empty pieces dropped", "a,,b", ",", {"a", "b"}},
        {"overlapping separator", "aaa", "aa", {"a"}},
        {"line feeds", "\n\nline\n", "\n", {"line"}},
        {"multi-byte separator", "x--y----z", "--", {"x", "y", "z"}},
        {"empty separator returns", "abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, SplitByDelimiterString(c.in, c.delim));
    }
}

TEST(StringToolsTest, JoinAndPredicates) {
    EXPECT_EQ("", ToCommaSeparatedString({}));
    EXPECT_EQ("a", ToCommaSeparatedString({"a"}));
    // Two empty items still need the comma between them; otherwise the list would look like an
    // empty one.
    EXPECT_EQ(",", ToCommaSeparatedString({"", ""}));
    EXPECT_EQ("a,b,c", ToCommaSeparatedString({"a", "b", "c"}));

    EXPECT_TRUE(BoolFromString("true"));
    for (const char* no : {"True", "TRUE", " true", "1", "", "false"}) {
        SCOPED_TRACE(no);
        EXPECT_FALSE(BoolFromString(no));
    }

    EXPECT_FALSE(IsNumericString(nullptr));
    EXPECT_FALSE(IsNumericString(""));
    EXPECT_FALSE(IsNumericString("-1"));
    EXPECT_FALSE(IsNumericString("1.5"));
    EXPECT_FALSE(IsNumericString(" 1"));
    EXPECT_TRUE(IsNumericString("007"));

    EXPECT_EQ(0, CaseInsensitiveCompare("Hello", "hELLO"));
    EXPECT_LT(CaseInsensitiveCompare("abc", "ABD"), 0);
    EXPECT_EQ(0, CaseInsensitiveCompareN("JANuary", "jan", 3));
}

// At most one slash is removed, so "/a//" becomes "/a/", and the root "/" stays as it is.
TEST(StringToolsTest, RemoveFilePathTrailingSlash) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"/", "/"}, {"///", "///"}, {"//", "/"}, {"/a/b/", "/a/b"}, {"a/", "a"}, {"/a//", "/a/"}, {"", ""}, {"/a", "/a"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        RemoveFilePathTrailingSlash(c.in);
        EXPECT_EQ(c.out, c.in);
    }
}

// Inserted text is not searched again, so replacing "a" by "aa" in "aa" ends at "aaaa". An empty
// search string changes nothing.
TEST(StringToolsTest, ReplaceString) {
    struct Case {
        std::string in;
        std::string search;
        std::string repl;
        std::string out;
    } cases[] = {
        {"aa", "a", "aa", "aaaa"},
        {"a.b.c", ".", "", "abc"},
        {"xyz", "q", "w", "xyz"},
        {"abab", "ab", "ba", "baba"},
        {"abc", "", "x", "abc"},
    };
    for (auto c : cases) {
        // The trace is built before the call, while c.in still holds the input.
        SCOPED_TRACE(c.in + " / " + c.search);
        ReplaceString(c.in, c.search, c.repl);
        EXPECT_EQ(c.out, c.in);
    }
}

// The limit counts bytes of the kept text, and the three dots come on top. "ab" plus a three-byte
// character is five bytes; a cut at four would split the character, so only "ab" is kept.
TEST(StringToolsTest, ClipForLogKeepsTheStartAndWholeCharacters) {
    struct Case {
        const char* name;
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"shorter", "abc", 4, "abc"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"longer", "abcdef", 4, "abcd..."},
        // "\xe2\x82\xac" is one character: a cut inside it keeps none of it.
        {"inside a character", "ab\xe2\x82\xac", 4, "ab..."},
        {"after a character", "a\xe2\x82\xac" "bc", 4, "a\xe2\x82\xac..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, ClipForLog(c.in, c.max));
    }
}

} // namespace ferrow
