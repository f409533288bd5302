/*
 * Runs directory registration against a real directory tree and checks which directories end up
 * watched. Each test builds a tree, adds configurations, calls the manager's registration methods
 * and then asks the dispatcher about its watches. Covered are search depth, preserved depth,
 * wildcard levels, checkpoints, exclusions, the alarms raised on failure, and who deletes event
 * handlers. A test that registers twice for separate cases drops its configurations, and where
 * needed its watches, in between.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test/file_server/DiscoveryFixture.h"
#include "test/support/ChildProcess.h"

DECLARE_int32(timeout_interval);
DECLARE_int32(wildcard_max_sub_dir_count);

namespace ferrow {
namespace {

using test::RecordingEventHandler;

class DirectoryRegistrationTest : public test::DiscoveryFixture {
protected:
    // *.log below `base` with the given search and preserved depths.
    test::FileConfig& Below(const std::string& base, const char* depth, const char* preserved = "-1") {
        // The running number gives each configuration its own name: c0, c1 and so on.
        return Add("c" + std::to_string(mConfigs.size()),
                   test::FilePathParams(base + "/**/*.log", depth, std::string("\"PreservedDirDepth\":") + preserved));
    }
    // Takes a path relative to the test tree.
    bool Watched(const std::string& relative) const { return mDispatcher->IsRegistered(mTree.Path(relative)); }
};

// A missing base directory is not a failure; it simply gets no watch. If it vanishes later, the
// next registration drops the watches on it and on everything below.
TEST_F(DirectoryRegistrationTest, BasePathsThatAreMissingOrVanish) {
    Below(mTree.Path("never"), "3");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_EQ(0, mDispatcher->GetWatchNum());

    Below(mTree.Path("base"), "3");
    mTree.Dir("base/sub/deeper");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_EQ(3, mDispatcher->GetWatchNum());
    std::filesystem::remove_all(mTree.Path("base"));
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_EQ(0, mDispatcher->GetWatchNum());
}

TEST_F(DirectoryRegistrationTest, SearchDepthBoundsTheWalk) {
    // The chain has 101 levels below the base, one more than the unlimited depth "-1" will walk,
    // so the last directory is left out and its parent is the deepest one watched.
    const std::string deepest = mTree.Chain("deep", 101);
    Below(mTree.Path("deep"), "-1");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_EQ(101, mDispatcher->GetWatchNum()); // the base and 100 levels below it
    EXPECT_FALSE(mDispatcher->IsRegistered(deepest));
    EXPECT_TRUE(mDispatcher->IsRegistered(std::filesystem::path(deepest).parent_path().string()));
    // Configuration and watches are both removed, so the depth 0 case below starts clean. At depth
    // 0 only the base itself is watched.
    mConfigs.clear();
    mDispatcher->UnregisterAllDir(mTree.Path("deep"));

    mTree.Dir("flat/sub");
    Below(mTree.Path("flat"), "0");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_TRUE(Watched("flat"));
    EXPECT_FALSE(Watched("flat/sub"));
}

// Down to the preserved depth, here 1, directories are watched without regard to age. Below it the
// modification time decides: an age of exactly timeout_interval still counts as recent, one second
// more does not.
TEST_F(DirectoryRegistrationTest, BelowThePreservedDepthOnlyRecentDirectories) {
    const int64_t now = test::kDiscoveryStartSec;
    mTree.Dir("p/one/recent");
    mTree.Dir("p/one/stale");
    mTree.SetMtime("p/one/recent", now - FLAGS_timeout_interval);
    mTree.SetMtime("p/one/stale", now - FLAGS_timeout_interval - 1);
    Below(mTree.Path("p"), "5", "1");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_TRUE(Watched("p"));
    EXPECT_TRUE(Watched("p/one"));
    EXPECT_TRUE(Watched("p/one/recent"));
    EXPECT_FALSE(Watched("p/one/stale"));
    // A directory whose stat fails is skipped and counts as success.
    EXPECT_TRUE(mManager->RegisterHandlersWithinDepth(mTree.Path("p/none"), mConfigs[0]->Config(), -1, 3));
}

TEST_F(DirectoryRegistrationTest, ADirectoryCheckpointListsTheSubDirectories) {
    mTree.Dir("cp/listed");
    mTree.Dir("cp/unlisted");
    // Has to be recorded before registration. Of two siblings at the same depth, only the one with
    // a checkpoint is then watched.
    mStore.AddDirCheckPoint(mTree.Path("cp/listed"));
    Below(mTree.Path("cp"), "5", "0");
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_TRUE(Watched("cp"));
    EXPECT_TRUE(Watched("cp/listed"));
    EXPECT_FALSE(Watched("cp/unlisted"));
}

