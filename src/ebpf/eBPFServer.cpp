/*
 * Decides whether the host can run eBPF plug-ins, gives each plug-in type to one pipeline at a
 * time, and connects the driver's callbacks to the handlers serving that pipeline. EnvManager
 * classifies the machine once, and enable, disable and suspend requests ask it first. An enable
 * claims the type, binds the handlers and passes a filled record to SourceManager; driver data
 * comes back through callbacks that look up the current handler or monitor manager on each call.
 * mMutex guards the holders' names and projects, while handlers and monitors sit in atomic shared
 * pointers. Init must succeed before a type can be enabled.
 */
#include "ebpf/eBPFServer.h"

#include <gflags/gflags.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FileSystemUtil.h"
#include "ebpf/SelfMonitor.h"
#include "ebpf/SourceManager.h"
#include "ebpf/handler/ObserveHandler.h"
#include "ebpf/handler/SecurityHandler.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

// Compared with the result of EnvManager::KernelVersionNumber; a release equal to the minimum
// passes.
DEFINE_int64(kernel_min_version_for_ebpf,
             4019000000,
             "the minimum kernel version that supported eBPF normal running, 4.19.0.0 -> 4019000000");

namespace ferrow::ebpf {

using holvet::PluginType;

namespace {

constexpr char kCentOS[] = "CentOS";
constexpr char kArchX86[] = "x86_64";
constexpr char kArchArm[] = "aarch64";

// These types need BTF and have one SecurityHandler each, whereas NETWORK_OBSERVE has three
// handlers and its own environment rule.
bool IsSecurityType(PluginType type) {
    return type == PluginType::PROCESS_SECURITY || type == PluginType::FILE_SECURITY
        || type == PluginType::NETWORK_SECURITY;
}

// access tests the process's real user, not the effective one; an empty path counts as unreadable.
bool Readable(const std::string& path) {
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

// Reads the whole file and searches with exact case; a file that cannot be opened mentions
// nothing.
bool FileMentions(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

// A driver callback that runs the handler held in `slot` at the moment of the call.
template <typename Handler>
auto Forwarder(const std::atomic<std::shared_ptr<Handler>>* slot) {
    // Keeps the slot's address, not the handler, so a handler stored later is picked up without a
    // new record. The local shared pointer keeps the handler alive through the call, and an empty
    // slot drops the data. The arguments go on as lvalues, so the forwarder moves nothing out of
    // the driver's batches. The slot must outlive the driver's copy of the callback.
    return [slot](auto&&... arguments) {
        if (auto handler = slot->load(std::memory_order_acquire)) {
            handler->Handle(arguments...);
        }
    };
}

} // namespace

// ---- Environment -------------------------------------------------------------------

std::string EnvProbe::BuildArch() {
#if defined(__x86_64__)
    // Fixed when the agent is compiled: this is the architecture of the build, not a reading from
    // the machine.
    return kArchX86;
#elif defined(__aarch64__)
    return kArchArm;
#else
    return "unknown";
#endif
}

std::string EnvProbe::UnameRelease() {
    struct utsname name {};
    if (uname(&name) != 0) {
        // An empty release parses to version 0, which is below the default minimum and is not
        // 3.10.
        return "";
    }
    return name.release;
}

EnvManager::EnvManager(EnvProbe probe) : mProbe(std::move(probe)) {
}

// Adds up to four numbers as a x 1000000000 + b x 1000000 + c x 1000 + d. "4.19.91-21.al7.x86_64"
// gives 4019091021 and "5.10" gives 5010000000; text without a leading digit gives 0. A last part
// above 999 spills into the third: "3.10.0-1160" gives 3010001160, which leaves major and minor
// intact.
int64_t EnvManager::KernelVersionNumber(const std::string& release) {
    // a '.' b '.' c '-' d; parsing stops at the first character out of place.
    static constexpr int64_t kWeights[] = {1000000000, 1000000, 1000, 1};
    static constexpr char kSeparators[] = {'.', '.', '-'};
    int64_t version = 0;
    size_t pos = 0;
    for (size_t part = 0; part < 4; ++part) {
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
            break;
        }
        int64_t value = 0;
        // The bound ends a part once its value reaches 1000000, so it is at most 9999999 and fits
        // in 64 bits even when weighted by 1000000000. Digits left over are no separator and end
        // the parsing.
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos])) && value < 1000000) {
            value = value * 10 + (release[pos] - '0');
            ++pos;
        }
        version += value * kWeights[part];
        if (part == 3 || pos >= release.size() || release[pos] != kSeparators[part]) {
            break;
        }
        ++pos;
    }
    return version;
}

