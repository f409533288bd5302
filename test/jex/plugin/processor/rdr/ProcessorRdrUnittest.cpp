/*
 * Runs the processor that finds exception records in log text, packs the directory each record
 * names into a zip archive and replaces the incoming events by one event per record. The fixture
 * pins the clock, counts the sleeps spent waiting for a record's head file and can replace the
 * write function, so waiting and disk errors are tested without delay or a full disk. Hooks have
 * to be set before Init, which hands them to the processor. Some state outlives a processor,
 * namely cached paths, the one-time clean-up and the guard that admits one configuration, so SetUp
 * and TearDown reset the first two.
 */
#include "jex/plugin/processor/rdr/ProcessorRdr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AgentPaths.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "common/FerrowCommonFlags.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/LongCase.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/TempDir.h"
#include "test/support/WithoutReadOverride.h"
#include "test/support/ZipEntries.h"

namespace ferrow {
namespace {

using test::Contents;
using test::RunWithoutReadOverride;
using test::LogCapture;
using test::TempDir;
using test::ZipEntry;

// The pinned time in seconds; the events produced must carry it, whatever time their record names.
constexpr int64_t kNow = 1700000000;
// The pipeline configuration that Init accepts: an array with one flusher of this type.
const char kHttpFlushers[] = R"({"flushers": [{"Type": "flusher_jex_http"}]})";

// A record that matches in full. The reason "panic:oops" is split at the colon into two fields,
// and the time is also the name of the record's directory below RdrPath.
std::string Record(const std::string& time, const std::string& core = "cpu0") {
    return "system exception core [" + core + "], reason [panic:oops], time [" + time
        + "][x1], sysreboot [yes], bootup_keypoint [12]";
}

// Log events come first, raw events after them. The raw text is copied into the group's source
// buffer because the event is given a view of it, which must stay valid as long as the group.
PipelineEventGroup Group(const std::vector<std::string>& logContents, const std::vector<std::string>& raws = {}) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& content : logContents) {
        group.AddLogEvent()->SetContent(StringView("content"), StringView(content));
    }
    for (const std::string& raw : raws) {
        group.AddRawEvent(false)->SetContentNoCopy(group.GetSourceBuffer()->CopyString(raw));
    }
    return group;
}

// Relies on the archive path being the last field of an event; the first test pins that position.
std::string PostFile(const Contents& contents) {
    return contents.empty() ? std::string() : contents.back().second;
}

// The entries sorted by name (the walk's order is the file system's).
std::vector<ZipEntry> Entries(const std::string& archive) {
    std::vector<ZipEntry> entries;
    std::string error;
    EXPECT_TRUE(test::ReadZip(archive, entries, error)) << error;
    std::sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.name < b.name; });
    return entries;
}

// A map, so that comparisons do not depend on the order in which the directory was walked.
std::map<std::string, std::string> EntryData(const std::string& archive) {
    std::map<std::string, std::string> data;
    for (const ZipEntry& entry : Entries(archive)) {
        data[entry.name] = entry.data;
    }
    return data;
}

// Gives each test its own data directory, record root and pipeline. The processors are locals of
// the tests and so are destroyed before the pipeline they point to.
class ProcessorRdrTest : public ::testing::Test {
protected:
    using Harness = test::ProcessorHarness<ProcessorRdr>;

    void SetUp() override {
        FLAGS_data_dir = mDir.File("data");
        // Paths derived from the data directory are cached, so they must be dropped after the flag
        // changes, or the area would still lie in an earlier test's directory.
        ResetAgentPathCachesForTest();
        // The clean-up of old archives runs once per process; without this, just the first test to
        // call Init would see it.
        ProcessorRdr::ResetCleanUpForTest();
        mPipeline.SetConfigForTest(test::ParseConfig(kHttpFlushers));
        // Discards alarms left by earlier tests, which would upset the counts.
        test::TakeAlarms();
    }
    // The temporary directory is about to go, and no later test may pick up a cached path into it.
    void TearDown() override { ResetAgentPathCachesForTest(); }

