/*
 * Checks how SourceManager loads its driver library and which entry points it calls, using a
 * scripted driver that records every call and can be told to fail. Most tests keep that driver
 * loaded in the test process, let a manager act, and compare the recorded calls, often after the
 * manager's destruction has added its removals and deinit. Recorded calls and scripted results are
 * state shared through the driver, so they are reset before a test or a table row relies on them.
 * Load failures are provoked by giving the manager its own directory or address lookup. The last
 * tests run a manager in a child process and read its calls back from a log file.
 */
#include "ebpf/SourceManager.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "common/MachineInfoUtil.h"
#include "ebpf/Config.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/ScriptedDriverClient.h"
#include "test/support/ebpf_driver/ScriptedDriverLog.h"

namespace ferrow::ebpf {

using holvet::PluginType;
using test::DriverCall;
using test::LogCapture;
using test::ScopedEnv;
using test::ScriptedDriver;
using test::TempDir;

namespace {

const std::string kDriverFile = "libnetwork_observer.so";

// Must name the file a default-constructed manager loads, because the manager's calls are read
// back through the fixture's mDriver. The directory is expected to end in a slash, as nothing is
// put between the two parts.
std::string DriverPath() {
    return GetProcessExecutionDir() + kDriverFile;
}

// A record for `type` with the settings alternative that belongs to it.
std::unique_ptr<holvet::eBPFConfig> MakeRecord(PluginType type) {
    auto record = std::make_unique<holvet::eBPFConfig>();
    record->mPluginType = type;
    switch (type) {
        case PluginType::PROCESS_SECURITY:
            record->mConfig = holvet::ProcessConfig{};
            break;
        case PluginType::FILE_SECURITY:
            record->mConfig = holvet::FileSecurityConfig{};
            break;
        case PluginType::NETWORK_SECURITY:
            record->mConfig = holvet::NetworkSecurityConfig{};
            break;
        // NETWORK_OBSERVE ends up here: its settings are the alternative a fresh record already
        // holds, which is why a later test can std::get them from such a record.
        default:
            break;
    }
    return record;
}

// (entry, operation code) of each call, "deinit" without a code.
std::vector<std::string> Entries(const std::vector<DriverCall>& calls) {
    std::vector<std::string> out;
    for (const DriverCall& call : calls) {
        // Gives "init 0", "update 1", "suspend 2" and "removep 3" for the operations in these
        // tests, so a whole call sequence can be compared at once.
        out.push_back(call.entry == "deinit" ? call.entry : call.entry + " " + std::to_string(call.operation));
    }
    return out;
}

} // namespace

class SourceManagerUnittest : public ::testing::Test {
protected:
    void SetUp() override {
        mDriver = std::make_unique<ScriptedDriver>(DriverPath());
        ASSERT_NE(nullptr, mDriver->Control()) << mDriver->Error();
        // The driver's state can outlast a test, so old calls and scripted failures are cleared
        // here; otherwise a -1 left by one test would make the next one's start fail.
        mDriver->Control()->ClearCalls();
        for (const char* entry : {"init", "update", "suspend", "removep"}) {
            mDriver->Control()->SetResult(entry, 0);
        }
    }

    // Each TEST_F body is a class derived from this fixture, and friendship isn't inherited, so
    // access to the manager's members goes through these static helpers.
    static const std::array<int64_t, holvet::kEbpfFuncCount>& Offsets(const SourceManager& manager) {
        return manager.mOffsets;
    }
    static const std::array<void*, holvet::kEbpfFuncCount>& Funcs(const SourceManager& manager) {
        return manager.mFuncs;
    }

    test::ScriptedDriverControl& Driver() { return *mDriver->Control(); }