// Runs once. The flags are set to unsupported first, so each early return refuses the host, also
// when ReplaceProbe runs this again after a better result. Only an x86_64 build goes on to the
// kernel and file tests.
void EnvManager::InitEnvInfo() {
    if (mInited) {
        return;
    }
    mInited = true;
    mArchSupport.store(false, std::memory_order_release);
    mBtfSupport.store(false, std::memory_order_release);
    m310Support.store(false, std::memory_order_release);
    if (mProbe.mArch == kArchArm) {
        LOG_WARNING(sLogger, ("aarch64", "not supported"));
        return;
    }
    if (mProbe.mArch != kArchX86) {
        return;
    }
    mArchSupport.store(true, std::memory_order_release);
    const std::string release = mProbe.mKernelRelease ? mProbe.mKernelRelease() : std::string();
    const int64_t version = KernelVersionNumber(release);
    // With the default minimum, 4.18.0 (4018000000) is refused and 4.19.0 (4019000000) passes,
    // provided that the BTF file can be read as well.
    mBtfSupport.store(version >= FLAGS_kernel_min_version_for_ebpf && Readable(mProbe.mBtfPath),
                      std::memory_order_release);
    // 3.10 is the major and minor number: the digits after them do not matter.
    const bool kernel310 = version / 1000000 == 3010;
    // The release file is opened only for a 3.10 kernel, since the version test comes first.
    m310Support.store(kernel310 && FileMentions(mProbe.mOsReleasePath, kCentOS), std::memory_order_release);
}

// Clearing mInited is what makes InitEnvInfo evaluate the new probe.
void EnvManager::ReplaceProbe(EnvProbe probe) {
    mProbe = std::move(probe);
    mInited = false;
    InitEnvInfo();
}

// Network observation accepts either BTF or the CentOS 3.10 exception; the security types accept
// only BTF. Any other number, the unnamed slots included, is refused, so EnablePlugin does not
// pass it on to StartPluginInternal.
bool EnvManager::IsSupportedEnv(PluginType type) const {
    if (!mInited) {
        LOG_ERROR(sLogger, ("env manager not inited ...", ""));
        return false;
    }
    const bool arch = mArchSupport.load(std::memory_order_acquire);
    const bool btf = mBtfSupport.load(std::memory_order_acquire);
    const bool support310 = m310Support.load(std::memory_order_acquire);
    bool supported = false;
    if (type == PluginType::NETWORK_OBSERVE) {
        supported = arch && (btf || support310);
    } else if (IsSecurityType(type)) {
        supported = arch && btf;
    }
    if (!supported) {
        LOG_WARNING(sLogger,
                    ("runtime env not supported, plugin type: ", Number(type))("arch support is ", arch)(
                        "btf support is ", btf)("310 support is ", support310));
    }
    return supported;
}

// ---- Server ------------------------------------------------------------------------

eBPFServer* eBPFServer::GetInstance() {
    static eBPFServer sInstance;
    return &sInstance;
}

eBPFServer::eBPFServer() = default;

eBPFServer::~eBPFServer() {
    // The driver first: no callback may run into a member already destroyed.
    mSourceManager.reset();
}

