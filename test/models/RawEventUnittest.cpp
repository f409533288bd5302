/*
 * Checks that a raw event counts 16 bytes plus its content, copies or references text as asked,
 * and shares bytes and group with its copy.
 */
#include "models/RawEvent.h"

#include <gtest/gtest.h>

#include <string>

#include "models/PipelineEventGroup.h"

namespace ferrow {

TEST(RawEventTest, ContentSizeCopyAndReset) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    RawEvent* event = group.AddRawEvent();
    EXPECT_EQ(PipelineEvent::Type::RAW, event->GetType());
    EXPECT_EQ(16u, event->DataSize());

    std::string line(100, 'x');
    event->SetContent(line);
    EXPECT_NE(line.data(), event->GetContent().data());
    EXPECT_EQ(line, event->GetContent());
    EXPECT_EQ(116u, event->DataSize());

    std::unique_ptr<PipelineEvent> copy = event->Copy();
    EXPECT_EQ(event->GetContent().data(), static_cast<RawEvent&>(*copy).GetContent().data());
    EXPECT_EQ(&group, copy->GetPipelineEventGroup());

    // Static, since the event keeps only the address; the length 7 leaves out the terminating NUL.
    static const char kText[] = "no copy";
    event->SetContentNoCopy(kText, 7);
    EXPECT_EQ(kText, event->GetContent().data());

    // Clears the content and the group link together.
    event->Reset();
    EXPECT_EQ(0u, event->GetContent().size());
    EXPECT_EQ(nullptr, event->GetPipelineEventGroup());
    EXPECT_EQ(16u, event->DataSize());
}

} // namespace ferrow
