/*
 * Runs PollingModify one iteration at a time on the test's own thread, over real files in a
 * temporary directory. A test writes files with a chosen age against the fake clock, hands their
 * names over, iterates, and compares the events drained from the queue with the records left in
 * the cache. Since neither the clock nor the sleeper follows real time, file ages, misses and
 * pauses come out the same on each run. Flags, alarms and the static make-space time outlive a
 * single poller, so the fixture resets them around each test.
 */
#include "file_server/polling/PollingModify.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "file_server/FileServer.h"
#include "test/file_server/polling/PollingFixture.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_int32(modify_cache_max);
DECLARE_int32(modify_stat_count);
DECLARE_int32(max_file_not_exist_times);
DECLARE_int32(max_polling_event_queue_size);
DECLARE_int32(modify_stat_sleepMs);

namespace ferrow {
namespace {

// The poller holds on to the base fixture's queue and runs on its fake clock, so it is built after
// the base is set up and destroyed before the base is torn down.
class PollingModifyTest : public test::PollingFixture {
public:
    void SetUp() override {
        PollingFixture::SetUp();
        mModify = std::make_unique<PollingModify>(mQueue);
        mModify->StartWithoutThreadForTest();
        // This time is static: left over from an earlier test, it could keep a full cache from
        // making space in this one.
        PollingModify::ResetMakeSpaceTimeForTest();
        // Throws away alarms raised earlier, so that a test counts only its own.
        test::TakeAlarms();
    }
    void TearDown() override {
        mModify->Stop();
        mModify.reset();
        PollingFixture::TearDown();
    }

    // The age is set after the content, because writing moves the modification time to the real
    // now.
    std::string Write(const std::string& name, const std::string& content, int64_t ageSec) {
        const std::string path = mDir.Write(name, content);
        SetAge(path, ageSec);
        return path;
    }
    void Watch(const std::vector<std::string>& names) {
        std::vector<PollingFileName> files;
        for (const std::string& name : names) {
            files.emplace_back(mDir.Path(), name);
        }
        mModify->AddNewFile(files);
    }
    // Drains the queue after the pass, so the result also holds anything that was queued before it
    // and not yet taken.
    std::vector<test::PolledEvent> Iterate() {
        mModify->PollingIteration();
        return TakeEvents();
    }
    static ino_t Inode(const std::string& path) {
        // Zeroed first, so a failed stat gives inode 0 instead of an undefined value.
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_ino;
    }

