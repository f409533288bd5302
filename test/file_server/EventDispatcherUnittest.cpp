/*
 * Tests how directories are registered with an EventDispatcher, watched, timed out and removed,
 * using real directories and inotify. A test adds a configuration, registers paths for it and
 * reads the outcome back through lookups, watch counts, logs, alarms, recorded events and deleted
 * checkpoints. Watch count and notify count differ: a directory without an inotify watch is still
 * registered, under a negative descriptor. Tests that need time to pass advance the fake clock,
 * and call time-outs and link checks by hand. Handlers are held by plain pointer, so those a test
 * owns must be unregistered before they are destroyed.
 */
#include "file_server/EventDispatcher.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <filesystem>
#include <fstream>

#include "file_server/event/Event.h"
#include "test/support/ChildProcess.h"
#include "test/file_server/DiscoveryFixture.h"

// Tests may assign these process-wide limits, since the fixture's FlagSaver puts them back
// afterwards.
DECLARE_int32(max_watch_dir_count);
DECLARE_int32(default_max_inotify_watch_num);
DECLARE_int32(timeout_interval);

namespace ferrow {
namespace {

using test::RecordingEventHandler;

class EventDispatcherTest : public test::DiscoveryFixture {
protected:
    // A configuration collecting *.log below the temporary root, ten levels deep.
    test::FileConfig& Logs(const char* depth = "10", const std::string& more = "") {
        // The pattern matches at any level, so depth alone decides how far below the root a
        // directory may lie. The last argument adds further parameters as JSON members.
        return Add("logs", test::FilePathParams(mTemp.Path() + "/**/*.log", depth, more));
    }
};

// The handler argument goes in and out: the caller reads back the handler the dispatcher settled
// on. The shared handler gives way to a directory's own one, but an own one is not displaced by a
// later caller.
TEST_F(EventDispatcherTest, RegisteringAgainKeepsOneWatchAndSettlesTheHandler) {
    test::FileConfig& config = Logs();
    const std::string dir = mTree.Dir("a");
    ASSERT_TRUE(Register(dir, config));
    EXPECT_TRUE(Register(dir, config));
    EXPECT_EQ(1, mDispatcher->GetWatchNum());
    EXPECT_EQ(1, mDispatcher->GetNotifyNum());

    // Another handler replaces the shared one...
    RecordingEventHandler own;
    EventHandler* handler = &own;
    EXPECT_TRUE(mDispatcher->RegisterEventHandler(dir, config.Config(), handler));
    EXPECT_EQ(&own, handler);
    EXPECT_EQ(&own, mDispatcher->FindDirHandler(dir));
    // ... and a third one gets the handler in force back.
    RecordingEventHandler other;
    handler = &other;
    EXPECT_TRUE(mDispatcher->RegisterEventHandler(dir, config.Config(), handler));
    EXPECT_EQ(&own, handler);
    EXPECT_EQ(1, mDispatcher->GetWatchNum());
    // The handler lives on the stack and dies before TearDown resets the dispatcher, so the
    // dispatcher must let go of it here.
    mDispatcher->UnregisterEventHandler(dir);
}

// A directory the configuration reaches by two paths is registered under one: a link
// into the configuration's own tree is left to its target's path, whichever comes first,
// and a second link to a directory outside the tree is refused once the first is in.
TEST_F(EventDispatcherTest, ASecondPathToAWatchedDirectoryIsNotRegistered) {
    test::FileConfig& config = Logs();
    const std::string dir = mTree.Dir("real");
    std::filesystem::create_directory_symlink(dir, mTree.Path("link"));
    // The target is not registered yet, so the refusal rests on where the link leads: into the
    // configuration's own tree.
    EXPECT_FALSE(Register(mTree.Path("link"), config)) << "before its target";
    ASSERT_TRUE(Register(dir, config));
    EXPECT_FALSE(Register(mTree.Path("link"), config)) << "after its target";
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("link")));
    EXPECT_TRUE(mLog.Contains({"dir is collected under another path, not registered again", "other path:" + dir}));

