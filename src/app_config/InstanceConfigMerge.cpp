// Instance configurations: their local directory, the local and remote setting layers,
// the merge of one setting across the layers, and the callbacks of settings that change
// at run time.
#include <json/value.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "app_config/AppConfig.h"
#include "app_config/ConfigText.h"
#include "app_config/InstanceConfig.h"
#include "app_config/LocalInstanceConfigLoader.h"
#include "common/FileSystemUtil.h"
#include "common/SecretSettings.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// The size test comes first because text.size() - suffix.size() is unsigned and would wrap for a
// text shorter than the suffix. The match is on characters, not on path parts: "/x/local" and
// "/x/mylocal" both end with "local".
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `key` is a member of exactly one of the two layers, or of both with
// different values.
bool KeyChanged(const Json::Value& before, const Json::Value& after, const std::string& key) {
    // A layer that nothing was merged into is null, so isObject guards the lookup by key.
    const bool inBefore = before.isObject() && before.isMember(key);
    const bool inAfter = after.isObject() && after.isMember(key);
    if (inBefore != inAfter) {
        return true;
    }
    // Both flags are equal here, so a key absent from both layers is unchanged and neither layer
    // is indexed.
    return inBefore && before[key] != after[key];
}

// As a non-template overload this one is chosen for bool; the stream below would print 1 or 0.
std::string ValueText(bool v) {
    return v ? "true" : "false";
}
// The stream's default precision keeps six significant digits, so a double of 0.12345678 is logged
// as 0.123457. The merged value itself is not rounded.
template <typename T>
std::string ValueText(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

} // namespace

// Members are replaced whole, not merged in depth: {"a":{"x":1}} followed by {"a":{"y":2}} leaves
// a as {"y":2}. The later call wins, and sourceMap moves to its name together with the value. A
// source that is not an object changes nothing.
void AppConfig::MergeJsonWithSource(Json::Value& target,
                                    const Json::Value& source,
                                    std::unordered_map<std::string, std::string>& sourceMap,
                                    const std::string& sourceName) {
    if (!source.isObject()) {
        return;
    }
    if (target.isNull()) {
        target = Json::Value(Json::objectValue);
    }
    for (auto it = source.begin(); it != source.end(); ++it) {
        target[it.name()] = *it;
        sourceMap[it.name()] = sourceName;
    }
}

// Both layers are rebuilt from nothing, so a key whose configuration is gone from configs
// disappears too. The source maps are cleared and refilled even when the documents turn out equal,
// as a key may now come from another configuration with the same value.
void AppConfig::LoadInstanceConfig(const InstanceConfigMap& configs) {
    Json::Value newLocal;
    Json::Value newRemote;
    mLocalConfigKeyToConfigName.clear();
    mRemoteConfigKeyToConfigName.clear();
    // The agent configuration file (older layout) stays the base of the local layer.
    MergeJsonWithSource(newLocal, *mAgentConfigDocument, mLocalConfigKeyToConfigName, mAgentConfigFile);
    // Of two configurations in the same layer that set one key, the one met later in the map's
    // order wins.
    for (const auto& [name, config] : configs) {
        if (config == nullptr) {
            continue;
        }
        const std::string sourceName = config->mSourceDir + "/" + config->mName;
        // The directory's text alone picks the layer. GetLocalInstanceConfigDir ends in "local"
        // without a slash, and a local directory has to be registered in that form.
        if (EndsWith(config->mSourceDir, "local")) {
            MergeJsonWithSource(newLocal, config->mDetail, mLocalConfigKeyToConfigName, sourceName);
        } else {
            MergeJsonWithSource(newRemote, config->mDetail, mRemoteConfigKeyToConfigName, sourceName);
        }
    }
    if (newLocal == *mLocalConfig && newRemote == *mRemoteConfig) {
        return;
    }
    LOG_INFO(sLogger, ("load all local instanceConfig", StyledForLog(newLocal)));
    LOG_INFO(sLogger, ("load all remote instanceConfig", StyledForLog(newRemote)));

    // One callback may be registered under several keys; the set makes it run once per load. The
    // comparison has to come before the moves below, which overwrite the old layers.
    std::unordered_set<std::function<bool()>*> due;
    for (const auto& [key, callback] : mCallbacks) {
        if (KeyChanged(*mLocalConfig, newLocal, key) || KeyChanged(*mRemoteConfig, newRemote, key)) {
            due.insert(callback);
        }
    }
    *mLocalConfig = std::move(newLocal);
    *mRemoteConfig = std::move(newRemote);
    // Both layers are already in place, so a callback that merges its setting again reads the new
    // values. The set gives no order among callbacks, and their return values are not used.
    for (std::function<bool()>* callback : due) {
        if (callback != nullptr && *callback) {
            (*callback)();
        }
    }
}

// The pointer is stored, not the function, so the function object must outlive its registration. A
// second registration of a key replaces the first. The key is compared with top-level members of
// the layers.
void AppConfig::RegisterCallback(const std::string& key, std::function<bool()>* callback) {
    mCallbacks[key] = callback;
}

