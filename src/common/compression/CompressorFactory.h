// Builds the compressor of a flusher from its "CompressType" parameter ("lz4", "zstd",
// "none"), with the compressor's metrics record; a bad value is reported as a
// configuration warning and the flusher's default type is used. Stateless.
#pragma once

#include <memory>
#include <string>

#include "common/compression/CompressType.h"
#include "common/compression/Compressor.h"

namespace Json {
class Value;
}

namespace ferrow {

class ConfigReportContext;

class CompressorFactory {
public:
    static CompressorFactory* GetInstance();

    // Null for "none", and when the type to build is NONE or unknown. `config` may be
    // a JSON null. `pluginType` names the module in reports; `flusherId` labels the
    // metrics record.
    std::unique_ptr<Compressor> Create(const Json::Value& config,
                                       const ConfigReportContext& context,
                                       const std::string& pluginType,
                                       const std::string& flusherId,
                                       CompressType defaultType) const;

    // A compressor without a metrics record: LZ4, Zstandard at level 1, null otherwise.
    std::unique_ptr<Compressor> CreateByType(CompressType type) const;

private:
    CompressorFactory() = default;
};

} // namespace ferrow