    test::TempDir outside;
    const std::string ext = outside.Path() + "/ext";
    std::filesystem::create_directory(ext);
    std::filesystem::create_directory_symlink(ext, mTree.Path("ext1"));
    std::filesystem::create_directory_symlink(ext, mTree.Path("ext2"));
    EXPECT_TRUE(Register(mTree.Path("ext1"), config)) << "a link out of the tree is followed";
    EXPECT_FALSE(Register(mTree.Path("ext2"), config));
    // These are real and ext1; the refused links left no watch behind.
    EXPECT_EQ(2, mDispatcher->GetWatchNum());
    EXPECT_EQ(2, mDispatcher->GetNotifyNum());
    // Gone with its first path, the directory may come in by the second.
    mDispatcher->UnregisterEventHandler(mTree.Path("ext1"));
    EXPECT_TRUE(Register(mTree.Path("ext2"), config));

    // Another configuration whose tree the first path is not in still gets its own.
    test::FileConfig& other = Add("other", test::FilePathParams(outside.Path() + "/**/*.log", "1"));
    // The directory is already in through ext2, but that path is not below this configuration's
    // base. Its own path lies one level below that base, within depth 1.
    EXPECT_TRUE(Register(ext, other));
}

// Registered recursively, a tree with a link back into it, a loop of links and links out
// of it has each directory once: the loops end at their first repeat.
TEST_F(EventDispatcherTest, ALinkedTreeIsRegisteredOnceAndItsLoopsEnd) {
    test::TempDir outside;
    const std::string ext = outside.Path() + "/ext";
    std::filesystem::create_directory(ext);
    // The links cover four situations: self leads from ext to itself, current doubles its sibling
    // d2026, loop leads back up to logs, and logs/ext leaves the tree.
    std::filesystem::create_directory_symlink(ext, ext + "/self");
    mTree.File("logs/d2026/a.log", "a\n");
    std::filesystem::create_directory_symlink(mTree.Path("logs/d2026"), mTree.Path("logs/current"));
    std::filesystem::create_directory_symlink(mTree.Path("logs"), mTree.Path("logs/d2026/loop"));
    std::filesystem::create_directory_symlink(ext, mTree.Path("logs/ext"));
    Logs();
    // SetUp made this call before any configuration existed, so it is this one that walks the
    // tree.
    ASSERT_TRUE(mManager->RegisterHandlers());
    for (const char* dir : {"logs", "logs/d2026", "logs/ext"}) {
        EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path(dir))) << dir;
    }
    // Each of these leads to a directory that is in under another path, for example logs/ext/self
    // to the directory registered as logs/ext.
    for (const char* dir : {"logs/current", "logs/d2026/loop", "logs/ext/self"}) {
        EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path(dir))) << dir;
    }
    EXPECT_EQ(4, mDispatcher->GetWatchNum()) << "the root, logs, d2026 and ext";
}

// The two limits act differently: past the inotify limit a directory is registered without a
// watch, past the directory limit it is refused.
TEST_F(EventDispatcherTest, WatchLimitsAndNoInotify) {
    test::FileConfig& config = Logs();
    FLAGS_default_max_inotify_watch_num = 2;
    for (const char* name : {"a", "b", "c"}) {
        // With a limit of 2, a and b get inotify watches; c is registered too, but with a negative
        // descriptor and an alarm.
        ASSERT_TRUE(Register(mTree.Dir(name), config));
    }
    EXPECT_GE(Wd(mTree.Path("b")), 0);
    EXPECT_LT(Wd(mTree.Path("c")), 0);
    EXPECT_EQ(std::vector<std::string>{"INOTIFY_DIR_NUM_LIMIT_ALARM"}, AlarmTypes());
    // Removing a frees one of the two inotify places, which d then takes.
    mDispatcher->UnregisterEventHandler(mTree.Path("a"));
    ASSERT_TRUE(Register(mTree.Dir("d"), config));
    EXPECT_GE(Wd(mTree.Path("d")), 0);

    // With b, c and d registered the limit of 3 is already reached, and e would be the fourth. c
    // counts although it has no inotify watch.
    FLAGS_max_watch_dir_count = 3;
    EXPECT_FALSE(Register(mTree.Dir("e"), config));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("e")));
    EXPECT_EQ(std::vector<std::string>{"DIR_EXCEED_LIMIT_ALARM"}, AlarmTypes());

    FLAGS_max_watch_dir_count = 100;
    AppConfig::GetInstance()->SetNoInotifyForTest(true);
    // The new dispatcher starts empty, so all four directories are registered afresh. The inotify
    // limit is still 2, yet no alarm is expected, since no watch counts against it.
    MakeDispatcher();
    for (const char* name : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(Register(mTree.Path(name), config));
        EXPECT_LT(Wd(mTree.Path(name)), 0);
    }
    EXPECT_EQ(0, mDispatcher->GetNotifyNum());
    EXPECT_TRUE(AlarmTypes().empty());
}

