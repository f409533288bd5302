/*
 * Checks how the eBPF inputs read their ProbeConfig, and how the driver settings are taken from
 * flags. One table drives both parsers: the network observer fills a plain record, while the
 * security inputs append an option with call names and a filter. Each result is turned into JSON
 * and compared as text, and the log lines and alarms of the parsing are compared with the reports
 * listed for the case. The flag tests check the defaults first and then a configuration file,
 * whose values reach the settings by way of the flags. Flags, alarms and the log are shared by the
 * process, so tests restore or drain them.
 */
#include "ebpf/Config.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/ScriptedDriverLog.h"

namespace ferrow::ebpf {

using test::LogCapture;
using test::RaisedAlarm;
using test::TakeAlarms;

namespace {

// A text that does not parse fails the test with the parser's error, but the function still
// returns, so a typing error in a table shows up here first and then as a mismatch.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << text << ": " << error;
    return value;
}

// One-line text with the keys in jsoncpp's sorted order, so the order in which a case writes its
// keys does not matter. Text is compared rather than values because jsoncpp holds a signed and an
// unsigned integer unequal: a port parsed from a case is signed, and the same port stored from an
// unsigned field would differ from it.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The observer record as JSON, only the fields that differ from a fresh record.
Json::Value ChangedFields(const holvet::ObserverNetworkOption& option) {
    // The defaults come from the record itself, so the cases name only what their configuration
    // changed.
    const holvet::ObserverNetworkOption fresh;
    Json::Value out(Json::objectValue);
    // A bool appears only when it differs from its default. EnableLog starts as true, so a case
    // that sets it to false expects the key, while EnableSpan appears only when it is true.
    auto flag = [&](const char* key, bool value, bool initial) {
        if (value != initial) {
            out[key] = value;
        }
    };
    // Texts are compared with the empty string, not with the fresh record: a default that is not
    // empty would show up in every observer case.
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            out[key] = value;
        }
    };
    if (!option.mEnableProtocols.empty()) {
        out["EnableProtocols"] = test::driverlog::Strings(option.mEnableProtocols);
    }
    flag("DisableProtocolParse", option.mDisableProtocolParse, fresh.mDisableProtocolParse);
    flag("DisableConnStats", option.mDisableConnStats, fresh.mDisableConnStats);
    flag("EnableConnTrackerDump", option.mEnableConnTrackerDump, fresh.mEnableConnTrackerDump);
    flag("EnableSpan", option.mEnableSpan, fresh.mEnableSpan);
    flag("EnableMetric", option.mEnableMetric, fresh.mEnableMetric);
    flag("EnableLog", option.mEnableLog, fresh.mEnableLog);
    text("MeterHandlerType", option.mMeterHandlerType);
    text("SpanHandlerType", option.mSpanHandlerType);
    return out;
}

// A security option's filter as JSON; of a network filter only the non-empty lists.
Json::Value FilterOf(const SecurityOption& option) {
    Json::Value filter = test::OptionToJson(option)["filter"];
    if (filter.isMember("network")) {
        // A reference into filter, so the removals below change the value that is returned.
        Json::Value& lists = filter["network"];
        // getMemberNames returns a list of its own, so members can be removed while the loop runs.
        // An empty AddrFilter ends up as {"network": {}}, which still differs from null, the
        // result when no filter was set.
        for (const std::string& key : lists.getMemberNames()) {
            if (lists[key].empty()) {
                lists.removeMember(key);
            }
        }
    }
    return filter;
}

using NameSet = std::vector<std::string>;
// Expected for a probe type the parser does not know: the option is appended all the same, but
// without calls.
const NameSet kNoNames;
// Here and in the two lists below the names must stay in alphabetical order, because the test
// sorts the actual names before it compares them.
const NameSet kProcessNames
    = {"acct_process", "disassociate_ctty", "sys_enter_clone", "sys_enter_execve", "wake_up_new_task"};
