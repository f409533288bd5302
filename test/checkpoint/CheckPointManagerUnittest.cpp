/*
 * Checks how file and directory checkpoints are added, looked up, deleted and cleared, when a dump
 * falls due, and how a moved file is found again by device and inode. Time and random draws come
 * from the fixture, so a test moves a clock by an exact amount and reads the verdict on either
 * side of a limit. The tests on one store run as sequences: each step starts from what the earlier
 * ones left, so reordering them changes the expected sizes and sets. The search tests work on real
 * files and links in temporary directories, and read the outcome from the returned path, the
 * cache, the log and the alarms.
 */
#include "checkpoint/CheckPointManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/DevInode.h"
#include "test/checkpoint/CheckpointFixture.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"

namespace ferrow::test {
namespace {

// Returns a bare pointer that callers hand straight to AddCheckPoint and never delete themselves.
// The file name is the same for all entries, so only identity and configuration tell them apart.
CheckPoint* MakeCheckPoint(DevInode devInode, const std::string& config, int64_t offset = 0) {
    auto* cpt = new CheckPoint();
    cpt->mDevInode = devInode;
    cpt->mConfigName = config;
    cpt->mOffset = offset;
    cpt->mFileName = "/var/log/f";
    return cpt;
}

class CheckPointStoreTest : public CheckpointFixture {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // store.
    CheckPointManager mStore;
};

TEST_F(CheckPointStoreTest, FlagsAreRegisteredWithTheirDefaults) {
    ExpectFlags({
        {"check_point_dump_interval", "int32", "900", "default 15 min"},
        {"checkpoint_find_max_file_count", "int32", "1000", ""},
        {"file_check_point_time_out", "int32", "300", "seconds"},
        {"check_point_max_count", "int32", "100000", "max check point count"},
        {"check_point_version", "int32", "200", "now check point version xx.xx.xx such as 0.1.0 is 100"},
        {"mem_check_point_time_out", "int32", "7200", "seconds"},
        {"check_point_check_interval", "int32", "840", "default 15 min"},
    });
}

TEST_F(CheckPointStoreTest, FileCheckPointsAreKeyedByIdentityAndConfig) {
    struct Step {
        const char* what;
        std::function<void(CheckPointManager&)> act;
        size_t size;
        DevInode key;
        std::string config;
        bool found;
        int64_t offset;
    };
    const DevInode a(1, 10);
    const DevInode b(1, 11);
    // The steps run on one store, so each size is the running total: 1 and 2 after the two adds,
    // still 2 after the replacement, 3 with the other inode, then 2 once "c1" of the first file is
    // gone.
    const std::vector<Step> steps = {
        {"add", [&](CheckPointManager& s) { s.AddCheckPoint(MakeCheckPoint(a, "c1", 5)); }, 1, a, "c1", true, 5},
        {"same file under a second config is a second entry",
         [&](CheckPointManager& s) { s.AddCheckPoint(MakeCheckPoint(a, "c2", 7)); },
         2, a, "c2", true, 7},
        {"replace", [&](CheckPointManager& s) { s.AddCheckPoint(MakeCheckPoint(a, "c1", 9)); }, 2, a, "c1", true, 9},
        {"another inode", [&](CheckPointManager& s) { s.AddCheckPoint(MakeCheckPoint(b, "c1", 1)); }, 3, b, "c1", true, 1},
        {"delete one config", [&](CheckPointManager& s) { s.DeleteCheckPoint(a, "c1"); }, 2, a, "c1", false, 0},
        {"the other config stays", [](CheckPointManager&) {}, 2, a, "c2", true, 7},
        {"delete a missing entry", [&](CheckPointManager& s) { s.DeleteCheckPoint(DevInode(9, 9), "c1"); }, 2, b,
         "c1", true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(mStore);
        EXPECT_EQ(step.size, mStore.GetAllFileCheckPoint().size());
        // The out pointer starts at a known object, so a miss that cleared or replaced it would
        // show up as a different pointer.
        auto sentinel = std::make_shared<CheckPoint>();
        std::shared_ptr<CheckPoint> out = sentinel;
        EXPECT_EQ(step.found, mStore.GetCheckPoint(step.key, step.config, out));
        if (step.found) {
            EXPECT_EQ(step.offset, out->mOffset);
            EXPECT_EQ(mStore.GetAllFileCheckPoint().at({step.key, step.config}), out) << "the same object, shared";
        } else {
            EXPECT_EQ(sentinel, out) << "a miss leaves the out pointer untouched";
        }
    }
    // The map is ordered by device, inode, then configuration.
    std::vector<CheckPointManager::CheckPointKey> keys;
    for (const auto& item : mStore.GetAllFileCheckPoint()) {
        keys.push_back(item.first);
    }
    // Both keys are on device 1, so the inode decides: 10 comes before 11 even though "c2" sorts
    // after "c1".
    EXPECT_EQ((std::vector<CheckPointManager::CheckPointKey>{{a, "c2"}, {b, "c1"}}), keys);
}

TEST_F(CheckPointStoreTest, DirectoryCheckPointsFollowTheirParentRules) {
    struct Case {
        const char* added;
        const char* parent; // nullptr: nothing recorded
    };
    // The second column is the record under which the path is filed. A trailing slash does not
    // change it, "/" is filed under the empty name, a name without a slash is filed under itself,
    // and an empty path creates no record.
    const std::vector<Case> cases = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/", ""}, {"a", "a"}, {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("add \"") + c.added + "\"");
        mStore.AddDirCheckPoint(c.added);
        std::shared_ptr<DirCheckPoint> parent;
        if (c.parent == nullptr) {
            // There is no parent to look up for the empty path; the total of three records after
            // the loop shows that it added none.
            continue;
        }
        ASSERT_TRUE(mStore.GetDirCheckPoint(c.parent, parent));
        EXPECT_EQ(c.parent, parent->mDirName);
        EXPECT_EQ(1u, parent->mSubDir.count(c.added));
        EXPECT_EQ(Now(), parent->mUpdateTime);
        std::shared_ptr<DirCheckPoint> own;
        // Of these cases only "a" equals its parent, so only that lookup may succeed.
        EXPECT_EQ(std::string(c.added) == c.parent, mStore.GetDirCheckPoint(c.added, own))
            << "no record of its own unless it is its own parent";
    }
    // Five additions leave three records because "/a/b" and "/a/b/" share the parent "/a" and the
    // empty path adds nothing.
    EXPECT_EQ(3u, mStore.GetAllDirCheckPoint().size()) << "\"/a\", \"\" and \"a\"";
    std::shared_ptr<DirCheckPoint> a;
    // This pointer shares the stored record, so the checks below see later deletions through it
    // without another lookup.
    ASSERT_TRUE(mStore.GetDirCheckPoint("/a", a));
    EXPECT_EQ((std::set<std::string>{"/a/b", "/a/b/"}), a->mSubDir);

