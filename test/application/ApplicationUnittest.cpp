/*
 * Pins the behaviour of the agent's application object through its outcomes: return values, log
 * lines, surviving queues, exit codes and files left on disk. Rule-like functions are driven by
 * tables of cases, each traced by name, while the queue and signal tests step one singleton
 * through a sequence in which every step depends on the one before. Singletons, flags, the
 * environment and the logger are shared by the whole process, so tests set or clear what they rely
 * on first, and some expect a process where nothing has run yet. The two death tests end a forked
 * child through EndProcess, and the parent then reads what the child wrote.
 */
#include "application/Application.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/MachineInfoUtil.h"
#include "file_server/ConfigManager.h"
#include "go_pipeline/FerrowPlugin.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "monitor/Monitor.h"
#include "plugin/flusher/file/FlusherFile.h"
#include "test/support/LogCapture.h"
#include "test/support/RecordingInputRunner.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"
#include "test/support/plugin_host/StandInJournal.h"

// Both thresholds are defined elsewhere; the queue test sets them to 0 so that the age of a
// deleted queue does not hide whether a collection ran.
DECLARE_int32(sender_queue_gc_threshold_sec);
DECLARE_int32(ferrow_queue_gc_threshold_sec);

namespace ferrow {

namespace {
// Hex digits of either case in groups of 8-4-4-4-12. It serves alone for the UUID and as the head
// of the instance id; regex_match must cover the whole string, so extra text at either end fails.
const char kUUIDForm[] = "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";
}

// All rows fit the rule now - last >= interval. With interval 300, a gap of 100 is too short and a
// gap of exactly 300 is due. Intervals 0 and -5 are met by a gap of 0, and a clock set back gives
// -1000, which stays below 10 until time has caught up.
TEST(ApplicationTest, PeriodicTaskIsDue) {
    struct Case {
        const char* name;
        int64_t now;
        int64_t last;
        int32_t interval;
        bool due;
    };
    const Case cases[] = {
        {"first pass: never run before", 1700000000, 0, 300, true},
        {"not yet", 1700000100, 1700000000, 300, false},
        {"exactly one interval later", 1700000300, 1700000000, 300, true},
        {"interval 0: every pass", 1700000000, 1700000000, 0, true},
        {"negative interval: every pass", 1700000000, 1700000000, -5, true},
        {"clock set back: waits for the interval again", 1699999000, 1700000000, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.due, Application::IsDue(c.now, c.last, c.interval));
    }
}

// Runners live as long as the process; each case runs in a process of its own.
TEST(ApplicationTest, RunnerCleanUpCallsEveryRunnerOncePerPassInListOrder) {
    Application::CleanUpInputRunners(); // no runner yet: nothing to do

    // Declared before the runners that are given it: function statics are destroyed in reverse
    // order of construction, so the journal outlives them at process exit.
    static std::vector<std::string> sJournal;
    static test::RecordingInputRunner sFirst("first", sJournal);
    // Writes nothing to the journal. It stands between two recording runners, so "second" can
    // appear only if the pass goes on beyond a runner without a clean-up of its own.
    static test::PlainInputRunner sKeepsTheBase;
    static test::RecordingInputRunner sSecond("second", sJournal);
    static test::RecordingInputRunner sThird("third", sJournal);

    Application::CleanUpInputRunners();
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), sJournal);
    // The second pass appends the same three names again, which shows that cleaning up does not
    // take a runner off the list.
    Application::CleanUpInputRunners();
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "first", "second", "third"}), sJournal);
}

