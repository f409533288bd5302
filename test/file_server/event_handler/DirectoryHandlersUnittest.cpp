/*
 * Checks how directories get registered and when one of them moves from the shared handler to a
 * handler of its own. Most events enter through LogInput and the dispatcher, which picks the
 * handler in force for the directory; two tests call a handler directly to reach a path that
 * routing would not take. Recording handlers stand in for the directories' own ones, so the tests
 * can see how many were made, which events each received and how many were deleted. A test has to
 * set mConfig before it calls Watched.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "file_server/event/BlockedEventManager.h"
#include "file_server/event_handler/CreateModifyHandler.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/event_handler/LogInputServices.h"
#include "file_server/event_handler/NormalEventHandler.h"
#include "file_server/polling/PollingEventQueue.h"
#include "test/file_server/DiscoveryFixture.h"

DECLARE_int32(timeout_interval);

namespace ferrow {
namespace {

using test::RecordingEventHandler;

// The config manager's shared handler is a real NormalEventHandler whose directories
// get recording handlers of their own; events travel through a LogInput over the
// fixture's dispatcher, as the event thread routes them.
class DirectoryHandlersTest : public test::DiscoveryFixture {
protected:
    void SetUp() override {
        test::DiscoveryFixture::SetUp();
        // The base fixture's dispatcher is dropped before the manager is replaced. The factory
        // below dereferences mDispatcher only when it is called, so no shared handler may be made
        // until MakeDispatcher has run.
        mDispatcher.reset();
        mManager = std::make_unique<ConfigManager>();
        mManager->SetSharedHandlerFactory([this] {
            return new NormalEventHandler(*mDispatcher, [this](CreateHandler*) {
                mOwnHandlers.push_back(new RecordingEventHandler(&mDeleted));
                return mOwnHandlers.back();
            });
        });
        MakeDispatcher();
        ASSERT_TRUE(mManager->RegisterHandlers());
        mInput = std::make_unique<LogInput>(std::make_unique<FileDiscoveryServices>(*mDispatcher, mBlocked, mPolling));
    }
    void TearDown() override {
        // The input was built over the dispatcher, mBlocked and mPolling, so it goes before the
        // base class takes the dispatcher down.
        mInput.reset();
        test::DiscoveryFixture::TearDown();
    }
    void Process(const std::string& dir, const std::string& object, int32_t type) {
        mInput->ProcessEvent(new Event(dir, object, type, -1));
    }
    // A watched directory "<name>" served by the shared handler, for *.log below the root.
    std::string Watched(const std::string& name) {
        const std::string dir = mTree.Dir(name);
        // Dereferences mConfig, which must be set by then. The check is an EXPECT because gtest's
        // ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(Register(dir, *mConfig));
        return dir;
    }

    BlockedEventManager mBlocked;
    PollingEventQueue mPolling;
    std::unique_ptr<LogInput> mInput;
    // Entries stay after a handler is deleted, so the size counts the handlers ever made and a
    // pointer here may dangle.
    std::vector<RecordingEventHandler*> mOwnHandlers; // owned by the config manager
    // Each handler from the factory gets this counter's address; it counts their deletions.
    int mDeleted = 0;
    test::FileConfig* mConfig = nullptr;
};

TEST_F(DirectoryHandlersTest, AppearingDirectoriesAreRegisteredUnlessHidden) {
    mConfig = &Add("c", test::FilePathParams(mTree.Path("root") + "/**/*.log", "5"));
    const std::string root = Watched("root");

    mTree.Dir("root/.cache");
    Process(root, ".cache", EVENT_CREATE | EVENT_ISDIR);
    EXPECT_FALSE(mDispatcher->IsRegistered(root + "/.cache"));
    EXPECT_TRUE(mLog.Contains({"ignore hidden file or directory", root + "/.cache"}));

    // Both levels exist before the single event for "new", so finding "below" registered shows
    // that the subtree is walked without an event of its own.
    mTree.Dir("root/new/below");
    Process(root, "new", EVENT_CREATE | EVENT_ISDIR);
    EXPECT_TRUE(mDispatcher->IsRegistered(root + "/new"));
    EXPECT_TRUE(mDispatcher->IsRegistered(root + "/new/below"));

    // Without the directory bit the stat tells.
    mTree.Dir("root/statted");
    Process(root, "statted", EVENT_MOVED_TO);
    EXPECT_TRUE(mDispatcher->IsRegistered(root + "/statted"));
    // Directory events alone, whichever way they were recognised, make no handler for the
    // directory.
    EXPECT_TRUE(mOwnHandlers.empty());
}

