/*
 * Turns one configuration into the option records and processor chain needed to collect container
 * output, and works out where each container's log file lies on the host. Init fills the records
 * and then builds the processors, which depend on the stream and multiline settings it has read.
 * Start lends the records to the shared FileServer under the configuration name, and Stop
 * withdraws them. For a container without a base directory, the resolver installed in Init calls
 * ResolveHostPath, which walks the log path link by link within the host mount, and stores the
 * directory of the result.
 */
#include "plugin/input/InputContainerStdio.h"

#include <json/json.h>
#include <unistd.h>

#include <filesystem>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileHandle.h"
#include "common/ParamExtractor.h"
#include "file_server/FileServer.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/PluginMetricManager.h"
#include "plugin/input/FileInputCommon.h"

namespace ferrow {

const std::string InputContainerStdio::sName = "input_container_stdio";

namespace {

constexpr char kParseContainerLog[] = "processor_parse_container_log_native";
constexpr char kMergeMultiline[] = "processor_merge_multiline_log_native";
constexpr int32_t kContainerStdioInputType = 2;
constexpr char kMultiConfigs[] = "AllowingIncludedByMultiConfigs";

constexpr char kMultilineWarning[]
    = "This ferrow config has multiple lines of configuration, and when collecting stdout and stderr logs at the "
      "same time, there may be issues with merging multiple lines";

void ReadBool(const Json::Value& config,
              const char* key,
              bool& value,
              const CollectionPipelineContext& ctx,
              const std::string& pluginType) {
    std::string errorMsg;
    if (!GetOptionalBoolParam(config, key, value, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, value);
    }
}

bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the target is built from the returned length; on
    // failure target is left untouched.
    const ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
    if (length < 0) {
        return false;
    }
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

// Works on the text alone and touches no file: "/a/b/../c/" becomes "/a/c". The last slash is
// dropped so that prefixes can be joined and cut uniformly, except for "/" itself, which must not
// become empty.
std::string Normalised(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

constexpr ParamSpec kContainerStdioKeys[] = {
    Optional("AllowingIncludedByMultiConfigs",
             ParamKind::kBool,
             "false",
             "let a container log matched by another configuration be collected by this one too"),
    Optional("IgnoringStdout", ParamKind::kBool, "false", "leave out the standard output"),
    Optional("IgnoringStderr", ParamKind::kBool, "false", "leave out the standard error"),
    Optional("IgnoreParseWarning", ParamKind::kBool, "false", "no warning for a line that does not parse"),
    Optional("KeepingSourceWhenParseFail", ParamKind::kBool, "true", "keep a line that does not parse as it is"),
};
// The discovery options' table is left out, unlike in input_file, because Init fixes the paths
// itself; the one discovery key a user may set is declared in the list above.
constexpr const ParamTable* kContainerStdioParts[] = {
    &kMultilineParam, &ContainerDiscoveryOptions::sParams, &FileReaderOptions::sParams, &FileTagOptions::sParams};

} // namespace

const ParamTable InputContainerStdio::sParams{kContainerStdioKeys, kContainerStdioParts};

bool InputContainerStdio::Init(const Json::Value& config, Json::Value& optionalGoPipeline) {
    CollectionPipelineContext& ctx = *mContext;
    // Unlike input_file, which falls back to host files, this input has no use outside container
    // mode, so the build stops here.
    if (!AppConfig::GetInstance()->GetPurageContainerMode()) {
        return AbortOnParamError(ctx, sName, "quenlo is not in container, but container stdout collection is required.");
    }

    // A fresh object is built instead of passing config on, so a FilePaths entry in the user's
    // configuration has no effect on discovery.
    Json::Value discovery(Json::objectValue);
    discovery["FilePaths"].append("/**/*.log");
    discovery["AllowingCollectingFilesInRootDir"] = true;
    if (const Json::Value* multi = config.find(kMultiConfigs, kMultiConfigs + sizeof(kMultiConfigs) - 1)) {
        discovery["AllowingIncludedByMultiConfigs"] = *multi;
    }
    if (!mFileDiscovery.Init(discovery, ctx, sName)) {
        return false;
    }
    mFileDiscovery.SetEnableContainerDiscoveryFlag(true);
    mFileDiscovery.SetContainerBaseDirResolver(&InputContainerStdio::DeduceAndSetContainerBaseDir);

    if (!mContainerDiscovery.Init(config, ctx, sName)) {
        return false;
    }
    mContainerDiscovery.BuildContainerInfoGoPipeline(
        optionalGoPipeline, nullptr, ctx.GetPipeline().GenerateNextPluginId());

    if (!mFileReader.Init(config, ctx, sName)) {
        return false;
    }
    mFileReader.InputType = kContainerStdioInputType;

    if (!ReadMultilineParam(config, ctx, sName, mMultiline)) {
        return false;
    }
    // The last argument is the container flag, which input_file passes as a variable; here
    // container discovery is always on.
    if (!mFileTag.Init(config, ctx, sName, true)) {
        return false;
    }

    ReadBool(config, "IgnoringStdout", mIgnoringStdout, ctx, sName);
    ReadBool(config, "IgnoringStderr", mIgnoringStderr, ctx, sName);
    ReadBool(config, "IgnoreParseWarning", mIgnoreParseWarning, ctx, sName);
    ReadBool(config, "KeepingSourceWhenParseFail", mKeepingSourceWhenParseFail, ctx, sName);

    if (!mIgnoringStdout && !mIgnoringStderr && mMultiline.mIsMultiline) {
        LOG_WARNING(ctx.GetLogger(), ("warning", kMultilineWarning)("config", ctx.GetConfigName()));
        ctx.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                                 std::string("warning msg: ") + kMultilineWarning + "\tconfig: " + ctx.GetConfigName(),
                                 ctx.GetRegion(),
                                 ctx.GetProjectName(),
                                 ctx.GetConfigName(),
                                 ctx.GetLogstoreName());
    }

