// "input_container_stdio": collects what the host's containers write to standard output
// and standard error, from the log files the container runtime keeps for those streams.
// Works only in container mode (the host's file system mounted into the agent's
// container). Built like "input_file", with a fixed discovery path ("/**/*.log" below
// each container's log directory), container discovery always on, and inner processors
// that split lines, parse the runtime's line format and join the lines it split.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Input.h"
#include "container_manager/ContainerDiscoveryOptions.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/FileReaderOptions.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

class PluginMetricManager;

class InputContainerStdio : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads
    // Link resolutions allowed while resolving one host path, the last one included.
    static constexpr int kMaxLinkResolutions = 10;

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    // The deduce callback of the discovery options: the host directory of the
    // container's log file; false (reported and alarmed) leaves the container out.
    static bool DeduceAndSetContainerBaseDir(ContainerInfo& containerInfo,
                                             const CollectionPipelineContext* ctx,
                                             const FileDiscoveryOptions* opts);
    // `path` (under the host mount) with its symbolic links resolved inside the host
    // mount: absolute targets are taken under `default_container_host_path`, relative
    // ones against the link's directory. Empty when a component is missing, after too
    // many links, or when a link leads out of the host mount.
    static std::string ResolveHostPath(const std::string& path);

    ContainerDiscoveryOptions mContainerDiscovery;
    FileReaderOptions mFileReader;
    MultilineOptions mMultiline;
    FileTagOptions mFileTag;
    bool mIgnoringStdout = false;
    bool mIgnoringStderr = false;
    bool mIgnoreParseWarning = false;
    bool mKeepingSourceWhenParseFail = true;
    FileDiscoveryOptions mFileDiscovery;
    std::shared_ptr<PluginMetricManager> mPluginMetricManager;
    IntGaugePtr mMonitorFileTotal;

private:
    bool CreateInnerProcessors();
};

} // namespace ferrow
