/*
 * Drives a history importer with real files in a temporary directory and checks the groups it puts
 * in a process queue and the progress it logs. A request goes in through Import, the importer asks
 * the resolver built in Start for a target, and the test thread collects the resulting text with
 * Drain. Start must come before Import, which uses the importer that Start creates. Imports run
 * apart from the test thread, so the tests wait for log records or text before they check results.
 * The last two tests exercise the ring buffers on their own.
 */
#include "file_server/event_handler/HistoryFileImporter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event_handler/CircularBuffer.h"
#include "models/LogEvent.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/ChildProcess.h"

namespace ferrow::test {
namespace {

using namespace std::chrono_literals;

class HistoryFileImporterTest : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        // The buffer size is static and outlives the fixture, so TearDown puts this value back
        // after a test that changes it.
        mSavedBufferSize = LogFileReader::sReadBufferSize;
        SetFileServerSleeperForTest([](int64_t) { std::this_thread::yield(); });
        // Other tests' queues may still hold groups: this queue is told apart by its name.
        mContext.SetConfigName("history-import-test");
        mContext.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey("history-import-test"));
        ASSERT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(
            mContext.GetProcessQueueKey(), 0, mContext));
        ProcessQueueManager::GetInstance()->EnablePop("history-import-test");
    }
    void TearDown() override {
        // The importer goes first: its resolver reads mContext through this, and its imports push
        // into the queue deleted next.
        mImporter.reset();
        ProcessQueueManager::GetInstance()->DeleteQueue(mContext.GetProcessQueueKey());
        SetFileServerSleeperForTest(nullptr);
        LogFileReader::sReadBufferSize = mSavedBufferSize;
        ReaderFixture::TearDown();
    }

    // The resolver fills a target only for "c", the name Import uses; another name gets a default
    // target. onResolve runs before that, inside the importer's call, so a test can hold the
    // importer there.
    void Start(std::function<void()> onResolve = nullptr) {
        mImporter = std::make_unique<HistoryFileImporter>([this, onResolve](const std::string& name) {
            if (onResolve) {
                onResolve();
            }
            HistoryFileImporter::Target target;
            if (name == "c") {
                target.readerConfig = ReaderConfig();
                target.multilineConfig = Multiline();
                target.queueKey = mContext.GetProcessQueueKey();
            }
            return target;
        });
    }
    void Import(const std::string& fileName) { mImporter->PushEvent({"c", mTemp.Path(), fileName, 0}); }
    // Pops what the importer pushed, appending each group's text.
    size_t Drain(std::string& texts) {
        size_t groups = 0;
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        // Ends as soon as nothing can be popped and does not wait for more, so a caller either
        // waits for the import's end first or calls this repeatedly.
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
            if (config != "history-import-test") {
                continue;
            }
            for (const auto& event : item->mEventGroup.GetEvents()) {
                // Puts back the line break that the content lacks at its end, so the result
                // compares directly with the file's text. One event with two lines and two events
                // with one line each give the same string.
                texts += std::string(event.Cast<LogEvent>().GetContent("content")) + "\n";
            }
            ++groups;
        }
        return groups;
    }

    int64_t mSavedBufferSize = 0;
    std::unique_ptr<HistoryFileImporter> mImporter;
};

TEST_F(HistoryFileImporterTest, RequestsThatFindNoFile) {
    Start();
    Import("*.nothing");
    Import("missing.log");
    // This record belongs to the second request. A pattern without a match counts 0 files, while a
    // plain name counts as one file even when it is missing, hence the progress of 1/1.
    ASSERT_TRUE(WaitUntil([&] { return mLog.Contains({"reason:invalid dev inode"}); }, 10s));
    EXPECT_TRUE(mLog.Contains({"begin load history files, count:0"}));
    EXPECT_TRUE(mLog.Contains({"[progress]:[1/1]", "missing.log"}));
}

TEST_F(HistoryFileImporterTest, CompleteLinesArriveWholeAndAnUnendedLastLineStays) {
    mTemp.Write("a.log", "one\ntwo\n");
    mTemp.Write("b.log", "three\nfour");
    // A live reader's checkpoint of the same file stays where it is.
    ReaderCheckpoint live;
    live.devInode = GetFileDevInode(mTemp.File("b.log"));
    live.configName = "history-import-test";
    // Offset 3 lies inside "three": an import that took up this checkpoint would deliver "ee"
    // instead of the whole line.
    live.offset = 3;
    mStore.AddCheckPoint(live);
    Start();
    Import("a.log");
    Import("b.log");
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count({"process:done"}) == 2; }, 10s));
    std::string texts;
    Drain(texts);
    EXPECT_EQ(texts, "one\ntwo\nthree\n");
    EXPECT_TRUE(mLog.Contains({"process:done", "a.log", "offset:8"}));
    // "three" and its line break are 6 bytes; the unended "four" is neither delivered nor counted
    // in the offset. In a.log both lines are complete, 4 + 4 = 8 bytes.
    EXPECT_TRUE(mLog.Contains({"process:done", "b.log", "offset:6"}));
    // The one record is the live checkpoint added above: the import neither removes it nor leaves
    // one of its own.
    EXPECT_EQ(mStore.mRecords.size(), 1U);
}