    std::unique_ptr<ScriptedDriver> mDriver;
};

// A table of state, operation and driver answer. Each row gets a new manager, is brought to its
// initial state, runs one operation, and is then destroyed with the destructor's calls checked
// apart.
TEST_F(SourceManagerUnittest, StatesAndOperations) {
    enum class State { kStopped, kRunning, kSuspended };
    enum class Op { kStart, kUpdate, kSuspend, kStop };
    struct Case {
        const char* name;
        State initial;
        Op op;
        // An entry scripted to fail (-1), or none.
        const char* failing;
        bool result;
        // The calls made by the operation alone; those that set up the initial state are cleared
        // first.
        std::vector<std::string> calls;
        // A suspended plugin still counts as running, and so does one whose removal or update was
        // refused. A refused init leaves it not running.
        bool runningAfter;
        // The manager's destructor.
        std::vector<std::string> atDestruction;
        // Fragments the log must contain. An empty list skips the check; it doesn't demand a
        // silent log.
        std::vector<std::string> logged;
    };
    // For example, "running, start" expects "update 1" and not a second "init 0", and its
    // destruction adds "removep 3" before "deinit". "stopped, stop" succeeds without a call, while
    // update and suspend of a stopped plugin fail without one.
    const std::vector<Case> cases = {
        {"stopped, start", State::kStopped, Op::kStart, nullptr, true, {"init 0"}, true, {"removep 3", "deinit"},
         {"begin to start plugin, type:3"}},
        {"stopped, start refused", State::kStopped, Op::kStart, "init", false, {"init 0"}, false, {"deinit"}, {}},
        {"stopped, update", State::kStopped, Op::kUpdate, nullptr, false, {}, false, {"deinit"},
         {"error\t", "plugin not started, type:3"}},
        {"stopped, suspend", State::kStopped, Op::kSuspend, nullptr, false, {}, false, {"deinit"},
         {"warning\t", "plugin not started, cannot suspend. type:3"}},
        {"stopped, stop", State::kStopped, Op::kStop, nullptr, true, {}, false, {"deinit"},
         {"warning\t", "plugin not started, do nothing. type:3"}},
        {"running, start", State::kRunning, Op::kStart, nullptr, true, {"update 1"}, true, {"removep 3", "deinit"},
         {"begin to update plugin, type:3"}},
        {"running, start refused", State::kRunning, Op::kStart, "update", false, {"update 1"}, true,
         {"removep 3", "deinit"}, {}},
        {"running, update", State::kRunning, Op::kUpdate, nullptr, true, {"update 1"}, true, {"removep 3", "deinit"},
         {}},
        {"running, suspend", State::kRunning, Op::kSuspend, nullptr, true, {"suspend 2"}, true,
         {"removep 3", "deinit"}, {}},
        {"running, suspend refused", State::kRunning, Op::kSuspend, "suspend", false, {"suspend 2"}, true,
         {"removep 3", "deinit"}, {}},
        {"running, stop", State::kRunning, Op::kStop, nullptr, true, {"removep 3"}, false, {"deinit"}, {}},
        // The destructor tries the refused removal again, then deinit.
        {"running, stop refused", State::kRunning, Op::kStop, "removep", false, {"removep 3"}, true,
         {"removep 3", "deinit"}, {}},
        {"suspended, start", State::kSuspended, Op::kStart, nullptr, true, {"update 1"}, true,
         {"removep 3", "deinit"}, {}},
        {"suspended, stop", State::kSuspended, Op::kStop, nullptr, true, {"removep 3"}, false, {"deinit"}, {}},
    };
    const PluginType type = PluginType::PROCESS_SECURITY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left an entry failing, and the steps that set up this row need
        // all four to succeed.
        for (const char* entry : {"init", "update", "suspend", "removep"}) {
            Driver().SetResult(entry, 0);
        }
        auto manager = std::make_unique<SourceManager>();
        manager->Init();
        if (c.initial != State::kStopped) {
            ASSERT_TRUE(manager->StartPlugin(type, MakeRecord(type)));
        }
        if (c.initial == State::kSuspended) {
            ASSERT_TRUE(manager->SuspendPlugin(type));
        }
        if (c.failing != nullptr) {
            // Scripted after the setup, which needs the same entries to work. It stays in force
            // through destruction, so in "running, stop refused" the second removal is refused too
            // and deinit must still follow.
            Driver().SetResult(c.failing, -1);
        }
        Driver().ClearCalls();
        // Created after the setup, so the log holds no lines from bringing the plugin to its
        // initial state.
        LogCapture log;
        bool result = false;
        switch (c.op) {
            case Op::kStart:
                result = manager->StartPlugin(type, MakeRecord(type));
                break;
            case Op::kUpdate:
                result = manager->UpdatePlugin(type, MakeRecord(type));
                break;
            case Op::kSuspend:
                result = manager->SuspendPlugin(type);
                break;
            case Op::kStop:
                result = manager->StopPlugin(type);
                break;
        }
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.calls, Entries(Driver().Calls()));
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        }
        EXPECT_EQ(c.runningAfter, manager->CheckPluginRunning(type));
        // Separates the operation's calls from those of the destructor, which runs on the next
        // line.
        Driver().ClearCalls();
        manager.reset();
        EXPECT_EQ(c.atDestruction, Entries(Driver().Calls()));
    }
}

