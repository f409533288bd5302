/*
 * Checks path helpers, whole-file reads and writes, and directory listing against real files in
 * temporary directories. Atomic writes go through a temporary that is renamed over the target, so
 * the write tests look at what a rename could lose, such as mode, owner and links, and at
 * leftovers of dead writers. The read tests compare what happens to the caller's buffer on success
 * and on failure. DirReader is followed from Open through repeated ReadNext to Close, and
 * GetAllFiles is tried with name patterns. Where a function reports through the log, a LogCapture
 * made before the call collects the lines.
 */
#include "common/FileSystemUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::ReadAll;
using test::TempDir;

TEST(FileSystemUtilTest, ExecutionDirEndsWithSeparator) {
    std::string dir = GetProcessExecutionDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ('/', dir.back());
    EXPECT_EQ(0u, GetProcessExecutionPath().find(dir));
    EXPECT_EQ(std::string::npos, GetProcessExecutionPath().find('/', dir.size()));
}

TEST(FileSystemUtilTest, Mkdirs) {
    TempDir tmp;
    std::string deep = tmp.File("x/y/z");
    EXPECT_TRUE(Mkdirs(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(Mkdirs(deep)); // exists
    EXPECT_TRUE(Mkdir(deep));

    std::string file = tmp.Write("plain", "x");
    EXPECT_FALSE(Mkdirs(file + "/sub"));
    EXPECT_EQ(ENOTDIR, errno);

    // A relative single component whose mkdir fails with ENOENT has no parent to create.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    std::string gone = tmp.File("gone");
    ASSERT_TRUE(Mkdir(gone));
    ASSERT_EQ(0, chdir(gone.c_str()));
    // The process now stands in a directory that no longer exists, where mkdir fails with ENOENT.
    // A Mkdirs that looked for a parent of "child" would find the empty path.
    ASSERT_EQ(0, rmdir(gone.c_str()));
    EXPECT_FALSE(Mkdirs("child"));
    // The working directory belongs to the whole process, and the path test reads it, so it has to
    // be restored. The check before it is an EXPECT so that a failure still gets here.
    ASSERT_EQ(0, chdir(cwd));
}

TEST(FileSystemUtilTest, PathArithmetic) {
    // The cut is made at the last slash: "/a/b/" loses just that slash, while "a" has none and "/"
    // has nothing before it, so both give an empty string.
    struct ParentCase {
        std::string in, out;
    } parents[] = {{"/a/b/c", "/a/b"}, {"/a/b/", "/a/b"}, {"a", ""}, {"/", ""}};
    for (const auto& c : parents) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, ParentPath(c.in));
    }
    EXPECT_TRUE(IsRelativePath(""));
    EXPECT_TRUE(IsRelativePath("a/b"));
    EXPECT_FALSE(IsRelativePath("/a"));

    EXPECT_EQ("/x", AbsolutePath("/x", "/base"));
    EXPECT_EQ("/base/x/y", AbsolutePath("x/y", "/base"));
    EXPECT_EQ("/base/x", AbsolutePath("x", "/base/"));
    EXPECT_EQ("/base", AbsolutePath("", "/base"));
    // A relative base is itself resolved against the working directory, so "rel" and "x" end up
    // below current_path().
    EXPECT_EQ(std::filesystem::current_path().string() + "/rel/x", AbsolutePath("x", "rel"));

    for (const char* p : {"/a/b/", "/a/b/.", "/a/b/.."}) {
        SCOPED_TRACE(p);
        // The tail is dropped as text and not resolved: "/a/b/.." becomes "/a/b", not "/a".
        EXPECT_EQ("/a/b", TrimPathDotTail(p));
    }
    EXPECT_EQ("/a/b", TrimPathDotTail("/a/b"));

    struct SepCase {
        std::string in, out;
    } seps[] = {{"/a/b/", "/a/b"}, {"/a/b//", "/a/b/"}, {"/", "/"}};
    // Each case is copied because the function edits its argument. It takes off one slash per
    // call, so "/a/b//" keeps one, and a lone "/" stays.
    for (auto c : seps) {
        SCOPED_TRACE(c.in);
        RemoveTrailingPathSeparator(c.in);
        EXPECT_EQ(c.out, c.in);
    }
}

