/*
 * Drives ProcessEntityCollector over a fake process directory and checks how it parses stat lines,
 * ranks processes by the CPU they used between two walks, and reports each as an entity event
 * followed by a relation event. The fixture replaces the process-wide settings and host identity,
 * both clocks and the sleep. The ranking tests share one order: write stat files, walk once for a
 * baseline that reports nothing, advance the steady clock by more than a second, then walk again.
 * A last test does the same on the real process table.
 */
#include "host_monitor/collector/ProcessEntityCollector.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FileSystemUtil.h"
#include "common/host/HostIdentityProvider.h"
#include "host_monitor/collector/HostSystemStat.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/Emulation.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_int32(process_collect_silent_count);

namespace ferrow {
namespace {

using test::FakeClock;
using test::LogCapture;
using Contents = std::vector<std::pair<std::string, std::string>>;

// The steady clock counts nanoseconds, the calendar clock whole seconds.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kCalendarNow = 1700000000;
// Start times are measured from here: 250 ticks at 100 per second after boot is second 1002.5,
// reported as 1002.
constexpr int64_t kBoot = 1000;

// The fields of one stat line the tests vary; the rest are fixed.
struct Fields {
    uint64_t utime = 0;
    uint64_t startTicks = 250;
    int32_t ppid = 1;
};

// A kernel-shaped stat line: 52 fields, newline-terminated.
std::string StatLine(int32_t pid, const std::string& comm, const Fields& f) {
    std::vector<std::string> pieces(50, "0");
    pieces[0] = "S";
    pieces[1] = std::to_string(f.ppid);
    pieces[7] = "11";
    pieces[9] = "2";
    pieces[11] = std::to_string(f.utime);
    pieces[12] = "5";
    pieces[15] = "20";
    pieces[17] = "1";
    pieces[19] = std::to_string(f.startTicks);
    pieces[20] = "4096";
    pieces[21] = "10";
    pieces[36] = "3";
    std::string line = std::to_string(pid) + " (" + comm + ")";
    for (const std::string& piece : pieces) {
        line += " " + piece;
    }
    return line + "\n";
}

// Keeps the order in which the event holds its contents, so comparing two Contents checks the
// order of the keys as well as their values.
Contents ContentsOf(const LogEvent& event) {
    Contents contents;
    for (const auto& [key, value] : event) {
        contents.emplace_back(std::string(key), std::string(value));
    }
    return contents;
}

std::vector<int32_t> PidsOf(const std::vector<std::shared_ptr<ProcessStat>>& readings) {
    std::vector<int32_t> pids;
    for (const auto& reading : readings) {
        pids.push_back(reading->pid);
    }
    return pids;
}

// A fake process directory with its statistics file, the collector on fake clocks and
// the host identity of the test's choosing.
class ProcessEntityCollectorTest : public ::testing::Test {
protected:
    // Saves both process-wide objects before replacing them. mCollector already exists by now, as
    // a member initializer built it, so the tests work only while the collector looks up settings
    // and identity when it is used, not when it is constructed.
    void SetUp() override {
        mSavedSettings = GetHostSystemSettings();
        mSavedIdentity = HostIdentityProvider::GetInstance()->GetInstanceIdentity();
        SetHostSystemSettings({mDir.Path(), "stat", 100});
        WriteBootTime();
        SetIdentity("", "host-1");
    }
    void TearDown() override {
        SetHostSystemSettings(mSavedSettings);
        HostIdentityProvider::GetInstance()->SetInstanceIdentityForTest(*mSavedIdentity);
    }

