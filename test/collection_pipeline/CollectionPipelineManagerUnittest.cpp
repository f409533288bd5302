/*
 * Checks the process-wide CollectionPipelineManager from single lookups up to whole config updates
 * and the exit. The first tests put pipelines into its table directly through
 * test::RunningPipelines; the later ones build them from JSON and hand a PipelineConfigDiff to
 * UpdatePipelines. Recording plug-ins, runners and a file server write their calls as text through
 * one journal hook, so an order of steps is checked by comparing lists of strings. The manager,
 * queues and runners are shared by the whole process, so the update fixture removes the listed
 * pipelines again after each test.
 */
#include "collection_pipeline/CollectionPipelineManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/FileServerControl.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/timer/Timer.h"
#include "config/ConfigDiff.h"
#include "config/ConfigFeedbackReceiver.h"
#include "go_pipeline/FerrowPlugin.h"
#include "logger/Logger.h"
#include "runner/InputRunner.h"
#include "runner/ProcessorRunner.h"
#include "test/collection_pipeline/PipelineBuildSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {

namespace {

CollectionPipelineManager* Manager() {
    return CollectionPipelineManager::GetInstance();
}

// Sorted because the tests compare with a fixed list and must not depend on the order in which the
// table gives its names.
std::vector<std::string> SortedNames() {
    std::vector<std::string> names = Manager()->GetAllConfigNames();
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CollectionPipelineManagerTest, LookupsByName) {
    test::RunningPipelines running;
    // The manager is one instance for the process, so the empty table here also shows that no
    // earlier test left an entry behind.
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("never-added"));
    EXPECT_TRUE(Manager()->GetAllConfigNames().empty());

    std::shared_ptr<CollectionPipeline> a = running.Run("a");
    std::shared_ptr<CollectionPipeline> b = running.Run("b");
    EXPECT_EQ(a, Manager()->FindConfigByName("a"));
    EXPECT_EQ(b, Manager()->FindConfigByName("b"));
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("A")) << "names are exact";
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), SortedNames());

    // A null pipeline stands for removal: the name must vanish from the lookup and from the list,
    // while "b" stays.
    running.Set("a", nullptr);
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("a")) << "removed";
    EXPECT_EQ(std::vector<std::string>{"b"}, SortedNames());
}

// FindConfigByName shares ownership, so a pipeline that has left the table stays usable until the
// caller's handle goes. The weak_ptr observes that lifetime without prolonging it.
TEST(CollectionPipelineManagerTest, HandleKeepsItsPipelineAfterRemovalAndReplacement) {
    struct Case {
        const char* name;
        bool replace; // else remove
    };
    for (const Case& c : {Case{"removed", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        test::RunningPipelines running;
        std::weak_ptr<CollectionPipeline> watch = running.Run("p");
        std::shared_ptr<CollectionPipeline> handle = Manager()->FindConfigByName("p");
        ASSERT_NE(nullptr, handle);

        // With a null successor Set becomes a removal, so the one comparison below serves both
        // cases: it expects null after "removed" and the new pipeline after "replaced".
        std::shared_ptr<CollectionPipeline> successor = c.replace ? std::make_shared<CollectionPipeline>() : nullptr;
        running.Set("p", successor);
        EXPECT_EQ(successor, Manager()->FindConfigByName("p"));
        ASSERT_FALSE(watch.expired()) << "the handle still holds it";
        // Works on the pipeline after it left the table; one up and one down must bring the count
        // back to 0.
        handle->AddInProcessCount();
        handle->SubInProcessCount();
        EXPECT_EQ(0U, handle->GetInProcessCount());
        // The table let go in Set, so this drops the last reference and the watch must expire
        // right here, not at the end of the scope.
        handle.reset();
        EXPECT_TRUE(watch.expired()) << "the handle was the last holder";
    }
}

TEST(CollectionPipelineManagerTest, ClearAllPipelinesEmptiesTheTable) {
    test::RunningPipelines running;
    // Keeping the results as weak_ptr drops the shared handles at the end of each statement. A
    // shared_ptr here would keep the pipelines alive and fail the last check.
    std::weak_ptr<CollectionPipeline> a = running.Run("a");
    std::weak_ptr<CollectionPipeline> b = running.Run("b");
    Manager()->ClearAllPipelines();
    EXPECT_TRUE(Manager()->GetAllConfigNames().empty());
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("a"));
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("b"));
    EXPECT_TRUE(a.expired() && b.expired()) << "the table held the last handles";
}

