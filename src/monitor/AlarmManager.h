// Collects the alarms components raise where an operator must look. Alarms of one type
// for one target (project, logstore, configuration) are merged into one item that keeps
// the first message and counts the rest; the self-monitor flushes each region's due
// types as event groups, one log event per item, at most every alarm interval.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

DECLARE_int32(ferrow_alarm_interval);
DECLARE_int32(ferrow_low_level_alarm_speed);

namespace ferrow {

class PipelineEventGroup;

// Values 60 to 63 have no enumerator; their table entries are empty.
enum AlarmType : int32_t {
    USER_CONFIG_ALARM = 0,
    GLOBAL_CONFIG_ALARM = 1,
    DOMAIN_SOCKET_BIND_ALARM = 2,
    SECONDARY_READ_WRITE_ALARM = 3,
    LOGFILE_PERMINSSION_ALARM = 4,
    SEND_QUOTA_EXCEED_ALARM = 5,
    FERROW_CRASH_ALARM = 6,
    INOTIFY_DIR_NUM_LIMIT_ALARM = 7,
    EPOLL_ERROR_ALARM = 8,
    DISCARD_DATA_ALARM = 9,
    READ_LOG_DELAY_ALARM = 10,
    MULTI_CONFIG_MATCH_ALARM = 11,
    REGISTER_INOTIFY_FAIL_ALARM = 12,
    FERROW_CONFIG_ALARM = 13,
    ENCRYPT_DECRYPT_FAIL_ALARM = 14,
    LOG_GROUP_PARSE_FAIL_ALARM = 15,
    METRIC_GROUP_PARSE_FAIL_ALARM = 16,
    LOGDIR_PERMISSION_ALARM = 17,
    REGEX_MATCH_ALARM = 18,
    DISCARD_SECONDARY_ALARM = 19,
    BINARY_UPDATE_ALARM = 20,
    CONFIG_UPDATE_ALARM = 21,
    CHECKPOINT_ALARM = 22,
    CATEGORY_CONFIG_ALARM = 23,
    INOTIFY_EVENT_OVERFLOW_ALARM = 24,
    INVALID_MEMORY_ACCESS_ALARM = 25,
    ENCODING_CONVERT_ALARM = 26,
    SPLIT_LOG_FAIL_ALARM = 27,
    OPEN_LOGFILE_FAIL_ALARM = 28,
    SEND_DATA_FAIL_ALARM = 29,
    PARSE_TIME_FAIL_ALARM = 30,
    OUTDATED_LOG_ALARM = 31,
    STREAMLOG_TCP_SOCKET_BIND_ALARM = 32,
    SKIP_READ_LOG_ALARM = 33,
    SEND_COMPRESS_FAIL_ALARM = 34,
    PARSE_LOG_FAIL_ALARM = 35,
    LOG_TRUNCATE_ALARM = 36,
    DIR_EXCEED_LIMIT_ALARM = 37,
    STAT_LIMIT_ALARM = 38,
    FILE_READER_EXCEED_ALARM = 39,
    FERROW_CRASH_STACK_ALARM = 40,
    MODIFY_FILE_EXCEED_ALARM = 41,
    OPEN_FILE_LIMIT_ALARM = 42,
    TOO_MANY_CONFIG_ALARM = 43,
    SAME_CONFIG_ALARM = 44,
    PROCESS_QUEUE_BUSY_ALARM = 45,
    DROP_LOG_ALARM = 46,
    CAST_SENSITIVE_WORD_ALARM = 47,
    PROCESS_TOO_SLOW_ALARM = 48,
    LOAD_LOCAL_EVENT_ALARM = 49,
    WINDOWS_WORKER_START_HINTS_ALARM = 50,
    HOLD_ON_TOO_SLOW_ALARM = 51,
    INNER_PROFILE_ALARM = 52,
    FUSE_FILE_TRUNCATE_ALARM = 53,
    SENDING_COSTS_TOO_MUCH_TIME_ALARM = 54,
    UNEXPECTED_FILE_TYPE_MODE_ALARM = 55,
    LOG_GROUP_WAIT_TOO_LONG_ALARM = 56,
    CHECKPOINT_V2_ALARM = 57,
    EXACTLY_ONCE_ALARM = 58,
    READ_STOPPED_CONTAINER_ALARM = 59,
    INVALID_CONTAINER_PATH_ALARM = 64,
    COMPRESS_FAIL_ALARM = 65,
    SERIALIZE_FAIL_ALARM = 66,
    RELABEL_METRIC_FAIL_ALARM = 67,
    REGISTER_HANDLERS_TOO_SLOW_ALARM = 68,
};

inline constexpr size_t kAlarmTypeCount = 69;

// One aggregated item: the first alarm's message and how many alarms it stands for.
struct AlarmMessage {
    std::string mMessageType;
    std::string mProjectName;
    std::string mCategory;
    std::string mConfig;
    std::string mMessage;
    int32_t mCount = 1;
};

class AlarmManager {
public:
    // Whether (region, project, logstore) is the agent's own profile data, about which
    // no alarm is raised.
    using ProfileDataCheck = bool (*)(const std::string& region,
                                      const std::string& project,
                                      const std::string& logstore);

    static AlarmManager* GetInstance();

    // Null (the default) takes no target for profile data. Any thread, any time.
    void SetProfileDataCheck(ProfileDataCheck check) { mProfileDataCheck.store(check, std::memory_order_release); }

    // Records one alarm; returns at once. A type above 68 is ignored, and so is an
    // alarm about profile data.
    void SendAlarm(AlarmType type,
                   const std::string& message,
                   const std::string& region = "",
                   const std::string& projectName = "",
                   const std::string& config = "",
                   const std::string& category = "");
    // Moves every due (region, type) out as one group each, regions in key order and
    // types in order, appended to `groups`.
    void FlushAlarms(std::vector<PipelineEventGroup>& groups);
    // From now on every pending item is due at the next flush.
    void ForceToSend();
    // The agent-wide allowance for alarms that can come once per event:
    // ferrow_low_level_alarm_speed per second.
    bool IsLowLevelAlarmValid();

    // The name alarms of `type` carry as "alarm_type"; empty for values without one.
    const std::string& GetTypeName(size_t type) const { return mTypeNames[type]; }

    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

private:
    using AlarmMap = std::map<std::string, AlarmMessage>;
    struct RegionAlarms {
        std::array<AlarmMap, kAlarmTypeCount> alarms;
        // When each type of the region was last flushed, in seconds.
        std::array<int64_t, kAlarmTypeCount> lastFlush{};
    };

    AlarmManager();
    // With the mutex held: the region's entry, created on first use with randomised
    // last-flush times, so that regions do not all flush in the same pass.
    RegionAlarms& GetRegionAlarms(const std::string& region);

    std::array<std::string, kAlarmTypeCount> mTypeNames;
    std::map<std::string, RegionAlarms> mRegionAlarms;
    std::mutex mMutex;
    // The second being counted (high 32 bits) and the calls admitted in it (low 32
    // bits), one word so that the check, the count and the reset for a new second are
    // one compare-and-exchange.
    std::atomic<uint64_t> mLowLevelWindow{0};
    // Read with one acquire load per alarm, without the mutex.
    std::atomic<ProfileDataCheck> mProfileDataCheck{nullptr};
    uint64_t mRandomState;
};

} // namespace ferrow