// InotifyCoverageStart gives the time a directory's watch began, or -1 when it has none: for a
// second path, an unknown path, one unregistered, or one registered without inotify.
TEST_F(EventDispatcherTest, AnInotifyWatchOnALocalFileSystemCoversItsDirectory) {
    struct statfs fs {};
    ASSERT_EQ(0, statfs(mTemp.Path().c_str(), &fs));
    // Coverage is expected only on the listed file system types, so on another one the test is
    // skipped instead of failing. The cast gives one width and sign to a field whose type differs
    // between platforms.
    const uint32_t type = static_cast<uint32_t>(fs.f_type);
    if (type != 0xEF53 && type != 0x01021994 && type != 0x58465342 && type != 0x9123683E && type != 0x794C7630) {
        GTEST_SKIP() << "the temporary directory lies on a file system of type " << std::hex << type;
    }
    test::FileConfig& config = Logs();
    const std::string dir = mTree.Dir("watched");
    std::filesystem::create_directory_symlink(dir, mTree.Path("alias"));
    // Read just before registering, so that coverage must start in this very second.
    const int64_t since = FileServerSteadySec();
    ASSERT_TRUE(Register(dir, config));
    EXPECT_FALSE(Register(mTree.Path("alias"), config));
    EXPECT_EQ(since, mDispatcher->InotifyCoverageStart(dir));
    EXPECT_EQ(-1, mDispatcher->InotifyCoverageStart(mTree.Path("alias"))) << "a second path is not watched";
    EXPECT_EQ(-1, mDispatcher->InotifyCoverageStart(mTree.Path("elsewhere")));
    mDispatcher->UnregisterEventHandler(dir);
    EXPECT_EQ(-1, mDispatcher->InotifyCoverageStart(dir));

    AppConfig::GetInstance()->SetNoInotifyForTest(true);
    MakeDispatcher();
    ASSERT_TRUE(Register(dir, config));
    EXPECT_EQ(-1, mDispatcher->InotifyCoverageStart(dir)) << "no watch without inotify";
}

// Without inotify the dispatcher hands out descriptors of its own, counting down from -1. After
// INT_MIN the count wraps to -1, and values still registered are passed over.
TEST_F(EventDispatcherTest, NegativeDescriptorsWrapAroundAndSkipThoseInUse) {
    AppConfig::GetInstance()->SetNoInotifyForTest(true);
    MakeDispatcher();
    test::FileConfig& config = Logs();
    ASSERT_TRUE(Register(mTree.Dir("minus-one"), config));
    EXPECT_EQ(-1, Wd(mTree.Path("minus-one")));
    // Jumps to the last value before the wrap instead of registering some two billion directories.
    mDispatcher->SetNonInotifyWdForTest(INT_MIN);
    ASSERT_TRUE(Register(mTree.Dir("min"), config));
    EXPECT_EQ(INT_MIN, Wd(mTree.Path("min")));
    // -1 is still registered: the next free value is taken.
    ASSERT_TRUE(Register(mTree.Dir("next"), config));
    EXPECT_EQ(-2, Wd(mTree.Path("next")));
    // The lookup from descriptor to path shows that the wrap did not take -1 away from its owner.
    EXPECT_EQ(mTree.Path("minus-one"), [&] {
        std::string path;
        mDispatcher->GetDirPathByWd(-1, path);
        return path;
    }());

    // The same wrap with both ends free: min takes INT_MIN, then the count restarts at -1, which
    // is now unused. The directory next still holds -2, but the count does not get that far.
    mDispatcher->SetNonInotifyWdForTest(INT_MIN);
    mDispatcher->UnregisterEventHandler(mTree.Path("min"));
    mDispatcher->UnregisterEventHandler(mTree.Path("minus-one"));
    ASSERT_TRUE(Register(mTree.Path("min"), config));
    ASSERT_TRUE(Register(mTree.Path("minus-one"), config));
    EXPECT_EQ(INT_MIN, Wd(mTree.Path("min")));
    EXPECT_EQ(-1, Wd(mTree.Path("minus-one")));
}

