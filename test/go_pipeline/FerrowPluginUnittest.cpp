#include "go_pipeline/FerrowPlugin.h"

#include <dlfcn.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "file_server/ConfigManager.h"
#include "go_pipeline/ContainerPathCmd.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/PluginHostInternalFlusher.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "runner/sink/http/HttpSink.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FakeZaqService.h"
#include "test/support/LogCapture.h"
#include "test/support/QueueProbe.h"
#include "test/support/RunningPipelines.h"
#include "test/support/plugin_host/StandInJournal.h"
#include "zaq_logs.pb.h"

namespace ferrow {
namespace {

namespace standin = test::standin;
using test::LogCapture;

// The trailing slash is part of the result, because HostEntry appends the library name to it
// directly.
std::string VariantDir(const std::string& variant) {
    return std::string(QUENLO_PLUGIN_HOST_STANDIN_DIR) + "/" + variant + "/";
}

// Compares whole entries, so an entry RegisterFerrowCallBackV2 is not counted as
// RegisterFerrowCallBack. Entries that carry arguments must be given complete, arguments included.
size_t CountOf(const std::vector<std::string>& entries, const std::string& entry) {
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
}

// A symbol of the stand-in host that the bridge loaded from `variant`.
template <typename Fn>
Fn HostEntry(const std::string& variant, const char* symbol) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process. The test
    // therefore talks to the very copy the bridge bound, and a host that was not loaded shows up
    // as null.
    void* handle = dlopen((VariantDir(variant) + "libpalvorn.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, handle) << "the host is not loaded";
    // dlsym knows no types, so the caller's Fn must match the exported function's signature
    // exactly. A null result is left to the tests, which stop on it with ASSERT_NE; that macro
    // cannot be used here, in a function that returns a value.
    Fn fn = handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, symbol));
    if (handle != nullptr) {
        // Gives back just the reference taken by the dlopen above. The returned pointer stays
        // usable as long as the bridge's own reference keeps the host loaded.
        dlclose(handle);
    }
    return fn;
}

// The file server's lists take the host's commands, as the agent's start-up installs them.
void InstallAgentHandlers() {
    // Two separate handlers, because updates and deletions go to one pending list of the
    // ConfigManager and stops to another. Ownership of each command moves on with it.
    FerrowPlugin::SetContainerPathHandlers(
        [](std::unique_ptr<ContainerPathCmd> cmd) { ConfigManager::GetInstance()->UpdateContainerPath(std::move(cmd)); },
        [](std::unique_ptr<ContainerPathCmd> cmd) {
            ConfigManager::GetInstance()->UpdateContainerStopped(std::move(cmd));
        });
}

class FerrowPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the agent's start-up installs it, before the bridge is first used.
        FerrowPlugin::SetInternalFlusherFactory(&MakePluginHostInternalFlusher);
        standin::Clear();
        standin::SetAdapterVersion(200);
        UseVariant("full");
    }
    void TearDown() override { standin::Clear(); }

    static void UseVariant(const std::string& variant) { AppConfig::GetInstance()->SetWorkingDir(VariantDir(variant)); }

    // A bridge bound to the complete stand-ins.
    std::unique_ptr<FerrowPlugin> BoundBridge(WallClock clock = nullptr) {
        // The clock is handed over so that a test can control measured durations; most tests leave
        // it null.
        auto bridge = std::make_unique<FerrowPlugin>(std::move(clock));
        EXPECT_TRUE(bridge->LoadPluginBase());
        // Drops the entries made by binding itself, so a test can compare the entire journal with
        // the calls it made.
        standin::Clear();
        return bridge;
    }
};