TEST(ApplicationTest, ChooseHostIp) {
    // Taken once, before the table is built, as the expected result of both fallback rows. These
    // rows hold only if the helper gives the same address when ChooseHostIp asks again.
    const std::string anyIp = GetAnyAvailableIP();
    struct Case {
        const char* name;
        const char* workingIp;
        const char* bindInterface;
        const char* hostIp;
        std::string expected;
        // Flat pairs: the even entry is how a line must begin (its level), the odd entry is text
        // found anywhere in it. Four strings therefore describe two log lines, and an empty list
        // demands silence.
        std::vector<std::string> logLines;
    };
    const Case cases[] = {
        {"working ip wins over interface and host name", "10.1.2.3", "eth9", "192.0.2.1", "10.1.2.3", {}},
        {"bound interface without address: any available address",
         "",
         "nonexistent0",
         "192.0.2.1",
         anyIp,
         {"warning\t", "failed to get ip from interface:try to get any available ip\tinterface:nonexistent0",
          "info\t", "get available ip succeeded:" + anyIp}},
        {"address of the host name", "", "", "192.0.2.1", "192.0.2.1", {}},
        {"no address of the host name: any available address",
         "",
         "",
         "",
         anyIp,
         {"warning\t", "failed to get ip from hostname or eth0 or bond0:try to get any available ip", "info\t",
          "get available ip succeeded:" + anyIp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(c.expected, Application::ChooseHostIp(c.workingIp, c.bindInterface, c.hostIp));
        // Only the lines of the choice itself; the address helpers log on their own.
        std::vector<std::string> lines;
        for (const std::string& line : log.Lines()) {
            if (line.find("application/Application.cpp") != std::string::npos) {
                lines.push_back(line);
            }
        }
        // Must stop the test on a mismatch, because the loop below indexes logLines by the number
        // of captured lines and would run past its end if there were more of them.
        ASSERT_EQ(c.logLines.size() / 2, lines.size()) << log.All();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(0u, lines[i].find(c.logLines[2 * i])) << lines[i];
            EXPECT_NE(std::string::npos, lines[i].find(c.logLines[2 * i + 1])) << lines[i];
        }
    }
}

// The id has the form UUID_address_start time. The UUID checks need a process in which TryGetUUID
// has not run yet, since the value is expected to be empty at first.
TEST(ApplicationTest, InstanceIdAndUUID) {
    Application* app = Application::GetInstance();
    HarvaneMonitor::SetIpAddr("192.0.2.9");
    app->GenerateInstanceId();
    EXPECT_TRUE(std::regex_match(app->GetInstanceId(),
                                 std::regex(std::string(kUUIDForm) + "_192\\.0\\.2\\.9_"
                                            + std::to_string(app->GetStartTime()))))
        << app->GetInstanceId();

    // Without an address the id becomes UUID__start time: the field is left empty, not dropped.
    HarvaneMonitor::SetIpAddr("");
    app->GenerateInstanceId();
    EXPECT_NE(std::string::npos, app->GetInstanceId().find("__")) << "an empty address leaves two separators";

    EXPECT_EQ("", app->GetUUID());
    ASSERT_TRUE(app->TryGetUUID());
    // A copy, since the next successful call replaces the stored UUID and the two values are
    // compared afterwards.
    const std::string first = app->GetUUID();
    EXPECT_TRUE(std::regex_match(first, std::regex(kUUIDForm))) << first;
    ASSERT_TRUE(app->TryGetUUID()) << "a second call joins the first thread and starts another";
    EXPECT_NE(first, app->GetUUID());
}

TEST(ApplicationTest, QueueGarbageIsCollectedAtTheFirstPassThenOncePerInterval) {
    // Restores the flags when the test ends, including the interval that the loop changes for each
    // pass.
    gflags::FlagSaver saver;
    // Marked queues may go at once: each pass shows whether the collection ran.
    FLAGS_sender_queue_gc_threshold_sec = 0;
    FLAGS_ferrow_queue_gc_threshold_sec = 0;
    struct Pass {
        const char* name;
        int64_t now;
        int32_t interval;
        bool collects;
    };
    // The clock runs from the last collection, not from the last call. The calls at +10 and +29 do
    // not move it, so +30 collects; the interval 0 passes move it to +31, so at +32 with interval
    // 30 just one second has gone by and nothing is collected.
    const Pass passes[] = {
        {"first pass", 1700000000, 30, true},
        {"10 s later", 1700000010, 30, false},
        {"29 s later", 1700000029, 30, false},
        {"30 s later", 1700000030, 30, true},
        {"interval 0: every pass", 1700000031, 0, true},
        {"interval 0, same second", 1700000031, 0, true},
        {"back to 30", 1700000032, 30, false},
    };
    Application* app = Application::GetInstance();
    const auto ctx = std::make_unique<CollectionPipelineContext>();
    ctx->SetConfigName("queue-gc");
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        FLAGS_queue_check_gc_interval_sec = pass.interval;
        // The pass name keeps the keys apart, so queues that survive a pass without collection are
        // not mistaken for those of the next pass.
        const std::string name = std::string("queue-gc/") + pass.name;
        const QueueKey sender = QueueKeyManager::GetInstance()->GetKey(name + "/flusher");
        const QueueKey reader = QueueKeyManager::GetInstance()->GetKey(name + "/reader");
        SenderQueueManager::GetInstance()->CreateQueue(sender, "flusher", *ctx, {}, 0);
        // Deleting only marks the queue: in a pass that does not collect, GetQueue must still find
        // it afterwards.
        ASSERT_TRUE(SenderQueueManager::GetInstance()->DeleteQueue(sender));
        ExactlyOnceQueueManager::GetInstance()->CreateOrUpdateQueue(
            reader, 2, *ctx, {std::make_shared<RangeCheckpoint>()});
        ASSERT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(reader));

        app->CollectQueueGarbage(pass.now);
        EXPECT_EQ(pass.collects, SenderQueueManager::GetInstance()->GetQueue(sender) == nullptr);
        // A marked reader queue is still expected to accept pushes, so a refusal here means that
        // the collection has removed it.
        EXPECT_EQ(pass.collects, !ExactlyOnceQueueManager::GetInstance()->IsValidToPushProcessQueue(reader));
    }
}

