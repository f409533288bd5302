/*
 * Runs a file server through start, pause, resume and stop, with threads and handlers that append
 * their calls to one shared journal, so that the order of calls can be compared with an expected
 * list. Take() returns the journal and empties it, which limits each comparison to what ran since
 * the last Take(). Other tests follow checkpoints instead: handlers hand them to the
 * CheckPointManager singleton at a dump, the server writes them to the checkpoint file, and a
 * start or resume brings them back. Time is faked where costs are measured, and state put into
 * singletons or swapped into the server has to be taken out again by the test.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/PrimaryCheckpointStore.h"
#include "common/HashUtil.h"
#include "test/support/ChildProcess.h"
#include "file_server/event/Event.h"
#include "test/file_server/FileServerFixture.h"
#include "test/support/JsonText.h"
#include "test/support/RunningPipelines.h"

DECLARE_bool(enable_polling_discovery);

namespace ferrow {
namespace {

using test::JournalHandler;
using test::RecordingEventHandler;

// Journals its scans into the life-cycle journal; it holds nothing.
class JournalPrimaryStore : public PrimaryCheckpointStore {
public:
    // The journal is borrowed, not owned, so it must outlive this store.
    explicit JournalPrimaryStore(std::vector<std::string>* journal) : mJournal(journal) {}
    // An empty list means that the scan leaves one trace, its journal entry, and gives the caller
    // nothing to restore.
    PrimaryCheckpointList ScanCheckpoints(const std::vector<std::string>&) override {
        mJournal->push_back("ScanCheckpoints");
        return {};
    }
    uint64_t UpdatePrimaryCheckpoints(const PrimaryCheckpointList&, bool* = nullptr) override { return 0; }
    uint64_t DeletePrimaryCheckpoints(const PrimaryCheckpointList&) override { return 0; }

private:
    std::vector<std::string>* mJournal;
};

class FileServerLifecycleTest : public test::FileServerFixture {
protected:
    // The dispatcher gets the address of a member of the test, so the store stays the fixture's
    // and lives as long as the test object.
    void SetUp() override {
        FileServerFixture::SetUp();
        mDispatcher->SetPrimaryCheckpointStore(&mPrimary);
    }
    // Runs after every test of this fixture, also after those that never added "eo": FileServer is
    // a process-wide singleton, and a leftover entry would be listed by GetExactlyOnceConfigs in
    // later tests.
    void TearDown() override {
        FileServer::GetInstance()->RemoveExactlyOnceConcurrency("eo");
        FileServerFixture::TearDown();
    }
    // A directory served by a journalling handler of its own, so that dumps show.
    void WatchWithJournal(test::FileConfig& config, const std::string& dir) {
        // The dispatcher and the manager both get this one raw pointer. The ASSERT between them
        // leaves only this helper when it fails, not the calling test, so the failure is recorded
        // but the caller runs on.
        EventHandler* handler = new JournalHandler(&mJournal);
        ASSERT_TRUE(Register(dir, config, handler));
        mManager->AdoptDirHandler(dir, handler);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the text is on disk when this returns.
    static void Append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::app) << text;
    }

    // Base class members are built first, so mJournal exists when its address is taken here, and
    // it is destroyed after this store.
    JournalPrimaryStore mPrimary{&mJournal};
};

TEST_F(FileServerLifecycleTest, EachOperationTouchesTheThreadsInItsOrder) {
    test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/*.log", "0"));
    // A non-zero concurrency makes "eo" one of the exactly-once configurations. The expected lists
    // have ScanCheckpoints first in Start and in Resume(true), and nowhere in the plain
    // Resume(false).
    FileServer::GetInstance()->AddExactlyOnceConcurrency("eo", 1);
    const std::string dir = mTree.Path("logs");
    // One operation with the exact journal it must leave, once with the polling threads and once
    // without. The lambdas capture by reference, so logs and dir must outlive the table.
    struct Step {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> withPolling;
        std::vector<std::string> withoutPolling;
    };
    // The steps build on each other and must run in this order: each resume needs the pause before
    // it. Holding goes PollingDirFile, PollingModify, LogInput, and resuming goes the opposite
    // way, so LogInput is held last and released first. In a dump entry the first flag selects the
    // rotated readers and the second is true when the handlers are to be removed, as in
    // Pause(true) but not in Stop.
    const std::vector<Step> steps = {
        {"Start",
         [&] { Server().Start(); },
         {"ScanCheckpoints", "PollingModify.Start", "PollingDirFile.Start", "LogInput.Start"},
         {"ScanCheckpoints", "LogInput.Start"}},
        {"Pause(false)",
         [&] { Server().Pause(false); },
         {"PollingDirFile.HoldOn", "PollingModify.HoldOn", "LogInput.HoldOn"},
         {"LogInput.HoldOn"}},
        {"Resume(false)",
         [&] { Server().Resume(false); },
         {"LogInput.Resume", "PollingModify.Resume", "PollingDirFile.Resume"},
         {"LogInput.Resume"}},
        {"Pause(true)",
         [&] {
             // The directory is already served by a handler that the start made, which writes no
             // dump entries. It has to leave both the manager and the dispatcher before a
             // journalling one can take over the same path.
             mManager->RemoveHandler(dir, true);
             mDispatcher->UnregisterEventHandler(dir);
             WatchWithJournal(logs, dir);
             Server().Pause(true);
         },
         {"PollingDirFile.HoldOn", "PollingModify.HoldOn", "LogInput.HoldOn", "dump:true,true", "dump:false,true",
          "PollingDirFile.ClearCache"},
         {"LogInput.HoldOn", "dump:true,true", "dump:false,true"}},
        {"Resume(true)",
         [&] { Server().Resume(true); },
         {"ScanCheckpoints", "LogInput.Resume", "PollingModify.Resume", "PollingDirFile.Resume"},
         {"ScanCheckpoints", "LogInput.Resume"}},
        {"Stop",
         [&] {
             // Resume(true) registered the directory afresh after Pause(true) had removed the
             // journalling handler, so the exchange is needed a second time for the dump entries
             // of Stop to appear.
             mManager->RemoveHandler(dir, true);
             mDispatcher->UnregisterEventHandler(dir);
             WatchWithJournal(logs, dir);
             Server().Stop();
         },
         {"PollingDirFile.HoldOn", "PollingModify.HoldOn", "LogInput.HoldOn", "dump:true,false", "dump:false,false"},
         {"LogInput.HoldOn", "dump:true,false", "dump:false,false"}},
    };
    // Both rounds use the same server, and a second Start on a started server does nothing, hence
    // the reset of its started state. The flag is set before Start so that the whole round runs
    // with one value.
    for (const bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "polling discovery" : "no polling discovery");
        FLAGS_enable_polling_discovery = polling;
        Server().ResetStartedForTest();
        // A file left by the previous round would fail the check after Pause(false) and would make
        // the final existence check pass without a write in this round.
        std::filesystem::remove(CheckpointFile());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // Drops whatever came before, such as entries made between the steps, so that the
            // comparison below sees this step alone.
            Take();
            step.run();
            EXPECT_EQ(polling ? step.withPolling : step.withoutPolling, Take());
            if (std::string(step.name) == "Pause(false)") {
                EXPECT_FALSE(std::filesystem::exists(CheckpointFile())) << "a plain pause writes nothing";
            }
        }
        EXPECT_TRUE(std::filesystem::exists(CheckpointFile()));
        // Stop dumps without removal, so the directory is still registered afterwards, unlike
        // after Pause(true).
        EXPECT_TRUE(mDispatcher->IsRegistered(dir));
        mManager->DeleteHandlers();
    }
}

// Hands in, as readers do at a dump, the state of two files of configuration "cfg".
class TwoReadersHandler : public EventHandler {
public:
    // Both files must exist by the time of the dump, because their identity is looked up then and
    // not here.
    TwoReadersHandler(std::string first, std::string second) : mFirst(std::move(first)), mSecond(std::move(second)) {}
    void Handle(const Event&) override {}
    // A dump asks each handler twice, for rotated readers and then for the others. Answering only
    // the second call adds each file once: the first at offset 900, the second at 500.
    bool DumpReaderMeta(bool isRotatorReader, bool) override {
        if (!isRotatorReader) {
            for (const auto& [file, offset] : {std::pair(mFirst, 900), std::pair(mSecond, 500)}) {
                CheckPointView checkpoint;
                checkpoint.mFileName = file;
                checkpoint.mOffset = offset;
                checkpoint.mDevInode = GetFileDevInode(file);
                checkpoint.mConfigName = "cfg";
                // Set on both entries so that the test can tell the one whose flag is cleared with
                // its moved offset from the one left alone.
                checkpoint.mLastForceRead = true;
                CheckPointManager::Instance()->AddCheckPoint(checkpoint);
            }
        }
        return true;
    }

private:
    std::string mFirst;
    std::string mSecond;
};

// The exit's checkpoint file is written once what was in flight is settled, not at the
// stop of the file server: a saved position goes back to where the data lost at exit
// begins in its file (never forward, and only for the configuration that lost it).
TEST_F(FileServerLifecycleTest, TheExitCheckpointNeverCoversWhatWasLost) {
    test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/*.log", "0"));
    const std::string first = mTree.File("logs/first.log", std::string(1000, 'a'));
    const std::string second = mTree.File("logs/second.log", std::string(1000, 'b'));
    const std::string dir = mTree.Path("logs");
    EventHandler* handler = new TwoReadersHandler(first, second);
    ASSERT_TRUE(Register(dir, logs, handler));
    mManager->AdoptDirHandler(dir, handler);
    Server().Start();
    // Clears away anything written up to now, so that a file found after Stop could only come from
    // Stop.
    std::filesystem::remove(CheckpointFile());

    Server().Stop();
    EXPECT_FALSE(std::filesystem::exists(CheckpointFile())) << "written only once the exit has settled";
    const DevInode firstFile = GetFileDevInode(first);
    const DevInode secondFile = GetFileDevInode(second);
    // Each key is a configuration and a file identity, each value the offset where lost data
    // begins. The first file was saved at 900 and lost data from 300, so it goes back to 300. The
    // second was saved at 500, before its loss at 700, and stays at 500. The entry of "other"
    // names the first file too, but its 10 must not touch the checkpoint of "cfg".
    Server().WriteExitCheckpoint({
        {{"cfg", firstFile}, 300},
        {{"cfg", secondFile}, 700},
        {{"other", firstFile}, 10},
    });
    const Json::Value root = test::ParseJsonText(test::ReadAll(CheckpointFile()));
    std::map<std::string, std::string> offsets;
    std::map<std::string, int> forced;
    // Collecting into maps by file name makes the comparison independent of the order of entries
    // in the file. Offsets are compared as text, the force-read flag as a number.
    for (const Json::Value& entry : root["check_point"]) {
        offsets[entry["file_name"].asString()] = entry["offset"].asString();
        forced[entry["file_name"].asString()] = entry["last_force_read"].asInt();
    }
    EXPECT_EQ((std::map<std::string, std::string>{{first, "300"}, {second, "500"}}), offsets);
    // A forced read's state is of the saved offset: a line feed at the lost data's start
    // would be dropped as the end of a record already sent.
    EXPECT_EQ((std::map<std::string, int>{{first, 0}, {second, 1}}), forced);
    EXPECT_TRUE(mLog.Contains({"warning\t", "data lost at exit is read again after the next start, file:" + first,
                               "config:cfg", "saved offset:900", "read again from:300"}));

    // With the file gone, a second write would show as a new file. The call without losses must
    // leave nothing behind, since the stop above has already had its write.
    std::filesystem::remove(CheckpointFile());
    Server().WriteExitCheckpoint({});
    EXPECT_FALSE(std::filesystem::exists(CheckpointFile())) << "once per stop";
    mManager->DeleteHandlers();
}

TEST_F(FileServerLifecycleTest, StartRunsOnce) {
    Server().Start();
    // Throws away the entries of the first start, so that an empty journal proves the second one
    // touched no thread.
    Take();
    Server().Start();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(mLog.Contains({"warning\t", "file server:already started"}));
    EXPECT_TRUE(Server().IsStarted());
}

TEST_F(FileServerLifecycleTest, SlowRegistrationAndSlowHoldingRaiseTheirAlarms) {
    // The same cost is charged once to registering handlers and once to holding the threads, and
    // each has its own expected alarm.
    struct Case {
        int64_t costMs;
        std::vector<test::RaisedAlarm> registerAlarms;
        std::vector<test::RaisedAlarm> holdAlarms;
    };
    // The two costs sit on either side of the limit: 59999 ms raises nothing and 60000 ms raises
    // both alarms, so the limit itself already counts as too slow.
    const std::vector<Case> cases = {
        {59999, {}, {}},
        {60000,
         {{"REGISTER_HANDLERS_TOO_SLOW_ALARM", "Registering handlers took 60000 ms", "", "", "", ""}},
         {{"HOLD_ON_TOO_SLOW_ALARM", "Pausing file server took 60000ms", "", "", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.costMs);
        // A config manager whose first registration makes its shared handler, slowly.
        auto listener = std::make_unique<EventListener>();
        // A new manager is needed in each round because the factory below runs only when the
        // shared handler is first made. The dispatcher takes raw pointers to listener and manager,
        // so it is declared after them and destroyed before them.
        auto manager = std::make_unique<ConfigManager>();
        manager->SetDockerConfigPath(mTemp.File("docker_path_config.json"));
        manager->SetSharedHandlerFactory([&] {
            // The fake clock counts microseconds: 60000 ms becomes an advance of 60000000. It
            // moves while the handler is being made, so the whole cost falls inside the
            // registration that Start measures.
            mClock.Advance(c.costMs * 1000);
            return new RecordingEventHandler();
        });
        auto dispatcher = std::make_unique<EventDispatcher>(listener.get(), manager.get());
        dispatcher->SetEventSink(&mSink);
        Server().SetComponents(manager.get(), dispatcher.get());
        Server().ResetStartedForTest();
        mLog.Clear();
        // Discards alarms raised earlier, because the comparison after Start is with the full
        // list.
        test::TakeAlarms();
        Server().Start();
        EXPECT_EQ(c.registerAlarms, test::TakeAlarms());
        EXPECT_TRUE(mLog.Contains({c.registerAlarms.empty() ? "info\t" : "warning\t", "watch dirs:succeeded",
                                   "costMs:" + std::to_string(c.costMs)}));

        // Only the HoldOn call moves the clock, so the cost lands inside the pause and not in the
        // resume that follows.
        mLogInput.mHook = [&](const std::string& call) {
            if (call == "HoldOn") {
                mClock.Advance(c.costMs * 1000);
            }
        };
        Server().Pause(false);
        // The hook refers to the loop's case, so it must not remain set after this round.
        mLogInput.mHook = nullptr;
        EXPECT_EQ(c.holdAlarms, test::TakeAlarms());
        EXPECT_TRUE(mLog.Contains({"file server pause:succeeded", "cost:" + std::to_string(c.costMs) + "ms"}));
        Server().Resume(false);
        // The server holds raw pointers to this round's manager and dispatcher, so the fixture's
        // own are put back before the locals are destroyed. The matcher of the CheckPointManager
        // singleton is cleared for the same reason.
        Server().SetComponents(mManager.get(), mDispatcher.get());
        CheckPointManager::Instance()->SetConfigMatcher(nullptr);
    }
}

TEST_F(FileServerLifecycleTest, ConfigurationChangeWatchesTheNewDirectoriesAndRestoresReaders) {
    test::RunningPipelines pipelines;
    for (const char* name : {"first", "second", "third"}) {
        pipelines.Run(name)->SetConfigForTest(test::ParseJsonText(R"({"inputs":[{"Type":"input_file"}]})"));
    }
    const std::string firstLog = mTree.File("first/app.log", "one\n");
    const std::string secondLog = mTree.File("second/app.log", "two\n");
    Add("first", test::FilePathParams(mTree.Path("first") + "/*.log", "0"));
    Add("second", test::FilePathParams(mTree.Path("second") + "/*.log", "0"));
    Server().Start();
    EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path("first")));
    EXPECT_TRUE(mDispatcher->IsRegistered(mTree.Path("second")));

    // What the event thread does with inotify's events: each goes to its directory's handler.
    Append(firstLog, "more\n");
    Append(secondLog, "more\n");
    // Takes ownership of the raw events that ReadInotifyEvents hands out and keeps them across the
    // repeated reads.
    std::vector<std::unique_ptr<Event>> received;
    // Inotify may deliver the two changes in separate reads, so reading is repeated for up to ten
    // seconds until both files have been seen.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::vector<Event*> events;
            mDispatcher->ReadInotifyEvents(events);
            for (Event* event : events) {
                received.emplace_back(event);
            }
            int seen = 0;
            for (const std::string& name : {firstLog, secondLog}) {
                // Adds 0 or 1 for a file however many events it has, so two events for one file
                // cannot pass for both files.
                seen += std::any_of(received.begin(), received.end(), [&](const auto& event) {
                    return event->GetSource() + "/" + event->GetObject() == name;
                });
            }
            return seen == 2;
        },
        std::chrono::seconds(10)));
    for (const auto& event : received) {
        EventHandler* handler = mDispatcher->FindDirHandler(event->GetSource());
        ASSERT_NE(nullptr, handler);
        handler->Handle(*event);
    }
    // The cast is right only as long as the fixture's shared handler is a RecordingEventHandler.
    auto* shared = static_cast<RecordingEventHandler*>(mManager->GetSharedHandler());
    std::vector<std::string> modified;
    for (const Event& event : shared->mEvents) {
        modified.push_back(event.GetSource() + "/" + event.GetObject());
    }
    std::sort(modified.begin(), modified.end());
    // One append can give more than one event. std::unique drops only adjacent duplicates, which
    // is why the names are sorted first.
    modified.erase(std::unique(modified.begin(), modified.end()), modified.end());
    EXPECT_EQ((std::vector<std::string>{firstLog, secondLog}), modified);

    Take();
    Server().Pause(true);
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("first")));
    // The readers handed their state in while the threads were held.
    uint64_t hash = 0;
    // The signature covers the file's whole present content of 9 bytes, while the offset 4 lies
    // just behind "one\n", so "more\n" is still to be read. Signature and identity are those of
    // the real file, so the checkpoint fits the file that the resume finds.
    uint32_t size = 0;
    CalculateStringSignature("one\nmore\n", hash, size);
    CheckPointManager::Instance()->AddCheckPoint(
        new CheckPoint(firstLog, 4, size, hash, GetFileDevInode(firstLog), "first", "", true, false, "", false));
    // A list with one element, so that the empty list returned after the resume shows that the
    // saved one was dropped.
    auto handOver = std::make_shared<std::vector<ContainerInfo>>(1);
    Server().SaveContainerInfo("first", handOver);
    // Directory and configuration appear while the server is paused. The pattern's "**" with depth
    // "3" takes in both "third" and "third/deep", and both must be watched after the resume.
    const std::string thirdDir = mTree.Dir("third/deep");
    Add("third", test::FilePathParams(mTree.Path("third") + "/**/*.log", "3"));
    Server().Resume(true);

    for (const std::string& dir : {mTree.Path("first"), mTree.Path("second"), mTree.Path("third"), thirdDir}) {
        EXPECT_TRUE(mDispatcher->IsRegistered(dir)) << dir;
    }
    // Existing-file events carry no identity; the checkpoint event carries the file's.
    std::vector<const Event*> fromCheckpoints;
    for (const auto& event : mSink.mEvents) {
        if (event->GetInode() != 0) {
            fromCheckpoints.push_back(event.get());
        }
    }
    ASSERT_EQ(1U, fromCheckpoints.size());
    EXPECT_EQ(mTree.Path("first"), fromCheckpoints[0]->GetSource());
    EXPECT_EQ("app.log", fromCheckpoints[0]->GetObject());
    EXPECT_EQ("first", fromCheckpoints[0]->GetConfigName());
    EXPECT_EQ(GetFileDevInode(firstLog).inode, fromCheckpoints[0]->GetInode());
    EXPECT_TRUE(Server().GetAndRemoveContainerInfo("first")->empty());
    // Take() was last called before the pause, so the journal still holds the entries of the
    // holding as well. Only the last three are those of the threads starting again.
    EXPECT_EQ((std::vector<std::string>{"LogInput.Resume", "PollingModify.Resume", "PollingDirFile.Resume"}),
              std::vector<std::string>(mJournal.end() - 3, mJournal.end()));
    EXPECT_TRUE(std::filesystem::exists(mTemp.File("docker_path_config.json")));
}

