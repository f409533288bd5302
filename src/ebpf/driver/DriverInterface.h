// What the agent and an eBPF driver library share: the plug-in types, the
// configuration record handed to the driver's entry points, the records the driver
// delivers through the record's callbacks, its statistics entries, and the table of
// its nine entry points. Header-only, standard library only: a driver is built against
// these headers with the agent's compiler and standard library, without linking the
// agent, and their layout binds whatever is put in the driver's place.
//
// The agent owns every record it passes and frees it when the call returns, so a
// driver copies what it keeps (callbacks included). A driver owns the batches it
// delivers; the agent reads them during the callback and keeps nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ebpf/driver/SecurityOption.h"

namespace holvet {

// Values 1 and 2 have slots in every per-type table but no name.
enum class PluginType : int32_t {
    NETWORK_OBSERVE = 0,
    PROCESS_SECURITY = 3,
    FILE_SECURITY = 4,
    NETWORK_SECURITY = 5,
};
inline constexpr int kPluginTypeSlots = 6;

// A type's number, which is also its index in the per-type tables.
constexpr int Number(PluginType type) {
    return static_cast<int>(type);
}

// False for a number that a configuration cast to a type but that has no slot.
constexpr bool ValidSlot(PluginType type) {
    return Number(type) >= 0 && Number(type) < kPluginTypeSlots;
}

// The request a record carries; set by the agent just before each call.
enum class OperationCode : int32_t {
    START = 0,
    UPDATE = 1,
    SUSPEND = 2,
    REMOVE = 3,
};

// The network observer's options, read from its "ProbeConfig"; the values are those it
// holds before parsing.
struct ObserverNetworkOption {
    std::vector<std::string> mEnableProtocols;
    bool mDisableProtocolParse = false;
    bool mDisableConnStats = false;
    bool mEnableConnTrackerDump = false;
    bool mEnableSpan = false;
    bool mEnableMetric = false;
    bool mEnableLog = true;
    std::string mMeterHandlerType;
    std::string mSpanHandlerType;
};

// Ordered (key, value) pairs, read in their own order; keys may repeat.
using TagList = std::vector<std::pair<std::string, std::string>>;
// Tags read in ascending key order.
using TagMap = std::map<std::string, std::string>;

struct ApplicationEvent {
    TagList mTags;
    uint64_t mTimestampNs = 0;
};

// Entries of mEvents may be null.
struct ApplicationBatchEvent {
    TagList mTags;
    std::vector<std::unique_ptr<ApplicationEvent>> mEvents;
};

struct ApplicationSpan {
    TagMap mTags;
    std::string mTraceId;
    std::string mSpanId;
    std::string mSpanName;
    int32_t mSpanKind = 0;
    uint64_t mStartTimeNs = 0;
    uint64_t mEndTimeNs = 0;
};

struct ApplicationBatchSpan {
    std::vector<std::unique_ptr<ApplicationSpan>> mSpans;
};

struct ApplicationMeasureValue {
    uint64_t mRequestCount = 0;
};

// Measure type 0 is a service request measure.
struct ApplicationMeasure {
    TagMap mTags;
    int32_t mMeasureType = 0;
    std::unique_ptr<ApplicationMeasureValue> mValue;
};

struct ApplicationBatchMeasure {
    std::vector<std::unique_ptr<ApplicationMeasure>> mMeasures;
};

struct AbstractSecurityEvent {
    TagList mTags;
    int64_t mTimestampNs = 0;
};

// The network observer's further figures. Trackers and aggregation keys are levels, the
// others counts since the last report.
struct NetworkObserverStatistics {
    uint64_t mConntrackerNum = 0;
    uint64_t mConnStatsEventsTotal = 0;
    uint64_t mCtrlEventsTotal = 0;
    uint64_t mDataEventsTotal = 0;
    uint64_t mParseRecordsSuccessTotal = 0;
    uint64_t mParseRecordsFailedTotal = 0;
    uint64_t mAggregateKeyNum = 0;
};

// One report of the driver about one plug-in type; an entry that is not updated carries
// nothing new. Counts are since the last report, the cache entries a level. mNetwork is
// present only in NETWORK_OBSERVE entries.
struct eBPFStatistics {
    PluginType mPluginType = PluginType::NETWORK_OBSERVE;
    bool mUpdated = false;
    uint64_t mLossKernelEventsTotal = 0;
    uint64_t mRecvKernelEventsTotal = 0;
    uint64_t mPushLogsTotal = 0;
    uint64_t mPushMetricsTotal = 0;
    uint64_t mPushSpansTotal = 0;
    uint64_t mProcessCacheEntitiesNum = 0;
    uint64_t mProcessCacheMissTotal = 0;
    std::optional<NetworkObserverStatistics> mNetwork;
};

using StatisticsCallback = std::function<void(std::vector<eBPFStatistics>&)>;
// The second argument is the time of the measures in seconds.
using MeasureCallback = std::function<void(std::vector<std::unique_ptr<ApplicationBatchMeasure>>&, uint64_t)>;
using SpanCallback = std::function<void(std::vector<std::unique_ptr<ApplicationBatchSpan>>&)>;
using EventCallback = std::function<void(std::vector<std::unique_ptr<ApplicationBatchEvent>>&)>;
using SecurityCallback = std::function<void(std::vector<std::unique_ptr<AbstractSecurityEvent>>&)>;
// The driver's own callbacks, which the agent leaves empty.
using ReservedCallback = std::function<void()>;

// Settings of NETWORK_OBSERVE. The reserved members belong to the driver; the agent
// leaves them as constructed and a driver may ignore them.
struct NetworkObserveConfig {
    bool mReservedFlag0 = false;
    bool mReservedFlag1 = false;
    std::string mReservedText;
    int32_t mReservedNumber = 0;
    // The driver library's own path, its length in bytes, and the offsets inside it of
    // "ebpf_cleanup_dog", "ebpf_update_conn_addr", "ebpf_disable_process" and
    // "ebpf_update_conn_role".
    std::string mLibraryPath;
    int32_t mLibraryPathLength = 0;
    int64_t mCleanUpDogOffset = 0;
    int64_t mUpdateConnAddrOffset = 0;
    int64_t mDisableProcessOffset = 0;
    int64_t mUpdateConnRoleOffset = 0;
    bool mEnableSpan = false;
    bool mEnableMetric = false;
    bool mEnableLog = false;
    bool mReservedSwitch = false;
    // Bound only when the matching switch is on.
    MeasureCallback mMeasureCallback;
    SpanCallback mSpanCallback;
    EventCallback mEventCallback;
    ReservedCallback mReservedCallbacks[6];
    std::vector<std::string> mReservedList0;
    std::vector<std::string> mReservedList1;
};

// Settings of PROCESS_SECURITY; the flag is the driver's and stays false.
struct ProcessConfig {
    bool mReservedFlag = false;
    std::vector<ferrow::ebpf::SecurityOption> mOptions;
    SecurityCallback mCallback;
};

struct NetworkSecurityConfig {
    std::vector<ferrow::ebpf::SecurityOption> mOptions;
    SecurityCallback mCallback;
};

struct FileSecurityConfig {
    std::vector<ferrow::ebpf::SecurityOption> mOptions;
    SecurityCallback mCallback;
};

using PluginConfig = std::variant<NetworkObserveConfig, ProcessConfig, NetworkSecurityConfig, FileSecurityConfig>;

// The record handed to "init", "update", "suspend" and "removep". A suspend or remove
// request carries only the type and the operation code.
struct eBPFConfig {
    PluginType mPluginType = PluginType::NETWORK_OBSERVE;
    OperationCode mType = OperationCode::START;
    std::string mHostName;
    std::string mHostIp;
    std::string mHostPathPrefix;
    PluginConfig mConfig;
    StatisticsCallback mStatsCallback;
};

// The driver's entry points, by their index in the agent's table. Only the first five
// are called; the other four are looked up so that their offsets reach the driver.
enum class ebpf_func : int {
    EBPF_INIT = 0,
    EBPF_UPDATE = 1,
    EBPF_SUSPEND = 2,
    EBPF_DEINIT = 3,
    EBPF_REMOVE = 4,
    EBPF_SOCKET_TRACE_CLEAN_UP_DOG = 5,
    EBPF_SOCKET_TRACE_UPDATE_CONN_ADDR = 6,
    EBPF_SOCKET_TRACE_DISABLE_PROCESS = 7,
    EBPF_SOCKET_TRACE_UPDATE_CONN_ROLE = 8,
};
inline constexpr int kEbpfFuncCount = 9;

// "init", "update", "suspend" and "removep": 0 is success. "deinit" returns nothing.
using PluginOperationFunc = int (*)(eBPFConfig*);
using DeinitFunc = void (*)();

} // namespace holvet