    // Deleting "/a/b/" looks for the parent "/a/b", so "/a" keeps it.
    mStore.DeleteDirCheckPoint("/a/b/");
    EXPECT_EQ((std::set<std::string>{"/a/b", "/a/b/"}), a->mSubDir);
    mStore.DeleteDirCheckPoint("/a/b");
    EXPECT_EQ((std::set<std::string>{"/a/b/"}), a->mSubDir);
    // Adding a child gives "/a/b" a record of its own, which the next deletion has to remove.
    // Until now it was only a name in the set of "/a".
    mStore.AddDirCheckPoint("/a/b/c");
    mStore.DeleteDirCheckPoint("/a/b");
    std::shared_ptr<DirCheckPoint> gone;
    EXPECT_FALSE(mStore.GetDirCheckPoint("/a/b", gone)) << "its own record goes";
    mStore.DeleteDirCheckPoint("/a/b/");
    EXPECT_EQ((std::set<std::string>{"/a/b/"}), a->mSubDir) << "a trailing slash is never taken out of \"/a\"";
    mStore.AddDirCheckPoint("/x/y");
    mStore.DeleteDirCheckPoint("/x/y");
    std::shared_ptr<DirCheckPoint> x;
    ASSERT_TRUE(mStore.GetDirCheckPoint("/x", x)) << "an emptied parent stays";
    EXPECT_TRUE(x->mSubDir.empty());
    // As "a" is its own parent, one deletion has to remove the record itself, unlike "/x", which
    // stays with an empty set.
    mStore.DeleteDirCheckPoint("a");
    EXPECT_FALSE(mStore.GetDirCheckPoint("a", gone));
}

