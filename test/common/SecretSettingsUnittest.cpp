/*
 * Checks which setting names have their values hidden and how much of a value may still be shown.
 * One table drives the exact rule, where a known secret is blanked and a proxy URL loses only its
 * credentials; the other drives the looser rule that also catches misspelt names. The rows do not
 * depend on each other, and each failure is reported under the row's name.
 */
#include "common/SecretSettings.h"

#include <gtest/gtest.h>

namespace ferrow {

TEST(SecretSettingsTest, RedactSettingValue) {
    struct Case {
        const char* name;
        const char* setting;
        const char* value;
        const char* shown;
    } cases[] = {
        {"ordinary setting unchanged", "working_ip", "10.0.0.1", "10.0.0.1"},
        {"access key", "default_access_key", "abc", "<redacted>"},
        {"access key id is not secret", "default_access_key_id", "id1", "id1"},
        {"upper case behind the env prefix", "CORVEX_FERROW_DEFAULT_ACCESS_KEY", "abc", "<redacted>"},
        {"derived env name", "ZEPT_FILE_ENCRYPTION_KEY", "0123", "<redacted>"},
        {"empty secret stays empty", "file_encryption_key", "", ""},
        {"proxy user and password", "https_proxy", "http://u:p@h:8080/x@y", "http://<redacted>@h:8080/x@y"},
        {"proxy without scheme", "HTTP_PROXY", "u:p@h:8080", "<redacted>@h:8080"},
        {"proxy without credentials", "all_proxy", "socks5://h:1080", "socks5://h:1080"},
        {"at sign only in the path", "http_proxy", "http://h/a@b", "http://h/a@b"},
        {"prefix alone is no setting", "ZEPT_", "v", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, RedactSettingValue(c.setting, c.value));
    }
    // The match ignores case but covers the whole name, so the added "_id" makes a different,
    // readable setting.
    EXPECT_TRUE(IsSecretSettingName("Default_Access_Key"));
    EXPECT_FALSE(IsSecretSettingName("default_access_key_id"));
}

// A key the agent does not read but that most likely holds a secret all the same: its
// value is hidden where the document is logged.
TEST(SecretSettingsTest, KeysThatLookLikeSecretsAreSecretLike) {
    // A known, non-secret setting wins over the resemblance: "default_access_key_id" is let
    // through although "default_access_key_secret", built the same way, is not.
    struct Case {
        const char* name;
        const char* key;
        bool secretLike;
    } cases[] = {
        {"the setting itself", "default_access_key", true},
        {"a slip of its name", "default_acess_key", true},
        {"its name with a word after it", "default_access_key_secret", true},
        {"its name with a word before it", "zaq_default_access_key", true},
        {"a secret's word in another name", "access_key_secret", true},
        {"a password", "ZAQ_Password", true},
        {"a token", "api_token", true},
        {"a slip of a secret's word", "zaq_pasword", true},
        {"a slip of a two-word secret's word", "proxy_acess_key", true},
        {"a slip of a secret's word, in capitals", "API-TOKNE", true},
        {"the access key's id, a setting of its own", "default_access_key_id", false},
        {"an ordinary key", "working_hostname", false},
        {"a word near a secret's word only with more edits than a slip", "pass_record", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.secretLike, IsSecretLikeSettingName(c.key));
    }
}

} // namespace ferrow
