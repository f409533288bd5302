/*
 * Drives the polling directory scanner over a temporary tree and checks what it caches, which
 * events it queues, which files it passes to PollingModify, and what it logs or raises as alarms.
 * Most tests build files, register a path with Config, run a pass on their own thread with
 * Iterate, and then look at the events, HandedOver and the caches. SetAge and AdvanceSec stand in
 * for waiting when a rule depends on age or on an interval. Taking events, files or alarms empties
 * them, so a check sees what arrived since the last take. Tests with several cases drop the
 * configurations and the cache in between.
 */
#include "file_server/polling/PollingDirFile.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "file_server/ConfigManager.h"
#include "test/file_server/polling/PollingFixture.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/DirTree.h"
#include "test/support/FileConfigs.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_int32(polling_max_stat_count);
DECLARE_int32(polling_max_stat_count_per_dir);
DECLARE_int32(polling_max_stat_count_per_config);
DECLARE_int32(dirfile_stat_count);
DECLARE_int32(dirfile_check_interval_ms);
DECLARE_int32(check_not_exist_file_dir_round);
DECLARE_int32(polling_file_upperlimit);
DECLARE_bool(enable_root_path_collection);
DECLARE_int32(wildcard_max_sub_dir_count);

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// Member order matters: mTree is built from mTemp's path, so mTemp has to be declared before it.
class PollingDirFileTest : public test::PollingFixture {
public:
    void SetUp() override {
        PollingFixture::SetUp();
        // PollingModify comes first because the scanner is constructed with a reference to it.
        // TearDown releases the two in the opposite order.
        mModify = std::make_unique<PollingModify>(mQueue);
        mDirFile = std::make_unique<PollingDirFile>(mQueue, *mModify, mConfigs);
        // Starts the scanner without its thread, so passes happen exactly when a test calls
        // PollingIteration and its results can be checked right after.
        mDirFile->StartWithoutThreadForTest();
        // The reset is a static call, so the time it clears is shared by the scanners of the whole
        // process. Without it, a trim made in an earlier test could hold back the one expected in
        // the first pass of the file cache test.
        PollingDirFile::ResetTimeoutCheckTimeForTest();
        // Throws away alarms left by earlier tests, since many checks here expect an exact number
        // of them.
        test::TakeAlarms();
    }
    void TearDown() override {
        // Stop comes before the scanner is destroyed, which also covers the test that starts a
        // real thread.
        mDirFile->Stop();
        mDirFile.reset();
        mModify.reset();
        mConfigsInUse.clear();
        // AppConfig is a singleton, so a blacklist set by one test would otherwise still apply in
        // the next.
        AppConfig::GetInstance()->SetHostPathBlacklistForTest({});
        PollingFixture::TearDown();
    }

