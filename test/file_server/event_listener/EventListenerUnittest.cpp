/*
 * Checks how an EventListener turns inotify bytes into Event objects. Nearly every case packs
 * records by hand, writes them to a pipe the listener reads, and compares the resulting events as
 * text; the last case uses a real inotify descriptor and a real directory. Bytes must be written
 * before the listener is asked to read, because the same thread does both. Directory names come
 * from a resolver the test installs, and that resolver persists when the listener is given another
 * descriptor. ReadEvents hands out raw pointers, which the receiving test code deletes.
 */
#include "file_server/event_listener/EventListener.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_server/event/Event.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_bool(fs_events_inotify_enable);

namespace ferrow {
namespace {

// One kernel record: the 16-byte header and the name NUL-padded to `len` (by default
// the name and its NUL rounded up to 16, as the kernel writes it).
std::string Record(int32_t wd, uint32_t mask, uint32_t cookie, const std::string& name, int64_t len = -1) {
    // The name's NUL counts towards the padding: "sub" gives (3+1+15)/16*16 = 16, while the 19
    // characters of "a-sixteen-chars.log" give 32. An empty name has no name field at all, so the
    // record is the bare header.
    if (len < 0) {
        len = name.empty() ? 0 : static_cast<int64_t>((name.size() + 1 + 15) / 16 * 16);
    }
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    header.cookie = cookie;
    header.len = static_cast<uint32_t>(len);
    // The header is copied as it lies in memory, in host byte order, which is the form a reader of
    // an inotify descriptor receives.
    std::string record(reinterpret_cast<const char*>(&header), sizeof(header));
    // An explicit `len` wins over the name's size: a longer name is cut, a shorter one is filled
    // with NULs.
    std::string field = name.substr(0, static_cast<size_t>(len));
    field.resize(static_cast<size_t>(len), '\0');
    return record + field;
}

// An event in words, so lists compare and print whole.
std::string Describe(const Event& event) {
    // Room for "0x", at most eight hex digits of a 32-bit value and the NUL.
    char type[16];
    std::snprintf(type, sizeof(type), "0x%X", static_cast<unsigned>(event.GetType()));
    return std::string(type) + " " + event.GetSource() + " [" + event.GetObject() + "] wd=" + std::to_string(event.GetWd())
        + " cookie=" + std::to_string(event.GetCookie()) + " dev=" + std::to_string(event.GetDev())
        + " inode=" + std::to_string(event.GetInode()) + " config=" + event.GetConfigName();
}

// Takes the events of one ReadEvents call, checking the count it returned.
std::vector<std::string> Read(EventListener& listener) {
    std::vector<Event*> events;
    const int32_t count = listener.ReadEvents(events);
    // A non-fatal check, so that on a mismatch the events are still described and deleted below.
    EXPECT_EQ(static_cast<int32_t>(events.size()), count);
    std::vector<std::string> described;
    for (Event* event : events) {
        described.push_back(Describe(*event));
        delete event;
    }
    return described;
}

// A listener reading a pipe the test writes crafted records into; watch descriptors 1
// and 2 are known.
class PipeListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, pipe(mPipe));
        // The listener works on a duplicate, so the fixture can close its own two ends in TearDown
        // and still query the pipe through them meanwhile.
        mListener.InitWithFdForTest(dup(mPipe[0]));
        // Any descriptor other than 1 and 2 is reported as unknown; the case with descriptor 9
        // relies on this to see its record yield no event.
        mListener.SetPathResolver([](int32_t wd, std::string& dir) {
            static const std::map<int32_t, std::string> kDirs = {{1, "/var/log"}, {2, "/data/app"}};
            auto found = kDirs.find(wd);
            if (found == kDirs.end()) {
                return false;
            }
            dir = found->second;
            return true;
        });
    }
    void TearDown() override {
        close(mPipe[0]);
        close(mPipe[1]);
    }
    void Write(const std::string& bytes) const {
        // The bytes have to fit in the pipe's buffer: nothing reads while this write runs, so a
        // full pipe would block the test.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(mPipe[1], bytes.data(), bytes.size()));
    }
    // Bytes the listener has left unread. The fixture's read end shares the pipe with the
    // listener's duplicate, so both see the same count; starting at -1 keeps a failed ioctl from
    // passing as an empty pipe.
    int Pending() const {
        int pending = -1;
        ioctl(mPipe[0], FIONREAD, &pending);
        return pending;
    }

    int mPipe[2] = {-1, -1};
    EventListener mListener;
};