// Goes through the layers from weakest to strongest, local, environment, remote, and keeps the
// last value that passes. With default 10, local 20 and remote 30 the result is 30; if the
// validator refuses 30, it stays 20 and so does its source. currentValue serves the log line
// alone.
template <typename T, typename Accept, typename Convert>
T AppConfig::MergeValue(const T& defaultValue,
                        const T& currentValue,
                        const std::string& key,
                        const Validator<T>& validator,
                        Accept accept,
                        Convert convert) {
    T result = defaultValue;
    std::string from = "default";
    const struct {
        const Json::Value& layer;
        const std::unordered_map<std::string, std::string>& sources;
    } layers[] = {
        {*mLocalConfig, mLocalConfigKeyToConfigName},
        {*mEnvConfig, mEnvConfigKeyToConfigName},
        {*mRemoteConfig, mRemoteConfigKeyToConfigName},
    };
    for (const auto& [layer, sources] : layers) {
        if (!layer.isObject() || !layer.isMember(key)) {
            continue;
        }
        const Json::Value& value = layer[key];
        // A value of the wrong kind is passed over, so it leaves a weaker layer's value standing.
        if (!accept(value)) {
            continue;
        }
        T candidate = convert(value);
        if (validator && !validator(key, candidate)) {
            continue;
        }
        result = std::move(candidate);
        auto source = sources.find(key);
        from = source == sources.end() ? std::string() : source->second;
    }
    LOG_INFO(sLogger,
             ("merge instance config", key)("key", key)("newValue", RedactSettingValue(key, ValueText(result)))(
                 "lastValue", RedactSettingValue(key, ValueText(currentValue)))("from", from));
    return result;
}

// Strictly a JSON bool: 1 or "true" is passed over.
bool AppConfig::MergeBool(bool defaultValue, bool currentValue, const std::string& key, const Validator<bool>& validator) {
    return MergeValue<bool>(
        defaultValue,
        currentValue,
        key,
        validator,
        [](const Json::Value& v) { return v.isBool(); },
        [](const Json::Value& v) { return v.asBool(); });
}

// isInt tests the range as well, so 3000000000 is passed over instead of being cut to 32 bits.
int32_t AppConfig::MergeInt32(int32_t defaultValue,
                              int32_t currentValue,
                              const std::string& key,
                              const Validator<int32_t>& validator) {
    return MergeValue<int32_t>(
        defaultValue,
        currentValue,
        key,
        validator,
        [](const Json::Value& v) { return v.isInt(); },
        [](const Json::Value& v) { return v.asInt(); });
}

int64_t AppConfig::MergeInt64(int64_t defaultValue,
                              int64_t currentValue,
                              const std::string& key,
                              const Validator<int64_t>& validator) {
    return MergeValue<int64_t>(
        defaultValue,
        currentValue,
        key,
        validator,
        [](const Json::Value& v) { return v.isInt64(); },
        [](const Json::Value& v) { return v.asInt64(); });
}

// Integers are taken too, so 2 becomes 2.0.
double AppConfig::MergeDouble(double defaultValue,
                              double currentValue,
                              const std::string& key,
                              const Validator<double>& validator) {
    return MergeValue<double>(
        defaultValue,
        currentValue,
        key,
        validator,
        [](const Json::Value& v) { return v.isNumeric(); },
        [](const Json::Value& v) { return v.asDouble(); });
}

// An empty string counts as a value and replaces a weaker layer's text unless the validator
// refuses it.
std::string AppConfig::MergeString(const std::string& defaultValue,
                                   const std::string& currentValue,
                                   const std::string& key,
                                   const Validator<std::string>& validator) {
    return MergeValue<std::string>(
        defaultValue,
        currentValue,
        key,
        validator,
        [](const Json::Value& v) { return v.isString(); },
        [](const Json::Value& v) { return v.asString(); });
}

// Same whole-member replacement as MergeJsonWithSource, without a record of the source. The target
// must be null or an object, as JsonCpp requires for access by key.
void AppConfig::MergeJson(Json::Value& target, const Json::Value& source) {
    if (!source.isObject()) {
        return;
    }
    for (auto it = source.begin(); it != source.end(); ++it) {
        target[it.name()] = *it;
    }
}

std::string AppConfig::GetLocalInstanceConfigDir() const {
    return JoinPath(JoinPath(mFerrowSysConfDir, "instance_config"), "local");
}

namespace {

// A function-local static is built at first use, so the loader can be installed whatever the order
// of static initialisation.
std::function<void(const std::string&)>& LocalInstanceConfigLoader() {
    static std::function<void(const std::string&)> sLoader;
    return sLoader;
}

} // namespace

void SetLocalInstanceConfigLoader(std::function<void(const std::string& dir)> loader) {
    LocalInstanceConfigLoader() = std::move(loader);
}

void AppConfig::LoadLocalInstanceConfig() {
    std::string dir = GetLocalInstanceConfigDir();
    if (!Mkdirs(dir)) {
        // errno is copied before logging, which may itself change it.
        int err = errno;
        LOG_WARNING(sLogger,
                    ("failed to create dir for local instanceconfig", "manual creation may be required")(
                        "error code", err)("error msg", strerror(err)));
    }
    // Runs even when the directory could not be created. Calling an empty std::function would
    // throw, hence the test.
    if (LocalInstanceConfigLoader()) {
        LocalInstanceConfigLoader()(dir);
    }
}

} // namespace ferrow
