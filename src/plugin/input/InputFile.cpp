/*
 * Translates a configuration into file service options, decides which parameter mistakes stop the
 * build and which only warn, and maps a path seen inside a container to its place on the host.
 * Init settles container discovery early, since the tag options, Start and Stop depend on the
 * outcome, and settles exactly-once mode before it chooses the inner processor, which reads that
 * flag. Unlike the container stdio input, it adds a single processor, for plain, multiline or JSON
 * reading. Start and Stop register and withdraw the records through the FileServer singleton,
 * keyed by configuration name.
 */
#include "plugin/input/InputFile.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <algorithm>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/ParamExtractor.h"
#include "file_server/FileServer.h"
#include "logger/Logger.h"
#include "monitor/PluginMetricManager.h"

DECLARE_int32(max_exactly_once_concurrency);

namespace ferrow {

const std::string InputFile::sName = "input_file";

namespace {

constexpr char kSplitMultiline[] = "processor_split_multiline_log_string_native";
constexpr int32_t kFileInputType = 1;

// The mount whose destination covers `logPath` (equal, or followed by a separator):
// the longest such destination, the first of equally long ones; null when none does.
const ContainerInfo::Mount* FindMount(const ContainerInfo& info, const std::string& logPath) {
    const ContainerInfo::Mount* best = nullptr;
    for (const ContainerInfo::Mount& mount : info.mMounts) {
        const std::string& dst = mount.mDestination;
        // A destination longer than logPath fails here too, so the index used below stays in
        // range.
        if (logPath.compare(0, dst.size(), dst) != 0) {
            continue;
        }
        // For logPath "/data/app" the destination "/dat" passes the prefix test, but the next
        // character is 'a', so it is rejected; "/data" is followed by a slash and accepted.
        if (logPath.size() != dst.size() && logPath[dst.size()] != '/' && logPath[dst.size()] != '\\') {
            continue;
        }
        if (best == nullptr || dst.size() > best->mDestination.size()) {
            best = &mount;
        }
    }
    return best;
}

constexpr ParamSpec kFileInputKeys[] = {
    Optional("EnableContainerDiscovery",
             ParamKind::kBool,
             "false",
             "collect the files inside the host's containers (agent in container mode only)"),
    Optional("MaxCheckpointDirSearchDepth",
             ParamKind::kUInt,
             "0 (flag search_checkpoint_default_dir_depth)",
             "directory levels below a checkpoint's directory searched for a file moved since"),
    Optional("EnableExactlyOnce",
             ParamKind::kUInt,
             "0 (off)",
             "exactly-once delivery with this many concurrent readers, 1 to 512 (flusher_zaq only)"),
};
constexpr const ParamTable* kFileInputParts[] = {&FileDiscoveryOptions::sParams,
                                                  &kMultilineParam,
                                                  &ContainerDiscoveryOptions::sParams,
                                                  &FileReaderOptions::sParams,
                                                  &FileTagOptions::sParams};

} // namespace

const ParamTable InputFile::sParams{kFileInputKeys, kFileInputParts};

bool InputFile::Init(const Json::Value& config, Json::Value& optionalGoPipeline) {
    CollectionPipelineContext& ctx = *mContext;
    std::string errorMsg;
    if (!mFileDiscovery.Init(config, ctx, sName)) {
        return false;
    }

    if (!GetOptionalBoolParam(config, "EnableContainerDiscovery", mEnableContainerDiscovery, errorMsg)) {
        mEnableContainerDiscovery = false;
        DefaultParamWithWarning(ctx, sName, errorMsg, false);
    }
    // Host files can still be tailed outside container mode, so this downgrades with a warning
    // where the container stdio input would abort. It has to come before the block below, which
    // sets discovery up.
    if (mEnableContainerDiscovery && !AppConfig::GetInstance()->GetPurageContainerMode()) {
        mEnableContainerDiscovery = false;
        DefaultParamWithWarning(ctx, sName, "quenlo is not in container, but container discovery is required", false);
    }
    if (mEnableContainerDiscovery) {
        if (!mContainerDiscovery.Init(config, ctx, sName)) {
            return false;
        }
        mFileDiscovery.SetEnableContainerDiscoveryFlag(true);
        mFileDiscovery.SetContainerBaseDirResolver(&InputFile::DeduceAndSetContainerBaseDir);
        mContainerDiscovery.BuildContainerInfoGoPipeline(
            optionalGoPipeline, &mFileDiscovery, ctx.GetPipeline().GenerateNextPluginId());
    }

    if (!mFileReader.Init(config, ctx, sName)) {
        return false;
    }
    mFileReader.InputType = kFileInputType;
    mFileDiscovery.SetTailingAllMatchedFiles(mFileReader.TailingAllMatchedFiles);

    if (!ReadMultilineParam(config, ctx, sName, mMultiline)) {
        return false;
    }
    if (!mFileTag.Init(config, ctx, sName, mEnableContainerDiscovery)) {
        return false;
    }

    // The flag is signed: without the max, -1 would become 4294967295 in the cast. The result is
    // the default that a configured value replaces.
    mMaxCheckpointDirSearchDepth = static_cast<uint32_t>(std::max(0, FLAGS_search_checkpoint_default_dir_depth));
    if (!GetOptionalUIntParam(config, "MaxCheckpointDirSearchDepth", mMaxCheckpointDirSearchDepth, errorMsg)) {
        DefaultParamWithWarning(ctx, sName, errorMsg, mMaxCheckpointDirSearchDepth);
    }
    // The file server searches moved files with a 16-bit depth: a larger value would wrap.
    if (mMaxCheckpointDirSearchDepth > kMaxCheckpointDirSearchDepth) {
        // For example, 65536 is cut to 65535, where sixteen bits would turn it into 0.
        mMaxCheckpointDirSearchDepth = kMaxCheckpointDirSearchDepth;
        DefaultParamWithWarning(ctx,
                                sName,
                                "uint param MaxCheckpointDirSearchDepth is larger than "
                                    + std::to_string(kMaxCheckpointDirSearchDepth),
                                mMaxCheckpointDirSearchDepth);
    }

    // Read into a local so that a refused value leaves the member at 0, which means off: with a
    // limit of 512, asking for 600 only warns. The limit is compared in 64 bits, because mixing
    // the unsigned value with a signed 32-bit flag would turn a negative limit into a huge one.
    uint32_t exactlyOnceConcurrency = 0;
    if (!GetOptionalUIntParam(config, "EnableExactlyOnce", exactlyOnceConcurrency, errorMsg)) {
        DefaultParamWithWarning(ctx, sName, errorMsg, mExactlyOnceConcurrency);
    } else if (static_cast<int64_t>(exactlyOnceConcurrency) > FLAGS_max_exactly_once_concurrency) {
        DefaultParamWithWarning(ctx,
                                sName,
                                "uint param EnableExactlyOnce is larger than "
                                    + std::to_string(FLAGS_max_exactly_once_concurrency),
                                mExactlyOnceConcurrency);
    } else if (exactlyOnceConcurrency > 0) {
        mExactlyOnceConcurrency = exactlyOnceConcurrency;
        // CreateInnerProcessors checks this flag to rule out raw content, so it must be set before
        // that call.
        ctx.SetExactlyOnceFlag(true);
    }

    CreateFileInputMetrics(GetMetricsRecordRef(), mPluginMetricManager, mMonitorFileTotal);
    return CreateInnerProcessors();
}

bool InputFile::CreateInnerProcessors() {
    const CollectionPipelineContext& ctx = *mContext;
    Json::Value options(Json::objectValue);
    std::string type;
    // JSON is tested before multiline, so a JSON first processor wins even when multiline settings
    // exist, and those settings are then not passed to the processor.
    if (ctx.IsFirstProcessorJson() || mMultiline.mMode == MultilineOptions::Mode::JSON) {
        mContext->SetRequiringJsonReaderFlag(true);
        type = kSplitStringProcessor;
        options["SplitChar"] = 0;
    } else if (mMultiline.mIsMultiline) {
        type = kSplitMultiline;
        // Replaces the whole options object, which is why EnableRawContent is written only after
        // the branches.
        options = MultilineProcessorOptions(mMultiline);
    } else {
        type = kSplitStringProcessor;
    }
    // Raw events only when nothing downstream looks at fields or needs per-event tags.
    options["EnableRawContent"] = !ctx.HasNativeProcessors() && !ctx.IsExactlyOnceEnabled()
        && !ctx.IsFlushingThroughExtendedPipeline() && !mFileTag.HasOffsetOrInodeTag();
    return AppendInnerProcessor(*this, type, options);
}

bool InputFile::Start() {
    FileServer* server = FileServer::GetInstance();
    const std::string& name = mContext->GetConfigName();
    server->AddPluginMetricManager(name, mPluginMetricManager);
    // Picks up the list that Stop saved for the previous build of this pipeline, before the
    // discovery options are registered, so that they already carry it.
    if (mEnableContainerDiscovery) {
        mFileDiscovery.SetContainerInfo(server->GetAndRemoveContainerInfo(name));
    }
    server->AddFileDiscoveryConfig(name, &mFileDiscovery, mContext);
    server->AddFileReaderConfig(name, &mFileReader, mContext);
    server->AddMultilineConfig(name, &mMultiline, mContext);
    server->AddFileTagConfig(name, &mFileTag, mContext);
    server->AddExactlyOnceConcurrency(name, mExactlyOnceConcurrency);
    return true;
}

bool InputFile::Stop(bool isPipelineRemoving) {
    FileServer* server = FileServer::GetInstance();
    const std::string& name = mContext->GetConfigName();
    // Mirrors the condition in Start: without container discovery nobody would collect a saved
    // list, and a pipeline being removed has no successor to take it.
    if (!isPipelineRemoving && mEnableContainerDiscovery) {
        server->SaveContainerInfo(name, mFileDiscovery.GetContainerInfo());
    }
    server->RemoveFileDiscoveryConfig(name);
    server->RemoveFileReaderConfig(name);
    server->RemoveMultilineConfig(name);
    server->RemoveFileTagConfig(name);
    server->RemoveExactlyOnceConcurrency(name);
    server->RemovePluginMetricManager(name);
    return true;
}

bool InputFile::DeduceAndSetContainerBaseDir(ContainerInfo& containerInfo,
                                             const CollectionPipelineContext*,
                                             const FileDiscoveryOptions* opts) {
    return SetContainerBaseDir(containerInfo, GetLogPath(opts));
}

bool InputFile::SetContainerBaseDir(ContainerInfo& containerInfo, const std::string& logPath) {
    if (!containerInfo.mContainerBaseDir.empty()) {
        return true;
    }
    if (const ContainerInfo::Mount* mount = FindMount(containerInfo, logPath)) {
        // With host path "/host", logPath "/data/app" and a mount of "/srv/v1" at "/data", the
        // covered "/data" is cut and the result is "/host/srv/v1/app". If logPath equals the
        // destination, nothing is left to append.
        containerInfo.mContainerBaseDir
            = FLAGS_default_container_host_path + mount->mSource + logPath.substr(mount->mDestination.size());
        LOG_DEBUG(sLogger,
                  ("set container base dir", containerInfo.mContainerBaseDir)("source", mount->mSource)(
                      "destination", mount->mDestination)("logPath", logPath));
    } else {
        // No mount covers the path, so the files are looked for in the container's own layer, with
        // logPath appended whole. Neither branch checks that the directory exists.
        containerInfo.mContainerBaseDir = FLAGS_default_container_host_path + containerInfo.mUpperDir + logPath;
    }
    LOG_INFO(sLogger,
             ("set container base dir", containerInfo.mContainerBaseDir)("container id", containerInfo.mID));
    return true;
}

const std::string& InputFile::GetLogPath(const FileDiscoveryOptions* opts) {
    // opts is dereferenced without a check, so the caller has to pass a real pointer.
    const std::vector<std::string>& wildcards = opts->GetWildcardPrefixes();
    return wildcards.empty() ? opts->GetBasePath() : wildcards.front();
}

} // namespace ferrow