TEST(FileSystemUtilTest, PathExistsAndDirEntries) {
    TempDir tmp;
    EXPECT_TRUE(PathExists(tmp.Path()));
    EXPECT_FALSE(PathExists(tmp.File("missing")));
    // The "." and ".." entries do not count. A missing path and a regular file give false as well,
    // so false does not prove an empty directory.
    EXPECT_FALSE(HasDirEntries(tmp.Path()));
    EXPECT_FALSE(HasDirEntries(tmp.File("missing")));
    std::string f = tmp.Write("f", "1");
    EXPECT_TRUE(HasDirEntries(tmp.Path()));
    EXPECT_FALSE(HasDirEntries(f));
}

TEST(FileSystemUtilTest, ReadFileAppendsAndFailsOnErrors) {
    TempDir tmp;
    std::string big(10000, 'q');
    big[9999] = 'z';
    std::string path = tmp.Write("f", big);
    std::string content = "x";
    ASSERT_TRUE(ReadFile(path, content));
    ASSERT_TRUE(ReadFile(path, content));
    EXPECT_EQ("x" + big + big, content);

    std::string none;
    EXPECT_FALSE(ReadFile(tmp.File("missing"), none));
    // Reading a directory opens but fails on the first read: never a success.
    EXPECT_FALSE(ReadFile(tmp.Path(), none));
}

TEST(FileSystemUtilTest, ReadFileContentIsBounded) {
    TempDir tmp;
    std::string path = tmp.Write("f", std::string(10000, 'a'));
    std::string content = "old";
    // Unlike ReadFile, this replaces the buffer, and reaching the limit is a success: 10000 bytes
    // in the file give the first 8192. A failed open leaves the buffer untouched.
    ASSERT_TRUE(ReadFileContent(path, content, 8192));
    EXPECT_EQ(std::string(8192, 'a'), content);

    std::string empty = tmp.Write("e", "");
    ASSERT_TRUE(ReadFileContent(empty, content, 8192));
    EXPECT_EQ("", content);

    content = "kept";
    EXPECT_FALSE(ReadFileContent(tmp.File("missing"), content, 8192));
    EXPECT_EQ("kept", content);
}

TEST(FileSystemUtilTest, GetFileLines) {
    TempDir tmp;
    std::string path = tmp.Write("lines", "a\n\nb");
    std::vector<std::string> lines;
    std::string err;
    EXPECT_EQ(0, GetFileLines(path, lines, true, &err));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), lines);
    lines.clear();
    EXPECT_EQ(0, GetFileLines(path, lines, false, &err));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), lines);

    std::string crlf = tmp.Write("crlf", "a\r\nb\r\n");
    lines.clear();
    EXPECT_EQ(0, GetFileLines(crlf, lines, true, &err));
    // Lines end at the newline byte alone, so the carriage return stays in the text, and the final
    // newline does not add an empty line.
    EXPECT_EQ((std::vector<std::string>{"a\r", "b\r"}), lines);

    test::LogCapture logs;
    lines = {"keep"};
    // The quote in the name checks the escaping of the logged path. The reason goes to the log and
    // err stays empty; the pointer just decides whether a line is written.
    std::string missing = tmp.File("miss\"ing");
    EXPECT_EQ(-1, GetFileLines(missing, lines, true, &err));
    EXPECT_EQ((std::vector<std::string>{"keep"}), lines);
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(logs.Contains({"error", "\topen file fail:\"", "miss\\\"ing\"", "\terrno:"})) << logs.All();

    // Without an error pointer the failure is still the result, only the line is left out.
    logs.Clear();
    EXPECT_EQ(-1, GetFileLines(missing, lines, true, nullptr));
    EXPECT_EQ(-1, ReadFileByLine(missing, true, [](const std::string&) {}, nullptr));
    EXPECT_TRUE(logs.Lines().empty()) << logs.All();
}

TEST(FileSystemUtilTest, WritesReplaceTheFileWhole) {
    TempDir tmp;
    std::string path = tmp.File("state");
    std::string err;
    ASSERT_TRUE(WriteFile(path, std::string(100, 'o'), err));
    ASSERT_TRUE(OverwriteFile(path, "new"));
    EXPECT_EQ("new", ReadAll(path));
    ASSERT_TRUE(WriteFile(path, "again", err));
    EXPECT_EQ("again", ReadAll(path));
    // No temporary file is left beside it.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(1u, entries);
}

namespace {
// Follows links and keeps the setuid, setgid and sticky bits besides the permissions. A failed
// stat gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
} // namespace