// A registration is tied to the directory's inode. IsDirRegistered answers 2 when the path now has
// another inode and 1 when it still has the registered one.
TEST_F(EventDispatcherTest, AChangedInodeRegistersTheTreeAgainUnlessIgnored) {
    test::FileConfig& config = Logs();
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        AppConfig::GetInstance()->SetIgnoreDirInodeChangedForTest(ignore);
        const std::string dir = mTree.Dir("x");
        mTree.Dir("x/sub");
        ASSERT_TRUE(Register(dir, config));
        ASSERT_TRUE(Register(mTree.Path("x/sub"), config));
        // Moved away rather than removed, so the new directory cannot reuse the inode.
        std::filesystem::rename(dir, mTree.Path("x-old"));
        mTree.Dir("x");
        EXPECT_EQ(2, mDispatcher->IsDirRegistered(dir));
        // When inode changes count, this call drops the old tree, x and x/sub, and registers the
        // new x alone. When they are ignored, the old entries stay as they are.
        ASSERT_TRUE(Register(dir, config));
        // The two deletions are the checkpoints of x and x/sub; they are expected exactly when
        // inode changes are not ignored.
        EXPECT_EQ(!ignore, mStore.mDeleted.size() == 2);
        EXPECT_EQ(ignore, mDispatcher->IsRegistered(mTree.Path("x/sub")));
        // Ignoring the change leaves the old inode on record, so the answer stays 2 even after
        // registering again.
        EXPECT_EQ(ignore ? 2 : 1, mDispatcher->IsDirRegistered(dir));
        // The second round uses the same names, so nothing of this one may remain. mDeleted is
        // cleared after the unregistering, which adds to it.
        mDispatcher->UnregisterAllDir(dir);
        mDispatcher->UnregisterAllDir(mTree.Path("x-old"));
        mStore.mDeleted.clear();
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(mTree.Path("x-old"));
    }
}