TEST_F(FileServerLifecycleTest, StartGivesUnnamedCheckpointsTheConfigurationsThatCollectTheirFile) {
    test::RunningPipelines pipelines;
    pipelines.Run("logs")->SetConfigForTest(test::ParseJsonText(R"({"inputs":[{"Type":"input_file"}]})"));
    Add("logs", test::FilePathParams(mTree.Path("logs") + "/*.log", "0"));
    const std::string file = mTree.File("logs/old.log", "written before names were kept\n");
    const DevInode id = GetFileDevInode(file);
    // An entry without a configuration name, but with the device and inode of the real file, must
    // be on disk before Start, which reads it.
    mTemp.Write("state/file_check_point",
                R"({"version":1,"check_point":{"a":{"file_name":")" + file + R"(","offset":3,"dev":)"
                    + std::to_string(id.dev) + R"(,"inode":)" + std::to_string(id.inode) + "}}}");
    Server().Start();
    std::shared_ptr<CheckPoint> restored;
    // The lookup needs the identity and the name together, so it succeeds only if Start gave the
    // entry the name "logs".
    ASSERT_TRUE(CheckPointManager::Instance()->GetCheckPoint(id, "logs", restored)) << mLog.All();
    EXPECT_EQ(3, restored->mOffset);
}

} // namespace
} // namespace ferrow
