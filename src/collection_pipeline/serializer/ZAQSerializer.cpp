#include "collection_pipeline/serializer/ZAQSerializer.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <charconv>
#include <memory>
#include <sstream>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "collection_pipeline/serializer/LogGroupWriter.h"
#include "common/compression/Compressor.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "protobuf/zaq/zaq_logs.pb.h"

DEFINE_int32(max_send_log_group_size, 10485760, "bytes");
DEFINE_bool(debug_zaq_serializer, false, "");

namespace ferrow {

namespace {

// What the size pass leaves for the write pass of one metric: its value text (in the
// call's value arena) and the length of its labels text.
struct MetricTexts {
    size_t valueOffset = 0;
    size_t valueSize = 0;
    uint64_t labelsSize = 0;
};

// The span texts, formatted once in the size pass.
struct SpanTexts {
    std::string attributes;
    std::string links;
    std::string events;
    std::string startTime;
    std::string endTime;
    std::string duration;
};

// Working storage of one call, kept per thread so that a steady stream of batches
// stops allocating once it has grown. A call never re-enters itself on a thread.
struct Scratch {
    std::string buffer;
    // Body length of each event's Log, 0 for an event that gives none.
    std::vector<uint64_t> bodies;
    std::vector<MetricTexts> metrics;
    std::string values;
    std::vector<SpanTexts> spans;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The keys are constant arrays: their length is known here, not counted per event.
template <size_t N>
uint64_t ContentSize(const char (&)[N], uint64_t valueSize) {
    return GetLogContentSize(N - 1, valueSize);
}

// The value as printf's "%f" writes it (std::to_string of a double).
void AppendFixed(std::string& out, double value) {
    // 309 integer digits, a sign, a point and six decimals at most.
    char text[330];
    auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    out.append(text, result.ptr);
}

std::string WriteJson(Json::StreamWriter& writer, std::ostringstream& stream, const Json::Value& value) {
    stream.str(std::string());
    writer.write(value, &stream);
    return stream.str();
}

// The links or inner events of a span as a JSON array; the empty text without any.
template <typename Parts>
void WriteParts(const Parts& parts, Json::StreamWriter& writer, std::ostringstream& stream, std::string& text) {
    text.clear();
    if (parts.empty()) {
        return;
    }
    Json::Value array(Json::arrayValue);
    for (const auto& part : parts) {
        array.append(part.ToJson());
    }
    text = WriteJson(writer, stream, array);
}

void FillSpanTexts(const SpanEvent& span, Json::StreamWriter& writer, std::ostringstream& stream, SpanTexts& texts) {
    Json::Value attributes;
    for (const auto& tag : span.GetTags()) {
        attributes[std::string(tag.first)] = Json::Value(tag.second.data(), tag.second.data() + tag.second.size());
    }
    for (const auto& tag : span.GetScopeTags()) {
        attributes[std::string(tag.first)] = Json::Value(tag.second.data(), tag.second.data() + tag.second.size());
    }
    texts.attributes = WriteJson(writer, stream, attributes);
    WriteParts(span.GetLinks(), writer, stream, texts.links);
    WriteParts(span.GetEvents(), writer, stream, texts.events);
    texts.startTime = std::to_string(span.GetStartTime());
    texts.endTime = std::to_string(span.GetEndTime());
    texts.duration = std::to_string(span.GetEndTime() - span.GetStartTime());
}

uint64_t SpanContentsSize(const SpanEvent& span, const SpanTexts& texts) {
    return ContentSize(DEFAULT_TRACE_TAG_TRACE_ID, span.GetTraceId().size())
        + ContentSize(DEFAULT_TRACE_TAG_SPAN_ID, span.GetSpanId().size())
        + ContentSize(DEFAULT_TRACE_TAG_PARENT_ID, span.GetParentSpanId().size())
        + ContentSize(DEFAULT_TRACE_TAG_SPAN_NAME, span.GetName().size())
        + ContentSize(DEFAULT_TRACE_TAG_SPAN_KIND, SpanEvent::KindToString(span.GetKind()).size())
        + ContentSize(DEFAULT_TRACE_TAG_STATUS_CODE, SpanEvent::StatusToString(span.GetStatus()).size())
        + ContentSize(DEFAULT_TRACE_TAG_TRACE_STATE, span.GetTraceState().size())
        + ContentSize(DEFAULT_TRACE_TAG_ATTRIBUTES, texts.attributes.size())
        + ContentSize(DEFAULT_TRACE_TAG_LINKS, texts.links.size())
        + ContentSize(DEFAULT_TRACE_TAG_EVENTS, texts.events.size())
        + ContentSize(DEFAULT_TRACE_TAG_START_TIME_NANO, texts.startTime.size())
        + ContentSize(DEFAULT_TRACE_TAG_END_TIME_NANO, texts.endTime.size())
        + ContentSize(DEFAULT_TRACE_TAG_DURATION, texts.duration.size());
}

void WriteSpanContents(WireCursor& out, const SpanEvent& span, const SpanTexts& texts) {
    SerializeLogContent(out, DEFAULT_TRACE_TAG_TRACE_ID, span.GetTraceId());
    SerializeLogContent(out, DEFAULT_TRACE_TAG_SPAN_ID, span.GetSpanId());
    SerializeLogContent(out, DEFAULT_TRACE_TAG_PARENT_ID, span.GetParentSpanId());
    SerializeLogContent(out, DEFAULT_TRACE_TAG_SPAN_NAME, span.GetName());
    SerializeLogContent(out, DEFAULT_TRACE_TAG_SPAN_KIND, SpanEvent::KindToString(span.GetKind()));
    SerializeLogContent(out, DEFAULT_TRACE_TAG_STATUS_CODE, SpanEvent::StatusToString(span.GetStatus()));
    SerializeLogContent(out, DEFAULT_TRACE_TAG_TRACE_STATE, span.GetTraceState());
    SerializeLogContent(out, DEFAULT_TRACE_TAG_ATTRIBUTES, texts.attributes);
    SerializeLogContent(out, DEFAULT_TRACE_TAG_LINKS, texts.links);
    SerializeLogContent(out, DEFAULT_TRACE_TAG_EVENTS, texts.events);
    SerializeLogContent(out, DEFAULT_TRACE_TAG_START_TIME_NANO, texts.startTime);
    SerializeLogContent(out, DEFAULT_TRACE_TAG_END_TIME_NANO, texts.endTime);
    SerializeLogContent(out, DEFAULT_TRACE_TAG_DURATION, texts.duration);
}

// The Logs entry of a log event whose body length the size pass found, as one bounded
// write: the pieces go through a pointer without a check each.
void WriteLog(WireCursor& out, const LogEvent& log, uint64_t bodySize, bool enableNs) {
    char* p = out.Reserve(1 + loggroup::VarintSize(bodySize) + bodySize);
    p = loggroup::PutLogHead(p, bodySize, static_cast<uint32_t>(log.GetTimestamp()));
    for (const auto& entry : log.GetAllContents()) {
        if (entry.second) {
            p = loggroup::PutPair(p, loggroup::kLogContents, entry.first.first, entry.first.second);
        }
    }
    if (enableNs && log.GetTimestampNanosecond()) {
        p = loggroup::PutLogTimeNs(p, *log.GetTimestampNanosecond());
    }
    out.Commit(p);
}

// The same for a raw event: its one content under RAW_EVENT_CONTENT_KEY.
void WriteRaw(WireCursor& out, const RawEvent& raw, uint64_t bodySize, bool enableNs) {
    char* p = out.Reserve(1 + loggroup::VarintSize(bodySize) + bodySize);
    p = loggroup::PutLogHead(p, bodySize, static_cast<uint32_t>(raw.GetTimestamp()));
    p = loggroup::PutPair(p, loggroup::kLogContents, RAW_EVENT_CONTENT_KEY, raw.GetContent());
    if (enableNs && raw.GetTimestampNanosecond()) {
        p = loggroup::PutLogTimeNs(p, *raw.GetTimestampNanosecond());
    }
    out.Commit(p);
}

} // namespace

bool ZAQEventGroupSerializer::Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) {
    // The batch's kind decides only these failures: below, each event is read by its
    // own kind, so a stray event of another kind loses nothing and is not misread.
    PipelineEvent::Type kind;
    if (!GetBatchEventType(batch, kind, errorMsg)) {
        return false;
    }
    const CollectionPipelineContext& context = mFlusher->GetContext();
    const bool enableNs = context.GetGlobalConfig().mEnableTimestampNanosecond;

    Scratch& scratch = ThreadScratch();
    const size_t count = batch.mEvents.size();
    scratch.bodies.assign(count, 0);
    scratch.values.clear();
    std::unique_ptr<Json::StreamWriter> jsonWriter;
    std::ostringstream jsonStream;

    // Size pass.
    uint64_t groupSize = 0;
    for (size_t i = 0; i < count; ++i) {
        const PipelineEventPtr& event = batch.mEvents[i];
        if (!event) {
            continue;
        }
        uint64_t contentsSize = 0;
        bool hasTimeNs = false;
        switch (event->GetType()) {
            case PipelineEvent::Type::LOG: {
                const LogEvent& log = event.Cast<LogEvent>();
                if (log.Size() == 0) {
                    continue;
                }
                for (const auto& entry : log.GetAllContents()) {
                    if (entry.second) {
                        contentsSize += GetLogContentSize(entry.first.first.size(), entry.first.second.size());
                    }
                }
                hasTimeNs = enableNs && log.GetTimestampNanosecond().has_value();
                break;
            }
            case PipelineEvent::Type::METRIC: {
                const MetricEvent& metric = event.Cast<MetricEvent>();
                if (static_cast<double>(metric.GetTimestamp()) < 1e9) {
                    LOG_WARNING(context.GetLogger(),
                                ("metric event timestamp is less than 1e9", "discard event")(
                                    "timestamp", metric.GetTimestamp())("config", context.GetConfigName()));
                    continue;
                }
                const auto* value = metric.GetValue<UntypedSingleValue>();
                if (value == nullptr) {
                    LOG_WARNING(context.GetLogger(),
                                ("invalid metric event type", "discard event")("config", context.GetConfigName()));
                    continue;
                }
                if (scratch.metrics.size() < count) {
                    scratch.metrics.resize(count);
                }
                MetricTexts& texts = scratch.metrics[i];
                texts.valueOffset = scratch.values.size();
                AppendFixed(scratch.values, value->mValue);
                texts.valueSize = scratch.values.size() - texts.valueOffset;
                texts.labelsSize = GetMetricLabelsSize(metric);
                contentsSize = ContentSize(METRIC_RESERVED_KEY_LABELS, texts.labelsSize)
                    + ContentSize(METRIC_RESERVED_KEY_TIME_NANO, GetMetricTimeNanoSize(metric))
                    + ContentSize(METRIC_RESERVED_KEY_VALUE, texts.valueSize)
                    + ContentSize(METRIC_RESERVED_KEY_NAME, metric.GetName().size());
                break;
            }
            case PipelineEvent::Type::SPAN: {
                if (!jsonWriter) {
                    jsonWriter.reset(Json::StreamWriterBuilder().newStreamWriter());
                }
                if (scratch.spans.size() < count) {
                    scratch.spans.resize(count);
                }
                const SpanEvent& span = event.Cast<SpanEvent>();
                FillSpanTexts(span, *jsonWriter, jsonStream, scratch.spans[i]);
                contentsSize = SpanContentsSize(span, scratch.spans[i]);
                break;
            }
            case PipelineEvent::Type::RAW: {
                const RawEvent& raw = event.Cast<RawEvent>();
                contentsSize = ContentSize(RAW_EVENT_CONTENT_KEY, raw.GetContent().size());
                hasTimeNs = enableNs && raw.GetTimestampNanosecond().has_value();
                break;
            }
            default:
                continue;
        }
        groupSize += GetLogSize(contentsSize, hasTimeNs, scratch.bodies[i]);
    }
    if (groupSize == 0) {
        errorMsg = "all empty logs";
        return false;
    }
    for (const auto& tag : batch.mTags) {
        if (tag.first == RESERVED_KEY_TOPIC || tag.first == RESERVED_KEY_SOURCE
            || tag.first == RESERVED_KEY_MACHINE_UUID) {
            groupSize += GetStringFieldSize(tag.second.size());
        } else {
            groupSize += GetLogTagSize(tag.first.size(), tag.second.size());
        }
    }
    if (static_cast<int64_t>(groupSize) > static_cast<int64_t>(FLAGS_max_send_log_group_size)) {
        errorMsg = "log group exceeds size limit\tgroup size: " + std::to_string(groupSize)
            + "\tsize limit: " + std::to_string(FLAGS_max_send_log_group_size);
        return false;
    }

    // Write pass.
    WireCursor out(scratch.buffer, groupSize);
    for (size_t i = 0; i < count; ++i) {
        if (scratch.bodies[i] == 0) {
            continue; // a Log's body holds at least its Time
        }
        const PipelineEventPtr& event = batch.mEvents[i];
        if (event->GetType() == PipelineEvent::Type::LOG) {
            WriteLog(out, event.Cast<LogEvent>(), scratch.bodies[i], enableNs);
            continue;
        }
        if (event->GetType() == PipelineEvent::Type::RAW) {
            WriteRaw(out, event.Cast<RawEvent>(), scratch.bodies[i], enableNs);
            continue;
        }
        SerializeLogHeader(out, scratch.bodies[i]);
        SerializeLogTime(out, static_cast<uint32_t>(event->GetTimestamp()));
        switch (event->GetType()) {
            case PipelineEvent::Type::LOG: // written above
            case PipelineEvent::Type::RAW:
                break;
            case PipelineEvent::Type::METRIC: {
                MetricEvent& metric = event.Cast<MetricEvent>();
                const MetricTexts& texts = scratch.metrics[i];
                metric.SortTags();
                SerializeMetricLabels(out, metric, texts.labelsSize);
                SerializeMetricTimeNano(out, metric);
                SerializeLogContent(out, METRIC_RESERVED_KEY_VALUE,
                                    StringView(scratch.values.data() + texts.valueOffset, texts.valueSize));
                SerializeLogContent(out, METRIC_RESERVED_KEY_NAME, metric.GetName());
                break;
            }
            case PipelineEvent::Type::SPAN:
                WriteSpanContents(out, event.Cast<SpanEvent>(), scratch.spans[i]);
                break;
        }
    }
    for (const auto& tag : batch.mTags) {
        if (tag.first == RESERVED_KEY_TOPIC) {
            SerializeLogGroupTopic(out, tag.second);
        } else if (tag.first == RESERVED_KEY_SOURCE) {
            SerializeLogGroupSource(out, tag.second);
        } else if (tag.first == RESERVED_KEY_MACHINE_UUID) {
            SerializeLogGroupMachineUUID(out, tag.second);
        } else {
            SerializeLogGroupTag(out, tag.first, tag.second);
        }
    }
    out.Finish();
    // The caller's former storage stays here for the next call.
    output.swap(scratch.buffer);

    if (FLAGS_debug_zaq_serializer) {
        zaq_logs::LogGroup parsed;
        if (!parsed.ParseFromString(output)) {
            JsonEventGroupSerializer json(mFlusher);
            std::string text;
            json.DoSerialize(std::move(batch), text, errorMsg);
            LOG_ERROR(context.GetLogger(), ("failed to parse log group", text)("config", context.GetConfigName()));
            return false;
        }
    }
    return true;
}

int32_t GetZaqCompressType(std::optional<CompressType> type) {
    if (!type || *type == CompressType::NONE) {
        return zaq_logs::ZAQ_CMP_NONE;
    }
    return *type == CompressType::ZSTD ? zaq_logs::ZAQ_CMP_ZSTD : zaq_logs::ZAQ_CMP_LZ4;
}

ZAQEventGroupListSerializer::ZAQEventGroupListSerializer(Flusher* flusher, const Compressor* compressor)
    : Serializer<std::vector<CompressedLogGroup>>(flusher), mCompressor(compressor) {
}

bool ZAQEventGroupListSerializer::Serialize(std::vector<CompressedLogGroup>&& groups,
                                            std::string& output,
                                            std::string& /*errorMsg*/) {
    zaq_logs::ZaqLogPackageList list;
    for (const auto& group : groups) {
        zaq_logs::ZaqLogPackage* package = list.add_packages();
        package->set_data(group.mData);
        package->set_uncompress_size(static_cast<int32_t>(group.mRawSize));
        const std::optional<CompressType> type
            = mCompressor != nullptr ? std::optional<CompressType>(mCompressor->GetCompressType()) : std::nullopt;
        package->set_compress_type(static_cast<zaq_logs::ZaqCompressType>(GetZaqCompressType(type)));
    }
    output = list.SerializeAsString();
    return true;
}

} // namespace ferrow
