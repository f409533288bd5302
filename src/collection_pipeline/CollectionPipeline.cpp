/*
 * Turns one parsed configuration into a runnable pipeline, then starts it, moves event groups
 * through it and stops it. Plug-in types the registry can create become native instances, while
 * other types are written into up to two JSON documents handed to the plug-in host: half "1" holds
 * the extended inputs, half "2" what follows native plug-ins. Init must succeed before Start.
 * After that, Process runs groups through the processors and Send routes them to the flushers.
 * Start brings the receiving end up first and Stop shuts the inputs down first, so groups under
 * way still find their receivers. The context carries names, flags, queue keys and services
 * between the steps.
 */
#include "collection_pipeline/CollectionPipeline.h"

#include <gflags/gflags.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app_config/AgentPaths.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/UnknownParams.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "config/CollectionConfig.h"
#include "go_pipeline/FerrowPlugin.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

// Written into half "2" as global DefaultLogQueueSize when a file or container input is present;
// other pipelines do not read it.
DEFINE_int32(default_plugin_log_queue_size, 10, "");

namespace ferrow {

namespace {

constexpr char kFileInput[] = "input_file";
constexpr char kContainerInput[] = "input_container_stdio";
constexpr char kZaqFlusher[] = "flusher_zaq";
constexpr char kTagProcessor[] = "processor_tag_native";
constexpr char kFirstProcessorOndral[] = "processor_parse_ondral_native";
constexpr char kHostLogFile[] = "go_plugin.LOG";
// Size of the process queue used when the native inputs do not support ack; the bounded queue used
// otherwise is created without this number.
constexpr uint32_t kCircularQueueCapacity = 1024;
constexpr auto kStopWaitStep = std::chrono::milliseconds(100);
// Threshold for reporting a slow stop, not a time limit: the wait goes on after it has passed.
constexpr int64_t kStopTooSlowMs = 10000;

// One process-wide document, made on first use and never changed.
const Json::Value& DefaultAggregator() {
    // Build stores this object's address in the configuration's aggregator list, so it has to
    // outlive the call. A local object would leave a dangling pointer there.
    static const Json::Value sAggregator = [] {
        Json::Value aggregator(Json::objectValue);
        aggregator["Type"] = "aggregator_default";
        return aggregator;
    }();
    return sAggregator;
}

// Case-insensitive substring test, so it matches broadly: "AccessKeyId" is lowered to
// "accesskeyid", contains "key" and matches, and so does a harmless name such as "SourceKey".
// "Endpoint" contains none of the words and does not match.
bool IsSecretLookingKey(const std::string& name) {
    static constexpr std::array<std::string_view, 5> kWords = {"key", "secret", "token", "password", "auth"};
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // values, which plain char can give for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
        return lower.find(word) != std::string::npos;
    });
}

// The host's documents carry copies of plug-in configurations, credentials included.
void RedactSecrets(Json::Value& value) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            if (IsSecretLookingKey(name)) {
                // Replaces the whole member, whatever its type: an object or array under a
                // matching name becomes one string and is not descended into.
                value[name] = "******";
            } else {
                RedactSecrets(value[name]);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) {
            RedactSecrets(element);
        }
    }
}

} // namespace

std::string MakePluginTypeWithId(const std::string& pluginType, const std::string& pluginId) {
    return pluginType + "/" + pluginId;
}

// Clears the plug-ins explicitly from inputs down to flushers, so the order of destruction does
// not depend on the order in which the members are declared.
CollectionPipeline::~CollectionPipeline() {
    mInputs.clear();
    mInnerProcessorLine.clear();
    mProcessorLine.clear();
    mFlushers.clear();
}

// Advances the counter and returns the new value, so the first id after Build's reset is "1". With
// 65535 stored, the sum 65536 narrows to 0 and the id is "0".
std::string CollectionPipeline::GenerateNextPluginId() {
    // fetch_add wraps the stored value; the local sum is narrowed the same way.
    return std::to_string(static_cast<uint16_t>(mPluginId.fetch_add(1, std::memory_order_relaxed) + 1));
}

// Returns the id handed out last without advancing. AddPluginToExtendedPipeline relies on this, so
// GenerateNextPluginId has to run exactly once for an entry before the entry is added.
std::string CollectionPipeline::GetCurrentPluginId() const {
    return std::to_string(mPluginId.load(std::memory_order_relaxed));
}