    // A processor of the configuration `name` in mPipeline, at the pinned time, whose
    // sleeps are counted and run `mOnSleep`.
    std::unique_ptr<Harness> Make(const std::string& name = "test_config") {
        auto harness = std::make_unique<Harness>();
        harness->Context().SetConfigName(name);
        harness->Context().SetPipeline(&mPipeline);
        return harness;
    }
    // An empty text stands for the usual configuration with Root as RdrPath, so a test of bad
    // input has to pass its JSON explicitly.
    bool Init(Harness& harness, const std::string& config = "") {
        const std::string text = config.empty() ? R"({"RdrPath": ")" + Root() + R"("})" : config;
        return harness.Init(test::ParseConfig(text), [this](ProcessorRdr& rdr) {
            // The clock stands still even while the processor sleeps, so the elapsed seconds it
            // logs cannot come from this clock.
            rdr.SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
                         [this](std::chrono::system_clock::duration period) {
                             EXPECT_EQ(std::chrono::seconds(1), period);
                             ++mSleeps;
                             if (mOnSleep) {
                                 mOnSleep();
                             }
                         });
            // Without a replacement the processor keeps its own write function. Assigning mWrite
            // after Init has no effect on a processor already set up.
            if (mWrite) {
                rdr.SetWriteFunction(mWrite);
            }
        });
    }
    std::string Root() const { return mDir.File("rdr"); }
    // A record directory with its head file and `files` (relative name → bytes).
    std::string RecordDir(const std::string& time, const std::map<std::string, std::string>& files = {}) {
        // The head file is what the processor waits for before it archives, so a directory made
        // here is ready at once.
        mDir.Write("rdr/" + time + "/bbox_split_bin/BBOX_HEAD_INFO.txt", "head of " + time);
        for (const auto& [name, bytes] : files) {
            mDir.Write("rdr/" + time + "/" + name, bytes);
        }
        return Root() + "/" + time;
    }
    // The archive directories left in the area.
    std::vector<std::string> AreaDirs() const {
        std::vector<std::string> dirs;
        for (const std::string& name : test::FilesIn(ProcessorRdr::AreaDir())) {
            // Looks at the prefix of names directly below the area, so loose files there are not
            // counted.
            if (name.rfind("rdr-", 0) == 0) {
                dirs.push_back(name);
            }
        }
        return dirs;
    }

    TempDir mDir;
    LogCapture mLog;
    CollectionPipeline mPipeline;
    // Counts requests to sleep; no real time passes.
    int mSleeps = 0;
    // Runs inside each sleep, which lets a test change the disk between two attempts.
    std::function<void()> mOnSleep;
    JexArchive::WriteFunction mWrite;
};

