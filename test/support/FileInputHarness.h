// One file input built as a pipeline builds it: a bare pipeline whose context carries
// the labels alarms report, and the input's instance with its extended-pipeline object.
// Header-only, without the test framework, so that the benchmarks build inputs the same way.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "plugin/PluginRegistryLoader.h"

namespace ferrow::test {

// Registers the built-in plug-ins for the scope of a test.
class BuiltinPlugins {
public:
    BuiltinPlugins() { LoadStaticPlugins(*PluginRegistry::GetInstance()); }
    ~BuiltinPlugins() { PluginRegistry::GetInstance()->UnloadPlugins(); }
    BuiltinPlugins(const BuiltinPlugins&) = delete;
    BuiltinPlugins& operator=(const BuiltinPlugins&) = delete;
};

// Container mode as the agent found it at start-up, for the scope of a test.
class ContainerMode {
public:
    explicit ContainerMode(bool on) { AppConfig::GetInstance()->SetPurageContainerModeForTest(on); }
    ~ContainerMode() { AppConfig::GetInstance()->SetPurageContainerModeForTest(false); }
    ContainerMode(const ContainerMode&) = delete;
    ContainerMode& operator=(const ContainerMode&) = delete;
};

template <typename T>
class FileInputHarness {
public:
    explicit FileInputHarness(const std::string& name = "file-cfg") {
        CollectionPipelineContext& ctx = mPipeline.GetContext();
        ctx.SetConfigName(name);
        ctx.SetProjectName("project-a");
        ctx.SetLogstoreName("logstore-a");
        ctx.SetRegion("region-a");
        ctx.SetPipeline(&mPipeline);
    }

    bool Init(const Json::Value& config) { return mInstance.Init(config, Context(), 0, mGoPipeline); }

    CollectionPipelineContext& Context() { return mPipeline.GetContext(); }
    T& Input() const { return static_cast<T&>(*mInstance.GetPlugin()); }
    const Json::Value& GoPipeline() const { return mGoPipeline; }

private:
    CollectionPipeline mPipeline;
    Json::Value mGoPipeline;
    InputInstance mInstance{std::make_unique<T>(), "1"};
};

} // namespace ferrow::test
