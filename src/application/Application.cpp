#include "application/Application.h"

#include <gflags/gflags.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/sinks/sink.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#if QUENLO_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "app_config/LocalInstanceConfigLoader.h"
#include "app_config/loader/AppConfigLoader.h"
#include "application/BuildInfo.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ExactlyOnceSenderQueue.h"
#include "collection_pipeline/queue/ProcessQueueInterface.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FileSystemUtil.h"
#include "common/MachineInfoUtil.h"
#include "common/ThreadCacheRelease.h"
#include "common/ThreadName.h"
#include "common/TimeUtil.h"
#include "common/UUIDUtil.h"
#include "config/ConfigDiff.h"
#include "config/common_provider/ConfigServerClient.h"
#include "config/provider/Provider.h"
#include "config/watcher/InstanceConfigManager.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/polling/PollingDirFile.h"
#include "file_server/polling/PollingModify.h"
#include "file_server/reader/CheckpointStoreAdapter.h"
#include "go_pipeline/ContainerPathCmd.h"
#include "go_pipeline/FerrowPlugin.h"
#include "logger/RepeatedWarnings.h"
#include "logger/setup/LoggerSetup.h"
#include "monitor/AlarmManager.h"
#include "monitor/FerrowMonitor.h"
#include "monitor/Monitor.h"
#include "monitor/self_monitor/SelfMonitorServer.h"
#include "plugin/PluginRegistryLoader.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/PluginHostInternalFlusher.h"
#include "plugin/flusher/zaq/ProfileDataClassifier.h"
#include "plugin/input/InputFeedbackInterfaceLoader.h"
#include "plugin/processor/inner/ProcessorTagNative.h"
#include "runner/InputRunner.h"
#include "runner/ProcessingRoad.h"
#include "runner/SendingRoad.h"
#include "task_pipeline/TaskPipelineManager.h"

DEFINE_bool(quenlo_disable_core, true, "disable core in worker process");
DEFINE_int32(file_tags_update_interval, 60, "second");
DEFINE_int32(config_scan_interval, 10, "seconds");
DEFINE_int32(tcmalloc_release_memory_interval, 300, "force release memory held by tcmalloc, seconds");
DEFINE_int32(exit_flushout_duration, 20000, "exit process flushout duration");
DEFINE_int32(queue_check_gc_interval_sec, 30, "30s");

