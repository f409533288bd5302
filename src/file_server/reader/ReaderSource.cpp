/*
 * Builds the tags and the topic of a reader's event groups. Writers reach the details through
 * Mutable, which allocates them on first use, while AddTags reads them through Get, which falls
 * back to one shared empty object. ExtractTopic tries its format with ExtractTopics first and as a
 * boost expression only when that fails. It appends captured groups to the topic tags but merely
 * returns the topic: topicName is not set here, and AddTags writes a topic only when it is
 * non-empty.
 */
#include "file_server/reader/ReaderSource.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <stdexcept>

#include "common/RegexUtil.h"
#include "common/StringTools.h"
#include "file_server/FileTagOptions.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {

// Tag values longer than this are cut; the metadata keeps the whole path.
constexpr size_t kMaxPathTagBytes = 511;

} // namespace

const ReaderSource::Details& ReaderSource::Get() const {
    static const Details kNone;
    return mDetails ? *mDetails : kNone;
}

ReaderSource::Details& ReaderSource::Mutable() {
    if (!mDetails) {
        mDetails = std::make_unique<Details>();
    }
    return *mDetails;
}

void ReaderSource::AddTags(PipelineEventGroup& group,
                           const FileTagOptions* tags,
                           bool containerLog,
                           const std::string& hostLogPath,
                           uint64_t inode) const {
    SourceBuffer& buffer = *group.GetSourceBuffer();
    const Details& details = Get();
    if (tags != nullptr) {
        if (!containerLog) {
            const StringView offsetKey = tags->GetFileTagKeyName(TagKey::FILE_OFFSET);
            if (!offsetKey.empty()) {
                group.SetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, offsetKey);
            }
            const StringView inodeKey = tags->GetFileTagKeyName(TagKey::FILE_INODE);
            if (!inodeKey.empty()) {
                // SetTagNoCopy keeps only a view, so both strings are first copied into the
                // group's own buffer; the number's text is a temporary that ends with this
                // statement.
                group.SetTagNoCopy(buffer.CopyString(inodeKey), buffer.CopyString(std::to_string(inode)));
            }
            const StringView pathKey = tags->GetFileTagKeyName(TagKey::FILE_PATH);
            const std::string& path = details.dockerPath.empty() ? hostLogPath : details.dockerPath;
            if (!pathKey.empty() && !path.empty()) {
                group.SetTagNoCopy(buffer.CopyString(pathKey),
                                  buffer.CopyString(path.data(), std::min(path.size(), kMaxPathTagBytes)));
            }
        }
        // Runs for container logs too, unlike the tags above, but needs the options, which alone
        // give the key names; an empty name drops the tag.
        for (const auto& [key, value] : details.containerMetadatas) {
            const StringView tagKey = tags->GetFileTagKeyName(key);
            if (!tagKey.empty()) {
                group.SetTag(tagKey, value);
            }
        }
    }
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

ReaderSource::TopicMatch ReaderSource::ExtractTopic(const std::string& topicFormat, const std::string& path) {
    TopicMatch result;
    std::string& subject = result.subject;
    subject = Get().dockerPath.empty() ? path : Get().dockerPath;
    // A rotated copy ("app.log.3") takes the topic of its file; ".0" and ".9" are kept.
    if (subject.size() > 2 && subject[subject.size() - 2] == '.' && subject.back() >= '1' && subject.back() <= '8') {
        // "app.log.3" becomes "app.log"; "app.log.12" stays whole, because the character before
        // its last is '1' and not a dot.
        subject.resize(subject.size() - 2);
    }

    std::vector<std::string> keys;
    std::vector<std::string> values;
    if (ExtractTopics(subject, topicFormat, keys, values)) {
        result.matched = true;
        if (values.size() == 1) {
            // This is the name the expression branch below would build for group 1. There a single
            // group gives a topic and no tag, and the same holds here.
            if (keys[0] != "__topic_1__") {
                Mutable().topicExtraTags.emplace_back(keys[0], values[0]);
            }
            result.topic = values[0];
            return result;
        }
        std::string& topic = result.topic;
        // Values "a" and "b" give the topic "a_b" and one tag each.
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                topic += '_';
            }
            topic += values[i];
            Mutable().topicExtraTags.emplace_back(keys[i], values[i]);
        }
        return result;
    }

    std::string& topic = result.topic;
    bool matched = false;
    try {
        // Tested before the expression is constructed. Throwing sends it down the same path as one
        // boost rejects: the text lands in result.error and the result is no match.
        if (RegexHangsTheParser(topicFormat)) {
            throw std::invalid_argument("a possessive repeat before a comment");
        }
        const boost::regex reg(topicFormat);
        boost::match_results<const char*> what;
        matched = BoostRegexMatchWithResults(subject.data(), subject.size(), reg, result.error, what);
        if (matched) {
            // Entry 0 is the whole match, so size 2 means one group. An expression without groups
            // has size 1: it matches and leaves the topic empty.
            if (what.size() == 2) {
                topic = what[1].str();
            } else if (what.size() > 2) {
                for (size_t i = 1; i < what.size(); ++i) {
                    if (i > 1) {
                        topic += '_';
                    }
                    // A group that took no part keeps its place with empty text: (a)?(b) on "b"
                    // gives the topic "_b" and an empty first tag.
                    const std::string text = what[i].matched ? what[i].str() : std::string();
                    topic += text;
                    Mutable().topicExtraTags.emplace_back("__topic_" + std::to_string(i) + "__", text);
                }
            }
        }
    } catch (const std::exception& e) {
        result.error = e.what();
        matched = false;
    }
    result.matched = matched;
    if (!matched) {
        topic.clear();
    }
    return result;
}

std::string ReaderSource::DefaultTopic(const std::string& path) {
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
        // Also reached when no slash follows the '@'. Without a dot, npos makes substr take the
        // whole path.
        topic = path.substr(0, dot);
    }
    constexpr size_t kSuffix = 4;
    // Catches what is left of a rotated name: "/x/app.log.1" lost ".1" above and becomes "/x/app"
    // here.
    if (topic.size() >= kSuffix && ToLowerCaseString(topic.substr(topic.size() - kSuffix)) == ".log") {
        topic.resize(topic.size() - kSuffix);
    }
    return topic;
}

} // namespace ferrow