// Loads no driver library: SourceManager does that on the first plug-in operation. On an
// unsupported architecture mInited stays false and no source manager is made, so EnablePlugin
// keeps refusing.
void eBPFServer::Init() {
    if (mInited) {
        return;
    }
    mEnvManager.InitEnvInfo();
    if (!mEnvManager.ArchSupported()) {
        return;
    }
    mInited = true;

    mMonitorManager.store(std::make_shared<eBPFSelfMonitorManager>(), std::memory_order_release);

    MetricsRecordRef record;
    // The project label is a function that reads the claimed projects when it is called. It locks
    // mMutex, which is not recursive, so it must not be called with that mutex held.
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        record,
        METRIC_CATEGORY_RUNNER,
        {{METRIC_LABEL_KEY_RUNNER_NAME, "ebpf_server"}},
        {{METRIC_LABEL_KEY_PROJECT, [this] { return JoinPluginProjects(); }}});
    mMetricsRecordRef = std::move(record);
    mStartPluginTotal = mMetricsRecordRef.CreateCounter("start_plugin_total");
    mStopPluginTotal = mMetricsRecordRef.CreateCounter("stop_plugin_total");
    mSuspendPluginTotal = mMetricsRecordRef.CreateCounter("suspend_plugin_total");

    mSourceManager.reset();
    if (mDriverDirectoryForTest.empty()) {
        mSourceManager = std::make_unique<SourceManager>();
    } else {
        mSourceManager = std::make_unique<SourceManager>([dir = mDriverDirectoryForTest] { return dir; }, &dladdr);
    }
    mSourceManager->Init();

    mDriverSettings.LoadFromFlags();

    // Filled before a type can be enabled, because the driver's data callbacks find their handlers
    // through these slots.
    mEventHandler.store(std::make_shared<ObserveEventHandler>(), std::memory_order_release);
    mMeterHandler.store(std::make_shared<OtelMeterHandler>(), std::memory_order_release);
    mSpanHandler.store(std::make_shared<OtelSpanHandler>(), std::memory_order_release);
    mNetworkSecurityHandler.store(std::make_shared<SecurityHandler>(), std::memory_order_release);
    mProcessSecurityHandler.store(std::make_shared<SecurityHandler>(), std::memory_order_release);
    mFileSecurityHandler.store(std::make_shared<SecurityHandler>(), std::memory_order_release);
}

// Destroying the source manager stops the running types and calls "deinit" while the handlers are
// still in place; only then are the names released and the handlers unbound. Handlers and monitors
// stay in their slots until the next Init replaces them, and the empty mSourceManager makes
// EnablePlugin refuse.
void eBPFServer::Stop() {
    if (!mInited) {
        return;
    }
    mInited = false;
    LOG_INFO(sLogger, ("begin to stop all plugins", ""));
    mSourceManager.reset();
    for (int type = 0; type < holvet::kPluginTypeSlots; ++type) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLoadedPipelineNames[type].clear();
        mPluginProjects[type].clear();
    }
    for (PluginType type : {PluginType::NETWORK_OBSERVE,
                            PluginType::PROCESS_SECURITY,
                            PluginType::FILE_SECURITY,
                            PluginType::NETWORK_SECURITY}) {
        UpdateHandlerContext(type, nullptr, -1, static_cast<uint32_t>(-1));
    }
}

// Looks at claims, not at the driver: a type counts from its claim in StartPluginInternal until
// DisablePlugin or Stop, also while suspended.
bool eBPFServer::HasRegisteredPlugins() const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& name : mLoadedPipelineNames) {
        if (!name.empty()) {
            return true;
        }
    }
    return false;
}

bool eBPFServer::IsSupportedEnv(PluginType type) const {
    return mEnvManager.IsSupportedEnv(type);
}