// Readers only ever see the pipeline that ran before a replacement or the one after
// it, never a gap, and never an older one after a newer. The table holds the only
// long-lived handle, so a replaced pipeline dies in whichever thread lets go last.
TEST(CollectionPipelineManagerTest, LookupsDuringReplacementsNeverMissThePipeline) {
    constexpr uint32_t kReplacements = 1000;
    constexpr int kReaders = 8;
    test::RunningPipelines running;
    // The create time serves as a version number, 0 for the first pipeline and 1 to 1000 for the
    // replacements, so a reader can tell which one it got.
    auto make = [](uint32_t generation) {
        auto pipeline = std::make_shared<CollectionPipeline>();
        pipeline->GetContext().SetCreateTime(generation); // set before it is shared
        return pipeline;
    };
    // Version 0 must be in the table before a reader starts, or its first lookup would count as a
    // miss.
    running.Set("p", make(0));

    std::atomic<bool> done{false};
    std::atomic<int> readersStarted{0};
    // One slot per reader in each vector: the reader alone writes it and the main thread reads it
    // after the join, so the counts need no lock.
    std::vector<uint64_t> lookups(kReaders, 0);
    std::vector<uint64_t> misses(kReaders, 0);
    std::vector<uint64_t> backwards(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // The index is captured by value because the loop goes on changing its variable. The rest
        // is captured by reference and outlives the threads, which are joined below.
        readers.emplace_back([&, r] {
            readersStarted.fetch_add(1);
            uint32_t seen = 0;
            // At least one lookup after the last replacement.
            bool last = false;
            while (!last) {
                // The flag is read before the lookup. If it is true, the last Set has already
                // returned, so this lookup must give version 1000. Read after the lookup, it could
                // end the loop on an older pipeline.
                last = done.load();
                std::shared_ptr<CollectionPipeline> pipeline = Manager()->FindConfigByName("p");
                ++lookups[r];
                if (pipeline == nullptr) {
                    ++misses[r];
                    // The flag for the last round is already set at this point, so a miss in that
                    // round still ends the loop.
                    continue;
                }
                const uint32_t generation = pipeline->GetContext().GetCreateTime();
                // Seeing version 5 and then 4 counts as a step back. Seeing 5 twice, or 5 and then
                // 9, is fine, since a reader may skip versions.
                if (generation < seen) {
                    ++backwards[r];
                }
                seen = std::max(seen, generation);
                // The table may drop this pipeline at the same moment. The local shared_ptr keeps
                // it alive, and if it is the last one, the pipeline is destroyed in this thread at
                // the end of the round.
                pipeline->AddInProcessCount();
                pipeline->SubInProcessCount();
            }
            EXPECT_EQ(kReplacements, seen) << "reader " << r << " saw the last pipeline";
        });
    }
    // Without this wait the replacements could be over before some readers have started, and
    // nothing would overlap.
    while (readersStarted.load() < kReaders) {
        std::this_thread::yield();
    }
    for (uint32_t generation = 1; generation <= kReplacements; ++generation) {
        running.Set("p", make(generation));
    }
    // Must follow the last Set, since the readers take the flag as proof that version 1000 is in
    // the table.
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        // Guards the two checks below: zero misses would mean nothing for a reader that never
        // looked.
        EXPECT_LT(0U, lookups[r]);
        EXPECT_EQ(0U, misses[r]) << "reader " << r;
        EXPECT_EQ(0U, backwards[r]) << "reader " << r;
    }
}

} // namespace ferrow

