// Batches of every event kind built from a stream of bytes (random ones in the unit
// tests, the fuzzer's input in the fuzz target), and the zaq_logs::LogGroup message a
// batch is meant to become, built independently with the generated classes. The
// serializer's test and its fuzzer both compare the parsed output with that message.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/batch/BatchedEvents.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"

namespace ferrow::test {

// Reads numbers from a byte sequence; past its end every read gives 0.
class ByteSource {
public:
    // Keeps the pointer and copies nothing, so the bytes must outlive the source.
    ByteSource(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    // The position stops at the end, so a source that runs dry still lets the builders finish:
    // counts taken as a remainder of this byte become 0 and their loops end.
    uint8_t Byte() { return mPos < mSize ? mData[mPos++] : 0; }
    // A value below `bound` (bound > 0).
    uint64_t Below(uint64_t bound) { return Number() % bound; }
    // Takes eight bytes, the first becoming the highest: 0, 0, 0, 0, 0, 0, 1, 2 give 258. When the
    // source ends partway the remaining low bytes are 0.
    uint64_t Number() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | Byte();
        }
        return v;
    }
    // Mostly short texts, now and then empty or longer than 127 bytes (a two-byte
    // length), of any bytes.
    std::string Text() {
        // One shape in sixteen is empty and one is 120 to 375 bytes long, which falls on both
        // sides of the 127/128 step in the length encoding. The others have 0 to 23 bytes.
        const uint8_t shape = Byte() % 16;
        size_t length = shape == 0 ? 0 : shape == 1 ? 120 + Byte() : Byte() % 24;
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>(Byte()));
        }
        return text;
    }
    // Steers the seconds toward the ranges the serializer treats differently: zero, below 2^28,
    // negative, eleven digits, any 64 bits, and by default 1000000000 to 1999999999, where a
    // metric is kept and Time goes out unchanged.
    int64_t Timestamp() {
        switch (Byte() % 6) {
            case 0:
                return 0;
            case 1:
                return static_cast<int64_t>(Below(268435456)); // raised to 2^28 on the wire
            case 2:
                return -static_cast<int64_t>(Below(100000));
            case 3:
                return 10000000000 + static_cast<int64_t>(Below(90000000000)); // eleven digits
            case 4:
                return static_cast<int64_t>(Number());
            default:
                return 1000000000 + static_cast<int64_t>(Below(1000000000));
        }
    }
    bool Done() const { return mPos >= mSize; }

private:
    const uint8_t* mData;
    size_t mSize;
    // Never passes mSize, since Byte is the only place that moves it and it checks first.
    size_t mPos = 0;
};

namespace detail {

// Half of the events get nanoseconds. They may be any 32-bit number, so values of 1e9 and more
// occur and exercise the reduction to nine digits. Nanoseconds of 0 still count as set, unlike the
// other branch, which sets none.
inline void Stamp(PipelineEvent& event, ByteSource& in) {
    const int64_t seconds = in.Timestamp();
    if (in.Byte() % 2 == 0) {
        event.SetTimestamp(seconds, static_cast<uint32_t>(in.Number()));
    } else {
        event.SetTimestamp(seconds);
    }
}

inline void FillLog(PipelineEventGroup& group, ByteSource& in) {
    LogEvent* log = group.AddLogEvent();
    Stamp(*log, in);
    const size_t contents = in.Byte() % 6;
    for (size_t i = 0; i < contents; ++i) {
        // Which of the two texts is read first does not matter, because the expected message is
        // built from the finished batch and not from the byte stream.
        log->SetContent(in.Text(), in.Text());
    }
    // The count is tested first because front() needs an element. Deleting the content of a log
    // that had just one leaves an event of size 0, which must give no Log.
    if (contents > 0 && in.Byte() % 4 == 0) {
        log->DelContent(log->GetAllContents().front().first.first);
    }
}

inline void FillMetric(PipelineEventGroup& group, ByteSource& in) {
    MetricEvent* metric = group.AddMetricEvent();
    Stamp(*metric, in);
    metric->SetName(in.Text());
    // Two of the six outcomes make a metric that the serializer drops: no value at all, and a set
    // of several values. The other four give it a single value.
    switch (in.Byte() % 6) {
        case 0:
            break;
        case 1: {
            UntypedMultiDoubleValues values(metric);
            values.SetValue(in.Text(), UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeGauge, 1.0});
            metric->SetValue(std::move(values));
            break;
        }
        default: {
            // Read before the choice below, so both branches use up the same number of bytes.
            const uint64_t bits = in.Number();
            double value = 0;
            // Mostly ordinary numbers; raw bit patterns give huge values, infinities, NaN.
            if (in.Byte() % 4 == 0) {
                static_assert(sizeof(value) == sizeof(bits));
                std::memcpy(&value, &bits, sizeof(value));
            } else {
                // The remainder is made signed before 1000000 is taken off, so the result can be
                // negative. The range is -15625 to 15624.984375, and sixty-fourths are exact in a
                // double.
                value = static_cast<double>(static_cast<int64_t>(bits % 2000000) - 1000000) / 64.0;
            }
            metric->SetValue(UntypedSingleValue{value});
        }
    }
    const size_t tags = in.Byte() % 5;
    for (size_t i = 0; i < tags; ++i) {
        metric->SetTag(in.Text(), in.Text());
    }
}

