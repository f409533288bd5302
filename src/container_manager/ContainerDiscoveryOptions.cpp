/*
 * Reads an input's container settings from its JSON configuration and writes them back out as the
 * detail of a "metric_container_info" input. Init runs first and fills the option members, passing
 * the "ContainerFilters" object to ParseContainerFilters; BuildContainerInfoGoPipeline later turns
 * those members into JSON. A mistyped setting is reported on the context and the rest are still
 * read. Filters left empty are not written out, so the receiver sees just what was configured. The
 * parameter tables describe the same keys, but Init does not consult them: a new filter needs a
 * member, a table row, a read and a write.
 */
#include "container_manager/ContainerDiscoveryOptions.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipeline.h"
#include "common/ParamExtractor.h"
#include "file_server/FileDiscoveryOptions.h"

namespace ferrow {

namespace {

constexpr char kContainerInfoInput[] = "metric_container_info";
// An array rather than a pointer, because Init takes its length with sizeof.
constexpr char kContainerFilters[] = "ContainerFilters";

// Prefixes the key with "ContainerFilters." so that a warning names the full path, although
// `filters` is already the inner object.
void ReadFilterText(const Json::Value& filters,
                    const char* key,
                    std::string& out,
                    const CollectionPipelineContext& ctx,
                    const std::string& pluginType) {
    std::string errorMsg;
    if (!GetOptionalStringParam(filters, std::string("ContainerFilters.") + key, out, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
    }
}

// Takes the full key from the caller, unlike ReadFilterText, because it serves both the top-level
// tag maps and the maps inside "ContainerFilters".
void ReadMap(const Json::Value& config,
             const std::string& key,
             std::unordered_map<std::string, std::string>& out,
             const CollectionPipelineContext& ctx,
             const std::string& pluginType) {
    std::string errorMsg;
    if (!GetOptionalMapParam(config, key, out, errorMsg)) {
        IgnoreParamWithWarning(ctx, pluginType, errorMsg);
    }
}

// An empty value adds no key, so a filter configured as "" and one that was never set give the
// same detail.
void WriteText(Json::Value& detail, const char* key, const std::string& value) {
    if (!value.empty()) {
        detail[key] = value;
    }
}

void WriteMap(Json::Value& detail, const char* key, const std::unordered_map<std::string, std::string>& map) {
    // Must come before detail[key], since jsoncpp's operator[] creates a missing member and would
    // leave a null behind for an empty map.
    if (map.empty()) {
        return;
    }
    Json::Value& object = detail[key];
    // `object` starts as null when the key is new; the first assignment by name turns it into a
    // JSON object.
    for (const auto& [name, value] : map) {
        object[name] = value;
    }
}

// The names and kinds here have to agree with the reads in ParseContainerFilters: strings for the
// three regular expressions, string maps for the six others.
constexpr ParamSpec kContainerFilterKeys[] = {
    Optional("K8sNamespaceRegex", ParamKind::kString, "", "regular expression the pod's namespace must match"),
    Optional("K8sPodRegex", ParamKind::kString, "", "regular expression the pod's name must match"),
    Optional("K8sContainerRegex", ParamKind::kString, "", "regular expression the container's name must match"),
    Optional("IncludeK8sLabel", ParamKind::kStringMap, "", "pod labels (name to regular expression) to collect"),
    Optional("ExcludeK8sLabel", ParamKind::kStringMap, "", "pod labels (name to regular expression) to leave out"),
    Optional("IncludeEnv", ParamKind::kStringMap, "", "container environment variables to collect"),
    Optional("ExcludeEnv", ParamKind::kStringMap, "", "container environment variables to leave out"),
    Optional("IncludeContainerLabel", ParamKind::kStringMap, "", "container labels to collect"),
    Optional("ExcludeContainerLabel", ParamKind::kStringMap, "", "container labels to leave out"),
};
// Has static storage and stands before kContainerDiscoveryKeys because the "ContainerFilters" row
// there stores its address.
constexpr ParamTable kContainerFilterTable{kContainerFilterKeys, {}};

constexpr ParamSpec kContainerDiscoveryKeys[] = {
    Optional("ContainerFilters",
             ParamKind::kObject,
             "",
             "which containers to collect; none: all",
             &kContainerFilterTable),
    Optional("ExternalK8sLabelTag", ParamKind::kStringMap, "", "pod labels to add as tags (label to tag name)"),
    Optional("ExternalEnvTag",
             ParamKind::kStringMap,
             "",
             "container environment variables to add as tags (variable to tag name)"),
    Optional("CollectingContainersMeta", ParamKind::kBool, "false", "also send the containers' metadata"),
};

} // namespace

const ParamTable ContainerDiscoveryOptions::sParams{kContainerDiscoveryKeys, {}};

bool ContainerDiscoveryOptions::Init(const Json::Value& config,
                                     const CollectionPipelineContext& ctx,
                                     const std::string& pluginType) {
    // jsoncpp's find takes a begin and an end pointer. sizeof also counts the terminating zero, so
    // 17 - 1 gives the 16 characters of the key. `config` must be an object or null, as find
    // asserts on other types.
    if (const Json::Value* filters = config.find(kContainerFilters, kContainerFilters + sizeof(kContainerFilters) - 1)) {
        if (filters->isObject()) {
            ParseContainerFilters(*filters, ctx, pluginType);
        } else {
            // The filters stay as they were and reading goes on with the tags below.
            IgnoreParamWithWarning(ctx, pluginType, "param ContainerFilters is not of type object");
        }
    }
    ReadMap(config, "ExternalK8sLabelTag", mExternalK8sLabelTag, ctx, pluginType);
    ReadMap(config, "ExternalEnvTag", mExternalEnvTag, ctx, pluginType);
    std::string errorMsg;
    if (!GetOptionalBoolParam(config, "CollectingContainersMeta", mCollectingContainersMeta, errorMsg)) {
        // The warning quotes the member's current value, which is false unless something set it
        // before.
        DefaultParamWithWarning(ctx, pluginType, errorMsg, mCollectingContainersMeta);
    }
    return true;
}

bool ContainerDiscoveryOptions::ParseContainerFilters(const Json::Value& filters,
                                                      const CollectionPipelineContext& ctx,
                                                      const std::string& pluginType) {
    ContainerFilters& f = mContainerFilters;
    ReadFilterText(filters, "K8sNamespaceRegex", f.mK8sNamespaceRegex, ctx, pluginType);
    ReadFilterText(filters, "K8sPodRegex", f.mK8sPodRegex, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.IncludeK8sLabel", f.mIncludeK8sLabel, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.ExcludeK8sLabel", f.mExcludeK8sLabel, ctx, pluginType);
    ReadFilterText(filters, "K8sContainerRegex", f.mK8sContainerRegex, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.IncludeEnv", f.mIncludeEnv, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.ExcludeEnv", f.mExcludeEnv, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.IncludeContainerLabel", f.mIncludeContainerLabel, ctx, pluginType);
    ReadMap(filters, "ContainerFilters.ExcludeContainerLabel", f.mExcludeContainerLabel, ctx, pluginType);
    return true;
}

// Works from the members alone, so Init has to run first. `pipeline` must be a JSON object or
// null, since members are added to it by name.
void ContainerDiscoveryOptions::BuildContainerInfoGoPipeline(Json::Value& pipeline,
                                                             const FileDiscoveryOptions* fileDiscovery,
                                                             const std::string& pluginId) const {
    Json::Value detail(Json::objectValue);
    if (fileDiscovery != nullptr) {
        const std::vector<std::string>& wildcards = fileDiscovery->GetWildcardPrefixes();
        // Without wildcard prefixes the base path and its search depth are passed on unchanged.
        if (wildcards.empty()) {
            detail["LogPath"] = fileDiscovery->GetBasePath();
            detail["MaxDepth"] = fileDiscovery->GetMaxDirSearchDepth();
        } else {
            detail["LogPath"] = wildcards.front();
            // The search starts at the first prefix, so each further prefix adds one level: a
            // depth of 2 with three prefixes gives 2 + 3 - 1 = 4, and with one prefix it stays 2.
            // The cast keeps the unsigned size out of the sum.
            detail["MaxDepth"]
                = fileDiscovery->GetMaxDirSearchDepth() + static_cast<int32_t>(wildcards.size()) - 1;
        }
        detail["FilePattern"] = fileDiscovery->GetFilePattern();
    }
    const ContainerFilters& f = mContainerFilters;
    WriteText(detail, "K8sNamespaceRegex", f.mK8sNamespaceRegex);
    WriteText(detail, "K8sPodRegex", f.mK8sPodRegex);
    WriteText(detail, "K8sContainerRegex", f.mK8sContainerRegex);
    WriteMap(detail, "IncludeK8sLabel", f.mIncludeK8sLabel);
    WriteMap(detail, "ExcludeK8sLabel", f.mExcludeK8sLabel);
    WriteMap(detail, "IncludeEnv", f.mIncludeEnv);
    WriteMap(detail, "ExcludeEnv", f.mExcludeEnv);
    WriteMap(detail, "IncludeContainerLabel", f.mIncludeContainerLabel);
    WriteMap(detail, "ExcludeContainerLabel", f.mExcludeContainerLabel);
    WriteMap(detail, "ExternalK8sLabelTag", mExternalK8sLabelTag);
    WriteMap(detail, "ExternalEnvTag", mExternalEnvTag);
    // Written just when true; an absent key stands for false.
    if (mCollectingContainersMeta) {
        detail["CollectingContainersMeta"] = true;
    }

    Json::Value entry(Json::objectValue);
    entry["type"] = MakePluginTypeWithId(kContainerInfoInput, pluginId);
    entry["detail"] = std::move(detail);
    Json::Value& inputs = pipeline["inputs"];
    // A missing "inputs" has just been created as null and becomes an empty array here. An
    // existing array is kept and the new entry goes behind its inputs, while a value of another
    // type is replaced.
    if (!inputs.isArray()) {
        inputs = Json::Value(Json::arrayValue);
    }
    inputs.append(std::move(entry));
    // Creates "global" if needed and leaves its other members alone. The flag is read at each
    // call, so a changed flag reaches pipelines built afterwards.
    pipeline["global"]["DefaultLogQueueSize"] = FLAGS_default_plugin_log_queue_size;
}

} // namespace ferrow
