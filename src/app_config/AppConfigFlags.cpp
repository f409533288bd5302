// The bridge from the configuration documents and the environment to the flags, and
// the environment pass: what the settings object reads without raising alarms.
#include <gflags/gflags.h>
#include <json/value.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/ConfigText.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

// Carries settings from JSON documents and the process environment into the command-line flags,
// and a few numeric limits straight into the settings object. Both the document walk and the
// environment pass end in SetConfigFlag, which holds the checks for protected and unknown names,
// so neither route can get round them. The environment pass also fills the environment layer with
// typed values and notes their source. The resource limits take another path: they read their
// variables directly and change a field only when the number parses and reaches its minimum.
extern char** environ;

namespace ferrow {

namespace {

const std::unordered_set<std::string>& ProtectedFlagNames() {
    static const std::unordered_set<std::string> sNames = {"conf_dir", "logs_dir", "data_dir", "run_dir", "ferrow_mode"};
    return sNames;
}

// Put before the upper-cased setting name on lookup and stripped by ParseEnvToFlags, so both
// directions must use the same text.
constexpr const char kDerivedEnvPrefix[] = "ZEPT_";

// An environment value typed for the environment layer: a number when strtod takes the
// whole text (the empty text gives 0), then the two boolean words, else the text.
Json::Value TypedEnvValue(const std::string& value) {
    // Text that looks numeric becomes a double whatever the setting's type: "8" is stored as 8.0
    // and "0x10" as 16.0, while "8k" stops strtod early and stays text.
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    if (end == value.c_str() + value.size()) {
        return Json::Value(number);
    }
    if (value == "true") {
        return Json::Value(true);
    }
    if (value == "false") {
        return Json::Value(false);
    }
    return Json::Value(value);
}

bool ParseNumber(const char* text, int32_t& out) {
    // std::from_chars accepts no leading plus sign, so it is stepped over here; a lone "+" then
    // leaves an empty range and is refused.
    const char* begin = *text == '+' ? text + 1 : text;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(begin, end, out);
    // All of the text must be consumed and fit the type: "12abc" stops before the end, and
    // "3000000000" is out of range for 32 bits.
    return begin != end && ec == std::errc() && ptr == end;
}

bool ParseNumber(const char* text, int64_t& out) {
    const char* begin = *text == '+' ? text + 1 : text;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(begin, end, out);
    return begin != end && ec == std::errc() && ptr == end;
}

bool ParseNumber(const char* text, float& out) {
    const char* begin = *text == '+' ? text + 1 : text;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(begin, end, out, std::chars_format::general);
    return begin != end && ec == std::errc() && ptr == end;
}

// Tries the plain name first, then the prefixed one, and stops at the first acceptable value. A
// bad or too small value does not end the search: with a minimum of 0.4, cpu_usage_limit=0.2 is
// passed over and ZEPT_CPU_USAGE_LIMIT=0.5 is taken. If neither qualifies, the target keeps its
// value.
template <typename T>
void LoadEnvValueIfExistingImpl(const char* name, T& target, T minimum) {
    const std::string names[2] = {name, kDerivedEnvPrefix + ToUpperCaseString(name)};
    for (const std::string& envName : names) {
        const char* text = std::getenv(envName.c_str());
        if (text == nullptr) {
            continue;
        }
        T value{};
        if (!ParseNumber(text, value)) {
            std::string key = std::string("set ") + name + " from env failed, exception";
            LOG_WARNING(sLogger, (key.c_str(), std::string("not a number: ") + text));
            continue;
        }
        if (!(value >= minimum)) { // not-a-number never qualifies
            continue;
        }
        target = value;
        std::string key = std::string("set ") + name + " from env, value";
        LOG_INFO(sLogger, (key.c_str(), text));
        return;
    }
}

} // namespace

void SetConfigFlag(const std::string& name, const std::string& value) {
    if (ProtectedFlagNames().count(name) != 0) {
        return;
    }
    // Fetched before the flag is set, because the log line below needs the old value.
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info)) {
        LOG_DEBUG(sLogger, ("Flag not define", name));
        return;
    }
    std::string result = gflags::SetCommandLineOption(name.c_str(), value.c_str());
    std::string after = FlagText(name.c_str());
    // The flag library returns an empty string when it refuses the value, for example text for an
    // integer flag; the flag then keeps its former value.
    if (result.empty()) {
        result = "error with value " + RedactedSettingText(name, value);
    } else {
        // The flag library's text repeats the value.
        result = name + " set to " + RedactedSettingText(name, after);
    }
    LOG_INFO(sLogger,
             ("Set config flag", name)("before value", RedactedSettingText(name, info.current_value))(
                 "after value", RedactedSettingText(name, after))("result", result));
}

void ReadFlagsFromMap(const std::unordered_map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        SetConfigFlag(name, value);
    }
    LOG_DEBUG(sLogger, ("ReadFlagsFromMap", values.size()));
}