// Wraps Build in a transaction: sender queue changes are staged first, then committed on success
// or discarded on failure. Build can therefore return false from any step without cleaning up
// after itself.
bool CollectionPipeline::Init(CollectionConfig&& config) {
    // The flushers' Init set up their sender queues; a running pipeline of this name may
    // be sending through them until this build has succeeded.
    SenderQueueManager* senderQueues = &mContext.GetServices().SenderQueues();
    senderQueues->BeginStaging();
    if (!Build(config)) {
        senderQueues->DiscardStaged();
        // Unloads what this build had loaded, last one first. If half "2" loaded and half "1" was
        // refused, the list holds only the name ending in "/2", and that one is unloaded.
        for (auto half = mLoadedHalves.rbegin(); half != mLoadedHalves.rend(); ++half) {
            FerrowPlugin::GetInstance()->UnloadPipeline(*half);
        }
        mLoadedHalves.clear();
        return false;
    }
    senderQueues->CommitStaged();
    // The list serves only the rollback above. After a successful build the halves stay loaded and
    // their names are no longer needed here.
    mLoadedHalves.clear();
    return true;
}

// Builds in dependency order: native plug-ins are created and the two halves filled, then global
// and tag settings are added, then the combination is checked, and only then are the halves loaded
// and the process queue set up. Anything that changes a half has to come before
// LoadExtendedPipelines, which serializes them.
bool CollectionPipeline::Build(CollectionConfig& config) {
    mName = config.mName;
    // Ownership of the parsed document moves to the pipeline here, so later code reads it through
    // mConfig and not through config.mDetail.
    mConfig = std::move(config.mDetail);
    mSingletonInput = config.mSingletonInput;

    mContext.SetConfigName(mName);
    mContext.SetCreateTime(config.mCreateTime);
    mContext.SetIsFirstProcessorJsonFlag(config.mIsFirstProcessorJson);
    mContext.SetHasNativeProcessorsFlag(config.mHasNativeProcessor);
    mContext.SetPipeline(this);
    // True when data leaves through the plug-in host. An extended flusher or processor is enough;
    // an extended input counts only with no native input and no processors at all. An extended
    // input followed by one native processor and a native flusher gives false.
    const bool flushingThroughExtended = config.mHasExtendedFlusher || config.mHasExtendedProcessor
        || (config.mHasExtendedInput && !config.mHasNativeInput && config.mProcessors.empty());
    mContext.SetIsFlushingThroughExtendedPipelineFlag(flushingThroughExtended);
    // Every report below carries the labels of the configuration's log service target.
    if (!config.mProject.empty()) {
        mContext.SetProjectName(config.mProject);
        mContext.SetLogstoreName(config.mLogstore);
        mContext.SetRegion(config.mRegion);
    }

    // Ids restart with each build and follow the order of creation: two inputs and one processor
    // get 1, 2 and 3, whether native or extended.
    mPluginId.store(0, std::memory_order_relaxed);
    mInProcessCount.store(0, std::memory_order_release);

    PluginRegistry* registry = PluginRegistry::GetInstance();
    WarnUnknownPipelineParams(*mConfig, config, *registry, mContext);
    const Input* fileInput = nullptr;
    const Input* containerInput = nullptr;
    for (size_t i = 0; i < config.mInputs.size(); ++i) {
        const Json::Value& entry = *config.mInputs[i];
        const std::string type = entry["Type"].asString();
        // An id is drawn even when the registry does not know the type. A null result is not an
        // error here: the entry is taken as an extended plug-in and keeps the id just drawn.
        std::unique_ptr<InputInstance> input = registry->CreateInput(type, GenerateNextPluginId());
        if (!input) {
            AddPluginToExtendedPipeline(type, entry, "inputs", mExtendedPipelineWithInput);
            continue;
        }
        Json::Value optionalGoPipeline;
        if (!input->Init(entry, mContext, i, optionalGoPipeline)) {
            return false;
        }
        mInputs.push_back(std::move(input));
        // A native input may hand back a piece of host configuration of its own, so half "1" can
        // exist even when no extended input was configured.
        if (!optionalGoPipeline.isNull()) {
            MergeExtendedPipeline(optionalGoPipeline, mExtendedPipelineWithInput);
        }
        if (type == kFileInput) {
            fileInput = mInputs.back()->GetPlugin();
        } else if (type == kContainerInput) {
            containerInput = mInputs.back()->GetPlugin();
        }
    }

    // Extended plug-ins after the native side went into the half without input.
    auto targetHalf = [this]() -> Json::Value& {
        return mInputs.empty() && mProcessorLine.empty() ? mExtendedPipelineWithInput : mExtendedPipelineWithoutInput;
    };

    // Known before any processor runs: the reports of every processor quote records or not.
    for (const Json::Value* entry : config.mProcessors) {
        // A substring match on the type, so native and extended variants both set the flag.
        if ((*entry)["Type"].asString().find("desensitize") != std::string::npos) {
            mContext.SetMasksRecordsFlag(true);
        }
    }
    for (size_t i = 0; i < config.mProcessors.size(); ++i) {
        const Json::Value& entry = *config.mProcessors[i];
        const std::string type = entry["Type"].asString();
        std::unique_ptr<ProcessorInstance> processor = registry->CreateProcessor(type, GenerateNextPluginId());
        if (!processor) {
            AddPluginToExtendedPipeline(type, entry, "processors", targetHalf());
            continue;
        }
        if (!processor->Init(entry, mContext)) {
            return false;
        }
        mProcessorLine.push_back(std::move(processor));
        // The index is the position in the configuration, not in mProcessorLine. If an extended
        // processor comes first, a native one of this type after it does not set the flag,
        // although it is the first native processor.
        if (i == 0 && type == kFirstProcessorOndral) {
            mContext.SetIsFirstProcessorOndralFlag(true);
        }
    }

    // Data that passes through the host gets an aggregator even if none was configured. The
    // default goes through the same loop as configured ones, so it also receives an id.
    if (config.mAggregators.empty() && flushingThroughExtended) {
        config.mAggregators.push_back(&DefaultAggregator());
    }
    for (const Json::Value* entry : config.mAggregators) {
        GenerateNextPluginId();
        AddPluginToExtendedPipeline((*entry)["Type"].asString(), *entry, "aggregators", targetHalf());
    }

    bool hasZaqFlusher = false;
    for (size_t i = 0; i < config.mFlushers.size(); ++i) {
        const Json::Value& entry = *config.mFlushers[i];
        const std::string type = entry["Type"].asString();
        std::unique_ptr<FlusherInstance> flusher = registry->CreateFlusher(type, GenerateNextPluginId());
        if (!flusher) {
            AddPluginToExtendedPipeline(type, entry, "flushers", targetHalf());
            continue;
        }
        Json::Value optionalGoPipeline;
        if (!flusher->Init(entry, mContext, i, optionalGoPipeline)) {
            return false;
        }
        mFlushers.push_back(std::move(flusher));
        // The host-side piece of a native flusher is merged only when an extended processor exists
        // or the configuration says the host feeds this flusher; otherwise it is dropped.
        if (!optionalGoPipeline.isNull()
            && (config.mHasExtendedProcessor || config.ShouldNativeFlusherConnectedByExtendedPipeline())) {
            MergeExtendedPipeline(optionalGoPipeline, targetHalf());
        }
        if (type == kZaqFlusher) {
            // Alarms and the logstore key follow the last log-service flusher.
            mContext.SetZaqInfo(mFlushers.back()->GetPlugin());
            hasZaqFlusher = true;
        }
    }

    // Ends the part of the build in which flushers set up queues. The staged changes are still
    // undecided: Init commits or discards them once the remaining steps have run.
    mContext.GetServices().SenderQueues().EndStaging();

    // Runs after the flushers are in place, since the indices that Route returns are used to
    // address mFlushers in Send.
    if (!mRouter.Init(config.mRouter, mContext)) {
        return false;
    }

    for (const Json::Value* entry : config.mExtensions) {
        // One id is drawn per extension, so an extension copied into both halves carries the same
        // id in each.
        GenerateNextPluginId();
        const std::string type = (*entry)["Type"].asString();
        if (!mExtendedPipelineWithInput.isNull()) {
            AddPluginToExtendedPipeline(type, *entry, "extensions", mExtendedPipelineWithInput);
        }
        if (!mExtendedPipelineWithoutInput.isNull()) {
            AddPluginToExtendedPipeline(type, *entry, "extensions", mExtendedPipelineWithoutInput);
        }
    }

    if (config.mGlobal != nullptr) {
        Json::Value extendedParams;
        mContext.GetGlobalConfig().Init(*config.mGlobal, mContext, extendedParams);
        // With at least one half present, the parameters collected in extendedParams are passed on
        // to it below, so the warning is limited to pipelines without any half.
        if (mExtendedPipelineWithInput.isNull() && mExtendedPipelineWithoutInput.isNull()) {
            WarnUnknownGlobalParams(*config.mGlobal, *registry, mContext);
        }
        CopyExtendedGlobalParams(extendedParams, mExtendedPipelineWithInput);
        CopyExtendedGlobalParams(extendedParams, mExtendedPipelineWithoutInput);
    }
    // Has to follow the copying of the extended parameters: where both supply the same name, the
    // later write wins, and that is the value held in the global configuration.
    CopyNativeGlobalParams(mExtendedPipelineWithInput);
    CopyNativeGlobalParams(mExtendedPipelineWithoutInput);

    // Tags are added on one side only. A native processor, or a native input without an extended
    // processor, selects the native tagger; otherwise the halves are told to do it. A native input
    // followed by only extended processors therefore leaves tagging to the host.
    if (config.mHasNativeProcessor || (config.mHasNativeInput && !config.mHasExtendedProcessor)) {
        std::unique_ptr<ProcessorInstance> tagger = registry->CreateProcessor(kTagProcessor, GenerateNextPluginId());
        const Json::Value detail = config.mGlobal != nullptr ? *config.mGlobal : Json::Value();
        if (!tagger || !tagger->Init(detail, mContext)) {
            return false;
        }
        mInnerProcessorLine.push_back(std::move(tagger));
    } else {
        CopyTagParams(config.mGlobal, mExtendedPipelineWithInput);
        CopyTagParams(config.mGlobal, mExtendedPipelineWithoutInput);
    }

    // Stays false unless a file input is present, the context has the feature enabled and all
    // three checks below pass. It later suppresses the pipeline-wide process queue.
    bool exactlyOnce = false;
    if (fileInput != nullptr || containerInput != nullptr) {
        if (!mExtendedPipelineWithoutInput.isNull()) {
            mExtendedPipelineWithoutInput["global"]["DefaultLogQueueSize"] = FLAGS_default_plugin_log_queue_size;
        }
        if (fileInput != nullptr && mContext.IsExactlyOnceEnabled()) {
            if (mInputs.size() > 1) {
                ReportBuildFailure("exactly once enabled when input other than input_file is given");
                return false;
            }
            // Both conditions are needed: one native flusher of another type fails the first, and
            // two flushers that include a flusher_zaq fail the second.
            if (!hasZaqFlusher || mFlushers.size() != 1) {
                ReportBuildFailure("exactly once enabled when flusher other than flusher_zaq is given");
                return false;
            }
            if (!mExtendedPipelineWithoutInput.isNull()) {
                ReportBuildFailure("exactly once enabled when not in native mode");
                return false;
            }
            exactlyOnce = true;
        }
    }

    // Checked before the host holds any half of this build: nothing after the loads may fail.
    bool inputsSupportAck = true;
    // The pipeline has one process queue, and its kind depends on ack support, so the native
    // inputs must agree. The first input is the reference for the others. Without native inputs
    // the default of true stands and a bounded queue is created.
    if (!mInputs.empty()) {
        inputsSupportAck = mInputs[0]->GetPlugin()->SupportAck();
        for (const auto& input : mInputs) {
            if (input->GetPlugin()->SupportAck() != inputsSupportAck) {
                ReportBuildFailure("not all inputs' ack support are the same");
                return false;
            }
        }
    }

    if (!LoadExtendedPipelines()) {
        return false;
    }

    // With exactly-once the file reading side creates a queue per reader instead.
    if (!exactlyOnce) {
        // The value -1 marks a key not yet assigned; a key already set in the context is kept.
        if (mContext.GetProcessQueueKey() == -1) {
            mContext.SetProcessQueueKey(mContext.GetServices().QueueKeys().GetKey(mName));
        }
        const QueueKey key = mContext.GetProcessQueueKey();
        const uint32_t priority = mContext.GetGlobalConfig().mPriority;
        ProcessQueueManager* processQueues = &mContext.GetServices().ProcessQueues();
        if (inputsSupportAck) {
            processQueues->CreateOrUpdateBoundedQueue(key, priority, mContext);
        } else {
            processQueues->CreateOrUpdateCircularQueue(key, priority, kCircularQueueCapacity, mContext);
        }

        // A set, because several inputs can resolve to the same interface: two inputs of one type
        // would otherwise register it twice. Inputs without an interface add nothing.
        std::unordered_set<FeedbackInterface*> feedbackSet;
        for (const auto& input : mInputs) {
            if (FeedbackInterface* feedback
                = InputFeedbackInterfaceRegistry::GetInstance()->GetFeedbackInterface(input->Name())) {
                feedbackSet.insert(feedback);
            }
        }
        processQueues->SetFeedbackInterfaces(key, std::vector<FeedbackInterface*>(feedbackSet.begin(), feedbackSet.end()));

        std::vector<BoundedSenderQueueInterface*> downstream;
        downstream.reserve(mFlushers.size());
        for (const auto& flusher : mFlushers) {
            downstream.push_back(mContext.GetServices().SenderQueues().GetQueue(flusher->GetPlugin()->GetQueueKey()));
        }
        processQueues->SetDownStreamQueues(key, std::move(downstream));
    }

    // Created last, so a failed build makes no metrics record. Process and Send test one counter
    // before using its group, which relies on these counters being created together.
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef,
                                                        METRIC_CATEGORY_PIPELINE,
                                                        {{METRIC_LABEL_KEY_PROJECT, mContext.GetProjectName()},
                                                         {METRIC_LABEL_KEY_PIPELINE_NAME, mName},
                                                         {METRIC_LABEL_KEY_LOGSTORE, mContext.GetLogstoreName()}});
    mStartTime = mMetricsRecordRef.CreateIntGauge(METRIC_PIPELINE_START_TIME);
    mProcessorsInEventsTotal = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_PROCESSORS_IN_EVENTS_TOTAL);
    mProcessorsInGroupsTotal = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_PROCESSORS_IN_EVENT_GROUPS_TOTAL);
    mProcessorsInSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_PROCESSORS_IN_SIZE_BYTES);
    mProcessorsTotalProcessTimeMs
        = mMetricsRecordRef.CreateTimeCounter(METRIC_PIPELINE_PROCESSORS_TOTAL_PROCESS_TIME_MS);
    mFlushersInGroupsTotal = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_FLUSHERS_IN_EVENT_GROUPS_TOTAL);
    mFlushersInEventsTotal = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_FLUSHERS_IN_EVENTS_TOTAL);
    mFlushersInSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_PIPELINE_FLUSHERS_IN_SIZE_BYTES);
    mFlushersTotalPackageTimeMs = mMetricsRecordRef.CreateTimeCounter(METRIC_PIPELINE_FLUSHERS_TOTAL_PACKAGE_TIME_MS);
    return true;
}

