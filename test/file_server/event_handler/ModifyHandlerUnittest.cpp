#include "file_server/event_handler/ModifyHandler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "common/HashUtil.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/reader/HandedOverFiles.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "test/support/FakeWallClock.h"
#include "test/support/UnopenedCheckpointDatabase.h"
#include "test/file_server/event_handler/ModifyHandlerFixture.h"
#include "test/support/ChildProcess.h"
#include "test/support/CountingServices.h"
#include "test/support/WithoutReadOverride.h"

DECLARE_int32(logreader_filerotate_remove_interval);

namespace ferrow::test {
namespace {

using Lines = std::vector<std::string>;

class ModifyHandlerTest : public ModifyHandlerFixture {
protected:
    void Rename(const std::string& from, const std::string& to) {
        ASSERT_EQ(0, std::rename(mTemp.File(from).c_str(), mTemp.File(to).c_str()));
    }
    // Handles every event the handler queued again, until none is left.
    void HandleQueued() {
        for (auto events = TakeQueued(); !events.empty(); events = TakeQueued()) {
            for (const auto& event : events) {
                mHandler->Handle(*event);
            }
        }
    }
    size_t CountAlarms(const std::string& type) {
        size_t count = 0;
        for (const RaisedAlarm& alarm : TakeAlarms()) {
            count += alarm.type == type ? static_cast<size_t>(alarm.count) : 0;
        }
        return count;
    }
    ModifyHandlerProbe Probe() { return ModifyHandlerProbe(*mHandler); }
    // app.log with a1 read and renamed to app.log.1, its successor with b1 read: the
    // old reader is in the pool. Returns its inode.
    uint64_t RotateOnce() {
        Write("app.log", "a1\n");
        Handle("app.log");
        const uint64_t oldInode = Inode("app.log");
        Rename("app.log", "app.log.1");
        Write("app.log", "b1\n");
        Handle("app.log");
        HandleQueued();
        EXPECT_EQ((Lines{"a1", "b1"}), Drain());
        EXPECT_TRUE(Probe().InPool(oldInode));
        return oldInode;
    }
    // app.log with a1 read and a2 written after, renamed to app.log.1 before a2 is
    // looked at.
    void RenameWithAWriteUnread() {
        Write("app.log", "a1\n");
        Handle("app.log", EVENT_CREATE);
        Handle("app.log");
        ASSERT_EQ((Lines{"a1"}), Drain());
        Write("app.log", "a2\n");
        Rename("app.log", "app.log.1");
    }
    // The saved record of the file now at `file`, a reader of the queue `name`.
    ReaderCheckpoint Saved(const std::string& name, const std::string& file, int32_t idx) const {
        ReaderCheckpoint saved;
        saved.devInode = GetFileDevInode(mTemp.File(file));
        saved.configName = kConfig;
        saved.fileName = mTemp.File(name);
        if (file != name) {
            saved.realFileName = mTemp.File(file);
        }
        saved.idxInReaderArray = idx;
        return saved;
    }
    // Reports the process queue free again and handles the events parked on it.
    void HandleFedBack() {
        BlockedEventManager::GetInstance()->Feedback(mContext.GetProcessQueueKey());
        std::vector<Event*> fedBack;
        BlockedEventManager::GetInstance()->GetFeedbackEvent(fedBack);
        for (Event* raw : fedBack) {
            std::unique_ptr<Event> event(raw);
            mHandler->Handle(*event);
        }
    }
    // A new handler over an empty directory; records start with "[n]" when multiline.
    void StartOver(bool multiline) {
        TearDown();
        SetUp();
        mMultiline = MultilineOptions();
        if (multiline) {
            ASSERT_TRUE(MultilineOptions::ParseRegex("\\[\\d+\\].*", mMultiline.mStartPatternReg));
        }
    }
    // While the returned guard lives the handler reads the configuration exactly once,
    // its readers keeping their checkpoints in `database`; they let their state go
    // before it ends.
    struct ExactlyOnceGuard {
        ModifyHandlerTest& test;
        ~ExactlyOnceGuard() {
            test.mHandler.reset();
            SetReaderExactlyOnceDatabase(nullptr);
            FileServer::GetInstance()->RemoveExactlyOnceConcurrency(kConfig);
        }
    };
    [[nodiscard]] ExactlyOnceGuard ReadExactlyOnceInto(CheckpointManagerV2& database) {
        SetReaderExactlyOnceDatabase(&database);
        FileServer::GetInstance()->AddExactlyOnceConcurrency(kConfig, 2);
        return ExactlyOnceGuard{*this};
    }
    // One empty group into the process queue.
    void FillOne() {
        auto item = std::make_unique<ProcessQueueItem>(PipelineEventGroup(std::make_shared<SourceBuffer>()), 0);
        ASSERT_EQ(0, ProcessQueueManager::GetInstance()->PushQueue(mContext.GetProcessQueueKey(), std::move(item)));
    }
};

TEST_F(ModifyHandlerTest, RenameRotationReadsTheOldFileToItsEndBeforeItsSuccessor) {
    struct Case {
        const char* name;
        // The first event after the rotation names the rotated file, else the new one.
        bool rotatedNameFirst;
    };
    const uint32_t tailSizeKB = mReaderOptions.TailSizeKB;
    for (const Case& c : {Case{"event of the new name", false}, Case{"event of the rotated name", true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mReaderOptions.TailSizeKB = tailSizeKB;
        Write("app.log", "a1\na2\n");
        Handle("app.log");
        EXPECT_EQ((Lines{"a1", "a2"}), Drain());
        const uint64_t oldInode = Inode("app.log");
        // A file first met by a MODIFY starts at its end from now on; one that succeeds
        // a rotated file must still start at its beginning.
        mReaderOptions.TailSizeKB = 0;

        Write("app.log", "a3\n");
        Rename("app.log", "app.log.1");
        Write("app.log", "b1\n");
        const uint64_t newInode = Inode("app.log");
        if (c.rotatedNameFirst) {
            Handle("app.log.1");
            EXPECT_EQ(mTemp.File("app.log.1"), Probe().Reader(oldInode)->GetRealLogPath());
            EXPECT_EQ((Lines{"a3"}), Drain());
        }
        Handle("app.log");
        // The new inode waited behind the old one, which went to the pool once read.
        EXPECT_TRUE(Probe().InPool(oldInode));
        EXPECT_EQ((std::vector<uint64_t>{newInode}), Probe().Queue("app.log"));
        auto queued = TakeQueued();
        ASSERT_EQ(1U, queued.size());
        EXPECT_EQ(newInode, queued[0]->GetInode());
        EXPECT_EQ("c", queued[0]->GetConfigName());
        EXPECT_EQ(c.rotatedNameFirst ? Lines{} : Lines{"a3"}, Drain());

        mHandler->Handle(*queued[0]);
        EXPECT_EQ((Lines{"b1"}), Drain());
    }
}

TEST_F(ModifyHandlerTest, PooledReaderComesBackOnlyForItsOwnFile) {
    const uint64_t oldInode = RotateOnce();
    ASSERT_TRUE(Probe().InPool(oldInode));

    // Unread bytes under the rotated name: back at the front, read, pooled again.
    Write("app.log.1", "a2\n");
    Handle("app.log.1");
    EXPECT_EQ((Lines{"a2"}), Drain());
    EXPECT_TRUE(Probe().InPool(oldInode));
    HandleQueued();

    // The same inode with a rewritten head is another file: the pooled reader is dropped
    // and a new one reads it.
    Write("x.log", "x1\n");
    LogFileReaderPtr stale = Create("x.log");
    LogBuffer buffer;
    stale->ReadLog(buffer, nullptr);
    Probe().Pool(stale);
    stale.reset();
    std::FILE* file = std::fopen(mTemp.File("x.log").c_str(), "w");
    std::fputs("y1 rewritten\n", file);
    std::fclose(file);
    Handle("x.log");
    EXPECT_FALSE(Probe().InPool(Inode("x.log")));
    EXPECT_EQ((Lines{"y1 rewritten"}), Drain());
}

// A writer that still holds a rotated file appends to it after its successor has data.
// The events of the rotated name reach no handler (the name matches no configuration):
// the clean-up finds the lines, also the one that would remove the idle pooled reader.
TEST_F(ModifyHandlerTest, LinesAppendedToAPooledRotatedFileAreReadAtTheCleanUp) {
    struct Case {
        const char* name;
        int64_t idleSecs;
    };
    for (const Case& c : {Case{"a clean-up", 0}, Case{"the clean-up due to remove it", 601}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const uint64_t oldInode = RotateOnce();
        ASSERT_TRUE(Probe().InPool(oldInode));

        mClock.Advance(c.idleSecs * 1000000);
        Write("app.log.1", "a2\n");
        Write("app.log", "b2\n");
        Handle("app.log");
        EXPECT_EQ((Lines{"b2"}), Drain());
        mHandler->HandleTimeOut();
        HandleQueued();
        EXPECT_EQ((Lines{"a2"}), Drain());
        EXPECT_TRUE(Probe().InPool(oldInode)) << "read to its end and pooled again";
    }
}

// A rotated file read to its end is pooled, and the pool lets an idle reader go. While
// its lines may still wait in the queues (an outage) it stays: gone, it left the
// checkpoint, and a stop that could not send those lines had no position to take back
// for the next start to read them again. A file gone since, or with nothing waiting,
// lets it go as before.
TEST_F(ModifyHandlerTest, AnIdlePooledReaderStaysWhileItsLinesMayWaitInTheQueues) {
    enum class Since { kNothing, kRemoved, kRenamedAgain };
    struct Case {
        const char* name;
        bool waiting; // an item in the process queue
        Since since;  // what became of the rotated file
        bool pooled;
    };
    const Case cases[] = {
        {"lines may wait", true, Since::kNothing, true},
        {"nothing waits", false, Since::kNothing, false},
        {"lines may wait, the file is gone", true, Since::kRemoved, false},
        // Numbered rotation: app.log.1 becomes app.log.2, another file app.log.1.
        {"lines may wait, the file renamed again", true, Since::kRenamedAgain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(false);
        const uint64_t rotated = RotateOnce();
        if (c.waiting) {
            FillOne();
        }
        if (c.since == Since::kRemoved) {
            std::filesystem::remove(mTemp.File("app.log.1"));
        } else if (c.since == Since::kRenamedAgain) {
            Rename("app.log.1", "app.log.2");
            Write("app.log.1", "x1\n");
        }
        mClock.Advance((FLAGS_logreader_filerotate_remove_interval + 1) * int64_t{1000000});
        mHandler->HandleTimeOut();
        EXPECT_EQ(c.pooled, Probe().InPool(rotated));
        Empty();
    }
}

// While the pipeline refuses data (an outage) rotation goes on past the queue limit:
// every file is kept, those beyond the limit without a descriptor, and each is read
// whole, in order, also when renamed before its turn. One deleted before its turn is
// the limit's loss, and says so.
TEST_F(ModifyHandlerTest, FilesBeyondTheQueueLimitWaitAndAreReadUnderTheirNewNames) {
    const struct {
        const char* name;
        bool deleteWaiting;
        Lines lines;
        size_t dropAlarms;
    } cases[] = {
        {"all kept", false, {"g0", "g1", "g2", "g3"}, 0},
        {"one waiting without a descriptor deleted", true, {"g0", "g1", "g3"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mReaderOptions.RotatorQueueSize = 2;
        mReaderOptions.TailSizeKB = 0;
        FillQueue();
        TakeAlarms();
        std::vector<uint64_t> inodes;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                Rename("app.log", "app.log." + std::to_string(i));
            }
            Write("app.log", "g" + std::to_string(i) + "\n");
            inodes.push_back(Inode("app.log"));
            Handle("app.log", EVENT_CREATE);
            Handle("app.log");
        }
        ASSERT_EQ(inodes, Probe().Queue("app.log"));
        EXPECT_FALSE(Probe().Reader(inodes[2])->IsFileOpened()) << "beyond the limit: no descriptor";
        EXPECT_TRUE(mLog.Contains({"log reader queue length excceeds upper limit"}));
        if (c.deleteWaiting) {
            ASSERT_EQ(0, unlink(mTemp.File("app.log.3").c_str()));
        }

        Empty();
        HandleFedBack();
        HandleQueued();
        EXPECT_EQ(c.lines, Drain());
        EXPECT_EQ(c.dropAlarms, CountAlarms("DROP_LOG_ALARM"));
    }
}

// A file whose reader was made while it was still empty has no signature; held back,
// it is renamed before its first read. Its identity is its device and inode: it is read
// whole under its new name.
TEST_F(ModifyHandlerTest, AFileEmptyWhenItsReaderWasMadeIsReadUnderItsNewName) {
    mReaderOptions.TailSizeKB = 0;
    Write("app.log", "");
    const uint64_t first = Inode("app.log");
    Handle("app.log", EVENT_CREATE);
    ASSERT_NE(nullptr, Probe().Reader(first));
    EXPECT_EQ(0U, Probe().Reader(first)->GetLastFileSignatureSize());
    FillQueue();
    Write("app.log", "e1\ne2\n");
    Rename("app.log", "app.log.1");
    Write("app.log", "n1\n");
    Handle("app.log", EVENT_CREATE);
    Handle("app.log.1");
    Handle("app.log");

    Empty();
    HandleFedBack();
    HandleQueued();
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Lines{"e1", "e2", "n1"}), Drain());

    // The same file after a restart: its saved record has no signature and names it
    // under its new name.
    StartOver(false);
    mReaderOptions.TailSizeKB = 0;
    Write("app.log", "e1\ne2\n");
    Rename("app.log", "app.log.1");
    Write("app.log", "n1\n");
    const ReaderCheckpoint saved = Saved("app.log", "app.log.1", 0);
    mStore.AddCheckPoint(saved);
    mHandler->Handle(
        Event(mTemp.Path(), "app.log", EVENT_MODIFY, -1, 0, saved.devInode.dev, saved.devInode.inode));
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Lines{"e1", "e2", "n1"}), Drain());
}

// A file without a saved record, renamed away before the periodic dump and killed, is
// not looked for again: its reader asks for the records to be written soon.
TEST_F(ModifyHandlerTest, OnlyAReaderWithoutASavedRecordAsksForADump) {
    Write("saved.log", "s1\n");
    ReaderCheckpoint saved;
    saved.devInode = GetFileDevInode(mTemp.File("saved.log"));
    saved.configName = "c";
    saved.fileName = mTemp.File("saved.log");
    saved.fileOpen = true;
    saved.idxInReaderArray = 0;
    mStore.AddCheckPoint(saved);
    Handle("saved.log");
    EXPECT_EQ((Lines{"s1"}), Drain());
    EXPECT_EQ(0U, mStore.mDumpRequests);

    Write("new.log", "n1\n");
    Handle("new.log");
    EXPECT_EQ((Lines{"n1"}), Drain());
    EXPECT_EQ(1U, mStore.mDumpRequests);
}

// The live file goes last whatever its own record's index: a dump early in a life, while
// only its reader was back, wrote it first beside the renamed files' records as loaded.
TEST_F(ModifyHandlerTest, CheckpointIndexesRebuildTheQueueOrder) {
    for (const int32_t liveIdx : {-1, 0, 1}) {
        SCOPED_TRACE(liveIdx);
        StartOver(false);
        Write("app.log", "live\n");
        if (liveIdx >= 0) {
            mStore.AddCheckPoint(Saved("app.log", "app.log", liveIdx));
        }
        Handle("app.log");
        const uint64_t live = Inode("app.log");
        struct Renamed {
            uint64_t inode;
            int32_t idx;
        };
        // Saved long ago and closed: placed without opening.
        for (const Renamed& saved :
             {Renamed{702, 2}, Renamed{700, 0}, Renamed{701, 1}, Renamed{710, -2}, Renamed{711, -3}}) {
            ReaderCheckpoint checkpoint;
            checkpoint.devInode = DevInode(7, saved.inode);
            checkpoint.configName = "c";
            checkpoint.fileName = mTemp.File("app.log");
            checkpoint.realFileName = mTemp.File("app.log." + std::to_string(saved.inode));
            checkpoint.idxInReaderArray = saved.idx;
            mStore.AddCheckPoint(checkpoint);
            const LogFileReaderPtr made = mHandler->CreateLogFileReaderPtr(Make("app.log", EVENT_MODIFY),
                                                                           "app.log",
                                                                           DevInode(7, saved.inode),
                                                                           ReaderConfig(),
                                                                           Multiline(),
                                                                           {&Discovery(), &mContext},
                                                                           Tags(),
                                                                           0,
                                                                           false);
            EXPECT_EQ(saved.idx == -3, made == nullptr) << saved.idx;
        }
        EXPECT_EQ((std::vector<uint64_t>{700, 701, 702, live}), Probe().Queue("app.log"));
        EXPECT_TRUE(Probe().InPool(710));
        EXPECT_TRUE(mLog.Contains({"unexpected idx (perhaps because first checkpoint load after upgrade)", "-3"}));
    }
}

// A rotated file saved from the pool: read to its end then, it stays pooled; with bytes
// past its saved position (an exit that could not send them took the position back, a
// late writer appended while the agent was down) it goes before its successor and is
// read. In the pool no event read it before its next look long after.
TEST_F(ModifyHandlerTest, APooledReaderSavedWithBytesLeftIsReadFirstAfterAStart) {
    struct Case {
        const char* name;
        int64_t savedOffset; // of "r1\nr2\n"
        bool removed;
        Lines read;
    };
    const Case cases[] = {
        {"saved at its end", 6, false, {"n1"}},
        {"saved before its end", 3, false, {"r2", "n1"}},
        {"gone since", 3, true, {"n1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(false);
        Write("app.log", "r1\nr2\n");
        Rename("app.log", "app.log.1");
        Write("app.log", "n1\n");
        ReaderCheckpoint saved = Saved("app.log", "app.log.1", -2);
        const DevInode rotated = saved.devInode;
        saved.offset = c.savedOffset;
        const std::string head = "r1\nr2\n";
        saved.signatureSize = static_cast<uint32_t>(head.size());
        saved.signatureHash = HashSignatureString(head.data(), static_cast<int32_t>(head.size()));
        mStore.AddCheckPoint(saved);
        if (c.removed) {
            std::filesystem::remove(mTemp.File("app.log.1"));
        }
        // The start's event of the saved record, then the file system's of the name.
        Event restored(mTemp.Path(), "app.log", EVENT_MODIFY, -1, 0, rotated.dev, rotated.inode);
        restored.SetConfigName(kConfig);
        mHandler->Handle(restored);
        Handle("app.log", EVENT_CREATE);
        Handle("app.log");
        HandleQueued();
        EXPECT_EQ(c.read, Drain());
        EXPECT_TRUE(Probe().InPool(rotated.inode)) << "read to its end, or gone";
    }
}

TEST_F(ModifyHandlerTest, DeleteClosesOnlyALoneReaderReadToItsEnd) {
    struct Case {
        const char* name;
        bool second;
        bool unread;
        int32_t forceRelease;
        bool removed;
        bool grown; // appended after its last read, unseen by the reader
        bool marked;
        bool open;
    };
    const Case cases[] = {
        {"queue of two", true, false, -1, true, false, false, true},
        {"one reader read to the end", false, false, -1, true, false, true, false},
        {"one reader with unread bytes", false, true, -1, true, false, true, true},
        {"unread bytes past a release time-out of 0", false, true, 0, true, false, true, false},
        {"bytes appended since the last read", false, false, -1, true, true, true, true},
        // A late event of an earlier file under the name meets its successor.
        {"the reader's file still under the name", false, false, -1, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        FLAGS_force_release_deleted_file_fd_timeout = c.forceRelease;
        std::string text;
        for (int i = 0; i < 40000; ++i) {
            text += "line " + std::to_string(i) + " of the deleted file\n";
        }
        Write("app.log", text);
        if (c.unread) {
            // Held: one block only, the rest stays unread.
            LogInput::GetInstance()->HoldOn();
            Handle("app.log");
            LogInput::GetInstance()->Resume();
        } else {
            Handle("app.log");
        }
        const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
        ASSERT_NE(nullptr, reader);
        if (c.second) {
            Probe().Append(std::make_shared<LogFileReader>(
                mTemp.Path(), "app.log", DevInode(1, 990001), ReaderConfig(), Multiline(), Tags()));
        }
        if (c.grown) {
            std::ofstream(mTemp.Path() + "/app.log", std::ios::app) << "written before the removal\n";
        }
        if (c.removed) {
            ASSERT_EQ(0, unlink((mTemp.Path() + "/app.log").c_str()));
        }
        Handle("app.log", EVENT_DELETE);
        EXPECT_EQ(c.marked, reader->IsFileDeleted());
        EXPECT_EQ(c.open, reader->IsFileOpened());
        TakeQueued();
        FLAGS_force_release_deleted_file_fd_timeout = -1;
    }
}

TEST_F(ModifyHandlerTest, ContainerStopPushesTheHeldTailAndCloses) {
    Write("app.log", "a1\npartial");
    Handle("app.log");
    EXPECT_EQ((Lines{"a1"}), Drain());
    const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
    ASSERT_EQ("partial", reader->GetCache());
    Event stopped(mTemp.Path(), "", EVENT_CONTAINER_STOPPED | EVENT_ISDIR, -1);
    mHandler->Handle(stopped);
    EXPECT_EQ((Lines{"partial"}), Drain());
    EXPECT_TRUE(reader->IsContainerStopped());
    EXPECT_FALSE(reader->IsFileOpened());
}

// A container stop that comes before the file's last writes were looked at: judged by
// the size of the last look the reader counted as read to its end and was closed, and the
// writes were never read.
TEST_F(ModifyHandlerTest, AContainerStopBeforeTheLastWritesWereLookedAtKeepsTheirReaderOpen) {
    Write("app.log", "a1\n");
    Handle("app.log");
    EXPECT_EQ((Lines{"a1"}), Drain());
    const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
    Write("app.log", "a2\n");
    Event stopped(mTemp.Path(), "", EVENT_CONTAINER_STOPPED | EVENT_ISDIR, -1);
    mHandler->Handle(stopped);
    EXPECT_TRUE(reader->IsFileOpened());
    Handle("app.log");
    EXPECT_EQ((Lines{"a2"}), Drain());
    mHandler->Handle(stopped);
    EXPECT_FALSE(reader->IsFileOpened());
}

TEST_F(ModifyHandlerTest, EventsThatMakeOrSkipReaders) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<int32_t> events;
        Lines read;
    };
    // Start at the end for files found by MODIFY: only what CREATE saw is read from 0.
    mReaderOptions.TailSizeKB = 0;
    const Case cases[] = {
        {"CREATE then MODIFY reads from offset 0", "new.log", {EVENT_CREATE, EVENT_MODIFY}, {"old1", "old2"}},
        {"MODIFY alone starts at the end", "found.log", {EVENT_MODIFY}, {}},
        {"compressed name ignored", "x.log.gz", {EVENT_CREATE, EVENT_MODIFY}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file, "old1\nold2\n");
        for (int32_t type : c.events) {
            Handle(c.file, type);
        }
        EXPECT_EQ(c.read, Drain());
    }
    EXPECT_TRUE(Probe().Queue("x.log.gz").empty());
}

// A write waits to be read (a busy thread, a quiet time) while its file's name is taken
// by an entry no reader can be made for. The MODIFY, handled then, finds that entry
// under the name; the name's readers are read as when the name leads nowhere: the
// replaced file's last lines arrive through the descriptor its reader holds. Left to
// the name's next event, they stayed unread, and a stop lost them.
TEST_F(ModifyHandlerTest, ANameReplacedUnderAWaitingWriteHasTheWriteRead) {
    struct Case {
        const char* name;
        std::function<int(const char* path)> replace;
        // Handled by an agent that is not root, as the file is not its own.
        bool notRoot;
    };
    const Case cases[] = {
        {"by a FIFO", [](const char* path) { return mkfifo(path, 0644); }, false},
        {"by a file the agent may not read",
         [](const char* path) {
             const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0);
             return fd < 0 ? -1 : close(fd);
         },
         true},
        {"by a directory", [](const char* path) { return mkdir(path, 0755); }, false},
        {"by nothing", [](const char*) { return 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(false);
        ASSERT_NO_FATAL_FAILURE(RenameWithAWriteUnread());
        ASSERT_EQ(0, c.replace(mTemp.File("app.log").c_str()));
        if (c.notRoot) {
            ASSERT_TRUE(RunWithoutReadOverride([&] { Handle("app.log"); }));
        } else {
            Handle("app.log");
        }
        EXPECT_EQ((Lines{"a2"}), Drain());
        std::filesystem::remove(mTemp.File("app.log"));
    }
}

// The siblings of that path: the name leads to a pooled file read to its end (an event
// that stood for the name's current file), or its MODIFY is the one a reader made
// behind the front skips. The queue's front still has its last lines read.
TEST_F(ModifyHandlerTest, AnEventThatReadsNoNewFileStillReadsItsNamesQueue) {
    SCOPED_TRACE("the name leads to a pooled file read to its end");
    const uint64_t pooled = RotateOnce();
    Write("app.log", "b2\n");
    Rename("app.log", "app.log.2");
    Rename("app.log.1", "app.log");
    ASSERT_EQ(pooled, Inode("app.log"));
    Handle("app.log");
    EXPECT_EQ((Lines{"b2"}), Drain());

    SCOPED_TRACE("a reader made behind the front skips its first event");
    StartOver(false);
    ASSERT_NO_FATAL_FAILURE(RenameWithAWriteUnread());
    Write("app.log", "b1\n");
    // Saved long ago, closed and read to its end: its first event is skipped.
    ReaderCheckpoint saved = Saved("app.log", "app.log", 1);
    saved.offset = 3;
    mStore.AddCheckPoint(saved);
    Handle("app.log");
    ASSERT_TRUE(Probe().Reader(saved.devInode.inode) != nullptr);
    EXPECT_FALSE(Probe().Reader(saved.devInode.inode)->GetSkipFirstModify());
    EXPECT_EQ((Lines{"a2"}), Drain());
}

// A flush time-out comes a FlushTimeoutSecs after the read that held a tail, later still
// while the queue refuses data; its reader may have been pooled by then (its tail forced
// out), or let go from the pool. It reads nothing of another reader: taken for a look at
// the name's queue, it left the front, a rotated file still being read, taken for read
// to its end and pooled with its bytes unread; taken for a new file, it had a reader
// made that read the rotated file again from its start.
TEST_F(ModifyHandlerTest, ALateFlushOfAReaderNoLongerReadingReadsNothingElse) {
    struct Case {
        const char* name;
        bool letGo; // the pool let the flushed reader go
    };
    struct SmallBlocks {
        SmallBlocks() { LogFileReader::SetReadBufferSize(10240); }
        ~SmallBlocks() { LogFileReader::SetReadBufferSize(LogFileReader::kDefaultReadBufferSize); }
    } smallBlocks;
    Lines backlog;
    std::string text;
    for (int i = 0; text.size() < 4 * 10240; ++i) {
        backlog.push_back("b" + std::to_string(i) + std::string(40, 'p'));
        text += backlog.back() + "\n";
    }
    for (const Case c : {Case{"pooled, another file being read at the front", false},
                         Case{"let go from the pool", true}}) {
        SCOPED_TRACE(c.name);
        StartOver(false);
        const uint64_t pooled = RotateOnce();
        const DevInode flushed = GetFileDevInode(mTemp.File("app.log.1"));
        Lines rest;
        if (c.letGo) {
            mClock.Advance((FLAGS_logreader_filerotate_remove_interval + 1) * int64_t{1000000});
            mHandler->HandleTimeOut();
            ASSERT_FALSE(Probe().InPool(pooled));
        } else {
            // app.log, its backlog unread, rotated while the queue refused data: it is the
            // front, a new app.log waits behind it.
            Write("app.log", text);
            Rename("app.log.1", "app.log.2");
            Rename("app.log", "app.log.1");
            Write("app.log", "c1\n");
            FillQueue();
            Handle("app.log");
            Empty();
            TakeQueued();
            ASSERT_EQ(2U, Probe().Queue("app.log").size());
            rest = backlog;
            rest.push_back("c1");
        }
        Event late(mTemp.Path(), "app.log", EVENT_MODIFY | EVENT_READER_FLUSH_TIMEOUT, -1, 0, flushed.dev, flushed.inode);
        late.SetConfigName(kConfig);
        mHandler->Handle(late);
        HandleQueued();
        EXPECT_EQ(Lines{}, Drain());
        Handle("app.log");
        HandleQueued();
        EXPECT_EQ(rest, Drain());
    }
}

TEST_F(ModifyHandlerTest, TooManyOpenFilesKeepsTheFrontReader) {
    Write("app.log", "a1\n");
    FLAGS_max_reader_open_files = -1;
    Handle("app.log");
    const uint64_t inode = Inode("app.log");
    ASSERT_EQ((std::vector<uint64_t>{inode}), Probe().Queue("app.log"));
    EXPECT_TRUE(mLog.Contains({"too many open files", "skip this read operation"}));
    EXPECT_EQ(Lines{}, Drain());
    FLAGS_max_reader_open_files = 100000;
    Handle("app.log");
    EXPECT_EQ((Lines{"a1"}), Drain());
}

// At the reader descriptor limit a new file waits for a descriptor, its event kept for
// a later retry; a reader that has not had its turn keeps its descriptor.
TEST_F(ModifyHandlerTest, TooManyOpenFilesKeepsTheEventAndEveryOpenDescriptor) {
    Write("a.log", "a1\n");
    Handle("a.log");
    mClock.Advance(1000000);
    Write("b.log", "b1\n");
    Handle("b.log");
    EXPECT_EQ((Lines{"a1", "b1"}), Drain());
    FLAGS_max_reader_open_files = 1;
    Write("new.log", "n1\n");
    Handle("new.log");
    EXPECT_EQ(Lines{}, Drain());
    EXPECT_TRUE(Probe().Reader(Inode("a.log"))->IsFileOpened()) << "the least recently used keeps its file";

    Write("a.log", "a2\n");
    ASSERT_EQ(0, std::remove(mTemp.File("a.log").c_str()));
    Handle("a.log");
    EXPECT_EQ(Lines{"a2"}, Drain()) << "read from the descriptor it kept";
    FLAGS_max_reader_open_files = 100000;

    mClock.Advance(3 * 1000000LL);
    std::vector<Event*> due;
    BlockedEventManager::GetInstance()->GetTimeoutEvent(due, FileServerSteadySec());
    size_t kept = 0;
    for (Event* raw : due) {
        // Only this case's event: an earlier case of the process may have kept one.
        std::unique_ptr<Event> event(raw);
        if (event->GetObject() == "new.log") {
            ++kept;
            mHandler->Handle(*event);
        }
    }
    EXPECT_EQ(1U, kept);
    EXPECT_EQ(Lines{"n1"}, Drain());
}

// At the descriptor limit the files take turns: one read to its end lets its descriptor
// go once it held it for a turn, and waits its own turn before it opens the file again.
// Held by files that are written all the time, the descriptors never came free and the
// files beyond the limit were never read. A file that leaves its directory while it
// waits loses what it had unread, counted with DROP_LOG_ALARM.
TEST_F(ModifyHandlerTest, AtTheDescriptorLimitFilesTakeTurns) {
    FLAGS_max_reader_open_files = 0; // one descriptor
    struct Restore {
        ~Restore() { FLAGS_max_reader_open_files = 100000; }
    } restore;
    // The parked events due by now, handled.
    const auto retry = [this] {
        std::vector<Event*> due;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(due, FileServerSteadySec());
        for (Event* raw : due) {
            std::unique_ptr<Event> event(raw);
            mHandler->Handle(*event);
        }
        HandleQueued();
    };
    const auto turn = [this] { mClock.Advance(LogFileReader::kDescriptorTurnSec * 1000000); };
    Write("a.log", "a1\n");
    Handle("a.log");
    Write("b.log", "b1\n");
    Handle("b.log");
    EXPECT_EQ((Lines{"a1"}), Drain()) << "b.log waits";

    turn();
    Write("a.log", "a2\n");
    Handle("a.log");
    EXPECT_EQ((Lines{"a2"}), Drain());
    EXPECT_FALSE(Probe().Reader(Inode("a.log"))->IsFileOpened()) << "its turn is over and b.log waits";
    Write("a.log", "a3\n");
    Handle("a.log");
    EXPECT_EQ(Lines{}, Drain()) << "a.log waits its turn";
    mClock.Advance(3 * 1000000LL);
    retry();
    const Lines second = Drain();
    EXPECT_EQ(1U, std::count(second.begin(), second.end(), "b1")) << "b.log had its turn";

    // A file that waits for a descriptor and is deleted unread.
    Write("c.log", "c1\nc2\n");
    Handle("c.log");
    ASSERT_EQ(0, std::remove(mTemp.File("c.log").c_str()));
    TakeAlarms();
    for (int round = 0; round < 4; ++round) {
        turn();
        mClock.Advance(3 * 1000000LL);
        retry();
    }
    Drain();
    size_t dropped = 0;
    for (const RaisedAlarm& alarm : TakeAlarms()) {
        if (alarm.type == "DROP_LOG_ALARM" && alarm.message.find("c.log") != std::string::npos) {
            ++dropped;
            EXPECT_NE(std::string::npos, alarm.message.find("unread bytes lost: 6,")) << alarm.message;
        }
    }
    EXPECT_EQ(1U, dropped);
}

// A deleted file's unread bytes live only in the reader's descriptor: the reader stays
// past logreader_filedeleted_remove_interval while it holds them, as through an outage,
// and reads them once the queue takes data again.
TEST_F(ModifyHandlerTest, ADeletedFileKeepsItsUnreadBytesPastTheRemovalInterval) {
    Write("app.log", "a1\na2\n");
    FillQueue();
    Handle("app.log");
    const uint64_t inode = Inode("app.log");
    ASSERT_EQ(0, std::remove(mTemp.File("app.log").c_str()));
    Handle("app.log", EVENT_DELETE);
    ASSERT_NE(nullptr, Probe().Reader(inode));
    EXPECT_TRUE(Probe().Reader(inode)->IsFileDeleted());
    mClock.Advance((FLAGS_logreader_filedeleted_remove_interval + 1) * 1000000LL);
    mHandler->HandleTimeOut();
    ASSERT_NE(nullptr, Probe().Reader(inode)) << "kept while it holds unread bytes";
    EXPECT_TRUE(Probe().Reader(inode)->IsFileOpened());
    Empty();
    Handle("app.log");
    EXPECT_EQ((Lines{"a1", "a2"}), Drain());
}

// A configuration change makes every reader again from its checkpoint, found by file
// name: a deleted file with unread bytes goes on through the descriptor its old reader
// handed over, read once to its end. A descriptor no checkpoint claims is closed with
// the loss reported.
TEST_F(ModifyHandlerTest, AConfigurationChangeHandsADeletedFilesDescriptorOver) {
    for (const bool claimed : {true, false}) {
        SCOPED_TRACE(claimed ? "claimed by its checkpoint" : "claimed by none");
        TearDown();
        SetUp();
        TakeAlarms();
        Write("app.log", "a1\na2\n");
        Handle("app.log");
        EXPECT_EQ((Lines{"a1", "a2"}), Drain());
        Write("app.log", "a3\na4\n");
        // The service is down: nothing more is read.
        FillQueue();
        Handle("app.log");
        const DevInode devInode = GetFileDevInode(mTemp.File("app.log"));
        ASSERT_EQ(0, std::remove(mTemp.File("app.log").c_str()));
        Handle("app.log", EVENT_DELETE);
        Write("app.log", "b1\n");
        const DevInode successor = GetFileDevInode(mTemp.File("app.log"));
        Handle("app.log");

        mHandler->DumpReaderMeta(true, true);
        mHandler->DumpReaderMeta(false, true);
        mHandler = std::make_unique<ModifyHandler>(kConfig, FileDiscoveryConfig{&Discovery(), &mContext});
        ReaderCheckpoint checkpoint;
        ASSERT_TRUE(mStore.GetCheckPoint(devInode, kConfig, checkpoint));
        HandedOverFiles& handedOver = HandedOverFiles::Instance();
        handedOver.BeginClaims();
        EXPECT_EQ(claimed,
                  claimed && handedOver.Claim(kConfig, devInode, checkpoint.signatureHash, checkpoint.signatureSize));
        handedOver.CloseUnclaimed();
        EXPECT_EQ(claimed ? 0U : 1U, CountAlarms("DROP_LOG_ALARM"));

        // Still down while the readers are made, the successor's first: the deleted
        // file still goes before it.
        for (const DevInode& file : {successor, devInode}) {
            Event fromCheckpoint(mTemp.Path(), "app.log", EVENT_MODIFY, 1, 0, file.dev, file.inode);
            fromCheckpoint.SetConfigName(kConfig);
            mHandler->Handle(fromCheckpoint);
        }
        Empty();
        HandleFedBack();
        HandleQueued();
        EXPECT_EQ(claimed ? Lines({"a3", "a4", "b1"}) : Lines({"b1"}), Drain());
        EXPECT_FALSE(Probe().Holds(devInode)) << "closed once read to its end";
        EXPECT_EQ(0U, handedOver.Size());
    }
}

// The reader of a deleted file read to its end leaves the handler at once: its inode may
// go to the next file. A new file that has the inode and begins with the bytes the old
// reader signed is a new file, read from its start under its own name, not on from
// where the old reader stopped. A hard link outside the watched names hands the inode
// back as the file system would.
TEST_F(ModifyHandlerTest, AFileThatTakesADeletedFilesInodeIsReadFromItsStart) {
    const std::string head(2000, 'h');
    for (const char* newName : {"app.log", "other.log"}) {
        for (const bool openAtDeletion : {true, false}) {
            SCOPED_TRACE(std::string(newName) + (openAtDeletion ? ", open" : ", closed") + " at the deletion");
            TearDown();
            SetUp();
            Write("app.log", head + "\nold1\n");
            Handle("app.log");
            EXPECT_EQ((Lines{head, "old1"}), Drain());
            const DevInode devInode = GetFileDevInode(mTemp.File("app.log"));
            const std::string kept = mTemp.File("kept/inode");
            std::filesystem::create_directories(mTemp.File("kept"));
            if (!openAtDeletion) {
                ASSERT_EQ(0, link(mTemp.File("app.log").c_str(), kept.c_str()));
                Probe().Reader(devInode.inode)->CloseFilePtr();
            }
            ASSERT_EQ(0, std::remove(mTemp.File("app.log").c_str()));
            Handle("app.log", EVENT_DELETE);
            EXPECT_FALSE(Probe().Holds(devInode));
            if (openAtDeletion) {
                continue;
            }
            std::ofstream(kept, std::ios::trunc) << head + "\nnew1\nnew2\n";
            ASSERT_EQ(0, link(kept.c_str(), mTemp.File(newName).c_str()));
            Handle(newName, EVENT_CREATE);
            Handle(newName);
            EXPECT_EQ((Lines{head, "new1", "new2"}), Drain());
        }
    }
}

TEST_F(ModifyHandlerTest, RefusingProcessQueueParksTheEventUntilFeedback) {
    // The report's 600 s are counted for the whole process: start a day past any report
    // an earlier case of this process made on the same fake clock, and a day past this
    // case's own of an earlier run in the process (a repeated run).
    static int64_t sRuns = 0;
    mClock.Advance(++sRuns * 86400 * 1000000LL);
    Write("app.log", "a1\na2\n");
    FillQueue();
    TakeAlarms();
    Handle("app.log");
    const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(0, reader->GetLastFilePos()) << "no byte read";
    EXPECT_EQ(1U, CountAlarms("PROCESS_QUEUE_BUSY_ALARM"));

    // Another handler within 600 s: no second report.
    ModifyHandler other("c", {&Discovery(), &mContext});
    other.Handle(Make("app.log", EVENT_MODIFY));
    mClock.Advance(599 * 1000000LL);
    Handle("app.log");
    EXPECT_EQ(0U, CountAlarms("PROCESS_QUEUE_BUSY_ALARM"));

    Empty();
    BlockedEventManager::GetInstance()->Feedback(mContext.GetProcessQueueKey());
    std::vector<Event*> fedBack;
    BlockedEventManager::GetInstance()->GetFeedbackEvent(fedBack);
    ASSERT_EQ(1U, fedBack.size());
    std::unique_ptr<Event> event(fedBack[0]);
    mHandler->Handle(*event);
    EXPECT_EQ((Lines{"a1", "a2"}), Drain());
}

// A handler pushes its blocks through the processing intake of the services of the
// pipeline it serves: into their queue of the key, not the agent's.
TEST_F(ModifyHandlerTest, ReadBlocksGoToTheProcessingOfThePipelinesServices) {
    CountingServices services;
    ASSERT_TRUE(services.mProcess.CreateOrUpdateBoundedQueue(mContext.GetProcessQueueKey(), 0, mContext));
    services.mProcess.EnablePop(kConfig);
    struct AgentServicesAgain {
        CollectionPipelineContext& context;
        ~AgentServicesAgain() { context.SetServices(PipelineServices::Agent()); }
    } again{mContext};
    mContext.SetServices(services);
    ModifyHandler handler(kConfig, {&Discovery(), &mContext});
    Write("app.log", "a1\n");
    handler.Handle(Make("app.log", EVENT_MODIFY));
    EXPECT_EQ(Lines{}, Drain()) << "nothing in the agent's queue";
    std::unique_ptr<ProcessQueueItem> item;
    std::string config;
    ASSERT_TRUE(services.mProcess.PopItem(0, item, config));
    ASSERT_EQ(1U, item->mEventGroup.GetEvents().size());
    EXPECT_EQ("a1", item->mEventGroup.GetEvents()[0].Cast<LogEvent>().GetContent("content"));
    EXPECT_GT(services.mAsked["processing"], 0);
}

TEST_F(ModifyHandlerTest, TimeSliceHandsTheBacklogBackBehindOtherFiles) {
    mContext.GetGlobalConfig().mPriority = 2;
    mHandler = std::make_unique<ModifyHandler>(kConfig, FileDiscoveryConfig{&Discovery(), &mContext});
    ASSERT_EQ(25000, mHandler->GetReadFileTimeSlice());
    // Every look at the clock costs 10 ms: a slice ends within a few blocks, before any
    // bounded queue (the fixture's 100) is full, which would end the read instead.
    SetFileServerClockForTest([this] {
        mClock.Advance(10000);
        return mClock.Now();
    });
    // A backlog of 128 blocks, as 64 MiB are of the default block: blocks of 16 KiB make
    // the same slices of a file 32 times smaller.
    struct SmallBlocks {
        SmallBlocks() { LogFileReader::SetReadBufferSize(16384); }
        ~SmallBlocks() { LogFileReader::SetReadBufferSize(LogFileReader::kDefaultReadBufferSize); }
    } smallBlocks;
    std::string backlog;
    const std::string padding(200, 'p');
    int64_t count = 0;
    while (backlog.size() < 128 * 16384) {
        backlog += std::to_string(count++) + " " + padding + "\n";
    }
    Write("big.log", backlog);
    backlog.clear();
    Write("other.log", "other line\n");

    // Seen by CREATE: read from its first byte.
    Handle("big.log", EVENT_CREATE);
    Handle("big.log");
    auto queued = TakeQueued();
    ASSERT_EQ(1U, queued.size());
    EXPECT_EQ("c", queued[0]->GetConfigName());
    EXPECT_EQ("big.log", queued[0]->GetObject());
    Handle("other.log");
    int64_t lines = 0;
    bool otherSeen = false;
    for (const std::string& line : Drain()) {
        otherSeen = otherSeen || line == "other line";
        lines += line == "other line" ? 0 : 1;
    }
    EXPECT_TRUE(otherSeen);
    EXPECT_LT(lines, count) << "the backlog was not finished in one slice";
    Empty();
    LogInput::GetInstance()->PushEventQueue(queued[0].release());
    for (auto more = TakeQueued(); !more.empty(); more = TakeQueued()) {
        for (const auto& event : more) {
            mHandler->Handle(*event);
        }
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
            const StringView text = item->mEventGroup.GetEvents()[0].Cast<LogEvent>().GetContent("content");
            lines += static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        }
    }
    EXPECT_EQ(count, lines);
}

TEST_F(ModifyHandlerTest, HeldEventThreadReadsOneBlockAndRequeues) {
    std::string text;
    for (int i = 0; i < 60000; ++i) {
        text += "held line " + std::to_string(i) + "\n";
    }
    Write("app.log", text);
    LogInput::GetInstance()->HoldOn();
    Handle("app.log");
    LogInput::GetInstance()->Resume();
    EXPECT_TRUE(mLog.Contains({"read log interupt but has more data, reason", "log input thread hold on"}));
    const auto lines = Drain();
    EXPECT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 60000U);
    auto queued = TakeQueued();
    ASSERT_EQ(1U, queued.size());
    EXPECT_EQ("c", queued[0]->GetConfigName());
}

TEST_F(ModifyHandlerTest, AbandonedPushLeavesTheReaderWhereTheBlockBegan) {
    struct Case {
        const char* name;
        std::function<void()> stop;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"pause pending", [] { LogInput::GetInstance()->HoldOn(); }, [] { LogInput::GetInstance()->Resume(); }},
        {"agent exiting",
         [] { LogInput::GetInstance()->SetExitCheck([] { return true; }); },
         [] { LogInput::GetInstance()->SetExitCheck(nullptr); }},
        {"queue removed",
         [this] { ProcessQueueManager::GetInstance()->DeleteQueue(mContext.GetProcessQueueKey()); },
         [this] {
             ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mContext.GetProcessQueueKey(), 0, mContext);
             ProcessQueueManager::GetInstance()->EnablePop(kConfig);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Write("app.log", "a1\ntail");
        Handle("app.log");
        EXPECT_EQ((Lines{"a1"}), Drain());
        const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
        const int64_t pos = reader->GetLastFilePos();
        FillQueue();
        c.stop();
        // The flush of the held tail meets a refusing queue and must give up; the tail
        // is still held, so the handler has not read all (a full drain goes on).
        EXPECT_FALSE(mHandler->IsAllFileRead());
        c.undo();
        EXPECT_EQ(pos, reader->GetLastFilePos());
        EXPECT_EQ("tail", reader->GetCache());
        EXPECT_TRUE(mLog.Contains({"push of a read block abandoned"}));
        Empty();
        EXPECT_TRUE(mHandler->IsAllFileRead());
        EXPECT_TRUE(reader->GetCache().empty()) << "the tail went out at the next try";
        if (std::string(c.name) != "queue removed") {
            EXPECT_EQ((Lines{"tail"}), Drain());
        }
    }
}

TEST_F(ModifyHandlerTest, AbandonedFlushOfAFinishedFileKeepsItFront) {
    struct Case {
        const char* name;
        // Whether the finished file belongs to a stopped container, else it was rotated.
        bool containerStopped;
        // Whether the pause comes while the refused flush is retried, else before.
        bool pauseWhileRetrying;
    };
    const Case cases[] = {
        {"rotated file, pause pending", false, false},
        {"rotated file, pause while retrying", false, true},
        {"stopped container's file, pause pending", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Write("app.log", "a1\n");
        Handle("app.log");
        EXPECT_EQ((Lines{"a1"}), Drain());
        const uint64_t oldInode = Inode("app.log");
        const LogFileReaderPtr old = Probe().Reader(oldInode);
        if (c.containerStopped) {
            old->SetContainerStopped();
        }
        // The last block leaves a line without its end held back and fills the queue,
        // so the flush of that line is refused.
        Write("app.log", "a2\npartial");
        if (!c.containerStopped) {
            Rename("app.log", "app.log.1");
            Write("app.log", "b1\n");
        }
        size_t room = 0;
        for (; ProcessQueueManager::GetInstance()->IsValidToPush(mContext.GetProcessQueueKey()); ++room) {
            FillOne();
        }
        Empty();
        for (size_t i = 1; i < room; ++i) {
            FillOne();
        }
        if (c.pauseWhileRetrying) {
            std::atomic<bool> done{false};
            std::thread handling([&] {
                Handle("app.log");
                done = true;
            });
            // Nothing drains the queue: without the pause the retry would never end.
            ASSERT_TRUE(WaitUntil([&] { return mLog.Contains({"push attempts to process queue continuously failed"}); },
                                  std::chrono::seconds(30)));
            EXPECT_FALSE(done.load());
            LogInput::GetInstance()->HoldOn();
            const bool ended = WaitUntil([&] { return done.load(); }, std::chrono::seconds(30));
            LogInput::GetInstance()->Resume();
            if (!ended) {
                // Let the retry end so the thread can be joined, and fail.
                Empty();
            }
            handling.join();
            ASSERT_TRUE(ended) << "the retry went on behind the pause";
        } else {
            LogInput::GetInstance()->HoldOn();
            Handle("app.log");
            LogInput::GetInstance()->Resume();
        }
        EXPECT_TRUE(mLog.Contains({"push of a read block abandoned"}));
        EXPECT_EQ("partial", old->GetCache());
        EXPECT_TRUE(old->IsFileOpened()) << "closed only once its held line went out";
        EXPECT_EQ(old, Probe().Reader(oldInode)) << "still front, not in the pool";
        EXPECT_EQ((Lines{"a2"}), Drain());

        // The flush timer cannot reach a pooled reader: only the event handed back does.
        mClock.Advance(3600 * 1000000LL);
        std::vector<Event*> timedOut;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(timedOut, FileServerNowSec());
        for (Event* event : timedOut) {
            LogInput::GetInstance()->PushEventQueue(event);
        }
        HandleQueued();
        EXPECT_EQ(c.containerStopped ? Lines{"partial"} : (Lines{"partial", "b1"}), Drain());
        EXPECT_FALSE(old->IsFileOpened());
    }
}

// A multiline reader's held record of a file cut or replaced under it reaches the
// pipeline once, whole and in a block of its own, before the new records, also when
// the event that finds the cut meets a full queue and is parked with it; a single-line
// reader's line without its end is dropped.
TEST_F(ModifyHandlerTest, TheHeldRecordOfACutFileArrivesOnceBeforeTheNewRecords) {
    struct Case {
        const char* name;
        bool multiline;
        // Cut back behind the position with the head kept, else cut to 0 and written anew.
        bool sameHead;
        bool queueFull;
        std::vector<std::string> blocks;
        // The new head written past the old position before the event finds the cut.
        bool pastPosition = false;
    };
    // Long enough for its signature to survive the cut behind it.
    const std::string head = "[1] " + std::string(1500, 'h');
    const std::vector<std::string> held = {"[3] c\n  c more\npartial", "[4] d"};
    const std::string longer = "[4] " + std::string(1600, 'd');
    const Case cases[] = {
        {"new head", true, false, false, held},
        {"new head, parked by a full queue", true, false, true, held},
        // Not shorter when parked: the cut is found at the read after the feedback.
        {"new head past the position, parked by a full queue", true, false, true, {held[0], longer}, true},
        {"same head but shorter", true, true, false, held},
        {"same head but shorter, parked by a full queue", true, true, true, held},
        {"single line, new head", false, false, false, {"[4] d\n[5] e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(c.multiline);
        const std::string path = Write("app.log", head + "\n[2] b\n[3] c\n  c more\npartial");
        Handle("app.log");
        EXPECT_EQ(std::vector<std::string>{head + (c.multiline ? "\n[2] b" : "\n[2] b\n[3] c\n  c more")}, Blocks());
        const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
        ASSERT_NE(nullptr, reader);

        ASSERT_EQ(0, truncate(path.c_str(), c.sameHead ? static_cast<off_t>(head.size() + 1) : 0));
        if (c.queueFull) {
            FillQueue();
        }
        if (!c.sameHead) {
            Write("app.log", (c.pastPosition ? longer : "[4] d") + "\n[5] e\n");
        }
        // The event that finds the cut; the shorter file must be seen before it grows.
        Handle("app.log");
        if (c.queueFull) {
            EXPECT_EQ(!c.pastPosition, reader->HasOrphanRecord());
            Empty();
        }
        if (c.sameHead) {
            Write("app.log", "[4] d\n[5] e\n");
        }
        if (c.queueFull) {
            HandleFedBack();
        }
        Handle("app.log");
        EXPECT_EQ(c.blocks, Blocks());
        EXPECT_FALSE(reader->HasOrphanRecord());
    }
}

// The flush of a held tail can come back after the file grew behind it, before the
// event of the growth is handled: what grew is cut at record ends like any read, so the
// record being written is not sent in two halves.
TEST_F(ModifyHandlerTest, AFlushThatFindsTheFileGrownSplitsNoRecord) {
    struct Case {
        const char* name;
        bool multiline;
        std::string first;
        Lines firstBlocks;
        // Written behind the held tail before its flush comes back; it ends inside a record.
        std::string grown;
        Lines flushBlocks;
        std::string rest;
        Lines restBlocks;
    };
    const Case cases[] = {
        {"start pattern", true, "[1] a\n[2] b\n", {"[1] a"}, "  b more\n[3] c\n[4] par",
         {"[2] b\n  b more\n[3] c"}, "tial\n[5] e\n", {"[4] partial"}},
        {"single line", false, "a1\na", {"a1"}, "2\na3\na", {"a2\na3"}, "4\n", {"a4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(c.multiline);
        Write("app.log", c.first);
        Handle("app.log");
        EXPECT_EQ(c.firstBlocks, Blocks());
        const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
        ASSERT_NE(nullptr, reader);
        ASSERT_FALSE(reader->GetCache().empty());

        Write("app.log", c.grown);
        mClock.Advance(mReaderOptions.FlushTimeoutSecs * 1000000LL);
        std::vector<Event*> due;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(due, FileServerNowSec());
        ASSERT_EQ(1U, due.size());
        std::unique_ptr<Event> flush(due[0]);
        ASSERT_TRUE(flush->IsReaderFlushTimeout());
        mHandler->Handle(*flush);
        EXPECT_EQ(c.flushBlocks, Blocks());
        Write("app.log", c.rest);
        Handle("app.log");
        EXPECT_EQ(c.restBlocks, Blocks());
    }
}

// The drain check pushes the held record of a file cut to nothing; a push it gives up
// on leaves the record held for the next try.
TEST_F(ModifyHandlerTest, TheDrainCheckSendsTheHeldRecordOfACutFile) {
    ASSERT_TRUE(MultilineOptions::ParseRegex("\\[\\d+\\].*", mMultiline.mStartPatternReg));
    const std::string path = Write("app.log", "[1] a\n[2] b\n  b more\n");
    Handle("app.log");
    EXPECT_EQ(std::vector<std::string>{"[1] a"}, Blocks());
    const LogFileReaderPtr reader = Probe().Reader(Inode("app.log"));
    ASSERT_NE(nullptr, reader);

    ASSERT_EQ(0, truncate(path.c_str(), 0));
    FillQueue();
    Handle("app.log");
    ASSERT_TRUE(reader->HasOrphanRecord());
    LogInput::GetInstance()->HoldOn();
    EXPECT_FALSE(mHandler->IsAllFileRead());
    LogInput::GetInstance()->Resume();
    EXPECT_TRUE(mLog.Contains({"push of a read block abandoned"}));
    EXPECT_TRUE(reader->HasOrphanRecord());
    EXPECT_EQ(0, reader->GetLastFilePos());

    Empty();
    EXPECT_TRUE(mHandler->IsAllFileRead());
    EXPECT_EQ(std::vector<std::string>{"[2] b\n  b more"}, Blocks());
    HandleFedBack();
    EXPECT_TRUE(Blocks().empty()) << "sent once";
}

// The last block of an exactly-once file that grows no more (renamed away with its
// successor waiting, deleted) ends its range's batch: the flusher sends the range at once
// instead of holding it for the batch time-out, which lives shorter than it never reach.
TEST_F(ModifyHandlerTest, AnExactlyOnceFileThatGrowsNoMoreEndsItsLastRange) {
    FakeWallClock databaseClock;
    CheckpointManagerV2::Options options;
    options.dir = mTemp.File("db");
    options.runGCThread = false;
    options.clock = databaseClock.AsClock();
    CheckpointManagerV2 database(std::move(options));
    ASSERT_TRUE(database.IsOpen());
    const ExactlyOnceGuard exactlyOnce = ReadExactlyOnceInto(database);
    // Each block pushed: its first line, and whether its range ends the file.
    const auto blocks = [] {
        std::vector<std::pair<std::string, bool>> seen;
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
            const auto& range = item->mEventGroup.GetExactlyOnceCheckpoint();
            if (config != kConfig || range == nullptr || item->mEventGroup.GetEvents().empty()) {
                continue;
            }
            const std::string text(item->mEventGroup.GetEvents()[0].Cast<LogEvent>().GetContent("content"));
            seen.emplace_back(text.substr(0, text.find('\n')), range->endsFile);
        }
        return seen;
    };
    using Seen = std::vector<std::pair<std::string, bool>>;
    Write("app.log", "a1\n");
    Handle("app.log", EVENT_CREATE);
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Seen{{"a1", false}}), blocks()) << "a growing file's block leaves its range open";

    Write("app.log", "a2\n");
    Rename("app.log", "app.log.1");
    Write("app.log", "b1\n");
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Seen{{"a2", true}, {"b1", false}}), blocks()) << "renamed away, its successor waiting";

    Write("app.log", "b2\n");
    std::filesystem::remove(mTemp.File("app.log"));
    Handle("app.log", EVENT_DELETE);
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Seen{{"b2", true}}), blocks()) << "deleted";

