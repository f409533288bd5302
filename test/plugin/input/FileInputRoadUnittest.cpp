// "input_file" on the whole file road, in process: pipeline files in a local directory,
// the real watcher, registry, pipeline manager and file server, the event thread and
// pollers over real inotify, the readers and the checkpoint store, the processing
// thread and the file flusher. Lines are written with NumberedLogWriter and what the
// flusher wrote is read back into a LineLedger. Each scan is run by the test, as the
// main loop runs it.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"
#include "collection_pipeline/plugin/interface/Processor.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/polling/PollingDirFile.h"
#include "file_server/polling/PollingModify.h"
#include "file_server/reader/CheckpointStoreAdapter.h"
#include "file_server/reader/ReaderCheckpointStore.h"
#include "logger/NoFollowRotatingFileSink.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/PluginRegistryLoader.h"
#include "plugin/input/InputFeedbackInterfaceLoader.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/JsonText.h"
#include "test/support/LineLedger.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/NumberedLogWriter.h"
#include "test/support/QueueProbe.h"
#include "test/support/TempDir.h"

DECLARE_int32(bounded_process_queue_capacity);
DECLARE_int32(check_block_event_interval);
DECLARE_bool(enable_polling_discovery);
DECLARE_int32(check_handler_timeout_interval);
DECLARE_int32(logreader_filedeleted_remove_interval);

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded or emulated machine must not fail a test, only a hang does.
constexpr std::chrono::milliseconds kFileRoadTimeout = 90s;
constexpr char kConfig[] = "road";

// A processor that holds every group at a gate until the test opens it, so that a
// queue fills behind it. The gate is process-wide: one pipeline uses it at a time.
class GateProcessor : public Processor {
public:
    inline static const std::string sName = "processor_test_gate";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&) override { return true; }
    bool IsSupportedEvent(const PipelineEventPtr&) const override { return true; }
    using Processor::Process;
    void Process(PipelineEventGroup&) override {
        std::unique_lock<std::mutex> lock(sMutex);
        ++sEntered;
        sCondition.wait(lock, [] { return sOpen; });
    }

    static void Set(bool open) {
        {
            std::lock_guard<std::mutex> lock(sMutex);
            sOpen = open;
        }
        sCondition.notify_all();
    }
    static int Entered() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sEntered;
    }

private:
    inline static std::mutex sMutex;
    inline static std::condition_variable sCondition;
    inline static bool sOpen = true;
    inline static int sEntered = 0;
};

// What the flusher delivered, read back from its file and the files it rotated.
struct Delivered {
    test::LineLedger ledger;
    // Events whose text is not exactly one record of the writer.
    size_t brokenRecords = 0;
};

// `path` and the files it was rotated into (a new flusher rotates the file it opens),
// oldest first; every event's "content" into `delivered`. `recordLines` is the number
// of lines each record of the writer has.
void ReadDelivered(const std::string& path, size_t recordLines, Delivered& delivered) {
    std::vector<std::string> files;
    for (size_t i = 10; i >= 1; --i) {
        files.push_back(NoFollowRotatingFileSink::RotatedFileName(path, i));
    }
    files.push_back(path);
    for (const std::string& name : files) {
        // Only whole lines: the flusher may be half-way through the last one.
        for (const Json::Value& line : test::CompleteJsonLines(test::ReadAll(name))) {
            const std::string content = line["content"].asString();
            if (static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1 != recordLines) {
                ++delivered.brokenRecords;
            }
            delivered.ledger.AddText(content);
        }
    }
}

class FileInputRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        mConfigDir = mDir.File("config");
        mLogDir = mDir.File("logs");
        mOutput = mDir.File("out/out.json");
        std::filesystem::create_directories(mConfigDir);
        std::filesystem::create_directories(mLogDir);
        std::filesystem::create_directories(mDir.File("out"));
        // Every file the agent keeps goes below the temporary directory.
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(mDir.File("state/file_check_point"));
        ConfigManager::GetInstance()->SetDockerConfigPath(mDir.File("state/docker_path_config.json"));
        PipelineConfigWatcher::GetInstance()->AddSource(mConfigDir);
    }
    void TearDown() override {
        GateProcessor::Set(true);
        if (mAgentStarted) {
            StopAgent();
        }
    }

    // What the agent's start-up sets up for file collection, in its order. Starts the
    // processing thread; the file server starts with the first file pipeline.
    void StartAgent() {
        LoadPlugins(*PluginRegistry::GetInstance());
        PluginRegistry::GetInstance()->RegisterProcessorCreator(
            std::make_unique<StaticProcessorCreator<GateProcessor>>());
        ProcessorRunner::GetInstance()->Init();
        SetReaderCheckpointStore(CheckpointStoreAdapter::GetInstance());
        FileServer::GetInstance()->SetThreads(
            LogInput::GetInstance(), PollingModify::GetInstance(), PollingDirFile::GetInstance());
        CollectionPipelineManager::GetInstance()->SetFileServer(FileServer::GetInstance());
        InputFeedbackInterfaceRegistry* feedbacks = InputFeedbackInterfaceRegistry::GetInstance();
        LoadFeedbackInterfaces(*feedbacks);
        // Taken out again at the test's end, for the tests after it in this process.
        for (const char* type : {"input_file", "input_container_stdio"}) {
            mLoadedFeedbacks.Set(type, feedbacks->GetFeedbackInterface(type));
        }
        mAgentStarted = true;
    }
    // As the agent's exit: the file server holds its threads, the processing thread
    // finishes what was queued, then the checkpoints are written.
    static void ExitAgent() {
        CollectionPipelineManager::GetInstance()->StopAllPipelines();
        FileServer::GetInstance()->WriteExitCheckpoint({});
    }
    // The exit, and then every pipeline stops for good, so that none leaves its options
    // registered in the file server when the process ends.
    static void StopAgent() {
        ExitAgent();
        CollectionPipelineManager* manager = CollectionPipelineManager::GetInstance();
        for (const std::string& name : manager->GetAllConfigNames()) {
            manager->FindConfigByName(name)->Stop(true);
        }
        manager->ClearAllPipelines();
        PluginRegistry::GetInstance()->UnloadPlugins();
    }

    // The pipeline file: "input_file" on the log directory with `inputMore` (members'
    // text), the processors `processors` (an array's inner text), into the file flusher.
    void WritePipeline(const std::string& inputMore, const std::string& processors = "") {
        std::string text = R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + mLogDir + R"(/*.log"])";
        if (!inputMore.empty()) {
            text += ", " + inputMore;
        }
        text += "}]";
        if (!processors.empty()) {
            text += R"(, "processors": [)" + processors + "]";
        }
        text += R"(, "flushers": [{"Type": "flusher_file", "FilePath": ")" + mOutput + R"("}]})";
        test::ReplaceFile(mConfigDir + "/" + kConfig + ".json", text);
    }
    static void Scan() {
        auto [pipelines, tasks] = PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
        if (!pipelines.IsEmpty()) {
            CollectionPipelineManager::GetInstance()->UpdatePipelines(pipelines);
        }
    }
    static std::shared_ptr<CollectionPipeline> Running() {
        return CollectionPipelineManager::GetInstance()->FindConfigByName(kConfig);
    }

    // Waits until every record the writer wrote to each of its `files` was delivered;
    // what was delivered by then is left in `delivered`.
    bool AllDelivered(const test::NumberedLogWriter& writer,
                      size_t files,
                      std::unique_ptr<Delivered>& delivered,
                      size_t recordLines = 1) const {
        return test::WaitUntil(
            [&] {
                delivered = std::make_unique<Delivered>();
                ReadDelivered(mOutput, recordLines, *delivered);
                for (size_t i = 0; i < files; ++i) {
                    if (delivered->ledger.Count(writer, i).missing != 0) {
                        return false;
                    }
                }
                return true;
            },
            kFileRoadTimeout);
    }
    // Every record of the writer's file `index` delivered once, in order, whole.
    static void ExpectOnceInOrder(const test::NumberedLogWriter& writer, size_t index, const Delivered& delivered) {
        SCOPED_TRACE(writer.Name(index));
        test::LineLedger::FileCounts expected;
        expected.received = writer.Written(index);
        EXPECT_EQ(expected, delivered.ledger.Count(writer, index));
        EXPECT_EQ(0U, delivered.ledger.Corrupted());
        EXPECT_EQ(0U, delivered.brokenRecords);
    }

    // "monitor_file_total" of the running file input, as self-monitoring reads it.
    static uint64_t MonitoredFiles() {
        test::MetricSnapshot snapshot;
        const MetricsRecordSnapshot* record
            = snapshot.Find(METRIC_CATEGORY_PLUGIN, METRIC_LABEL_KEY_PLUGIN_TYPE, "input_file");
        if (record == nullptr) {
            return 0;
        }
        return test::MetricSnapshot::IntGaugeValue(*record, METRIC_PLUGIN_MONITOR_FILE_TOTAL).value_or(0);
    }

    gflags::FlagSaver mFlags;
    test::InputFeedbacks mLoadedFeedbacks;
    test::TempDir mDir;
    std::string mConfigDir;
    std::string mLogDir;
    std::string mOutput;
    bool mAgentStarted = false;
};

