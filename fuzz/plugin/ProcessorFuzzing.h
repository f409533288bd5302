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
#include "models/LogEvent.h"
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

// The lines of `text` (cut at line feeds) as the events of one group, each holding its
// line as "content" and the line's first half as "level", through processor `at` of
// `set`; then every event left must be a log event whose keys (but those `configured`
// names) and values lie in the group's own buffer.
template <typename IsConfiguredKey>
void RunLines(ProcessorSet& set, size_t at, StringView text, IsConfiguredKey configured) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(text);
    const StringView lines(copy.data, copy.size);
    size_t begin = 0;
    while (begin <= lines.size()) {
        size_t end = lines.find('\n', begin);
        if (end == StringView::npos) {
            end = lines.size();
        }
        const StringView line = lines.substr(begin, end - begin);
        LogEvent* event = group.AddLogEvent();
        event->SetContentNoCopy(StringView("content"), line);
        event->SetContentNoCopy(StringView("level"), line.substr(0, line.size() / 2));
        event->SetTimestamp(1700000000);
        begin = end + 1;
    }
    set.At(at).Process(group);
    for (const PipelineEventPtr& entry : group.GetEvents()) {
        if (!entry.Is<LogEvent>()) {
            std::abort();
        }
        for (const auto& [key, value] : entry.Cast<LogEvent>()) {
            if (!configured(key)) {
                CheckOwned(group, key);
            }
            CheckOwned(group, value);
        }
    }
}

} // namespace ferrow::fuzz