TEST_F(CheckPointStoreTest, NeedDumpAfterTheIntervalAndItsRandomPart) {
    struct Case {
        const char* what;
        int32_t interval;
        int elapsed;
        bool randomAtMax;
        bool due;
    };
    // The elapsed time must exceed the interval plus the random part, not just reach it. With 900
    // s the highest draw adds 60 s, so 960 is not yet due and 961 is; the lowest adds nothing, so
    // 901 is enough.
    const std::vector<Case> cases = {
        {"900 s, highest draw", 900, 900, true, false},
        {"960 s, highest draw", 900, 960, true, false},
        {"961 s, highest draw", 900, 961, true, true},
        {"900 s, lowest draw", 900, 900, false, false},
        {"901 s, lowest draw", 900, 901, false, true},
        {"negative interval divides by nothing", -30, 0, true, true},
        {"zero interval", 0, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FLAGS_check_point_dump_interval = c.interval;
        mRandomAtMax = c.randomAtMax;
        // All cases share one store, so the reset makes the elapsed time count from here. Interval
        // and draw are set first, so that the reset and the check both see the values of this
        // case.
        mStore.ResetLastDumpTime();
        Advance(c.elapsed);
        EXPECT_EQ(c.due, mStore.NeedDump());
    }
}

// The dump interval runs on a steady clock: a wall clock set back an hour neither holds
// the periodic dump back for that hour nor makes one due early.
TEST_F(CheckPointStoreTest, AWallClockSetBackHoldsNoDumpBack) {
    FakeClock steadyMs(5000);
    SetCheckpointSteadySource(steadyMs.AsFunction());
    FLAGS_check_point_dump_interval = 900;
    mStore.ResetLastDumpTime();
    mClock.Advance(-std::chrono::hours(1));
    // Exactly 900 s on the steady clock is not past the interval, so no dump is due until one more
    // second has gone by.
    steadyMs.Advance(900 * 1000);
    EXPECT_FALSE(mStore.NeedDump());
    steadyMs.Advance(1000);
    EXPECT_TRUE(mStore.NeedDump()) << "due by the steady clock, whatever the wall clock says";
    // The steady clock is a local of this test, so its source is taken out again before the clock
    // goes out of scope.
    SetCheckpointSteadySource(nullptr);
}

// A reader of a file the checkpoint file does not hold asks for a dump: it is due at
// once, unless a dump of this life was written less than a second before. The main loop
// hears of the request and writes it without waiting for its next pass: at a pass a
// second after the start, lives shorter than that never wrote the dump, and a file
// renamed in a later one was not found again after a kill. The file server's start is
// no dump: a file met at a start is in the file at once, and again a second later.
TEST_F(CheckPointStoreTest, ARequestedDumpIsDueAtOnceUnlessADumpWasJustWritten) {
    struct Case {
        const char* what;
        bool dumped;
        bool requested;
        int64_t elapsedMs;
        bool due;
    };
    const std::vector<Case> cases = {
        {"no request", false, false, 1000, false},
        {"the first request of a life, in the second of the start", false, true, 0, true},
        {"a request within a second of a dump", true, true, 999, false},
        {"a request a second after a dump", true, true, 1000, true},
    };
    // The highest draw keeps the periodic dump far beyond the second or less that each row covers,
    // so a due dump can only come from the request.
    mRandomAtMax = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each row keeps the dump or request of one row from deciding the next.
        CheckPointManager store;
        store.ResetLastDumpTime();
        // The dump comes before the request, since a request made first would already be answered
        // by it.
        if (c.dumped) {
            ASSERT_TRUE(store.DumpCheckPointToLocal());
        }
        if (c.requested) {
            store.RequestDump();
        }
        mClock.Advance(std::chrono::milliseconds(c.elapsedMs));
        EXPECT_EQ(c.due, store.NeedDump());
    }
    CheckPointManager store;
    int told = 0;
    // The listener has to run inside RequestDump itself, as the count is read right after the call
    // with no clock moved and no other method called.
    store.SetDumpRequestListener([&told] { ++told; });
    store.RequestDump();
    EXPECT_EQ(1, told) << "the main loop hears of the request";
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    // The first of a life wrote the positions the start resumed at: one more a second
    // later moves them on.
    mClock.Advance(std::chrono::milliseconds(999));
    // One request leads to two dumps. No second request is made here, yet the store turns due
    // again 1000 ms after the first dump and not at 999.
    EXPECT_FALSE(store.NeedDump());
    mClock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(store.NeedDump());
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    Advance(1);
    EXPECT_FALSE(store.NeedDump()) << "the dumps answered the request";
}

