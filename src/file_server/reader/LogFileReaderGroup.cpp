// The event group of a block, its metadata and tags, and the topic of a file path.
#include <boost/regex.hpp>

#include <algorithm>
#include <stdexcept>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/RegexUtil.h"
#include "common/StringTools.h"
#include "common/TimeUtil.h"
#include "file_server/FileServerClock.h"
#include "file_server/FileTagOptions.h"
#include "file_server/reader/ContainerLogFormat.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

const std::string kContentKey = "content";
// Tag values longer than this are cut; the metadata keeps the whole path.
constexpr size_t kMaxPathTagBytes = 511;

} // namespace

PipelineEventGroup LogFileReader::GenerateEventGroup(LogFileReaderPtr& reader, LogBuffer* logBuffer) {
    std::shared_ptr<SourceBuffer> sourceBuffer(std::move(logBuffer->sourceBuffer));
    PipelineEventGroup group(sourceBuffer);
    reader->AddGroupMetadataAndTags(group);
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
    event->SetPosition(static_cast<uint64_t>(logBuffer->readOffset), static_cast<uint64_t>(logBuffer->readLength));
    return group;
}

void LogFileReader::AddGroupMetadataAndTags(PipelineEventGroup& group) const {
    SourceBuffer& buffer = *group.GetSourceBuffer();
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

    // The tag keys are copied too: they belong to the input's options, and a group read
    // before a pipeline update is sent by the new pipeline, after the old input went.
    if (const FileTagOptions* tags = mTagOptions; tags != nullptr) {
        if (!containerLog) {
            const StringView offsetKey = tags->GetFileTagKeyName(TagKey::FILE_OFFSET);
            if (!offsetKey.empty()) {
                group.SetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, offsetKey);
            }
            const StringView inodeKey = tags->GetFileTagKeyName(TagKey::FILE_INODE);
            if (!inodeKey.empty()) {
                group.SetTagNoCopy(buffer.CopyString(inodeKey), buffer.CopyString(std::to_string(mDevInode.inode)));
            }
            const StringView pathKey = tags->GetFileTagKeyName(TagKey::FILE_PATH);
            const std::string& path = GetDockerPath().empty() ? mHostLogPath : GetDockerPath();
            if (!pathKey.empty() && !path.empty()) {
                group.SetTagNoCopy(buffer.CopyString(pathKey),
                                  buffer.CopyString(path.data(), std::min(path.size(), kMaxPathTagBytes)));
            }
        }
        for (const auto& [key, value] : GetContainerMetadatas()) {
            const StringView tagKey = tags->GetFileTagKeyName(key);
            if (!tagKey.empty()) {
                group.SetTag(tagKey, value);
            }
        }
    }
    const SourceDetails& details = Details();
    if (!details.topicName.empty()) {
        group.SetTagNoCopy(RESERVED_KEY_TOPIC, buffer.CopyString(details.topicName));
    }
    for (const auto& [key, value] : details.topicExtraTags) {
        group.SetTag(key, value);
    }
    for (const auto& [key, value] : details.containerExtraTags) {
        group.SetTag(key, value);
    }
}

std::string LogFileReader::ExtractTopicFromPath(const std::string& topicFormat, const std::string& path) {
    std::string subject = GetDockerPath().empty() ? path : GetDockerPath();
    // A rotated copy ("app.log.3") takes the topic of its file; ".0" and ".9" are kept.
    if (subject.size() > 2 && subject[subject.size() - 2] == '.' && subject.back() >= '1' && subject.back() <= '8') {
        subject.resize(subject.size() - 2);
    }

    std::vector<std::string> keys;
    std::vector<std::string> values;
    if (ExtractTopics(subject, topicFormat, keys, values)) {
        if (values.size() == 1) {
            if (keys[0] != "__topic_1__") {
                MutableDetails().topicExtraTags.emplace_back(keys[0], values[0]);
            }
            return values[0];
        }
        std::string topic;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                topic += '_';
            }
            topic += values[i];
            MutableDetails().topicExtraTags.emplace_back(keys[i], values[i]);
        }
        return topic;
    }

    std::string exception;
    std::string topic;
    bool matched = false;
    try {
        if (RegexHangsTheParser(topicFormat)) {
            throw std::invalid_argument("a possessive repeat before a comment");
        }
        const boost::regex reg(topicFormat);
        boost::match_results<const char*> what;
        matched = BoostRegexMatchWithResults(subject.data(), subject.size(), reg, exception, what);
        if (matched) {
            if (what.size() == 2) {
                topic = what[1].str();
            } else if (what.size() > 2) {
                for (size_t i = 1; i < what.size(); ++i) {
                    if (i > 1) {
                        topic += '_';
                    }
                    const std::string text = what[i].matched ? what[i].str() : std::string();
                    topic += text;
                    MutableDetails().topicExtraTags.emplace_back("__topic_" + std::to_string(i) + "__", text);
                }
            }
        }
    } catch (const std::exception& e) {
        exception = e.what();
        matched = false;
    }
    if (!matched) {
        if (exception.empty()) {
            LOG_WARNING(sLogger,
                        ("extract topic by regex", "fail")("project", GetProject())("logstore", GetLogstore())(
                            "path", subject)("regx", topicFormat));
        } else {
            LOG_ERROR(sLogger,
                      ("extract topic by regex", "fail")("exception", exception)("project", GetProject())(
                          "logstore", GetLogstore())("path", subject)("regx", topicFormat));
        }
        SendReaderAlarm(CATEGORY_CONFIG_ALARM,
                        "extract topic by regex fail, exception:" + exception + ", path:" + subject
                            + ", regex:" + topicFormat);
        return std::string();
    }
    return topic;
}

std::string LogFileReader::GetDefaultTopic(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t at = path.find('@');
    std::string topic;
    if (at != std::string::npos) {
        const size_t slash = path.find('/', at);
        if (slash != std::string::npos) {
            const size_t end = (dot != std::string::npos && dot > slash) ? dot : path.size();
            topic = path.substr(0, at) + path.substr(slash, end - slash);
        }
    }
    if (topic.empty()) {
        topic = path.substr(0, dot);
    }
    constexpr size_t kSuffix = 4;
    if (topic.size() >= kSuffix && ToLowerCaseString(topic.substr(topic.size() - kSuffix)) == ".log") {
        topic.resize(topic.size() - kSuffix);
    }
    return topic;
}

} // namespace ferrow