inline void FillSpan(PipelineEventGroup& group, ByteSource& in) {
    SpanEvent* span = group.AddSpanEvent();
    Stamp(*span, in);
    span->SetTraceId(in.Text());
    span->SetSpanId(in.Text());
    span->SetParentSpanId(in.Text());
    span->SetTraceState(in.Text());
    span->SetName(in.Text());
    span->SetKind(static_cast<SpanEvent::Kind>(in.Byte() % 7));
    span->SetStatus(static_cast<SpanEvent::StatusCode>(in.Byte() % 4));
    // Start and end are drawn independently, so the end often lies before the start and the
    // duration wraps.
    span->SetStartTime(in.Number());
    span->SetEndTime(in.Number());
    // The count is read once, in the loop's initializer; counting down avoids reading a new limit
    // from the source on each pass.
    for (size_t i = in.Byte() % 3; i > 0; --i) {
        span->SetTag(in.Text(), in.Text());
    }
    for (size_t i = in.Byte() % 3; i > 0; --i) {
        span->SetScopeTag(in.Text(), in.Text());
    }
    for (size_t i = in.Byte() % 3; i > 0; --i) {
        SpanEvent::SpanLink& link = span->AddLink();
        link.SetTraceId(in.Text());
        link.SetSpanId(in.Text());
        link.SetTraceState(in.Text());
        if (in.Byte() % 2 == 0) {
            link.SetTag(in.Text(), in.Text());
        }
    }
    for (size_t i = in.Byte() % 3; i > 0; --i) {
        SpanEvent::InnerEvent& inner = span->AddEvent();
        inner.SetName(in.Text());
        inner.SetTimestamp(in.Number());
        if (in.Byte() % 2 == 0) {
            inner.SetTag(in.Text(), in.Text());
        }
    }
}

inline void FillRaw(PipelineEventGroup& group, ByteSource& in) {
    RawEvent* raw = group.AddRawEvent();
    Stamp(*raw, in);
    raw->SetContent(in.Text());
}

} // namespace detail

