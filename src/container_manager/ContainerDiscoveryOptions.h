// The container filters of an input that collects from containers ("input_file" with
// container discovery, "input_container_stdio"). The agent evaluates none of them: it
// checks their JSON types and hands them on, verbatim, as the "detail" of the
// "metric_container_info" input of the pipeline's plug-in host half, which decides
// which containers match. Filled once by Init on the thread that builds pipelines.
#pragma once

#include <string>
#include <unordered_map>

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;
class FileDiscoveryOptions;

struct ContainerFilters {
    std::string mK8sNamespaceRegex;
    std::string mK8sPodRegex;
    std::unordered_map<std::string, std::string> mIncludeK8sLabel;
    std::unordered_map<std::string, std::string> mExcludeK8sLabel;
    std::string mK8sContainerRegex;
    std::unordered_map<std::string, std::string> mIncludeEnv;
    std::unordered_map<std::string, std::string> mExcludeEnv;
    std::unordered_map<std::string, std::string> mIncludeContainerLabel;
    std::unordered_map<std::string, std::string> mExcludeContainerLabel;
};

struct ContainerDiscoveryOptions {
    // The keys Init reads.
    static const ParamTable sParams;

    // Reads "ContainerFilters", "ExternalK8sLabelTag", "ExternalEnvTag" and
    // "CollectingContainersMeta". Always true: a mistyped parameter is reported on the
    // context and ignored (a map keeps the members read before the bad one).
    bool Init(const Json::Value& config, const CollectionPipelineContext& ctx, const std::string& pluginType);
    // The nine filters of the "ContainerFilters" object; always true.
    bool ParseContainerFilters(const Json::Value& filters,
                               const CollectionPipelineContext& ctx,
                               const std::string& pluginType);
    // Appends the "metric_container_info/<pluginId>" input to `pipeline`["inputs"] and
    // sets `pipeline`["global"]["DefaultLogQueueSize"]. With `fileDiscovery` the detail
    // also carries where the input's files are ("LogPath", "MaxDepth", "FilePattern").
    void BuildContainerInfoGoPipeline(Json::Value& pipeline,
                                      const FileDiscoveryOptions* fileDiscovery,
                                      const std::string& pluginId) const;

    ContainerFilters mContainerFilters;
    std::unordered_map<std::string, std::string> mExternalK8sLabelTag;
    std::unordered_map<std::string, std::string> mExternalEnvTag;
    bool mCollectingContainersMeta = false;
};

} // namespace ferrow
