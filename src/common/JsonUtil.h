// JSON helpers used across the agent, and the loaders through which environment
// variables and the agent configuration file set single settings. Values of secret
// settings (common/SecretSettings.h) are never logged in the clear.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

// Parses the whole text with the reader's default settings (comments and trailing
// commas accepted, any value as root, text after the first value ignored). On false
// `errorMsg` holds the reader's messages; never throws, also not for nesting deeper
// than the reader's stack limit.
bool ParseJsonString(const std::string& text, Json::Value& out, std::string& errorMsg);

// What of a failed ParseJsonString may be logged when the text can hold secrets (a
// configuration, a peer's answer): the byte offset where the reader stopped, read from
// the location its message names (-1 when it names none), and the message with every
// quoted token of the text in it ("'1e99999' is not a number") replaced by "'...'".
int64_t JsonErrorOffset(const std::string& text, const std::string& errorMsg);
std::string RedactedJsonError(const std::string& errorMsg);
// The reader's messages ("* Line 2, Column 1\n  Syntax error: ...\n", one entry per
// error) in one line: "Line 2, Column 1: Syntax error: ...", entries joined by "; ".
std::string JsonErrorInOneLine(const std::string& readerMessages);

// Cheap test that `buffer` looks like one complete object or array: leading blanks,
// tabs and line feeds, then "{" or "[", and balanced braces outside strings. Text
// after the closing brace is not judged.
bool IsValidJson(const char* buffer, int32_t length);

// Reads one environment variable. False, with `out` untouched, when it is unset or
// (integers) not an optional sign followed by decimal digits within 32 bits.
// A boolean is true only for the exact text "true".
bool LoadEnvValue(const char* envName, std::string& out);
bool LoadEnvValue(const char* envName, bool& out);
bool LoadEnvValue(const char* envName, int32_t& out);

// Fill one setting from, in this order, the variable named like `key`, `envName`,
// "ZEPT_" + upper-case `key`, then member `key` of `config` when it has the right
// kind; the last source that yields a value wins. With a null `key` only `envName` is
// read. True when some source gave a value; `out` keeps the caller's default else.
bool LoadInt32Parameter(int32_t& out, const Json::Value& config, const char* key, const char* envName);
bool LoadStringParameter(std::string& out, const Json::Value& config, const char* key, const char* envName);
bool LoadBooleanParameter(bool& out, const Json::Value& config, const char* key, const char* envName);

// Getters that throw ExceptionBase: "The key '<key>' not exist" for a missing member,
// "The key '<key>' not valid <bool|string|int> value" for one of the wrong kind.
// The forms with a default return it for a missing member.
bool CheckJsonKeyExists(const Json::Value& config, const std::string& key);
bool GetJsonBoolValue(const Json::Value& config, const std::string& key);
bool GetJsonBoolValue(const Json::Value& config, const std::string& key, bool defaultValue);
std::string GetJsonStringValue(const Json::Value& config, const std::string& key);
std::string GetJsonStringValue(const Json::Value& config, const std::string& key, const std::string& defaultValue);
int32_t GetJsonIntValue(const Json::Value& config, const std::string& key);
int32_t GetJsonIntValue(const Json::Value& config, const std::string& key, int32_t defaultValue);
// Accepts only values of the 32-bit range, widened.
int64_t GetJsonInt64Value(const Json::Value& config, const std::string& key);
int64_t GetJsonInt64Value(const Json::Value& config, const std::string& key, int64_t defaultValue);

// Drops blanks, tabs and line feeds outside string literals.
std::string CompactJsonString(const std::string& text);

} // namespace ferrow
