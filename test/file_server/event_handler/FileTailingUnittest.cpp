// Tailing real files end to end: the process's event loop over real inotify routes
// the events of a watched directory to its modify handler, which pushes every block
// into a real bounded process queue that a consumer thread drains into a LineLedger.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"
#include "models/LogEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/HeldEvents.h"
#include "test/support/JsonText.h"
#include "test/support/LineLedger.h"
#include "test/support/LogCapture.h"
#include "test/support/LongCase.h"
#include "test/support/NumberedLogWriter.h"
#include "test/support/QueueProbe.h"
#include "test/support/TempDir.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfig = "tail";

// Pops the configuration's process queue into a ledger on its own thread; it can be
// stopped and resumed, and slowed down by random pauses.
class Consumer {
public:
    Consumer(LineLedger& ledger, uint32_t seed, bool slow) : mLedger(ledger), mRandom(seed), mSlow(slow) {
        mThread = std::thread([this] { Run(); });
    }
    ~Consumer() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEnd = true;
        }
        mCondition.notify_all();
        mThread.join();
    }
    void Stall(bool stalled) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStalled = stalled;
        }
        mCondition.notify_all();
    }
    uint64_t Groups() const { return mGroups.load(); }

private:
    void Run() {
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCondition.wait(lock, [this] { return mEnd || !mStalled; });
                if (mEnd) {
                    return;
                }
            }
            if (!ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
                ProcessQueueManager::GetInstance()->Wait(20);
                continue;
            }
            // An earlier case of the same process may have left a queue of its own.
            if (config != kConfig) {
                continue;
            }
            for (const auto& event : item->mEventGroup.GetEvents()) {
                mLedger.AddText(event.Cast<LogEvent>().GetContent("content"));
            }
            ++mGroups;
            if (mSlow) {
                // Random pacing, not a wait for anything.
                std::this_thread::sleep_for(std::chrono::microseconds(mRandom() % 3000));
            }
        }
    }

    LineLedger& mLedger;
    std::minstd_rand mRandom;
    bool mSlow;
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mStalled = false;
    bool mEnd = false;
    std::atomic<uint64_t> mGroups{0};
    std::thread mThread;
};

// Runs the process's event loop on a thread of its own, which it stops and joins: the
// loop the agent starts (LogInput::Start) runs for the life of the process, and would
// go on handling events with a finished case's handlers, and racing the later cases
// that push and pop the same event queue themselves.
class EventLoop {
public:
    EventLoop() {
        mThread = std::thread([this] {
            LogInput* input = LogInput::GetInstance();
            input->StartOnThisThreadForTest();
            while (!mEnd.load() && input->RunPassForTest()) {
            }
        });
    }
    ~EventLoop() {
        mEnd.store(true);
        LogInput* input = LogInput::GetInstance();
        // A loop held by the case waits for a resume before its next pass, and an idle
        // one for a wake-up.
        input->Resume();
        input->Wake();
        mThread.join();
        // As the agent's loop does when it ends.
        ProcessQueueManager::GetInstance()->SettleOwedWakes();
        // What the loop had not handled names this case's files, which are gone.
        while (Event* event = input->PopEventQueue()) {
            delete event;
        }
    }

private:
    std::atomic<bool> mEnd{false};
    std::thread mThread;
};

class FileTailingTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSeed = std::random_device{}();
        std::printf("seed %u\n", mSeed);
        mRandom.seed(mSeed);
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        FLAGS_bounded_process_queue_capacity = 20;
        // The queue manager reads the flag once, when it is made, maybe by an earlier test.
        QueueProbe::SetBoundedQueueParams(GetBoundedProcessQueueParams());
        SetReaderCheckpointStore(nullptr);
        mContext.SetConfigName(kConfig);
        mContext.SetProjectName("p");
        mContext.SetLogstoreName("l");
        mContext.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(kConfig));
        ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
        ASSERT_TRUE(queues->CreateOrUpdateBoundedQueue(mContext.GetProcessQueueKey(), 0, mContext));
        queues->SetFeedbackInterfaces(mContext.GetProcessQueueKey(), {BlockedEventManager::GetInstance()});
        queues->EnablePop(kConfig);
        // The events an earlier case left held would come back to this case's loop.
        DropHeldEvents();
        ASSERT_TRUE(mDiscovery.Init(
            ParseJsonText("{\"FilePaths\":[\"" + mTemp.Path() + "/*.log\"]}"), mContext, "input_file"));
    }
    void TearDown() override {
        mConsumer.reset();
        mLoop.reset();
        // The registry, the watches, their handlers and the caches are the process's:
        // later cases must not find this case's options or readers there once they are
        // gone. A directory let go as on its time-out takes its handler and readers along.
        EventDispatcher::GetInstance()->UnregisterAllDir(mTemp.Path());
        // The events the full queue held back, once it is empty again.
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
        }
        DropHeldEvents();
        FileServer* server = FileServer::GetInstance();
        server->RemoveFileDiscoveryConfig(kConfig);
        server->RemoveFileReaderConfig(kConfig);
        server->RemoveMultilineConfig(kConfig);
        server->RemoveFileTagConfig(kConfig);
        ConfigManager::GetInstance()->ClearAllMatchCaches();
        // The next case of the same process makes the queue of its own context anew.
        ProcessQueueManager::GetInstance()->DeleteQueue(mContext.GetProcessQueueKey());
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
    }

    // Registers the configuration, watches the directory and starts the event loop.
    void Start(bool slow = false) {
        FileServer* server = FileServer::GetInstance();
        server->AddFileDiscoveryConfig(kConfig, &mDiscovery, &mContext);
        server->AddFileReaderConfig(kConfig, &mReaderOptions, &mContext);
        server->AddMultilineConfig(kConfig, &mMultiline, &mContext);
        server->AddFileTagConfig(kConfig, &mTags, &mContext);
        mConsumer = std::make_unique<Consumer>(mLedger, mSeed, slow);
        // Made first, the event loop gives the config manager its shared handler.
        LogInput::GetInstance();
        ASSERT_TRUE(ConfigManager::GetInstance()->RegisterHandlers());
        mLoop = std::make_unique<EventLoop>();
    }
    void Pace() {
        if (mRandom() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(mRandom() % 2000));
        }
    }
    // The event thread held (as a frozen agent is) while files are created under the
    // watched name and renamed away, to new names or shifted along (app.log.1 to
    // app.log.2, then app.log to app.log.1): when it goes on, the queued events name each
    // file by names that now lead elsewhere, and the move events lead to where each lies.
    void RenameWhileHeld(bool shifted) {
        NumberedLogWriter writer(mTemp.Path(), {"app.log"});
        writer.Append(0, 100);
        ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
        LogInput::GetInstance()->HoldOn();
        for (int rotation = 1; rotation <= 5; ++rotation) {
            for (int k = shifted ? rotation - 1 : 0; k >= 1; --k) {
                const std::string from = mTemp.File("app.log." + std::to_string(k));
                ASSERT_EQ(0, std::rename(from.c_str(), mTemp.File("app.log." + std::to_string(k + 1)).c_str()));
            }
            writer.RotateByRename(0, "app.log." + std::to_string(shifted ? 1 : rotation));
            writer.Append(0, 100);
        }
        LogInput::GetInstance()->Resume();
        ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
        EXPECT_EQ(0U, mLedger.Count(writer, 0).doubled);
        EXPECT_EQ(0U, mLedger.Corrupted());
    }
    bool AllArrived(const NumberedLogWriter& writer, size_t index, std::chrono::milliseconds timeout = 60s) {
        return WaitUntil(
            [&] {
                const LineLedger::FileCounts counts = mLedger.Count(writer, index);
                return counts.missing == 0;
            },
            timeout);
    }
    static constexpr const char* kEventLine = "process event, type:";
    static constexpr const char* kCreateLine = "process event, type:CREATE";
    static constexpr const char* kAppLogName = "filename:app.log\t";

    // Whether the event thread has taken the `count`-th creation of app.log off its
    // queue. It logs an event before it handles it, so the handler may not have looked
    // at the file yet; but what is written from now on raises events behind it.
    bool CreationTakenIn(size_t count) {
        return WaitUntil([&] { return mLog.Count({kCreateLine, kAppLogName}) >= count; }, 30s);
    }
    // Whether the handler is done with the `count`-th creation of app.log: the event
    // thread has logged a later event. A file renamed away before its creation was
    // handled is never read, whatever the queues do (its reader would open the name and
    // find its successor or nothing), so the rotation scenarios rename a file only then.
    // Call it once CreationTakenIn (count) holds and the file was written again.
    bool CreationHandled(size_t count) {
        return WaitUntil(
            [&] {
                size_t creations = 0;
                for (const std::string& line : mLog.Lines()) {
                    if (creations == count && line.find(kEventLine) != std::string::npos) {
                        return true;
                    }
                    if (line.find(kCreateLine) != std::string::npos && line.find(kAppLogName) != std::string::npos) {
                        ++creations;
                    }
                }
                return false;
            },
            30s);
    }
    // The log line a handler or reader writes once it happened.
    bool Logged(const std::vector<std::string>& parts) {
        return WaitUntil([&] { return mLog.Contains(parts); }, 30s);
    }
    // Whether the process queue reached its capacity: the reads after that are parked.
    // (The full-queue report comes once per 600 s for the whole process, so an earlier
    // case of the same process may have used it up.)
    bool QueueFilled() {
        return WaitUntil(
            [&] {
                const QueueProbe::ProcessQueueState state = QueueProbe::ProcessQueue(mContext.GetProcessQueueKey());
                return state.size == state.capacity;
            },
            30s);
    }

    gflags::FlagSaver mFlags;
    uint32_t mSeed = 0;
    std::minstd_rand mRandom;
    TempDir mTemp;
    LogCapture mLog;
    CollectionPipelineContext mContext;
    FileDiscoveryOptions mDiscovery;
    FileReaderOptions mReaderOptions;
    MultilineOptions mMultiline;
    FileTagOptions mTags;
    LineLedger mLedger;
    std::unique_ptr<Consumer> mConsumer;
    std::unique_ptr<EventLoop> mLoop;
};

