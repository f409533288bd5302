// A processor plug-in bound to a pipeline context of its own and initialised through
// its ProcessorInstance, as a pipeline holds it, for the processor benchmarks. A
// configuration that fails Init ends the benchmark run.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"

namespace ferrow::bench {

inline Json::Value ParseBenchConfig(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

template <typename T>
struct Bound {
    explicit Bound(const std::string& config, std::unique_ptr<T> plugin = std::make_unique<T>()) {
        context.SetConfigName("bench");
        processor = plugin.get();
        instance = std::make_unique<ProcessorInstance>(std::move(plugin), "1");
        if (!instance->Init(ParseBenchConfig(config), context)) {
            std::fprintf(stderr, "Init failed: %s\n", config.c_str());
            std::abort();
        }
    }
    CollectionPipelineContext context;
    std::unique_ptr<ProcessorInstance> instance;
    T* processor = nullptr;
};

} // namespace ferrow::bench
