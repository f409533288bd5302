/*
 * Checks how the process-wide plug-in registry is filled with built-in plug-ins and with
 * processors from shared libraries, and how it is emptied again. The tests load through
 * LoadPlugins or LoadDynamicPlugins, then ask the registry what it holds; some also create
 * instances to see which class or library they come from. Since the registry is shared, what one
 * test loads would reach the next, so the fixture unloads it after each. A probe into a test
 * library shows when its init and finalize ran, and IsLibraryLoaded whether it is still mapped.
 * Together they show that a library stays mapped as long as a processor made from it lives.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"
#include "common/FileSystemUtil.h"
#include "plugin/PluginRegistryLoader.h"
#include "test/plugin/dynlib/TestProcessorLibrary.h"
#include "test/support/LogCapture.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

using test::IsLibraryLoaded;

// Every test processor library; none may stay mapped once the registry is empty.
const std::vector<std::string> kLibraries = {
    "quenlo_test_processor",           "quenlo_test_processor_dup",        "quenlo_test_processor_v99",
    "quenlo_test_processor_v101",      "quenlo_test_processor_nosym",      "quenlo_test_processor_builtin",
    "quenlo_test_processor_null_name", "quenlo_test_processor_null_init",  "quenlo_test_processor_null_finalize",
    "quenlo_test_processor_null_process",
};

// The name the library's interface reports, not the library's own name: quenlo_test_processor and
// quenlo_test_processor_dup both claim it.
constexpr char kDynamicName[] = "test_dynamic_processor";

class PluginRegistryLoaderTest : public ::testing::Test {
protected:
    // The loader is handed bare library names, so the directory to search has to come from the
    // agent's configuration; here it is that of the running test.
    void SetUp() override { AppConfig::GetInstance()->SetProcessExecutionDir(GetProcessExecutionDir()); }
    // Runs after a failed ASSERT too, so a broken test leaves no plug-ins behind. Some tests have
    // unloaded already, so UnloadPlugins must accept an empty registry.
    void TearDown() override { mRegistry->UnloadPlugins(); }

    PluginRegistry* mRegistry = PluginRegistry::GetInstance();
};

// The line's message: what follows "file:line\t".
std::string Message(const std::string& line) {
    // The first tab ends the level, the second the location. The messages expected below begin
    // with a tab of their own, so "error\tf.cpp:7\t\topen plugin:x" gives "\topen plugin:x". With
    // fewer than two tabs npos + 1 wraps to 0 and the whole line comes back.
    const size_t level = line.find('\t');
    return line.substr(line.find('\t', level + 1) + 1);
}

} // namespace

TEST_F(PluginRegistryLoaderTest, BuiltinRowsKeepTheirCategoryAndFlag) {
    struct Row {
        const char* name;
        PluginCategory category;
        // Expected of both singleton queries below. One of them knows inputs only, so the flag can
        // be true for inputs alone.
        bool singleton;
    };
    // The check goes from these rows to the registry, not back: a built-in plug-in without a row
    // here is not looked at.
    const Row rows[] = {
        {"input_file", PLUGIN_INPUT, false},
        {"input_prometheus", PLUGIN_INPUT, false},
        {"input_internal_alarms", PLUGIN_INPUT, true},
        {"input_internal_metrics", PLUGIN_INPUT, true},
        {"input_container_stdio", PLUGIN_INPUT, false},
        {"input_file_security", PLUGIN_INPUT, true},
        {"input_network_observer", PLUGIN_INPUT, true},
        {"input_network_security", PLUGIN_INPUT, true},
        {"input_process_security", PLUGIN_INPUT, true},
        {"input_host_meta", PLUGIN_INPUT, true},
        {"input_host_monitor", PLUGIN_INPUT, true},
        {"processor_split_string_native", PLUGIN_PROCESSOR, false},
        {"processor_split_multiline_log_string_native", PLUGIN_PROCESSOR, false},
        {"processor_merge_multiline_log_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_container_log_native", PLUGIN_PROCESSOR, false},
        {"processor_tag_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_ondral_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_delimiter_native", PLUGIN_PROCESSOR, false},
        {"processor_desensitize_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_json_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_regex_native", PLUGIN_PROCESSOR, false},
        {"processor_parse_timestamp_native", PLUGIN_PROCESSOR, false},
        {"processor_filter_regex_native", PLUGIN_PROCESSOR, false},
        {"processor_prom_parse_metric_native", PLUGIN_PROCESSOR, false},
        {"processor_prom_relabel_metric_native", PLUGIN_PROCESSOR, false},
        {"flusher_zaq", PLUGIN_FLUSHER, false},
        {"flusher_blackhole", PLUGIN_FLUSHER, false},
        {"flusher_file", PLUGIN_FLUSHER, false},
        {"input_socket", PLUGIN_INPUT, false},
        {"input_device", PLUGIN_INPUT, false},
        {"processor_kmsg", PLUGIN_PROCESSOR, false},
        {"processor_bbox", PLUGIN_PROCESSOR, false},
        {"processor_rdr", PLUGIN_PROCESSOR, false},
        {"processor_exdata", PLUGIN_PROCESSOR, false},
        {"flusher_jex_http", PLUGIN_FLUSHER, false},
        {"flusher_jex_file", PLUGIN_FLUSHER, false},
    };
    // Opened before loading because silence is part of the result: with no dynamic plug-ins
    // configured, LoadPlugins must log nothing.
    test::LogCapture log;
    LoadPlugins(*mRegistry);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
    // A row counts once its class has joined; then it is in its category only.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The registry also calls a name extended when nothing is registered under it, so this
        // skips plug-ins that are absent. Such a row checks nothing, and its name does not show up
        // as a failure.
        if (mRegistry->IsExtendedPlugin(row.name)) {
            continue;
        }
        // Exactly one of the three may be true. For input_file they must be true, false, false, so
        // a name registered in a second category fails as well.
        EXPECT_EQ(row.category == PLUGIN_INPUT, mRegistry->HasInputPlugin(row.name));
        EXPECT_EQ(row.category == PLUGIN_PROCESSOR, mRegistry->HasProcessorPlugin(row.name));
        EXPECT_EQ(row.category == PLUGIN_FLUSHER, mRegistry->HasFlusherPlugin(row.name));
        EXPECT_EQ(row.singleton, mRegistry->IsGlobalSingleton(row.category, row.name));
        EXPECT_EQ(row.singleton, mRegistry->IsSingletonInputPlugin(row.name));
        EXPECT_NE(nullptr, mRegistry->GetParamTable(row.category, row.name)) << "its keys are known";
        std::unique_ptr<PluginInstance> instance = mRegistry->Create(row.category, row.name, "1");
        ASSERT_NE(nullptr, instance);
        EXPECT_EQ(row.name, instance->Name()) << "the class's name is the one it is registered under";
    }
}

TEST_F(PluginRegistryLoaderTest, DynamicLibraries) {
    struct LoadCase {
        const char* name;
        // A set, so names are unique and sorted however the row writes them. The row that lists
        // the _dup library first still has quenlo_test_processor tried first, being the shorter
        // prefix, and that one wins.
        std::set<std::string> libraries;
        bool builtinFirst; // a built-in processor named "test_processor" is registered before
        // Each ERROR line, in order, as the parts its message contains.
        std::vector<std::vector<std::string>> errors;
        bool registered; // kDynamicName is a processor afterwards
        // Which of kLibraries must be mapped after loading; each one not named here must not be,
        // which covers refused libraries and those that lost to another.
        std::vector<std::string> loaded;
    };
    // The last row passes an explicit length of 25, the 24 characters of
    // "quenlo_test_processor.so" and a zero byte, since a plain char pointer would end at the
    // zero. The log is expected to show that byte as a backslash and a 0.
    const std::vector<LoadCase> cases = {
        {"no names: nothing", {}, false, {}, false, {}},
        {"version 100 registers under its interface's name", {"quenlo_test_processor"}, false, {}, true,
         {"quenlo_test_processor"}},
        {"version 99 refused", {"quenlo_test_processor_v99"}, false,
         {{"\tload plugin:quenlo_test_processor_v99\terror:plugin interface version mismatch\texpected:100\tactual:99"}},
         false, {}},
        {"version 101 refused", {"quenlo_test_processor_v101"}, false,
         {{"\tload plugin:quenlo_test_processor_v101\terror:plugin interface version mismatch\texpected:100"
           "\tactual:101"}},
         false, {}},
        {"no interface symbol", {"quenlo_test_processor_nosym"}, false,
         {{"\tload method:plugin_interface\terror:", "processor_interface"}}, false, {}},
        {"a library that cannot be opened stops nothing; names go in ascending order",
         {"quenlo_zz_missing", "quenlo_test_processor", "quenlo_aa_missing"}, false,
         {{"\topen plugin:quenlo_aa_missing\terror:", "libquenlo_aa_missing.so"},
          {"\topen plugin:quenlo_zz_missing\terror:", "libquenlo_zz_missing.so"}},
         true, {"quenlo_test_processor"}},
        {"two libraries of one processor name: the first in order wins, the other is closed",
         {"quenlo_test_processor_dup", "quenlo_test_processor"}, false, {}, true, {"quenlo_test_processor"}},
        {"a library naming a registered processor does not replace it", {"quenlo_test_processor_builtin"}, true, {},
         false, {}},
        {"null name refused", {"quenlo_test_processor_null_name"}, false,
         {{"\tload plugin:quenlo_test_processor_null_name\terror:plugin interface incomplete\tmissing:name"}}, false,
         {}},
        {"null init refused", {"quenlo_test_processor_null_init"}, false,
         {{"\tload plugin:quenlo_test_processor_null_init\terror:plugin interface incomplete\tmissing:init"}}, false,
         {}},
        {"null finalize refused", {"quenlo_test_processor_null_finalize"}, false,
         {{"\tload plugin:quenlo_test_processor_null_finalize\terror:plugin interface incomplete"
           "\tmissing:finalize"}},
         false, {}},
        {"null process refused", {"quenlo_test_processor_null_process"}, false,
         {{"\tload plugin:quenlo_test_processor_null_process\terror:plugin interface incomplete\tmissing:process"}},
         false, {}},
        {"names that would leave the plug-in directory or be cut short",
         {"", "../plugins/quenlo_test_processor", std::string("quenlo_test_processor.so\0", 25)}, false,
         {{"\topen plugin:\terror:invalid plugin name"},
          {"\topen plugin:../plugins/quenlo_test_processor\terror:invalid plugin name"},
          {"\topen plugin:quenlo_test_processor.so\\0\terror:invalid plugin name"}},
         false, {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.builtinFirst) {
            mRegistry->RegisterProcessorCreator(std::make_unique<StaticProcessorCreator<test::TestProcessor>>());
        }
        // Starts after the built-in registration, so only lines from the dynamic loading are
        // counted.
        test::LogCapture log;
        LoadDynamicPlugins(*mRegistry, c.libraries);

        const std::vector<std::string> lines = log.Lines();
        // Must be fatal: the loop below uses the line's index to pick the row's expected parts.
        ASSERT_EQ(c.errors.size(), lines.size()) << log.All();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(0U, lines[i].find("error\t")) << lines[i];
            // The first part must open the message; the others may stand anywhere in the line, as
            // the row does not fix the words between. For a missing library that is "\topen
            // plugin:quenlo_aa_missing\terror:" and then the file name.
            EXPECT_EQ(0U, Message(lines[i]).find(c.errors[i][0])) << lines[i];
            for (const std::string& part : c.errors[i]) {
                EXPECT_NE(std::string::npos, lines[i].find(part)) << lines[i];
            }
        }
        EXPECT_EQ(c.registered, mRegistry->HasProcessorPlugin(kDynamicName));
        for (const std::string& library : kLibraries) {
            const bool expected = std::find(c.loaded.begin(), c.loaded.end(), library) != c.loaded.end();
            EXPECT_EQ(expected, IsLibraryLoaded(library)) << library;
        }
        if (c.registered) {
            // The name can be fixed, as quenlo_test_processor is the winner in each row that
            // registers the processor.
            auto* probe = test::LibraryProbe("quenlo_test_processor");
            ASSERT_NE(nullptr, probe);
            CollectionPipelineContext context;
            // Lives only inside this block. A processor still alive at UnloadPlugins below would
            // keep its library mapped and fail the last loop.
            std::unique_ptr<ProcessorInstance> processor = mRegistry->CreateProcessor(kDynamicName, "1");
            ASSERT_NE(nullptr, processor);
            EXPECT_EQ(kDynamicName, processor->Name());
            EXPECT_TRUE(processor->Init(Json::Value(Json::objectValue), context));
            EXPECT_EQ(1, probe->init_calls) << "made from the library that won";
        }
        if (c.builtinFirst) {
            std::unique_ptr<ProcessorInstance> processor = mRegistry->CreateProcessor("test_processor", "1");
            ASSERT_NE(nullptr, processor);
            // The name alone would not tell who answers to it; the cast shows that the processor
            // is still the built-in class and not one from the library.
            EXPECT_NE(nullptr, dynamic_cast<test::TestProcessor*>(processor->GetPlugin()));
        }

        // Each row must start from an empty registry, or a processor from an earlier row would
        // count as registered in this one.
        mRegistry->UnloadPlugins();
        for (const std::string& library : kLibraries) {
            EXPECT_FALSE(IsLibraryLoaded(library)) << library << " stays mapped after unloading";
        }
    }
}

TEST_F(PluginRegistryLoaderTest, LoadPluginsTakesTheNamesOfTheAgentConfiguration) {
    {
        // Has its own scope so that this log capture ends before the one for the second half
        // begins.
        SCOPED_TRACE("no \"dynamic_plugins\"");
        test::LogCapture log;
        LoadPlugins(*mRegistry);
        EXPECT_TRUE(log.Lines().empty()) << log.All();
        EXPECT_FALSE(mRegistry->HasProcessorPlugin(kDynamicName));
        // Without this the second LoadPlugins would meet the built-in plug-ins already registered.
        mRegistry->UnloadPlugins();
    }
    Json::Value document;
    // The first two entries differ only in where the space stands. They count as one name only if
    // the spaces are trimmed before duplicates are dropped.
    document["dynamic_plugins"].append(" quenlo_aa_missing");
    document["dynamic_plugins"].append("quenlo_aa_missing ");
    document["dynamic_plugins"].append("quenlo_test_processor");
    // The half without names has to come before this: the names go into the process-wide
    // AppConfig, and neither this test nor TearDown takes them out again.
    AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(document);
    test::LogCapture log;
    LoadPlugins(*mRegistry);
    EXPECT_EQ(1U, log.Count({"error\t", "\topen plugin:quenlo_aa_missing\terror:"})) << "a name given twice, tried once";
    // The one line is the error for the missing library, so the built-in plug-ins and the good
    // library must load without a word.
    EXPECT_EQ(1U, log.Lines().size()) << log.All();
    EXPECT_TRUE(mRegistry->HasProcessorPlugin(kDynamicName));
    EXPECT_TRUE(mRegistry->IsExtendedPlugin("quenlo_test_processor")) << "known by its interface's name only";
}

// The agent's exit order: the registry goes before the pipelines, whose processors
// still call into their libraries when they are destroyed.
TEST_F(PluginRegistryLoaderTest, LibraryProcessorsHaveNoKnownKeys) {
    LoadDynamicPlugins(*mRegistry, {"quenlo_test_processor"});
    // Needed for the next check to mean anything: a name that is not registered also has no table,
    // as the last line shows, so a failed load would pass unnoticed.
    ASSERT_TRUE(mRegistry->HasProcessorPlugin(kDynamicName));
    EXPECT_EQ(nullptr, mRegistry->GetParamTable(PLUGIN_PROCESSOR, kDynamicName))
        << "a library reads what it likes: none of its keys may be called unknown";
    EXPECT_EQ(nullptr, mRegistry->GetParamTable(PLUGIN_PROCESSOR, "processor_not_registered"));
}

// A library has two kinds of holder, the registry and the processors made from it, and is closed
// when the last lets go. The test drops them one at a time, registry first, and looks at the
// mapping and the finalize count after each step.
TEST_F(PluginRegistryLoaderTest, ProcessorOutlivesTheRegistry) {
    LoadDynamicPlugins(*mRegistry, {"quenlo_test_processor"});
    CollectionPipelineContext context;
    std::unique_ptr<ProcessorInstance> processor = mRegistry->CreateProcessor(kDynamicName, "1");
    ASSERT_NE(nullptr, processor);
    ASSERT_TRUE(processor->Init(Json::Value(Json::objectValue), context));
    // The count is kept here and not read from the probe, because the probe goes away with the
    // library before the final check. The library writes through this pointer, so the processor
    // must be destroyed before the variable's scope ends.
    int32_t finalized = 0;
    test::LibraryProbe("quenlo_test_processor")->finalize_counter = &finalized;

    // Takes away the registry's hold only. Finalize belongs to the processor's end, so the count
    // must still be 0.
    mRegistry->UnloadPlugins();
    EXPECT_TRUE(IsLibraryLoaded("quenlo_test_processor")) << "kept by the processor made from it";
    EXPECT_EQ(0, finalized);

    // Order matters inside this call: finalize is code in the library, so it has to run before the
    // library is closed. A count of 1 together with an unmapped library shows that both happened.
    processor.reset();
    EXPECT_EQ(1, finalized) << "finalize ran once, inside the still mapped library";
    EXPECT_FALSE(IsLibraryLoaded("quenlo_test_processor")) << "closed with the last processor";
}

} // namespace ferrow