    // Registers a configuration for `relative` (a directory and pattern below the tree).
    test::FileConfig& Config(const std::string& relative, const char* depth = "-1", const std::string& more = "") {
        // The name uses the size before the push: the first configuration is c0, the next c1, and
        // numbering restarts at c0 once the vector is cleared. Expected alarm texts rely on this.
        // The vector holds pointers, so references returned earlier stay valid when it grows.
        mConfigsInUse.push_back(std::make_unique<test::FileConfig>(
            "c" + std::to_string(mConfigsInUse.size()), test::FilePathParams(mTree.Path(relative), depth, more)));
        return mConfigsInUse.back()->Register();
    }
    std::vector<test::PolledEvent> Iterate() {
        mDirFile->PollingIteration();
        return TakeEvents();
    }
    // The file paths handed over since the last call.
    std::vector<std::string> HandedOver() {
        std::vector<std::string> paths;
        // Taking the list empties it, so a second call without a pass in between returns nothing.
        for (const auto& [dir, name] : mModify->TakeNewFilesForTest()) {
            paths.push_back(dir + "/" + name);
        }
        // Files arrive in the order directories are read, which the file system decides. Sorting
        // makes the result comparable, so expected lists must be written in sorted order.
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // Looks in the scanner's cache, not on disk: a deleted directory can still be found here, and
    // an existing one that was skipped is not.
    bool HasDir(const std::string& relative) const { return mDirFile->FindDirForTest(mTree.Path(relative)) != nullptr; }
    bool HasFile(const std::string& relative) const {
        return mDirFile->FindFileForTest(mTree.Path(relative)) != nullptr;
    }

    test::TempDir mTemp;
    test::DirTree mTree{mTemp.Path()};
    ConfigManager mConfigs;
    std::unique_ptr<PollingModify> mModify;
    std::unique_ptr<PollingDirFile> mDirFile;
    std::vector<std::unique_ptr<test::FileConfig>> mConfigsInUse;
    // Saves the flags when the fixture is built and restores them when it is destroyed, so tests
    // can assign FLAGS_ variables without undoing it themselves.
    gflags::FlagSaver mFlags;
};

TEST_F(PollingDirFileTest, NewDirectoriesMakeOneEventAndFreshFilesAreHandedOver) {
    mTree.File("a/old.log");
    SetAge(mTree.Path("a/old.log"), 20000);
    Config("**/*.log");

    // The first pass fills the cache without reporting: "a" is freshly created, yet no event is
    // made for it.
    EXPECT_TRUE(Iterate().empty());
    EXPECT_TRUE(HandedOver().empty());
    EXPECT_TRUE(HasDir("a"));
    EXPECT_TRUE(HasFile("a/old.log"));

    mTree.File("b/new.log");
    mTree.File("stale.log");
    SetAge(mTree.Path("stale.log"), 20000);
    // A directory that is new to the cache but has an old modification time, as after a move into
    // the tree. It gets a record but no event, which leaves "b" as the single event below.
    mTree.Dir("moved");
    SetAge(mTree.Path("moved"), 20000);
    const std::vector<test::PolledEvent> events = Iterate();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENT_CREATE | EVENT_ISDIR, events[0].type);
    EXPECT_EQ(mTree.Root(), events[0].source);
    EXPECT_EQ("b", events[0].object);
    // Polling has no inotify watch behind the event, so the watch descriptor is -1.
    EXPECT_EQ(-1, events[0].wd);
    EXPECT_EQ((std::vector<std::string>{mTree.Path("b/new.log")}), HandedOver());
    EXPECT_TRUE(HasDir("moved"));
    EXPECT_TRUE(HasFile("stale.log"));

    // Seen again: handed over at most once per repush interval, however often seen.
    SetAge(mTree.Path("b/new.log"), 60);
    EXPECT_TRUE(Iterate().empty());
    EXPECT_TRUE(HandedOver().empty());
    // The file went out at second 0, was held back in the pass right after, goes out again at
    // second 10, and is held back at second 15, five seconds after its last handover.
    AdvanceSec(10);
    Iterate();
    EXPECT_EQ((std::vector<std::string>{mTree.Path("b/new.log")}), HandedOver());
    AdvanceSec(5);
    Iterate();
    EXPECT_TRUE(HandedOver().empty());

    // A directory re-created while its record is cached is not new.
    std::filesystem::remove_all(mTree.Path("moved"));
    mTree.Dir("moved");
    EXPECT_TRUE(Iterate().empty());
}

TEST_F(PollingDirFileTest, OnlyDirectoriesRegularFilesAndLinksAreVisited) {
    mTree.File("target.log");
    ASSERT_EQ(0, mkfifo(mTree.Path("pipe.log").c_str(), 0600));
    // A link is judged by what it points to: this one has a matching name but leads to a pipe, so
    // it is ignored with a message of its own.
    ASSERT_EQ(0, symlink(mTree.Path("pipe.log").c_str(), mTree.Path("pipe-link.log").c_str()));
    ASSERT_EQ(0, symlink(mTree.Path("target.log").c_str(), mTree.Path("alias.log").c_str()));
    ASSERT_EQ(0, symlink(mTree.Path("target.log").c_str(), mTree.Path("alias.txt").c_str()));
    mTree.File(".hidden.log");
    mTree.File(".hidden-dir/in.log");
    mTree.File("other.txt");
    Config("**/*.log");

    test::LogCapture log;
    Iterate();
    EXPECT_TRUE(log.Contains({"should ignore, other type file", mTree.Path("pipe.log")}));
    EXPECT_TRUE(log.Contains({"other type file is linked by a symbolic link, should ignore", mTree.Path("pipe-link.log")}));
    EXPECT_FALSE(HasFile(".hidden.log"));
    EXPECT_FALSE(HasDir(".hidden-dir"));
    EXPECT_FALSE(HasFile("other.txt"));
    EXPECT_FALSE(HasFile("pipe.log"));
    // Asserted, not just expected, because the next line dereferences the record that was found.
    ASSERT_TRUE(HasFile("alias.log"));
    EXPECT_TRUE(mDirFile->FindFileForTest(mTree.Path("alias.log"))->mConfigMatched);
    // A link with a name that does not match still gets a record, marked as unmatched, while the
    // regular file other.txt gets none.
    ASSERT_TRUE(HasFile("alias.txt"));
    EXPECT_FALSE(mDirFile->FindFileForTest(mTree.Path("alias.txt"))->mConfigMatched);

    // A link whose name matches no configuration is never handed over.
    SetAge(mTree.Path("target.log"), 5);
    Iterate();
    EXPECT_EQ((std::vector<std::string>{mTree.Path("alias.log"), mTree.Path("target.log")}), HandedOver());
}