    CreateFileInputMetrics(GetMetricsRecordRef(), mPluginMetricManager, mMonitorFileTotal);
    // Comes last, because the processors copy the stream and parse switches and the multiline mode
    // read above.
    return CreateInnerProcessors();
}

// Appends the chain in the order events must pass it: cut into lines, parse the runtime's format,
// join the pieces the runtime split, and only then apply the user's multiline rule. That rule
// needs whole, parsed lines, so it cannot move forward. The first failing step ends the method
// with false.
bool InputContainerStdio::CreateInnerProcessors() {
    Json::Value split(Json::objectValue);
    split["SplitChar"] = static_cast<int>('\n');
    if (!AppendInnerProcessor(*this, kSplitStringProcessor, split)) {
        return false;
    }
    Json::Value parse(Json::objectValue);
    parse["IgnoringStdout"] = mIgnoringStdout;
    parse["IgnoringStderr"] = mIgnoringStderr;
    parse["KeepingSourceWhenParseFail"] = mKeepingSourceWhenParseFail;
    parse["IgnoreParseWarning"] = mIgnoreParseWarning;
    if (!AppendInnerProcessor(*this, kParseContainerLog, parse)) {
        return false;
    }
    Json::Value mergeByFlag(Json::objectValue);
    mergeByFlag["MergeType"] = "flag";
    if (!AppendInnerProcessor(*this, kMergeMultiline, mergeByFlag)) {
        return false;
    }
    // Without multiline settings the chain ends here, even if the first processor is a JSON one;
    // the reader flag below is then left alone.
    if (!mMultiline.mIsMultiline) {
        return true;
    }
    if (mContext->IsFirstProcessorJson() || mMultiline.mMode == MultilineOptions::Mode::JSON) {
        mContext->SetRequiringJsonReaderFlag(true);
        Json::Value jsonSplit(Json::objectValue);
        jsonSplit["SplitChar"] = 0;
        return AppendInnerProcessor(*this, kSplitStringProcessor, jsonSplit);
    }
    Json::Value mergeByRegex = MultilineProcessorOptions(mMultiline);
    mergeByRegex["MergeType"] = "regex";
    return AppendInnerProcessor(*this, kMergeMultiline, mergeByRegex);
}

bool InputContainerStdio::Start() {
    FileServer* server = FileServer::GetInstance();
    const std::string& name = mContext->GetConfigName();
    server->AddPluginMetricManager(name, mPluginMetricManager);
    // Takes over the containers that an earlier Stop saved under this name. This comes before the
    // discovery options are registered, so the server receives them with the container list
    // already in place.
    mFileDiscovery.SetContainerInfo(server->GetAndRemoveContainerInfo(name));
    server->AddFileDiscoveryConfig(name, &mFileDiscovery, mContext);
    server->AddFileReaderConfig(name, &mFileReader, mContext);
    server->AddMultilineConfig(name, &mMultiline, mContext);
    server->AddFileTagConfig(name, &mFileTag, mContext);
    return true;
}

bool InputContainerStdio::Stop(bool isPipelineRemoving) {
    FileServer* server = FileServer::GetInstance();
    const std::string& name = mContext->GetConfigName();
    // The list is saved only when a later Start under the same name can pick it up, and before the
    // discovery options that hold it are withdrawn.
    if (!isPipelineRemoving) {
        server->SaveContainerInfo(name, mFileDiscovery.GetContainerInfo());
    }
    server->RemoveFileDiscoveryConfig(name);
    server->RemoveFileReaderConfig(name);
    server->RemoveMultilineConfig(name);
    server->RemoveFileTagConfig(name);
    server->RemovePluginMetricManager(name);
    return true;
}

bool InputContainerStdio::DeduceAndSetContainerBaseDir(ContainerInfo& containerInfo,
                                                       const CollectionPipelineContext* ctx,
                                                       const FileDiscoveryOptions*) {
    if (!containerInfo.mContainerBaseDir.empty()) {
        return true;
    }
    const std::string& configName = ctx != nullptr ? ctx->GetConfigName() : std::string();
    const std::string resolved = ResolveHostPath(FLAGS_default_container_host_path + containerInfo.mLogPath);
    if (!resolved.empty()) {
        // The file name is cut off: "/host/c1/c1.log" gives "/host/c1", below which the fixed
        // pattern is searched.
        std::string dir = resolved.substr(0, resolved.rfind('/'));
        if (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        containerInfo.mContainerBaseDir = std::move(dir);
        LOG_INFO(sLogger,
                 ("set container base dir", containerInfo.mContainerBaseDir)("container id", containerInfo.mID)(
                     "config", configName));
        return true;
    }
    LOG_ERROR(sLogger,
              ("failed to set container base dir", "container log path not existed")("container id", containerInfo.mID)(
                  "container log path", containerInfo.mLogPath)("input", sName)("config", configName));
    AlarmManager::GetInstance()->SendAlarm(INVALID_CONTAINER_PATH_ALARM,
                                           "failed to set container base dir: container log path not existed\t"
                                           "container id: "
                                               + containerInfo.mID + "\tcontainer log path: " + containerInfo.mLogPath
                                               + "\tconfig: " + configName,
                                           ctx != nullptr ? ctx->GetRegion() : std::string(),
                                           ctx != nullptr ? ctx->GetProjectName() : std::string(),
                                           configName,
                                           ctx != nullptr ? ctx->GetLogstoreName() : std::string());
    return false;
}

std::string InputContainerStdio::ResolveHostPath(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // Every component below the host mount is examined, and every link resolved here
    // rather than by the kernel: an absolute target means the host's root, and no
    // target, relative or absolute, may lead out of the host mount.
    const std::string hostRoot = Normalised(FLAGS_default_container_host_path);
    // With "/" as the root its own slash is the first separator, so the walk starts at 0; for
    // "/host" it starts at 5, the slash after the root.
    const size_t rootEnd = hostRoot == "/" ? 0 : hostRoot.size();
    // Folding dots before the check matters: "/host/../etc" becomes "/etc" and is refused when the
    // mount is "/host".
    std::string current = Normalised(path);
    if (!IsBelowHostPath(current)) {
        return {};
    }
    size_t pos = rootEnd;
    int left = kMaxLinkResolutions;
    PathStatInfo info;
    // Each pass tests one prefix: with root "/host", "/host/a/b.log" is tested as "/host/a" and
    // then as a whole. The walk succeeds at the first full path that is no link; the other exits
    // return an empty string.
    while (true) {
        size_t next = current.find('/', pos + 1);
        if (next == std::string::npos) {
            next = current.size();
        }
        const std::string prefix = current.substr(0, next);
        if (!PathStatInfo::Lstat(prefix, info)) {
            return {};
        }
        if (!info.IsLink()) {
            if (next == current.size()) {
                return current;
            }
            pos = next;
            continue;
        }
        std::string target;
        if (!ReadLink(prefix, target) || target.empty()) {
            return {};
        }
        // If "/host/a" is the link and "/host" the root, target "/data" gives "/host/data", while
        // target "c" gives "/host/c".
        const std::string newPrefix = Normalised(
            target.front() == '/' ? hostRoot + target : prefix.substr(0, prefix.rfind('/') + 1) + target);
        if (!IsBelowHostPath(newPrefix) || --left == 0) {
            return {};
        }
        // The rest of the path is put behind the target, so "/host/a/b.log" becomes
        // "/host/data/b.log". The walk restarts at the root because the target's own components
        // may be links too.
        current = newPrefix + current.substr(next);
        pos = rootEnd;
    }
}

} // namespace ferrow