const NameSet kFileNames = {"security_file_permission", "security_mmap_file", "security_path_truncate"};
const NameSet kNetworkNames = {"tcp_close", "tcp_connect", "tcp_sendmsg"};

// Selects the parser, the module name and the probe type of a case. kUnknownKind is a security
// input whose probe type is no valid one.
enum class Input { kObserver, kProcess, kFile, kNetwork, kUnknownKind };

// kUnknownKind shares the module name of the network input, so the probe type is the only thing
// wrong in that case.
const char* ModuleOf(Input input) {
    switch (input) {
        case Input::kObserver:
            return "input_network_observer";
        case Input::kProcess:
            return "input_process_security";
        case Input::kFile:
            return "input_file_security";
        case Input::kNetwork:
        case Input::kUnknownKind:
            return "input_network_security";
    }
    // No enumerator gets here, as the five cases above all return.
    return "";
}

// Used for the security inputs only; the test handles kObserver before it would ask for a probe
// type.
SecurityProbeType KindOf(Input input) {
    switch (input) {
        case Input::kProcess:
            return SecurityProbeType::PROCESS;
        case Input::kFile:
            return SecurityProbeType::FILE;
        case Input::kNetwork:
            return SecurityProbeType::NETWORK;
        default:
            // Relies on 7 not being an enumerator of SecurityProbeType. If one took that value,
            // the unknown kind's case would test a known one.
            return static_cast<SecurityProbeType>(7);
    }
}

// What the parser does about a bad parameter: drop it, fall back to false, or give up on the whole
// configuration. It decides the wording of the alarm and of the log line, and the level of the
// latter.
enum class Action { kIgnore, kDefaultFalse, kAbort };

// One expected complaint. The error text is written once and serves both the alarm and the log
// line, which wrap it differently.
struct Report {
    Action action;
    std::string error;
};

struct OptionCase {
    const char* name;
    Input input;
    const char* config;
    // Compared for the observer only. For a security input the test expects Init to succeed
    // whatever this says, since a bad filter there never rejects the configuration.
    bool result;
    // Observer: the fields that differ from a fresh record. Security: the filter.
    const char* expected;
    // Security only: the call names, in any order.
    const NameSet* names;
    // In the order the parser reports them, because the first one supplies the text of the merged
    // alarm. Empty means that nothing may be logged or raised.
    std::vector<Report> reports;
};

const char kConfigName[] = "ebpf_config";
const char kProject[] = "proj";
const char kLogstore[] = "store";
const char kRegion[] = "region-1";

// For an ignored EnableSpan this gives "param EnableSpan is not of type bool: ignore param,
// module: input_network_observer, config: ebpf_config". The parts are joined by commas here, by
// tabs in the log line.
std::string AlarmText(const Report& report, const std::string& module) {
    std::string text = report.error;
    switch (report.action) {
        case Action::kIgnore:
            text += ": ignore param";
            break;
        case Action::kDefaultFalse:
            text += ": use default value instead, default value: false";
            break;
        case Action::kAbort:
            text += ": abort";
            break;
    }
    return text + ", module: " + module + ", config: " + kConfigName;
}

// The pieces one log line must contain. The first ends after the source file's colon and the
// second starts at the next tab, so the line number between them is left open and may change
// freely.
std::vector<std::string> LogParts(const Report& report, const std::string& module) {
    const std::string config = std::string("\tconfig:") + kConfigName;
    switch (report.action) {
        case Action::kIgnore:
            return {"warning\tebpf/Config.cpp:",
                    "\tproblem encountered in config parsing:" + report.error + "\taction:ignore param\tmodule:"
                        + module + config};
        case Action::kDefaultFalse:
            return {"warning\tebpf/Config.cpp:",
                    "\tproblem encountered in config parsing:" + report.error
                        + "\taction:use default value instead\tdefault value:false\tmodule:" + module + config};
        // Giving up is logged as an error with another message and without an action field; the
        // alarm says "abort" all the same.
        case Action::kAbort:
            return {"error\tebpf/Config.cpp:", "\tfailed to parse config:" + report.error + "\tmodule:" + module + config};
    }
    return {};
}

} // namespace