// Each case meets one refusal, with its log line and, for the failed stat alone, an alarm.
TEST_F(EventDispatcherTest, RefusalsWithTheirLogsAndAlarms) {
    // At depth 1, one/two/three is two levels too deep, while missing and plain.log lie near
    // enough to reach the file checks. skipme/in is too deep as well, but the blacklist is what
    // must be reported.
    test::FileConfig& config = Logs("1");
    mTree.File("plain.log");
    mTree.Dir("skipme/in");
    mTree.Dir("one/two/three");
    AppConfig::GetInstance()->SetHostPathBlacklistForTest({"skipme"});
    struct Case {
        std::string path;
        std::string log;
        std::vector<std::string> alarms;
    } cases[] = {
        {mTree.Path("skipme/in"), "ignore path matching host path blacklist", {}},
        {mTree.Path("one/two/three"), "path is out of maxDepth", {}},
        {mTree.Path("missing"), "call stat() on path fail", {"REGISTER_INOTIFY_FAIL_ALARM"}},
        {mTree.Path("plain.log"), "path is not directory, will not register inotify monitor", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        mLog.Clear();
        EXPECT_FALSE(Register(c.path, config));
        EXPECT_TRUE(mLog.Contains({c.log})) << mLog.All();
        // AlarmTypes empties the store, so each case sees only its own alarms.
        EXPECT_EQ(c.alarms, AlarmTypes());
    }
    EXPECT_EQ(0, mDispatcher->GetWatchNum());
}

// Unregistering a directory also drops its adopted handler and its checkpoint. A handler of its
// own is deleted, while the shared one must survive, since other directories use it.
TEST_F(EventDispatcherTest, RemovalDeletesTheAdoptedHandlerAndTheDirectoryCheckpoint) {
    test::FileConfig& config = Logs();
    int deleted = 0;
    // Made on the heap because the manager owns it once it is adopted; the counter records its
    // destruction.
    auto* own = new RecordingEventHandler(&deleted);
    EventHandler* handler = own;
    const std::string mine = mTree.Dir("mine");
    const std::string shared = mTree.Dir("shared");
    ASSERT_TRUE(mDispatcher->RegisterEventHandler(mine, config.Config(), handler));
    mManager->AdoptDirHandler(mine, own);
    ASSERT_TRUE(Register(shared, config));
    mManager->AdoptDirHandler(shared, Shared());
    mStore.AddDirCheckPoint(mine + "/child");

    mDispatcher->UnregisterAllDir(mine);
    mDispatcher->UnregisterAllDir(shared);
    // Exactly once: 0 would be a leak and 2 a double delete.
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(nullptr, mManager->FindAdoptedHandler(mine));
    EXPECT_EQ(0, mDispatcher->GetWatchNum());
    // Both directories lose their checkpoint, in the order of the two calls above.
    EXPECT_EQ((std::vector<std::string>{mine, shared}), mStore.mDeleted);
    EXPECT_EQ(0u, mStore.mDirs.count(mine));
    EXPECT_NE(nullptr, Shared());
}

// The name a/bc begins with the text a/b without lying below it, so a plain prefix comparison
// would take it along. The match has to end at a separator.
TEST_F(EventDispatcherTest, UnregisterAllDirTakesTheSubTreeOnly) {
    test::FileConfig& config = Logs();
    for (const char* name : {"a/b", "a/b/c", "a/bc"}) {
        ASSERT_TRUE(Register(mTree.Dir(name), config));
    }
    mDispatcher->UnregisterAllDir(mTree.Path("a/b"));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("a/b")));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("a/b/c")));
    EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path("a/bc")));
    EXPECT_EQ(1, mDispatcher->GetWatchNum());
    EXPECT_EQ(1, mDispatcher->GetNotifyNum());
}

TEST_F(EventDispatcherTest, IdleDirectoriesTimeOutOneSecondAfterTheInterval) {
    // Preserved depth 0: every directory below the base can time out.
    test::FileConfig& config = Logs("10", "\"PreservedDirDepth\":0");
    const std::string idle = mTree.Dir("idle");
    const std::string busy = mTree.Dir("busy/inner");
    ASSERT_TRUE(Register(mTemp.Path(), config));
    ASSERT_TRUE(Register(idle, config));
    ASSERT_TRUE(Register(mTree.Path("busy"), config));
    ASSERT_TRUE(Register(busy, config));

    // Every directory has now been idle for exactly the interval, which is not yet enough: removal
    // needs more than that.
    mClock.Advance(int64_t{FLAGS_timeout_interval} * 1000000);
    mDispatcher->SendTimeoutEvents();
    // The four are the base, idle, busy and busy/inner.
    EXPECT_EQ(4, mDispatcher->GetWatchNum());
    mDispatcher->PropagateTimeout(busy); // refreshes busy/inner and busy
    mClock.Advance(1000000);
    // By now idle is one second past the interval, while busy and busy/inner were refreshed only
    // one second ago.
    mDispatcher->SendTimeoutEvents();
    EXPECT_FALSE(mDispatcher->IsRegistered(idle));
    EXPECT_TRUE(mDispatcher->IsRegistered(busy));
    EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path("busy")));
    EXPECT_TRUE(mDispatcher->IsRegistered(mTemp.Path())); // the base never times out
    // Activity in the base refreshes its timed children but gives the base no time-out.
    mDispatcher->PropagateTimeout(mTemp.Path());
    // Long enough for a directory refreshed just now to expire, so the base surviving shows that
    // it has no time-out at all.
    mClock.Advance((int64_t{FLAGS_timeout_interval} + 1) * 1000000);
    mDispatcher->SendTimeoutEvents();
    EXPECT_TRUE(mDispatcher->IsRegistered(mTemp.Path()));

    // Earlier alarms are dropped so that the one below must come from PropagateTimeout. idle is no
    // longer registered, which makes its path an unknown key.
    test::TakeAlarms();
    mDispatcher->PropagateTimeout(idle);
    const auto alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("INVALID_MEMORY_ACCESS_ALARM", alarms[0].type);
    EXPECT_EQ("PropagateTimeout access invalid key of mPathWdMap, path : " + idle, alarms[0].message);
}

