/*
 * Runs the device input runner against real character devices, mostly a pseudo-terminal, and
 * checks what reaches the process queue, the log and the alarms. A record the test writes to the
 * terminal is read by the runner's thread, pushed as an event group and popped again by the test.
 * A device is first added, then started with a queue key and an input index, and Init launches the
 * thread. The fixture's gate holds that thread in its pause until it is opened, so a test can
 * arrange data and queue state before the first read. Hooks for reading, stopping and launching
 * let single tests force refusals, held reads and failed threads without real delays.
 */
#include "jex/server/device/DeviceInputRunner.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/reader/LogBuffer.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "runner/ProcessorRunner.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/CountingServices.h"
#include "test/support/DeviceFiles.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using test::kDeviceNow;
using test::kDeviceTimeout;
using test::RawText;
using test::WaitUntil;

// A bounded process queue of the test's own, popped by the test: processing is held
// for as long as the test does not pop.
class TestQueue {
public:
    // The one name serves as config name, queue key and pop permission, so the "config:" part of a
    // log line or an alarm can be traced to this queue. EXPECT is used because a constructor
    // cannot hold ASSERT macros, which return a value-less result.
    explicit TestQueue(const std::string& name) : mName(name) {
        mContext.SetConfigName(name);
        mKey = QueueKeyManager::GetInstance()->GetKey(name);
        EXPECT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mKey, 0, mContext));
        ProcessQueueManager::GetInstance()->EnablePop(name);
    }
    // Several tests use the name "dev-cfg". Deleting the queue keeps items left by one of them out
    // of the next.
    ~TestQueue() { ProcessQueueManager::GetInstance()->DeleteQueue(mKey); }

    QueueKey Key() const { return mKey; }
    // Fills the queue with empty groups, as a held processing stage leaves it.
    void Fill() {
        // Pushes until the queue itself refuses, so the tests depend on no particular capacity.
        while (ProcessQueueManager::GetInstance()->IsValidToPush(mKey)) {
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            ASSERT_TRUE(ProcessorRunner::GetInstance()->PushQueue(mKey, 0, std::move(group)));
        }
    }
    // The next item, waiting for one to come.
    std::unique_ptr<ProcessQueueItem> Pop() {
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        // The result of the wait is dropped on purpose: after a time-out `item` is still null, and
        // callers check for that before they use it.
        WaitUntil([&] { return ProcessQueueManager::GetInstance()->PopItem(0, item, configName); }, kDeviceTimeout);
        return item;
    }

private:
    std::string mName;
    CollectionPipelineContext mContext;
    QueueKey mKey = 0;
};

// A runner of the test's own with the pause gated, the time pinned and PushQueue's
// pause after a refusal taken out.
class DeviceInputRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This is set on the process-wide instance, not on the fixture's runner. Without it a
        // refused push would pause for real in the tests with a full queue.
        ProcessorRunner::GetInstance()->SetSleeper([](std::chrono::system_clock::duration) {});
        // The capture is set up before the runner and taken down after it, as the reader threads
        // may log for as long as the runner lives.
        mLog.emplace();
        MakeRunner(nullptr);
        // A failed assertion in SetUp keeps the test body from running, so the tests can rely on
        // the terminal's path.
        ASSERT_FALSE(mPty.SlavePath().empty()) << "no pseudo-terminal";
    }
    // A runner over `services` (null: the agent's) in place of the fixture's.
    void MakeRunner(PipelineServices* services) {
        // A new runner has none of the hooks of the one it replaces, so they are set again here,
        // before Init starts threads that use them.
        mRunner = std::make_unique<DeviceInputRunner>(services);
        mRunner->SetSleeper(mGate.AsSleeper());
        // A pinned clock makes the event time an exact value, which the tests can compare with
        // kDeviceNow.
        mRunner->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kDeviceNow)); });
        // Counts calls, including those that return nothing, and then reads for real. Tests
        // compare the count before and after a stretch to show that the device was left alone.
        mRunner->SetReadFunction([this](int fd, void* buffer, size_t count) {
            ++mReads;
            return ::read(fd, buffer, count);
        });
    }
    void TearDown() override {
        // The order matters: a thread held in its pause must be let go before Stop can see it end,
        // and the capture goes last.
        mGate.Open();
        mRunner->Stop();
        mRunner.reset();
        mLog.reset();
    }

    // The lines logged from here on; the capture outlives the runner's threads.
    test::LogCapture& Log() {
        // Clearing drops what setup logged, so counts start from zero. It is the same capture each
        // time: a second call would also clear lines a test still wants to count.
        mLog->Clear();
        return *mLog;
    }

    // Members are destroyed in reverse order, the runner first. The gate and the read counter,
    // which the runner's hooks use, therefore outlive it.
    test::PauseGate mGate;
    test::PseudoTerminal mPty;
    // Atomic because the reader thread increments it while the test thread loads it.
    std::atomic<size_t> mReads{0};
    std::optional<test::LogCapture> mLog;
    // Outlives the runner made over it.
    std::optional<test::CountingServices> mServices;
    std::unique_ptr<DeviceInputRunner> mRunner;
};