// Logs the message and raises a configuration alarm; it does not stop the build by itself, so
// callers return false right after it.
void CollectionPipeline::ReportBuildFailure(const std::string& message) const {
    LOG_ERROR(mContext.GetLogger(), ("failed to parse config", message)("config", mName));
    mContext.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                                  message + ": abort, config: " + mName,
                                  mContext.GetRegion(),
                                  mContext.GetProjectName(),
                                  mName,
                                  mContext.GetLogstoreName());
}

// Sends each half that exists to the host, "2" before "1", and stops at the first refusal. A name
// is recorded only after its load succeeded, so Init unloads exactly what the host accepted.
bool CollectionPipeline::LoadExtendedPipelines() {
    FerrowPlugin* host = FerrowPlugin::GetInstance();
    const std::pair<const Json::Value*, const char*> halves[] = {{&mExtendedPipelineWithoutInput, "2"},
                                                                 {&mExtendedPipelineWithInput, "1"}};
    for (const auto& [document, number] : halves) {
        // A half stays null until something is written into it, and a null half is neither loaded
        // here nor started or stopped later.
        if (document->isNull()) {
            continue;
        }
        const std::string name = mName + "/" + number;
        const std::string text = document->toStyledString();
        if (!host->LoadPipeline(
                name, text, mContext.GetProjectName(), mContext.GetLogstoreName(), mContext.GetLogstoreKey())) {
            ReportExtendedLoadFailure(number, text);
            return false;
        }
        mLoadedHalves.push_back(name);
    }
    return true;
}