namespace ferrow {

namespace {

using test::RecordingJournal;
namespace standin = test::standin;

// Notes the statuses of the names it is registered for, as "name STATUS".
class StatusRecorder : public ConfigFeedbackable {
public:
    // Hands the receiver a plain pointer to this object under each name. The destructor
    // unregisters the same names, so a recorder has to live through the updates it observes.
    explicit StatusRecorder(std::vector<std::string> names) : mNames(std::move(names)) {
        for (const auto& name : mNames) {
            ConfigFeedbackReceiver::GetInstance()->RegisterContinuousPipelineConfig(name, this);
        }
    }
    ~StatusRecorder() override {
        for (const auto& name : mNames) {
            ConfigFeedbackReceiver::GetInstance()->UnregisterContinuousPipelineConfig(name);
        }
    }
    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        // Entries of different names share one list, which lets a test check the order between
        // names as well, such as "A DELETED" before "B FAILED".
        mSeen.push_back(name + " " + std::string(ToStringView(status)));
    }
    // Statuses of the other config kinds are dropped, so the list holds those of continuous
    // pipelines alone.
    void FeedbackInstanceConfigStatus(const std::string&, ConfigFeedbackStatus) override {}
    void FeedbackOnetimePipelineConfigStatus(const std::string&, const std::string&, ConfigFeedbackStatus) override {}

    std::vector<std::string> mSeen;

private:
    std::vector<std::string> mNames;
};

// A file server that writes its calls into the recording journal.
class RecordingFileServer : public FileServerControl {
public:
    void Start() override { test::RecordCall("FileServer", "Start"); }
    // The flag becomes part of the entry, so a pause made for a config update reads
    // "Pause(update)" and can be told from a plain "Pause".
    void Pause(bool isConfigUpdate) override {
        test::RecordCall("FileServer", isConfigUpdate ? "Pause(update)" : "Pause");
    }
    void Resume(bool isConfigUpdate) override {
        test::RecordCall("FileServer", isConfigUpdate ? "Resume(update)" : "Resume");
    }
    void Stop() override { test::RecordCall("FileServer", "Stop"); }
};

// An input runner that writes its stops into the recording journal. Runners stay
// registered for the life of the process, so these are static.
class StopRecordingRunner : public InputRunner {
public:
    // The name is kept as a pointer, not copied, so it must live as long as the runner. The two
    // runners below pass string literals.
    StopRecordingRunner(const char* name, bool hasPlugins) : mName(name), mHasPlugins(hasPlugins) {}
    void Init() override {}
    void Stop() override { test::RecordCall(mName, "Stop"); }
    bool HasRegisteredPlugins() const override { return mHasPlugins; }

private:
    const char* mName;
    bool mHasPlugins;
};

// Claims to have no registered plug-ins, so an update is expected to stop it. BusyRunner claims
// the opposite and is left alone until the exit, which stops both.
StopRecordingRunner& IdleRunner() {
    static StopRecordingRunner sRunner("IdleRunner", false);
    return sRunner;
}
StopRecordingRunner& BusyRunner() {
    static StopRecordingRunner sRunner("BusyRunner", true);
    return sRunner;
}

// Where its pipeline stands when it stops and when it is destroyed: in the table or
// not, with its process queue or without.
class ProbeFlusher : public test::RecordingFlusher {
public:
    explicit ProbeFlusher(std::string type) : RecordingFlusher(std::move(type)) {}
    // Relies on Stop having run before, since that is where the name is filled in.
    ~ProbeFlusher() override { test::RecordCall("probe", Where(mConfigName).c_str()); }
    bool Stop(bool isPipelineRemoving) override {
        // Saved while the context is at hand, because the destructor looks the pipeline up by the
        // same name later.
        mConfigName = GetContext().GetConfigName();
        test::RecordCall("probe", (std::string(isPipelineRemoving ? "Stop(true)" : "Stop(false)") + " "
                                   + Where(mConfigName))
                                      .c_str());
        // The base runs after the probe's own entry, so that entry describes the state on arrival
        // in Stop.
        return RecordingFlusher::Stop(isPipelineRemoving);
    }

private:
    static std::string Where(const std::string& name) {
        // Asks the table and the queue manager anew at each call, so one pipeline can report
        // "listed,queue" when it stops and "unlisted,no queue" when it is destroyed.
        const bool listed = CollectionPipelineManager::GetInstance()->FindConfigByName(name) != nullptr;
        const bool queued = ProcessQueueManager::GetInstance()->IsValidToPush(QueueKeyManager::GetInstance()->GetKey(name));
        return std::string(listed ? "listed" : "unlisted") + "," + (queued ? "queue" : "no queue");
    }
    std::string mConfigName;
};

// Runs real updates on recording plug-ins and gathers their calls in one journal, which the tests
// read, and empty, through Take.
class CollectionPipelineUpdateTest : public test::PipelineBuildTest {
protected:
    void SetUp() override {
        PipelineBuildTest::SetUp();
        PluginRegistry::GetInstance()->RegisterFlusherCreator(
            std::make_unique<test::RecordingCreator<FlusherInstance, ProbeFlusher>>("flusher_probe"));
        // A function-local static is constructed at its first call, so both runners are touched
        // here to exist before the first update of a test.
        IdleRunner();
        BusyRunner();
        // The hook writes into this fixture object, so it is good for the life of the fixture
        // only.
        RecordingJournal() = [this](const std::string& entry) { mJournal.push_back(entry); };
    }
    void TearDown() override {
        // The manager outlives the test, so what is still listed leaves through an ordinary
        // update, before the base teardown runs.
        Remove(Manager()->GetAllConfigNames());
        Manager()->SetFileServer(nullptr);
        PipelineBuildTest::TearDown();
    }

