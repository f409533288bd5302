#include "collection_pipeline/serializer/ZAQSerializer.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <algorithm>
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

// The span texts, formatted once for both the size and the write of a span.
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
struct GroupScratch {
    std::string buffer;
    // A metric's value text.
    std::string value;
    SpanTexts span;
    // Bytes written per byte of the batches' own size count, as the last group had
    // them: the first guess of the next group's size.
    double bytesPerDataByte = 1;
};

// A group's first buffer over what the last group's proportions give.
constexpr double kGuessMargin = 1.05;
constexpr double kGuessSlack = 4096;
// How many events ahead of the one written its object is fetched.
constexpr size_t kPrefetchAhead = 8;

GroupScratch& ThreadGroupScratch() {
    thread_local GroupScratch scratch;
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
    return SerializeGroups(batch, output, nullptr, errorMsg);
}

bool ZAQEventGroupSerializer::DoSerializeSplit(BatchedEvents&& batch,
                                               std::string& output,
                                               ZAQGroupSplit& split,
                                               std::string& errorMsg) {
    split.Clear();
    const uint64_t inputSize = batch.mSizeBytes;
    const bool ok
        = MeasureSerialize(inputSize, output, [&] { return SerializeGroups(batch, output, &split, errorMsg); });
    if (ok) {
        uint64_t before = 0;
        for (const std::string& group : split.mGroups) {
            before += group.size();
        }
        AddOutSize(before);
    }
    return ok;
}

