/*
 * Fills the reading settings of a file input from its JSON configuration. The constructor first
 * gives the fields their defaults, partly from command-line flags, and Init then overwrites those
 * for which the configuration holds a usable value. A bad encoding ends Init at once, while a
 * problem with a later key is reported as a warning and the remaining keys are still read.
 */
#include "file_server/reader/FileReaderOptions.h"

#include <gflags/gflags.h>
#include <json/value.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"

DEFINE_int32(default_tail_limit_kb,
             1024,
             "when first open file, if offset little than this value, move offset to beginning, KB");
// In seconds; the default of FlushTimeoutSecs.
DEFINE_int32(default_reader_flush_timeout, 60, "");
// The default is 200 MiB, 200 * 1024 * 1024 bytes.
DEFINE_int32(delay_bytes_upperlimit,
             209715200,
             "if (total_file_size - current_readed_size) exceed upperlimit, send READ_LOG_DELAY_ALARM, bytes");
DEFINE_int32(reader_close_unused_file_time, 60, "second ");
// The default of RotatorQueueSize, a number of files.
DEFINE_int32(logreader_max_rotate_queue_size, 20, "");

namespace ferrow {

namespace {

// The defaults in this table are descriptive text that Init does not read. A changed flag default
// has to be changed here as well, or the description no longer fits.
constexpr ParamSpec kReaderKeys[] = {
    Optional("FileEncoding", ParamKind::kString, "utf8", "encoding of the files: \"utf8\", \"utf16\" or \"gbk\""),
    Optional("TailingAllMatchedFiles",
             ParamKind::kBool,
             "false",
             "files that exist when the configuration starts are read from their tail, checkpoints ignored"),
    Optional("TailSizeKB",
             ParamKind::kUInt,
             "1024 (flag default_tail_limit_kb)",
             "a file read from its tail (one found at start without a checkpoint) is read from this many KiB "
             "before its end, moved on to a line start; a smaller file from its start"),
    Optional("FlushTimeoutSecs",
             ParamKind::kUInt,
             "60 (flag default_reader_flush_timeout)",
             "seconds after which a last line without its line end is sent as it is"),
    Optional("ReadDelaySkipThresholdBytes",
             ParamKind::kUInt,
             "0",
             "a reader further behind the end of its file than this jumps to the end; 0: never"),
    Optional("ReadDelayAlertThresholdBytes",
             ParamKind::kUInt,
             "209715200 (flag delay_bytes_upperlimit)",
             "a reader further behind than this raises the read-delay alarm"),
    Optional("CloseUnusedReaderIntervalSec",
             ParamKind::kUInt,
             "60 (flag reader_close_unused_file_time)",
             "idle seconds after which a fully read file is closed"),
    Optional("RotatorQueueSize",
             ParamKind::kUInt,
             "20 (flag logreader_max_rotate_queue_size)",
             "the most rotated files of one name read at the same time"),
};

} // namespace

const ParamTable FileReaderOptions::sParams{kReaderKeys, {}};

// An object built before the command line is parsed keeps the defaults of the flag definitions
// above, since later flag changes do not reach its fields.
FileReaderOptions::FileReaderOptions()
    : TailSizeKB(static_cast<uint32_t>(FLAGS_default_tail_limit_kb)),
      FlushTimeoutSecs(static_cast<uint32_t>(FLAGS_default_reader_flush_timeout)),
      ReadDelayAlertThresholdBytes(static_cast<uint32_t>(FLAGS_delay_bytes_upperlimit)),
      CloseUnusedReaderIntervalSec(static_cast<uint32_t>(FLAGS_reader_close_unused_file_time)),
      RotatorQueueSize(static_cast<uint32_t>(FLAGS_logreader_max_rotate_queue_size)) {
}

bool FileReaderOptions::Init(const Json::Value& config,
                             const CollectionPipelineContext& ctx,
                             const std::string& pluginType) {
    std::string errorMsg;

    // Stays empty when the key is absent, which is accepted below and leaves FileEncoding at UTF8.
    std::string encoding;
    if (!GetOptionalStringParam(config, "FileEncoding", encoding, errorMsg)) {
        return AbortOnParamError(ctx, pluginType, errorMsg);
    }
    // Makes the comparison ignore case, so "GBK" and "gbk" choose the same encoding.
    encoding = ToLowerCaseString(encoding);
    if (encoding == "gbk") {
        FileEncoding = static_cast<int32_t>(Encoding::GBK);
    } else if (encoding == "utf16") {
        FileEncoding = static_cast<int32_t>(Encoding::UTF16);
    } else if (!encoding.empty() && encoding != "utf8") {
        return AbortOnParamError(ctx, pluginType, "string param FileEncoding is not valid");
    }

    if (!GetOptionalBoolParam(config, "TailingAllMatchedFiles", TailingAllMatchedFiles, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, TailingAllMatchedFiles);
    }

    // Read into a local first, so that a value over the limit never reaches the field. A setting
    // of 104857600 is accepted; 104857601 gives a warning and TailSizeKB keeps the value the
    // constructor took from the flag.
    uint32_t tailSizeKB = static_cast<uint32_t>(FLAGS_default_tail_limit_kb);
    if (!GetOptionalUIntParam(config, "TailSizeKB", tailSizeKB, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, TailSizeKB);
    } else if (tailSizeKB > kMaxTailSizeKB) {
        DefaultParamWithWarning(
            ctx, pluginType, "uint param TailSizeKB is larger than " + std::to_string(kMaxTailSizeKB), TailSizeKB);
    } else {
        TailSizeKB = tailSizeKB;
    }

    struct UIntKey {
        const char* name;
        // A reference to the option's own field, so the loop below writes straight into this
        // object.
        uint32_t& field;
    };
    // These keys have no upper limit of their own, unlike TailSizeKB. A new unsigned setting
    // without a limit needs a line here, one in kReaderKeys and a default.
    const UIntKey keys[] = {{"FlushTimeoutSecs", FlushTimeoutSecs},
                            {"ReadDelaySkipThresholdBytes", ReadDelaySkipThresholdBytes},
                            {"ReadDelayAlertThresholdBytes", ReadDelayAlertThresholdBytes},
                            {"CloseUnusedReaderIntervalSec", CloseUnusedReaderIntervalSec},
                            {"RotatorQueueSize", RotatorQueueSize}};
    for (const UIntKey& key : keys) {
        // The field already holds its default here, which is also the value handed to the warning.
        // A failure does not leave the loop, so one bad key does not keep the others from being
        // read.
        if (!GetOptionalUIntParam(config, key.name, key.field, errorMsg)) {
            DefaultParamWithWarning(ctx, pluginType, errorMsg, key.field);
        }
    }
    return true;
}

} // namespace ferrow