    void WriteBootTime() { mDir.Write("stat", "cpu  1 2 3 4\nbtime " + std::to_string(kBoot) + "\nprocesses 9\n"); }
    // An empty comm stands for "p" and the pid, so process 125 is called "p125" in the events.
    void WriteProcess(int32_t pid, const Fields& fields, const std::string& comm = "") {
        mDir.Write(std::to_string(pid) + "/stat", StatLine(pid, comm.empty() ? "p" + std::to_string(pid) : comm, fields));
    }
    static void SetIdentity(const std::string& instanceId, const std::string& hostId) {
        InstanceIdentity identity;
        identity.mInstanceID = instanceId;
        identity.mHostID = hostId;
        HostIdentityProvider::GetInstance()->SetInstanceIdentityForTest(identity);
    }
    // The sleep only records its duration, so a walk that pauses costs no real time and the test
    // can count the pauses.
    std::unique_ptr<ProcessEntityCollector> MakeCollector() {
        return std::make_unique<ProcessEntityCollector>(
            mSteady.AsFunction(), mCalendar.AsFunction(), [this](std::chrono::system_clock::duration d) {
                mSleeps.push_back(d);
            });
    }
    // Walks and ranks without building events. It shares the stored readings with Collect on the
    // same collector, so either call can be the baseline for the other.
    std::vector<std::shared_ptr<ProcessStat>> Rank(size_t limit = 20) {
        std::vector<std::shared_ptr<ProcessStat>> result;
        mCollector->GetSortedProcess(result, limit);
        return result;
    }
    // The interval shows up in the events as twice its length: the default 60 gives a
    // __keep_alive_seconds__ of 120.
    bool Collect(PipelineEventGroup& group, int64_t interval = 60) {
        HostMonitorTimerEvent::CollectConfig config{"process_entity", 1, 0, std::chrono::seconds(interval)};
        return mCollector->Collect(config, &group);
    }

