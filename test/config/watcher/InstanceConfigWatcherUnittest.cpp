/*
 * Exercises the scan of instance configuration directories and the manager that puts the resulting
 * diffs in force, using real files. A test changes something on disk, the watcher answers with a
 * diff, and the manager applies it before the next scan, since a later diff depends on what is
 * already in force. Expectations cover the diff in a short text form, the log lines and the
 * manager's content afterwards. The manager is one object for the whole process, so the fixture
 * empties it after each test. Two tests go without the watcher: one hands diffs to the manager
 * directly, one runs the start-up loading.
 */
#include "config/watcher/InstanceConfigWatcher.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/LocalInstanceConfigLoader.h"
#include "app_config/loader/AppConfigLoader.h"
#include "config/CollectionConfig.h"
#include "config/ConfigFeedbackReceiver.h"
#include "config/watcher/InstanceConfigManager.h"
#include "test/config/watcher/WatcherFixture.h"

DECLARE_string(conf_dir);
DECLARE_bool(ferrow_mode);

namespace ferrow {

namespace {

// Its public constructor lets the fixture own a watcher per test, so no test starts with files
// that an earlier one has already seen.
class TestInstanceWatcher : public InstanceConfigWatcher {
public:
    TestInstanceWatcher() = default;
};

InstanceConfigManager* Manager() {
    return InstanceConfigManager::GetInstance();
}

// "+a ~b -c" for the diff's lists.
std::string Render(const InstanceConfigDiff& diff) {
    // Lists come out in the fixed order added, modified, removed, with one blank between names: a
    // and b added and c removed give "+a +b -c". An empty diff gives an empty string, which is how
    // the tests state "no change".
    std::string out;
    auto add = [&out](const char* tag, const test::Strings& names) {
        for (const std::string& name : names) {
            out += (out.empty() ? "" : " ") + std::string(tag) + name;
        }
    };
    add("+", test::Names(diff.mAdded));
    add("~", test::Names(diff.mModified));
    add("-", diff.mRemoved);
    return out;
}

Json::Value Doc(const std::string& key, int value) {
    Json::Value doc(Json::objectValue);
    doc[key] = value;
    return doc;
}

} // namespace

class InstanceConfigWatcherTest : public test::WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        // The local directory is added first and the remote one second; the test of equal names
        // relies on this order when it expects the local file to win.
        mLocal = mDir.File("instance_config/local");
        std::filesystem::create_directories(mLocal);
        mWatcher.AddSource(mLocal);
        // This source comes with a mutex, the one that whoever writes into the directory would
        // share with the scan. The directory itself is made one line later, which is early enough
        // because nothing scans before SetUp ends.
        mWatcher.AddSource(mDir.File("instance_config/common_v2"), &mRemoteMutex);
        std::filesystem::create_directories(mDir.File("instance_config/common_v2"));
    }
    void TearDown() override {
        // A diff that removes every name the manager still holds brings it back to empty; without
        // it the configurations of one test would show up in the next.
        InstanceConfigDiff diff;
        diff.mRemoved = Manager()->GetAllConfigNames();
        Manager()->UpdateInstanceConfigs(diff);
        WatcherTest::TearDown();
    }
    // Scans and applies; the rendered diff.
    std::string Step() {
        InstanceConfigDiff diff = mWatcher.CheckConfigDiff();
        // Rendered before the update gets the diff, so the text shows what the scan returned,
        // whatever the update does with the lists.
        std::string rendered = Render(diff);
        if (!diff.IsEmpty()) {
            Manager()->UpdateInstanceConfigs(diff);
        }
        return rendered;
    }

    TestInstanceWatcher mWatcher;
    std::string mLocal;
    std::mutex mRemoteMutex;
};