void CollectionPipeline::ReportExtendedLoadFailure(const char* half, const std::string& text) const {
    // The document copies plug-in configurations with their credentials: only its size
    // is reported, its redacted text at DEBUG.
    const std::string size = std::to_string(text.size());
    // Where that log is, and whether the host wrote one at all: without a loaded host
    // there is none, and the type is most likely misspelt.
    const std::string hostLog = GetAgentLogDir() + kHostLogFile;
    // Only the return value of stat matters, as a test of whether the log file exists; the
    // contents of info are not used.
    struct stat info {};
    const std::string hostLogText
        = stat(hostLog.c_str(), &info) == 0 ? hostLog : hostLog + " (none: the plug-in host has written no log)";
    LOG_ERROR(mContext.GetLogger(),
              ("failed to init pipeline", std::string("Go pipeline is invalid, see ") + kHostLogFile + " for detail")(
                  "Go pipeline num", half)("Go pipeline size", size)("config", mName)("plug-in host log", hostLogText));
    LOG_DEBUG(mContext.GetLogger(), ("invalid Go pipeline num", half)("content", [&] {
                  // Works on a copy, because redacting the member itself would overwrite the real
                  // values in the stored half. The first character of the half's number selects
                  // which one was refused.
                  Json::Value redacted = half[0] == '1' ? mExtendedPipelineWithInput : mExtendedPipelineWithoutInput;
                  RedactSecrets(redacted);
                  return redacted.toStyledString();
              }())("config", mName));
    mContext.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                                  std::string("Go pipeline is invalid, pipeline num: ") + half + ", size: " + size
                                      + ", config: " + mName,
                                  mContext.GetRegion(),
                                  mContext.GetProjectName(),
                                  mName,
                                  mContext.GetLogstoreName());
}