// Walks binding through its outcomes: the accepted adapter versions, the fallbacks from V2 to V1
// entry points, and each host symbol whose absence makes binding fail. Every case then loads a
// second time to show which libraries were kept.
TEST_F(FerrowPluginTest, BindingOfScriptedStandIns) {
    // The version rows sit on both sides of the limits: 200 and 399 are accepted, 199 and 400
    // refused. A refusal unloads the adapter, palvask, and the 199 row also shows that the host,
    // palvorn, is not even loaded.
    struct Case {
        const char* name;
        std::string variant;
        int32_t version;
        bool valid;
        std::vector<std::string> logged;
        std::vector<std::string> journalled; // each must appear
        std::vector<std::string> absent;     // none may appear
    };
    std::vector<Case> cases = {
        {"version 199 refused", "full", 199, false, {"invalid plugin adapter version, version:199"},
         {"unload palvask"}, {"load palvorn"}},
        {"version 200 accepted", "full", 200, true, {"valid plugin adapter version, version:200",
         "Go plugin system init:succeeded"}, {"RegisterFerrowCallBackV2"}, {"unload palvask"}},
        {"version 399 accepted", "full", 399, true, {"valid plugin adapter version, version:399"}, {}, {}},
        {"version 400 refused", "full", 400, false, {"invalid plugin adapter version, version:400"},
         {"unload palvask"}, {}},
        {"version -1 refused", "full", -1, false, {"invalid plugin adapter version, version:-1"},
         {"unload palvask"}, {}},
        {"V1 registration", "adapter_v1", 200, true, {"load RegisterFerrowCallBackV2 failed:", "try to load V1:"},
         {"RegisterFerrowCallBack"}, {"RegisterFerrowCallBackV2"}},
        {"no registration", "adapter_none", 200, false, {"load RegisterFerrowCallBack failed:"},
         {"unload palvask"}, {"load palvorn"}},
        {"V1 initialisation", "host_no_InitPluginBaseV2", 200, true, {"load InitPluginBaseFunV2 error:"},
         {"InitPluginBase"}, {"unload palvorn"}},
        {"no initialisation", "host_no_init", 200, false, {"load InitPluginBase error:"}, {"unload palvorn"},
         {"unload palvask"}},
    };
    // Host symbols without a fallback, each with the start of the message logged when it is
    // missing. The InitPluginBase pair is not listed, because V1 stands in for a missing V2; those
    // cases have rows of their own above.
    const std::map<std::string, std::string> messages = {
        {"LoadGlobalConfig", "load LoadGlobalConfig error, Message"},
        {"LoadPipeline", "load LoadPipelineFun error, Message"},
        {"UnloadPipeline", "load UnloadPipelineFun error, Message"},
        {"StopAllPipelines", "load StopAllPipelines error, Message"},
        {"Stop", "load Stop error, Message"},
        {"StopBuiltInModules", "load StopBuiltInModules error, Message"},
        {"Start", "load Start error, Message"},
        {"GetContainerMeta", "load GetContainerMeta error, Message"},
        {"ProcessLog", "load ProcessLogs error, Message"},
        {"ProcessLogGroup", "load ProcessLogGroup error, Message"},
        {"GetGoMetrics", "load GetGoMetrics error, Message"},
    };
    for (const auto& [symbol, message] : messages) {
        // The key Stop, for instance, selects the variant host_no_Stop and expects "load Stop
        // error, Message:" in the log. The host must be unloaded without having been initialised,
        // while the adapter stays loaded.
        cases.push_back({"host without a symbol", "host_no_" + symbol, 200, false, {message + ":"},
                         {"unload palvorn"}, {"unload palvask", "InitPluginBaseV2"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.variant + ")");
        standin::Clear();
        standin::SetAdapterVersion(c.version);
        UseVariant(c.variant);
        // Declared before the bridge so that it is already capturing when binding logs.
        LogCapture log;
        FerrowPlugin bridge;
        EXPECT_EQ(c.valid, bridge.LoadPluginBase());
        EXPECT_EQ(c.valid, bridge.IsPluginValid());
        for (const std::string& part : c.logged) {
            EXPECT_TRUE(log.Contains({part})) << part << "\n" << log.All();
        }
        const std::vector<std::string> entries = standin::Entries();
        for (const std::string& entry : c.journalled) {
            // Exactly once, not merely present: a second registration or unload would fail here as
            // well.
            EXPECT_EQ(1U, CountOf(entries, entry)) << entry;
        }
        for (const std::string& entry : c.absent) {
            EXPECT_EQ(0U, CountOf(entries, entry)) << entry;
        }
        // The V1 registration has no place for the V2 send callback, so that one stays null while
        // the command callback still arrives.
        if (c.variant == "adapter_v1") {
            EXPECT_EQ(nullptr, standin::GetCallbacks().sendPbV2);
            EXPECT_NE(nullptr, standin::GetCallbacks().execPluginCmd);
        }
        // The next call resumes where binding failed, or returns at once.
        standin::Clear();
        // The journal was just cleared, so what follows shows the second attempt alone.
        bridge.LoadPluginBase();
        if (c.valid) {
            EXPECT_TRUE(standin::Entries().empty());
        } else if (c.variant.rfind("host_no_", 0) == 0) {
            // The order of the branches matters: host_no_InitPluginBaseV2 has this prefix too, but
            // binds through V1 and is taken by the branch above. For the others the adapter is not
            // asked for its version again and just the host is loaded anew.
            EXPECT_EQ(0U, CountOf(standin::Entries(), "PluginAdapterVersion")) << "the adapter stays held";
            EXPECT_EQ(1U, CountOf(standin::Entries(), "load palvorn"));
        } else {
            // Here the first attempt ended at the adapter and unloaded it, so the second has to
            // begin with loading it again.
            EXPECT_EQ(1U, CountOf(standin::Entries(), "load palvask")) << "the adapter is loaded again";
        }
    }
}

// An initialisation that returns non-zero differs from a missing symbol: nothing is unloaded, and
// a later attempt repeats the initialisation alone.
TEST_F(FerrowPluginTest, FailedInitialisationKeepsBothLibrariesAndIsRetriedByTheNextLoad) {
    standin::SetResult("InitPluginBaseV2", 3);
    LogCapture log;
    FerrowPlugin bridge;
    EXPECT_FALSE(bridge.LoadPluginBase());
    EXPECT_TRUE(log.Contains({"Go plugin system init:failed", "res:3"})) << log.All();
    EXPECT_EQ(0U, standin::EntriesStartingWith("unload").size());

    standin::SetResult("InitPluginBaseV2", 0);
    // LoadPipeline binds by itself when needed; no second LoadPluginBase is made here, yet the
    // pipeline arrives.
    EXPECT_TRUE(bridge.LoadPipeline("cfg/1", "{}", "proj", "store", 3));
    const std::vector<std::string> entries = standin::Entries();
    // The journal has not been cleared since the start, so the counts span both attempts: two
    // initialisations, but one version query and one host load.
    EXPECT_EQ(2U, standin::EntriesStartingWith("InitPluginBaseV2|").size());
    EXPECT_EQ(1U, CountOf(entries, "PluginAdapterVersion"));
    EXPECT_EQ(1U, CountOf(entries, "load palvorn"));
    // The host receives project and logstore first, then the configuration name, the queue key and
    // the text, which is not the order of the bridge's own parameters.
    EXPECT_EQ(1U, CountOf(entries, "LoadPipeline|proj|store|cfg/1|3|{}"));
    EXPECT_TRUE(bridge.IsPluginValid());
}

TEST_F(FerrowPluginTest, GlobalConfigurationAsTheHostReceivesIt) {
    // Puts the flags back when the test ends, so the change below does not leak into other tests.
    gflags::FlagSaver saver;
    FLAGS_enable_zaq_metrics_format = false;
    FerrowPlugin bridge;
    ASSERT_TRUE(bridge.LoadPluginBase());
    // Renders a string as jsoncpp does, escapes included. toStyledString ends with a line break,
    // which would split the expected line, so the last character is cut off.
    auto quoted = [](const std::string& text) { return Json::Value(text).toStyledString().substr(0, Json::Value(text).toStyledString().size() - 1); };
    // The comparison is byte for byte, so key order, tabs and the closing line break count.
    // Json::Value keeps object keys sorted, hence the alphabetical order; a new setting must be
    // inserted here at its sorted place.
    const std::string golden = "{\n"
                               "\t\"EnableZaqMetricsFormat\" : false,\n"
                               "\t\"HarvaneConfDir\" : " + quoted(AppConfig::GetInstance()->GetFerrowSysConfDir()) + ",\n"
                               "\t\"HarvaneDataDir\" : " + quoted(GetAgentDataDir()) + ",\n"
                               "\t\"HarvaneGoCheckPointDir\" : " + quoted(GetAgentGoCheckpointDir()) + ",\n"
                               "\t\"HarvaneGoCheckPointFile\" : " + quoted(GetGoPluginCheckpoint()) + ",\n"
                               "\t\"HarvaneLogConfDir\" : " + quoted(GetAgentGoLogConfDir()) + ",\n"
                               "\t\"HarvaneLogDir\" : " + quoted(GetAgentLogDir()) + ",\n"
                               "\t\"HarvanePluginLogName\" : \"go_plugin.LOG\",\n"
                               "\t\"HarvanePrometheusAuthorizationPath\" : " + quoted(GetAgentPrometheusAuthorizationPath()) + ",\n"
                               "\t\"HarvaneThirdPartyDir\" : " + quoted(GetAgentThirdPartyDir()) + ",\n"
                               "\t\"HarvaneVersionTag\" : \"harvane_version\",\n"
                               "\t\"HostIP\" : " + quoted(HarvaneMonitor::GetIpAddr()) + ",\n"
                               "\t\"Hostname\" : " + quoted(HarvaneMonitor::mHostname) + "\n"
                               "}\n";
    EXPECT_EQ(golden, bridge.GetGlobalConfigText());
    // Comparing with a one-element list also proves that the host was initialised once, with the
    // same text the getter returns.
    EXPECT_EQ(std::vector<std::string>{"InitPluginBaseV2|" + golden}, standin::EntriesStartingWith("InitPluginBaseV2|"));
}

TEST_F(FerrowPluginTest, HostCallsCarryTheirArgumentsInOrder) {
    auto bridge = BoundBridge();
    EXPECT_TRUE(bridge->LoadPipeline("cfg/1", R"({"a":1})", "proj", "store", 42));
    // A non-zero result from the host means failure and turns into false.
    standin::SetResult("UnloadPipeline", 1);
    EXPECT_FALSE(bridge->UnloadPipeline("cfg/2"));
    bridge->Start("cfg/1");
    bridge->Stop("cfg/1", true);
    bridge->StopAllPipelines(false);
    bridge->StopBuiltInModules();
    // The explicit length keeps the zero byte in the middle; a plain C string would end after the
    // first byte.
    bridge->ProcessLogGroup("cfg", std::string_view("\x01\x00\x02", 3), "");
    // An empty group is dropped before it reaches the host, so it has no entry in the expected
    // list.
    bridge->ProcessLogGroup("cfg", "", "ignored");
    // A log whose time was not set is dropped too; the one below differs in having a time and does
    // arrive.
    zaq_logs::Log untimed;
    bridge->ProcessLog("cfg", untimed, "p", "t", "tags");
    zaq_logs::Log log;
    log.set_time(1);
    bridge->ProcessLog("cfg", log, "a", "topic", "tags");
    // Both processing calls are given cfg and reach the host as cfg/2, with the pack id replaced
    // by its hash. The first part of the group entry is 25 bytes: 22 for the name, the
    // configuration and two bars, then the 3 data bytes. The length is needed because of the zero
    // byte among them.
    const std::vector<std::string> expected = {
        R"(LoadPipeline|proj|store|cfg/1|42|{"a":1})",
        "UnloadPipeline|cfg/2",
        "Start|cfg/1",
        "Stop|cfg/1|1",
        "StopAllPipelines|0",
        "StopBuiltInModules",
        std::string("ProcessLogGroup|cfg/2|\x01\x00\x02", 25) + "|CBF29CE484222325|cap=3",
        "ProcessLog|cfg/2|" + log.SerializeAsString() + "|AF63DC4C8601EC8C|topic|tags",
    };
    // Compares the whole journal in order, so the two dropped calls would show up as extra
    // entries.
    EXPECT_EQ(expected, standin::Entries());

    LogCapture capture;
    // A non-zero result from group processing is reported in the log, with the configuration and
    // the code.
    standin::SetResult("ProcessLogGroup", 5);
    bridge->ProcessLogGroup("cfg", "x", "");
    EXPECT_TRUE(capture.Contains({"process loggroup error:cfg", "result:5"})) << capture.All();
}

TEST_F(FerrowPluginTest, PackIdsAreUpperCaseHexOfTheirHash) {
    const struct {
        const char* packId;
        const char* hex;
    } cases[] = {
        {"", "CBF29CE484222325"},
        {"a", "AF63DC4C8601EC8C"},
        {"foobar", "85944171F73967E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packId);
        // A 64-bit hash makes 16 hex digits, which fill the buffer and leave no room for a
        // terminator. The text must therefore be built from the returned length, as below.
        char out[16];
        EXPECT_EQ(c.hex, std::string(out, FerrowPlugin::FormatPackId(c.packId, out)));
    }
}

// Unlike LoadPipeline, none of the calls below retries a failed initialisation; each returns
// without touching the host.
TEST_F(FerrowPluginTest, NothingReachesAnInvalidHost) {
    standin::SetResult("InitPluginBaseV2", 3);
    FerrowPlugin bridge;
    ASSERT_FALSE(bridge.LoadPluginBase());
    // Emptied after the failed binding, so that even a renewed initialisation would be seen at the
    // end.
    standin::Clear();
    LogCapture log;
    EXPECT_FALSE(bridge.UnloadPipeline("cfg/1"));
    EXPECT_TRUE(log.Contains({"UnloadPipeline:plugin not valid"}));
    bridge.Start("cfg/1");
    bridge.Stop("cfg/1", false);
    bridge.StopAllPipelines(true);
    bridge.StopBuiltInModules();
    bridge.ProcessLogGroup("cfg", "bytes", "");
    std::vector<std::map<std::string, std::string>> metrics;
    bridge.GetGoMetrics(metrics, "direct");
    EXPECT_TRUE(metrics.empty());
    EXPECT_TRUE(bridge.GetContainerMeta("id").mTexts[0].empty());
    // gtest evaluates the message just when the check fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(standin::Entries().empty()) << standin::Entries().front();
}

TEST_F(FerrowPluginTest, SlowStopsRaiseOneAlarm) {
    // Throws away alarms raised earlier, which the first comparison would otherwise pick up.
    test::TakeAlarms();
    // The limit is inclusive: 9999 ms raises nothing, 10000 ms raises one alarm, and the text
    // differs between stopping one pipeline and stopping all.
    const struct {
        int64_t costMs;
        bool all;
        std::vector<test::RaisedAlarm> alarms;
    } cases[] = {
        {9999, false, {}},
        {10000, false, {{"HOLD_ON_TOO_SLOW_ALARM", "Stopping Go pipeline cfg/1 took 10000ms"}}},
        {9999, true, {}},
        {10000, true, {{"HOLD_ON_TOO_SLOW_ALARM", "Stopping all Go pipelines took 10000ms"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.costMs) + (c.all ? " all" : " one"));
        test::FakeWallClock clock;
        auto bridge = BoundBridge(clock.AsClock());
        // The host's stop moves the fake clock forward, so the bridge measures exactly costMs
        // without any real waiting.
        standin::SetStopHook([&] { clock.Advance(std::chrono::milliseconds(c.costMs)); });
        LogCapture log;
        if (c.all) {
            bridge->StopAllPipelines(true);
            EXPECT_TRUE(log.Contains({"Go pipelines stop all:succeeded", "cost:" + std::to_string(c.costMs) + "ms"}));
        } else {
            bridge->Stop("cfg/1", false);
            EXPECT_TRUE(log.Contains({"Go pipelines stop:succeeded", "config:cfg/1",
                                      "cost:" + std::to_string(c.costMs) + "ms"}));
        }
        EXPECT_EQ(c.alarms, test::TakeAlarms());
    }
}

TEST_F(FerrowPluginTest, CallbacksAnswerOnHostThreads) {
    auto bridge = BoundBridge();
    // These entry points make the host call the callbacks it was given, so the answers below are
    // those the host itself would get.
    auto isValid = HostEntry<int32_t (*)(int64_t)>("full", "StandInCallIsValidToSend");
    auto sendPb = HostEntry<int32_t (*)(const char*, const char*, const char*, int32_t, const char*)>(
        "full", "StandInCallSendPbV2");
    ASSERT_NE(nullptr, isValid);
    ASSERT_NE(nullptr, sendPb);

    SenderQueueManager* queues = SenderQueueManager::GetInstance();
    CollectionPipelineContext ctx;
    ctx.SetConfigName("bridge-cfg");
    const QueueKey full = QueueKeyManager::GetInstance()->GetKey("bridge-full");
    const QueueKey roomy = QueueKeyManager::GetInstance()->GetKey("bridge-roomy");
    queues->CreateQueue(full, "flusher", ctx, {}, 0);
    queues->CreateQueue(roomy, "flusher", ctx, {}, 0);
    // Filled until the queue refuses, so the test does not depend on the configured capacity.
    while (queues->IsValidToPush(full)) {
        ASSERT_EQ(0, queues->PushQueue(full, std::make_unique<SenderQueueItem>("x", 1, nullptr, full)));
    }
    // The key is registered but no queue is created for it, which is a different case from the key
    // -1 below.
    const QueueKey unknown = QueueKeyManager::GetInstance()->GetKey("bridge-unknown");
    // 0 allows sending and -1 refuses it. The key -1 stands for no queue and is allowed, whereas a
    // real key without a queue is refused just like a full one.
    const struct {
        const char* name;
        int64_t key;
        int32_t answer;
    } keys[] = {{"the no-queue key", -1, 0}, {"a key without a queue", unknown, -1}, {"a full queue", full, -1},
                {"a queue with room", roomy, 0}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer, isValid(c.key));
    }

    test::RunningPipelines running;
    running.Run("no-flusher");
    LogCapture log;
    // The two internal names are answered 0 although no pipeline of that name was started here.
    // For other names, -2 means that no such pipeline runs and -1 that its first flusher is of
    // another kind.
    const struct {
        const char* config;
        int32_t answer;
    } sends[] = {{"ferrow_alarm", 0}, {"ferrow_containers", 0}, {"not-running", -2}, {"no-flusher", -1}};
    for (const auto& c : sends) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(c.answer, sendPb(c.config, "store", "pb", 2, "hash"));
    }
    EXPECT_TRUE(log.Contains({"SendPbV2 can not find config, maybe config updated", "config:not-running",
                              "logstore:store"}));
    EXPECT_TRUE(log.Contains({"first flusher of config is not a zaq flusher", "config:no-flusher"}));
}

// Follows internal data from the host's callback to the finished request: first without a
// destination, where it is dropped and alarmed, then with one, where the request is checked as the
// service would receive it.
TEST_F(FerrowPluginTest, InternalDataGoesSignedAndCompressedToTheProfileProjectOrIsAlarmed) {
    gflags::FlagSaver saver;
    // The fake service verifies signatures against this key pair, so requests must be signed with
    // it to be accepted.
    FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
    FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
    auto bridge = BoundBridge();
    auto sendPb = HostEntry<int32_t (*)(const char*, const char*, const char*, int32_t, const char*)>(
        "full", "StandInCallSendPbV2");
    ASSERT_NE(nullptr, sendPb);
    zaq_logs::LogGroup group;
    zaq_logs::Log* line = group.add_logs();
    line->set_time(1700000000);
    zaq_logs::Log::Content* content = line->add_contents();
    content->set_key("k");
    content->set_value("v");
    // Kept as bytes, so that what arrives at the end can be compared with exactly what was sent.
    const std::string pb = group.SerializeAsString();
    const struct {
        const char* logstore;
        const char* shardHash;
    } cases[] = {{"ferrow_alarm", ""}, {"ferrow_containers", "hash-1"}};

    // No profile project known yet: answered 0, nothing queued, each drop counted.
    test::TakeAlarms();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logstore);
        EXPECT_EQ(0, sendPb(c.logstore, "", pb.data(), static_cast<int32_t>(pb.size()), c.shardHash));
        EXPECT_EQ(0, sendPb(c.logstore, "", pb.data(), static_cast<int32_t>(pb.size()), c.shardHash));
        // With no project the queue name would begin with the bare dash. Checking that no such
        // queue exists shows that the data was not parked under an empty project.
        EXPECT_FALSE(test::QueueProbe::SenderQueue(QueueKeyManager::GetInstance()->GetKey(
                                                       std::string("-") + c.logstore))
                         .exists);
    }
    // The alarm manager merges the drops of one type into one alarm with their count.
    test::RaisedAlarm alarm;
    alarm.type = "DISCARD_DATA_ALARM";
    alarm.message = "failed to send plug-in host internal data: no profile project\taction: discard data\t"
                    "logstore: ferrow_alarm";
    // Two logstores sent twice each make 4 drops. They are merged into one alarm, whose text names
    // the logstore of the first.
    alarm.count = 4;
    const std::vector<test::RaisedAlarm> alarms = {alarm};
    EXPECT_EQ(alarms, test::TakeAlarms());

    // The source is static and takes effect on the bridge that is already bound; the next send
    // finds the project.
    FerrowPlugin::SetProfileDestinationSource(
        [] { return FerrowPlugin::ProfileDestination{test::kFakeZaqProject, "region-p"}; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logstore);
        ASSERT_EQ(0, sendPb(c.logstore, "", pb.data(), static_cast<int32_t>(pb.size()), c.shardHash));
        // The queue is created by the send itself, under the project and logstore joined by a
        // dash.
        BoundedSenderQueueInterface* queue = SenderQueueManager::GetInstance()->GetQueue(
            QueueKeyManager::GetInstance()->GetKey(std::string(test::kFakeZaqProject) + "-" + c.logstore));
        ASSERT_NE(nullptr, queue);
        std::vector<SenderQueueItem*> items;
        queue->GetAvailableItems(items, -1);
        ASSERT_EQ(1U, items.size());
        auto* item = static_cast<ZAQSenderQueueItem*>(items[0]);
        EXPECT_EQ("region-p", item->mRegion);
        // The hash the host passed must reach the item unchanged, including the empty one of the
        // first case.
        EXPECT_EQ(c.shardHash, item->mShardHashKey);
        // The bridge names no endpoint; the fake's lets the request be built and judged.
        auto* flusher = static_cast<FlusherZAQ*>(item->mFlusher);
        flusher->mEndpoint = test::kFakeZaqEndpoint;
        std::unique_ptr<HttpSinkRequest> request;
        ASSERT_TRUE(flusher->BuildRequest(item, request, nullptr, nullptr));
        EXPECT_EQ("zstd", request->mHeader["x-log-compresstype"]);
        // Checks the request from the receiving side, which covers the signature and the
        // decompression as well as the headers.
        const test::ZaqVerdict verdict = test::ZaqRequestChecker().Check(test::ZaqRequestChecker::AsArrived(
            request->mMethod, request->mPath, request->mQueryString, request->mHeader, request->Body()));
        ASSERT_TRUE(verdict.Ok()) << verdict.errorCode << ": " << verdict.errorMessage;
        EXPECT_EQ(test::kFakeZaqProject, verdict.request.project);
        EXPECT_EQ(c.logstore, verdict.request.logstore);
        ASSERT_EQ(1U, verdict.request.groups.size());
        EXPECT_EQ(pb, verdict.request.groups[0].SerializeAsString());
        // Takes the sent item out of the queue. It comes last because the item and its flusher are
        // used up to here.
        SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
    }
    // The source would outlive this test, so it is taken away again.
    FerrowPlugin::SetProfileDestinationSource(nullptr);
}