TEST_F(SourceManagerUnittest, StoppingWhatNeverStartedCallsNothing) {
    LogCapture log;
    {
        SourceManager manager;
        // Init() alone doesn't load the library, so there is nothing to deinit when this manager
        // goes.
        manager.Init();
    }
    EXPECT_TRUE(Driver().Calls().empty()) << "a manager that never loaded calls nothing";
    {
        SourceManager manager;
        manager.Init();
        // Stopping a plugin that never started succeeds, but it does load the library, which is
        // why this manager ends with a deinit.
        EXPECT_TRUE(manager.StopPlugin(PluginType::FILE_SECURITY));
    }
    EXPECT_EQ(std::vector<std::string>{"deinit"}, Entries(Driver().Calls()));
    // Exactly one warning: it comes from StopPlugin, and the destructor must not add another for a
    // type that isn't running.
    EXPECT_EQ(1u, log.Count({"warning\t", "ebpf/SourceManager.cpp:", "plugin not started, do nothing. type:4"}))
        << log.All();
}

TEST_F(SourceManagerUnittest, RecordsCarryHostAndLibraryFields) {
    {
        SourceManager manager;
        manager.Init();
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, MakeRecord(PluginType::NETWORK_OBSERVE)));
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, MakeRecord(PluginType::NETWORK_OBSERVE)));
        ASSERT_TRUE(manager.SuspendPlugin(PluginType::NETWORK_OBSERVE));
        ASSERT_TRUE(manager.StartPlugin(PluginType::FILE_SECURITY, MakeRecord(PluginType::FILE_SECURITY)));
    }
    const std::vector<DriverCall> calls = Driver().Calls();
    // The indices used below follow this list: 0 to 2 are the observer's init, update and suspend,
    // 3 is the file plugin's init, 4 and 5 are the removals made by the destructor, and 6 is
    // deinit.
    ASSERT_EQ((std::vector<std::string>{"init 0", "update 1", "suspend 2", "init 0", "removep 3", "removep 3",
                                        "deinit"}),
              Entries(calls));

    const std::array<int64_t, 4> own = Driver().OwnOffsets();
    // If two functions shared an offset, the comparison in the loop below couldn't tell that they
    // had been swapped.
    EXPECT_EQ(4u, std::set<int64_t>(own.begin(), own.end()).size()) << "four distinct functions";
    // Both init and update must carry the host and library fields, so an update can't rely on what
    // init sent.
    for (size_t i : {0u, 1u}) {
        SCOPED_TRACE(calls[i].entry);
        EXPECT_EQ(GetHostName(), calls[i].hostName);
        EXPECT_EQ(GetHostIp(""), calls[i].hostIp);
        EXPECT_EQ("", calls[i].hostPathPrefix) << "host mode";
        EXPECT_EQ(0u, calls[i].settings);
        EXPECT_EQ(GetProcessExecutionDir() + kDriverFile, calls[i].libraryPath);
        // The length counts the characters of the path without a terminating null.
        EXPECT_EQ(static_cast<int32_t>(calls[i].libraryPath.size()), calls[i].libraryPathLength);
        EXPECT_EQ(own, calls[i].offsets) << "clean-up, conn-addr, disable-process, conn-role";
    }
    EXPECT_EQ(GetHostName(), calls[3].hostName) << "every type's start";
    EXPECT_EQ("", calls[3].libraryPath) << "only the observer's settings carry the library";
    // Suspend and the two removals carry the plugin type but none of the host, library or settings
    // fields.
    for (size_t i : {2u, 4u, 5u}) {
        SCOPED_TRACE(calls[i].entry);
        EXPECT_EQ("", calls[i].hostName);
        EXPECT_EQ("", calls[i].hostIp);
        EXPECT_EQ("", calls[i].libraryPath);
        EXPECT_EQ(0u, calls[i].settings);
        EXPECT_TRUE(calls[i].callbacks.empty());
    }
    // The destructor removes the observer, type 0, before file security, type 4.
    EXPECT_EQ(0, calls[4].pluginType);
    EXPECT_EQ(4, calls[5].pluginType);
}