    test::TempDir mDir;
    std::unique_ptr<PollingModify> mModify;
    // Puts the flags a test changed back to their old values when the fixture is destroyed.
    gflags::FlagSaver mFlags;
};

TEST_F(PollingModifyTest, ChangesOfAWatchedFileMakeModifyEventsByTheirAge) {
    struct Row {
        const char* name;
        int64_t firstAgeSec;
        bool firstEvent;
        // Applied after the first iteration; null for a first watch only.
        std::function<void(PollingModifyTest&, const std::string&)> change;
        bool changeEvent;
    };
    auto replaceWithAge = [](int64_t age) {
        // Takes the age by value, since the returned function runs long after the outer call has
        // ended.
        return [age](PollingModifyTest& t, const std::string& path) {
            const std::string fresh = t.Write("replacement", "another file\n", age);
            // Both files exist until the rename, so the path is sure to get a different inode.
            ASSERT_EQ(0, rename(fresh.c_str(), path.c_str()));
        };
    };
    // Age matters only for a file the record doesn't know yet: 10 seconds old makes an event, 200
    // doesn't, and a replacement with a new inode is judged the same way. Once the inode is known,
    // a changed size or time makes an event even at an age of 5000 or 7000 seconds.
    const Row rows[] = {
        {"first watch, old", 200, false, nullptr, false},
        {"first watch, fresh", 10, true, nullptr, false},
        {"first watch, future time is never old", -1000, true, nullptr, false},
        {"replaced by an old file", 10, true, replaceWithAge(200), false},
        {"replaced by a fresh file", 10, true, replaceWithAge(5), true},
        {"same file appended, however old", 200, false,
         [](PollingModifyTest& t, const std::string& path) {
             // Grows the file from 5 to 10 bytes and also gives it another old time.
             t.Write("f.log", "line\nmore\n", 5000);
             (void)path;
         },
         true},
        {"same file touched to another old time", 200, false,
         [](PollingModifyTest& t, const std::string& path) { t.SetAge(path, 7000); }, true},
        {"unchanged", 10, true, [](PollingModifyTest&, const std::string&) {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new poller for each row, as a record left by the row before would turn the first watch
        // into a comparison.
        mModify->Stop();
        mModify = std::make_unique<PollingModify>(mQueue);
        mModify->StartWithoutThreadForTest();
        const std::string path = Write("f.log", "line\n", row.firstAgeSec);
        Watch({"f.log"});
        std::vector<test::PolledEvent> events = Iterate();
        // Must stop the test on a mismatch, because the lines below read the first event.
        ASSERT_EQ(row.firstEvent ? 1u : 0u, events.size());
        if (row.firstEvent) {
            EXPECT_EQ(EVENT_MODIFY, events[0].type);
            EXPECT_EQ(mDir.Path(), events[0].source);
            EXPECT_EQ("f.log", events[0].object);
            EXPECT_EQ(-1, events[0].wd);
            EXPECT_EQ(Inode(path), events[0].inode);
        }
        if (row.change) {
            row.change(*this, path);
            events = Iterate();
            ASSERT_EQ(row.changeEvent ? 1u : 0u, events.size());
            if (row.changeEvent) {
                EXPECT_EQ(Inode(path), events[0].inode);
            }
            // The record takes the file's identity whether or not an event was made.
            EXPECT_EQ(Inode(path), mModify->FindRecordForTest(mDir.Path(), "f.log")->mInode);
        }
        unlink(path.c_str());
    }
}

TEST_F(PollingModifyTest, FilesOfADirectoryInotifyCoversAreNotStated) {
    const std::string path = Write("f.log", "line\n", 10);
    // A value of -1 means not covered; otherwise it is the second since which inotify has covered
    // the directory. The callback reads this variable by reference, so changing it takes effect at
    // the next iteration.
    int64_t coveredSince = -1;
    mModify->SetInotifyCoverage([&](const std::string&) { return coveredSince; });
    Watch({"f.log"});
    EXPECT_EQ(1u, Iterate().size());

    // Covered for long: a change goes by, inotify reports it.
    coveredSince = NowSec() - 1000;
    // The file is now 10 bytes long, while the record still says 5 because the covered file isn't
    // stated.
    Write("f.log", "line\nmore\n", 5);
    EXPECT_TRUE(Iterate().empty());
    const int64_t size = mModify->FindRecordForTest(mDir.Path(), "f.log")->mSize;
    EXPECT_EQ(5, size) << "the record keeps what the last stat saw";

    // No longer covered (a queue overflow, the watch gone): the change is seen.
    coveredSince = -1;
    // The stat compares 10 bytes with the recorded 5, so the change made during the coverage is
    // reported late rather than lost.
    const std::vector<test::PolledEvent> events = Iterate();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENT_MODIFY, events[0].type);
    unlink(path.c_str());
}

TEST_F(PollingModifyTest, AFileMissingTenTimesIsDeletedWithItsStoredIdentity) {
    const std::string path = Write("gone.log", "line\n", 10);
    const std::string kept = Write("kept.log", "line\n", 10);
    Watch({"gone.log", "kept.log"});
    ASSERT_EQ(2u, Iterate().size());
    // A copy, not a pointer, because the record is erased before these values are compared.
    const ModifyCheckCache stored = *mModify->FindRecordForTest(mDir.Path(), "gone.log");
    MetricsRecordRef& record = FileServer::GetInstance()->GetMetricsRecordRef();
    EXPECT_EQ(2u, GaugeValue(record, "polling_modify_cache_size"));

    ASSERT_EQ(0, unlink(path.c_str()));
    // Nine misses stay silent; the tenth, below, reaches the limit and makes the delete event.
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Iterate().empty());
    }
    const std::vector<test::PolledEvent> events = Iterate();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENT_DELETE, events[0].type);
    EXPECT_EQ("gone.log", events[0].object);
    // With the file gone no stat can supply a device and inode, so the event has to carry those
    // from the record.
    EXPECT_EQ(stored.mDev, events[0].dev);
    EXPECT_EQ(stored.mInode, events[0].inode);
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "gone.log"));
    // The gauge lags by one iteration: it still reads 2 after the pass that erased the record, and
    // 1 after the next.
    EXPECT_EQ(2u, GaugeValue(record, "polling_modify_cache_size"));
    Iterate();
    EXPECT_EQ(1u, GaugeValue(record, "polling_modify_cache_size"));
}