// The main loop writes each signal the handler counted: a stop signal once per receipt
// (SIGINT under the name SIGTERM, as always), a hang-up with what the agent does
// about it; only the stop raises the exit flag.
TEST(ApplicationTest, ReceivedSignalsAreLoggedByTheMainLoopAndOnlyAStopEndsTheAgent) {
    Application* app = Application::GetInstance();
    // The singleton may carry an exit flag from earlier use; it has to be down for the check that
    // a hang-up does not raise it.
    app->SetSigTermSignalFlag(false);
    test::LogCapture log;
    app->OnSignal(SIGHUP, false);
    app->OnSignal(SIGHUP, false);
    EXPECT_FALSE(app->IsExiting());
    app->OnSignal(SIGINT, true);
    EXPECT_TRUE(app->IsExiting());
    // Lowering the flag does not drop the signal already counted: the stop must still be logged by
    // the next call.
    app->SetSigTermSignalFlag(false);
    app->LogReceivedSignals();
    EXPECT_EQ(2U, log.Count({"info", "received signal:SIGHUP",
                             "action:none, the agent goes on: it takes pipeline changes by itself, the agent configuration at a restart"}));
    EXPECT_EQ(1U, log.Count({"info", "received signal:SIGTERM"}));
    // The first call used up the counts, so a second one adds nothing and the total stays at 2
    // hang-ups + 1 stop = 3.
    app->LogReceivedSignals();
    EXPECT_EQ(3U, log.Count({"received signal:"})) << "each once";
}