// A batch of up to 24 events of one kind (log, metric, span or raw), with group tags
// that may include the keys that become log-group fields. The events are detached
// from the group they were made in; the batch holds the group's buffer.
inline BatchedEvents RandomBatch(ByteSource& in) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // Drawn once for the whole batch, so kinds are never mixed within one.
    const uint8_t kind = in.Byte() % 4;
    // From 0 to 24, so a batch without events comes up too and has to be refused.
    const size_t events = in.Byte() % 25;
    for (size_t i = 0; i < events; ++i) {
        switch (kind) {
            case 0:
                detail::FillLog(group, in);
                break;
            case 1:
                detail::FillMetric(group, in);
                break;
            case 2:
                detail::FillSpan(group, in);
                break;
            default:
                detail::FillRaw(group, in);
        }
    }
    // Six fixed keys, among them the empty one; picks 6 and 7 take a random text instead.
    // ExpectedLogGroup spells the special keys out as literals and does not use these constants,
    // so the two sides stay independent.
    static const std::string kTagKeys[]
        = {RESERVED_KEY_TOPIC, RESERVED_KEY_SOURCE, RESERVED_KEY_MACHINE_UUID, RESERVED_KEY_PACK_ID, "host", ""};
    for (size_t i = in.Byte() % 5; i > 0; --i) {
        const uint8_t pick = in.Byte() % 8;
        group.SetTag(pick < 6 ? kTagKeys[pick] : in.Text(), in.Text());
    }
    // The group is a local and ends with this function, while the events live on in the batch, so
    // their pointers to it are cleared first.
    for (auto& event : group.MutableEvents()) {
        event->SetPipelineEventGroup(nullptr);
    }
    return TakeBatch(group);
}