TEST_F(ProcessorRdrTest, EachRecordGivesAnEventWithItsArchive) {
    // Covers an empty file, a nested path and bytes that include a NUL. The explicit length 3 is
    // needed because the literal begins with a NUL and would otherwise give an empty string.
    RecordDir("20240101-080000", {{"a.log", "alpha"}, {"empty", ""}, {"sub/deeper/b.bin", std::string("\0\1\2", 3)}});
    RecordDir("20240101-090000", {{"c.txt", std::string(300000, 'c')}});
    // Archives hold files only, so this directory must not appear in the expected entries.
    std::filesystem::create_directories(Root() + "/20240101-080000/an-empty-dir");
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));

    // Two records in one text must give two events, and the event without a record must vanish, so
    // the group again ends up with two.
    PipelineEventGroup group = Group({"noise " + Record("20240101-080000") + " between " + Record("20240101-090000", "c_1")
                                          + " tail",
                                      "no record here"});
    rdr->Process(group);
    const std::vector<Contents> events = test::ContentsOf(group);
    ASSERT_EQ(2U, events.size()) << test::DescribeGroup(group);
    ASSERT_EQ(2U, group.GetEvents().size());
    for (const auto& event : group.GetEvents()) {
        EXPECT_EQ(kNow, event->GetTimestamp());
    }
    const std::vector<std::pair<std::string, std::string>> firstFields = {
        {"exception_core", "cpu0"}, {"exception_reason", "panic"}, {"sub_reason", "oops"},
        {"exception_time", "20240101-080000"}, {"is_reboot", "yes"}, {"__type__", "rdr"}};
    // The last field is left out of the comparison because its path holds a directory name the
    // test cannot know in advance.
    EXPECT_EQ(firstFields, Contents(events[0].begin(), events[0].end() - 1));
    EXPECT_EQ("filepath_postfile", events[0].back().first);
    EXPECT_EQ("c_1", events[1][0].second);
    // Index 3 is the exception time, as in the field list above.
    EXPECT_EQ("20240101-090000", events[1][3].second);

    const std::string first = PostFile(events[0]);
    const std::string second = PostFile(events[1]);
    EXPECT_EQ("20240101-080000.zip", std::filesystem::path(first).filename());
    EXPECT_EQ("20240101-090000.zip", std::filesystem::path(second).filename());
    EXPECT_NE(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path())
        << "each archive in a directory of its own";
    const std::string area = ProcessorRdr::AreaDir();
    // The area path already ends in a slash; the 4 further characters are "rdr-".
    EXPECT_EQ(area + "rdr-", first.substr(0, area.size() + 4));

    const std::map<std::string, std::string> expected = {{"a.log", "alpha"},
                                                         {"bbox_split_bin/BBOX_HEAD_INFO.txt", "head of 20240101-080000"},
                                                         {"empty", ""},
                                                         {"sub/deeper/b.bin", std::string("\0\1\2", 3)}};
    EXPECT_EQ(expected, EntryData(first));
    for (const ZipEntry& entry : Entries(first)) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(8, entry.method);
        EXPECT_EQ(0U, entry.externalAttributes);
        EXPECT_TRUE(entry.extraIds.empty()) << "a plain zip";
        EXPECT_EQ(0U, entry.commentBytes);
    }
    EXPECT_EQ(std::string(300000, 'c'), EntryData(second)["c.txt"]);
    EXPECT_TRUE(mLog.Contains({"Zip files success:" + first}));
    EXPECT_TRUE(mLog.Contains({"BBOX_HEAD_INFO.txt:found", "elapsedTime second:0"}));
    // The head files were there from the start, so no attempt had to be repeated.
    EXPECT_EQ(0, mSleeps);
}

TEST_F(ProcessorRdrTest, LinksAreFollowedAndSpecialFilesSkipped) {
    // The file "secret" is written while it still has normal permissions; they are taken away just
    // before processing.
    const std::string dir = RecordDir("20240102-000000", {{"plain", "p"}, {"secret", "s"}});
    mDir.Write("elsewhere/target", "target bytes");
    mDir.Write("elsewhere/sub/inside", "not archived");
    // A link to a regular file is archived under the link's name with the target's bytes, while
    // the link to a directory in the next step is not descended into.
    ASSERT_EQ(0, symlink(mDir.File("elsewhere/target").c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, symlink(mDir.File("elsewhere/sub").c_str(), (dir + "/linked-dir").c_str()));
    // Opening a fifo without a writer for reading would block, so it has to be recognised by type,
    // also when reached through a link.
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink((dir + "/fifo").c_str(), (dir + "/link-to-fifo").c_str()));
    ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir + "/sock";
    // Strictly less, so that the zeroed array keeps at least one NUL behind the path.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket file in the record directory.
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, chmod((dir + "/secret").c_str(), 0));
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));

    PipelineEventGroup group = Group({}, {Record("20240102-000000")});
    bool unreadable = false;
    // A process running as root can read files of mode 0. The block runs without that ability and
    // proves it by a failed open with EACCES, on the same thread that then does the processing.
    ASSERT_TRUE(RunWithoutReadOverride([&] {
        unreadable = ::open((dir + "/secret").c_str(), O_RDONLY) < 0 && errno == EACCES;
        rdr->Process(group);
    }));
    ::close(sock);
    ASSERT_TRUE(unreadable) << "the file must be unreadable for the processing thread";
    const std::vector<Contents> events = test::ContentsOf(group);
    ASSERT_EQ(1U, events.size());
    // The unreadable file is left out like the special files and the dangling link; it does not
    // cost the record its archive.
    const std::map<std::string, std::string> expected = {
        {"bbox_split_bin/BBOX_HEAD_INFO.txt", "head of 20240102-000000"}, {"link", "target bytes"}, {"plain", "p"}};
    EXPECT_EQ(expected, EntryData(PostFile(events[0])));
}