void DumpAllFlagsToMap(std::unordered_map<std::string, std::string>& out) {
    out.clear();
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    std::vector<std::string> details;
    details.reserve(flags.size());
    for (const gflags::CommandLineFlagInfo& flag : flags) {
        // The map receives the raw values; only the text built for the log is redacted.
        out[flag.name] = flag.current_value;
        details.push_back(flag.name + ":" + RedactedSettingText(flag.name, flag.current_value) + "\n");
    }
    LOG_DEBUG(sLogger, ("DumpAllFlagsToMap", out.size())("Detail", ToCommaSeparatedString(details)));
}

// Walks the document recursively and joins nested names with "_": {"a":{"b":1}} sets the flag a_b
// to "1". Both key lists are matched against this joined name, not the bare member name.
void AppConfig::ParseJsonToFlags(const Json::Value& document, const std::string& prefix) {
    static const std::unordered_set<std::string> sSkippedKeys = {"data_server_list", "data_servers"};
    static const std::unordered_set<std::string> sJsonTextKeys = {"config_server_address_list", "config_servers"};
    if (!document.isObject()) {
        return;
    }
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string fullName = prefix.empty() ? it.name() : prefix + "_" + it.name();
        const Json::Value& value = *it;
        if (value.isObject()) {
            ParseJsonToFlags(value, fullName);
        } else if (sSkippedKeys.count(fullName) != 0) {
            continue;
        } else if (value.isConvertibleTo(Json::stringValue)) {
            SetConfigFlag(fullName, value.asString());
        } else if (sJsonTextKeys.count(fullName) != 0) {
            SetConfigFlag(fullName, value.toStyledString());
        } else {
            Json::Value wrapped;
            // Wrapped under its full name so that the redaction sees the key along with the value.
            wrapped[fullName] = value;
            LOG_INFO(sLogger,
                     ("Set config flag failed", "can not convert json value to flag")("flag name", fullName)(
                         "jsonvalue", RedactedDocument(wrapped)[fullName].toStyledString()));
        }
    }
}

void ParseEnvString(const std::string& text, std::map<std::string, std::string>& out) {
    size_t pos = text.find('=');
    if (pos == 0 || pos == std::string::npos) {
        LOG_WARNING(sLogger,
                    ("error to find ", "")("pos", pos == std::string::npos ? -1 : static_cast<int64_t>(pos))(
                        "env string", text));
        return;
    }
    // Only the first "=" splits, so "A=b=c" stores "b=c" under A; a repeated name keeps the last
    // value.
    out[text.substr(0, pos)] = text.substr(pos + 1);
}

void LoadEnvValueIfExisting(const char* name, float& target, float minimum) {
    LoadEnvValueIfExistingImpl(name, target, minimum);
}

void LoadEnvValueIfExisting(const char* name, int64_t& target, int64_t minimum) {
    LoadEnvValueIfExistingImpl(name, target, minimum);
}

void LoadEnvValueIfExisting(const char* name, int32_t& target, int32_t minimum) {
    LoadEnvValueIfExistingImpl(name, target, minimum);
}

void AppConfig::ParseEnvToFlags() {
    std::map<std::string, std::string> pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        ParseEnvString(*entry, pairs);
    }
    if (!mEnvConfig->isObject()) {
        *mEnvConfig = Json::Value(Json::objectValue);
    }
    // sizeof counts the terminating zero, hence the minus one: 5 characters.
    constexpr size_t kPrefixLength = sizeof(kDerivedEnvPrefix) - 1;
    // The map iterates in byte order, so ZEPT_MAX_BUFFER_NUM comes before max_buffer_num. Both
    // give the key max_buffer_num, and the plain lower-case name, coming later, wins.
    for (const auto& [name, value] : pairs) {
        std::string key = name.compare(0, kPrefixLength, kDerivedEnvPrefix) == 0
            ? ToLowerCaseString(name.substr(kPrefixLength))
            : name;
        SetConfigFlag(key, value);
        // Recorded even when SetConfigFlag ignored the name, so the layer also holds variables
        // that match no flag.
        mEnvConfigKeyToConfigName[key] = "env";
        (*mEnvConfig)[key] = TypedEnvValue(value);
    }
}

void AppConfig::LoadEnvResourceLimit() {
    LoadEnvValueIfExisting("cpu_usage_limit", mCpuUsageUpLimit, 0.4f);
    LoadEnvValueIfExisting("mem_usage_limit", mMemUsageUpLimit, int64_t{384});
    // The atomic cannot bind to a plain int32_t reference, so a local copy is passed and stored
    // back, unchanged if no variable qualified.
    int32_t maxBytePerSec = mMaxBytePerSec.load();
    LoadEnvValueIfExisting("max_bytes_per_sec", maxBytePerSec, int32_t{1048576});
    mMaxBytePerSec.store(maxBytePerSec);
    LoadEnvValueIfExisting("process_thread_count", mProcessThreadCount, int32_t{1});
    LoadEnvValueIfExisting("send_request_concurrency", mSendRequestConcurrency, int32_t{10});
}

} // namespace ferrow
