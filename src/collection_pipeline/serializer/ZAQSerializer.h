// The serializers of the zaq flusher. ZAQEventGroupSerializer turns one batch into the
// protocol-buffer bytes of one zaq_logs::LogGroup without building the message: in
// one pass over the events it sizes each Log and writes it at once into a thread-local
// buffer (LogGroupWriter.h), refusing a group over the size limit. ZAQEventGroupListSerializer packs groups
// that were already serialized and compressed into one zaq_logs::ZaqLogPackageList.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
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

class ZAQEventGroupSerializer : public Serializer<BatchedEvents> {
public:
    using Serializer<BatchedEvents>::Serializer;

protected:
    // Fails with "empty event group", "unsupported event type in event group", "all
    // empty logs" or "log group exceeds size limit..." and leaves `output` alone then.
    // Sorts the tags of the metrics it writes. Metrics stamped before 1e9 s or without
    // a single value are dropped with a warning each.
    bool Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) override;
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