TEST_F(ProcessorRdrTest, MissingDirectoryAndHeadFile) {
    // The first directory never gets a head file. The second has the subdirectory ready, and its
    // head file is written later, during a sleep.
    std::filesystem::create_directories(Root() + "/20240103-000000");
    std::filesystem::create_directories(Root() + "/20240104-000000/bbox_split_bin");
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    // Drops what Init logged, so that the check for silence below covers processing alone.
    mLog.Clear();

    SCOPED_TRACE("a missing directory gives None at once, silently");
    PipelineEventGroup missing = Group({Record("20991231-000000")});
    rdr->Process(missing);
    ASSERT_EQ(1U, missing.GetEvents().size());
    // The event is still produced and says "None" in place of a path, so the exception itself is
    // not lost.
    EXPECT_EQ("None", PostFile(test::ContentsOf(missing)[0]));
    EXPECT_EQ(0, mSleeps);
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();

    SCOPED_TRACE("no head file: None after three sleeps");
    PipelineEventGroup noHead = Group({Record("20240103-000000")});
    rdr->Process(noHead);
    EXPECT_EQ("None", PostFile(test::ContentsOf(noHead)[0]));
    // The processor gives up after three pauses of one second, and the failure is logged once, not
    // per attempt.
    EXPECT_EQ(3, mSleeps);
    EXPECT_EQ(1U, mLog.Count({"20240103-000000/bbox_split_bin/BBOX_HEAD_INFO.txt:not found"})) << mLog.All();
    EXPECT_TRUE(AreaDirs().empty());

    SCOPED_TRACE("a head file appearing during the first sleep is found at attempt 1");
    // Starts again from zero, since the previous case left the counter at 3.
    mSleeps = 0;
    mOnSleep = [this] { mDir.Write("rdr/20240104-000000/bbox_split_bin/BBOX_HEAD_INFO.txt", "late"); };
    PipelineEventGroup late = Group({Record("20240104-000000")});
    rdr->Process(late);
    // One sleep was enough, and the log says one second although the pinned clock did not move.
    EXPECT_EQ(1, mSleeps);
    EXPECT_TRUE(mLog.Contains({"20240104-000000/bbox_split_bin/BBOX_HEAD_INFO.txt:found", "elapsedTime second:1"}));
    const std::map<std::string, std::string> expected = {{"bbox_split_bin/BBOX_HEAD_INFO.txt", "late"}};
    EXPECT_EQ(expected, EntryData(PostFile(test::ContentsOf(late)[0])));
}