TEST_F(HistoryFileImporterTest, AFullQueueDelaysTheImportAndDropsNothing) {
    LogFileReader::sReadBufferSize = 10240;
    std::string content;
    // The numbers make each line unique, so a lost, repeated or swapped line shows in the
    // comparison. Lines take 98 to 101 bytes, and the loop stops at 200082.
    for (int i = 0; content.size() < 200000; ++i) {
        content += "line " + std::to_string(i) + " " + std::string(90, 'p') + "\n";
    }
    mTemp.Write("big.log", content);
    Start();
    Import("big.log");
    std::string texts;
    size_t groups = 0;
    // The queue holds a few groups only; the rest waits until this thread takes some.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Draining inside the condition is what makes room in the queue, so the import can
            // only go on while this is polled.
            groups += Drain(texts);
            return texts.size() == content.size();
        },
        30s));
    EXPECT_EQ(texts, content);
    // 200082 / 10240 rounds down to 19, the fewest groups expected when one carries no more than a
    // buffer of text.
    EXPECT_GE(groups, content.size() / 10240);
}

TEST_F(HistoryFileImporterTest, PushBlocksWhileTheRequestQueueIsFull) {
    mTemp.Write("a.log", "x\n");
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Once this is set, the first request has left the queue and is held in the resolver, so the
    // pusher finds the full capacity free.
    std::atomic<bool> resolving{false};
    const auto letGo = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    };
    Start([&] {
        resolving = true;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    Import("a.log");
    if (!WaitUntil([&] { return resolving.load(); }, 10s)) {
        // Let a late resolver go, or the importer's stop would wait for it for ever.
        letGo();
        FAIL() << "the import never started resolving";
    }

    std::atomic<size_t> pushed{0};
    std::thread pusher([&] {
        // Runs one time more than the capacity, so the last push finds no room.
        for (size_t i = 0; i <= HistoryFileImporter::kQueueCapacity; ++i) {
            mImporter->PushEvent({"c", mTemp.Path(), "*.none", 0});
            // Counts a push only after it has returned, so a blocked one is not included.
            ++pushed;
        }
    });
    // Waits for a count that a slow build may reach late; the last push must wait for
    // the release in any case.
    WaitUntil([&] { return pushed.load() == HistoryFileImporter::kQueueCapacity; }, 120s);
    // Does not end the test on failure: the release and the join below must still happen, as
    // destroying a joinable thread terminates the process.
    EXPECT_EQ(pushed.load(), HistoryFileImporter::kQueueCapacity);
    letGo();
    EXPECT_TRUE(WaitUntil([&] { return pushed.load() == HistoryFileImporter::kQueueCapacity + 1; }, 120s));
    pusher.join();
}

TEST(CircularBufferSemTest, OneProducerAndOneConsumerPassTenMillionItemsInOrder) {
    // The items outnumber the capacity a thousand to one, so both sides pass the ring's end many
    // times.
    auto ring = std::make_unique<CircularBufferSem<uint64_t, 10000>>();
    constexpr uint64_t kItems = 10000000;
    std::thread producer([&] {
        for (uint64_t i = 0; i < kItems; ++i) {
            ring->Push(i);
        }
    });
    uint64_t outOfOrder = 0;
    for (uint64_t i = 0; i < kItems; ++i) {
        uint64_t value = 0;
        ring->Pop(value);
        // Counts mismatches and checks the sum once after the loop; two swapped neighbours would
        // count as 2.
        outOfOrder += value != i ? 1 : 0;
    }
    producer.join();
    EXPECT_EQ(outOfOrder, 0U);
    EXPECT_EQ(ring->Size(), 0U);
    uint64_t value = 0;
    EXPECT_FALSE(ring->TryPop(value));
}

TEST(CircularBufferTest, OneSlotStaysFree) {
    // All 3 places asked for can be used: 4 is refused while 1, 2 and 3 are inside and accepted
    // once 1 is taken.
    CircularBuffer<int, 3> ring;
    EXPECT_TRUE(ring.TryPush(1));
    EXPECT_TRUE(ring.TryPush(2));
    EXPECT_TRUE(ring.TryPush(3));
    EXPECT_FALSE(ring.TryPush(4));
    int value = 0;
    EXPECT_TRUE(ring.TryPop(value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(ring.TryPush(4));
    EXPECT_EQ(ring.Size(), 3U);
}

} // namespace
} // namespace ferrow::test
