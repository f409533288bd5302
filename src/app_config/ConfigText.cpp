#include "app_config/ConfigText.h"

#include <gflags/gflags.h>
#include <json/value.h>

#include <charconv>

#include "common/SecretSettings.h"

namespace ferrow {

std::string FlagText(const char* name) {
    std::string text;
    gflags::GetCommandLineOption(name, &text);
    return text;
}

bool GetInt32FlagByName(const char* name, int32_t& value) {
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name, &info) || info.type != "int32") {
        return false;
    }
    const std::string& text = info.current_value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool SetInt32FlagByName(const char* name, int32_t value) {
    return !gflags::SetCommandLineOption(name, std::to_string(value).c_str()).empty();
}

bool GetBoolFlagByName(const char* name, bool& value) {
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name, &info) || info.type != "bool") {
        return false;
    }
    value = info.current_value == "true";
    return true;
}

bool SetBoolFlagByName(const char* name, bool value) {
    return !gflags::SetCommandLineOption(name, value ? "true" : "false").empty();
}

namespace {

void RedactMembers(Json::Value& value, const std::string& prefix) {
    if (!value.isObject()) {
        return;
    }
    for (const std::string& name : value.getMemberNames()) {
        std::string fullName = prefix.empty() ? name : prefix + "_" + name;
        Json::Value& member = value[name];
        const std::string* secretName = IsSecretSettingName(name) ? &name
            : IsSecretSettingName(fullName)                       ? &fullName
                                                                  : nullptr;
        if (secretName == nullptr) {
            RedactMembers(member, fullName);
        } else if (member.isString()) {
            member = RedactSettingValue(*secretName, member.asString());
        } else {
            member = std::string(kRedactedValue);
        }
    }
}

} // namespace

Json::Value RedactedDocument(const Json::Value& document) {
    Json::Value copy = document;
    RedactMembers(copy, "");
    return copy;
}

std::string StyledForLog(const Json::Value& document) {
    return RedactedDocument(document).toStyledString();
}

} // namespace ferrow