TEST_F(FerrowPluginTest, ContainerPathCommandsFromHostThreads) {
    auto bridge = BoundBridge();
    InstallAgentHandlers();
    auto exec = HostEntry<int32_t (*)(const char*, int32_t, const char*, int32_t)>("full", "StandInCallExecPluginCmd");
    ASSERT_NE(nullptr, exec);
    const std::string params = R"({"ID":"c1"})";
    // Ids from 0 to 5 pass the range check, but 0 and 5 have no action: they are logged as unknown
    // and still answered 0. The parameters are checked before the action is chosen, as {} is
    // refused with id 0 while longer parameters pass with it. {} is valid JSON, so its refusal is
    // due to its length.
    const struct {
        const char* name;
        int32_t cmd;
        std::string params;
        int32_t answer;
        std::vector<std::string> logged;
    } cases[] = {
        {"id above 5", 6, params, -2, {"invalid cmd:6"}},
        {"negative id", -1, params, -2, {"invalid cmd:-1"}},
        {"id 0", 0, params, 0, {"unknown cmd:0"}},
        {"id 5", 5, params, 0, {"unknown cmd:5"}},
        {"two-byte parameters", 0, "{}", -2, {"invalid docker container params:{}", "errorMsg:"}},
        {"parameters that are no JSON", 1, "{not json", -2, {"invalid docker container params:{not json"}},
        {"update", 1, params, 0, {}},
        {"delete", 2, params, 0, {}},
        {"update again", 3, params, 0, {}},
        {"stopped", 4, params, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.answer, exec("cfg", c.cmd, c.params.data(), static_cast<int32_t>(c.params.size())));
        for (const std::string& part : c.logged) {
            EXPECT_TRUE(log.Contains({part})) << log.All();
        }
    }
    const std::vector<ContainerPathCmd> updates = ConfigManager::GetInstance()->GetPendingContainerPaths();
    // Ids 1, 2 and 3 each left one entry, in the order sent; the refused and unknown ones left
    // none. The count is exact, so the list must hold nothing from elsewhere.
    ASSERT_EQ(3U, updates.size());
    Json::Value parsed;
    parsed["ID"] = "c1";
    for (size_t i = 0; i < updates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("cfg", updates[i].mConfigName);
        EXPECT_EQ(parsed, updates[i].mParams);
        // The middle entry came from id 2, the deletion.
        EXPECT_EQ(i == 1, updates[i].mDeleteFlag);
    }
    const std::vector<ContainerPathCmd> stopped = ConfigManager::GetInstance()->GetPendingContainerStopped();
    ASSERT_EQ(1U, stopped.size());
    // A stop travels in its own list and carries the delete flag as well.
    EXPECT_TRUE(stopped[0].mDeleteFlag);
}

