/*
 * These cases check the clean-up that a modify handler runs in HandleTimeOut, along with its
 * checkpoint dump and its check that all files are read. Most of them put fake readers straight
 * into the handler's queues or pool through the probe, move the faked clock, call the handler once
 * or more and look at which readers are left. Time passes only through the clock, so a reader's
 * idle time is the sum of the advances since it was made. Cases that loop run TearDown and SetUp
 * first, so that each round has a new handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "file_server/event_handler/ModifyHandler.h"
#include "test/file_server/event_handler/ModifyHandlerFixture.h"
#include "test/support/FlagTable.h"

namespace ferrow::test {
namespace {

// The fake clock counts in microseconds; the limits under test are in seconds.
constexpr int64_t kSec = 1000000;

class ModifyHandlerTimeOutTest : public ModifyHandlerFixture {
protected:
    // Made anew at each call because SetUp replaces mHandler, and a probe kept across it would
    // stand for the old handler.
    ModifyHandlerProbe Probe() { return ModifyHandlerProbe(*mHandler); }
    // A reader of no real file, last updated now.
    LogFileReaderPtr Fake(const std::string& name, uint64_t inode) {
        // The handler's readers are looked up by device and inode. The device is the same for all
        // fakes, so the inode alone must tell them apart within a case.
        return std::make_shared<LogFileReader>(
            mTemp.Path(), name, DevInode(3, inode), ReaderConfig(), Multiline(), Tags());
    }
    // `count` fake readers, ten to a queue, the clock moving one second every 20 readers.
    std::vector<LogFileReaderPtr> AddMany(size_t count) {
        std::vector<LogFileReaderPtr> readers;
        for (size_t i = 0; i < count; ++i) {
            // The first 20 readers share one update time, the next 20 are a second younger, and so
            // on: 110 readers span six times.
            if (i % 20 == 0) {
                mClock.Advance(kSec);
            }
            readers.push_back(Fake("f" + std::to_string(i / 10) + ".log", 1 + i));
            Probe().Append(readers.back());
        }
        return readers;
    }
};

// The reader limits are flags, with these defaults; the cases scale them down a
// thousandfold, all alike, so that the same clean-ups run over a hundred readers (as
// the idle limits' test does).
TEST_F(ModifyHandlerTimeOutTest, TooManyReadersLoseTheLeastRecentlyUpdated) {
    ExpectFlags({
        {"logreader_count_max", "int32", "100000",
         "when reader (in one dir) count exceed limit, modify handler will remove old reader "},
        {"logreader_count_max_remove_count", "int32", "10000", "remove reader count "},
        {"logreader_count_maxlimit", "int32", "10000",
         "when reader (in one dir) count exceed limit, reader hasn't updated for 24 hours will be removed"},
        {"logreader_count_upperlimit", "int32", "5000",
         "when reader (in one dir) count exceed limit, reader hasn't updated for 7 * 24 hours will be removed"},
    });
    FLAGS_logreader_count_max = 100;
    FLAGS_logreader_count_max_remove_count = 10;
    FLAGS_logreader_count_maxlimit = 10;
    FLAGS_logreader_count_upperlimit = 5;
    struct Case {
        size_t readers;
        size_t left;
        size_t alarms;
    };
    // Removal starts at the maximum plus the remove count, 100 + 10. With 110 readers ten go and
    // 100 are left, while 109 are over the maximum and still all stay.
    for (const Case& c : {Case{110, 100, 1}, Case{109, 109, 0}}) {
        SCOPED_TRACE(c.readers);
        TearDown();
        SetUp();
        // Holding the readers here keeps the removed ones alive, so their update times can still
        // be read after the clean-up.
        const std::vector<LogFileReaderPtr> all = AddMany(c.readers);
        int64_t newestRemoved = 0;
        // Drops alarms raised before the call, so that the count below is this clean-up's alone.
        TakeAlarms();
        mHandler->HandleTimeOut();
        EXPECT_EQ(c.left, Probe().ReaderCount());
        int64_t oldestKept = INT64_MAX;
        for (const LogFileReaderPtr& reader : all) {
            if (!Probe().Holds(reader->GetDevInode())) {
                newestRemoved = std::max(newestRemoved, reader->GetLastUpdateTime());
            } else {
                oldestKept = std::min(oldestKept, reader->GetLastUpdateTime());
            }
        }
        if (c.left < c.readers) {
            // Equal times are allowed: the ten removed come from the first 20 readers, which share
            // one update time with the ten of them that stay.
            EXPECT_LE(newestRemoved, oldestKept);
            EXPECT_TRUE(mLog.Contains({"reader count after clean:100"}));
        }
        size_t alarms = 0;
        for (const RaisedAlarm& alarm : TakeAlarms()) {
            alarms += alarm.type == "FILE_READER_EXCEED_ALARM" ? alarm.count : 0;
        }
        EXPECT_EQ(c.alarms, alarms);
    }
}

TEST_F(ModifyHandlerTimeOutTest, IdleLimitTightensWithTheReaderCount) {
    FLAGS_logreader_count_maxlimit = 10;
    FLAGS_logreader_count_upperlimit = 5;
    struct Case {
        size_t readers;
        int64_t idleSec;
        bool removed;
    };
    // Both the count and the idle time must be exceeded, not just reached. Over 5 readers the
    // limit is 7 days (604800 s), over 10 it is one day (86400 s). So 6 readers keep one idle for
    // 604800 s and lose it at 604801 s, and 5 readers keep it even then.
    const Case cases[] = {
        {5, 604801, false},
        {6, 604800, false},
        {6, 604801, true},
        {11, 86400, false},
        {11, 86401, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, idle " + std::to_string(c.idleSec));
        TearDown();
        SetUp();
        Probe().Append(Fake("idle.log", 999999999));
        // Only the reader made before this step ages. The others are made after it and are fresh,
        // so they add to the count without being removable themselves.
        mClock.Advance(c.idleSec * kSec);
        for (size_t i = 1; i < c.readers; ++i) {
            Probe().Append(Fake("f" + std::to_string(i) + ".log", i));
        }
        mHandler->HandleTimeOut();
        EXPECT_EQ(c.removed, Probe().Reader(999999999) == nullptr);
        EXPECT_EQ(c.removed, Probe().Queue("idle.log").empty());
    }
}

TEST_F(ModifyHandlerTimeOutTest, QueuesLoseIdleFrontsDeletedAndPooledReaders) {
    // An idle front goes, the fresh reader behind it stays and becomes front.
    Probe().Append(Fake("a.log", 1));
    // A fresh front keeps an idle reader behind it.
    const LogFileReaderPtr idleBehind = Fake("b.log", 3);
    mClock.Advance(101 * kSec);
    Probe().Append(Fake("a.log", 2));
    Probe().Append(Fake("b.log", 4));
    // Made before the clock moved but appended after reader 4, so the older reader stands behind
    // the fresh front.
    Probe().Append(idleBehind);
    // A deleted file's lone reader.
    const LogFileReaderPtr deleted = Fake("d.log", 5);
    deleted->SetFileDeleted(true);
    Probe().Append(deleted);
    // Pool readers idle for 600 s and 601 s.
    Probe().Pool(Fake("p.log", 7));
    mClock.Advance(1 * kSec);
    Probe().Pool(Fake("p.log", 6));
    mClock.Advance(600 * kSec);

    // Reader 1 is idle for 702 s, reader 2 for 601 s.
    FLAGS_logreader_timeout_interval = 650;
    mHandler->HandleTimeOut();
    // Raised again before the later calls, when readers 2 and 4 have been idle for 900 s and more,
    // so that those calls test the deletion limit.
    FLAGS_logreader_timeout_interval = 100000;
    EXPECT_EQ((std::vector<uint64_t>{2}), Probe().Queue("a.log"));
    EXPECT_EQ((std::vector<uint64_t>{4, 3}), Probe().Queue("b.log"));
    EXPECT_TRUE(Probe().InPool(6)) << "600 s idle stays";
    EXPECT_FALSE(Probe().InPool(7)) << "601 s idle goes";
    EXPECT_EQ((std::vector<uint64_t>{5}), Probe().Queue("d.log")) << "600 s after the deletion";

    // The deletion is 1 + 600 = 601 s old at the first call, 900 s here and 901 s at the last one:
    // the reader goes only when more than 900 s have passed.
    mClock.Advance(299 * kSec);
    mHandler->HandleTimeOut();
    EXPECT_EQ((std::vector<uint64_t>{5}), Probe().Queue("d.log")) << "900 s after the deletion";
    mClock.Advance(1 * kSec);
    mHandler->HandleTimeOut();
    EXPECT_TRUE(Probe().Queue("d.log").empty());
    EXPECT_EQ(nullptr, Probe().Reader(5));
    EXPECT_TRUE(mLog.Contains({"remove empty log reader queue, config", "d.log"}));
}

TEST_F(ModifyHandlerTimeOutTest, OneCallClosesAtMostATenthOfManyQueuesPlusOne) {
    mReaderOptions.CloseUnusedReaderIntervalSec = 10;
    std::vector<LogFileReaderPtr> readers;
    for (int i = 0; i < 250; ++i) {
        const std::string name = "f" + std::to_string(i) + ".log";
        Write(name, "line\n");
        Handle(name);
        // Taken at once: the process's queue may be smaller than the files, its size
        // set by whichever case made the queue manager first.
        Drain();
        readers.push_back(Probe().Reader(Inode(name)));
        ASSERT_TRUE(readers.back()->IsFileOpened());
    }
    // Far past the 10 s set above, so all 250 readers are due to be closed and only the limit per
    // call holds them back.
    mClock.Advance(1000 * kSec);
    mHandler->HandleTimeOut();
    size_t closed = 0;
    for (const LogFileReaderPtr& reader : readers) {
        closed += reader->IsFileOpened() ? 0 : 1;
    }
    // 250 / 10 = 25, plus one, because the call stops when its count has gone past the limit
    // rather than on reaching it.
    EXPECT_EQ(26U, closed);
    EXPECT_TRUE(mLog.Contains({"close file count > max file count"}));
}

TEST_F(ModifyHandlerTimeOutTest, DumpWritesQueueIndexesAndPoolMarks) {
    for (uint64_t inode : {10, 11, 12}) {
        Probe().Append(Fake("app.log", inode));
    }
    Probe().Pool(Fake("app.log", 20));
    mHandler->DumpReaderMeta(true, false);
    mHandler->DumpReaderMeta(false, false);
    std::map<uint64_t, int32_t> indexes;
    for (const auto& [key, checkpoint] : mStore.mRecords) {
        // Readers in the queue are saved with their position from the front, 0 to 2, and the
        // pooled one with -2, the mark that sends it back to the pool when it is loaded.
        indexes[checkpoint.devInode.inode] = checkpoint.idxInReaderArray;
    }
    EXPECT_EQ((std::map<uint64_t, int32_t>{{10, 0}, {11, 1}, {12, 2}, {20, -2}}), indexes);
}

TEST_F(ModifyHandlerTimeOutTest, AllFileReadPushesAHeldTailUnlessReadersWait) {
    Write("app.log", "a1\ntail");
    Handle("app.log");
    EXPECT_EQ((std::vector<std::string>{"a1"}), Drain());
    // With a second reader waiting in the queue the check returns false and leaves the tail held,
    // so nothing is pushed.
    Probe().Append(Fake("app.log", 77));
    EXPECT_FALSE(mHandler->IsAllFileRead());
    EXPECT_TRUE(Drain().empty());

    TearDown();
    SetUp();
    Write("app.log", "a1\ntail");
    Handle("app.log");
    Drain();
    // Alone in its queue, the reader has only the unfinished line left. The check itself pushes
    // that line and then reports everything read.
    EXPECT_TRUE(mHandler->IsAllFileRead());
    EXPECT_EQ((std::vector<std::string>{"tail"}), Drain());
}

} // namespace
} // namespace ferrow::test