TEST_F(ProcessorRdrTest, TextsWithoutAWholeRecordYieldNothing) {
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    // Each text but the empty one departs from a whole record in one place: a space in the core, a
    // space in the reboot flag, a letter in the key point, or a reason without its colon.
    const std::vector<std::string> texts = {
        Record("20240101-000000", "cpu 0"),
        "system exception core [cpu0], reason [panic:oops], time [20240101-000000][x], sysreboot [y es], "
        "bootup_keypoint [12]",
        "system exception core [cpu0], reason [panic:oops], time [20240101-000000][x], sysreboot [yes], "
        "bootup_keypoint [1a]",
        "system exception core [cpu0], reason [panic], time [20240101-000000][x], sysreboot [yes], bootup_keypoint [1]",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The same text goes in as a log event and as a raw event, so both ways of reading content
        // are covered.
        PipelineEventGroup group = Group({text}, {text});
        rdr->Process(group);
        // Events without a record are removed, not passed on, so the group must end up empty.
        EXPECT_TRUE(group.GetEvents().empty()) << test::DescribeGroup(group);
    }
    PipelineEventGroup empty(std::make_shared<SourceBuffer>());
    rdr->Process(empty);
    EXPECT_TRUE(empty.GetEvents().empty());
}

TEST_F(ProcessorRdrTest, InitTable) {
    struct Row {
        const char* name;
        const char* document; // the pipeline's configuration
        std::string config;   // the processor's
        bool ok;
        std::string line; // logged, without its source location
        std::string alarm;
    };
    const std::string good = R"({"RdrPath": ")" + Root() + R"("})";
    // Start of the logged line; the labels follow the message. The alarm carries the same message
    // with a different ending.
    const std::string parseError = "error\t\tfailed to parse config:";
    const std::string labels = "\tmodule:processor_rdr\tconfig:test_config";
    const std::string abort = ": abort, module: processor_rdr, config: test_config";
    // The flusher check looks at the number first and the type second. An object with one member
    // is refused with the count 1 because it is not an array, while an empty array gets past the
    // count and fails on an empty type. The RdrPath rows use a valid flusher, so that their own
    // error is the one reported.
    const std::vector<Row> rows = {
        {"one HTTP flusher", kHttpFlushers, good, true, "", ""},
        {"two flushers", R"({"flushers": [{"Type": "flusher_jex_http"}, {"Type": "flusher_jex_http"}]})", good, false,
         "warning\t\tProcessorRdr Only one flusher is allowed:2", ""},
        {"another type", R"({"flushers": [{"Type": "flusher_jex_file"}]})", good, false,
         "warning\t\tProcessorRdr's flusher must be flusher_jex_http:flusher_jex_file", ""},
        {"a type that is an object", R"({"flushers": [{"Type": {"a": 1}}]})", good, false,
         "warning\t\tProcessorRdr's flusher must be flusher_jex_http:{\"a\":1}", ""},
        {"no flushers", R"({"inputs": []})", good, false, "warning\t\tProcessorRdr Only one flusher is allowed:0", ""},
        {"flushers an object", R"({"flushers": {"Type": "flusher_jex_http"}})", good, false,
         "warning\t\tProcessorRdr Only one flusher is allowed:1", ""},
        {"an empty array", R"({"flushers": []})", good, false,
         "warning\t\tProcessorRdr's flusher must be flusher_jex_http:", ""},
        {"RdrPath missing", kHttpFlushers, "{}", false, parseError + "mandatory param RdrPath is missing" + labels,
         "mandatory param RdrPath is missing" + abort},
        {"RdrPath empty", kHttpFlushers, R"({"RdrPath": ""})", false,
         parseError + "mandatory string param RdrPath is empty" + labels, "mandatory string param RdrPath is empty" + abort},
        {"RdrPath not a string", kHttpFlushers, R"({"RdrPath": 3})", false,
         parseError + "param RdrPath is not of type string" + labels, "param RdrPath is not of type string" + abort},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        // Init reads the flushers from the pipeline, so the document has to be in place before it.
        mPipeline.SetConfigForTest(test::ParseConfig(row.document));
        auto rdr = Make();
        EXPECT_EQ(row.ok, Init(*rdr, row.config));
        const std::vector<std::string> lines = mLog.LinesWithoutLocation();
        // Searches for the line instead of comparing the whole log, as other lines may be present.
        if (!row.line.empty()) {
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), row.line)) << mLog.All();
        }
        // Taking the alarms also empties the store, so each row sees its own. Flusher errors raise
        // none; errors of the parameter do.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.alarm.empty()) {
            EXPECT_TRUE(alarms.empty());
        } else {
            // Stops the test before the access to the first element when there is no alarm.
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ((test::RaisedAlarm{"CATEGORY_CONFIG_ALARM", row.alarm, "test_region", "test_project",
                                         "test_config", "test_logstore", 1}),
                      alarms[0]);
        }
    }
}

