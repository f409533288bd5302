// Shared by the processor fuzzers: a set of processors built once from configuration
// texts, and the check that a text an event keeps lies inside one block of its group's
// buffer. A failure aborts the process for the fuzzer to report.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "models/PipelineEventGroup.h"

namespace ferrow::fuzz {

struct ProcessorSet {
    ProcessorSet() { context.SetConfigName("fuzz"); }

    // A configuration the processor refuses is a fault of the fuzzer.
    template <typename T>
    void Add(const char* config) {
        Json::Value value;
        Json::Reader().parse(config, value);
        auto instance = std::make_unique<ProcessorInstance>(std::make_unique<T>(), std::to_string(instances.size()));
        if (!instance->Init(value, context)) {
            std::abort();
        }
        instances.push_back(std::move(instance));
    }
    Processor& At(size_t i) { return *static_cast<Processor*>(instances[i]->GetPlugin()); }

    CollectionPipelineContext context;
    std::vector<std::unique_ptr<ProcessorInstance>> instances;
};

inline void CheckOwned(const PipelineEventGroup& group, StringView value) {
    if (value.empty()) {
        return;
    }
    const StringView block = group.GetSourceBuffer()->FindBlock(value.data());
    const auto a = reinterpret_cast<uintptr_t>(value.data());
    const auto b = reinterpret_cast<uintptr_t>(block.data());
    if (block.empty() || a + value.size() > b + block.size()) {
        std::abort();
    }
}

} // namespace ferrow::fuzz
