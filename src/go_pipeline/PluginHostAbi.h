// The values that cross between the agent and the plug-in host libraries: the argument
// types of the host's exported functions, the records it returns (allocated with malloc,
// released by the agent with free) and the signatures of both sides. The layouts are
// fixed by the host libraries; the offsets are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrow::pluginhost {

// A text argument: need not end in NUL.
struct Text {
    const char* data;
    int64_t length;
};

// A byte-slice argument; the agent sets the capacity to the length.
struct Slice {
    void* data;
    int64_t length;
    int64_t capacity;
};

// One byte, 0 or 1.
using Flag = uint8_t;

struct MetricPair {
    char* key;
    char* value;
};

struct Metric {
    MetricPair** pairs;
    int32_t count;
};

struct MetricsRecord {
    Metric** metrics;
    int32_t count;
};

struct ContainerRecord {
    char* texts[4];
    int32_t groupCounts[3];
    // Keys and values of group 1, then of groups 2 and 3.
    char** groupArrays[3][2];
};

static_assert(offsetof(MetricPair, value) == 8);
static_assert(offsetof(Metric, count) == 8);
static_assert(offsetof(MetricsRecord, count) == 8);
static_assert(offsetof(ContainerRecord, groupCounts) == 32);
static_assert(offsetof(ContainerRecord, groupArrays) == 48);
static_assert(sizeof(ContainerRecord) == 96);

extern "C" {
// Host functions.
using InitPluginBaseV2Fn = int64_t (*)(Text globalConfig);
using InitPluginBaseFn = int64_t (*)();
using LoadGlobalConfigFn = void (*)();
using LoadPipelineFn = int64_t (*)(Text project, Text logstore, Text name, int64_t logstoreKey, Text config);
using UnloadPipelineFn = int64_t (*)(Text name);
using StopAllPipelinesFn = void (*)(Flag flag);
using StopFn = void (*)(Text name, Flag removing);
using StopBuiltInModulesFn = void (*)();
using StartFn = void (*)(Text name);
using GetContainerMetaFn = ContainerRecord* (*)(Text containerId);
using ProcessLogFn = int64_t (*)(Text configName, Slice log, Text packId, Text topic, Slice tags);
using ProcessLogGroupFn = int64_t (*)(Text configName, Slice logGroup, Text packId);
using GetGoMetricsFn = MetricsRecord* (*)(Text metricType);

// Callbacks the host calls on its own threads.
using IsValidToSendFn = int32_t (*)(int64_t logstoreKey);
using SendPbFn = int32_t (*)(const char* configName, int32_t configNameLength, const char* logstore,
                             int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines);
using SendPbV2Fn = int32_t (*)(const char* configName, int32_t configNameLength, const char* logstore,
                               int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines,
                               const char* shardHash, int32_t shardHashLength);
using ExecPluginCmdFn = int32_t (*)(const char* configName, int32_t configNameLength, int32_t cmdId,
                                    const char* params, int32_t paramsLength);

// Adapter functions.
using PluginAdapterVersionFn = int32_t (*)();
using RegisterCallBackV2Fn = void (*)(IsValidToSendFn, SendPbFn, SendPbV2Fn, ExecPluginCmdFn);
using RegisterCallBackFn = void (*)(IsValidToSendFn, SendPbFn, ExecPluginCmdFn);
}

} // namespace ferrow::pluginhost