TEST_F(ProcessorRdrTest, OneConfigurationRunsItAndItsReplacementsTakeOver) {
    auto first = Make("rdr_a");
    ASSERT_TRUE(Init(*first));
    auto other = Make("rdr_b");
    // The guard goes by configuration name: "rdr_a" holds it, so a different name is refused even
    // though its settings are valid.
    EXPECT_FALSE(Init(*other));
    EXPECT_TRUE(mLog.Contains({"warning\t", "ProcessorRdr:only run one"})) << mLog.All();

    SCOPED_TRACE("destroying the refused one leaves the guard held");
    // A processor whose Init failed never held the guard and must not release it when destroyed.
    other.reset();
    auto third = Make("rdr_c");
    EXPECT_FALSE(Init(*third));

    SCOPED_TRACE("a replacement of the same configuration takes over while the first still runs");
    // During a reload old and new instances overlap, so the same name is admitted while the guard
    // is held.
    auto replacement = Make("rdr_a");
    EXPECT_TRUE(Init(*replacement));
    // Two holders were counted; with the first gone one is left, and other names must still be
    // refused.
    first.reset();
    EXPECT_FALSE(Init(*Make("rdr_c"))) << "the replacement still holds it";
    // The last holder goes here, which opens the guard to any name.
    replacement.reset();
    third = Make("rdr_c");
    EXPECT_TRUE(Init(*third)) << "free once the last holder went";
}

TEST_F(ProcessorRdrTest, FirstInitCleansItsOwnAreaOnly) {
    const std::string area = ProcessorRdr::AreaDir();
    // The first two directories hold a finished and a half-written archive and must go completely.
    // The third holds something else, the fourth path lies outside an archive directory, and the
    // last two lie outside the area, so these four files must stay.
    mDir.Write("data/rdr/rdr-abc123/20230101-000000.zip", "stale");
    mDir.Write("data/rdr/rdr-def456/20230102-000000.zip.part", "half");
    mDir.Write("data/rdr/rdr-ghi789/notes.txt", "not an archive");
    mDir.Write("data/rdr/loose.zip", "not in an archive directory");
    mDir.Write("data/other.zip", "another writer's");
    mDir.Write("data/sub/deep.zip", "another writer's");
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    // The emptied archive directories are gone too, not just the files in them.
    EXPECT_EQ((std::vector<std::string>{"loose.zip", "rdr-ghi789"}), test::FilesIn(area));
    EXPECT_EQ("not an archive", test::ReadAll(area + "rdr-ghi789/notes.txt"));
    EXPECT_EQ("another writer's", test::ReadAll(mDir.File("data/other.zip")));
    EXPECT_EQ("another writer's", test::ReadAll(mDir.File("data/sub/deep.zip")));
    EXPECT_EQ(1U, mLog.Count({"warning\t", "Remove old rdr file:" + area + "rdr-abc123/20230101-000000.zip"}));
    EXPECT_EQ(1U, mLog.Count({"Remove old rdr file:" + area + "rdr-def456/20230102-000000.zip.part"}));

    SCOPED_TRACE("the archive a running pipeline queued survives its replacement");
    RecordDir("20240105-000000");
    PipelineEventGroup group = Group({Record("20240105-000000")});
    rdr->Process(group);
    const std::string queued = PostFile(test::ContentsOf(group)[0]);
    ASSERT_NE("None", queued);
    // The first processor is still alive and has the same configuration name, as in a reload. The
    // clean-up was already done in this process, so the second Init must leave the new archive
    // alone.
    auto replacement = Make();
    ASSERT_TRUE(Init(*replacement));
    EXPECT_TRUE(std::filesystem::exists(queued));
}