namespace detail {

// Passes pointer and length, so zero bytes inside a text are kept and a view need not end in one.
inline void AddContent(zaq_logs::Log& log, StringView key, StringView value) {
    auto* content = log.add_contents();
    content->set_key(key.data(), key.size());
    content->set_value(value.data(), value.size());
}

// The seconds are cut to their low 32 bits first and raised to 2^28 after that: 5 becomes
// 268435456, -1 becomes 4294967295 and stays, and 10000000000 becomes 1410065408.
inline void SetTime(zaq_logs::Log& log, int64_t seconds) {
    log.set_time(std::max<uint32_t>(static_cast<uint32_t>(seconds), 1U << 28));
}

inline std::string DefaultJson(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

// The scope tags are assigned last, so they replace span tags of the same key. Without any tag the
// value is never made an object and prints as "null".
inline std::string SpanAttributes(const SpanEvent& span) {
    Json::Value attributes;
    for (const auto& tag : span.GetTags()) {
        attributes[std::string(tag.first)] = std::string(tag.second);
    }
    for (const auto& tag : span.GetScopeTags()) {
        attributes[std::string(tag.first)] = std::string(tag.second);
    }
    return DefaultJson(attributes);
}

// Serves links and events alike. An empty list gives an empty text, not "[]" or "null".
template <typename Parts>
std::string SpanParts(const Parts& parts) {
    if (parts.empty()) {
        return std::string();
    }
    Json::Value array(Json::arrayValue);
    for (const auto& part : parts) {
        array.append(part.ToJson());
    }
    return DefaultJson(array);
}

} // namespace detail

// The message `batch` stands for: one Log per event that gives one (log events with
// contents; metrics from 1e9 s on with a single value; every span and raw event), then
// the batch tags as Topic, Source, MachineUUID or LogTags.
inline zaq_logs::LogGroup ExpectedLogGroup(const BatchedEvents& batch, bool enableNanoseconds) {
    zaq_logs::LogGroup group;
    for (const auto& event : batch.mEvents) {
        if (!event) {
            continue;
        }
        // An optional: absent and 0 are different cases, so the tests below ask whether it is set,
        // not whether it is nonzero.
        const auto ns = event->GetTimestampNanosecond();
        if (event.Is<LogEvent>()) {
            const LogEvent& log = event.Cast<LogEvent>();
            // Tested before add_logs, which would already put an empty Log into the message.
            if (log.Size() == 0) {
                continue;
            }
            zaq_logs::Log* out = group.add_logs();
            detail::SetTime(*out, log.GetTimestamp());
            for (const auto& content : log) {
                detail::AddContent(*out, content.first, content.second);
            }
            if (enableNanoseconds && ns) {
                out->set_time_ns(*ns);
            }
        } else if (event.Is<MetricEvent>()) {
            const MetricEvent& metric = event.Cast<MetricEvent>();
            const auto* value = metric.GetValue<UntypedSingleValue>();
            // The pointer is null both for a metric without a value and for one that holds
            // several. Zero and negative times are dropped by the same comparison as other early
            // ones.
            if (metric.GetTimestamp() < 1000000000 || value == nullptr) {
                continue;
            }
            // Copied and sorted here, by key and then by value, so the labels do not depend on the
            // order of the tags in the event. Tags b=1 and a=2 give "a#$#2|b#$#1".
            std::vector<std::pair<std::string, std::string>> tags;
            for (const auto& tag : metric.GetTags()) {
                tags.emplace_back(tag.first, tag.second);
            }
            std::sort(tags.begin(), tags.end());
            std::string labels;
            for (size_t i = 0; i < tags.size(); ++i) {
                labels += (i == 0 ? "" : "|") + tags[i].first + "#$#" + tags[i].second;
            }
            std::string timeNano = std::to_string(metric.GetTimestamp());
            if (ns) {
                // After the remainder there are at most nine digits, so the padding length cannot
                // wrap: 123 gives "000000123" and 1234567890 gives "234567890". This happens
                // whatever enableNanoseconds says, which affects log and raw events only.
                std::string digits = std::to_string(*ns % 1000000000);
                timeNano += std::string(9 - digits.size(), '0') + digits;
            }
            zaq_logs::Log* out = group.add_logs();
            detail::SetTime(*out, metric.GetTimestamp());
            detail::AddContent(*out, "__labels__", labels);
            detail::AddContent(*out, "__time_nano__", timeNano);
            // std::to_string prints six decimals, so 1.5 becomes "1.500000"; infinities and NaN
            // come out as words.
            detail::AddContent(*out, "__value__", std::to_string(value->mValue));
            detail::AddContent(*out, "__name__", metric.GetName());
        } else if (event.Is<SpanEvent>()) {
            const SpanEvent& span = event.Cast<SpanEvent>();
            zaq_logs::Log* out = group.add_logs();
            detail::SetTime(*out, span.GetTimestamp());
            detail::AddContent(*out, "traceId", span.GetTraceId());
            detail::AddContent(*out, "spanId", span.GetSpanId());
            detail::AddContent(*out, "parentSpanId", span.GetParentSpanId());
            detail::AddContent(*out, "spanName", span.GetName());
            detail::AddContent(*out, "kind", SpanEvent::KindToString(span.GetKind()));
            detail::AddContent(*out, "statusCode", SpanEvent::StatusToString(span.GetStatus()));
            detail::AddContent(*out, "traceState", span.GetTraceState());
            detail::AddContent(*out, "attributes", detail::SpanAttributes(span));
            detail::AddContent(*out, "links", detail::SpanParts(span.GetLinks()));
            detail::AddContent(*out, "events", detail::SpanParts(span.GetEvents()));
            detail::AddContent(*out, "startTime", std::to_string(span.GetStartTime()));
            detail::AddContent(*out, "endTime", std::to_string(span.GetEndTime()));
            // Unsigned, so an end before the start wraps: 200 - 300 gives 18446744073709551516.
            detail::AddContent(*out, "duration", std::to_string(span.GetEndTime() - span.GetStartTime()));
        } else if (event.Is<RawEvent>()) {
            zaq_logs::Log* out = group.add_logs();
            detail::SetTime(*out, event->GetTimestamp());
            detail::AddContent(*out, "content", event.Cast<RawEvent>().GetContent());
            if (enableNanoseconds && ns) {
                out->set_time_ns(*ns);
            }
        }
    }
    // Three keys become fields of the group; any other, the empty key included, becomes a LogTag
    // in the order the batch gives them.
    for (const auto& tag : batch.mTags) {
        const std::string key(tag.first);
        const std::string value(tag.second);
        if (key == "__topic__") {
            group.set_topic(value);
        } else if (key == "__source__") {
            group.set_source(value);
        } else if (key == "__machine_uuid__") {
            group.set_machineuuid(value);
        } else {
            auto* logTag = group.add_logtags();
            logTag->set_key(key);
            logTag->set_value(value);
        }
    }
    return group;
}

} // namespace ferrow::test
