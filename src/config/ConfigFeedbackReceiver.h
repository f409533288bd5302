// Routes the outcome of applying a configuration back to whoever delivered it. A
// provider registers, per configuration name, the object that wants the status; the
// managers report by name only and never learn which provider, if any, listens.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ferrow {

enum class ConfigFeedbackStatus { UNKNOWN = 0, APPLYING = 1, APPLIED = 2, FAILED = 3, DELETED = 4 };

// "APPLYING", "APPLIED", "FAILED" or "DELETED"; "UNKNOWN" for 0 and any other value.
std::string_view ToStringView(ConfigFeedbackStatus status);

// A receiver of configuration statuses. Called on the reporting thread with no lock of
// the receiver held.
class ConfigFeedbackable {
public:
    virtual ~ConfigFeedbackable() = default;
    virtual void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) = 0;
    virtual void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) = 0;
    virtual void
    FeedbackOnetimePipelineConfigStatus(const std::string& type, const std::string& name, ConfigFeedbackStatus status)
        = 0;
    // The file of `name` in `dir` is not in effect: one of that name in `winnerDir`, a
    // directory scanned before it, is. Told at every configuration scan while it lasts.
    // A registrant that writes `dir` takes it as its configuration's failure and returns
    // true; the statuses of the configuration in effect are then not passed to it until
    // a scan no longer tells it. By default the file is not the registrant's.
    virtual bool
    FeedbackContinuousPipelineConfigShadowed(const std::string& /*name*/, const std::string& /*dir*/, const std::string& /*winnerDir*/) {
        return false;
    }
    virtual bool
    FeedbackInstanceConfigShadowed(const std::string& /*name*/, const std::string& /*dir*/, const std::string& /*winnerDir*/) {
        return false;
    }
};

// A configuration file that a scan passed over because a file of the same name came
// first: the name, the source directory of the passed-over file, and that of the first.
struct ShadowedConfig {
    std::string name;
    std::string dir;
    std::string winnerDir;
};

// The key of a one-time configuration: the type, one byte 0x01, the name.
std::string GenerateOnetimePipelineConfigFeedBackKey(const std::string& type, const std::string& name);

// Registrants are not owned: each stays valid while registered and while a status call
// to it may be under way. A name not registered is ignored without a log line. Any
// thread; the lock is never held while a registrant is called, so a registrant may take
// its own locks and register or unregister names from inside the call.
class ConfigFeedbackReceiver {
public:
    static ConfigFeedbackReceiver* GetInstance();

    ConfigFeedbackReceiver(const ConfigFeedbackReceiver&) = delete;
    ConfigFeedbackReceiver& operator=(const ConfigFeedbackReceiver&) = delete;

    // Replaces an earlier registrant of the name; a null one is stored and does nothing.
    void RegisterContinuousPipelineConfig(const std::string& name, ConfigFeedbackable* feedbackable);
    void RegisterInstanceConfig(const std::string& name, ConfigFeedbackable* feedbackable);
    void RegisterOnetimePipelineConfig(const std::string& type, const std::string& name, ConfigFeedbackable* feedbackable);
    void UnregisterContinuousPipelineConfig(const std::string& name);
    void UnregisterInstanceConfig(const std::string& name);
    void UnregisterOnetimePipelineConfig(const std::string& type, const std::string& name);

    // A status for a name whose registrant took its file's shadowing (below) is not
    // passed on: it is the status of the other file.
    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status);
    void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status);

    // The files a configuration scan passed over in the directories that providers
    // write, the whole list of the scan: each is told to its name's registrant, and
    // replaces what the previous scan told.
    void SetShadowedContinuousPipelineConfigs(const std::vector<ShadowedConfig>& shadowed);
    void SetShadowedInstanceConfigs(const std::vector<ShadowedConfig>& shadowed);
    void FeedbackOnetimePipelineConfigStatus(const std::string& type, const std::string& name, ConfigFeedbackStatus status);

private:
    using Registrants = std::unordered_map<std::string, ConfigFeedbackable*>;

    using Shadowed = bool (ConfigFeedbackable::*)(const std::string&, const std::string&, const std::string&);

    ConfigFeedbackReceiver() = default;
    ConfigFeedbackable* Find(const Registrants& registrants, const std::string& key);
    // The registrant of `name` unless its file is shadowed.
    ConfigFeedbackable* FindUnshadowed(const Registrants& registrants,
                                       const std::unordered_set<std::string>& shadowed,
                                       const std::string& name);
    void SetShadowed(const Registrants& registrants,
                     std::unordered_set<std::string>& taken,
                     Shadowed tell,
                     const std::vector<ShadowedConfig>& shadowed);

    std::mutex mMutex;
    Registrants mContinuousPipelineFeedbackables;
    Registrants mInstanceFeedbackables;
    Registrants mOnetimePipelineFeedbackables;
    // Names whose registrant took the shadowing of its file at the last scan.
    std::unordered_set<std::string> mShadowedContinuousPipelineConfigs;
    std::unordered_set<std::string> mShadowedInstanceConfigs;
};

} // namespace ferrow
