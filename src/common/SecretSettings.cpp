#include "common/SecretSettings.h"

#include <gflags/gflags.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/EditDistance.h"

namespace ferrow {

namespace {

constexpr std::string_view kEnvPrefixes[] = {"CORVEX_FERROW_", "ZEPT_"};

// Words of a key name that hold a secret, whatever the rest of the name.
constexpr std::string_view kSecretWords[] = {"secret", "password", "passwd", "token", "credential", "access_key", "private_key"};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view WithoutEnvPrefix(std::string_view name) {
    for (std::string_view prefix : kEnvPrefixes) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    return name;
}

const SecretSetting* FindSecretSetting(std::string_view name) {
    name = WithoutEnvPrefix(name);
    for (const SecretSetting& setting : kSecretSettings) {
        if (EqualsIgnoreCase(name, setting.name)) {
            return &setting;
        }
    }
    return nullptr;
}

// "scheme://user:pass@host:port/path" -> "scheme://<redacted>@host:port/path".
std::string RedactUrlCredentials(std::string_view url) {
    size_t authorityBegin = url.find("://");
    authorityBegin = authorityBegin == std::string_view::npos ? 0 : authorityBegin + 3;
    size_t authorityEnd = url.find('/', authorityBegin);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = url.size();
    }
    size_t at = url.substr(authorityBegin, authorityEnd - authorityBegin).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    at += authorityBegin;
    std::string out;
    out.reserve(url.size());
    out.append(url.substr(0, authorityBegin));
    out.append(kRedactedValue);
    out.append(url.substr(at));
    return out;
}

// Whether a run of the name's words ("_", "-" or "." between them) as many as `word` has
// is a slip of it, so that "zaq_pasword" and "proxy_acess_key" count and "pass_record"
// does not.
bool HoldsSlipOfWord(std::string_view name, std::string_view word) {
    const auto isSeparator = [](char c) { return c == '_' || c == '-' || c == '.'; };
    const size_t wordCount = 1 + std::count(word.begin(), word.end(), '_');
    std::vector<std::string_view> words;
    for (size_t begin = 0; begin <= name.size();) {
        size_t end = begin;
        while (end < name.size() && !isSeparator(name[end])) {
            ++end;
        }
        if (end > begin) {
            words.push_back(name.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    std::string run;
    for (size_t first = 0; first + wordCount <= words.size(); ++first) {
        run.assign(words[first]);
        for (size_t i = 1; i < wordCount; ++i) {
            run.append("_").append(words[first + i]);
        }
        if (IsSlipOf(run, word)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool IsSecretSettingName(std::string_view name) {
    return FindSecretSetting(name) != nullptr;
}

bool IsSecretLikeSettingName(std::string_view name) {
    if (FindSecretSetting(name) != nullptr) {
        return true;
    }
    name = WithoutEnvPrefix(name);
    // A setting of its own is read as itself: the access key's id is no slip of the key.
    std::string lower(name);
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    gflags::CommandLineFlagInfo flag;
    if (lower == "default_access_key_id" || gflags::GetCommandLineFlagInfo(lower.c_str(), &flag)) {
        return false;
    }
    for (const SecretSetting& setting : kSecretSettings) {
        if (IsSlipOf(name, setting.name) || lower.find(setting.name) != std::string::npos) {
            return true;
        }
    }
    // A key of another name that says what it holds ("access_key_secret", "zaq_password"),
    // or a slip of it ("zaq_pasword").
    for (std::string_view word : kSecretWords) {
        if (lower.find(word) != std::string::npos || HoldsSlipOfWord(lower, word)) {
            return true;
        }
    }
    return false;
}

std::string RedactSettingValue(std::string_view name, std::string_view value) {
    const SecretSetting* setting = FindSecretSetting(name);
    if (setting == nullptr || value.empty()) {
        return std::string(value);
    }
    if (setting->urlCredentials) {
        return RedactUrlCredentials(value);
    }
    return std::string(kRedactedValue);
}

} // namespace ferrow
