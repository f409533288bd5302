// The one list of settings whose values are secrets. Every place that logs a setting's
// value (the configuration loaders, flag dumps, instance configurations) asks this
// list first, so a credential never reaches a log file in the clear.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ferrow {

struct SecretSetting {
    // Setting key as written in the agent configuration, lower case.
    std::string_view name;
    // True when the value is a URL of which only the user information is secret
    // (proxies); false when the whole value is.
    bool urlCredentials;
};

inline constexpr std::array<SecretSetting, 7> kSecretSettings = {{
    {"default_access_key", false}, // log-service access key secret
    {"file_encryption_key", false}, // key of the disk-buffer cipher
    {"file_encryption_previous_keys", false}, // earlier keys of the disk-buffer cipher, read only
    {"file_encryption_key_v1", false}, // read-only key of version-1 buffer files
    {"http_proxy", true},
    {"https_proxy", true},
    {"all_proxy", true},
}};

// What a log line shows instead of a secret.
inline constexpr std::string_view kRedactedValue = "<redacted>";

// True when `name` is a secret setting: its key in any letter case, alone or behind
// one of the environment prefixes "CORVEX_FERROW_" and "ZEPT_".
bool IsSecretSettingName(std::string_view name);

// True also for a key that is no setting of its own but a slip of a secret setting's
// name ("default_acess_key"), holds one ("default_access_key_secret") or a word that
// names a secret ("access_key_secret", "zaq_password") or a slip of such a word
// ("zaq_pasword"): such a key is not read, but its value is most likely a secret all the
// same.
bool IsSecretLikeSettingName(std::string_view name);

// The value as a log line may show it: unchanged for other settings; for a proxy, the
// URL with its user information replaced by "<redacted>"; otherwise "<redacted>"
// (an empty secret stays empty, which shows that none is set).
std::string RedactSettingValue(std::string_view name, std::string_view value);

} // namespace ferrow