TEST_F(SourceManagerUnittest, RecordsReachTheDriverAsBuilt) {
    CollectionPipelineContext context;
    Json::Value config;
    std::string error;
    SecurityOptions options;
    ASSERT_TRUE(ParseJsonString(
        R"({"ProbeConfig": {"AddrFilter": {"DestAddrList": ["10.0.0.1"], "SourcePortList": [22, 80]}}})", config,
        error));
    // Init() runs twice on the same options with different filters, and the driver is expected to
    // see two settings in the order of mOptionList. The options live outside the manager's scope
    // because they are compared after it has ended.
    options.Init(SecurityProbeType::NETWORK, config, context, "input_network_security");
    ASSERT_TRUE(ParseJsonString(R"({"ProbeConfig": {"AddrFilter": {"DestPortBlackList": [443]}}})", config, error));
    options.Init(SecurityProbeType::NETWORK, config, context, "input_network_security");

    auto security = MakeRecord(PluginType::NETWORK_SECURITY);
    std::get<holvet::NetworkSecurityConfig>(security->mConfig).mOptions = options.mOptionList;
    // An empty callback is enough, since the driver records which callbacks are bound and the test
    // never feeds it an event.
    std::get<holvet::NetworkSecurityConfig>(security->mConfig).mCallback = [](auto&) {};
    auto silent = MakeRecord(PluginType::NETWORK_OBSERVE);
    auto bound = MakeRecord(PluginType::NETWORK_OBSERVE);
    auto& settings = std::get<holvet::NetworkObserveConfig>(bound->mConfig);
    // Turns on one of the three switches and binds the event callback beside it. The span and
    // measure callbacks stay unbound, so their names must be missing from the recorded set.
    settings.mEnableLog = true;
    settings.mEventCallback = [](auto&) {};
    bound->mStatsCallback = [](auto&) {};
    {
        SourceManager manager;
        manager.Init();
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_SECURITY, std::move(security)));
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, std::move(silent)));
        // The observer is already running, so this second start arrives as an update and becomes
        // calls[2].
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, std::move(bound)));
    }
    const std::vector<DriverCall> calls = Driver().Calls();
    // Guards the indices 0 to 2. The destructor's calls follow them and don't matter here.
    ASSERT_LE(3u, calls.size());
    EXPECT_EQ(options.mOptionList, calls[0].options) << "the input's list, call names and filters, in order";
    EXPECT_EQ(std::set<std::string>{"security"}, calls[0].callbacks);
    EXPECT_EQ(2u, calls[0].settings);
    EXPECT_TRUE(calls[1].callbacks.empty()) << "all three switches off: no callback";
    EXPECT_FALSE(calls[1].enableLog || calls[1].enableSpan || calls[1].enableMetric);
    EXPECT_EQ((std::set<std::string>{"event", "stats"}), calls[2].callbacks);
    EXPECT_TRUE(calls[2].enableLog);
}

TEST_F(SourceManagerUnittest, FailedAddressLookupGivesTheMarkerOffset) {
    // This address can be compared inside the manager's lookup because the manager loads the same
    // library file, which the process maps once.
    const void* missing = mDriver->Symbol("ebpf_disable_process");
    ASSERT_NE(nullptr, missing);
    LogCapture log;
    {
        // dladdr reports failure by returning 0, so this fakes a failure for one function and
        // leaves the others to the real lookup.
        SourceManager manager(&GetProcessExecutionDir, [missing](const void* address, Dl_info* info) {
            return address == missing ? 0 : dladdr(address, info);
        });
        manager.Init();
        // Called directly so that the offsets can be read before a plugin starts. The lookup that
        // fails doesn't make the load fail.
        ASSERT_TRUE(manager.LoadDynamicLib("network_observer"));
        const auto& offsets = Offsets(manager);
        EXPECT_EQ(-100, offsets[static_cast<int>(holvet::ebpf_func::EBPF_SOCKET_TRACE_DISABLE_PROCESS)]);
        EXPECT_EQ(Driver().OwnOffsets()[0],
                  offsets[static_cast<int>(holvet::ebpf_func::EBPF_SOCKET_TRACE_CLEAN_UP_DOG)]);
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, MakeRecord(PluginType::NETWORK_OBSERVE)));
    }
    const std::array<int64_t, 4> own = Driver().OwnOffsets();
    ASSERT_FALSE(Driver().Calls().empty());
    // The third slot, disable-process, holds the marker -100 and the other three keep their real
    // offsets: one failed lookup must not shift or clear its neighbours.
    EXPECT_EQ((std::array<int64_t, 4>{own[0], own[1], -100, own[3]}), Driver().Calls()[0].offsets);
    // One line, although both LoadDynamicLib and StartPlugin ran: a library that is loaded isn't
    // looked up again.
    EXPECT_EQ(1u,
              log.Count({"error\t", "[source_manager] load ebpf dl address:failed\terror:0\tmethod:"
                                    "mFuncs[(int)ebpf_func::EBPF_SOCKET_TRACE_DISABLE_PROCESS]"}))
        << log.All();
    EXPECT_TRUE(log.Contains({"debug\t", "func:mFuncs[(int)ebpf_func::EBPF_INIT]\toffset:"})) << log.All();
}

