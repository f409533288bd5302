/*
 * Gathers alarms in memory and turns them into event groups from time to time. Raised alarms are
 * filed by region, type and target, repeats only adding to a count; a flush makes one group for
 * each region and type that is due, with one log event per target, and empties that map. Both
 * sides work under one mutex, which guards the region table. The limiter for low-level alarms
 * stands apart: it uses a single atomic word and no lock.
 */
#include "monitor/AlarmManager.h"

#include <gflags/gflags.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <memory>
#include <random>

#include "app_config/AppConfig.h"
#include "common/TimeUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/Monitor.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/KeyEscape.h"
#include "monitor/metric_models/MetricConstants.h"

// In seconds, applied to each region and type separately. ForceToSend overwrites it with 0.
DEFINE_int32(ferrow_alarm_interval, 30, "the interval of two same type alarm message");
DEFINE_int32(ferrow_low_level_alarm_speed, 100, "the speed(count/second) which ferrow's low level alarm allow");

namespace ferrow {

namespace {

// Indexed by the numeric value of the alarm type, so a name's position ties it to its type. The
// empty strings hold places: removing one would shift the names after it to the wrong types. A
// list that is too short still compiles and leaves null pointers at the end.
const char* const kAlarmTypeNames[kAlarmTypeCount] = {
    "USER_CONFIG_ALARM",
    "GLOBAL_CONFIG_ALARM",
    "DOMAIN_SOCKET_BIND_ALARM",
    "SECONDARY_READ_WRITE_ALARM",
    "LOGFILE_PERMINSSION_ALARM",
    "SEND_QUOTA_EXCEED_ALARM",
    "FERROW_CRASH_ALARM",
    "INOTIFY_DIR_NUM_LIMIT_ALARM",
    "EPOLL_ERROR_ALARM",
    "DISCARD_DATA_ALARM",
    "READ_LOG_DELAY_ALARM",
    "MULTI_CONFIG_MATCH_ALARM",
    "REGISTER_INOTIFY_FAIL_ALARM",
    "FERROW_CONFIG_ALARM",
    "ENCRYPT_DECRYPT_FAIL_ALARM",
    "LOG_GROUP_PARSE_FAIL_ALARM",
    "METRIC_GROUP_PARSE_FAIL_ALARM",
    "LOGDIR_PERMISSION_ALARM",
    "REGEX_MATCH_ALARM",
    "DISCARD_SECONDARY_ALARM",
    "BINARY_UPDATE_ALARM",
    "CONFIG_UPDATE_ALARM",
    "CHECKPOINT_ALARM",
    "CATEGORY_CONFIG_ALARM",
    "INOTIFY_EVENT_OVERFLOW_ALARM",
    "INVALID_MEMORY_ACCESS_ALARM",
    "ENCODING_CONVERT_ALARM",
    "SPLIT_LOG_FAIL_ALARM",
    "OPEN_LOGFILE_FAIL_ALARM",
    "SEND_DATA_FAIL_ALARM",
    "PARSE_TIME_FAIL_ALARM",
    "OUTDATED_LOG_ALARM",
    "STREAMLOG_TCP_SOCKET_BIND_ALARM",
    "SKIP_READ_LOG_ALARM",
    "SEND_COMPRESS_FAIL_ALARM",
    "PARSE_LOG_FAIL_ALARM",
    "LOG_TRUNCATE_ALARM",
    "DIR_EXCEED_LIMIT_ALARM",
    "STAT_LIMIT_ALARM",
    "FILE_READER_EXCEED_ALARM",
    "FERROW_CRASH_STACK_ALARM",
    "MODIFY_FILE_EXCEED_ALARM",
    "OPEN_FILE_LIMIT_ALARM",
    "TOO_MANY_CONFIG_ALARM",
    "SAME_CONFIG_ALARM",
    "PROCESS_QUEUE_BUSY_ALARM",
    "DROP_LOG_ALARM",
    "CAST_SENSITIVE_WORD_ALARM",
    "PROCESS_TOO_SLOW_ALARM",
    "LOAD_LOCAL_EVENT_ALARM",
    "WINDOWS_WORKER_START_HINTS_ALARM",
    "HOLD_ON_TOO_SLOW_ALARM",
    "INNER_PROFILE_ALARM",
    "FUSE_FILE_TRUNCATE_ALARM",
    "SENDING_COSTS_TOO_MUCH_TIME_ALARM",
    "UNEXPECTED_FILE_TYPE_MODE_ALARM",
    "LOG_GROUP_WAIT_TOO_LONG_ALARM",
    "CHECKPOINT_V2_ALARM",
    "EXACTLY_ONCE_ALARM",
    "READ_STOPPED_CONTAINER_ALARM",
    "",
    "",
    "",
    "",
    "INVALID_CONTAINER_PATH_ALARM",
    "COMPRESS_FAIL_ALARM",
    "SERIALIZE_FAIL_ALARM",
    "RELABEL_METRIC_FAIL_ALARM",
    "REGISTER_HANDLERS_TOO_SLOW_ALARM",
};

// The spread of the first flush of a new region, in seconds.
constexpr uint64_t kFirstFlushSpread = 180;

// Advances the caller's state in place, so successive calls give different numbers. The state has
// no protection of its own; SendAlarm reaches this with the mutex held.
uint64_t NextRandom(uint64_t& state) {
    // splitmix64: cheap, and good enough to spread regions over the first minutes.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

AlarmManager* AlarmManager::GetInstance() {
    static AlarmManager sInstance;
    return &sInstance;
}

AlarmManager::AlarmManager() : mRandomState(std::random_device()()) {
    for (size_t i = 0; i < kAlarmTypeCount; ++i) {
        mTypeNames[i] = kAlarmTypeNames[i];
    }
}

// The caller holds the mutex, since an unknown region is inserted here.
AlarmManager::RegionAlarms& AlarmManager::GetRegionAlarms(const std::string& region) {
    auto it = mRegionAlarms.find(region);
    if (it != mRegionAlarms.end()) {
        return it->second;
    }
    RegionAlarms& entry = mRegionAlarms[region];
    int64_t now = MonitorNowSeconds();
    // Each type gets its own last flush time, 0 to 179 seconds in the past. With an interval of
    // 30, a draw of 10 makes the type due 20 seconds from now, while a draw of 100 makes it due at
    // once.
    for (int64_t& last : entry.lastFlush) {
        last = now - static_cast<int64_t>(NextRandom(mRandomState) % kFirstFlushSpread);
    }
    return entry;
}

void AlarmManager::SendAlarm(AlarmType type,
                             const std::string& message,
                             const std::string& region,
                             const std::string& projectName,
                             const std::string& config,
                             const std::string& category) {
    // Going through unsigned int turns a negative value into a large one, -1 becoming 4294967295,
    // so the single upper bound check rejects it too.
    auto index = static_cast<size_t>(static_cast<unsigned int>(type));
    if (index >= kAlarmTypeCount) {
        return;
    }
    // A check that returns true drops the alarm. It runs before the mutex is taken, as does the
    // building of the key, so neither holds up other threads.
    if (ProfileDataCheck check = mProfileDataCheck.load(std::memory_order_acquire);
        check != nullptr && check(region, projectName, category)) {
        return;
    }
    // Project, logstore and configuration joined by "_", each escaped, so that "a_b"+"c"
    // and "a"+"b_c" stay two targets.
    std::string key;
    key.reserve(projectName.size() + category.size() + config.size() + 2);
    AppendKeyPart(key, projectName, "_");
    key.push_back('_');
    AppendKeyPart(key, category, "_");
    key.push_back('_');
    AppendKeyPart(key, config, "_");

    std::lock_guard<std::mutex> lock(mMutex);
    AlarmMap& alarms = GetRegionAlarms(region).alarms[index];
    auto it = alarms.find(key);
    // The entry keeps the text of its first alarm. Three alarms for one target with different
    // messages leave one entry with the first message and a count of 3; after a flush the next
    // alarm starts a new entry.
    if (it != alarms.end()) {
        // Held until an alarms pipeline exists, a count may grow for the agent's life:
        // it stops at its largest value rather than turning negative.
        if (it->second.mCount < std::numeric_limits<int32_t>::max()) {
            ++it->second.mCount;
        }
        return;
    }
    alarms.emplace(std::move(key), AlarmMessage{mTypeNames[index], projectName, category, config, message, 1});
}

// Appends to the caller's list without clearing it. Time and interval are read once, so the whole
// pass judges what is due by the same values.
void AlarmManager::FlushAlarms(std::vector<PipelineEventGroup>& groups) {
    const int64_t now = MonitorNowSeconds();
    const int64_t interval = std::atomic_ref<int32_t>(FLAGS_ferrow_alarm_interval).load();
    // One (region, type) pair per lock: a thread raising an alarm waits for one group at
    // most. Regions are found by position, since new ones may arrive between steps.
    for (size_t regionIndex = 0;; ++regionIndex) {
        for (size_t type = 0; type < kAlarmTypeCount; ++type) {
            std::lock_guard<std::mutex> lock(mMutex);
            // Tested again under each lock because the table may have grown in between. This is
            // also the only way out of the outer loop, and an empty table returns here at once.
            if (regionIndex >= mRegionAlarms.size()) {
                return;
            }
            auto regionIt = std::next(mRegionAlarms.begin(), static_cast<std::ptrdiff_t>(regionIndex));
            const std::string& region = regionIt->first;
            AlarmMap& alarms = regionIt->second.alarms[type];
            int64_t& lastFlush = regionIt->second.lastFlush[type];
            // A pair is due once the full interval has passed: at 30, a difference of 29 waits and
            // 30 goes out. A region added after the pass began can have a last flush later than
            // `now`; the negative difference then leaves it for a later pass, even with an
            // interval of 0.
            if (alarms.empty() || now - lastFlush < interval) {
                continue;
            }

            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            // The address is copied: it can be replaced at run time while the group lives.
            group.SetTagKeyNoCopy(INNER_SOURCE_TAG_KEY, HarvaneMonitor::GetIpAddr());
            group.SetMetadata(EventGroupMetaKey::INTERNAL_DATA_TARGET_REGION, region);
            group.SetMetadata(EventGroupMetaKey::INTERNAL_DATA_TYPE, INNER_ALARM_DATA_TYPE);
            const int64_t eventTime = MonitorNowSeconds();
            // The server's clock offset can change while the group is built.
            const bool adjustTime = AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust();
            for (const auto& [key, item] : alarms) {
                LogEvent* event = group.AddLogEvent();
                // The events of a group share one base time, the time of the flush and not that of
                // the alarm.
                event->SetTimestamp(adjustTime ? eventTime + GetTimeDelta() : eventTime);
                event->SetContent("alarm_type", item.mMessageType);
                event->SetContent("alarm_message", item.mMessage);
                event->SetContent("alarm_count", std::to_string(item.mCount));
                event->SetContent("ip", HarvaneMonitor::GetIpAddr());
                event->SetContent("os", "Linux");
                event->SetContent("ver", QUENLO_VERSION);
                // Target fields that were not given are left out of the event instead of being
                // sent empty.
                if (!item.mProjectName.empty()) {
                    event->SetContent("project_name", item.mProjectName);
                }
                if (!item.mCategory.empty()) {
                    event->SetContent("category", item.mCategory);
                }
                if (!item.mConfig.empty()) {
                    event->SetContent("config", item.mConfig);
                }
            }
            // Still under the lock that covered the loop, so no alarm can slip in between reading
            // the entries and clearing them; one raised meanwhile waits and starts a new entry.
            lastFlush = now;
            alarms.clear();
            if (!group.GetEvents().empty()) {
                groups.push_back(std::move(group));
            }
        }
    }
}

// Sends nothing itself: with the interval at 0, the following FlushAlarms calls no longer hold
// back pairs flushed a moment ago.
void AlarmManager::ForceToSend() {
    // Atomic, like the flush's read: the two run on different threads.
    std::atomic_ref<int32_t>(FLAGS_ferrow_alarm_interval).store(0);
}

// Decides whether one more low-level alarm may pass in the current second, and counts it if so.
// The atomic word holds the second in its upper 32 bits and the number passed in its lower 32, so
// both change in one exchange.
bool AlarmManager::IsLowLevelAlarmValid() {
    const uint64_t second = static_cast<uint32_t>(MonitorNowSeconds());
    const int64_t limit = FLAGS_ferrow_low_level_alarm_speed;
    uint64_t current = mLowLevelWindow.load(std::memory_order_relaxed);
    while (true) {
        uint64_t next;
        if ((current >> 32) != second) {
            next = (second << 32) | 1; // the first call of a second always passes
        } else {
            // With a limit of 100, the 100th call finds 99 and passes, and the 101st finds 100 and
            // is refused. A limit of 0 or less still lets one call through per second.
            if (static_cast<int64_t>(current & 0xffffffffu) >= limit) {
                return false;
            }
            next = current + 1;
        }
        // A failed exchange, which the weak form may also report without a competing thread,
        // reloads `current`, so the loop decides again from the fresh value. Relaxed order is
        // enough because the word guards no other data.
        if (mLowLevelWindow.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
            return true;
        }
    }
}

} // namespace ferrow
