/*
 * Runs the processor that attaches the tails of configured files to matching log events, as a zip
 * archive whose path goes into the event's filepath_postfile field. The helpers write the JSON
 * configuration as text, build event groups and read archives back, so a test compares entry names
 * and bytes in order. Real files, a fifo and inotify show which inputs are opened, and Left shows
 * what stays on disk. Log lines are captured to pin the messages of Init and of a failed write.
 */
#include "jex/plugin/processor/exdata/ProcessorParserExdata.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/LogEvent.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/TempDir.h"
#include "test/support/ZipEntries.h"

namespace ferrow {
namespace {

using test::Contents;
using test::LogCapture;
using test::TempDir;
using test::ZipEntry;

// Yields a complete JSON string literal, quotes included, so paths and names can be spliced into
// the configuration text whatever characters they need escaped.
std::string Quoted(const std::string& text) {
    return Json::valueToQuotedString(text.c_str());
}

// A "Files" object.
std::string Group(const std::string& name,
                  const std::vector<std::string>& files,
                  const std::vector<std::string>& keys,
                  const std::string& size = "") {
    // The size is spliced in unquoted, so "5" becomes the number 5 and "-1" a negative number; an
    // empty string leaves the member out and so tests the default.
    std::string text = R"({"name": )" + Quoted(name) + R"(, "filelist": [)";
    for (size_t i = 0; i < files.size(); ++i) {
        text += (i == 0 ? "" : ", ") + Quoted(files[i]);
    }
    text += R"(], "key": [)";
    for (size_t i = 0; i < keys.size(); ++i) {
        text += (i == 0 ? "" : ", ") + Quoted(keys[i]);
    }
    return text + "]" + (size.empty() ? "" : R"(, "size": )" + size) + "}";
}

// The groups are JSON text already, as Group returns it, and are joined without further quoting.
std::string Config(const std::string& exDir, const std::vector<std::string>& groups) {
    std::string text = R"({"ExDir": )" + Quoted(exDir) + R"(, "Files": [)";
    for (size_t i = 0; i < groups.size(); ++i) {
        text += (i == 0 ? "" : ", ") + groups[i];
    }
    return text + "]}";
}

// An empty optional gives an event with a level but no content field, which is different from
// empty content. The events share one timestamp, and the archive's file name comes from it: 42
// gives 42.zip.
PipelineEventGroup Events(const std::vector<std::optional<std::string>>& contents, int64_t timestamp = 42) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const auto& content : contents) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(timestamp);
        event->SetContent(StringView("level"), StringView("info"));
        if (content) {
            event->SetContent(StringView("content"), StringView(*content));
        }
    }
    return group;
}

// An event without the field reads as an empty string, which the tests take to mean that no
// archive was attached.
std::string PostFile(const PipelineEventGroup& group, size_t i) {
    return std::string(group.GetEvents()[i].Cast<LogEvent>().GetContent("filepath_postfile"));
}

// Returns name and data pairs in the archive's own order, so that comparisons also pin the order
// of the groups. On the way it checks each entry for method 8, which is deflate, and for the
// absence of extra fields and attributes.
std::vector<std::pair<std::string, std::string>> Archive(const std::string& path) {
    std::vector<ZipEntry> entries;
    std::string error;
    EXPECT_TRUE(test::ReadZip(path, entries, error)) << error;
    std::vector<std::pair<std::string, std::string>> out;
    for (const ZipEntry& entry : entries) {
        EXPECT_EQ(8, entry.method);
        EXPECT_TRUE(entry.extraIds.empty()) << "no 64-bit extensions";
        EXPECT_EQ(0U, entry.externalAttributes);
        out.emplace_back(entry.name, entry.data);
    }
    return out;
}

class ProcessorExdataTest : public ::testing::Test {
protected:
    bool Init(const std::string& config) { return mExdata.Init(test::ParseConfig(config)); }
    // The directory is not made by the fixture; creating it is left to the processor.
    std::string ExDir() const { return mDir.File("ex"); }
    // Every file below ExDir, the archive directories included.
    std::vector<std::string> Left() const {
        std::vector<std::string> left;
        // Iterating over a directory that does not exist would throw, and having none is a valid
        // outcome here.
        if (std::filesystem::exists(ExDir())) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(ExDir())) {
                left.push_back(entry.path().lexically_relative(ExDir()).string());
            }
        }
        return left;
    }

    // Members are destroyed in reverse order, so the processor goes first, while the log capture
    // and the directory it may still use exist.
    TempDir mDir;
    LogCapture mLog;
    test::ProcessorHarness<ProcessorExdata> mExdata;
};

