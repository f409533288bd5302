#include "file_server/event_handler/LogInput.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/FerrowCommonFlags.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/ThreadCacheRelease.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event_handler/LogInputServices.h"
#include "file_server/polling/PollingEventQueue.h"
#include "models/PipelineEventGroup.h"
#include "test/file_server/DiscoveryFixture.h"
#include "test/file_server/event_handler/RecordingLogInputServices.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"
#include "test/support/RecordingEventHandler.h"

DECLARE_int32(check_symbolic_link_interval);
DECLARE_int32(check_base_dir_interval);
DECLARE_int32(check_timeout_interval);
DECLARE_int32(log_input_thread_wait_interval);
DECLARE_int32(check_handler_timeout_interval);
DECLARE_bool(force_close_file_on_container_stopped);
DECLARE_int32(quiet_time_busy_files);
DECLARE_int32(quiet_time_long_busy_files);

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::RecordingEventHandler;
using test::RecordingLogInputServices;

constexpr int64_t kLogInputStart = 1700000000;

std::vector<std::string> DrainNames(LogInput& input) {
    std::vector<std::string> names;
    while (Event* event = input.PopEventQueue()) {
        names.push_back(event->GetObject());
        delete event;
    }
    return names;
}

// A LogInput over recording services, on the fake file-server clock; no idle wait.
class LogInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_log_input_thread_wait_interval = 0;
        // The quiet time's rules of one file: held whenever it grows slowly.
        FLAGS_quiet_time_busy_files = 1;
        SetFileServerClockForTest(mClock.AsFunction());
    }
    void TearDown() override {
        SetFileServerClockForTest(nullptr);
        SetFileServerSleeperForTest(nullptr);
    }
    std::unique_ptr<LogInput> Make(std::function<uint32_t()> draw = [] { return 0u; }) {
        auto services = std::make_unique<RecordingLogInputServices>();
        mServices = services.get();
        auto input = std::make_unique<LogInput>(std::move(services));
        input->SetOffsetDrawForTest(std::move(draw));
        input->SetExitCheck([this] { return mExiting.load(); });
        return input;
    }
    void At(int64_t sec) { mClock.Set(sec * 1000000); }

    gflags::FlagSaver mFlags;
    test::FakeClock mClock{kLogInputStart * 1000000};
    RecordingLogInputServices* mServices = nullptr;
    std::atomic<bool> mExiting{false};
};

TEST_F(LogInputTest, FlagsAreRegistered) {
    test::ExpectFlags({
        {"check_symbolic_link_interval", "int32", "120", "seconds"},
        {"check_base_dir_interval", "int32", "60", "seconds"},
        {"check_timeout_interval", "int32", "600", "seconds"},
        {"log_input_thread_wait_interval", "int32", "20000", "microseconds"},
        {"read_fs_events_interval", "int64", "20000", "microseconds"},
        {"check_handler_timeout_interval", "int32", "180", "seconds"},
        {"dump_inotify_watcher_interval", "int32", "180", "seconds"},
        {"clear_config_match_interval", "int32", "600", "seconds"},
        {"check_block_event_interval", "int32", "1", "seconds"},
        {"read_local_event_interval", "int32", "60", "seconds"},
        {"force_close_file_on_container_stopped",
         "bool",
         "false",
         "whether close file handler immediately when associate container stopped"},
        {"quiet_time_busy_files",
         "int32",
         "100",
         "a slowly growing file is read about once a second, not as it grows, only while at least this many files "
         "were read in this second and the one before; 0: every file is read as it grows"},
        {"quiet_time_long_busy_files",
         "int32",
         "2000",
         "a slowly growing file is read about every four seconds while at least this many files were read in the "
         "last six seconds; 0: never"},
    });
}

TEST_F(LogInputTest, OnlyARepeatedPlainModifyOfOneKeyIsDropped) {
    struct Row {
        const char* name;
        int32_t type;
        const char* config;
        uint64_t dev;
        uint64_t inode;
        bool kept;
    };
    const Row rows[] = {
        {"first modify", EVENT_MODIFY, "c", 1, 2, true},
        {"same modify again", EVENT_MODIFY, "c", 1, 2, false},
        {"other config", EVENT_MODIFY, "d", 1, 2, true},
        {"other device", EVENT_MODIFY, "c", 9, 2, true},
        {"other inode", EVENT_MODIFY, "c", 1, 9, true},
        {"directory modify", EVENT_ISDIR | EVENT_MODIFY, "c", 1, 2, true},
        {"directory modify again", EVENT_ISDIR | EVENT_MODIFY, "c", 1, 2, true},
        {"flush time-out", EVENT_MODIFY | EVENT_READER_FLUSH_TIMEOUT, "c", 1, 2, true},
        {"flush time-out again", EVENT_MODIFY | EVENT_READER_FLUSH_TIMEOUT, "c", 1, 2, true},
        {"create", EVENT_CREATE, "c", 1, 2, true},
        {"create again", EVENT_CREATE, "c", 1, 2, true},
    };
    auto input = Make();
    std::vector<Event*> batch;
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        // One object name for all, so that only the listed fields tell keys apart.
        auto* event = new Event("/logs", "a.log", row.type, 1, 0, row.dev, row.inode);
        event->SetConfigName(row.config);
        event->SetContainerID(row.name); // carries the row's name through the queue
        batch.push_back(event);
        if (row.kept) {
            expected.push_back(row.name);
        }
    }
    input->PushEventQueue(batch);
    EXPECT_TRUE(batch.empty()); // dropped events are deleted, none is left to the caller
    std::vector<std::string> popped;
    while (Event* event = input->PopEventQueue()) {
        SCOPED_TRACE(event->GetContainerID());
        EXPECT_EQ(event->ComputeHashKey(), event->GetHashKey());
        popped.push_back(event->GetContainerID());
        delete event;
    }
    EXPECT_EQ(expected, popped);
}

TEST_F(LogInputTest, AModifyIsAcceptedAgainOnceThePendingOneWasTaken) {
    auto input = Make();
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    EXPECT_EQ(1u, input->GetQueuedEventCount());
    delete input->PopEventQueue();
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    EXPECT_EQ(1u, input->GetQueuedEventCount());
    EXPECT_EQ(std::vector<std::string>{"a.log"}, DrainNames(*input));
    EXPECT_EQ(nullptr, input->PopEventQueue());
}