// Empty both for a free type and for a number without a slot. The name is copied under the lock,
// so the caller may keep it.
std::string eBPFServer::GetLoadedPipelineName(PluginType type) const {
    if (!ValidSlot(type)) {
        return "";
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoadedPipelineNames[Number(type)];
}

// Each project is followed by a space, so "a" and "b" give "a b "; a project behind two types
// appears twice.
std::string eBPFServer::JoinPluginProjects() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string projects;
    for (const std::string& project : mPluginProjects) {
        if (!project.empty()) {
            projects += project;
            projects += ' ';
        }
    }
    return projects;
}

bool eBPFServer::EnablePlugin(const std::string& pipelineName,
                              uint32_t pluginIndex,
                              PluginType type,
                              const CollectionPipelineContext* context,
                              PluginOptions options,
                              std::shared_ptr<PluginMetricManager> metricManager) {
    if (!IsSupportedEnv(type)) {
        return false;
    }
    // Null before a successful Init and after Stop.
    if (mSourceManager == nullptr) {
        LOG_WARNING(sLogger, ("ebpf server not inited", "")("plugin type", Number(type))("pipeline", pipelineName));
        return false;
    }
    return StartPluginInternal(pipelineName, pluginIndex, type, context, options, std::move(metricManager));
}

// The order matters: checks, claim, monitor, handler binding, and the driver call last, because
// callbacks may arrive as soon as the driver starts. A refusal by the driver does not undo the
// claim; the pipeline holds the type until DisablePlugin or Stop.
bool eBPFServer::StartPluginInternal(const std::string& pipelineName,
                                     uint32_t pluginIndex,
                                     PluginType type,
                                     const CollectionPipelineContext* context,
                                     PluginOptions options,
                                     std::shared_ptr<PluginMetricManager> metricManager) {
    if (!ValidSlot(type)) {
        LOG_ERROR(sLogger, ("unknown plugin type", Number(type)));
        return false;
    }
    const std::string loaded = GetLoadedPipelineName(type);
    // The holder itself may come again with new settings; for a running type SourceManager then
    // sends "update".
    if (!loaded.empty() && loaded != pipelineName) {
        LOG_WARNING(sLogger,
                    ("pipeline already loaded, plugin type", Number(type))("prev pipeline", loaded)("curr pipeline",
                                                                                                  pipelineName));
        return false;
    }
    // The record's settings come from options of the type's own kind; anything else is
    // a caller's mistake, refused before the type is taken.
    auto* observerOption = std::get_if<holvet::ObserverNetworkOption*>(&options);
    auto* securityOptions = std::get_if<SecurityOptions*>(&options);
    // A variant holding the other kind of options gives null from get_if, and the right kind may
    // still hold a null pointer; both are refused, as the code below dereferences twice.
    const bool matching = type == PluginType::NETWORK_OBSERVE ? observerOption != nullptr && *observerOption != nullptr
        : IsSecurityType(type)                                 ? securityOptions != nullptr && *securityOptions != nullptr
                                                               : true;
    if (!matching || context == nullptr) {
        LOG_ERROR(sLogger, ("plugin options do not match the plugin type", Number(type))("pipeline", pipelineName));
        return false;
    }

    {
        // The lock covers just these two writes, so neither the monitor's set-up nor the driver
        // call runs with it held.
        std::lock_guard<std::mutex> lock(mMutex);
        mLoadedPipelineNames[Number(type)] = pipelineName;
        mPluginProjects[Number(type)] = context->GetProjectName();
    }
    if (auto monitors = mMonitorManager.load(std::memory_order_acquire)) {
        monitors->InitMonitor(type, metricManager, pipelineName);
    }

    auto config = std::make_unique<holvet::eBPFConfig>();
    config->mPluginType = type;
    // The callback captures the server, so the server must outlive the driver's copy; the
    // destructor therefore drops the source manager first.
    config->mStatsCallback = [this](std::vector<holvet::eBPFStatistics>& entries) {
        if (auto monitors = mMonitorManager.load(std::memory_order_acquire)) {
            monitors->HandleStatistics(entries);
        }
    };
    const QueueKey queueKey = context->GetProcessQueueKey();
    auto bind = [&](const auto& slot) {
        if (auto handler = slot.load(std::memory_order_acquire)) {
            handler->Bind(*context, queueKey, pluginIndex);
        }
    };
    // The type of the settings passed in selects the alternative that the record's variant holds.
    // The option list is copied, so the record does not depend on the caller's object.
    auto securitySettings = [&](auto settings) {
        settings.mOptions = (*securityOptions)->mOptionList;
        settings.mCallback = Forwarder(SecurityHandlerSlot(type));
        config->mConfig = std::move(settings);
    };
    switch (type) {
        case PluginType::NETWORK_OBSERVE: {
            const holvet::ObserverNetworkOption& option = **observerOption;
            holvet::NetworkObserveConfig settings;
            // Each switch brings together the driver's flag, the callback and the bound handler.
            // When it is off the callback stays empty, so flag and callback must be set together.
            if (option.mEnableMetric) {
                settings.mEnableMetric = true;
                settings.mMeasureCallback = Forwarder(&mMeterHandler);
                bind(mMeterHandler);
            }
            if (option.mEnableSpan) {
                settings.mEnableSpan = true;
                settings.mSpanCallback = Forwarder(&mSpanHandler);
                bind(mSpanHandler);
            }
            if (option.mEnableLog) {
                settings.mEnableLog = true;
                settings.mEventCallback = Forwarder(&mEventHandler);
                bind(mEventHandler);
            }
            config->mConfig = std::move(settings);
            break;
        }
        case PluginType::PROCESS_SECURITY:
            securitySettings(holvet::ProcessConfig{});
            break;
        case PluginType::NETWORK_SECURITY:
            securitySettings(holvet::NetworkSecurityConfig{});
            break;
        case PluginType::FILE_SECURITY:
            securitySettings(holvet::FileSecurityConfig{});
            break;
        default:
            LOG_ERROR(sLogger, ("unknown plugin type", Number(type)));
            return false;
    }
    if (IsSecurityType(type)) {
        bind(*SecurityHandlerSlot(type));
    }

    const bool started = mSourceManager->StartPlugin(type, std::move(config));
    // Counts an accepted update as well as a first start.
    if (started) {
        AddCounter(mStartPluginTotal, 1);
    }
    return started;
}

