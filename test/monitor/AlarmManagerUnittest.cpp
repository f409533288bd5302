/*
 * Checks that raised alarms are merged, grouped and sent no more often than the interval allows.
 * SendAlarm stores an alarm under its region, type and target; FlushAlarms turns what is due into
 * one group per region and type, with one event per target and a count of repeats. The cases share
 * the process-wide manager, whose state outlasts a case, and self-monitoring time comes from a
 * fake clock that moves only by hand. A typical case raises alarms, moves the clock far enough and
 * then flushes. The low-level limiter stands apart from this and counts calls per second.
 */
#include "monitor/AlarmManager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <ctime>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/TimeUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/Monitor.h"
#include "monitor/MonitorClock.h"
#include "test/support/FlagTable.h"
#include "test/support/FakeClock.h"

namespace ferrow {

namespace {

// Self-monitoring reads its time through a plain function; this is the one it gets.
test::FakeClock sClock(1700000000);

using Contents = std::vector<std::pair<std::string, std::string>>;

// A vector of pairs keeps the order of the contents, so comparing with it checks the order of keys
// as well as their values.
Contents ContentsOf(const PipelineEventGroup& group, size_t index) {
    Contents contents;
    for (const auto& [key, value] : group.GetEvents()[index].Cast<LogEvent>()) {
        contents.emplace_back(std::string(key), std::string(value));
    }
    return contents;
}

std::string Content(const PipelineEventGroup& group, size_t index, const std::string& key) {
    return std::string(group.GetEvents()[index].Cast<LogEvent>().GetContent(key));
}

class AlarmManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMonitorClockSource([] { return sClock.Now(); });
        sClock.Set(1700000000);
        HarvaneMonitor::SetIpAddr("192.0.2.7");
    }
    void TearDown() override { SetMonitorClockSource(nullptr); }

    // Flushes once the randomised first flush of every region is surely due.
    std::vector<PipelineEventGroup> FlushWhenDue() {
        // With the default interval of 30 the clock moves 210 s. The flag is read at each call, so
        // a case that lowers it moves the clock less, but still 180 s or more.
        sClock.Advance(180 + FLAGS_ferrow_alarm_interval);
        return Flush();
    }
    // Leaves the clock alone, so pending alarms that are still held back stay in the manager; the
    // vector is new and shows this flush only.
    std::vector<PipelineEventGroup> Flush() {
        std::vector<PipelineEventGroup> groups;
        mManager->FlushAlarms(groups);
        return groups;
    }

    AlarmManager* mManager = AlarmManager::GetInstance();
};

} // namespace