// A rewrite replaces the content only: the file keeps its mode and a link stays a link
// whose target gets the new content, with every write path alike.
TEST(FileSystemUtilTest, RewritesKeepModeAndLinks) {
    using Writer = bool (*)(const std::string&, const std::string&);
    struct Named {
        const char* name;
        Writer write;
    } writers[] = {
        {"AtomicWriteFile", [](const std::string& p, const std::string& c) { std::string e; return AtomicWriteFile(p, c, e); }},
        {"WriteFile", [](const std::string& p, const std::string& c) { std::string e; return WriteFile(p, c, e); }},
        {"OverwriteFile", [](const std::string& p, const std::string& c) { return OverwriteFile(p, c); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        // A new directory per writer, since symlink fails when the name already exists.
        TempDir tmp;
        std::string secret = tmp.Write("secret", "old");
        // Set after the write because the mode at creation passes through the umask. A replacement
        // created with default permissions could open this file to others.
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        ASSERT_TRUE(w.write(secret, "new"));
        EXPECT_EQ("new", ReadAll(secret));
        EXPECT_EQ(0600u, ModeOf(secret));

        // A chain of links, the second relative: the final target is rewritten in place.
        std::string target = tmp.Write("real/state", "old");
        ASSERT_EQ(0, chmod(target.c_str(), 0640));
        // A relative target is resolved from the directory holding the link, not from the working
        // directory, so a writer must follow state to hop to real/state accordingly.
        ASSERT_EQ(0, symlink("real/state", tmp.File("hop").c_str()));
        ASSERT_EQ(0, symlink(tmp.File("hop").c_str(), tmp.File("state").c_str()));
        ASSERT_TRUE(w.write(tmp.File("state"), "through the link"));
        EXPECT_TRUE(IsLink(tmp.File("state")));
        EXPECT_TRUE(IsLink(tmp.File("hop")));
        EXPECT_EQ("through the link", ReadAll(target));
        EXPECT_EQ(0640u, ModeOf(target));

        // A dangling link gets its target created.
        ASSERT_EQ(0, symlink("real/later", tmp.File("dangling").c_str()));
        ASSERT_TRUE(w.write(tmp.File("dangling"), "created"));
        EXPECT_TRUE(IsLink(tmp.File("dangling")));
        EXPECT_EQ("created", ReadAll(tmp.File("real/later")));
    }
}

TEST(FileSystemUtilTest, RewriteKeepsTheOwnerWhenRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting another owner needs root";
    }
    TempDir tmp;
    std::string path = tmp.Write("owned", "old");
    // The ids need no account behind them. A replacement file made by root would normally belong
    // to root unless the owner is set again.
    ASSERT_EQ(0, chown(path.c_str(), 4242, 4343));
    std::string err;
    ASSERT_TRUE(AtomicWriteFile(path, "new", err)) << err;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(4242u, st.st_uid);
    EXPECT_EQ(4343u, st.st_gid);
}

// Temporaries of writers that crashed before their rename go at the next write of the
// same target; those of writers that may still run, and of other targets, stay.
TEST(FileSystemUtilTest, StaleTemporariesOfCrashedWritersAreRemoved) {
    TempDir tmp;
    // A child that has ended supplies a process id that is no longer running. _exit skips exit
    // handlers and destructors, so the child does not run the parent's cleanup.
    pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    ASSERT_GT(dead, 0);
    // Until it is waited for, the child remains as a zombie whose id still exists to kill(pid, 0).
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    // The name is the target, ".tmp.", the writer's process id and a number. The id decides: the
    // dead child's file goes, while those of the parent and of this process stay, and "notes" is
    // no id at all.
    std::string stale = tmp.Write("state.tmp." + std::to_string(dead) + ".0", "half");
    std::string live = tmp.Write("state.tmp." + std::to_string(getppid()) + ".3", "in flight");
    std::string own = tmp.Write("state.tmp." + std::to_string(getpid()) + ".7", "in flight");
    std::string other = tmp.Write("other.tmp." + std::to_string(dead) + ".0", "someone else's");
    std::string foreign = tmp.Write("state.tmp.notes", "not a temporary");
    std::string err;
    ASSERT_TRUE(AtomicWriteFile(tmp.File("state"), "whole", err)) << err;
    EXPECT_EQ("whole", ReadAll(tmp.File("state")));
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const auto& kept : {live, own, other, foreign}) {
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }

    // The whole-directory form takes the dead writer's temporaries of every file, and
    // only those.
    std::string dotted = tmp.Write("a.tmp.b.yaml.tmp." + std::to_string(dead) + ".2", "half");
    RemoveStaleWriteTemporaries(tmp.Path());
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(dotted));
    for (const auto& kept : {live, own, foreign, tmp.File("state")}) {
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
}

