/*
 * Tests the file flusher from Init to the bytes on disk, and the rotating sink beneath it on its
 * own. Flusher cases build a FileFlusher, send groups and then poll the file, because a logging
 * thread writes the records after Send has returned. Sink cases use a plain synchronous logger and
 * can read the file right after a flush. The logging thread pool, the queue managers, the alarms
 * and the logger registry are shared by the whole process, so cases clear or offset what earlier
 * ones left. The last case limits the file size and therefore runs in a child process.
 */
#include "plugin/flusher/file/FlusherFile.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "models/LogEvent.h"
#include "logger/NoFollowRotatingFileSink.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/Emulation.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TempDir.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

constexpr std::chrono::seconds kWait = test::kWaitTimeout;

// The agent's logger set-up makes the logging thread pool once per process.
void EnsureLoggingPool() {
    // init_thread_pool replaces the global pool, so calling it again would take the pool away from
    // loggers that were made earlier. The single worker thread is also what keeps records in the
    // order they were sent.
    if (!spdlog::thread_pool()) {
        spdlog::init_thread_pool(8192, 1);
    }
}

// One file flusher built as a pipeline builds it.
struct FileFlusher {
    // The pool has to exist before Init. The project name set here is the one the alarm checks
    // expect to find.
    explicit FileFlusher(const std::string& configName = "file-cfg") {
        EnsureLoggingPool();
        context.SetConfigName(configName);
        context.SetProjectName("proj");
    }
    bool Init(const Json::Value& config) {
        Json::Value goPipeline;
        return instance.Init(config, context, 0, goPipeline);
    }
    bool InitWithPath(const std::string& path) {
        Json::Value config;
        config["FilePath"] = path;
        return Init(config);
    }
    Flusher& flusher() const { return *instance.GetPlugin(); }

    // Declared before the instance so that it is destroyed after it: Init hands the instance this
    // context by reference.
    CollectionPipelineContext context;
    FlusherInstance instance{std::make_unique<FlusherFile>(), "1"};
};

// What the file holds once it holds `expected` (or after the wait, whatever it holds).
std::string WaitForContent(const std::string& path, const std::string& expected) {
    std::string content;
    test::WaitUntil(
        [&] {
            // The whole file is compared, so content beyond the expected text also runs into the
            // full wait and is then returned for the caller's assertion to show.
            content = test::ReadAll(path);
            return content == expected;
        },
        kWait);
    return content;
}

PipelineEventGroup Logs(const std::vector<std::string>& contents) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& content : contents) {
        LogEvent* event = group.AddLogEvent();
        // Line spells out this same timestamp, so the two have to change together.
        event->SetTimestamp(1700000000);
        event->SetContent(StringView("content"), StringView(content));
    }
    return group;
}

// The JSON line of one event made by Logs, with a single newline; callers add the second newline
// that ends a record. Nothing is escaped here, so the content must not hold quotes, backslashes or
// control characters. Around the content, a one-event record takes 38 bytes: 34 before it, then
// the quote, the brace and two newlines.
std::string Line(const std::string& content) {
    return "{\"__time__\":1700000000,\"content\":\"" + content + "\"}\n";
}

} // namespace

TEST(FlusherFileTest, EveryEventIsARecordAndAnExactlyOnceGroupIsOne) {
    test::TempDir dir;
    FileFlusher file;
    const std::string path = dir.File("out.log");
    ASSERT_TRUE(file.InitWithPath(path));

    EXPECT_TRUE(file.flusher().Send(Logs({"a", "b", "c"})));
    // Each wait compares the file from its beginning, so the expected text grows from step to step
    // and also proves that earlier records stay unchanged.
    const std::string three = Line("a") + "\n" + Line("b") + "\n" + Line("c") + "\n";
    EXPECT_EQ(three, WaitForContent(path, three)) << "one JSON line and an empty line per event, in order";

    PipelineEventGroup exactlyOnce = Logs({"d", "e", "f"});
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->data.set_hash_key("h");
    // The checkpoint is the only thing that sets this group apart from the first one. Its three
    // lines follow each other directly, with one empty line after the last.
    exactlyOnce.SetExactlyOnceCheckpoint(checkpoint);
    EXPECT_TRUE(file.flusher().Send(std::move(exactlyOnce)));
    const std::string group = three + Line("d") + Line("e") + Line("f") + "\n";
    EXPECT_EQ(group, WaitForContent(path, group)) << "the exactly-once group is one record";

    // A group of more events than the batcher hands out at once: every one, in order.
    std::vector<std::string> many;
    std::string manyLines = group;
    for (int i = 0; i < 150; ++i) {
        many.push_back("n" + std::to_string(i));
        manyLines += Line(many.back()) + "\n";
    }
    EXPECT_TRUE(file.flusher().Send(Logs(many)));
    EXPECT_EQ(manyLines, WaitForContent(path, manyLines));

    // A group without events writes nothing: the next record follows at once.
    EXPECT_TRUE(file.flusher().Send(Logs({})));
    // An empty group leaves nothing to wait for, so a further record is sent: anything written for
    // the empty group would show up in front of it.
    EXPECT_TRUE(file.flusher().Send(Logs({"g"})));
    const std::string last = manyLines + Line("g") + "\n";
    EXPECT_EQ(last, WaitForContent(path, last));
    EXPECT_TRUE(file.flusher().Flush(12345));
    EXPECT_TRUE(file.flusher().FlushAll());

    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = snapshot.Find("plugin", "plugin_type", "flusher_file");
    ASSERT_NE(nullptr, record);
    // The sum is 3 single events, 1 exactly-once group, 150 events of the large group, 0 for the
    // empty group and 1 for the last event. The fallback values here and below are chosen so that
    // a missing counter fails the check.
    EXPECT_EQ(155U, test::MetricSnapshot::CounterValue(*record, "send_total").value_or(0)) << "records handed over";
    EXPECT_EQ(0U, test::MetricSnapshot::CounterValue(*record, "discard_total").value_or(1));
}

