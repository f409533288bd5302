/*
 * Checks the device and inode pair that identifies a file independently of its path. Hand-made
 * keys cover validity, equality and hashing, while real files in a temporary directory are linked,
 * renamed, replaced and looked up to compare the helpers with stat(). A default key stands for no
 * file, and a failed lookup yields the same zero values.
 */
#include "common/DevInode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::LogCapture;
using test::TempDir;

// A key is invalid only when both numbers are zero. The hash swaps the 32-bit halves of the device
// and XORs in the inode: device 0x0000000100000002 becomes 0x0000000200000001, then inode 2 is
// mixed in.
TEST(DevInodeTest, ValidityEqualityAndHash) {
    struct Case {
        const char* name;
        DevInode key;
        bool valid;
        size_t hash;
    } cases[] = {
        {"default is no file", DevInode(), false, 0},
        {"device only", DevInode(1, 0), true, size_t(1) << 32},
        {"inode only", DevInode(0, 5), true, 5},
        {"device halves are swapped", DevInode(0x0000000100000002ULL, 0x2), true, 0x0000000200000001ULL ^ 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, c.key.IsValid());
        EXPECT_EQ(c.hash, std::hash<DevInode>()(c.key));
        EXPECT_EQ(c.hash, DevInodeHash()(c.key));
    }
    EXPECT_EQ(DevInode(3, 4), DevInode(3, 4));
    EXPECT_FALSE(DevInode(3, 4) == DevInode(4, 3));

    std::unordered_map<DevInode, int> readers{{DevInode(1, 2), 7}};
    EXPECT_EQ(7, readers[DevInode(1, 2)]);
    // Equal numbers in swapped roles must stay a different key.
    EXPECT_EQ(0u, readers.count(DevInode(2, 1)));
}

TEST(DevInodeTest, FollowsTheFileNotThePath) {
    TempDir tmp;
    std::string path = tmp.Write("a.log", "x");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    DevInode original = GetFileDevInode(path);
    EXPECT_EQ(DevInode(st.st_dev, st.st_ino), original);
    EXPECT_EQ(st.st_ino, GetFileInode(path));

    std::string link = tmp.File("link");
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    // The lookup follows symbolic links, so the link yields its target's key and not its own.
    EXPECT_EQ(original, GetFileDevInode(link));

    std::string moved = tmp.File("a.log.1");
    ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
    EXPECT_EQ(original, GetFileDevInode(moved));

    // Keep the old inode alive so the file system cannot hand it out again.
    int fd = open(moved.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, unlink(moved.c_str()));
    tmp.Write("a.log", "y");
    DevInode replacement = GetFileDevInode(path);
    EXPECT_TRUE(replacement.IsValid());
    EXPECT_NE(original, replacement);
    close(fd);
}

TEST(DevInodeTest, MissingFileIsLoggedAndInvalid) {
    TempDir tmp;
    std::string missing = tmp.File("missing");
    LogCapture log;
    DevInode id = GetFileDevInode(missing);
    EXPECT_EQ(0u, id.dev);
    EXPECT_EQ(0u, id.inode);
    EXPECT_FALSE(id.IsValid());
    EXPECT_TRUE(log.Contains({"info", "call stat() on file fail:" + missing, std::string("error:") + strerror(ENOENT)}));

    // Both helpers log the same text but at different levels, so the info line has to go before
    // the warning is looked for.
    log.Clear();
    EXPECT_EQ(0u, GetFileInode(missing));
    EXPECT_TRUE(log.Contains({"warning", "call stat() on file fail:" + missing}));
}

} // namespace ferrow