// One runner serves the whole test and the blocks build on each other: the last table row leaves
// /dev/null registered, and the later blocks fill the table and stop devices on top of that.
TEST_F(DeviceInputRunnerTest, AddDeviceFileTable) {
    test::TempDir dir;
    const std::string fifo = dir.File("fifo");
    // The FIFO exists, so it passes the stat and is refused for its type, as the regular file and
    // the directory are.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string regular = dir.Write("regular", "x");
    struct Case {
        const char* name;
        std::string path;
        bool ok;
        std::vector<std::string> lines;
    };
    const std::vector<Case> refused = {
        {"missing path", dir.File("missing"), false, {"info\t\t" + dir.File("missing") + ":stat fail"}},
        {"FIFO", fifo, false, {"info\t\t" + fifo + ":is not char dev"}},
        {"regular file", regular, false, {"info\t\t" + regular + ":is not char dev"}},
        {"directory", dir.Path(), false, {"info\t\t" + dir.Path() + ":is not char dev"}},
        {"a character device", "/dev/null", true, {}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(c.ok, mRunner->AddDeviceFile(c.path));
        EXPECT_EQ(c.lines, log.LinesWithoutLocation());
    }

    {
        SCOPED_TRACE("the same path while disabled reuses the descriptor");
        test::LogCapture log;
        // An equal count before and after shows that adding a known path neither opens the device
        // again nor loses a descriptor.
        const size_t open = test::OpenDescriptorCount();
        EXPECT_TRUE(mRunner->AddDeviceFile("/dev/null"));
        EXPECT_EQ(open, test::OpenDescriptorCount());
        EXPECT_EQ(std::vector<std::string>{"info\t\t/dev/null:file already add"}, log.LinesWithoutLocation());
    }
    {
        SCOPED_TRACE("the same path while enabled");
        TestQueue queue("dev-cfg");
        // Enables the device without an Init, so no thread runs. Being enabled is enough to turn
        // the next add from success into a refusal.
        ASSERT_TRUE(mRunner->StartDeviceFile("/dev/null", queue.Key(), 0));
        test::LogCapture log;
        EXPECT_FALSE(mRunner->AddDeviceFile("/dev/null"));
        EXPECT_EQ((std::vector<std::string>{"info\t\t/dev/null:file already add",
                                            "info\t\t/dev/null:file already enable"}),
                  log.LinesWithoutLocation());
    }
    {
        SCOPED_TRACE("a fourth distinct device, also after the first three stopped");
        ASSERT_TRUE(mRunner->AddDeviceFile("/dev/zero"));
        // The terminal is the third device after /dev/null and /dev/zero, and with it the table is
        // full.
        ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
        for (const char* path : {"/dev/null", "/dev/zero"}) {
            mRunner->StopDeviceFile(path);
        }
        mRunner->StopDeviceFile(mPty.SlavePath());
        // Neither disabling the three devices nor stopping the runner frees a place, as the
        // refusal of /dev/full right below shows.
        mRunner->Stop();
        test::LogCapture log;
        EXPECT_FALSE(mRunner->AddDeviceFile("/dev/full"));
        // This refusal is silent, unlike those of the first table, which name the path and the
        // reason.
        EXPECT_TRUE(log.LinesWithoutLocation().empty()) << log.All();

        SCOPED_TRACE("a registered device comes back to a pipeline built again on it, the table full");
        const size_t open = test::OpenDescriptorCount();
        // A known path is accepted even with a full table. Otherwise a pipeline that is rebuilt on
        // its device could not get it back.
        EXPECT_TRUE(mRunner->AddDeviceFile("/dev/zero"));
        EXPECT_EQ(open, test::OpenDescriptorCount());
        EXPECT_EQ(std::vector<std::string>{"info\t\t/dev/zero:file already add"}, log.LinesWithoutLocation());
    }
}

TEST_F(DeviceInputRunnerTest, RecordsWrittenInOnePauseArriveAsOneGroup) {
    TestQueue queue("dev-cfg");
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    // The input index 2 differs from the 0 used elsewhere, so the check on mInputIndex below
    // cannot pass by a default.
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 2));
    mRunner->Init();
    // The gate is still closed, so the reader cannot take the first record before the third is
    // written. The 12, 12 and 14 bytes then arrive as one text of 38.
    for (const char* record : {"6,1,2,-;one\n", "6,2,3,-;two\n", "6,3,4,-;three\n"}) {
        ASSERT_TRUE(mPty.Write(record));
    }
    mGate.Open();
    std::unique_ptr<ProcessQueueItem> item = queue.Pop();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("6,1,2,-;one\n6,2,3,-;two\n6,3,4,-;three\n", RawText(*item));
    EXPECT_EQ(2U, item->mInputIndex);
    const PipelineEventGroup& group = item->mEventGroup;
    EXPECT_EQ(kDeviceNow, group.GetEvents()[0]->GetTimestamp());
    // The group carries whole seconds and the raw text, with no nanoseconds, tags or metadata
    // added by the runner.
    EXPECT_FALSE(group.GetEvents()[0]->GetTimestampNanosecond().has_value());
    EXPECT_TRUE(group.GetTags().Empty());
    EXPECT_TRUE(group.GetAllMetadata().empty());
}