    test::TempDir mDir;
    HostSystemSettings mSavedSettings;
    std::shared_ptr<const InstanceIdentity> mSavedIdentity;
    FakeClock mSteady{100 * kSecond};
    FakeClock mCalendar{kCalendarNow};
    std::vector<std::chrono::system_clock::duration> mSleeps;
    // Has to stay the last member: its initializer hands out the clocks and the sleep list, which
    // must be constructed before it and destroyed after it.
    std::unique_ptr<ProcessEntityCollector> mCollector = MakeCollector();
};

TEST_F(ProcessEntityCollectorTest, ParseProcessStatTable) {
    const std::string ordinary = StatLine(7, "bash", {});
    // "7 (name)" and then `count` pieces, "0" unless `set` says otherwise.
    auto pieces = [](size_t count, const std::map<size_t, std::string>& set, const std::string& name = "bash") {
        std::string line = "7 (" + name + ")";
        for (size_t i = 0; i < count; ++i) {
            auto it = set.find(i);
            // Piece 19, the start time, defaults to 250 instead of 0, so lines built here give the
            // same start time as StatLine and pass the shared check below.
            line += " " + (it == set.end() ? std::string(i == 19 ? "250" : "0") : it->second);
        }
        return line;
    };
    auto withPiece = [&](size_t index, const std::string& value) { return pieces(50, {{index, value}}); };
    struct Case {
        const char* name;
        std::string line;
        std::string comm;          // empty: the reading fails
        std::string logged;        // the ERROR expected, when the reading fails
        // Piece 36, the last one the parser needs; StatLine writes 3 there. Only the case with a
        // trailing newline sets another value, to show that the newline is not taken as part of
        // the number.
        int32_t processor = 3;
    };
    // Index 36 must exist, so 36 pieces fail and 37 pass. 2147483648 is one more than a signed
    // 32-bit parent pid can hold. 18446744073709551615 is the largest unsigned 64-bit number, but
    // at 10 ms a tick it cannot be expressed as a start time in 64-bit nanoseconds.
    const std::vector<Case> cases = {
        {"ordinary line", ordinary, "bash", ""},
        {"a name holding \") \" and spaces is taken whole", StatLine(7, "a) (b c", {}), "a) (b c", ""},
        {"no opening parenthesis", "7 bash) S 1", "", "can't find process name:7\tstat:7 bash) S 1"},
        {"no closing parenthesis", "7 (bash S 1", "", "can't find process name:7\tstat:7 (bash S 1"},
        {"closing before opening", "7 )bash( S 1", "", "can't find process name:7"},
        {"36 pieces", pieces(36, {}), "", "unexpected item count:7\tstat:0 0 0"},
        {"\")\" last in the line", "7 (x)", "", "unexpected item count:7\tstat:"},
        {"\")\" second to last in the line", "7 (x)y", "", "unexpected item count:7\tstat:"},
        {"a trailing newline after piece 36", pieces(37, {{36, "6"}}, "sh") + "\n", "sh", "", 6},
        {"a non-numeric field", withPiece(11, "12a"), "", "failed to parse process stat:7\tstat:"},
        {"an out-of-range field", withPiece(1, "2147483648"), "", "failed to parse process stat:7\tstat:"},
        {"a minus sign on an unsigned field", withPiece(20, "-1"), "", "failed to parse process stat:7"},
        {"a doubled sign", withPiece(16, "+-1"), "", "failed to parse process stat:7"},
        {"a start time past the range", withPiece(19, "18446744073709551615"), "", "failed to parse process stat:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // ParseProcessStat changes the string it is given, so each case passes a copy.
        std::string line = c.line;
        std::shared_ptr<ProcessStat> stat;
        // A malformed number has to come back as a null reading with one logged error; an
        // exception would end the table here.
        ASSERT_NO_THROW(stat = mCollector->ParseProcessStat(7, line));
        if (c.comm.empty()) {
            EXPECT_EQ(nullptr, stat);
            EXPECT_EQ(1U, log.Count({"error\t", c.logged})) << log.All();
            continue;
        }
        ASSERT_NE(nullptr, stat) << log.All();
        EXPECT_EQ(0U, log.Count({"error\t"})) << log.All();
        EXPECT_EQ(7, stat->pid);
        EXPECT_EQ(c.comm, stat->name);
        EXPECT_EQ(c.processor, stat->processor);
        // boot 1000 s, 250 ticks at 100 per second: 1002500 ms.
        EXPECT_EQ(int64_t{1002500} * 1000000, stat->startTime);
        // Parsing alone does not stamp the reading with a time.
        EXPECT_EQ(0, stat->lastTime);
    }

    SCOPED_TRACE("every field of the ordinary line, and the line left after the name");
    std::string line = StatLine(7, "bash", {});
    std::shared_ptr<ProcessStat> stat = mCollector->ParseProcessStat(7, line);
    ASSERT_NE(nullptr, stat);
    EXPECT_EQ('S', stat->state);
    EXPECT_EQ(1, stat->parentPid);
    EXPECT_EQ(11U, stat->minFlt);
    EXPECT_EQ(2U, stat->majFlt);
    EXPECT_EQ(5U, stat->stime);
    EXPECT_EQ(20, stat->priority);
    EXPECT_EQ(1, stat->numThreads);
    EXPECT_EQ(4096U, stat->vSize);
    EXPECT_EQ(10U, stat->rss);
    // The pid and the name have been cut from the front, so the string now begins at the state.
    EXPECT_EQ(0, line.find("S 1 0 0 0"));

    SCOPED_TRACE("signed fields take a sign, a plus included");
    // Pieces 15, 16 and 17 are the priority, the nice value and the thread count. Compare the
    // table above, where the doubled sign "+-1" at piece 16 makes the whole reading fail.
    line = pieces(50, {{15, "-20"}, {16, "-5"}, {17, "+4"}, {36, "3"}});
    stat = mCollector->ParseProcessStat(7, line);
    ASSERT_NE(nullptr, stat);
    EXPECT_EQ(-20, stat->priority);
    EXPECT_EQ(-5, stat->nice);
    EXPECT_EQ(4, stat->numThreads);
}

TEST_F(ProcessEntityCollectorTest, BootTimeIsCachedOnlyOnceRead) {
    // Replaces the fixture's file before anything has been parsed, so the collector has no boot
    // time to fall back on.
    mDir.Write("stat", "cpu  1 2 3 4\nprocesses 9\n");
    LogCapture log;
    std::string line = StatLine(7, "bash", {});
    std::shared_ptr<ProcessStat> stat = mCollector->ParseProcessStat(7, line);
    ASSERT_NE(nullptr, stat);
    // Without a boot time the calendar clock's seconds are used, and the 250 ticks are still added
    // as 2500 ms.
    EXPECT_EQ((kCalendarNow * 1000 + 2500) * 1000000, stat->startTime) << "the current time stands in";
    EXPECT_EQ(1U, log.Count({"warning\t", "failed to get system boot time:use current time instead",
                             "error msg:btime not found in stat"}))
        << log.All();

    SCOPED_TRACE("an unparsable btime counts as none");
    mDir.Write("stat", "btime 12x\n");
    EXPECT_EQ(kCalendarNow, mCollector->GetSystemBootSeconds());
    EXPECT_EQ(2U, log.Count({"warning\t", "btime not found in stat"}));

    SCOPED_TRACE("a missing statistics file");
    std::filesystem::remove(mDir.File("stat"));
    EXPECT_EQ(kCalendarNow, mCollector->GetSystemBootSeconds());
    EXPECT_EQ(1U, log.Count({"warning\t", "failed to get system boot time", "error msg:file does not exist: "}));

    SCOPED_TRACE("the next parse reads the file again, and then keeps what it read");
    WriteBootTime();
    line = StatLine(7, "bash", {});
    stat = mCollector->ParseProcessStat(7, line);
    ASSERT_NE(nullptr, stat);
    EXPECT_EQ(int64_t{1002500} * 1000000, stat->startTime);
    mDir.Write("stat", "btime 5000\n");
    // The file now says 5000, but the value read a moment ago, 1000, is returned. A boot time once
    // read is kept for the life of the collector.
    EXPECT_EQ(kBoot, mCollector->GetSystemBootSeconds());
}

TEST_F(ProcessEntityCollectorTest, RanksTheBusiestAndReportsEntityThenRelation) {
    // Pid 100 + i gains 10 i ticks (100 i ms) over the 10 s between the collections.
    for (int32_t i = 1; i <= 25; ++i) {
        // The baseline: equal totals for all 25 processes, so the later ranking depends only on
        // what each one gains.
        WriteProcess(100 + i, {.utime = 1000});
    }
    LogCapture log;
    PipelineEventGroup first(std::make_shared<SourceBuffer>());
    EXPECT_TRUE(Collect(first));
    EXPECT_EQ(0U, first.GetEvents().size());
    EXPECT_EQ(1U, log.Count({"info\t", "first collect Process Cpu info:empty"}));

    for (int32_t i = 1; i <= 25; ++i) {
        WriteProcess(100 + i, {.utime = 1000 + 10 * static_cast<uint64_t>(i)});
    }
    mSteady.Advance(10 * kSecond);
    // The two clocks move by different amounts on purpose. Ratios use the 10 steady seconds, while
    // event times and __last_observed_time__ use the 60 calendar seconds.
    mCalendar.Advance(60);
    PipelineEventGroup second(std::make_shared<SourceBuffer>());
    EXPECT_TRUE(Collect(second));
    // Only the 20 busiest of the 25 are reported, with two events each.
    ASSERT_EQ(40U, second.GetEvents().size());
    for (size_t n = 0; n < 20; ++n) {
        SCOPED_TRACE(n);
        const LogEvent& entity = second.GetEvents()[2 * n].Cast<LogEvent>();
        const LogEvent& relation = second.GetEvents()[2 * n + 1].Cast<LogEvent>();
        // Entities sit at even indexes with their relation right after. The first is pid 125 and
        // the twentieth pid 106; 101 to 105 are cut off.
        EXPECT_EQ(std::to_string(125 - n), entity.GetContent("pid")) << "descending ratio";
        EXPECT_EQ(entity.GetContent("__entity_id__"), relation.GetContent("__src_entity_id__"));
        EXPECT_EQ(kCalendarNow + 60, entity.GetTimestamp());
        EXPECT_EQ(kCalendarNow + 60, relation.GetTimestamp());
        EXPECT_FALSE(entity.GetTimestampNanosecond().has_value());
    }
    // The id is built from the pid, the start time in whole seconds and the host id, so it does
    // not change while the process lives on the same host.
    const std::string id = ProcessEntityCollector::GetProcessEntityID("125", "1002", "host-1");
    const std::string now = std::to_string(kCalendarNow + 60);
    EXPECT_EQ((Contents{{"__domain__", "infra"},
                        {"__entity_type__", "vunt.koru.process"},
                        {"__entity_id__", id},
                        {"__first_observed_time__", "1002"},
                        {"__last_observed_time__", now},
                        {"__keep_alive_seconds__", "120"},
                        {"pid", "125"},
                        {"ppid", "1"},
                        {"comm", "p125"},
                        {"ktime", "1002"}}),
              ContentsOf(second.GetEvents()[0].Cast<LogEvent>()));
    // The relation points from the process to its host and repeats the entity's id and times, so
    // the two can be joined.
    EXPECT_EQ((Contents{{"__src_domain__", "infra"},
                        {"__src_entity_type__", "vunt.koru.process"},
                        {"__src_entity_id__", id},
                        {"__dest_domain__", "infra"},
                        {"__dest_entity_type__", "vunt.host.instance"},
                        {"__dest_entity_id__", "host-1"},
                        {"__relation_type__", "update"},
                        {"__first_observed_time__", "1002"},
                        {"__last_observed_time__", now},
                        {"__keep_alive_seconds__", "120"}}),
              ContentsOf(second.GetEvents()[1].Cast<LogEvent>()));

    SCOPED_TRACE("within a second the readings and their ratios are reused");
    for (int32_t i = 1; i <= 25; ++i) {
        // These totals would reverse the ranking if they were read, since pid 101 would now have
        // gained the most. An unchanged order proves that the stored readings were used.
        WriteProcess(100 + i, {.utime = 100000 - static_cast<uint64_t>(i)});
    }
    mSteady.Advance(kSecond / 2);
    // A limit of 25 returns the five processes the events left out, so the stored result is the
    // whole ranking and not just the reported part.
    const std::vector<std::shared_ptr<ProcessStat>> reused = Rank(25);
    ASSERT_EQ(25U, reused.size());
    for (size_t n = 0; n < reused.size(); ++n) {
        EXPECT_EQ(125 - static_cast<int32_t>(n), reused[n]->pid);
        // Pid 125 gained 2500 ms over 10000 ms, a ratio of 0.25; the last one, pid 101, has 0.01.
        EXPECT_DOUBLE_EQ((125.0 - static_cast<double>(n) - 100) / 100, reused[n]->cpuRatio);
    }
}

TEST_F(ProcessEntityCollectorTest, WhichProcessesAreReadAndRanked) {
    for (int32_t pid : {201, 202, 203}) {
        WriteProcess(pid, {.utime = 100});
    }
    WriteProcess(204, {.utime = 100}); // seen once, then gone
    mDir.Write("0/stat", "not a stat line");
    mDir.Write("self/stat", "not a stat line");
    mDir.Write("12a/stat", "not a stat line");
    std::filesystem::create_directories(mDir.File("205")); // listed, but its file is gone
    // Opening 206/stat fails because 206 is not a directory, which is a different failure from the
    // missing file under 205. It is logged as an error, while 205 gets only a debug line.
    mDir.Write("206", "a file whose name is a pid");
    LogCapture log;
    // Nothing can be ranked yet, but 201 to 204 are now stored as the readings to compare with.
    EXPECT_TRUE(Rank().empty());
    EXPECT_EQ(0U, log.Count({"read process stat:0"}));
    EXPECT_EQ(0U, log.Count({"not a stat line"})) << "only all-digit entries other than 0 are read";
    // A process that ended between the listing and the read is no error.
    EXPECT_EQ(0U, log.Count({"error\t", "/205/stat"})) << log.All();
    EXPECT_EQ(1U, log.Count({"debug\t", "read process stat:process ended\tfile:\"" + mDir.Path() + "/205/stat\""}))
        << log.All();
    EXPECT_EQ(1U, log.Count({"error\t", "read process stat:fail\tfile:\"" + mDir.Path() + "/206/stat\""}));

    // Process 204 is missing from the next walk, which must drop its stored reading.
    std::filesystem::remove_all(mDir.File("204"));
    // From 100 to 300 ticks is 200 ticks, or 2 s at 100 per second.
    WriteProcess(201, {.utime = 300}); // 2 s of CPU over 2 s
    mSteady.Advance(2 * kSecond);
    std::vector<std::shared_ptr<ProcessStat>> ranked = Rank();
    ASSERT_EQ(3U, ranked.size()) << "processes whose CPU did not grow are reported with ratio 0";
    EXPECT_EQ(201, ranked[0]->pid);
    EXPECT_DOUBLE_EQ(1.0, ranked[0]->cpuRatio);
    EXPECT_DOUBLE_EQ(0.0, ranked[1]->cpuRatio);
    EXPECT_DOUBLE_EQ(0.0, ranked[2]->cpuRatio);

    SCOPED_TRACE("a pid that was gone for a walk starts over");
    // Its total is the same as before it vanished. If the old reading had been kept, this walk
    // would rank it with ratio 0; instead it only serves as a new baseline, and the walk after it
    // returns all four.
    WriteProcess(204, {.utime = 100});
    mSteady.Advance(2 * kSecond);
    ranked = Rank();
    EXPECT_EQ(3U, ranked.size());
    for (const auto& reading : ranked) {
        EXPECT_NE(204, reading->pid);
    }
    mSteady.Advance(2 * kSecond);
    EXPECT_EQ(4U, Rank().size());
}

TEST_F(ProcessEntityCollectorTest, AReusedPidIsRankedAgainstTheEarlierReading) {
    WriteProcess(301, {.utime = 500, .startTicks = 250});
    WriteProcess(302, {.utime = 500, .startTicks = 250});
    EXPECT_TRUE(Rank().empty());
    // Both pids now belong to new processes: one with less CPU, one with more.
    WriteProcess(301, {.utime = 10, .startTicks = 9000}, "new301");
    WriteProcess(302, {.utime = 700, .startTicks = 9000}, "new302");
    mSteady.Advance(2 * kSecond);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    EXPECT_TRUE(Collect(group));
    ASSERT_EQ(4U, group.GetEvents().size());
    const LogEvent& busier = group.GetEvents()[0].Cast<LogEvent>();
    const LogEvent& fallen = group.GetEvents()[2].Cast<LogEvent>();
    EXPECT_EQ("new302", busier.GetContent("comm"));
    EXPECT_EQ("new301", fallen.GetContent("comm"));
    // 9000 ticks are 90 s, added to the boot time of 1000.
    EXPECT_EQ("1090", fallen.GetContent("ktime")) << "the events are the new process's";
    // Half a second is too short for a new walk, so Rank returns the ratios behind the events just
    // collected.
    mSteady.Advance(kSecond / 2);
    const std::vector<std::shared_ptr<ProcessStat>> ranked = Rank();
    ASSERT_EQ(2U, ranked.size());
    EXPECT_DOUBLE_EQ(1.0, ranked[0]->cpuRatio);
    // A total that went down gives 0 and not a negative ratio, so the process ranks last but is
    // still reported.
    EXPECT_DOUBLE_EQ(0.0, ranked[1]->cpuRatio) << "its CPU total fell";
}

TEST_F(ProcessEntityCollectorTest, DomainAndEntityIdFollowTheHostIdentity) {
    WriteProcess(401, {.utime = 100});
    struct Case {
        const char* name;
        std::string instanceId;
        std::string domain;
        std::string hostType;
    };
    // An instance id changes the domain and the host's entity type. The host id stays "host-1" in
    // both cases, so the process keeps the same entity id.
    const std::vector<Case> cases = {
        {"no instance id", "", "infra", "vunt.host.instance"},
        {"a cloud instance", "i-abc", "vunt", "vunt.koru.instance"},
    };
    // MD5 of "host-1" "401" "1002", in lower case.
    const std::string knownId = "9dd9b0402e956c89f2024d7dd33d28de";
    // Stores the baseline; without it the first case below would find no events.
    PipelineEventGroup warmup(std::make_shared<SourceBuffer>());
    Collect(warmup);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity changes under a collector that is already running, so each collection has
        // to ask for it again.
        SetIdentity(c.instanceId, "host-1");
        // Past the one-second reuse limit. The process uses no CPU in between, yet it is reported
        // with ratio 0.
        mSteady.Advance(2 * kSecond);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        ASSERT_TRUE(Collect(group));
        ASSERT_EQ(2U, group.GetEvents().size());
        const LogEvent& entity = group.GetEvents()[0].Cast<LogEvent>();
        const LogEvent& relation = group.GetEvents()[1].Cast<LogEvent>();
        EXPECT_EQ(c.domain, entity.GetContent("__domain__"));
        EXPECT_EQ("vunt.koru.process", entity.GetContent("__entity_type__"));
        EXPECT_EQ(c.domain, relation.GetContent("__dest_domain__"));
        EXPECT_EQ(c.hostType, relation.GetContent("__dest_entity_type__"));
        EXPECT_EQ("host-1", relation.GetContent("__dest_entity_id__"));
        EXPECT_EQ(knownId, entity.GetContent("__entity_id__")) << "stable across collections";
    }
}

TEST_F(ProcessEntityCollectorTest, AMissingProcessDirectoryIsReportedOncePerOutage) {
    WriteProcess(501, {.utime = 100});
    EXPECT_TRUE(Rank().empty());
    mSteady.Advance(2 * kSecond);
    EXPECT_EQ(1U, Rank().size());

    // A sibling path, so the rename stays on one file system and takes the process files and the
    // statistics file along.
    const std::string moved = mDir.Path() + ".moved";
    std::filesystem::rename(mDir.Path(), moved);
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        mSteady.Advance(2 * kSecond);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        // A missing directory still counts as a successful collection, only one without events.
        EXPECT_TRUE(Collect(group));
        EXPECT_EQ(0U, group.GetEvents().size());
    }
    EXPECT_EQ(1U, log.Count({"error\t", "root path is not a directory or not exist:invalid ProcessEntity collector",
                             "root:\"" + mDir.Path() + "\""}))
        << log.All();
    // The error is logged once for the outage, but the note about an empty result comes with each
    // of the two collections.
    EXPECT_EQ(2U, log.Count({"info\t", "first collect Process Cpu info:empty"}));

