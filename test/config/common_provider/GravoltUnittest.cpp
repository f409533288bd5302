/*
 * Runs the version-1 provider against local servers and checks the requests they record, the YAML
 * files left in the directory, the log, and which server the next cycle turns to. Most tests
 * configure the addresses, call Start and then run cycles themselves through GetConfigUpdate,
 * while the provider's own thread waits in its faked start delay. The tests of key shapes, pacing
 * and stopping let that thread run, and the last one builds its provider by hand so that the
 * thread never really sleeps. Tests that loop over a table call Reset after each case, since the
 * provider and its directory belong to the fixture.
 */
#include "config/common_provider/Gravolt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "common/ForeignWritable.h"
#include "common/HashUtil.h"
#include "common/http/Curl.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "test/config/common_provider/GravoltFixture.h"
#include "test/config/common_provider/UpdatePacing.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeConfigServer.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedUmask.h"

namespace ferrow::test {

namespace v1 = configserver::proto;
using Fault = ConfigServerFault::Kind;

namespace {

// An upper bound on real waits for another thread. A passing test does not use it up; it only
// keeps a stuck thread from blocking the run.
constexpr auto kWait = std::chrono::seconds(20);

std::string Local(const FakeConfigServerBase& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
}

// The status is a plain int so that a test can send a value the provider has no handling for, such
// as the 7 in ScriptedAnswers.
v1::ConfigCheckResult Result(const std::string& name, int status, int64_t version = 1, const std::string& context = "") {
    v1::ConfigCheckResult result;
    result.set_name(name);
    result.set_check_status(static_cast<v1::CheckStatus>(status));
    result.set_new_version(version);
    result.set_context(context);
    return result;
}

v1::ConfigDetail Detail(const std::string& name, const std::string& text) {
    v1::ConfigDetail detail;
    detail.set_name(name);
    detail.set_detail(text);
    return detail;
}

// What a heartbeat says the agent holds, as name to version, so that tests can compare it without
// regard to order. Were a name listed twice, the later version would win.
std::map<std::string, int64_t> Listed(const v1::HeartBeatRequest& heartbeat) {
    std::map<std::string, int64_t> listed;
    for (const auto& info : heartbeat.pipeline_configs()) {
        listed[info.name()] = info.version();
    }
    return listed;
}

} // namespace

class GravoltTest : public GravoltFixture {};

TEST_F(GravoltTest, HeartbeatCarriesTheAgentAndWhatItHolds) {
    FakeConfigServerV1 server;
    Json::Value tags;
    // Set in the order b, a, but a JSON object iterates its members by key. The heartbeat
    // therefore carries "1" before "2", and only the values, as strings, without their keys.
    tags["b"] = 2;
    tags["a"] = 1;
    Json::Value members;
    members["quenlo_tags"] = tags;
    // The blanks around the address must not keep the heartbeat from reaching the server.
    ConfigureServers({" " + Local(server) + " "}, members);
    Gravolt& provider = Start();
    FLAGS_config_update_interval = 7; // read afresh at every use

    provider.GetConfigUpdate();

    ASSERT_EQ(1U, server.RequestCount());
    const ConfigServerRequest wire = server.Requests()[0];
    EXPECT_EQ("POST", wire.method);
    EXPECT_EQ("/Agent/HeartBeat", wire.path);
    // Headers are counted, not looked up, so a second Content-Type would be noticed. Header names
    // are compared without regard to case, as HTTP treats them.
    size_t contentTypes = 0;
    for (const auto& [name, value] : wire.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            ++contentTypes;
            EXPECT_EQ("application/x-protobuf", value);
        }
    }
    EXPECT_EQ(1U, contentTypes);

