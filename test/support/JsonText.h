// A JSON document from a test's text; a text that does not parse fails the test and
// gives null. Header-only: only tests that already link `common` include it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "common/JsonUtil.h"

namespace ferrow::test {

inline Json::Value ParseJsonText(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error << " in " << text;
    return value;
}

} // namespace ferrow::test
