// The reading settings of one file input: encoding, where reading starts on first
// sight of a file, when a record without its line end is flushed, how far a reader
// may fall behind, when an idle descriptor is closed and how many rotated readers one
// file name keeps. Owned by the file and container-output inputs, filled once by Init
// and then read without a lock by every reader of that input.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

DECLARE_int32(default_tail_limit_kb);
DECLARE_int32(default_reader_flush_timeout);
DECLARE_int32(delay_bytes_upperlimit);
DECLARE_int32(reader_close_unused_file_time);
DECLARE_int32(logreader_max_rotate_queue_size);

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;

struct FileReaderOptions {
    enum class Encoding : int32_t { UTF8 = 0, UTF16 = 1, GBK = 2 };
    // The largest TailSizeKB accepted.
    static constexpr uint32_t kMaxTailSizeKB = 104857600;

    // Takes each flag's value at the time of construction.
    FileReaderOptions();

    // The keys Init reads.
    static const ParamTable sParams;

    // False only when "FileEncoding" is unusable (reported as an abort); every other
    // problem is reported on the context and the field keeps its default.
    bool Init(const Json::Value& config, const CollectionPipelineContext& ctx, const std::string& pluginType);

    // 0 not set, 1 the file input, 2 the container standard-output input.
    int32_t InputType = 0;
    int32_t FileEncoding = static_cast<int32_t>(Encoding::UTF8);
    bool TailingAllMatchedFiles = false;
    uint32_t TailSizeKB;
    uint32_t FlushTimeoutSecs;
    // 0: never skip ahead.
    uint32_t ReadDelaySkipThresholdBytes = 0;
    uint32_t ReadDelayAlertThresholdBytes;
    uint32_t CloseUnusedReaderIntervalSec;
    uint32_t RotatorQueueSize;
};

} // namespace ferrow