// Runs each configuration through the parser of its input and compares the result, the log and the
// alarm. A complaint too many fails a case just as a missing one does.
TEST(eBPFConfigTest, OptionsOfEveryInput) {
    // A missing ProbeConfig is an error for the observer, but gives a security input its default:
    // calls without a filter, shown as null. An empty ProbeConfig does create a filter for files
    // and networks, with empty lists. A bad element empties its filter list, so the ports [80, -1]
    // lose the 80 too, while the address list beside them is kept. 4294967296 is 2^32, one more
    // than 32 unsigned bits hold. Where several lists are bad, the reports follow the order in
    // which the parser reads them, not the order in the text.
    const std::vector<OptionCase> cases = {
        // The network observer.
        {"observer without ProbeConfig", Input::kObserver, R"({"Type": "input_network_observer"})", false, "{}",
         nullptr, {{Action::kAbort, "param ProbeConfig is missing"}}},
        {"observer ProbeConfig an array", Input::kObserver, R"({"ProbeConfig": [1]})", false, "{}", nullptr,
         {{Action::kAbort, "param ProbeConfig is not of type map"}}},
        {"observer ProbeConfig empty", Input::kObserver, R"({"ProbeConfig": {}})", true, "{}", nullptr, {}},
        {"observer every key", Input::kObserver,
         R"({"ProbeConfig": {"EnableLog": false, "EnableSpan": true, "EnableMetric": true,
             "MeterHandlerType": "otel", "SpanHandlerType": "otel-span", "EnableProtocols": ["http", "mysql"],
             "DisableProtocolParse": true, "DisableConnStats": true, "EnableConnTrackerDump": true}})",
         true,
         R"({"EnableLog": false, "EnableSpan": true, "EnableMetric": true, "MeterHandlerType": "otel",
             "SpanHandlerType": "otel-span", "EnableProtocols": ["http", "mysql"], "DisableProtocolParse": true,
             "DisableConnStats": true, "EnableConnTrackerDump": true})",
         nullptr, {}},
        {"EnableSpan given as a string", Input::kObserver, R"({"ProbeConfig": {"EnableSpan": "true"}})", true, "{}",
         nullptr, {{Action::kIgnore, "param EnableSpan is not of type bool"}}},
        {"EnableLog given as a number", Input::kObserver, R"({"ProbeConfig": {"EnableLog": 0}})", true, "{}",
         nullptr, {{Action::kIgnore, "param EnableLog is not of type bool"}}},
        {"MeterHandlerType given as a number", Input::kObserver,
         R"({"ProbeConfig": {"MeterHandlerType": 3, "SpanHandlerType": "s"}})", true, R"({"SpanHandlerType": "s"})",
         nullptr, {{Action::kIgnore, "param MeterHandlerType is not of type string"}}},
        {"DisableConnStats given as 1", Input::kObserver, R"({"ProbeConfig": {"DisableConnStats": 1}})", true, "{}",
         nullptr, {{Action::kDefaultFalse, "param DisableConnStats is not of type bool"}}},
        {"DisableProtocolParse and EnableConnTrackerDump mistyped", Input::kObserver,
         R"({"ProbeConfig": {"DisableProtocolParse": "yes", "EnableConnTrackerDump": [], "EnableMetric": true}})",
         true, R"({"EnableMetric": true})", nullptr,
         {{Action::kDefaultFalse, "param DisableProtocolParse is not of type bool"},
          {Action::kDefaultFalse, "param EnableConnTrackerDump is not of type bool"}}},
        {"EnableProtocols not a list", Input::kObserver, R"({"ProbeConfig": {"EnableProtocols": "http"}})", true,
         "{}", nullptr, {{Action::kIgnore, "param EnableProtocols is not of type list"}}},
        {"EnableProtocols string, number, string", Input::kObserver,
         R"({"ProbeConfig": {"EnableProtocols": ["http", 1, "mysql"]}})", true, R"({"EnableProtocols": ["http"]})",
         nullptr, {{Action::kIgnore, "element in list param EnableProtocols is not of type string"}}},
        // Side by side: the protocol list keeps what came before a bad element, a filter
        // list is emptied.
        {"EnableProtocols keeps the strings before a bad element", Input::kObserver,
         R"({"ProbeConfig": {"EnableProtocols": ["/a", "/b", 1]}})", true, R"({"EnableProtocols": ["/a", "/b"]})",
         nullptr, {{Action::kIgnore, "element in list param EnableProtocols is not of type string"}}},
        {"FilePathFilter is emptied by a bad element", Input::kFile,
         R"({"ProbeConfig": {"FilePathFilter": ["/a", "/b", 1]}})", true, R"({"file": []})", &kFileNames,
         {{Action::kIgnore, "element in list param FilePathFilter is not of type string"}}},

        // The security inputs.
        {"process without ProbeConfig", Input::kProcess, "{}", true, "null", &kProcessNames, {}},
        {"process ProbeConfig empty", Input::kProcess, R"({"ProbeConfig": {}})", true, "null", &kProcessNames, {}},
        {"process reads nothing inside ProbeConfig", Input::kProcess,
         R"({"ProbeConfig": {"FilePathFilter": 1, "AddrFilter": 2}})", true, "null", &kProcessNames, {}},
        {"file without ProbeConfig", Input::kFile, "{}", true, "null", &kFileNames, {}},
        {"file ProbeConfig empty", Input::kFile, R"({"ProbeConfig": {}})", true, R"({"file": []})", &kFileNames, {}},
        {"network without ProbeConfig", Input::kNetwork, "{}", true, "null", &kNetworkNames, {}},
        {"network ProbeConfig empty", Input::kNetwork, R"({"ProbeConfig": {}})", true, R"({"network": {}})",
         &kNetworkNames, {}},
        {"file ProbeConfig an array", Input::kFile, R"({"ProbeConfig": ["/etc"]})", true, "null", &kFileNames,
         {{Action::kIgnore, "ProbeConfig is not of type map, use probe config with default filter"}}},
        {"network ProbeConfig a string", Input::kNetwork, R"({"ProbeConfig": "all"})", true, "null",
         &kNetworkNames, {{Action::kIgnore, "ProbeConfig is not of type map, use probe config with default filter"}}},
        {"FilePathFilter paths", Input::kFile, R"({"ProbeConfig": {"FilePathFilter": ["/etc/passwd", "/var/log"]}})",
         true, R"({"file": ["/etc/passwd", "/var/log"]})", &kFileNames, {}},
        {"FilePathFilter path and number", Input::kFile, R"({"ProbeConfig": {"FilePathFilter": ["/etc", 1]}})", true,
         R"({"file": []})", &kFileNames,
         {{Action::kIgnore, "element in list param FilePathFilter is not of type string"}}},
        {"FilePathFilter not a list", Input::kFile, R"({"ProbeConfig": {"FilePathFilter": "/etc"}})", true,
         R"({"file": []})", &kFileNames, {{Action::kIgnore, "FilePathFilter is not of type list"}}},
        {"AddrFilter not an object", Input::kNetwork, R"({"ProbeConfig": {"AddrFilter": ["10.0.0.1"]}})", true,
         R"({"network": {}})", &kNetworkNames, {{Action::kIgnore, "AddrFilter is not of type map"}}},
        {"every AddrFilter list to its field", Input::kNetwork,
         R"({"ProbeConfig": {"AddrFilter": {"DestAddrList": ["1.1.1.1"], "DestPortList": [1],
             "DestAddrBlackList": ["2.2.2.2"], "DestPortBlackList": [2], "SourceAddrList": ["3.3.3.3"],
             "SourcePortList": [3], "SourceAddrBlackList": ["4.4.4.4"], "SourcePortBlackList": [4]}}})",
         true,
         R"({"network": {"DestAddrList": ["1.1.1.1"], "DestPortList": [1], "DestAddrBlackList": ["2.2.2.2"],
             "DestPortBlackList": [2], "SourceAddrList": ["3.3.3.3"], "SourcePortList": [3],
             "SourceAddrBlackList": ["4.4.4.4"], "SourcePortBlackList": [4]}})",
         &kNetworkNames, {}},
        {"DestPortList 80 and -1 next to a kept DestAddrList", Input::kNetwork,
         R"({"ProbeConfig": {"AddrFilter": {"DestAddrList": ["10.0.0.1", "fe80::1"], "DestPortList": [80, -1]}}})",
         true, R"({"network": {"DestAddrList": ["10.0.0.1", "fe80::1"]}})", &kNetworkNames,
         {{Action::kIgnore, "element in list param DestPortList is not of type uint"}}},
        {"port 65535 accepted, 2^32 rejected", Input::kNetwork,
         R"({"ProbeConfig": {"AddrFilter": {"SourcePortList": [0, 65535], "DestPortBlackList": [4294967296]}}})",
         true, R"({"network": {"SourcePortList": [0, 65535]}})", &kNetworkNames,
         {{Action::kIgnore, "element in list param DestPortBlackList is not of type uint"}}},
        {"a list of another type and a string port", Input::kNetwork,
         R"({"ProbeConfig": {"AddrFilter": {"SourceAddrBlackList": "4.4.4.4", "SourcePortBlackList": ["22"],
             "SourceAddrList": [5]}}})",
         true, R"({"network": {}})", &kNetworkNames,
         {{Action::kIgnore, "element in list param SourceAddrList is not of type string"},
          {Action::kIgnore, "param SourceAddrBlackList is not of type list"},
          {Action::kIgnore, "element in list param SourcePortBlackList is not of type uint"}}},
        {"unknown probe kind", Input::kUnknownKind, R"({"ProbeConfig": {"AddrFilter": {}}})", true, "null",
         &kNoNames, {{Action::kIgnore, "Unknown security eBPF probe type"}}},
    };

    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what came before the case, so the alarms taken at its end are its own.
        TakeAlarms();
        // Has to stand before the context, which logs through the logger in place when it is made.
        LogCapture log;
        CollectionPipelineContext context;
        context.SetConfigName(kConfigName);
        context.SetProjectName(kProject);
        context.SetLogstoreName(kLogstore);
        context.SetRegion(kRegion);
        const std::string module = ModuleOf(c.input);
        const Json::Value config = Parse(c.config);

        // The observer has a function and a record of its own and may fail; the other inputs share
        // SecurityOptions.
        if (c.input == Input::kObserver) {
            holvet::ObserverNetworkOption option;
            EXPECT_EQ(c.result, InitObserverNetworkOption(config, option, context, module));
            EXPECT_EQ(Compact(Parse(c.expected)), Compact(ChangedFields(option)));
        } else {
            SecurityOptions options;
            // True for each security case, including the unknown probe type, which is only
            // reported.
            EXPECT_TRUE(options.Init(KindOf(c.input), config, context, module));
            EXPECT_EQ(KindOf(c.input), options.mProbeType);
            // ASSERT, because the element is read right below. One option is appended even when
            // the filter was ignored.
            ASSERT_EQ(1u, options.mOptionList.size());
            // A copy, so sorting leaves the option as it was; the order of the calls is not part
            // of what is promised.
            NameSet names = options.mOptionList[0].mCallNames;
            std::sort(names.begin(), names.end());
            EXPECT_EQ(*c.names, names);
            EXPECT_EQ(Compact(Parse(c.expected)), Compact(FilterOf(options.mOptionList[0])));
        }

        // Each report must match exactly one line; together with the count of all lines further
        // down, this leaves no room for an unexpected message.
        for (const Report& report : c.reports) {
            EXPECT_EQ(1u, log.Count(LogParts(report, module))) << log.All();
        }
        // Alarms of one target merge: the first one's text, counted once per report.
        std::vector<RaisedAlarm> expectedAlarms;
        // With DisableProtocolParse and EnableConnTrackerDump both mistyped there are two log
        // lines, but one alarm: it carries the text about DisableProtocolParse and the count 2.
        // Without reports the expected list stays empty.
        if (!c.reports.empty()) {
            expectedAlarms.push_back({"CATEGORY_CONFIG_ALARM", AlarmText(c.reports[0], module), kRegion, kProject,
                                      kConfigName, kLogstore, static_cast<int>(c.reports.size())});
        }
        EXPECT_EQ(c.reports.size(), log.Lines().size()) << log.All();
        EXPECT_EQ(expectedAlarms, TakeAlarms());
    }
}

