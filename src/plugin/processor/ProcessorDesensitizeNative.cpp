#include "plugin/processor/ProcessorDesensitizeNative.h"

#include <json/json.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/HashUtil.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"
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

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";
// A rewrite names groups by one digit: the whole match and nine more at most.
constexpr int kMaxRewriteGroups = 10;

} // namespace

struct ProcessorDesensitizeNative::Counts {
    uint64_t failed = 0;
    uint64_t keyNotFound = 0;
    uint64_t successful = 0;
};

// What the pattern is matched against. RE2 matches UTF-8 text, in which a byte that
// starts no valid sequence matches nothing, not even a negated class: one such byte
// inside a secret would end its mask and let the rest of it through. So a value that
// is valid UTF-8 is matched as it is, and one that holds such bytes as a copy in which
// each of them reads U+FFFD; `origin` maps every offset of the copy to the value, whose
// own bytes the output keeps.
struct ProcessorDesensitizeNative::MatchView {
    StringView text;
    const std::vector<uint32_t>* origin = nullptr;

    size_t ValueOffset(size_t at) const { return origin == nullptr ? at : (*origin)[at]; }
    // The value's bytes under the copy's piece `piece` of `text` (null stays null).
    re2::StringPiece ValuePiece(StringView value, const re2::StringPiece& piece) const {
        if (piece.data() == nullptr) {
            return piece;
        }
        const size_t begin = ValueOffset(static_cast<size_t>(piece.data() - text.data()));
        const size_t end = ValueOffset(static_cast<size_t>(piece.data() - text.data()) + piece.size());
        return re2::StringPiece(value.data() + begin, end - begin);
    }
};

// One group's working room, reused from event to event.
struct ProcessorDesensitizeNative::Scratch {
    std::string masked;
    std::string text;
    std::vector<uint32_t> origin;
};

ProcessorDesensitizeNative::ProcessorDesensitizeNative() = default;
ProcessorDesensitizeNative::~ProcessorDesensitizeNative() = default;

namespace {

constexpr ParamSpec kDesensitizeKeys[] = {
    Required("SourceKey", ParamKind::kString, "field whose text is masked"),
    Required("Method",
             ParamKind::kString,
             "\"const\": replace with ReplacingString; \"md5\": replace with the MD5 of what is replaced"),
    Optional("ReplacingString", ParamKind::kString, "", "the replacement; required with Method \"const\""),
    Required("ContentPatternBeforeReplacedString",
             ParamKind::kString,
             "regular expression (RE2) of the text before what is replaced"),
    Required("ReplacedContentPattern", ParamKind::kString, "regular expression (RE2) of what is replaced"),
    Optional("ReplacingAll", ParamKind::kBool, "true", "replace every match (else the first only)"),
};

} // namespace

