// The creator of a processor loaded from a library: a DynamicCProcessorProxy over the
// library's table in a new ProcessorInstance. The creator and every proxy it made share
// the library, which is closed when the last of them goes.
#pragma once

#include <memory>

#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "plugin/processor/DynamicCProcessorInterface.h"

namespace ferrow {

class DynamicCProcessorCreator : public PluginCreator {
public:
    // Takes over `libraryHandle` (may be null); `plugin` lives in that library.
    DynamicCProcessorCreator(const processor_interface_t* plugin, void* libraryHandle);

    // The table's name, empty without a table.
    const char* Name() override;
    bool IsDynamic() override { return true; }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override;

private:
    const processor_interface_t* mPlugin;
    std::shared_ptr<void> mLibrary;
};

} // namespace ferrow