// Writes one entry in the host's layout. Type "aggregator_default" with current id 4 becomes
// {"type": "aggregator_default/4", "detail": {}} at the end of dst["aggregators"]. Indexing a null
// dst turns it into an object, and this is how a half comes into existence.
void CollectionPipeline::AddPluginToExtendedPipeline(const std::string& type,
                                                     const Json::Value& plugin,
                                                     const char* module,
                                                     Json::Value& dst) const {
    Json::Value entry(Json::objectValue);
    entry["type"] = MakePluginTypeWithId(type, GetCurrentPluginId());
    Json::Value detail = plugin;
    // The type already stands in the entry's "type" together with the id, so it is taken out of
    // the copied detail; the configuration itself is not altered.
    detail.removeMember("Type");
    entry["detail"] = std::move(detail);
    dst[module].append(std::move(entry));
}

// Merges one level deep and empties src as it goes, so src must not be used afterwards. Arrays are
// appended: "flushers" [b] in dst and [a] in src give [b, a]. Members of objects replace those of
// the same name in dst. Top-level values of other kinds are skipped.
void CollectionPipeline::MergeExtendedPipeline(Json::Value& src, Json::Value& dst) {
    for (const std::string& name : src.getMemberNames()) {
        Json::Value& member = src[name];
        if (member.isArray()) {
            for (Json::Value& element : member) {
                dst[name].append(std::move(element));
            }
        } else if (member.isObject()) {
            for (const std::string& key : member.getMemberNames()) {
                dst[name][key] = std::move(member[key]);
            }
        }
    }
}

