#include "collection_pipeline/CollectionPipelineContext.h"

#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

CollectionPipelineContext::CollectionPipelineContext() : mLogger(sLogger), mAlarm(AlarmManager::GetInstance()) {
}

} // namespace ferrow