TEST_F(PollingModifyTest, AFileBackUnchangedKeepsItsMissingCount) {
    const std::string path = Write("blink.log", "line\n", 10);
    const std::string aside = mDir.File("aside");
    Watch({"blink.log"});
    Iterate();
    // A rename keeps the inode, size and modification time, so the file comes back looking
    // unchanged.
    ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Iterate().empty());
    }
    ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
    EXPECT_TRUE(Iterate().empty());
    ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
    // Five misses before the return and four here make nine. The next pass is the tenth and
    // deletes, which it wouldn't if the return had set the count back to zero.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(Iterate().empty());
    }
    const std::vector<test::PolledEvent> events = Iterate();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENT_DELETE, events[0].type);
}

TEST_F(PollingModifyTest, OtherStatErrorsNeverDelete) {
    // A path through a regular file fails with ENOTDIR: an error other than ENOENT.
    Write("plain", "x", 10);
    mModify->AddNewFile({{mDir.File("plain"), "f.log"}});
    // Fifteen passes go beyond the ten misses that would delete a file reported as ENOENT.
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(Iterate().empty());
    }
    EXPECT_NE(nullptr, mModify->FindRecordForTest(mDir.File("plain"), "f.log"));
}

TEST_F(PollingModifyTest, HandOversKeepOneRecordAndANameBothNewAndDeletedIsErased) {
    Write("a.log", "a\n", 10);
    Write("b.log", "b\n", 10);
    Watch({"a.log", "a.log", "b.log"});
    // One name is also in the batch of new files and the other has no record at all; neither makes
    // an event.
    mModify->AddDeleteFile({{mDir.Path(), "b.log"}, {mDir.Path(), "never.log"}});
    const std::vector<test::PolledEvent> events = Iterate();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("a.log", events[0].object);
    EXPECT_EQ(1u, mModify->GetCacheSizeForTest());
    // The file is fresh enough for a first watch to make an event, so the silence shows that the
    // old record was kept.
    Watch({"a.log"});
    EXPECT_TRUE(Iterate().empty());
    EXPECT_EQ(1u, mModify->GetCacheSizeForTest());
}