    const v1::HeartBeatRequest heartbeat = server.Heartbeats()[0];
    // The id is built from the wall clock, which the fixture fakes, so it can be compared exactly.
    EXPECT_EQ(Base64Enconde("heartbeat1700000000"), heartbeat.request_id());
    EXPECT_EQ(kInstanceId, heartbeat.agent_id());
    EXPECT_EQ("Quenlo", heartbeat.agent_type());
    v1::AgentAttributes attributes;
    attributes.set_version(QUENLO_VERSION);
    attributes.set_ip(kHostIp);
    // Comparing the serialized bytes also catches an attribute that is set but not expected here.
    EXPECT_EQ(attributes.SerializeAsString(), heartbeat.attributes().SerializeAsString());
    EXPECT_EQ((std::vector<std::string>{"1", "2"}),
              std::vector<std::string>(heartbeat.tags().begin(), heartbeat.tags().end()));
    EXPECT_EQ("", heartbeat.running_status());
    EXPECT_EQ(0, heartbeat.startup_time());
    EXPECT_EQ(7, heartbeat.interval());
    EXPECT_EQ(0, heartbeat.pipeline_configs_size());
    EXPECT_EQ(0, heartbeat.agent_configs_size());
}

TEST_F(GravoltTest, NewModifiedAndDeletedConfigurations) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    Gravolt& provider = Start();
    // The text holds a line structure and a two-byte UTF-8 character, so the comparison with the
    // stored file shows that the bytes pass through unchanged.
    const std::string text = "inputs:\n  - Type: input_file\n\xC3\xA9\n";
    server.Assign("a", 3, text, "ctx-a");

    provider.GetConfigUpdate();
    ASSERT_EQ(1U, server.Fetches().size());
    const v1::FetchPipelineConfigRequest fetch = server.Fetches()[0];
    // A fetch builds its id differently from a heartbeat: the agent's id, an underscore and the
    // wall-clock seconds, then Base64.
    EXPECT_EQ(Base64Enconde(std::string(kInstanceId) + "_1700000000"), fetch.request_id());
    EXPECT_EQ(kInstanceId, fetch.agent_id());
    ASSERT_EQ(1, fetch.req_configs_size());
    EXPECT_EQ(v1::PIPELINE_CONFIG, fetch.req_configs(0).type());
    EXPECT_EQ("a", fetch.req_configs(0).name());
    EXPECT_EQ(3, fetch.req_configs(0).version());
    EXPECT_EQ("ctx-a", fetch.req_configs(0).context());
    EXPECT_EQ(text, ReadAll(Yaml("a")));
    struct stat st {};
    ASSERT_EQ(0, stat(Yaml("a").c_str(), &st));
    // Only the owner may read or write the stored file.
    EXPECT_EQ(0600U, st.st_mode & 0777);

    // The version stored by the first cycle is reported by the second. It equals the assigned 3,
    // so the server has no change to announce and the fetch count stays at 1.
    provider.GetConfigUpdate();
    EXPECT_EQ((std::map<std::string, int64_t>{{"a", 3}}), Listed(server.Heartbeats().back()));
    EXPECT_EQ(1U, server.Fetches().size()) << "nothing changed, nothing fetched";

    // A modification replaces the file by one rename: a new inode, nothing beside it.
    server.Assign("a", 4, "second: text\n");
    provider.GetConfigUpdate();
    struct stat replaced {};
    ASSERT_EQ(0, stat(Yaml("a").c_str(), &replaced));
    // The new file is written while the old one still exists, so the two cannot share an inode
    // number. Writing into the old file in place would have kept the number.
    EXPECT_NE(st.st_ino, replaced.st_ino);
    EXPECT_EQ("second: text\n", ReadAll(Yaml("a")));
    EXPECT_EQ((std::vector<std::string>{"a.yaml"}), FilesIn(Dir()));

    // A deletion and a new configuration arrive in the same cycle, and both must take effect: the
    // file of "a" goes, that of "b" appears, and the next heartbeat lists only "b".
    server.Unassign("a");
    server.Assign("b", 1, "b: 1\n");
    provider.GetConfigUpdate();
    EXPECT_EQ((std::vector<std::string>{"b.yaml"}), FilesIn(Dir()));
    provider.GetConfigUpdate();
    EXPECT_EQ((std::map<std::string, int64_t>{{"b", 1}}), Listed(server.Heartbeats().back()));
}

