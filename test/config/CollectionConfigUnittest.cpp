/*
 * Checks how CollectionConfig turns a JSON document into a configuration record, and how
 * references to environment variables are replaced in such documents. Most of the weight lies in
 * data files: one test parses each document of a directory and compares the result, log lines,
 * alarms and members with the outcome file beside it. The fixture first fills the process-wide
 * plug-in registry, since whether a type counts as native or extended depends on the names found
 * there. A record's lists, router and global member point into the document it owns, so the tests
 * compare addresses as well as values. The registry, the raised alarms and the flag outlive a
 * single record, so tests clear or restore them.
 */
#include "config/CollectionConfig.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/FileSystemUtil.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FlagTable.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

using test::LogCapture;
using test::ParseJsonText;
using test::RaisedAlarm;
using test::TakeAlarms;

// The unknown-type cases spell this name out in their expected lines as config:test_config, so the
// two have to change together.
constexpr const char* kConfigName = "test_config";

// A failed read is a non-fatal failure: it is reported with the path, and the parse still runs on
// whatever `text` holds.
Json::Value LoadJson(const std::filesystem::path& path) {
    std::string text;
    EXPECT_TRUE(ReadFile(path, text)) << path;
    return ParseJsonText(text);
}

// The pairs of the captured lines of `level`.
std::vector<std::string> LinesOfLevel(const LogCapture& log, const std::string& level) {
    std::vector<std::string> lines;
    for (const std::string& line : log.LinesWithoutLocation()) {
        // The tab is part of the prefix, so the whole first field has to equal `level`. Level and
        // tab are then cut off; the rest still begins with a tab, which is why the expected lines
        // start with one.
        if (line.rfind(level + "\t", 0) == 0) {
            lines.push_back(line.substr(level.size() + 1));
        }
    }
    return lines;
}

// The names of the kind flags that are set.
std::vector<std::string> KindFlags(const CollectionConfig& config) {
    // The order here is the order of the returned names. Outcome files are compared with it
    // element by element, so their "flags" arrays must follow it.
    const std::pair<const char*, bool> flags[] = {
        {"NativeInput", config.mHasNativeInput},
        {"ExtendedInput", config.mHasExtendedInput},
        {"NativeProcessor", config.mHasNativeProcessor},
        {"ExtendedProcessor", config.mHasExtendedProcessor},
        {"NativeFlusher", config.mHasNativeFlusher},
        {"ExtendedFlusher", config.mHasExtendedFlusher},
    };
    std::vector<std::string> set;
    for (const auto& [name, value] : flags) {
        if (value) {
            set.emplace_back(name);
        }
    }
    return set;
}

// Each entry of `list` points, in order, at the entries of the document's `module`.
void ExpectEntriesInDocument(const CollectionConfig& config,
                             const char* module,
                             const std::vector<const Json::Value*>& list) {
    SCOPED_TRACE(module);
    // The root may be something other than an object, on which find must not be called. For an
    // object, find gives a null pointer when the member is absent.
    const Json::Value* entries = config.mDetail->isObject() ? config.mDetail->find(module, module + strlen(module))
                                                            : nullptr;
    // With nothing taken there is nothing to look up, so a document that lacks the module, or has
    // it with the wrong type, passes here.
    if (list.empty()) {
        return;
    }
    // A fatal failure leaves only this helper; the calling test goes on with its next check.
    ASSERT_NE(nullptr, entries);
    // The list may be shorter than the module, because a rejected parse can stop part-way. What
    // was taken must still be the leading entries.
    ASSERT_LE(list.size(), entries->size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        // Addresses are compared, so an equal copy of the entry would fail.
        EXPECT_EQ(&(*entries)[i], list[i]) << "entry " << i;
    }
}

