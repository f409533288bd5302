#include "runner/InputRunner.h"

#include "collection_pipeline/CollectionPipelineManager.h"

namespace ferrow {

InputRunner::InputRunner() {
    CollectionPipelineManager::GetInstance()->RegisterInputRunner(this);
}

} // namespace ferrow
