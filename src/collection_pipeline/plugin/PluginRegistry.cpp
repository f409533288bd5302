/*
 * Keeps plug-in creators in one hash table keyed by category and name, and makes instances through
 * them. The Register functions for each category funnel into RegisterCreator; the creating and
 * querying functions all go through Find, whose null result they turn into an empty pointer or
 * false. Creators have to be registered before a lookup can succeed, and UnloadPlugins ends the
 * life of what Find returned.
 */
#include "collection_pipeline/plugin/PluginRegistry.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <functional>

#include "logger/Logger.h"

DEFINE_bool(enable_processor_tovask, true, "");

namespace ferrow {

PluginRegistry* PluginRegistry::GetInstance() {
    static PluginRegistry sInstance;
    return &sInstance;
}

// Equal keys hash alike, as the table requires. The factor of 3 leaves room for the categories 0
// to 2, so one name registered as input and as flusher gets two different hashes.
size_t PluginRegistry::PluginKeyHash::operator()(const PluginKey& key) const {
    return std::hash<std::string>()(key.mName) * 3 + static_cast<size_t>(key.mCategory);
}

// Leaves the extended plug-in check in place; only the creators go.
void PluginRegistry::UnloadPlugins() {
    mPluginDict.clear();
}

void PluginRegistry::RegisterCreator(PluginCategory category, std::unique_ptr<PluginCreator> creator, bool isSingleton) {
    if (!creator) {
        return;
    }
    // Read before `creator` is moved from. The move hands over ownership without moving the
    // object, so the pointer still holds while the key copies the text.
    const char* name = creator->Name();
    // Building the key's std::string from a null pointer would be undefined behaviour.
    if (name == nullptr) {
        LOG_ERROR(sLogger, ("register plugin creator", "refused")("error", "creator has no name")("category", category));
        return;
    }
    // try_emplace leaves an existing entry and the newcomer is destroyed here.
    mPluginDict.try_emplace(PluginKey{category, name}, PluginCreatorInfo{std::move(creator), isSingleton});
}

void PluginRegistry::RegisterInputCreator(std::unique_ptr<PluginCreator> creator, bool isSingleton) {
    RegisterCreator(PLUGIN_INPUT, std::move(creator), isSingleton);
}

void PluginRegistry::RegisterProcessorCreator(std::unique_ptr<PluginCreator> creator) {
    // Processors take no singleton argument, so one registered this way is never reported as a
    // singleton.
    RegisterCreator(PLUGIN_PROCESSOR, std::move(creator), false);
}

void PluginRegistry::RegisterFlusherCreator(std::unique_ptr<PluginCreator> creator, bool isSingleton) {
    RegisterCreator(PLUGIN_FLUSHER, std::move(creator), isSingleton);
}

// The pointer leads into the table. Later registrations do not invalidate it, since unordered_map
// keeps its elements in place on a rehash, but UnloadPlugins does.
const PluginRegistry::PluginCreatorInfo* PluginRegistry::Find(PluginCategory category,
                                                              const std::string& name) const {
    auto it = mPluginDict.find(PluginKey{category, name});
    return it == mPluginDict.end() ? nullptr : &it->second;
}

std::unique_ptr<PluginInstance>
PluginRegistry::Create(PluginCategory category, const std::string& name, const PluginInstance::PluginMeta& meta) {
    const PluginCreatorInfo* info = Find(category, name);
    return info == nullptr ? nullptr : info->mCreator->Create(meta);
}

// A creator registered under a category makes instances of that category only.
std::unique_ptr<InputInstance> PluginRegistry::CreateInput(const std::string& name,
                                                           const PluginInstance::PluginMeta& meta) {
    // release() passes ownership through the cast, and a null from an unregistered name stays
    // null. The static_cast checks nothing at run time, so an instance of another category would
    // be undefined behaviour.
    return std::unique_ptr<InputInstance>(static_cast<InputInstance*>(Create(PLUGIN_INPUT, name, meta).release()));
}

std::unique_ptr<ProcessorInstance> PluginRegistry::CreateProcessor(const std::string& name,
                                                                   const PluginInstance::PluginMeta& meta) {
    return std::unique_ptr<ProcessorInstance>(
        static_cast<ProcessorInstance*>(Create(PLUGIN_PROCESSOR, name, meta).release()));
}

std::unique_ptr<FlusherInstance> PluginRegistry::CreateFlusher(const std::string& name,
                                                               const PluginInstance::PluginMeta& meta) {
    return std::unique_ptr<FlusherInstance>(
        static_cast<FlusherInstance*>(Create(PLUGIN_FLUSHER, name, meta).release()));
}

bool PluginRegistry::HasInputPlugin(const std::string& name) const {
    return Find(PLUGIN_INPUT, name) != nullptr;
}

bool PluginRegistry::HasProcessorPlugin(const std::string& name) const {
    return Find(PLUGIN_PROCESSOR, name) != nullptr;
}

bool PluginRegistry::HasFlusherPlugin(const std::string& name) const {
    return Find(PLUGIN_FLUSHER, name) != nullptr;
}

bool PluginRegistry::IsSingletonInputPlugin(const std::string& name) const {
    return IsGlobalSingleton(PLUGIN_INPUT, name);
}

// False both for a name that is not registered and for one registered without the flag; the Has
// functions tell the two apart.
bool PluginRegistry::IsGlobalSingleton(PluginCategory category, const std::string& name) const {
    const PluginCreatorInfo* info = Find(category, name);
    return info != nullptr && info->mIsSingleton;
}

// Looks in all three categories, so a name held by any one of them is not extended, whichever
// category the caller has in mind.
bool PluginRegistry::IsExtendedPlugin(const std::string& name) const {
    return !HasInputPlugin(name) && !HasProcessorPlugin(name) && !HasFlusherPlugin(name);
}

// Null has two causes, an absent name or a creator without a key table, so it does not prove that
// the plug-in is missing.
const ParamTable* PluginRegistry::GetParamTable(PluginCategory category, const std::string& name) const {
    const PluginCreatorInfo* info = Find(category, name);
    return info == nullptr ? nullptr : info->mCreator->Params();
}

std::vector<PluginRegistry::PluginEntry> PluginRegistry::ListPlugins() const {
    std::vector<PluginEntry> entries;
    entries.reserve(mPluginDict.size());
    for (const auto& [key, info] : mPluginDict) {
        entries.push_back({key.mCategory, key.mName, info.mCreator->Params(), info.mIsSingleton});
    }
    // The hash table iterates in no fixed order, so sorting makes the list repeatable: inputs,
    // then processors, then flushers, by their enum values. No two entries share both category and
    // name, so ties cannot arise and an unstable sort is enough.
    std::sort(entries.begin(), entries.end(), [](const PluginEntry& a, const PluginEntry& b) {
        return a.category != b.category ? a.category < b.category : a.name < b.name;
    });
    return entries;
}

} // namespace ferrow