void CollectionPipeline::CopyExtendedGlobalParams(const Json::Value& extendedParams, Json::Value& half) {
    // The null test keeps this from creating a half: writing half["global"] would turn null into
    // an object, and the pipeline would then load a half holding settings but no plug-ins. The two
    // functions below test for the same reason.
    if (half.isNull() || !extendedParams.isObject()) {
        return;
    }
    for (const std::string& name : extendedParams.getMemberNames()) {
        half["global"][name] = extendedParams[name];
    }
}

void CollectionPipeline::CopyNativeGlobalParams(Json::Value& half) const {
    if (half.isNull()) {
        return;
    }
    const GlobalConfig& global = mContext.GetGlobalConfig();
    half["global"]["EnableTimestampNanosecond"] = global.mEnableTimestampNanosecond;
    half["global"]["UsingOldContentTag"] = global.mUsingOldContentTag;
}

// Asks the host to do the tagging when no native tagger was created. The switch is set even
// without a global section; the two key settings are copied only if configured, so an absent one
// stays absent from the half.
void CollectionPipeline::CopyTagParams(const Json::Value* global, Json::Value& half) {
    if (half.isNull()) {
        return;
    }
    half["global"]["EnableProcessorTag"] = true;
    if (global == nullptr || !global->isObject()) {
        return;
    }
    for (const char* key : {"PipelineMetaTagKey", "AgentMetaTagKey"}) {
        if (global->isMember(key)) {
            half["global"][key] = (*global)[key];
        }
    }
}