// The native built-ins whose names the rules know, and a few more of each kind; every
// other name in the documents is extended.
class CollectionConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        PluginRegistry* registry = PluginRegistry::GetInstance();
        for (const char* name : {"input_file", "input_container_stdio", "input_prometheus"}) {
            registry->RegisterInputCreator(std::make_unique<test::NamedInputCreator>(name));
        }
        for (const char* name : {"input_internal_alarms", "input_host_monitor"}) {
            registry->RegisterInputCreator(std::make_unique<test::NamedInputCreator>(name), true);
        }
        for (const char* name : {"processor_parse_json_native", "processor_split_string_native",
                                 "processor_parse_regex_native", "processor_tovask"}) {
            registry->RegisterProcessorCreator(std::make_unique<test::NamedProcessorCreator>(name));
        }
        for (const char* name : {"flusher_zaq", "flusher_blackhole", "flusher_file"}) {
            registry->RegisterFlusherCreator(std::make_unique<test::NamedFlusherCreator>(name));
        }
        // Discards what earlier tests raised, so that a test's first TakeAlarms returns its own
        // alarms.
        TakeAlarms();
    }
    // The registry is a singleton and outlives the fixture object, so the names have to be dropped
    // explicitly after each test.
    void TearDown() override { PluginRegistry::GetInstance()->UnloadPlugins(); }
};

} // namespace

// Pins the flag's name, type, default and help text; a change to one of them has to be repeated
// here.
TEST(CollectionConfigFlagsTest, Registered) {
    test::ExpectFlags({{"enable_env_ref_in_config", "bool", "false",
                        "enable environment variable reference replacement in configuration"}});
}

