// JSON documents from a test's text; a text that does not parse fails the test and
// gives null. Header-only: only tests that already link `common` include it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/JsonUtil.h"

namespace ferrow::test {

inline Json::Value ParseJsonText(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error << " in " << text;
    return value;
}

// The documents of the complete lines of `text`, empty lines skipped: a file another
// process is writing may end in a part of a line.
inline std::vector<Json::Value> CompleteJsonLines(std::string text) {
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::vector<Json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(ParseJsonText(line));
        }
    }
    return lines;
}

} // namespace ferrow::test
