// A built-in processor bound to a pipeline context as a pipeline binds it, for the
// tests of the native processors: the context carries fixed names, counters are read
// by name, and groups are rendered as text to compare runs. Header-only: only tests
// that already link `collection_pipeline` include it. Create a LogCapture before the
// harness when a test reads the context's log lines: the context keeps the logger
// that is current when it is made.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow::test {

template <typename T>
class ProcessorHarness {
public:
    ProcessorHarness() {
        mContext.SetConfigName("cfg");
        mContext.SetProjectName("proj");
        mContext.SetLogstoreName("store");
        mContext.SetRegion("region");
    }

    // A fresh processor, adjusted by `prepare` before its Init; returns Init's result.
    bool Init(const Json::Value& config, const std::function<void(T&)>& prepare = nullptr) {
        auto plugin = std::make_unique<T>();
        if (prepare) {
            prepare(*plugin);
        }
        mPlugin = plugin.get();
        mInstance = std::make_unique<ProcessorInstance>(std::move(plugin), "1");
        return mInstance->Init(config, mContext);
    }

    T& Plugin() const { return *mPlugin; }
    void Process(PipelineEventGroup& group) const { mPlugin->Process(group); }
    CollectionPipelineContext& Context() { return mContext; }

    // The live value of the processor's counter `name`; -1 when it has none.
    int64_t Counter(const std::string& name) const {
        auto value = MetricSnapshot::CounterValue(*mPlugin->GetMetricsRecordRef().operator->(), name);
        return value ? static_cast<int64_t>(*value) : -1;
    }

private:
    CollectionPipelineContext mContext;
    std::unique_ptr<ProcessorInstance> mInstance;
    T* mPlugin = nullptr;
};

// One line per event: kind, time with nanoseconds, then each content as key=value.
inline std::string DescribeGroup(const PipelineEventGroup& group) {
    std::string text;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        if (!event) {
            text += "(empty)\n";
            continue;
        }
        text += std::to_string(static_cast<uint32_t>(event->GetType())) + " "
            + std::to_string(event->GetTimestamp()) + "."
            + (event->GetTimestampNanosecond() ? std::to_string(*event->GetTimestampNanosecond()) : "-");
        if (event.Is<LogEvent>()) {
            for (const auto& [key, value] : event.Cast<LogEvent>()) {
                text += " " + std::string(key) + "=" + std::string(value);
            }
        }
        text += "\n";
    }
    return text;
}

// Runs `process` on `count` groups from `makeGroup` (given the group's number), first
// each from a thread of its own, all at once, then on freshly made groups one after the
// other; returns the two runs' groups described.
inline std::pair<std::vector<std::string>, std::vector<std::string>>
RunOnThreads(size_t count,
             const std::function<PipelineEventGroup(size_t)>& makeGroup,
             const std::function<void(PipelineEventGroup&)>& process) {
    std::vector<PipelineEventGroup> concurrent;
    for (size_t i = 0; i < count; ++i) {
        concurrent.push_back(makeGroup(i));
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { process(concurrent[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::pair<std::vector<std::string>, std::vector<std::string>> described;
    for (size_t i = 0; i < count; ++i) {
        described.first.push_back(DescribeGroup(concurrent[i]));
        PipelineEventGroup alone = makeGroup(i);
        process(alone);
        described.second.push_back(DescribeGroup(alone));
    }
    return described;
}

} // namespace ferrow::test