    SCOPED_TRACE("the directory back: the previous readings were cleared, so the first walk is empty");
    std::filesystem::rename(moved, mDir.Path());
    mSteady.Advance(2 * kSecond);
    EXPECT_TRUE(Rank().empty());
    mSteady.Advance(2 * kSecond);
    EXPECT_EQ(1U, Rank().size());
    // The walks after the return add no error, so the total is still the one from the outage.
    EXPECT_EQ(1U, log.Count({"error\t"}));

    SCOPED_TRACE("a file in place of the directory");
    // A regular file is treated like a missing directory. The walks that succeeded in between
    // ended the first outage, so this one is logged again; TearDown restores the settings.
    SetHostSystemSettings({mDir.File("stat"), "stat", 100});
    EXPECT_TRUE(Rank().empty());
    EXPECT_EQ(2U, log.Count({"error\t", "root path is not a directory or not exist"}));
}

TEST_F(ProcessEntityCollectorTest, TheWalkPausesAfterEverySilentCount) {
    test::ExpectFlags({{"process_collect_silent_count", "int32", "1000", "number of process scanned between a sleep"}});
    // Puts the flag back when the test ends, since flags are shared by the whole process.
    gflags::FlagSaver saver;
    FLAGS_process_collect_silent_count = 3;
    for (int32_t pid = 601; pid <= 610; ++pid) {
        WriteProcess(pid, {});
    }
    LogCapture log;
    std::vector<size_t> readsBeforeSleep;
    // Replaces the fixture's collector with one whose sleep also notes how many stat files had
    // been read by then. It refers to locals of this test, so it must not walk after the test body
    // ends.
    mCollector = std::make_unique<ProcessEntityCollector>(
        mSteady.AsFunction(), mCalendar.AsFunction(), [&](std::chrono::system_clock::duration d) {
            mSleeps.push_back(d);
            readsBeforeSleep.push_back(log.Count({"debug\t", "read process stat:"}));
        });
    Rank();
    // With a count of 3, three files are read before the first pause and four more before the
    // second. The remaining three of the ten finish without another.
    EXPECT_EQ((std::vector<size_t>{3, 7}), readsBeforeSleep) << "before the 4th and the 8th visit";
    ASSERT_EQ(2U, mSleeps.size());
    for (const auto& sleep : mSleeps) {
        EXPECT_EQ(std::chrono::milliseconds(100), sleep);
    }
}

TEST(ProcessEntityCollectorSystemTest, CollectsTheRealProcessTable) {
    QUENLO_SKIP_UNDER_EMULATION("qemu answers /proc/self/stat itself, with no CPU times");
    ProcessEntityCollector collector;
    const HostMonitorTimerEvent::CollectConfig config{"process_entity", 1, 0, std::chrono::seconds(15)};
    // The baseline, taken before the threads below start, so the CPU they burn falls between the
    // two collections.
    PipelineEventGroup first(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(collector.Collect(config, &first));

    // Burn CPU on every core's worth of threads until this process used a second more
    // than before, and more than a second of wall time has passed (no reading reused).
    auto cpuMs = [] {
        std::string line;
        std::string path = "/proc/self/stat";
        ReadFileContent(path, line);
        std::shared_ptr<ProcessStat> stat = ProcessEntityCollector().ParseProcessStat(getpid(), line);
        return stat == nullptr ? 0 : (stat->utime + stat->stime) * 1000 / GetHostSystemSettings().clockTicksPerSecond;
    };
    const uint64_t before = cpuMs();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of two
    // threads.
    for (unsigned i = 0; i < std::max(2U, std::thread::hardware_concurrency()); ++i) {
        burners.emplace_back([&] {
            // Volatile keeps the compiler from dropping the additions, whose result nobody reads.
            volatile uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                x = x + 1;
            }
        });
    }
    // The deadline turns a host whose CPU times never move into a failure instead of a hang.
    const auto deadline = start + std::chrono::seconds(60);
    // Both conditions are needed: enough CPU used to rank high, and 1100 ms of wall time so that
    // the second collection walks again instead of reusing readings less than a second old.
    while ((cpuMs() < before + 1000 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100))
           && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The threads are stopped and joined before the next assertion, because a failed ASSERT
    // returns at once and destroying a joinable std::thread terminates the program.
    stop = true;
    for (std::thread& burner : burners) {
        burner.join();
    }
    ASSERT_GE(cpuMs(), before + 1000) << "this process's CPU time did not grow";

    PipelineEventGroup second(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(collector.Collect(config, &second));
    // At most 20 processes with an entity and a relation each, so the number of events is also
    // even.
    ASSERT_LE(second.GetEvents().size(), 40U);
    ASSERT_EQ(0U, second.GetEvents().size() % 2);
    bool self = false;
    // Steps by two to visit only the entities, which carry the pid.
    for (size_t n = 0; n < second.GetEvents().size(); n += 2) {
        const std::string pid(second.GetEvents()[n].Cast<LogEvent>().GetContent("pid"));
        EXPECT_FALSE(pid.empty());
        EXPECT_EQ(std::string::npos, pid.find_first_not_of("0123456789")) << pid;
        self = self || pid == std::to_string(getpid());
    }
    EXPECT_TRUE(self) << "the busiest process of the host is among the reported ones";
}

} // namespace
} // namespace ferrow
