/*
 * Tests how a log file reader turns one raw block of text into an event group, and how it derives
 * the topic and tags which that group carries. A typical test builds a block in memory, constructs
 * or creates a reader, passes both to GenerateEventGroup, and then inspects the event, metadata
 * and tags that come back. Tag options, global topic settings and container details are set before
 * the block is converted, since they decide what the group is given. The last two tests skip the
 * block and check the topic functions on path strings alone.
 */
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/TimeUtil.h"
#include "file_server/reader/ContainerLogFormat.h"
#include "file_server/reader/LogBuffer.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/JsonText.h"

namespace ferrow::test {
namespace {

// A reader whose container details a test fills as creation would.
struct ContainerReader : LogFileReader {
    using LogFileReader::LogFileReader;
    using LogFileReader::MutableDetails;
};

class LogFileReaderGroupTest : public ReaderFixture {
protected:
    // The flag sits on the AppConfig singleton, so it would carry over into later tests if it were
    // not switched off here, even after a failed assertion.
    void TearDown() override {
        AppConfig::GetInstance()->SetEnableLogTimeAutoAdjustForTest(false);
        ReaderFixture::TearDown();
    }
    // Starts from fresh options so that a row in a table test does not inherit keys from the row
    // before. A failed ASSERT_TRUE returns only from this helper, so the calling test carries on.
    void InitTags(const std::string& config, bool containers) {
        mTags = FileTagOptions();
        ASSERT_TRUE(mTags.Init(ParseJsonText(config), mContext, "input_file", containers));
    }
    // A block whose text lies in the buffer's own arena.
    static std::unique_ptr<LogBuffer> Block(const std::string& text, int64_t offset) {
        auto block = std::make_unique<LogBuffer>();
        StringBuffer copy = block->sourceBuffer->CopyString(text);
        block->text = StringView(copy.data, copy.size);
        block->readOffset = offset;
        // The length counts one byte more than the text, as if a line feed had been consumed with
        // it: "x" gives 2, and the 17 characters of "line one\nline two" give 18.
        block->readLength = static_cast<int64_t>(text.size()) + 1;
        return block;
    }
};

TEST_F(LogFileReaderGroupTest, TheGroupAdoptsTheBlockWithoutCopyingIt) {
    LogFileReaderPtr reader = Construct("a.log");
    auto block = Block("line one\nline two", 40);
    // Both raw pointers are noted before the call because the block gives up its arena there. They
    // stay usable for the comparisons since the group then holds that arena.
    SourceBuffer* arena = block->sourceBuffer.get();
    const char* text = block->text.data();
    // The clock takes microseconds while the event timestamp is in seconds, so this must show up
    // as kReaderStartSec + 7.
    mClock.Set((kReaderStartSec + 7) * 1000000);

    PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, block.get());
    EXPECT_EQ(nullptr, block->sourceBuffer);
    EXPECT_EQ(arena, group.GetSourceBuffer().get());
    ASSERT_EQ(1U, group.GetEvents().size());
    const LogEvent& event = group.GetEvents()[0].Cast<LogEvent>();
    // Comparing addresses is what shows that nothing was copied; the content check that follows
    // would pass for a copy too.
    EXPECT_EQ(text, event.GetContent("content").data());
    EXPECT_EQ("line one\nline two", event.GetContent("content"));
    EXPECT_EQ(kReaderStartSec + 7, event.GetTimestamp());
    // The position is the pair of start offset and raw length, so it is 40 and 18 rather than 40
    // and 17.
    EXPECT_EQ(40U, event.GetPosition().first);
    EXPECT_EQ(18U, event.GetPosition().second);
    EXPECT_EQ(reader->GetSourceId(), group.GetMetadata(EventGroupMetaKey::SOURCE_ID));
}

TEST_F(LogFileReaderGroupTest, EventTimeFollowsTheServerClockWhenAsked) {
    AppConfig::GetInstance()->SetEnableLogTimeAutoAdjustForTest(true);
    // The offset is taken against the system clock; a second boundary between the two
    // readings would make it 29.
    do {
        UpdateTimeDelta(time(nullptr) + 30);
    } while (GetTimeDelta() != 30);
    LogFileReaderPtr reader = Construct("a.log");
    auto block = Block("x", 0);
    PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, block.get());
    // EXPECT_EQ does not leave the test on failure, so the offset is still put back below.
    EXPECT_EQ(kReaderStartSec + 30, group.GetEvents()[0]->GetTimestamp());
    // TearDown resets only the flag. Passing the local time as the server time brings the offset
    // back from 30 to about zero for later tests.
    UpdateTimeDelta(time(nullptr));
}

