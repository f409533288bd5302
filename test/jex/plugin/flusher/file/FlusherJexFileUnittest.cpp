// The device file flusher: one line per record, what each event kind writes, the
// exactly-once line, rotation, the configuration and write errors, and a flusher
// replaced in place while threads write, alone and with its pipeline by the manager.
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "jex/plugin/flusher/file/FlusherJexFile.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "config/CollectionConfig.h"
#include "config/ConfigDiff.h"
#include "logger/NoFollowRotatingFileSink.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "runner/ProcessorRunner.h"
#include "test/jex/plugin/flusher/JexFlusherTestSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/Emulation.h"
#include "test/support/LineLedger.h"
#include "test/support/LogCapture.h"
#include "test/support/NumberedLogWriter.h"
#include "test/support/RecordingPlugins.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using FileFlusherRig = test::JexFlusherRig<FlusherJexFile>;

// Records reach the file through the logging thread, after Send has returned, so the tests poll
// the file up to this limit.
constexpr std::chrono::seconds kFileWait(20);
// The text written after each content of an exactly-once group. Outside such a group it is
// ordinary data, which one of the rows below checks.
constexpr char kMagic[] = "jex_serializer_magic";

// The agent's logger set-up makes the logging thread pool once per process.
void EnsureLoggingPool() {
    // Calling init_thread_pool again would replace the pool that existing writers use, hence the
    // check. The pool has one thread and a queue of 8192 messages.
    if (!spdlog::thread_pool()) {
        spdlog::init_thread_pool(8192, 1);
    }
}

Json::Value PathConfig(const std::string& path) {
    Json::Value config;
    config["FilePath"] = path;
    return config;
}

// Makes one log event per string, so a plain group gives one line for each element.
PipelineEventGroup ContentLogs(const std::vector<std::string>& contents) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& content : contents) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1000);
        event->SetContent(StringView("content"), StringView(content));
    }
    return group;
}

// Returns the text read last, matching or not, so that the caller's comparison prints the
// difference after a timeout.
std::string WaitForContent(const std::string& path, const std::string& expected) {
    std::string content;
    test::WaitUntil(
        [&] {
            content = test::ReadAll(path);
            return content == expected;
        },
        kFileWait);
    return content;
}