// Init adds to the options already there and does not replace them, whereas the probe type is a
// single field and follows the last call.
TEST(eBPFConfigTest, EachInitAppendsOneOption) {
    // No labels are set, as neither configuration gives anything to report.
    CollectionPipelineContext context;
    SecurityOptions options;
    EXPECT_TRUE(options.Init(SecurityProbeType::FILE, Parse(R"({"ProbeConfig": {"FilePathFilter": ["/a"]}})"),
                             context, "input_file_security"));
    EXPECT_TRUE(options.Init(SecurityProbeType::NETWORK, Parse("{}"), context, "input_network_security"));
    // ASSERT, since both elements are read by index below.
    ASSERT_EQ(2u, options.mOptionList.size());
    // The first option must keep its filter after the second Init; std::get throws if the variant
    // holds another type.
    EXPECT_EQ(SecurityFileFilter{{"/a"}}, std::get<SecurityFileFilter>(options.mOptionList[0].mFilter));
    // No ProbeConfig was given, so the variant holds no filter, the state the table above writes
    // as null.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(options.mOptionList[1].mFilter));
    EXPECT_EQ(SecurityProbeType::NETWORK, options.mProbeType);
}

// Fixes the names, types, defaults and descriptions of the flags, and then the settings loaded
// from them. It needs flags that no earlier test has left changed.
TEST(eBPFConfigTest, DriverFlagsAndTheirDefaults) {
    // Each row holds name, type, default and description. The default is given as text whatever
    // the type, so the rate is "0.01" here and a number below.
    test::ExpectFlags({
        {"ebpf_receive_event_chan_cap", "int32", "4096", "ebpf receive kernel event queue size"},
        {"ebpf_admin_config_debug_mode", "bool", "false", "ebpf admin config debug mode"},
        {"ebpf_admin_config_log_level", "string", "warn", "ebpf admin config log level"},
        {"ebpf_admin_config_push_all_span", "bool", "false", "if admin config push all span"},
        {"ebpf_aggregation_config_agg_window_second", "int32", "15", "ebpf data aggregation window time"},
        {"ebpf_converage_config_strategy", "string", "combine", "ebpf converage strategy"},
        {"ebpf_sample_config_strategy", "string", "fixedRate", "ebpf sample strategy"},
        {"ebpf_sample_config_config_rate", "double", "0.01", "ebpf sample rate"},
        {"ebpf_socket_probe_config_slow_request_threshold_ms", "int32", "500",
         "ebpf socket probe slow request threshold"},
        {"ebpf_socket_probe_config_max_conn_trackers", "int32", "10000", "ebpf socket probe max connect trackers"},
        {"ebpf_socket_probe_config_max_band_width_mb_per_sec", "int32", "30",
         "ebpf socket probe max bandwidth per sec"},
        {"ebpf_socket_probe_config_max_raw_record_per_sec", "int32", "100000",
         "ebpf socket probe max raw record per sec"},
        {"ebpf_profile_probe_config_profile_sample_rate", "int32", "10", "ebpf profile probe profile sample rate"},
        {"ebpf_profile_probe_config_profile_upload_duration", "int32", "10",
         "ebpf profile probe profile upload duration"},
        {"ebpf_process_probe_config_enable_oom_detect", "bool", "false", "if ebpf process probe enable oom detect"},
    });

    // The flags are untouched at this point, so each field must show the default from its row
    // above.
    eBPFDriverSettings settings;
    settings.LoadFromFlags();
    EXPECT_EQ(4096, settings.mReceiveEventChanCap);
    EXPECT_FALSE(settings.mAdminDebugMode);
    EXPECT_EQ("warn", settings.mAdminLogLevel);
    EXPECT_FALSE(settings.mAdminPushAllSpan);
    EXPECT_EQ(15, settings.mAggregationWindowSecond);
    EXPECT_EQ("combine", settings.mConverageStrategy);
    EXPECT_EQ("fixedRate", settings.mSampleStrategy);
    EXPECT_DOUBLE_EQ(0.01, settings.mSampleRate);
    EXPECT_EQ(500, settings.mSocketSlowRequestThresholdMs);
    EXPECT_EQ(10000, settings.mSocketMaxConnTrackers);
    EXPECT_EQ(30, settings.mSocketMaxBandWidthMbPerSec);
    EXPECT_EQ(100000, settings.mSocketMaxRawRecordPerSec);
    EXPECT_EQ(10, settings.mProfileSampleRate);
    EXPECT_EQ(10, settings.mProfileUploadDuration);
    EXPECT_FALSE(settings.mProcessEnableOomDetect);
}