TEST_F(SourceManagerUnittest, IncompleteLibraryIsClosedAndRetried) {
    TempDir tmp;
    // Copied to a directory of its own so that its path differs from that of the complete driver
    // the fixture keeps mapped. MapsMention can then tell whether this copy is still open.
    std::filesystem::copy_file(GetProcessExecutionDir() + "no_conn_role/" + kDriverFile, tmp.File(kDriverFile));
    ScopedEnv env;
    // This copy is a separate library, so its calls wouldn't appear in Driver().Calls(). Its log
    // file is the evidence instead, and a missing file means that nothing was called.
    env.Set("QUENLO_SCRIPTED_DRIVER_LOG", tmp.File("calls.log"));
    LogCapture log;
    {
        SourceManager manager([&] { return tmp.Path() + "/"; }, &dladdr);
        manager.Init();
        EXPECT_FALSE(manager.StartPlugin(PluginType::PROCESS_SECURITY, MakeRecord(PluginType::PROCESS_SECURITY)));
        // Checked while the manager is still alive, so the close must come from the failed load
        // and not from the destructor.
        EXPECT_FALSE(test::MapsMention(tmp.Path())) << "closed again";
        // Pointers that did resolve must be reset as well, as they would point into a library that
        // is no longer mapped.
        for (void* func : Funcs(manager)) {
            EXPECT_EQ(nullptr, func);
        }
        EXPECT_FALSE(manager.SuspendPlugin(PluginType::PROCESS_SECURITY));
        // Stop reports success even though the load failed, since there is no running plugin to
        // remove; suspend reports failure.
        EXPECT_TRUE(manager.StopPlugin(PluginType::PROCESS_SECURITY));
    }
    const std::vector<std::string> missing
        = {"error\t", "[source_manager] load ebpf method:failed\tmethod:ebpf_update_conn_role\terror:"};
    // Start, suspend and stop each try the load once, which makes three; the destructor must not
    // add a fourth.
    EXPECT_EQ(3u, log.Count(missing)) << "every operation tries again\n" << log.All();
    // The same count without the method's name shows that no other method failed to resolve.
    EXPECT_EQ(3u, log.Count({"[source_manager] load ebpf method:failed"})) << "the others resolve";
    EXPECT_EQ(3u, log.Count({"dynamic lib not load, plugin type::3"})) << log.All();
    EXPECT_TRUE(log.Contains({"failed to load dynamic lib, init func ptr is null:3"})) << log.All();
    EXPECT_FALSE(std::filesystem::exists(tmp.File("calls.log"))) << "no entry point was called";
    EXPECT_FALSE(test::MapsMention(tmp.Path()));
}