    // A file whose slots all wait for their answers keeps its growing end for one larger
    // range, and reads it at once when it is renamed away.
    Write("app.log", "c1\n");
    Handle("app.log", EVENT_CREATE);
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Seen{{"c1", false}}), blocks());
    const LogFileReaderPtr waiting = Probe().Reader(GetFileDevInode(mTemp.File("app.log")).inode);
    ASSERT_NE(nullptr, waiting);
    waiting->GetExactlyOnceOption()->file->SetSlotsTaken(8, 8);
    Write("app.log", "c2\n");
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ(Seen{}, blocks()) << "its slots wait: the growing end waits too";
    Rename("app.log", "app.log.1");
    Write("app.log", "d1\n");
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ((Seen{{"c2", true}, {"d1", false}}), blocks()) << "renamed away, its successor waiting";
}

// An exactly-once file held while its checkpoint database could not be opened (a start
// on a full state disk) is read to its end once the database opens, not one block: the
// event parked for the held file comes back to a reader that pushes elsewhere now.
TEST_F(ModifyHandlerTest, AFileHeldForItsCheckpointDatabaseIsReadWholeOnceItOpens) {
    FakeWallClock databaseClock;
    CheckpointManagerV2::Options options = UnopenedDatabaseOptions(mTemp, databaseClock);
    const std::string dir = options.dir;
    CheckpointManagerV2 database(std::move(options));
    ASSERT_FALSE(database.IsOpen());
    const ExactlyOnceGuard exactlyOnce = ReadExactlyOnceInto(database);
    struct RestoreBufferSize {
        ~RestoreBufferSize() { LogFileReader::SetReadBufferSize(LogFileReader::kDefaultReadBufferSize); }
    } restore;
    LogFileReader::SetReadBufferSize(16384);
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += "held line " + std::to_string(i) + "\n";
    }
    Write("app.log", text);
    Handle("app.log", EVENT_CREATE);
    Handle("app.log");
    HandleQueued();
    EXPECT_EQ(Lines{}, Drain());

    std::filesystem::remove(dir);
    databaseClock.Advance(std::chrono::seconds(1));
    size_t lines = 0;
    for (int round = 0; round < 5; ++round) {
        mClock.Advance(4 * 1000000LL);
        std::vector<Event*> due;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(due, FileServerSteadySec());
        for (Event* raw : due) {
            std::unique_ptr<Event> event(raw);
            if (event->GetObject() == "app.log") {
                mHandler->Handle(*event);
            }
        }
        HandleQueued();
        lines += Drain().size();
    }
    EXPECT_TRUE(database.IsOpen());
    EXPECT_EQ(3000U, lines);
}

} // namespace
} // namespace ferrow::test
