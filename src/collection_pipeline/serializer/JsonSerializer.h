// Turns one batch into JSON lines, one compact object per event (keys sorted), for
// the file flusher and for the zaq serializer's diagnostics. Each object holds the
// batch tags, "__time__" and the event's fields, a later key replacing an earlier one.
// The text is what JsonCpp's stream writer gives, except that a byte that starts no
// well-formed UTF-8 sequence is written as the \u escape of its own value.
#pragma once

#include <string>

#include "collection_pipeline/serializer/Serializer.h"

namespace Json {
class Value;
}

namespace ferrow {

class MetricEvent;

// A metric's "__value__": its one double, or an object of value name to double; false,
// `value` untouched, for a metric without value.
bool MetricValueToJson(const MetricEvent& metric, Json::Value& value);

class JsonEventGroupSerializer : public Serializer<BatchedEvents> {
public:
    using Serializer<BatchedEvents>::Serializer;

protected:
    // Fails with "empty event group", "unsupported event type in event group" or, for
    // a span batch, "span type is not supported". Metrics without a value get no line,
    // so the output may be empty.
    bool Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) override;
};

} // namespace ferrow