// Requests that come without pause (a burst of new files) spend at most about a tenth
// of the time on dumps.
TEST(CheckPointDumpSpacingTest, TenTimesWhatTheLastDumpTookAndASecondAtLeast) {
    // Cost and spacing are in milliseconds. Ten times 99 is 990, which the minimum lifts to 1000,
    // while 101 is the first row above it with 1010.
    const std::pair<int64_t, int64_t> rows[] = {{0, 1000}, {99, 1000}, {100, 1000}, {101, 1010}, {250, 2500}};
    for (const auto& [cost, spacing] : rows) {
        SCOPED_TRACE(cost);
        EXPECT_EQ(spacing, CheckPointManager::RequestedDumpSpacingMs(cost));
    }
}

TEST_F(CheckPointStoreTest, RemoveAllKeepsCountTimesAndVersion) {
    mStore.AddCheckPoint(MakeCheckPoint(DevInode(1, 2), "c"));
    mStore.AddDirCheckPoint("/a/b");
    ASSERT_TRUE(mStore.DumpCheckPointToLocal());
    CheckPointManager loaded;
    loaded.LoadCheckPoint();
    const int32_t dumpTime = loaded.GetLastDumpTime();
    // Time moves on before the removal, so a removal that stamped the current time would differ
    // from the value read above.
    Advance(10);
    loaded.RemoveAllCheckPoint();
    EXPECT_TRUE(loaded.GetAllFileCheckPoint().empty());
    EXPECT_TRUE(loaded.GetAllDirCheckPoint().empty());
    // The count stays at the one file checkpoint that was loaded, although both maps are now
    // empty; it is not the live size of the map.
    EXPECT_EQ(1, loaded.GetCheckPointCount());
    EXPECT_EQ(200, loaded.GetLoadedVersion());
    EXPECT_EQ(dumpTime, loaded.GetLastDumpTime());
}

// A search tree in a temporary directory.
class SearchTest : public CheckpointFixture {
protected:
    std::string Touch(const std::string& relative) { return mDir.Write("root/" + relative, "x"); }
    std::string Root() const { return mDir.File("root"); }
};