// The link's path is what gets registered, but both ends matter: CheckSymbolicLinks looks at the
// link and at its target. A link whose target is gone stays in the broken set, so that a later
// check can register it again.
TEST_F(EventDispatcherTest, SymbolicLinkDirectoriesFollowTheirLinkAndTarget) {
    test::FileConfig& config = Logs();
    // Out of the configuration's tree: a link into it is not followed.
    test::TempDir outside;
    const std::string target = outside.Path() + "/target";
    std::filesystem::create_directory(target);
    const std::string link = mTree.Path("link");
    std::filesystem::create_directory_symlink(target, link);
    ASSERT_TRUE(Register(link, config));

    // Target removed: unwatched and remembered.
    std::filesystem::remove(target);
    mDispatcher->CheckSymbolicLinks();
    EXPECT_FALSE(mDispatcher->IsRegistered(link));
    EXPECT_EQ(1u, mDispatcher->GetBrokenLinkSet().count(link));
    // Target back: registered again.
    std::filesystem::create_directory(target);
    mDispatcher->CheckSymbolicLinks();
    EXPECT_TRUE(mDispatcher->IsRegistered(link));
    EXPECT_EQ(0u, mDispatcher->GetBrokenLinkSet().count(link));
    // Link removed: unwatched and forgotten.
    std::filesystem::remove(link);
    // Only the link was removed and its target still exists, so the missing link by itself ends
    // the registration.
    mDispatcher->CheckSymbolicLinks();
    EXPECT_FALSE(mDispatcher->IsRegistered(link));
    EXPECT_TRUE(mDispatcher->GetBrokenLinkSet().empty());
}

// The dispatcher ends the process here, so the scene is played in a forked child that sends its
// findings back as text.
TEST_F(EventDispatcherTest, AWatchRefusedWithEinvalEndsTheProcess) {
    test::FileConfig& config = Logs();
    const std::string dir = mTree.Dir("a");
    int status = 0;
    const std::string text = test::RunForked(
        [&](int report) {
            int fds[2];
            if (pipe(fds) != 0) {
                // Differs from the status 1 expected below, so a failed set-up cannot pass for the
                // forced exit.
                _exit(3);
            }
            EventListener listener;
            // A pipe end is no inotify descriptor, so adding a watch to it fails with EINVAL,
            // which is 22.
            listener.InitWithFdForTest(fds[0]);
            EventDispatcher dispatcher(&listener, mManager.get());
            std::string text;
            // Replaces the ten-second wait and is the child's last chance to report, as the exit
            // follows it. It writes the alarms, then the length of the wait, then whether the log
            // was complete.
            SetFileServerSleeperForTest([&](int64_t ms) {
                // The alarms were flushed before the sleep.
                for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
                    text += alarm.type + "|" + alarm.message + "\n";
                }
                text += "sleep " + std::to_string(ms) + "\n";
                const bool logged
                    = mLog.Contains({"failed to register dir", "errno:22", "force exit:wait 10 seconds."});
                text += logged ? "logged\n" : "";
                (void)!write(report, text.data(), text.size());
            });
            EventHandler* handler = mManager->GetSharedHandler();
            dispatcher.RegisterEventHandler(dir, config.Config(), handler);
        },
        status);
    // Checked first, since the exit status means something only when the child was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("FERROW_CRASH_ALARM|Failed to register dir:  " + dir + ", errno: 22, error: Invalid argument, force exit\n"
                  "sleep 10000\nlogged\n",
              text);
}

