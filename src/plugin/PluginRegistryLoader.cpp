/*
 * Fills a plug-in registry with creators, first for the classes built into the agent and then for
 * processors found in shared libraries. For each configured library, LoadDynamicPlugins checks the
 * name and opens the file with a loader of its own, and LoadProcessorPlugin turns the library's
 * interface table into a creator that takes over the open handle. A library that fails a step is
 * logged and passed over, and the loop goes on with the next name. LoadStaticPlugins needs neither
 * the agent configuration nor a library, so a program that only wants the built-in types can call
 * it alone.
 */
#include "plugin/PluginRegistryLoader.h"

#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"
#include "common/DynamicLibLoader.h"
#include "jex/plugin/flusher/file/FlusherJexFile.h"
#include "jex/plugin/flusher/http/FlusherHttp.h"
#include "jex/plugin/input/device/InputDevice.h"
#include "jex/plugin/input/socket/InputSocket.h"
#include "jex/plugin/processor/ProcessorKmsg.h"
#include "jex/plugin/processor/bbox/ProcessorParserBbox.h"
#include "jex/plugin/processor/exdata/ProcessorParserExdata.h"
#include "jex/plugin/processor/rdr/ProcessorRdr.h"
#include "logger/Logger.h"
#include "plugin/creator/DynamicCProcessorCreator.h"
#include "plugin/flusher/blackhole/FlusherBlackHole.h"
#include "plugin/flusher/file/FlusherFile.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/input/InputContainerStdio.h"
#include "plugin/input/InputFile.h"
#include "plugin/input/InputFileSecurity.h"
#include "plugin/input/InputHostMeta.h"
#include "plugin/input/InputHostMonitor.h"
#include "plugin/input/InputInternalAlarms.h"
#include "plugin/input/InputInternalMetrics.h"
#include "plugin/input/InputNetworkObserver.h"
#include "plugin/input/InputNetworkSecurity.h"
#include "plugin/input/InputProcessSecurity.h"
#include "plugin/input/InputPrometheus.h"
#include "plugin/processor/ProcessorDesensitizeNative.h"
#include "plugin/processor/ProcessorFilterNative.h"
#include "plugin/processor/ProcessorParseDelimiterNative.h"
#include "plugin/processor/ProcessorParseJsonNative.h"
#include "plugin/processor/ProcessorParseOndralNative.h"
#include "plugin/processor/ProcessorParseRegexNative.h"
#include "plugin/processor/ProcessorParseTimestampNative.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "plugin/processor/inner/ProcessorTagNative.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"
#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"

namespace ferrow {

namespace {

// The symbol looked up in each opened library; a library that exports its table under another
// spelling is refused.
constexpr char kPluginInterfaceSymbol[] = "processor_interface";

// A name opens "lib" + name + ".so" directly inside the plug-in directory, nothing else.
bool IsValidLibraryName(const std::string& name) {
    // A std::string can hold a NUL, at which a C path ends: "a\0b" would open the file of a
    // shorter name than the one configured. Refusing '/' keeps "../x" from leaving the directory,
    // while ".." alone is harmless, as it only gives the file name "lib...so".
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The name as it can stand in a log line.
std::string Printable(const std::string& name) {
    std::string text;
    for (char c : name) {
        // A NUL becomes the two characters backslash and 0, so the three characters of "a\0b" are
        // logged as four and the text after the NUL stays visible.
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

// The first entry of the table that the agent would call without testing and that is null.
const char* MissingEntry(const processor_interface_t& plugin) {
    // The order of the tests decides which entry is reported: a table without `init` and `process`
    // gives "init". Entries not tested here may be null, so code using them has to check first; a
    // new entry that is called unchecked needs its test here. The results are string literals,
    // which the caller need not free.
    if (plugin.name == nullptr) {
        return "name";
    }
    if (plugin.init == nullptr) {
        return "init";
    }
    if (plugin.finalize == nullptr) {
        return "finalize";
    }
    if (plugin.process == nullptr) {
        return "process";
    }
    return nullptr;
}

} // namespace

// The set of library names is taken from the agent configuration during this call, so that
// configuration has to be loaded beforehand.
void LoadPlugins(PluginRegistry& registry) {
    LoadStaticPlugins(registry);
    // A library processor named like a built-in one is refused: the first registration wins.
    LoadDynamicPlugins(registry, AppConfig::GetInstance()->GetDynamicPlugins());
}

// Each creator is handed to the registry, which owns it from then on. A new built-in plug-in needs
// its include, its row here and its entry in the list below.
void LoadStaticPlugins(PluginRegistry& registry) {
    // One row per built-in plug-in, registered in this order as its class joins this
    // target (I: input, P: processor, F: flusher, s: singleton):
    // I input_file, I input_prometheus, Is input_internal_alarms, Is input_internal_metrics,
    // I input_container_stdio, Is input_file_security, Is input_network_observer,
    // Is input_network_security, Is input_process_security, Is input_host_meta,
    // Is input_host_monitor, P processor_split_string_native,
    // P processor_split_multiline_log_string_native, P processor_merge_multiline_log_native,
    // P processor_parse_container_log_native, P processor_tag_native,
    // P processor_parse_ondral_native, P processor_parse_delimiter_native,
    // P processor_desensitize_native, P processor_parse_json_native,
    // P processor_parse_regex_native, P processor_parse_timestamp_native,
    // P processor_filter_regex_native, P processor_prom_parse_metric_native,
    // P processor_prom_relabel_metric_native, F flusher_zaq, F flusher_blackhole,
    // F flusher_file, I input_socket, I input_device, P processor_kmsg, P processor_bbox,
    // P processor_rdr, P processor_exdata, F flusher_jex_http, F flusher_jex_file.
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputFile>>());
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputPrometheus>>());
    // The second argument marks a singleton, an input that at most one pipeline holds; rows
    // without it take the parameter's default.
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputInternalAlarms>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputInternalMetrics>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputContainerStdio>>());
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputFileSecurity>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputNetworkObserver>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputNetworkSecurity>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputProcessSecurity>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputHostMeta>>(), true);
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputHostMonitor>>(), true);
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorSplitLogStringNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorSplitMultilineLogStringNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorMergeMultilineLogNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseContainerLogNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorTagNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseOndralNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseDelimiterNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorDesensitizeNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseJsonNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseRegexNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorParseTimestampNative>>());
    // The class name and the type name differ here: a configuration selects this one as
    // processor_filter_regex_native.
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorFilterNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorPromParseMetricNative>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorPromRelabelMetricNative>>());
    registry.RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherZAQ>>());
    registry.RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherBlackHole>>());
    registry.RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherFile>>());
    registry.RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherHttp>>());
    registry.RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherJexFile>>());
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputSocket>>());
    registry.RegisterInputCreator(std::make_unique<StaticInputCreator<InputDevice>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorKmsg>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorBbox>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorRdr>>());
    registry.RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<ProcessorExdata>>());
}

