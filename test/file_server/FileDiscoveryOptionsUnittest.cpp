/*
 * Tests how discovery options are parsed from JSON and how they then decide which paths belong to
 * a configuration. Several tests run a table: each row gives a new FileDiscoveryOptions its
 * parameters through Init, then compares getters, queries, logs or alarms. Fields and queries are
 * looked at only after Init succeeds; a bad file path makes it fail, while a bad optional
 * parameter costs a warning. The last tests cover the ordering of configurations and container
 * mode, where a host path is mapped back through a container's base directory before it is judged.
 */
#include "file_server/FileDiscoveryOptions.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FileConfigs.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using Strings = std::vector<std::string>;

// These names show up in the reports: the configuration name in log lines, all four in alarms.
// ConfigAlarm repeats them, so both must change together.
struct Contexts {
    Contexts() {
        ctx.SetConfigName("cfg");
        ctx.SetProjectName("proj");
        ctx.SetLogstoreName("store");
        ctx.SetRegion("region");
    }
    CollectionPipelineContext ctx;
};

// The alarm of one report, with the target every test context here carries.
test::RaisedAlarm ConfigAlarm(const std::string& message) {
    return {"CATEGORY_CONFIG_ALARM", message, "region", "proj", "cfg", "store", 1};
}

} // namespace