// True means that nothing is left to stop for this pipeline: an unsupported host, an absent source
// manager and a type held by another pipeline all give it. When the stop fails the result is
// false, yet the claim is already gone; SourceManager still counts the type as running, so the
// next enable sends "update".
bool eBPFServer::DisablePlugin(const std::string& pipelineName, PluginType type) {
    if (!IsSupportedEnv(type)) {
        return true;
    }
    if (mSourceManager == nullptr) {
        return true;
    }
    if (!HeldBy(pipelineName, type)) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLoadedPipelineNames[Number(type)].clear();
        mPluginProjects[Number(type)].clear();
    }
    const bool stopped = mSourceManager->StopPlugin(type);
    // Unbound whatever the driver answered: the pipeline is going away and must not be
    // fed again.
    UpdateHandlerContext(type, nullptr, -1, static_cast<uint32_t>(-1));
    if (stopped) {
        AddCounter(mStopPluginTotal, 1);
    }
    return stopped;
}

bool eBPFServer::SuspendPlugin(const std::string& pipelineName, PluginType type) {
    if (!IsSupportedEnv(type)) {
        return false;
    }
    if (mSourceManager == nullptr) {
        return false;
    }
    // Only the holder may suspend: a refused pipeline's replacement must not stop the
    // holder's events.
    if (!HeldBy(pipelineName, type)) {
        return true;
    }
    // The driver is asked first, and the handlers are unbound only if it accepted, so a refused
    // suspend leaves the pipeline being fed. The claim stays; when the same pipeline enables the
    // type again, its handlers are bound anew and the driver gets "update".
    if (!mSourceManager->SuspendPlugin(type)) {
        return false;
    }
    UpdateHandlerContext(type, nullptr, -1, static_cast<uint32_t>(-1));
    AddCounter(mSuspendPluginTotal, 1);
    return true;
}