// The values travel from the file to the flags and from there to the settings. LoadFromFlags
// copies them once, so a flag changed later does not reach settings that are already loaded.
TEST(eBPFConfigTest, SettingsTakeTheConfigurationFileAtLoadingOnly) {
    // Restores the flags that the file, the loader and the test itself change; the test of the
    // defaults would otherwise fail when run after this one.
    gflags::FlagSaver saver;
    test::TempDir tmp;
    // The keys are the names of the flags. The four cover a string, an integer, a bool and a
    // double, each with a value other than its default.
    const std::string file = tmp.Write("quenlo_config.json", R"({"ebpf_sample_config_strategy": "adaptive",
        "ebpf_socket_probe_config_max_conn_trackers": 77, "ebpf_process_probe_config_enable_oom_detect": true,
        "ebpf_sample_config_config_rate": 0.5})");
    // SetCommandLineOption returns an empty text when it fails, so an unknown flag or a value it
    // cannot take ends the test here.
    ASSERT_FALSE(gflags::SetCommandLineOption("ferrow_mode", "true").empty());
    // Like the execution directory below, this points into the temporary directory, so the test
    // does not depend on directories of the machine.
    ASSERT_FALSE(gflags::SetCommandLineOption("ferrow_sys_conf_dir", tmp.File("sys").c_str()).empty());
    AppConfig::GetInstance()->SetProcessExecutionDir(tmp.Path() + "/");
    // Has to run before LoadFromFlags, which sees only what the flags hold at that moment.
    AppConfigLoader(*AppConfig::GetInstance()).LoadAppConfig(file);

    eBPFDriverSettings settings;
    settings.LoadFromFlags();
    EXPECT_EQ("adaptive", settings.mSampleStrategy);
    EXPECT_EQ(77, settings.mSocketMaxConnTrackers);
    EXPECT_TRUE(settings.mProcessEnableOomDetect);
    EXPECT_DOUBLE_EQ(0.5, settings.mSampleRate);

    // Settings that read the flags at each use would now show "later" and 1. The checks below
    // expect the values from the file, "adaptive" and 77.
    gflags::SetCommandLineOption("ebpf_sample_config_strategy", "later");
    gflags::SetCommandLineOption("ebpf_socket_probe_config_max_conn_trackers", "1");
    EXPECT_EQ("adaptive", settings.mSampleStrategy);
    EXPECT_EQ(77, settings.mSocketMaxConnTrackers);
}

} // namespace ferrow::ebpf
