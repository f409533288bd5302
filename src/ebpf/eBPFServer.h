// The input runner through which the four eBPF inputs reach the eBPF driver library.
// It decides once whether the host can run eBPF (EnvManager), lets at most one pipeline
// hold each driver plug-in type, builds the driver record with its callbacks bound to
// the event handlers and the self-monitors, and has the source manager start, update,
// suspend or stop the type. The inputs call it on the configuration thread; the driver
// calls back on its own threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "collection_pipeline/queue/QueueKey.h"
#include "ebpf/Config.h"
#include "ebpf/driver/DriverInterface.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"
#include "runner/InputRunner.h"

namespace ferrow {

class CollectionPipelineContext;
class PluginMetricManager;

namespace ebpf {

class SourceManager;
class eBPFSelfMonitorManager;
class ObserveEventHandler;
class OtelMeterHandler;
class OtelSpanHandler;
class SecurityHandler;
class AbstractHandler;

// Where the environment check looks; tests replace it.
struct EnvProbe {
    // The architecture the agent was built for: "x86_64", "aarch64" or another name.
    std::string mArch = BuildArch();
    // The running kernel's release text (uname's), e.g. "6.1.0-18-amd64".
    std::function<std::string()> mKernelRelease = &UnameRelease;
    std::string mBtfPath = "/sys/kernel/btf/vmlinux";
    std::string mOsReleasePath = "/etc/os-release";

    static std::string BuildArch();
    static std::string UnameRelease();
};

// Whether this host can run the eBPF plug-in types, decided once.
class EnvManager {
public:
    explicit EnvManager(EnvProbe probe = {});

    // Examines the environment on the first call only.
    void InitEnvInfo();
    // Type 0 needs the architecture and BTF or the 3.10 exception; the security types
    // the architecture and BTF; every other type is unsupported. A refusal is logged.
    bool IsSupportedEnv(holvet::PluginType type) const;
    bool ArchSupported() const { return mArchSupport.load(std::memory_order_acquire); }

    // Replaces the probe and examines again.
    void ReplaceProbe(EnvProbe probe);

    // a.b.c-d as a × 10^9 + b × 10^6 + c × 10^3 + d; missing parts count as 0.
    static int64_t KernelVersionNumber(const std::string& release);

private:
    EnvProbe mProbe;
    bool mInited = false;
    std::atomic<bool> mArchSupport{false};
    std::atomic<bool> mBtfSupport{false};
    std::atomic<bool> m310Support{false};
};

class eBPFServer : public InputRunner {
public:
    // The security inputs pass their SecurityOptions, the network observer its option.
    using PluginOptions = std::variant<SecurityOptions*, holvet::ObserverNetworkOption*>;

    static eBPFServer* GetInstance();

    // Examines the environment and, where the architecture allows, builds the monitor
    // manager, the runner metrics, the source manager and the handlers; idempotent.
    void Init() override;
    // Stops every running type in the driver and frees every type; the handlers, the
    // monitor manager and the metrics stay until the next Init.
    void Stop() override;
    bool HasRegisteredPlugins() const override;

    bool IsSupportedEnv(holvet::PluginType type) const;
    // The pipeline holding the type; empty when none.
    std::string GetLoadedPipelineName(holvet::PluginType type) const;

    // Starts (or updates) the type for the pipeline; false when the environment does
    // not support it, another pipeline holds it, the server is not inited or the driver
    // refuses. A refused start leaves the type held by `pipelineName`.
    bool EnablePlugin(const std::string& pipelineName,
                      uint32_t pluginIndex,
                      holvet::PluginType type,
                      const CollectionPipelineContext* context,
                      PluginOptions options,
                      std::shared_ptr<PluginMetricManager> metricManager);
    // Stops the type for its holder: the type is free and its handlers unbound whatever
    // the driver answers; true for a caller that does not hold it (nothing changes).
    bool DisablePlugin(const std::string& pipelineName, holvet::PluginType type);
    // Suspends the type for its holder, who keeps it; true for a caller that does not
    // hold it (nothing changes), false when the driver refuses.
    bool SuspendPlugin(const std::string& pipelineName, holvet::PluginType type);

    // The value of the runner record's "project" label: each held type's project
    // followed by one blank.
    std::string JoinPluginProjects() const;

    // For tests: the probe (examined again now) and the directory the driver is loaded
    // from (empty: the executable's).
    void SetEnvProbeForTest(EnvProbe probe);
    void SetDriverDirectoryForTest(std::string directory);
    // For tests: the objects the driver's callbacks reach now.
    std::shared_ptr<ObserveEventHandler> GetEventHandlerForTest() const;
    std::shared_ptr<OtelMeterHandler> GetMeterHandlerForTest() const;
    std::shared_ptr<OtelSpanHandler> GetSpanHandlerForTest() const;
    std::shared_ptr<SecurityHandler> GetSecurityHandlerForTest(holvet::PluginType type) const;
    std::shared_ptr<eBPFSelfMonitorManager> GetMonitorManagerForTest() const;

private:
    eBPFServer();
    ~eBPFServer() override;

    bool StartPluginInternal(const std::string& pipelineName,
                             uint32_t pluginIndex,
                             holvet::PluginType type,
                             const CollectionPipelineContext* context,
                             PluginOptions options,
                             std::shared_ptr<PluginMetricManager> metricManager);
    // True when `pipelineName` holds the type; otherwise warns with both names.
    bool HeldBy(const std::string& pipelineName, holvet::PluginType type) const;
    // Binds the handlers of the type to the context, or unbinds them when it is null.
    void UpdateHandlerContext(holvet::PluginType type,
                              const CollectionPipelineContext* context,
                              QueueKey queueKey,
                              uint32_t pluginIndex);
    std::atomic<std::shared_ptr<SecurityHandler>>* SecurityHandlerSlot(holvet::PluginType type);
    const std::atomic<std::shared_ptr<SecurityHandler>>* SecurityHandlerSlot(holvet::PluginType type) const;

    std::unique_ptr<SourceManager> mSourceManager;
    // Loaded by each driver callback, so that an object replaced by Init stays alive
    // until the last call inside it returns.
    std::atomic<std::shared_ptr<ObserveEventHandler>> mEventHandler;
    std::atomic<std::shared_ptr<OtelMeterHandler>> mMeterHandler;
    std::atomic<std::shared_ptr<OtelSpanHandler>> mSpanHandler;
    std::atomic<std::shared_ptr<SecurityHandler>> mNetworkSecurityHandler;
    std::atomic<std::shared_ptr<SecurityHandler>> mProcessSecurityHandler;
    std::atomic<std::shared_ptr<SecurityHandler>> mFileSecurityHandler;

    // Guards the two name tables only.
    mutable std::mutex mMutex;
    std::array<std::string, holvet::kPluginTypeSlots> mLoadedPipelineNames;
    std::array<std::string, holvet::kPluginTypeSlots> mPluginProjects;

    eBPFDriverSettings mDriverSettings;
    bool mInited = false;
    EnvManager mEnvManager;
    std::atomic<std::shared_ptr<eBPFSelfMonitorManager>> mMonitorManager;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mStartPluginTotal;
    CounterPtr mStopPluginTotal;
    CounterPtr mSuspendPluginTotal;

    std::string mDriverDirectoryForTest;
};

} // namespace ebpf
} // namespace ferrow
