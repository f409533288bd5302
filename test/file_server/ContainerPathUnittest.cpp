/*
 * Follows container commands through ConfigManager. UpdateContainerPath queues them,
 * IsUpdateContainerPaths decides under a rate limit whether there is work, and
 * DoUpdateContainerPaths applies them to the named configuration's options. Other tests save the
 * containers to a JSON file, load them into a second manager, kill a process while it saves, and
 * turn stop commands into events. The fixture swaps in a fake clock and a temporary save file, and
 * a configuration has to be registered before commands can reach it.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/JsonFile.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "test/support/FakeClock.h"
#include "test/support/FileConfigs.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

// Containers without a saved "Path" sit in "/ferrow_host/<ID>".
bool HostResolver(ContainerInfo& info, const CollectionPipelineContext*, const FileDiscoveryOptions*) {
    // A directory restored from the save file must survive this step; overwriting it would lose
    // the one thing that the saved "Path" adds.
    if (info.mContainerBaseDir.empty()) {
        info.mContainerBaseDir = "/ferrow_host/" + info.mID;
    }
    return true;
}

// The start of a 180-second window, in seconds.
constexpr int64_t kWindowStart = 1700000100;
// Offsets in the tests count from a window boundary: 1700000100 is 9444445 * 180, so +30 is in the
// same window and +180 opens the next.
static_assert(kWindowStart % 180 == 0);

// Owns the manager under test and the configurations it acts on. Tests move time with AtSecond and
// compare containers through Ids.
class ContainerPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetFileServerClockForTest(mClock.AsFunction());
        mManager.SetDockerConfigPath(PathFile());
    }
    // Runs before the members are destroyed, so the installed function is gone while the clock
    // behind it still exists.
    void TearDown() override { SetFileServerClockForTest(nullptr); }

    static std::string PathFile(const test::TempDir& dir) { return dir.File("docker_path_config.json"); }
    std::string PathFile() const { return PathFile(mTemp); }

    // A registered container configuration with the given containers.
    test::FileConfig& AddContainerConfig(const std::string& name, const std::vector<std::string>& ids = {}) {
        // Each configuration is held by pointer, so references handed out earlier stay valid when
        // the vector grows.
        mConfigs.push_back(std::make_unique<test::FileConfig>(name, test::FilePathParams("/logs/*.log")));
        FileDiscoveryOptions& options = mConfigs.back()->Options();
        options.SetEnableContainerDiscoveryFlag(true);
        options.SetContainerBaseDirResolver(&HostResolver);
        // The list has to be in place before the loop below, since an update without one is
        // refused.
        options.SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
        for (const std::string& id : ids) {
            // These containers go straight into the options and bypass the manager's queue, so a
            // test starts with no pending commands. The ID is pasted into the JSON unescaped and
            // must not contain quotes or backslashes.
            EXPECT_TRUE(options.UpdateContainerInfo(test::ParseJsonText(R"({"ID":")" + id + R"("})"),
                                                    &mConfigs.back()->Context()));
        }
        return mConfigs.back()->Register();
    }
    static std::vector<std::string> Ids(test::FileConfig& config) {
        std::vector<std::string> ids;
        for (const ContainerInfo& info : *config.Options().GetContainerInfo()) {
            // Joins ID and directory, as in "a@/ferrow_host/a", so one comparison covers
            // membership, order and resolved path.
            ids.push_back(info.mID + "@" + info.mContainerBaseDir);
        }
        return ids;
    }
    static std::unique_ptr<ContainerPathCmd> Cmd(const std::string& config, bool isDelete, const std::string& params) {
        return std::make_unique<ContainerPathCmd>(config, isDelete, test::ParseJsonText(params));
    }
    // The fake clock is set in microseconds.
    void AtSecond(int64_t second) { mClock.Set(second * 1000000); }

    gflags::FlagSaver mFlags;
    test::FakeClock mClock{kWindowStart * 1000000};
    test::TempDir mTemp;
    test::LogCapture mLog;
    ConfigManager mManager;
    std::vector<std::unique_ptr<test::FileConfig>> mConfigs;
};

} // namespace

// An accepted check needs three seconds since the last accepted one and fewer than ten already
// accepted in the window. The check itself applies nothing, so the one queued command serves the
// whole test.
TEST_F(ContainerPathTest, UpdatesAreRateLimitedPerWindow) {
    AddContainerConfig("cfg", {"a"});
    // A delete counts as a change without being compared, so a false result below can come only
    // from the rate limit.
    mManager.UpdateContainerPath(Cmd("cfg", true, R"({"ID":"a"})"));
    // Ten accepted checks three seconds apart, then the window's count is spent.
    for (int i = 0; i < 10; ++i) {
        AtSecond(kWindowStart + 3 * i);
        EXPECT_TRUE(mManager.IsUpdateContainerPaths()) << i;
    }
    AtSecond(kWindowStart + 30);
    EXPECT_FALSE(mManager.IsUpdateContainerPaths());
    // The commands wait for a later pass; the next window lets them through at once.
    EXPECT_EQ(1U, mManager.GetPendingContainerPaths().size());
    // The fresh window resets the count but not the spacing: +181 is one second after an accepted
    // check and is refused, while +183 passes.
    AtSecond(kWindowStart + 180);
    EXPECT_TRUE(mManager.IsUpdateContainerPaths());
    AtSecond(kWindowStart + 181);
    EXPECT_FALSE(mManager.IsUpdateContainerPaths());
    AtSecond(kWindowStart + 183);
    EXPECT_TRUE(mManager.IsUpdateContainerPaths());
}

// An add is compared with the registered configuration and dropped if it changes nothing or the
// configuration is unknown. A delete always calls for an update here, even for an unknown
// configuration.
TEST_F(ContainerPathTest, OnlyCommandsThatChangeARegisteredConfigurationCallForAnUpdate) {
    AddContainerConfig("cfg", {"a"});
    struct Case {
        const char* name;
        std::string config;
        bool isDelete;
        std::string params;
        bool update;
    };
    // The rows build on each other: "b" is added by the third, and the fourth removes "a", which
    // leaves "b" alone at the end.
    const std::vector<Case> cases = {
        {"unchanged add", "cfg", false, R"({"ID":"a"})", false},
        {"unregistered configuration", "gone", false, R"({"ID":"b"})", false},
        {"new container", "cfg", false, R"({"ID":"b"})", true},
        {"delete", "cfg", true, R"({"ID":"a"})", true},
        {"delete of an unregistered configuration", "gone", true, R"({"ID":"a"})", true},
    };
    int64_t second = kWindowStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtSecond(second += 180); // a new window each, out of the rate limit's way
        mLog.Clear();
        mManager.UpdateContainerPath(Cmd(c.config, c.isDelete, c.params));
        EXPECT_EQ(c.update, mManager.IsUpdateContainerPaths());
        EXPECT_TRUE(mLog.Contains({"check container path update flag:" + std::string(c.update ? "true" : "false"),
                                   "size:1"}));
        // The check itself discards commands that change nothing; the others stay queued until
        // they are applied below.
        EXPECT_EQ(c.update ? 1U : 0U, mManager.GetPendingContainerPaths().size());
        mManager.DoUpdateContainerPaths();
    }
    EXPECT_EQ((std::vector<std::string>{"b@/ferrow_host/b"}), Ids(*mConfigs[0]));
    // The log is cleared at the start of each row, so this line comes from the last one, where
    // applying the delete found no configuration.
    EXPECT_TRUE(mLog.Contains({"invalid container path update cmd:gone"}));
}

// The base directory of a live command must come from the resolver, so "Path" is stripped as the
// command is queued, both at the top level and in each "AllCmd" element. Only the save file may
// carry it.
TEST_F(ContainerPathTest, LiveCommandsCannotChooseTheHostDirectory) {
    AddContainerConfig("cfg");
    mManager.UpdateContainerPath(Cmd("cfg", false, R"({"ID":"a","Path":"/ferrow_host/elsewhere"})"));
    mManager.UpdateContainerPath(
        Cmd("cfg", false, R"({"AllCmd":[{"ID":"b","Path":"/ferrow_host/x"},{"ID":"c","Path":"/ferrow_host/y"}]})"));
    for (const ContainerPathCmd& cmd : mManager.GetPendingContainerPaths()) {
        EXPECT_FALSE(cmd.mParams.isMember("Path"));
        // The first command has no "AllCmd"; reading it from a const value gives null, and the
        // loop runs zero times.
        for (const Json::Value& element : cmd.mParams["AllCmd"]) {
            EXPECT_FALSE(element.isMember("Path"));
        }
    }
    mManager.DoUpdateContainerPaths();
    // Commands apply in the order they arrived, so the full list replaces the "a" added before it.
    EXPECT_EQ((std::vector<std::string>{"b@/ferrow_host/b", "c@/ferrow_host/c"}), Ids(*mConfigs[0]));
}

TEST_F(ContainerPathTest, SavedContainersComeBackInANewInstance) {
    test::FileConfig& config = AddContainerConfig("cfg");
    mManager.UpdateContainerPath(Cmd("cfg", false, R"({"AllCmd":[{"ID":"a"},{"ID":"b","LogPath":"/l"}]})"));
    mManager.DoUpdateContainerPaths();
    // A base directory that no resolver would give: only the saved "Path" restores it.
    config.Options().GetContainerInfo()->at(0).mContainerBaseDir = "/ferrow_host/var/a";
    mManager.SaveDockerConfig();
    EXPECT_TRUE(mLog.Contains({"dump docker path info:" + PathFile()}));

    Json::Value root;
    ASSERT_EQ(0, ParseConfig(PathFile(), root));
    EXPECT_EQ("0.1.0", root["version"].asString());
    ASSERT_EQ(2U, root["detail"].size());
    EXPECT_EQ("cfg", root["detail"][0]["config_name"].asString());
    EXPECT_EQ("a", root["detail"][0]["container_id"].asString());
    // The parameters are stored as JSON text inside a string, not as a nested object, and need a
    // second parse.
    ASSERT_TRUE(root["detail"][0]["params"].isString());
    const Json::Value params = test::ParseJsonText(root["detail"][0]["params"].asString());
    EXPECT_EQ("/ferrow_host/var/a", params["Path"].asString());

    // Emptied so that whatever appears afterwards must have come from the file. The second manager
    // starts with no commands of its own and reaches the same registered configuration.
    config.Options().SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    ConfigManager restarted;
    restarted.SetDockerConfigPath(PathFile());
    restarted.LoadDockerConfig();
    // "a" returns to its saved directory, not to the "/ferrow_host/a" that the resolver would
    // give.
    EXPECT_EQ((std::vector<std::string>{"a@/ferrow_host/var/a", "b@/ferrow_host/b"}), Ids(config));
    EXPECT_EQ("/l", config.Options().GetContainerInfo()->at(1).mLogPath);
    EXPECT_TRUE(mLog.Contains({"recover container base dir from checkpoint:/ferrow_host/var/a"}));
    EXPECT_TRUE(mLog.Contains({"load docker path, config:cfg", "container id:a"}));

    // Without containers "detail" is null.
    config.Options().SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    mManager.SaveDockerConfig();
    ASSERT_EQ(0, ParseConfig(PathFile(), root));
    EXPECT_EQ("0.1.0", root["version"].asString());
    // Has to come before the line below: indexing a non-const JSON object creates a missing key as
    // null, which would hide its absence.
    EXPECT_TRUE(root.isMember("detail"));
    EXPECT_TRUE(root["detail"].isNull());
}

// Loading applies the saved containers at once, without a separate DoUpdateContainerPaths call.
// One bad element costs only itself, and what was loaded goes ahead of commands already waiting.
TEST_F(ContainerPathTest, LoadingSkipsBadElementsAndQueuesAheadOfLiveCommands) {
    test::FileConfig& config = AddContainerConfig("cfg");
    struct Case {
        const char* name;
        const char* file; // null: no file at all
        std::vector<std::string> errors;
        std::vector<std::string> containers;
    };
    // A missing file and parameters that are not a string are passed over without an error line.
    // Broken JSON, in the file or in a parameter string, gives one, and so does an empty object,
    // which has no ID.
    const std::vector<Case> cases = {
        {"missing file", nullptr, {}, {}},
        {"not JSON", "{\"detail\": [", {"invalid docker config json:2"}, {}},
        {"params as an object",
         R"({"version":"0.1.0","detail":[{"config_name":"cfg","container_id":"a","params":{"ID":"a"}}]})",
         {},
         {}},
        {"params of an empty object",
         R"({"version":"0.1.0","detail":[{"config_name":"cfg","container_id":"a","params":"{}"}]})",
         {"invalid docker container params:{}\terrorMsg:"},
         {}},
        {"one good element beside a bad one",
         R"({"detail":[{"config_name":"cfg","container_id":"a","params":"{bad json"},)"
         R"({"config_name":"cfg","container_id":"b","params":"{\"ID\":\"b\"}"}]})",
         {"invalid docker container params:{bad json"},
         {"b@/ferrow_host/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // List, file and log are all reset, so no row sees leftovers of the one before.
        config.Options().SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
        unlink(PathFile().c_str());
        if (c.file != nullptr) {
            mTemp.Write("docker_path_config.json", c.file);
        }
        mLog.Clear();
        mManager.LoadDockerConfig();
        std::vector<std::string> errors;
        for (const std::string& line : mLog.Lines()) {
            if (line.rfind("error\t", 0) == 0) {
                errors.push_back(line);
            }
        }
        // Stops the test on a different count, since the loop below indexes both vectors together.
        ASSERT_EQ(c.errors.size(), errors.size()) << mLog.All();
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_NE(std::string::npos, errors[i].find(c.errors[i])) << errors[i];
        }
        EXPECT_EQ(c.containers, Ids(config));
    }
    EXPECT_TRUE(mLog.Contains({"load docker path, config:cfg", "container id:b", "params:{\"ID\":\"b\"}"}));

    // A queued list replaces the loaded container only when it is applied after it.
    config.Options().SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    mTemp.Write("docker_path_config.json",
                R"({"detail":[{"config_name":"cfg","container_id":"a","params":"{\"ID\":\"a\"}"}]})");
    // Queued before the load on purpose. Had the loaded "a" been applied after this list, the
    // result would be "c" and "a" instead of "c" alone.
    mManager.UpdateContainerPath(Cmd("cfg", false, R"({"AllCmd":[{"ID":"c"}]})"));
    mManager.LoadDockerConfig();
    EXPECT_EQ((std::vector<std::string>{"c@/ferrow_host/c"}), Ids(config));
}

// A kill loses no page cache, so the file lives in memory where the file system offers
// one: the syncs then cost nothing on a busy disk, and what a kill leaves is the same.
// A save that writes the file in place fails within the first few rounds; fifty leave
// a wide margin.
TEST_F(ContainerPathTest, AKilledWriterLeavesTheOldOrTheNewFile) {
    // The variable has to be set before memoryDir is created, as it can affect only directories
    // made afterwards.
    test::ScopedEnv env;
    if (std::filesystem::is_directory("/dev/shm")) {
        env.Set("TMPDIR", "/dev/shm");
    }
    const test::TempDir memoryDir;
    mManager.SetDockerConfigPath(PathFile(memoryDir));
    test::FileConfig& config = AddContainerConfig("cfg", {"a"});
    // Leaves a complete file in place before the first child starts, so there is an old version to
    // fall back on.
    mManager.SaveDockerConfig();
    // A fixed seed repeats the same sequence of save counts on each run; the exact moment of the
    // kill still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 50; ++round) {
        // The child writes one byte per finished save, which tells the parent how far it has got.
        int ticks[2];
        ASSERT_EQ(0, pipe(ticks));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child changes its own copy of the configuration, so the parent's list stays at "a"
        // and each round starts from the same state.
        if (child == 0) {
            // With no reader left but the parent, a child whose parent has died ends at its next
            // write instead of saving forever.
            close(ticks[0]);
            for (int i = 0;; ++i) {
                // Alternates between one and two containers, so each save changes the file.
                if (i % 2 == 0) {
                    config.Options().UpdateContainerInfo(test::ParseJsonText(R"({"ID":"b"})"), &config.Context());
                } else {
                    config.Options().RemoveContainerInfo(test::ParseJsonText(R"({"ID":"b"})"));
                }
                mManager.SaveDockerConfig();
                const char tick = 't';
                if (write(ticks[1], &tick, 1) != 1) {
                    // Leaves without running the exit handlers inherited from the test process.
                    _exit(0);
                }
            }
        }
        // Without this the parent would hold the write end itself, and the read below could never
        // see end of file if the child died early.
        close(ticks[1]);
        // The child is killed somewhere inside one of its next saves.
        const int wanted = std::uniform_int_distribution<int>(1, 4)(random);
        char tick;
        for (int seen = 0; seen < wanted && read(ticks[0], &tick, 1) == 1; ++seen) {
        }
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so nothing can write to the file while it is
        // checked.
        waitpid(child, &status, 0);
        close(ticks[0]);

        Json::Value root;
        // A half-written file would fail to parse here. One or two containers are both right,
        // depending on which save was the last to take effect.
        ASSERT_EQ(0, ParseConfig(PathFile(memoryDir), root)) << "round " << round;
        const Json::ArrayIndex size = root["detail"].size();
        ASSERT_TRUE(size == 1 || size == 2) << "round " << round;
        EXPECT_EQ("a", root["detail"][0]["container_id"].asString());
    }
}

// A stop command yields an event only if its configuration is registered and lists the container.
// The other two commands are used up without one.
TEST_F(ContainerPathTest, AStoppedListedContainerBecomesOneEvent) {
    test::FileConfig& config = AddContainerConfig("cfg", {"a", "b"});
    mManager.UpdateContainerStopped(Cmd("cfg", false, R"({"ID":"b"})"));
    mManager.UpdateContainerStopped(Cmd("cfg", false, R"({"ID":"unknown"})"));
    mManager.UpdateContainerStopped(Cmd("gone", false, R"({"ID":"a"})"));
    std::vector<Event*> events;
    mManager.GetContainerStoppedEvent(events);
    ASSERT_EQ(1U, events.size());
    // The caller owns the returned events, so the raw pointer is wrapped before any check.
    std::unique_ptr<Event> event(events[0]);
    EXPECT_EQ(264, event->GetType());
    EXPECT_EQ(-1, event->GetWd());
    // The event's source is the container's base directory on the host, with the object left
    // empty.
    EXPECT_EQ("/ferrow_host/b", event->GetSource());
    EXPECT_EQ("", event->GetObject());
    EXPECT_EQ("cfg", event->GetConfigName());
    EXPECT_EQ("b", event->GetContainerID());
    EXPECT_FALSE(config.Options().GetContainerInfo()->at(0).mStopped);
    EXPECT_TRUE(config.Options().GetContainerInfo()->at(1).mStopped);
    EXPECT_TRUE(mManager.GetPendingContainerStopped().empty());
}

} // namespace ferrow
