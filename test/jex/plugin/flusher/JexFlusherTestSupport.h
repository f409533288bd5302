// What the device flusher tests share: a flusher built as a pipeline builds it, and the
// plug-in counters summed over self-monitoring snapshots.
#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow::test {

template <typename T>
struct JexFlusherRig {
    explicit JexFlusherRig(const std::string& configName = "jex-cfg") {
        context.SetConfigName(configName);
        context.SetProjectName("proj");
    }
    bool Init(const Json::Value& config) {
        Json::Value goPipeline;
        return instance.Init(config, context, 0, goPipeline);
    }
    T& flusher() const { return static_cast<T&>(*instance.GetPlugin()); }

    CollectionPipelineContext context;
    FlusherInstance instance{std::make_unique<T>(), "1"};
};

// A snapshot hands the counters over and restarts them: this keeps the running sums of
// the plug-in record of the pipeline `configName`.
class PluginCounters {
public:
    explicit PluginCounters(std::string configName) : mConfigName(std::move(configName)) {}

    const std::map<std::string, uint64_t>& Collect() {
        MetricSnapshot snapshot;
        if (const MetricsRecordSnapshot* record = snapshot.Find("plugin", "pipeline_name", mConfigName)) {
            for (const auto& counter : record->GetCounters()) {
                mSums[counter->GetName()] += counter->GetValue();
            }
        }
        return mSums;
    }
    uint64_t Get(const std::string& name) {
        Collect();
        return mSums[name];
    }

private:
    std::string mConfigName;
    std::map<std::string, uint64_t> mSums;
};

} // namespace ferrow::test