// Starts from the receiving end: flushers, half "2", popping from the process queue, half "1", and
// the native inputs last. Starting an input earlier could bring in data before the stages behind
// it run.
void CollectionPipeline::Start() {
    mContext.GetServices().TimeoutFlushes().RegisterFlushers(mName, mFlushers);
    for (const auto& flusher : mFlushers) {
        flusher->GetPlugin()->Start();
    }
    if (!mExtendedPipelineWithoutInput.isNull()) {
        FerrowPlugin::GetInstance()->Start(mName + "/2");
    }
    mContext.GetServices().ProcessQueues().EnablePop(mName);
    if (!mExtendedPipelineWithInput.isNull()) {
        FerrowPlugin::GetInstance()->Start(mName + "/1");
    }
    for (const auto& input : mInputs) {
        input->GetPlugin()->Start();
    }
    SetIntGauge(mStartTime,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count()));
    LOG_INFO(mContext.GetLogger(), ("pipeline start", "succeeded")("config", mName));
}

// Follows the data: inputs and half "1" stop first, so nothing new arrives, and the flushers stop
// last, after taking what was still under way. Half "2" stops only after the batches are flushed.
void CollectionPipeline::Stop(bool isRemoving) {
    for (const auto& input : mInputs) {
        input->GetPlugin()->Stop(isRemoving);
    }
    if (!mExtendedPipelineWithInput.isNull()) {
        FerrowPlugin::GetInstance()->Stop(mName + "/1", isRemoving);
    }
    // Has to precede the wait below: while groups can still be popped, the count of groups in
    // process might never settle at zero.
    mContext.GetServices().ProcessQueues().DisablePop(mName, isRemoving);
    WaitAllItemsInProcessFinished();
    // Flushing comes after the wait because a group still in process may yet add events to a
    // batch, and before the flushers stop so that they can still take the batches.
    FlushBatch();
    if (!mExtendedPipelineWithoutInput.isNull()) {
        FerrowPlugin::GetInstance()->Stop(mName + "/2", isRemoving);
    }
    for (const auto& flusher : mFlushers) {
        flusher->GetPlugin()->Stop(isRemoving);
    }
    LOG_INFO(mContext.GetLogger(), ("pipeline stop", "succeeded")("config", mName));
}

// Polls the count every 100 ms and returns once it is zero, at once if it already is. The slow
// stop is reported a single time, at the first check above 10000 ms: a cost of exactly 10000 is
// not reported, one of 10100 is.
void CollectionPipeline::WaitAllItemsInProcessFinished() {
    const auto start = mClock();
    bool alarmSent = false;
    // No upper limit: the groups still held are this pipeline's data.
    while (mInProcessCount.load(std::memory_order_acquire) != 0) {
        mSleeper(kStopWaitStep);
        const int64_t cost = std::chrono::duration_cast<std::chrono::milliseconds>(mClock() - start).count();
        if (!alarmSent && cost > kStopTooSlowMs) {
            LOG_ERROR(mContext.GetLogger(), ("pipeline stop", "too slow")("config", mName)("cost", cost));
            mContext.GetAlarm().SendAlarm(CONFIG_UPDATE_ALARM,
                                          "pipeline stop too slow, config: " + mName + "; cost:" + std::to_string(cost),
                                          mContext.GetRegion(),
                                          mContext.GetProjectName(),
                                          mName,
                                          mContext.GetLogstoreName());
            alarmSent = true;
        }
    }
}

