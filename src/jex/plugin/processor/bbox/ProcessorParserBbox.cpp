/*
 * Walks the bytes of each raw event as a run of records, trying a decoder at the current position
 * and moving on by a step that depends on the outcome. ReplaceEvents calls ProcessEvent for each
 * event of a non-empty group and then puts the collected log events in place of the old ones. A
 * whole record becomes one log event, while a failed attempt only raises a counter, and the
 * counters end up in one warning per raw event. No member is written, so each call works on its
 * arguments and locals alone.
 */
#include "jex/plugin/processor/bbox/ProcessorParserBbox.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/ParamTable.h"
#include "jex/JexConstants.h"
#include "jex/plugin/processor/ReplaceEvents.h"
#include "jex/plugin/processor/bbox/event_raw/base/DecodeWarnings.h"
#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

using bbox::EventRaw::Plimsett;
using bbox::EventRaw::ScopedDecodeWarningLimit;

constexpr StringView kBboxTypeValue = "bbox";
constexpr StringView kDateTypeKey = JEX_DATE_TYPE_KEY;
constexpr StringView kDateTypeValue = JEX_DATE_TYPE_JSON;
// The decoder's own warnings during one walk; the walk's summary line counts the rest.
constexpr uint32_t kDecoderWarningsPerWalk = 10;

} // namespace

const std::string ProcessorBbox::sName = "processor_bbox";
const ParamTable ProcessorBbox::sParams{};

bool ProcessorBbox::Init(const Json::Value&) {
    return true;
}

bool ProcessorBbox::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<RawEvent>();
}

void ProcessorBbox::Process(PipelineEventGroup& group) {
    // The group is captured because new log events are created from it, while they are collected
    // in the separate list, so the list being iterated is not the one appended to.
    ReplaceEvents(group, [&](const PipelineEventPtr& event, EventsContainer& newEvents) {
        ProcessEvent(event, newEvents, group);
    });
}

void ProcessorBbox::ProcessEvent(const PipelineEventPtr& event,
                                 EventsContainer& newEvents,
                                 PipelineEventGroup& group) const {
    if (!IsSupportedEvent(event)) {
        return;
    }
    const StringView content = event.Cast<RawEvent>().GetContent();
    if (content.empty()) {
        LOG_WARNING(sLogger, ("[bbox] empty event", ""));
        return;
    }
    // Cursor and remainder move together by the same step, so cursor plus remainder stays at the
    // end of the content.
    const auto* cursor = reinterpret_cast<const uint8_t*>(content.data());
    uint64_t remainder = content.size();
    uint64_t refused = 0;
    uint64_t failed = 0;
    // The budget is set per raw event, so noisy data in one event does not use up the warnings of
    // the next.
    ScopedDecodeWarningLimit limit(kDecoderWarningsPerWalk);
    while (remainder > 0) {
        const Plimsett decoder(cursor, remainder);
        uint64_t step = 0;
        if (decoder.IsValid()) {
            // The declared size, not the bytes the parameters took: padding after the
            // parameters is no place for records.
            int32_t declared = 0;
            std::memcpy(&declared, cursor, sizeof(declared));
            // The extra one skips the framing byte: a declared size of 40 puts the next attempt 41
            // bytes further on.
            step = static_cast<uint64_t>(declared) + 1;
            std::unique_ptr<LogEvent> log = group.CreateLogEvent(true);
            log->SetTimestamp(static_cast<int64_t>(decoder.GetHeader().timestamp));
            log->SetContent(JEX_CONTENT_KEY, decoder.AsJsonStr());
            log->SetContent(JEX_TYPE_KEY, kBboxTypeValue);
            log->SetContent(kDateTypeKey, kDateTypeValue);
            newEvents.emplace_back(std::move(log), true, nullptr);
        } else {
            // A consumed size of 0 counts as a refused position and moves one byte; a record that
            // broke off after 12 consumed bytes counts as failed and moves 13. The added one also
            // guarantees progress, without which the loop could not end.
            const uint64_t consumed = decoder.GetConsumedSize();
            ++(consumed == 0 ? refused : failed);
            step = consumed + 1;
        }
        // A last record may lack its framing byte: with 40 bytes left and a step of 41, the clamp
        // brings the unsigned remainder to 0 instead of letting it wrap to a huge value.
        if (step > remainder) {
            step = remainder;
        }
        cursor += step;
        remainder -= step;
    }
    if (refused > 0 || failed > 0) {
        LOG_WARNING(sLogger, ("[bbox] decode event failed", "")("positions refused", refused)("records failed", failed));
    }
}

} // namespace ferrow