// Records are walked in name order, however and in whatever batches they were handed
// over and erased, and keep what they recorded: an unchanged file makes no event.
TEST_F(PollingModifyTest, TheWalkFollowsNameOrderAcrossHandOversAndErasures) {
    const auto objects = [](const std::vector<test::PolledEvent>& events) {
        std::vector<std::string> names;
        for (const test::PolledEvent& event : events) {
            names.push_back(event.object);
        }
        return names;
    };
    // The fake clock stands still, so each call sets the same modification time again; it is the
    // longer content, 2, 3 and then 4 bytes, that makes the change visible.
    const auto touchAll = [&](const std::string& content) {
        for (const char* name : {"a.log", "b.log", "c.log", "d.log", "e.log", "f.log"}) {
            Write(name, content, 10);
        }
    };
    touchAll("x\n");
    Watch({"e.log", "a.log", "c.log"});
    EXPECT_EQ((std::vector<std::string>{"a.log", "c.log", "e.log"}), objects(Iterate()));
    // The name c.log is handed over a second time and makes no event, as its record already
    // matches the file.
    Watch({"d.log", "f.log", "b.log", "c.log"});
    EXPECT_EQ((std::vector<std::string>{"b.log", "d.log", "f.log"}), objects(Iterate()));
    EXPECT_TRUE(Iterate().empty());
    touchAll("xy\n");
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.log", "c.log", "d.log", "e.log", "f.log"}), objects(Iterate()));

    // Out of order and with d.log twice: six records less two distinct names leave four.
    mModify->AddDeleteFile({{mDir.Path(), "d.log"}, {mDir.Path(), "a.log"}, {mDir.Path(), "d.log"}});
    EXPECT_TRUE(Iterate().empty());
    EXPECT_EQ(4u, mModify->GetCacheSizeForTest());
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "a.log"));
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "d.log"));
    touchAll("xyz\n");
    EXPECT_EQ((std::vector<std::string>{"b.log", "c.log", "e.log", "f.log"}), objects(Iterate()));
}

// Events leave ahead of each stat pause, in walk order, for the event thread to handle
// meanwhile; with the queue full they wait for the one push at the end, which alone
// retries.
TEST_F(PollingModifyTest, EventsLeaveAheadOfEachStatPauseAndAFullQueueIsWaitedForOnce) {
    FLAGS_modify_stat_count = 2;
    FLAGS_modify_stat_sleepMs = 7;
    const std::vector<std::string> names{"a.log", "b.log", "c.log", "d.log", "e.log"};
    for (const std::string& name : names) {
        Write(name, "x\n", 10);
    }
    std::vector<std::vector<std::string>> groups;
    // Runs when events are pushed and drains the queue at once, so each group holds the events of
    // one push.
    mQueue.SetWakeUp([&] {
        groups.emplace_back();
        for (const test::PolledEvent& event : TakeEvents()) {
            groups.back().push_back(event.object);
        }
    });
    Watch(names);
    mModify->PollingIteration();
    // With a pause every 2 stats, five files give pauses after the second and the fourth, and the
    // fifth file's event leaves with the push at the end.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"a.log", "b.log"}, {"c.log", "d.log"}, {"e.log"}}), groups);
    EXPECT_EQ((std::vector<int64_t>{7, 7}), Sleeps());

    // The callback would empty the queue, which has to stay full for the next part.
    mQueue.SetWakeUp({});
    FLAGS_max_polling_event_queue_size = 1;
    // Takes the only place in the queue, so no event of the coming iteration fits.
    mQueue.PushEvent(new Event(mDir.Path(), "held.log", EVENT_MODIFY, -1));
    for (const std::string& name : names) {
        Write(name, "xy\n", 10);
    }
    test::LogCapture log;
    mModify->PollingIteration();
    const std::vector<int64_t> sleeps = Sleeps();
    // The recorded sleeps add up over the whole test: two stat pauses from each of the two
    // iterations.
    EXPECT_EQ(4, std::count(sleeps.begin(), sleeps.end(), 7));
    // A thousand waits of 10 ms are those of a single push. Had the pushes ahead of the pauses
    // retried too, there would be more.
    EXPECT_EQ(1000, std::count(sleeps.begin(), sleeps.end(), 10));
    EXPECT_TRUE(log.Contains({"Push polling event blocked, drop event", "5"}));
    const std::vector<test::PolledEvent> left = TakeEvents();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("held.log", left[0].object);
}

