/*
 * Turns a loaded library's table and handle into processor instances, each a new proxy that is
 * given the table and a share of the library.
 */
#include "plugin/creator/DynamicCProcessorCreator.h"

#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "common/DynamicLibLoader.h"
#include "plugin/processor/DynamicCProcessorProxy.h"

namespace ferrow {

// The deleter also runs for a null handle, so CloseLib has to accept null.
DynamicCProcessorCreator::DynamicCProcessorCreator(const processor_interface_t* plugin, void* libraryHandle)
    : mPlugin(plugin), mLibrary(libraryHandle, &DynamicLibLoader::CloseLib) {
}

const char* DynamicCProcessorCreator::Name() {
    return mPlugin == nullptr ? "" : mPlugin->name;
}

std::unique_ptr<PluginInstance> DynamicCProcessorCreator::Create(const PluginInstance::PluginMeta& meta) {
    auto proxy = std::make_unique<DynamicCProcessorProxy>(Name());
    proxy->SetCProcessor(mPlugin);
    // Without this share, destroying the creator could unload code that a proxy still calls.
    proxy->SetLibrary(mLibrary);
    return std::make_unique<ProcessorInstance>(std::move(proxy), meta);
}

} // namespace ferrow