TEST_F(SearchTest, FindsAFileMovedWithinTheTreeWithinTheDepth) {
    const std::string original = Touch("a.log");
    // The identity is taken before the rename. A rename within one file system keeps the inode, so
    // it still names the file under its new path.
    const DevInode wanted = GetFileDevInode(original);
    Touch("other.log");
    ASSERT_EQ(0, rename(original.c_str(), (Root() + "/b.log").c_str()));

    FileFindCache cache;
    EXPECT_EQ(Root() + "/b.log", SearchFilePathByDevInodeInDirectory(Root(), 0, wanted, &cache));
    EXPECT_EQ(Root() + "/b.log", SearchFilePathByDevInodeInDirectory(Root() + "/", 0, wanted, nullptr))
        << "no second slash after a root ending in one";

    std::filesystem::create_directories(Root() + "/sub");
    ASSERT_EQ(0, rename((Root() + "/b.log").c_str(), (Root() + "/sub/c.log").c_str()));
    // Without clearing, the entry left by the first search would still be there and the check for
    // no entry would fail.
    cache.clear();
    EXPECT_EQ(std::nullopt, SearchFilePathByDevInodeInDirectory(Root(), 0, wanted, &cache)) << "depth 0 stays put";
    EXPECT_EQ(0u, cache.count(wanted));
    EXPECT_EQ(Root() + "/sub/c.log", SearchFilePathByDevInodeInDirectory(Root(), 1, wanted, &cache));
    ASSERT_EQ(1u, cache.count(wanted));
    EXPECT_EQ(std::make_pair(Root() + "/sub", std::string("c.log")), cache.at(wanted))
        << "the pair names the file's directory and its name";
    const DevInode other = GetFileDevInode(Root() + "/other.log");
    // The search also caches the files it passes on the way, not only the one it was asked for.
    EXPECT_EQ(std::make_pair(Root(), std::string("other.log")), cache.at(other));

    // The planted value matches no real path, so it can survive the next search only if existing
    // entries are left alone.
    cache.at(wanted) = {"kept", "kept"};
    SearchFilePathByDevInodeInDirectory(Root(), 1, wanted, &cache);
    EXPECT_EQ(std::make_pair(std::string("kept"), std::string("kept")), cache.at(wanted))
        << "a known identity is not overwritten";
}

TEST_F(SearchTest, StopsAfterTheEntryBudget) {
    struct Case {
        int filesBefore;
        bool found;
    };
    // The root's files and its one sub-directory come first, breadth first; the target
    // is the sub-directory's only entry.
    for (const Case& c : std::vector<Case>{{999, true}, {1002, false}}) {
        SCOPED_TRACE(c.filesBefore);
        // Each case gets its own tree, so the files of the first do not add to the count of the
        // second.
        TempDir tree;
        for (int i = 0; i < c.filesBefore; ++i) {
            std::ofstream(tree.File("f" + std::to_string(i)));
        }
        const std::string target = tree.Write("sub/target", "t");
        // Clearing the log lets the warning be counted for this case alone: none when the target
        // is found, exactly one when the budget runs out.
        mLog.Clear();
        auto found = SearchFilePathByDevInodeInDirectory(tree.Path(), 1, GetFileDevInode(target), nullptr);
        EXPECT_EQ(c.found, found.has_value());
        EXPECT_EQ(c.found ? 0u : 1u, mLog.Count({"warning", "exceed max search count:1000"}));
    }
}

TEST_F(SearchTest, SkipsWhatCannotBeReadAndReportsIt) {
    const std::string missing = mDir.File("missing");
    EXPECT_EQ(std::nullopt, SearchFilePathByDevInodeInDirectory(missing, 3, DevInode(1, 2), nullptr));
    // A root that cannot be opened raises an alarm besides the log line; errno 2 is ENOENT, no
    // such file or directory.
    EXPECT_EQ(CheckpointAlarms("Failed to open dir : " + missing + ";\terrno : 2"), TakeAlarms());
    EXPECT_TRUE(mLog.Contains({"error", "method:SearchFilePathByDevInodeInDirectory", "message:open dir error",
                               "dir:" + missing}));

    // Two dangling links and a budget of one entry: the first is examined and counted,
    // so the second exceeds the budget.
    std::filesystem::create_directories(Root());
    ASSERT_EQ(0, symlink("/nonexistent/one", (Root() + "/l1").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent/two", (Root() + "/l2").c_str()));
    FLAGS_checkpoint_find_max_file_count = 0;
    mLog.Clear();
    EXPECT_EQ(std::nullopt, SearchFilePathByDevInodeInDirectory(Root(), 0, DevInode(1, 2), nullptr));
    // The pattern ends in "/l" so that it matches either link, as the order in which a directory
    // lists its entries is not fixed.
    EXPECT_EQ(1u, mLog.Count({"error", "get file info error: :" + Root() + "/l"}));
    EXPECT_EQ(1u, mLog.Count({"warning", "exceed max search count:0"}));
    // The alarm of the missing root was taken above, so this shows that an unreadable entry and a
    // spent budget are only logged.
    EXPECT_TRUE(TakeAlarms().empty());
}

} // namespace
} // namespace ferrow::test
