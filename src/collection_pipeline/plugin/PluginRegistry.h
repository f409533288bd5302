// The process-wide table that turns a plug-in type name of a pipeline configuration
// into a plug-in instance: one creator per (category, exact type name), the built-in
// plug-ins and the processors loaded from libraries in "plugins" beside the executable.
// A name registered in no category is extended: the plug-in host runs it.
//
// No lock: the table is filled on the main thread before any pipeline exists (by the
// built-in plug-ins' LoadPlugins, plugin/PluginRegistryLoader.h, which sit above this
// framework) and emptied by UnloadPlugins at exit after the processing threads stopped;
// queries and Create run on the main thread in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"

namespace ferrow {

enum PluginCategory : int32_t { PLUGIN_INPUT = 0, PLUGIN_PROCESSOR = 1, PLUGIN_FLUSHER = 2 };

class PluginRegistry {
public:
    static PluginRegistry* GetInstance();

    // Destroys every creator (a library creator lets go of its library) and empties the table.
    void UnloadPlugins();

    // Null creators and creators without a name are refused; the first registration of
    // a (category, name) wins and a later one is destroyed.
    void RegisterCreator(PluginCategory category, std::unique_ptr<PluginCreator> creator, bool isSingleton);
    void RegisterInputCreator(std::unique_ptr<PluginCreator> creator, bool isSingleton = false);
    void RegisterProcessorCreator(std::unique_ptr<PluginCreator> creator);
    void RegisterFlusherCreator(std::unique_ptr<PluginCreator> creator, bool isSingleton = false);

    // A new instance of a fresh plug-in; empty, without a log line, when (category, name)
    // is not registered.
    std::unique_ptr<PluginInstance>
    Create(PluginCategory category, const std::string& name, const PluginInstance::PluginMeta& meta);
    std::unique_ptr<InputInstance> CreateInput(const std::string& name, const PluginInstance::PluginMeta& meta);
    std::unique_ptr<ProcessorInstance> CreateProcessor(const std::string& name,
                                                       const PluginInstance::PluginMeta& meta);
    std::unique_ptr<FlusherInstance> CreateFlusher(const std::string& name, const PluginInstance::PluginMeta& meta);

    bool HasInputPlugin(const std::string& name) const;
    bool HasProcessorPlugin(const std::string& name) const;
    bool HasFlusherPlugin(const std::string& name) const;
    // The singleton flag of (input, name); false when absent.
    bool IsSingletonInputPlugin(const std::string& name) const;
    bool IsGlobalSingleton(PluginCategory category, const std::string& name) const;
    // True when no category holds the name.
    bool IsExtendedPlugin(const std::string& name) const;
    // The key table of (category, name); null when absent or when its keys cannot be
    // known (a library's processor).
    const ParamTable* GetParamTable(PluginCategory category, const std::string& name) const;
    // Every registered (category, name) with its key table (null as above), in the
    // order of category, then name.
    struct PluginEntry {
        PluginCategory category;
        std::string name;
        const ParamTable* params;
        bool singleton;
    };
    std::vector<PluginEntry> ListPlugins() const;
    // Whether extended types can run at all: `check` answers (the agent asks whether
    // the plug-in host is there); without one, they can.
    void SetExtendedPluginCheck(std::function<bool()> check) { mExtendedPluginCheck = std::move(check); }
    bool CanRunExtendedPlugins() const { return !mExtendedPluginCheck || mExtendedPluginCheck(); }

    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

private:
    struct PluginKey {
        PluginCategory mCategory;
        std::string mName;
        bool operator==(const PluginKey& other) const = default;
    };
    struct PluginKeyHash {
        size_t operator()(const PluginKey& key) const;
    };
    struct PluginCreatorInfo {
        std::shared_ptr<PluginCreator> mCreator;
        bool mIsSingleton = false;
    };

    PluginRegistry() = default;

    const PluginCreatorInfo* Find(PluginCategory category, const std::string& name) const;

    std::unordered_map<PluginKey, PluginCreatorInfo, PluginKeyHash> mPluginDict;
    std::function<bool()> mExtendedPluginCheck;
};

} // namespace ferrow