    // One input of the given type, one native processor and one native flusher. With buildFails
    // the processor's Init is told to fail: the config itself passes the check, and the failure
    // comes when the pipeline is built.
    static CollectionConfig Config(const std::string& name, const std::string& input, bool buildFails = false) {
        return Checked(name,
                       R"({"inputs": [{"Type": ")" + input + R"("}], "processors": [{"Type": "processor_native", "InitFails": )"
                           + (buildFails ? "true" : "false") + R"(}], "flushers": [{"Type": "flusher_native"}]})");
    }
    static void Add(std::vector<CollectionConfig>&& configs) {
        PipelineConfigDiff diff;
        diff.mAdded = std::move(configs);
        Manager()->UpdatePipelines(diff);
    }
    static void Remove(const std::vector<std::string>& names) {
        PipelineConfigDiff diff;
        diff.mRemoved = names;
        Manager()->UpdatePipelines(diff);
    }
    // The journal entries that begin with one of the prefixes, then forgets the journal.
    std::vector<std::string> Take(const std::vector<std::string>& prefixes) {
        std::vector<std::string> taken;
        // Taken entries keep the order of the journal, not that of the prefixes, and the inner
        // break takes an entry once even if two prefixes fit.
        for (const std::string& entry : mJournal) {
            for (const std::string& prefix : prefixes) {
                // Searching backwards from position 0 can match at the start only. The prefix
                // "input_native" therefore also takes "input_native_b.Init", which the replacement
                // test relies on.
                if (entry.rfind(prefix, 0) == 0) {
                    taken.push_back(entry);
                    break;
                }
            }
        }
        // Entries that fit no prefix are lost as well, so one update can be read with a single
        // Take.
        mJournal.clear();
        return taken;
    }