TEST_F(DeviceInputRunnerTest, KernelMessagesWaitingAtRegistrationAreSkipped) {
    // Reading the kernel log often needs privileges, so the test is skipped and not failed where
    // they are missing.
    if (::access("/dev/kmsg", R_OK) != 0) {
        GTEST_SKIP() << "/dev/kmsg is not readable here";
    }
    TestQueue queue("dev-cfg");
    ASSERT_TRUE(mRunner->AddDeviceFile("/dev/kmsg"));
    ASSERT_TRUE(mRunner->StartDeviceFile("/dev/kmsg", queue.Key(), 0));
    mRunner->Init();
    // The probe is written after registration and before the gate opens: it is newer than the
    // records to be skipped and waits for the first read.
    const int out = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        mGate.Open();
        GTEST_SKIP() << "/dev/kmsg is not writable here: only the skip of waiting records is shown";
    }
    // The process id tells this run's message from one that an earlier run left in the kernel log.
    const std::string marker = "device runner probe " + std::to_string(::getpid());
    // The kernel takes "<6>" as the priority and does not keep it in the text. On reading, a
    // header that ends in ";" comes before the message, hence the ";" in the last check.
    const std::string record = "<6>" + marker + "\n";
    ASSERT_EQ(static_cast<ssize_t>(record.size()), ::write(out, record.data(), record.size()));
    ::close(out);
    mGate.Open();
    std::string text;
    // Other kernel messages may arrive before the probe or in groups of their own, so text is
    // gathered until the marker shows up. A pop that times out ends the loop through the
    // assertion.
    while (text.find(marker) == std::string::npos) {
        std::unique_ptr<ProcessQueueItem> item = queue.Pop();
        ASSERT_NE(nullptr, item);
        text += RawText(*item);
    }
    // The device holds its boot records; none of them was read.
    EXPECT_EQ(std::string::npos, text.find("Linux version")) << text;
    EXPECT_NE(std::string::npos, text.find(";" + marker + "\n")) << text;
}