// Proves that ending the process drains the asynchronous log queue even while another thread keeps
// feeding it and never finishes.
TEST(ApplicationDeathTest, EndProcessWritesQueuedLinesWhileAThreadStillRuns) {
    // The default death-test style forks without exec, so the child writes where the
    // parent reads; the threads start only in the child.
    test::TempDir dir;
    const std::string logFile = dir.File("agent.log");
    EXPECT_EXIT(
        {
            spdlog::init_thread_pool(1024, 1);
            sLogger = spdlog::basic_logger_mt<spdlog::async_factory>("end_process", logFile);
            std::atomic_bool running{false};
            // Outlives every stop: keeps logging and reading the application's state.
            std::thread straggler([&running] {
                // The thread is neither joined nor detached. If EndProcess returned, the
                // destructor of the still joinable std::thread would call std::terminate and the
                // expected exit code 0 would not appear.
                for (;;) {
                    LOG_INFO(sLogger, ("straggler uuid", Application::GetInstance()->GetUUID()));
                    running = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            while (!running) {
                // Waits until the straggler has logged at least once, so that it is really running
                // when the process ends.
                std::this_thread::yield();
            }
            LOG_INFO(sLogger, ("exit", "bye!"));
            Application::EndProcess(0);
        },
        ::testing::ExitedWithCode(0),
        "");
    // Read in the parent after the child is gone: the line can be here only if it reached the file
    // before the exit.
    EXPECT_NE(std::string::npos, test::ReadAll(logFile).find("exit:bye!"));
}

// Counterpart of the test above for data instead of log lines: records sent just before the end
// must all reach the flusher's file.
TEST(ApplicationDeathTest, EndProcessWritesEveryRecordQueuedForAFileFlusher) {
    test::TempDir dir;
    const std::string path = dir.File("records.log");
    // Far more than the 1024 slots of the thread pool's queue, so the end of the process meets a
    // real backlog.
    constexpr int kRecords = 10000;
    EXPECT_EXIT(
        {
            spdlog::init_thread_pool(1024, 1);
            CollectionPipelineContext context;
            context.SetConfigName("exit-cfg");
            FlusherInstance instance(std::make_unique<FlusherFile>(), "1");
            Json::Value config;
            config["FilePath"] = path;
            Json::Value goPipeline;
            if (!instance.Init(config, context, 0, goPipeline)) {
                // Leaves the child at once with a code other than the expected 0, so a failed
                // set-up is reported as a wrong exit code and not as lost records.
                std::_Exit(2);
            }
            for (int i = 0; i < kRecords; ++i) {
                PipelineEventGroup group(std::make_shared<SourceBuffer>());
                group.AddLogEvent()->SetContent(StringView("n"), StringView(std::to_string(i)));
                instance.Send(std::move(group));
            }
            // At once: most records still wait in the pool's queue or the writer's buffer.
            Application::EndProcess(0);
        },
        ::testing::ExitedWithCode(0),
        "");
    const std::string content = test::ReadAll(path);
    size_t records = 0;
    // Counts record beginnings; searching on from at + 1 keeps the same match from being found
    // twice.
    for (size_t at = content.find("{\"__time__\":0,\"n\":\""); at != std::string::npos;
         at = content.find("{\"__time__\":0,\"n\":\"", at + 1)) {
        ++records;
    }
    EXPECT_EQ(static_cast<size_t>(kRecords), records);
    // The count above would also accept a last record cut off in the middle. This one demands
    // record 9999 whole, with its closing brace and both line ends.
    EXPECT_NE(std::string::npos, content.find("{\"__time__\":0,\"n\":\"9999\"}\n\n"));
}

} // namespace ferrow

namespace ferrow {
namespace {

// The result is a count of three independent conditions: container mode, a true docker variable,
// and singleton mode together with a true kubernetes variable. The last pair counts once and only
// when both parts hold, so the final row gives 1 + 1 + 1 = 3.
TEST(ApplicationTest, PluginHostStartConditions) {
    const struct {
        const char* name;
        bool containerMode;
        std::vector<std::pair<const char*, const char*>> env; // a null value unsets
        int loads;
    } cases[] = {
        {"nothing set", false, {}, 0},
        {"docker env config True", false, {{"MARROWBY_LOG_DOCKER_ENV_CONFIG", "True"}}, 1},
        {"docker env config true", false, {{"MARROWBY_LOG_DOCKER_ENV_CONFIG", "true"}}, 1},
        {"docker env config false", false, {{"MARROWBY_LOG_DOCKER_ENV_CONFIG", "false"}}, 0},
        {"docker env config empty", false, {{"MARROWBY_LOG_DOCKER_ENV_CONFIG", ""}}, 0},
        {"singleton without kubernetes meta", false, {{"DEPLOY_MODE", "singleton"}}, 0},
        {"singleton with kubernetes meta false", false,
         {{"DEPLOY_MODE", "singleton"}, {"ENABLE_KUBERNETES_META", "false"}}, 0},
        {"singleton with kubernetes meta", false, {{"DEPLOY_MODE", "singleton"}, {"ENABLE_KUBERNETES_META", "true"}}, 1},
        {"another deploy mode", false, {{"DEPLOY_MODE", "daemonset"}, {"ENABLE_KUBERNETES_META", "true"}}, 0},
        {"container mode", true, {}, 1},
        {"container mode and both rules", true,
         {{"MARROWBY_LOG_DOCKER_ENV_CONFIG", "T"}, {"DEPLOY_MODE", "singleton"}, {"ENABLE_KUBERNETES_META", "true"}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        // Values inherited from the environment of the test run would add to the count, so all
        // three start unset and each row sets just its own.
        for (const char* name : {"MARROWBY_LOG_DOCKER_ENV_CONFIG", "DEPLOY_MODE", "ENABLE_KUBERNETES_META"}) {
            env.Unset(name);
        }
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        EXPECT_EQ(c.loads, Application::CountPluginHostConditions(c.containerMode));
    }
}

// Two of the counted conditions hold at the same time here, yet the host library must be loaded
// and initialised a single time.
TEST(ApplicationTest, PluginHostIsLoadedOnceWhenSeveralConditionsHold) {
    test::ScopedEnv env;
    env.Set("MARROWBY_LOG_DOCKER_ENV_CONFIG", "true");
    env.Set("DEPLOY_MODE", "singleton");
    env.Set("ENABLE_KUBERNETES_META", "true");
    test::standin::Clear();
    AppConfig::GetInstance()->SetWorkingDir(std::string(QUENLO_PLUGIN_HOST_STANDIN_DIR) + "/full/");
    Application::LoadPluginHost();
    EXPECT_TRUE(FerrowPlugin::GetInstance()->IsPluginValid());
    const std::vector<std::string> entries = test::standin::Entries();
    EXPECT_EQ(1, std::count(entries.begin(), entries.end(), "load palvask"));
    EXPECT_EQ(1U, test::standin::EntriesStartingWith("InitPluginBaseV2|").size());
    // The handlers the start-up installed take the host's commands into the file server.
    const std::string params = R"({"ID":"c"})";
    // Calls the command handler as the host would, with a pointer and a length instead of a
    // terminated string; the effect shows as one pending stopped container.
    EXPECT_EQ(0, FerrowPlugin::ExecPluginCmd("cfg", 3, 4, params.data(), static_cast<int32_t>(params.size())));
    EXPECT_EQ(1U, ConfigManager::GetInstance()->GetPendingContainerStopped().size());
}

} // namespace
} // namespace ferrow
