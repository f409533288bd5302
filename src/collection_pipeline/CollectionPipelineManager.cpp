#include "collection_pipeline/CollectionPipelineManager.h"

#include <gflags/gflags_declare.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/FileServerControl.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/ProcessingControl.h"
#include "common/timer/Timer.h"
#include "config/ConfigDiff.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "config/ConfigFeedbackReceiver.h"
#include "go_pipeline/FerrowPlugin.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "runner/InputRunner.h"

DECLARE_int32(processor_runner_exit_timeout_sec);

namespace ferrow {

namespace {

constexpr std::chrono::milliseconds kProcessedPoll(10);

bool IsFileInput(const Json::Value* document) {
    if (document == nullptr || !document->isObject()) {
        return false;
    }
    const Json::Value& inputs = (*document)["inputs"];
    if (!inputs.isArray() || inputs.empty() || !inputs[0].isObject()) {
        return false;
    }
    const Json::Value& type = inputs[0]["Type"];
    return type.isString() && (type.asString() == "input_file" || type.asString() == "input_container_stdio");
}

void Report(const std::string& name, ConfigFeedbackStatus status) {
    ConfigFeedbackReceiver::GetInstance()->FeedbackContinuousPipelineConfigStatus(name, status);
}

// The agent's processing side as its exit sees it: the process queues of the agent's
// services and the threads the processing road hands over.
class AgentProcessing final : public ProcessingControl {
public:
    bool IsAllQueueEmpty() override { return PipelineServices::Agent().ProcessQueues().IsAllQueueEmpty(); }
    void StopThreads(std::chrono::seconds timeout) override {
        if (ProcessingControl* threads = mThreads.load(std::memory_order_acquire)) {
            threads->StopThreads(timeout);
        }
    }
    void SetThreads(ProcessingControl* threads) { mThreads.store(threads, std::memory_order_release); }

private:
    // Set by whichever thread first makes the processing road.
    std::atomic<ProcessingControl*> mThreads{nullptr};
};

AgentProcessing& TheAgentProcessing() {
    // Never destroyed: the agent's pipeline manager keeps it.
    static auto* sInstance = new AgentProcessing();
    return *sInstance;
}

} // namespace

// Made on its first use, before the process queues that keep it: it is destroyed after
// them.
CollectionPipelineManager* CollectionPipelineManager::GetInstance() {
    static CollectionPipelineManager sInstance(&TheAgentProcessing());
    return &sInstance;
}

void CollectionPipelineManager::SetAgentProcessingThreads(ProcessingControl* threads) {
    TheAgentProcessing().SetThreads(threads);
}

CollectionPipelineManager::CollectionPipelineManager(ProcessingControl* processing) : mProcessing(processing) {
}

CollectionPipelineManager::~CollectionPipelineManager() = default;

std::shared_ptr<CollectionPipeline> CollectionPipelineManager::FindConfigByName(const std::string& configName) const {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    auto it = mPipelineNameEntityMap.find(configName);
    return it == mPipelineNameEntityMap.end() ? nullptr : it->second;
}

std::vector<std::string> CollectionPipelineManager::GetAllConfigNames() const {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    std::vector<std::string> names;
    names.reserve(mPipelineNameEntityMap.size());
    for (const auto& entry : mPipelineNameEntityMap) {
        names.push_back(entry.first);
    }
    return names;
}

void CollectionPipelineManager::ClearAllPipelines() {
    // The last handles are dropped after the lock is released: a pipeline's teardown
    // never holds up the readers, and may itself look pipelines up.
    std::unordered_map<std::string, std::shared_ptr<CollectionPipeline>> dropped;
    {
        std::lock_guard<ReadWriteLock> lock(mPipelineLock);
        dropped.swap(mPipelineNameEntityMap);
    }
}

void CollectionPipelineManager::SetFileServer(FileServerControl* fileServer) {
    mFileServer = fileServer;
    mFileServerStarted = false;
}

void CollectionPipelineManager::SetEntry(const std::string& name, std::shared_ptr<CollectionPipeline> pipeline) {
    // `pipeline` leaves with what the entry held, dropped after the lock is released.
    std::lock_guard<ReadWriteLock> lock(mPipelineLock);
    if (pipeline) {
        mPipelineNameEntityMap[name].swap(pipeline);
    } else if (auto it = mPipelineNameEntityMap.find(name); it != mPipelineNameEntityMap.end()) {
        pipeline.swap(it->second);
        mPipelineNameEntityMap.erase(it);
    }
}

void CollectionPipelineManager::UpdatePipelines(PipelineConfigDiff& diff) {
    const bool fileFlag = IsFileServerAffected(diff);
    if (fileFlag && mFileServerStarted && mFileServer != nullptr) {
        mFileServer->Pause(true);
    }

    for (const std::string& name : diff.mRemoved) {
        // The main thread is the only writer: its own reads need no lock.
        auto it = mPipelineNameEntityMap.find(name);
        if (it != mPipelineNameEntityMap.end()) {
            std::shared_ptr<CollectionPipeline> pipeline = it->second;
            pipeline->Stop(true);
            pipeline->RemoveProcessQueue();
            SetEntry(name, nullptr);
        }
        Report(name, ConfigFeedbackStatus::DELETED);
    }
    for (CollectionConfig& config : diff.mModified) {
        ApplyConfig(std::move(config));
    }
    for (CollectionConfig& config : diff.mAdded) {
        ApplyConfig(std::move(config));
    }

    if (fileFlag && mFileServer != nullptr) {
        if (mFileServerStarted) {
            mFileServer->Resume(true);
        } else {
            mFileServer->Start();
            mFileServerStarted = true;
        }
    }

    for (InputRunner* runner : mInputRunners) {
        if (!runner->HasRegisteredPlugins()) {
            runner->Stop();
        }
    }
}

void CollectionPipelineManager::ApplyConfig(CollectionConfig&& config) {
    const std::string name = config.mName;
    const std::string region = config.mRegion;
    const std::string project = config.mProject;
    const std::string logstore = config.mLogstore;
    // A name that runs is replaced whichever list it came in, so that no pipeline is
    // overwritten while it keeps running orphaned.
    auto it = mPipelineNameEntityMap.find(name);
    std::shared_ptr<CollectionPipeline> running = it == mPipelineNameEntityMap.end() ? nullptr : it->second;

    std::shared_ptr<CollectionPipeline> pipeline = BuildPipeline(std::move(config));
    if (!pipeline) {
        const std::string message = running ? "failed to build pipeline for existing config"
                                            : "failed to build pipeline for new config";
        const std::string action = running ? "keep current pipeline running" : "skip current object";
        LOG_WARNING(sLogger, (message.c_str(), action)("config", name));
        AlarmManager::GetInstance()->SendAlarm(
            CATEGORY_CONFIG_ALARM, message + ": " + action + ", config: " + name, region, project, name, logstore);
        Report(name, ConfigFeedbackStatus::FAILED);
        return;
    }
    if (running) {
        LOG_INFO(sLogger,
                 ("pipeline building for existing config succeeded", "stop the old pipeline and start the new one")(
                     "config", name));
        running->Stop(false);
        running.reset();
    } else {
        LOG_INFO(sLogger, ("pipeline building for new config succeeded", "begin to start pipeline")("config", name));
    }
    SetEntry(name, pipeline);
    pipeline->Start();
    Report(name, ConfigFeedbackStatus::APPLIED);
}

std::shared_ptr<CollectionPipeline> CollectionPipelineManager::BuildPipeline(CollectionConfig&& config) {
    auto pipeline = std::make_shared<CollectionPipeline>();
    if (!pipeline->Init(std::move(config))) {
        return nullptr;
    }
    return pipeline;
}

bool CollectionPipelineManager::IsFileServerAffected(const PipelineConfigDiff& diff) const {
    const auto runsFileInput = [this](const std::string& name) {
        auto it = mPipelineNameEntityMap.find(name);
        return it != mPipelineNameEntityMap.end() && IsFileInput(it->second->GetConfig().get());
    };
    for (const std::string& name : diff.mRemoved) {
        if (runsFileInput(name)) {
            return true;
        }
    }
    // A replaced file pipeline counts as well as a new one: its options leave the
    // registry and die with it, and the file threads walk the registry and cache
    // pointers into it without a lock, so they must be held while it goes.
    for (const std::vector<CollectionConfig>* configs : {&diff.mModified, &diff.mAdded}) {
        for (const CollectionConfig& config : *configs) {
            if (IsFileInput(config.mDetail.get()) || runsFileInput(config.mName)) {
                return true;
            }
        }
    }
    return false;
}

void CollectionPipelineManager::StopInputs() {
    if (mInputsStopped) {
        return;
    }
    mInputsStopped = true;
    LOG_INFO(sLogger, ("stop all pipelines", "starts"));
    for (InputRunner* runner : mInputRunners) {
        runner->Stop();
    }
    if (mFileServer != nullptr) {
        mFileServer->Stop();
    }
    FerrowPlugin::GetInstance()->StopAllPipelines(true);
    Timer::GetInstance()->Stop();
    mProcessingDrained = WaitUntilProcessed(std::chrono::seconds(std::max(FLAGS_processor_runner_exit_timeout_sec, 0)));
    FlushAllBatch();
}

bool CollectionPipelineManager::WaitUntilProcessed(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto processed = [this] {
        // A pop raises its pipeline's count before the queue can be seen empty.
        if (!mProcessing->IsAllQueueEmpty()) {
            return false;
        }
        std::shared_lock<ReadWriteLock> lock(mPipelineLock);
        return std::all_of(mPipelineNameEntityMap.begin(), mPipelineNameEntityMap.end(), [](const auto& entry) {
            return entry.second == nullptr || entry.second->GetInProcessCount() == 0;
        });
    };
    while (!processed()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kProcessedPoll);
    }
    return true;
}

void CollectionPipelineManager::StopAllPipelines() {
    StopInputs();
    // The drain had the processing threads' time; threads it could not wait for are
    // not waited for twice.
    const int timeout = mProcessingDrained ? std::max(FLAGS_processor_runner_exit_timeout_sec, 0) : 0;
    mProcessing->StopThreads(std::chrono::seconds(timeout));
    FlushAllBatch();
    FerrowPlugin::GetInstance()->StopAllPipelines(false);
    mInputsStopped = false;
    LOG_INFO(sLogger, ("stop all pipelines", "succeeded"));
}

void CollectionPipelineManager::FlushAllBatch() {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    for (const auto& entry : mPipelineNameEntityMap) {
        entry.second->FlushBatch();
    }
}

} // namespace ferrow