TEST_F(AlarmManagerTest, FlagsAndTheTableOfAlarmTypes) {
    test::ExpectFlags({
        {"ferrow_alarm_interval", "int32", "30", "the interval of two same type alarm message"},
        {"ferrow_low_level_alarm_speed", "int32", "100", "the speed(count/second) which ferrow's low level alarm allow"},
    });
    // The position in the table is the type's number, so an entry inserted or removed in the
    // middle shifts all later names. The four empty names at 60 to 63 keep
    // INVALID_CONTAINER_PATH_ALARM at 64.
    const std::vector<std::string> expected = {
        "USER_CONFIG_ALARM", "GLOBAL_CONFIG_ALARM", "DOMAIN_SOCKET_BIND_ALARM", "SECONDARY_READ_WRITE_ALARM",
        "LOGFILE_PERMINSSION_ALARM", "SEND_QUOTA_EXCEED_ALARM", "FERROW_CRASH_ALARM",
        "INOTIFY_DIR_NUM_LIMIT_ALARM", "EPOLL_ERROR_ALARM", "DISCARD_DATA_ALARM", "READ_LOG_DELAY_ALARM",
        "MULTI_CONFIG_MATCH_ALARM", "REGISTER_INOTIFY_FAIL_ALARM", "FERROW_CONFIG_ALARM",
        "ENCRYPT_DECRYPT_FAIL_ALARM", "LOG_GROUP_PARSE_FAIL_ALARM", "METRIC_GROUP_PARSE_FAIL_ALARM",
        "LOGDIR_PERMISSION_ALARM", "REGEX_MATCH_ALARM", "DISCARD_SECONDARY_ALARM", "BINARY_UPDATE_ALARM",
        "CONFIG_UPDATE_ALARM", "CHECKPOINT_ALARM", "CATEGORY_CONFIG_ALARM", "INOTIFY_EVENT_OVERFLOW_ALARM",
        "INVALID_MEMORY_ACCESS_ALARM", "ENCODING_CONVERT_ALARM", "SPLIT_LOG_FAIL_ALARM", "OPEN_LOGFILE_FAIL_ALARM",
        "SEND_DATA_FAIL_ALARM", "PARSE_TIME_FAIL_ALARM", "OUTDATED_LOG_ALARM", "STREAMLOG_TCP_SOCKET_BIND_ALARM",
        "SKIP_READ_LOG_ALARM", "SEND_COMPRESS_FAIL_ALARM", "PARSE_LOG_FAIL_ALARM", "LOG_TRUNCATE_ALARM",
        "DIR_EXCEED_LIMIT_ALARM", "STAT_LIMIT_ALARM", "FILE_READER_EXCEED_ALARM", "FERROW_CRASH_STACK_ALARM",
        "MODIFY_FILE_EXCEED_ALARM", "OPEN_FILE_LIMIT_ALARM", "TOO_MANY_CONFIG_ALARM", "SAME_CONFIG_ALARM",
        "PROCESS_QUEUE_BUSY_ALARM", "DROP_LOG_ALARM", "CAST_SENSITIVE_WORD_ALARM", "PROCESS_TOO_SLOW_ALARM",
        "LOAD_LOCAL_EVENT_ALARM", "WINDOWS_WORKER_START_HINTS_ALARM", "HOLD_ON_TOO_SLOW_ALARM",
        "INNER_PROFILE_ALARM", "FUSE_FILE_TRUNCATE_ALARM", "SENDING_COSTS_TOO_MUCH_TIME_ALARM",
        "UNEXPECTED_FILE_TYPE_MODE_ALARM", "LOG_GROUP_WAIT_TOO_LONG_ALARM", "CHECKPOINT_V2_ALARM",
        "EXACTLY_ONCE_ALARM", "READ_STOPPED_CONTAINER_ALARM", "", "", "", "", "INVALID_CONTAINER_PATH_ALARM",
        "COMPRESS_FAIL_ALARM", "SERIALIZE_FAIL_ALARM", "RELABEL_METRIC_FAIL_ALARM",
        "REGISTER_HANDLERS_TOO_SLOW_ALARM",
    };
    ASSERT_EQ(kAlarmTypeCount, expected.size());
    for (size_t type = 0; type < kAlarmTypeCount; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(expected[type], mManager->GetTypeName(type));
    }
    // The two types the toolbox raises, by value.
    EXPECT_EQ(23, CATEGORY_CONFIG_ALARM);
    EXPECT_EQ(26, ENCODING_CONVERT_ALARM);

    // Every type is carried as its name, one group per type.
    for (size_t type = 0; type < kAlarmTypeCount; ++type) {
        // All alarms go to one region; groups then come in order of type number, which lets the
        // loop below use the type as index. Types with an empty name are sent too.
        mManager->SendAlarm(static_cast<AlarmType>(type), "m", "r");
    }
    std::vector<PipelineEventGroup> groups = FlushWhenDue();
    ASSERT_EQ(kAlarmTypeCount, groups.size());
    for (size_t type = 0; type < kAlarmTypeCount; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(expected[type], Content(groups[type], 0, "alarm_type"));
    }
}

TEST_F(AlarmManagerTest, RepeatsMergeIntoOneEventWithTheFirstMessage) {
    for (int i = 1; i <= 5; ++i) {
        mManager->SendAlarm(PARSE_TIME_FAIL_ALARM, "m" + std::to_string(i), "cn-a", "proj", "cfg", "store");
    }
    std::vector<PipelineEventGroup> groups = FlushWhenDue();
    ASSERT_EQ(1u, groups.size());
    const PipelineEventGroup& group = groups[0];
    EXPECT_EQ("cn-a", std::string(group.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TARGET_REGION)));
    EXPECT_EQ("__alarm__", std::string(group.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TYPE)));
    EXPECT_EQ("192.0.2.7", std::string(group.GetTag("__source__")));
    ASSERT_EQ(1u, group.GetEvents().size());
    // An event carries the time of the flush, not that of the alarm, which was raised before the
    // clock moved.
    EXPECT_EQ(sClock.Now(), group.GetEvents()[0]->GetTimestamp());
    Contents expected{
        {"alarm_type", "PARSE_TIME_FAIL_ALARM"},
        {"alarm_message", "m1"},
        {"alarm_count", "5"},
        {"ip", "192.0.2.7"},
        {"os", "Linux"},
        {"ver", QUENLO_VERSION},
        {"project_name", "proj"},
        {"category", "store"},
        {"config", "cfg"},
    };
    EXPECT_EQ(expected, ContentsOf(group, 0));

    // The items went with the flush; nothing is sent twice.
    sClock.Advance(60);
    // The 60 s exceed the interval of 30, so an empty result means that nothing is pending, not
    // that something is held back.
    EXPECT_TRUE(Flush().empty());
}

