/*
 * Drives the singleton pipeline manager with hand-made config diffs and checks what follows, and
 * in what order. A Json config names a test task, the registry builds it by type, and the task
 * writes its Init, Start and Stop into one shared list, where config statuses land too. Comparing
 * that list whole shows both which calls happened and how they interleave. Manager, registry and
 * receiver outlive a test, so the fixture registers, clears and finally removes pipelines around
 * each one.
 */
#include "task_pipeline/TaskPipelineManager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDiff.h"
#include "config/ConfigFeedbackReceiver.h"
#include "config/TaskConfig.h"
#include "task_pipeline/TaskRegistry.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

// Every call of every test task, as "<config> <call>", in order; statuses come in as
// "<config> <STATUS>".
std::vector<std::string>& Calls() {
    // Tasks are made by the registry and have no link to the fixture, so the list is a
    // process-wide static that must be cleared before a test compares it.
    static std::vector<std::string> sCalls;
    return sCalls;
}

// Its "task" object names it ("Id") and may refuse it ("Fails").
class TestTask : public Task {
public:
    const std::string& Name() const override { return mId; }
    bool Init(const Json::Value& config) override {
        // The id is read and noted before the refusal is decided, so a failed build still shows,
        // as in "C1 Init" followed by "C FAILED".
        mId = config["Id"].asString();
        Calls().push_back(mId + " Init");
        return !config.get("Fails", false).asBool();
    }
    bool Start() override {
        Calls().push_back(mId + " Start");
        return true;
    }
    bool Stop(bool isRemoving) override {
        Calls().push_back(mId + (isRemoving ? " Stop(true)" : " Stop(false)"));
        return true;
    }

private:
    std::string mId;
};

// Puts statuses into the same list as the task calls, which makes their relative order testable.
// Only continuous pipeline statuses are noted; the other two kinds are dropped.
class StatusNotes : public ConfigFeedbackable {
public:
    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) override {
        Calls().push_back(name + " " + std::string(ToStringView(status)));
    }
    void FeedbackInstanceConfigStatus(const std::string&, ConfigFeedbackStatus) override {}
    void FeedbackOnetimePipelineConfigStatus(const std::string&, const std::string&, ConfigFeedbackStatus) override {}
};

class TaskPipelineManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TaskRegistry::GetInstance()->RegisterCreator("task_test", [] { return std::make_unique<TestTask>(); });
        for (const char* name : {"A", "B", "C"}) {
            ConfigFeedbackReceiver::GetInstance()->RegisterContinuousPipelineConfig(name, &mNotes);
        }
        Calls().clear();
        test::TakeAlarms();
    }
    void TearDown() override {
        // The manager is a singleton, so pipelines left running would leak into the next test.
        // They go while mNotes is still registered, and the names are unregistered before mNotes
        // is destroyed with the fixture.
        TaskConfigDiff diff;
        diff.mRemoved = Manager()->GetAllPipelineNames();
        Manager()->UpdatePipelines(diff);
        for (const char* name : {"A", "B", "C"}) {
            ConfigFeedbackReceiver::GetInstance()->UnregisterContinuousPipelineConfig(name);
        }
    }

    static TaskPipelineManager* Manager() { return TaskPipelineManager::GetInstance(); }

    // The version's id is the name and `version`.
    static TaskConfig Config(const std::string& name, const std::string& version, bool fails = false) {
        // Task calls carry the id but statuses carry the config name: Config("B", "3", true)
        // yields "B3 Init" and then "B FAILED".
        auto detail = std::make_unique<Json::Value>();
        (*detail)["task"]["Type"] = "task_test";
        (*detail)["task"]["Id"] = name + version;
        (*detail)["task"]["Fails"] = fails;
        TaskConfig config(name, std::move(detail));
        // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in
        // a function with a result.
        EXPECT_TRUE(config.Parse());
        return config;
    }
    static void Apply(std::vector<std::string> removed,
                      std::vector<TaskConfig> modified,
                      std::vector<TaskConfig> added) {
        TaskConfigDiff diff;
        diff.mRemoved = std::move(removed);
        diff.mModified = std::move(modified);
        diff.mAdded = std::move(added);
        Manager()->UpdatePipelines(diff);
    }
    template <typename... Configs>
    static std::vector<TaskConfig> List(Configs&&... configs) {
        // An initializer list would copy its elements; pushing them one by one moves them, and the
        // comma fold keeps the argument order.
        std::vector<TaskConfig> list;
        (list.push_back(std::move(configs)), ...);
        return list;
    }

    StatusNotes mNotes;
};