// Changes the groups in place. inputIndex counts native inputs only, as positions in mInputs: with
// two of them, 0 and 1 are valid, and 2 causes the batch to be discarded.
void CollectionPipeline::Process(std::vector<PipelineEventGroup>& logGroupList, size_t inputIndex) {
    // Without native inputs there are no inner processors to pick; otherwise the index
    // must name one of the inputs.
    if (!mInputs.empty() && inputIndex >= mInputs.size()) {
        // The exchange lets only the first bad call report, even with several threads; later
        // batches with a bad index are still cleared, but without another log line or alarm.
        if (!mBadInputIndexReported.exchange(true)) {
            LOG_ERROR(mContext.GetLogger(),
                      ("unexpected error", "invalid input index")("input index", inputIndex)("config", mName));
            mContext.GetAlarm().SendAlarm(DISCARD_DATA_ALARM,
                                          "invalid input index " + std::to_string(inputIndex)
                                              + ", event groups discarded, config: " + mName,
                                          mContext.GetRegion(),
                                          mContext.GetProjectName(),
                                          mName,
                                          mContext.GetLogstoreName());
        }
        logGroupList.clear();
        return;
    }
    // Each group's size, walked once here and then once after each processor.
    std::vector<size_t> sizes;
    sizes.reserve(logGroupList.size());
    for (const PipelineEventGroup& group : logGroupList) {
        sizes.push_back(group.DataSize());
    }
    // The counters are null until Build has created them; testing one stands for the three used
    // here. They are updated before any processor runs, so they show what came in, not what was
    // left.
    if (mProcessorsInEventsTotal) {
        for (size_t i = 0; i < logGroupList.size(); ++i) {
            mProcessorsInEventsTotal->Add(logGroupList[i].GetEvents().size());
            mProcessorsInSizeBytes->Add(sizes[i]);
        }
        mProcessorsInGroupsTotal->Add(logGroupList.size());
    }
    const auto before = std::chrono::steady_clock::now();
    if (!mInputs.empty()) {
        // The order is fixed: the processors belonging to the input that delivered the data, then
        // the tagger, then the configured processors, which therefore see groups that are already
        // tagged.
        for (const auto& processor : mInputs[inputIndex]->GetPlugin()->mInnerProcessors) {
            processor->Process(logGroupList, &sizes);
        }
    }
    for (const auto& processor : mInnerProcessorLine) {
        processor->Process(logGroupList, &sizes);
    }
    for (const auto& processor : mProcessorLine) {
        processor->Process(logGroupList, &sizes);
    }
    AddTimeCounter(mProcessorsTotalProcessTimeMs, std::chrono::steady_clock::now() - before);
}

// Routes each group and passes the results to the flushers. Returns false if any flusher refused
// or an index was invalid, yet the remaining groups and routes are still tried, so false does not
// mean that nothing was sent.
bool CollectionPipeline::Send(std::vector<PipelineEventGroup>&& groupList) {
    // Each group's size, walked once for these counters and the router's.
    std::vector<size_t> sizes;
    sizes.reserve(groupList.size());
    for (const PipelineEventGroup& group : groupList) {
        sizes.push_back(group.DataSize());
    }
    if (mFlushersInEventsTotal) {
        for (size_t i = 0; i < groupList.size(); ++i) {
            mFlushersInEventsTotal->Add(groupList[i].GetEvents().size());
            mFlushersInSizeBytes->Add(sizes[i]);
        }
        mFlushersInGroupsTotal->Add(groupList.size());
    }
    const auto before = std::chrono::steady_clock::now();
    bool allSucceeded = true;
    for (size_t i = 0; i < groupList.size(); ++i) {
        PipelineEventGroup& group = groupList[i];
        // An empty group is skipped without making the result false, though it has already been
        // counted among the incoming groups above.
        if (group.GetEvents().empty()) {
            LOG_DEBUG(mContext.GetLogger(), ("empty event group", "discard")("config", mName));
            continue;
        }
        for (auto& [index, routed] : mRouter.Route(group, sizes[i])) {
            if (index < mFlushers.size()) {
                // The call stands left of && on purpose: with the operands swapped, the first
                // failure would short-circuit and later flushers would never receive their groups.
                // FlushBatch depends on the same order.
                allSucceeded = mFlushers[index]->Send(std::move(routed)) && allSucceeded;
            } else {
                LOG_ERROR(mContext.GetLogger(),
                          ("unexpected error", "invalid flusher index")("flusher index", index)("config", mName));
                allSucceeded = false;
            }
        }
    }
    AddTimeCounter(mFlushersTotalPackageTimeMs, std::chrono::steady_clock::now() - before);
    return allSucceeded;
}

bool CollectionPipeline::FlushBatch() {
    bool allSucceeded = true;
    for (const auto& flusher : mFlushers) {
        allSucceeded = flusher->GetPlugin()->FlushAll() && allSucceeded;
    }
    // Follows the flushing, when the timeout records kept for these flushers' batches are no
    // longer needed; it runs even if a flusher reported failure.
    mContext.GetServices().TimeoutFlushes().ClearRecords(mName, mFlushers);
    return allSucceeded;
}

// Stop does not call this, so dropping the queue under the context's key is a separate decision of
// the caller.
bool CollectionPipeline::RemoveProcessQueue() const {
    return mContext.GetServices().ProcessQueues().DeleteQueue(mContext.GetProcessQueueKey());
}

} // namespace ferrow
