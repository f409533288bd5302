// The control side of the scripted eBPF driver, a stand-in for the kernel driver
// library that tests load through the agent's real load path. The driver records every
// call of its entry points and delivers batches from a script instead of the kernel:
// batches pushed here, or JSON lines read from the FIFO named by
// QUENLO_SCRIPTED_DRIVER_FEED. QUENLO_SCRIPTED_DRIVER_LOG names a file to which every
// call is also appended as a JSON line, for tests whose agent runs in a child process.
//
// Delivery: one thread of the driver's own per running type, in script order. Batches
// for a type that is stopped or suspended wait (at most kMaxWaiting; beyond that the
// oldest are dropped and counted) until "init" or "update"; "removep" drops what waits
// and counts it; "suspend" and "removep" return only once no callback of the type is
// running; "deinit" joins every thread. A batch whose callback the record left unbound
// is dropped and counted.
//
// Feed lines, one JSON object each, by "kind" ("type" is the plug-in type, 0 when
// absent; tag lists are arrays of [key, value], tag maps objects):
//   {"kind":"event","batches":[{"tags":[["k","v"]],"events":[{"tags":[["k","v"]],"time":1},null]}]}
//   {"kind":"span","batches":[{"spans":[{"tags":{"k":"v"},"trace_id":"t","span_id":"s",
//                                        "name":"n","kind":2,"start":1,"end":2}]}]}
//   {"kind":"measure","timestamp":5,"batches":[{"measures":[{"tags":{},"type":0,"request_count":3}]}]}
//   {"kind":"security","type":3,"events":[{"tags":[["k","v"]],"time":1}]}
//   {"kind":"statistics","type":0,"entries":[{"type":0,"updated":true,"lost":1,"received":2,
//      "logs":3,"metrics":4,"spans":5,"cache_entries":6,"cache_misses":7,
//      "network":{"conntrackers":1,"conn_stats":2,"ctrl_events":3,"data_events":4,
//                 "parsed":5,"failed":6,"aggregate_keys":7}}]}
//   {"kind":"generate","type":0,"rate":100,"batch_size":10,"tags":4}
// "generate" makes, while the type runs, `rate` batches a second (0 stops it) of
// `batch_size` events with `tags` tags each: event batches for type 0, security events
// for the others.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ebpf/driver/DriverInterface.h"

namespace ferrow::test {

// One call of an entry point as the driver saw it.
struct DriverCall {
    std::string entry; // "init", "update", "suspend", "removep", "deinit"
    int32_t pluginType = -1; // -1 for "deinit"
    int32_t operation = -1;
    std::string hostName;
    std::string hostIp;
    std::string hostPathPrefix;
    // The index of the record's settings alternative.
    size_t settings = 0;
    // Of NETWORK_OBSERVE settings.
    std::string libraryPath;
    int32_t libraryPathLength = 0;
    // Clean-up, conn-addr, disable-process, conn-role, as the record carries them.
    std::array<int64_t, 4> offsets{};
    bool enableSpan = false;
    bool enableMetric = false;
    bool enableLog = false;
    // Of security settings.
    std::vector<ebpf::SecurityOption> options;
    // The bound callbacks: "stats", "measure", "span", "event", "security".
    std::set<std::string> callbacks;
};

struct EventBatches {
    std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>> batches;
};
struct SpanBatches {
    std::vector<std::unique_ptr<holvet::ApplicationBatchSpan>> batches;
};
struct MeasureBatches {
    std::vector<std::unique_ptr<holvet::ApplicationBatchMeasure>> batches;
    uint64_t timestamp = 0;
};
struct SecurityEvents {
    std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>> events;
};
struct StatisticsEntries {
    std::vector<holvet::eBPFStatistics> entries;
};

// One callback's worth of data for one plug-in type.
struct ScriptedBatch {
    holvet::PluginType type = holvet::PluginType::NETWORK_OBSERVE;
    std::variant<EventBatches, SpanBatches, MeasureBatches, SecurityEvents, StatisticsEntries> payload;
};

class ScriptedDriverControl {
public:
    static constexpr size_t kMaxWaiting = 10000;

    virtual std::vector<DriverCall> Calls() const = 0;
    virtual void ClearCalls() = 0;
    // What later calls of `entry` ("init", "update", "suspend", "removep") return; 0
    // until set.
    virtual void SetResult(const std::string& entry, int result) = 0;
    // dladdr offsets of the driver's own ebpf_cleanup_dog, ebpf_update_conn_addr,
    // ebpf_disable_process and ebpf_update_conn_role; -1 for one it lacks.
    virtual std::array<int64_t, 4> OwnOffsets() const = 0;

    virtual void Push(ScriptedBatch batch) = 0;
    // Parses one feed line as the FIFO reader does; false for a line it cannot use.
    virtual bool Feed(const std::string& line) = 0;

    virtual size_t Waiting(holvet::PluginType type) const = 0;
    virtual uint64_t Dropped(holvet::PluginType type) const = 0;
    virtual uint64_t Delivered(holvet::PluginType type) const = 0;
    // Kernel ids of every thread the driver started, joined ones included, and how many
    // of them it has not joined yet.
    virtual std::vector<pid_t> StartedThreads() const = 0;
    virtual size_t LiveThreads() const = 0;

protected:
    ~ScriptedDriverControl() = default;
};

} // namespace ferrow::test

// The driver's control symbol.
extern "C" __attribute__((visibility("default"))) ferrow::test::ScriptedDriverControl*
quenlo_scripted_driver_control();