// Each document NAME.json of the directory sits beside NAME.outcome.json:
//   "accepted"             whether Parse passes;
//   "message", "module"    the rejection, as the ERROR line names it;
//   "warning"              the create-time problem of an accepted document;
//   "alarm"                the text of the one alarm raised, if any;
//   "labels"               region, project and logstore of that alarm (empty when absent);
//   "flags"                the kind flags set, by name, whatever the outcome;
//   "firstProcessorJson", "singletonInput", "router", "createTime": the members;
//   "entries"              the number of entries taken per module (0 when absent);
//   "nativeFlushersThroughExtended": ShouldNativeFlusherConnectedByExtendedPipeline
//                          of an accepted document.
TEST_F(CollectionConfigTest, DocumentsAndTheirOutcomes) {
    const std::filesystem::path dir = std::filesystem::path(QUENLO_SOURCE_DIR) / "test/config/testdata/collection_config";
    std::vector<std::filesystem::path> outcomes;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // 13 is the length of ".outcome.json", so a file with nothing before that suffix is passed
        // over.
        if (name.size() > 13 && name.ends_with(".outcome.json")) {
            outcomes.push_back(entry.path());
        }
    }
    // directory_iterator gives no particular order; sorting makes the cases run, and fail, in the
    // same order everywhere.
    std::sort(outcomes.begin(), outcomes.end());
    // With an empty directory the loop below would check nothing and the test would pass. The
    // number is a lower bound, so adding cases needs no change here.
    ASSERT_GE(outcomes.size(), 60U);

    for (const std::filesystem::path& outcomePath : outcomes) {
        // Cuts the suffix off: "a.outcome.json" gives "a", whose document is "a.json".
        const std::string caseName = outcomePath.filename().string().substr(
            0, outcomePath.filename().string().size() - std::string(".outcome.json").size());
        SCOPED_TRACE(caseName);
        // Being const, the value is not changed by operator[]: an absent member reads as null,
        // which converts to false, 0 or an empty string. This is what lets an outcome file leave
        // out members that have those values.
        const Json::Value outcome = LoadJson(outcomePath);
        CollectionConfig config(kConfigName,
                                std::make_unique<Json::Value>(LoadJson(dir / (caseName + ".json"))));
        // Capturing starts after the record is built, so the lines compared below are those
        // written during Parse.
        LogCapture log;
        const bool accepted = config.Parse();

        EXPECT_EQ(outcome["accepted"].asBool(), accepted);
        // Stays empty for an accepted document, so an unexpected error line fails the comparison
        // as well.
        std::vector<std::string> errors;
        if (!outcome["accepted"].asBool()) {
            // For message "m" and module "inputs" the pieces add up to "\tfailed to parse
            // config:m\tmodule:inputs\tconfig:test_config". The module pair is left out altogether
            // when the outcome names none.
            std::string pairs = "\tfailed to parse config:" + outcome["message"].asString();
            if (outcome.isMember("module")) {
                pairs += "\tmodule:" + outcome["module"].asString();
            }
            errors.push_back(pairs + "\tconfig:" + kConfigName);
        }
        EXPECT_EQ(errors, LinesOfLevel(log, "error"));
        std::vector<std::string> warnings;
        if (outcome.isMember("warning")) {
            warnings.push_back("\tproblem encountered in config parsing:" + outcome["warning"].asString()
                               + "\taction:use default value instead\tdefault value:0\tconfig:" + kConfigName);
        }
        EXPECT_EQ(warnings, LinesOfLevel(log, "warning"));

        std::vector<RaisedAlarm> alarms;
        // The alarm hangs on its own member and not on the rejection, so an accepted document can
        // expect one too. Comparing whole lists also catches an extra alarm, and taking them in
        // each round keeps one document's alarms out of the next one's result.
        if (outcome.isMember("alarm")) {
            const Json::Value& labels = outcome["labels"];
            alarms.push_back({"CATEGORY_CONFIG_ALARM", outcome["alarm"].asString(), labels["region"].asString(),
                              labels["project"].asString(), kConfigName, labels["logstore"].asString(), 1});
        }
        EXPECT_EQ(alarms, TakeAlarms());

        std::vector<std::string> flags;
        for (const Json::Value& flag : outcome["flags"]) {
            flags.push_back(flag.asString());
        }
        EXPECT_EQ(flags, KindFlags(config));
        EXPECT_EQ(outcome["firstProcessorJson"].asBool(), config.mIsFirstProcessorJson);
        // The optional keeps "no singleton input" apart from one with an empty name: without the
        // member the expectation is nullopt, not an empty string.
        EXPECT_EQ(outcome.isMember("singletonInput") ? std::optional(outcome["singletonInput"].asString())
                                                     : std::nullopt,
                  config.mSingletonInput);
        EXPECT_EQ(outcome["createTime"].asUInt(), config.mCreateTime);

        const Json::Value& router = outcome["router"];
        // Fatal, because the loop indexes mRouter with positions counted in the outcome's array.
        ASSERT_EQ(router.size(), config.mRouter.size());
        // An outcome entry is a pair of flusher index and match, with null for a flusher without a
        // match: [1, null] expects index 1 and a null pointer.
        for (Json::ArrayIndex k = 0; k < router.size(); ++k) {
            const auto& [index, match] = config.mRouter[k];
            EXPECT_EQ(router[k][0].asUInt64(), index);
            // Must hold before the next check uses the index on mFlushers.
            ASSERT_LT(index, config.mFlushers.size());
            // The router has to point at the Match inside the flusher's own entry. isMember is
            // asked first because operator[] on a const value answers a missing member with a
            // shared null value, whose address is not a null pointer.
            EXPECT_EQ((config.mFlushers[index]->isMember("Match") ? &(*config.mFlushers[index])["Match"] : nullptr), match) << "the flusher's own Match";
            if (router[k][1].isNull()) {
                EXPECT_EQ(nullptr, match);
            } else {
                ASSERT_NE(nullptr, match);
                EXPECT_EQ(router[k][1], *match);
            }
        }

        const Json::Value& entries = outcome["entries"];
        // These counts are compared for rejected documents too, so they pin how many entries were
        // taken before the parse gave up.
        EXPECT_EQ(entries["inputs"].asUInt64(), config.mInputs.size());
        EXPECT_EQ(entries["processors"].asUInt64(), config.mProcessors.size());
        EXPECT_EQ(entries["flushers"].asUInt64(), config.mFlushers.size());
        EXPECT_EQ(entries["aggregators"].asUInt64(), config.mAggregators.size());
        EXPECT_EQ(entries["extensions"].asUInt64(), config.mExtensions.size());
        ExpectEntriesInDocument(config, "inputs", config.mInputs);
        ExpectEntriesInDocument(config, "processors", config.mProcessors);
        ExpectEntriesInDocument(config, "flushers", config.mFlushers);
        ExpectEntriesInDocument(config, "aggregators", config.mAggregators);
        ExpectEntriesInDocument(config, "extensions", config.mExtensions);
        // A rejected document may have stopped before mGlobal was set, and its root need not be an
        // object, which isMember requires.
        if (accepted) {
            EXPECT_EQ(config.mDetail->isMember("global") ? &(*config.mDetail)["global"] : nullptr, config.mGlobal);
            EXPECT_EQ(outcome["nativeFlushersThroughExtended"].asBool(),
                      config.ShouldNativeFlusherConnectedByExtendedPipeline());
        }
    }
}

