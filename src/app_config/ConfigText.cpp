#include "app_config/ConfigText.h"

#include <gflags/gflags.h>
#include <json/value.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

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

// A value that holds a secret's value is redacted whatever its key: the operator may
// have put the secret under a key of another meaning. A short value must match whole.
constexpr size_t kSecretPartMinLength = 8;

bool HoldsSecretValue(const std::string& value, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (value == secret || (secret.size() >= kSecretPartMinLength && value.find(secret) != std::string::npos)) {
            return true;
        }
    }
    return false;
}

// Every secret value a redaction met, so that a later document or flag that holds one
// under another key hides it too (an instance configuration replaces the file's key, a
// flag is set from a nested key). A few per process; past the cap new ones are not kept.
constexpr size_t kKeptSecretValues = 64;

std::mutex& SeenSecretsMutex() {
    static auto* sMutex = new std::mutex();
    return *sMutex;
}
std::vector<std::string>& SeenSecrets() {
    static auto* sSecrets = new std::vector<std::string>();
    return *sSecrets;
}

void RememberSecrets(std::vector<std::string>& secrets) {
    std::lock_guard<std::mutex> lock(SeenSecretsMutex());
    std::vector<std::string>& seen = SeenSecrets();
    for (const std::string& secret : secrets) {
        if (seen.size() < kKeptSecretValues && std::find(seen.begin(), seen.end(), secret) == seen.end()) {
            seen.push_back(secret);
        }
    }
    for (const std::string& secret : seen) {
        if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
            secrets.push_back(secret);
        }
    }
}

// The secret flags' current values and those seen before.
std::vector<std::string> KnownSecretValues() {
    std::vector<std::string> secrets;
    for (const SecretSetting& setting : kSecretSettings) {
        std::string current = FlagText(std::string(setting.name).c_str());
        if (!setting.urlCredentials && !current.empty()) {
            secrets.push_back(std::move(current));
        }
    }
    return secrets;
}

// A secret held by a key, as the key's own name or the flag name that nesting makes of it
// ("a" > "b" addresses a_b) calls it, or a slip of those.
const std::string* SecretKeyName(const std::string& name, const std::string& fullName) {
    return IsSecretLikeSettingName(name) ? &name : IsSecretLikeSettingName(fullName) ? &fullName : nullptr;
}

// The values of the secrets that the document holds, and those of the secret flags.
void CollectSecretValues(const Json::Value& value, const std::string& prefix, std::vector<std::string>& secrets) {
    if (!value.isObject()) {
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string name = it.name();
        const std::string fullName = prefix.empty() ? name : prefix + "_" + name;
        const std::string* secretName = SecretKeyName(name, fullName);
        if (secretName == nullptr) {
            CollectSecretValues(*it, fullName, secrets);
        } else if (it->isString() && !it->asString().empty()
                   && (!IsSecretSettingName(*secretName)
                       || RedactSettingValue(*secretName, it->asString()) == kRedactedValue)) {
            secrets.push_back(it->asString());
        }
    }
}

void RedactMembers(Json::Value& value, const std::string& prefix, const std::vector<std::string>& secrets) {
    if (value.isArray()) {
        for (Json::Value& element : value) {
            RedactMembers(element, prefix, secrets);
        }
        return;
    }
    if (value.isString()) {
        if (HoldsSecretValue(value.asString(), secrets)) {
            value = std::string(kRedactedValue);
        }
        return;
    }
    if (!value.isObject()) {
        return;
    }
    for (const std::string& name : value.getMemberNames()) {
        std::string fullName = prefix.empty() ? name : prefix + "_" + name;
        Json::Value& member = value[name];
        const std::string* secretName = SecretKeyName(name, fullName);
        if (secretName == nullptr) {
            RedactMembers(member, fullName, secrets);
        } else if (member.isString() && IsSecretSettingName(*secretName)) {
            member = RedactSettingValue(*secretName, member.asString());
        } else if (member.isString() && member.asString().empty()) {
            // An empty secret shows that none is set.
        } else {
            member = std::string(kRedactedValue);
        }
    }
}

} // namespace

void RememberSecretValues(const Json::Value& document) {
    std::vector<std::string> secrets;
    CollectSecretValues(document, "", secrets);
    RememberSecrets(secrets);
}

Json::Value RedactedDocument(const Json::Value& document) {
    std::vector<std::string> secrets = KnownSecretValues();
    CollectSecretValues(document, "", secrets);
    RememberSecrets(secrets);
    Json::Value copy = document;
    RedactMembers(copy, "", secrets);
    return copy;
}

std::string RedactedSettingText(const std::string& name, const std::string& value) {
    if (IsSecretLikeSettingName(name) && !IsSecretSettingName(name) && !value.empty()) {
        return std::string(kRedactedValue);
    }
    const std::string byName = RedactSettingValue(name, value);
    if (byName != value) {
        return byName;
    }
    std::vector<std::string> secrets = KnownSecretValues();
    RememberSecrets(secrets);
    return HoldsSecretValue(value, secrets) ? std::string(kRedactedValue) : value;
}

std::string StyledForLog(const Json::Value& document) {
    return RedactedDocument(document).toStyledString();
}

} // namespace ferrow