TEST_F(FerrowPluginTest, LoggedParametersAreCutToOneKibibyte) {
    auto bridge = BoundBridge();
    const std::string params(5000, 'x');
    LogCapture log(0);
    // Calls the callback directly, as no host thread is needed here. The text is not JSON, so it
    // is logged twice: with the command and again with the refusal.
    EXPECT_EQ(-2, FerrowPlugin::ExecPluginCmd("cfg", 3, 1, params.data(), static_cast<int32_t>(params.size())));
    const std::string cut(1024, 'x');
    // The cut text may be followed by a line break or by the end of the capture, so either form is
    // accepted.
    EXPECT_TRUE(log.Contains({"exec cmd:1", "detail:" + cut + "\n"}) || log.Contains({"exec cmd:1", "detail:" + cut}));
    // The checks for the cut text would pass on an uncut line too, since it contains the same 1024
    // characters. Looking for 1025 in a row is what proves the cut.
    EXPECT_FALSE(log.Contains({cut + "x"})) << "a line carries more than 1 KiB of the parameters";
    EXPECT_TRUE(log.Contains({"invalid docker container params:" + cut}));
}

// Exercises callbacks and pipeline changes at the same time; the exact number of commands at the
// end shows that none was lost or doubled.
TEST_F(FerrowPluginTest, HostThreadsCallBackWhileTheMainThreadRunsPipelines) {
    auto bridge = BoundBridge();
    InstallAgentHandlers();
    standin::SetQuiet(true);
    auto start = HostEntry<void (*)(int32_t, int32_t, int64_t, const char*)>("full", "StandInStartCallers");
    auto join = HostEntry<void (*)()>("full", "StandInJoinCallers");
    ASSERT_NE(nullptr, start);
    ASSERT_NE(nullptr, join);
    test::RunningPipelines running;
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    // The callers are given the same name the loop below uses, so both sides work on one pipeline.
    start(kThreads, kRounds, 5, "busy");
    for (int i = 0; i < 50; ++i) {
        running.Run("busy");
        bridge->LoadPipeline("busy/1", "{}", "p", "l", 5);
        bridge->Start("busy/1");
        bridge->ProcessLogGroup("busy", "bytes", "pack");
        bridge->Stop("busy/1", false);
        bridge->UnloadPipeline("busy/1");
        // Takes the pipeline away again at the end of each turn, so that it comes and goes while
        // the callers run.
        running.Set("busy", nullptr);
    }
    // The callers must have finished before the lists are counted, or commands still under way
    // would be missing.
    join();
    standin::SetQuiet(false);
    const size_t commands = ConfigManager::GetInstance()->GetPendingContainerPaths().size() +
        ConfigManager::GetInstance()->GetPendingContainerStopped().size();
    // Each round of each thread leaves one command in one of the two lists: 8 times 100 makes 800.
    EXPECT_EQ(static_cast<size_t>(kThreads * kRounds), commands);
}

