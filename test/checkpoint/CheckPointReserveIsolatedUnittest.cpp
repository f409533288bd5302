// The checkpoint file on a state disk that fills to its last byte: the dump is written
// in the room a reserve beside it held, so a file met and renamed meanwhile is found
// again after a kill.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoint/CheckPointManager.h"
#include "common/SpaceReserve.h"
#include "test/checkpoint/CheckpointFixture.h"
#include "common/JsonUtil.h"
#include "test/support/TempDir.h"

namespace ferrow::test {
namespace {

class CheckPointReserveTest : public CheckpointFixture {
protected:
    void SetUp() override {
        CheckpointFixture::SetUp();
        std::filesystem::create_directories(mDir.File("state"));
        mMounted = mount("tmpfs", mDir.File("state").c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    void TearDown() override {
        if (mMounted) {
            umount2(mDir.File("state").c_str(), MNT_DETACH);
        }
        CheckpointFixture::TearDown();
    }
    // Writes until the file system refuses.
    void Fill() {
        std::ofstream filler(mDir.File("state/filler"), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    // Whether the checkpoint file holds the entry of `key`.
    bool Holds(const std::string& key) const {
        Json::Value root;
        std::string err;
        return ParseJsonString(ReadAll(CheckpointPath()), root, err) && root["check_point"].isMember(key);
    }
    static CheckPoint* Entry(uint64_t inode) {
        return new CheckPoint("/l/app.log", 0, 0, 0, DevInode(1, inode), "c", "", false, false, "", false);
    }

    bool mMounted = false;
};

TEST_F(CheckPointReserveTest, ADumpOnAFullDiskIsWrittenInTheReservedRoom) {
    ASSERT_TRUE(mMounted) << "cannot mount a tmpfs: " << strerror(errno);
    CheckPointManager store;
    store.AddCheckPoint(Entry(1));
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    const std::string reserve = CheckPointManager::ReservePathFor(CheckpointPath());
    ASSERT_TRUE(std::filesystem::exists(reserve)) << "made once there is room";

    Fill();
    store.AddCheckPoint(Entry(2));
    EXPECT_TRUE(store.DumpCheckPointToLocal()) << "written in the reserved room";
    EXPECT_TRUE(Holds("/l/app.log*1*2*c")) << "the file met while the disk was full";
    EXPECT_FALSE(std::filesystem::exists(reserve));
    EXPECT_TRUE(mLog.Contains({"warning", "no room left for the checkpoints"}));

    // Full still and nothing held: the dump fails and the old file stays.
    Fill();
    store.AddCheckPoint(Entry(3));
    EXPECT_FALSE(store.DumpCheckPointToLocal());
    EXPECT_TRUE(Holds("/l/app.log*1*2*c"));
    EXPECT_FALSE(Holds("/l/app.log*1*3*c"));

    // Room again: the reserve comes back at a dump once its pause is over.
    std::filesystem::remove(mDir.File("state/filler"));
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_TRUE(Holds("/l/app.log*1*3*c"));
    Advance(SpaceReserve::kRenewIntervalSec);
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_TRUE(std::filesystem::exists(reserve));
}

// The reserve holds a thirty-second of its file system, at most 1 MiB.
TEST(SpaceReserveTest, ASizeForEveryFileSystem) {
    const std::pair<uint64_t, uint64_t> rows[] = {
        {0, 0}, {2 * 1024 * 1024, 64 * 1024}, {40ULL * 1024 * 1024, 1024 * 1024}, {1ULL << 40, 1024 * 1024}};
    for (const auto& [total, size] : rows) {
        SCOPED_TRACE(total);
        EXPECT_EQ(size, SpaceReserve::SizeFor(total));
    }
}

} // namespace
} // namespace ferrow::test
