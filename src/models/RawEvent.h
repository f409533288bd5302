// One unparsed piece of text (a scraped line, a device record): a single content
// view and nothing else.
#pragma once

#include "models/PipelineEvent.h"
#include "models/StringView.h"

namespace ferrow {

class RawEvent : public PipelineEvent {
public:
    static constexpr Type sType = Type::RAW;

    explicit RawEvent(PipelineEventGroup* group);

    std::unique_ptr<PipelineEvent> Copy() const override;
    void Reset() override;
    // Content length + 16.
    size_t DataSize() const override { return mContent.size() + 16; }

    // Copies into the group's buffer; nothing happens on a detached event.
    void SetContent(StringView content);
    // Stores the view; the caller keeps the bytes alive as long as the group.
    void SetContentNoCopy(StringView content) { mContent = content; }
    void SetContentNoCopy(const char* data, size_t size) { mContent = StringView(data, size); }
    StringView GetContent() const { return mContent; }

private:
    StringView mContent;
};

} // namespace ferrow