// Reads four records in one piece, then again cut in two at each possible byte, and expects the
// same event list each time. The records take 32, 48, 16 and 32 bytes, so the cuts run from 1 to
// 127 and the inner boundaries are 32, 80 and 96.
TEST_F(PipeListenerTest, RecordsSplitAnywhereGiveTheSameEvents) {
    const std::vector<std::string> records = {
        Record(1, IN_CREATE | IN_ISDIR, 0, "sub"),
        Record(2, IN_MODIFY, 0, "a-sixteen-chars.log"),
        Record(1, IN_DELETE_SELF, 0, ""),
        Record(2, IN_MOVED_TO, 77, "b.log"),
    };
    std::string bytes;
    std::vector<size_t> boundaries = {0};
    for (const std::string& record : records) {
        bytes += record;
        boundaries.push_back(bytes.size());
    }
    Write(bytes);
    const std::vector<std::string> whole = Read(mListener);
    ASSERT_EQ(4U, whole.size());

    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        test::LogCapture capture;
        Write(bytes.substr(0, cut));
        std::vector<std::string> events = Read(mListener);
        // A cut at 32 ends on a whole record and must log nothing. A cut at 40 leaves 8 bytes of
        // the second record's header, so the first read returns one event and one warning, and the
        // second read returns the other three events.
        const bool inside = std::find(boundaries.begin(), boundaries.end(), cut) == boundaries.end();
        EXPECT_EQ(inside ? 1U : 0U,
                  capture.Count({"warning", "read notify event abnormal, half packet is readed, proccess size"}));
        Write(bytes.substr(cut));
        for (const std::string& event : Read(mListener)) {
            events.push_back(event);
        }
        EXPECT_EQ(whole, events);
        EXPECT_EQ(0, Pending());
    }
}

TEST_F(PipeListenerTest, SingleRecordsBecomeTheirEvents) {
    const std::string longName(255, 'n');
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> events;
        bool overflow = false;
    };
    // The bits of a type add up: a created sub-directory is 0x2 with 0x8, giving 0xA, and modify
    // with delete is 0x4 with 0x80, giving 0x84. The overflow case stays last because the listener
    // is shared and HasOverflowed is expected to be false in the cases before it.
    const Case cases[] = {
        {"sub-directory created", Record(1, IN_CREATE | IN_ISDIR, 0, "sub"),
         {"0xA /var/log [sub] wd=1 cookie=0 dev=0 inode=0 config="}},
        {"watched directory deleted", Record(2, IN_DELETE_SELF, 0, ""),
         {"0x1 /data/app [] wd=2 cookie=0 dev=0 inode=0 config="}},
        {"moved from", Record(1, IN_MOVED_FROM, 4242, "a.log"),
         {"0x20 /var/log [a.log] wd=1 cookie=4242 dev=0 inode=0 config="}},
        {"moved to", Record(1, IN_MOVED_TO, 4242, "b.log"),
         {"0x40 /var/log [b.log] wd=1 cookie=4242 dev=0 inode=0 config="}},
        {"file written and deleted bits together", Record(2, IN_MODIFY | IN_DELETE, 0, "c"),
         {"0x84 /data/app [c] wd=2 cookie=0 dev=0 inode=0 config="}},
        {"watch removed", Record(1, IN_IGNORED, 0, ""), {}},
        {"only unmapped bits", Record(1, IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_ATTRIB, 0, "a.log"), {}},
        {"unknown watch descriptor", Record(9, IN_MODIFY, 0, "a.log"), {}},
        {"name cut at its first NUL", Record(1, IN_CREATE, 0, std::string("x.log\0junk", 10), 32),
         {"0x2 /var/log [x.log] wd=1 cookie=0 dev=0 inode=0 config="}},
        {"longest name a record can carry", Record(1, IN_CREATE, 0, longName, 256),
         {"0x2 /var/log [" + longName + "] wd=1 cookie=0 dev=0 inode=0 config="}},
        {"queue overflow", Record(-1, IN_Q_OVERFLOW, 0, ""), {}, true},
    };
    // Drops alarms raised before this test, so that the first case sees only its own.
    test::TakeAlarms();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        Write(c.record);
        EXPECT_EQ(c.events, Read(mListener));
        EXPECT_EQ(c.overflow ? 1U : 0U, capture.Count({"info", "inotify event queue overflow:miss inotify events"}));
        EXPECT_EQ(c.overflow, mListener.HasOverflowed()) << "the pollers take over again";
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (c.overflow) {
            EXPECT_EQ((std::vector<test::RaisedAlarm>{
                          {"INOTIFY_EVENT_OVERFLOW_ALARM", "inotify event queue overflow", "", "", "", "", 1}}),
                      alarms);
        } else {
            EXPECT_TRUE(alarms.empty());
        }
        EXPECT_EQ(0, Pending());
    }
}