// The poller's MODIFY of a file carries its dev and inode, inotify's does not: a second
// key of one file, read twice a second at two moments when each had a quiet time.
TEST_F(LogInputTest, ThePollersModifyOfAFileGoesWithInotifysOfItsName) {
    auto polled = [] { return new Event("/logs", "a.log", EVENT_MODIFY, -1, 0, 7, 42); };
    auto notified = [] { return new Event("/logs", "a.log", EVENT_MODIFY, 1); };
    struct Row {
        const char* name;
        std::vector<std::function<Event*()>> pushed;
        size_t queued;
    };
    const Row rows[] = {
        {"the poller's while inotify's is queued", {notified, polled}, 1},
        {"inotify's while the poller's is queued", {polled, notified}, 2},
        {"the poller's twice", {polled, polled}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        for (const auto& make : row.pushed) {
            input->PushEventQueue(make());
        }
        EXPECT_EQ(row.queued, input->GetQueuedEventCount());
        DrainNames(*input);
    }
}

// A directory handler that reads as a modify handler does: it tells the loop how many
// bytes each event's read took (nothing when `bytes` is negative: no reader).
class ReadingHandler : public RecordingEventHandler {
public:
    explicit ReadingHandler(LogInput& input) : mInput(input) {}
    void Handle(const Event& event) override {
        RecordingEventHandler::Handle(event);
        if (bytes >= 0) {
            mInput.NoteRead(bytes);
        }
    }
    int64_t bytes = -1;

private:
    LogInput& mInput;
};

TEST_F(LogInputTest, OnlyASmallReadOfAFileSystemModifyHoldsTheFilesNextOneBack) {
    struct Row {
        const char* name;
        const char* config; // of the event read
        int64_t bytes;      // its read took; negative: no read
        bool held;          // the file's next modify from the file system
    };
    const Row rows[] = {
        {"a small read", "", 100, true},
        {"a read the queue refused", "", 0, true},
        {"a read of a whole block", "", LogInput::kSmallLookBytes, false},
        {"no reader read", "", -1, false},
        {"an event handed back by a handler", "c", 100, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        ReadingHandler handler(*input);
        mServices->mHandler = &handler;
        handler.bytes = row.bytes;
        auto* read = new Event("/logs", "a.log", EVENT_MODIFY, 1);
        read->SetConfigName(row.config);
        input->PushEventQueue(read);
        input->ProcessEvent(input->PopEventQueue());
        input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
        EXPECT_EQ(row.held ? 0u : 1u, input->GetQueuedEventCount());
        EXPECT_EQ(row.held ? 1u : 0u, input->GetWaitingEventCount());
        // A handed-back event of the file is read at once, whatever its file's last read.
        auto* handedBack = new Event("/logs", "a.log", EVENT_MODIFY, 1);
        handedBack->SetConfigName("c");
        input->PushEventQueue(handedBack);
        EXPECT_EQ(row.held ? 1u : 2u, input->GetQueuedEventCount());
    }
}

// An event the blocked-event manager handed back goes to it again, unlooked at, while
// its queue refuses: at each feedback of a full queue every held event came back and was
// looked at, only to be held again.
TEST_F(LogInputTest, AHandedBackEventReachesItsHandlerOnlyOnceItsQueueTakesData) {
    struct Row {
        const char* name;
        int64_t heldFor; // the mark of the manager; -1: not handed back by it
        bool refuses;
        size_t heldAgain;
        size_t handled;
    };
    const Row rows[] = {
        {"handed back, its queue refuses", 7, true, 1, 0},
        {"handed back, its queue takes data", 7, false, 0, 1},
        {"any other event", -1, true, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        RecordingEventHandler handler;
        mServices->mHandler = &handler;
        mServices->mQueueRefuses = row.refuses;
        auto* event = new Event("/logs", "a.log", EVENT_MODIFY, 1);
        event->SetConfigName("c");
        event->SetHeldQueueKey(row.heldFor);
        input->ProcessEvent(event);
        EXPECT_EQ(row.heldAgain, mServices->mHeldAgain.size());
        ASSERT_EQ(row.handled, handler.mEvents.size());
        // Its handler's copies (a read cut short is queued again) are no handed-back events.
        if (row.handled != 0) {
            EXPECT_EQ(-1, handler.mEvents[0].GetHeldQueueKey());
        }
        EXPECT_EQ(row.heldFor != -1 ? 1u : 0u, mServices->Count("holdagain"));
    }
}

// A feedback hands back every held event of its queue, one after the other in the
// queue: once the first finds the queue full again, the rest of that run goes back with
// it; what follows the run (another queue's, an event not handed back, a later one of
// the same queue) is still looked at on its own.
TEST_F(LogInputTest, TheRestOfAFeedbacksRunGoesBackWithTheFirstRefusedOne) {
    auto input = Make();
    RecordingEventHandler handler;
    mServices->mHandler = &handler;
    mServices->mQueueRefuses = true;
    struct Queued {
        const char* name;
        int64_t heldFor;
    };
    const Queued queued[] = {{"a.log", 7}, {"b.log", 7}, {"c.log", 7}, {"d.log", 8}, {"e.log", -1}, {"f.log", 7}};
    for (const Queued& q : queued) {
        auto* event = new Event("/logs", q.name, EVENT_MODIFY, 1);
        event->SetConfigName("c");
        event->SetHeldQueueKey(q.heldFor);
        event->SetHashKey(event->ComputeHashKey()); // as the held table hands it out
        input->PushEventQueue(event);
    }
    auto heldNames = [this] {
        std::vector<std::string> names;
        for (const auto& event : mServices->mHeldAgain) {
            names.push_back(event->GetObject());
        }
        return names;
    };
    input->ProcessEvent(input->PopEventQueue());
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.log", "c.log"}), heldNames());
    EXPECT_EQ(3u, input->GetQueuedEventCount());
    EXPECT_TRUE(handler.mEvents.empty());
    while (Event* event = input->PopEventQueue()) {
        input->ProcessEvent(event);
    }
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.log", "c.log", "d.log", "f.log"}), heldNames());
    ASSERT_EQ(1u, handler.mEvents.size());
    EXPECT_EQ("e.log", handler.mEvents[0].GetObject());
    // Queued again later, a key taken back is not taken for one still queued.
    auto* again = new Event("/logs", "b.log", EVENT_MODIFY, 1);
    again->SetConfigName("c");
    input->PushEventQueue(again);
    EXPECT_EQ(1u, input->GetQueuedEventCount());
}

// Only a file that grows slowly is held: one whose reads take a block a period is read
// as it grows. Held, a busy file cut by a copy and truncate lost the writes of each
// quiet time.
TEST_F(LogInputTest, AFileThatGrowsByABlockAPeriodIsNotHeld) {
    constexpr int64_t kKiB = 1024;
    constexpr int64_t kGapUs = LogInput::kQuietLookUs * 8 / 5; // past any quiet time
    struct Read {
        int64_t atUs;
        int64_t bytes; // negative: no reader read
    };
    struct Row {
        const char* name;
        std::vector<Read> reads;
        bool held; // the file's next modify
    };
    const Row rows[] = {
        {"one small read", {{0, 100}}, true},
        {"a slow file's reads a period apart", {{0, 20 * kKiB}, {kGapUs, 20 * kKiB}}, true},
        {"a first read of a block", {{0, 40 * kKiB}}, false},
        {"a small read after a first read of a block", {{0, 200 * kKiB}, {10 * 1000, 20 * kKiB}}, false},
        {"reads of more than a block a period", {{0, 20 * kKiB}, {kGapUs, 60 * kKiB}}, false},
        {"a busy file's reads", {{0, 60 * kKiB}, {kGapUs, 90 * kKiB}, {kGapUs + 1000, 100}}, false},
        {"a block read within the window under way", {{0, 40 * kKiB}, {1000, 40 * kKiB}}, false},
        {"a busy file gone slow two periods later", {{0, 60 * kKiB}, {kGapUs, 90 * kKiB}, {3 * kGapUs, 100}}, true},
        // As at a rotation: the look that finds another file under the name reads nothing.
        {"a busy file's small read after a look that read nothing",
         {{0, 200 * kKiB}, {kGapUs, 200 * kKiB}, {kGapUs + 1000, -1}, {kGapUs + 2000, 100}},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        ReadingHandler handler(*input);
        mServices->mHandler = &handler;
        const int64_t startUs = mClock.Now();
        for (const Read& read : row.reads) {
            mClock.Set(startUs + read.atUs);
            input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
            ASSERT_EQ(0u, input->GetWaitingEventCount());
            handler.bytes = read.bytes;
            input->ProcessEvent(input->PopEventQueue());
        }
        input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
        EXPECT_EQ(row.held ? 1u : 0u, input->GetWaitingEventCount());
        mClock.Set(startUs);
    }
}

// Held, a copy and truncate takes a quiet time's writes away unread, and each line is
// late by it: a file or a few are read as they grow, only the looks of many files at
// once are worth it. The count is of the files read in this second of the clock and
// the one before: a file held is read at most one and a half periods apart.
TEST_F(LogInputTest, ASlowFileIsHeldOnlyWhileManyFilesAreRead) {
    constexpr int64_t kPeriod = LogInput::kQuietLookUs;
    struct Look {
        int64_t atUs; // from the start of a second of the clock
        const char* file;
    };
    struct Row {
        const char* name;
        int32_t busyFiles; // the setting
        std::vector<Look> looks;
        bool held; // the last file's next modify
    };
    const Row rows[] = {
        {"one file fewer than the setting", 4, {{0, "a"}, {0, "b"}, {0, "c"}}, false},
        {"as many files as the setting", 4, {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}}, true},
        {"a file read twice counts once", 4, {{0, "a"}, {0, "b"}, {0, "c"}, {kPeriod / 2, "c"}}, false},
        {"files read in the second before count",
         4,
         {{0, "a"}, {0, "b"}, {kPeriod + kPeriod / 2, "c"}, {kPeriod + kPeriod / 2, "d"}},
         true},
        {"a file read again in the next second counts once",
         4,
         {{0, "a"}, {0, "b"}, {0, "c"}, {kPeriod + 1, "c"}},
         false},
        {"files read two seconds before do not count",
         4,
         {{0, "a"}, {0, "b"}, {2 * kPeriod, "c"}, {2 * kPeriod, "d"}},
         false},
        {"0 holds no file", 0, {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}}, false},
        {"1 holds a lone slow file", 1, {{0, "a"}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_quiet_time_busy_files = row.busyFiles;
        auto input = Make();
        ReadingHandler handler(*input);
        mServices->mHandler = &handler;
        handler.bytes = 100;
        const int64_t startUs = (mClock.Now() / kPeriod + 1) * kPeriod;
        for (const Look& look : row.looks) {
            mClock.Set(startUs + look.atUs);
            input->PushEventQueue(new Event("/logs", std::string(look.file) + ".log", EVENT_MODIFY, 1));
            ASSERT_EQ(0u, input->GetWaitingEventCount()) << look.file;
            input->ProcessEvent(input->PopEventQueue());
        }
        input->PushEventQueue(new Event("/logs", std::string(row.looks.back().file) + ".log", EVENT_MODIFY, 1));
        EXPECT_EQ(row.held ? 1u : 0u, input->GetWaitingEventCount());
    }
}

// A file written at 20 KiB a second, looked at as each quiet time ends, some looks a
// little late (the dispatch's delay), some writes seen first by the poller: every look
// holds its next write back. Counted in fixed periods, two looks fell into one whenever
// a look came early against the one before, and the file went unheld for the rest of
// the period; keyed with its dev and inode, the poller's went unheld at all.
TEST_F(LogInputTest, ASlowFileLookedAtAsItsQuietTimesEndStaysHeld) {
    constexpr int64_t kBytesPerPeriod = 20 * 1024;
    constexpr int64_t kDelaysUs[] = {30 * 1000, 0, 10 * 1000, 0};
    const int64_t key = Event("/logs", "a.log", EVENT_MODIFY, 1).ComputeHashKey();
    auto input = Make();
    input->StartOnThisThreadForTest();
    ReadingHandler handler(*input);
    mServices->mHandler = &handler;
    handler.bytes = kBytesPerPeriod;
    int64_t lookUs = mClock.Now();
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    input->ProcessEvent(input->PopEventQueue());
    for (int look = 0; look < 40; ++look) {
        SCOPED_TRACE(look);
        mClock.Set(lookUs + 50 * 1000);
        input->PushEventQueue(look % 3 == 1 ? new Event("/logs", "a.log", EVENT_MODIFY, -1, 0, 7, 42)
                                            : new Event("/logs", "a.log", EVENT_MODIFY, 1));
        ASSERT_EQ(1u, input->GetWaitingEventCount());
        const int64_t nextUs = LogInput::QuietEndUs(lookUs, key) + kDelaysUs[look % 4];
        mClock.Set(nextUs);
        input->TryReadEvents(true);
        Event* event = input->PopEventQueue();
        ASSERT_NE(nullptr, event);
        handler.bytes = kBytesPerPeriod * (nextUs - lookUs) / LogInput::kQuietLookUs;
        input->ProcessEvent(event);
        lookUs = nextUs;
    }
}

// A slow file that turns busy is held once: the held look takes a block before its
// window spans a period, and the slow rate of the window before must not hold the next
// write back too; held until the window is over, a copy and truncate loses its writes.
TEST_F(LogInputTest, ASlowFileThatTurnsBusyIsHeldOnce) {
    const int64_t key = Event("/logs", "a.log", EVENT_MODIFY, 1).ComputeHashKey();
    auto input = Make();
    input->StartOnThisThreadForTest();
    ReadingHandler handler(*input);
    mServices->mHandler = &handler;
    // A look whose quiet time ends before a period has passed.
    int64_t lookUs = mClock.Now();
    while (LogInput::QuietEndUs(lookUs, key) - lookUs >= LogInput::kQuietLookUs) {
        lookUs += LogInput::kQuietLookUs / LogInput::kQuietMoments;
    }
    mClock.Set(lookUs);
    handler.bytes = 20 * 1024;
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    input->ProcessEvent(input->PopEventQueue());
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    ASSERT_EQ(1u, input->GetWaitingEventCount()) << "slow: held";

    mClock.Set(LogInput::QuietEndUs(lookUs, key));
    input->TryReadEvents(true);
    handler.bytes = 4 * LogInput::kSmallLookBytes;
    input->ProcessEvent(input->PopEventQueue());
    mClock.Set(mClock.Now() + 1000);
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    EXPECT_EQ(0u, input->GetWaitingEventCount()) << "busy: read as it grows";
    EXPECT_EQ(1u, input->GetQueuedEventCount());
}

TEST_F(LogInputTest, TheWritesOfAQuietTimeMergeIntoOneEventReadWhenItEnds) {
    auto input = Make();
    input->StartOnThisThreadForTest();
    ReadingHandler handler(*input);
    mServices->mHandler = &handler;
    handler.bytes = 1000;
    const int64_t startUs = mClock.Now();
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    input->ProcessEvent(input->PopEventQueue());

    // Writes of a.log within the quiet time become one waiting event; b.log goes on.
    mClock.Advance(50 * 1000);
    for (int i = 0; i < 3; ++i) {
        input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    }
    input->PushEventQueue(new Event("/logs", "b.log", EVENT_MODIFY, 1));
    input->TryReadEvents(true);
    EXPECT_EQ(std::vector<std::string>{"b.log"}, DrainNames(*input));
    EXPECT_EQ(1u, input->GetWaitingEventCount());
    // The idle wait ends when it falls due, not at the next periodic check.
    const int64_t dueUs
        = LogInput::QuietEndUs(startUs, Event("/logs", "a.log", EVENT_MODIFY, 1).ComputeHashKey());
    EXPECT_EQ((dueUs - mClock.Now() + 999) / 1000, input->MillisecondsToNextCheck(mClock.Now()));

    mClock.Set(dueUs - 1);
    input->TryReadEvents(true);
    EXPECT_EQ(0u, input->GetQueuedEventCount());
    mClock.Set(dueUs);
    input->TryReadEvents(true);
    EXPECT_EQ(0u, input->GetWaitingEventCount());
    EXPECT_EQ(std::vector<std::string>{"a.log"}, DrainNames(*input));

    // The next small read starts the next quiet time; at exit nothing waits.
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    input->ProcessEvent(input->PopEventQueue());
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_MODIFY, 1));
    EXPECT_EQ(1u, input->GetWaitingEventCount());
    mExiting = true;
    input->TryReadEvents(true);
    EXPECT_EQ(std::vector<std::string>{"a.log"}, DrainNames(*input));
}

// Writes held in a quiet time go ahead of an event that takes their file away: behind
// it, a container's stop or a directory's removal closed or dropped the reader with the
// held tail unread. Other files' writes stay held.
TEST_F(LogInputTest, WhatTakesAFileAwayComesAfterItsHeldWrites) {
    struct Row {
        const char* name;
        Event event;
        std::set<std::string> released;
    };
    const Row rows[] = {
        {"a file deleted", Event("/logs", "a.log", EVENT_DELETE, 1), {"a.log", "b.log"}},
        {"a file moved out", Event("/logs", "b.log", EVENT_MOVED_FROM, 1), {"a.log", "b.log"}},
        {"a directory deleted", Event("/logs", "", EVENT_DELETE_SELF, 1), {"a.log", "b.log", "c.log"}},
        {"a sub-directory moved out", Event("/logs", "sub", EVENT_MOVED_FROM | EVENT_ISDIR, 1),
         {"a.log", "b.log", "c.log"}},
        {"a container stopped", Event("/logs/sub", "", EVENT_CONTAINER_STOPPED | EVENT_ISDIR, 1), {"c.log"}},
        {"a file created", Event("/logs", "e.log", EVENT_CREATE, 1), {}},
        {"a file of a directory of a like name deleted", Event("/log", "a.log", EVENT_DELETE, 1), {}},
    };
    const std::pair<const char*, const char*> files[] = {
        {"/logs", "a.log"}, {"/logs", "b.log"}, {"/logs/sub", "c.log"}, {"/other", "d.log"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        ReadingHandler handler(*input);
        mServices->mHandler = &handler;
        handler.bytes = 100;
        for (const auto& [dir, name] : files) {
            input->PushEventQueue(new Event(dir, name, EVENT_MODIFY, 1));
            input->ProcessEvent(input->PopEventQueue());
            input->PushEventQueue(new Event(dir, name, EVENT_MODIFY, 1));
        }
        ASSERT_EQ(4u, input->GetWaitingEventCount());

        input->PushEventQueue(new Event(row.event));
        std::vector<std::string> queued = DrainNames(*input);
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(row.event.GetObject(), queued.back());
        queued.pop_back();
        EXPECT_EQ(row.released, std::set<std::string>(queued.begin(), queued.end()));
        EXPECT_EQ(row.released.size(), queued.size());
        EXPECT_EQ(4u - row.released.size(), input->GetWaitingEventCount());
    }
}

TEST_F(LogInputTest, AQuietTimeEndsAtItsKeysMomentOfThePeriodHalfAPeriodAwayAtLeast) {
    constexpr int64_t kPeriod = LogInput::kQuietLookUs;
    constexpr int64_t kStep = kPeriod / LogInput::kQuietMoments;
    static_assert(LogInput::kQuietMoments == 10, "the keys below name moments of ten");
    struct Row {
        const char* name;
        int64_t nowUs;
        int64_t key;
        int64_t endUs;
        int64_t periods = 1;
    };
    const Row rows[] = {
        {"a moment more than half a period ahead is waited for", 10 * kPeriod, 7, 10 * kPeriod + 7 * kStep},
        {"a moment half a period ahead is taken", 10 * kPeriod + kStep, 6, 10 * kPeriod + 6 * kStep},
        {"a moment nearer than half a period is taken one period later", 10 * kPeriod + 1, 5,
         11 * kPeriod + 5 * kStep},
        {"a look at its own moment waits one whole period", 10 * kPeriod + 3 * kStep, 3, 11 * kPeriod + 3 * kStep},
        {"keys that share their last digit share their moment", 10 * kPeriod, 17, 10 * kPeriod + 7 * kStep},
        {"a negative key has its moment too", 10 * kPeriod, -1,
         10 * kPeriod + static_cast<int64_t>(std::numeric_limits<uint64_t>::max() % 10) * kStep},
        {"two periods: a moment more than a period ahead is waited for", 10 * kPeriod, 7, 10 * kPeriod + 14 * kStep,
         2},
        {"two periods: a moment nearer than a period is taken two periods later", 10 * kPeriod, 3,
         12 * kPeriod + 6 * kStep, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.endUs, LogInput::QuietEndUs(row.nowUs, row.key, row.periods));
    }
}

// Where the looks of very many files are most of the work, a slow file is held longer:
// held for one period, ten thousand files cost ten thousand looks and groups a second.
// The files held so are looked at seconds apart, and still count as read: counted over
// less than the longest quiet time, the crowd would seem to shrink by being held.
TEST_F(LogInputTest, ASlowFileIsHeldLongerOnlyWhileVeryManyFilesAreRead) {
    constexpr int64_t kPeriod = LogInput::kQuietLookUs;
    struct Row {
        const char* name;
        int32_t longBusyFiles; // the setting
        int32_t files; // read before the last file's next modify, the last one included
        int64_t agoUs; // how long before the last one the others were read
        int64_t periods; // of its quiet time
    };
    const Row rows[] = {
        {"one file fewer than the setting", 3, 2, 0, 1},
        {"as many files as the setting", 3, 3, 0, LogInput::kLongQuietPeriods},
        {"files read within the longest quiet time", 3, 3, (LogInput::kLongQuietReach - 1) * kPeriod,
         LogInput::kLongQuietPeriods},
        {"files read before the longest quiet time", 3, 3, LogInput::kLongQuietReach * kPeriod, 1},
        {"0 never holds longer", 0, 3, 0, 1},
    };
    const int64_t key = Event("/logs", "f0.log", EVENT_MODIFY, 1).ComputeHashKey();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_quiet_time_long_busy_files = row.longBusyFiles;
        auto input = Make();
        ReadingHandler handler(*input);
        mServices->mHandler = &handler;
        handler.bytes = 100;
        const int64_t startUs = mClock.Now();
        for (int32_t file = row.files - 1; file >= 0; --file) {
            mClock.Set(file == 0 ? startUs : startUs - row.agoUs);
            input->PushEventQueue(new Event("/logs", "f" + std::to_string(file) + ".log", EVENT_MODIFY, 1));
            input->ProcessEvent(input->PopEventQueue());
        }
        input->PushEventQueue(new Event("/logs", "f0.log", EVENT_MODIFY, 1));
        ASSERT_EQ(1u, input->GetWaitingEventCount());
        const int64_t endUs = LogInput::QuietEndUs(startUs, key, row.periods);
        mClock.Set(endUs - 1);
        input->TryReadEvents(true);
        EXPECT_EQ(1u, input->GetWaitingEventCount());
        mClock.Set(endUs);
        input->TryReadEvents(true);
        EXPECT_EQ(std::vector<std::string>{"f0.log"}, DrainNames(*input));
        mClock.Set(startUs);
    }
}

TEST_F(LogInputTest, EachCheckRunsAtItsIntervalAndNotBefore) {
    // Offsets drawn 1, 2, 3 ... in the order base directories, symbolic links, handler
    // time-outs, watcher dump, memory sweep, match cache, gauges.
    struct Row {
        const char* call;
        int64_t firstDue;
    };
    const Row rows[] = {
        {"block", kLogInputStart + 1},
        {"timeout", kLogInputStart + 600},
        {"basedir", kLogInputStart - 1 + 60},
        {"symlink", kLogInputStart - 2 + 120},
        {"handlertimeout", kLogInputStart - 3 + 180},
        {"dump", kLogInputStart - 4 + 181}, // strictly more than its interval
        {"clear", kLogInputStart - 6 + 601}, // strictly more than its interval
        {"gauges", kLogInputStart - 7 + 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        At(kLogInputStart);
        uint32_t draws = 0;
        auto input = Make([&draws] { return ++draws; });
        input->StartOnThisThreadForTest();
        At(row.firstDue - 1);
        ASSERT_TRUE(input->RunPassForTest());
        EXPECT_EQ(0u, mServices->Count(row.call));
        At(row.firstDue);
        ASSERT_TRUE(input->RunPassForTest());
        EXPECT_EQ(1u, mServices->Count(row.call));
        ASSERT_TRUE(input->RunPassForTest());
        EXPECT_EQ(1u, mServices->Count(row.call)); // the interval starts again
        EXPECT_EQ(7u, draws);
    }
}

// The checks run on the steady clock: a wall clock set back an hour holds none of them
// back for that hour.
TEST_F(LogInputTest, AWallClockSetBackHoldsNoCheckBack) {
    test::FakeClock steady{kLogInputStart * 1000000};
    SetFileServerSteadyClockForTest(steady.AsFunction());
    auto input = Make();
    input->StartOnThisThreadForTest();
    At(kLogInputStart - 3600);
    steady.Advance(1000000);
    ASSERT_TRUE(input->RunPassForTest());
    EXPECT_EQ(1u, mServices->Count("block"));
    SetFileServerSteadyClockForTest(nullptr);
}

// A handler that pushes blocks as the modify handler does on the loop thread: each one
// leaves the processing threads' wake-up owed.
class PushingHandler : public RecordingEventHandler {
public:
    explicit PushingHandler(QueueKey key) : mKey(key) {}
    void Handle(const Event& event) override {
        RecordingEventHandler::Handle(event);
        for (int i = 0; i < blocks; ++i) {
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            group.AddLogEvent();
            ProcessQueueManager::GetInstance()->PushQueue(
                mKey, std::make_unique<ProcessQueueItem>(std::move(group), 0), false);
        }
    }
    int blocks = 1;

private:
    QueueKey mKey;
};

// A processing thread woken for each of ten thousand small blocks a second sleeps and
// wakes as often; but a block whose wake-up stays owed waits for the next one. The loop
// settles after a burst's pushes, a moment after the first, and before it sleeps.
TEST_F(LogInputTest, TheProcessingThreadsAreWokenOncePerBurstOfBlocks) {
    struct Look {
        int64_t atUs; // after the first look
        int blocks;
    };
    struct Row {
        const char* name;
        std::vector<Look> looks;
        std::vector<uint32_t> owedAfter; // after each look's pass
    };
    const uint32_t burst = LogInput::kOwedWakePushes;
    const Row rows[] = {
        {"a look of one block", {{0, 1}}, {1}},
        {"a burst's blocks in one look", {{0, static_cast<int>(burst)}}, {0}},
        {"looks that make a burst", {{0, 1}, {10, 1}, {20, static_cast<int>(burst) - 2}}, {1, 2, 0}},
        {"a second look a moment later", {{0, 1}, {LogInput::kOwedWakeUs, 1}}, {1, 0}},
        {"a look within the moment", {{0, 1}, {LogInput::kOwedWakeUs - 1, 1}}, {1, 2}},
    };
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    const auto context = std::make_unique<CollectionPipelineContext>();
    context->SetConfigName("owed-wake-ups");
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("owed-wake-ups");
    ASSERT_TRUE(queues->CreateOrUpdateCircularQueue(key, 0, 1000, *context));
    test::FakeClock steady{kLogInputStart * 1000000};
    SetFileServerSteadyClockForTest(steady.AsFunction());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        queues->SettleOwedWakes();
        auto input = Make();
        PushingHandler handler(key);
        mServices->mHandler = &handler;
        input->StartOnThisThreadForTest();
        const int64_t startUs = steady.Now();
        for (size_t i = 0; i < row.looks.size(); ++i) {
            steady.Set(startUs + row.looks[i].atUs);
            handler.blocks = row.looks[i].blocks;
            input->PushEventQueue(new Event("/logs", "a" + std::to_string(i) + ".log", EVENT_MODIFY, 1));
            ASSERT_TRUE(input->RunPassForTest());
            EXPECT_EQ(row.owedAfter[i], queues->OwedWakes()) << "look " << i;
        }
        // Nothing left to do: the loop settles before it sleeps.
        ASSERT_TRUE(input->RunPassForTest());
        EXPECT_EQ(0u, queues->OwedWakes());
    }
    SetFileServerSteadyClockForTest(nullptr);
    queues->DeleteQueue(key);
}

TEST_F(LogInputTest, TheThreadCacheGoesBackOnceTenSecondsAfterTheLastEvent) {
    struct Step {
        const char* what;
        int64_t at;
        bool event;
        int releases;
    };
    const int64_t t = kLogInputStart + 5;
    const Step steps[] = {
        {"idle since the start: nothing to hand back", t, false, 0},
        {"an event", t, true, 0},
        {"9 s later", t + 9, false, 0},
        {"10 s later", t + 10, false, 1},
        {"still idle", t + 40, false, 1},
        {"the next event", t + 40, true, 1},
        {"10 s after it", t + 50, false, 2},
    };
    static int releases;
    releases = 0;
    SetThreadCacheRelease([] { ++releases; });
    At(kLogInputStart);
    auto input = Make();
    input->StartOnThisThreadForTest();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        At(step.at);
        if (step.event) {
            std::vector<Event*> batch{new Event("/logs", "a.log", EVENT_MODIFY, 1, 0, 1, 2)};
            input->PushEventQueue(batch);
        }
        ASSERT_TRUE(input->RunPassForTest());
        EXPECT_EQ(nullptr, input->PopEventQueue());
        EXPECT_EQ(step.releases, releases);
    }
    SetThreadCacheRelease(nullptr);
}

TEST_F(LogInputTest, AnIdlePassSleepsUntilItsNextCheckFallsDue) {
    // Offsets drawn 1 to 7, as above: the gauges' refresh (7 s back, every 40 s) comes
    // first, 33 s after the start; every other check later.
    struct Row {
        const char* name;
        int64_t atMs; // since the start
        bool held;
        int64_t waitMs;
    };
    const Row rows[] = {
        {"nothing held: until the gauges' refresh", 10000, false, 23000},
        {"no longer than the refresh interval", 0, false, 30000},
        {"events held: the blocked-event check, once a second", 250, true, 750},
        {"a check overdue: no sleep", 34000, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        At(kLogInputStart);
        uint32_t draws = 0;
        auto input = Make([&draws] { return ++draws; });
        input->StartOnThisThreadForTest();
        mServices->mHasBlockedEvents = row.held;
        EXPECT_EQ(row.waitMs, input->MillisecondsToNextCheck(kLogInputStart * 1000000 + row.atMs * 1000));
    }
}

TEST_F(LogInputTest, UnderMemoryPressureFourChecksRunTogetherEvery600Seconds) {
    // Intervals the sweep alone can reach; the constructor copies two of them.
    FLAGS_check_timeout_interval = 100000;
    FLAGS_check_base_dir_interval = 100000;
    FLAGS_check_symbolic_link_interval = 100000;
    FLAGS_check_handler_timeout_interval = 100000;
    const char* swept[] = {"timeout", "basedir", "symlink", "handlertimeout"};
    for (const bool pressure : {false, true}) {
        SCOPED_TRACE(pressure ? "under pressure" : "without pressure");
        At(kLogInputStart);
        auto input = Make();
        input->StartOnThisThreadForTest();
        if (pressure) {
            input->SetMemoryPressure();
        }
        const std::pair<int64_t, size_t> passes[] = {{kLogInputStart + 600, 0},
                                                     {kLogInputStart + 601, 1},
                                                     {kLogInputStart + 1201, 1},
                                                     {kLogInputStart + 1202, 2}};
        for (const auto& [at, runs] : passes) {
            SCOPED_TRACE(at - kLogInputStart);
            At(at);
            ASSERT_TRUE(input->RunPassForTest());
            for (const char* call : swept) {
                EXPECT_EQ(pressure ? runs : 0u, mServices->Count(call)) << call;
            }
        }
    }
}

TEST_F(LogInputTest, AtExitTheLoopEndsAfterThePassOrOnceAllFilesAreRead) {
    for (const bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "full drain" : "no drain");
        FLAGS_enable_full_drain_mode = drain;
        auto input = Make();
        input->StartOnThisThreadForTest();
        mExiting = false;
        EXPECT_TRUE(input->RunPassForTest());
        mExiting = true;
        if (drain) {
            EXPECT_TRUE(input->RunPassForTest());
            EXPECT_TRUE(input->RunPassForTest());
            mServices->SetAllFileRead(true);
        }
        EXPECT_FALSE(input->RunPassForTest());
        EXPECT_TRUE(input->IsPaused()); // later reads and throttles return at once
        EXPECT_EQ(drain ? 3u : 0u, mServices->Count("allread"));
    }
}

// Blocks in its first Handle until released and notes whether the loop was asked to
// pause by then.
class BlockingHandler : public EventHandler {
public:
    explicit BlockingHandler(LogInput& input) : mInput(input) {}

    void Handle(const Event&) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (++mCalls == 1) {
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mReleased; });
            mSawPause = mInput.IsPaused();
        }
        mChanged.notify_all();
    }
    bool DumpReaderMeta(bool, bool) override { return true; }

    int Calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }
    bool SawPause() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSawPause;
    }