// Events from fifty directories arrive through one listener, and the source path of each must lead
// back to the handler registered for that directory.
TEST_F(EventDispatcherTest, EventsReachTheHandlerOfTheirDirectory) {
    test::FileConfig& config = Logs();
    // Owns the handlers while the dispatcher holds plain pointers to them, hence the unregistering
    // at the end of the test.
    std::vector<std::unique_ptr<RecordingEventHandler>> handlers;
    for (int i = 0; i < 50; ++i) {
        const std::string dir = mTree.Dir("d" + std::to_string(i));
        handlers.push_back(std::make_unique<RecordingEventHandler>());
        EventHandler* handler = handlers.back().get();
        ASSERT_TRUE(mDispatcher->RegisterEventHandler(dir, config.Config(), handler));
    }
    for (int i = 0; i < 50; ++i) {
        mTree.File("d" + std::to_string(i) + "/f.log", "x");
    }
    std::vector<Event*> events;
    std::vector<Event*> batch;
    // The events may arrive over several reads, so they are gathered until fifty modifications are
    // in or ten seconds have passed. Other kinds of event are kept but not counted.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            mDispatcher->ReadInotifyEvents(batch);
            events.insert(events.end(), batch.begin(), batch.end());
            // This drops the pointers only; events holds them now, and the loop below deletes what
            // they point to.
            batch.clear();
            size_t modifies = 0;
            for (const Event* event : events) {
                modifies += event->IsModify() ? 1 : 0;
            }
            return modifies >= 50;
        },
        std::chrono::seconds(10)));
    for (Event* event : events) {
        EventHandler* handler = mDispatcher->FindDirHandler(event->GetSource());
        ASSERT_NE(nullptr, handler) << event->GetSource();
        // The recording handler keeps its own copies, which are compared after these events are
        // deleted.
        handler->Handle(*event);
        delete event;
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(handlers[i]->mEvents.empty());
        for (const Event& event : handlers[i]->mEvents) {
            EXPECT_EQ(mTree.Path("d" + std::to_string(i)), event.GetSource());
        }
    }
    for (int i = 0; i < 50; ++i) {
        mDispatcher->UnregisterEventHandler(mTree.Path("d" + std::to_string(i)));
    }
}

// Stopping a container tells the handlers of the sub-tree but unregisters nothing, hence still
// three watches afterwards. The second half covers the calls that walk over all handlers.
TEST_F(EventDispatcherTest, StopAllDirAndTheHandlerWalks) {
    test::FileConfig& config = Logs();
    std::map<std::string, std::unique_ptr<RecordingEventHandler>> handlers;
    for (const char* name : {"a/b", "a/b/c", "a/bc"}) {
        handlers[name] = std::make_unique<RecordingEventHandler>();
        EventHandler* handler = handlers[name].get();
        ASSERT_TRUE(mDispatcher->RegisterEventHandler(mTree.Dir(name), config.Config(), handler));
    }
    mDispatcher->StopAllDir(mTree.Path("a/b"), "container-1");
    for (const char* name : {"a/b", "a/b/c"}) {
        ASSERT_EQ(1u, handlers[name]->mEvents.size()) << name;
        const Event& event = handlers[name]->mEvents[0];
        EXPECT_EQ(mTree.Path(name), event.GetSource());
        EXPECT_EQ(EVENT_ISDIR | EVENT_CONTAINER_STOPPED, event.GetType());
        // The event is made by the dispatcher and not read from inotify, so it carries no real
        // descriptor.
        EXPECT_EQ(-1, event.GetWd());
        EXPECT_EQ("container-1", event.GetContainerID());
    }
    EXPECT_TRUE(handlers["a/bc"]->mEvents.empty());
    EXPECT_EQ(3, mDispatcher->GetWatchNum());

    mDispatcher->CheckAllHandlersTimeout();
    EXPECT_TRUE(mDispatcher->IsAllFileRead());
    for (auto& [name, handler] : handlers) {
        EXPECT_EQ(1, handler->mTimeOutCalls) << name;
        // The IsAllFileRead call above has already asked the handlers, so the count restarts for
        // the next call.
        handler->mAllReadCalls = 0;
    }
    handlers["a/b"]->mAllFileRead = false;
    EXPECT_FALSE(mDispatcher->IsAllFileRead());
    int asked = 0;
    for (auto& [name, handler] : handlers) {
        asked += handler->mAllReadCalls;
    }
    // One unread handler settles the answer, so the walk may stop early. Where it stops depends on
    // the order of the walk, so only the upper bound is checked.
    EXPECT_LE(asked, 3);
    for (const char* name : {"a/b", "a/b/c", "a/bc"}) {
        mDispatcher->UnregisterEventHandler(mTree.Path(name));
    }
}

