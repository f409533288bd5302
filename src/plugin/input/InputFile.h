// "input_file": tails log files on the host or, with container discovery, inside the
// host's containers. It reads nothing itself: Init turns its parameters into the file
// service's option records and creates the inner processor that cuts read blocks into
// events; Start registers the records with the file server under the configuration
// name, and Stop takes them back (keeping the container list when a new build of the
// pipeline replaces this one). The file server keeps pointers to the records between
// Start and Stop, so they do not change then and the input outlives its registration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "collection_pipeline/plugin/interface/Input.h"
#include "container_manager/ContainerDiscoveryOptions.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/FileReaderOptions.h"
#include "monitor/metric_models/MetricTypes.h"
#include "plugin/input/FileInputCommon.h"

DECLARE_int32(search_checkpoint_default_dir_depth);
DECLARE_int32(max_exactly_once_concurrency);

namespace ferrow {

struct ParamTable;

class PluginMetricManager;

class InputFile : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads
    // The largest checkpoint search depth the file server can take.
    static constexpr uint32_t kMaxCheckpointDirSearchDepth = 65535;

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    // The deduce callback of the discovery options; false would leave the container out.
    static bool DeduceAndSetContainerBaseDir(ContainerInfo& containerInfo,
                                             const CollectionPipelineContext* ctx,
                                             const FileDiscoveryOptions* opts);
    // Where on the host the files the container sees at `logPath` are: under the
    // source of the mount with the longest destination covering it, else under the
    // container's upper directory. A base directory already set is kept. Always true.
    static bool SetContainerBaseDir(ContainerInfo& containerInfo, const std::string& logPath);
    // The first wildcard prefix of the options, else their base path.
    static const std::string& GetLogPath(const FileDiscoveryOptions* opts);

    FileDiscoveryOptions mFileDiscovery;
    bool mEnableContainerDiscovery = false;
    ContainerDiscoveryOptions mContainerDiscovery;
    FileReaderOptions mFileReader;
    MultilineOptions mMultiline;
    FileTagOptions mFileTag;
    std::shared_ptr<PluginMetricManager> mPluginMetricManager;
    IntGaugePtr mMonitorFileTotal;
    uint32_t mMaxCheckpointDirSearchDepth = 0;
    uint32_t mExactlyOnceConcurrency = 0;

private:
    bool CreateInnerProcessors();
};

} // namespace ferrow
