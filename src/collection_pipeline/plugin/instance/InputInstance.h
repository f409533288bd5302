// Owns one input. The pipeline starts and stops the input directly (GetPlugin); the
// instance only binds it and has no metrics of its own.
#pragma once

#include <cstddef>
#include <memory>

#include "collection_pipeline/plugin/instance/PluginInstance.h"
#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

class InputInstance : public PluginInstance {
public:
    InputInstance(std::unique_ptr<Input> plugin, const PluginMeta& meta)
        : PluginInstance(meta), mPlugin(std::move(plugin)) {}

    const std::string& Name() const override { return mPlugin->Name(); }
    Input* GetPlugin() const { return mPlugin.get(); }

    // Binds the input to `context`, creates its record, sets its index and returns its Init.
    bool Init(const Json::Value& config,
              CollectionPipelineContext& context,
              size_t inputIdx,
              Json::Value& optionalGoPipeline);

private:
    std::unique_ptr<Input> mPlugin;
};

} // namespace ferrow