TEST_F(InstanceConfigWatcherTest, ChangesOfTheDirectoriesBecomeDiffs) {
    struct Row {
        const char* what;
        std::function<void()> change;
        std::string diff;
        std::string line; // exact, without the location; "" for none to check
    };
    const std::string path = mLocal + "/a.json";
    // The rows build on each other and must stay in this order: each starts from the file and the
    // manager as the row before left them. So "disabled" yields "-a" because a was in force, while
    // the next disabled version yields nothing because a is already out, and "unparsable" leaves a
    // in force for "deleted" to remove.
    const std::vector<Row> rows = {
        {"new", [&] { Write("instance_config/local/a.json", R"({"k": 1})"); }, "+a",
         "info\t\tnew config found and passed topology check:prepare to load instanceConfig\tconfig:a"},
        {"unchanged", [] {}, "", "debug\t\texisting config file unchanged:skip current object"},
        {"touched, same content", [&] { Touch(path); }, "",
         "debug\t\texisting valid config file modified, but no change found:skip current object"},
        {"changed", [&] { Write("instance_config/local/a.json", R"({"k": 2})"); }, "~a",
         "info\t\texisting valid config modified and passed topology check:prepare to reload instanceConfig\tconfig:a"},
        {"disabled", [&] { Write("instance_config/local/a.json", R"({"enable": false, "k": 2})"); }, "-a",
         "info\t\texisting valid config modified and disabled:prepare to stop current running instanceConfig\tconfig:a"},
        {"disabled, again changed", [&] { Write("instance_config/local/a.json", R"({"enable": false})"); }, "",
         "info\t\texisting invalid config modified and disabled:skip current object\tconfig:a"},
        {"enabled again", [&] { Write("instance_config/local/a.json", R"({"k": 3})"); }, "+a",
         "info\t\texisting invalid config modified and passed topology check:prepare to load instanceConfig\tconfig:a"},
        {"unparsable: no diff, kept", [&] { Write("instance_config/local/a.json", "{"); }, "", ""},
        {"deleted", [&] { std::filesystem::remove(path); }, "-a",
         "info\t\texisting valid config is removed:prepare to stop current running instanceConfig\tconfig:a"},
        {"back: new again, disabled", [&] { Write("instance_config/local/a.json", R"({"enable": false})"); }, "",
         "info\t\tnew config found and disabled:skip current object\tconfig:a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        // Capturing starts after the change and ends with the row, so the lines checked belong to
        // this row's scan and update alone.
        test::LogCapture log;
        EXPECT_EQ(row.diff, Step());
        if (!row.line.empty()) {
            EXPECT_TRUE(test::HasLine(log, row.line)) << log.All();
        }
        EXPECT_TRUE(log.Contains({row.diff.empty() ? "config files scan done:no update"
                                                   : "config files scan done:got updates, begin to update instanceConfigs"}));
    }
    // The last row leaves a disabled file on disk, and a disabled configuration must not be in the
    // manager.
    EXPECT_EQ(nullptr, Manager()->FindInstanceConfigByName("a"));
}

// A directory that cannot be listed keeps its instance configurations until a complete
// listing shows them gone, whatever fails the listing.
TEST_F(InstanceConfigWatcherTest, ADirectoryThatCannotBeListedKeepsItsConfigs) {
    Write("instance_config/local/a.json", R"({"k": 1})");
    Write("instance_config/common_v2/b.json", R"({"k": 2})");
    ASSERT_EQ("+a +b", Step());
    const std::vector<std::string> dirs = {mLocal, mDir.File("instance_config/common_v2")};
    struct Fault {
        const char* what;
        int error;
        std::function<std::string()> scanUnder; // the scan's diff, or "skip: why"
    };
    const std::vector<Fault> faults = {
        {"out of descriptors", EMFILE,
         [&] {
             // Lives until the lambda returns, so the whole scan runs without a free descriptor;
             // the result is computed before it is destroyed and the descriptors come back.
             test::DescriptorsUsedUp used;
             if (!used.Failure().empty()) {
                 return "skip: " + used.Failure();
             }
             return Step();
         }},
        {"a loop of links where the directory was", ELOOP,
         [&] {
             // The directory is set aside and a link pointing to itself takes its name, so
             // resolving the path fails with ELOOP. The contents stay untouched under the ".away"
             // name.
             for (const std::string& dir : dirs) {
                 std::filesystem::rename(dir, dir + ".away");
                 std::filesystem::create_directory_symlink(dir, dir);
             }
             std::string diff = Step();
             // Undone before the diff is returned, since the caller's next scan must find the real
             // directories. Removing the link does not follow it.
             for (const std::string& dir : dirs) {
                 std::filesystem::remove(dir);
                 std::filesystem::rename(dir + ".away", dir);
             }
             return diff;
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        test::LogCapture log;
        const std::string diff = fault.scanUnder();
        // A fault that could not be produced here is printed and passed over, so the other one is
        // still tested.
        if (diff.rfind("skip: ", 0) == 0) {
            std::cout << fault.what << ": " << diff << "\n";
            continue;
        }
        EXPECT_EQ("", diff) << log.All();
        for (const std::string& dir : dirs) {
            // One line per directory with the expected errno value proves that the listing did
            // fail; an empty diff alone would also fit a scan that met no fault.
            EXPECT_EQ(1U,
                      log.Count({"keep the configs of the dir as they are", "dir path:" + dir, "error code:" + std::to_string(fault.error)}))
                << log.All();
        }
        // With the directories readable again and the files unchanged, there is nothing to catch
        // up on.
        EXPECT_EQ("", Step());
    }
    std::filesystem::remove(mLocal + "/a.json");
    EXPECT_EQ("-a", Step());
    EXPECT_NE(nullptr, Manager()->FindInstanceConfigByName("b"));
}

TEST_F(InstanceConfigWatcherTest, SourcesRegionFileAndSubdirectories) {
    // Both files give the name "a", since the extension is not part of it, so they compete
    // although one is JSON and the other YAML.
    Write("instance_config/local/a.json", R"({"k": 1})");
    Write("instance_config/common_v2/a.yaml", "k: 2\n");
    Write("instance_config/local/region_config.json", R"({"region": "x"})");
    // A directory with a configuration file's extension: it passes by name and has to be turned
    // down by its type.
    std::filesystem::create_directories(mLocal + "/sub.json");
    for (int scan = 0; scan < 2; ++scan) {
        test::LogCapture log;
        EXPECT_EQ(scan == 0 ? "+a" : "", Step());
        EXPECT_EQ(1U, log.Count({"more than 1 config with the same name is found", "common_v2/a.yaml"}))
            << "the local one wins, at every scan";
        EXPECT_EQ(0U, log.Count({"region_config"})) << log.All();
        EXPECT_TRUE(test::HasLine(
            log, "debug\t\tconfig file is not a regular file:skip current object\tfilepath:" + mLocal + "/sub.json"));
    }
    // Source directory and value together show which file was taken: k is 1 in the local one and 2
    // in the remote one.
    EXPECT_EQ(mLocal, Manager()->FindInstanceConfigByName("a")->mSourceDir);
    EXPECT_EQ(1, Manager()->FindInstanceConfigByName("a")->mDetail["k"].asInt());
}

TEST_F(InstanceConfigWatcherTest, ManagerAppliesDiffsOnce) {
    int calls = 0;
    static std::function<bool()> callback;
    callback = [&] {
        ++calls;
        return true;
    };
    AppConfig::GetInstance()->RegisterCallback("qwatch_added", &callback);
    AppConfig::GetInstance()->RegisterCallback("qwatch_removed", &callback);
    test::StatusRecorder provider;
    // The provider is registered for "never" too, a name that is not added anywhere in this test,
    // to see what feedback the removal of an unknown name gives.
    for (const char* name : {"added", "removed", "never"}) {
        ConfigFeedbackReceiver::GetInstance()->RegisterInstanceConfig(name, &provider);
    }

    InstanceConfigDiff first;
    first.mAdded.emplace_back("removed", Doc("qwatch_removed", 1), mLocal);
    first.mAdded.emplace_back("Upper", Doc("qwatch_upper", 1), mLocal);
    Manager()->UpdateInstanceConfigs(first);
    const std::shared_ptr<InstanceConfig> earlier = Manager()->FindInstanceConfigByName("removed");
    // The first update ran the callback and may have told the provider; both records are cleared
    // so that the numbers below count the second diff alone.
    calls = 0;
    provider.mSeen.clear();

    InstanceConfigDiff diff;
    diff.mAdded.emplace_back("added", Doc("qwatch_added", 1), mLocal);
    diff.mRemoved = {"removed", "never"};
    Manager()->UpdateInstanceConfigs(diff);
    // The diff adds qwatch_added and takes qwatch_removed away, and both keys have this callback.
    // A load after each change could have called it twice.
    EXPECT_EQ(1, calls) << "one load after both changes";
    const Json::Value& local = AppConfig::GetInstance()->GetLocalConfig();
    EXPECT_TRUE(local.isMember("qwatch_added"));
    EXPECT_FALSE(local.isMember("qwatch_removed"));
    EXPECT_EQ((test::Strings{"added APPLIED", "removed DELETED", "never DELETED"}), provider.mSeen);
    // Capital letters come before small ones in byte order, 'U' being 0x55 and 'a' 0x61.
    EXPECT_EQ((test::Strings{"Upper", "added"}), Manager()->GetAllConfigNames()) << "byte-wise order";
    ASSERT_NE(nullptr, earlier);
    EXPECT_EQ(1, earlier->mDetail["qwatch_removed"].asInt()) << "a handle taken earlier keeps its record";

    InstanceConfigDiff modify;
    modify.mModified.emplace_back("Upper", Doc("qwatch_upper", 2), mLocal);
    // Taken before the modification: the old record must still read 1 while a new lookup reads 2,
    // so an update replaces the record and does not write into one that a reader holds.
    const std::shared_ptr<InstanceConfig> before = Manager()->FindInstanceConfigByName("Upper");
    Manager()->UpdateInstanceConfigs(modify);
    EXPECT_EQ(1, before->mDetail["qwatch_upper"].asInt());
    EXPECT_EQ(2, Manager()->FindInstanceConfigByName("Upper")->mDetail["qwatch_upper"].asInt());

    // The receiver was given a pointer to the local provider, so the names must be unregistered
    // before the provider goes out of scope.
    for (const char* name : {"added", "removed", "never"}) {
        ConfigFeedbackReceiver::GetInstance()->UnregisterInstanceConfig(name);
    }
}

// A local instance configuration present at start is in force when loading ends: the
// loader's steps after the instance layer read it.
TEST_F(InstanceConfigWatcherTest, StartUpAppliesLocalInstanceConfigsInsideTheLoading) {
    // Puts the flags changed below, and those changed by the loading, back at the end of the test.
    gflags::FlagSaver saver;
    FLAGS_ferrow_mode = false;
    FLAGS_conf_dir = mDir.File("startconf");
    // Starts as false, so that finding it true afterwards shows that start.json was read and its
    // value reached the flag during the loading.
    FLAGS_enable_env_ref_in_config = false;
    mDir.Write("startconf/instance_config/local/start.json", R"({"enable_env_ref_in_config": true})");
    SetLocalInstanceConfigLoader(LoadLocalInstanceConfigDir);
    AppConfig::GetInstance()->SetProcessExecutionDir(mDir.Path() + "/");
    AppConfigLoader(*AppConfig::GetInstance()).LoadAppConfig("");
    // The hook is process-wide; it is taken out again so that a later loading in this process does
    // not read instance configurations through it.
    SetLocalInstanceConfigLoader(nullptr);
    EXPECT_TRUE(FLAGS_enable_env_ref_in_config);
    EXPECT_NE(nullptr, Manager()->FindInstanceConfigByName("start"));
}

} // namespace ferrow