    std::vector<std::string> mJournal;
};

TEST_F(CollectionPipelineUpdateTest, RemovalsThenReplacementsThenAdditionsEachReported) {
    // The list is filled with push_back, which moves each config in; a braced list would have to
    // copy them.
    Add([] {
        std::vector<CollectionConfig> configs;
        configs.push_back(Config("A", "input_native"));
        configs.push_back(Config("B", "input_native"));
        return configs;
    }());
    // Held to compare identity later: the failed build must leave this very object in the table.
    std::shared_ptr<CollectionPipeline> oldB = Manager()->FindConfigByName("B");
    ASSERT_NE(nullptr, oldB);
    test::TakeAlarms();
    // Registered after the first update, so the statuses which that update gave A and B do not
    // show up in the expected list.
    StatusRecorder statuses({"A", "B", "C"});
    test::LogCapture log;

    PipelineConfigDiff diff;
    diff.mRemoved.push_back("A");
    // The new B fails while it is built, and the update must still go on to C.
    diff.mModified.push_back(Config("B", "input_native", true));
    diff.mAdded.push_back(Config("C", "input_native"));
    Manager()->UpdatePipelines(diff);

    EXPECT_EQ((std::vector<std::string>{"A DELETED", "B FAILED", "C APPLIED"}), statuses.mSeen);
    EXPECT_EQ(oldB, Manager()->FindConfigByName("B")) << "the running B stays";
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("A"));
    EXPECT_NE(nullptr, Manager()->FindConfigByName("C"));
    EXPECT_EQ(1U, log.Count({"failed to build pipeline for existing config:keep current pipeline running", "config:B"}));
    EXPECT_EQ(1U, log.Count({"pipeline building for new config succeeded:begin to start pipeline", "config:C"}));
    size_t alarms = 0;
    for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
        // An alarm carries a count, so the counts are added up instead of the entries; a total of
        // 1 means it was raised once.
        if (alarm.message == "failed to build pipeline for existing config: keep current pipeline running, config: B") {
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarm.type);
            alarms += alarm.count;
        }
    }
    EXPECT_EQ(1U, alarms);
}

// The flusher is still listed and has its queue when it is stopped, and both are gone when it is
// destroyed. The test must not hold a shared handle to P meanwhile, or the probe's second entry
// would come after the comparison.
TEST_F(CollectionPipelineUpdateTest, ARemovalStopsThenDropsTheQueueThenTheEntry) {
    Add([] {
        std::vector<CollectionConfig> configs;
        configs.push_back(Checked("P", R"({"inputs": [{"Type": "input_native"}], "flushers": [{"Type": "flusher_probe"}]})"));
        return configs;
    }());
    mJournal.clear();
    Remove({"P"});
    EXPECT_EQ((std::vector<std::string>{"probe.Stop(true) listed,queue", "probe.unlisted,no queue"}), Take({"probe."}));
}

TEST_F(CollectionPipelineUpdateTest, ReplacementsBuildFirstThenStopTheOldAndStartTheNew) {
    Add([] {
        std::vector<CollectionConfig> configs;
        configs.push_back(Config("R", "input_native"));
        return configs;
    }());
    // Weak, so that the test does not keep the replaced pipeline alive and spoil the expiry check.
    std::weak_ptr<CollectionPipeline> old = Manager()->FindConfigByName("R");
    struct Case {
        const char* name;
        bool asAddition;
    };
    // Adding a name that already runs must act like a modification: the same order of calls, the
    // same single status.
    for (const Case& c : {Case{"a modification", false}, Case{"an addition of a running name", true}}) {
        SCOPED_TRACE(c.name);
        StatusRecorder statuses({"R"});
        mJournal.clear();
        PipelineConfigDiff diff;
        (c.asAddition ? diff.mAdded : diff.mModified).push_back(Config("R", "input_native_b"));
        Manager()->UpdatePipelines(diff);
        // Init of the new input comes before Stop of the old one, so a build that fails can still
        // leave the old pipeline running. Start comes last, so the two versions never collect side
        // by side.
        EXPECT_EQ((std::vector<std::string>{"input_native_b.Init", "input_native.Stop", "input_native_b.Start"}),
                  Take({"input_native"}));
        EXPECT_TRUE(old.expired()) << "the old pipeline went with its entry";
        EXPECT_EQ((std::vector<std::string>{"R APPLIED"}), statuses.mSeen);
        // The next round replaces this version.
        old = Manager()->FindConfigByName("R");
        // Goes back to the first input type, so the second round again replaces input_native by
        // input_native_b and can expect the same three entries.
        PipelineConfigDiff back;
        back.mModified.push_back(Config("R", "input_native"));
        Manager()->UpdatePipelines(back);
        old = Manager()->FindConfigByName("R");
    }
}

