#include "plugin/flusher/blackhole/FlusherBlackHole.h"

#include <atomic>
#include <memory>

#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/ParamTable.h"

namespace ferrow {

const std::string FlusherBlackHole::sName = "flusher_blackhole";
const ParamTable FlusherBlackHole::sParams{};

namespace {

// Initialised black-hole flushers of the process; each one's count is its queue target.
std::atomic<uint32_t> sBlackHoleFlusherCount{0};

} // namespace

bool FlusherBlackHole::Init(const Json::Value& /*config*/, Json::Value& /*optionalGoPipeline*/) {
    // The first flusher gets target "1", the next "2"; the atomic increment keeps targets distinct
    // even when flushers initialise on several threads.
    GenerateQueueKey(std::to_string(++sBlackHoleFlusherCount));
    GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, GetContext(), {}, 0);
    return true;
}

bool FlusherBlackHole::Send(PipelineEventGroup&& /*group*/) {
    auto item = std::make_unique<SenderQueueItem>(std::string(), 0, this, mQueueKey, RawDataType::EVENT_GROUP, true);
    return PushToQueue(std::move(item), 500);
}

} // namespace ferrow