// Without the plug-in host nothing runs a type that no built-in serves: such a type is
// reported first, where it stands; the checks then say what they always said, and a
// configuration they let pass goes on to its build, which fails and is reported.
TEST_F(CollectionConfigTest, UnknownTypesAreReportedFirstWhenNothingCanRunThem) {
    struct Case {
        const char* name;
        // What the check installed in the registry answers for this case.
        bool hostPresent;
        const char* document;
        // Compared as a whole and in order, so the unknown type's line has to come before the
        // rejection.
        std::vector<std::string> errors; // "unknown" stands for the unknown type's line
        std::vector<std::string> alarms;
        bool accepted;
    };
    const std::string bad = "\tfailed to parse config:";
    // The first two cases share one document and differ only in hostPresent: without the host the
    // unknown type is logged ahead of the rejection and gives the alarm its text, with it only the
    // rejection remains. In the last case two types are unknown and only processors[0] is
    // reported, not flushers[0]. No native name is near processor_x, so the log line keeps an
    // empty "nearest native type:" while the alarm drops that part.
    const Case cases[] = {
        {"a misspelt input before a native processor", false,
         R"({"inputs": [{"Type": "input_fiel"}], "processors": [{"Type": "processor_parse_regex_native"}],
             "flushers": [{"Type": "flusher_file"}]})",
         {"\tunknown plug-in type:input_fiel\tfound at:inputs[0]\tconfig:test_config\tnearest native type:input_file",
          bad + "native processor plugins coexist with extended input plugins\tconfig:test_config"},
         {"unknown plug-in type: input_fiel, found at: inputs[0], config: test_config, nearest native type: "
          "input_file"},
         false},
        {"the same with the plug-in host present", true,
         R"({"inputs": [{"Type": "input_fiel"}], "processors": [{"Type": "processor_parse_regex_native"}],
             "flushers": [{"Type": "flusher_file"}]})",
         {bad + "native processor plugins coexist with extended input plugins\tconfig:test_config"},
         {"native processor plugins coexist with extended input plugins: abort, config: test_config"},
         false},
        {"a misspelt flusher the checks let pass", false,
         R"({"inputs": [{"Type": "input_file"}], "flushers": [{"Type": "flusher_fil"}]})",
         {"\tunknown plug-in type:flusher_fil\tfound at:flushers[0]\tconfig:test_config\tnearest native "
          "type:flusher_file"},
         {"unknown plug-in type: flusher_fil, found at: flushers[0], config: test_config, nearest native type: "
          "flusher_file"},
         true},
        {"a misspelt processor is named with the processor it is nearest to", false,
         R"({"inputs": [{"Type": "input_file"}], "processors": [{"Type": "processor_parse_regex_natve"}],
             "flushers": [{"Type": "flusher_file"}]})",
         {"\tunknown plug-in type:processor_parse_regex_natve\tfound at:processors[0]\tconfig:test_config\t"
          "nearest native type:processor_parse_regex_native"},
         {"unknown plug-in type: processor_parse_regex_natve, found at: processors[0], config: test_config, "
          "nearest native type: processor_parse_regex_native"},
         true},
        {"the first in module order, before what the checks meet first", false,
         R"({"global": 1, "inputs": [{"Type": "input_file"}], "processors": [{"Type": "processor_x"}],
             "flushers": [{"Type": "flusher_y"}]})",
         {"\tunknown plug-in type:processor_x\tfound at:processors[0]\tconfig:test_config\tnearest native type:",
          bad + "global module is not of type object\tconfig:test_config"},
         {"unknown plug-in type: processor_x, found at: processors[0], config: test_config"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds a reference to the case. That is sound while `cases` lives, which is
        // why the check is removed again after the loop.
        PluginRegistry::GetInstance()->SetExtendedPluginCheck([&c] { return c.hostPresent; });
        CollectionConfig config(kConfigName, std::make_unique<Json::Value>(ParseJsonText(c.document)));
        LogCapture log;
        EXPECT_EQ(c.accepted, config.Parse());
        EXPECT_EQ(c.errors, LinesOfLevel(log, "error"));
        std::vector<std::string> messages;
        // Only category and text are compared here; the labels are covered by the documents of the
        // test above.
        for (const RaisedAlarm& alarm : TakeAlarms()) {
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarm.type);
            messages.push_back(alarm.message);
        }
        EXPECT_EQ(c.alarms, messages) << "one item: the second report is counted on the first";
    }
    // The registry outlives this test, and a check left in it would refer to a `cases` array that
    // no longer exists.
    PluginRegistry::GetInstance()->SetExtendedPluginCheck(nullptr);
}