TEST_F(FileInputRoadTest, AppendedLinesArriveInOrderAndTheFilesWithAReaderAreCounted) {
    // A deleted file's reader goes at the first check of the handlers after its deletion.
    FLAGS_check_handler_timeout_interval = 1;
    FLAGS_logreader_filedeleted_remove_interval = 0;
    StartAgent();
    WritePipeline("");
    Scan();
    ASSERT_NE(nullptr, Running());

    test::NumberedLogWriter writer(mLogDir, {"a.log", "b.log", "c.log"});
    for (int batch = 0; batch < 20; ++batch) {
        writer.Append(0, 50);
        writer.Append(1, 7);
    }
    std::unique_ptr<Delivered> delivered;
    ASSERT_TRUE(AllDelivered(writer, 2, delivered));
    ExpectOnceInOrder(writer, 0, *delivered);
    ExpectOnceInOrder(writer, 1, *delivered);
    EXPECT_TRUE(test::WaitUntil([] { return MonitoredFiles() == 2; }, kFileRoadTimeout)) << MonitoredFiles();

    // A third file gets a reader of its own.
    writer.Append(2, 10);
    writer.Append(0, 10);
    ASSERT_TRUE(AllDelivered(writer, 3, delivered));
    for (size_t i = 0; i < 3; ++i) {
        ExpectOnceInOrder(writer, i, *delivered);
    }
    EXPECT_TRUE(test::WaitUntil([] { return MonitoredFiles() == 3; }, kFileRoadTimeout)) << MonitoredFiles();

    // Deleted, its reader goes, and its record with it.
    std::filesystem::remove(writer.Path(1));
    EXPECT_TRUE(test::WaitUntil([] { return MonitoredFiles() == 2; }, kFileRoadTimeout)) << MonitoredFiles();
}

TEST_F(FileInputRoadTest, MultilineRecordsArriveWholeWithAStartPattern) {
    StartAgent();
    // The last record of a read is complete only once the next one starts, or when the
    // flush time-out has passed without more data.
    WritePipeline(R"("Multiline": {"StartPattern": "[a-z]+\\.log \\d+ .*"}, "FlushTimeoutSecs": 1)");
    Scan();
    ASSERT_NE(nullptr, Running());

    test::NumberedLogWriter writer(mLogDir, {"app.log"}, 16, 2);
    for (int batch = 0; batch < 20; ++batch) {
        writer.Append(0, 1 + batch % 7);
    }
    std::unique_ptr<Delivered> delivered;
    ASSERT_TRUE(AllDelivered(writer, 1, delivered, 3));
    ExpectOnceInOrder(writer, 0, *delivered);
}

TEST_F(FileInputRoadTest, FullQueueParksTheEventUntilFeedbackAndEveryLineArrives) {
    FLAGS_bounded_process_queue_capacity = 1;
    // Only the queue's feedback may release the parked event: not its retry time, nor a
    // poller's later look at the file.
    FLAGS_check_block_event_interval = 3600;
    FLAGS_enable_polling_discovery = false;
    test::LogCapture log(kLogWarning);
    GateProcessor::Set(false);
    StartAgent();
    WritePipeline("", R"({"Type": "processor_test_gate"})");
    Scan();
    std::shared_ptr<CollectionPipeline> pipeline = Running();
    ASSERT_NE(nullptr, pipeline);
    const QueueKey key = pipeline->GetContext().GetProcessQueueKey();
    ASSERT_EQ(1U, test::QueueProbe::ProcessQueue(key).capacity);

    // The first read is held by the processor, the second fills the queue, the third
    // finds it full: its event waits in the blocked-event manager.
    test::NumberedLogWriter writer(mLogDir, {"app.log"});
    writer.Append(0, 10);
    ASSERT_TRUE(test::WaitUntil([] { return GateProcessor::Entered() == 1; }, kFileRoadTimeout));
    writer.Append(0, 10);
    ASSERT_TRUE(test::WaitUntil([&] { return test::QueueProbe::ProcessQueue(key).size == 1; }, kFileRoadTimeout));
    writer.Append(0, 10);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return log.Contains({"logprocess queue is full, put modify event to event queue again"}); },
        kFileRoadTimeout))
        << log.All();

    // Once the queue empties it feeds back, and the parked event reads the rest.
    GateProcessor::Set(true);
    std::unique_ptr<Delivered> delivered;
    ASSERT_TRUE(AllDelivered(writer, 1, delivered));
    ExpectOnceInOrder(writer, 0, *delivered);
}

