// What the four eBPF inputs share: each puts one driver plug-in type of the process-wide
// eBPF server into its pipeline. Init checks that the host can run the type and that no
// other pipeline holds it and makes the input's metric manager; Start asks the server to
// run the type for this pipeline; Stop suspends the type when the pipeline is replaced
// (the replacing pipeline, of the same name, resumes it) and releases it when the
// pipeline is removed. The inputs collect nothing themselves: the driver's callbacks push
// into the pipeline's process queue from the driver's threads.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "collection_pipeline/plugin/interface/Input.h"
#include "ebpf/Config.h"
#include "ebpf/eBPFServer.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class PluginMetricManager;

class eBPFInputBase : public Input {
public:
    using MetricKeys = std::unordered_map<std::string, MetricType>;

    // The server's answer: false when the type is unsupported, held by another pipeline
    // or refused by the driver.
    bool Start() override;
    // Removing: the server's answer to releasing the type. Replaced: the type is
    // suspended and stays held under the configuration name; always true.
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return false; }

    // Made by each Init; shared with the server's self-monitor by Start.
    const std::shared_ptr<PluginMetricManager>& GetPluginMetricManager() const { return mPluginMetricManager; }

    // The metric keys of the network observer and of the security inputs.
    static const MetricKeys& ObserverMetricKeys();
    static const MetricKeys& SecurityMetricKeys();

protected:
    // `label` names the type in messages; `keys` outlives the input.
    eBPFInputBase(holvet::PluginType type, const char* label, const MetricKeys& keys);

    // The steps every Init takes before reading its options: the server inited, the type
    // supported (the server says why not), not held by another pipeline (a warning at
    // `file`:`line`, the caller's own place) and a fresh metric manager. False rejects
    // the pipeline.
    bool PrepareInit(const char* file, int line);

    virtual ebpf::eBPFServer::PluginOptions Options() = 0;

private:
    holvet::PluginType mType;
    const char* mLabel;
    const MetricKeys& mMetricKeys;
    std::shared_ptr<PluginMetricManager> mPluginMetricManager;
};

// The three security inputs: one probe kind each, whose options are read from
// "ProbeConfig"; bad values are reported and replaced by defaults, never failing Init.
class eBPFSecurityInputBase : public eBPFInputBase {
public:
    ebpf::SecurityOptions mSecurityOptions;

protected:
    eBPFSecurityInputBase(holvet::PluginType type, const char* label, ebpf::SecurityProbeType kind);

    // Init for the caller at `file`:`line`; false only when the type cannot be taken.
    bool InitSecurity(const Json::Value& config, const char* file, int line);

    ebpf::eBPFServer::PluginOptions Options() override { return &mSecurityOptions; }

private:
    ebpf::SecurityProbeType mKind;
};

} // namespace ferrow
