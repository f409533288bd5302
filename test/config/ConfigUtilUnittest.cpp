/*
 * Checks how configuration documents are read from files and text, and how the flags in them are
 * judged. The largest case runs a table: it writes a row's file into a temporary directory, loads
 * it, then compares the result, the captured log lines and the raised alarms. Log capture and
 * alarms are shared by the rows, so each row opens its own capture and takes its alarms before the
 * next begins. The other cases cover outputs after a failed parse, equality of JSON and YAML
 * readings, and the `enable` and `task` members.
 */
#include "config/ConfigUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::LogCapture;
using test::ParseJsonText;

// A path as the warnings show it: quoted, with quotes and backslashes escaped.
std::string Quoted(const std::string& path) {
    // The backslash goes in before the character it escapes, so a name holding we"ird\name.txt
    // comes out as "we\"ird\\name.txt" with the outer quotes included.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Gets the parser's own message by parsing the text directly, so the YAML row below need not spell
// out the library's wording. The text must be broken: content that parses fails the expectation
// here, before any row runs.
std::string ErrorOf(const std::string& content, const std::string& extension) {
    Json::Value detail;
    std::string error;
    EXPECT_FALSE(ParseConfigDetail(content, extension, detail, error));
    return error;
}

} // namespace

// The rows also fix the order of the checks. region_config.txt gives no line although .txt is
// unsupported, so that name is sorted out before the extension is looked at. The extension is
// compared with its case, which is why a.JSON is refused while a.json loads.
TEST(ConfigUtilTest, LoadConfigDetailFromFile) {
    test::TempDir dir;
    // A directory with a .json name gets past the extension check and fails only when it is
    // opened, so its row expects the same warning as a missing file.
    std::filesystem::create_directory(dir.File("unreadable.json"));
    const std::string document = R"({"inputs": [{"Type": "input_file"}]})";
    const std::string yaml = "inputs:\n  - Type: input_file\n";
    // Neither the list nor the map is closed, so the YAML reader has to report a syntax error. The
    // same text feeds both the file and ErrorOf, which keeps the expected message in step with the
    // one logged.
    const std::string badYaml = "inputs: [a, b\nflushers: {";
    const struct {
        const char* name;
        const char* file;
        std::optional<std::string> content; // none: the file is not written
        // The expected return value. A null document counts as loaded; an array, a number or
        // another scalar at the top level does not.
        bool loaded;
        // The warning's pairs after the file path's pair name, or empty for no line.
        std::string warning;
        // The text of the "error msg" pair, or empty when the line has no such pair. It also ends
        // up in the alarm's message.
        std::string errorMsg;
    } rows[] = {
        {"json", "a.json", document, true, "", ""},
        {"yaml", "a.yaml", yaml, true, "", ""},
        {"yml", "a.yml", yaml, true, "", ""},
        {"null document", "null.json", std::string("null"), true, "", ""},
        {"upper-case json", "a.JSON", document, false, "unsupported config file format", ""},
        {"mixed-case yaml", "a.Yaml", yaml, false, "unsupported config file format", ""},
        {"backup copy", "a.json.bak", document, false, "unsupported config file format", ""},
        {"name that is only an extension", ".json", document, false, "unsupported config file format", ""},
        {"quotes and backslashes in the name", "we\"ird\\name.txt", document, false, "unsupported config file format",
         ""},
        {"region config json", "region_config.json", document, false, "", ""},
        {"region config yaml", "region_config.yaml", yaml, false, "", ""},
        {"region config text", "region_config.txt", std::string("x"), false, "", ""},
        {"missing file", "missing.json", std::nullopt, false, "failed to open config file", ""},
        {"directory", "unreadable.json", std::nullopt, false, "failed to open config file", ""},
        {"zero bytes", "empty.json", std::string(), false, "empty config file", ""},
        // The reader's messages, in one line.
        {"white space only", "blank.json", std::string(" \n\t "), false, "config file format error",
         "Line 2, Column 3: Syntax error: value, object or array expected."},
        {"json syntax error", "broken.json", std::string("{\"inputs\": "), false, "config file format error",
         "Line 1, Column 12: Syntax error: value, object or array expected."},
        {"yaml syntax error", "broken.yaml", badYaml, false, "config file format error", ErrorOf(badYaml, ".yaml")},
        {"json error quoting a token of the file: the token is not logged", "token.json",
         std::string(R"({"password": 12345678901e99999999})"), false, "config file format error",
         "Line 1, Column 14: '...' is not a number."},
        {"top-level array", "list.json", std::string("[{\"inputs\": []}]"), false, "config file format error",
         "config is not of type object"},
        {"top-level number", "number.json", std::string("42"), false, "config file format error",
         "config is not of type object"},
        {"top-level yaml scalar", "scalar.yml", std::string("just text\n"), false, "config file format error",
         "config is not of type object"},
        {"top-level yaml boolean", "flag.yaml", std::string("true\n"), false, "config file format error",
         "config is not of type object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.File(row.file);
        // The optional separates two cases: an empty string still creates a file of zero bytes,
        // while nullopt leaves the path as it is, either absent or the directory made above.
        if (row.content) {
            dir.Write(row.file, *row.content);
        }
        LogCapture log;
        // Starts as a string, which is neither an object nor null. A load that returned true
        // without setting the detail would therefore fail the type check at the end of the row.
        Json::Value detail("untouched");
        EXPECT_EQ(row.loaded, LoadConfigDetailFromFile(path, detail));
        std::vector<std::string> expected;
        // With no warning in the row the expected list stays empty, so the region config rows
        // prove that they are refused silently.
        if (!row.warning.empty()) {
            // For list.json this builds, with tabs between the pairs, "warning", "config file
            // format error:skip current object", "error msg:config is not of type object" and last
            // the quoted file path.
            std::string line = "warning\t\t" + row.warning + ":skip current object";
            if (!row.errorMsg.empty()) {
                line += "\terror msg:" + row.errorMsg;
            }
            expected.push_back(line + "\tfilepath:" + Quoted(path));
        }
        EXPECT_EQ(expected, log.LinesWithoutLocation());
        // A file that cannot become a pipeline is a configuration problem for the alarm too;
        // one that is no pipeline file at all (another name, no file) is not.
        const bool unusable = row.warning == "empty config file" || row.warning == "config file format error";
        // Taken for every row, including those that expect none: an alarm left behind would be
        // counted against the next row.
        std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (unusable) {
            std::string message = row.warning;
            if (!row.errorMsg.empty()) {
                message += ": " + row.errorMsg;
            }
            // The alarm names the configuration by its file name without the extension, so
            // token.json is reported as "token", both inside the message and in a field of its
            // own.
            const std::string name = std::filesystem::path(path).stem().string();
            // An assertion that ends the whole test, because the comparison below reads the first
            // element, which must exist.
            ASSERT_EQ(1U, alarms.size());
            const test::RaisedAlarm expectedAlarm{
                "CATEGORY_CONFIG_ALARM", message + ": skip current object, config: " + name, "", "", name, "", 1};
            EXPECT_EQ(expectedAlarm, alarms[0]);
        } else {
            // The streamed alarms[0] is evaluated only when the expectation fails, and then the
            // list has at least one element.
            EXPECT_TRUE(alarms.empty()) << alarms[0];
        }
        if (row.loaded) {
            EXPECT_TRUE(detail.isObject() || detail.isNull());
        }
    }
}

// A failed parse must not disturb what the caller already holds. The detail starts with a
// recognizable member, and the unclosed list makes the YAML reader fail before anything may be
// written to it.
TEST(ConfigUtilTest, YamlSyntaxErrorLeavesTheDetail) {
    test::TempDir dir;
    const std::string path = dir.Write("broken.yaml", "inputs: [a, b\n");
    Json::Value detail = ParseJsonText(R"({"kept": true})");
    EXPECT_FALSE(LoadConfigDetailFromFile(path, detail));
    EXPECT_EQ(ParseJsonText(R"({"kept": true})"), detail);

    // Both outputs hold known values here, so the call shows that an unsupported extension leaves
    // the error text alone as well as the detail.
    std::string error = "before";
    EXPECT_FALSE(ParseConfigDetail("{}", ".txt", detail, error));
    EXPECT_EQ("before", error) << "an unknown kind touches nothing";
    EXPECT_EQ(ParseJsonText(R"({"kept": true})"), detail);
}

// Json::Value compares types as well as contents, so the YAML reading must turn 42 into an
// integer, 2.5 into a double, true into a boolean and [] into an empty array. Text such as "42",
// or null for the empty list, would make the two documents differ.
TEST(ConfigUtilTest, SameDocumentAsJsonAndYaml) {
    test::TempDir dir;
    const std::string json = dir.Write("pipeline.json", R"({
        "createTime": 42,
        "enable": true,
        "global": {"TopicType": "none", "Priority": 2.5},
        "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/*.log"], "MaxDirSearchDepth": 0}],
        "flushers": [{"Type": "flusher_zaq", "Project": "p", "Match": {"Type": "tag", "Condition": "a b"}}],
        "extensions": []
    })");
    const std::string yaml = dir.Write("pipeline.yaml", R"(createTime: 42
enable: true
global:
  TopicType: none
  Priority: 2.5
inputs:
  - Type: input_file
    FilePaths:
      - /var/log/*.log
    MaxDirSearchDepth: 0
flushers:
  - Type: flusher_zaq
    Project: p
    Match: {Type: tag, Condition: "a b"}
extensions: []
)");
    Json::Value fromJson;
    Json::Value fromYaml;
    // Both loads are asserted first: two failed loads would leave two null values, which compare
    // equal and would let the last check pass for nothing.
    ASSERT_TRUE(LoadConfigDetailFromFile(json, fromJson));
    ASSERT_TRUE(LoadConfigDetailFromFile(yaml, fromYaml));
    EXPECT_EQ(fromJson, fromYaml);
}

// A missing member means enabled, also in a document that is no object. A member that is present
// but not a boolean disables the configuration and is logged, so even the number 1 turns it off.
TEST(ConfigUtilTest, IsConfigEnabled) {
    const struct {
        const char* name;
        const char* detail;
        bool enabled;
        bool warned;
    } rows[] = {
        {"absent", R"({"inputs": []})", true, false},
        {"true", R"({"enable": true})", true, false},
        {"false", R"({"enable": false})", false, false},
        {"the string false", R"({"enable": "false"})", false, true},
        {"a number", R"({"enable": 1})", false, true},
        {"null document", "null", true, false},
        {"array document has no member", "[false]", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.enabled, IsConfigEnabled("cfg", ParseJsonText(row.detail)));
        std::vector<std::string> expected;
        if (row.warned) {
            expected.push_back("warning\t\tproblem encountered in config parsing:param enable is not of type bool"
                               "\taction:ignore the config\tconfig:cfg");
        }
        EXPECT_EQ(expected, log.LinesWithoutLocation());
    }
}

// The presence of the member decides, not its value: a null task still counts. The word inside a
// string document, or an object nested in an array, does not.
TEST(ConfigUtilTest, IsTaskConfig) {
    const struct {
        const char* detail;
        bool task;
    } rows[] = {
        {R"({"task": null})", true},
        {R"({"task": {}})", true},
        {R"({"task": {"Type": "t"}, "inputs": []})", true},
        {R"({"inputs": []})", false},
        {"null", false},
        {R"([{"task": {}}])", false},
        {R"("task")", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.detail);
        EXPECT_EQ(row.task, IsTaskConfig(ParseJsonText(row.detail)));
    }
}

} // namespace ferrow