TEST_F(SourceManagerUnittest, LoadRefusedWithoutTheFileOrAnAbsoluteDirectory) {
    TempDir tmp;
    struct Case {
        const char* name;
        // What the manager's directory lookup returns. The temporary directory has no slash at its
        // end and the logged path does, whereas "lib/" is logged unchanged, so a slash is added
        // where one is missing.
        std::string directory;
        std::vector<std::string> logged;
    } cases[] = {
        {"directory without the file",
         tmp.Path(),
         {"error\t", "failed to load ebpf dynamic library, path:" + tmp.Path() + "/\terror:" + tmp.Path() + "/"
                         + kDriverFile + ": cannot open shared object file"}},
        {"executable directory unknown",
         "",
         {"error\t", "failed to load ebpf dynamic library, path:\terror:executable directory unknown"}},
        {"relative directory",
         "lib/",
         {"error\t", "failed to load ebpf dynamic library, path:lib/\terror:executable directory is not absolute"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            SourceManager manager([&] { return c.directory; }, &dladdr);
            manager.Init();
            EXPECT_FALSE(manager.StartPlugin(PluginType::PROCESS_SECURITY, MakeRecord(PluginType::PROCESS_SECURITY)));
            EXPECT_FALSE(manager.CheckPluginRunning(PluginType::PROCESS_SECURITY));
        }
        // Two lines because StartPlugin and CheckPluginRunning each try to load the library.
        EXPECT_EQ(2u, log.Count(c.logged)) << log.All();
        // The complete driver is in the executable's directory and already mapped; a call recorded
        // here would mean that the manager had fallen back to it.
        EXPECT_TRUE(Driver().Calls().empty());
    }
}

// Container mode and the library search path are fixed when a process starts, so these
// run the manager in a child.
class SourceManagerChildTest : public ::testing::Test {
protected:
    struct Outcome {
        std::string output;
        std::vector<DriverCall> calls;
    };

    // Runs the child to its end and returns what it printed and which driver calls it logged. It
    // uses EXPECT and not ASSERT because a fatal assertion can't be used in a function that
    // returns a value.
    Outcome RunChild(const std::vector<std::string>& args) {
        const std::string output = mTmp.File("child.out");
        // A test may run the child more than once, and a log left by an earlier run would look
        // like calls of this one.
        std::filesystem::remove(output);
        std::filesystem::remove(mTmp.File("calls.log"));
        ScopedEnv env;
        // The child inherits the environment when it starts, so this has to be set before Start().
        env.Set("QUENLO_SCRIPTED_DRIVER_LOG", mTmp.File("calls.log"));
        test::ChildProcess child;
        // The output file takes both the child's result lines and its log, which is why tests can
        // search it for error messages.
        EXPECT_TRUE(child.Start(GetProcessExecutionDir() + "ebpf_source_manager_child", args, mTmp.Path(), output));
        int status = 0;
        EXPECT_TRUE(child.WaitExit(std::chrono::seconds(60), status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::ReadAll(output);
        return {test::ReadAll(output), test::ReadDriverLog(mTmp.File("calls.log"))};
    }

    TempDir mTmp;
};

TEST_F(SourceManagerChildTest, HostPathPrefixFollowsTheContainerMode) {
    // Exists for the whole test, so its path selects container mode, while "missing" inside it is
    // never created.
    TempDir host;
    struct Case {
        const char* name;
        std::string hostPath;
        std::string prefix;
    } cases[] = {
        {"existing host directory: container mode", host.Path(), host.Path()},
        {"missing host directory: host mode", host.File("missing"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = RunChild({"--default_container_host_path=" + c.hostPath});
        EXPECT_NE(std::string::npos, outcome.output.find("start:1")) << outcome.output;
        ASSERT_EQ((std::vector<std::string>{"init 0", "removep 3", "deinit"}), Entries(outcome.calls));
        EXPECT_EQ(c.prefix, outcome.calls[0].hostPathPrefix);
        // The removal carries no prefix in either mode; init is the call that hands it over.
        EXPECT_EQ("", outcome.calls[1].hostPathPrefix);
    }
}

TEST_F(SourceManagerChildTest, UnknownDirectoryNeverUsesTheLibrarySearchPath) {
    TempDir lib;
    // Puts a loadable driver on the search path. Without it the load would fail anyway and the
    // test would prove nothing.
    std::filesystem::copy_file(GetProcessExecutionDir() + kDriverFile, lib.File(kDriverFile));
    ScopedEnv env;
    // The dynamic loader reads this variable when a program starts, so changing it in the running
    // test process would have no effect on the manager here.
    env.Set("LD_LIBRARY_PATH", lib.Path());
    Outcome outcome = RunChild({"--unknown_executable_dir"});
    EXPECT_NE(std::string::npos, outcome.output.find("start:0")) << outcome.output;
    // The child looks at its memory map both before and after destroying the manager, so 0 rules
    // out a library that was still loaded at either point.
    EXPECT_NE(std::string::npos, outcome.output.find("mapped:0")) << outcome.output;
    EXPECT_NE(std::string::npos,
              outcome.output.find("failed to load ebpf dynamic library, path:\terror:executable directory unknown"))
        << outcome.output;
    EXPECT_TRUE(outcome.calls.empty());

    // The same child finds the driver beside itself when it knows its directory.
    Outcome found = RunChild({});
    // LD_LIBRARY_PATH is still set for this run; the differing result comes from the child knowing
    // its own directory.
    EXPECT_NE(std::string::npos, found.output.find("start:1\nmapped:1")) << found.output;
}

} // namespace ferrow::ebpf