bool ZAQEventGroupSerializer::SerializeGroups(BatchedEvents& batch,
                                              std::string& output,
                                              ZAQGroupSplit* split,
                                              std::string& errorMsg) {
    // The batch's kind decides only these failures: below, each event is read by its
    // own kind, so a stray event of another kind loses nothing and is not misread.
    PipelineEvent::Type kind;
    if (!GetBatchEventType(batch, kind, errorMsg)) {
        return false;
    }
    const CollectionPipelineContext& context = mFlusher->GetContext();
    const bool enableNs = context.GetGlobalConfig().mEnableTimestampNanosecond;
    const auto exceedsLimit = [](uint64_t size) {
        return static_cast<int64_t>(size) > static_cast<int64_t>(FLAGS_max_send_log_group_size);
    };

    GroupScratch& scratch = ThreadGroupScratch();
    std::unique_ptr<Json::StreamWriter> jsonWriter;
    std::ostringstream jsonStream;

    const auto sizeTags = [&batch] {
        uint64_t size = 0;
        for (const auto& tag : batch.mTags) {
            if (tag.first == RESERVED_KEY_TOPIC || tag.first == RESERVED_KEY_SOURCE
                || tag.first == RESERVED_KEY_MACHINE_UUID) {
                size += GetStringFieldSize(tag.second.size());
            } else {
                size += GetLogTagSize(tag.first.size(), tag.second.size());
            }
        }
        return size;
    };
    uint64_t tagsSize = sizeTags();

    // One pass: each event is sized and at once written, so that its contents, which
    // a whole group holds more of than the core's cache, are read from memory once.
    // The buffer starts a little above the size the last group's proportions give (a
    // growth would fill and copy it all again) and never above the size limit: once
    // the group is past the limit nothing more is written, the rest is only sized, for
    // the refusal.
    const double limit = std::max(0, FLAGS_max_send_log_group_size);
    const double guess = std::min(
        static_cast<double>(batch.mSizeBytes) * scratch.bytesPerDataByte * kGuessMargin + kGuessSlack, limit);
    WireCursor out(scratch.buffer, std::max(static_cast<size_t>(guess), scratch.buffer.size()));
    const auto writeTags = [&] {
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
    };
    uint64_t eventsSize = 0;
    // The groups cut off before the current one, for the proportions of the next call.
    uint64_t doneSize = 0;
    bool writing = !exceedsLimit(tagsSize);
    // Sizes one event's Log, and answers whether it is to be written.
    const auto sized = [&](uint64_t contentsSize, bool hasTimeNs, uint64_t& bodySize) {
        const uint64_t logSize = GetLogSize(contentsSize, hasTimeNs, bodySize);
        if (split == nullptr) {
            eventsSize += logSize;
            writing = writing && !exceedsLimit(eventsSize + tagsSize);
            return writing;
        }
        if (exceedsLimit(tagsSize + logSize)) {
            ++split->mRefusedEvents;
            split->mLargestRefused = std::max(split->mLargestRefused, tagsSize + logSize);
            return false;
        }
        if (exceedsLimit(eventsSize + logSize + tagsSize)) {
            // The group so far is complete: copied out, so that the buffer keeps its
            // room for the next one (a cut is rare, the copy at most the limit).
            writeTags();
            split->mGroups.push_back(scratch.buffer);
            doneSize += eventsSize + tagsSize;
            if (split->mRenewTags) {
                split->mRenewTags(batch);
                tagsSize = sizeTags();
            }
            out.Restart();
            eventsSize = 0;
        }
        eventsSize += logSize;
        return true;
    };
    const size_t eventCount = batch.mEvents.size();
    for (size_t i = 0; i < eventCount; ++i) {
        // A batch held open for a second or more finds its events out of the cache: the
        // next ones are fetched while this one is written, not one miss after another.
        if (i + kPrefetchAhead < eventCount) {
            __builtin_prefetch(batch.mEvents[i + kPrefetchAhead].Get());
        }
        const PipelineEventPtr& event = batch.mEvents[i];
        if (!event) {
            continue;
        }
        uint64_t bodySize = 0;
        switch (event->GetType()) {
            case PipelineEvent::Type::LOG: {
                const LogEvent& log = event.Cast<LogEvent>();
                if (log.Size() == 0) {
                    continue;
                }
                uint64_t contentsSize = 0;
                for (const auto& entry : log.GetAllContents()) {
                    if (entry.second) {
                        contentsSize += GetLogContentSize(entry.first.first.size(), entry.first.second.size());
                    }
                }
                if (sized(contentsSize, enableNs && log.GetTimestampNanosecond().has_value(), bodySize)) {
                    WriteLog(out, log, bodySize, enableNs);
                }
                break;
            }
            case PipelineEvent::Type::METRIC: {
                MetricEvent& metric = event.Cast<MetricEvent>();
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
                scratch.value.clear();
                AppendFixed(scratch.value, value->mValue);
                const uint64_t labelsSize = GetMetricLabelsSize(metric);
                const uint64_t contentsSize = ContentSize(METRIC_RESERVED_KEY_LABELS, labelsSize)
                    + ContentSize(METRIC_RESERVED_KEY_TIME_NANO, GetMetricTimeNanoSize(metric))
                    + ContentSize(METRIC_RESERVED_KEY_VALUE, scratch.value.size())
                    + ContentSize(METRIC_RESERVED_KEY_NAME, metric.GetName().size());
                if (sized(contentsSize, false, bodySize)) {
                    SerializeLogHeader(out, bodySize);
                    SerializeLogTime(out, static_cast<uint32_t>(metric.GetTimestamp()));
                    metric.SortTags();
                    SerializeMetricLabels(out, metric, labelsSize);
                    SerializeMetricTimeNano(out, metric);
                    SerializeLogContent(out, METRIC_RESERVED_KEY_VALUE, scratch.value);
                    SerializeLogContent(out, METRIC_RESERVED_KEY_NAME, metric.GetName());
                }
                break;
            }
            case PipelineEvent::Type::SPAN: {
                if (!jsonWriter) {
                    jsonWriter.reset(Json::StreamWriterBuilder().newStreamWriter());
                }
                const SpanEvent& span = event.Cast<SpanEvent>();
                FillSpanTexts(span, *jsonWriter, jsonStream, scratch.span);
                if (sized(SpanContentsSize(span, scratch.span), false, bodySize)) {
                    SerializeLogHeader(out, bodySize);
                    SerializeLogTime(out, static_cast<uint32_t>(span.GetTimestamp()));
                    WriteSpanContents(out, span, scratch.span);
                }
                break;
            }
            case PipelineEvent::Type::RAW: {
                const RawEvent& raw = event.Cast<RawEvent>();
                if (sized(ContentSize(RAW_EVENT_CONTENT_KEY, raw.GetContent().size()),
                          enableNs && raw.GetTimestampNanosecond().has_value(),
                          bodySize)) {
                    WriteRaw(out, raw, bodySize, enableNs);
                }
                break;
            }
            default:
                continue;
        }
    }
    const auto exceedsMessage = [](uint64_t size) {
        return "log group exceeds size limit\tgroup size: " + std::to_string(size)
            + "\tsize limit: " + std::to_string(FLAGS_max_send_log_group_size);
    };
    if (split != nullptr && split->mRefusedEvents > 0) {
        errorMsg = exceedsMessage(split->mLargestRefused);
        if (eventsSize == 0) {
            return false;
        }
    }
    if (eventsSize == 0) {
        errorMsg = "all empty logs";
        return false;
    }
    const uint64_t groupSize = eventsSize + tagsSize;
    if (exceedsLimit(groupSize)) {
        errorMsg = exceedsMessage(groupSize);
        return false;
    }
    writeTags();
    if (batch.mSizeBytes != 0) {
        scratch.bytesPerDataByte
            = static_cast<double>(doneSize + groupSize) / static_cast<double>(batch.mSizeBytes);
    }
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
    // The list's wire form as the message writes it (each package's data, then its
    // uncompress_size and compress_type, also when 0), written straight into the
    // output: the message copied each package's data in and then out again.
    constexpr char kPackage = 0x0A;
    constexpr char kData = 0x0A;
    constexpr char kUncompressSize = 0x10;
    constexpr char kCompressType = 0x18;
    const std::optional<CompressType> type
        = mCompressor != nullptr ? std::optional<CompressType>(mCompressor->GetCompressType()) : std::nullopt;
    const auto compressType = static_cast<uint64_t>(GetZaqCompressType(type));
    // An int32 field's varint is that of the value widened with its sign.
    auto rawSizeOf = [](const CompressedLogGroup& group) {
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(group.mRawSize)));
    };
    auto bodyOf = [&](const CompressedLogGroup& group) {
        return 3 + loggroup::VarintSize(group.mData.size()) + group.mData.size()
            + loggroup::VarintSize(rawSizeOf(group)) + loggroup::VarintSize(compressType);
    };
    size_t size = 0;
    for (const CompressedLogGroup& group : groups) {
        const uint64_t body = bodyOf(group);
        size += 1 + loggroup::VarintSize(body) + body;
    }
    output.clear();
    output.reserve(size);
    char head[32];
    for (const CompressedLogGroup& group : groups) {
        char* p = head;
        *p++ = kPackage;
        p = loggroup::PutVarint(p, bodyOf(group));
        *p++ = kData;
        p = loggroup::PutVarint(p, group.mData.size());
        output.append(head, p);
        output.append(group.mData);
        p = head;
        *p++ = kUncompressSize;
        p = loggroup::PutVarint(p, rawSizeOf(group));
        *p++ = kCompressType;
        p = loggroup::PutVarint(p, compressType);
        output.append(head, p);
    }
    return true;
}

} // namespace ferrow