TEST_F(FerrowPluginTest, MetricsAndContainerRecordsAreCopied) {
    auto bridge = BoundBridge();
    using Pair = std::pair<std::string, std::string>;
    // Covers a repeated key, a null record, an empty record and a null pair in front of a good
    // one.
    standin::SetMetrics("direct", std::vector<standin::ScriptedMetric>{
                                      std::vector<std::optional<Pair>>{Pair{"a", "1"}, Pair{"a", "2"}, Pair{"b", "3"}},
                                      std::nullopt,
                                      std::vector<std::optional<Pair>>{},
                                      std::vector<std::optional<Pair>>{std::nullopt, Pair{"c", "4"}},
                                  });
    // Starts with an entry already present, to show that the bridge appends and does not replace.
    std::vector<std::map<std::string, std::string>> metrics = {{{"kept", "yes"}}};
    bridge->GetGoMetrics(metrics, "direct");
    // The first value of a repeated key wins, so a stays 1. The null record and the empty one each
    // become an empty map, which keeps positions aligned with the host's list, while a null pair
    // is skipped and the pair after it is still read.
    const std::vector<std::map<std::string, std::string>> expected = {
        {{"kept", "yes"}}, {{"a", "1"}, {"b", "3"}}, {}, {}, {{"c", "4"}}};
    EXPECT_EQ(expected, metrics);
    bridge->GetGoMetrics(metrics, "unscripted");
    EXPECT_EQ(expected, metrics) << "a null record appends nothing";

    // No container is scripted yet, so the result equals a default-constructed record.
    EXPECT_EQ(ContainerMeta().mTexts, bridge->GetContainerMeta("none").mTexts);
    standin::ScriptedContainer container;
    container.texts = {"t1", "t2", "t3", "t4"};
    container.groups[0] = {{"k", "first"}, {"k", "second"}};
    container.groups[1] = {{"g2", "v"}};
    standin::SetContainer(container);
    const ContainerMeta meta = bridge->GetContainerMeta("id1");
    EXPECT_EQ((std::array<std::string, 4>{"t1", "t2", "t3", "t4"}), meta.mTexts);
    // The groups arrive crossed: the host's second group fills mGroups[0] and its first fills
    // mGroups[1]. As with the metrics, the first value of a repeated key is kept.
    EXPECT_EQ((std::unordered_map<std::string, std::string>{{"g2", "v"}}), meta.mGroups[0]);
    EXPECT_EQ((std::unordered_map<std::string, std::string>{{"k", "first"}}), meta.mGroups[1]);
    EXPECT_TRUE(meta.mGroups[2].empty());
    EXPECT_EQ(1U, CountOf(standin::Entries(), "GetContainerMeta|id1"));
}