private:
    LogInput& mInput;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCalls = 0;
    bool mReleased = false;
    bool mSawPause = false;
};

TEST_F(LogInputTest, HoldOnParksTheLoopBetweenPassesUntilResume) {
    auto input = Make();
    BlockingHandler handler(*input);
    mServices->mHandler = &handler;
    input->PushEventQueue(new Event("/logs", "a.log", EVENT_CREATE, 1));
    input->PushEventQueue(new Event("/logs", "b.log", EVENT_CREATE, 1));
    input->Start();
    ASSERT_TRUE(test::WaitUntil([&] { return handler.Calls() == 1; }, 10s));

    std::atomic<bool> held{false};
    std::thread holder([&] {
        input->HoldOn();
        held = true;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return input->IsPaused(); }, 10s));
    EXPECT_FALSE(held.load()); // the pass in progress has not ended
    handler.Release();
    holder.join();
    EXPECT_TRUE(handler.SawPause());
    // Held: no further pass takes the second event.
    EXPECT_EQ(1, handler.Calls());
    EXPECT_EQ(1u, input->GetQueuedEventCount());

    input->Resume();
    ASSERT_TRUE(test::WaitUntil([&] { return handler.Calls() == 2; }, 10s));
    mExiting = true;
    input->HoldOn(); // at exit: waits until the loop has ended
    EXPECT_TRUE(input->IsPaused());
}

