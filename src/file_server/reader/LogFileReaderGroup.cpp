// The event group of a block and its metadata; the tags and topics are the source's.
#include <string>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/TimeUtil.h"
#include "file_server/FileServerClock.h"
#include "file_server/reader/ContainerLogFormat.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// Turns a block that was already read into an event group with one log event, whose content is the
// block's whole text. GenerateEventGroup takes over the block's arena first, so the text and the
// source id written by AddGroupMetadataAndTags live in one buffer. Topic extraction stands apart:
// it asks the source and reports a failed match by log and alarm.
const std::string kContentKey = "content";

} // namespace

PipelineEventGroup LogFileReader::GenerateEventGroup(LogFileReaderPtr& reader, LogBuffer* logBuffer) {
    // The move leaves the LogBuffer without its arena while its text still points there, so one
    // LogBuffer makes one group.
    std::shared_ptr<SourceBuffer> sourceBuffer(std::move(logBuffer->sourceBuffer));
    PipelineEventGroup group(sourceBuffer);
    reader->AddGroupMetadataAndTags(group);
    // ReadLog's block sets this when the block before it was split inside a record, so this text
    // starts mid-record.
    if (logBuffer->continuesRecord) {
        group.SetMetadataNoCopy(EventGroupMetaKey::LOG_CONTINUES_RECORD, StringView("true"));
    }
    group.SetSourcePosition({reader->GetDevInode(), logBuffer->readOffset});

    LogEvent* event = group.AddLogEvent();
    int64_t now = FileServerNowSec();
    if (AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust()) {
        now += GetTimeDelta();
    }
    event->SetTimestamp(now);
    event->SetContentNoCopy(kContentKey, logBuffer->text);
    // The length counts raw file bytes, not the text: "abc" and a line feed read at offset 100
    // give position 100 and length 4, though the content has 3 bytes.
    event->SetPosition(static_cast<uint64_t>(logBuffer->readOffset), static_cast<uint64_t>(logBuffer->readLength));
    return group;
}

void LogFileReader::AddGroupMetadataAndTags(PipelineEventGroup& group) const {
    SourceBuffer& buffer = *group.GetSourceBuffer();
    // DetectContainerFormat sets 2 when the file begins with '{' and 1 otherwise, even for an
    // empty file; other values get the host path instead of a format mark.
    const bool containerLog = mContainerLogFormat == 1 || mContainerLogFormat == 2;
    if (mContainerLogFormat == 1) {
        group.SetMetadataNoCopy(EventGroupMetaKey::CONTAINER_LOG_FORMAT, ContainerLogFormat::CriTextMark);
    } else if (mContainerLogFormat == 2) {
        group.SetMetadataNoCopy(EventGroupMetaKey::CONTAINER_LOG_FORMAT, ContainerLogFormat::JsonFileMark);
    } else {
        group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, mHostLogPath);
    }
    // Made in the group's own buffer: readers keep only its parts.
    const size_t idSize = SourceIdSize();
    StringBuffer id = buffer.AllocateStringBuffer(idSize);
    WriteSourceId(id.data);
    group.SetMetadataNoCopy(EventGroupMetaKey::SOURCE_ID, StringView(id.data, idSize));

    mSource.AddTags(group, mTagOptions, containerLog, mHostLogPath, mIdentity.GetDevInode().inode);
}

std::string LogFileReader::ExtractTopicFromPath(const std::string& topicFormat, const std::string& path) {
    ReaderSource::TopicMatch match = mSource.ExtractTopic(topicFormat, path);
    if (match.matched) {
        return std::move(match.topic);
    }
    const std::string& subject = match.subject;
    if (match.error.empty()) {
        LOG_WARNING(sLogger,
                    ("extract topic by regex", "fail")("project", GetProject())("logstore", GetLogstore())(
                        "path", subject)("regx", topicFormat));
    } else {
        LOG_ERROR(sLogger,
                  ("extract topic by regex", "fail")("exception", match.error)("project", GetProject())(
                      "logstore", GetLogstore())("path", subject)("regx", topicFormat));
    }
    // Sent for a plain mismatch too, where the text after "exception:" is empty.
    SendReaderAlarm(CATEGORY_CONFIG_ALARM,
                    "extract topic by regex fail, exception:" + match.error + ", path:" + subject
                        + ", regex:" + topicFormat);
    // An empty topic is the only sign of failure the caller gets.
    return std::string();
}

std::string LogFileReader::GetDefaultTopic(const std::string& path) {
    return ReaderSource::DefaultTopic(path);
}

} // namespace ferrow