// A free type has an empty name and so does not match a named pipeline.
bool eBPFServer::HeldBy(const std::string& pipelineName, PluginType type) const {
    const std::string loaded = GetLoadedPipelineName(type);
    if (loaded != pipelineName) {
        LOG_WARNING(sLogger, ("prev pipeline", loaded)("curr pipeline", pipelineName));
        return false;
    }
    return true;
}

// A null context unbinds, and the queue key and index are then ignored. For NETWORK_OBSERVE all
// three handlers are reached whatever switches were on, so unbinding leaves none attached to the
// old pipeline.
void eBPFServer::UpdateHandlerContext(PluginType type,
                                      const CollectionPipelineContext* context,
                                      QueueKey queueKey,
                                      uint32_t pluginIndex) {
    auto apply = [&](const std::shared_ptr<AbstractHandler>& handler) {
        if (handler == nullptr) {
            return;
        }
        if (context == nullptr) {
            handler->Unbind();
        } else {
            handler->Bind(*context, queueKey, pluginIndex);
        }
    };
    if (type == PluginType::NETWORK_OBSERVE) {
        apply(mMeterHandler.load(std::memory_order_acquire));
        apply(mSpanHandler.load(std::memory_order_acquire));
        apply(mEventHandler.load(std::memory_order_acquire));
    } else if (IsSecurityType(type)) {
        apply(SecurityHandlerSlot(type)->load(std::memory_order_acquire));
    }
}

// The cases must match IsSecurityType: code that has passed that test dereferences the result
// without checking for null.
std::atomic<std::shared_ptr<SecurityHandler>>* eBPFServer::SecurityHandlerSlot(PluginType type) {
    switch (type) {
        case PluginType::PROCESS_SECURITY:
            return &mProcessSecurityHandler;
        case PluginType::FILE_SECURITY:
            return &mFileSecurityHandler;
        case PluginType::NETWORK_SECURITY:
            return &mNetworkSecurityHandler;
        default:
            return nullptr;
    }
}

const std::atomic<std::shared_ptr<SecurityHandler>>* eBPFServer::SecurityHandlerSlot(PluginType type) const {
    // Reuses the switch above; the cast changes nothing, as only an address is taken and it is
    // returned as const.
    return const_cast<eBPFServer*>(this)->SecurityHandlerSlot(type);
}

void eBPFServer::SetEnvProbeForTest(EnvProbe probe) {
    mEnvManager.ReplaceProbe(std::move(probe));
}

// Read by Init, so it has no effect on a source manager that already exists.
void eBPFServer::SetDriverDirectoryForTest(std::string directory) {
    mDriverDirectoryForTest = std::move(directory);
}

std::shared_ptr<ObserveEventHandler> eBPFServer::GetEventHandlerForTest() const {
    return mEventHandler.load(std::memory_order_acquire);
}

std::shared_ptr<OtelMeterHandler> eBPFServer::GetMeterHandlerForTest() const {
    return mMeterHandler.load(std::memory_order_acquire);
}

std::shared_ptr<OtelSpanHandler> eBPFServer::GetSpanHandlerForTest() const {
    return mSpanHandler.load(std::memory_order_acquire);
}

std::shared_ptr<SecurityHandler> eBPFServer::GetSecurityHandlerForTest(PluginType type) const {
    // Null for NETWORK_OBSERVE and the unnamed slots, which have no security handler.
    const auto* slot = SecurityHandlerSlot(type);
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

std::shared_ptr<eBPFSelfMonitorManager> eBPFServer::GetMonitorManagerForTest() const {
    return mMonitorManager.load(std::memory_order_acquire);
}

} // namespace ferrow::ebpf