TEST(FileSystemUtilTest, WriteFailuresAreReported) {
    TempDir tmp;
    std::string err;
    EXPECT_FALSE(WriteFile(tmp.File("no/such/dir/f"), "x", err));
    EXPECT_EQ("failed to open file " + tmp.File("no/such/dir/f"), err);

    test::LogCapture logs;
    // OverwriteFile takes no error argument, so its reason has to be found in the log, whereas
    // WriteFile returns it as text.
    EXPECT_FALSE(OverwriteFile(tmp.File("no/such/f"), "x"));
    EXPECT_TRUE(logs.Contains({"\topen file fail:" + tmp.File("no/such/f"), "\terrno:"})) << logs.All();
}

TEST(FileSystemUtilTest, ChmodLogsFailure) {
    TempDir tmp;
    std::string f = tmp.Write("f", "x");
    Chmod(f.c_str(), 0600);
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    test::LogCapture logs;
    Chmod(tmp.File("missing").c_str(), 0600);
    // The mode is logged in decimal: octal 0600 is 6 * 64 = 384. Errno 2 is ENOENT.
    EXPECT_TRUE(logs.Contains({"\tchmod error:", "\tmode:384", "\terrno:2"})) << logs.All();
}

namespace {

struct Listed {
    DirEntryType type;
    bool link;
    bool operator==(const Listed&) const = default;
};

// An empty name marks the end, as no real entry has one. The map makes the outcome independent of
// the order in which the file system lists entries.
std::map<std::string, Listed> ListAll(DirReader& reader, bool resolve) {
    std::map<std::string, Listed> out;
    for (DirReaderEntry e = reader.ReadNext(resolve); !e.name.empty(); e = reader.ReadNext(resolve)) {
        out[e.name] = {e.type, e.isSymbolicLink};
    }
    return out;
}

} // namespace