// An empty diff is enough, since the check on runners belongs to the update and not to a changed
// pipeline. A runner's Stop has to bear repeated calls, as the second round shows.
TEST_F(CollectionPipelineUpdateTest, RunnersWithoutPluginsAreStoppedAfterEveryUpdate) {
    for (int round = 0; round < 2; ++round) {
        mJournal.clear();
        PipelineConfigDiff empty;
        Manager()->UpdatePipelines(empty);
        EXPECT_EQ(std::vector<std::string>{"IdleRunner.Stop"}, Take({"IdleRunner", "BusyRunner"}))
            << "round " << round << ": also when already stopped";
    }
}

// One chain of updates in which each step builds on the table the step before left behind, so the
// steps cannot be reordered or run alone.
TEST_F(CollectionPipelineUpdateTest, TheFileServerStartsOnceThenPausesAroundFileChanges) {
    RecordingFileServer fileServer;
    Manager()->SetFileServer(&fileServer);
    // "input_native.Stop" is not in this list, so replacing a native input shows just the Start of
    // its successor.
    const std::vector<std::string> calls = {"FileServer", "input_file.Start", "input_file.Stop",
                                            "input_container_stdio.Start", "input_native.Start"};
    auto apply = [&](std::vector<std::string> removed, std::vector<CollectionConfig> modified,
                     std::vector<CollectionConfig> added) {
        mJournal.clear();
        PipelineConfigDiff diff;
        diff.mRemoved = std::move(removed);
        diff.mModified = std::move(modified);
        diff.mAdded = std::move(added);
        Manager()->UpdatePipelines(diff);
        return Take(calls);
    };
    auto one = [](CollectionConfig&& config) {
        std::vector<CollectionConfig> configs;
        configs.push_back(std::move(config));
        return configs;
    };

    EXPECT_EQ((std::vector<std::string>{"input_native.Start"}), apply({}, {}, one(Config("other", "input_native"))))
        << "no file input: nothing";
    EXPECT_EQ((std::vector<std::string>{"input_file.Start", "FileServer.Start"}),
              apply({}, {}, one(Config("files", "input_file"))))
        << "the first file update starts it after the pipelines";
    // A single pause and resume enclose the whole update, although it holds both a removal and an
    // addition.
    EXPECT_EQ((std::vector<std::string>{"FileServer.Pause(update)", "input_file.Stop", "input_container_stdio.Start",
                                        "FileServer.Resume(update)"}),
              apply({"files"}, {}, one(Config("stdout", "input_container_stdio"))));
    // A file pipeline replaced by another kind takes its options away while the file
    // threads may be using them: they are held meanwhile, whichever list it came in.
    EXPECT_EQ((std::vector<std::string>{"FileServer.Pause(update)", "input_native.Start", "FileServer.Resume(update)"}),
              apply({}, one(Config("stdout", "input_native")), {}));
    // The file server is running by now, so a new file input brings a pause and a resume instead
    // of the Start seen the first time. The next step needs this pipeline in place, hence the
    // ASSERT.
    ASSERT_EQ((std::vector<std::string>{"FileServer.Pause(update)", "input_file.Start", "FileServer.Resume(update)"}),
              apply({}, {}, one(Config("files", "input_file"))));
    // The name is running, so this addition is a replacement. The old version is the one that
    // reads files, and the pause must come before its Stop.
    EXPECT_EQ((std::vector<std::string>{"FileServer.Pause(update)", "input_file.Stop", "input_native.Start",
                                        "FileServer.Resume(update)"}),
              apply({}, {}, one(Config("files", "input_native"))));
    EXPECT_EQ((std::vector<std::string>{"input_native.Start"}), apply({}, one(Config("files", "input_native")), {}))
        << "neither version collects files";
}