TEST_F(ProcessorRdrTest, AShortWriteRemovesTheArchive) {
    // Bytes that do not compress, so that the archive outgrows what the writer buffers.
    std::mt19937 random(6);
    // 3 MiB, far more than the 64 KiB the replaced write function accepts.
    std::string noise(3 << 20, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    RecordDir("20240106-000000", {{"big", noise}});
    // Captured by reference, so the count carries over from one write to the next.
    size_t written = 0;
    mWrite = [&](int fd, const void* bytes, size_t count) -> ssize_t {
        // The disk fills up after 64 KiB: one short write, then no room.
        if (written >= 65536) {
            errno = ENOSPC;
            return -1;
        }
        // Writes up to the 65536th byte and no further. Two calls of 40000 bytes would give 40000
        // and then 25536, a short write, and the next call would fail with ENOSPC.
        const size_t n = std::min(count, 65536 - written);
        written += n;
        return ::write(fd, bytes, n);
    };
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    PipelineEventGroup group = Group({Record("20240106-000000")});
    rdr->Process(group);
    ASSERT_EQ(1U, group.GetEvents().size());
    // A failed archive does not suppress the event.
    EXPECT_EQ("None", PostFile(test::ContentsOf(group)[0]));
    EXPECT_EQ(1U, mLog.Count({"warning\t", "Zip files fail, will remove:", "20240106-000000.zip"})) << mLog.All();
    EXPECT_TRUE(AreaDirs().empty()) << "no archive, no directory left";
}

TEST_F(ProcessorRdrTest, TheArchiveHasItsNameOnlyOnceWhole) {
    RecordDir("20240108-000000", {{"core", std::string(200000, 'x')}});
    // What the area holds at each write of the archive: the flusher must never find a
    // file under the final name while it is still being written.
    std::vector<std::string> seenWhileWriting;
    // Runs before each write reaches the file, when the archive exists but is still incomplete.
    mWrite = [&](int fd, const void* bytes, size_t count) -> ssize_t {
        for (const std::string& dir : AreaDirs()) {
            for (const std::string& file : test::FilesIn(ProcessorRdr::AreaDir() + dir)) {
                seenWhileWriting.push_back(file);
            }
        }
        return ::write(fd, bytes, count);
    };
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    PipelineEventGroup group = Group({Record("20240108-000000")});
    rdr->Process(group);
    const std::string archive = PostFile(test::ContentsOf(group)[0]);
    ASSERT_NE("None", archive) << mLog.All();
    // Without this the loop below would pass on an empty list, for instance if the hook had never
    // been called.
    ASSERT_FALSE(seenWhileWriting.empty());
    for (const std::string& file : seenWhileWriting) {
        EXPECT_NE("20240108-000000.zip", file);
    }
    // The name used during writing must be gone, leaving the final one alone in the directory.
    EXPECT_EQ(std::vector<std::string>{"20240108-000000.zip"},
              test::FilesIn(std::filesystem::path(archive).parent_path().string()));
    EXPECT_EQ(std::string(200000, 'x'), EntryData(archive)["core"]);
}

// The growth of the resident set's peak from the object's making, in KiB.
class PeakRss {
public:
    PeakRss() {
        // Writing 5 to this file makes Linux reset the peak to the current resident size. The
        // temporary stream is closed at the end of the statement, so the reset has happened before
        // the starting value is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        mStart = Read("VmRSS:");
    }
    // Compares the peak, not the present size, so memory that was freed again still counts.
    int64_t Growth() const { return Read("VmHWM:") - mStart; }

private:
    // Finds the line that starts with the key and parses the number behind it: atoll skips the
    // blanks and stops before the unit, so "VmRSS:   1234 kB" gives 1234. A key that is not found
    // gives 0.
    static int64_t Read(const std::string& key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) {
                return std::atoll(line.c_str() + key.size());
            }
        }
        return 0;
    }
    int64_t mStart = 0;
};