// Each row is a config that Init must refuse with one log line and one alarm carrying the same
// reason. The queue is looked up after the failure, which pins down that creating it comes before
// the path is checked.
TEST(FlusherFileTest, BadFilePathFailsInitAfterTheQueueWasCreated) {
    test::TempDir dir;
    const std::string target = dir.Write("target.log", "precious\n");
    // The link points to an existing regular file with content, so opening or rotating through it
    // would visibly change that file.
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link.log").c_str()));
    std::filesystem::create_directory(dir.File("subdir"));
    struct Row {
        const char* name;
        Json::Value config;
        std::string error;
    };
    Json::Value missing(Json::objectValue);
    Json::Value number;
    number["FilePath"] = 3;
    Json::Value link;
    link["FilePath"] = dir.File("link.log");
    Json::Value directory;
    directory["FilePath"] = dir.File("subdir");
    const Row rows[] = {
        {"missing", missing, "mandatory param FilePath is missing"},
        {"a number", number, "param FilePath is not of type string"},
        {"a symbolic link", link, "param FilePath is a symbolic link or not a regular file: " + dir.File("link.log")},
        {"a directory", directory, "param FilePath is a symbolic link or not a regular file: " + dir.File("subdir")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture log;
        // Drops alarms raised earlier in the process, so that exactly one is left to find after
        // Init.
        test::TakeAlarms();
        FileFlusher file;
        EXPECT_FALSE(file.Init(row.config));
        EXPECT_NE(nullptr, SenderQueueManager::GetInstance()->GetQueue(file.flusher().GetQueueKey()));
        EXPECT_EQ(1U, log.Count({"error\t", "failed to parse config:" + row.error, "module:flusher_file",
                                 "config:file-cfg"}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // Stops the case on failure because the next lines index the first alarm.
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_EQ(row.error + ": abort, module: flusher_file, config: file-cfg", alarms[0].message);
        EXPECT_EQ("proj", alarms[0].project);
    }
    EXPECT_EQ("precious\n", test::ReadAll(target)) << "the link's target is left alone";
    // This is the name a rotation of the link would have produced, so its absence shows that the
    // refusal came before any rotation.
    EXPECT_FALSE(std::filesystem::exists(dir.File("link.1.log")));
}

TEST(FlusherFileTest, QueueTargetsCountTheFileFlushersOfTheProcess) {
    test::TempDir dir;
    FileFlusher first("cfg-one");
    FileFlusher second("cfg-two");
    ASSERT_TRUE(first.InitWithPath(dir.File("one.log")));
    ASSERT_TRUE(second.InitWithPath(dir.File("two.log")));
    // The count is the process's: the cases before this one made flushers too.
    const std::string prefix = "cfg-one-flusher_file-";
    const std::string firstName = QueueKeyManager::GetInstance()->GetName(first.flusher().GetQueueKey());
    ASSERT_EQ(0U, firstName.rfind(prefix, 0)) << firstName;
    const std::string one = firstName.substr(prefix.size());
    const std::string two = std::to_string(std::stoul(one) + 1);
    // The number runs on across config names: if the first flusher is number 6 of cfg-one, the
    // second is number 7 of cfg-two.
    EXPECT_EQ("cfg-two-flusher_file-" + two, QueueKeyManager::GetInstance()->GetName(second.flusher().GetQueueKey()));
    EXPECT_NE(nullptr, spdlog::get("flusher_file/" + one)) << "each writer is registered under a name of its own";
    EXPECT_NE(nullptr, spdlog::get("flusher_file/" + two));
}

// Two rotations happen here, one at Init and one between the tenth and the eleventh record. The
// old content therefore moves from out.log to out.1.log and then to out.2.log.
TEST(FlusherFileTest, RotatesAnExistingFileAtInitAndAFullOneBeforeTheRecordThatWouldOverflowIt) {
    test::TempDir dir;
    const std::string path = dir.Write("out.log", "old\n");
    FileFlusher file;
    ASSERT_TRUE(file.InitWithPath(path));
    EXPECT_EQ("old\n", test::ReadAll(dir.File("out.1.log"))) << "a non-empty file is rotated away";
    EXPECT_EQ("", test::ReadAll(path));

    // Records of 1048476 bytes: ten fit into the 10485760 bytes, the eleventh does not.
    const std::string big(1048476 - 38, 'x');
    for (int i = 0; i < 11; ++i) {
        file.flusher().Send(Logs({big}));
    }
    const std::string record = Line(big) + "\n";
    // This wait also covers the rotated files: the eleventh record is written after the rotation,
    // so they are complete once it can be read.
    EXPECT_EQ(record, WaitForContent(path, record)) << "the new file starts with the record that did not fit";
    std::string rotated = test::ReadAll(dir.File("out.1.log"));
    EXPECT_EQ(10 * record.size(), rotated.size());
    EXPECT_LE(rotated.size(), 10485760U);
    EXPECT_EQ("old\n", test::ReadAll(dir.File("out.2.log")));
}

// A record of megabytes (the self-monitor's group of a series a file) passes through
// the sink's buffers; their room goes back once it is written.
TEST(FlusherFileTest, SinkGivesBackTheRoomOfALargeRecord) {
    test::TempDir dir;
    const std::string path = dir.File("large.log");
    std::string error;
    // The limit of 64 MiB is far above the 2 MiB record, so no rotation interferes and both
    // records stay in one file.
    auto sink = NoFollowRotatingFileSink::Create(path, 64 << 20, 1, true, nullptr, error);
    ASSERT_NE(nullptr, sink) << error;
    auto writer = std::make_shared<spdlog::logger>("large", sink);
    // Leaves only the message and a newline, so the file can be compared byte by byte.
    writer->set_pattern("%v");
    const std::string large(2 << 20, 'x');
    writer->info(large);
    writer->info("small");
    writer->flush();
    EXPECT_EQ(large + "\nsmall\n", test::ReadAll(path));
    // The bound is half the size of the large record, so a buffer still sized for that record
    // fails the check even after a small one has passed through.
    EXPECT_LT(sink->HeldBufferBytesForTest(), 1U << 20);
}

TEST(FlusherFileTest, SinkKeepsAtMostTheRotatedFilesAndNeverFollowsALink) {
    test::TempDir dir;
    const std::string path = dir.File("small.log");
    std::string error;
    // With its newline a record takes 61 bytes, so two do not fit into 100 and each file holds
    // exactly one.
    auto sink = NoFollowRotatingFileSink::Create(path, 100, 10, true, nullptr, error);
    ASSERT_NE(nullptr, sink) << error;
    auto writer = std::make_shared<spdlog::logger>("small", sink);
    writer->set_pattern("%v");
    for (int i = 0; i < 30; ++i) {
        writer->info(std::string(60, static_cast<char>('a' + i % 26)));
    }
    writer->flush();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(std::filesystem::file_size(entry.path()), 100U);
        // Records may be of a log only its owner reads: none is readable by others.
        EXPECT_EQ(std::filesystem::perms::none, entry.status().permissions() & std::filesystem::perms::others_all)
            << entry.path();
    }
    EXPECT_EQ(11U, names.size()) << "the current file and 10 rotated ones";
    // The last record, number 29, is in the current file, and each rotated file goes back one
    // more, so small.10.log holds number 19. The letters are d and t, and the records before
    // number 19 are gone.
    EXPECT_EQ(std::string(60, 'a' + 29 % 26) + "\n", test::ReadAll(path));
    EXPECT_EQ(std::string(60, 'a' + 19 % 26) + "\n", test::ReadAll(dir.File("small.10.log")));

    const std::string target = dir.Write("target", "keep");
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link.log").c_str()));
    // The refusal has to come from Create itself, with the reason in error, before anything can be
    // written to the link's target.
    EXPECT_EQ(nullptr, NoFollowRotatingFileSink::Create(dir.File("link.log"), 100, 10, true, nullptr, error));
    EXPECT_NE(std::string::npos, error.find("failed to open")) << error;
    EXPECT_EQ("keep", test::ReadAll(target));
}

TEST(FlusherFileDeathTest, WriteFailuresAreCountedLoggedAlarmedAndLeaveWholeRecords) {
    if (test::UnderEmulation()) {
        // The child re-executes the test binary, which the kernel cannot start without the emulator.
        GTEST_SKIP() << "a re-executed death test cannot run under user-mode emulation";
    }
    // The child runs in a fresh process of its own: a logging thread pool made by an
    // earlier test would have no thread after a fork. It checks everything itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 238 bytes: 200 of content and 38 around it. The size limit in the child is derived from
    // this, so it follows if the record changes.
    const std::string record = Line(std::string(200, 'y')) + "\n";
    struct Case {
        const char* name;
        int sends;
        size_t eventsPerSend;
        uint64_t discarded;
        size_t recordsInFile;
    };
    // The limit is 238 * 7 / 2 = 833 bytes. Sent one by one, three records take 714 bytes and the
    // fourth would need 952, so seven of ten are discarded. Sent as one group, the ten records
    // make a single write of 2380 bytes, and all ten count as discarded.
    const Case cases[] = {
        {"each send flushed on its own: three records fit", 10, 1, 7, 3},
        {"one send's records go out in one write, which fails whole: each one counts", 1, 10, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.File("limited.log");
        EXPECT_EXIT(
            {
                test::LogCapture log;
                FileFlusher file;
                if (!file.InitWithPath(path)) {
                    std::fprintf(stderr, "init failed\n");
                    // The parent sees only the exit code, so each kind of failure has its own: 2
                    // for Init, 3 for the count or the file content, 4 for the alarm or the log
                    // line. _Exit skips destructors, which is why the successful path removes the
                    // directory by hand.
                    std::_Exit(2);
                }
                // The file may not grow past three and a half records.
                std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit {};
                limit.rlim_cur = limit.rlim_max = record.size() * 7 / 2;
                setrlimit(RLIMIT_FSIZE, &limit);
                for (int i = 0; i < c.sends; ++i) {
                    file.flusher().Send(Logs(std::vector<std::string>(c.eventsPerSend, std::string(200, 'y'))));
                }
                // The writer's thread counts a failure before it alarms and logs it: all
                // three are waited for.
                uint64_t discarded = 0;
                bool alarmed = false;
                size_t lines = 0;
                test::WaitUntil(
                    [&] {
                        test::MetricSnapshot snapshot;
                        const MetricsRecordSnapshot* r = snapshot.Find("plugin", "plugin_type", "flusher_file");
                        // Discards are added up over the polls and the alarm flag stays set once
                        // raised, whereas the log lines are counted anew from the whole capture
                        // each time.
                        discarded += r ? test::MetricSnapshot::CounterValue(*r, "discard_total").value_or(0) : 0;
                        for (const auto& alarm : test::TakeAlarms()) {
                            alarmed = alarmed
                                || (alarm.type == "DISCARD_DATA_ALARM"
                                    && alarm.message.find("failed to write file") == 0 && alarm.config == "file-cfg");
                        }
                        lines = log.Count({"error\t", "failed to write file", "config:file-cfg"});
                        // The count must match exactly: one that overshoots waits until the
                        // timeout and then ends with exit code 3.
                        return discarded == c.discarded && alarmed && lines > 0;
                    },
                    kWait);
                const std::string content = test::ReadAll(path);
                std::string expected;
                for (size_t i = 0; i < c.recordsInFile; ++i) {
                    // Only whole records are expected, so a piece of the fourth record left in the
                    // 119 bytes below the limit would fail the comparison.
                    expected += record;
                }
                if (discarded != c.discarded || content != expected) {
                    std::fprintf(stderr, "discarded %llu, file of %zu bytes\n",
                                 static_cast<unsigned long long>(discarded), content.size());
                    std::_Exit(3);
                }
                if (!alarmed || lines != 1) {
                    // The wait ends at the first log line, but exactly one is accepted here, even
                    // though seven or ten records were discarded.
                    std::fprintf(stderr, "alarmed %d, %zu log lines\n", alarmed ? 1 : 0, lines);
                    std::_Exit(4);
                }
                std::error_code ec;
                std::filesystem::remove_all(dir.Path(), ec);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0),
            "");
    }
}

} // namespace ferrow
