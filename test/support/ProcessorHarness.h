// Runs one processor plug-in the way a pipeline does, for the processor tests: a
// pipeline context labelled like a configured pipeline, the processor created and
// initialised through its ProcessorInstance (so its metrics record and counters
// exist), groups of log events built from content lists, and the processor's
// counters and the events' contents read back. Header-only: only tests that already
// link the processors' target include it.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "common/JsonUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/MonitorClock.h"

namespace ferrow::test {

// An event's enabled contents in order (a repeated key appears as often as it was added).
using Contents = std::vector<std::pair<std::string, std::string>>;

// The file the tests' groups were read from, a parser's configuration with only its
// source key set, and the time of the sample lines, 2024-05-01 10:00:00 UTC.
inline constexpr char kLogFilePath[] = "/var/log/app.log";
inline constexpr char kContentParserConfig[] = R"({"SourceKey": "content"})";
inline constexpr int64_t kLineSeconds = 1714557600;

inline Json::Value ParseConfig(const std::string& text) {
    Json::Value config;
    std::string error;
    if (!ParseJsonString(text, config, error)) {
        throw std::runtime_error("bad test configuration: " + error);
    }
    return config;
}

// A group of one log event per entry, every key and value copied into its buffer.
inline PipelineEventGroup MakeLogGroup(const std::vector<Contents>& events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const Contents& contents : events) {
        LogEvent* event = group.AddLogEvent();
        for (const auto& [key, value] : contents) {
            event->SetContent(key, value);
        }
    }
    return group;
}

inline Contents ContentsOf(const LogEvent& event) {
    Contents contents;
    for (const auto& [key, value] : event) {
        contents.emplace_back(std::string(key), std::string(value));
    }
    return contents;
}

// The contents of every log event of the group, in order.
inline std::vector<Contents> ContentsOf(const PipelineEventGroup& group) {
    std::vector<Contents> events;
    for (const auto& event : group.GetEvents()) {
        if (event.Is<LogEvent>()) {
            events.push_back(ContentsOf(event.Cast<LogEvent>()));
        }
    }
    return events;
}

// Holds the self-monitoring clock (event-time checks, the low-level report budget) at
// a second the test chooses for the object's life. Each object starts after every
// second an earlier one reached, so a budget used up by one test is full again in the
// next, also when the cases share a process.
class ScopedMonitorClock {
public:
    explicit ScopedMonitorClock(int64_t now) {
        Now().store(std::max(now, Reached() + 2));
        SetMonitorClockSource([] { return Now().load(); });
    }
    ~ScopedMonitorClock() {
        Reached() = Now().load();
        SetMonitorClockSource(nullptr);
    }
    ScopedMonitorClock(const ScopedMonitorClock&) = delete;
    ScopedMonitorClock& operator=(const ScopedMonitorClock&) = delete;

    int64_t Seconds() const { return Now().load(); }
    void Advance(int64_t seconds) { Now().fetch_add(seconds); }

private:
    static std::atomic<int64_t>& Now() {
        static std::atomic<int64_t> now{0};
        return now;
    }
    static int64_t& Reached() {
        static int64_t reached = 0;
        return reached;
    }
};

template <typename T>
class ProcessorHarness {
public:
    static constexpr char kConfigName[] = "test_config";
    static constexpr char kProject[] = "test_project";
    static constexpr char kLogstore[] = "test_logstore";
    static constexpr char kRegion[] = "test_region";

    // The context logs through sLogger as it is now: make a LogCapture first.
    ProcessorHarness() : mContext(std::make_unique<CollectionPipelineContext>()) {
        mContext->SetConfigName(kConfigName);
        mContext->SetProjectName(kProject);
        mContext->SetLogstoreName(kLogstore);
        mContext->SetRegion(kRegion);
    }

    // A fresh processor bound to the context, adjusted by `prepare` (when given) and
    // then initialised with `config`; returns Init's result.
    bool Init(const Json::Value& config, const std::function<void(T&)>& prepare = nullptr) {
        auto plugin = std::make_unique<T>();
        if (prepare) {
            prepare(*plugin);
        }
        mInstance = std::make_unique<ProcessorInstance>(std::move(plugin), "1");
        return mInstance->Init(config, *mContext);
    }
    bool Init(const char* config) { return Init(ParseConfig(config)); }

    T& Plugin() const { return static_cast<T&>(*mInstance->GetPlugin()); }
    void Process(PipelineEventGroup& group) const { Plugin().Process(group); }

    // The counter's current value on the processor's record; 0 when it has none.
    uint64_t Counter(const std::string& name) const {
        for (const auto& counter : Plugin().GetMetricsRecordRef()->GetCounters()) {
            if (counter->GetName() == name) {
                return counter->GetValue();
            }
        }
        return 0;
    }
    // The names of the record's counters, in creation order.
    std::vector<std::string> CounterNames() const {
        std::vector<std::string> names;
        for (const auto& counter : Plugin().GetMetricsRecordRef()->GetCounters()) {
            names.push_back(counter->GetName());
        }
        return names;
    }

    // Destroys the processor (its instance), keeping the context.
    void DestroyProcessor() { mInstance.reset(); }

    CollectionPipelineContext& Context() const { return *mContext; }

private:
    std::unique_ptr<CollectionPipelineContext> mContext;
    std::unique_ptr<ProcessorInstance> mInstance;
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
