#include "collection_pipeline/serializer/JsonSerializer.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/SerializerConstants.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

Json::Value JsonString(StringView s) {
    return Json::Value(s.data(), s.data() + s.size());
}

Json::StreamWriter* NewLineWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder.newStreamWriter();
}

// The kind's fields of one event, or false when the event gets no line.
bool SetEventFields(const PipelineEventPtr& event, Json::Value& line) {
    switch (event->GetType()) {
        case PipelineEvent::Type::LOG:
            for (const auto& content : event.Cast<LogEvent>()) {
                line[std::string(content.first)] = JsonString(content.second);
            }
            return true;
        case PipelineEvent::Type::METRIC: {
            const MetricEvent& metric = event.Cast<MetricEvent>();
            Json::Value value;
            if (!MetricValueToJson(metric, value)) {
                return false;
            }
            Json::Value labels(Json::objectValue);
            for (const auto& tag : metric.GetTags()) {
                labels[std::string(tag.first)] = JsonString(tag.second);
            }
            line[METRIC_RESERVED_KEY_LABELS] = std::move(labels);
            line[METRIC_RESERVED_KEY_NAME] = JsonString(metric.GetName());
            line[METRIC_RESERVED_KEY_VALUE] = std::move(value);
            return true;
        }
        case PipelineEvent::Type::RAW:
            line[RAW_EVENT_CONTENT_KEY] = JsonString(event.Cast<RawEvent>().GetContent());
            return true;
        default:
            return false;
    }
}

} // namespace

bool MetricValueToJson(const MetricEvent& metric, Json::Value& value) {
    if (const auto* single = metric.GetValue<UntypedSingleValue>()) {
        value = single->mValue;
        return true;
    }
    if (const auto* multi = metric.GetValue<UntypedMultiDoubleValues>()) {
        value = Json::Value(Json::objectValue);
        for (auto it = multi->ValuesBegin(); it != multi->ValuesEnd(); ++it) {
            value[std::string(it->first)] = it->second.Value;
        }
        return true;
    }
    return false;
}

bool JsonEventGroupSerializer::Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) {
    PipelineEvent::Type kind;
    if (!GetBatchEventType(batch, kind, errorMsg)) {
        return false;
    }
    if (kind == PipelineEvent::Type::SPAN) {
        // The file flusher would write an empty output as an empty record.
        const CollectionPipelineContext& context = mFlusher->GetContext();
        LOG_ERROR(context.GetLogger(),
                  ("invalid event type", "span type is not supported")("config", context.GetConfigName()));
        errorMsg = "span type is not supported";
        return false;
    }

    Json::Value tags;
    for (const auto& tag : batch.mTags) {
        tags[std::string(tag.first)] = JsonString(tag.second);
    }
    std::unique_ptr<Json::StreamWriter> writer(NewLineWriter());
    std::ostringstream stream;
    for (const auto& event : batch.mEvents) {
        if (!event) {
            continue;
        }
        Json::Value line = tags;
        line["__time__"] = static_cast<Json::Int64>(event->GetTimestamp());
        if (!SetEventFields(event, line)) {
            continue;
        }
        writer->write(line, &stream);
        stream << '\n';
    }
    output = std::move(stream).str();
    return true;
}

} // namespace ferrow