TEST(FlusherJexFileTest, EachRecordIsOneLine) {
    EnsureLoggingPool();
    struct Row {
        const char* name;
        std::function<void(PipelineEventGroup&)> build;
        std::string lines;
        // What Send is to return. Only the row with false expects log lines and an alarm.
        bool sent = true;
    };
    // Each row gets its own directory, flusher and group. A log without "content" writes nothing
    // and still counts as sent; a group holding only a span is refused.
    const Row rows[] = {
        {"two contents", [](auto& g) { g = ContentLogs({"a", "b"}); }, "a\nb\n"},
        {"a log without content",
         [](auto& g) { g.AddLogEvent()->SetContent(StringView("other"), StringView("x")); }, ""},
        {"JSON content",
         [](auto& g) {
             // With "date_type" set to "Json" the content is parsed and written again: the blanks
             // go and the keys come out in order, "a" before "b".
             LogEvent* e = g.AddLogEvent();
             e->SetContent(StringView("content"), StringView(R"({ "b" : [1, 2], "a" : "x" })"));
             e->SetContent(StringView("date_type"), StringView("Json"));
         },
         "{\"a\":\"x\",\"b\":[1,2]}\n"},
        {"a metric",
         [](auto& g) {
             // The tag is set on the group and not on the metric, yet it is expected in the
             // metric's line beside the metric's own "__labels__".
             g.SetTag(std::string("host"), std::string("h"));
             MetricEvent* m = g.AddMetricEvent();
             m->SetTimestamp(1000);
             m->SetName(StringView("cpu"));
             m->SetTag(StringView("core"), StringView("1"));
             m->SetValue(UntypedSingleValue{2});
         },
         "{\"__labels__\":{\"core\":\"1\"},\"__name__\":\"cpu\",\"__time__\":1000,\"__value__\":2.0,\"host\":\"h\"}\n"},
        {"a span", [](auto& g) { g.AddSpanEvent(); }, "", false},
        {"a content ending in LF", [](auto& g) { g = ContentLogs({"x\n"}); }, "x\n\n"},
        {"a content holding the separator", [](auto& g) { g = ContentLogs({std::string("p") + kMagic + "q"}); },
         std::string("p") + kMagic + "q\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const std::string path = dir.File("out.log");
        // Takes away alarms raised earlier, so that those found after Send belong to this row.
        test::TakeAlarms();
        test::LogCapture log;
        FileFlusherRig rig;
        ASSERT_TRUE(rig.Init(PathConfig(path)));
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        row.build(group);
        EXPECT_EQ(row.sent, rig.flusher().Send(std::move(group)));
        // A last line shows that everything before it was written.
        EXPECT_TRUE(rig.flusher().Send(ContentLogs({"end"})));
        // The row's own lines must come first and nothing may follow "end". Without that last
        // line, a row expecting no output would pass before anything had been written.
        EXPECT_EQ(row.lines + "end\n", WaitForContent(path, row.lines + "end\n"));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.sent) {
            EXPECT_TRUE(alarms.empty());
            continue;
        }
        // The refusal is logged twice, once for the event and once for the group left with nothing
        // to write, but raises a single alarm.
        EXPECT_EQ(1U, log.Count({"error\t", "invalid event type:span type is not supported"}));
        EXPECT_EQ(1U, log.Count({"error\t", "serialize pipeline event group error:empty event str"}));
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("SERIALIZE_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ("failed to serialize event group: empty event str\taction: discard data\tplugin: "
                  "flusher_jex_file\tconfig: jex-cfg",
                  alarms[0].message);
    }
}

TEST(FlusherJexFileTest, ExactlyOnceGroupIsOneLineWithItsSeparatorsAndSendTotalStaysZero) {
    EnsureLoggingPool();
    test::TempDir dir;
    const std::string path = dir.File("once.log");
    FileFlusherRig rig;
    ASSERT_TRUE(rig.Init(PathConfig(path)));
    PipelineEventGroup group = ContentLogs({"a", "b"});
    // The checkpoint is what turns the group into an exactly-once group; the same two contents
    // without it would give two lines.
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->data.set_hash_key("h");
    group.SetExactlyOnceCheckpoint(checkpoint);
    EXPECT_TRUE(rig.flusher().Send(std::move(group)));
    // The separator follows each content, the last one too, and one line end closes the group.
    const std::string line = std::string("a") + kMagic + "b" + kMagic + "\n";
    EXPECT_EQ(line, WaitForContent(path, line));
    EXPECT_TRUE(rig.flusher().Flush(1));
    EXPECT_TRUE(rig.flusher().FlushAll());
    test::PluginCounters counters("jex-cfg");
    // The sum covers the Send above, so sending a group leaves this counter at zero.
    EXPECT_EQ(0U, counters.Get("send_total"));
    // The writer's name is "flusher_jex_file-" with the tail of the queue's name, found by cutting
    // "jex-cfg-flusher_jex_file-" off its front.
    EXPECT_NE(nullptr, spdlog::get("flusher_jex_file-" + QueueKeyManager::GetInstance()
                                                              ->GetName(rig.flusher().GetQueueKey())
                                                              .substr(std::string("jex-cfg-flusher_jex_file-").size())))
        << "the writer is registered under its own name";
}