// The provider stays with a server only after a cycle that applied something; an unchanged,
// refused or failed one moves it on. With a single address the next server is the same one again,
// which is why that case expects no switch.
TEST_F(GravoltTest, WhichServerTheNextCycleUses) {
    struct Case {
        const char* what;
        int servers;
        std::function<void(FakeConfigServerV1&)> script;
        bool switches;
        bool applies = false;
    };
    const std::vector<Case> cases = {
        {"a foreign answer with two servers", 2,
         [](FakeConfigServerV1& s) { s.AddFault(FakeConfigServerV1::kHeartbeatPath, {Fault::kForeignRequestId}); },
         true},
        {"a foreign answer with one server", 1,
         [](FakeConfigServerV1& s) { s.AddFault(FakeConfigServerV1::kHeartbeatPath, {Fault::kForeignRequestId}); },
         false},
        {"nothing to change", 2, [](FakeConfigServerV1&) {}, true},
        {"an applied change", 2, [](FakeConfigServerV1& s) { s.Assign("a", 1, "a: 1\n"); }, false, true},
        {"a foreign fetch answer", 2,
         [](FakeConfigServerV1& s) {
             s.Assign("a", 1, "a: 1\n");
             s.AddFault(FakeConfigServerV1::kFetchPath, {Fault::kForeignRequestId});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV1 first;
        FakeConfigServerV1 second;
        std::vector<std::string> addresses{Local(first)};
        if (c.servers == 2) {
            addresses.push_back(Local(second));
        }
        ConfigureServers(addresses);
        Gravolt& provider = Start();
        // Only the first server is scripted. The second has no assignments, so a request it
        // receives can only be the heartbeat of a cycle that switched.
        c.script(first);

        provider.GetConfigUpdate();
        EXPECT_EQ(c.applies, std::filesystem::exists(Yaml("a")));
        // Only heartbeats are counted, because the cases that assign "a" also send a fetch to the
        // first server. With a switch the count stays at 1 and the second server gets 1; without
        // one it goes from 1 to 2 and the second server stays at 0.
        const size_t before = first.RequestCount(FakeConfigServerV1::kHeartbeatPath);
        provider.GetConfigUpdate();
        EXPECT_EQ(c.switches ? 1U : 0U, second.RequestCount());
        EXPECT_EQ(c.switches ? before : before + 1, first.RequestCount(FakeConfigServerV1::kHeartbeatPath));
        // The provider has to end before the two servers, which are destroyed with this pass of
        // the loop.
        Reset();
    }
}

TEST_F(GravoltTest, ScriptedAnswers) {
    FakeConfigServerV1 first;
    FakeConfigServerV1 second;
    ConfigureServers({Local(first), Local(second)});
    Gravolt& provider = Start();
    LogCapture& log = mLog;
    log.Clear();

    // Of two details with one name the first is written; a result of another status
    // is counted and ignored.
    first.ScriptCheckResults({Result("a", v1::NEW, 2), Result("odd", 7, 5)});
    first.ScriptDetails({Detail("a", "first\n"), Detail("a", "second\n"), Detail("odd", "odd\n")});
    provider.GetConfigUpdate();
    EXPECT_EQ("first\n", ReadAll(Yaml("a")));
    EXPECT_FALSE(std::filesystem::exists(Yaml("odd")));
    // Both results are counted, "a" and "odd", although only "a" becomes a file.
    EXPECT_TRUE(log.Contains({"debug", "fetch pipeline config, config file number:2"})) << log.All();
    EXPECT_EQ(2, first.Fetches()[0].req_configs_size()) << "every result but a deletion is asked for";

    // All-DELETED results go out as a fetch without configurations; its answer without
    // details still removes them (a removal needs no text) and switches the server.
    first.ScriptCheckResults({Result("a", v1::DELETED)});
    first.ScriptDetails({});
    provider.GetConfigUpdate();
    ASSERT_EQ(2U, first.Fetches().size());
    EXPECT_EQ(0, first.Fetches()[1].req_configs_size());
    EXPECT_FALSE(std::filesystem::exists(Yaml("a")));
    // This third cycle is the one that shows the switch. It goes to the second server, and its
    // heartbeat no longer lists "a", so the removal also dropped the version held in memory.
    provider.GetConfigUpdate();
    EXPECT_EQ(1U, second.RequestCount(FakeConfigServerV1::kHeartbeatPath));
    EXPECT_EQ((std::map<std::string, int64_t>{}), Listed(second.Heartbeats()[0]));
}

// The versions held are kept in memory only. A new provider starts with none and reports none,
// even though an earlier one stored "a" in the same directory.
TEST_F(GravoltTest, RestartListsNothingAndClearsLeftovers) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    Gravolt& provider = Start();
    server.Assign("a", 1, "a: 1\n");
    provider.GetConfigUpdate();
    ASSERT_TRUE(std::filesystem::exists(Yaml("a")));
    Restart();

    // What an interrupted writer left: the older temporary name and a temporary of a
    // writer no longer running.
    const std::string old = mConf.Write("continuous_pipeline_config/common/b.yaml.new", "half");
    const std::string dead = mConf.Write("continuous_pipeline_config/common/c.yaml.tmp.999999999.0", "half");
    // Restart destroyed the object that `provider` refers to, so only `again` may be used from
    // here on. The leftovers must be gone as soon as Start returns, before the first cycle.
    Gravolt& again = Start();
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_FALSE(std::filesystem::exists(dead));
    again.GetConfigUpdate();
    EXPECT_EQ(0, server.Heartbeats().back().pipeline_configs_size());
}

TEST_F(GravoltTest, StoresThatFailAndNamesThatCannotBeFiles) {
    struct Case {
        const char* what;
        std::vector<v1::ConfigCheckResult> results;
        std::vector<v1::ConfigDetail> details;
        std::vector<std::string> warning;
    };
    // Longer than the 255 bytes that common Linux file systems allow for one name.
    const std::string longName(300, 'n');
    // Each case sends a result that cannot be stored or removed, and names the warning it must
    // cause. The name with a NUL is built with an explicit length, because a plain literal would
    // end at the NUL and become "a"; the log shows that byte escaped as \x00.
    const std::vector<Case> cases = {
        {"a directory squatting the file", {Result("sq", v1::NEW)}, {Detail("sq", "x\n")},
         {"warning", "failed to dump config file:"}},
        {"a name too long for the file system", {Result(longName, v1::NEW)}, {Detail(longName, "x\n")},
         {"warning", "failed to dump config file:"}},
        {"a new result without its detail", {Result("lonely", v1::NEW), Result("other", v1::NEW)},
         {Detail("other", "o\n")}, {"warning", "no config detail for the config:skip current object", "config:lonely"}},
        {"a name leaving the directory", {Result("../x", v1::NEW)}, {Detail("../x", "x\n")},
         {"warning", "config name cannot be a file name:skip current object", "config:../x"}},
        {"a name with a separator", {Result("a/b", v1::MODIFIED)}, {Detail("a/b", "x\n")},
         {"warning", "config name cannot be a file name", "config:a/b"}},
        {"a name with a NUL", {Result(std::string("a\0b", 3), v1::NEW)}, {Detail(std::string("a\0b", 3), "x\n")},
         {"warning", "config name cannot be a file name", "config:a\\x00b"}},
        {"a deletion through a separator", {Result("../a", v1::DELETED), Result("z", v1::NEW)}, {Detail("z", "z\n")},
         {"warning", "config name cannot be a file name", "config:../a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV1 server;
        ConfigureServers({Local(server)});
        Gravolt& provider = Start();
        // A valid configuration is stored first, so that each case can show that the bad result
        // leaves its file and its reported version alone.
        server.Assign("a", 1, "a: 1\n");
        provider.GetConfigUpdate();
        ASSERT_EQ("a: 1\n", ReadAll(Yaml("a")));
        // A directory at the target's name cannot be replaced by renaming a file onto it, and the
        // child inside keeps it from being removed as an empty one.
        std::filesystem::create_directories(Dir() / "sq.yaml" / "inside");
        // This is the path "../x" would lead to once ".yaml" is added. If the name were followed,
        // the text "outside" would be overwritten.
        std::ofstream(std::filesystem::path(mConf.Path()) / "continuous_pipeline_config" / "x.yaml") << "outside\n";
        // Taken after the setup, so that the later comparison shows only what the scripted results
        // changed.
        const auto before = FilesIn(Dir());
        LogCapture& log = mLog;
        log.Clear();

        server.ScriptCheckResults(c.results);
        server.ScriptDetails(c.details);
        provider.GetConfigUpdate();
        EXPECT_TRUE(log.Contains(c.warning)) << log.All();
        EXPECT_EQ("a: 1\n", ReadAll(Yaml("a")));
        EXPECT_EQ("outside\n", ReadAll(mConf.File("continuous_pipeline_config/x.yaml")));
        auto after = FilesIn(Dir());
        // "other" and "z" are the valid companions in two of the cases and may well be stored.
        // They are left out here, and from the reported versions below, so that one expectation
        // serves the whole table.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](const std::string& n) { return n == "other.yaml" || n == "z.yaml"; }),
                    after.end());
        EXPECT_EQ(before, after);

        provider.GetConfigUpdate();
        std::map<std::string, int64_t> listed = Listed(server.Heartbeats().back());
        listed.erase("other");
        listed.erase("z");
        EXPECT_EQ((std::map<std::string, int64_t>{{"a", 1}}), listed) << "only what was stored is reported";
        Reset();
    }
}

// A failure in either exchange, heartbeat or fetch, has the same outcome: a warning that names the
// exchange, no file, and the other server for the next cycle.
TEST_F(GravoltTest, FailedExchangesApplyNothingAndSwitchServers) {
    struct Case {
        const char* what;
        std::string path;
        ConfigServerFault fault;
        std::vector<std::string> warning;
    };
    const std::vector<Case> cases = {
        {"heartbeat answered 500", FakeConfigServerV1::kHeartbeatPath, {Fault::kStatus, 500},
         {"warning", "SendHeartbeat:fail", "statusCode:500", "port:"}},
        {"heartbeat answer of garbage", FakeConfigServerV1::kHeartbeatPath, {Fault::kGarbageBody},
         {"warning", "SendHeartbeat:fail", "reason:answer does not parse", "statusCode:200"}},
        {"heartbeat answer truncated", FakeConfigServerV1::kHeartbeatPath, {Fault::kTruncatedBody},
         {"warning", "SendHeartbeat:fail", "reason:answer does not parse"}},
        {"fetch answered 503", FakeConfigServerV1::kFetchPath, {Fault::kStatus, 503},
         {"warning", "GetConfigUpdateInfos:fail", "statusCode:503"}},
        {"fetch answer truncated", FakeConfigServerV1::kFetchPath, {Fault::kTruncatedBody},
         {"warning", "GetConfigUpdateInfos:fail", "reason:answer does not parse"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV1 first;
        FakeConfigServerV1 second;
        ConfigureServers({Local(first), Local(second)});
        Gravolt& provider = Start();
        first.Assign("a", 1, "a: 1\n");
        // The fault is tied to one path. In the two fetch cases the heartbeat still succeeds and
        // announces "a", so they also show that an announcement alone stores nothing.
        first.AddFault(c.path, c.fault);
        LogCapture& log = mLog;
        log.Clear();

        provider.GetConfigUpdate();
        EXPECT_TRUE(log.Contains(c.warning)) << log.All();
        EXPECT_FALSE(log.Contains({"warning", "reqBody"})) << "the request's bytes stay out of the warning\n"
                                                           << log.All();
        EXPECT_FALSE(std::filesystem::exists(Yaml("a")));
        provider.GetConfigUpdate();
        EXPECT_EQ(1U, second.RequestCount());
        // "a" was announced at most, never stored, so the provider must not claim to hold it.
        EXPECT_EQ(0, second.Heartbeats()[0].pipeline_configs_size());
        Reset();
    }
}

TEST_F(GravoltTest, ServerKeyShapes) {
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> set;
        bool failedHeartbeats;
        // The key named as of the wrong type, and the kind found; empty: none.
        std::string wrongKey;
        std::string found;
    };
    // Only the empty array counts as a usable server key: its cycles run and fail for want of an
    // address. Without the key, or with a string in its place, no heartbeat is tried. The last
    // case has no server key either and checks the complaint about the tags.
    const std::vector<Case> cases = {
        {"no server key", [](Json::Value&) {}, false},
        {"a string", [](Json::Value& m) { m["quenlo_configserver_address"] = "127.0.0.1:1"; }, false,
         "quenlo_configserver_address", "string"},
        {"an empty array", [](Json::Value& m) { m["quenlo_configserver_address"] = Json::Value(Json::arrayValue); },
         true},
        {"tags as a list", [](Json::Value& m) { m["quenlo_tags"] = Json::Value(Json::arrayValue); }, false,
         "quenlo_tags", "list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value members(Json::objectValue);
        c.set(members);
        Configure(members);
        LogCapture& log = mLog;
        log.Clear();
        // Atomic because the transport runs on the provider's thread while the test reads the
        // count. The transport refers to it, so the provider has to be stopped before it goes out
        // of scope, which Reset does.
        std::atomic<int> sent{0};
        Start([&sent](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
            ++sent;
            return SendHttpRequest(request, response);
        });
        // The thread runs: its start delay, then three passes.
        ASSERT_TRUE(WaitStarted());
        for (int pass = 0; pass < 3; ++pass) {
            // Twelve seconds is more than the interval of 10 that the fixture sets, so a heartbeat
            // is due in each pass.
            mSteady.Advance(12000);
            ASSERT_TRUE(mSleeper.RunPass(kWait));
        }
        EXPECT_TRUE(log.Contains({"info", "gravolt:started"}));
        EXPECT_EQ(c.failedHeartbeats ? 3 : 0, sent.load());
        // Without a usable key a cycle does nothing: the thread sleeps until the stop.
        EXPECT_EQ(c.failedHeartbeats ? std::chrono::steady_clock::duration(std::chrono::seconds(12)) : kUntilStopped,
                  mSleeper.LastPeriod());
        // With no address to take, the heartbeat goes out with an empty host and port -1, and it
        // fails once in each of the three passes.
        EXPECT_EQ(c.failedHeartbeats ? 3U : 0U, log.Count({"warning", "SendHeartbeat:fail", "host:\tport:-1"}))
            << log.All();
        EXPECT_EQ(c.wrongKey.empty() ? 0U : 1U, log.Count({"error", "agent config key has the wrong type"}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (!c.wrongKey.empty()) {
            EXPECT_TRUE(
                log.Contains({"error", "agent config key has the wrong type:" + c.wrongKey, "found:" + c.found}))
                << log.All();
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("FERROW_CONFIG_ALARM", alarms[0].type);
            // Finding the text at position 0 makes this a check of the message's beginning. The
            // name of the expected type, which follows, is left open.
            EXPECT_EQ(0U, alarms[0].message.find("agent config key " + c.wrongKey + " is not of type ")) << alarms[0];
        }
        Reset();
    }
}

// The watcher refuses what its group may write: what the provider stores, and the
// directory it makes for it, must not be so under the umask an agent may run with.
TEST_F(GravoltTest, WhatItStoresIsNotRefusedUnderAGroupWritableUmask) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    // Under this mask, files and directories created with the usual modes come out writable by the
    // group, for instance 0775 for a directory. It is set before Start so that it already covers
    // what Init creates.
    test::ScopedUmask umask(002);
    Gravolt& provider = Start();
    // Removes both directory levels, so the cycle has to create them again itself before it can
    // store "a".
    std::filesystem::remove_all(Dir().parent_path());
    server.Assign("a", 1, "a: 1\n");
    provider.GetConfigUpdate();
    for (const std::string& path : {Dir().parent_path().string(), Dir().string(), Yaml("a")}) {
        SCOPED_TRACE(path);
        // IsForeignWritablePath puts its reason here, so that a failure says what it objected to.
        std::string why;
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_FALSE(IsForeignWritablePath(path, why)) << why;
    }
}

TEST_F(GravoltTest, BlockedDirectoryDisablesTheProvider) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    std::filesystem::create_directories(Dir().parent_path());
    // A regular file at the directory's path makes creating the directory fail, whatever the
    // permissions and even for root.
    std::ofstream(Dir()) << "a file where the directory belongs";
    Gravolt& provider = Start();
    LogCapture& log = mLog;
    log.Clear();

    provider.GetConfigUpdate(); // nothing to change: no directory needed
    server.Assign("a", 1, "a: 1\n");
    // This cycle sends a heartbeat and a fetch, then finds that it cannot create the directory and
    // logs the error. The two calls after it must return without a request and without a second
    // error.
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();
    EXPECT_EQ(1U, log.Count({"error",
                             "failed to create dir for legacy common configs:stop receiving config from legacy common "
                             "config server",
                             "dir:" + Dir().string(), "error code:"}))
        << log.All();
    EXPECT_EQ(3U, server.RequestCount()) << "two heartbeats and one fetch, nothing after";
}

TEST_F(GravoltTest, PacingOnTheSteadyClock) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    // How long an answer appears to take. The transport moves the fake steady clock on by this
    // much, so slow servers can be tested without real waiting.
    std::atomic<int64_t> answerMs{0};
    Start([&](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        mSteady.Advance(answerMs.load());
        return SendHttpRequest(request, response);
    });
    ASSERT_TRUE(WaitStarted());
    EXPECT_EQ(std::chrono::milliseconds(300), mSleeper.LastPeriod()) << "the start delay";
    EXPECT_EQ(0U, server.RequestCount());
    ASSERT_TRUE(mSleeper.RunPass(kWait));
    EXPECT_EQ(1U, server.RequestCount()) << "the first cycle comes right after the delay";
    // The interval is 10 seconds and the thread wakes in steps of 3: after 3, 6 and 9 seconds a
    // heartbeat is not yet due, so 12 is the first step at which it is.
    EXPECT_EQ(std::chrono::seconds(12), mSleeper.LastPeriod()) << "then the thread sleeps to the fourth 3-second step";
    RunPacingSteps(CommonPacingSteps(1),
                   {mSteady, mWall, mSleeper, FLAGS_config_update_interval, answerMs, [&] { return server.RequestCount(); }},
                   kWait);
}

TEST_F(GravoltTest, StopEndsAHangingHeartbeat) {
    FakeConfigServerV1 server;
    ConfigureServers({Local(server)});
    server.Assign("a", 1, "a: 1\n");
    server.AddFault(FakeConfigServerV1::kHeartbeatPath, {Fault::kHang});
    Start();
    ASSERT_TRUE(WaitStarted());
    mSleeper.Release();
    // The pass cannot finish while its heartbeat hangs, so the test waits for the server to report
    // the hang. From then on the request is known to be in flight when Stop is called.
    ASSERT_TRUE(server.WaitForHang(kWait));
    LogCapture& log = mLog;
    log.Clear();

    // The server is still holding the request, and ReleaseHangs comes only later, so Stop itself
    // has to end the exchange.
    mProvider->Stop();
    EXPECT_TRUE(log.Contains({"info", "gravolt:stopped successfully"})) << log.All();
    EXPECT_FALSE(log.Contains({"forced to stopped"}));
    // A pass after the stop would spin: each sleep returns at once.
    EXPECT_EQ(0U, mSleeper.EnteredAfterStop());
    server.ReleaseHangs();
    // Although "a" was assigned, the interrupted cycle must neither fetch it nor write it.
    EXPECT_FALSE(std::filesystem::exists(Yaml("a")));
    EXPECT_EQ(0U, server.RequestCount(FakeConfigServerV1::kFetchPath));
    // With the pointer empty, TearDown does not call Stop a second time.
    mProvider.reset();
}

TEST_F(GravoltTest, StopWithoutInitLogsNothing) {
    LogCapture& log = mLog;
    log.Clear();
    // A provider that never had Init called has no thread to end, so neither its construction nor
    // Stop may write to the log.
    Gravolt provider;
    provider.Stop();
    EXPECT_EQ("", log.All());
}

// The watcher's side of the contract: a scan that examines each file under the mutex
// the provider registered never sees a partial or temporary configuration file.
TEST_F(GravoltTest, ScansUnderTheDirectoryMutexSeeOnlyWholeFiles) {
    // Some address is needed for cycles to run, but the transport below answers every request
    // itself and nothing connects to this one.
    ConfigureServers({"127.0.0.1:1"});
    // Raised on the provider's thread after each fetch and read here to decide when to end.
    std::atomic<int> cycle{0};
    // Each cycle assigns a new version of three configurations (the text names it) and
    // withdraws one of them every third time.
    auto text = [](const std::string& name, int version) {
        // The length depends on the version, from 4096 x's when it is a multiple of 7 up to 10096
        // when the remainder is 6, and the last line closes the text. A cut-off file or a mixture
        // of two versions therefore cannot equal what this returns for the version it names.
        return name + ": " + std::to_string(version) + "\n" + std::string(4096 + version % 7 * 1000, 'x') + "\nend\n";
    };
    auto transport = [&](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        response.SetStatusCode(200);
        std::string& out = *response.GetBody<std::string>();
        // The counter rises only after a fetch is answered, so a heartbeat and the fetch that
        // follows it use the same version. Since "p" and "q" are announced as modified every time,
        // each heartbeat does lead to a fetch.
        const int version = cycle.load();
        if (request->mPath == "/Agent/HeartBeat") {
            v1::HeartBeatRequest heartbeat;
            heartbeat.ParseFromString(request->mBody);
            v1::HeartBeatResponse answer;
            // The provider refuses an answer whose id is not the one it sent, so both kinds of
            // answer echo the request's.
            answer.set_request_id(heartbeat.request_id());
            for (const std::string name : {"p", "q", "r"}) {
                *answer.add_pipeline_check_results()
                    = Result(name, name == "r" && version % 3 == 0 ? v1::DELETED : v1::MODIFIED, version);
            }
            answer.SerializeToString(&out);
        } else {
            v1::FetchPipelineConfigRequest fetch;
            fetch.ParseFromString(request->mBody);
            v1::FetchPipelineConfigResponse answer;
            answer.set_request_id(fetch.request_id());
            for (const auto& wanted : fetch.req_configs()) {
                *answer.add_config_details() = Detail(wanted.name(), text(wanted.name(), version));
            }
            answer.SerializeToString(&out);
            ++cycle;
        }
        return true;
    };
    // The thread paces itself: each wait moves the clock past the interval at once.
    Gravolt::Seams seams;
    seams.transport = transport;
    seams.timing.startDelay = [] { return std::chrono::milliseconds(0); };
    // Both lambdas hold a share of this clock, so it lives as long as the provider that owns them.
    // Each sleep returns at once and adds 10 seconds, the whole interval, which makes a cycle due
    // every time.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    seams.timing.steadyNow = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
    seams.timing.sleep = [now](std::chrono::steady_clock::duration, std::stop_token) { now->fetch_add(10); };
    mProvider = std::make_unique<Gravolt>(std::move(seams));
    mProvider->Init("common");
    // Asked for after Init, because the provider is what registers the mutex for its directory.
    std::mutex* mutex = PipelineConfigWatcher::GetInstance()->GetDirMutex(Dir().string());
    ASSERT_NE(nullptr, mutex);

    size_t seen = 0;
    while (cycle.load() < 200) {
        // The directory may not exist until the first store. With an error code the iterator is
        // then simply at its end, and the outer loop tries again.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(Dir(), ec)) {
            // The lock is taken for one file at a time, not for the whole scan, so a file that was
            // listed may have been replaced or removed by the time it is read.
            std::lock_guard<std::mutex> lock(*mutex);
            const std::string name = entry.path().filename().string();
            const std::string ext = entry.path().extension().string();
            // The extension is what follows the last dot, so a temporary such as
            // "c.yaml.tmp.999999999.0" has ".0" and is passed over.
            if (ext != ".yaml" && ext != ".yml" && ext != ".json") {
                continue;
            }
            const std::string content = ReadAll(entry.path().string());
            // An empty file that still exists is not excused here: it goes on and fails the search
            // for ": " below.
            if (content.empty() && !std::filesystem::exists(entry.path())) {
                continue; // removed before the lock was taken
            }
            const std::string stem = entry.path().stem().string();
            ASSERT_TRUE(stem == "p" || stem == "q" || stem == "r") << name;
            const size_t colon = content.find(": ");
            ASSERT_NE(std::string::npos, colon) << name;
            // For "p: 12" the colon is at 1, the number is read from position 3, and stoi stops at
            // the line's end. The full text for that version is then rebuilt and compared.
            const int version = std::stoi(content.substr(colon + 2));
            ASSERT_EQ(text(stem, version), content) << name;
            ++seen;
        }
    }
    // The transport refers to locals of this test, so the provider's thread has to end before they
    // do.
    mProvider->Stop();
    mProvider.reset();
    // Without this, a run in which the scan never met a file would pass without having checked
    // anything.
    EXPECT_GT(seen, 0U);
}

} // namespace ferrow::test
