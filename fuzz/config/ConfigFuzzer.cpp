// Arbitrary bytes as a configuration file, read as JSON and as YAML; each detail that
// parses goes through the watcher's tests and the topology check, with environment
// references on. Nothing may crash or throw, and an accepted record must hold what
// its readers rely on.
#include <gflags/gflags.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "config/CollectionConfig.h"
#include "config/ConfigUtil.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"
#include "test/support/TestPlugins.h"

namespace {

void RegisterPlugins() {
    ferrow::PluginRegistry* registry = ferrow::PluginRegistry::GetInstance();
    for (const char* name : {"input_file", "input_container_stdio", "input_prometheus"}) {
        registry->RegisterInputCreator(std::make_unique<ferrow::test::NamedInputCreator>(name));
    }
    registry->RegisterInputCreator(std::make_unique<ferrow::test::NamedInputCreator>("input_host_monitor"), true);
    for (const char* name : {"processor_parse_json_native", "processor_split_string_native", "processor_tovask"}) {
        registry->RegisterProcessorCreator(std::make_unique<ferrow::test::NamedProcessorCreator>(name));
    }
    for (const char* name : {"flusher_zaq", "flusher_file"}) {
        registry->RegisterFlusherCreator(std::make_unique<ferrow::test::NamedFlusherCreator>(name));
    }
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What the pipeline build reads of an accepted record.
void CheckAccepted(const ferrow::CollectionConfig& config) {
    Check(config.mDetail->isObject());
    Check(!config.mInputs.empty() && !config.mFlushers.empty());
    Check(config.mHasNativeInput != config.mHasExtendedInput);
    Check(config.mRouter.empty() || config.mRouter.size() == config.mFlushers.size());
    for (size_t k = 0; k < config.mRouter.size(); ++k) {
        Check(config.mRouter[k].first == k);
    }
    Check(config.mAggregators.size() <= 1);
    for (const auto* list : {&config.mInputs, &config.mProcessors, &config.mFlushers, &config.mAggregators,
                             &config.mExtensions}) {
        for (const Json::Value* entry : *list) {
            Check(entry != nullptr && entry->isObject() && (*entry)["Type"].isString());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterPlugins();
    FLAGS_enable_env_ref_in_config = true;
    setenv("QUENLO_FUZZ_VAR", "value", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* extension : {".json", ".yaml"}) {
        auto detail = std::make_unique<Json::Value>();
        std::string errorMsg;
        if (!ferrow::ParseConfigDetail(text, extension, *detail, errorMsg)) {
            continue;
        }
        ferrow::IsConfigEnabled("fuzz", *detail);
        ferrow::IsTaskConfig(*detail);
        ferrow::CollectionConfig config("fuzz", std::move(detail));
        if (config.Parse()) {
            CheckAccepted(config);
        }
    }
    // Every label the input made up would otherwise keep an alarm entry of its own.
    ferrow::AlarmManager* alarms = ferrow::AlarmManager::GetInstance();
    alarms->ForceToSend();
    std::vector<ferrow::PipelineEventGroup> groups;
    alarms->FlushAlarms(groups);
    return 0;
}
