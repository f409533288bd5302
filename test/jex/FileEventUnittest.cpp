/*
 * Checks how a file event stores its contents and what its copy and reset keep. A table applies
 * set, append and delete operations to fresh events and compares stored entries, data size and the
 * pairs that iteration yields. A second test fills an event, copies it and then resets the
 * original, so the copy is examined while the original still holds its values. Each event belongs
 * to a group, which has to outlive it.
 */
#include "jex/FileEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"

namespace ferrow {
namespace {

// Iterating the event passes over deleted entries, while GetContents still counts them; the cases
// compare both views.
std::vector<std::pair<std::string, std::string>> Enabled(const FileEvent& event) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& content : event) {
        contents.emplace_back(std::string(content.key), std::string(content.value));
    }
    return contents;
}

TEST(FileEventTest, ContentOperations) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        void (*apply)(FileEvent&);
        size_t entries; // enabled or not
        size_t size;
        Pairs enabled;
    };
    // An event without contents has size 40, and each enabled pair adds its key and value: "a" and
    // "x" make 42, "a" and "1" twice make 44. Setting a key again replaces its value, appending
    // adds an entry, and deleting leaves the entry in place but takes its bytes off the size.
    const std::vector<Case> cases = {
        {"new", [](FileEvent&) {}, 0, 40, {}},
        {"set a=bc then a=x",
         [](FileEvent& e) {
             e.SetContent(StringView("a"), StringView("bc"));
             e.SetContent(StringView("a"), StringView("x"));
         },
         1, 42, {{"a", "x"}}},
        {"then delete a",
         [](FileEvent& e) {
             e.SetContent(StringView("a"), StringView("bc"));
             e.SetContent(StringView("a"), StringView("x"));
             e.DelContent("a");
         },
         1, 40, {}},
        {"append a=1 twice",
         [](FileEvent& e) {
             e.AppendContentNoCopy("a", "1");
             e.AppendContentNoCopy("a", "1");
         },
         2, 44, {{"a", "1"}, {"a", "1"}}},
        {"delete of a missing key", [](FileEvent& e) { e.DelContent("missing"); }, 0, 40, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileEvent event(&group);
        EXPECT_EQ(FileEvent::sType, event.GetType());
        EXPECT_EQ(5U, static_cast<uint32_t>(event.GetType()));
        c.apply(event);
        EXPECT_EQ(c.entries, event.GetContents().size());
        EXPECT_EQ(c.size, event.DataSize());
        EXPECT_EQ(c.enabled, Enabled(event));
    }

    FileEvent appended(&group);
    const std::string second = "2";
    appended.AppendContentNoCopy("a", "1");
    appended.AppendContentNoCopy("a", second);
    // Both entries stay, but a lookup finds the later one; comparing addresses also shows that its
    // bytes were not copied.
    EXPECT_EQ(second.data(), appended.GetContent("a").data()) << "the index names the second entry";
    EXPECT_EQ(appended.end(), appended.FindContent("b"));
    EXPECT_EQ("2", appended.FindContent("a")->value);
}

TEST(FileEventTest, CopyResetAndLevel) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    FileEvent event(&group);
    event.SetTimestamp(7, 9);
    event.SetContent(StringView("k"), StringView("v"));
    event.SetPosition(100, 20);
    const std::string level = "WARN";
    event.SetLevel(level);
    EXPECT_EQ("WARN", event.GetLevel());
    EXPECT_NE(level.data(), event.GetLevel().data()) << "copied into the group's buffer";
    // "WARN" fills positions 0 to 3, so the copy is zero-terminated.
    EXPECT_EQ('\0', event.GetLevel().data()[4]);

    std::unique_ptr<PipelineEvent> copied = event.Copy();
    auto& copy = static_cast<FileEvent&>(*copied);
    EXPECT_EQ(FileEvent::sType, copy.GetType());
    EXPECT_EQ(event.GetContent("k").data(), copy.GetContent("k").data()) << "the bytes are shared";
    EXPECT_EQ(event.DataSize(), copy.DataSize());
    EXPECT_EQ(7, copy.GetTimestamp());
    EXPECT_EQ(9U, copy.GetTimestampNanosecond());
    EXPECT_EQ(&group, copy.GetPipelineEventGroup());
    EXPECT_EQ(100U, copy.GetOffset());
    EXPECT_EQ(20U, copy.GetRawSize());
    EXPECT_EQ(event.GetLevel().data(), copy.GetLevel().data());

    event.Reset();
    EXPECT_EQ(40U, event.DataSize());
    EXPECT_TRUE(event.GetContents().empty());
    EXPECT_FALSE(event.HasContent("k"));
    EXPECT_EQ(0, event.GetTimestamp());
    // A reset event is detached from its group as well.
    EXPECT_EQ(nullptr, event.GetPipelineEventGroup());
    EXPECT_EQ(0U, event.GetOffset());
}

} // namespace
} // namespace ferrow