TEST_F(TaskPipelineManagerTest, RemovalsThenModificationsThenAdditions) {
    Apply({}, {}, List(Config("A", "1"), Config("B", "1")));
    Calls().clear();
    for (bool modificationFails : {false, true}) {
        SCOPED_TRACE(modificationFails ? "the new B fails" : "the new B builds");
        if (modificationFails) {
            // The first round leaves B2 and C1 running, so A is added again and C removed to let
            // the same diff remove A and add C once more.
            Apply({}, {}, List(Config("A", "1")));
            Apply({"C"}, {}, {});
            Calls().clear();
        }
        test::LogCapture log;
        Apply({"A"}, List(Config("B", modificationFails ? "3" : "2", modificationFails)), List(Config("C", "1")));
        if (modificationFails) {
            EXPECT_EQ((std::vector<std::string>{"A1 Stop(true)", "A DELETED", "B3 Init", "B FAILED", "C1 Init",
                                                "C1 Start", "C APPLIED"}),
                      Calls())
                << "the running B is neither stopped nor restarted";
            EXPECT_EQ("B2", Manager()->FindPipelineByName("B")->GetConfig()->get("task", {})["Id"].asString())
                << "the version of the first round runs on";
            EXPECT_EQ(1U, log.Count({"failed to build task for existing config:keep current task running", "config:B"}));
            const auto alarms = test::TakeAlarms();
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            EXPECT_EQ("failed to build task for existing config: keep current task running, config: B",
                      alarms[0].message);
        } else {
            // B2 is initialised before B1 stops, so a failed build can leave the old task
            // untouched. Stop gets false for the replaced B1 and true for A1, which is removed for
            // good.
            EXPECT_EQ((std::vector<std::string>{"A1 Stop(true)", "A DELETED", "B2 Init", "B1 Stop(false)", "B2 Start",
                                                "B APPLIED", "C1 Init", "C1 Start", "C APPLIED"}),
                      Calls());
            EXPECT_EQ(1U, log.Count({"task building for existing config succeeded", "config:B"}));
        }
        EXPECT_EQ(nullptr, Manager()->FindPipelineByName("A"));
        Calls().clear();
    }
}

TEST_F(TaskPipelineManagerTest, AnAdditionOfARunningNameReplacesItsTask) {
    Apply({}, {}, List(Config("A", "1")));
    Calls().clear();
    Apply({}, {}, List(Config("A", "2")));
    EXPECT_EQ((std::vector<std::string>{"A2 Init", "A1 Stop(false)", "A2 Start", "A APPLIED"}), Calls());
    EXPECT_EQ(std::vector<std::string>{"A"}, Manager()->GetAllPipelineNames());
}

TEST_F(TaskPipelineManagerTest, LookupsAddNothing) {
    EXPECT_TRUE(Manager()->GetAllPipelineNames().empty());
    EXPECT_EQ(nullptr, Manager()->FindPipelineByName("nobody"));
    // The lookup above must not leave an empty entry under the unknown name.
    EXPECT_TRUE(Manager()->GetAllPipelineNames().empty());
    Apply({}, {}, List(Config("C", "1", true)));
    EXPECT_EQ(nullptr, Manager()->FindPipelineByName("C")) << "a failed addition leaves nothing";
    EXPECT_EQ((std::vector<std::string>{"C1 Init", "C FAILED"}), Calls());
}

} // namespace

} // namespace ferrow
