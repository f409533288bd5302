/*
 * Holds the steps that the eBPF inputs share: checking whether a driver type can be taken,
 * enabling it, and suspending or disabling it. A derived Init calls PrepareInit, directly or
 * through InitSecurity, before parsing its own options; this also creates the metric manager that
 * Start passes on. Start asks the derived class for its options and gives everything to the eBPF
 * server, which identifies the holder of a type by configuration name. The security variant adds a
 * probe kind and common option parsing.
 */
#include "plugin/input/eBPFInputBase.h"

#include "collection_pipeline/CollectionPipelineContext.h"
#include "logger/Logger.h"
#include "monitor/PluginMetricManager.h"

namespace ferrow {

namespace {
constexpr char kPluginSourceCategory[] = "plugin_source";
} // namespace

eBPFInputBase::eBPFInputBase(holvet::PluginType type, const char* label, const MetricKeys& keys)
    : mType(type), mLabel(label), mMetricKeys(keys) {
}

// The security keys plus four for connection tracking, aggregation, event handling and record
// parsing. The list is a function-local static, so the returned reference stays valid after the
// call.
const eBPFInputBase::MetricKeys& eBPFInputBase::ObserverMetricKeys() {
    static const MetricKeys sKeys = {
        {"in_events_total", METRIC_TYPE_COUNTER},
        {"ebpf_loss_kernel_events_total", METRIC_TYPE_COUNTER},
        {"process_cache_entries_num", METRIC_TYPE_INT_GAUGE},
        {"process_cache_miss_total", METRIC_TYPE_COUNTER},
        {"conntracker_num", METRIC_TYPE_INT_GAUGE},
        {"aggregate_key_num", METRIC_TYPE_INT_GAUGE},
        {"handle_events_total", METRIC_TYPE_COUNTER},
        {"parse_records_total", METRIC_TYPE_COUNTER},
    };
    return sKeys;
}

const eBPFInputBase::MetricKeys& eBPFInputBase::SecurityMetricKeys() {
    static const MetricKeys sKeys = {
        {"in_events_total", METRIC_TYPE_COUNTER},
        {"ebpf_loss_kernel_events_total", METRIC_TYPE_COUNTER},
        {"process_cache_entries_num", METRIC_TYPE_INT_GAUGE},
        {"process_cache_miss_total", METRIC_TYPE_COUNTER},
    };
    return sKeys;
}

bool eBPFInputBase::PrepareInit(const char* file, int line) {
    ebpf::eBPFServer* server = ebpf::eBPFServer::GetInstance();
    // The server is initialised before it is asked about the host or about the current holder of
    // the type.
    server->Init();
    if (!server->IsSupportedEnv(mType)) {
        return false;
    }
    // Only a hint: the server checks again when Start takes the type.
    const std::string holder = server->GetLoadedPipelineName(mType);
    const std::string& name = mContext->GetConfigName();
    // A holder of the same name is let through, so that an updated pipeline can initialise while
    // its predecessor still has the type: holder "a" stops configuration "b" but not a new "a".
    if (!holder.empty() && holder != name) {
        // The level is tested first so that the message is not built when warnings are switched
        // off.
        if (logdetail::ShouldLog(sLogger.get(), kLogWarning)) {
            logdetail::Write(sLogger.get(),
                             kLogWarning,
                             file,
                             line,
                             (LogMaker()("pipeline already loaded", mLabel)("prev pipeline", holder)(
                                  "curr pipeline", name))
                                 .GetContent());
        }
        return false;
    }
    // Created only after both checks have passed, so a refused Init makes no new manager.
    mPluginMetricManager
        = std::make_shared<PluginMetricManager>(mMetricsRecordRef.GetLabels(), mMetricKeys, kPluginSourceCategory);
    return true;
}

bool eBPFInputBase::Start() {
    return ebpf::eBPFServer::GetInstance()->EnablePlugin(
        mContext->GetConfigName(), static_cast<uint32_t>(mIndex), mType, mContext, Options(), mPluginMetricManager);
}

bool eBPFInputBase::Stop(bool isPipelineRemoving) {
    ebpf::eBPFServer* server = ebpf::eBPFServer::GetInstance();
    // On removal the type is given up and the server's answer is returned. On replacement it is
    // only suspended, and the result is true either way.
    if (isPipelineRemoving) {
        return server->DisablePlugin(mContext->GetConfigName(), mType);
    }
    // A refused suspension changes nothing for the pipeline that replaces this one.
    server->SuspendPlugin(mContext->GetConfigName(), mType);
    return true;
}

eBPFSecurityInputBase::eBPFSecurityInputBase(holvet::PluginType type,
                                             const char* label,
                                             ebpf::SecurityProbeType kind)
    : eBPFInputBase(type, label, SecurityMetricKeys()), mKind(kind) {
}

bool eBPFSecurityInputBase::InitSecurity(const Json::Value& config, const char* file, int line) {
    if (!PrepareInit(file, line)) {
        return false;
    }
    // Starts from fresh options so that nothing from an earlier Init is carried over.
    mSecurityOptions = ebpf::SecurityOptions();
    // Name() is virtual, so the parser is given the name of the concrete input.
    return mSecurityOptions.Init(mKind, config, *mContext, Name());
}

} // namespace ferrow
