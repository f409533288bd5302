/*
 * Converts event groups to protocol-buffer messages and back, one event at a time. Each
 * group-level function finds the single kind of event involved, then runs a shared list template
 * that calls the converter for that kind on each event. Going out, elements are built directly in
 * the message's own list; coming in, they collect in a scratch list that joins the group only once
 * the whole list has converted. Group tags follow last in both directions, so a failed conversion
 * adds none. Timestamps of logs, metrics and spans pass through one pair of helpers that must stay
 * inverse to each other.
 */
#include "protobuf/models/ProtocolConversion.h"

#include <algorithm>

#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SpanEvent.h"
#include "protobuf/models/pipeline_event_group.pb.h"

namespace ferrow {

namespace {

// Signed on purpose: dividing an int64_t by an unsigned constant would turn a negative count into
// a huge positive one and break FromPBTimestamp for times before the epoch.
constexpr int64_t kNanosPerSecond = 1000000000;

using PBMap = google::protobuf::Map<std::string, std::string>;

// Seconds and the nanosecond part as one count of nanoseconds, wrapping like the
// unsigned 64-bit field it goes into.
uint64_t ToPBTimestamp(const PipelineEvent& event) {
    // Both operands are cast before multiplying because unsigned overflow wraps, while signed
    // overflow is undefined. Second -1 with nanosecond part 999999999 gives 2^64 - 1000000000 +
    // 999999999 = 2^64 - 1, which reads back as -1 when taken as signed.
    uint64_t nanos = static_cast<uint64_t>(event.GetTimestamp()) * static_cast<uint64_t>(kNanosPerSecond);
    // An event without a nanosecond part counts as part 0. The message cannot tell the two apart,
    // and the way back passes a part in every case.
    if (auto part = event.GetTimestampNanosecond()) {
        nanos += *part;
    }
    return nanos;
}

// The count is signed; floor division keeps the nanosecond part in 0..999999999
// for times before the epoch too.
void FromPBTimestamp(uint64_t timestamp, PipelineEvent& event) {
    auto nanos = static_cast<int64_t>(timestamp);
    int64_t seconds = nanos / kNanosPerSecond;
    int64_t part = nanos % kNanosPerSecond;
    // C++ division truncates toward zero, so a negative count can leave a negative remainder. For
    // -1 the division gives 0 seconds and part -1; the correction makes it second -1 and part
    // 999999999, the pair that ToPBTimestamp turns into -1 again.
    if (part < 0) {
        part += kNanosPerSecond;
        --seconds;
    }
    event.SetTimestamp(seconds, static_cast<uint32_t>(part));
}

// Insertion keeps a value the map already holds for the key.
void InsertInto(PBMap& map, StringView key, StringView value) {
    map.insert(google::protobuf::MapPair<std::string, std::string>(std::string(key), std::string(value)));
}

// Takes whatever range yields elements with `first` and `second`, so the tags of groups, metrics,
// spans, inner span events and links share one path.
template <typename Tags>
void InsertAll(PBMap& map, const Tags& tags) {
    for (const auto& tag : tags) {
        InsertInto(map, tag.first, tag.second);
    }
}

} // namespace

// Scalar fields are overwritten, while contents are appended to what dst already holds; a caller
// wanting an exact copy passes a fresh message.
bool TransferLogEventToPB(const LogEvent& src, models::LogEvent& dst) {
    dst.set_timestamp(ToPBTimestamp(src));
    auto* contents = dst.mutable_contents();
    // Reserve takes a total capacity, not an increment, hence the current size is added.
    contents->Reserve(contents->size() + static_cast<int>(src.Size()));
    for (const auto& kv : src) {
        auto* content = contents->Add();
        // Pointer and length are passed together, so a value with embedded zero bytes is copied
        // whole and needs no terminator.
        content->set_key(kv.first.data(), kv.first.size());
        content->set_value(kv.second.data(), kv.second.size());
    }
    dst.set_level(src.GetLevel().data(), src.GetLevel().size());
    auto [offset, rawSize] = src.GetPosition();
    dst.set_fileoffset(offset);
    dst.set_rawsize(rawSize);
    return true;
}

bool TransferPBToLogEvent(const models::LogEvent& src, LogEvent& dst) {
    FromPBTimestamp(src.timestamp(), dst);
    for (const auto& content : src.contents()) {
        dst.SetContent(content.key(), content.value());
    }
    dst.SetLevel(src.level());
    dst.SetPosition(src.fileoffset(), src.rawsize());
    return true;
}

// The timestamp and name are written before the value is checked, so a refused metric leaves dst
// partly filled.
bool TransferMetricEventToPB(const MetricEvent& src, models::MetricEvent& dst, std::string& errMsg) {
    dst.set_timestamp(ToPBTimestamp(src));
    dst.set_name(src.GetName().data(), src.GetName().size());
    // GetValue yields a null pointer when the metric holds something other than a single value,
    // which is the only refusal here.
    const auto* single = src.GetValue<UntypedSingleValue>();
    if (single == nullptr) {
        errMsg = "error transfer MetricEvent to PB: unsupported value type";
        return false;
    }
    // Taking the mutable submessage also selects this member of the value oneof, which
    // TransferPBToMetricEvent tests through Value_case.
    dst.mutable_untypedsinglevalue()->set_value(single->mValue);
    InsertAll(*dst.mutable_tags(), src.GetTags());
    return true;
}

bool TransferPBToMetricEvent(const models::MetricEvent& src, MetricEvent& dst, std::string& errMsg) {
    FromPBTimestamp(src.timestamp(), dst);
    dst.SetName(src.name());
    // The case is tested before the value is read: the getter of an unselected oneof member
    // returns a default instance, so a message without a single value would otherwise pass as 0.
    if (src.Value_case() != models::MetricEvent::kUntypedSingleValue) {
        errMsg = "error transfer PB to MetricEvent: unsupported value type";
        return false;
    }
    dst.SetValue(UntypedSingleValue{src.untypedsinglevalue().value()});
    for (const auto& tag : src.tags()) {
        dst.SetTag(tag.first, tag.second);
    }
    return true;
}

bool TransferSpanEventToPB(const SpanEvent& src, models::SpanEvent& dst) {
    dst.set_timestamp(ToPBTimestamp(src));
    dst.set_traceid(src.GetTraceId().data(), src.GetTraceId().size());
    dst.set_spanid(src.GetSpanId().data(), src.GetSpanId().size());
    dst.set_tracestate(src.GetTraceState().data(), src.GetTraceState().size());
    dst.set_parentspanid(src.GetParentSpanId().data(), src.GetParentSpanId().size());
    dst.set_name(src.GetName().data(), src.GetName().size());
    dst.set_starttime(src.GetStartTime());
    // The cast carries the bare number across, so both kind enumerations must number their members
    // alike; a member added or renumbered on one side needs the same change on the other. The
    // status code below depends on the same rule.
    dst.set_kind(static_cast<models::SpanEvent_SpanKind>(src.GetKind()));
    dst.set_endtime(src.GetEndTime());
    InsertAll(*dst.mutable_tags(), src.GetTags());
    for (const auto& inner : src.GetEvents()) {
        auto* event = dst.add_events();
        // Timestamps of inner events are copied as they are, as are the span's start and end
        // times; only the span's own timestamp is combined from seconds and nanoseconds.
        event->set_timestamp(inner.GetTimestamp());
        event->set_name(inner.GetName().data(), inner.GetName().size());
        InsertAll(*event->mutable_tags(), inner.GetTags());
    }
    for (const auto& link : src.GetLinks()) {
        auto* out = dst.add_links();
        out->set_traceid(link.GetTraceId().data(), link.GetTraceId().size());
        out->set_spanid(link.GetSpanId().data(), link.GetSpanId().size());
        out->set_tracestate(link.GetTraceState().data(), link.GetTraceState().size());
        InsertAll(*out->mutable_tags(), link.GetTags());
    }
    dst.set_status(static_cast<models::SpanEvent_StatusCode>(src.GetStatus()));
    InsertAll(*dst.mutable_scopetags(), src.GetScopeTags());
    return true;
}

bool TransferPBToSpanEvent(const models::SpanEvent& src, SpanEvent& dst) {
    FromPBTimestamp(src.timestamp(), dst);
    dst.SetTraceId(src.traceid());
    dst.SetSpanId(src.spanid());
    dst.SetTraceState(src.tracestate());
    dst.SetParentSpanId(src.parentspanid());
    dst.SetName(src.name());
    dst.SetStartTime(src.starttime());
    dst.SetKind(static_cast<SpanEvent::Kind>(src.kind()));
    dst.SetEndTime(src.endtime());
    for (const auto& tag : src.tags()) {
        dst.SetTag(tag.first, tag.second);
    }
    for (const auto& inner : src.events()) {
        // The event is created inside the span and filled through the reference; binding it by
        // value would fill a copy and leave the span's own event blank. The same holds for AddLink
        // below.
        auto& event = dst.AddEvent();
        event.SetTimestamp(inner.timestamp());
        event.SetName(inner.name());
        for (const auto& tag : inner.tags()) {
            event.SetTag(tag.first, tag.second);
        }
    }
    for (const auto& link : src.links()) {
        auto& out = dst.AddLink();
        out.SetTraceId(link.traceid());
        out.SetSpanId(link.spanid());
        out.SetTraceState(link.tracestate());
        for (const auto& tag : link.tags()) {
            out.SetTag(tag.first, tag.second);
        }
    }
    dst.SetStatus(static_cast<SpanEvent::StatusCode>(src.status()));
    for (const auto& tag : src.scopetags()) {
        dst.SetScopeTag(tag.first, tag.second);
    }
    return true;
}

namespace {

// Appends one converted element per event; every event must be of `kind`.
template <typename Event, typename PBEvent, typename Convert>
bool FillPBList(const EventsContainer& events,
                PipelineEvent::Type kind,
                google::protobuf::RepeatedPtrField<PBEvent>& list,
                std::string& errMsg,
                Convert convert) {
    // The capacity is an upper bound, since emptied entries are counted here but add no element.
    list.Reserve(list.size() + static_cast<int>(events.size()));
    for (const auto& event : events) {
        if (!event) {
            continue; // an entry a processor emptied
        }
        // The message holds one list of one kind, so a mixed group has no representation. The
        // check also has to precede the Cast below, which relies on the type being right.
        if (event->GetType() != kind) {
            errMsg = "error transfer PipelineEventGroup to PB: unsupport pipelineEventGroup with multi types of events";
            return false;
        }
        // Add() appends the element before convert runs, so an event refused by its converter
        // still leaves its element at the end of the list.
        if (!convert(event.template Cast<Event>(), *list.Add(), errMsg)) {
            return false;
        }
    }
    return true;
}

// Converts into events of `group` kept aside in `scratch`, so that a failure leaves
// the group's list untouched.
template <typename PBEvent, typename Create, typename Convert>
bool ConvertPBList(const google::protobuf::RepeatedPtrField<PBEvent>& list,
                   EventsContainer& scratch,
                   std::string& errMsg,
                   Create create,
                   Convert convert) {
    scratch.reserve(static_cast<size_t>(list.size()));
    for (const auto& pbEvent : list) {
        // The new event comes from the group, but is not in the group's list yet; a failure simply
        // drops it along with the scratch list.
        auto event = create();
        if (!convert(pbEvent, *event, errMsg)) {
            return false;
        }
        scratch.emplace_back(std::move(event), false, nullptr);
    }
    return true;
}

} // namespace

bool TransferPipelineEventGroupToPB(const PipelineEventGroup& src, models::PipelineEventGroup& dst, std::string& errMsg) {
    const auto& events = src.GetEvents();
    // Empty entries are skipped as everywhere in the model: the first event held
    // decides the kind.
    auto first = std::find_if(events.begin(), events.end(), [](const PipelineEventPtr& e) { return bool(e); });
    if (first == events.end()) {
        errMsg = "error transfer PipelineEventGroup to PB: events empty";
        return false;
    }
    const PipelineEvent::Type kind = (*first)->GetType();
    bool ok = false;
    switch (kind) {
        case PipelineEvent::Type::METRIC:
            // mutable_metrics() selects the metric list in the message's oneof and discards a list
            // of another kind. This happens before the first event is converted, so it holds even
            // if the conversion then fails.
            ok = FillPBList<MetricEvent>(events, kind, *dst.mutable_metrics()->mutable_events(), errMsg,
                                         TransferMetricEventToPB);
            break;
        case PipelineEvent::Type::SPAN:
            // The lambda only adapts the signature: FillPBList passes errMsg to each converter,
            // and span and log conversion has no error to report.
            ok = FillPBList<SpanEvent>(events, kind, *dst.mutable_spans()->mutable_events(), errMsg,
                                       [](const SpanEvent& e, models::SpanEvent& pb, std::string&) {
                                           return TransferSpanEventToPB(e, pb);
                                       });
            break;
        case PipelineEvent::Type::LOG:
            ok = FillPBList<LogEvent>(events, kind, *dst.mutable_logs()->mutable_events(), errMsg,
                                      [](const LogEvent& e, models::LogEvent& pb, std::string&) {
                                          return TransferLogEventToPB(e, pb);
                                      });
            break;
        // Reached before any list of dst is touched, so an unsupported kind leaves the message
        // unchanged.
        default:
            errMsg = "error transfer PipelineEventGroup to PB: unsupported event type";
            return false;
    }
    if (!ok) {
        return false;
    }
    InsertAll(*dst.mutable_tags(), src.GetTags());
    return true;
}

bool TransferPBToPipelineEventGroup(const models::PipelineEventGroup& src, PipelineEventGroup& dst, std::string& errMsg) {
    // Checked before any event is created, because the strings of the converted events and tags
    // are copied into this buffer.
    if (!dst.GetSourceBuffer()) {
        errMsg = "error transfer PB to PipelineEventGroup: no source buffer";
        return false;
    }
    EventsContainer scratch;
    bool ok = false;
    switch (src.PipelineEvents_case()) {
        case models::PipelineEventGroup::kMetrics:
            // An empty list is refused rather than taken as an empty group, matching the other
            // direction, which refuses a group without events.
            if (src.metrics().events().empty()) {
                errMsg = "error transfer PB to PipelineEventGroup: no metric events";
                return false;
            }
            ok = ConvertPBList(
                src.metrics().events(), scratch, errMsg, [&dst] { return dst.CreateMetricEvent(); },
                TransferPBToMetricEvent);
            break;
        case models::PipelineEventGroup::kSpans:
            if (src.spans().events().empty()) {
                errMsg = "error transfer PB to PipelineEventGroup: no span events";
                return false;
            }
            ok = ConvertPBList(
                src.spans().events(), scratch, errMsg, [&dst] { return dst.CreateSpanEvent(); },
                [](const models::SpanEvent& pb, SpanEvent& e, std::string&) { return TransferPBToSpanEvent(pb, e); });
            break;
        case models::PipelineEventGroup::kLogs:
            if (src.logs().events().empty()) {
                errMsg = "error transfer PB to PipelineEventGroup: no log events";
                return false;
            }
            ok = ConvertPBList(
                src.logs().events(), scratch, errMsg, [&dst] { return dst.CreateLogEvent(); },
                [](const models::LogEvent& pb, LogEvent& e, std::string&) { return TransferPBToLogEvent(pb, e); });
            break;
        // Also covers a message in which no list was set, since the oneof then reports its not-set
        // case.
        default:
            errMsg = "error transfer PB to PipelineEventGroup: unsupported event type";
            return false;
    }
    if (!ok) {
        return false;
    }
    // An empty group takes the converted list as it is: its one reservation serves.
    auto& events = dst.MutableEvents();
    if (events.empty()) {
        events.swap(scratch);
    } else {
        // Reserving the total first lets the loop append without reallocating. With 3 events
        // present and 2 converted, room is made for 5, and the new ones follow the old in message
        // order.
        events.reserve(events.size() + scratch.size());
        for (auto& event : scratch) {
            events.push_back(std::move(event));
        }
    }
    // Set only now that nothing can return false any more, which keeps the group's tags unchanged
    // on failure.
    for (const auto& tag : src.tags()) {
        dst.SetTag(tag.first, tag.second);
    }
    return true;
}

} // namespace ferrow
