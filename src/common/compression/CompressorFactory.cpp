/*
 * Chooses a compressor from the configuration and attaches its metrics. Create reads the
 * parameter, falls back to the caller's default type when the value is absent or unusable, and
 * labels the metrics record with the project, the pipeline and the flusher. CreateByType only
 * builds the object and is also how the defaults are made.
 */
#include "common/compression/CompressorFactory.h"

#include <json/json.h>

#include "common/ConfigReportContext.h"
#include "common/ParamExtractor.h"
#include "common/compression/LZ4Compressor.h"
#include "common/compression/ZstdCompressor.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

namespace {
constexpr int32_t kZstdLevel = 1;
} // namespace

CompressorFactory* CompressorFactory::GetInstance() {
    // Built on the first call; C++ guarantees that this happens once even when several threads
    // arrive together.
    static CompressorFactory sInstance;
    return &sInstance;
}

std::unique_ptr<Compressor> CompressorFactory::Create(const Json::Value& config,
                                                      const ConfigReportContext& context,
                                                      const std::string& pluginType,
                                                      const std::string& flusherId,
                                                      CompressType defaultType) const {
    std::string compressType;
    std::string errorMsg;
    std::unique_ptr<Compressor> compressor;
    if (!GetOptionalStringParam(config, "CompressType", compressType, errorMsg)) {
        // The warning names the default type, which is what gets built instead; the configuration
        // is not rejected.
        DefaultParamWithWarning(context, pluginType, errorMsg, CompressTypeToString(defaultType));
        compressor = CreateByType(defaultType);
    } else if (compressType == "lz4") {
        compressor = std::make_unique<LZ4Compressor>();
    } else if (compressType == "zstd") {
        compressor = std::make_unique<ZstdCompressor>(kZstdLevel);
    } else if (compressType == "none") {
        // An explicit "none" wins over the default type, so a flusher that defaults to LZ4 still
        // gets no compressor.
        return nullptr;
    } else if (compressType.empty()) {
        // An empty value selects the default without a warning, unlike an unknown name.
        compressor = CreateByType(defaultType);
    } else {
        DefaultParamWithWarning(
            context, pluginType, "string param CompressType is not valid", CompressTypeToString(defaultType));
        compressor = CreateByType(defaultType);
    }
    // The pointer is null here when the default type is NONE, and there is then nothing to
    // measure.
    if (compressor) {
        compressor->SetMetricsRecordRef({{METRIC_LABEL_KEY_PROJECT, context.GetProjectName()},
                                         {METRIC_LABEL_KEY_PIPELINE_NAME, context.GetConfigName()},
                                         {METRIC_LABEL_KEY_COMPONENT_NAME, METRIC_LABEL_VALUE_COMPONENT_NAME_COMPRESSOR},
                                         {METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID, flusherId}},
                                        {});
    }
    return compressor;
}

std::unique_ptr<Compressor> CompressorFactory::CreateByType(CompressType type) const {
    switch (type) {
        case CompressType::LZ4:
            return std::make_unique<LZ4Compressor>();
        case CompressType::ZSTD:
            return std::make_unique<ZstdCompressor>(kZstdLevel);
        case CompressType::NONE:
            break;
    }
    // Reached for NONE and for a value outside the enumeration; callers have to expect null.
    return nullptr;
}

} // namespace ferrow
