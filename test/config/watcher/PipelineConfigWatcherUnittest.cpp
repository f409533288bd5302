/*
 * Exercises the scan that turns changes of pipeline and task configuration files into two diffs,
 * one per kind, and the managers that build and stop what the diffs name. Tests write real files
 * in a local and a remote directory, scan, and compare the rendered diffs, log lines, alarms and
 * number of file reads. Scanning and applying are separate steps: a diff that is only scanned
 * changes nothing that runs, so the next scan still compares with the earlier state. Several tests
 * depend on this, and others apply each diff before going on.
 */
#include "config/watcher/PipelineConfigWatcher.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "config/ConfigFeedbackReceiver.h"
#include "task_pipeline/TaskPipelineManager.h"
#include "test/config/watcher/WatcherFixture.h"
#include "test/support/ScopedEnv.h"

namespace ferrow {

namespace {

// Tests make further watchers of this type beside the fixture's when they need other sources or a
// watcher that knows no files yet.
class TestPipelineWatcher : public PipelineConfigWatcher {
public:
    TestPipelineWatcher() = default;
};

using Diffs = std::pair<PipelineConfigDiff, TaskConfigDiff>;

// The non-empty lists of both diffs: "P+a" for a pipeline to add, "T-b" for a task to
// stop, names joined by ",".
std::string Render(const Diffs& diffs) {
    // Kinds are parted by a blank and names within one by a comma: pipelines a and r and task t,
    // all added, give "P+a,r T+t". The order of the six lists is fixed, so a pipeline replaced by
    // a task of its name reads "P-a T+a".
    std::string out;
    auto add = [&out](const char* tag, const test::Strings& names) {
        if (names.empty()) {
            return;
        }
        out += out.empty() ? "" : " ";
        out += tag;
        for (size_t i = 0; i < names.size(); ++i) {
            out += (i == 0 ? "" : ",") + names[i];
        }
    };
    add("P+", test::Names(diffs.first.mAdded));
    add("P~", test::Names(diffs.first.mModified));
    add("P-", diffs.first.mRemoved);
    add("T+", test::Names(diffs.second.mAdded));
    add("T~", test::Names(diffs.second.mModified));
    add("T-", diffs.second.mRemoved);
    return out;
}

// Builds the exact closing line of a scan for one kind. Summary("pipeline", 1, 0, 0) ends in
// "begin to update pipelines\tadded:1\tmodified:0\tremoved:0" at level info; three zeros give the
// debug line with "no pipeline update".
std::string Summary(const char* kind, size_t added, size_t modified, size_t removed) {
    if (added + modified + removed == 0) {
        return std::string("debug\t\tconfig files scan done:no ") + kind + " update";
    }
    return std::string("info\t\tconfig files scan done:got updates, begin to update ") + kind + "s\tadded:"
        + std::to_string(added) + "\tmodified:" + std::to_string(modified) + "\tremoved:" + std::to_string(removed);
}

} // namespace

class PipelineConfigWatcherTest : public test::WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        mLocal = mDir.File("local");
        mRemote = mDir.File("common_v2");
        std::filesystem::create_directories(mLocal);
        std::filesystem::create_directories(mRemote);
        // Local before remote: where both hold a file of one name, the tests expect the source
        // added first to win.
        mWatcher.AddSource(mLocal);
        // The mutex guards the remote directory against a provider that writes while a scan reads;
        // the local source has none.
        mWatcher.AddSource(mRemote, &mRemoteMutex);
        // Keeps mLoads up to date for this watcher. Tests set it to 0 before a scan and read it
        // afterwards to see whether files were opened or skipped.
        CountLoads(mWatcher);
    }

    // Leaves the managers alone. Calling it twice without Apply compares the files with the same
    // running state twice.
    Diffs Scan() { return mWatcher.CheckConfigDiff(); }
    static void Apply(Diffs& diffs) {
        // Each manager is called only when its own diff has something in it, so a change to a task
        // does not start an update of the pipelines, and the reverse.
        if (!diffs.first.IsEmpty()) {
            CollectionPipelineManager::GetInstance()->UpdatePipelines(diffs.first);
        }
        if (!diffs.second.IsEmpty()) {
            TaskPipelineManager::GetInstance()->UpdatePipelines(diffs.second);
        }
    }
    // The rendered diffs, applied.
    std::string ScanAndApply() {
        Diffs diffs = Scan();
        // The text is made first because Apply hands the lists on by non-const reference and they
        // need not be intact afterwards.
        std::string rendered = Render(diffs);
        Apply(diffs);
        return rendered;
    }
    static bool Runs(const std::string& name) {
        return CollectionPipelineManager::GetInstance()->FindConfigByName(name) != nullptr;
    }
    static bool TaskRuns(const std::string& name) {
        return TaskPipelineManager::GetInstance()->FindPipelineByName(name) != nullptr;
    }

    TestPipelineWatcher mWatcher;
    std::string mLocal;
    std::string mRemote;
    std::mutex mRemoteMutex;
};