TEST_F(CollectionPipelineUpdateTest, TheExitStopsInOrderAndProcessesWhatCameBeforeAndAfterTheInputsStopped) {
    RecordingFileServer fileServer;
    Manager()->SetFileServer(&fileServer);
    Add([] {
        std::vector<CollectionConfig> configs;
        configs.push_back(Config("kept", "input_native"));
        return configs;
    }());
    ASSERT_TRUE(FerrowPlugin::GetInstance()->LoadPluginBase());
    test::LogCapture log;
    // Every step leaves a line in one log, in call order.
    RecordingJournal() = [](const std::string& entry) { LOG_INFO(sLogger, ("step", entry)); };
    // Gives the host's stop call a line in the same log, so it can be placed among the other
    // steps.
    standin::SetStopHook([] { LOG_INFO(sLogger, ("step", "host StopAllPipelines")); });
    // The timer and the processing thread are started by hand, because the expected steps include
    // the end of each.
    Timer::GetInstance()->Init();
    ProcessorRunner::GetInstance()->Init();
    const QueueKey key = Manager()->FindConfigByName("kept")->GetContext().GetProcessQueueKey();
    auto group = [] {
        PipelineEventGroup one(std::make_shared<SourceBuffer>());
        one.AddLogEvent();
        return one;
    };

    // A group queued before the inputs stop is processed before the batches are flushed;
    // one queued after them (the self-monitor's last) before the threads end.
    ASSERT_TRUE(ProcessorRunner::GetInstance()->PushQueue(key, 0, group()));
    Manager()->StopInputs();
    ASSERT_TRUE(ProcessorRunner::GetInstance()->PushQueue(key, 0, group()));
    Manager()->StopAllPipelines();
    standin::SetStopHook(nullptr);
    // The teardown still removes "kept", so its calls go back to the fixture's journal.
    RecordingJournal() = [this](const std::string& entry) { mJournal.push_back(entry); };

    // The exit's own steps in order, and the groups' sends (on the processing thread)
    // each in the place that the queue they were in allows.
    std::vector<std::string> steps;
    // Holds for each send the number of steps logged before it: 7 means that steps 0 to 6 were
    // already there.
    std::vector<size_t> sends;
    for (const std::string& line : log.LinesWithoutLocation()) {
        // Has to come before the loop below, whose "step:flusher_native" would take a send for a
        // step and shift the indexes.
        if (line.find("step:flusher_native.Send") != std::string::npos) {
            sends.push_back(steps.size());
            continue;
        }
        for (const char* step : {"stop all pipelines:", "step:IdleRunner", "step:BusyRunner", "step:FileServer",
                                 "step:host", "step:flusher_native", "timer:stopped", "processor runner:stopped"}) {
            if (line.find(step) != std::string::npos) {
                // Cuts off what the log puts in front of the match and keeps the rest, such as the
                // thread number.
                steps.push_back(line.substr(line.find(step)));
                break;
            }
        }
    }
    EXPECT_EQ((std::vector<std::string>{"stop all pipelines:starts",
                                        "step:IdleRunner.Stop",
                                        "step:BusyRunner.Stop",
                                        "step:FileServer.Stop",
                                        "step:host StopAllPipelines",
                                        "timer:stopped successfully",
                                        "step:flusher_native.FlushAll",
                                        "processor runner:stopped successfully\tthreadNo:0",
                                        "step:flusher_native.FlushAll",
                                        "step:host StopAllPipelines",
                                        "stop all pipelines:succeeded"}),
              steps);
    // Index 6 is the first flush, 7 the threads' end.
    ASSERT_EQ(2U, sends.size());
    // The first group is sent while the exit is under way, so its exact place varies; 6 at most
    // means that the first flush was not yet logged. The second has one possible place, after step
    // 6 and before step 7.
    EXPECT_LE(sends[0], 6U) << "sent before the first flush";
    EXPECT_EQ(7U, sends[1]) << "sent after it and before the threads ended";
    // The argument goes from 1 to 0 between the two calls, which are the host steps at index 4 and
    // index 9.
    EXPECT_EQ((std::vector<std::string>{"StopAllPipelines|1", "StopAllPipelines|0"}),
              standin::EntriesStartingWith("StopAllPipelines|"));
    EXPECT_EQ(std::vector<std::string>{"kept"}, Manager()->GetAllConfigNames()) << "the table keeps its entries";
}

} // namespace

} // namespace ferrow
