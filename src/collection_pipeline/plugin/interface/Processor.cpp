/*
 * Applies the one-group Process to each group in order, changing them in place.
 */
#include "collection_pipeline/plugin/interface/Processor.h"

namespace ferrow {

void Processor::Process(std::vector<PipelineEventGroup>& logGroupList) {
    for (PipelineEventGroup& group : logGroupList) {
        Process(group);
    }
}

} // namespace ferrow