TEST_F(LogInputTest, StartRunsOneThreadWithOneSetOfGauges) {
    MetricsRecordRef& record = FileServer::GetInstance()->GetMetricsRecordRef();
    const size_t before = record->GetIntGauges().size();
    auto input = Make();
    input->Start();
    input->Start();
    EXPECT_EQ(before + 4, record->GetIntGauges().size());
    ASSERT_TRUE(test::WaitUntil([&] { return mServices->Count("refresh") == 1; }, 10s));
    mExiting = true;
    input->HoldOn();
    EXPECT_EQ(1u, mServices->Count("refresh"));
}

TEST_F(LogInputTest, HoldOnAtExitWithoutAThreadReturnsAtOnce) {
    auto input = Make();
    mExiting = true;
    input->HoldOn();
    EXPECT_FALSE(input->IsPaused());
}

// A file created just before a stop must get its reader, and so a checkpoint entry, or
// a rename while the agent is down hides it for good.
TEST_F(LogInputTest, AtExitOnlyTheQueuedFileCreationsStillReachTheirHandler) {
    auto input = Make();
    RecordingEventHandler handler;
    mServices->mHandler = &handler;
    input->PushEventQueue(new Event("/logs", "first.log", EVENT_MODIFY, 1)); // the one pass takes it
    input->PushEventQueue(new Event("/logs", "new.log", EVENT_CREATE, 1));
    input->PushEventQueue(new Event("/logs", "old.log", EVENT_MODIFY, 1));
    input->PushEventQueue(new Event("/logs", "gone.log", EVENT_DELETE, 1));
    input->PushEventQueue(new Event("/logs", "sub", EVENT_CREATE | EVENT_ISDIR, 1));
    input->PushEventQueue(new Event("/logs", "later.log", EVENT_CREATE, 1));
    mExiting = true;
    input->Start();
    input->HoldOn();

    std::vector<std::string> handled;
    for (const Event& event : handler.mEvents) {
        handled.push_back(event.GetObject());
    }
    EXPECT_EQ((std::vector<std::string>{"first.log", "new.log", "later.log"}), handled);
    EXPECT_EQ((std::vector<std::string>{"old.log", "gone.log", "sub"}), DrainNames(*input));
}

