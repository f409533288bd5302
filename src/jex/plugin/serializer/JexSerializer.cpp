/*
 * Turns a batch of events into records appended to one text, each closed by the separator, with
 * the offset and length of every record noted beside it. SerializeRecords is the shared core:
 * DoSerializeRecords runs it under measurement and keeps the list, while Serialize keeps only the
 * joined text. When just contents are wanted, log events take a short path that builds no JSON
 * object; other events start from a copy of the batch's tags, which their own fields then
 * overwrite. The JSON reader, writer and stream are reused per thread, so no lock is needed.
 */
#include "jex/plugin/serializer/JexSerializer.h"

#include <json/json.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "collection_pipeline/serializer/SerializerConstants.h"
#include "jex/JexConstants.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

// sizeof counts the terminating NUL, which must not end up in the text.
constexpr size_t kMagicSize = sizeof(JEX_SERIALIZER_MAGIC) - 1;

// Builds from a begin and end pointer, so NUL bytes inside the text survive; a C string would end
// at the first one.
Json::Value JsonString(StringView s) {
    return Json::Value(s.data(), s.data() + s.size());
}

// Looks the key up with find, which leaves the record unchanged when the key is absent; operator[]
// would insert a null member that later shows in the output.
bool IsJsonDateType(const Json::Value& record) {
    const Json::Value* dateType = record.find(JEX_DATE_TYPE_KEY, JEX_DATE_TYPE_KEY + sizeof(JEX_DATE_TYPE_KEY) - 1);
    return dateType != nullptr && dateType->isString() && dateType->asString() == JEX_DATE_TYPE_JSON;
}

// The compact writer: no indentation, every other setting at the library's default. A
// writer keeps state while it writes, so each thread has its own.
Json::StreamWriter& CompactWriter() {
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    return *writer;
}

// The value a "date_type" "Json" content text parses to; a text that does not parse
// stays a string, a missing content is null, and the failure is reported on standard
// output.
Json::Value ParseJsonContent(StringView text, bool present) {
    thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value parsed;
    std::string errors;
    // Both conditions must hold: a parse that succeeds but leaves a message is treated as a
    // failure. An empty text does not parse either, so a present empty content becomes "" while a
    // missing one becomes null.
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) && errors.empty()) {
        return parsed;
    }
    std::cout << "parseJson err. " << errors << "\n";
    return present ? JsonString(text) : Json::Value();
}

// Replaces "content" by the value its text parses to.
void EmbedJsonContent(Json::Value& record) {
    // operator[] creates the member as null when the record has no content, which is how a missing
    // content reaches the output as null.
    Json::Value& content = record[JEX_CONTENT_KEY];
    StringView text;
    if (content.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        content.getString(&begin, &end);
        text = StringView(begin, static_cast<size_t>(end - begin));
    }
    // The text still points into the old content here. That works because the new value is
    // complete before the assignment replaces the old one.
    content = ParseJsonContent(text, content.isString());
}

// The content of a log event as its record would hold it, found without building the
// record: a content or "date_type" of the event replaces a tag of the same name.
struct EventContent {
    StringView text;
    bool present = false;
    bool json = false;
};

// Must give the same result as building the record and reading it back. Tags are read first and
// the event's contents after them, so the event wins, and of two contents with the same key the
// last one wins. The returned text is a view into the batch and is valid only as long as the batch
// is.
EventContent ContentOf(const LogEvent& event, const SizedMap& tags) {
    EventContent result;
    result.present = tags.Has(JEX_CONTENT_KEY);
    result.text = tags.Get(JEX_CONTENT_KEY);
    StringView dateType = tags.Get(JEX_DATE_TYPE_KEY);
    for (const auto& [key, value] : event) {
        if (key == JEX_CONTENT_KEY) {
            result.text = value;
            result.present = true;
        } else if (key == JEX_DATE_TYPE_KEY) {
            dateType = value;
        }
    }
    result.json = dateType == JEX_DATE_TYPE_JSON;
    return result;
}

// Appends records to `records`, each followed by the separator.
class RecordWriter {
public:
    explicit RecordWriter(JexRecords& records) : mRecords(records) {}

    // The start is taken before appending, so Close can work out the length. Adding "ab" to an
    // empty text notes offset 0 and length 2, and the next record starts at 2 + kMagicSize. An
    // empty text still makes a record, of length 0.
    void Add(StringView text) {
        const size_t start = mRecords.mText.size();
        mRecords.mText.append(text.data(), text.size());
        Close(start);
    }
    void AddJson(const Json::Value& value) {
        // The library writes to streams only: one stream per thread, emptied each time,
        // spares a stream's set-up per record.
        thread_local std::ostringstream stream;
        stream.str(std::string());
        CompactWriter().write(value, &stream);
        // The view points into the stream's own buffer; Add copies it before the next call empties
        // the stream.
        Add(stream.view());
    }

private:
    // The length is noted before the separator goes in, so Record(i) returns the record without
    // it.
    void Close(size_t start) {
        mRecords.mRecords.emplace_back(start, mRecords.mText.size() - start);
        mRecords.mText.append(JEX_SERIALIZER_MAGIC, kMagicSize);
    }

    JexRecords& mRecords;
};

} // namespace

// Only reports the loss; dropping the batch is up to the caller.
void SendSerializeFailAlarm(const CollectionPipelineContext& context,
                            const std::string& plugin,
                            const std::string& errorMsg) {
    AlarmManager::GetInstance()->SendAlarm(SERIALIZE_FAIL_ALARM,
                                           "failed to serialize event group: " + errorMsg
                                               + "\taction: discard data\tplugin: " + plugin
                                               + "\tconfig: " + context.GetConfigName(),
                                           context.GetRegion(),
                                           context.GetProjectName(),
                                           context.GetConfigName(),
                                           context.GetLogstoreName());
}