// ".hidden" is written but missing from both expected maps: the reader leaves it out. Without
// resolving, a link is Other whatever it points to; with it, the target's type appears and the
// link flag stays set.
TEST(DirReaderTest, TypesHiddenEntriesAndLinks) {
    TempDir tmp;
    tmp.Write("a.log", "x");
    tmp.Write(".hidden", "x");
    tmp.Write("d/inner.log", "x");
    ASSERT_EQ(0, symlink(tmp.File("d").c_str(), tmp.File("to-dir").c_str()));
    ASSERT_EQ(0, symlink(tmp.File("a.log").c_str(), tmp.File("to-file").c_str()));
    ASSERT_EQ(0, symlink(tmp.File("gone").c_str(), tmp.File("dangling").c_str()));
    ASSERT_EQ(0, mkfifo(tmp.File("pipe").c_str(), 0600));

    using T = DirEntryType;
    struct Case {
        const char* name;
        bool resolve;
        std::map<std::string, Listed> expected;
    } cases[] = {
        {"from the listing only",
         false,
         {{"a.log", {T::RegFile, false}},
          {"d", {T::Dir, false}},
          {"pipe", {T::Other, false}},
          {"to-dir", {T::Other, true}},
          {"to-file", {T::Other, true}},
          {"dangling", {T::Other, true}}}},
        {"links resolved",
         true,
         {{"a.log", {T::RegFile, false}},
          {"d", {T::Dir, false}},
          {"pipe", {T::Other, false}},
          {"to-dir", {T::Dir, true}},
          {"to-file", {T::RegFile, true}},
          {"dangling", {T::Other, true}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A trailing separator must not double up in the resolved path.
        DirReader reader(c.resolve ? tmp.Path() + "/" : tmp.Path());
        ASSERT_TRUE(reader.Open());
        test::LogCapture logs;
        EXPECT_EQ(c.expected, ListAll(reader, c.resolve));
        bool warned = logs.Contains({"warning",
                                     "\tGet file info fail:" + tmp.File("dangling") + "\t",
                                     "\terrno:2\t",
                                     std::string("\tstrerror:") + strerror(ENOENT),
                                     "\td_type:" + std::to_string(DT_LNK)});
        // The dangling link is the one entry whose target cannot be examined, so resolving logs
        // exactly one warning and the plain listing none. The entry is still returned, as Other.
        EXPECT_EQ(c.resolve, warned) << logs.All();
        EXPECT_EQ(c.resolve ? 1u : 0u, logs.Lines().size()) << logs.All();

        DirReaderEntry end = reader.ReadNext(c.resolve); // stays at the end
        EXPECT_EQ("", end.name);
        EXPECT_EQ(T::Other, end.type);
        EXPECT_FALSE(end.isSymbolicLink);
    }
}

TEST(DirReaderTest, OpenAndClose) {
    TempDir tmp;
    tmp.Write("a.log", "x");
    test::LogCapture logs;
    {
        DirReader reader(tmp.Path());
        EXPECT_FALSE(reader.IsOpened());
        // Before Open and after Close the reader answers with an empty name, the same as at the
        // end of a listing.
        EXPECT_EQ("", reader.ReadNext(true).name); // not open yet
        ASSERT_TRUE(reader.Open());
        EXPECT_TRUE(reader.Open()); // already open
        EXPECT_TRUE(reader.IsOpened());
        EXPECT_EQ("a.log", reader.ReadNext(false).name);
        reader.Close();
        EXPECT_FALSE(reader.IsOpened());
        EXPECT_EQ("", reader.ReadNext(false).name);
        reader.Close();
    } // the destructor closes nothing a second time
    EXPECT_TRUE(logs.Lines().empty()) << logs.All();

    DirReader missing(tmp.File("missing"));
    // A failed open is left to the caller through errno and logs nothing, unlike the empty path
    // below, which gets a warning.
    EXPECT_FALSE(missing.Open());
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(logs.Lines().empty()) << logs.All();

    DirReader empty("");
    EXPECT_FALSE(empty.Open());
    EXPECT_TRUE(logs.Contains({"warning", "\tEmpty dir path:"})) << logs.All();
}

TEST(DirReaderTest, GetAllFiles) {
    TempDir tmp;
    tmp.Write("a.json", "{}");
    tmp.Write("b.txt", "x");
    tmp.Write("c.json/inner", "x");
    tmp.Write(".hidden.json", "{}");

    // A pattern with * or ? is matched against the listing. The others here come back as the one
    // name, with no log line and even when the file or directory does not exist. Of the four names
    // in the directory three are read, as the hidden one is left out; "*" matches two, because
    // c.json is a directory.
    struct Case {
        const char* name;
        std::string dir;
        std::string pattern;
        bool ok;
        std::vector<std::string> names;
        std::string logged; // the INFO or ERROR line's pairs
    } cases[] = {
        {"wildcard skips directories", tmp.Path(), "*.json", true, {"a.json"},
         "\tread count:3\tmatched count:1"},
        {"question mark", tmp.Path(), "?.txt", true, {"b.txt"}, "\tmatched count:1"},
        {"several matches", tmp.Path(), "*", true, {"a.json", "b.txt"}, "\tread count:3\tmatched count:2"},
        {"no match", tmp.Path(), "*.yaml", true, {}, "\tmatched count:0"},
        {"plain name is taken as is", tmp.Path(), "missing.json", true, {"missing.json"}, ""},
        {"plain name in a missing dir", tmp.File("nodir"), "x.json", true, {"x.json"}, ""},
        {"bracket expression is no wildcard", tmp.Path(), "[ab].json", true, {"[ab].json"}, ""},
        {"empty pattern", tmp.Path(), "", true, {""}, ""},
        {"missing dir with a wildcard", tmp.File("nodir"), "*.json", false, {},
         "\tOpen dir fail:" + tmp.File("nodir") + "\terrno:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        // The old entry must be gone in every case, including the failing one, where the list ends
        // up empty.
        std::vector<std::string> names{"stale"};
        EXPECT_EQ(c.ok, GetAllFiles(c.dir, c.pattern, names));
        std::sort(names.begin(), names.end()); // listing order is the file system's
        EXPECT_EQ(c.names, names);
        if (c.logged.empty()) {
            EXPECT_TRUE(logs.Lines().empty()) << logs.All();
        } else {
            EXPECT_TRUE(logs.Contains({c.ok ? "info" : "error", c.logged})) << logs.All();
        }
    }
    test::LogCapture logs;
    std::vector<std::string> names;
    ASSERT_TRUE(GetAllFiles(tmp.Path(), "*.json", names));
    EXPECT_TRUE(logs.Contains(
        {"info", "\tload wildcard local event, dir:" + tmp.Path() + "\tfile:*.json\tread count:3\tmatched count:1"}))
        << logs.All();
}

} // namespace ferrow