void LoadDynamicPlugins(PluginRegistry& registry, const std::set<std::string>& plugins) {
    if (plugins.empty()) {
        return;
    }
    // The directory is joined without a separator, so it has to end in '/': "/opt/agent/" gives
    // "/opt/agent/plugins/", while "/opt/agent" would give "/opt/agentplugins/".
    const std::string dir = AppConfig::GetInstance()->GetProcessExecutionDir() + "plugins/";
    // The set is sorted and free of duplicates, so the outcome does not depend on the order in the
    // configuration: if libraries "a" and "b" carry the same table name, "a" is registered and "b"
    // is refused.
    for (const std::string& name : plugins) {
        // Tested before the name becomes part of a path. Past this point the name holds no NUL, so
        // later messages log it as it is.
        if (!IsValidLibraryName(name)) {
            LOG_ERROR(sLogger, ("open plugin", Printable(name))("error", "invalid plugin name"));
            continue;
        }
        // A loader per name ties the open library to this iteration: whatever was not released to
        // a creator is closed before the next name is tried.
        DynamicLibLoader loader;
        std::string error;
        if (!loader.LoadDynLib(name, error, dir)) {
            LOG_ERROR(sLogger, ("open plugin", name)("error", error));
            continue;
        }
        // Registered under the table's name; a taken name destroys the creator, which
        // closes its library. Without a creator the loader closes it.
        registry.RegisterProcessorCreator(LoadProcessorPlugin(loader, name));
    }
}

// The checks build on each other: the symbol has to exist before its version can be read, and the
// version has to match before the entries mean anything. The loader keeps the handle until all of
// them have passed, so an early return needs no clean-up.
std::unique_ptr<PluginCreator> LoadProcessorPlugin(DynamicLibLoader& loader, const std::string& pluginName) {
    std::string error;
    void* symbol = loader.LoadMethod(kPluginInterfaceSymbol, error);
    // A symbol lookup can yield a null address without reporting an error, so both are tested
    // before the pointer is used.
    if (!error.empty() || symbol == nullptr) {
        LOG_ERROR(sLogger, ("load method", "plugin_interface")("error", error));
        return nullptr;
    }
    // The symbol's address is the table itself, not a pointer to it. The table lies in the
    // library's memory, so the pointer is valid only while the library stays open.
    const auto* plugin = static_cast<const processor_interface_t*>(symbol);
    // Only an equal version is accepted, a newer one being refused like an older one, since the
    // layout of the other fields depends on it.
    if (plugin->version != PROCESSOR_INTERFACE_VERSION) {
        LOG_ERROR(sLogger,
                  ("load plugin", pluginName)("error", "plugin interface version mismatch")(
                      "expected", PROCESSOR_INTERFACE_VERSION)("actual", plugin->version));
        return nullptr;
    }
    if (const char* missing = MissingEntry(*plugin); missing != nullptr) {
        LOG_ERROR(sLogger,
                  ("load plugin", pluginName)("error", "plugin interface incomplete")("missing", missing));
        return nullptr;
    }
    // Release gives the handle up to the creator; if the loader kept it as well, its destructor
    // would close the library under the table the creator still points to.
    return std::make_unique<DynamicCProcessorCreator>(plugin, loader.Release());
}

} // namespace ferrow