TEST(FlusherJexFileTest, AFullFileRotatesAndAtMostTenOldFilesStay) {
    EnsureLoggingPool();
    test::TempDir dir;
    const std::string path = dir.File("big.log");
    FileFlusherRig rig;
    ASSERT_TRUE(rig.Init(PathConfig(path)));
    // Two records do not fit into 10485760 bytes: each file holds one.
    const std::string big(5500000, 'r');
    // Thirteen records, "a" to "m", make thirteen files: "m" stays in the current one, "l" down to
    // "c" in the ten old ones, and "a" and "b" are dropped. The first character tells the files
    // apart.
    for (char c = 'a'; c < 'a' + 13; ++c) {
        std::string record = big;
        record[0] = c;
        ASSERT_TRUE(rig.flusher().Send(ContentLogs({record})));
    }
    const auto first = [](const std::string& file) { return test::ReadAll(file).substr(0, 1); };
    EXPECT_TRUE(test::WaitUntil([&] { return first(path) == "m"; }, kFileWait));
    for (size_t i = 1; i <= 10; ++i) {
        // Number 1 is the newest old file: i = 1 expects "l" and i = 10 expects "c".
        EXPECT_EQ(std::string(1, static_cast<char>('m' - i)), first(NoFollowRotatingFileSink::RotatedFileName(path, i)));
    }
    EXPECT_FALSE(std::filesystem::exists(NoFollowRotatingFileSink::RotatedFileName(path, 11)));
    // The current file and ten old ones, so the rotation leaves nothing else in the directory.
    EXPECT_EQ(11, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(FlusherJexFileTest, BadFilePathFailsInit) {
    EnsureLoggingPool();
    test::TempDir dir;
    // The link below points to this file. Its text is compared at the end, to show that the
    // refused path was not written through the link.
    const std::string target = dir.Write("target.log", "precious\n");
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link.log").c_str()));
    std::filesystem::create_directory(dir.File("subdir"));
    struct Row {
        const char* name;
        Json::Value config;
        std::string error;
    };
    // An empty object rather than a null value, so the row tests an absent parameter in a
    // well-formed configuration.
    Json::Value missing(Json::objectValue);
    const Row rows[] = {
        {"missing", missing, "mandatory param FilePath is missing"},
        {"empty", PathConfig(""), "mandatory string param FilePath is empty"},
        {"a symbolic link", PathConfig(dir.File("link.log")),
         "param FilePath is a symbolic link or not a regular file: " + dir.File("link.log")},
        {"a directory", PathConfig(dir.File("subdir")),
         "param FilePath is a symbolic link or not a regular file: " + dir.File("subdir")},
        // Read-only for every user, root too.
        {"in a read-only directory", PathConfig("/proc/quenlo-jex.log"),
         "param FilePath cannot be opened: failed to open /proc/quenlo-jex.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture log;
        test::TakeAlarms();
        FileFlusherRig rig;
        EXPECT_FALSE(rig.Init(row.config));
        // The capture starts before Init, and the message must appear exactly once with the
        // plug-in and the pipeline named.
        EXPECT_EQ(1U, log.Count({"error\t", "failed to parse config:" + row.error, "module:flusher_jex_file",
                                 "config:jex-cfg"}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        // Position 0: the alarm text has to start with the error itself; the line below then looks
        // for the action and the names.
        EXPECT_EQ(0U, alarms[0].message.find(row.error)) << alarms[0].message;
        EXPECT_NE(std::string::npos, alarms[0].message.find(": abort, module: flusher_jex_file, config: jex-cfg"));
    }
    EXPECT_EQ("precious\n", test::ReadAll(target));
}

TEST(FlusherJexFileDeathTest, WriteFailuresAreLoggedOnceAndAlarmedWithoutHoldingUpTheSender) {
    if (test::UnderEmulation()) {
        GTEST_SKIP() << "a re-executed death test cannot run under user-mode emulation";
    }
    // The child runs in a fresh process: a logging thread pool made by an earlier test
    // would have no thread after a fork. It checks everything itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the "threadsafe" style the child runs this test again from its start and so makes a
    // directory of its own. std::_Exit runs no destructors, which is why the child removes that
    // directory by hand before it ends with 0.
    test::TempDir dir;
    const std::string path = dir.File("limited.log");
    const std::string line(200, 'y');
    EXPECT_EXIT(
        {
            EnsureLoggingPool();
            test::LogCapture log;
            FileFlusherRig rig;
            if (!rig.Init(PathConfig(path))) {
                // The exit code tells where the child stopped: 2 for Init, 3 for Send, 4 for a
                // wrong outcome. Only 0 passes.
                std::_Exit(2);
            }
            // The file, as on a full disk, may not grow past three and a half lines.
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = (line.size() + 1) * 7 / 2;
            setrlimit(RLIMIT_FSIZE, &limit);
            for (int i = 0; i < 10; ++i) {
                // A line takes 201 bytes and the limit is 201 * 7 / 2 = 703: three lines fill 603,
                // a fourth would need 804, so seven of the ten fail. With SIGXFSZ ignored the
                // write returns an error instead of ending the process. Send must still return
                // true, as the failure comes later, in the logging thread.
                if (!rig.flusher().Send(ContentLogs({line}))) {
                    std::_Exit(3);
                }
            }
            // Each of the seven lines that do not fit is alarmed after its write failed and
            // was cut back: the file is read once all are, not while a later write is
            // between the two. The log line goes through the logging thread: it may come
            // after the alarms.
            int alarmed = 0;
            const auto logged
                = [&] { return log.Count({"error\t", "failed to write file", "module:flusher_jex_file"}); };
            test::WaitUntil(
                [&] {
                    for (const auto& alarm : test::TakeAlarms()) {
                        if (alarm.type == "DISCARD_DATA_ALARM" && alarm.message.find("failed to write file") == 0
                            && alarm.config == "jex-cfg") {
                            // One alarm can stand for several failures, and each poll takes the
                            // alarms away, so the counts are added up over all polls.
                            alarmed += alarm.count;
                        }
                    }
                    return alarmed >= 7 && logged() > 0;
                },
                kFileWait);
            const size_t lines = logged();
            const std::string content = test::ReadAll(path);
            if (alarmed != 7 || lines != 1 || content != line + "\n" + line + "\n" + line + "\n") {
                // Printed before the exit because the parent sees only the code; the three numbers
                // show which condition failed.
                std::fprintf(stderr, "alarmed %d, %zu log lines, %zu bytes\n", alarmed, lines, content.size());
                std::_Exit(4);
            }
            std::error_code ec;
            std::filesystem::remove_all(dir.Path(), ec);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "");
}

TEST(FlusherJexFileTest, ReplacedFlusherKeepsOneRotationSequenceWhileThreadsWrite) {
    EnsureLoggingPool();
    constexpr size_t kThreads = 4;
    // 64 MB, so that the file rotates twice while both flushers write; in records of
    // 4000 bytes, as the writing costs by the record.
    constexpr uint64_t kLines = 4000;
    // Holds the numbered writer's own files, apart from the directory in which the flushers
    // rotate.
    test::TempDir scratch;
    std::vector<std::string> names;
    for (size_t t = 0; t < kThreads; ++t) {
        names.push_back("t" + std::to_string(t));
    }
    // The writer only provides the numbered line form and what was "written".
    test::NumberedLogWriter numbered(scratch.Path(), names, 4000);
    for (size_t t = 0; t < kThreads; ++t) {
        // Makes the numbered writer count kLines records for each name; the ledger's counts are
        // compared with that below.
        numbered.Append(t, kLines);
    }
    test::TempDir dir;
    const std::string path = dir.File("jex.log");

    // Both rigs use the configuration name "replaced" and the same path, as a pipeline and its
    // successor would.
    auto old = std::make_unique<FileFlusherRig>("replaced");
    ASSERT_TRUE(old->Init(PathConfig(path)));
    std::unique_ptr<FileFlusherRig> replacement;
    std::atomic<bool> replaced{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t n = 0; n < kLines; ++n) {
                // Record ends in a line end, which is removed because the flusher adds one;
                // otherwise an empty line would follow each record.
                std::string record = numbered.Record(t, n);
                record.pop_back();
                // Half the threads move over at once, the others later: for a while both
                // flushers write, as while the old pipeline finishes what it holds.
                const bool moved = replaced.load() && (t % 2 == 0 || sent.load() >= kThreads * kLines * 2 / 3);
                (moved ? replacement : old)->flusher().Send(ContentLogs({record}));
                // Counts the records of all threads. The total decides when the replacement is
                // built and when threads 1 and 3 move over: at 5333 and 10666 of 16000.
                sent.fetch_add(1);
            }
        });
    }
    // The old flusher must have taken a third of the records first, so that the new one opens a
    // file already in use.
    ASSERT_TRUE(test::WaitUntil([&] { return sent.load() >= kThreads * kLines / 3; }, kFileWait));
    auto built = std::make_unique<FileFlusherRig>("replaced");
    ASSERT_TRUE(built->Init(PathConfig(path)));
    replacement = std::move(built);
    // The flag is set after the pointer. Threads look at `replacement` only once they have read
    // true, so they cannot see it half assigned.
    replaced.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // The files are read below without another wait, so the threads are joined and both flushers
    // destroyed first.
    old.reset();
    replacement.reset();

    test::LineLedger ledger;
    // From the oldest file to the newest, so the ledger gets the lines in the order of writing.
    // About 64000000 bytes in files of 10485760 make some six rotations, fewer than the ten old
    // files that are kept, so no record may be missing.
    for (size_t i = 10; i >= 1; --i) {
        const std::string rotated = NoFollowRotatingFileSink::RotatedFileName(path, i);
        if (std::filesystem::exists(rotated)) {
            ledger.AddText(test::ReadAll(rotated));
        }
    }
    ledger.AddText(test::ReadAll(path));
    EXPECT_TRUE(std::filesystem::exists(NoFollowRotatingFileSink::RotatedFileName(path, 1))) << "the file rotated";
    EXPECT_EQ(0U, ledger.Corrupted());
    for (size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(names[t]);
        test::LineLedger::FileCounts expected;
        // The other counts keep their defaults, so the comparison covers more than the number of
        // lines received.
        expected.received = kLines;
        EXPECT_EQ(expected, ledger.Count(numbered, t));
    }
}

// With its line end a record is 1 MiB: ten fill a file exactly, the eleventh rotates it.
constexpr size_t kRecordLine = 1048576;

// The number and a blank come first, where the check reads them back; the padding leaves one byte
// for the line end that the flusher adds.
std::string SizedRecord(uint64_t n) {
    std::string record = std::to_string(n) + " ";
    record.resize(kRecordLine - 1, 'p');
    return record;
}

// The name is always "rotating", so the manager takes a second configuration as a change to the
// first. Only the input type differs between versions; the flusher keeps its path.
CollectionConfig RotatingPipeline(const std::string& input, const std::string& path) {
    Json::Value doc;
    doc["inputs"][0]["Type"] = input;
    doc["flushers"][0] = PathConfig(path);
    doc["flushers"][0]["Type"] = FlusherJexFile::sName;
    CollectionConfig config("rotating", std::make_unique<Json::Value>(doc));
    EXPECT_TRUE(config.Parse());
    return config;
}

// The new pipeline's flusher is built while the old one still writes. One processing
// thread keeps the queue's order in the files, so the numbers must run on across them.
TEST(FlusherJexFileTest, PipelineReplacedByTheManagerKeepsOneRotationSequence) {
    EnsureLoggingPool();
    // The pipeline build adds the tagging processor of its own.
    test::RegisterRecordingPlugins({"input_native", "input_native_b"}, {"processor_tag_native"}, {});
    // The recording plug-ins stand in for inputs and the tagging processor; the flusher registered
    // here is the real one.
    PluginRegistry::GetInstance()->RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherJexFile>>());
    // Twelve full files and half a one: the two oldest go, ten stay besides the current.
    constexpr uint64_t kRecords = 125;
    // Ten old files of ten records and a current one with five: 105 of the 125 stay, and records 0
    // to 19 go with the two oldest files.
    constexpr uint64_t kKept = 105;
    constexpr uint64_t kReplacements = 2;
    test::TempDir dir;
    const std::string path = dir.File("jex.log");
    CollectionPipelineManager* manager = CollectionPipelineManager::GetInstance();
    test::LogCapture log;
    PipelineConfigDiff added;
    added.mAdded.push_back(RotatingPipeline("input_native", path));
    manager->UpdatePipelines(added);
    ASSERT_NE(nullptr, manager->FindConfigByName("rotating")) << log.All();

    ProcessorRunner runner(1, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    // Yields instead of sleeping for the time asked, so the runner's pauses do not slow the test.
    runner.SetSleeper([](std::chrono::system_clock::duration) { std::this_thread::yield(); });
    runner.Init();
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        // Looked up once by the pipeline's name and used for all pushes, those after a replacement
        // too.
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey("rotating");
        for (uint64_t n = 0; n < kRecords; ++n) {
            EXPECT_TRUE(runner.PushQueue(key, 0, ContentLogs({SizedRecord(n)}), 100000000));
            pushed.fetch_add(1);
        }
    });
    for (uint64_t r = 1; r <= kReplacements; ++r) {
        // With two replacements the thresholds are 41 and 83 of 125 records, so each change is
        // requested only after part of the data has been pushed.
        test::WaitUntil([&] { return pushed.load() >= kRecords * r / (kReplacements + 1); }, test::kLoadWaitTimeout);
        PipelineConfigDiff modified;
        // The input alternates, "input_native_b" in the first round and "input_native" in the
        // second, so each version differs from the one it replaces.
        modified.mModified.push_back(RotatingPipeline(r % 2 == 1 ? "input_native_b" : "input_native", path));
        manager->UpdatePipelines(modified);
    }
    producer.join();
    // The last record is written last: the current file then holds the last five.
    const bool written = test::WaitUntil(
        [&] {
            // On an error file_size returns the largest value of its type, so a file that is
            // briefly absent during a rotation does not match and the poll goes on.
            std::error_code ec;
            return std::filesystem::file_size(path, ec) == (kRecords % 10) * kRecordLine;
        },
        kFileWait);
    // The runner stops before the pipeline is removed. The manager is shared by the whole process,
    // so the pipeline is taken out again before the results are checked.
    runner.Stop();
    PipelineConfigDiff removed;
    removed.mRemoved.push_back("rotating");
    manager->UpdatePipelines(removed);
    EXPECT_TRUE(written);
    // One line for each replacement: had a build been refused, the files could look right with the
    // first flusher still in use.
    EXPECT_EQ(kReplacements, log.Count({"pipeline building for existing config succeeded", "config:rotating"}));

    std::vector<uint64_t> numbers;
    size_t corrupted = 0;
    // Counts from 10 down to 0, the oldest file first. Index 0 has to name the current file, which
    // is the only one expected to hold five records instead of ten.
    for (size_t i = 11; i-- > 0;) {
        const std::string content = test::ReadAll(NoFollowRotatingFileSink::RotatedFileName(path, i));
        EXPECT_EQ((i == 0 ? kRecords % 10 : 10) * kRecordLine, content.size()) << "file " << i;
        for (size_t at = 0; at + kRecordLine <= content.size(); at += kRecordLine) {
            // std::stoull stops at the blank after the number, so the padding in these 20
            // characters does no harm.
            const uint64_t n = std::stoull(content.substr(at, 20));
            numbers.push_back(n);
            // The whole record is compared, line end included; each mismatch adds one.
            corrupted += content.compare(at, kRecordLine, SizedRecord(n) + "\n") != 0;
        }
    }
    std::vector<uint64_t> expected(kKept);
    // Fills in 20 to 124. As the files were read from the oldest on, equality also proves the
    // order across rotations and replacements.
    std::iota(expected.begin(), expected.end(), kRecords - kKept);
    EXPECT_EQ(expected, numbers) << "oldest first, nothing lost, doubled or overwritten";
    EXPECT_EQ(0U, corrupted);
    // The ten old files and the current one: the replaced flushers leave no further file behind.
    EXPECT_EQ(11, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

} // namespace
} // namespace ferrow