// A directory is walked once however many links lead to it: a link back into the tree
// is left to its target's own path, and a loop of links ends at its first repeat. A link
// out of the tree is followed.
TEST_F(PollingDirFileTest, ADirectoryIsWalkedOnceHoweverManyLinksLeadToIt) {
    // Lies outside the polled tree, so its files can be reached through the link "ext" alone.
    test::TempDir outside;
    const std::string ext = outside.Path() + "/ext";
    std::filesystem::create_directory(ext);
    std::ofstream(ext + "/b.log") << "b\n";
    // Three links could make the walk repeat: ext/self points to its own directory, "current" to a
    // sibling, and d2026/loop to the root. With a search depth of 10, following them would list
    // the same files under many paths.
    std::filesystem::create_directory_symlink(ext, ext + "/self");
    mTree.File("d2026/a.log");
    std::filesystem::create_directory_symlink(mTree.Path("d2026"), mTree.Path("current"));
    std::filesystem::create_directory_symlink(mTree.Root(), mTree.Path("d2026/loop"));
    std::filesystem::create_directory_symlink(ext, mTree.Path("ext"));
    Config("**/*.log", "10");
    Iterate();
    EXPECT_TRUE(HandedOver().empty()) << "the first round hands over nothing";
    mTree.File("d2026/a.log", "more\n");
    std::ofstream(ext + "/b.log", std::ios::app) << "more\n";
    AdvanceSec(10);
    Iterate();
    // Each changed file shows up under one path: a.log under its real directory and not under
    // "current", b.log under the link that leads out of the tree.
    EXPECT_EQ((std::vector<std::string>{mTree.Path("d2026/a.log"), mTree.Path("ext/b.log")}), HandedOver());
    EXPECT_FALSE(HasDir("current"));
    EXPECT_FALSE(HasDir("d2026/loop"));
    EXPECT_FALSE(HasDir("ext/self"));
}

TEST_F(PollingDirFileTest, FilesOfADirectoryInotifyCoversAreNotHandedOver) {
    // "covered" has been watched long enough, "recent" only since now, "polled" not at
    // all: inotify reports the changes of the first alone.
    mTree.File("covered/a.log");
    mTree.File("recent/b.log");
    mTree.File("polled/c.log");
    mTree.File("elsewhere/target.log");
    ASSERT_EQ(0, symlink(mTree.Path("elsewhere/target.log").c_str(), mTree.Path("covered/link.log").c_str()));
    const int64_t start = NowSec();
    // The callback tells since when a directory has been watched, in seconds, or -1 when it is not
    // watched at all. It captures locals by reference, so it must not be called after this test
    // body ends.
    mDirFile->SetInotifyCoverage([&](const std::string& dir) -> int64_t {
        if (dir == mTree.Path("covered")) {
            return start - 1000;
        }
        return dir == mTree.Path("recent") ? start : -1;
    });
    Config("**/*.log");
    Iterate();
    for (const char* name : {"covered/a.log", "recent/b.log", "polled/c.log", "covered/link.log"}) {
        SetAge(mTree.Path(name), 5);
    }
    SetAge(mTree.Path("elsewhere/target.log"), 5);
    Iterate();
    EXPECT_EQ((std::vector<std::string>{mTree.Path("covered/link.log"), mTree.Path("elsewhere/target.log"),
                                        mTree.Path("polled/c.log"), mTree.Path("recent/b.log")}),
              HandedOver())
        << "a link's target may change where no watch sees it";
    // A file left to inotify does not even get a record in the cache.
    EXPECT_FALSE(HasFile("covered/a.log"));

    // Past ignore_file_modify_timeout and two iterations the recent watch covers too.
    AdvanceSec(191);
    for (const char* name : {"recent/b.log", "polled/c.log"}) {
        SetAge(mTree.Path(name), 5);
    }
    Iterate();
    EXPECT_EQ((std::vector<std::string>{mTree.Path("covered/link.log"), mTree.Path("elsewhere/target.log"),
                                        mTree.Path("polled/c.log")}),
              HandedOver());
}