TEST_F(LogFileReaderGroupTest, MetadataAndTagsDependOnTheReaderKind) {
    // The directory is 594 characters long; with a slash and "a.log" the full path has 600, well
    // past the 511 characters that the path tag keeps.
    const std::string longDir = "/" + std::string(593, 'd');
    struct Row {
        const char* name;
        const char* tagConfig; // null: no tag options
        // Zero stands for a plain file here, and the two container rows use 1 and 2.
        int32_t format;
        bool path; // metadata 1 and, with tags, the inode and path tags
        bool offsetKey;
        const char* formatMark;
    };
    const std::vector<Row> rows = {
        {"plain file with position tags", R"({"AppendingLogPositionMeta":true})", 0, true, true, nullptr},
        {"plain file without an offset key", R"({"Tags":{"FileInodeTagKey":"__default__"}})", 0, true, false,
         nullptr},
        {"plain file without tag options", nullptr, 0, true, false, nullptr},
        {"docker json-file", R"({"AppendingLogPositionMeta":true})", 2, false, false, "2"},
        {"containerd text", R"({"AppendingLogPositionMeta":true})", 1, false, false, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.tagConfig != nullptr) {
            InitTags(row.tagConfig, true);
        }
        auto container = std::make_shared<ContainerReader>(
            longDir, "a.log", DevInode(7, 12345), ReaderConfig(), Multiline(), Tags(row.tagConfig != nullptr));
        // The two lists behave differently: the pod name reaches the group only when tag options
        // exist, while the extra tag "env" is expected in every row.
        container->MutableDetails().containerMetadatas.emplace_back(TagKey::K8S_POD_NAME, "pod-1");
        container->MutableDetails().containerExtraTags.emplace_back("env", "prod");
        container->SetContainerLogFormat(row.format);
        LogFileReaderPtr reader = container;
        ASSERT_EQ(600U, reader->GetHostLogPath().size());

        auto block = Block("x", 0);
        PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, block.get());
        EXPECT_EQ(row.path, group.HasMetadata(EventGroupMetaKey::LOG_FILE_PATH));
        if (row.path) {
            EXPECT_EQ(reader->GetHostLogPath(), group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH));
        }
        EXPECT_EQ(row.offsetKey, group.HasMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY));
        if (row.offsetKey) {
            EXPECT_EQ("__file_offset__", group.GetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY));
        }
        EXPECT_EQ(row.formatMark != nullptr, group.HasMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT));
        if (row.formatMark != nullptr) {
            const StringView mark = group.GetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT);
            EXPECT_EQ(row.formatMark, mark);
            // Picks the constant that belongs to the row: format 1 uses the text mark, and format
            // 2 the json-file mark.
            const StringView constant
                = row.format == 1 ? ContainerLogFormat::CriTextMark : ContainerLogFormat::JsonFileMark;
            EXPECT_EQ(constant.data(), mark.data()); // the constant itself, not a copy
        }
        EXPECT_EQ(reader->GetSourceId(), group.GetMetadata(EventGroupMetaKey::SOURCE_ID));

        // Both conditions are needed: the third row has path metadata but no tag options, and the
        // container rows have tag options but no path metadata.
        const bool fileTags = row.path && row.tagConfig != nullptr;
        EXPECT_EQ(fileTags ? "12345" : "", group.GetTag("__inode__"));
        // The tag is cut to the first 511 characters, while the metadata checked above keeps all
        // 600.
        EXPECT_EQ(fileTags ? reader->GetHostLogPath().substr(0, 511) : "", group.GetTag("__path__"));
        EXPECT_EQ(row.tagConfig != nullptr ? "pod-1" : "", group.GetTag("_pod_name_"));
        EXPECT_EQ("prod", group.GetTag("env"));
        EXPECT_EQ("", group.GetTag("__topic__"));
    }
}