TEST_F(ProcessorRdrTest, LongSparseFileOf4_5GiBGoesIntoAZip64ArchiveInChunks) {
    QUENLO_LONG_CASE();
    // 4608 MiB are 4831838208 bytes, more than a 32-bit size field can hold.
    constexpr uint64_t kSize = 4608ULL << 20;
    const std::string dir = RecordDir("20240107-000000", {{"small", "s"}});
    const std::string big = dir + "/core.sparse";
    {
        // Just three bytes are written; the rest are holes that read as zeros, so the file takes
        // little disk space.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Marks at the start, past 4 GiB and at the end; holes between.
        ASSERT_EQ(1, ::pwrite(fd, "A", 1, 0));
        // Offset 4294967303 needs more than 32 bits; an offset cut to 32 bits would put the mark
        // at 7.
        ASSERT_EQ(1, ::pwrite(fd, "B", 1, static_cast<off_t>(4ULL << 30) + 7));
        ASSERT_EQ(1, ::pwrite(fd, "C", 1, static_cast<off_t>(kSize - 1)));
        ::close(fd);
    }
    auto rdr = Make();
    ASSERT_TRUE(Init(*rdr));
    PipelineEventGroup group = Group({Record("20240107-000000")});
    // Made after Init, so that the growth measured belongs to processing.
    const PeakRss rss;
    rdr->Process(group);
    // At most 16 MiB for a file of 4.5 GiB, which rules out reading it whole or in large pieces.
    EXPECT_LT(rss.Growth(), 16 * 1024) << "KiB";
    const std::string archive = PostFile(test::ContentsOf(group)[0]);
    ASSERT_NE("None", archive) << mLog.All();

    std::vector<ZipEntry> entries;
    std::string error;
    uint64_t bigBytes = 0;
    std::string marks;
    std::map<std::string, std::string> small;
    // The callback receives the data in pieces, so the test does not hold the unpacked file in
    // memory either.
    ASSERT_TRUE(test::ReadZip(archive, entries, error, [&](const ZipEntry& entry, const char* data, size_t size) {
        if (entry.name != "core.sparse") {
            small[entry.name].append(data, size);
            return;
        }
        // Notes each non-zero byte with its offset in the whole file. bigBytes counts the earlier
        // pieces and is raised after the loop, so the sum is right inside a piece.
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != 0) {
                marks += data[i];
                marks += std::to_string(bigBytes + i);
            }
        }
        bigBytes += size;
    })) << error;
    EXPECT_EQ(kSize, bigBytes);
    // Expects "A0B4294967303C4831838207": the three marks at their places and no other non-zero
    // byte.
    EXPECT_EQ("A0B" + std::to_string((4ULL << 30) + 7) + "C" + std::to_string(kSize - 1), marks);
    const std::map<std::string, std::string> expected = {{"bbox_split_bin/BBOX_HEAD_INFO.txt", "head of 20240107-000000"},
                                                         {"small", "s"}};
    EXPECT_EQ(expected, small);
    ASSERT_EQ(3U, entries.size());
    for (const ZipEntry& entry : entries) {
        if (entry.name == "core.sparse") {
            EXPECT_EQ(kSize, entry.size);
            // 0x0001 is the id of the zip64 extra field, which carries sizes too large for the
            // 32-bit fields of the plain format.
            EXPECT_NE(entry.extraIds.end(), std::find(entry.extraIds.begin(), entry.extraIds.end(), 0x0001))
                << "zip64 sizes";
        }
    }
}

} // namespace
} // namespace ferrow