TEST_F(PollingDirFileTest, DepthsLimitTheScan) {
    struct Row {
        const char* name;
        const char* depth;
        std::string more;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Three depths to tell apart: top.log in the base directory itself, deep.log three levels
    // below it, and idle.log in a directory two levels down.
    mTree.File("top.log");
    mTree.File("d1/d2/d3/deep.log");
    mTree.File("p1/p2/idle.log");
    const Row rows[] = {
        {"search depth 0", "0", "", {"top.log"}, {"d1/d2/d3/deep.log"}},
        {"search depth -1", "-1", "", {"top.log", "d1/d2/d3/deep.log"}, {}},
        {"preserved depth 1: an idle depth-2 directory is not scanned", "-1", "\"PreservedDirDepth\":1",
         {"top.log", "d1/d2/d3/deep.log"}, {"p1/p2/idle.log"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Dropping the configurations and the cache keeps one row's records from satisfying or
        // breaking the checks of the next.
        mConfigsInUse.clear();
        mDirFile->ClearCache();
        // Makes p1/p2 look idle for 1000 seconds. The directories under d1 keep their fresh times,
        // which is why deep.log is still found with a preserved depth of 1 while idle.log is not.
        SetAge(mTree.Path("p1/p2"), 1000);
        Config("**/*.log", row.depth, row.more);
        Iterate();
        for (const std::string& path : row.present) {
            EXPECT_TRUE(HasFile(path)) << path;
        }
        for (const std::string& path : row.absent) {
            EXPECT_FALSE(HasFile(path)) << path;
        }
    }
    // These look at the cache left by the last row, so the preserved-depth row has to stay last.
    // p1 is at depth 1 and is kept; p1/p2 is one level too deep.
    EXPECT_FALSE(HasDir("p1/p2"));
    EXPECT_TRUE(HasDir("p1"));
}

TEST_F(PollingDirFileTest, BlacklistedDirectoriesAreSkipped) {
    mTree.File("skip/a.log");
    mTree.File("host-black/b.log");
    mTree.File("keep/c.log");
    // Two separate ways to exclude: the host blacklist applies to the whole process and matches
    // here on a part of the path, while ExcludeDirs belongs to one configuration and is given the
    // full path.
    AppConfig::GetInstance()->SetHostPathBlacklistForTest({"host-black"});
    Config("**/*.log", "-1", "\"ExcludeDirs\":[\"" + mTree.Path("skip") + "\"]");
    test::LogCapture log;
    Iterate();
    EXPECT_FALSE(HasDir("skip"));
    EXPECT_FALSE(HasFile("skip/a.log"));
    EXPECT_FALSE(HasDir("host-black"));
    EXPECT_TRUE(log.Contains({"ignore path matching host path blacklist", mTree.Path("host-black")}));
    EXPECT_TRUE(HasFile("keep/c.log"));
}

// Root opens any directory, so the iteration runs in a child dropped to nobody.
TEST_F(PollingDirFileTest, ADirectoryThatCannotBeOpenedRaisesThePermissionAlarmAndTheScanGoesOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    // The child runs as another user and needs to pass through the temporary directory and "a" to
    // reach the files. Only "locked" is meant to stop it.
    ASSERT_EQ(0, chmod(mTemp.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(mTree.Dir("a").c_str(), 0755));
    const std::string locked = mTree.Dir("a/locked");
    ASSERT_EQ(0, chmod(locked.c_str(), 0700));
    mTree.File("a/open/f.log");
    mTree.File("late.log");
    Config("a/**/*.log");
    Config("*.log", "0"); // the shallower base path is polled after the first
    int status = 0;
    const std::string text = test::RunForked(
        [&](int report) {
            // The group has to be changed first, because after setuid the process no longer has
            // the right to change it. Exit code 3 makes a failed drop show up in the status check
            // instead of as a strange report.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            test::LogCapture log;
            mDirFile->PollingIteration();
            std::ostringstream out;
            // The scan, its cache, the alarms and the log all live in the child's memory, so the
            // results are turned into text there and sent to the parent through the descriptor.
            for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
                out << alarm << "\n";
            }
            for (const std::string& line : log.LinesWithoutLocation()) {
                // Keeps error lines alone, by testing for the level at the very start of the line.
                if (line.rfind("error\t", 0) == 0) {
                    out << line << "\n";
                }
            }
            out << "sibling polled: " << HasFile("a/open/f.log") << ", next config polled: " << HasFile("late.log")
                << "\n";
            const std::string result = out.str();
            (void)!write(report, result.data(), result.size());
            // Ends the child at once, without going on into the rest of the test program that was
            // copied by the fork.
            _exit(0);
        },
        status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 13 is EACCES, the same error the log line spells out as "Permission denied". The closing
    // line shows that both the sibling directory and the second configuration were still polled.
    EXPECT_EQ("LOGDIR_PERMISSION_ALARM x1 [region-c0/project-c0/logstore-c0/c0] Failed to open dir : " + locked
                  + ";\terrno : 13\n"
                  + "error\t\tOpen dir error:" + locked + "\terror:Permission denied\n"
                  + "sibling polled: 1, next config polled: 1\n",
              text);
}

// A path that matches nothing is said once, with why, and again when why changes; a
// file that appears ends it.
TEST_F(PollingDirFileTest, APathThatMatchesNothingIsWarnedAboutOncePerChange) {
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* reason; // of the warning the step gives; null: none
    };
    const std::string base = mTree.Path("app");
    const std::string wildBase = mTree.Path("pods");
    for (const bool wildcard : {false, true}) {
        SCOPED_TRACE(wildcard ? "wildcard path" : "plain path");
        const std::string dir = wildcard ? mTree.Path("pods/p1") : base;
        // The steps build on each other, as each one changes the tree the previous one left
        // behind. They capture the path strings by reference, which are declared before the list
        // in the same loop body and so outlive it.
        const std::vector<Step> steps = {
            {"base directory missing", [] {},
             wildcard ? "its base directory " : "its base directory "},
            {"nothing changed", [] {}, nullptr},
            {"the directory appears, empty", [&] { mTree.Dir(wildcard ? "pods/p1" : "app"); }, "no file matches it"},
            {"a file the pattern does not take", [&] { mTree.File((wildcard ? "pods/p1" : "app") + std::string("/a.txt")); },
             nullptr},
            {"a file it takes", [&] { mTree.File((wildcard ? "pods/p1" : "app") + std::string("/a.log")); }, nullptr},
            {"the file goes", [&] { std::filesystem::remove(dir + "/a.log"); }, "no file matches it"},
            {"the directory goes", [&] { std::filesystem::remove_all(wildcard ? wildBase : base); },
             "does not exist"},
        };
        mConfigsInUse.clear();
        mDirFile->ClearCache();
        Config(wildcard ? "pods/*/*.log" : "app/*.log", "0");
        const std::string path = wildcard ? mTree.Path("pods/*/*.log") : mTree.Path("app/*.log");
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.change();
            // A new capture for every step, so the counts below cover a single pass.
            test::LogCapture log;
            Iterate();
            const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
            // The null case must be left before the reason is used as text. It stands both for
            // "same reason as before", as when a.txt appears and the reason is still that no file
            // matches, and for "the path now matches", as with a.log. After a match the same
            // reason is warned about afresh when the file goes.
            if (step.reason == nullptr) {
                EXPECT_EQ(0U, log.Count({"file input path matches nothing"})) << log.All();
                EXPECT_TRUE(alarms.empty());
                continue;
            }
            EXPECT_EQ(1U, log.Count({"warning", "file input path matches nothing:" + path, step.reason}))
                << log.All();
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            EXPECT_NE(std::string::npos, alarms[0].message.find(path)) << alarms[0];
        }
    }
}

TEST_F(PollingDirFileTest, WildcardLevelsAreExpanded) {
    struct Row {
        const char* name;
        std::string base;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // For the first row, a/logs/app1.log fits, "b" has no "logs" directory, and zzz.log sits in
    // the right directory with the wrong name.
    mTree.File("x/a/logs/app1.log");
    mTree.File("x/b/other/app2.log");
    mTree.File("x/c/logs/zzz.log");
    mTree.File("y/ab/app3.log");
    mTree.File("y/zz/app4.log");
    const Row rows[] = {
        {"constant level after a wildcard", "x/*/logs/app*.log", {"x/a/logs/app1.log"},
         {"x/b/other/app2.log", "x/c/logs/zzz.log"}},
        {"matching and non-matching levels", "y/a*/app*.log", {"y/ab/app3.log"}, {"y/zz/app4.log"}},
        {"a constant level that does not exist", "x/*/nothing/app*.log", {}, {"x/a/logs/app1.log"}},
    };
    for (bool rootCollection : {false, true}) {
        // The rows must give the same result whether root path collection is on or off.
        FLAGS_enable_root_path_collection = rootCollection;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (rootCollection ? " (root collection)" : ""));
            mConfigsInUse.clear();
            mDirFile->ClearCache();
            Config(row.base);
            Iterate();
            for (const std::string& path : row.present) {
                EXPECT_TRUE(HasFile(path)) << path;
            }
            for (const std::string& path : row.absent) {
                EXPECT_FALSE(HasFile(path)) << path;
            }
        }
    }
    EXPECT_FALSE(HasDir("x/b/other"));
}

// The limit is a flag, a thousand unless configured: ten show the rule as well.
TEST_F(PollingDirFileTest, AWildcardLevelConsidersAtMostTheSubDirectoryLimit) {
    test::ExpectFlags({{"wildcard_max_sub_dir_count", "int32", "1000", ""}});
    // With 15 sub-directories and a limit of 10, ten get a record, and the warning gives 10 as the
    // count. Which ten depends on the order the directory is read, so the test checks the number
    // and not the names.
    FLAGS_wildcard_max_sub_dir_count = 10;
    for (int i = 0; i < 15; ++i) {
        mTree.Dir("w/s" + std::to_string(i));
    }
    Config("w/*/app.log");
    test::LogCapture log;
    Iterate();
    EXPECT_EQ(10u, mDirFile->GetDirCacheSizeForTest());
    EXPECT_TRUE(log.Contains({"too many sub directoried for path", mTree.Path("w"), "dirCount:10"}));
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("STAT_LIMIT_ALARM", alarms[0].type);
    EXPECT_EQ("too many sub directoried for path:" + mTree.Path("w") + " dirCount: 10 basePath" + mTree.Path("w/*"),
              alarms[0].message);
}

TEST_F(PollingDirFileTest, StatLimitsCutScansShort) {
    // Per directory: 10 of 15 entries, then the parent goes on.
    FLAGS_polling_max_stat_count_per_dir = 10;
    for (int i = 0; i < 15; ++i) {
        mTree.File("big/f" + std::to_string(i) + ".log");
    }
    mTree.File("small/g.log");
    Config("**/*.log");
    test::LogCapture log;
    Iterate();
    EXPECT_EQ(11u, mDirFile->GetFileCacheSizeForTest());
    EXPECT_TRUE(HasFile("small/g.log"));
    EXPECT_TRUE(log.Contains({"this dir's polling stat count is exceeded:11", mTree.Path("big")}));
    std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("STAT_LIMIT_ALARM", alarms[0].type);

    // In total: every open directory warns once and later configurations are skipped.
    // Whichever sub-directory comes second passes the limit, then its parent does.
    FLAGS_polling_max_stat_count_per_dir = 100000;
    // The first sub-directory and its ten files bring the count to 11, and the second
    // sub-directory makes 12. Its first file makes 13, which is over the limit and gives the first
    // warning. Back in deep/nest, the third sub-directory makes 14 and gives the second.
    FLAGS_polling_max_stat_count = 12;
    mConfigsInUse.clear();
    mDirFile->ClearCache();
    for (const char* sub : {"deep/nest/s1", "deep/nest/s2", "deep/nest/s3"}) {
        for (int i = 0; i < 10; ++i) {
            mTree.File(std::string(sub) + "/f" + std::to_string(i) + ".log");
        }
    }
    mTree.File("later/h.log");
    Config("deep/nest/**/*.log");
    Config("later/*.log");
    // The counts below are exact, so messages from the per-directory part must not be in the
    // capture.
    log.Clear();
    Iterate();
    EXPECT_FALSE(HasFile("later/h.log"));
    EXPECT_EQ(2u, log.Count({"total dir's polling stat count is exceeded"}));
    EXPECT_EQ(1u, log.Count({"total dir's polling stat count is exceeded", mTree.Path("deep/nest") + ":14"}));
    alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    // Both warnings are merged into one alarm that carries a count of 2.
    EXPECT_EQ(2, alarms[0].count);

    // Per configuration: reported only.
    FLAGS_polling_max_stat_count = 1000000;
    // Passing this limit stops nothing: all 15 files are cached although 3 is the limit, and the
    // log and the alarm are the sole effect.
    FLAGS_polling_max_stat_count_per_config = 3;
    mConfigsInUse.clear();
    mDirFile->ClearCache();
    Config("big/**/*.log");
    log.Clear();
    Iterate();
    EXPECT_EQ(15u, mDirFile->GetFileCacheSizeForTest());
    EXPECT_TRUE(log.Contains({"The polling stat count of this config has exceeded limit:15", mTree.Path("big")}));
    alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("The polling stat count of this config has exceeded limit, current count: 15 total count:15 path: "
                  + mTree.Path("big"),
              alarms[0].message);
}

TEST_F(PollingDirFileTest, ReadingPausesEveryStatCountAndZeroDisablesThem) {
    for (int i = 0; i < 5; ++i) {
        mTree.File("f" + std::to_string(i) + ".log");
    }
    Config("**/*.log");
    FLAGS_dirfile_stat_count = 2;
    Iterate();
    // Five entries with a pause after every second one give two pauses, after the second and the
    // fourth. The fifth does not complete another pair.
    EXPECT_EQ((std::vector<int64_t>{30, 30}), Sleeps());
    FLAGS_dirfile_stat_count = 0;
    Iterate();
    // Sleeps keeps the earlier entries, so a size that is still 2 means the second pass did not
    // pause.
    EXPECT_EQ(2u, Sleeps().size());
}

TEST_F(PollingDirFileTest, VanishedDirectoriesAreReportedOnceAfterManyRounds) {
    struct Row {
        const char* name;
        int32_t checkRound;
        // 119 counts the passes after the removal; with the one before it, the report comes in the
        // 120th pass of that row.
        int expectedIteration; // after the vanishing; 0: never within 200
    };
    const Row rows[] = {{"default rounds", 20, 119}, {"check round 0 disables it", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_check_not_exist_file_dir_round = row.checkRound;
        mConfigsInUse.clear();
        mDirFile->ClearCache();
        // Creates the directory again for the second row, as the first one removed it.
        mTree.File("v/f.log");
        Config("**/*.log");
        Iterate();
        std::filesystem::remove_all(mTree.Path("v"));
        int reportedAt = 0;
        std::vector<test::PolledEvent> reported;
        // Starts at 1 because 0 is kept for "never reported", and stops at the first event so that
        // `reported` still holds it afterwards.
        for (int i = 1; i <= 200 && reportedAt == 0; ++i) {
            reported = Iterate();
            if (!reported.empty()) {
                reportedAt = i;
            }
        }
        EXPECT_EQ(row.expectedIteration, reportedAt);
        if (row.expectedIteration != 0) {
            ASSERT_EQ(1u, reported.size());
            EXPECT_EQ(EVENT_DELETE_SELF | EVENT_ISDIR, reported[0].type);
            // Here the vanished directory is itself the source and the object is empty, unlike a
            // create event, which names the parent as source and the new directory as object.
            EXPECT_EQ(mTree.Path("v"), reported[0].source);
            EXPECT_EQ("", reported[0].object);
            EXPECT_EQ(0, reported[0].wd);
            EXPECT_FALSE(HasFile("v/f.log"));
            // The file's record goes together with its directory, and the directory event is the
            // one notice given: no single file is handed over as deleted.
            EXPECT_TRUE(mModify->TakeDeletedFilesForTest().empty());
        }
    }
}

TEST_F(PollingDirFileTest, IdleRecordsBelowThePreservedDepthAreDroppedAndHandedOverAsDeleted) {
    mTree.File("d1/d2/f.log");
    Config("**/*.log", "-1", "\"PreservedDirDepth\":1");
    Iterate();
    // The first pass just records the file; the second hands it over.
    Iterate();
    ASSERT_EQ((std::vector<std::string>{mTree.Path("d1/d2/f.log")}), HandedOver());
    // Makes d1/d2 idle. It lies at depth 2, below the preserved depth of 1, so its record and the
    // file's are dropped although both still exist on disk, while d1 stays.
    AdvanceSec(1000);
    test::LogCapture log;
    Iterate();
    EXPECT_FALSE(HasDir("d1/d2"));
    EXPECT_FALSE(HasFile("d1/d2/f.log"));
    EXPECT_TRUE(HasDir("d1"));
    EXPECT_TRUE(log.Contains({"delete file cache", mTree.Path("d1/d2/f.log")}));
    EXPECT_EQ((std::vector<PollingFileName>{{mTree.Path("d1/d2"), "f.log"}}), mModify->TakeDeletedFilesForTest());
}

TEST_F(PollingDirFileTest, OversizedFileCacheIsTrimmedByAgeAtMostOncePerInterval) {
    mTree.File("a.log");
    mTree.File("b.log");
    mTree.File("c.log");
    // Two old files and one fresh: age decides what a trim removes, so the cache falls from 3 to 1
    // and not merely to the limit of 2.
    SetAge(mTree.Path("a.log"), 50000);
    SetAge(mTree.Path("b.log"), 50000);
    FLAGS_polling_file_upperlimit = 2;
    Config("**/*.log");
    test::LogCapture log;
    Iterate(); // the first pass of the process always runs
    EXPECT_EQ(1u, mDirFile->GetFileCacheSizeForTest());
    EXPECT_TRUE(log.Contains({"start clear file cache:3"}));
    EXPECT_TRUE(log.Contains({"After clear FileCache size:1"}));
    // Records dropped by a trim are not reported as deleted files, unlike those dropped for being
    // idle.
    EXPECT_TRUE(mModify->TakeDeletedFilesForTest().empty());

    // The old files are still on disk, so the next pass records them again. The cache is over the
    // limit once more, but the interval since the last trim has not passed.
    Iterate();
    EXPECT_EQ(3u, mDirFile->GetFileCacheSizeForTest());
    // Clearing the cache does not start the interval anew: the following pass still does not trim.
    mDirFile->ClearCache();
    Iterate();
    EXPECT_EQ(3u, mDirFile->GetFileCacheSizeForTest());

    AdvanceSec(600);
    // The interval has passed, but 3 records are not more than a limit of 3, so nothing is
    // trimmed.
    FLAGS_polling_file_upperlimit = 3;
    Iterate();
    EXPECT_EQ(3u, mDirFile->GetFileCacheSizeForTest());
    FLAGS_polling_file_upperlimit = 2;
    // Waits a full interval again, so the trim is due whether or not the pass above counted as
    // one.
    AdvanceSec(600);
    Iterate();
    EXPECT_EQ(1u, mDirFile->GetFileCacheSizeForTest());
}

TEST(SplitPathTest, SplitsAtTheLastSeparator) {
    struct Row {
        std::string path;
        std::string dir;
        std::string name;
    };
    // A separator at the very start stays as the directory "/". A path without a separator yields
    // two empty strings, so the name is lost as well and not returned on its own.
    const Row rows[] = {
        {"/var/log/app.log", "/var/log", "app.log"},
        {"/app.log", "/", "app.log"},
        {"app.log", "", ""},
        {"rel/app.log", "rel", "app.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const auto [dir, name] = SplitPath(row.path);
        EXPECT_EQ(row.dir, dir);
        EXPECT_EQ(row.name, name);
    }
}

TEST_F(PollingDirFileTest, TheThreadHoldsBetweenIterationsAndStartsOnce) {
    SetFileServerSleeperForTest({});
    FLAGS_dirfile_check_interval_ms = 10;
    mTree.File("a/f.log");
    Config("**/*.log");
    // SetUp has already started the scanner without a thread, and Start has no effect on a running
    // one, so it is stopped first to get a real thread.
    mDirFile->Stop();
    mDirFile->Start();
    // The cache is read between HoldOn and Resume, while the thread rests between passes. The
    // result is stored first, because after Resume the thread may change the cache again.
    ASSERT_TRUE(test::WaitUntil([&] { mDirFile->HoldOn(); bool seen = HasDir("a"); mDirFile->Resume(); return seen; },
                                10s));
    mDirFile->Start(); // a second start clears nothing
    mDirFile->HoldOn();
    EXPECT_TRUE(HasDir("a"));
    // Read while the thread is held, and "b" is created before it resumes, so no pass can be under
    // way at that moment.
    const uint64_t held = mDirFile->GetCurrentRoundForTest();
    mTree.Dir("b");
    mDirFile->Resume();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            mDirFile->HoldOn();
            // Asks for two more rounds and not one, so that a complete pass has run since "b" was
            // created, whether the round is counted at the start or at the end of a pass.
            const bool moved = mDirFile->GetCurrentRoundForTest() > held + 1;
            mDirFile->Resume();
            return moved;
        },
        10s));
    mDirFile->Stop();
    EXPECT_FALSE(mDirFile->IsRunning());
    // The thread has been stopped, so the cache can be read without holding it.
    EXPECT_TRUE(HasDir("b"));
}

} // namespace
} // namespace ferrow