const ParamTable ProcessorDesensitizeNative::sParams{kDesensitizeKeys, {}};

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
    mRewriteGroups = std::min(kMaxRewriteGroups, 1 + RE2::MaxSubmatch(mReplacingString));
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
    Scratch scratch;
    Counts counts;
    for (PipelineEventPtr& event : events) {
        if (event) {
            ProcessEvent(event, buffer, scratch, counts);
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
                                              Scratch& scratch,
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
        if (!MaskValue(it->second, scratch)) {
            continue;
        }
        const StringView value = buffer.CopyString(scratch.masked.data(), scratch.masked.size());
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

bool ProcessorDesensitizeNative::MaskValue(StringView value, Scratch& scratch) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    size_t invalid = FindInvalidUtf8(bytes, value.size(), 0);
    MatchView view{value};
    if (invalid != value.size()) {
        scratch.text.clear();
        scratch.origin.clear();
        for (size_t from = 0;;) {
            scratch.text.append(value.data() + from, invalid - from);
            for (size_t i = from; i < invalid; ++i) {
                scratch.origin.push_back(static_cast<uint32_t>(i));
            }
            if (invalid == value.size()) {
                break;
            }
            // A piece of the stand-in character maps to the byte it stands for.
            scratch.text.append(kReplacementCharacter, sizeof(kReplacementCharacter) - 1);
            scratch.origin.push_back(static_cast<uint32_t>(invalid));
            scratch.origin.push_back(static_cast<uint32_t>(invalid + 1));
            scratch.origin.push_back(static_cast<uint32_t>(invalid + 1));
            from = invalid + 1;
            invalid = FindInvalidUtf8(bytes, value.size(), from);
        }
        scratch.origin.push_back(static_cast<uint32_t>(value.size()));
        view = MatchView{StringView(scratch.text.data(), scratch.text.size()), &scratch.origin};
    }
    // Most values hold no secret: find that out without building anything.
    const re2::StringPiece text(view.text.data(), view.text.size());
    if (!mRegex->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
        return false;
    }
    return mMethod == MD5_OPTION ? MaskWithDigest(value, view, scratch.masked)
                                 : MaskWithConstant(value, view, scratch.masked);
}

bool ProcessorDesensitizeNative::MaskWithConstant(StringView value, const MatchView& view, std::string& masked) const {
    // As RE2::GlobalReplace (RE2::Replace for the first match only) over the view.
    const re2::StringPiece text(view.text.data(), view.text.size());
    re2::StringPiece groups[kMaxRewriteGroups];
    re2::StringPiece pieces[kMaxRewriteGroups];
    masked.clear();
    bool any = false;
    size_t copied = 0;
    size_t position = 0;
    size_t lastEnd = std::string::npos;
    while (position <= text.size()
           && mRegex->Match(text, position, text.size(), RE2::UNANCHORED, groups, mRewriteGroups)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        if (groups[0].empty() && start == lastEnd) {
            // An empty match right behind the last one: step over one character.
            if (start >= text.size()) {
                break;
            }
            position = start + CharacterSize(view.text, start);
            continue;
        }
        for (int i = 0; i < mRewriteGroups; ++i) {
            pieces[i] = view.ValuePiece(value, groups[i]);
        }
        const size_t valueStart = view.ValueOffset(start);
        masked.append(value.data() + copied, valueStart - copied);
        mRegex->Rewrite(&masked, mReplacingString, pieces, mRewriteGroups);
        copied = view.ValueOffset(end);
        position = lastEnd = end;
        any = true;
        if (!mReplacingAll) {
            break;
        }
    }
    if (!any) {
        return false;
    }
    masked.append(value.data() + copied, value.size() - copied);
    return true;
}

bool ProcessorDesensitizeNative::MaskWithDigest(StringView value, const MatchView& view, std::string& masked) const {
    const re2::StringPiece text(view.text.data(), view.text.size());
    re2::StringPiece groups[2];
    masked.clear();
    bool any = false;
    size_t copied = 0;
    size_t position = 0;
    while (position <= text.size() && mRegex->Match(text, position, text.size(), RE2::UNANCHORED, groups, 2)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        if (groups[0].empty()) {
            // An empty match hides nothing: step over one character and search on,
            // keeping what was masked so far.
            if (start >= text.size()) {
                break;
            }
            position = start + CharacterSize(view.text, start);
            continue;
        }
        // Group 1 is the context; it takes no part when the context pattern's own
        // parentheses split the alternation, and then the whole match is masked.
        const size_t contextEnd = groups[1].data() != nullptr
            ? static_cast<size_t>(groups[1].data() - text.data()) + groups[1].size()
            : start;
        const size_t secretStart = view.ValueOffset(contextEnd);
        const size_t secretEnd = view.ValueOffset(end);
        masked.append(value.data() + copied, secretStart - copied);
        masked += CalculateMD5(value.substr(secretStart, secretEnd - secretStart));
        copied = secretEnd;
        position = end;
        any = true;
        if (!mReplacingAll || end == text.size()) {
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