JexEventGroupSerializer::JexEventGroupSerializer(Flusher* flusher, bool wholeRecord)
    : Serializer<BatchedEvents>(flusher), mWholeRecord(wholeRecord) {
}

bool JexEventGroupSerializer::DoSerializeRecords(BatchedEvents&& batch, JexRecords& records, std::string& errorMsg) {
    records.Clear();
    // Read before the batch is handed on to the lambda, which gives it away.
    const uint64_t inputSize = batch.mSizeBytes;
    return MeasureSerialize(
        inputSize, records.mText, [&] { return SerializeRecords(std::move(batch), records, errorMsg); });
}

// On failure the output is left untouched. On success the offsets are dropped with the local list,
// so a caller that needs record boundaries uses DoSerializeRecords.
bool JexEventGroupSerializer::Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) {
    JexRecords records;
    if (!SerializeRecords(std::move(batch), records, errorMsg)) {
        return false;
    }
    output = std::move(records.mText);
    return true;
}

// Appends without clearing, so callers pass in an empty list.
bool JexEventGroupSerializer::SerializeRecords(BatchedEvents&& batch, JexRecords& records, std::string& errorMsg) {
    if (batch.mEvents.empty()) {
        errorMsg = "empty event group";
        return false;
    }
    // Stays null for a batch without tags; the first member set on a copy turns that copy into an
    // object.
    Json::Value tags;
    for (const auto& [key, value] : batch.mTags) {
        tags[std::string(key)] = JsonString(value);
    }

    RecordWriter writer(records);
    for (const auto& event : batch.mEvents) {
        if (!event) {
            continue;
        }
        const PipelineEvent::Type type = event->GetType();
        if (type == PipelineEvent::Type::LOG && !mWholeRecord) {
            // Only the content goes out: the record is not built.
            const EventContent content = ContentOf(event.Cast<LogEvent>(), batch.mTags);
            if (content.json) {
                writer.AddJson(ParseJsonContent(content.text, content.present));
            } else {
                // A log event without content still yields an empty record, so it counts as one.
                writer.Add(content.text);
            }
            continue;
        }
        Json::Value record;
        switch (type) {
            case PipelineEvent::Type::LOG:
                record = tags;
                record["__time__"] = static_cast<Json::Int64>(event->GetTimestamp());
                // Contents are written after the tags and the time, so a content named like a tag,
                // or even "__time__", replaces it.
                for (const auto& [key, value] : event.Cast<LogEvent>()) {
                    *record.demand(key.data(), key.data() + key.size()) = JsonString(value);
                }
                // Checked after the contents are in, since the key may come from a tag or from the
                // event. A content text {"a":1} then becomes a nested object instead of a quoted
                // string.
                if (IsJsonDateType(record)) {
                    EmbedJsonContent(record);
                }
                break;
            case PipelineEvent::Type::METRIC: {
                const MetricEvent& metric = event.Cast<MetricEvent>();
                Json::Value value;
                // Converted before the tags are copied; a metric whose value cannot be converted
                // leaves no record.
                if (!MetricValueToJson(metric, value)) {
                    continue;
                }
                record = tags;
                record["__time__"] = static_cast<Json::Int64>(event->GetTimestamp());
                Json::Value& labels = record[METRIC_RESERVED_KEY_LABELS];
                // Without this a metric that has no tags would show its labels as null instead of
                // {}.
                labels = Json::Value(Json::objectValue);
                for (const auto& [key, tagValue] : metric.GetTags()) {
                    labels[std::string(key)] = JsonString(tagValue);
                }
                record[METRIC_RESERVED_KEY_NAME] = JsonString(metric.GetName());
                record[METRIC_RESERVED_KEY_VALUE] = std::move(value);
                // Written here because a metric goes out as its whole object in both modes.
                writer.AddJson(record);
                continue;
            }
            case PipelineEvent::Type::SPAN:
                LOG_ERROR(sLogger,
                          ("invalid event type", "span type is not supported")(
                              "config", mFlusher->GetContext().GetConfigName()));
                continue;
            case PipelineEvent::Type::RAW:
                record = tags;
                record["__time__"] = static_cast<Json::Int64>(event->GetTimestamp());
                record[JEX_CONTENT_KEY] = JsonString(event.Cast<RawEvent>().GetContent());
                break;
            default:
                continue;
        }
        // Log events that get here are always written whole, as the others took the short path
        // above, so the branches below serve raw events.
        if (mWholeRecord) {
            writer.AddJson(record);
        } else if (IsJsonDateType(record)) {
            writer.AddJson(record[JEX_CONTENT_KEY]);
        } else {
            const Json::Value* content = record.find(JEX_CONTENT_KEY, JEX_CONTENT_KEY + sizeof(JEX_CONTENT_KEY) - 1);
            if (content == nullptr || !content->isString()) {
                writer.Add(StringView());
            } else {
                const char* begin = nullptr;
                const char* end = nullptr;
                content->getString(&begin, &end);
                writer.Add(StringView(begin, static_cast<size_t>(end - begin)));
            }
        }
    }
    // Even an empty record adds its separator, so the text is empty only when every event was
    // skipped, as in a batch of nothing but spans.
    if (records.mText.empty()) {
        errorMsg = "empty event str";
        return false;
    }
    return true;
}

} // namespace ferrow