TEST_F(PollingModifyTest, AFullCacheDropsItsOldestFifthOnceThenDropsNewNames) {
    FLAGS_modify_cache_max = 10;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("f" + std::to_string(i) + ".log");
        // f0 and f1 are the oldest.
        Write(names.back(), "x\n", 1000 - i);
    }
    Watch(names);
    Iterate();
    ASSERT_EQ(10u, mModify->GetCacheSizeForTest());
    test::LogCapture log;
    // A fifth of 10 is 2, so f0 and f1 go and the two new names bring the cache back to 10. The
    // new names have no files, yet they get records, as one miss is below the limit.
    Watch({"n1.log", "n2.log"});
    Iterate();
    EXPECT_EQ(10u, mModify->GetCacheSizeForTest());
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "f0.log"));
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "f1.log"));
    EXPECT_NE(nullptr, mModify->FindRecordForTest(mDir.Path(), "f2.log"));
    EXPECT_NE(nullptr, mModify->FindRecordForTest(mDir.Path(), "n1.log"));
    std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("modify cache is up limit, delete old cache, modify file count:10  delete count : 2", alarms[0].message);

    // A minute later the cache is full again, but it doesn't make space a second time, so the new
    // name is dropped with an alarm.
    AdvanceSec(60);
    Watch({"n3.log"});
    Iterate();
    EXPECT_EQ(nullptr, mModify->FindRecordForTest(mDir.Path(), "n3.log"));
    EXPECT_TRUE(log.Contains({"total modify polling stat count is exceeded, drop event:1"}));
    alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("total modify polling stat count is exceeded, drop event:1", alarms[0].message);
}

TEST_F(PollingModifyTest, ACacheOfSizeZeroOrBelowTakesNothing) {
    Write("a.log", "a\n", 10);
    for (int32_t max : {0, -10}) {
        SCOPED_TRACE(max);
        FLAGS_modify_cache_max = max;
        Watch({"a.log"});
        // The file is fresh and would make an event if the cache had taken it.
        EXPECT_TRUE(Iterate().empty());
        EXPECT_EQ(0u, mModify->GetCacheSizeForTest());
    }
}

TEST_F(PollingModifyTest, StatPausesComeEveryModifyStatCountAndZeroDisablesThem) {
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back("s" + std::to_string(i) + ".log");
        Write(names.back(), "x\n", 10);
    }
    Watch(names);
    FLAGS_modify_stat_count = 2;
    Iterate();
    // Five stats with a pause after every second one give two pauses, of 10 ms each by default.
    EXPECT_EQ((std::vector<int64_t>{10, 10}), Sleeps());
    FLAGS_modify_stat_count = 0;
    Iterate();
    // Still the two from before, since the list is never cleared.
    EXPECT_EQ(2u, Sleeps().size());
}

TEST_F(PollingModifyTest, NotExistCountReachesTheFlag) {
    struct Row {
        int32_t flag;
        int calls;
    };
    // A flag of 10 is reached on the tenth call. With 0 the first call already reaches it, just as
    // with 1, because the count goes up before it is compared.
    for (const Row& row : {Row{10, 10}, Row{1, 1}, Row{0, 1}}) {
        SCOPED_TRACE(row.flag);
        FLAGS_max_file_not_exist_times = row.flag;
        ModifyCheckCache record;
        record.UpdateFileProperty(1, 2, 3, 4, 5);
        for (int i = 1; i < row.calls; ++i) {
            EXPECT_FALSE(record.IncreaseNotExistTimes());
        }
        EXPECT_TRUE(record.IncreaseNotExistTimes());
        // The answer stays true past the limit.
        EXPECT_TRUE(record.IncreaseNotExistTimes());
        // The form with three arguments leaves device and inode as they were and sets the missing
        // count back to zero.
        record.UpdateFileProperty(7, 8, 9);
        EXPECT_EQ(1u, record.mDev);
        EXPECT_EQ(2u, record.mInode);
        EXPECT_EQ(0, record.mFileNotExistTimes);
    }
}

} // namespace
} // namespace ferrow