TEST_F(PipeListenerTest, NothingPendingReadsNothing) {
    // The pipe blocks: a read here would never return.
    std::vector<Event*> events = {nullptr};
    // The vector goes in holding a null entry and must come back empty, which shows that
    // ReadEvents clears what it is given instead of appending.
    EXPECT_EQ(0, mListener.ReadEvents(events));
    EXPECT_TRUE(events.empty());

    // A listener that never received a descriptor must also return zero events.
    EventListener closed;
    EXPECT_FALSE(closed.IsReady());
    EXPECT_EQ(0, closed.ReadEvents(events));
}

TEST_F(PipeListenerTest, DisabledEventsAreConsumedAndDropped) {
    // Restores the flag when the test ends, even if an assertion leaves it early, so later tests
    // see the value they expect.
    gflags::FlagSaver saver;
    FLAGS_fs_events_inotify_enable = false;
    Write(Record(1, IN_MODIFY, 0, "a.log") + Record(1, IN_CREATE, 0, "b.log"));
    EXPECT_TRUE(Read(mListener).empty());
    // Dropped records must still be drained from the descriptor, or they would turn up as stale
    // events once the flag is on again.
    EXPECT_EQ(0, Pending());

    FLAGS_fs_events_inotify_enable = true;
    Write(Record(1, IN_DELETE, 0, "c.log"));
    EXPECT_EQ((std::vector<std::string>{"0x80 /var/log [c.log] wd=1 cookie=0 dev=0 inode=0 config="}),
              Read(mListener));
}

TEST_F(PipeListenerTest, FailedReadKeepsTheCarriedBytes) {
    const std::string record = Record(1, IN_MODIFY, 0, "a.log");
    // The record is 32 bytes: 20 cover the header and the first four characters of the name, and
    // 12 remain for later.
    Write(record.substr(0, 20));
    EXPECT_TRUE(Read(mListener).empty());

    // The write end answers FIONREAD for the pipe but refuses to be read.
    mListener.InitWithFdForTest(dup(mPipe[1]));
    // FIONREAD reports these 12 bytes, so the listener does attempt the read, which fails with
    // EBADF because the descriptor is write-only.
    Write(record.substr(20));
    {
        test::LogCapture capture;
        EXPECT_TRUE(Read(mListener).empty());
        EXPECT_EQ(1U, capture.Count({"error", "read inotify fd error:Bad file descriptor", "read len:12"}));
    }
    // With a readable descriptor back, the 12 waiting bytes complete the 20 carried since the
    // first read. This works only if neither the failed read nor the change of descriptor discards
    // them.
    mListener.InitWithFdForTest(dup(mPipe[0]));
    EXPECT_EQ((std::vector<std::string>{"0x4 /var/log [a.log] wd=1 cookie=0 dev=0 inode=0 config="}), Read(mListener));
}

TEST_F(PipeListenerTest, ImpossibleNameLengthDropsTheRestOfTheRead) {
    const std::string good = Record(1, IN_MODIFY, 0, "a.log");
    {
        test::LogCapture capture;
        // 257 is past the longest padded name; what follows cannot be framed.
        Write(good + Record(1, IN_MODIFY, 0, "x", 257).substr(0, 16) + good);
        EXPECT_EQ((std::vector<std::string>{"0x4 /var/log [a.log] wd=1 cookie=0 dev=0 inode=0 config="}),
                  Read(mListener));
        EXPECT_EQ(1U, capture.Count({"error", "invalid inotify event, name length:257"}));
        EXPECT_EQ(0U, capture.Count({"half packet"}));
    }
    // A record written afterwards must parse from its own first byte. Had anything of the dropped
    // tail been carried over, this one would be framed at the wrong offset.
    Write(Record(2, IN_CREATE, 0, "b.log"));
    EXPECT_EQ((std::vector<std::string>{"0x2 /data/app [b.log] wd=2 cookie=0 dev=0 inode=0 config="}),
              Read(mListener));
}

TEST_F(PipeListenerTest, QueuedPlainModifyRecordsNeverBecomeEvents) {
    // The check gets the key the event would have had, so that it matches the queue's.
    const int64_t queued = Event("/var/log", "a.log", EVENT_MODIFY, 1).ComputeHashKey();
    std::vector<int64_t> asked;
    size_t calls = 0;
    // The two spans run in parallel: a 1 in `found` marks the key at the same index as already
    // queued. The lambda refers to locals of this test, so the listener must not read again once
    // the body ends.
    mListener.SetQueuedModifyCheck([&](std::span<const int64_t> keys, std::span<uint8_t> found) {
        ++calls;
        ASSERT_EQ(keys.size(), found.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            asked.push_back(keys[i]);
            found[i] = keys[i] == queued ? 1 : 0;
        }
    });
    Write(Record(1, IN_MODIFY, 0, "a.log") + Record(1, IN_MODIFY, 0, "b.log") + Record(2, IN_MODIFY, 0, "a.log")
          + Record(1, IN_MODIFY | IN_DELETE, 0, "a.log") + Record(1, IN_CREATE, 0, "a.log"));
    EXPECT_EQ((std::vector<std::string>{"0x4 /var/log [b.log] wd=1 cookie=0 dev=0 inode=0 config=",
                                        "0x4 /data/app [a.log] wd=2 cookie=0 dev=0 inode=0 config=",
                                        "0x84 /var/log [a.log] wd=1 cookie=0 dev=0 inode=0 config=",
                                        "0x2 /var/log [a.log] wd=1 cookie=0 dev=0 inode=0 config="}),
              Read(mListener))
        << "only the plain MODIFY of the queued key is skipped";
    // Of the five records, three are plain modifies. The one that also carries delete and the
    // create are not looked up, even though they name the queued file.
    EXPECT_EQ(3U, asked.size()) << "only plain MODIFY records are looked up";
    EXPECT_EQ(1U, calls) << "a read's records are looked up together";
}

