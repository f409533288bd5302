// The custom device flushers' serializer: one record per event of a batch, either the
// event's whole JSON object (the HTTP flusher) or only its content text for log and raw
// events (the file flusher). The records are built as a list over one text in which
// every record is followed by "jex_serializer_magic", so that a record holding that
// text stays one record for the flushers, while Serialize still hands out the joined
// text. Keeps no state between calls; may run on several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection_pipeline/serializer/Serializer.h"

namespace ferrow {

// The records of one batch: `mText` holds each record followed by the separator.
struct JexRecords {
    std::string mText;
    // Offset and length of each record in mText, in the batch's order.
    std::vector<std::pair<size_t, size_t>> mRecords;

    size_t Count() const { return mRecords.size(); }
    std::string_view Record(size_t i) const {
        return std::string_view(mText).substr(mRecords[i].first, mRecords[i].second);
    }
    void Clear() {
        mText.clear();
        mRecords.clear();
    }
};

class CollectionPipelineContext;

// SERIALIZE_FAIL_ALARM for a batch of `plugin` dropped with `errorMsg`, with the
// pipeline's labels.
void SendSerializeFailAlarm(const CollectionPipelineContext& context,
                            const std::string& plugin,
                            const std::string& errorMsg);

class JexEventGroupSerializer : public Serializer<BatchedEvents> {
public:
    // `wholeRecord`: each record is the event's JSON object; otherwise the content text of
    // log and raw events.
    JexEventGroupSerializer(Flusher* flusher, bool wholeRecord);

    // Serializes into `records` (cleared first), counted and timed as DoSerialize (out
    // bytes: the joined text). False with "empty event group" or "empty event str".
    bool DoSerializeRecords(BatchedEvents&& batch, JexRecords& records, std::string& errorMsg);

protected:
    // The joined text of the records.
    bool Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) override;

private:
    bool SerializeRecords(BatchedEvents&& batch, JexRecords& records, std::string& errorMsg);

    const bool mWholeRecord;
};

} // namespace ferrow
