/*
 * Checks how a ReaderSource turns a path into a topic and how it puts its details on an event
 * group as tags. Details are written through Mutable() and read through Get() or Find();
 * ExtractTopic reads the container path from them and stores its capture tags back there. AddTags
 * then combines these details with the tag options and the file's path and inode, and the group
 * must stay valid once both source and options are gone.
 */
#include "file_server/reader/ReaderSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "models/PipelineEventGroup.h"
#include "test/support/JsonText.h"

namespace ferrow::test {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

TEST(ReaderSourceTest, ATopicMissIsToldFromAnExpressionError) {
    struct Row {
        const char* name;
        const char* format;
        const char* path;
        const char* dockerPath;
        bool matched;
        const char* topic;
        // The path the expression was really applied to: the container path when one is set, else
        // the host path, with a rotation suffix such as the ".2" of "a.log.2" removed.
        const char* subject;
        bool error;
        Tags tags;
    };
    // One capture becomes the topic itself and adds no tags, as "app" in the first row. Two
    // captures are joined with an underscore, "app" and "a" giving "app_a", and are also stored
    // one by one as numbered tags.
    const std::vector<Row> rows = {
        {"the container path is matched, not the host path", "/var/log/(\\w+)/.*", "/host/c1/app/a.log",
         "/var/log/app/a.log", true, "app", "/var/log/app/a.log", false, {}},
        {"a rotated copy inside a container", "/var/log/app/(.*)", "/host/c1/app/a.log.2", "/var/log/app/a.log.2",
         true, "a.log", "/var/log/app/a.log", false, {}},
        {"captures become the topic's tags", "/var/log/(\\w+)/(\\w+)\\.log", "/var/log/app/a.log", "", true, "app_a",
         "/var/log/app/a.log", false, {{"__topic_1__", "app"}, {"__topic_2__", "a"}}},
        {"a plain miss", "/opt/(\\w+)/.*", "/var/log/app/a.log", "", false, "", "/var/log/app/a.log", false, {}},
        {"an expression that does not compile", "/var/log/(\\w+", "/var/log/app/a.log", "", false, "",
         "/var/log/app/a.log", true, {}},
        {"an expression the parser would never finish", "a*+(?#c)b", "/var/log/app/a.log", "", false, "",
         "/var/log/app/a.log", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderSource source;
        // Rows without a container path leave the source untouched, so they also cover matching on
        // a source that has no details yet.
        if (*row.dockerPath != '\0') {
            source.Mutable().dockerPath = row.dockerPath;
        }
        const ReaderSource::TopicMatch match = source.ExtractTopic(row.format, row.path);
        EXPECT_EQ(row.matched, match.matched);
        EXPECT_EQ(row.topic, match.topic);
        EXPECT_EQ(row.subject, match.subject);
        // A plain miss and a broken expression both give matched == false and an empty topic; the
        // error text is what tells them apart.
        EXPECT_EQ(row.error, !match.error.empty()) << match.error;
        EXPECT_EQ(row.tags, source.Get().topicExtraTags);
    }
}

// The group is sent after the reader may have changed its source or gone, and after a
// pipeline update dropped the options its tag keys came from.
TEST(ReaderSourceTest, AGroupsTagsOutliveTheSourceAndTheOptions) {
    struct Row {
        const char* name;
        bool containerLog;
        Tags expected;
    };
    // GetTag gives an empty string for a tag that is not set, so the empty inode and path in the
    // second row mean that a container's log gets neither.
    const std::vector<Row> rows = {
        {"a file outside a container",
         false,
         {{"__inode__", "12345"},
          {"__path__", "/var/log/app/a.log"},
          {"_pod_name_", "pod-1"},
          {"__topic__", "svc"},
          {"__topic_1__", "svc"},
          {"env", "prod"}}},
        {"a container's log: no file tags",
         true,
         {{"__inode__", ""},
          {"__path__", ""},
          {"_pod_name_", "pod-1"},
          {"__topic__", "svc"},
          {"__topic_1__", "svc"},
          {"env", "prod"}}},
    };
    CollectionPipelineContext context;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto options = std::make_unique<FileTagOptions>();
        ASSERT_TRUE(options->Init(ParseJsonText(R"({"AppendingLogPositionMeta":true})"), context, "input_file", true));
        auto source = std::make_unique<ReaderSource>();
        ReaderSource::Details& details = source->Mutable();
        details.dockerPath = "/var/log/app/a.log";
        details.topicName = "svc";
        details.topicExtraTags = {{"__topic_1__", "svc"}};
        details.containerMetadatas = {{TagKey::K8S_POD_NAME, "pod-1"}};
        details.containerExtraTags = {{"env", "prod"}};

        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        source->AddTags(group, options.get(), row.containerLog, "/host/c1/app/a.log", 12345);
        // Overwriting with the same length reuses the string's storage, so a group that merely
        // pointed into the source would now show x's. This has to come before the reset, as
        // details refers into the source.
        details.dockerPath.assign(details.dockerPath.size(), 'x');
        details.topicName.assign(details.topicName.size(), 'x');
        source.reset();
        options.reset();

        // The options ask for the log position, yet a container's log goes without the offset key,
        // just as it goes without the file tags.
        EXPECT_EQ(!row.containerLog, group.HasMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY));
        for (const auto& [key, value] : row.expected) {
            EXPECT_EQ(value, group.GetTag(key)) << key;
        }
    }
}

// Reading through Get() gives empty details without creating any, and AddTags accepts null
// options. Find() is asked again at the end to show that neither call left details behind.
TEST(ReaderSourceTest, ASourceWithoutDetailsHoldsNone) {
    ReaderSource source;
    EXPECT_EQ(nullptr, source.Find());
    EXPECT_TRUE(source.Get().dockerPath.empty());
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    source.AddTags(group, nullptr, false, "/var/log/a.log", 1);
    EXPECT_EQ(nullptr, source.Find());
    EXPECT_EQ("", group.GetTag("__topic__"));
}

} // namespace
} // namespace ferrow::test