// For each row Init must return the stated result, fill the fields and make at most one report.
// Rows that fail leave their field columns empty, as those are not compared.
TEST(FileDiscoveryOptionsTest, ParametersGiveFieldsAndReports) {
    struct Row {
        const char* name;
        const char* params;
        bool ok;
        const char* basePath;
        const char* pattern;
        int32_t maxDepth;
        // Filled by position, so a list's place in the row decides its kind. In the row with three
        // ExcludeDirs forms, the path without wildcards goes to the first list, the one with * to
        // the second and the one with ** to the third.
        Strings dirBlacklist, wildcardDirBlacklist, recursiveDirBlacklist;
        Strings filePathBlacklist, recursiveFilePathBlacklist, fileNameBlacklist;
        // The one report line (without location) and its alarm; empty for none.
        const char* log;
        const char* alarm;
    };
    const std::vector<Row> rows = {
        {"two paths", R"({"FilePaths":["/var/log/*.log","/tmp/*.log"]})", false, "", "", 0, {}, {}, {}, {}, {}, {},
         "error\t\tfailed to parse config:list param FilePaths has more than 1 element\tmodule:input_file\tconfig:cfg",
         "list param FilePaths has more than 1 element: abort, module: input_file, config: cfg"},
        {"no FilePaths", R"({})", false, "", "", 0, {}, {}, {}, {}, {}, {},
         "error\t\tfailed to parse config:mandatory param FilePaths is missing\tmodule:input_file\tconfig:cfg",
         "mandatory param FilePaths is missing: abort, module: input_file, config: cfg"},
        {"trailing separator", R"({"FilePaths":["/var/log/"]})", false, "", "", 0, {}, {}, {}, {}, {}, {},
         "error\t\tfailed to parse config:string param FilePaths[0] is invalid\tmodule:input_file\tconfig:cfg",
         "string param FilePaths[0] is invalid: abort, module: input_file, config: cfg"},
        {"trailing dot", R"({"FilePaths":["/var/log/."]})", false, "", "", 0, {}, {}, {}, {}, {}, {},
         "error\t\tfailed to parse config:string param FilePaths[0] is invalid\tmodule:input_file\tconfig:cfg",
         "string param FilePaths[0] is invalid: abort, module: input_file, config: cfg"},
        {"dot-dot removes its parent", R"({"FilePaths":["/var/log/../app/x.log"]})", true, "/var/app", "x.log", 0, {},
         {}, {}, {}, {}, {}, "", ""},
        {"recursive with depth", R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":2})", true, "/var/log",
         "*.log", 2, {}, {}, {}, {}, {}, {}, "", ""},
        {"depth without /** is not read", R"({"FilePaths":["/var/log/*.log"],"MaxDirSearchDepth":5})", true,
         "/var/log", "*.log", 0, {}, {}, {}, {}, {}, {}, "", ""},
        {"root recursive", R"({"FilePaths":["/**/*.log"],"MaxDirSearchDepth":-1})", true, "/", "*.log", -1, {}, {},
         {}, {}, {}, {}, "", ""},
        {"depth as a string", R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":"2"})", true, "/var/log",
         "*.log", 0, {}, {}, {}, {}, {}, {},
         "warning\t\tproblem encountered in config parsing:param MaxDirSearchDepth is not of type int\taction:use "
         "default value instead\tdefault value:0\tmodule:input_file\tconfig:cfg",
         "param MaxDirSearchDepth is not of type int: use default value instead, default value: 0, module: "
         "input_file, config: cfg"},
        {"three ExcludeDirs forms",
         R"({"FilePaths":["/var/log/*.log"],"ExcludeDirs":["/var/log/tmp","/var/log/*/tmp","/var/log/**/tmp"]})",
         true, "/var/log", "*.log", 0, {"/var/log/tmp"}, {"/var/log/*/tmp"}, {"/var/log/**/tmp"}, {}, {}, {}, "", ""},
        {"ExcludeDirs relative", R"({"FilePaths":["/var/log/*.log"],"ExcludeDirs":["/a","tmp"]})", true, "/var/log",
         "*.log", 0, {"/a"}, {}, {}, {}, {}, {},
         "warning\t\tproblem encountered in config parsing:string param ExcludeDirs[1] is not absolute\taction:ignore "
         "param\tmodule:input_file\tconfig:cfg",
         "string param ExcludeDirs[1] is not absolute: ignore param, module: input_file, config: cfg"},
        {"ExcludeFiles with a separator", R"({"FilePaths":["/var/log/*.log"],"ExcludeFiles":["*.gz","a/b"]})", true,
         "/var/log", "*.log", 0, {}, {}, {}, {}, {}, {"*.gz"},
         "warning\t\tproblem encountered in config parsing:string param ExcludeFiles[1] contains path "
         "separator\taction:ignore param\tmodule:input_file\tconfig:cfg",
         "string param ExcludeFiles[1] contains path separator: ignore param, module: input_file, config: cfg"},
        {"ExcludeFilePaths relative",
         R"({"FilePaths":["/var/log/*.log"],"ExcludeFilePaths":["tmp/x.log","/a/*.log","/a/**/b.log"]})", true,
         "/var/log", "*.log", 0, {}, {}, {}, {"/a/*.log"}, {"/a/**/b.log"}, {},
         "warning\t\tproblem encountered in config parsing:string param ExcludeFilePaths[0] is not "
         "absolute\taction:ignore param\tmodule:input_file\tconfig:cfg",
         "string param ExcludeFilePaths[0] is not absolute: ignore param, module: input_file, config: cfg"},
        {"ExcludeFilePaths not a list", R"({"FilePaths":["/var/log/*.log"],"ExcludeFilePaths":"/a"})", true,
         "/var/log", "*.log", 0, {}, {}, {}, {}, {}, {},
         "warning\t\tproblem encountered in config parsing:param ExcludeFilePaths is not of type list\taction:ignore "
         "param\tmodule:input_file\tconfig:cfg",
         "param ExcludeFilePaths is not of type list: ignore param, module: input_file, config: cfg"},
        {"mistyped multi-config switch", R"({"FilePaths":["/var/log/*.log"],"AllowingIncludedByMultiConfigs":1})",
         true, "/var/log", "*.log", 0, {}, {}, {}, {}, {}, {},
         "warning\t\tproblem encountered in config parsing:param AllowingIncludedByMultiConfigs is not of type "
         "bool\taction:use default value instead\tdefault value:false\tmodule:input_file\tconfig:cfg",
         "param AllowingIncludedByMultiConfigs is not of type bool: use default value instead, default value: false, "
         "module: input_file, config: cfg"},
    };
    test::LogCapture log; // before the context, which takes the logger at construction
    Contexts contexts;
    // Alarms are kept for the whole process, so those of earlier tests are dropped first.
    test::TakeAlarms();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.Clear();
        // New for each row, so no list or depth carries over from the one before.
        FileDiscoveryOptions options;
        EXPECT_EQ(row.ok, options.Init(test::ParseJsonText(row.params), contexts.ctx, "input_file"));
        if (row.ok) {
            EXPECT_EQ(row.basePath, options.GetBasePath());
            EXPECT_EQ(row.pattern, options.GetFilePattern());
            EXPECT_EQ(row.maxDepth, options.GetMaxDirSearchDepth());
            EXPECT_EQ(row.dirBlacklist, options.GetDirBlacklist());
            EXPECT_EQ(row.wildcardDirBlacklist, options.GetWildcardDirBlacklist());
            EXPECT_EQ(row.recursiveDirBlacklist, options.GetRecursiveDirBlacklist());
            EXPECT_EQ(row.filePathBlacklist, options.GetFilePathBlacklist());
            EXPECT_EQ(row.recursiveFilePathBlacklist, options.GetRecursiveFilePathBlacklist());
            EXPECT_EQ(row.fileNameBlacklist, options.GetFileNameBlacklist());
            // The switch follows the entries that were accepted, not the parameters that were
            // given. With ExcludeFilePaths set to a string instead of a list, all six lists stay
            // empty and it must be off.
            const bool anyBlacklist = !row.dirBlacklist.empty() || !row.wildcardDirBlacklist.empty()
                || !row.recursiveDirBlacklist.empty() || !row.filePathBlacklist.empty()
                || !row.recursiveFilePathBlacklist.empty() || !row.fileNameBlacklist.empty();
            EXPECT_EQ(anyBlacklist, options.IsBlacklistEnabled());
        }
        if (std::string(row.log).empty()) {
            EXPECT_TRUE(log.LinesWithoutLocation().empty()) << log.All();
            EXPECT_TRUE(test::TakeAlarms().empty());
        } else {
            // Whole lists are compared, so a second log line or alarm fails the row too.
            EXPECT_EQ(Strings{row.log}, log.LinesWithoutLocation());
            EXPECT_EQ(std::vector<test::RaisedAlarm>{ConfigAlarm(row.alarm)}, test::TakeAlarms());
        }
    }
}

// With an empty plugin type the module part must vanish from both the log line and the alarm, in
// each of the three kinds of report.
TEST(FileDiscoveryOptionsTest, ReportsLeaveTheModuleOutWithoutPluginType) {
    struct Row {
        const char* name;
        const char* params;
        const char* log;
        const char* alarm;
    };
    // In the first row /a/ would be invalid by itself as well, but only the number of paths is
    // reported. In the second, true is not an integer, so the default of -1 applies.
    const std::vector<Row> rows = {
        {"configuration error", R"({"FilePaths":["/a/","/b"]})",
         "error\t\tfailed to parse config:list param FilePaths has more than 1 element\tconfig:cfg",
         "list param FilePaths has more than 1 element: abort, config: cfg"},
        {"default warning", R"({"FilePaths":["/a/x"],"PreservedDirDepth":true})",
         "warning\t\tproblem encountered in config parsing:param PreservedDirDepth is not of type int\taction:use "
         "default value instead\tdefault value:-1\tconfig:cfg",
         "param PreservedDirDepth is not of type int: use default value instead, default value: -1, config: cfg"},
        {"ignore warning", R"({"FilePaths":["/a/x"],"ExcludeFiles":["a/b"]})",
         "warning\t\tproblem encountered in config parsing:string param ExcludeFiles[0] contains path "
         "separator\taction:ignore param\tconfig:cfg",
         "string param ExcludeFiles[0] contains path separator: ignore param, config: cfg"},
    };
    test::LogCapture log; // before the context, which takes the logger at construction
    Contexts contexts;
    test::TakeAlarms();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.Clear();
        FileDiscoveryOptions options;
        // The result is not checked because the rows differ in it: the first one fails, the others
        // only warn.
        options.Init(test::ParseJsonText(row.params), contexts.ctx, "");
        EXPECT_EQ(Strings{row.log}, log.LinesWithoutLocation());
        EXPECT_EQ(std::vector<test::RaisedAlarm>{ConfigAlarm(row.alarm)}, test::TakeAlarms());
    }
}

// A path without a leading slash is completed with the directory that is current when Init runs.
TEST(FileDiscoveryOptionsTest, RelativePathIsTakenBelowTheWorkingDirectory) {
    test::TempDir dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    Contexts contexts;
    FileDiscoveryOptions options;
    const bool ok = options.Init(test::ParseJsonText(R"({"FilePaths":["logs/app.log"]})"), contexts.ctx, "input_file");
    // Put back before the assertion, which would leave the test early and keep the whole process
    // in a directory about to be deleted.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ(dir.Path() + "/logs", options.GetBasePath());
    EXPECT_EQ("app.log", options.GetFilePattern());
}

// The switch is a field of one input but also sets a process-wide flag. It works in one direction:
// an input with the switch turns the flag on, and a later one without it leaves the flag alone.
TEST(FileDiscoveryOptionsTest, RootDirectorySwitchSetsTheProcessFlag) {
    // Restores the flag on every way out of the test, so that other tests do not inherit it.
    gflags::FlagSaver saver;
    // Set by hand, so that the first check does not depend on the flag's default or on earlier
    // tests.
    FLAGS_enable_root_path_collection = false;
    Contexts contexts;
    FileDiscoveryOptions without;
    ASSERT_TRUE(without.Init(test::ParseJsonText(R"({"FilePaths":["/a/x"]})"), contexts.ctx, "input_file"));
    EXPECT_FALSE(FLAGS_enable_root_path_collection);
    FileDiscoveryOptions with;
    ASSERT_TRUE(with.Init(test::ParseJsonText(R"({"FilePaths":["/a/x"],"AllowingCollectingFilesInRootDir":true})"),
                          contexts.ctx,
                          "input_file"));
    EXPECT_TRUE(with.IsAllowingCollectingFilesInRootDir());
    EXPECT_TRUE(FLAGS_enable_root_path_collection);
    // Another input without the switch does not set it back.
    FileDiscoveryOptions after;
    ASSERT_TRUE(after.Init(test::ParseJsonText(R"({"FilePaths":["/a/x"]})"), contexts.ctx, "input_file"));
    EXPECT_TRUE(FLAGS_enable_root_path_collection);
}

// For a base path with wildcards, the prefixes begin with the part before the first wildcard level
// and grow by one level each. The level names cover those added levels, empty for a wildcard and
// the literal name otherwise, so there is one fewer of them than prefixes.
TEST(FileDiscoveryOptionsTest, WildcardPrefixesAndLevelNames) {
    struct Row {
        const char* path;
        Strings prefixes;
        Strings levelNames;
        uint16_t separators;
    };
    // In /v*r/log the wildcard stands in the first level, so the part before it is the root and
    // the prefixes are /, /v*r and /v*r/log. A ? makes a level a wildcard just as * does.
    const std::vector<Row> rows = {
        {"/var/log/*/app/*/logs/x.log",
         {"/var/log", "/var/log/*", "/var/log/*/app", "/var/log/*/app/*", "/var/log/*/app/*/logs"},
         {"", "app", "", "logs"},
         6},
        {"/v*r/log/x.log", {"/", "/v*r", "/v*r/log"}, {"", "log"}, 2},
        {"/var/l?g/x.log", {"/var", "/var/l?g"}, {""}, 2},
        {"/var/log/x.log", {}, {}, 0},
    };
    Contexts contexts;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        FileDiscoveryOptions options;
        ASSERT_TRUE(options.Init(test::ParseJsonText(test::FilePathParams(row.path)), contexts.ctx, "input_file"));
        EXPECT_EQ(row.prefixes, options.GetWildcardPrefixes());
        EXPECT_EQ(row.levelNames, options.GetWildcardLevelNames());
        EXPECT_EQ(row.separators, options.GetBaseSeparatorCount());
    }
}

// Each row puts one of four questions to freshly parsed options. Two of the questions also take a
// file name, where an empty one stands for the directory alone.
TEST(FileDiscoveryOptionsTest, MatchingDepthAndBlacklists) {
    enum Query { kIsMatch, kWithinDepth, kExceedsPreserved, kInBlacklist };
    struct Row {
        const char* name;
        const char* params;
        Query query;
        const char* dir;
        const char* file;
        bool expected;
    };
    // Depth counts the levels below the base /var/log: /var/log/a/b is at 2 and matches,
    // /var/log/a/b/c is at 3 and does not.
    const char* recursive2 = R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":2})";
    const char* unlimited = R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":-1})";
    const char* plain = R"({"FilePaths":["/var/log/*.log"],"MaxDirSearchDepth":5})";
    // With the root as base the first level costs nothing: /x counts as depth 0 and /x/y/z as 2,
    // so /x/y/z/w is too deep.
    const char* rootRecursive = R"({"FilePaths":["/**/*.log"],"MaxDirSearchDepth":2})";
    const char* wildcard0 = R"({"FilePaths":["/var/*/log/*.log"]})";
    const char* wildcard1 = R"({"FilePaths":["/var/*/log/**/*.log"],"MaxDirSearchDepth":1})";
    const char* excludeDirs
        = R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":-1,)"
          R"("ExcludeDirs":["/var/log/tmp","/var/log/*/tmp","/var/log/**/deep"]})";
    // The file pattern * lets any name through, so a refusal must come from the exclusions. File
    // path entries are compared with directory and name joined; for /var/log/a without a name
    // there is nothing to compare, and the answer is false.
    const char* excludeFiles
        = R"({"FilePaths":["/var/log/**/*"],"MaxDirSearchDepth":-1,"ExcludeFiles":["*.gz"],)"
          R"("ExcludeFilePaths":["/var/log/*/x.log","/var/log/**/y.log"]})";
    // One level below the base is still preserved and the second exceeds it. Without the parameter
    // the limit is off, as the last row shows.
    const char* preserved = R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":-1,"PreservedDirDepth":1})";
    // Two answers are easy to misread. With unlimited depth IsDirWithinSearchDepth accepts even
    // /elsewhere, so a true result does not prove that a directory lies below the base. And
    // /var/logs is refused for the base /var/log because the match must end at a separator.
    const std::vector<Row> rows = {
        {"depth 2 reaches two levels", recursive2, kIsMatch, "/var/log/a/b", "x.log", true},
        {"depth 2 stops at three", recursive2, kIsMatch, "/var/log/a/b/c", "x.log", false},
        {"pattern fails", recursive2, kIsMatch, "/var/log", "x.txt", false},
        {"unlimited depth", unlimited, kIsMatch, "/var/log/a/b/c/d/e", "x.log", true},
        {"depth ignored without /**", plain, kIsMatch, "/var/log/a", "x.log", false},
        {"base itself at depth 0", plain, kIsMatch, "/var/log", "x.log", true},
        {"sibling with a longer name", plain, kIsMatch, "/var/logs", "x.log", false},
        {"directory alone skips the pattern", plain, kIsMatch, "/var/log", "", true},
        {"root: file in root", rootRecursive, kIsMatch, "/", "a.log", true},
        {"root: depth 0", rootRecursive, kIsMatch, "/x", "a.log", true},
        {"root: depth 2", rootRecursive, kIsMatch, "/x/y/z", "a.log", true},
        {"root: depth 3", rootRecursive, kIsMatch, "/x/y/z/w", "a.log", false},
        {"root: watch depth 2", rootRecursive, kWithinDepth, "/x/y/z", "", true},
        {"root: watch depth 3", rootRecursive, kWithinDepth, "/x/y/z/w", "", false},
        {"wildcard depth 0: level matches", wildcard0, kIsMatch, "/var/a/log", "x.log", true},
        {"wildcard depth 0: extra level inside", wildcard0, kIsMatch, "/var/a/b/log", "x.log", false},
        {"wildcard depth 0: below", wildcard0, kIsMatch, "/var/a/log/x", "x.log", false},
        {"wildcard depth 0: above", wildcard0, kIsMatch, "/var/a", "x.log", false},
        {"wildcard depth 1: one below", wildcard1, kIsMatch, "/var/a/log/x", "x.log", true},
        {"wildcard depth 1: two below", wildcard1, kIsMatch, "/var/a/log/x/y", "x.log", false},
        {"wildcard watch: within", wildcard1, kWithinDepth, "/var/a/log/x", "", true},
        {"wildcard watch: too deep", wildcard1, kWithinDepth, "/var/a/log/x/y", "", false},
        {"wildcard watch: above the base", wildcard1, kWithinDepth, "/var/a", "", false},
        {"watch: not below base", recursive2, kWithinDepth, "/var/logs", "", false},
        {"watch: depth 2", recursive2, kWithinDepth, "/var/log/a/b", "", true},
        {"watch: depth 3", recursive2, kWithinDepth, "/var/log/a/b/c", "", false},
        {"watch: unlimited", unlimited, kWithinDepth, "/elsewhere", "", true},
        {"plain dir blacklist", excludeDirs, kInBlacklist, "/var/log/tmp", "", true},
        {"plain dir blacklist below", excludeDirs, kInBlacklist, "/var/log/tmp/x", "", true},
        {"plain dir blacklist sibling", excludeDirs, kInBlacklist, "/var/log/tmp2", "", false},
        {"wildcard dir blacklist", excludeDirs, kInBlacklist, "/var/log/a/tmp", "", true},
        {"wildcard dir blacklist one level only", excludeDirs, kInBlacklist, "/var/log/a/b/tmp", "", false},
        {"recursive dir blacklist", excludeDirs, kInBlacklist, "/var/log/a/b/deep", "", true},
        {"blacklisted dir does not match", excludeDirs, kIsMatch, "/var/log/tmp", "x.log", false},
        {"file-name blacklist", excludeFiles, kIsMatch, "/var/log", "x.gz", false},
        {"file path blacklist", excludeFiles, kIsMatch, "/var/log/a", "x.log", false},
        {"file path blacklist one level", excludeFiles, kIsMatch, "/var/log/a/b", "x.log", true},
        {"recursive file path blacklist", excludeFiles, kInBlacklist, "/var/log/a/b", "y.log", true},
        {"file path blacklist without name", excludeFiles, kInBlacklist, "/var/log/a", "", false},
        {"preserved depth: at", preserved, kExceedsPreserved, "/var/log/a", "", false},
        {"preserved depth: beyond", preserved, kExceedsPreserved, "/var/log/a/b", "", true},
        {"preserved depth: off", unlimited, kExceedsPreserved, "/var/log/a/b/c", "", false},
    };
    Contexts contexts;
    test::LogCapture log; // the refused watches log errors
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileDiscoveryOptions options;
        ASSERT_TRUE(options.Init(test::ParseJsonText(row.params), contexts.ctx, "input_file"));
        bool result = false;
        // Each Query value has its own case. A new value needs one too, or result stays false and
        // rows that expect false pass without asking anything.
        switch (row.query) {
            case kIsMatch:
                result = options.IsMatch(row.dir, row.file);
                break;
            case kWithinDepth:
                result = options.IsDirWithinSearchDepth(row.dir);
                break;
            case kExceedsPreserved:
                result = options.ExceedsPreservedDepth(row.dir);
                break;
            case kInBlacklist:
                result = options.IsPathInBlacklist(row.dir, row.file);
                break;
        }
        EXPECT_EQ(row.expected, result);
    }
}

// A path that does not fit the base is logged as an error, while one that is merely too deep is
// refused without a word.
TEST(FileDiscoveryOptionsTest, RefusedWatchesAreLoggedWhereThePathIsUnexpected) {
    Contexts contexts;
    FileDiscoveryOptions plain;
    ASSERT_TRUE(plain.Init(
        test::ParseJsonText(R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":1})"), contexts.ctx, ""));
    FileDiscoveryOptions wildcard;
    ASSERT_TRUE(wildcard.Init(
        test::ParseJsonText(R"({"FilePaths":["/var/*/log/**/*.log"],"MaxDirSearchDepth":1})"), contexts.ctx, ""));
    // Made after both Init calls, so it holds only the lines of the four queries below.
    test::LogCapture log;
    EXPECT_FALSE(plain.IsDirWithinSearchDepth("/var/logs"));
    EXPECT_FALSE(plain.IsDirWithinSearchDepth("/var/log/a/b")); // too deep: no log
    EXPECT_FALSE(wildcard.IsDirWithinSearchDepth("/var/a"));
    // This has as many levels as the base, but b stands where the literal log is required.
    EXPECT_FALSE(wildcard.IsDirWithinSearchDepth("/var/a/b"));
    // Three lines for four calls, in the order of the calls.
    EXPECT_EQ((Strings{"error\t\tpath is not child of basePath, path:/var/logs\tbasePath:/var/log",
                       "error\t\tinvalid sub dir:/var/a\tbasePath:/var/*/log",
                       "error\t\tinvalid sub dir:/var/a/b\tbasePath:/var/*/log"}),
              log.LinesWithoutLocation());
}

// Both comparators put the deeper base path first. They differ at equal depth, where
// CompareByDepthThenAge goes on to the time given as the third constructor argument.
TEST(FileDiscoveryOptionsTest, ComparatorsOrderByDepthThenAge) {
    test::FileConfig shallowOld("a", test::FilePathParams("/var/x.log"), 10);
    test::FileConfig deepNew("b", test::FilePathParams("/var/log/app/x.log"), 30);
    test::FileConfig deepOld("c", test::FilePathParams("/var/log/app/y.log"), 20);
    EXPECT_TRUE(FileDiscoveryOptions::CompareByDepth(deepNew.Config(), shallowOld.Config()));
    EXPECT_FALSE(FileDiscoveryOptions::CompareByDepth(shallowOld.Config(), deepNew.Config()));
    // At equal depth the answer must be false both ways, as a sort comparison requires for
    // elements that count as equivalent.
    EXPECT_FALSE(FileDiscoveryOptions::CompareByDepth(deepNew.Config(), deepOld.Config()));
    EXPECT_FALSE(FileDiscoveryOptions::CompareByDepth(deepOld.Config(), deepNew.Config()));
    // Equal depth, so the older configuration goes first: 20 before 30.
    EXPECT_TRUE(FileDiscoveryOptions::CompareByDepthThenAge(deepOld.Config(), deepNew.Config()));
    EXPECT_FALSE(FileDiscoveryOptions::CompareByDepthThenAge(deepNew.Config(), deepOld.Config()));
    // Depth outranks age: the configuration of time 30 goes ahead of that of time 10, because
    // /var/log/app is deeper than /var.
    EXPECT_TRUE(FileDiscoveryOptions::CompareByDepthThenAge(deepNew.Config(), shallowOld.Config()));
}

namespace {

// Container base directories as a resolver would give them: the host view of each
// container's first wildcard prefix (or base path).
bool ResolveUnderHost(ContainerInfo& info, const CollectionPipelineContext*, const FileDiscoveryOptions* options) {
    // A base directory that is already set is kept.
    if (info.mContainerBaseDir.empty()) {
        const std::string& inner
            = options->GetWildcardPrefixes().empty() ? options->GetBasePath() : options->GetWildcardPrefixes()[0];
        info.mContainerBaseDir = "/host/" + info.mID + (inner == "/" ? "" : inner);
    }
    return true;
}

// Resolver and list are set before the updates, because each update adds a container whose base
// directory has to be worked out.
void AddContainers(FileDiscoveryOptions& options, const CollectionPipelineContext& ctx, const Strings& ids) {
    options.SetEnableContainerDiscoveryFlag(true);
    options.SetContainerBaseDirResolver(&ResolveUnderHost);
    // An empty list rather than none, for the updates below to fill.
    options.SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    for (const std::string& id : ids) {
        Json::Value params;
        params["ID"] = id;
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(options.UpdateContainerInfo(params, &ctx));
    }
}

} // namespace

// A host path is judged by finding a container whose base directory it lies in and putting the
// rest behind the configured path. In the plain configuration /host/c2/data/logs/sub becomes
// /data/logs/sub, one level below the base and so within depth 1.
TEST(FileDiscoveryOptionsTest, ContainerModeMatchesThroughEachContainersBaseDirectory) {
    enum Config { kWildcard, kPlain };
    struct Row {
        const char* name;
        Config config;
        const char* dir;
        const char* file;
        bool expected;
    };
    // For the wildcard configuration the base directory of c1 is /host/c1/var/log. The rest a/app
    // fits the levels * and app, while a/other does not. No container c3 was added, so a path
    // under it has no base directory to match.
    const std::vector<Row> rows = {
        {"wildcard through the first container", kWildcard, "/host/c1/var/log/a/app", "x.log", true},
        {"wildcard through the second container", kWildcard, "/host/c2/var/log/b/app", "x.log", true},
        {"wildcard level mismatch", kWildcard, "/host/c1/var/log/a/other", "x.log", false},
        {"wildcard outside every container", kWildcard, "/host/c3/var/log/a/app", "x.log", false},
        {"plain in the first container", kPlain, "/host/c1/data/logs", "x.log", true},
        {"plain in the second container, one below", kPlain, "/host/c2/data/logs/sub", "x.log", true},
        {"plain too deep", kPlain, "/host/c2/data/logs/sub/sub", "x.log", false},
        {"plain blacklist on the configured side", kPlain, "/host/c1/data/logs/tmp", "x.log", false},
        {"host-side path named like the blacklist passes", kPlain, "/host/c1/data/logs/ok", "x.log", true},
    };
    // Left without names, as this test compares no reports.
    CollectionPipelineContext ctx;
    FileDiscoveryOptions wildcard;
    ASSERT_TRUE(wildcard.Init(test::ParseJsonText(R"({"FilePaths":["/var/log/*/app/*.log"]})"), ctx, ""));
    AddContainers(wildcard, ctx, {"c1", "c2"});
    FileDiscoveryOptions plain;
    // The two excluded directories show which side is compared. /data/logs/tmp is a path inside
    // the container and so refuses /host/c1/data/logs/tmp. /host/c1/data/logs/ok is a host path
    // and has no effect on that very directory.
    ASSERT_TRUE(plain.Init(test::ParseJsonText(R"({"FilePaths":["/data/logs/**/*.log"],"MaxDirSearchDepth":1,)"
                                               R"("ExcludeDirs":["/data/logs/tmp","/host/c1/data/logs/ok"]})"),
                           ctx,
                           ""));
    AddContainers(plain, ctx, {"c1", "c2"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FileDiscoveryOptions& options = row.config == kWildcard ? wildcard : plain;
        EXPECT_EQ(row.expected, options.IsMatch(row.dir, row.file));
    }
}

// A refusal through one container is not final: the path matches as soon as another container
// accepts it.
TEST(FileDiscoveryOptionsTest, ContainerModeTriesTheNextContainerWhenTheFirstIsBlacklisted) {
    CollectionPipelineContext ctx;
    FileDiscoveryOptions options;
    ASSERT_TRUE(options.Init(test::ParseJsonText(R"({"FilePaths":["/logs/**/*.log"],"MaxDirSearchDepth":-1,)"
                                                 R"("ExcludeDirs":["/logs/inner"]})"),
                             ctx,
                             ""));
    options.SetEnableContainerDiscoveryFlag(true);
    // Two containers whose base directories nest: below /host/a/inner the outer one
    // sees the blacklisted /logs/inner, the inner one its own root.
    options.SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    // The base directories are filled in by hand here, so this test needs no resolver.
    ContainerInfo outer;
    outer.mID = "outer";
    outer.mContainerBaseDir = "/host/a";
    ContainerInfo inner;
    inner.mID = "inner";
    inner.mContainerBaseDir = "/host/a/inner";
    // The outer container stands first in the list, so its refusal comes before the inner one can
    // accept.
    options.GetContainerInfo()->push_back(outer);
    options.GetContainerInfo()->push_back(inner);
    // Through the outer container this is /logs/inner/x, which is excluded; through the inner one
    // it is /logs/x, which matches.
    EXPECT_TRUE(options.IsMatch("/host/a/inner/x", "a.log"));
    // This lies below the outer container only, where it is /logs/other and not excluded.
    EXPECT_TRUE(options.IsMatch("/host/a/other", "a.log"));
    // The options read this same list, so removing the inner container takes effect without
    // another Init. Only the outer view of the path is left, and that one is excluded.
    options.GetContainerInfo()->pop_back();
    EXPECT_FALSE(options.IsMatch("/host/a/inner/x", "a.log"));
}

} // namespace ferrow