// Registering a directory scans the files already in it and gives a modify event to each matching
// one that changed recently. With tailing of all matched files the age does not count, but the
// name still does.
TEST_F(EventDispatcherTest, RecentExistingFilesGetEvents) {
    const int64_t now = test::kDiscoveryStartSec;
    for (bool tailAll : {false, true}) {
        SCOPED_TRACE(tailAll);
        test::FileConfig& config = Logs();
        config.Options().SetTailingAllMatchedFiles(tailAll);
        const std::string dir = mTree.Dir(tailAll ? "all" : "recent");
        const std::string rel = tailAll ? "all/" : "recent/";
        for (const char* name : {"young.log", "old.log", "app.log.gz", "app.tar", "other.txt"}) {
            mTree.File(rel + name);
            mTree.SetMtime(rel + name, now - 10);
        }
        // The two times lie either side of a 120-second limit: 119 seconds old is recent, 121 is
        // not. The other three files are only 10 seconds old, so it is their names that keep them
        // out.
        mTree.SetMtime(rel + "young.log", now - 119);
        mTree.SetMtime(rel + "old.log", now - 121);
        mSink.mEvents.clear();
        ASSERT_TRUE(Register(dir, config));
        std::vector<std::string> objects = mSink.Objects();
        // A directory is read in no fixed order, so the names are sorted before comparing.
        std::sort(objects.begin(), objects.end());
        const std::vector<std::string> expected
            = tailAll ? std::vector<std::string>{"old.log", "young.log"} : std::vector<std::string>{"young.log"};
        EXPECT_EQ(expected, objects);
        for (const auto& event : mSink.mEvents) {
            EXPECT_EQ(dir, event->GetSource());
            EXPECT_EQ(EVENT_MODIFY, event->GetType());
            EXPECT_EQ(Wd(dir), event->GetWd());
        }
        // The next round adds a configuration of the same name.
        mConfigs.clear();
    }
}

// The scan stops after a number of events that depends on the configured search depth: 50 at depth
// 2 and 1000 at depth 0.
TEST_F(EventDispatcherTest, ExistingFileScanIsCapped) {
    struct Case {
        const char* depth;
        size_t entries;
        size_t events;
    } cases[] = {{"2", 60, 50}, {"0", 1100, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        test::FileConfig& config = Logs(c.depth);
        const std::string dir = mTemp.Path();
        for (size_t i = 0; i < c.entries; ++i) {
            // The second round writes f0 to f59 again, so the directory then holds 1100 files and
            // not 1160.
            mTree.File("f" + std::to_string(i) + ".log");
        }
        mSink.mEvents.clear();
        ASSERT_TRUE(Register(dir, config));
        EXPECT_EQ(c.events, mSink.mEvents.size());
        // Unregistered so that the next round registers the directory afresh and scans it again.
        mDispatcher->UnregisterEventHandler(dir);
        mConfigs.clear();
    }
    // A directory gone before the scan is silent.
    mLog.Clear();
    mDispatcher->AddExistedFileEvents(mTree.Path("gone"), -1);
    EXPECT_FALSE(mLog.Contains({"Open dir fail"}));
}

} // namespace
} // namespace ferrow