TEST_F(FileTailingTest, RenameRotationDeliversEveryLineOnceInOrder) {
    Start();
    NumberedLogWriter writer(mTemp.Path(), {"app.log"});
    for (int rotation = 0; rotation <= 20; ++rotation) {
        for (int batch = 0; batch < 100; ++batch) {
            writer.Append(0, 100);
            if (batch == 0) {
                ASSERT_TRUE(CreationTakenIn(rotation + 1));
            }
            Pace();
        }
        if (rotation < 20) {
            ASSERT_TRUE(CreationHandled(rotation + 1));
            writer.RotateByRename(0, "app.log." + std::to_string(rotation));
        }
    }
    ASSERT_EQ(210000U, writer.Written(0));
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
    const LineLedger::FileCounts counts = mLedger.Count(writer, 0);
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(0U, counts.outOfOrder) << counts;
    EXPECT_EQ(0U, mLedger.Corrupted());
}

TEST_F(FileTailingTest, FilesCreatedAndRenamedWhileTheThreadIsHeldAreAllRead) {
    Start();
    RenameWhileHeld(false);
}

TEST_F(FileTailingTest, FilesShiftedAlongWhileTheThreadIsHeldAreAllRead) {
    Start();
    RenameWhileHeld(true);
}

TEST_F(FileTailingTest, ShortReaderQueueLosesNoRotatedFile) {
    mReaderOptions.RotatorQueueSize = 2;
    TakeAlarms();
    Start(true);
    NumberedLogWriter writer(mTemp.Path(), {"app.log"});
    for (int rotation = 0; rotation <= 20; ++rotation) {
        for (int batch = 0; batch < 20; ++batch) {
            writer.Append(0, 100);
            if (batch == 0) {
                ASSERT_TRUE(CreationTakenIn(rotation + 1));
            }
            Pace();
        }
        if (rotation < 20) {
            ASSERT_TRUE(CreationHandled(rotation + 1));
            writer.RotateByRename(0, "app.log." + std::to_string(rotation));
        }
    }
    // A file renamed away while its queue was full waits without a descriptor and is
    // found again under its new name.
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
    const LineLedger::FileCounts counts = mLedger.Count(writer, 0);
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(0U, counts.outOfOrder) << counts;
    EXPECT_EQ(0U, mLedger.Corrupted());
    for (const RaisedAlarm& alarm : TakeAlarms()) {
        EXPECT_NE("DROP_LOG_ALARM", alarm.type);
    }
}

TEST_F(FileTailingTest, CopyTruncateLosesOnlyItsOwnWindow) {
    Start();
    NumberedLogWriter writer(mTemp.Path(), {"app.log"});
    for (int rotation = 0; rotation < 20; ++rotation) {
        for (int batch = 0; batch < 20; ++batch) {
            writer.Append(0, 50);
            Pace();
        }
        // Lines the reader has not reached when the file is truncated are lost as well;
        // only the method's own window is under test.
        ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
        writer.RotateByCopyTruncate(0, "app.log." + std::to_string(rotation), [&] {
            writer.Append(0, 1 + mRandom() % 20);
        });
    }
    writer.Append(0, 100);
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
    const LineLedger::FileCounts counts = mLedger.Count(writer, 0);
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(0U, mLedger.Corrupted()) << "no line corrupted or split";
}

