#include "plugin/processor/ProcessorDesensitizeNative.h"

#include <json/json.h>
#include <re2/re2.h>

#include <algorithm>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/HashUtil.h"
#include "common/ParamExtractor.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

const std::string ProcessorDesensitizeNative::sName = "processor_desensitize_native";

namespace {

// Bytes of the UTF-8 sequence that starts at `position`, as far as the text goes; one
// for a byte that starts none.
size_t CharacterSize(StringView text, size_t position) {
    const auto lead = static_cast<unsigned char>(text[position]);
    size_t size = 1;
    if (lead >= 0xF0 && lead <= 0xF7) {
        size = 4;
    } else if (lead >= 0xE0) {
        size = lead <= 0xEF ? 3 : 1;
    } else if (lead >= 0xC0) {
        size = 2;
    }
    return std::min(size, text.size() - position);
}

} // namespace

struct ProcessorDesensitizeNative::Counts {
    uint64_t failed = 0;
    uint64_t keyNotFound = 0;
    uint64_t successful = 0;
};

ProcessorDesensitizeNative::ProcessorDesensitizeNative() = default;
ProcessorDesensitizeNative::~ProcessorDesensitizeNative() = default;

bool ProcessorDesensitizeNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    std::string method;
    if (!GetMandatoryStringParam(config, "Method", method, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (method == "const") {
        mMethod = CONST_OPTION;
    } else if (method == "md5") {
        mMethod = MD5_OPTION;
    } else {
        return AbortOnParamError(context, sName, "string param Method is not valid");
    }
    std::string replacing;
    if (mMethod == CONST_OPTION && !GetMandatoryStringParam(config, "ReplacingString", replacing, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    mReplacingString = "\\1" + replacing;
    if (!GetMandatoryStringParam(config, "ContentPatternBeforeReplacedString", mContentPatternBeforeReplacedString,
                                 errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!GetMandatoryStringParam(config, "ReplacedContentPattern", mReplacedContentPattern, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    // Errors are reported here, not on the agent's standard error.
    RE2::Options options;
    options.set_log_errors(false);
    mRegex = std::make_shared<RE2>("(" + mContentPatternBeforeReplacedString + ")" + mReplacedContentPattern, options);
    if (!mRegex->ok()) {
        return AbortOnParamError(
            context,
            sName,
            "param ContentPatternBeforeReplacedString or ReplacedContentPattern is not a valid regex: "
                + mRegex->error());
    }
    // A rewrite naming a group the pattern lacks would be refused at every match.
    std::string rewriteError;
    if (mMethod == CONST_OPTION && !mRegex->CheckRewriteString(mReplacingString, &rewriteError)) {
        return AbortOnParamError(
            context, sName, "param ReplacingString is not a valid rewrite string: " + rewriteError);
    }
    if (!GetOptionalBoolParam(config, "ReplacingAll", mReplacingAll, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mReplacingAll);
    }

    mDiscardedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    mOutFailedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL);
    mOutKeyNotFoundEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_KEY_NOT_FOUND_EVENTS_TOTAL);
    mOutSuccessfulEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_SUCCESSFUL_EVENTS_TOTAL);
    return true;
}

bool ProcessorDesensitizeNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>();
}

void ProcessorDesensitizeNative::Process(PipelineEventGroup& logGroup) {
    EventsContainer& events = logGroup.MutableEvents();
    if (events.empty()) {
        return;
    }
    SourceBuffer& buffer = *logGroup.GetSourceBuffer();
    // One scratch string for the group, so its room is reused from event to event.
    std::string masked;
    Counts counts;
    for (PipelineEventPtr& event : events) {
        if (event) {
            ProcessEvent(event, buffer, masked, counts);
        }
    }
    if (counts.failed != 0) {
        AddCounter(mOutFailedEventsTotal, counts.failed);
    }
    if (counts.keyNotFound != 0) {
        AddCounter(mOutKeyNotFoundEventsTotal, counts.keyNotFound);
    }
    if (counts.successful != 0) {
        AddCounter(mOutSuccessfulEventsTotal, counts.successful);
    }
}

void ProcessorDesensitizeNative::ProcessEvent(PipelineEventPtr& event,
                                              SourceBuffer& buffer,
                                              std::string& masked,
                                              Counts& counts) const {
    if (!IsSupportedEvent(event)) {
        ++counts.failed;
        return;
    }
    LogEvent& log = event.Cast<LogEvent>();
    bool found = false;
    bool processed = false;
    for (auto it = log.begin(); it != log.end(); ++it) {
        if (it->first != mSourceKey) {
            continue;
        }
        found = true;
        if (it->second.empty()) {
            continue;
        }
        processed = true;
        // A value without a match keeps its bytes: writing back a copy would change nothing.
        if (!MaskValue(it->second, masked)) {
            continue;
        }
        const StringView value = buffer.CopyString(masked.data(), masked.size());
        // Through the setter, which keeps the byte count, unless a later entry of the
        // same key holds the key's index.
        if (&*log.FindContent(it->first) == &*it) {
            log.SetContentNoCopy(it->first, value);
        } else {
            it->second = value;
        }
    }
    if (processed) {
        ++counts.successful;
    } else if (found) {
        ++counts.keyNotFound;
    } else {
        ++counts.failed;
    }
}

bool ProcessorDesensitizeNative::MaskValue(StringView value, std::string& masked) const {
    if (mMethod == MD5_OPTION) {
        return MaskWithDigest(value, masked);
    }
    const re2::StringPiece text(value.data(), value.size());
    // Most values hold no secret: find that out without copying them.
    if (!mRegex->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
        return false;
    }
    masked.assign(value.data(), value.size());
    if (mReplacingAll) {
        return RE2::GlobalReplace(&masked, *mRegex, mReplacingString) > 0;
    }
    return RE2::Replace(&masked, *mRegex, mReplacingString);
}

bool ProcessorDesensitizeNative::MaskWithDigest(StringView value, std::string& masked) const {
    const re2::StringPiece text(value.data(), value.size());
    re2::StringPiece groups[2];
    masked.clear();
    bool any = false;
    size_t copied = 0;
    size_t position = 0;
    while (position <= value.size()
           && mRegex->Match(text, position, text.size(), RE2::UNANCHORED, groups, 2)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        if (groups[0].empty()) {
            // An empty match hides nothing: step over one character and search on,
            // keeping what was masked so far.
            if (start >= value.size()) {
                break;
            }
            position = start + CharacterSize(value, start);
            continue;
        }
        // Group 1 is the context; it takes no part when the context pattern's own
        // parentheses split the alternation, and then the whole match is masked.
        const size_t contextEnd = groups[1].data() != nullptr
            ? static_cast<size_t>(groups[1].data() - text.data()) + groups[1].size()
            : start;
        masked.append(value.data() + copied, contextEnd - copied);
        masked += CalculateMD5(value.substr(contextEnd, end - contextEnd));
        copied = position = end;
        any = true;
        if (!mReplacingAll || end == value.size()) {
            break;
        }
    }
    if (!any) {
        return false;
    }
    masked.append(value.data() + copied, value.size() - copied);
    return true;
}

} // namespace ferrow
