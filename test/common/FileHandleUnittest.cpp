/*
 * Drives the log file handle, the stat wrapper and the stdio open helpers against real files,
 * checking return values, errno and the bytes read. Tests that touch files build their own
 * TempDir, so nothing carries over from one to the next. The handle tests go from open through
 * positioned reads to close, and one renames and deletes the file while the descriptor is held.
 * Device and inode numbers tie these to the stat tests, since they identify a file whatever its
 * name. Errno is checked straight after the failing call, before another can change it.
 */
#include "common/FileHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "test/support/TempDir.h"

namespace ferrow {

using test::ReadAll;
using test::TempDir;

TEST(LogFileHandleTest, OpenAndClose) {
    TempDir tmp;
    std::string path = tmp.Write("a.log", "0123456789");
    LogFileHandle handle;
    EXPECT_FALSE(handle.IsOpen());
    EXPECT_EQ(-1, handle.GetFd());

    EXPECT_EQ(-1, handle.Open(nullptr));
    EXPECT_EQ(-1, handle.Open(tmp.File("missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(handle.IsOpen());

    int fd = handle.Open(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, handle.GetFd());
    EXPECT_EQ(path, handle.GetFilePath());

    // A second open fails and keeps the first descriptor usable.
    std::string other = tmp.Write("b.log", "other");
    EXPECT_EQ(-1, handle.Open(other.c_str()));
    EXPECT_EQ(fd, handle.GetFd());
    EXPECT_EQ(path, handle.GetFilePath());
    char c = 0;
    // The two files differ in their first byte, '0' against 'o', so this read shows which one the
    // descriptor still refers to.
    EXPECT_EQ(1, handle.Pread(&c, 1, 1, 0));
    EXPECT_EQ('0', c);

    EXPECT_EQ(0, handle.Close());
    EXPECT_FALSE(handle.IsOpen());
    EXPECT_EQ(-1, handle.GetFd());
    EXPECT_EQ("", handle.GetFilePath());
    // Nothing may open a descriptor between Close and this check: the kernel hands out the lowest
    // free number, so a new file could take over fd and make the call succeed.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)); // really closed
    EXPECT_EQ(-1, handle.Close());

    PathStatInfo info;
    // On a closed handle the seeks and Stat give -1 but Pread gives 0, the same value as at the
    // end of a file, so a caller cannot tell the two apart from the result alone.
    EXPECT_EQ(-1, handle.Seek(0, SEEK_SET));
    EXPECT_EQ(-1, handle.SeekToEnd());
    EXPECT_EQ(-1, handle.Stat(info));
    EXPECT_EQ(0, handle.Pread(&c, 1, 1, 0));

    // Reusable after a close.
    EXPECT_GE(handle.Open(other.c_str()), 0);
    EXPECT_EQ(other, handle.GetFilePath());
}

// Reading a log is no use of it: its access time stays as it was (the test owns the
// file, so the flag is permitted).
TEST(LogFileHandleTest, OpensWithoutAccessTime) {
    TempDir tmp;
    const std::string path = tmp.Write("a.log", "0123456789");
    LogFileHandle handle;
    ASSERT_GE(handle.Open(path.c_str()), 0);
    // Linux grants O_NOATIME only to the file's owner or a privileged process, and F_GETFL reports
    // it among the status flags of the open descriptor.
    EXPECT_NE(0, fcntl(handle.GetFd(), F_GETFL) & O_NOATIME);
}

TEST(LogFileHandleTest, OpenRefusesWhatIsNotARegularFile) {
    TempDir tmp;
    const std::string fifo = tmp.File("pipe.log");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The test holds a writer, so that a blocking open could not hang it.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::filesystem::create_directories(tmp.File("dir.log"));
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a FIFO", fifo},
        {"a character device", "/dev/null"},
        {"a directory", tmp.File("dir.log")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFileHandle handle;
        // Cleared so that an EINVAL left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(-1, handle.Open(c.path.c_str()));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_FALSE(handle.IsOpen());
    }
    close(writer);
}

TEST(LogFileHandleTest, PreadByOffset) {
    TempDir tmp;
    std::string path = tmp.Write("a.log", "0123456789");
    LogFileHandle handle;
    ASSERT_GE(handle.Open(path.c_str()), 0);

    // The result counts bytes, not elements: size 2 times count 3 at offset 1 gives 6 and
    // "123456". 2^33 times 2^31 is 2^64, which wraps to 0 in 64 bits and would look like an empty
    // read without an overflow check. 2^63 times 1 does not wrap, yet it exceeds the largest
    // int64_t result, 2^63 - 1, so it must fail too.
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t count;
        int64_t offset;
        int64_t result;
        std::string bytes;
    } cases[] = {
        {"head", 1, 4, 0, 4, "0123"},
        {"middle", 1, 3, 4, 3, "456"},
        {"element size times count", 2, 3, 1, 6, "123456"},
        {"short read at the tail", 1, 8, 6, 4, "6789"},
        {"exactly at the end", 1, 4, 10, 0, ""},
        {"past the end", 1, 4, 1000, 0, ""},
        {"zero count", 1, 0, 0, 0, ""},
        {"zero element size", 0, 4, 0, 0, ""},
        {"negative offset", 1, 4, -1, -1, ""},
        {"size times count overflows", uint64_t(1) << 33, uint64_t(1) << 31, 0, -1, ""},
        {"product beyond what one read can return", uint64_t(1) << 63, 1, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[16] = {0};
        EXPECT_EQ(c.result, handle.Pread(buf, c.size, c.count, c.offset));
        EXPECT_EQ(c.bytes, std::string(buf, c.result > 0 ? c.result : 0));
    }
    EXPECT_EQ(0, handle.Pread(nullptr, 1, 4, 0));

    // pread moves no shared position: a seek and reads elsewhere do not disturb it.
    EXPECT_EQ(2, handle.Seek(2, SEEK_SET));
    char buf[4] = {0};
    EXPECT_EQ(2, handle.Pread(buf, 1, 2, 8));
    // The position was 2, so 3 further is 5. Had Pread moved it, the two bytes read at 8 would
    // have left it at 10 and this would give 13.
    EXPECT_EQ(5, handle.Seek(3, SEEK_CUR));
    EXPECT_EQ(10, handle.SeekToEnd());
}

TEST(LogFileHandleTest, KeepsReadingAfterRenameAndDelete) {
    TempDir tmp;
    std::string path = tmp.Write("app.log", "first line\n");
    LogFileHandle handle;
    ASSERT_GE(handle.Open(path.c_str()), 0);
    PathStatInfo before;
    ASSERT_EQ(0, handle.Stat(before));

    std::string rotated = tmp.File("app.log.1");
    ASSERT_EQ(0, rename(path.c_str(), rotated.c_str()));
    tmp.Write("app.log", "new file");
    // The handle was not told of the rename, so the name returned here cannot be the string given
    // to Open; it follows the descriptor.
    EXPECT_EQ(rotated, handle.GetFilePath());
    char buf[32] = {0};
    EXPECT_EQ(4, handle.Pread(buf, 1, 4, 6));
    EXPECT_EQ("line", std::string(buf, 4));

    // Removing the last name leaves the inode alive while a descriptor refers to it, so contents,
    // size and identity stay readable below.
    ASSERT_EQ(0, unlink(rotated.c_str()));
    EXPECT_EQ(11, handle.Pread(buf, 1, sizeof(buf), 0));
    EXPECT_EQ("first line\n", std::string(buf, 11));
    EXPECT_EQ(11, handle.SeekToEnd());
    PathStatInfo after;
    ASSERT_EQ(0, handle.Stat(after));
    EXPECT_EQ(before.GetDevInode(), after.GetDevInode());
    EXPECT_EQ(11, after.GetFileSize());
    EXPECT_NE(after.GetDevInode(), GetFileDevInode(path)); // the new file under the old name
}

TEST(PathStatInfoTest, TypesAndFields) {
    TempDir tmp;
    std::string file = tmp.Write("a.log", "12345");
    std::string dir = tmp.File("d");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string link = tmp.File("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

    struct Case {
        const char* name;
        std::string path;
        bool useLstat;
        bool isDir, isReg, isChr, isLink;
    } cases[] = {
        {"regular file", file, false, false, true, false, false},
        {"directory", dir, false, true, false, false, false},
        {"character device", "/dev/null", false, false, false, true, false},
        {"stat follows the link", link, false, false, true, false, false},
        {"lstat describes the link", link, true, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathStatInfo info;
        ASSERT_TRUE(c.useLstat ? PathStatInfo::Lstat(c.path, info) : PathStatInfo::Stat(c.path, info));
        // The path is kept as given, so for a link it is the link's own name even when the fields
        // describe the target.
        EXPECT_EQ(c.path, info.GetPath());
        EXPECT_EQ(c.isDir, info.IsDir());
        EXPECT_EQ(c.isReg, info.IsRegFile());
        EXPECT_EQ(c.isChr, info.IsCharDevice());
        EXPECT_EQ(c.isLink, info.IsLink());
    }

    // The first entry sets the access time, the second the modification time. The nanosecond check
    // below needs a file system that stores them.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    PathStatInfo info;
    ASSERT_TRUE(PathStatInfo::Stat(file, info));
    EXPECT_EQ(5, info.GetFileSize());
    EXPECT_EQ(1700000000, info.GetMtime());
    int64_t sec = 0, nsec = 0;
    info.GetLastWriteTime(sec, nsec);
    EXPECT_EQ(1700000000, sec);
    EXPECT_EQ(123456789, nsec);
    EXPECT_EQ(GetFileDevInode(file), info.GetDevInode());

    PathStatInfo missing;
    EXPECT_FALSE(PathStatInfo::Stat(tmp.File("missing"), missing));
    EXPECT_EQ(ENOENT, errno);
    // A failed Stat still records the path it was asked for.
    EXPECT_EQ(tmp.File("missing"), missing.GetPath());
}

TEST(PathStatInfoTest, FstatKeepsThePath) {
    TempDir tmp;
    std::string file = tmp.Write("a.log", "abc");
    PathStatInfo info;
    // Starting from a directory's data proves that Fstat overwrites type and size, while the path
    // stays because a stream brings none with it.
    ASSERT_TRUE(PathStatInfo::Stat(tmp.Path(), info));

    FILE* fp = FileReadOnlyOpen(file.c_str(), "rb");
    ASSERT_NE(nullptr, fp);
    ASSERT_TRUE(PathStatInfo::Fstat(fp, info));
    EXPECT_EQ(tmp.Path(), info.GetPath());
    EXPECT_TRUE(info.IsRegFile());
    EXPECT_EQ(3, info.GetFileSize());
    fclose(fp);

    EXPECT_FALSE(PathStatInfo::Fstat(-1, info));
    EXPECT_FALSE(PathStatInfo::Fstat(static_cast<FILE*>(nullptr), info));
}

TEST(FileStreamTest, OpenSeekTellAppend) {
    TempDir tmp;
    std::string path = tmp.Write("buffer", "head");
    EXPECT_EQ(nullptr, FileReadOnlyOpen(tmp.File("missing").c_str(), "r"));

    FILE* out = FileAppendOpen(path.c_str(), "ab");
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(4u, fwrite("tail", 1, 4, out));
    // Closing flushes the stdio buffer; before that ReadAll might not see the four bytes.
    fclose(out);
    EXPECT_EQ("headtail", ReadAll(path));

    FILE* in = FileReadOnlyOpen(path.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(0, FileSeek(in, 4, SEEK_SET));
    EXPECT_EQ(4, FileTell(in));
    EXPECT_EQ('t', fgetc(in));
    EXPECT_EQ(0, FileSeek(in, 0, SEEK_END));
    EXPECT_EQ(8, FileTell(in));
    fclose(in);

    FILE* fresh = FileWriteOnlyOpen(tmp.File("new").c_str(), "wb");
    ASSERT_NE(nullptr, fresh);
    fclose(fresh);
    EXPECT_EQ("", GetFdPath(-1));
}

// Descriptors of collected and buffer files are closed on exec, so they never stay open
// in a child the agent starts.
TEST(FileHandleTest, OpenedFilesAreClosedOnExec) {
    TempDir tmp;
    std::string path = tmp.Write("a.log", "x");
    // fcntl returns -1 on failure, which has every bit set, so a negative descriptor would seem to
    // carry FD_CLOEXEC without the first test.
    auto closeOnExec = [](int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
    LogFileHandle handle;
    ASSERT_GE(handle.Open(path.c_str()), 0);
    EXPECT_TRUE(closeOnExec(handle.GetFd()));

    struct Case {
        const char* name;
        FILE* (*open)(const char*, const char*);
        const char* mode;
    } cases[] = {
        {"read only", FileReadOnlyOpen, "rb"},
        {"write only", FileWriteOnlyOpen, "wb"},
        {"append", FileAppendOpen, "ab"},
        {"mode already with e", FileReadOnlyOpen, "re"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = c.open(path.c_str(), c.mode);
        ASSERT_NE(nullptr, f);
        EXPECT_TRUE(closeOnExec(fileno(f)));
        fclose(f);
    }
}

// The match is case-sensitive and includes the dot: "x.GZ" and "gz" pass while ".gz" alone is
// refused. An empty name is valid.
TEST(FileHandleTest, HasValidLogSuffix) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"access.log.gz", false}, {"app.tar", false}, {"x.bz", false}, {".gz", false},
        {"x.bz2", true},          {"x.GZ", true},     {"app.log", true}, {"gz", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, HasValidLogSuffix(c.name));
    }
}

} // namespace ferrow