TEST_F(AlarmManagerTest, GroupsPerRegionAndTypeWithOneEventPerTarget) {
    // The log store comes before the configuration here, but after it in SendAlarm, so the call
    // below swaps the two.
    struct Alarm {
        AlarmType type;
        const char* region;
        const char* project;
        const char* logstore;
        const char* config;
    };
    struct Group {
        std::string region;
        std::string type;
        std::vector<std::string> configs; // "config" of each event, in order
    };
    // In the first four rows the alarms are raised in the reverse of the sorted order. Groups sort
    // by region, the empty one first, then by type number: DISCARD_DATA_ALARM is 9 and comes
    // before SEND_DATA_FAIL_ALARM, which is 29. Events within a group sort by their target, so
    // cfg-a precedes cfg-b.
    struct Case {
        const char* name;
        std::vector<Alarm> alarms;
        std::vector<Group> groups;
    } cases[] = {
        {"two configurations of one region, ordered by item key",
         {{SPLIT_LOG_FAIL_ALARM, "r1", "p", "s", "cfg-b"}, {SPLIT_LOG_FAIL_ALARM, "r1", "p", "s", "cfg-a"}},
         {{"r1", "SPLIT_LOG_FAIL_ALARM", {"cfg-a", "cfg-b"}}}},
        {"two projects of one region",
         {{SPLIT_LOG_FAIL_ALARM, "r1", "p2", "s", "c"}, {SPLIT_LOG_FAIL_ALARM, "r1", "p1", "s", "c"}},
         {{"r1", "SPLIT_LOG_FAIL_ALARM", {"c", "c"}}}},
        {"two types of one region",
         {{SEND_DATA_FAIL_ALARM, "r1", "p", "s", "c"}, {DISCARD_DATA_ALARM, "r1", "p", "s", "c"}},
         {{"r1", "DISCARD_DATA_ALARM", {"c"}}, {"r1", "SEND_DATA_FAIL_ALARM", {"c"}}}},
        {"one type of two regions, in key order",
         {{DISCARD_DATA_ALARM, "r2", "p", "s", "c"}, {DISCARD_DATA_ALARM, "", "p", "s", "c"}},
         {{"", "DISCARD_DATA_ALARM", {"c"}}, {"r2", "DISCARD_DATA_ALARM", {"c"}}}},
        {"joined targets that only look alike stay apart",
         {{DISCARD_DATA_ALARM, "r3", "a_b", "c", "x"}, {DISCARD_DATA_ALARM, "r3", "a", "b_c", "y"}},
         {{"r3", "DISCARD_DATA_ALARM", {"x", "y"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Alarm& a : c.alarms) {
            mManager->SendAlarm(a.type, "m", a.region, a.project, a.config, a.logstore);
        }
        // Rows reuse region r1, so the clock must pass the interval since the previous flush
        // before the next row's alarms are due.
        std::vector<PipelineEventGroup> groups = FlushWhenDue();
        ASSERT_EQ(c.groups.size(), groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(c.groups[g].region,
                      std::string(groups[g].GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TARGET_REGION)));
            ASSERT_EQ(c.groups[g].configs.size(), groups[g].GetEvents().size());
            for (size_t e = 0; e < groups[g].GetEvents().size(); ++e) {
                EXPECT_EQ(c.groups[g].type, Content(groups[g], e, "alarm_type"));
                EXPECT_EQ(c.groups[g].configs[e], Content(groups[g], e, "config"));
                EXPECT_EQ("1", Content(groups[g], e, "alarm_count"));
            }
        }
    }
}

TEST_F(AlarmManagerTest, EmptyTargetsAndTypesOutsideTheTable) {
    // The table has 69 entries, so 69 is the first number past it; it and -1 are dropped without
    // an event. 61 lies inside and has no name, so its alarm is sent with an empty type.
    mManager->SendAlarm(static_cast<AlarmType>(69), "ignored", "r");
    mManager->SendAlarm(static_cast<AlarmType>(-1), "ignored", "r");
    mManager->SendAlarm(static_cast<AlarmType>(61), "no name", "r");
    mManager->SendAlarm(USER_CONFIG_ALARM, "bare", "r");
    std::vector<PipelineEventGroup> groups = FlushWhenDue();
    ASSERT_EQ(2u, groups.size());
    // Without a project, log store or configuration, their three contents are absent rather than
    // empty.
    Contents bare{{"alarm_type", "USER_CONFIG_ALARM"}, {"alarm_message", "bare"}, {"alarm_count", "1"},
                  {"ip", "192.0.2.7"}, {"os", "Linux"}, {"ver", QUENLO_VERSION}};
    EXPECT_EQ(bare, ContentsOf(groups[0], 0));
    EXPECT_EQ("", Content(groups[1], 0, "alarm_type"));
    EXPECT_EQ("no name", Content(groups[1], 0, "alarm_message"));

    EXPECT_TRUE(Flush().empty());
}

TEST_F(AlarmManagerTest, EventTimeFollowsTheServerClockWhenAutoAdjustIsOn) {
    // The server is made an hour ahead. The delta is read back instead of assumed to be 3600, as
    // the real clock may tick between the two readings.
    UpdateTimeDelta(std::time(nullptr) + 3600);
    const int32_t delta = GetTimeDelta();
    ASSERT_GT(delta, 0);

    mManager->SendAlarm(DROP_LOG_ALARM, "local time", "r");
    std::vector<PipelineEventGroup> groups = FlushWhenDue();
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(sClock.Now(), groups[0].GetEvents()[0]->GetTimestamp());

    Json::Value document;
    document["enable_log_time_auto_adjust"] = true;
    AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(document);
    ASSERT_TRUE(AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust());
    mManager->SendAlarm(DROP_LOG_ALARM, "server time", "r", "p1");
    mManager->SendAlarm(DROP_LOG_ALARM, "server time", "r", "p2");
    groups = FlushWhenDue();
    ASSERT_EQ(1u, groups.size());
    ASSERT_EQ(2u, groups[0].GetEvents().size());
    for (const auto& event : groups[0].GetEvents()) {
        EXPECT_EQ(sClock.Now() + delta, event->GetTimestamp());
    }
}

TEST_F(AlarmManagerTest, TypeOfARegionFlushesAtMostOncePerInterval) {
    mManager->SendAlarm(DROP_LOG_ALARM, "first", "r");
    ASSERT_EQ(1u, FlushWhenDue().size()); // last flush of (r, DROP_LOG_ALARM) is now

    // Advances add up: 10, 29, 30 and 70 s after that flush. The alarm raised at 10 s stays
    // pending through the second step and leaves at 30 s, when the interval has passed in full.
    struct Step {
        const char* name;
        int64_t advance;
        bool send;
        size_t groups;
    } steps[] = {
        {"10 s after the flush: held back", 10, true, 0},
        {"29 s after: still held back", 19, false, 0},
        {"30 s after: due", 1, false, 1},
        {"nothing pending: nothing sent", 40, false, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        sClock.Advance(s.advance);
        if (s.send) {
            mManager->SendAlarm(DROP_LOG_ALARM, "again", "r");
            mManager->SendAlarm(OUTDATED_LOG_ALARM, "other type, own interval", "r");
        }
        auto groups = Flush();
        // Groups of the other type may go out at a different step, since it keeps its own
        // last-flush time, so only the DROP_LOG_ALARM groups are counted.
        size_t dropGroups = 0;
        for (const auto& g : groups) {
            dropGroups += Content(g, 0, "alarm_type") == "DROP_LOG_ALARM" ? 1 : 0;
        }
        EXPECT_EQ(s.groups, dropGroups);
    }

    // After forcing, everything pending goes out at the next flush, whatever the time.
    mManager->SendAlarm(DROP_LOG_ALARM, "forced", "r");
    mManager->SendAlarm(DROP_LOG_ALARM, "forced", "fresh region");
    // ForceToSend sets the interval flag to 0, so both alarms are due at once, even in the region
    // whose first flush time was just drawn.
    mManager->ForceToSend();
    EXPECT_EQ(0, FLAGS_ferrow_alarm_interval);
    EXPECT_EQ(2u, Flush().size());
}

TEST_F(AlarmManagerTest, NewRegionsStartWithinThreeMinutesOfTheirFirstAlarm) {
    // The first flush is due once the interval has passed since a last-flush time up to
    // 179 s before the region's first alarm. Probing with shrinking intervals finds
    // that offset without moving the clock.
    for (int region = 0; region < 20; ++region) {
        SCOPED_TRACE(region);
        mManager->SendAlarm(SKIP_READ_LOG_ALARM, "m", "region-" + std::to_string(region));
        int offset = -1;
        // An alarm is due once the age of the last flush reaches the interval. With an age of 42
        // s, intervals from 180 down to 43 hold it back and 42 releases it, so the first interval
        // that lets it out is the age.
        for (int interval = 180; interval >= 0 && offset < 0; --interval) {
            FLAGS_ferrow_alarm_interval = interval;
            if (!Flush().empty()) {
                offset = interval;
            }
        }
        EXPECT_GE(offset, 0);
        EXPECT_LE(offset, 179);
    }
}

TEST_F(AlarmManagerTest, LowLevelAlarmsAreLimitedPerSecond) {
    int accepted = 0;
    // All 150 calls fall in one second of the fake clock; the default allowance is 100, so the
    // last 50 are refused, as is the next call before the clock moves.
    for (int i = 0; i < 150; ++i) {
        accepted += mManager->IsLowLevelAlarmValid() ? 1 : 0;
    }
    EXPECT_EQ(100, accepted);
    EXPECT_FALSE(mManager->IsLowLevelAlarmValid());
    sClock.Advance(1);
    EXPECT_TRUE(mManager->IsLowLevelAlarmValid());
}

// Many threads cross each second together: exactly the allowance passes per second,
// however the calls of the threads interleave at the boundary.
TEST_F(AlarmManagerTest, LowLevelAllowanceHoldsAcrossSecondsUnderContention) {
    // Eight threads with 50 calls make 400 tries a second against an allowance of 100, so the
    // allowance runs out in each second.
    constexpr int kThreads = 8;
    constexpr int kSeconds = 40;
    constexpr int kCallsPerThread = 50;
    std::vector<std::atomic<int>> accepted(kSeconds);
    // The main thread is the ninth party: it moves the clock while the workers wait at the first
    // meeting, and the second meeting holds it back until their calls of that second are done.
    std::barrier sync(kThreads + 1);
    sClock.Advance(1000); // past any second an earlier case of this process counted in
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int s = 0; s < kSeconds; ++s) {
                sync.arrive_and_wait(); // the clock has moved on
                for (int i = 0; i < kCallsPerThread; ++i) {
                    if (mManager->IsLowLevelAlarmValid()) {
                        accepted[s].fetch_add(1);
                    }
                }
                sync.arrive_and_wait(); // the second is over
            }
        });
    }
    for (int s = 0; s < kSeconds; ++s) {
        sClock.Advance(1);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int s = 0; s < kSeconds; ++s) {
        EXPECT_EQ(100, accepted[s].load()) << "second " << s;
    }
}