// The record's members are plain pointers into a heap document held by a unique_ptr. A move hands
// over the document without relocating it, so the pointers stay valid; copying the document
// instead would break them.
TEST_F(CollectionConfigTest, MovedRecordKeepsPointingIntoItsDocument) {
    CollectionConfig config(kConfigName, std::make_unique<Json::Value>(ParseJsonText(R"({
        "global": {"TopicType": "none"},
        "inputs": [{"Type": "input_file"}],
        "processors": [{"Type": "processor_parse_json_native"}],
        "flushers": [{"Type": "flusher_zaq", "Match": {"Type": "tag"}}]
    })")));
    ASSERT_TRUE(config.Parse());
    // Read before the move, since afterwards the document belongs to `moved`.
    const Json::Value* document = config.mDetail.get();

    CollectionConfig moved(std::move(config));
    // The addresses below are all taken through `document`, so they mean something only if the
    // moved record owns that very object.
    ASSERT_EQ(document, moved.mDetail.get());
    EXPECT_EQ(&(*document)["global"], moved.mGlobal);
    EXPECT_EQ(&(*document)["inputs"][0], moved.mInputs[0]);
    // The match lies one level deeper than the entries, inside the flusher that the router's first
    // pair refers to.
    EXPECT_EQ(&(*document)["flushers"][0]["Match"], moved.mRouter[0].second);
    // Starts with another name and another document, so the checks after the assignment show that
    // both were replaced.
    CollectionConfig assigned("other", std::make_unique<Json::Value>());
    assigned = std::move(moved);
    EXPECT_EQ(document, assigned.mDetail.get());
    EXPECT_EQ(kConfigName, assigned.mName);
    EXPECT_EQ(&(*document)["processors"][0], assigned.mProcessors[0]);
}

TEST_F(CollectionConfigTest, EnvironmentReferencesFollowTheFlag) {
    test::ScopedEnv env;
    // Only this variable is set. The other reference falls back to its default "proj", which
    // requires that QUENLO_TEST_NOPE is not set in the surrounding environment.
    env.Set("QUENLO_TEST_PATH", "/var/log/app.log");
    const std::string text = R"({
        "inputs": [{"Type": "input_file", "FilePaths": ["${QUENLO_TEST_PATH}"]}],
        "flushers": [{"Type": "flusher_zaq", "Project": "${QUENLO_TEST_NOPE:proj}"}]
    })";
    const struct {
        const char* name;
        bool flag;
        const char* path;
        const char* project;
    } rows[] = {
        {"flag on", true, "/var/log/app.log", "proj"},
        {"flag off", false, "${QUENLO_TEST_PATH}", "${QUENLO_TEST_NOPE:proj}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The flag is process-wide, so each row sets it before its record is built and parsed.
        FLAGS_enable_env_ref_in_config = row.flag;
        LogCapture log;
        CollectionConfig config(kConfigName, std::make_unique<Json::Value>(ParseJsonText(text)));
        ASSERT_TRUE(config.Parse());
        EXPECT_EQ(row.path, (*config.mDetail)["inputs"][0]["FilePaths"][0].asString());
        EXPECT_EQ(row.project, config.mProject) << "the labels are read after the substitution";
        // Two references are replaced in the document, yet one line is expected: it is written per
        // parse, not per reference.
        EXPECT_EQ(row.flag ? 1U : 0U,
                  log.Count({"info\t", "\tenv vars in config are replaced, config:" + std::string(kConfigName)}))
            << log.All();
    }
    // Back to the registered default for later tests; the direct calls below therefore run with
    // the flag off.
    FLAGS_enable_env_ref_in_config = false;

    // This record is never parsed. The first call replaces both references and returns true; the
    // second meets only "/var/log/app.log" and "proj" and returns false.
    CollectionConfig config(kConfigName, std::make_unique<Json::Value>(ParseJsonText(text)));
    EXPECT_TRUE(config.ReplaceEnvVar()) << "whatever the flag says";
    EXPECT_EQ("/var/log/app.log", (*config.mDetail)["inputs"][0]["FilePaths"][0].asString());
    EXPECT_FALSE(config.ReplaceEnvVar()) << "nothing is left to substitute";
}