// Takes one device through enabling, running, disabling, resuming, stopping and a restart. The log
// is cleared just once, so the counts of "file is start" are running totals.
TEST_F(DeviceInputRunnerTest, LifeCycle) {
    TestQueue queue("dev-cfg");
    test::LogCapture& log = Log();
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    // The answer follows enabling, not registration: false after the add, true after the start,
    // false again once the device is disabled.
    EXPECT_FALSE(mRunner->HasRegisteredPlugins());
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    EXPECT_TRUE(mRunner->HasRegisteredPlugins());
    EXPECT_EQ(0U, log.Count({"Schedule:file is start"})) << "the runner is stopped: only enabled";

    mRunner->Init();
    EXPECT_EQ(1U, log.Count({"info\t", "Schedule:file is start\tfile:" + mPty.SlavePath()}));
    mGate.Open();
    ASSERT_TRUE(mPty.Write("first\n"));
    std::unique_ptr<ProcessQueueItem> item = queue.Pop();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("first\n", RawText(*item));

    // Disabled: the thread idles and reads nothing; the records wait in the device. The
    // record is written once the pass in flight has ended: every pass begun after the
    // disabling sees it.
    mRunner->StopDeviceFile(mPty.SlavePath());
    EXPECT_FALSE(mRunner->HasRegisteredPlugins());
    size_t pauses = mGate.Pauses();
    // One more pause means that the pass which may have begun before the disabling is over. Only
    // then is the read count a steady baseline.
    ASSERT_TRUE(WaitUntil([&] { return mGate.Pauses() > pauses; }, kDeviceTimeout));
    const size_t reads = mReads.load();
    ASSERT_TRUE(mPty.Write("second\n"));
    pauses = mGate.Pauses();
    // Three further pauses with a record waiting show that the thread keeps running and still does
    // not read.
    ASSERT_TRUE(WaitUntil([&] { return mGate.Pauses() >= pauses + 3; }, kDeviceTimeout));
    EXPECT_EQ(reads, mReads.load());

    // No Init follows: enabling alone is enough for the idle thread to pick up the waiting record.
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    item = queue.Pop();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("second\n", RawText(*item));
    EXPECT_EQ(1U, log.Count({"Schedule:file is start"})) << "the same thread resumed";

    mRunner->Init();
    EXPECT_EQ(1U, log.Count({"info\t", "DeviceInputRunner:already Start"}));
    mRunner->Stop();
    EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":stopped successfully"})) << log.All();
    EXPECT_EQ(1U, log.Count({"info\t", "DeviceInputRunner:Run end\tfile:" + mPty.SlavePath()}));
    // Stopping twice is harmless: the second call just logs that the runner is already stopped.
    mRunner->Stop();
    EXPECT_EQ(1U, log.Count({"info\t", "DeviceInputRunner:already stop"}));

    // Started again, the enabled device gets a new thread.
    mRunner->Init();
    EXPECT_EQ(2U, log.Count({"Schedule:file is start"}));
}

// Poll has no time-out: it ends for the device or for a wake-up, which it consumes.
TEST_F(DeviceInputRunnerTest, PollEndsForDataOrAWakeUp) {
    DeviceFileReader closed(mPty.SlavePath());
    // A reader that was never opened reports an error and does not block, although Poll has no
    // time-out.
    EXPECT_EQ(POLLERR, closed.Poll()) << "not open";

    DeviceFileReader reader(mPty.SlavePath());
    ASSERT_GE(reader.Open(), 0);
    // The wake-up comes before the poll and must still end it. If it were lost, the next line
    // would block forever.
    reader.Wake();
    EXPECT_EQ(0, reader.Poll()) << "woken, the device quiet";
    ASSERT_TRUE(mPty.Write("x\n"));
    // The result is 0 for a mere wake-up and 1 for data. Nothing reads the record here, so the
    // device stays readable for the remaining polls.
    EXPECT_EQ(1, reader.Poll()) << "readable; the wake-up was consumed";
    reader.Wake();
    EXPECT_EQ(1, reader.Poll()) << "readable and woken";
    EXPECT_EQ(1, reader.Poll()) << "still readable; the wake-up was consumed";
}