TEST_F(FileTailingTest, TruncationResumesWithoutStaleTails) {
    Start();
    NumberedLogWriter writer(mTemp.Path(), {"app.log"}, 64);
    writer.Append(0, 200);
    ASSERT_TRUE(AllArrived(writer, 0));

    // Truncated to 0 and rewritten with other lines: read from the start.
    ASSERT_EQ(0, truncate(writer.Path(0).c_str(), 0));
    writer.Append(0, 200);
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);

    // Cut back to a shorter size with the same head: reading goes on at the new end.
    const int64_t keep = 100 * static_cast<int64_t>(writer.Record(0, 0).size());
    TakeAlarms();
    ASSERT_EQ(0, truncate(writer.Path(0).c_str(), keep));
    ASSERT_TRUE(Logged({"File signature is same but size decrease, read from now fileSize"}));
    writer.Append(0, 200);
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
    const LineLedger::FileCounts counts = mLedger.Count(writer, 0);
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(0U, mLedger.Corrupted()) << "no stale tail spliced in";
    bool truncateAlarm = false;
    for (const RaisedAlarm& alarm : TakeAlarms()) {
        truncateAlarm = truncateAlarm || alarm.type == "LOG_TRUNCATE_ALARM";
    }
    EXPECT_TRUE(truncateAlarm);
}

TEST_F(FileTailingTest, DeletedFileIsReadToItsEndThenClosed) {
    Start();
    mConsumer->Stall(true);
    NumberedLogWriter writer(mTemp.Path(), {"app.log"}, 200);
    for (int batch = 0; batch < 100; ++batch) {
        writer.Append(0, 500);
    }
    ASSERT_TRUE(QueueFilled());
    ASSERT_EQ(0, unlink(writer.Path(0).c_str()));
    mConsumer->Stall(false);
    ASSERT_TRUE(AllArrived(writer, 0)) << mLedger.Count(writer, 0);
    EXPECT_EQ(0U, mLedger.Count(writer, 0).doubled);
    // Closed by the delete event itself when the reader had already caught up, else by
    // the read that reaches the end after it: either way only once all was read.
    EXPECT_TRUE(Logged({"close file succeeded", "app.log"}));
}

int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(FileTailingTest, StalledSinkHoldsMemoryAndPositionUntilItResumes) {
    LogFileReader::SetReadBufferSize(65536);
    Start();
    NumberedLogWriter writer(mTemp.Path(), {"app.log"}, 200);
    writer.Append(0, 10);
    ASSERT_TRUE(AllArrived(writer, 0));
    mConsumer->Stall(true);
    const int64_t before = ResidentBytes();
    const size_t blockRecords = 65536 / writer.Record(0, 0).size();
    // 330 MB in a plain build; a tenth under a sanitizer or the emulator, where the
    // whole volume would not drain within any wait (the queue fills after a few blocks
    // either way).
    const int blocks = kSanitizedBuild || UnderEmulation() ? 500 : 5000;
    for (int block = 0; block < blocks; ++block) {
        writer.Append(0, blockRecords);
    }
    ASSERT_TRUE(QueueFilled());
    const uint64_t groups = mConsumer->Groups();
    const QueueProbe::ProcessQueueState state = QueueProbe::ProcessQueue(mContext.GetProcessQueueKey());
    EXPECT_EQ(state.capacity, state.size) << "the queue stays at its capacity";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's quarantine keeps freed memory resident, so only a plain build measures.
    EXPECT_LE(ResidentBytes() - before, 16 * 1024 * 1024);
#endif
    // The reader advances only by pushing, and nothing was taken out: the queue holds
    // exactly what was read before it filled.
    EXPECT_EQ(groups, mConsumer->Groups());
    EXPECT_EQ(state, QueueProbe::ProcessQueue(mContext.GetProcessQueueKey()));
    mConsumer->Stall(false);
    ASSERT_TRUE(AllArrived(writer, 0, 120s)) << mLedger.Count(writer, 0);
    EXPECT_EQ(0U, mLedger.Count(writer, 0).doubled);
    EXPECT_EQ(0U, mLedger.Corrupted());
}

} // namespace
} // namespace ferrow::test