TEST(EnvVarRefTest, StringTable) {
    using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    const struct {
        const char* name;
        // nullopt unsets a variable and "" sets it to nothing, and the default depends on the
        // difference: "${NOPE:abc}" gives "abc" when NOPE is unset, while "${EMPTY:x}" gives ""
        // because EMPTY is set.
        Env env;
        const char* text;
        // In "${A:${B}}" the default is "${B", ended by the first brace, and the last brace is
        // plain text; the result "${B}" only looks like a reference. In "${A:x$}y}" the "$}" does
        // not end the default and is kept as written, whereas outside a reference it becomes "}".
        // In "$$${A}" the first two dollars give one, and what follows them directly is not taken
        // as a reference.
        const char* expected;
        // Tells whether a reference was replaced, not whether the text changed: "$${HOME}" becomes
        // "${HOME}" with false, and an unset "${NOPE}" becomes "" with true.
        bool found;
    } rows[] = {
        {"set variable", {{"HOME", "/root"}}, "${HOME}", "/root", true},
        {"unset variable", {{"NOPE", std::nullopt}}, "${NOPE}", "", true},
        {"default of an unset variable", {{"NOPE", std::nullopt}}, "${NOPE:abc}", "abc", true},
        {"empty default", {{"NOPE", std::nullopt}}, "${NOPE:}", "", true},
        {"set but empty keeps no default", {{"EMPTY", ""}}, "${EMPTY:x}", "", true},
        {"escaped dollar", {{"HOME", "/root"}}, "$${HOME}", "${HOME}", false},
        {"escaped brace", {}, "a$}b", "a}b", false},
        {"doubled dollar before a digit", {}, "cost $$5", "cost $5", false},
        {"brace after a dollar does not close", {{"A", std::nullopt}}, "${A:x$}y}", "x$}y", true},
        {"hyphen is no name", {}, "${A-B}", "${A-B}", false},
        {"default ends at the first brace", {{"A", std::nullopt}, {"B", "b"}}, "${A:${B}}", "${B}", true},
        {"several references", {{"A", "1"}, {"B", std::nullopt}}, "x${A}y${B}z", "x1yz", true},
        {"value is not searched again", {{"A", "${B}$$"}, {"B", "b"}}, "${A}", "${B}$$", true},
        {"escapes around a reference", {{"A", "1"}}, "$$ ${A}$}", "$ 1}", true},
        {"no reference right after a dollar", {{"A", "1"}}, "$$${A}", "$${A}", false},
        {"no dollar at all", {}, "plain text", "plain text", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv env;
        for (const auto& [name, value] : row.env) {
            // Unset explicitly, since a variable of that name in the surrounding environment would
            // keep the default from being used.
            value ? env.Set(name, *value) : env.Unset(name);
        }
        Json::Value value(row.text);
        bool found = false;
        ReplaceEnvVarRefInConf(value, found);
        ASSERT_TRUE(value.isString());
        EXPECT_EQ(row.expected, value.asString());
        EXPECT_EQ(row.found, found);
    }
}

TEST(EnvVarRefTest, DocumentKeepsTypesAndMemberNames) {
    test::ScopedEnv env;
    env.Set("PORT", "8080").Unset("K");
    // K is unset and serves both as a member name and in a value: the name "${K}" has to survive,
    // while the value "${K:k}" inside the nested list becomes "k".
    Json::Value document = ParseJsonText(R"({"${K}": "${PORT}", "port": 8080, "on": true, "none": null,
                                         "list": ["${PORT}", 1.5, {"${K}": ["${K:k}"]}]})");
    bool found = false;
    ReplaceEnvVarRefInConf(document, found);
    EXPECT_TRUE(found);
    // Comparing whole documents also pins the types at every depth: the number 8080 stays a
    // number, and the replaced "${PORT}" becomes the string "8080".
    EXPECT_EQ(ParseJsonText(R"({"${K}": "8080", "port": 8080, "on": true, "none": null,
                            "list": ["8080", 1.5, {"${K}": ["k"]}]})"),
              document);
    EXPECT_TRUE(document["${K}"].isString()) << "a substituted number stays a string";

    Json::Value plain = ParseJsonText(R"({"a": [1, "b", {"c": "$$"}]})");
    // Still true from the document above, so it has to be reset for the next call to be judged on
    // its own.
    found = false;
    ReplaceEnvVarRefInConf(plain, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(ParseJsonText(R"({"a": [1, "b", {"c": "$"}]})"), plain) << "escapes resolve in every string";
}

