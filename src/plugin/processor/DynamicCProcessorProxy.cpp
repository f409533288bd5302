/*
 * Bridges the agent's processor calls to a C function table. The calls must come in order:
 * SetCProcessor, Init, then Process, which uses the table without a null check.
 */
#include "plugin/processor/DynamicCProcessorProxy.h"

#include <cstddef>

namespace ferrow {

// The layout libraries are built against (64-bit).
static_assert(offsetof(processor_interface_t, version) == 0);
// The 4-byte version is padded to 8; name and reserved take 8 bytes each, which puts init at 24.
static_assert(offsetof(processor_interface_t, name) == 8);
static_assert(offsetof(processor_interface_t, init) == 24);
static_assert(offsetof(processor_interface_t, finalize) == 32);
static_assert(offsetof(processor_interface_t, process) == 40);
static_assert(sizeof(processor_instance_t) == 16);

DynamicCProcessorProxy::DynamicCProcessorProxy(const char* name)
    : mName(name), mRecord(new processor_instance_t{nullptr, nullptr}) {
}

DynamicCProcessorProxy::~DynamicCProcessorProxy() {
    // Depends on the table alone, so finalize also runs after a failed or skipped Init.
    if (mRecord->plugin != nullptr) {
        mRecord->plugin->finalize(mRecord->plugin_state);
    }
}

void DynamicCProcessorProxy::SetCProcessor(const processor_interface_t* plugin) {
    mRecord->plugin = plugin;
}

bool DynamicCProcessorProxy::Init(const Json::Value& config) {
    if (mRecord->plugin == nullptr) {
        return false;
    }
    return mRecord->plugin->init(mRecord.get(), &config, mContext) == 0;
}

void DynamicCProcessorProxy::Process(PipelineEventGroup& logGroup) {
    mRecord->plugin->process(mRecord->plugin_state, &logGroup);
}

} // namespace ferrow