TEST_F(FerrowPluginTest, RegistryRefreshReadsTheHostThroughABoundBridge) {
    HarvaneMonitor::GetInstance()->Init("instance", "uuid");
    auto bridge = BoundBridge();
    // Scripts the two kinds of metrics separately: cpp_provided carries a value that ends up in an
    // agent gauge, direct carries records that become events of their own.
    standin::SetMetrics("cpp_provided", std::vector<standin::ScriptedMetric>{
                                            std::vector<std::optional<std::pair<std::string, std::string>>>{
                                                std::pair<std::string, std::string>{"go_memory_used_mb", "512"},
                                                std::pair<std::string, std::string>{"other", "1"}}});
    // Builds a record whose single pair holds the labels as JSON text; the plugin id put into it
    // is what identifies the event later.
    auto hostMetric = [](const std::string& id) {
        return std::vector<std::optional<std::pair<std::string, std::string>>>{
            std::pair<std::string, std::string>{"labels", R"({"metric_category":"plugin","plugin_id":")" + id + "\"}"}};
    };
    standin::SetMetrics("direct", std::vector<standin::ScriptedMetric>{hostMetric("h1"), hostMetric("h2")});

    ReadMetrics* reader = ReadMetrics::GetInstance();
    // The reader is not handed a bridge, yet the calls reach the host through the bound one, which
    // must therefore still be alive here.
    reader->UpdateMetrics();
    std::vector<SelfMonitorMetricEvent> events;
    reader->ReadAsSelfMonitorMetricEvents(events);
    // Stops the test on fewer events, because the check below indexes from the end. Other records
    // may come first, so the host's two are looked for in the last places, in scripted order.
    ASSERT_GE(events.size(), 3U) << "the agent record and the two host metrics";
    EXPECT_EQ("h1", events[events.size() - 2].GetLabel("plugin_id"));
    EXPECT_EQ("h2", events.back().GetLabel("plugin_id"));
    EXPECT_EQ(512U, HarvaneMonitor::GetInstance()->GetGoMemoryGauge()->GetValue());
    // One refresh asks the host once for each kind, cpp_provided first.
    EXPECT_EQ((std::vector<std::string>{"GetGoMetrics|cpp_provided", "GetGoMetrics|direct"}), standin::Entries());
}