// Threads raise alarms while the flush runs: every alarm is counted in exactly one
// flushed event.
TEST_F(AlarmManagerTest, ConcurrentAlarmsAreCountedOnce) {
    constexpr int kThreads = 8;
    constexpr int kAlarmsPerThread = 5000;
    // An interval of 0 makes each flush take whatever is pending, so flushes and alarms overlap as
    // often as possible.
    mManager->ForceToSend();
    std::atomic<bool> done{false};
    // Needs no lock: the flusher thread alone adds to it until it is joined, and only then does
    // the main thread.
    int64_t flushed = 0;
    auto countFlushed = [&] {
        for (const auto& group : Flush()) {
            for (size_t e = 0; e < group.GetEvents().size(); ++e) {
                flushed += std::stoll(Content(group, e, "alarm_count"));
            }
        }
    };
    std::thread flusher([&] {
        while (!done.load()) {
            countFlushed();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kAlarmsPerThread; ++i) {
                // Three types, three regions and seven configurations give 63 targets, so threads
                // often hit the same one and its count grows while flushes take it.
                mManager->SendAlarm(static_cast<AlarmType>(i % 3), "m", "region-" + std::to_string(t % 3), "p",
                                    "cfg-" + std::to_string(i % 7));
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    // Stopping the flusher after the senders and flushing once more picks up alarms raised after
    // its last round; the sum must then be 8 * 5000 = 40000.
    done.store(true);
    flusher.join();
    countFlushed();
    EXPECT_EQ(kThreads * kAlarmsPerThread, flushed);
}

} // namespace ferrow