TEST_F(LogInputTest, ThrottleAdjustsTheSleepCountByCpuUsageOncePerSecond) {
    std::atomic<int64_t> sleptMs{0};
    SetFileServerSleeperForTest([&](int64_t ms) { sleptMs += ms; });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        float level;
        int calls;
        int32_t after;
    };
    const Row rows[] = {
        {"2.0 eight times reaches the top", 2.0f, 8, 50},
        {"and stays there", 2.0f, 12, 50},
        {"1.2 adds two", 1.2f, 1, 12},
        {"1.0 adds one", 1.0f, 1, 11},
        {"0.95 keeps", 0.95f, 1, 10},
        // 0.9 in single precision lies just below 0.9 in double precision.
        {"0.9f takes one", 0.9f, 1, 9},
        {"0.6 takes one", 0.6f, 1, 9},
        {"0.3 takes two", 0.3f, 1, 8},
        {"0.1 takes five", 0.1f, 1, 5},
        {"0.1 stops at zero", 0.1f, 3, 0},
        {"not a number takes five", nan, 1, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = Make();
        input->SetCpuUsageSource([&row] { return std::make_pair(row.level, 1.0f); });
        for (int i = 0; i < row.calls; ++i) {
            At(kLogInputStart + 1 + i);
            input->ThrottleByCpuUsage();
        }
        EXPECT_EQ(row.after, input->GetSleepCount());
    }

    // Two calls in one second adjust once; each call sleeps the count before adjusting.
    auto input = Make();
    input->SetCpuUsageSource([] { return std::make_pair(2.4f, 2.0f); });
    sleptMs = 0;
    At(kLogInputStart + 1);
    input->ThrottleByCpuUsage();
    input->ThrottleByCpuUsage();
    EXPECT_EQ(12, input->GetSleepCount());
    EXPECT_EQ((10 + 12) * 20, sleptMs.load());
}

