// Where a reader's bytes come from beyond its host file, and the tags its event groups
// carry of it: the container the file lies in (its id, the file's path inside it, its
// metadata and tags) and the topic its path gives. Only readers of containers or of a
// topic hold any of it, made on first use: an idle reader of a plain file holds a null
// pointer, and there can be thousands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/TagConstants.h"

namespace ferrow {

class FileTagOptions;
class PipelineEventGroup;

class ReaderSource {
public:
    struct Details {
        std::string containerID;
        // The file's path inside its container, empty when it is not in one.
        std::string dockerPath;
        // The container path the metrics record is named by, when it was not the host
        // path (the container path may change later; the record keeps its labels).
        std::string metricDockerPath;
        std::string topicName;
        std::vector<std::pair<std::string, std::string>> topicExtraTags;
        std::vector<std::pair<TagKey, std::string>> containerMetadatas;
        std::vector<std::pair<std::string, std::string>> containerExtraTags;
        int64_t containerStoppedTime = 0;
        int64_t readStoppedContainerAlarmTime = 0;
    };

    // Empty details while none were made.
    const Details& Get() const;
    Details& Mutable();
    // Null while none were made.
    Details* Find() { return mDetails.get(); }

    // What a group gets after its path and source id: for a file outside a container
    // the offset key and the inode and path tags its options name (the path inside the
    // container when there is one, cut to 511 bytes), the container's metadata under
    // their tag keys, then the topic and its tags, then the container's tags. The keys
    // are copied: they belong to the input's options, and a group read before a
    // pipeline update is sent by the new pipeline, after the old input went.
    void AddTags(PipelineEventGroup& group,
                 const FileTagOptions* tags,
                 bool containerLog,
                 const std::string& hostLogPath,
                 uint64_t inode) const;

    struct TopicMatch {
        bool matched = false;
        std::string topic;
        // The text matched: the path inside the container when there is one, without a
        // rotated copy's ".1" to ".8".
        std::string subject;
        // The expression's error; empty when it merely did not match.
        std::string error;
    };
    // The topic `topicFormat` gives `path`; the groups it captures are appended to the
    // topic tags.
    TopicMatch ExtractTopic(const std::string& topicFormat, const std::string& path);
    // The topic of the default topic rule.
    static std::string DefaultTopic(const std::string& path);

private:
    std::unique_ptr<Details> mDetails;
};

} // namespace ferrow