// Inside relabel rules "$1" and "${1}" refer to capture groups, so ordinary references and doubled
// dollars are left as written there. A replacement can still reach the environment through the
// form "${env:NAME}", with an optional default.
TEST(EnvVarRefTest, RelabelRulesKeepTheirTemplates) {
    test::ScopedEnv env;
    // HOME and ZONE are set, so "${HOME}" and "${ZONE}" surviving in the rules cannot be put down
    // to a missing variable.
    env.Set("JOB", "node").Set("ZONE", "eu").Set("HOME", "/root").Unset("NOPE");
    Json::Value document = ParseJsonText(R"({"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {
        "job_name": "${JOB}",
        "relabel_configs": [{"regex": "(.*):(\\d+)$$", "target_label": "${1}_$2x", "replacement": "${1}-x$$${HOME}"}],
        "metric_relabel_configs": [{"replacement": "${env:ZONE}/${env:NOPE:none}/${env:NOPE}/$1", "separator": "${ZONE}"}],
        "external_labels": {"zone": "${ZONE}"}}}]})");
    bool found = false;
    ReplaceEnvVarRefInConf(document, found);
    EXPECT_TRUE(found);
    const Json::Value& scrape = document["inputs"][0]["ScrapeConfig"];
    // job_name and external_labels sit beside the rule lists and are replaced as usual: the
    // exception covers the rules, not the whole ScrapeConfig.
    EXPECT_EQ("node", scrape["job_name"].asString());
    EXPECT_EQ("eu", scrape["external_labels"]["zone"].asString());
    const Json::Value& rule = scrape["relabel_configs"][0];
    // Anywhere else the trailing "$$" would shrink to a single dollar.
    EXPECT_EQ("(.*):(\\d+)$$", rule["regex"].asString());
    EXPECT_EQ("${1}_$2x", rule["target_label"].asString());
    EXPECT_EQ("${1}-x$$${HOME}", rule["replacement"].asString());
    const Json::Value& metricRule = scrape["metric_relabel_configs"][0];
    // Piece by piece: ZONE gives "eu", the unset NOPE gives its default "none", then nothing
    // without a default, and "$1" stays, hence the two slashes in a row.
    EXPECT_EQ("eu/none//$1", metricRule["replacement"].asString());
    EXPECT_EQ("${ZONE}", metricRule["separator"].asString());

    // The rule list sits at the root here, outside a ScrapeConfig, and "$1" alone does not count
    // as a reference.
    Json::Value untouched = ParseJsonText(R"({"relabel_configs": [{"replacement": "$1"}]})");
    found = false;
    ReplaceEnvVarRefInConf(untouched, found);
    EXPECT_FALSE(found);
}

} // namespace ferrow