TEST_F(LogInputTest, ThrottleReadsEventsEveryFifthSleepOnlyOnTheLoopThread) {
    std::atomic<int> sleeps{0};
    SetFileServerSleeperForTest([&](int64_t) { ++sleeps; });
    auto input = Make();
    input->SetCpuUsageSource([] { return std::make_pair(0.95f, 1.0f); });
    input->ThrottleByCpuUsage(); // before the loop: no source of events yet, sleeps only
    EXPECT_EQ(10, sleeps.load());
    EXPECT_EQ(0u, mServices->Count("inotify"));

    input->StartOnThisThreadForTest();
    input->ThrottleByCpuUsage();
    EXPECT_EQ(20, sleeps.load());
    EXPECT_EQ(2u, mServices->Count("inotify")); // forced: no spacing applies

    std::thread other([&] { input->ThrottleByCpuUsage(); });
    other.join();
    EXPECT_EQ(30, sleeps.load());
    EXPECT_EQ(2u, mServices->Count("inotify"));

    // Without a source there is no throttle at all.
    auto unthrottled = Make();
    unthrottled->ThrottleByCpuUsage();
    EXPECT_EQ(30, sleeps.load());
}

// A scripted producer for every source: inotify records written into a pipe, one
// released blocked event, two polling events and one container-stopped notice.
class ProducerServices : public FileDiscoveryServices {
public:
    using FileDiscoveryServices::FileDiscoveryServices;
    void GetContainerStoppedEvents(std::vector<Event*>& events) override {
        if (mStoppedNotices > 0) {
            --mStoppedNotices;
            events.push_back(new Event("/containers/c1", "stopped", EVENT_ISDIR | EVENT_CONTAINER_STOPPED, -1));
        }
    }
    int mStoppedNotices = 1;
};

