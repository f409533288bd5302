/*
 * Detaches events, finds their buffer through the group and names their types.
 */
#include "models/PipelineEvent.h"

#include "models/PipelineEventGroup.h"

namespace ferrow {

void PipelineEvent::Reset() {
    mTimestamp = 0;
    mTimestampNanosecond.reset();
    // From here GetSourceBuffer gives a null pointer until the event is attached again, so
    // MetricEvent's SetName and SetTag store nothing.
    mPipelineEventGroupPtr = nullptr;
}

const std::shared_ptr<SourceBuffer>& PipelineEvent::GetSourceBuffer() const {
    // The function returns a reference, so the null pointer needs static storage; a local one
    // would dangle.
    static const std::shared_ptr<SourceBuffer> sNone;
    return mPipelineEventGroupPtr == nullptr ? sNone : mPipelineEventGroupPtr->GetSourceBuffer();
}

const std::string& EventTypeToString(PipelineEvent::Type type) {
    static const std::string sLog = "Log";
    static const std::string sMetric = "Metric";
    static const std::string sSpan = "Span";
    static const std::string sRaw = "Raw";
    static const std::string sNone;
    switch (type) {
        case PipelineEvent::Type::LOG:
            return sLog;
        case PipelineEvent::Type::METRIC:
            return sMetric;
        case PipelineEvent::Type::SPAN:
            return sSpan;
        case PipelineEvent::Type::RAW:
            return sRaw;
        default:
            return sNone;
    }
}

} // namespace ferrow
