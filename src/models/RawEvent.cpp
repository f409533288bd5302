/*
 * Holds one content view: a copy of the event shares the original's bytes instead of duplicating
 * them, and setting new content leaves the old bytes in the buffer until that is freed.
 */
#include "models/RawEvent.h"

#include "models/SourceBuffer.h"

namespace ferrow {

RawEvent::RawEvent(PipelineEventGroup* group) : PipelineEvent(Type::RAW, group) {
}

std::unique_ptr<PipelineEvent> RawEvent::Copy() const {
    auto copy = std::make_unique<RawEvent>(mPipelineEventGroupPtr);
    CopyBaseTo(*copy);
    copy->mContent = mContent;
    return copy;
}

void RawEvent::Reset() {
    PipelineEvent::Reset();
    mContent = StringView();
}

void RawEvent::SetContent(StringView content) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    mContent = sb->CopyString(content);
}

} // namespace ferrow
