// The serializers of the zaq flusher. ZAQEventGroupSerializer turns one batch into the
// protocol-buffer bytes of one zaq_logs::LogGroup without building the message: in
// one pass over the events it sizes each Log and writes it at once into a thread-local
// buffer (LogGroupWriter.h), refusing a group over the size limit, or, through
// DoSerializeSplit, cutting it between events into groups within the limit.
// ZAQEventGroupListSerializer packs groups that were already serialized and compressed
// into one zaq_logs::ZaqLogPackageList.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collection_pipeline/serializer/Serializer.h"
#include "common/compression/CompressType.h"

// Largest encoded group, in bytes; read by the serializer, the processor runner and
// the zaq flusher.
DECLARE_int32(max_send_log_group_size);
// Every group produced is parsed back to check it; set only to diagnose.
DECLARE_bool(debug_zaq_serializer);

namespace ferrow {

class Compressor;

// What DoSerializeSplit made of a batch besides the log group in its output.
struct ZAQGroupSplit {
    // Called with the batch after each group but the last is written, before the next
    // one's tags are sized: the flusher gives each group a pack id of its own. May be
    // empty.
    std::function<void(BatchedEvents&)> mRenewTags;
    // The groups before the one in the output, in the order of their events.
    std::vector<std::string> mGroups;
    // Events left out because a group of the batch's tags and that event alone is over
    // the size limit, and the largest such group's size.
    uint64_t mRefusedEvents = 0;
    uint64_t mLargestRefused = 0;

    // Empties the results; mRenewTags stays.
    void Clear() {
        mGroups.clear();
        mRefusedEvents = 0;
        mLargestRefused = 0;
    }
};

class ZAQEventGroupSerializer : public Serializer<BatchedEvents> {
public:
    using Serializer<BatchedEvents>::Serializer;

    // As DoSerialize, but a batch whose group would be over the size limit is cut
    // between events into groups each within it, each with the batch's tags: the last
    // in `output`, those before it in `split.mGroups` (cleared first). A batch within
    // the limit gives the same bytes as DoSerialize. Events refused set `errorMsg` to
    // "log group exceeds size limit..." with the largest refused group's size, also
    // when the others were written; false then when every event was refused, or with
    // "all empty logs" as Serialize.
    bool DoSerializeSplit(BatchedEvents&& batch, std::string& output, ZAQGroupSplit& split, std::string& errorMsg);

protected:
    // Fails with "empty event group", "unsupported event type in event group", "all
    // empty logs" or "log group exceeds size limit..." and leaves `output` alone then.
    // Sorts the tags of the metrics it writes. Metrics stamped before 1e9 s or without
    // a single value are dropped with a warning each.
    bool Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) override;

private:
    // Serialize, cutting as DoSerializeSplit describes when `split` is not null.
    bool SerializeGroups(BatchedEvents& batch, std::string& output, ZAQGroupSplit* split, std::string& errorMsg);
};

// One log group already serialized and compressed.
struct CompressedLogGroup {
    CompressedLogGroup(std::string&& data, uint64_t rawSize) : mData(std::move(data)), mRawSize(rawSize) {}

    std::string mData;
    // The serialized size before compression.
    uint64_t mRawSize = 0;
};

// The zaq_logs::ZaqCompressType value of a package compressed by a compressor of this
// type, or by none: NONE and none 0, ZSTD 3, LZ4 and any other value 2.
int32_t GetZaqCompressType(std::optional<CompressType> type);

class ZAQEventGroupListSerializer : public Serializer<std::vector<CompressedLogGroup>> {
public:
    // `compressor` is the owning flusher's compressor, null when it compresses
    // nothing; it outlives the serializer and its type is read at every call.
    ZAQEventGroupListSerializer(Flusher* flusher, const Compressor* compressor);

protected:
    // Never fails: one package per group, in order, each with its compression type.
    bool Serialize(std::vector<CompressedLogGroup>&& groups, std::string& output, std::string& errorMsg) override;

private:
    const Compressor* mCompressor;
};

extern template class Serializer<std::vector<CompressedLogGroup>>;

} // namespace ferrow