TEST_F(DirectoryRegistrationTest, WildcardLevelsAreListedOrReachedByName) {
    for (const char* dir : {"w/app1/logs/inner", "w/app2/logs", "w/other/logs", "w/app3"}) {
        mTree.Dir(dir);
    }
    Add("wild", test::FilePathParams(mTree.Path("w/app*/logs") + "/**/*.log", "1"));
    EXPECT_TRUE(mManager->RegisterHandlers());
    EXPECT_TRUE(Watched("w/app1/logs"));
    EXPECT_TRUE(Watched("w/app1/logs/inner"));
    EXPECT_TRUE(Watched("w/app2/logs"));
    EXPECT_FALSE(Watched("w/other/logs"));
    EXPECT_FALSE(Watched("w/app1"));
    EXPECT_FALSE(Watched("w"));
}

TEST_F(DirectoryRegistrationTest, AMatchThatVanishesDoesNotStopTheListing) {
    for (const char* dir : {"v/a1", "v/a2", "v/a3"}) {
        mTree.Dir(dir);
    }
    Add("wild", test::FilePathParams(mTree.Path("v/a*") + "/*.log"));
    std::string removed;
    // Deletes the first match the listing reports, whichever that is, and leaves later ones alone.
    // Directory order is not fixed, so the test checks for two remaining watches and the
    // remembered name.
    mManager->SetWildcardMatchHookForTest([&](const std::string& item) {
        if (removed.empty()) {
            removed = item;
            std::filesystem::remove(item);
        }
    });
    mManager->RegisterHandlers();
    EXPECT_EQ(2, mDispatcher->GetWatchNum()) << removed;
    EXPECT_FALSE(mDispatcher->IsRegistered(removed));
}

// Exactly at the limit of 10 nothing is raised; the eleventh subdirectory brings one alarm, whose
// text gives the count as 10. The directories are named n0, n1 and so on and do not match x*, so
// it is the entries looked at that count, not the matches.
TEST_F(DirectoryRegistrationTest, TooManySubDirectoriesRaiseStatLimit) {
    FLAGS_wildcard_max_sub_dir_count = 10;
    for (int dirs : {10, 11}) {
        SCOPED_TRACE(dirs);
        const std::string root = "s" + std::to_string(dirs);
        for (int i = 0; i < dirs; ++i) {
            mTree.Dir(root + "/n" + std::to_string(i));
        }
        test::FileConfig& config = Add(root, test::FilePathParams(mTree.Path(root + "/x*") + "/*.log"));
        // Discards alarms raised earlier, so that only those of the next call are counted.
        test::TakeAlarms();
        mManager->RegisterHandlers();
        const auto alarms = test::TakeAlarms();
        if (dirs == 10) {
            EXPECT_TRUE(alarms.empty());
        } else {
            ASSERT_EQ(1u, alarms.size());
            EXPECT_EQ("STAT_LIMIT_ALARM", alarms[0].type);
            EXPECT_EQ("too many sub directoried for path:" + mTree.Path(root) + " dirCount: 10 basePath"
                          + config.Options().GetBasePath(),
                      alarms[0].message);
        }
        mConfigs.clear();
    }
}

TEST_F(DirectoryRegistrationTest, ADirectoryThatCannotBeOpenedRaisesPermissionAlarm) {
    // Lets other users pass through the parent, so that the failure comes from the locked
    // directory alone.
    chmod(mTemp.Path().c_str(), 0755);
    const std::string locked = mTree.Dir("locked");
    chmod(locked.c_str(), 0700);
    Below(locked, "2");
    int status = 0;
    // Done in a child process because giving up the user ID cannot be undone, and the rest of the
    // tests need theirs.
    const std::string text = test::RunForked(
        [&](int report) {
            // Changing the user needs privileges. Without them the child exits with 3, and the
            // status check below reports it.
            if (setuid(65534) != 0) {
                _exit(3);
            }
            test::TakeAlarms();
            std::string text = mManager->RegisterHandlers() ? "true\n" : "false\n";
            for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
                text += alarm.type + "|" + alarm.message + "\n";
            }
            (void)!write(report, text.data(), text.size());
            _exit(0);
        },
        status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 13 is EACCES on Linux. A directory that exists but cannot be opened makes the registration
    // fail, unlike one that is missing.
    EXPECT_EQ("false\nLOGDIR_PERMISSION_ALARM|Failed to open dir : " + locked + ";\terrno : 13\n", text);
}