TEST_F(DirectoryHandlersTest, ADirectoryGetsItsOwnHandlerOnItsFirstFileEvent) {
    mConfig = &Add("c", test::FilePathParams(mTree.Path("root") + "/**/*.log", "5"));
    const std::string moved = Watched("root/moved");
    mTree.File("root/moved/a.log");

    struct Step {
        const char* name;
        int32_t type;
        const char* object;
        size_t handlers;
    };
    // The rows build on each other and must stay in this order; the handlers column is the total
    // so far, not what the step adds.
    const Step steps[] = {
        {"a file moved in waits", EVENT_MOVED_TO, "a.log", 0},
        {"an archive is never read", EVENT_MODIFY, "a.log.gz", 0},
        {"its first write makes the handler", EVENT_MODIFY, "a.log", 1},
        {"the directory's handler takes the next", EVENT_MODIFY, "a.log", 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Process(moved, step.object, step.type);
        ASSERT_EQ(step.handlers, mOwnHandlers.size());
    }
    EXPECT_EQ(mOwnHandlers[0], mManager->FindAdoptedHandler(moved));
    EXPECT_EQ(mOwnHandlers[0], mDispatcher->FindDirHandler(moved));
    // The write that caused the handler to be made is passed on to it as well, so it holds that
    // event and the following one.
    EXPECT_EQ(2u, mOwnHandlers[0]->mEvents.size());

    const std::string created = Watched("root/created");
    mTree.File("root/created/b.log");
    // A creation is enough to make the handler at once, unlike the move in the first step above.
    Process(created, "b.log", EVENT_CREATE);
    ASSERT_EQ(2u, mOwnHandlers.size());
    EXPECT_EQ(mOwnHandlers[1], mManager->FindAdoptedHandler(created));
    ASSERT_EQ(1u, mOwnHandlers[1]->mEvents.size());
    EXPECT_TRUE(mOwnHandlers[1]->mEvents[0].IsCreate());
    EXPECT_EQ(0, mDeleted);
}

TEST_F(DirectoryHandlersTest, AFifoRaisesTheUnexpectedTypeAlarm) {
    mConfig = &Add("c", test::FilePathParams(mTree.Path("root") + "/**/*.log", "5"));
    const std::string dir = Watched("root");
    const std::string fifo = dir + "/pipe.log";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    struct stat info {};
    ASSERT_EQ(0, stat(fifo.c_str(), &info));
    // Discards alarms raised earlier, so that the count below covers just this event.
    test::TakeAlarms();
    Process(dir, "pipe.log", EVENT_CREATE);
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("UNEXPECTED_FILE_TYPE_MODE_ALARM", alarms[0].type);
    // The mode is printed in decimal and depends on the umask, hence the stat above: with umask
    // 022 it is octal 010644, printed as 4516.
    EXPECT_EQ("found unexpected type mode: " + std::to_string(info.st_mode) + ", file path: " + fifo,
              alarms[0].message);
    EXPECT_TRUE(mLog.Contains({"path is not file or directory, ignore it", "stat mode"}));
    EXPECT_TRUE(mOwnHandlers.empty());

    // The directory's own handler reports the same.
    CreateModifyHandler own(static_cast<NormalEventHandler*>(Shared())->GetCreateHandler());
    own.Handle(Event(dir, "pipe.log", EVENT_MOVED_TO, -1));
    EXPECT_EQ(1u, test::TakeAlarms().size());
}

TEST_F(DirectoryHandlersTest, AHandlerAlreadyInForceTakesTheEventAndTheNewOneGoes) {
    mConfig = &Add("c", test::FilePathParams(mTree.Path("root") + "/**/*.log", "5"));
    const std::string dir = mTree.Dir("root/busy");
    // Made without the counter, so mDeleted counts only the handler the factory makes.
    RecordingEventHandler inForce;
    EventHandler* handler = &inForce;
    ASSERT_TRUE(mDispatcher->RegisterEventHandler(dir, mConfig->Config(), handler));
    // Calls the shared handler directly, because the dispatcher would route the event to inForce.
    Shared()->Handle(Event(dir, "a.log", EVENT_MODIFY, -1));
    ASSERT_EQ(1u, mOwnHandlers.size());
    // The new handler lost to the registered one and is gone, so mOwnHandlers[0] must not be
    // dereferenced here.
    EXPECT_EQ(1, mDeleted);
    ASSERT_EQ(1u, inForce.mEvents.size());
    EXPECT_EQ("a.log", inForce.mEvents[0].GetObject());
    EXPECT_EQ(nullptr, mManager->FindAdoptedHandler(dir));
    // inForce lives on this test's stack, so the dispatcher must let go of it before the test
    // returns.
    mDispatcher->UnregisterEventHandler(dir);
}

TEST_F(DirectoryHandlersTest, TheHandlerOfATimedOutDirectoryIsDeleted) {
    mConfig = &Add("c",
                   test::FilePathParams(mTree.Path("root") + "/**/*.log", "5", "\"PreservedDirDepth\":0"));
    mTree.File("root/old/a.log");
    // SetUp registered before this configuration existed; this second pass finds the directory
    // made above.
    ASSERT_TRUE(mManager->RegisterHandlers());
    const std::string old = mTree.Path("root/old");
    ASSERT_TRUE(mDispatcher->IsRegistered(old));
    Process(old, "a.log", EVENT_MODIFY);
    ASSERT_EQ(1u, mOwnHandlers.size());

    // Goes one past the interval: a flag of 600 advances the clock by 601,000,000. The int64_t
    // factor keeps the product in 64 bits.
    mClock.Advance((FLAGS_timeout_interval + 1) * int64_t{1000000});
    mDispatcher->SendTimeoutEvents();
    EXPECT_FALSE(mDispatcher->IsRegistered(old));
    EXPECT_EQ(nullptr, mManager->FindAdoptedHandler(old));
    EXPECT_EQ(1, mDeleted);
}

} // namespace
} // namespace ferrow