TEST_F(LogFileReaderGroupTest, ThePathTagPrefersTheContainerPath) {
    InitTags("{}", false);
    mTemp.Write("c1/app/a.log", "x\n");
    LogFileReaderPtr reader = std::make_shared<LogFileReader>(
        mTemp.File("c1/app"), "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
    // The second argument is the length of the host prefix that the container path replaces.
    // Dropping the part up to "c1" leaves "/app/a.log", which gives "/var/log/app/a.log"; the
    // metadata keeps the host path.
    reader->SetDockerPath("/var/log", mTemp.File("c1").size());
    auto block = Block("x", 0);
    PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, block.get());
    EXPECT_EQ("/var/log/app/a.log", group.GetTag("__path__"));
    EXPECT_EQ(mTemp.File("c1/app/a.log"), group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH));
}

TEST_F(LogFileReaderGroupTest, TopicsAreChosenAtCreationAndTaggedOnEveryGroup) {
    using TopicType = GlobalConfig::TopicType;
    struct Row {
        const char* name;
        TopicType type;
        const char* format;
        bool ondralFirst;
        std::string topic;
        std::vector<std::pair<std::string, std::string>> extraTags;
    };
    const std::string dir = mTemp.Path();
    // In the file path row the two captures "svc" and "a" are joined with an underscore into
    // "svc_a", and each also becomes a tag numbered from 1. In the default row the topic is the
    // path without its extension, and it appears only when the flag is set.
    const std::vector<Row> rows = {
        {"none", TopicType::NONE, "ignored", false, "", {}},
        {"custom", TopicType::CUSTOM, "my-topic", false, "my-topic", {}},
        {"machine group", TopicType::MACHINE_GROUP_TOPIC, "group-topic", false, "group-topic", {}},
        {"file path", TopicType::FILEPATH, ".*/(\\w+)_(\\w+)\\.log", false, "svc_a",
         {{"__topic_1__", "svc"}, {"__topic_2__", "a"}}},
        {"default with the ondral parser first", TopicType::DEFAULT, "", true, dir + "/svc_a", {}},
        {"default otherwise", TopicType::DEFAULT, "", false, "", {}},
    };
    mTemp.Write("svc_a.log", "x\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The context has to be filled before Create, which is where the topic is settled; changed
        // afterwards, the reader would still hold the previous row's choice.
        mContext.GetGlobalConfig().mTopicType = row.type;
        mContext.GetGlobalConfig().mTopicFormat = row.format;
        mContext.SetIsFirstProcessorOndralFlag(row.ondralFirst);
        LogFileReaderPtr reader = Create("svc_a.log");
        EXPECT_EQ(row.topic, reader->GetTopicName());
        EXPECT_EQ(row.extraTags, reader->GetTopicExtraTags());
        auto block = Block("x", 0);
        PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, block.get());
        EXPECT_EQ(row.topic, group.GetTag("__topic__"));
        for (const auto& [key, value] : row.extraTags) {
            EXPECT_EQ(value, group.GetTag(key));
        }
    }
}