TEST_F(ProcessorExdataTest, TailTable) {
    const std::string a = mDir.File("a");
    const std::string b = mDir.File("b");
    struct Row {
        const char* name;
        std::string aBytes;
        std::string bBytes;
        std::string size;
        std::string entry; // empty: no archive
        // Whether processing opened file b, as inotify saw it.
        bool bOpened;
    };
    // Changing the letter inside a file shows which end was taken. With a limit of 1024 bytes,
    // a1500 keeps bytes 476 to 1499: 524 times 'a' and 500 times 'A'. When the first file gives
    // 600 bytes, 424 are left, exactly the 'B' part of b600.
    const std::string a1500 = std::string(1000, 'a') + std::string(500, 'A');
    const std::string b600 = std::string(176, 'b') + std::string(424, 'B');
    const std::vector<Row> rows = {
        {"later files go in front", "abc", "xyz", "1", "xyzabc", true},
        {"a first file over the limit: its tail, the second not opened", a1500, "unused", "1", a1500.substr(476), false},
        {"the second file fills what the first left", std::string(600, 'a'), b600, "1",
         std::string(424, 'B') + std::string(600, 'a'), true},
        {"size 0 never contributes", "abc", "xyz", "0", "", false},
        {"an empty first file is skipped", "", "xyz", "1", "xyz", true},
        {"the default of 128 KiB", std::string(200000, 'a'), "xyz", "", std::string(131072, 'a'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Archives of the previous row would otherwise show up in Left.
        std::filesystem::remove_all(ExDir());
        test::ReplaceFile(a, row.aBytes);
        test::ReplaceFile(b, row.bBytes);
        test::ProcessorHarness<ProcessorExdata> exdata;
        ASSERT_TRUE(exdata.Init(test::ParseConfig(Config(ExDir(), {Group("tails", {a, b}, {"panic"}, row.size)}))));
        // Non-blocking, because a read on a watch without events would wait forever in the rows
        // where b must stay closed.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch starts after the files were written and Init has run, so an open it reports
        // comes from processing.
        ASSERT_GE(inotify_add_watch(watch, b.c_str(), IN_OPEN), 0);
        PipelineEventGroup group = Events({"kernel panic now"});
        exdata.Process(group);
        char buffer[4096];
        const bool bOpened = ::read(watch, buffer, sizeof(buffer)) > 0;
        ::close(watch);
        EXPECT_EQ(row.bOpened, bOpened);
        // A group that contributes no bytes leaves neither the field nor a file or directory.
        if (row.entry.empty()) {
            EXPECT_EQ("", PostFile(group, 0));
            EXPECT_TRUE(Left().empty());
            continue;
        }
        // The entry is named after the group, not after the files whose tails it joins.
        const std::vector<std::pair<std::string, std::string>> expected = {{"tails", row.entry}};
        EXPECT_EQ(expected, Archive(PostFile(group, 0)));
    }
}

TEST_F(ProcessorExdataTest, MatchingAndArchives) {
    const std::string log = mDir.Write("app.log", "app tail");
    const std::string trace = mDir.Write("trace.txt", "trace tail");
    // A fifo without a writer would block a plain open for reading, so the test would hang if the
    // processor did not pass over it.
    ASSERT_EQ(0, mkfifo(mDir.File("fifo").c_str(), 0644));
    // The trailing slash is there for the path check further down. The last group has no keys and
    // must match nothing, although its file is readable.
    ASSERT_TRUE(Init(Config(ExDir() + "/",
                            {Group("app", {mDir.File("fifo"), log, mDir.File("missing")}, {"crash", "oom"}),
                             Group("trace", {trace}, {"oom"}, "20000"), Group("never", {log}, {})})));
    // The configured 20000 is cut to the maximum of 10240 KiB.
    EXPECT_EQ(10240U, mExdata.Plugin().GetFileGroups()[1].GetSizeKb());
    EXPECT_TRUE(mLog.Contains({"info\t", "size/kb:10240"}));

    // One batch of the device: every event stamped alike.
    PipelineEventGroup group = Events({"an oom kill", "a crash", std::nullopt, "quiet"});
    // The first event holds "oom", a key of both groups; the second holds "crash", a key of the
    // first group alone; the other two match neither.
    mExdata.Process(group);
    ASSERT_EQ(4U, group.GetEvents().size());
    const std::vector<std::pair<std::string, std::string>> both = {{"app", "app tail"}, {"trace", "trace tail"}};
    EXPECT_EQ(both, Archive(PostFile(group, 0))) << "two groups, one archive, in configuration order";
    EXPECT_EQ("", PostFile(group, 2));
    // The second event's own archive, although it has the first one's name.
    const std::vector<std::pair<std::string, std::string>> app = {{"app", "app tail"}};
    EXPECT_EQ(app, Archive(PostFile(group, 1)));
    EXPECT_EQ("42.zip", std::filesystem::path(PostFile(group, 1)).filename());
    EXPECT_NE(std::filesystem::path(PostFile(group, 0)).parent_path(),
              std::filesystem::path(PostFile(group, 1)).parent_path());
    // The 8 characters are those of "/exdata-"; a doubled slash would shift them and fail the
    // comparison.
    EXPECT_EQ(ExDir() + "/exdata-", PostFile(group, 0).substr(0, ExDir().size() + 8)) << "no doubled slash";
    EXPECT_EQ((Contents{{"level", "info"}, {"content", "quiet"}}), test::ContentsOf(group.GetEvents()[3].Cast<LogEvent>()));
    // The new field is appended behind the existing ones, which keep their order and values.
    EXPECT_EQ((Contents{{"level", "info"}, {"content", "an oom kill"}, {"filepath_postfile", PostFile(group, 0)}}),
              test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    // Left counts directories as well, so two archives make four paths.
    EXPECT_EQ(4U, Left().size()) << "two archives, each in its directory";
}

TEST_F(ProcessorExdataTest, NothingToAttachLeavesNoFile) {
    const std::string log = mDir.Write("app.log", "tail");
    struct Row {
        const char* name;
        std::string config;
        std::optional<std::string> content;
    };
    // Each configuration is accepted by Init, even one with Files absent or of the wrong type; the
    // difference shows in processing, which must then change nothing.
    const std::vector<Row> rows = {
        {"no Files", R"({"ExDir": )" + Quoted(ExDir()) + "}", "panic"},
        {"Files not an array", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": {"name": "x"}})", "panic"},
        {"no match", Config(ExDir(), {Group("g", {log}, {"panic"})}), "calm"},
        {"only missing files", Config(ExDir(), {Group("g", {mDir.File("none"), mDir.File("nope")}, {"*"})}), "panic"},
        {"the star matches an event without content but the file is empty",
         Config(ExDir(), {Group("g", {mDir.Write("empty", "")}, {"*"})}), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ProcessorHarness<ProcessorExdata> exdata;
        ASSERT_TRUE(exdata.Init(test::ParseConfig(row.config)));
        PipelineEventGroup group = Events({row.content});
        // Comparing the whole contents catches an added empty field too, which PostFile could not
        // tell from an absent one.
        const Contents before = test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>());
        exdata.Process(group);
        EXPECT_EQ(before, test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
        EXPECT_TRUE(Left().empty());
    }
    // The counterpart of the last row: the same event without content, but a file with bytes in
    // it. It proves that the row came out empty because of its file and not because the star
    // failed to match.
    test::ProcessorHarness<ProcessorExdata> star;
    ASSERT_TRUE(star.Init(test::ParseConfig(Config(ExDir(), {Group("g", {log}, {"*"})}))));
    PipelineEventGroup group = Events({std::nullopt});
    star.Process(group);
    EXPECT_EQ(1U, Archive(PostFile(group, 0)).size()) << "the star matches an event without content";
}

TEST_F(ProcessorExdataTest, InitTable) {
    // Valid remaining members, starting with a comma, to be spliced in behind a name so that a row
    // is wrong in one place only.
    const std::string ok = R"(, "filelist": ["f"], "key": ["k"])";
    struct Row {
        const char* name;
        std::string config;
        bool ok;
        std::vector<std::string> warnings; // in order, without the source location
    };
    // Logged after the specific reason whenever a group is rejected, so such rows expect two
    // warnings.
    const std::string fileError = "warning\t\tconfig error:Files";
    // A row holds the whole configuration, the result of Init and the exact warnings. Objects and
    // arrays are refused where text is wanted, but numbers and booleans are converted, as the last
    // row shows with name 7, file 1 and key true.
    const std::vector<Row> rows = {
        {"ExDir absent", R"({"Files": []})", false, {"warning\t\tconfig error:ExDir not found"}},
        {"ExDir nested and missing: made", R"({"ExDir": )" + Quoted(mDir.File("x/y/z")) + "}", true, {}},
        {"ExDir empty", R"({"ExDir": ""})", false, {"warning\t\tcreate dir fail:"}},
        {"ExDir a file", R"({"ExDir": )" + Quoted(mDir.Write("plain", "")) + "}", false,
         {"warning\t\tcreate dir fail:" + mDir.File("plain")}},
        {"ExDir an object", R"({"ExDir": {"a": 1}})", false, {"warning\t\tconfig error:ExDir is not a string"}},
        {"no name", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"filelist": [], "key": []}]})", false,
         {"warning\t\tconfig error:name not found", fileError}},
        {"no filelist", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": "n", "key": []}]})", false,
         {"warning\t\tconfig error:filelist not found", fileError}},
        {"filelist not an array",
         R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": "n", "filelist": "f", "key": []}]})", false,
         {"warning\t\tconfig error:filelist not found", fileError}},
        {"no key", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": "n", "filelist": []}]})", false,
         {"warning\t\tconfig error:key not found", fileError}},
        {"size -1", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": "n")" + ok + R"(, "size": -1}]})",
         false, {"warning\t\tconfig error:size is not an unsigned integer", fileError}},
        {"a Files element a number", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [3]})", false,
         {"warning\t\tconfig error:group is not an object", fileError}},
        {"name an array", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": [])" + ok + "}]}", false,
         {"warning\t\tconfig error:name is not a string", fileError}},
        {"a key an object", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": "n", "filelist": [], "key": [{}]}]})",
         false, {"warning\t\tconfig error:key holds a value that is not a string", fileError}},
        {"scalars read as text", R"({"ExDir": )" + Quoted(ExDir()) + R"(, "Files": [{"name": 7, "filelist": [1], "key": [true], "size": 2}]})",
         true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's log spans the whole test, so lines of earlier rows have to go first.
        mLog.Clear();
        test::ProcessorHarness<ProcessorExdata> exdata;
        bool result = false;
        // JsonCpp throws when an object or array is converted to a string. Init has to turn such
        // input into a warning and a false result, and no exception may escape from it.
        EXPECT_NO_THROW(result = exdata.Init(test::ParseConfig(row.config)));
        EXPECT_EQ(row.ok, result);
        std::vector<std::string> warnings;
        for (const std::string& line : mLog.LinesWithoutLocation()) {
            // Keeps lines that begin with the warning level; info lines about groups that were
            // read are not part of the comparison.
            if (line.rfind("warning\t", 0) == 0) {
                warnings.push_back(line);
            }
        }
        EXPECT_EQ(row.warnings, warnings);
    }
    // The nested row promised more than a true result: the three missing levels must exist on
    // disk.
    EXPECT_TRUE(std::filesystem::is_directory(mDir.File("x/y/z")));

    test::ProcessorHarness<ProcessorExdata> logged;
    mLog.Clear();
    ASSERT_TRUE(logged.Init(test::ParseConfig(Config(ExDir(), {Group("n", {"/f1", "/f2"}, {"k1", "k2"}, "5")}))));
    // An accepted group is logged as its name, then the files, the keys and the size, each value
    // on a line of its own.
    const std::vector<std::string> expected = {"info\t\tname:n", "info\t\tfile:/f1", "info\t\tfile:/f2",
                                               "info\t\tkey:k1", "info\t\tkey:k2", "info\t\tsize/kb:5"};
    EXPECT_EQ(expected, mLog.LinesWithoutLocation());
}

TEST_F(ProcessorExdataTest, AFailedWriteRemovesTheArchive) {
    const std::string log = mDir.Write("app.log", std::string(100000, 'x'));
    // The hook handed to Init replaces the processor's write function, so each write fails as on a
    // full disk while the directories are still made for real.
    ASSERT_TRUE(mExdata.Init(test::ParseConfig(Config(ExDir(), {Group("g", {log}, {"*"})})), [](ProcessorExdata& exdata) {
        exdata.SetWriteFunction([](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
    }));
    PipelineEventGroup group = Events({"panic"});
    const Contents before = test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>());
    mExdata.Process(group);
    // After the failure the event must look as if no group had matched, without a path to an
    // archive that is gone.
    EXPECT_EQ(before, test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    // The archive's own directory has to go as well, since Left would list it.
    EXPECT_TRUE(Left().empty());
    EXPECT_TRUE(mLog.Contains({"warning\t", "zip file fail:g", "action:remove archive"})) << mLog.All();
}

} // namespace
} // namespace ferrow