// One row per outcome: the file's earlier version (scanned and applied first, so what
// it describes runs when valid), then its new version, or none for an unchanged file.
TEST_F(PipelineConfigWatcherTest, EveryOutcomeOfANewChangedOrUnchangedFile) {
    // kTouch makes the file look modified while its content stays the same, so it has to be read
    // and compared; kNothing leaves it alone, so the scan meets a file it already knows.
    enum class Next { kWrite, kTouch, kNothing };
    struct Row {
        const char* what;
        std::string prior; // empty: the file is new
        Next next;
        std::string content; // for kWrite
        std::string line;    // exact, without the location
        bool alarm;          // the watcher raises its alarm
        bool taskAlarm;      // the alarm carries no labels
        std::string diff;
    };
    const std::string kNoChange = "debug\t\texisting valid config file modified, but no change found:skip current object";
    // In the row names, "running" means the earlier version was valid and got started, and "idle"
    // that the watcher knows the file but nothing runs from it, being invalid or disabled. The
    // same new content gives different results for the two: kPipeline2 over a running pipeline is
    // "P~a", while a valid version over an idle one is "P+a", as there is nothing to rebuild.
    const std::vector<Row> rows = {
        {"new, disabled", "", Next::kWrite, test::kDisabledPipeline,
         "info\t\tnew config found and disabled:skip current object\tconfig:a", false, false, ""},
        {"new pipeline, invalid", "", Next::kWrite, test::kBadPipeline,
         "error\t\tnew config found but invalid:skip current object\tconfig:a", true, false, ""},
        {"new pipeline, valid", "", Next::kWrite, test::kPipeline,
         "info\t\tnew config found and passed topology check:prepare to build pipeline\tconfig:a", false, false, "P+a"},
        {"new task, invalid", "", Next::kWrite, test::kBadTask,
         "error\t\tnew config found but invalid:skip current object\tconfig:a", true, true, ""},
        {"new task, valid", "", Next::kWrite, test::kTask,
         "info\t\tnew config found and passed topology check:prepare to build task\tconfig:a", false, false, "T+a"},
        {"changed running pipeline, disabled", test::kPipeline, Next::kWrite, test::kDisabledPipeline,
         "info\t\texisting valid config modified and disabled:prepare to stop current running pipeline\tconfig:a", false, false, "P-a"},
        {"changed idle pipeline, disabled", test::kBadPipeline, Next::kWrite, test::kDisabledPipeline,
         "info\t\texisting invalid config modified and disabled:skip current object\tconfig:a", false, false, ""},
        {"changed running task, disabled", test::kTask, Next::kWrite, test::kDisabledTask,
         "info\t\texisting valid config modified and disabled:prepare to stop current running task\tconfig:a", false, false,
         "T-a"},
        {"changed idle task, disabled", test::kBadTask, Next::kWrite, test::kDisabledTask,
         "info\t\texisting invalid config modified and disabled:skip current object\tconfig:a", false, false, ""},
        {"changed running pipeline, same detail", test::kPipeline, Next::kTouch, "", kNoChange, false, false, ""},
        {"changed running pipeline, invalid", test::kPipeline, Next::kWrite, test::kBadPipeline,
         "error\t\texisting valid config modified and becomes invalid:keep current pipeline running\tconfig:a",
         true, false, ""},
        {"changed running pipeline, valid", test::kPipeline, Next::kWrite, test::kPipeline2,
         "info\t\texisting valid config modified and passed topology check:prepare to rebuild pipeline\tconfig:a", false, false, "P~a"},
        {"changed idle pipeline, valid", test::kBadPipeline, Next::kWrite, test::kPipeline,
         "info\t\texisting invalid config modified and passed topology check:prepare to build pipeline\tconfig:a", false, false, "P+a"},
        {"changed idle pipeline, invalid", test::kBadPipeline, Next::kWrite, test::kBadPipeline2,
         "error\t\texisting invalid config modified and remains invalid:skip current object\tconfig:a", true,
         false, ""},
        {"changed running task, same detail", test::kTask, Next::kTouch, "", kNoChange, false, false, ""},
        {"changed running task, invalid", test::kTask, Next::kWrite, test::kBadTask,
         "error\t\texisting valid config modified and becomes invalid:keep current task running\tconfig:a",
         true, true, ""},
        {"changed running task, valid", test::kTask, Next::kWrite, test::kTask2,
         "info\t\texisting valid config modified and passed topology check:prepare to rebuild task\tconfig:a", false, false,
         "T~a"},
        {"changed idle task, valid", test::kBadTask, Next::kWrite, test::kTask,
         "info\t\texisting invalid config modified and passed topology check:prepare to build task\tconfig:a", false, false,
         "T+a"},
        {"changed idle task, invalid", test::kBadTask, Next::kWrite, test::kBadTask2,
         "error\t\texisting invalid config modified and remains invalid:skip current object\tconfig:a", true,
         true, ""},
        {"unchanged running pipeline", test::kPipeline, Next::kNothing, "", Summary("pipeline", 0, 0, 0), false, false, ""},
        {"unchanged running task", test::kTask, Next::kNothing, "", Summary("task", 0, 0, 0), false, false, ""},
        {"unchanged idle pipeline, invalid", test::kBadPipeline, Next::kNothing, "",
         "debug\t\texisting invalid config file unchanged:skip current object\tconfig:a", false, false, ""},
        {"unchanged idle pipeline, disabled", test::kDisabledPipeline, Next::kNothing, "",
         "debug\t\texisting disabled config file unchanged:skip current object\tconfig:a", false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = mLocal + "/a.json";
        // The earlier version goes through a full scan and update, so the second scan sees a known
        // file and, where it was valid, something running under its name.
        if (!row.prior.empty()) {
            Write("local/a.json", row.prior);
            ScanAndApply();
        }
        // Taken before the file changes; it decides below whether the scan had any reason to open
        // the file.
        const bool runningBefore = Runs("a") || TaskRuns("a");
        // Throws away the alarms the earlier version raised. Together with the new log capture and
        // the load counter set to zero, this ties all that is checked below to the one scan that
        // follows.
        test::TakeAlarms();
        test::LogCapture log;
        mLoads = 0;
        if (row.next == Next::kWrite) {
            Write("local/a.json", row.content);
        } else if (row.next == Next::kTouch) {
            Touch(path);
        }
        // Scanned without applying, so the log and the alarms hold nothing from building or
        // stopping a pipeline.
        Diffs diffs = Scan();

        EXPECT_TRUE(test::HasLine(log, row.line)) << log.All();
        EXPECT_EQ(row.diff, Render(diffs));
        // Both closing lines are expected in each row, also for the kind that did not change: a
        // row with "T+a" still needs the "no pipeline update" line.
        EXPECT_TRUE(test::HasLine(log,
                            Summary("pipeline",
                                    diffs.first.mAdded.size(),
                                    diffs.first.mModified.size(),
                                    diffs.first.mRemoved.size())))
            << log.All();
        EXPECT_TRUE(test::HasLine(
            log, Summary("task", diffs.second.mAdded.size(), diffs.second.mModified.size(), diffs.second.mRemoved.size())))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (!row.alarm) {
            // Idle files are covered here too: an unchanged invalid file is checked again at each
            // scan but must not raise its alarm or log its error a second time.
            if (row.next == Next::kNothing) {
                EXPECT_TRUE(alarms.empty()) << "an unchanged file is checked quietly";
                EXPECT_EQ(0U, log.Count({"error\t"})) << log.All();
            }
            for (const auto& alarm : alarms) {
                // Other alarms are allowed for these rows; only one saying that the configuration
                // was skipped would contradict the row.
                EXPECT_EQ(std::string::npos, alarm.message.find("skip current object")) << alarm;
            }
        } else {
            // The alarm manager merges the alarms of one target and keeps the first text:
            // the check's own rejection, to which the watcher's alarm adds one.
            ASSERT_EQ(1U, alarms.size()) << testing::PrintToString(alarms);
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            // For a pipeline the alarm names the configuration, for a task the field stays empty;
            // the row's flag says which is due.
            EXPECT_EQ(row.taskAlarm ? "" : "a", alarms[0].config);
            EXPECT_EQ(2, alarms[0].count);
        }
        // Restricted to files with something running: an idle one may be read again, since what
        // kept it from running can change.
        if (row.next == Next::kNothing && runningBefore) {
            EXPECT_EQ(0, mLoads) << "a running, unchanged configuration is never read";
        }
        // Next row: nothing runs, no file is known.
        std::filesystem::remove(path);
        // The row's own diff was never applied, so at most the earlier version runs here. Removing
        // the file and applying one more scan stops it and makes the watcher forget the name.
        ScanAndApply();
        // Fatal on purpose: a leftover would turn the next row's "new" file into a changed one and
        // make its failure misleading.
        ASSERT_FALSE(Runs("a") || TaskRuns("a"));
    }
}

TEST_F(PipelineConfigWatcherTest, SourcesAndNames) {
    // A local file wins over a remote one of the same name, with a warning at every scan.
    Write("local/a.json", test::kPipeline);
    // Valid as YAML and with the same name "a", so the rejection comes from the name alone.
    Write("common_v2/a.yaml", "inputs:\n  - Type: input_w\n");
    for (int scan = 0; scan < 2; ++scan) {
        test::LogCapture log;
        mLoads = 0;
        // The first scan builds the local file and reads it once. The second finds it running and
        // unchanged, so it neither reports nor reads anything, yet the warning about the remote
        // file is due again.
        EXPECT_EQ(scan == 0 ? "P+a" : "", ScanAndApply());
        EXPECT_TRUE(test::HasLine(log,
                            "warning\t\tmore than 1 config with the same name is found:skip current config\tfilepath:"
                                + mRemote + "/a.yaml"))
            << log.All();
        EXPECT_EQ(scan == 0 ? 1 : 0, mLoads) << "the remote file is never read";
    }
}

TEST_F(PipelineConfigWatcherTest, DuplicatesMissingDirectoriesAndDeletedFiles) {
    {
        SCOPED_TRACE("the same directory twice");
        // A watcher of its own, so that the fixture's sources and the files it knows do not mix
        // in.
        TestPipelineWatcher twice;
        twice.AddSource(mLocal);
        twice.AddSource(mLocal);
        Write("local/d.json", test::kDisabledPipeline);
        test::LogCapture log;
        twice.CheckConfigDiff();
        // Found once as new through the first entry; the second entry for the directory meets the
        // name as taken and gives the warning instead.
        EXPECT_EQ(1U, log.Count({"new config found and disabled", "config:d"}));
        EXPECT_TRUE(test::HasLine(log,
                            "warning\t\tmore than 1 config with the same name is found:skip current config\tfilepath:"
                                + mLocal + "/d.json"));
        std::filesystem::remove(mLocal + "/d.json");
    }
    {
        SCOPED_TRACE("two kinds of one name in one directory");
        TestPipelineWatcher one;
        one.AddSource(mLocal);
        Write("local/b.json", test::kDisabledPipeline);
        Write("local/b.yaml", "enable: false\n");
        test::LogCapture log;
        one.CheckConfigDiff();
        // Exactly one of the two is taken and the other one is warned about. The test does not say
        // which, as both are disabled and either order satisfies it.
        EXPECT_EQ(1U, log.Count({"new config found and disabled", "config:b"}));
        EXPECT_EQ(1U, log.Count({"more than 1 config with the same name is found"}));
        std::filesystem::remove(mLocal + "/b.json");
        std::filesystem::remove(mLocal + "/b.yaml");
    }
    {
        SCOPED_TRACE("a missing directory warns at every scan, and is scanned once it exists");
        TestPipelineWatcher later;
        const std::string dir = mDir.File("later");
        // Added before the directory exists: a source stays in the list even though its first
        // scans find nothing.
        later.AddSource(dir);
        for (int scan = 0; scan < 2; ++scan) {
            test::LogCapture log;
            later.CheckConfigDiff();
            EXPECT_TRUE(test::HasLine(log, "warning\t\tconfig dir path not existed:skip current object\tdir path:" + dir));
        }
        // The directory comes into being with this file, and the same watcher picks it up without
        // being told again.
        Write("later/c.json", test::kPipeline);
        test::LogCapture log;
        EXPECT_EQ("P+c", Render(later.CheckConfigDiff()));
        EXPECT_EQ(0U, log.Count({"config dir path not existed"}));
        std::filesystem::remove(dir + "/c.json");
    }
    {
        SCOPED_TRACE("a deleted file is forgotten; its return is new");
        Write("local/e.json", test::kDisabledPipeline);
        // One capture covers all four scans: new, unchanged, gone, new again. That gives one
        // "unchanged" line and two "new" lines; a watcher that still remembered the deleted file
        // would give only one "new" line.
        test::LogCapture log;
        Scan();
        Scan();
        EXPECT_EQ(1U, log.Count({"existing disabled config file unchanged", "config:e"}));
        std::filesystem::remove(mLocal + "/e.json");
        Scan();
        Write("local/e.json", test::kDisabledPipeline);
        Scan();
        EXPECT_EQ(2U, log.Count({"new config found and disabled", "config:e"})) << log.All();
    }
    {
        SCOPED_TRACE("a directory path that is a file");
        TestPipelineWatcher onFile;
        const std::string file = Write("plain", "x");
        onFile.AddSource(file);
        test::LogCapture log;
        onFile.CheckConfigDiff();
        EXPECT_TRUE(test::HasLine(log, "warning\t\tconfig dir path is not a directory:skip current object\tdir path:" + file));
    }
}

// Only a complete listing tells that a file has gone: a directory that cannot be
// listed, or a file that cannot be read, leaves what runs as it is, and a file not
// read is read at the next scan.
TEST_F(PipelineConfigWatcherTest, ADirectoryOrFileThatCannotBeReadKeepsWhatRuns) {
    // A trial run: the temporary object is gone by the end of this initialisation, so the
    // descriptors are free again before the files are written. Where they cannot be used up, the
    // test has nothing to show and is skipped.
    if (const std::string failure = test::DescriptorsUsedUp().Failure(); !failure.empty()) {
        GTEST_SKIP() << failure;
    }
    Write("local/a.json", test::kPipeline);
    Write("local/t.json", test::kTask);
    Write("common_v2/r.json", test::kPipeline);
    // Something runs from both directories and of both kinds, so each could be stopped wrongly by
    // the failed listings that follow.
    ASSERT_EQ("P+a,r T+t", ScanAndApply());
    {
        test::LogCapture log;
        // Declared outside the inner block, so the diffs outlive the shortage and the checks run
        // with descriptors available again.
        Diffs diffs;
        {
            test::DescriptorsUsedUp used;
            ASSERT_EQ("", used.Failure());
            diffs = Scan();
        }
        EXPECT_EQ("", Render(diffs));
        for (const std::string& dir : {mLocal, mRemote}) {
            // Error code 24 is EMFILE on Linux, too many open files. Each directory has to report
            // its own failure.
            EXPECT_TRUE(log.Contains({"failed to list config dir:keep the configs of the dir as they are",
                                      "dir path:" + dir, "error code:24"}))
                << log.All();
        }
        EXPECT_EQ(0U, log.Count({"existing valid config is removed"}));
    }
    // The first complete listing after the shortage finds the same files, so nothing may be
    // stopped or built again.
    EXPECT_EQ("", ScanAndApply());
    EXPECT_TRUE(Runs("a") && Runs("r") && TaskRuns("t"));

    // Rewritten and new files that cannot be opened while the scan reads them.
    std::optional<test::DescriptorsUsedUp> used;
    // The descriptors run out only when the first file is about to be read, after its directory
    // was listed. They stay used up once the call returns, so whatever the scan opens later fails
    // as well, until reset.
    mWatcher.SetDetailLoader([&](const std::filesystem::path& path, Json::Value& detail) {
        used.emplace();
        EXPECT_EQ("", used->Failure());
        return LoadConfigDetailFromFile(path, detail);
    });
    Write("common_v2/r.json", test::kPipeline2);
    Write("local/n.json", test::kPipeline);
    Write("local/t.json", test::kTask2);
    {
        test::LogCapture log;
        Diffs diffs = Scan();
        // Ends the shortage as soon as the scan is over, before the checks and the next scan need
        // descriptors.
        used.reset();
        // No stop for t, whose file changed, and no start for n: a file that could not be opened
        // says nothing about its content.
        EXPECT_EQ("", Render(diffs));
        for (const char* file : {"/n.json", "/t.json"}) {
            EXPECT_TRUE(log.Contains({"config file cannot be read now", "filepath:" + mLocal + file})) << log.All();
        }
    }
    // Takes out the loader that uses up the descriptors; with it in place the next scan would fail
    // in the same way.
    mWatcher.SetDetailLoader(nullptr);
    // The files were not written again since the failed scan, yet all three changes arrive. Had
    // that scan recorded them as seen, they would now pass for unchanged and be lost.
    EXPECT_EQ("P+n P~r T~t", ScanAndApply());
    // A complete listing without the file stops what ran under its name.
    std::filesystem::remove(mLocal + "/a.json");
    EXPECT_EQ("P-a", ScanAndApply());
}

TEST_F(PipelineConfigWatcherTest, AnInvalidRewriteKeepsThePipelineAndIsNotRetried) {
    Write("local/a.json", test::kPipeline);
    ScanAndApply();
    ASSERT_TRUE(Runs("a"));
    Write("local/a.json", test::kBadPipeline);
    // This scan reads the bad version and turns it down; the pipeline built from the first version
    // goes on.
    EXPECT_EQ("", Render(Scan()));
    // Drops the alarm of that rejection, so that an alarm found below can only come from the
    // second scan.
    test::TakeAlarms();
    test::LogCapture log;
    mLoads = 0;
    EXPECT_EQ("", Render(Scan()));
    EXPECT_EQ(0, mLoads) << "not read again while the file stays the same";
    EXPECT_TRUE(test::TakeAlarms().empty());
    EXPECT_TRUE(Runs("a"));
    // Deleting the file stops it.
    std::filesystem::remove(mLocal + "/a.json");
    test::LogCapture removal;
    // The name still counts as running although the file's last content was invalid, so the
    // removal has to stop the pipeline and not just forget the file.
    EXPECT_EQ("P-a", Render(Scan()));
    EXPECT_TRUE(test::HasLine(removal,
                        "info\t\texisting valid config is removed:prepare to stop current running pipeline\tconfig:a"));
}

// A file that cannot be read as a configuration is reported, in one line, when it
// appears and each time it changes; the scans in between re-read it in silence.
TEST_F(PipelineConfigWatcherTest, ABrokenFileIsReportedOncePerChange) {
    struct Case {
        const char* name;
        const char* content;
        std::string warning;
    };
    const Case cases[] = {
        {"invalid JSON", "{\"inputs\": [\n", "config file format error:skip current object\terror msg:Line 2, Column 1: "
                                               "Syntax error: value, object or array expected."},
        {"another error after a change", "{\"inputs\" []}", "config file format error:skip current object\terror "
                                                             "msg:Line 1, Column 11: Missing ':' after object member name"},
        {"enable not a boolean", R"({"enable": "yes", "inputs": [{"Type": "input_w"}]})",
         "problem encountered in config parsing:param enable is not of type bool\taction:ignore the config\tconfig:b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is written over each time and not deleted in between, so the first case is
        // a new file and the others are changes to a known one.
        const std::string path = Write("local/b.json", c.content);
        test::LogCapture log;
        EXPECT_EQ("", Render(Scan()));
        EXPECT_EQ(1U, log.Count({"warning", c.warning})) << log.All();
        // The parser's own message spreads over indented lines; a line break followed by a blank
        // would mean it reached the log unchanged.
        EXPECT_EQ(std::string::npos, log.All().find("\n ")) << "one line: " << log.All();
        for (int scan = 0; scan < 3; ++scan) {
            EXPECT_EQ("", Render(Scan()));
        }
        // Counts warnings of any text since the change, over four scans: the one from the first
        // scan must remain the only one.
        EXPECT_EQ(1U, log.Count({"warning\t"})) << "the scans after it say nothing: " << log.All();
        EXPECT_FALSE(Runs("b"));
    }
}

TEST_F(PipelineConfigWatcherTest, SingletonInputsRunInOnePipeline) {
    struct Case {
        const char* what;
        int aTime;
        int bTime;
        std::string winner;
    };
    // The lower time wins, so 20 against 10 gives b although a comes first by name. With 10
    // against 10 the name decides and gives a.
    for (const Case& c : {Case{"older wins", 20, 10, "b"}, Case{"equal times: smaller name", 10, 10, "a"}}) {
        SCOPED_TRACE(c.what);
        Write("local/a.json", test::SingletonPipeline(c.aTime));
        Write("local/b.json", test::SingletonPipeline(c.bTime));
        test::LogCapture log;
        Diffs diffs = Scan();
        EXPECT_EQ("P+" + c.winner, Render(diffs)) << "a new loser is not built";
        EXPECT_TRUE(test::HasLine(log,
                            "info\t\tnew config with singleton input found and passed topology check:prepare to build "
                            "pipeline\tconfig:"
                                + c.winner));
        // Neither was started, as the diff was not applied. Removing both and scanning makes the
        // watcher forget them, so the next pair is new again.
        std::filesystem::remove(mLocal + "/a.json");
        std::filesystem::remove(mLocal + "/b.json");
        Scan();
    }

    // A running loser goes: the Unchanged form.
    Write("local/a.json", test::SingletonPipeline(20));
    ScanAndApply();
    ASSERT_TRUE(Runs("a"));
    Write("local/b.json", test::SingletonPipeline(10));
    {
        test::LogCapture log;
        Diffs diffs = Scan();
        // One scan both starts the winner and stops the loser, whose file did not change at all,
        // so a running configuration has to take part in the comparison too.
        EXPECT_EQ("P+b P-a", Render(diffs));
        EXPECT_TRUE(test::HasLine(log,
                            "warning\t\texisting valid config with global singleton plugin, but another older config or "
                            "smaller name config found:prepare to stop current running pipeline\tconfig:a"));
        Apply(diffs);
    }
    EXPECT_TRUE(Runs("b"));
    EXPECT_FALSE(Runs("a"));
    // After the winner's file is deleted the loser is built at the next scan.
    std::filesystem::remove(mLocal + "/b.json");
    {
        Diffs diffs = Scan();
        EXPECT_EQ("P+a P-b", Render(diffs));
        Apply(diffs);
    }
    EXPECT_TRUE(Runs("a"));
    // A running loser whose file changed: the Modified form.
    Write("local/b.json", test::SingletonPipeline(10));
    Write("local/a.json", test::SingletonPipeline(20, "changed"));
    {
        test::LogCapture log;
        Diffs diffs = Scan();
        EXPECT_EQ("P+b P-a", Render(diffs));
        EXPECT_TRUE(test::HasLine(log,
                            "warning\t\tglobal singleton plugin found, but another older config or smaller name config "
                            "already exists:skip current object\tconfig:a"));
    }
}

TEST_F(PipelineConfigWatcherTest, RenamesAndKindChangesReplaceWhatRuns) {
    Write("local/a.json", test::kPipeline);
    ScanAndApply();
    ASSERT_TRUE(Runs("a"));
    {
        SCOPED_TRACE("renamed with the same document: nothing");
        // The path changes and the name "a" does not. The running pipeline is looked up by name
        // and its document compared, so a new extension alone is no reason to rebuild.
        std::filesystem::rename(mLocal + "/a.json", mLocal + "/a.yml");
        EXPECT_EQ("", Render(Scan()));
    }
    {
        SCOPED_TRACE("moved to another directory with a new document: a modification");
        // The old file goes and the new one comes before the next scan, which therefore sees a
        // single changed configuration and not a removal plus an addition.
        std::filesystem::remove(mLocal + "/a.yml");
        Write("common_v2/a.json", test::kPipeline2);
        EXPECT_EQ("P~a", Render(Scan()));
    }
    struct Flip {
        const char* what;
        std::string content;
        std::string diff;
        bool pipeline; // afterwards only a pipeline runs; else only a task
    };
    // The diff before was not applied, so the pipeline from the first version still runs and the
    // first flip has to stop it. The second flip starts from the task that the first one left
    // running.
    for (const Flip& flip : {Flip{"the file becomes a task", test::kTask, "P-a T+a", false},
                             Flip{"and back", test::kPipeline, "P+a T-a", true}}) {
        SCOPED_TRACE(flip.what);
        Write("common_v2/a.json", flip.content);
        Diffs diffs = Scan();
        EXPECT_EQ(flip.diff, Render(diffs));
        Apply(diffs);
        // Exactly one of the two may run under the name: a start without the matching stop would
        // leave both.
        EXPECT_EQ(flip.pipeline, Runs("a"));
        EXPECT_EQ(!flip.pipeline, TaskRuns("a"));
    }
}

TEST_F(PipelineConfigWatcherTest, EnvironmentReferencesDoNotMakeATouchedFileAChange) {
    gflags::FlagSaver saver;
    test::ScopedEnv env;
    // With references enabled, the file says ${QUENLO_WATCHER_TARGET} while the value in use is
    // from-env. Comparing the one form with the other would find a difference at every touch and
    // rebuild the pipeline for nothing.
    FLAGS_enable_env_ref_in_config = true;
    env.Set("QUENLO_WATCHER_TARGET", "from-env");
    Write("local/a.json",
          R"({"inputs": [{"Type": "input_w"}], "flushers": [{"Type": "flusher_w", "Target": "${QUENLO_WATCHER_TARGET}"}]})");
    ScanAndApply();
    ASSERT_TRUE(Runs("a"));
    // Forces a new read of the file; without it the scan would skip the file as unchanged and
    // never get to the comparison.
    Touch(mLocal + "/a.json");
    test::LogCapture log;
    EXPECT_EQ("", Render(Scan()));
    EXPECT_TRUE(log.Contains({"existing valid config file modified, but no change found"}));
}

// A provider rewrites its file byte by byte while it holds its directory's mutex; a
// scan reads the file only under the same mutex, so it sees one version or the other.
TEST_F(PipelineConfigWatcherTest, AProviderWriteIsNeverSeenHalfDone) {
    const std::string path = mRemote + "/p.json";
    // The texts differ, so a mixture or a beginning of either is recognised. The blanks at the end
    // are harmless to JSON but count here: a text cut off right after the last brace matches
    // neither version.
    const std::string versions[2] = {test::kPipeline, test::kPipeline2 + "   "};
    {
        std::ofstream(path) << versions[0];
    }
    std::set<std::string> seen;
    int reads = 0;
    // Records the raw text in place of parsing it, and returns false so that no pipeline is built
    // from it.
    mWatcher.SetDetailLoader([&](const std::filesystem::path& file, Json::Value&) {
        ++reads;
        seen.insert(test::ReadAll(file.string()));
        return false;
    });
    std::atomic<bool> done{false};
    std::thread provider([&] {
        // Odd rounds write the second version and even ones the first, so the file, which starts
        // with the first, changes its content in every round.
        for (int round = 1; round <= 40; ++round) {
            // Held until the end of the round, thus from the truncation to the touch. Released any
            // earlier, a scan could find an empty or partly written file.
            std::lock_guard<std::mutex> lock(mRemoteMutex);
            std::ofstream out(path, std::ios::trunc);
            for (char c : versions[round % 2]) {
                out.put(c);
                // Pushes each byte out of the stream's buffer, so the unfinished states really are
                // on disk and not hidden by one large write.
                out.flush();
            }
            out.close();
            Touch(path);
        }
        done = true;
    });
    while (!done) {
        Scan();
    }
    provider.join();
    // One more scan after the writer has ended, so that the final version can be met even if the
    // loop finished before any scan had come upon the file.
    Scan();
    // Without a single read the loop below would have nothing to check and the test would pass for
    // no reason.
    EXPECT_GT(reads, 0);
    for (const std::string& text : seen) {
        EXPECT_TRUE(text == versions[0] || text == versions[1]) << text;
    }
}

// In process: the file is built and started by the scan and the update, and the
// provider that registered the name hears of it.
TEST_F(PipelineConfigWatcherTest, AFileBecomesARunningPipelineAndGoesAgain) {
    test::StatusRecorder provider;
    // Registered before the file appears, so that the first status is not missed. The receiver
    // gets a pointer to a local object, which is why the name is unregistered at the end of the
    // test.
    ConfigFeedbackReceiver::GetInstance()->RegisterContinuousPipelineConfig("p", &provider);
    Write("local/p.json", test::kPipeline);
    ScanAndApply();
    EXPECT_TRUE(Runs("p"));
    EXPECT_EQ(test::Strings{"p APPLIED"}, provider.mSeen);
    // The file stays in place and is only disabled, yet the provider hears DELETED, as for a
    // configuration that has gone.
    Write("local/p.json", R"({"enable": false, "inputs": [{"Type": "input_w"}], "flushers": [{"Type": "flusher_w"}]})");
    ScanAndApply();
    EXPECT_FALSE(Runs("p"));
    EXPECT_EQ((test::Strings{"p APPLIED", "p DELETED"}), provider.mSeen);
    ConfigFeedbackReceiver::GetInstance()->UnregisterContinuousPipelineConfig("p");
}

} // namespace ferrow

namespace ferrow {

// A pipeline directory or file that a user other than the agent's own (or root) may
// write would let that user make the agent collect and send what they choose with its
// rights: refused with an error and an alarm naming it, its mode and its owner; what
// ran from it before runs on, and once mended it is read again.
TEST_F(PipelineConfigWatcherTest, APathOthersMayWriteIsRefusedUntilMended) {
    constexpr uid_t kNobody = 65534;
    // Each case spoils one thing only. Modes 0775 and 0664 carry the write bit of the group, 0777
    // and 0666 also that of others. With 0755 and 0644 just the owner may write, so there the
    // foreign owner alone is the reason.
    struct Case {
        const char* name;
        bool directory; // else the new file
        mode_t mode;
        uid_t owner;
        const char* why;
    } cases[] = {
        {"directory writable by others", true, 0777, 0, "mode 0777, owner root (uid 0): writable by others"},
        {"directory writable by its group", true, 0775, 0, "mode 0775, owner root (uid 0): writable by its group"},
        {"directory of another user", true, 0755, kNobody, "owned by another user"},
        {"file writable by others", false, 0666, 0, "mode 0666, owner root (uid 0): writable by others"},
        {"file writable by its group", false, 0664, 0, "writable by its group"},
        {"file of another user", false, 0644, kNobody, "(uid 65534): owned by another user"},
    };
    // As root the test can give files away and take them back, and its own user is uid 0, the
    // owner that the expected texts name.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    // Started while the directory is in order, this pipeline is the witness that a refusal stops
    // nothing.
    Write("local/a.json", test::kPipeline);
    ASSERT_EQ("P+a", ScanAndApply());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("local/n.json", test::kPipeline2);
        // In the directory cases the file n itself is in order and must still not be taken,
        // because its directory is refused.
        const std::string refused = c.directory ? mLocal : path;
        ASSERT_EQ(0, ::chmod(refused.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(refused.c_str(), c.owner, 0));
        test::LogCapture log;
        test::TakeAlarms();
        EXPECT_EQ("", ScanAndApply());
        EXPECT_EQ("", ScanAndApply()); // said once, not at every scan
        EXPECT_TRUE(Runs("a"));
        EXPECT_FALSE(Runs("n"));
        // Counted over both scans above: the refusal is logged once, with the path and the reason
        // on the same line.
        EXPECT_EQ(1U, log.Count({"error", "config path refused, a user other than the agent's may write it:" + refused,
                                 c.why}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_NE(std::string::npos, alarms[0].message.find(refused + ": mode ")) << alarms[0].message;
        EXPECT_NE(std::string::npos, alarms[0].message.find(c.why)) << alarms[0].message;

        // Owner and mode are both put back, whichever of them the case had changed.
        ASSERT_EQ(0, ::chown(refused.c_str(), 0, 0));
        ASSERT_EQ(0, ::chmod(refused.c_str(), c.directory ? 0755 : 0644));
        // The file was not written again; the mended rights alone must lead to a new read. A
        // refusal remembered as the file's final result would give an empty diff here. Nor does a
        // appear, so it was neither stopped nor rebuilt in the meantime.
        EXPECT_EQ("P+n", ScanAndApply());
        std::filesystem::remove(path);
        // Applied so that n is new again for the next case, while a runs on through all of them.
        EXPECT_EQ("P-n", ScanAndApply());
    }
}

} // namespace ferrow
