/*
 * Replaces each log event that can be split with one event per piece of its source field. Init
 * settles the field, the split byte and the raw-content switch, and processing only reads them
 * afterwards. Process has SplitOneEvent fill a fresh list in input order and swaps it in at the
 * end, so the list being walked keeps its length during the loop. The cutting works on offsets
 * into the block, and PieceMaker turns each offset and length into an event.
 */
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"

#include <json/json.h>

#include <cstring>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "models/LogEvent.h"
#include "plugin/processor/inner/LineSplitting.h"

namespace ferrow {

const std::string ProcessorSplitLogStringNative::sName = "processor_split_string_native";

namespace {

constexpr ParamSpec kSplitStringKeys[] = {
    Optional("SourceKey", ParamKind::kString, "content", "field holding the block to split"),
    Optional("SplitChar", ParamKind::kInt, "10 (line feed)", "byte value that ends a record; 0 for JSON records"),
    Optional("EnableRawContent",
             ParamKind::kBool,
             "false",
             "emit raw events (set by the file input when nothing looks into the records)"),
};

} // namespace

const ParamTable ProcessorSplitLogStringNative::sParams{kSplitStringKeys, {}};

bool ProcessorSplitLogStringNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mSourceKey);
    }
    // Preset from the member, so a call that leaves the variable alone stores the same byte back.
    // A negative value wraps: -1 gives 0xFF.
    int32_t splitChar = static_cast<unsigned char>(mSplitChar);
    if (GetOptionalIntParam(config, "SplitChar", splitChar, errorMsg)) {
        // Only the low byte counts: 266 splits at line feeds.
        mSplitChar = static_cast<char>(static_cast<uint32_t>(splitChar) & 0xFFu);
    } else {
        DefaultParamWithWarning(context, sName, errorMsg, "\\n");
    }
    if (!GetOptionalBoolParam(config, "EnableRawContent", mEnableRawContent, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mEnableRawContent);
    }
    return true;
}

bool ProcessorSplitLogStringNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    if (event.Is<LogEvent>()) {
        return true;
    }
    ReportUnexpectedEvent(GetContext(), sName, "unsupported log event");
    return false;
}

void ProcessorSplitLogStringNative::Process(PipelineEventGroup& logGroup) {
    EventsContainer& events = logGroup.MutableEvents();
    if (events.empty()) {
        return;
    }
    EventsContainer out;
    out.reserve(events.size());
    for (PipelineEventPtr& entry : events) {
        if (entry) {
            SplitOneEvent(logGroup, entry, out);
        }
    }
    // The split sources die with the old list.
    events.swap(out);
}

void ProcessorSplitLogStringNative::SplitOneEvent(PipelineEventGroup& group,
                                                  PipelineEventPtr& entry,
                                                  EventsContainer& out) const {
    const LogEvent* taken = TakeSplittableEvent(*this, entry, mSourceKey, out);
    if (taken == nullptr) {
        return;
    }
    const LogEvent& source = *taken;
    const StringView value = source.GetContent(mSourceKey);
    // The name is copied into the group's buffer once per source event, so the key given to the
    // pieces does not depend on this processor's own string.
    const StringBuffer key = group.GetSourceBuffer()->CopyString(mSourceKey);
    // A source with an empty field yields no piece and so drops out of the group.
    if (value.empty()) {
        return;
    }
    const PieceMaker pieces(group, source, value, key, mEnableRawContent);
    const char* data = value.data();
    const size_t size = value.size();
    size_t begin = 0;
    while (begin < size) {
        const void* found = std::memchr(data + begin, mSplitChar, size - begin);
        const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
        pieces.Append(begin, end - begin, out);
        // Steps over the split byte. With ';' as that byte, "a;;b;" gives the offset and length
        // pairs (0,1), (2,0) and (3,1); begin is then 5, the size, so a closing split byte adds no
        // empty piece.
        begin = end + 1;
    }
}

} // namespace ferrow