TEST_F(FerrowPluginTest, RegistryRefreshWithoutABoundBridgeLeavesTheHostAlone) {
    HarvaneMonitor::GetInstance()->Init("instance", "uuid");
    // A recognisable value set in advance; a refresh that wrote host data to the gauge would
    // change it.
    HarvaneMonitor::GetInstance()->GetGoRoutinesTotalGauge()->Set(7);
    standin::SetResult("InitPluginBaseV2", 3);
    FerrowPlugin bridge;
    ASSERT_FALSE(bridge.LoadPluginBase());
    // Removes the traces of the failed binding, so that any entry afterwards could come just from
    // the refresh.
    standin::Clear();
    ReadMetrics* reader = ReadMetrics::GetInstance();
    reader->UpdateMetrics();
    std::vector<SelfMonitorMetricEvent> events;
    reader->ReadAsSelfMonitorMetricEvents(events);
    EXPECT_TRUE(standin::Entries().empty());
    EXPECT_EQ(7U, HarvaneMonitor::GetInstance()->GetGoRoutinesTotalGauge()->GetValue());
    // The agent may still report records of its own, so the events are checked by category and not
    // for being empty.
    for (const SelfMonitorMetricEvent& event : events) {
        EXPECT_NE("plugin", event.GetCategory()) << "no host metric is reported";
    }
}

} // namespace
} // namespace ferrow