class LogInputDispatchTest : public test::DiscoveryFixture {
protected:
    void SetUp() override {
        FLAGS_log_input_thread_wait_interval = 0;
        test::DiscoveryFixture::SetUp();
    }
    void MakeInput(std::unique_ptr<LogInputServices> services = nullptr) {
        if (!services) {
            services = std::make_unique<FileDiscoveryServices>(*mDispatcher, mBlocked, mPolling);
        }
        mInput = std::make_unique<LogInput>(std::move(services));
        mDispatcher->SetEventSink(mInput.get());
    }
    void Process(const std::string& source, const std::string& object, int32_t type, const std::string& id = "") {
        auto* event = new Event(source, object, type, -1);
        event->SetContainerID(id);
        mInput->ProcessEvent(event);
    }
    // Writes one inotify record for `wd` into the listener's pipe.
    void WriteRecord(int32_t wd, const std::string& name, uint32_t mask = IN_MODIFY) {
        std::string record(sizeof(inotify_event) + 16, '\0');
        inotify_event header{};
        header.wd = wd;
        header.mask = mask;
        header.len = 16;
        std::memcpy(record.data(), &header, sizeof(header));
        std::memcpy(record.data() + sizeof(header), name.data(), name.size());
        ASSERT_EQ(static_cast<ssize_t>(record.size()), write(mPipe[1], record.data(), record.size()));
    }
    // The dispatcher reads its inotify records from a pipe the test writes.
    void UseInotifyPipe() {
        AppConfig::GetInstance()->SetNoInotifyForTest(true);
        ASSERT_EQ(0, pipe(mPipe));
        mDispatcher.reset();
        mListener = std::make_unique<EventListener>();
        mListener->InitWithFdForTest(mPipe[0]);
        mDispatcher = std::make_unique<EventDispatcher>(mListener.get(), mManager.get());
        mDispatcher->SetFileCheckpointStore(&mStore);
    }
    void TearDown() override {
        mInput.reset();
        if (mPipe[1] >= 0) {
            close(mPipe[1]);
        }
        test::DiscoveryFixture::TearDown();
    }