namespace ferrow {

namespace {

// Sleeps the whole time even when signals interrupt it; another failure ends it early.
void SleepMilliseconds(int64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The calling thread's cached free blocks go back to the shared lists first, so that
// the pages they free up are released too.
void ReleaseThreadAndFreeAllocatorMemory() {
#if QUENLO_WITH_TCMALLOC
    MallocExtension::instance()->MarkThreadIdle();
    MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

} // namespace

Application* Application::GetInstance() {
    // Never destroyed: the UUID thread and threads that outlive a forced stop read it.
    static Application* sInstance = new Application();
    return sInstance;
}

Application::Application() : mStartTime(static_cast<int32_t>(time(nullptr))) {
}

std::string Application::GetUUID() const {
    std::lock_guard<SpinLock> lock(mUUIDLock);
    return mUUID;
}

std::span<const Application::SignalRule> Application::SignalRules() {
    static constexpr SignalRule kRules[] = {
        {SIGTERM, "SIGTERM", SignalAction::EXIT},
        {SIGINT, "SIGINT", SignalAction::EXIT},
        // A terminal's quit key, a soft CPU limit and a power warning ask for an end too:
        // an orderly one loses nothing.
        {SIGQUIT, "SIGQUIT", SignalAction::EXIT},
        {SIGXCPU, "SIGXCPU", SignalAction::EXIT},
        {SIGPWR, "SIGPWR", SignalAction::EXIT},
        // A closed terminal, a rotation script's "kill -HUP", a reload: the agent takes
        // configuration changes by itself, so nothing is asked of it.
        {SIGHUP, "SIGHUP", SignalAction::LOG},
        {SIGUSR1, "SIGUSR1", SignalAction::LOG},
        {SIGUSR2, "SIGUSR2", SignalAction::LOG},
        // A peer that went away, a file past its size limit: the write fails instead.
        {SIGPIPE, "SIGPIPE", SignalAction::IGNORE},
        {SIGXFSZ, "SIGXFSZ", SignalAction::IGNORE},
    };
    return kRules;
}

void Application::OnSignal(int signal, bool exit) noexcept {
    if (signal > 0 && signal < kCountedSignals) {
        mPendingSignals[static_cast<size_t>(signal)].fetch_add(1);
    }
    if (exit) {
        mSigTermSignalFlag.store(true);
    }
}

void Application::Init() {
    AppConfig* config = AppConfig::GetInstance();
    const std::string execDir = GetProcessExecutionDir();
    config->SetProcessExecutionDir(execDir);

    // A directory named after the version beside the executable, when there is one.
    const std::string versionDir = execDir + QUENLO_VERSION;
    if (chdir(versionDir.c_str()) == 0) {
        LOG_INFO(sLogger, ("working dir", versionDir));
        config->SetWorkingDir(versionDir + "/");
    } else {
        [[maybe_unused]] int ignored = chdir(execDir.c_str()); // on failure: the start directory
        LOG_INFO(sLogger, ("working dir", execDir));
        config->SetWorkingDir(execDir);
    }

    // The instance watcher's first scan of the local directory runs inside the loading,
    // before the steps that read the local layer.
    SetLocalInstanceConfigLoader(LoadLocalInstanceConfigDir);
    AppConfigLoader(*config).LoadAppConfig(GetAgentConfigFile());
    if (config->IsAgentConfigUnusable()) {
        // The loader said why, on standard error too.
        EndProcess(kAgentConfigUnusableStatus);
    }
    InstallStatusReporterSeams();

    HarvaneMonitor::GetInstance();
    HarvaneMonitor::SetIpAddr(
        ChooseHostIp(config->GetWorkingIp(), config->GetBindInterface(), HarvaneMonitor::GetIpAddr()));
    if (!config->GetWorkingHostname().empty()) {
        HarvaneMonitor::mHostname = config->GetWorkingHostname();
    }

    GenerateInstanceId();
    TryGetUUID();
    WriteAppInfo();
}

void Application::InstallStatusReporterSeams() {
    // After the agent configuration, so that the reporter, made on its first use, takes
    // the final flag values; before any thread that alarms or sends.
    SetProfileDataClassifier(std::make_shared<QuerrelProfileDataClassifier>());
    AlarmManager::GetInstance()->SetProfileDataCheck(&IsQuerrelProfileData);
    // Before the bridge is first used, which makes its internal flushers.
    FerrowPlugin::SetInternalFlusherFactory(&MakePluginHostInternalFlusher);
    FerrowPlugin::SetProfileDestinationSource([] {
        Querrel* reporter = GetQuerrel();
        return FerrowPlugin::ProfileDestination{reporter->GetDefaultProfileProjectName(),
                                                reporter->GetDefaultProfileRegion()};
    });
    // A provider's request in progress ends as soon as the agent exits.
    ConfigServerClient::SetExitCheck([] { return Application::GetInstance()->IsExiting(); });
}

std::string Application::ChooseHostIp(const std::string& workingIp,
                                       const std::string& bindInterface,
                                       const std::string& hostIp) {
    std::string ip;
    if (!workingIp.empty()) {
        ip = workingIp;
    } else if (!bindInterface.empty()) {
        ip = GetHostIp(bindInterface);
        if (ip.empty()) {
            LOG_WARNING(sLogger,
                        ("failed to get ip from interface", "try to get any available ip")("interface", bindInterface));
        }
    } else {
        ip = hostIp;
        if (ip.empty()) {
            LOG_WARNING(sLogger, ("failed to get ip from hostname or eth0 or bond0", "try to get any available ip"));
        }
    }
    if (ip.empty()) {
        ip = GetAnyAvailableIP();
        LOG_INFO(sLogger, ("get available ip succeeded", ip));
    }
    return ip;
}

void Application::GenerateInstanceId() {
    mInstanceId = CalculateRandomUUID() + "_" + HarvaneMonitor::GetIpAddr() + "_" + std::to_string(mStartTime);
}

bool Application::TryGetUUID() {
    if (mUUIDThread.joinable()) {
        mUUIDThread.join();
    }
    mUUIDThread = std::thread([this] {
        SetThreadName("uuid");
        std::string uuid = CalculateRandomUUID();
        std::lock_guard<SpinLock> lock(mUUIDLock);
        mUUID = std::move(uuid);
    });
    for (int attempt = 0; attempt < 100; ++attempt) {
        SleepMilliseconds(10);
        if (!GetUUID().empty()) {
            // The thread has stored its result and is ending; the singleton is never
            // destroyed, so nothing else would join it.
            mUUIDThread.join();
            return true;
        }
    }
    return false;
}

void Application::WriteAppInfo() {
    Json::Value info;
    info["ip"] = HarvaneMonitor::GetIpAddr();
    info["hostname"] = HarvaneMonitor::mHostname;
    info["UUID"] = GetUUID();
    info["instance_id"] = mInstanceId;
    info[GetVersionTag()] = std::string(QUENLO_VERSION) + " " + QUENLO_EDITION;
    info["git_hash"] = QUENLO_GIT_HASH;
    info["build_date"] = QUENLO_BUILD_DATE;
    info["compiler"] = QUENLO_COMPILER;
    info["os"] = HarvaneMonitor::mOsDetail;
    info["update_time"] = FormatLocalTime(time(nullptr), "%Y-%m-%d %H:%M:%S");
    const std::string text = info.toStyledString();
    OverwriteFile(GetAgentAppInfoFile(), text); // a failure is logged there; the agent runs on
    LOG_INFO(sLogger, ("app info", text));
}

void Application::Start() {
    HarvaneMonitor::mStartTime = FormatLocalTime(time(nullptr), "%Y-%m-%d %H:%M:%S");
    HarvaneMonitor::SetStartTimeSeconds(GetStartTime());
    HarvaneMonitor::GetInstance()->SetProjectsLabel(&FlusherZAQ::GetAllProjects);
    HarvaneMonitor::GetInstance()->Init(mInstanceId, GetUUID());
    SetThreadCacheRelease(ReleaseThreadAndFreeAllocatorMemory);
    SelfMonitorServer::GetInstance()->Init();
    FerrowMonitor::GetInstance()->Init(
        {[] { return LogInput::GetInstance()->GetLastReadEventTime(); },
         [] { LogInput::GetInstance()->SetMemoryPressure(); },
         [] { Application::GetInstance()->SetSigTermSignalFlag(true); }});

    const std::string localConfigDir = JoinPath(
        JoinPath(AppConfig::GetInstance()->GetFerrowSysConfDir(), GetContinuousPipelineConfigDir()), "local");
    if (!Mkdirs(localConfigDir)) {
        const int err = errno;
        LOG_WARNING(sLogger, ("failed to create dir for local continuous_pipeline_config", "manual creation may be required")(
                                 "error code", err)("error msg", strerror(err)));
    }
    // Registered also when it could not be created: the watcher warns until it exists.
    PipelineConfigWatcher::GetInstance()->AddSource(localConfigDir);
    // After the local directory, so a local configuration wins over a remote one of the
    // same name; the version-2 provider's first update ends before the first scan.
    InitRemoteConfigProviders();
    BoundedSenderQueueInterface::SetFeedback(ProcessQueueManager::GetInstance());
    if (!SendingRoad::GetInstance()->Start([] { return Application::GetInstance()->IsExiting(); })) {
        // The sink keeps trying to make its multi handle; until then nothing is sent.
        LOG_ERROR(sLogger, ("http sink not ready", "sending waits until the curl multi client can be created"));
        AlarmManager::GetInstance()->SendAlarm(SEND_DATA_FAIL_ALARM,
                                               "http sink failed to init curl multi client, sending is held back");
    }
    ExactlyOnceSenderQueue::SetExitCheck([] { return Application::GetInstance()->IsExiting(); });
    ProcessingRoad::GetInstance()->Start();
    FlusherZAQ::InitResource(*SendingRoad::GetInstance());
    LoadPlugins(*PluginRegistry::GetInstance());
    // A type no built-in plug-in serves can run only in the plug-in host.
    PluginRegistry::GetInstance()->SetExtendedPluginCheck([] { return FerrowPlugin::GetInstance()->CanHostPlugins(); });
    ProcessorTagNative::SetMachineUUIDSource([] { return Application::GetInstance()->GetUUID(); });
    // Readers restore and save their positions in the process's checkpoint store.
    SetReaderCheckpointStore(CheckpointStoreAdapter::GetInstance());
    // File collection: the event thread (the pollers join when they arrive), then the file
    // server that the pipeline manager starts, pauses and resumes around file pipelines.
    LogInput::GetInstance()->SetExitCheck([] { return Application::GetInstance()->IsExiting(); });
    LogInput::GetInstance()->SetCpuUsageSource([] {
        const FerrowMonitor* monitor = FerrowMonitor::GetInstance();
        return std::make_pair(monitor->GetFlowControlCpuUsage(), monitor->GetScaledCpuUsageUpLimit());
    });
    FileServer::GetInstance()->SetThreads(LogInput::GetInstance(), PollingModify::GetInstance(), PollingDirFile::GetInstance());
    CollectionPipelineManager::GetInstance()->SetFileServer(FileServer::GetInstance());
    // The file inputs' process queues wake the file server's blocked events.
    LoadFeedbackInterfaces(*InputFeedbackInterfaceRegistry::GetInstance());
    LoadPluginHost();

    // A reader of a file the checkpoint file does not hold asks for a dump: waiting for
    // the next pass, a life shorter than a second never wrote its first one, and a file
    // renamed in a later life was not found again after a kill.
    CheckPointManager::Instance()->SetDumpRequestListener([this] {
        {
            std::lock_guard<std::mutex> lock(mWakeMux);
            mDumpAsked = true;
        }
        mWake.notify_one();
    });
    while (true) {
        RunMainLoopPass();
        WaitOutPass();
    }
}

void Application::WaitOutPass() {
    // A request the spacing of dumps holds back is looked at again this much later.
    constexpr std::chrono::milliseconds kHeldRequestLook(100);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(mWakeMux);
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return;
        }
        const auto until = CheckPointManager::Instance()->IsDumpRequested() ? std::min(end, now + kHeldRequestLook) : end;
        mWake.wait_until(lock, until, [this] { return mDumpAsked; });
        mDumpAsked = false;
        if (!CheckPointManager::Instance()->IsDumpRequested()) {
            continue;
        }
        lock.unlock();
        if (FileServer::GetInstance()->IsStarted() && !IsExiting()) {
            EventDispatcher::GetInstance()->DumpCheckPointPeriod();
        }
        lock.lock();
    }
}

int Application::CountPluginHostConditions(bool containerMode) {
    int count = containerMode ? 1 : 0;
    const char* dockerEnvConfig = getenv("MARROWBY_LOG_DOCKER_ENV_CONFIG");
    if (dockerEnvConfig != nullptr && (dockerEnvConfig[0] == 't' || dockerEnvConfig[0] == 'T')) {
        ++count;
    }
    const char* deployMode = getenv("DEPLOY_MODE");
    const char* kubernetesMeta = getenv("ENABLE_KUBERNETES_META");
    if (deployMode != nullptr && std::string_view(deployMode) == "singleton" && kubernetesMeta != nullptr &&
        std::string_view(kubernetesMeta) == "true") {
        ++count;
    }
    return count;
}

void Application::LoadPluginHost() {
    // The host may call back as soon as it is loaded: its commands must find the file
    // server's lists.
    FerrowPlugin::SetContainerPathHandlers(
        [](std::unique_ptr<ContainerPathCmd> cmd) { ConfigManager::GetInstance()->UpdateContainerPath(std::move(cmd)); },
        [](std::unique_ptr<ContainerPathCmd> cmd) {
            ConfigManager::GetInstance()->UpdateContainerStopped(std::move(cmd));
        });
    // One load per condition that holds; a load after a success returns at once, and one
    // after a failure tries again.
    for (int i = CountPluginHostConditions(AppConfig::GetInstance()->GetPurageContainerMode()); i > 0; --i) {
        FerrowPlugin::GetInstance()->LoadPluginBase();
    }
}

void Application::RunMainLoopPass() {
    const int64_t now = time(nullptr);
    if (IsDue(now, mLastFileTagsTime, FLAGS_file_tags_update_interval)) {
        mLastFileTagsTime = now;
        AppConfig::GetInstance()->UpdateFileTags();
    }
    if (IsDue(now, mLastConfigScanTime, FLAGS_config_scan_interval)) {
        ScanConfigs();
        WarnIfNoPipeline();
        mLastConfigScanTime = now;
        // The first scan's warnings and errors were the start-up's last on the console.
        EndStartUpConsole();
    }
    if (IsDue(now, mLastMemoryReleaseTime, FLAGS_tcmalloc_release_memory_interval)) {
        mLastMemoryReleaseTime = now;
        // The main thread's cache too: it keeps what start-up and the configuration
        // scans freed.
        ReleaseThreadAndFreeAllocatorMemory();
    }
    CollectQueueGarbage(now);
    CleanUpInputRunners();
    WriteDueRepeatCounts();

    LogReceivedSignals();
    if (IsExiting()) {
        LOG_INFO(sLogger, ("received SIGTERM signal", "exit process"));
        Exit();
    }
    // The file server's steps wait for its first start by the pipeline manager.
    if (FileServer::GetInstance()->IsStarted()) {
        EventDispatcher::GetInstance()->DumpCheckPointPeriod();
        if (ConfigManager::GetInstance()->IsUpdateContainerPaths()) {
            FileServer::GetInstance()->Pause(true);
            FileServer::GetInstance()->Resume(true);
        }
        ConfigManager::GetInstance()->DeleteHandlers();
    }
}

void Application::ScanConfigs() {
    auto [pipelineDiff, taskDiff] = PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
    if (!pipelineDiff.IsEmpty()) {
        CollectionPipelineManager::GetInstance()->UpdatePipelines(pipelineDiff);
    }
    if (!taskDiff.IsEmpty()) {
        TaskPipelineManager::GetInstance()->UpdatePipelines(taskDiff);
    }
    InstanceConfigDiff instanceDiff = InstanceConfigWatcher::GetInstance()->CheckConfigDiff();
    if (!instanceDiff.IsEmpty()) {
        InstanceConfigManager::GetInstance()->UpdateInstanceConfigs(instanceDiff);
    }
}

void Application::WarnIfNoPipeline() {
    const bool none = CollectionPipelineManager::GetInstance()->GetAllConfigNames().empty()
        && TaskPipelineManager::GetInstance()->GetAllPipelineNames().empty();
    if (none && !mNoPipelineWarned) {
        std::string dirs;
        for (const std::filesystem::path& dir : PipelineConfigWatcher::GetInstance()->GetSourceDirs()) {
            dirs += (dirs.empty() ? "" : ",") + dir.string();
        }
        // The first scan's warning is on standard error too: an agent started on the
        // wrong layout or directory says so instead of running idle.
        LOG_WARNING(sLogger,
                    ("no pipeline runs after the configuration scan", "the agent collects nothing")(
                        "pipeline directories", dirs)("layout",
                                                      FLAGS_ferrow_mode ? "compatibility (--ferrow_mode=true)"
                                                                        : "default (--ferrow_mode=false)"));
    }
    mNoPipelineWarned = none;
}

void Application::CollectQueueGarbage(int64_t now) {
    if (!IsDue(now, mLastQueueGCTime, FLAGS_queue_check_gc_interval_sec)) {
        return;
    }
    ExactlyOnceQueueManager::GetInstance()->ClearTimeoutQueues();
    SenderQueueManager::GetInstance()->ClearUnusedQueues();
    mLastQueueGCTime = now;
}

void Application::CleanUpInputRunners() {
    for (InputRunner* runner : CollectionPipelineManager::GetInstance()->GetInputRunners()) {
        runner->EventGC();
    }
}

void Application::LogReceivedSignals() {
    // The handler cannot log (the logger takes locks); each signal is written here.
    for (const SignalRule& rule : SignalRules()) {
        if (rule.signal >= kCountedSignals) {
            continue;
        }
        for (int n = mPendingSignals[static_cast<size_t>(rule.signal)].exchange(0); n > 0; --n) {
            if (rule.action == SignalAction::EXIT) {
                LOG_INFO(sLogger, ("received signal", rule.signal == SIGINT ? "SIGTERM" : rule.name));
            } else {
                LOG_INFO(sLogger,
                         ("received signal", rule.name)(
                             "action", "none, the agent goes on: it takes pipeline changes by itself, the agent configuration at a restart"));
            }
        }
    }
}

void Application::Exit() {
    CollectionPipelineManager* pipelines = CollectionPipelineManager::GetInstance();
    SendingRoad* road = SendingRoad::GetInstance();
    // The data first: read, processed and batched into the sender queues, then handed
    // to the disk buffer or sent, and what was dropped reported. The processing no
    // longer waits for a full sender queue: whatever the exit cannot send is counted
    // there, and its lines read again after the next start.
    ProcessQueueInterface::IgnoreDownStreamFromNowOn();
    ProcessQueueManager::GetInstance()->Trigger();
    pipelines->StopInputs();
    road->Drain();
    // Then the self-monitor's final metrics and alarm passes, which carry that report,
    // while the processing threads still run for them.
    SelfMonitorServer::GetInstance()->Stop();
    // Before the registry goes. A processor of a library that outlives the registry
    // keeps its library loaded.
    pipelines->StopAllPipelines();
    PluginRegistry::GetInstance()->UnloadPlugins();
    for (ConfigProvider* provider : GetRemoteConfigProviders()) {
        provider->Stop();
    }
    FerrowMonitor::GetInstance()->Stop();
    HarvaneMonitor::GetInstance()->Stop();
    FerrowPlugin::GetInstance()->StopBuiltInModules();
    // The runner, the sink, what a stop that timed out left, the disk buffer.
    road->Stop();
    FlusherZAQ::RecycleResourceIfNotUsed();
    // Last of the data: the checkpoint file never covers a line that was neither sent
    // nor written to a buffer file.
    FileServer::GetInstance()->WriteExitCheckpoint(road->TakeUnsentPositions());
    pipelines->ClearAllPipelines();
    LOG_INFO(sLogger, ("exit", "bye!"));

    // Every service has stopped and saved its state; threads that outlived their stop
    // time-out may still run. Only a failure status makes a supervisor start the agent
    // again after the resource monitor's restart decision.
    EndProcess(FerrowMonitor::GetInstance()->IsRestartDecided() ? 1 : 0);
}

void Application::EndProcess(int code) {
    // The counts of warnings still repeating when the agent ends.
    FlushRepeatedWarnings();
    // Each asynchronous logger's flush request queues behind the lines already logged;
    // once the queue is empty the worker has taken them all. Bounded: threads that
    // still log may keep it from ever being empty.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    if (std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool()) {
        for (int waited = 0; waited < 2000 && pool->queue_size() > 0; ++waited) {
            SleepMilliseconds(1);
        }
    }
    // The sinks write under their own locks, so this also covers a line the worker is
    // writing right now.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
        for (const spdlog::sink_ptr& sink : logger->sinks()) {
            sink->flush();
        }
    });
    fflush(nullptr);
    // No static destructors: a thread still running never meets a destroyed object.
    _exit(code);
}

} // namespace ferrow