// A failed match and a pattern without groups both yield an empty topic, but only the failed match
// raises an alarm. A single unnamed group adds no tag, two add numbered ones, and a named group
// adds a tag under its own name.
TEST_F(LogFileReaderGroupTest, ExtractTopicFromPathTakesThePathApart) {
    struct Row {
        const char* name;
        const char* format;
        const char* path;
        const char* topic;
        std::vector<std::pair<std::string, std::string>> tags;
        bool alarm;
    };
    const std::vector<Row> rows = {
        {"rotated suffix removed", "/var/log/(\\w+)/a\\.log", "/var/log/app/a.log.3", "app", {}, false},
        {"suffix 9 kept", "/var/log/app/(.*)", "/var/log/app/a.log.9", "a.log.9", {}, false},
        {"suffix 0 kept", "/var/log/app/(.*)", "/var/log/app/a.log.0", "a.log.0", {}, false},
        {"one unnamed group", "/var/log/(\\w+)/.*", "/var/log/app/a.log", "app", {}, false},
        {"two unnamed groups", "/var/log/(\\w+)/(\\w+)\\.log", "/var/log/app/a.log", "app_a",
         {{"__topic_1__", "app"}, {"__topic_2__", "a"}}, false},
        {"a named group", "/var/log/(?<service>\\w+)/.*", "/var/log/app/a.log", "app", {{"service", "app"}}, false},
        {"no group", "/var/log/.*", "/var/log/app/a.log", "", {}, false},
        {"no match", "/opt/(\\w+)/.*", "/var/log/app/a.log", "", {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drains alarms left by earlier rows or tests, so that the count below belongs to this row
        // alone.
        TakeAlarms();
        // The extracted tags are stored in the reader, so each row gets a new one.
        LogFileReader reader("/var/log/app", "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
        EXPECT_EQ(row.topic, reader.ExtractTopicFromPath(row.format, row.path));
        EXPECT_EQ(row.tags, reader.GetTopicExtraTags());
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        // This must be an ASSERT because alarms[0] is read next.
        ASSERT_EQ(row.alarm ? 1U : 0U, alarms.size());
        if (row.alarm) {
            EXPECT_EQ((RaisedAlarm{"CATEGORY_CONFIG_ALARM",
                                   std::string("extract topic by regex fail, exception:, path:") + row.path
                                       + ", regex:" + row.format,
                                   "r", "p", "c", "l", 1}),
                      alarms[0]);
            EXPECT_TRUE(mLog.Contains({"extract topic by regex:fail", "regx:" + std::string(row.format)}));
        }
    }

    // A container reader matches its path inside the container.
    LogFileReader reader("/host/c1/app", "a.log", DevInode(1, 2), ReaderConfig(), Multiline(), Tags());
    // The 8 characters of "/host/c1" are swapped for "/var/log", so the pattern sees
    // "/var/log/app/a.log". Against the host path it would not match.
    reader.SetDockerPath("/var/log", std::string("/host/c1").size());
    EXPECT_EQ("app", reader.ExtractTopicFromPath("/var/log/(\\w+)/.*", "/host/c1/app/a.log"));
}

TEST_F(LogFileReaderGroupTest, TheDefaultTopicRule) {
    struct Row {
        const char* path;
        const char* topic;
    };
    // The extension goes whatever its case, along with a rotation number, but a dot in a directory
    // name stays, as in "/a.b". An "@" part is removed up to the next slash, so "u@host/logs"
    // becomes "u/logs"; with no slash after it, the path is left as it is.
    for (const Row& row : std::vector<Row>{{"/var/log/app.log", "/var/log/app"},
                                           {"/var/log/app.LOG.1", "/var/log/app"},
                                           {"/var/log/app.txt", "/var/log/app"},
                                           {"/var/log/noext", "/var/log/noext"},
                                           {"/home/u@host/logs/x.log", "/home/u/logs/x"},
                                           {"/home/u@host", "/home/u@host"},
                                           {"/a.b/u@host/logs", "/a.b/u/logs"}}) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.topic, LogFileReader::GetDefaultTopic(row.path));
    }
}

} // namespace
} // namespace ferrow::test