    BlockedEventManager mBlocked;
    PollingEventQueue mPolling;
    std::unique_ptr<LogInput> mInput;
    int mPipe[2] = {-1, -1};
};

TEST_F(LogInputDispatchTest, ProducersAreQueuedInOrderAndInotifyIsSpaced) {
    UseInotifyPipe();
    test::FileConfig& config = Add("c", test::FilePathParams(mTree.Path("w") + "/*.log"));
    const std::string dir = mTree.Dir("w");
    ASSERT_TRUE(Register(dir, config));
    MakeInput(std::make_unique<ProducerServices>(*mDispatcher, mBlocked, mPolling));

    WriteRecord(Wd(dir), "inotify");
    mBlocked.UpdateBlockEvent(7, "c", Event(dir, "blocked", EVENT_MODIFY, -1), DevInode(1, 1), kLogInputStart);
    mBlocked.Feedback(7);
    mPolling.PushEvent(new Event(dir, "poll1", EVENT_CREATE, -1));
    mPolling.PushEvent(new Event(dir, "poll2", EVENT_CREATE, -1));
    mInput->TryReadEvents(false);
    EXPECT_EQ((std::vector<std::string>{"inotify", "blocked", "poll1", "poll2", "stopped"}), DrainNames(*mInput));
    EXPECT_EQ(test::kDiscoveryStartSec, mInput->GetLastReadEventTime());

    // Within 20 ms inotify waits, unless forced.
    WriteRecord(Wd(dir), "later");
    mClock.Advance(19999);
    mInput->TryReadEvents(false);
    EXPECT_TRUE(DrainNames(*mInput).empty());
    mInput->TryReadEvents(true);
    EXPECT_EQ(std::vector<std::string>{"later"}, DrainNames(*mInput));

    // Paused: nothing is read, the sign of life stays.
    WriteRecord(Wd(dir), "paused");
    mClock.Advance(60 * 1000000);
    mInput->HoldOn();
    mInput->TryReadEvents(true);
    EXPECT_EQ(0u, mInput->GetQueuedEventCount());
    EXPECT_EQ(test::kDiscoveryStartSec, mInput->GetLastReadEventTime());
    mInput->Resume();
    mInput->TryReadEvents(false);
    EXPECT_EQ(std::vector<std::string>{"paused"}, DrainNames(*mInput));
}

// The loop ends at the exit flag; a file created a moment before, still in inotify,
// must reach its handler at the stop to get a reader and so a checkpoint entry.
TEST_F(LogInputDispatchTest, AtExitACreationStillInInotifyReachesItsHandler) {
    UseInotifyPipe();
    test::FileConfig& config = Add("c", test::FilePathParams(mTree.Path("w") + "/*.log"));
    const std::string dir = mTree.Dir("w");
    RecordingEventHandler handler;
    ASSERT_TRUE(Register(dir, config, &handler));
    MakeInput();
    mInput->SetExitCheck([] { return true; });
    mInput->Start();
    ASSERT_TRUE(test::WaitUntil([&] { return mInput->IsPaused(); }, 10s)); // after its one pass
    WriteRecord(Wd(dir), "late.log", IN_CREATE);
    mInput->HoldOn();
    ASSERT_EQ(1u, handler.mEvents.size());
    EXPECT_EQ("late.log", handler.mEvents[0].GetObject());
    EXPECT_TRUE(handler.mEvents[0].IsCreate());
}

TEST_F(LogInputDispatchTest, DirectoryEventsUnregisterOrStopTheSource) {
    test::FileConfig& config = Add("c", test::FilePathParams(mTree.Path("r") + "/**/*.log", "5"));
    std::vector<std::unique_ptr<RecordingEventHandler>> handlers;
    auto registerOwn = [&](const std::string& relative) {
        handlers.push_back(std::make_unique<RecordingEventHandler>());
        EventHandler* handler = handlers.back().get();
        EXPECT_TRUE(mDispatcher->RegisterEventHandler(mTree.Dir(relative), config.Config(), handler));
        return handlers.back().get();
    };
    MakeInput();

    registerOwn("r/self");
    Process(mTree.Path("r/self"), "", EVENT_DELETE_SELF);
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/self")));

    registerOwn("r/moved");
    registerOwn("r/moved/sub");
    Process(mTree.Path("r"), "moved", EVENT_ISDIR | EVENT_MOVED_FROM);
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/moved")));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/moved/sub")));
    registerOwn("r/gone");
    Process(mTree.Path("r/gone"), "", EVENT_ISDIR | EVENT_MOVED_FROM);
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/gone")));

    RecordingEventHandler* top = registerOwn("r/ctr");
    RecordingEventHandler* below = registerOwn("r/ctr/sub");
    Process(mTree.Path("r/ctr"), "", EVENT_ISDIR | EVENT_CONTAINER_STOPPED, "c1");
    EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path("r/ctr/sub")));
    for (RecordingEventHandler* handler : {top, below}) {
        ASSERT_EQ(1u, handler->mEvents.size());
        EXPECT_TRUE(handler->mEvents[0].IsContainerStopped());
        EXPECT_EQ("c1", handler->mEvents[0].GetContainerID());
    }
    FLAGS_force_close_file_on_container_stopped = true;
    Process(mTree.Path("r/ctr"), "", EVENT_ISDIR | EVENT_CONTAINER_STOPPED, "c1");
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/ctr")));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("r/ctr/sub")));
}

TEST_F(LogInputDispatchTest, AnUnwatchedDirectoryIsRegisteredThenHandled) {
    Add("c", test::FilePathParams(mTree.Path("u") + "/*.log"));
    const std::string dir = mTree.Dir("u");
    mTree.File("u/a.log");
    MakeInput();

    Process(dir, "a.log", EVENT_DELETE);
    EXPECT_FALSE(mDispatcher->IsRegistered(dir));

    Process(dir, "a.log", EVENT_MODIFY);
    ASSERT_TRUE(mDispatcher->IsRegistered(dir));
    auto* shared = static_cast<RecordingEventHandler*>(Shared());
    ASSERT_EQ(1u, shared->mEvents.size());
    EXPECT_EQ("a.log", shared->mEvents[0].GetObject());
    EXPECT_TRUE(shared->mEvents[0].IsModify());

    // A directory no configuration wants stays unwatched and the event goes.
    const std::string other = mTree.Dir("elsewhere");
    Process(other, "a.log", EVENT_MODIFY);
    EXPECT_FALSE(mDispatcher->IsRegistered(other));
    EXPECT_EQ(1u, shared->mEvents.size());
}

} // namespace
} // namespace ferrow
