/*
 * Passes the progress of configurations back to whoever supplied them. Providers register under a
 * configuration's name, and a reported status is looked up in the map for its kind and handed on,
 * or dropped if nobody is registered. One mutex guards the maps and the shadowed sets, and is
 * released before a provider is called. Continuous and instance configurations can also be marked
 * as shadowed, which silences their statuses until a later list leaves them out.
 */
#include "config/ConfigFeedbackReceiver.h"

namespace ferrow {

// The views refer to string literals and so never dangle. A value outside the named cases gives
// "UNKNOWN".
std::string_view ToStringView(ConfigFeedbackStatus status) {
    switch (status) {
        case ConfigFeedbackStatus::APPLYING:
            return "APPLYING";
        case ConfigFeedbackStatus::APPLIED:
            return "APPLIED";
        case ConfigFeedbackStatus::FAILED:
            return "FAILED";
        case ConfigFeedbackStatus::DELETED:
            return "DELETED";
        default:
            return "UNKNOWN";
    }
}

// The separator keeps pairs apart that would otherwise join to the same text: ("ab", "c") and
// ("a", "bc") would both be "abc". This holds as long as a type does not contain the byte itself.
// Registering, unregistering and reporting must all build the key here.
std::string GenerateOnetimePipelineConfigFeedBackKey(const std::string& type, const std::string& name) {
    std::string key;
    key.reserve(type.size() + 1 + name.size());
    key.append(type).push_back('\x01');
    key.append(name);
    return key;
}

ConfigFeedbackReceiver* ConfigFeedbackReceiver::GetInstance() {
    // Never destroyed: a provider still unregisters its names while the process ends.
    static ConfigFeedbackReceiver* sInstance = new ConfigFeedbackReceiver();
    return sInstance;
}

void ConfigFeedbackReceiver::RegisterContinuousPipelineConfig(const std::string& name,
                                                              ConfigFeedbackable* feedbackable) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Registering a name again replaces the earlier provider, so the last one gets the statuses.
    // The pointer is not owned.
    mContinuousPipelineFeedbackables[name] = feedbackable;
}

void ConfigFeedbackReceiver::RegisterInstanceConfig(const std::string& name, ConfigFeedbackable* feedbackable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInstanceFeedbackables[name] = feedbackable;
}

void ConfigFeedbackReceiver::RegisterOnetimePipelineConfig(const std::string& type,
                                                           const std::string& name,
                                                           ConfigFeedbackable* feedbackable) {
    // Built before the lock is taken, so the allocation does not hold up other threads.
    std::string key = GenerateOnetimePipelineConfigFeedBackKey(type, name);
    std::lock_guard<std::mutex> lock(mMutex);
    mOnetimePipelineFeedbackables[std::move(key)] = feedbackable;
}

void ConfigFeedbackReceiver::UnregisterContinuousPipelineConfig(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Erasing a name that is not registered does nothing, so a provider may unregister without
    // checking first.
    mContinuousPipelineFeedbackables.erase(name);
}

void ConfigFeedbackReceiver::UnregisterInstanceConfig(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInstanceFeedbackables.erase(name);
}

void ConfigFeedbackReceiver::UnregisterOnetimePipelineConfig(const std::string& type, const std::string& name) {
    const std::string key = GenerateOnetimePipelineConfigFeedBackKey(type, name);
    std::lock_guard<std::mutex> lock(mMutex);
    mOnetimePipelineFeedbackables.erase(key);
}

// The map arrives as a reference and is read only once the lock is held. The lock ends with the
// return, so callers use the pointer without it; a provider can then call back into the receiver
// without blocking on the non-recursive mutex.
ConfigFeedbackable* ConfigFeedbackReceiver::Find(const Registrants& registrants, const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = registrants.find(key);
    return it == registrants.end() ? nullptr : it->second;
}

// Set and map are read under one lock, so SetShadowed cannot swap the set between the two lookups.
// A shadowed name gives null just like an unregistered one, and the callers drop the status in
// both cases.
ConfigFeedbackable* ConfigFeedbackReceiver::FindUnshadowed(const Registrants& registrants,
                                                           const std::unordered_set<std::string>& shadowed,
                                                           const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (shadowed.count(name) != 0) {
        return nullptr;
    }
    auto it = registrants.find(name);
    return it == registrants.end() ? nullptr : it->second;
}

void ConfigFeedbackReceiver::FeedbackContinuousPipelineConfigStatus(const std::string& name,
                                                                    ConfigFeedbackStatus status) {
    if (ConfigFeedbackable* feedbackable
        = FindUnshadowed(mContinuousPipelineFeedbackables, mShadowedContinuousPipelineConfigs, name)) {
        feedbackable->FeedbackContinuousPipelineConfigStatus(name, status);
    }
}

void ConfigFeedbackReceiver::FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) {
    if (ConfigFeedbackable* feedbackable = FindUnshadowed(mInstanceFeedbackables, mShadowedInstanceConfigs, name)) {
        feedbackable->FeedbackInstanceConfigStatus(name, status);
    }
}

void ConfigFeedbackReceiver::SetShadowed(const Registrants& registrants,
                                         std::unordered_set<std::string>& taken,
                                         Shadowed tell,
                                         const std::vector<ShadowedConfig>& shadowed) {
    std::unordered_set<std::string> names;
    for (const ShadowedConfig& config : shadowed) {
        // Told without the lock held, as every status is.
        ConfigFeedbackable* feedbackable = Find(registrants, config.name);
        // Only a provider that returns true gets its name into the set. If "a" accepts and "b"
        // returns false, just "a" is silenced, and "b" goes on receiving statuses.
        if (feedbackable != nullptr && (feedbackable->*tell)(config.name, config.dir, config.winnerDir)) {
            names.insert(config.name);
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // The new set replaces the old one whole, so the caller passes the complete list each time and
    // an empty list lifts all shadowing. The old names are freed after the lock is released, since
    // `names` was declared before it.
    taken.swap(names);
}

void ConfigFeedbackReceiver::SetShadowedContinuousPipelineConfigs(const std::vector<ShadowedConfig>& shadowed) {
    SetShadowed(mContinuousPipelineFeedbackables,
                mShadowedContinuousPipelineConfigs,
                &ConfigFeedbackable::FeedbackContinuousPipelineConfigShadowed,
                shadowed);
}

void ConfigFeedbackReceiver::SetShadowedInstanceConfigs(const std::vector<ShadowedConfig>& shadowed) {
    SetShadowed(mInstanceFeedbackables,
                mShadowedInstanceConfigs,
                &ConfigFeedbackable::FeedbackInstanceConfigShadowed,
                shadowed);
}

void ConfigFeedbackReceiver::FeedbackOnetimePipelineConfigStatus(const std::string& type,
                                                                 const std::string& name,
                                                                 ConfigFeedbackStatus status) {
    // One-time configurations have no shadowed set, so the plain lookup is enough.
    if (ConfigFeedbackable* feedbackable
        = Find(mOnetimePipelineFeedbackables, GenerateOnetimePipelineConfigFeedBackKey(type, name))) {
        feedbackable->FeedbackOnetimePipelineConfigStatus(type, name, status);
    }
}

} // namespace ferrow
