// What a pipeline holds of each plug-in: the plug-in itself, owned by one of the three
// derived instances, with the plug-in's id inside its pipeline. The instances bind the
// plug-in to the pipeline's context, create its metrics record and count what passes.
#pragma once

#include <string>
#include <utility>

namespace ferrow {

class PluginInstance {
public:
    // The identity a pipeline gives a plug-in it creates: its id, a decimal number from
    // the pipeline's own counter. Built implicitly from the id text.
    struct PluginMeta {
        PluginMeta(std::string pluginID) : mPluginID(std::move(pluginID)) {}
        PluginMeta(const char* pluginID) : mPluginID(pluginID) {}
        std::string mPluginID;
    };

    explicit PluginInstance(const PluginMeta& meta) : mMeta(meta) {}
    virtual ~PluginInstance() = default;
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    // The owned plug-in's type name.
    virtual const std::string& Name() const = 0;
    const std::string& PluginID() const { return mMeta.mPluginID; }

protected:
    const PluginMeta mMeta;
};

} // namespace ferrow
