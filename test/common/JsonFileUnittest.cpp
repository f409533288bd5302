/*
 * Checks how a JSON configuration file is loaded: the result code for a missing, malformed or good
 * file, and whether a warning is logged. Each row writes its content to a temporary directory, or
 * names a file that was not created, and runs ParseConfig under a log capture.
 */
#include "common/JsonFile.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <optional>

#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

TEST(JsonFileTest, ParseConfigResults) {
    test::TempDir tmp;
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        int result;
        bool warned;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, kParseConfigNotFound, false},
        {"blanks only", " \n\t ", kParseConfigInvalid, false},
        {"text before the object", "x{}", kParseConfigInvalid, false},
        {"unbalanced braces", "{\"a\": {", kParseConfigInvalid, false},
        {"object that does not parse", "{\"a\": }", kParseConfigInvalid, true},
        {"nesting past the reader's limit", std::string(5000, '[') + std::string(5000, ']'), kParseConfigInvalid, true},
        {"comments dropped", "{ // note\n \"a\": 1 /* x */ }", kParseConfigOk, false},
        {"array", "[1, 2]", kParseConfigOk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.content ? tmp.Write("f.json", *c.content) : tmp.File("missing.json");
        test::LogCapture log;
        Json::Value out;
        EXPECT_EQ(c.result, ParseConfig(path, out));
        EXPECT_EQ(c.warned, log.Contains({"ConfigName:" + path, "ParseConfig error:"})) << log.All();
        // A warning belongs to text that the JSON reader itself refused. A missing file, blanks,
        // leading text and unbalanced braces are told by the result code alone.
        if (!c.warned) {
            EXPECT_TRUE(log.Lines().empty()) << log.All();
        }
        // The reader's own message puts the location and the reason on separate, indented lines;
        // they must be joined before logging.
        EXPECT_EQ(std::string::npos, log.All().find("\n ")) << "one line: " << log.All();
    }
    Json::Value out;
    ASSERT_EQ(kParseConfigOk, ParseConfig(tmp.Write("ok.json", "{\"a\": 1}"), out));
    EXPECT_EQ(1, out["a"].asInt());
}

} // namespace ferrow