TEST_F(FileInputRoadTest, ReplacingThePipelineWhileLinesAreAppendedLosesAndDoublesNothing) {
    StartAgent();
    WritePipeline("");
    Scan();
    ASSERT_NE(nullptr, Running());

    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    test::NumberedLogWriter writer(mLogDir, {"a.log", "b.log"});
    constexpr int kBatches = 400;
    std::atomic<int> written{0};
    std::thread appender([&] {
        std::minstd_rand random(seed);
        for (int batch = 0; batch < kBatches; ++batch) {
            writer.Append(batch % 2, 1 + random() % 20);
            written.store(batch + 1);
            // Random pacing, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
        }
    });
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
    } joiner{appender};
    // Four new builds of the configuration while the lines go on: each stops the old
    // pipeline and starts its successor while the file server is paused.
    for (int version = 1; version <= 4; ++version) {
        ASSERT_TRUE(test::WaitUntil([&] { return written.load() >= version * kBatches / 5; }, kFileRoadTimeout));
        std::shared_ptr<CollectionPipeline> old = Running();
        // A change that matters to nobody here: no line waits for its flush.
        WritePipeline(R"("FlushTimeoutSecs": )" + std::to_string(5 + version));
        Scan();
        EXPECT_NE(old.get(), Running().get()) << version;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return written.load() == kBatches; }, kFileRoadTimeout));

    std::unique_ptr<Delivered> delivered;
    ASSERT_TRUE(AllDelivered(writer, 2, delivered));
    ExpectOnceInOrder(writer, 0, *delivered);
    ExpectOnceInOrder(writer, 1, *delivered);
}

// The first agent runs in a child process, which ends after the stop dump as the agent
// does; the second starts in this process from the checkpoint file the first left.
TEST_F(FileInputRoadTest, ANewStartResumesFromTheStopDumpWithNoLineTwice) {
    WritePipeline("");
    int ready[2];
    int stop[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(stop));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(stop[1]);
        StartAgent();
        Scan();
        const char started = Running() != nullptr ? 'y' : 'n';
        if (write(ready[1], &started, 1) != 1) {
            _exit(3);
        }
        char command = 0;
        // Ends on the stop command, or when the test process has gone.
        (void)!read(stop[0], &command, 1);
        ExitAgent();
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    struct ChildGuard {
        pid_t pid;
        ~ChildGuard() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } guard{child};

    pollfd readiness{ready[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&readiness, 1, static_cast<int>(kFileRoadTimeout.count())));
    char started = 0;
    ASSERT_EQ(1, read(ready[0], &started, 1));
    ASSERT_EQ('y', started);

    test::NumberedLogWriter writer(mLogDir, {"a.log", "b.log"});
    for (int batch = 0; batch < 10; ++batch) {
        writer.Append(0, 30);
        writer.Append(1, 3);
    }
    std::unique_ptr<Delivered> delivered;
    ASSERT_TRUE(AllDelivered(writer, 2, delivered));
    // Appended just before the stop, enough to keep the reader busy when it comes: read
    // before it or after the next start, never both.
    writer.Append(0, 20000);
    writer.Append(1, 100);
    ASSERT_EQ(1, write(stop[1], "s", 1));
    int status = -1;
    ASSERT_TRUE(test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, kFileRoadTimeout));
    guard.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(0, WEXITSTATUS(status));
    close(ready[0]);
    close(stop[1]);

    // Appended while no agent runs, then after the new start.
    writer.Append(0, 40);
    writer.Append(1, 40);
    StartAgent();
    Scan();
    ASSERT_NE(nullptr, Running());
    writer.Append(0, 25);
    writer.Append(1, 25);
    ASSERT_TRUE(AllDelivered(writer, 2, delivered));
    ExpectOnceInOrder(writer, 0, *delivered);
    ExpectOnceInOrder(writer, 1, *delivered);
}

} // namespace
} // namespace ferrow
