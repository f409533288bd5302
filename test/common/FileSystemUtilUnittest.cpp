#include "common/FileSystemUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
    ASSERT_EQ(0, rmdir(gone.c_str()));
    EXPECT_FALSE(Mkdirs("child"));
    ASSERT_EQ(0, chdir(cwd));
}

TEST(FileSystemUtilTest, PathArithmetic) {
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
    EXPECT_EQ(std::filesystem::current_path().string() + "/rel/x", AbsolutePath("x", "rel"));

    for (const char* p : {"/a/b/", "/a/b/.", "/a/b/.."}) {
        SCOPED_TRACE(p);
        EXPECT_EQ("/a/b", TrimPathDotTail(p));
    }
    EXPECT_EQ("/a/b", TrimPathDotTail("/a/b"));

    struct SepCase {
        std::string in, out;
    } seps[] = {{"/a/b/", "/a/b"}, {"/a/b//", "/a/b/"}, {"/", "/"}};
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
    EXPECT_EQ((std::vector<std::string>{"a\r", "b\r"}), lines);

    test::LogCapture logs;
    lines = {"keep"};
    std::string missing = tmp.File("miss\"ing");
    EXPECT_EQ(-1, GetFileLines(missing, lines, true, &err));
    EXPECT_EQ((std::vector<std::string>{"keep"}), lines);
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(logs.Contains({"error", "\topen file fail:\"", "miss\\\"ing\"", "\terrno:"})) << logs.All();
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

TEST(FileSystemUtilTest, WriteFailuresAreReported) {
    TempDir tmp;
    std::string err;
    EXPECT_FALSE(WriteFile(tmp.File("no/such/dir/f"), "x", err));
    EXPECT_EQ("failed to open file " + tmp.File("no/such/dir/f"), err);

    test::LogCapture logs;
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
    EXPECT_TRUE(logs.Contains({"\tchmod error:", "\tmode:384", "\terrno:2"})) << logs.All();
}

} // namespace ferrow