// A reader asleep on its quiet device reads what comes when it comes, and the stop
// ends its sleep: Stop waits for the thread without a time-out here.
TEST_F(DeviceInputRunnerTest, AReaderAsleepOnAQuietDeviceWakesForDataAndForTheStop) {
    // With an unlimited wait, a Stop that failed to wake the sleeping reader would hang here and
    // not slip through as a time-out.
    mRunner->SetStopWait([](std::future<void>& task) {
        task.wait();
        return true;
    });
    TestQueue queue("dev-cfg");
    test::LogCapture& log = Log();
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    mGate.Open();
    size_t pass = 0;
    for (const char* record : {"after a quiet stretch\n", "and another\n"}) {
        SCOPED_TRACE(record);
        ++pass;
        // The pause count is cumulative, so the first record waits for one pause and the second
        // for two. The second is thus written after the pass that read the first.
        ASSERT_TRUE(WaitUntil([&] { return mGate.Pauses() >= pass; }, kDeviceTimeout)) << "the pass began";
        ASSERT_TRUE(mPty.Write(record));
        std::unique_ptr<ProcessQueueItem> item = queue.Pop();
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(record, RawText(*item));
    }
    // Both records are consumed, so no data can end the reader's sleep; the stop has to do it.
    mRunner->Stop();
    EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":stopped successfully"})) << log.All();
    EXPECT_EQ(0U, log.Count({"timeout"})) << "a quiet device is no time-out";
}

// Stops the runner while its thread is stuck in a read, then lets the thread go and checks that
// the device can be started again with a new one.
TEST_F(DeviceInputRunnerTest, AReaderHeldPastTheStopIsRescheduledOnceItEnded) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    mRunner->SetReadFunction([&](int fd, void* buffer, size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks before the real read, so the record is still in the device when Stop gives up.
        // Once `release` is set, later reads pass straight through.
        if (!release) {
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return ::read(fd, buffer, count);
    });
    // Asks only whether the thread has already ended. The held one has not, so Stop takes its
    // forced path at once.
    mRunner->SetStopWait([](std::future<void>& task) {
        return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    TestQueue queue("dev-cfg");
    test::LogCapture& log = Log();
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    ASSERT_TRUE(mPty.Write("held\n"));
    mGate.Open();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Stop must find the thread inside the read. If called earlier, it could end the thread in
        // the ordinary way.
        ASSERT_TRUE(changed.wait_for(lock, kDeviceTimeout, [&] { return holding; }));
    }
    // Discards alarms raised earlier, so that the single alarm counted below comes from this stop.
    test::TakeAlarms();
    mRunner->Stop();
    EXPECT_EQ(1U, log.Count({"warning\t", mPty.SlavePath() + ":forced to stopped"})) << log.All();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The run has to be over before the device is started again, or the old thread would still
    // count as running.
    ASSERT_TRUE(WaitUntil([&] { return log.Count({"DeviceInputRunner:Run end"}) == 1; }, kDeviceTimeout));

    // The batch read after the stop could go nowhere: dropped once, with an alarm.
    EXPECT_EQ(1U, log.Count({"warning\t", "DeviceInputRunner:discard data", "bytes:5", "config:dev-cfg"}));
    // The lost batch is "held\n", the 5 bytes of the log line, and the alarm names the pipeline
    // that lost it.
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
    EXPECT_EQ("dev-cfg", alarms[0].config);

    // The next pipeline start enables the device again, then starts the runner.
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    // The finished thread no longer blocks a start: the device is scheduled a second time and not
    // refused as running.
    EXPECT_EQ(0U, log.Count({"already started"}));
    EXPECT_EQ(2U, log.Count({"Schedule:file is start"}));
    ASSERT_TRUE(mPty.Write("after\n"));
    std::unique_ptr<ProcessQueueItem> item = queue.Pop();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("after\n", RawText(*item));
}

TEST_F(DeviceInputRunnerTest, AFullQueueHoldsTheBatchAndTheDevice) {
    TestQueue queue("dev-cfg");
    // Filled before the runner starts, so the first batch is refused.
    queue.Fill();
    test::LogCapture& log = Log();
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    mGate.Open();
    ASSERT_TRUE(mPty.Write("r1\n"));
    // The line is logged for the first refusal and not for each retry, as the count must be
    // exactly one. From here on the runner holds "r1\n".
    ASSERT_TRUE(WaitUntil([&] { return log.Count({"DeviceInputRunner:push queue failed"}) == 1; }, kDeviceTimeout));
    // Taken after r1 was read. An unchanged count over three more pauses shows that r2 and r3 stay
    // in the device.
    const size_t reads = mReads.load();
    ASSERT_TRUE(mPty.Write("r2\n"));
    ASSERT_TRUE(mPty.Write("r3\n"));
    const size_t pauses = mGate.Pauses();
    ASSERT_TRUE(WaitUntil([&] { return mGate.Pauses() >= pauses + 3; }, kDeviceTimeout));
    EXPECT_EQ(reads, mReads.load()) << "the device is not read while a batch is held";

    std::string text;
    // The filler groups come out first and add no text. Their removal makes room for the held
    // batch, after which the device is read again.
    while (text != "r1\nr2\nr3\n") {
        std::unique_ptr<ProcessQueueItem> item = queue.Pop();
        ASSERT_NE(nullptr, item) << text;
        text += RawText(*item);
        // Position 0 means that the text so far is a prefix of the expected one. "r1\n" passes,
        // while "r1\nr3\n" or a repeated "r1\n" is not found and fails.
        ASSERT_EQ(0U, std::string("r1\nr2\nr3\n").find(text)) << "each record once, in order: " << text;
    }
    EXPECT_EQ(0U, log.Count({"discard data"}));
}

// The records go to the processing intake of the services the runner is made with: the
// key has a queue there and none in the agent's.
TEST_F(DeviceInputRunnerTest, RecordsGoToTheProcessingOfTheRunnersServices) {
    mServices.emplace();
    // Replaces the runner from SetUp. The services were created just before, because the new
    // runner keeps using them from its thread.
    MakeRunner(&*mServices);
    CollectionPipelineContext context;
    context.SetConfigName("dev-own");
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("dev-own");
    // The queue is created in the services' own manager and not through TestQueue, which would
    // register it with the agent's.
    ASSERT_TRUE(mServices->mProcess.CreateOrUpdateBoundedQueue(key, 0, context));
    mServices->mProcess.EnablePop("dev-own");
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), key, 0));
    mRunner->Init();
    mGate.Open();
    ASSERT_TRUE(mPty.Write("r1\n"));
    std::unique_ptr<ProcessQueueItem> item;
    std::string config;
    ASSERT_TRUE(WaitUntil([&] { return mServices->mProcess.PopItem(0, item, config); }, kDeviceTimeout));
    EXPECT_EQ("r1\n", RawText(*item));
    // Asked on the reader's thread: read once it ended.
    mRunner->Stop();
    EXPECT_GT(mServices->mAsked["processing"], 0);
}

