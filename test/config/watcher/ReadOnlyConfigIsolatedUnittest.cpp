// The watchers refuse configuration that a user other than the agent's own may write.
// On a read-only mount (a container's configuration volume) no one may, whatever the
// modes say: what is there is read.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/watcher/PipelineConfigWatcher.h"
#include "test/config/watcher/WatcherFixture.h"
#include "test/support/IsolatedNetwork.h"

namespace ferrow {

namespace {

class TestPipelineWatcher : public PipelineConfigWatcher {
public:
    TestPipelineWatcher() = default;
};

// Adds nothing to the fixture; it only gives the test a suite name of its own.
class ReadOnlyConfigTest : public test::WatcherTest {};

} // namespace

TEST_F(ReadOnlyConfigTest, WhatNoOneMayWriteIsReadWhateverItsModes) {
    // Mounting needs rights the test has only in a namespace of its own, where the mounts also
    // stay away from the machine's.
    if (!test::InIsolatedNetwork()) {
        GTEST_SKIP() << "needs a mount namespace of its own";
    }
    const struct {
        const char* name;
        bool readOnly;
        test::Strings added;
    } cases[] = {
        {"a directory of mode 0777 and a file of 0666, writable", false, {}},
        {"the same on a read-only mount", true, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("volume-") + (c.readOnly ? "ro" : "rw");
        const std::string volume = mDir.File(name);
        // An explicit chmod, since the mode a file gets when it is created is cut down by the
        // umask.
        ASSERT_EQ(0, ::chmod(Write(name + "/a.json", test::kPipeline).c_str(), 0666));
        ASSERT_EQ(0, ::chmod(volume.c_str(), 0777));
        const std::string mounted = volume + "-mounted";
        std::filesystem::create_directories(mounted);
        // A bind mount shows the same inodes, so modes 0777 and 0666 are seen unchanged under the
        // second path.
        ASSERT_EQ(0, ::mount(volume.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr));
        if (c.readOnly) {
            // Linux ignores MS_RDONLY in the call that creates a bind mount; only this second
            // call, a remount, makes it read-only.
            ASSERT_EQ(0, ::mount(nullptr, mounted.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
        }
        TestPipelineWatcher watcher;
        watcher.AddSource(mounted);
        test::LogCapture log;
        const auto diffs = watcher.CheckConfigDiff();
        // EXPECT rather than ASSERT, so that a mismatch still reaches the unmount below.
        EXPECT_EQ(c.added, test::Names(diffs.first.mAdded));
        // The tab after the path ends it there: the refusal must name the directory, not a file in
        // it.
        EXPECT_EQ(c.readOnly ? 0U : 1U, log.Count({"error", "config path refused", mounted + "\t", "mode 0777"}))
            << log.All();
        ::umount2(mounted.c_str(), MNT_DETACH);
    }
}

} // namespace ferrow
