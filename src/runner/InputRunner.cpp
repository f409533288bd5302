/*
 * Enters and removes each runner from the base class's constructor and destructor, when the
 * derived part does not exist.
 */
#include "runner/InputRunner.h"

#include "collection_pipeline/CollectionPipelineManager.h"

namespace ferrow {

InputRunner::InputRunner() {
    CollectionPipelineManager::GetInstance()->RegisterInputRunner(this);
}

InputRunner::~InputRunner() {
    CollectionPipelineManager::GetInstance()->UnregisterInputRunner(this);
}

} // namespace ferrow
