// The four eBPF inputs against the real eBPF server and the scripted driver beside the
// test executable: what each pipeline step asks of the driver, the refusals, the
// options handed over, and the metric records the server's self-monitor writes into.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "monitor/PluginMetricManager.h"
#include "plugin/input/InputFileSecurity.h"
#include "plugin/input/InputNetworkObserver.h"
#include "plugin/input/InputNetworkSecurity.h"
#include "plugin/input/InputProcessSecurity.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/ebpf_driver/eBPFServerTestSupport.h"

namespace ferrow {
namespace {

using ebpf::SecurityFileFilter;
using ebpf::SecurityNetworkFilter;
using ebpf::SecurityOption;
using holvet::PluginType;
using test::LogCapture;
using test::ParseJsonText;

// One kind of eBPF input and two option sets for it.
struct InputKind {
    // The configuration name of the input. It labels the trace, ProbeConfigRows looks a kind up by
    // it, and the metric test expects it as a label value of the input's record.
    const char* type;
    const char* source; // the class, named by its source file
    PluginType pluginType;
    // The text that the holder's warning prints after "pipeline already loaded:".
    const char* label;
    // Makes a fresh plugin at each call, so that two BuiltInput objects of one kind share no
    // state.
    std::function<std::unique_ptr<Input>()> make;
    const char* firstConfig;
    // Has to give options the driver can tell from an unset or leftover first config, because
    // checkSecond looks for these values in the "update" call.
    const char* secondConfig;
    // What the driver must see of the second config in its "update".
    std::function<void(const test::DriverCall&)> checkSecond;
};

// The table is built at the first call and lives until the program ends, so references to its rows
// stay valid. The order matters to one user: the last test takes index 1 for process security.
const std::vector<InputKind>& Kinds() {
    static const std::vector<InputKind> sKinds = {
        {"input_network_observer", "InputNetworkObserver", PluginType::NETWORK_OBSERVE, "NETWORK_OBSERVE",
         [] { return std::make_unique<InputNetworkObserver>(); }, R"({"ProbeConfig": {}})",
         R"({"ProbeConfig": {"EnableSpan": true, "EnableLog": false}})",
         [](const test::DriverCall& call) {
             // Both switches are the opposite of what an empty ProbeConfig gives (log on, span
             // off), so an "update" still carrying the first config's options fails here. With the
             // log off, the callbacks are exactly "span" and "stats".
             EXPECT_TRUE(call.enableSpan);
             EXPECT_FALSE(call.enableLog);
             EXPECT_EQ((std::set<std::string>{"span", "stats"}), call.callbacks);
         }},
        {"input_process_security", "InputProcessSecurity", PluginType::PROCESS_SECURITY, "PROCESS_SECURITY",
         [] { return std::make_unique<InputProcessSecurity>(); }, "{}", R"({"ProbeConfig": {}})",
         [](const test::DriverCall& call) {
             // An ASSERT inside a lambda leaves the lambda and not the test. It guards the
             // options[0] reads below, and it needs the lambda to return void.
             ASSERT_EQ(1U, call.options.size());
             EXPECT_EQ(5U, call.options[0].mCallNames.size());
             // No filter is configured, so the variant stands at its first alternative.
             EXPECT_EQ(0U, call.options[0].mFilter.index());
         }},
        {"input_file_security", "InputFileSecurity", PluginType::FILE_SECURITY, "FILE_SECURITY",
         [] { return std::make_unique<InputFileSecurity>(); }, R"({"ProbeConfig": {"FilePathFilter": ["/etc"]}})",
         R"({"ProbeConfig": {"FilePathFilter": ["/var/log", "/home"]}})",
         [](const test::DriverCall& call) {
             ASSERT_EQ(1U, call.options.size());
             // std::get throws when the variant holds another alternative, so a filter of the
             // wrong kind fails the test as an exception. Neither path may be the first config's
             // "/etc".
             EXPECT_EQ(SecurityFileFilter({{"/var/log", "/home"}}),
                       std::get<SecurityFileFilter>(call.options[0].mFilter));
         }},
        {"input_network_security", "InputNetworkSecurity", PluginType::NETWORK_SECURITY, "NETWORK_SECURITY",
         [] { return std::make_unique<InputNetworkSecurity>(); },
         R"({"ProbeConfig": {"AddrFilter": {"DestPortList": [80]}}})",
         R"({"ProbeConfig": {"AddrFilter": {"DestPortList": [443], "SourceAddrList": ["10.0.0.1"]}}})",
         [](const test::DriverCall& call) {
             ASSERT_EQ(1U, call.options.size());
             const auto& filter = std::get<SecurityNetworkFilter>(call.options[0].mFilter);
             // The first config's port 80 must be gone: the new options replace the old list and
             // are not merged into it, which would give two ports.
             EXPECT_EQ(std::vector<uint32_t>{443}, filter.mDestPortList);
             EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, filter.mSourceAddrList);
         }},
    };
    return sKinds;
}

// One input as a pipeline of configuration `name` builds it.
class BuiltInput {
public:
    // Fills the context before Init can be called, since the refusal warnings and alarms name the
    // configuration from it. Two configurations alive together get different queue keys, such as
    // 1000 for A and 1001 for B.
    BuiltInput(const InputKind& kind, const std::string& name, QueueKey key = 1000)
        : mInstance(kind.make(), "1") {
        mContext.SetConfigName(name);
        mContext.SetProjectName("project-" + name);
        mContext.SetProcessQueueKey(key);
    }
    // Runs the plugin's Init through the instance, as a pipeline does. The goPipeline value is
    // needed for the call alone and is dropped afterwards.
    bool Init(const char* config) {
        Json::Value goPipeline;
        return mInstance.Init(ParseJsonText(config), mContext, 0, goPipeline);
    }
    // The cast is unchecked. It holds because the makers in Kinds() build the four eBPF inputs; a
    // kind that does not derive from eBPFInputBase would make this undefined behaviour.
    eBPFInputBase& input() const { return static_cast<eBPFInputBase&>(*mInstance.GetPlugin()); }
    // Start and Stop go straight to the plugin, so their results are the input's own answers.
    bool Start() { return input().Start(); }
    bool Stop(bool removing) { return input().Stop(removing); }

private:
    // Declared before the instance so that it is destroyed after it: the plugin was initialised
    // with a reference to this context.
    CollectionPipelineContext mContext;
    InputInstance mInstance;
};

// Takes the server, the scripted driver and their cleanup from the shared fixture, and adds
// nothing but a suite name.
class eBPFInputTest : public ebpf::servertest::eBPFServerFixture {};

// A pipeline's life as the pipeline manager runs it, for each of the four inputs, each
// step with the driver calls it makes.
TEST_F(eBPFInputTest, PipelineStepsReachTheDriver) {
    for (const InputKind& kind : Kinds()) {
        SCOPED_TRACE(kind.type);
        // The expected calls are written as entry, type number and operation. For process
        // security, type 3, a start reads "init 3 0" and a suspension "suspend 3 2".
        const std::string type = std::to_string(static_cast<int>(kind.pluginType));
        // An update needs two objects of one configuration, because the new input is initialised
        // while the old one still runs. B also needs a second object, as its first one is refused.
        // All four outlive the steps, whose lambdas hold them by reference.
        BuiltInput a1(kind, "cfg-a");
        BuiltInput a2(kind, "cfg-a");
        BuiltInput b(kind, "cfg-b", 1001);
        BuiltInput b2(kind, "cfg-b", 1001);
        // One action with everything it may cause: its result, the driver calls it makes and
        // whether the holder's warning appears.
        struct Step {
            const char* name;
            std::function<bool()> act;
            bool result;
            std::vector<std::string> calls;
            bool warnsHeld; // the "pipeline already loaded" warning, A holding, B asking
        };
        // The steps share one server and build on each other, so they can't be reordered. Init
        // makes no driver call; the work happens in Start and Stop. For type 3 the calls run "init
        // 3 0", "suspend 3 2", "update 3 1", "removep 3 3": the second Start is an update because
        // A's old input left the type suspended, and B's is an init because the removal freed it.
        const std::vector<Step> steps = {
            {"build A: Init", [&] { return a1.Init(kind.firstConfig); }, true, {}, false},
            {"build A: Start", [&] { return a1.Start(); }, true, {"init " + type + " 0"}, false},
            {"update A: new Init", [&] { return a2.Init(kind.secondConfig); }, true, {}, false},
            {"update A: old Stop(false)", [&] { return a1.Stop(false); }, true, {"suspend " + type + " 2"}, false},
            {"update A: new Start", [&] { return a2.Start(); }, true, {"update " + type + " 1"}, false},
            {"B while A holds", [&] { return b.Init(kind.firstConfig); }, false, {}, true},
            {"delete A", [&] { return a2.Stop(true); }, true, {"removep " + type + " 3"}, false},
            {"B after A is deleted: Init", [&] { return b2.Init(kind.firstConfig); }, true, {}, false},
            {"B after A is deleted: Start", [&] { return b2.Start(); }, true, {"init " + type + " 0"}, false},
            {"delete B", [&] { return b2.Stop(true); }, true, {"removep " + type + " 3"}, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // Made anew for each step, and the calls are cleared with it, so the counts below
            // belong to this step alone.
            LogCapture log;
            Driver().ClearCalls();
            // The action runs here and has to come before Calls() is read.
            EXPECT_EQ(step.result, step.act());
            EXPECT_EQ(step.calls, Calls());
            // Counts lines that hold all three parts, so the warning must name both the holder and
            // the one asking.
            const size_t held = log.Count({"warning", "pipeline already loaded:" + std::string(kind.label),
                                           "prev pipeline:cfg-a", "curr pipeline:cfg-b"});
            EXPECT_EQ(step.warnsHeld ? 1U : 0U, held) << log.All();
            if (step.warnsHeld) {
                // Written where the input's own Init stands.
                EXPECT_TRUE(log.Contains({std::string("plugin/input/") + kind.source + ".cpp", "pipeline already loaded"}))
                    << log.All();
            } else {
                // Stricter than the count above: a warning about something else fails the step
                // too.
                EXPECT_EQ(0U, log.Count({"warning"})) << log.All();
            }
            // The step is found by its text. If the name in the table changes and this one
            // doesn't, the check of the second config is silently skipped.
            if (std::string(step.name) == "update A: new Start") {
                const auto calls = Driver().Calls();
                // Guards calls[0], and shows that one update carries the whole change.
                ASSERT_EQ(1U, calls.size());
                kind.checkSecond(calls[0]);
            }
        }
    }
}

// A host whose environment the server refuses: every input fails Init, and the only
// words about it are the server's.
TEST_F(eBPFInputTest, UnsupportedEnvironmentFailsInitSilently) {
    // Starts from a probe the server accepts and changes one value, so the refusal can come from
    // the architecture alone.
    ebpf::EnvProbe probe = ebpf::servertest::SupportedProbe(mBtfFile);
    probe.mArch = "aarch64";
    Server()->SetEnvProbeForTest(probe);
    for (const InputKind& kind : Kinds()) {
        SCOPED_TRACE(kind.type);
        LogCapture log;
        BuiltInput input(kind, "cfg-a");
        EXPECT_FALSE(input.Init(kind.firstConfig));
        EXPECT_TRUE(log.Contains({"runtime env not supported, plugin type: ", "arch support is :0"})) << log.All();
        // Input sources log under this path, so no line may carry it.
        EXPECT_FALSE(log.Contains({"plugin/input/"})) << log.All();
        // A refused Init leaves the input without a metric manager, so there are no records for an
        // input that never ran.
        EXPECT_EQ(nullptr, input.input().GetPluginMetricManager());
    }
    // Read after the loop, so it covers the four refused inputs together.
    EXPECT_TRUE(Calls().empty());
}

// A few "ProbeConfig" values through the inputs; the full table lives with the options.
TEST_F(eBPFInputTest, ProbeConfigRows) {
    // The return type is spelled out to hand back a reference to the table's row; a deduced type
    // would copy it.
    const auto kindOf = [](const std::string& type) -> const InputKind& {
        for (const InputKind& kind : Kinds()) {
            if (kind.type == type) {
                return kind;
            }
        }
        // A misspelt type in a row ends the test with that name instead of running off the end of
        // the lambda.
        throw std::logic_error(type);
    };
    struct Row {
        const char* name;
        const char* type;
        const char* config;
        bool ok;
        std::string alarm; // empty: none
        // Looks at the options Init stored. It is null where Init fails, and it may cast to the
        // concrete input because the row's type chose that class.
        std::function<void(eBPFInputBase&)> check;
    };
    const std::vector<Row> rows = {
        {"observer without ProbeConfig", "input_network_observer", "{}", false,
         "param ProbeConfig is missing: abort, module: input_network_observer, config: cfg-a", nullptr},
        {"observer with an empty ProbeConfig", "input_network_observer", R"({"ProbeConfig": {}})", true, "",
         [](eBPFInputBase& input) {
             const auto& option = static_cast<InputNetworkObserver&>(input).mNetworkOption;
             // An empty map is accepted where a missing one is refused, and gives these defaults.
             EXPECT_TRUE(option.mEnableLog);
             EXPECT_FALSE(option.mEnableSpan);
             EXPECT_FALSE(option.mEnableMetric);
         }},
        {"file security with ProbeConfig a string", "input_file_security", R"({"ProbeConfig": "x"})", true,
         "ProbeConfig is not of type map, use probe config with default filter: ignore param, module: "
         "input_file_security, config: cfg-a",
         [](eBPFInputBase& input) {
             const auto& options = static_cast<InputFileSecurity&>(input).mSecurityOptions.mOptionList;
             ASSERT_EQ(1U, options.size());
             // The value of the wrong type is reported but Init goes on, with the default call
             // names and no filter. Sets are compared so that the order of the names doesn't
             // matter.
             EXPECT_EQ((std::set<std::string>{"security_file_permission", "security_mmap_file",
                                              "security_path_truncate"}),
                       std::set<std::string>(options[0].mCallNames.begin(), options[0].mCallNames.end()));
             EXPECT_EQ(0U, options[0].mFilter.index());
         }},
        {"network security DestPortList [80, \"x\"]", "input_network_security",
         R"({"ProbeConfig": {"AddrFilter": {"DestPortList": [80, "x"], "DestAddrList": ["10.0.0.2"]}}})", true,
         "element in list param DestPortList is not of type uint: ignore param, module: input_network_security, "
         "config: cfg-a",
         [](eBPFInputBase& input) {
             const auto& options = static_cast<InputNetworkSecurity&>(input).mSecurityOptions.mOptionList;
             ASSERT_EQ(1U, options.size());
             const auto& filter = std::get<SecurityNetworkFilter>(options[0].mFilter);
             // One bad element discards the whole list: from [80, "x"] not even 80 is kept. The
             // address list beside it is still read.
             EXPECT_TRUE(filter.mDestPortList.empty());
             EXPECT_EQ(std::vector<std::string>{"10.0.0.2"}, filter.mDestAddrList);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Throws away alarms raised earlier, so that the number checked below is this row's own.
        test::TakeAlarms();
        BuiltInput input(kindOf(row.type), "cfg-a");
        EXPECT_EQ(row.ok, input.Init(row.config));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.alarm.empty()) {
            EXPECT_TRUE(alarms.empty());
        } else {
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            EXPECT_EQ(row.alarm, alarms[0].message);
        }
        if (row.check) {
            row.check(input.input());
        }
    }
    // Init alone asks nothing of the driver, whether it succeeds or fails.
    EXPECT_TRUE(Calls().empty());
}

// Each input's metric manager makes records with exactly its table's keys, and the
// server's self-monitor writes the driver's statistics into the input's own record.
TEST_F(eBPFInputTest, MetricManagerHoldsTheTableAndTheMonitorWritesIntoIt) {
    for (const InputKind& kind : Kinds()) {
        SCOPED_TRACE(kind.type);
        // A different name for each kind, such as cfg-FILE_SECURITY, lets the search below tell
        // this input's record from those of the other kinds.
        const std::string config = std::string("cfg-") + kind.label;
        BuiltInput input(kind, config);
        ASSERT_TRUE(input.Init(kind.firstConfig));
        const std::shared_ptr<PluginMetricManager>& manager = input.input().GetPluginMetricManager();
        ASSERT_NE(nullptr, manager);
        ASSERT_TRUE(input.Start());

        // The network observer has its own table; the three security inputs share one.
        const auto& table = kind.pluginType == PluginType::NETWORK_OBSERVE ? eBPFInputBase::ObserverMetricKeys()
                                                                           : eBPFInputBase::SecurityMetricKeys();
        // Pins the sizes as well, because the comparison at the end takes the table as its measure
        // and would not notice a key dropped from the table itself.
        EXPECT_EQ(kind.pluginType == PluginType::NETWORK_OBSERVE ? 8U : 4U, table.size());
        // For process security this gives type 3 both outside and in its single entry, with 7
        // events received and 3 cache entries. The two numbers differ and are not zero, so swapped
        // or unwritten values show.
        const std::string line = R"({"kind":"statistics","type":)" + std::to_string(static_cast<int>(kind.pluginType))
            + R"(,"entries":[{"type":)" + std::to_string(static_cast<int>(kind.pluginType))
            + R"(,"updated":true,"received":7,"cache_entries":3}]})";
        ASSERT_TRUE(Driver().Feed(line));
        // The statistics reach the server asynchronously. A snapshot taken before the delivery
        // could still hold zeros.
        ASSERT_TRUE(test::WaitUntil([&] { return Driver().Delivered(kind.pluginType) >= 1; }, test::kWaitTimeout));

        // Owns the records that poll points to, so it has to live until the last check of this
        // round.
        test::MetricSnapshot snapshot;
        const MetricsRecordSnapshot* poll = nullptr;
        for (const MetricsRecordSnapshot* record : snapshot.Records("plugin_source")) {
            bool stage = false;
            bool mine = false;
            // Both labels must be on the same record: the stage picks the polling record and the
            // configuration name picks this input. The name is matched by value under whatever key
            // it stands.
            for (const auto& [key, value] : *record->GetLabels()) {
                stage = stage || (key == "recv_event_stage" && value == "poll_kernel");
                mine = mine || value == config;
            }
            if (stage && mine) {
                poll = record;
            }
        }
        ASSERT_NE(nullptr, poll);
        // A missing value reads as 0, which fails the comparison instead of throwing.
        EXPECT_EQ(7U, test::MetricSnapshot::CounterValue(*poll, "in_events_total").value_or(0));
        EXPECT_EQ(3U, test::MetricSnapshot::IntGaugeValue(*poll, "process_cache_entries_num").value_or(0));
        // The record carries the input's own labels and every key of the table.
        bool typeLabel = false;
        for (const auto& [key, value] : *poll->GetLabels()) {
            typeLabel = typeLabel || value == kind.type;
        }
        EXPECT_TRUE(typeLabel);
        std::set<std::string> names;
        for (const std::string& name : test::MetricSnapshot::ValueNames(*poll)) {
            names.insert(name);
        }
        // Integer gauges are added to the names already gathered; the set absorbs a name that
        // comes twice.
        for (const auto& gauge : poll->GetIntGauges()) {
            names.insert(gauge->GetName());
        }
        std::set<std::string> keys;
        for (const auto& [key, metricType] : table) {
            keys.insert(key);
        }
        // Equality works both ways: a table key without a metric fails, and so does a metric the
        // table doesn't list.
        EXPECT_EQ(keys, names);
        // Gives the type back to the driver before the input is destroyed.
        EXPECT_TRUE(input.Stop(true));
    }
}

// A new Init replaces the metric manager; Stop(false) answers true even when the driver
// refuses to suspend.
TEST_F(eBPFInputTest, InitReplacesTheManagerAndStopFalseAlwaysAnswersTrue) {
    const InputKind& kind = Kinds()[1];
    BuiltInput first(kind, "cfg-a");
    ASSERT_TRUE(first.Init(kind.firstConfig));
    // A copy, not a reference, which could follow the member to its new value. The copy also keeps
    // the old manager alive, so the new one can't be given the same address and look equal.
    const std::shared_ptr<PluginMetricManager> before = first.input().GetPluginMetricManager();
    // The same configuration may initialise again: the type isn't refused to the name that asks
    // for it.
    ASSERT_TRUE(first.Init(kind.firstConfig));
    EXPECT_NE(before, first.input().GetPluginMetricManager());
    ASSERT_TRUE(first.Start());
    // From here the driver answers 1, a failure, to the suspend call.
    Driver().SetResult("suspend", 1);
    EXPECT_TRUE(first.Stop(false));
    Driver().SetResult("removep", 1);
    // Removal does pass the driver's refusal on, unlike the suspension above.
    EXPECT_FALSE(first.Stop(true));
}

} // namespace
} // namespace ferrow