// Both ways of ending a reader, stopping the runner and disabling the device, must drop a batch
// that cannot be pushed, and report it once.
TEST_F(DeviceInputRunnerTest, AHeldBatchIsDiscardedWithAnAlarm) {
    struct Case {
        const char* name;
        bool stopRunner; // else the reader is disabled
    };
    for (const Case& c : {Case{"runner stopped", true}, Case{"reader disabled", false}}) {
        SCOPED_TRACE(c.name);
        // A runner per case gives an empty device table and a fresh thread. The gate is shared and
        // stays open after the first case.
        DeviceInputRunner runner;
        runner.SetSleeper(mGate.AsSleeper());
        TestQueue queue("dev-cfg");
        queue.Fill();
        test::LogCapture log;
        test::TakeAlarms();
        ASSERT_TRUE(runner.AddDeviceFile(mPty.SlavePath()));
        ASSERT_TRUE(runner.StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
        runner.Init();
        mGate.Open();
        ASSERT_TRUE(mPty.Write("lost\n"));
        ASSERT_TRUE(WaitUntil([&] { return log.Count({"DeviceInputRunner:push queue failed"}) == 1; }, kDeviceTimeout));
        if (c.stopRunner) {
            runner.Stop();
        } else {
            runner.StopDeviceFile(mPty.SlavePath());
        }
        // Disabling does not wait for the thread, so the discard is awaited. The "lost\n" dropped
        // here makes the 5 bytes in the line below.
        ASSERT_TRUE(WaitUntil([&] { return log.Count({"DeviceInputRunner:discard data"}) == 1; }, kDeviceTimeout));
        EXPECT_EQ(1U, log.Count({"warning\t", "file:" + mPty.SlavePath(), "bytes:5", "config:dev-cfg"}));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
        EXPECT_EQ("dev-cfg", alarms[0].config);
        // In the disabled case the thread is still running. It must end before the queue and the
        // capture go, as both were declared after the runner and are destroyed before it.
        runner.Stop();
    }
}

// One byte of the buffer size is kept for a terminator: 1026 reads 1025 bytes and 2097152 reads
// 2097151. At 1025 and below, zero and negative sizes included, nothing is read.
TEST_F(DeviceInputRunnerTest, ReadBufferSizes) {
    struct Case {
        int32_t size;
        int expected; // bytes of one batch from /dev/zero
    };
    // The flag is global to the process, so its value is put back for the tests that follow.
    const int32_t saved = FLAGS_device_input_read_buffer_size;
    for (const Case& c : {Case{1025, 0}, Case{0, 0}, Case{-1, 0}, Case{1026, 1025}, Case{2097152, 2097151}}) {
        SCOPED_TRACE(c.size);
        FLAGS_device_input_read_buffer_size = c.size;
        size_t reads = 0;
        // The reader gets its own counting hook, because the batch is read directly on the test's
        // thread and the fixture's runner only supplies the method.
        DeviceFileReader reader("/dev/zero", [&](int fd, void* buffer, size_t count) {
            ++reads;
            return ::read(fd, buffer, count);
        });
        ASSERT_GE(reader.Open(), 0);
        LogBuffer buffer;
        // Taken before the call, since a new buffer may already have memory allocated. A refused
        // size must leave this figure unchanged.
        const size_t reserved = buffer.sourceBuffer->GetAllocatedBytes();
        EXPECT_EQ(c.expected, mRunner->ReadDeviceFile(reader, buffer));
        EXPECT_EQ(static_cast<size_t>(c.expected), buffer.text.size());
        EXPECT_EQ(c.expected, buffer.readLength);
        if (c.expected == 0) {
            EXPECT_EQ(0U, reads);
            EXPECT_EQ(reserved, buffer.sourceBuffer->GetAllocatedBytes()) << "nothing reserved";
        } else {
            // The terminator sits right behind the text: for size 1026 the text fills positions 0
            // to 1024 and this is position 1025.
            EXPECT_EQ('\0', buffer.text.data()[c.expected]);
        }
    }
    FLAGS_device_input_read_buffer_size = saved;
}

// Init must survive a thread that cannot be launched, and leave the device in a state from which a
// later Init succeeds.
TEST_F(DeviceInputRunnerTest, AThreadThatCannotBeCreatedIsTriedAgainAtTheNextInit) {
    int launches = 0;
    mRunner->SetThreadLauncher([&](std::function<void()> body) {
        if (++launches == 1) {
            // The same exception type std::async throws when the system cannot start a thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::async(std::launch::async, std::move(body));
    });
    TestQueue queue("dev-cfg");
    test::LogCapture& log = Log();
    ASSERT_TRUE(mRunner->AddDeviceFile(mPty.SlavePath()));
    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    // The failure is logged with the device's path and does not leave Init as an exception.
    EXPECT_EQ(1U, log.Count({"error\t", "file:" + mPty.SlavePath()})) << log.All();
    mRunner->Stop();
    EXPECT_EQ(0U, log.Count({"stopped successfully"})) << "no task was held";

    ASSERT_TRUE(mRunner->StartDeviceFile(mPty.SlavePath(), queue.Key(), 0));
    mRunner->Init();
    // One launch per Init: the first failed without a retry of its own, and the second brought up
    // the thread that reads "late\n".
    EXPECT_EQ(2, launches);
    mGate.Open();
    ASSERT_TRUE(mPty.Write("late\n"));
    std::unique_ptr<ProcessQueueItem> item = queue.Pop();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("late\n", RawText(*item));
}

} // namespace
} // namespace ferrow