TEST_F(DirectoryRegistrationTest, RegisterHandlersOrderAndResult) {
    mTree.Dir("o/x/y");
    mTree.File("o/file", "");
    Below(mTree.Path("o"), "0");
    Below(mTree.Path("o/x/y"), "0");
    Add("wild", test::FilePathParams(mTree.Path("nowhere/a*") + "/*.log"));
    EXPECT_TRUE(mManager->RegisterHandlers()); // a wildcard finding nothing is not a failure
    // The lower watch descriptor shows that the nested base was registered first, although its
    // configuration was added second.
    EXPECT_LT(Wd(mTree.Path("o/x/y")), Wd(mTree.Path("o")));
    mConfigs.clear();
    mDispatcher->UnregisterAllDir(mTree.Path("o"));

    // A base path that exists but is a regular file is a failure.
    Below(mTree.Path("o/file"), "0");
    EXPECT_FALSE(mManager->RegisterHandlers());

    // Without a shared-handler factory nothing is registered.
    ConfigManager bare;
    EventListener listener;
    EventDispatcher dispatcher(&listener, &bare);
    mLog.Clear();
    EXPECT_FALSE(bare.RegisterHandlers());
    EXPECT_EQ(0, dispatcher.GetWatchNum());
    EXPECT_TRUE(mLog.Contains({"error", "no shared directory handler"}));
}

TEST_F(DirectoryRegistrationTest, RegisterDirectoryWantsAMatchAndNoBlacklist) {
    mTree.Dir("r/ok");
    mTree.Dir("r/skip");
    Add("r", test::FilePathParams(mTree.Path("r") + "/**/*.log", "3",
                                  "\"ExcludeDirs\":[\"" + mTree.Path("r/skip") + "\"]"));
    // No configuration covers the first directory, and the second is covered but excluded. The
    // third passes both tests and gets the shared handler.
    EXPECT_FALSE(mManager->RegisterDirectory(mTree.Path("elsewhere"), "a.log"));
    EXPECT_FALSE(mManager->RegisterDirectory(mTree.Path("r/skip"), "a.log"));
    EXPECT_TRUE(mManager->RegisterDirectory(mTree.Path("r/ok"), "a.log"));
    EXPECT_EQ(Shared(), mDispatcher->FindDirHandler(mTree.Path("r/ok")));
}

// Handlers may be queued for deletion repeatedly, so duplicates, null and the shared handler all
// have to be tolerated. Here five entries lead to one deletion.
TEST_F(DirectoryRegistrationTest, HandlersAreDeletedOnceAndNeverTheSharedOne) {
    int deleted = 0;
    auto* own = new RecordingEventHandler(&deleted);
    for (EventHandler* handler : {static_cast<EventHandler*>(own), Shared(), static_cast<EventHandler*>(own), Shared(),
                                  static_cast<EventHandler*>(nullptr)}) {
        mManager->AddHandlerToDelete(handler);
    }
    mManager->DeleteHandlers();
    EXPECT_EQ(1, deleted);
    // The queue was emptied by the first call, so a second one must not delete the same handler
    // again.
    mManager->DeleteHandlers();
    EXPECT_EQ(1, deleted);

    auto* adopted = new RecordingEventHandler(&deleted);
    mManager->AdoptDirHandler("/kept", adopted);
    // With false the manager only forgets the path and the handler stays alive, which is why it
    // can be adopted again below. With true it is deleted as well, unless it is the shared one.
    mManager->RemoveHandler("/kept", false);
    EXPECT_EQ(nullptr, mManager->FindAdoptedHandler("/kept"));
    EXPECT_EQ(1, deleted);
    mManager->AdoptDirHandler("/gone", adopted);
    mManager->AdoptDirHandler("/shared", Shared());
    mManager->RemoveHandler("/gone", true);
    mManager->RemoveHandler("/shared", true);
    // One deletion for each of the two recording handlers, and none for the shared handler.
    EXPECT_EQ(2, deleted);
    EXPECT_NE(nullptr, Shared());
}

// A slash is inserted unless the directory is empty or already ends in one. An empty name still
// gets the separator, so "/var/log" becomes "/var/log/".
TEST(PathJoinTest, Table) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/var/log", "a.log", "/var/log/a.log"},
        {"/var/log/", "a.log", "/var/log/a.log"},
        {"", "a.log", "a.log"},
        {"/", "a.log", "/a.log"},
        {"/var/log", "", "/var/log/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.joined, PathJoin(c.dir, c.name)) << c.dir << " + " << c.name;
    }
}

} // namespace
} // namespace ferrow
