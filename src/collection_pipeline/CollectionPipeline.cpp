#include "collection_pipeline/CollectionPipeline.h"

namespace ferrow {

CollectionPipeline::~CollectionPipeline() {
    mInputs.clear();
    mInnerProcessorLine.clear();
    mProcessorLine.clear();
    mFlushers.clear();
}

std::string CollectionPipeline::GenerateNextPluginId() {
    // fetch_add wraps the stored value; the local sum is narrowed the same way.
    return std::to_string(static_cast<uint16_t>(mPluginId.fetch_add(1, std::memory_order_relaxed) + 1));
}

std::string CollectionPipeline::GetCurrentPluginId() const {
    return std::to_string(mPluginId.load(std::memory_order_relaxed));
}

} // namespace ferrow
