// Routes the outcome of applying a configuration back to whoever delivered it. A
// provider registers, per configuration name, the object that wants the status; the
// managers report by name only and never learn which provider, if any, listens.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status);
    void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status);
    void FeedbackOnetimePipelineConfigStatus(const std::string& type, const std::string& name, ConfigFeedbackStatus status);

private:
    using Registrants = std::unordered_map<std::string, ConfigFeedbackable*>;

    ConfigFeedbackReceiver() = default;
    ConfigFeedbackable* Find(const Registrants& registrants, const std::string& key);

    std::mutex mMutex;
    Registrants mContinuousPipelineFeedbackables;
    Registrants mInstanceFeedbackables;
    Registrants mOnetimePipelineFeedbackables;
};

} // namespace ferrow