TEST(EventListenerTest, FlagIsRegistered) {
    test::ExpectFlags({{"fs_events_inotify_enable", "bool", "true", ""}});
}

TEST(EventListenerTest, RealInotifyReportsTheChangesOfAWatchedDirectory) {
    test::TempDir temp;
    const std::string watched = temp.File("watched");
    ASSERT_EQ(0, mkdir(watched.c_str(), 0755));

    EventListener listener;
    ASSERT_TRUE(listener.Init());
    ASSERT_TRUE(listener.IsReady());
    const int32_t wd = listener.AddWatch(watched);
    ASSERT_TRUE(EventListener::IsWatchValid(wd));
    // Adding a directory that is already watched returns the existing descriptor, as inotify does
    // for the same inode.
    EXPECT_EQ(wd, listener.AddWatch(watched));
    listener.SetPathResolver([&](int32_t asked, std::string& dir) {
        if (asked != wd) {
            return false;
        }
        dir = watched;
        return true;
    });

    // The order of these calls fixes the order of the expected list below. Removing the watched
    // directory comes last, so its own deletion ends the sequence and can serve as the stop
    // condition.
    ASSERT_EQ(0, mkdir((watched + "/sub").c_str(), 0755));
    const int fd = open((watched + "/a.log").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const int append = open((watched + "/a.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(5, write(append, "line\n", 5));
    close(append);
    ASSERT_EQ(0, rename((watched + "/a.log").c_str(), (watched + "/b.log").c_str()));
    ASSERT_EQ(0, unlink((watched + "/b.log").c_str()));
    ASSERT_EQ(0, rmdir((watched + "/sub").c_str()));
    ASSERT_EQ(0, rmdir(watched.c_str()));

    std::vector<Event*> collected;
    // The events may arrive over several reads, so they are gathered until the directory's
    // deletion is the last one, for at most ten seconds.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::vector<Event*> events;
            listener.ReadEvents(events);
            collected.insert(collected.end(), events.begin(), events.end());
            return !collected.empty() && collected.back()->GetType() == EVENT_DELETE_SELF;
        },
        std::chrono::seconds(10)));
    struct Expected {
        int32_t type;
        const char* object;
    };
    // Opening and closing the file produce no entry here; only creation, the write, both halves of
    // the rename and the deletions do. The removed sub-directory is 0x80 with 0x8, giving 0x88.
    const Expected expected[] = {{0xA, "sub"},   {0x2, "a.log"}, {0x4, "a.log"}, {0x20, "a.log"},
                                 {0x40, "b.log"}, {0x80, "b.log"}, {0x88, "sub"},  {0x1, ""}};
    ASSERT_EQ(std::size(expected), collected.size());
    for (size_t i = 0; i < collected.size(); ++i) {
        SCOPED_TRACE(Describe(*collected[i]));
        EXPECT_EQ(expected[i].type, collected[i]->GetType());
        EXPECT_EQ(expected[i].object, collected[i]->GetObject());
        EXPECT_EQ(watched, collected[i]->GetSource());
        EXPECT_EQ(wd, collected[i]->GetWd());
    }
    // Entries 3 and 4 are the two halves of the rename, which the kernel ties together with one
    // non-zero cookie.
    EXPECT_NE(0U, collected[3]->GetCookie());
    EXPECT_EQ(collected[3]->GetCookie(), collected[4]->GetCookie());
    for (Event* event : collected) {
        delete event;
    }

    // The watch went with the directory; a live one is removed.
    ASSERT_EQ(0, mkdir(watched.c_str(), 0755));
    const int32_t again = listener.AddWatch(watched);
    ASSERT_TRUE(EventListener::IsWatchValid(again));
    EXPECT_TRUE(listener.RemoveWatch(again));
    listener.Close();
    EXPECT_FALSE(listener.IsReady());
}

} // namespace
} // namespace ferrow
