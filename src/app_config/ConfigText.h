// Helpers of the configuration loaders: flags of other modules reached by name, and the
// texts under which settings and documents are logged (secret settings redacted).
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

// Current value of a registered flag as text; empty when no such flag is registered.
std::string FlagText(const char* name);
// False when the flag is not registered or is not an int32.
bool GetInt32FlagByName(const char* name, int32_t& value);
bool SetInt32FlagByName(const char* name, int32_t value);
// False when the flag is not registered or is not a bool.
bool GetBoolFlagByName(const char* name, bool& value);
bool SetBoolFlagByName(const char* name, bool value);

// The document as the log may show it: every member that holds a secret, by its own name
// or by the flag name that nesting makes of it ("a" > "b" addresses a_b), by a slip of
// those ("default_acess_key"), or by its value (the value of a secret, of the document or
// of a flag, under any other key), redacted.
Json::Value RedactedDocument(const Json::Value& document);
// A setting's value as the log may show it: hidden by the setting's name (as
// RedactSettingValue), by a slip of a secret's name, or when it holds the value of a
// secret (a secret flag's, or one a redacted document held).
std::string RedactedSettingText(const std::string& name, const std::string& value);
// Notes the secrets `document` holds, for RedactedDocument and RedactedSettingText to hide
// their values later, when a merge has replaced them in the document logged.
void RememberSecretValues(const Json::Value& document);
// Indented text of RedactedDocument.
std::string StyledForLog(const Json::Value& document);

} // namespace ferrow
