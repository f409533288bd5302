// Exactly-once readers over real files and a real checkpoint database in a temporary
// directory: the keys and hash ranges, the recovery from crafted databases, the replay
// of uncommitted ranges and the upkeep of the primary checkpoint.
#include <gflags/gflags.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/HashKeyUtil.h"
#include "common/HashUtil.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/LogBuffer.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "test/support/FakeWallClock.h"
#include "test/support/ModifyHandlerProbe.h"

namespace ferrow::test {
namespace {

// 3000 bytes: 300 lines of nine digits and a line feed.
std::string TenByteLines(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char line[16];
        std::snprintf(line, sizeof(line), "%09zu\n", i);
        text += line;
    }
    return text;
}

struct StoredRange {
    uint32_t slot;
    uint64_t offset;
    uint64_t length;
    bool committed;
    uint64_t sequenceId;
    // Its request went out in the life that stored it.
    bool sent = false;
};

struct RangeBlock {
    std::string text;
    int64_t offset = 0;
    int64_t length = 0;
    std::string hashKey; // empty for a new range
    uint64_t sequenceId = 0;
    // Held while the block counts as queued: dropped unsent, its block is finished.
    std::shared_ptr<RangeCheckpoint> range;
};

class ExactlyOnceReaderTest : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        FreshDatabase();
        // Slot j takes the range key of slot number j.
        SetExactlyOnceRandomSourcesForTest({[](std::vector<uint32_t>&) {}, nullptr});
        mReaderOptions.TailSizeKB = 1;
    }
    // An empty database in a directory of its own, and no log files: a case of a table
    // must not meet the checkpoints of another one whose file had the same inode.
    void FreshDatabase() {
        mDatabase.reset();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path(), ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
        CheckpointManagerV2::Options options;
        options.dir = mTemp.Path() + "/db";
        options.runGCThread = false;
        mDatabase = std::make_unique<CheckpointManagerV2>(std::move(options));
        ASSERT_TRUE(mDatabase->IsOpen());
        SetReaderExactlyOnceDatabase(mDatabase.get());
        mStore.mRecords.clear();
        mLog.Clear();
    }
    void TearDown() override {
        SetExactlyOnceRandomSourcesForTest({});
        SetReaderExactlyOnceDatabase(nullptr);
        ReaderFixture::TearDown();
    }

    void Write(const std::string& name, const std::string& content, bool append = false) {
        std::ofstream out(mTemp.File(name), append ? std::ios::app | std::ios::binary : std::ios::binary);
        out << content;
    }
    std::string PrimaryKey(const std::string& name, DevInode file = {}) {
        return ExactlyOncePrimaryKey("c", mTemp.File(name), file.IsValid() ? file : GetFileDevInode(mTemp.File(name)));
    }
    // The primary checkpoint the agent would have stored for the file as it is now.
    PrimaryCheckpointPB PrimaryOf(const std::string& name, uint32_t concurrency) {
        std::string head = ReadAll(mTemp.File(name)).substr(0, LogFileReader::kSignatureBytes);
        head.resize(strnlen(head.data(), head.size()));
        PrimaryCheckpointPB primary;
        primary.set_concurrency(concurrency);
        primary.set_sig_size(static_cast<uint32_t>(head.size()));
        primary.set_sig_hash(HashSignatureString(head.data(), static_cast<int32_t>(head.size())));
        primary.set_config_name("c");
        primary.set_log_path(mTemp.File(name));
        primary.set_real_path(mTemp.File(name));
        const DevInode file = GetFileDevInode(mTemp.File(name));
        primary.set_dev(file.dev);
        primary.set_inode(file.inode);
        return primary;
    }
    void PutPrimary(const std::string& key, const PrimaryCheckpointPB& primary) {
        std::string value;
        ASSERT_TRUE(primary.SerializeToString(&value));
        ASSERT_TRUE(mDatabase->Write(key, value));
    }
    void PutRange(const std::string& primaryKey, const StoredRange& range) {
        RangeCheckpointPB data;
        data.set_hash_key("H" + std::to_string(range.slot));
        data.set_sequence_id(range.sequenceId);
        data.set_read_offset(range.offset);
        data.set_read_length(range.length);
        data.set_update_time(1);
        data.set_committed(range.committed);
        if (range.sent) {
            data.set_sent(true);
        }
        std::string value;
        ASSERT_TRUE(data.SerializeToString(&value));
        ASSERT_TRUE(mDatabase->Write(GenerateRangeCheckpointKey(primaryKey, range.slot), value));
    }
    // The primary checkpoint of the file as it is now and its stored ranges.
    void PutPrimaryAndRanges(const std::string& name, uint32_t concurrency, const std::vector<StoredRange>& ranges) {
        const std::string key = PrimaryKey(name);
        PutPrimary(key, PrimaryOf(name, concurrency));
        for (const StoredRange& range : ranges) {
            PutRange(key, range);
        }
    }
    // The reader checkpoint of a.log's reader as the last dump saved it.
    ReaderCheckpoint SaveReader(DevInode file,
                                const std::string& realName,
                                const PrimaryCheckpointPB& primary,
                                int64_t offset,
                                int32_t idx) {
        ReaderCheckpoint saved;
        saved.devInode = file;
        saved.configName = "c";
        saved.fileName = mTemp.File("a.log");
        saved.realFileName = mTemp.File(realName);
        saved.signatureHash = primary.sig_hash();
        saved.signatureSize = primary.sig_size();
        saved.offset = offset;
        saved.idxInReaderArray = idx;
        mStore.AddCheckPoint(saved);
        return saved;
    }
    bool HasKey(const std::string& key) {
        std::string value;
        return mDatabase->Read(key, value);
    }
    std::optional<PrimaryCheckpointPB> StoredPrimary(const std::string& key) {
        std::string value;
        PrimaryCheckpointPB primary;
        if (!mDatabase->Read(key, value) || !primary.ParseFromString(value)) {
            return std::nullopt;
        }
        return primary;
    }

    LogFileReaderPtr CreateExactlyOnce(const std::string& name,
                                       uint32_t concurrency,
                                       DevInode file = {},
                                       bool fromBeginning = false) {
        return LogFileReader::CreateLogFileReader(mTemp.Path(),
                                                  name,
                                                  file.IsValid() ? file : GetFileDevInode(mTemp.File(name)),
                                                  ReaderConfig(),
                                                  Multiline(),
                                                  {nullptr, nullptr},
                                                  Tags(),
                                                  concurrency,
                                                  fromBeginning);
    }
    // As the modify handler does before each read: open, then check size and signature.
    static void Look(LogFileReader& reader) {
        ASSERT_TRUE(reader.UpdateFilePtr());
        reader.CheckFileSignatureAndOffset(true);
    }
    static std::vector<RangeBlock> ReadBlocks(LogFileReader& reader) {
        std::vector<RangeBlock> blocks;
        for (int guard = 0; guard < 1000; ++guard) {
            LogBuffer buffer;
            const bool more = reader.ReadLog(buffer, nullptr);
            if (!buffer.text.empty()) {
                RangeBlock block;
                block.text.assign(buffer.text.data(), buffer.text.size());
                block.offset = buffer.readOffset;
                block.length = buffer.readLength;
                block.range = buffer.rangeCheckpoint;
                if (buffer.rangeCheckpoint != nullptr && buffer.rangeCheckpoint->data.has_hash_key()) {
                    block.hashKey = buffer.rangeCheckpoint->data.hash_key();
                    block.sequenceId = buffer.rangeCheckpoint->data.sequence_id();
                }
                blocks.push_back(block);
            }
            if (!more) {
                break;
            }
        }
        return blocks;
    }
    // A reader made again for a.log from the dump and the database, as after a restart:
    // it begins at `start` and reads new ranges from there. Where it ends.
    int64_t ReadAfterARestart(int64_t start) {
        auto again = CreateExactlyOnce("a.log", 2);
        if (again == nullptr) {
            ADD_FAILURE() << "no reader";
            return -1;
        }
        EXPECT_EQ(start, again->GetLastFilePos());
        Look(*again);
        const std::vector<RangeBlock> blocks = ReadBlocks(*again);
        EXPECT_FALSE(blocks.empty());
        if (!blocks.empty()) {
            EXPECT_EQ(start, blocks.front().offset);
            EXPECT_EQ("", blocks.front().hashKey);
        }
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(again->GetExactlyOnceOption()->fbKey));
        return again->GetLastFilePos();
    }
    // The reader of a.log (300 bytes) made from a database that holds [0, 100) in flight
    // and [100, 200) committed under sequence id 3.
    LogFileReaderPtr CreateReplaying() {
        Write("a.log", TenByteLines(30));
        const std::string key = PrimaryKey("a.log");
        PutPrimary(key, PrimaryOf("a.log", 2));
        PutRange(key, {0, 0, 100, false, 3});
        PutRange(key, {1, 100, 100, true, 3});
        return CreateExactlyOnce("a.log", 2);
    }
    static std::vector<uint64_t> ReplayOffsets(const LogFileReader& reader) {
        std::vector<uint64_t> offsets;
        for (const auto& range : reader.GetExactlyOnceOption()->cursor.toReplayCheckpoints) {
            offsets.push_back(range->data.read_offset());
        }
        return offsets;
    }

    std::unique_ptr<CheckpointManagerV2> mDatabase;
};

TEST(ExactlyOnceKeysTest, PrimaryAndRangeKeysOfAFile) {
    const std::string primary = ExactlyOncePrimaryKey("web", "/var/log/a.log", DevInode(2049, 131077));
    EXPECT_EQ("web-/var/log/a.log-2049-131077", primary);
    std::vector<std::string> keys;
    AppendRangeCheckpointKeys(primary, 8, keys);
    ASSERT_EQ(8U, keys.size());
    EXPECT_EQ("web-/var/log/a.log-2049-131077_0_r", keys.front());
    EXPECT_EQ("web-/var/log/a.log-2049-131077_7_r", keys.back());
    EXPECT_EQ("p-" + primary + "0123", ExactlyOnceQueueName("p", primary, "0123"));
}

TEST(ExactlyOnceKeysTest, SlotsShareTheHashRanges) {
    struct Case {
        uint32_t concurrency;
        uint32_t slot;
        uint32_t first;
        uint32_t count;
    };
    const Case cases[] = {
        {3, 0, 0, 171},   {3, 1, 171, 171}, {3, 2, 342, 170}, {8, 0, 0, 64},   {8, 7, 448, 64},
        {5, 1, 103, 103}, {5, 2, 206, 102}, {5, 4, 410, 102}, {1, 0, 0, 512}, {512, 511, 511, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.concurrency) + " slot " + std::to_string(c.slot));
        const SlotHashRanges ranges = HashRangesOfSlot(c.slot, c.concurrency);
        EXPECT_EQ(c.first, ranges.first);
        EXPECT_EQ(c.count, ranges.count);
    }
    // Every range belongs to exactly one slot.
    for (uint32_t concurrency : {1U, 3U, 7U, 100U, 512U}) {
        uint32_t next = 0;
        for (uint32_t slot = 0; slot < concurrency; ++slot) {
            const SlotHashRanges ranges = HashRangesOfSlot(slot, concurrency);
            EXPECT_EQ(next, ranges.first);
            next += ranges.count;
        }
        EXPECT_EQ(kExactlyOnceHashRanges, next);
    }
}

// New slots of a reader with concurrency 3 draw their hash keys from their own ranges,
// at both ends; the queue key follows the project, the primary key and slot 0's key.
TEST_F(ExactlyOnceReaderTest, NewSlotsDrawFromTheirOwnRanges) {
    Write("a.log", TenByteLines(10));
    struct Case {
        const char* name;
        bool last;
        std::vector<uint32_t> ranges;
    };
    const Case cases[] = {{"first of each slot", false, {0, 171, 342}}, {"last of each slot", true, {170, 341, 511}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool last = c.last;
        SetExactlyOnceRandomSourcesForTest(
            {[](std::vector<uint32_t>&) {}, [last](uint32_t count) { return last ? count - 1 : 0; }});
        auto reader = CreateExactlyOnce("a.log", 3);
        const auto& option = *reader->GetExactlyOnceOption();
        ASSERT_EQ(3U, option.rangeCheckpointPtrs.size());
        for (uint32_t j = 0; j < 3; ++j) {
            const RangeCheckpoint& range = *option.rangeCheckpointPtrs[j];
            EXPECT_EQ(j, range.index);
            EXPECT_EQ(GenerateRangeCheckpointKey(PrimaryKey("a.log"), j), range.key);
            EXPECT_EQ(option.fbKey, range.fbKey);
            // The key names its range in its leading bits: writing the range again
            // changes nothing.
            const std::string& hashKey = range.data.hash_key();
            EXPECT_EQ(32U, hashKey.size());
            EXPECT_EQ(hashKey, GenerateRangeHashKey(hashKey, c.ranges[j], kExactlyOnceHashRanges)) << j;
            EXPECT_NE(hashKey, GenerateRangeHashKey(hashKey, c.ranges[j] ^ 1, kExactlyOnceHashRanges)) << j;
            EXPECT_EQ(1U, range.data.sequence_id());
            EXPECT_FALSE(range.data.committed());
            EXPECT_FALSE(range.data.has_read_offset());
        }
        // One base key for the reader: the keys differ only in their range bits.
        EXPECT_EQ(option.rangeCheckpointPtrs[0]->data.hash_key().substr(3),
                  option.rangeCheckpointPtrs[2]->data.hash_key().substr(3));
        EXPECT_EQ(QueueKeyManager::GetInstance()->GetKey(ExactlyOnceQueueName(
                      "p", PrimaryKey("a.log"), option.rangeCheckpointPtrs[0]->data.hash_key())),
                  option.fbKey);
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->HasProcessQueue(option.fbKey));
        mDatabase->DeleteCheckpoints({PrimaryKey("a.log")});
    }
}

// The pick within a slot's ranges does not follow the C library's generator: agents
// that seed it alike at a restart do not pick alike.
TEST_F(ExactlyOnceReaderTest, ReseedingTheCLibraryGeneratorDoesNotRepeatThePicks) {
    std::vector<std::vector<uint32_t>> picks;
    for (const char* name : {"a.log", "b.log"}) {
        Write(name, TenByteLines(10));
        std::srand(42);
        auto reader = CreateExactlyOnce(name, 8);
        std::vector<uint32_t> within;
        for (uint32_t j = 0; j < 8; ++j) {
            const std::string& key = reader->GetExactlyOnceOption()->rangeCheckpointPtrs[j]->data.hash_key();
            const SlotHashRanges ranges = HashRangesOfSlot(j, 8);
            for (uint32_t k = 0; k < ranges.count; ++k) {
                if (GenerateRangeHashKey(key, ranges.first + k, kExactlyOnceHashRanges) == key) {
                    within.push_back(k);
                }
            }
        }
        ASSERT_EQ(8U, within.size());
        picks.push_back(within);
    }
    // Equal with a chance of 64^-8.
    EXPECT_NE(picks[0], picks[1]);
}

// Recovery from crafted databases: where reading starts, what is read again and with
// which sequence ids.
TEST_F(ExactlyOnceReaderTest, RecoveryFromStoredRanges) {
    // The first line start at or after 3000 - 1024: the first-watch rules.
    constexpr int64_t kFirstWatch = 1980;
    struct Case {
        const char* name;
        uint32_t storedConcurrency; // 0: no primary checkpoint
        uint32_t configured;
        std::vector<StoredRange> ranges;
        int64_t start;
        std::vector<uint64_t> replay;
        int64_t lastCommittedOffset;
        std::vector<uint64_t> sequenceIds; // by slot
        // Of the replays, in their order: sent by the life before (none when empty).
        std::vector<bool> sentBefore;
    };
    const Case cases[] = {
        {"uncommitted, committed, uncommitted: replay both, the largest is not committed",
         3,
         3,
         {{0, 0, 100, false, 5}, {1, 100, 50, true, 7}, {2, 200, 100, false, 9}},
         0,
         {0, 200},
         -1,
         {5, 8, 9}},
        {"all committed: start at the largest end, every id one higher",
         3,
         3,
         {{0, 150, 60, true, 3}, {1, 0, 100, true, 1}, {2, 100, 50, true, 2}},
         210,
         {},
         -1,
         {4, 2, 3}},
        {"largest committed: replay, then skip to its end",
         3,
         3,
         {{0, 300, 100, true, 2}, {1, 100, 100, false, 4}},
         100,
         {100},
         400,
         {3, 4, 1}},
        {"replays in offset order whatever the slots",
         4,
         4,
         {{0, 500, 10, false, 1}, {1, 20, 10, false, 1}, {2, 300, 10, false, 1}, {3, 0, 20, true, 1}},
         20,
         {20, 300, 500},
         -1,
         {1, 1, 1, 2}},
        {"replays sent by the life before are told apart from those it never sent",
         3,
         3,
         {{0, 0, 100, false, 5, true}, {1, 100, 50, false, 7}, {2, 150, 100, false, 9, true}},
         0,
         {0, 100, 150},
         -1,
         {5, 7, 9},
         {true, false, true}},
        {"a primary without offsets: a known file, from its start", 3, 3, {}, 0, {}, -1, {1, 1, 1}},
        {"no primary: the first-watch rules", 0, 3, {}, kFirstWatch, {}, -1, {1, 1, 1}},
        {"a smaller stored concurrency is kept", 2, 4, {{1, 0, 100, true, 6}}, 100, {}, -1, {1, 7}},
        // The file holds 3000 bytes: a range ending beyond them is from before a cut.
        {"a committed range beyond the file: the range after the cut sets the start",
         3,
         3,
         {{0, 2900, 1000, true, 4}, {1, 0, 100, true, 2}},
         100,
         {},
         -1,
         {5, 3, 1}},
        {"an uncommitted range beyond the file is not read again",
         3,
         3,
         {{0, 2500, 1000, false, 4}, {1, 0, 100, false, 2}, {2, 0, 0, true, 1}},
         0,
         {0},
         -1,
         {5, 2, 2}},
        {"a length below zero stored unsigned",
         3,
         3,
         {{0, 500, ~0ULL - 399, true, 3}, {1, 0, 50, true, 1}},
         50,
         {},
         -1,
         {4, 2, 1}},
        {"only ranges of before a cut: from the start", 3, 3, {{0, 2900, 1000, true, 4}}, 0, {}, -1, {5, 1, 1}},
        {"an offset and length adding up past 2^64 are not read again",
         3,
         3,
         {{0, 0, 10, false, 3}, {1, UINT64_MAX - 5, 10, false, 4}},
         0,
         {0},
         -1,
         {3, 5, 1}},
        {"a range longer than the largest read buffer is not read again",
         3,
         3,
         {{0, 0, 10, false, 3}, {1, 10, kMaxExactlyOnceRangeLength + 1, false, 4}},
         0,
         {0},
         -1,
         {3, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        Write("a.log", TenByteLines(300));
        const std::string key = PrimaryKey("a.log");
        if (c.storedConcurrency > 0) {
            PutPrimary(key, PrimaryOf("a.log", c.storedConcurrency));
        }
        for (const StoredRange& range : c.ranges) {
            PutRange(key, range);
        }

        auto reader = CreateExactlyOnce("a.log", c.configured);
        const auto& option = *reader->GetExactlyOnceOption();
        EXPECT_EQ(c.start, reader->GetLastFilePos());
        EXPECT_FALSE(reader->IsFirstWatched());
        EXPECT_EQ(c.replay, ReplayOffsets(*reader));
        std::vector<bool> sentBefore;
        for (const auto& range : option.cursor.toReplayCheckpoints) {
            sentBefore.push_back(range->sentBefore);
        }
        EXPECT_EQ(c.sentBefore.empty() ? std::vector<bool>(c.replay.size(), false) : c.sentBefore, sentBefore);
        EXPECT_EQ(c.lastCommittedOffset, option.cursor.lastCommittedOffset);
        ASSERT_EQ(c.sequenceIds.size(), option.rangeCheckpointPtrs.size());
        EXPECT_EQ(c.sequenceIds.size(), option.concurrency);
        for (size_t j = 0; j < c.sequenceIds.size(); ++j) {
            EXPECT_EQ(c.sequenceIds[j], option.rangeCheckpointPtrs[j]->data.sequence_id()) << j;
        }
        // Stored ranges keep their hash keys; the others draw new ones.
        for (const StoredRange& range : c.ranges) {
            EXPECT_EQ("H" + std::to_string(range.slot), option.rangeCheckpointPtrs[range.slot]->data.hash_key());
        }
        EXPECT_EQ(c.storedConcurrency > 0, mLog.Contains({"primary checkpoint:" + key, "old:true"}));
    }
}

// A range of a cut file is forgotten on disk too: the file grown past it again before
// a second restart does not send reading back behind the range read after the cut.
TEST_F(ExactlyOnceReaderTest, ARangeOfACutFileStaysForgotten) {
    Write("a.log", TenByteLines(300));
    PutPrimaryAndRanges("a.log", 3, {{0, 2900, 1000, true, 4}, {1, 0, 100, true, 2}});
    EXPECT_EQ(100, CreateExactlyOnce("a.log", 3)->GetLastFilePos());
    Write("a.log", TenByteLines(200), true);
    auto reader = CreateExactlyOnce("a.log", 3);
    EXPECT_EQ(100, reader->GetLastFilePos());
    EXPECT_EQ(6U, reader->GetExactlyOnceOption()->rangeCheckpointPtrs[0]->data.sequence_id());
}

// Whether a stored primary checkpoint is taken, and what happens to the ranges when it
// is not.
TEST_F(ExactlyOnceReaderTest, PrimaryCheckpointValidation) {
    struct Case {
        const char* name;
        // Prepares a.log and the database; returns the identity the reader is made for.
        std::function<DevInode()> setUp;
        bool accepted;
        bool rangesKept;
        std::string realPath; // file name in the directory
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"a matching signature",
         [this] {
             PutPrimary(PrimaryKey("a.log"), PrimaryOf("a.log", 2));
             return GetFileDevInode(mTemp.File("a.log"));
         },
         true,
         true,
         "a.log",
         {}},
        {"a rotated file is found by its identity",
         [this] {
             const DevInode old = GetFileDevInode(mTemp.File("a.log"));
             PutPrimary(PrimaryKey("a.log"), PrimaryOf("a.log", 2));
             EXPECT_EQ(0, rename(mTemp.File("a.log").c_str(), mTemp.File("a.log.1").c_str()));
             Write("a.log", "a new file with another head\n");
             return old;
         },
         true,
         true,
         "a.log.1",
         {"file has been rotated from:", "to:" + mTemp.File("a.log.1")}},
        {"another head in the same file",
         [this] {
             PrimaryCheckpointPB primary = PrimaryOf("a.log", 2);
             primary.set_sig_hash(primary.sig_hash() + 1);
             PutPrimary(PrimaryKey("a.log"), primary);
             return GetFileDevInode(mTemp.File("a.log"));
         },
         false,
         false,
         "a.log",
         {"mismatch with local file content:"}},
        {"a file found neither under its path nor by its identity",
         [this] {
             // The reader's identity is nowhere in the directory, and the path holds
             // another head.
             const DevInode file = GetFileDevInode(mTemp.File("a.log"));
             const DevInode gone(file.dev, file.inode + 1000000);
             PrimaryCheckpointPB primary = PrimaryOf("a.log", 2);
             primary.set_sig_hash(primary.sig_hash() + 1);
             primary.set_inode(gone.inode);
             PutPrimary(PrimaryKey("a.log", gone), primary);
             return gone;
         },
         false,
         false,
         "a.log",
         {"can not find file with dev inode:"}},
        {"a stored size 0 against a reader that has a signature",
         [this] {
             PrimaryCheckpointPB primary = PrimaryOf("a.log", 2);
             const ReaderCheckpoint restored
                 = SaveReader(GetFileDevInode(mTemp.File("a.log")), "a.log", primary, 10, -1);
             primary.set_sig_size(0);
             PutPrimary(PrimaryKey("a.log"), primary);
             return restored.devInode;
         },
         false,
         false,
         "a.log",
         {"mismatch with checkpoint v1 signature, sig size:0"}},
        {"a stored concurrency of 0",
         [this] {
             PutPrimary(PrimaryKey("a.log"), PrimaryOf("a.log", 0));
             return GetFileDevInode(mTemp.File("a.log"));
         },
         false,
         false,
         "a.log",
         {"concurrency out of range:0"}},
        {"an unparsable primary is replaced, its ranges left",
         [this] {
             EXPECT_TRUE(mDatabase->Write(PrimaryKey("a.log"), "not a checkpoint"));
             return GetFileDevInode(mTemp.File("a.log"));
         },
         false,
         true,
         "a.log",
         {"unparsable primary checkpoint"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        Write("a.log", TenByteLines(20));
        const DevInode file = c.setUp();
        const std::string key = PrimaryKey("a.log", file);
        // Slot 0 holds an uncommitted range, slot 1 a committed one behind it.
        for (uint32_t slot = 0; slot < 2; ++slot) {
            PutRange(key, {slot, slot * 10, 10, slot == 1, 1});
        }

        auto reader = CreateExactlyOnce("a.log", 2, file);
        EXPECT_EQ(c.accepted, mLog.Contains({"primary checkpoint:" + key, "old:true"}));
        EXPECT_EQ(!c.accepted, mLog.Contains({"update primary checkpoint:" + key, "field:all (new)"}));
        EXPECT_EQ(c.rangesKept, HasKey(GenerateRangeCheckpointKey(key, 0)));
        EXPECT_EQ(c.rangesKept, HasKey(GenerateRangeCheckpointKey(key, 1)));
        // An accepted primary brings its ranges back: slot 0 at offset 0 is read again.
        EXPECT_EQ(c.accepted ? 1U : 0U, reader->GetExactlyOnceOption()->cursor.toReplayCheckpoints.size());
        if (c.accepted) {
            EXPECT_EQ(mTemp.File(c.realPath), reader->GetRealLogPath());
            // Renamed away, and in no saved queue: it goes first in its queue.
            EXPECT_EQ(c.realPath == "a.log" ? -1 : 0, reader->GetIdxInReaderArray());
        }
        // A new primary describes the file as the reader knows it.
        const std::optional<PrimaryCheckpointPB> stored = StoredPrimary(key);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(2U, stored->concurrency());
        EXPECT_EQ(mTemp.File("a.log"), stored->log_path());
        if (!c.accepted) {
            EXPECT_EQ(mTemp.File("a.log"), stored->real_path());
            EXPECT_EQ(file.inode, stored->inode());
            EXPECT_EQ(reader->GetLastFileSignatureSize(), stored->sig_size());
        }
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(mLog.Contains({line})) << line;
        }
        EXPECT_EQ(!c.accepted && !c.rangesKept,
                  mLog.Contains({"ignore primary checkpoint and delete range checkpoints:" + key}));
    }
}

// A stored range that does not parse gets new data; the others are still replayed.
TEST_F(ExactlyOnceReaderTest, AnUnparsableRangeGetsNewData) {
    Write("a.log", TenByteLines(30));
    const std::string key = PrimaryKey("a.log");
    PutPrimary(key, PrimaryOf("a.log", 2));
    ASSERT_TRUE(mDatabase->Write(GenerateRangeCheckpointKey(key, 0), "garbage"));
    PutRange(key, {1, 100, 50, false, 3});
    auto reader = CreateExactlyOnce("a.log", 2);
    const auto& option = *reader->GetExactlyOnceOption();
    EXPECT_EQ(1U, option.rangeCheckpointPtrs[0]->data.sequence_id());
    EXPECT_FALSE(option.rangeCheckpointPtrs[0]->data.has_read_offset());
    EXPECT_EQ(32U, option.rangeCheckpointPtrs[0]->data.hash_key().size());
    EXPECT_EQ((std::vector<uint64_t>{100}), ReplayOffsets(*reader));
    EXPECT_EQ(100, reader->GetLastFilePos());
}

// Replay: each range exactly, the holes between them skipped, then on behind the last
// committed range; new ranges afterwards.
TEST_F(ExactlyOnceReaderTest, ReplayReadsTheRangesAndSkipsTheHoles) {
    Write("a.log", "aaaa\nbbbb\ncccc\ndddd\neeee\nffff\n");
    const std::string key = PrimaryKey("a.log");
    PutPrimary(key, PrimaryOf("a.log", 4));
    PutRange(key, {0, 0, 5, false, 3});
    PutRange(key, {1, 5, 5, true, 1});
    PutRange(key, {2, 10, 5, false, 8});
    PutRange(key, {3, 15, 5, true, 2});
    auto reader = CreateExactlyOnce("a.log", 4);
    ASSERT_EQ(20, reader->GetExactlyOnceOption()->cursor.lastCommittedOffset);
    Look(*reader);

    LogBuffer first;
    // A range read again ends before the file does: more to read at once.
    EXPECT_TRUE(reader->ReadLog(first, nullptr));
    EXPECT_EQ("aaaa", std::string(first.text.data(), first.text.size()));
    EXPECT_EQ(5, first.readLength);
    ASSERT_NE(nullptr, first.rangeCheckpoint);
    EXPECT_EQ("H0", first.rangeCheckpoint->data.hash_key());
    EXPECT_EQ(3U, first.rangeCheckpoint->data.sequence_id());
    // The hole of the committed range at 5 is passed over.
    EXPECT_EQ(10, reader->GetLastFilePos());

    const std::vector<RangeBlock> rest = ReadBlocks(*reader);
    ASSERT_EQ(2U, rest.size());
    EXPECT_EQ("cccc", rest[0].text);
    EXPECT_EQ("H2", rest[0].hashKey);
    EXPECT_EQ(8U, rest[0].sequenceId);
    EXPECT_EQ(10, rest[0].offset);
    // Then behind the committed range that ends last, as a new range.
    EXPECT_EQ("eeee\nffff", rest[1].text);
    EXPECT_EQ(20, rest[1].offset);
    EXPECT_EQ(10, rest[1].length);
    EXPECT_EQ("", rest[1].hashKey);
    EXPECT_TRUE(mLog.Contains({"skip replay hole for next checkpoint, size:5"}));
    EXPECT_TRUE(mLog.Contains({"no more checkpoint to replay:skip to last committed offset", "offset:20"}));
}

// A new range of a file whose slots wait for their answers is read in a larger block
// (twice for each slot taken beyond half of them, at most 8 times): a backlog read after a
// start fills fewer slots.
TEST_F(ExactlyOnceReaderTest, AFileWhoseSlotsWaitIsReadInLargerBlocks) {
    struct Case {
        uint32_t slotsTaken; // of 8
        int64_t firstBlock;
    };
    const Case cases[] = {{0, 10240}, {4, 10240}, {6, 40960}, {8, 81920}};
    LogFileReader::SetReadBufferSize(10240);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slotsTaken) + " slots taken");
        FreshDatabase();
        Write("a.log", TenByteLines(20000));
        auto reader = CreateExactlyOnce("a.log", 8, {}, true);
        reader->GetExactlyOnceOption()->file->SetSlotsTaken(c.slotsTaken, 8);
        Look(*reader);
        LogBuffer buffer;
        EXPECT_TRUE(reader->ReadLog(buffer, nullptr));
        EXPECT_EQ(0, buffer.readOffset);
        EXPECT_EQ(c.firstBlock, buffer.readLength);
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(reader->GetExactlyOnceOption()->fbKey));
    }
    LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
}

// A grown range is not cut at the writer's heels while its file may still grow: a range
// takes a slot until its answer, and with no answer coming (lives shorter than the
// service's answer) reads at the heels spent the last slots of a file on a few hundred
// kilobytes each, and the rest of the file waited for a slot until it was deleted. It is
// read once the larger block is there, once the file grows no more, or at the end of a
// wait of three seconds, for which a flush-timeout event is filed (the writer may stop).
// Once an answer of this life confirmed one of its ranges the slots come back and it
// waits no more: a copy and truncate every 5 s against answers 15 s late lost 30 % of
// the lines, the bytes the wait kept unread.
TEST_F(ExactlyOnceReaderTest, AGrownRangeWaitsForItsBytesWhileItsFileMayGrow) {
    struct Case {
        const char* name;
        uint32_t slotsTaken; // of 8
        bool answered; // an answer of this life confirmed a range
        bool growsNoMore;
        int64_t waitSec;
        int64_t appended; // bytes written after the first read
        std::vector<int64_t> reads; // the first read's length, then the one after the wait
    };
    // 30 000 bytes on disk; the grown block is 8 x 10 240 bytes.
    const std::vector<Case> cases = {
        {"half the slots taken: read at the heels as before", 4, false, false, 0, 0, {10240, 10240}},
        {"all taken: nothing read while the file may grow", 8, false, false, 2, 0, {0, 0}},
        {"the wait of three seconds is over: what there is", 8, false, false, 3, 0, {0, 30000}},
        {"the larger block came: read at once", 8, false, false, 0, 60000, {0, 81920}},
        {"the file grows no more: what there is", 8, false, true, 0, 0, {30000, 0}},
        {"all taken, but answers come in this life: what there is", 8, true, false, 0, 0, {30000, 0}},
    };
    // The flush events due by `now`, taken out of the manager.
    const auto takeDue = [](int64_t now) {
        std::vector<Event*> raw;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(raw, now);
        for (Event* event : raw) {
            delete event;
        }
        return raw.size();
    };
    LogFileReader::SetReadBufferSize(10240);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        takeDue(INT64_MAX);
        Write("a.log", TenByteLines(3000));
        auto reader = CreateExactlyOnce("a.log", 8, {}, true);
        reader->GetExactlyOnceOption()->file->SetSlotsTaken(c.slotsTaken, 8);
        if (c.answered) {
            reader->GetExactlyOnceOption()->file->NoteAnswer();
        }
        Look(*reader);
        std::vector<int64_t> reads;
        LogBuffer first;
        reader->ReadLog(first, nullptr, c.growsNoMore);
        reads.push_back(first.readLength);
        const size_t filed = first.readLength == 0 ? 1 : 0;
        EXPECT_EQ(0U, takeDue(FileServerSteadySec() + 2)) << "not due before the wait is over";
        EXPECT_EQ(filed, takeDue(FileServerSteadySec() + 3)) << "a flush-timeout event for the end of the wait";
        mClock.Advance(c.waitSec * 1000000);
        if (c.appended > 0) {
            Write("a.log", TenByteLines(c.appended / 10), true);
        }
        Look(*reader);
        LogBuffer second;
        reader->ReadLog(second, nullptr, c.growsNoMore);
        reads.push_back(second.readLength);
        EXPECT_EQ(c.reads, reads);
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(reader->GetExactlyOnceOption()->fbKey));
        takeDue(INT64_MAX);
    }
    LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
}

// A grown range stays within what a start reads back (1 GiB) and within 8 default blocks:
// a large configured block is not multiplied again.
TEST_F(ExactlyOnceReaderTest, AGrownRangeStaysWithinWhatAStartReadsBack) {
    struct Case {
        const char* name;
        int32_t configured;
        int64_t buffer;
    };
    const Case cases[] = {{"a small block grows eightfold", 10240, 81920},
                          {"the default block grows to 4 MiB", 524288, 4194304},
                          {"1 MiB stops at 4 MiB", 1048576, 4194304},
                          {"256 MiB is not multiplied", 268435456, 268435456},
                          {"1 GiB is not multiplied", 1073741824, 1073741824}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogFileReader::SetReadBufferSize(c.configured);
        FreshDatabase();
        Write("a.log", TenByteLines(10));
        auto reader = CreateExactlyOnce("a.log", 8, {}, true);
        reader->GetExactlyOnceOption()->file->SetSlotsTaken(8, 8);
        bool fromCheckpoint = true;
        int64_t buffer = 0;
        const int64_t huge = int64_t{1} << 40;
        EXPECT_EQ(static_cast<uint64_t>(c.buffer), reader->NextReadSize(huge, fromCheckpoint, buffer));
        EXPECT_FALSE(fromCheckpoint);
        EXPECT_EQ(c.buffer, buffer);
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(reader->GetExactlyOnceOption()->fbKey));
    }
    LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
}

// A range forced out without its line end (a flush of a held tail) is sent again whole,
// not cut back to its last line end.
TEST_F(ExactlyOnceReaderTest, AReplayedRangeWithoutItsLineEndIsSentWhole) {
    for (const bool gbk : {false, true}) {
        SCOPED_TRACE(gbk ? "gbk" : "utf-8");
        mReaderOptions.FileEncoding = gbk ? static_cast<int32_t>(FileReaderOptions::Encoding::GBK) : 0;
        const std::string name = gbk ? "g.log" : "u.log";
        Write(name, "aaaa\nbb\ncc\n");
        const std::string key = PrimaryKey(name);
        PutPrimary(key, PrimaryOf(name, 2));
        PutRange(key, {0, 0, 7, false, 2});
        auto reader = CreateExactlyOnce(name, 2);
        Look(*reader);
        const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
        ASSERT_EQ(2U, blocks.size());
        EXPECT_EQ("aaaa\nbb", blocks[0].text);
        EXPECT_EQ(7, blocks[0].length);
        EXPECT_EQ("H0", blocks[0].hashKey);
        // The line feed that ended "bb" is passed over, as after the first sending.
        EXPECT_EQ("cc", blocks[1].text);
        EXPECT_EQ(8, blocks[1].offset);
        EXPECT_EQ(3, blocks[1].length);
        EXPECT_EQ("", blocks[1].hashKey);
    }
}

// A replay that no longer fits the file is dropped whole: every queued range gets a
// higher sequence id and reading goes on from the position as new ranges.
TEST_F(ExactlyOnceReaderTest, AReplayThatDoesNotFitTheFileIsDropped) {
    struct Case {
        const char* name;
        std::vector<StoredRange> ranges;
        uint64_t fileSize; // the file is made this long, sparse behind its text
        std::string logged;
        bool movedAway = false; // the position is moved off the first range
    };
    const Case cases[] = {
        {"the file was cut below the last range's end",
         {{0, 0, 10, false, 3}, {1, 10, 20, false, 4}},
         25,
         "current file size does not match last checkpoint"},
        {"a range ends beyond the file, though not the last",
         {{0, 0, 100, false, 3}, {1, 10, 5, false, 4}},
         50,
         "current file size does not match last checkpoint"},
        {"the position is not at the first range",
         {{0, 5, 10, false, 3}, {1, 15, 5, false, 4}},
         50,
         "current offset does not match first checkpoint",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        const std::string text = "aaaa\nbbbb\ncccc\ndddd\neeee\n";
        Write("a.log", text);
        const std::string key = PrimaryKey("a.log");
        PutPrimary(key, PrimaryOf("a.log", 2));
        uint64_t end = text.size();
        for (const StoredRange& range : c.ranges) {
            PutRange(key, range);
            end = std::max(end, range.offset + range.length);
        }
        // The ranges fit the file as the reader is made, and no longer when it reads.
        ASSERT_EQ(0, truncate(mTemp.File("a.log").c_str(), static_cast<off_t>(end)));
        auto reader = CreateExactlyOnce("a.log", 2);
        ASSERT_EQ(2U, reader->GetExactlyOnceOption()->cursor.toReplayCheckpoints.size());
        if (c.movedAway) {
            reader->SetLastFilePos(0);
        }
        ASSERT_EQ(0, truncate(mTemp.File("a.log").c_str(), static_cast<off_t>(c.fileSize)));
        Look(*reader);
        mLog.Clear();

        LogBuffer buffer;
        reader->ReadLog(buffer, nullptr);
        EXPECT_TRUE(mLog.Contains({c.logged}));
        EXPECT_TRUE(mLog.Contains({"delete all checkpoints to replay:2"}));
        const auto& option = *reader->GetExactlyOnceOption();
        EXPECT_TRUE(option.cursor.toReplayCheckpoints.empty());
        EXPECT_EQ(4U, option.rangeCheckpointPtrs[0]->data.sequence_id());
        EXPECT_EQ(5U, option.rangeCheckpointPtrs[1]->data.sequence_id());
        // Read on as a new range, of at most one read buffer.
        ASSERT_NE(nullptr, buffer.rangeCheckpoint);
        EXPECT_FALSE(buffer.rangeCheckpoint->data.has_hash_key());
        EXPECT_EQ(0, buffer.readOffset);
        EXPECT_LE(buffer.readLength, LogFileReader::sReadBufferSize);
        EXPECT_EQ(text.substr(0, 4), std::string(buffer.text.data(), 4));
    }
}

// The primary checkpoint follows the file: the signature as it grows and after the
// head was rewritten, the real path when the file was renamed.
TEST_F(ExactlyOnceReaderTest, ThePrimaryCheckpointFollowsSignatureAndPath) {
    Write("a.log", "");
    auto reader = CreateExactlyOnce("a.log", 2);
    const std::string key = PrimaryKey("a.log");
    ASSERT_TRUE(StoredPrimary(key).has_value());
    EXPECT_EQ(0U, StoredPrimary(key)->sig_size());

    Write("a.log", "first line\n");
    Look(*reader);
    EXPECT_EQ(11U, StoredPrimary(key)->sig_size());
    EXPECT_EQ(reader->GetLastFileSignatureHash(), StoredPrimary(key)->sig_hash());
    EXPECT_TRUE(mLog.Contains({"update primary checkpoint:" + key, "field:signature"}));
    ReadBlocks(*reader);

    // Cut and written anew: a new head, read from the start.
    mLog.Clear();
    Write("a.log", "other head\n");
    ASSERT_TRUE(reader->UpdateFilePtr());
    EXPECT_FALSE(reader->CheckFileSignatureAndOffset(true));
    EXPECT_EQ(0, reader->GetLastFilePos());
    EXPECT_EQ(reader->GetLastFileSignatureHash(), StoredPrimary(key)->sig_hash());
    EXPECT_EQ(11U, StoredPrimary(key)->sig_size());
    EXPECT_TRUE(mLog.Contains({"update primary checkpoint:" + key, "field:signature"}));

    // The same head again writes nothing.
    mLog.Clear();
    Look(*reader);
    EXPECT_FALSE(mLog.Contains({"update primary checkpoint"}));

    ASSERT_EQ(0, rename(mTemp.File("a.log").c_str(), mTemp.File("a.log.1").c_str()));
    reader->CloseFilePtr();
    EXPECT_EQ(mTemp.File("a.log.1"), StoredPrimary(key)->real_path());
    EXPECT_TRUE(mLog.Contains({"update primary checkpoint:" + key, "field:real_path"}));
    // A close with the path unchanged writes nothing.
    mLog.Clear();
    ASSERT_TRUE(reader->UpdateFilePtr());
    reader->CloseFilePtr();
    EXPECT_FALSE(mLog.Contains({"update primary checkpoint"}));
}

// An exactly-once reader drops the record it held when its file is cut: a range for
// it would name offsets whose bytes the file no longer has, and the recovery would
// read or skip the new bytes there.
TEST_F(ExactlyOnceReaderTest, ACutFileDropsTheHeldRecord) {
    ASSERT_TRUE(MultilineOptions::ParseRegex("\\[\\d+\\].*", mMultiline.mStartPatternReg));
    Write("a.log", "[1] a\n[2] b\n  b more\n");
    auto reader = CreateExactlyOnce("a.log", 1, {}, true);
    Look(*reader);
    ASSERT_EQ(1U, ReadBlocks(*reader).size());
    ASSERT_EQ("[2] b\n  b more\n", reader->GetCache());

    Write("a.log", "[3] c\n[4] d\n");
    ASSERT_TRUE(reader->UpdateFilePtr());
    EXPECT_FALSE(reader->CheckFileSignatureAndOffset(true));
    EXPECT_FALSE(reader->HasOrphanRecord());
    const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
    ASSERT_EQ(1U, blocks.size());
    EXPECT_EQ("[3] c", blocks[0].text);
    EXPECT_EQ(0, blocks[0].offset);
}

// A destroyed reader leaves its queue pair marked for deletion and its checkpoints for
// collection; a reader made again for the file before the collection takes them back.
TEST_F(ExactlyOnceReaderTest, AReaderMadeAgainBeforeTheCollectionFindsItsRanges) {
    Write("a.log", TenByteLines(30));
    const std::string key = PrimaryKey("a.log");
    QueueKey fbKey = -1;
    {
        auto reader = CreateExactlyOnce("a.log", 2, {}, true);
        fbKey = reader->GetExactlyOnceOption()->fbKey;
        Look(*reader);
        // As the sender queue saves a range it took and commits it once sent.
        RangeCheckpoint& slot = *reader->GetExactlyOnceOption()->rangeCheckpointPtrs[0];
        slot.data.set_read_offset(0);
        slot.data.set_read_length(120);
        slot.data.set_committed(true);
        slot.Save(*mDatabase);
        EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
    }
    EXPECT_EQ(1U, mDatabase->GetMarkedCountForTest());
    // Marked already: a second request is refused.
    EXPECT_FALSE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(fbKey));
    EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->HasProcessQueue(fbKey));

    auto again = CreateExactlyOnce("a.log", 2);
    EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
    EXPECT_EQ(120, again->GetLastFilePos());
    EXPECT_EQ(2U, again->GetExactlyOnceOption()->rangeCheckpointPtrs[0]->data.sequence_id());
    // The same queue pair, no longer marked.
    EXPECT_EQ(fbKey, again->GetExactlyOnceOption()->fbKey);
    EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(fbKey));
}

// A block is stored as a range only once its sender queue takes it. Blocks read but
// still queued when the process ends are read again from where the first of them began;
// the read position the reader had is past them.
TEST_F(ExactlyOnceReaderTest, BlocksNotYetHandedOverAreReadAgainAfterARestart) {
    struct Case {
        const char* name;
        bool fromBeginning; // created after watching began; else found at the first start
        bool storedRange;   // the sender queue took and committed the first 120 bytes
        int64_t start;      // where the reader made from the dump begins
    };
    const Case cases[] = {
        {"a new file: from its first byte", true, false, 0},
        {"found at the first start: from its tail start", false, false, 1980},
        {"a range stored: after the range, the dump aside", true, true, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        Write("a.log", TenByteLines(300));
        {
            auto reader = CreateExactlyOnce("a.log", 2, {}, c.fromBeginning);
            ASSERT_NE(nullptr, reader);
            Look(*reader);
            // Still queued at the end of the process.
            const std::vector<RangeBlock> queued = ReadBlocks(*reader);
            ASSERT_FALSE(queued.empty());
            ASSERT_EQ(3000, reader->GetLastFilePos());
            if (c.storedRange) {
                RangeCheckpoint& slot = *reader->GetExactlyOnceOption()->rangeCheckpointPtrs[0];
                slot.data.set_read_offset(0);
                slot.data.set_read_length(120);
                slot.data.set_committed(true);
                slot.Save(*mDatabase);
            }
            reader->DumpMetaToMem(false, 0);
        }
        EXPECT_EQ(3000, ReadAfterARestart(c.start));
    }
}

// A range read before the file was cut names old bytes, also when its sender queue
// stores it only after the cut: a restart goes on where reading went on after the cut,
// not behind the old range once the file has grown past it.
TEST_F(ExactlyOnceReaderTest, ARangeReadBeforeACutDecidesNothingAfterARestart) {
    struct Case {
        const char* name;
        std::string content; // what the file holds after the cut
        int64_t start;       // where reading went on after the cut
    };
    const Case cases[] = {
        {"written anew with another head", "x" + TenByteLines(10), 0},
        {"cut shorter under the same head", TenByteLines(150), 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        Write("a.log", TenByteLines(300));
        {
            auto reader = CreateExactlyOnce("a.log", 2, {}, true);
            Look(*reader);
            ASSERT_EQ(1U, ReadBlocks(*reader).size());
            Write("a.log", c.content);
            ASSERT_TRUE(reader->UpdateFilePtr());
            reader->CheckFileSignatureAndOffset(true);
            ASSERT_EQ(c.start, reader->GetLastFilePos());
            // The block of the old bytes reaches its slot only now and is committed.
            RangeCheckpoint& slot = *reader->GetExactlyOnceOption()->rangeCheckpointPtrs[0];
            slot.data.set_read_offset(0);
            slot.data.set_read_length(3000);
            slot.data.set_committed(true);
            slot.Save(*mDatabase);
            // Still queued at the end of the process.
            const std::vector<RangeBlock> queued = ReadBlocks(*reader);
            reader->DumpMetaToMem(false, 0);
        }
        Write("a.log", TenByteLines(400), true);
        EXPECT_EQ(static_cast<int64_t>(c.content.size()) + 4000, ReadAfterARestart(c.start));
    }
}

// Ranges still to be read again when the file is cut name old bytes: the new bytes go
// out under new ranges from the new position, none skipped as committed.
TEST_F(ExactlyOnceReaderTest, ACutDuringTheReplayEndsIt) {
    auto reader = CreateReplaying();
    ASSERT_EQ((std::vector<uint64_t>{0}), ReplayOffsets(*reader));
    Write("a.log", "x" + TenByteLines(30));
    ASSERT_TRUE(reader->UpdateFilePtr());
    EXPECT_FALSE(reader->CheckFileSignatureAndOffset(true));
    const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
    ASSERT_EQ(1U, blocks.size());
    EXPECT_EQ(0, blocks[0].offset);
    EXPECT_EQ(301, blocks[0].length);
    EXPECT_EQ("", blocks[0].hashKey);
    EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(reader->GetExactlyOnceOption()->fbKey));
}

// A renamed file saved from the rotator pool as read to its end: with a range still in
// flight, or one read but never handed over, it goes back to the front of its queue
// and reads those bytes again; with every range committed up to its end it stays in
// the pool.
TEST_F(ExactlyOnceReaderTest, APooledReaderWithBytesToReadAgainGoesFirstInItsQueue) {
    struct Case {
        const char* name;
        bool committed; // the stored range over the last two lines
        uint64_t rangeOffset;
        int32_t idx;
        int64_t from;
        bool replay; // the block from there goes out under the stored range
        bool stored = true;
        int64_t dumped = 200;
    };
    const Case cases[] = {
        {"a range in flight", false, 180, 0, 180, true},
        // The last block sat in the process queue at the kill: no range for it.
        {"a block never handed over", true, 160, 0, 180, false},
        {"every range committed", true, 180, -2, 200, false},
        // No block was ever taken: the dump names where the first new one began.
        {"no range stored", false, 0, 0, 180, false, false, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDatabase();
        Write("a.log", TenByteLines(20));
        const DevInode old = GetFileDevInode(mTemp.File("a.log"));
        const std::string key = PrimaryKey("a.log", old);
        PrimaryCheckpointPB primary = PrimaryOf("a.log", 2);
        ASSERT_EQ(0, rename(mTemp.File("a.log").c_str(), mTemp.File("a.log.1").c_str()));
        Write("a.log", "a new file with another head\n");
        primary.set_real_path(mTemp.File("a.log.1"));
        PutPrimary(key, primary);
        if (c.stored) {
            PutRange(key, {0, c.rangeOffset, 20, c.committed, 4});
        }

        SaveReader(old, "a.log.1", primary, c.dumped, -2);

        auto reader = CreateExactlyOnce("a.log", 2, old);
        ASSERT_NE(nullptr, reader);
        EXPECT_EQ(c.idx, reader->GetIdxInReaderArray());
        EXPECT_EQ(c.from, reader->GetLastFilePos());
        EXPECT_EQ(c.idx == 0, mLog.Contains({"pooled reader with bytes to read", "back to the front of its queue"}));
        Look(*reader);
        const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
        if (c.idx != 0) {
            EXPECT_TRUE(blocks.empty());
            continue;
        }
        ASSERT_EQ(1U, blocks.size());
        EXPECT_EQ("000000018\n000000019", blocks[0].text);
        EXPECT_EQ(c.replay ? "H0" : "", blocks[0].hashKey);
        EXPECT_EQ(c.replay ? 4U : 0U, blocks[0].sequenceId);
    }
}

// A replayed range whose push was abandoned is read again under its hash key and
// sequence id, and reading goes on behind the committed range as it would have.
TEST_F(ExactlyOnceReaderTest, AnAbandonedPushOfAReplayedRangeReadsItAgain) {
    auto reader = CreateReplaying();
    Look(*reader);
    EXPECT_EQ(TenByteLines(10).substr(0, 99), ModifyHandlerProbe::ReadAndAbandon(*reader));
    EXPECT_EQ((std::vector<uint64_t>{0}), ReplayOffsets(*reader));
    EXPECT_EQ(0, reader->GetLastFilePos());
    EXPECT_EQ(200, reader->GetExactlyOnceOption()->cursor.lastCommittedOffset);
    const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
    ASSERT_EQ(2U, blocks.size());
    EXPECT_EQ(0, blocks[0].offset);
    EXPECT_EQ("H0", blocks[0].hashKey);
    EXPECT_EQ(3U, blocks[0].sequenceId);
    EXPECT_EQ(200, blocks[1].offset);
    EXPECT_EQ(100, blocks[1].length);
}

// As the sender queue does when a block takes slot `slot`: the slot names the block's
// range, uncommitted, and is stored.
void Occupy(LogFileReader& reader, uint32_t slot, RangeBlock& block, CheckpointManagerV2& database) {
    RangeCheckpoint& range = *reader.GetExactlyOnceOption()->rangeCheckpointPtrs[slot];
    range.data.set_read_offset(static_cast<uint64_t>(block.offset));
    range.data.set_read_length(static_cast<uint64_t>(block.length));
    range.data.set_sig_size(block.range->data.sig_size());
    range.data.set_sig_hash(block.range->data.sig_hash());
    range.data.set_committed(false);
    range.block = block.range->block;
    block.range->block = 0;
    range.Save(database);
}

// As the flusher does once the slot's range was delivered.
void Deliver(LogFileReader& reader, uint32_t slot, CheckpointManagerV2& database) {
    reader.GetExactlyOnceOption()->rangeCheckpointPtrs[slot]->Commit(database);
}

// The reader checkpoint goes back only to the first block not delivered: without stored
// ranges (exactly-once turned off, the database lost) a restart neither sends again what
// was delivered nor skips what was not. A block whose events were all dropped counts as
// delivered.
TEST_F(ExactlyOnceReaderTest, TheReaderCheckpointFollowsWhatIsDelivered) {
    LogFileReader::SetReadBufferSize(10240);
    Write("a.log", TenByteLines(3000));
    const DevInode file = GetFileDevInode(mTemp.File("a.log"));
    auto dumped = [&] {
        ReaderCheckpoint checkpoint;
        EXPECT_TRUE(mStore.GetCheckPoint(file, "c", checkpoint));
        return checkpoint.offset;
    };
    auto reader = CreateExactlyOnce("a.log", 2, {}, true);
    Look(*reader);
    std::vector<RangeBlock> blocks = ReadBlocks(*reader);
    ASSERT_EQ(3U, blocks.size());
    reader->DumpMetaToMem(false, 0);
    EXPECT_EQ(0, dumped());

    Occupy(*reader, 0, blocks[0], *mDatabase);
    Occupy(*reader, 1, blocks[1], *mDatabase);
    Deliver(*reader, 0, *mDatabase);
    reader->DumpMetaToMem(false, 0);
    EXPECT_EQ(blocks[1].offset, dumped());
    // The third block's events were all dropped; the second is still in flight.
    blocks[2].range.reset();
    reader->DumpMetaToMem(false, 0);
    EXPECT_EQ(blocks[1].offset, dumped());
    Deliver(*reader, 1, *mDatabase);
    reader->DumpMetaToMem(false, 0);
    EXPECT_EQ(30000, dumped());
    reader.reset();

    // Exactly-once turned off: the plain reader made from the dump reads only what came after.
    Write("a.log", TenByteLines(10), true);
    auto plain = Create("a.log");
    EXPECT_EQ(30000, plain->GetLastFilePos());
}

// ext4 hands a deleted file's inode to the next file made: the next app.log has the key
// of a file read before. The ranges of the old file, still in flight, are not stored
// over the new file's, nor its primary checkpoint, nor does its reader mark the new one
// for collection; after a restart the new file replays its own range. The new file is
// the old one written anew with another head: the same inode for certain.
TEST_F(ExactlyOnceReaderTest, AFileThatTakesAnInodeStartsAsANewFile) {
    Write("a.log", "old " + TenByteLines(30));
    const std::string key = PrimaryKey("a.log");
    const DevInode reused = GetFileDevInode(mTemp.File("a.log"));
    auto oldReader = CreateExactlyOnce("a.log", 2, reused, true);
    Look(*oldReader);
    std::vector<RangeBlock> oldBlocks = ReadBlocks(*oldReader);
    ASSERT_EQ(1U, oldBlocks.size());
    Occupy(*oldReader, 0, oldBlocks[0], *mDatabase);

    // The old file is gone; the new one has its name and inode and another head.
    Write("a.log", "new " + TenByteLines(10));
    auto newReader = CreateExactlyOnce("a.log", 2, reused, true);
    EXPECT_TRUE(mLog.Contains({"ignore primary checkpoint and delete range checkpoints"}));
    Look(*newReader);
    std::vector<RangeBlock> newBlocks = ReadBlocks(*newReader);
    ASSERT_EQ(1U, newBlocks.size());
    Occupy(*newReader, 0, newBlocks[0], *mDatabase);
    const std::string newHashKey = newReader->GetExactlyOnceOption()->rangeCheckpointPtrs[0]->data.hash_key();

    // The old range is delivered now, and its reader goes.
    Deliver(*oldReader, 0, *mDatabase);
    oldReader->UpdatePrimaryCheckpointSignature();
    oldReader.reset();
    EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
    const std::optional<PrimaryCheckpointPB> primary = StoredPrimary(key);
    ASSERT_TRUE(primary.has_value());
    EXPECT_EQ(newReader->GetLastFileSignatureSize(), primary->sig_size());

    // A restart.
    newReader.reset();
    newBlocks.clear();
    auto again = CreateExactlyOnce("a.log", 2, reused);
    EXPECT_EQ(0, again->GetLastFilePos());
    Look(*again);
    const std::vector<RangeBlock> replayed = ReadBlocks(*again);
    ASSERT_EQ(1U, replayed.size());
    EXPECT_EQ(newHashKey, replayed[0].hashKey);
    EXPECT_EQ(("new " + TenByteLines(10)).size() - 1, replayed[0].text.size());
}

// A range stored by the reader of another file (a database that holds one from before):
// the file's own reader takes a new range for the slot, read from the stored position on.
TEST_F(ExactlyOnceReaderTest, ARangeOfAnotherFileIsNotTakenOver) {
    Write("a.log", TenByteLines(30));
    const std::string key = PrimaryKey("a.log");
    PutPrimary(key, PrimaryOf("a.log", 2));
    PutRange(key, {0, 0, 100, false, 3});
    RangeCheckpointPB foreign;
    std::string value;
    ASSERT_TRUE(mDatabase->Read(GenerateRangeCheckpointKey(key, 0), value) && foreign.ParseFromString(value));
    const std::string otherHead = "another head\n";
    foreign.set_sig_size(static_cast<uint32_t>(otherHead.size()));
    foreign.set_sig_hash(HashSignatureString(otherHead.data(), static_cast<int32_t>(otherHead.size())));
    ASSERT_TRUE(mDatabase->Write(GenerateRangeCheckpointKey(key, 0), foreign.SerializeAsString()));

    auto reader = CreateExactlyOnce("a.log", 2);
    EXPECT_TRUE(mLog.Contains({"range checkpoint of another file, forget it"}));
    const RangeCheckpoint& slot = *reader->GetExactlyOnceOption()->rangeCheckpointPtrs[0];
    EXPECT_NE("H0", slot.data.hash_key());
    EXPECT_EQ(1U, slot.data.sequence_id());
    EXPECT_TRUE(ReplayOffsets(*reader).empty());
}

// A configuration change makes every reader again. The reader made for the file takes
// over the state and the position of the one before, whose blocks stay queued: nothing
// is read twice, whether the old reader is gone by then or not.
TEST_F(ExactlyOnceReaderTest, AReaderMadeAgainAtAConfigurationChangeGoesOnWhereTheOldOneStopped) {
    for (bool oldGoneFirst : {true, false}) {
        SCOPED_TRACE(oldGoneFirst ? "old reader gone first" : "old reader still there");
        FreshDatabase();
        LogFileReader::SetReadBufferSize(10240);
        Write("a.log", TenByteLines(2000));
        auto reader = CreateExactlyOnce("a.log", 2, {}, true);
        Look(*reader);
        std::vector<RangeBlock> blocks = ReadBlocks(*reader);
        ASSERT_EQ(2U, blocks.size());
        // The first block in flight, the second still in the process queue.
        Occupy(*reader, 0, blocks[0], *mDatabase);
        const auto option = reader->GetExactlyOnceOption();
        reader->OfferExactlyOnceHandOver();
        reader->DumpMetaToMem(false, 0);
        if (oldGoneFirst) {
            reader.reset();
            EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
        }

        Write("a.log", TenByteLines(10), true);
        auto again = CreateExactlyOnce("a.log", 2);
        EXPECT_EQ(option, again->GetExactlyOnceOption());
        EXPECT_EQ(20000, again->GetLastFilePos());
        reader.reset();
        EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
        EXPECT_TRUE(ExactlyOnceQueueManager::GetInstance()->HasProcessQueue(option->fbKey));
        Look(*again);
        const std::vector<RangeBlock> read = ReadBlocks(*again);
        ASSERT_EQ(1U, read.size());
        EXPECT_EQ(20000, read[0].offset);
        EXPECT_EQ("", read[0].hashKey);
        again.reset();
        EXPECT_EQ(1U, mDatabase->GetMarkedCountForTest());
    }
}

// A state given up at a configuration change that no reader takes (the file or its
// configuration gone) is released after a while.
TEST_F(ExactlyOnceReaderTest, AnUnclaimedStateIsReleasedLater) {
    Write("a.log", TenByteLines(30));
    Write("b.log", TenByteLines(30));
    auto reader = CreateExactlyOnce("a.log", 2, {}, true);
    const QueueKey fbKey = reader->GetExactlyOnceOption()->fbKey;
    reader->OfferExactlyOnceHandOver();
    reader.reset();
    EXPECT_EQ(0U, mDatabase->GetMarkedCountForTest());
    mClock.Advance(int64_t{600} * 1000000);
    // Any reader made later lets it go.
    auto other = CreateExactlyOnce("b.log", 2, {}, true);
    EXPECT_EQ(1U, mDatabase->GetMarkedCountForTest());
    EXPECT_FALSE(ExactlyOnceQueueManager::GetInstance()->DeleteQueue(fbKey));
}

// A start while the checkpoint database cannot be opened (a full disk): the reader holds
// its file, its events waiting, instead of reading without ranges; once the database
// opens it reads with ranges.
TEST_F(ExactlyOnceReaderTest, WithoutItsDatabaseAReaderHoldsItsFile) {
    mDatabase.reset();
    FakeWallClock clock;
    const std::string dir = mTemp.File("db");
    std::filesystem::remove_all(dir);
    Write("db", "a regular file where the database would be");
    CheckpointManagerV2::Options options;
    options.dir = dir;
    options.runGCThread = false;
    options.clock = clock.AsClock();
    mDatabase = std::make_unique<CheckpointManagerV2>(std::move(options));
    SetReaderExactlyOnceDatabase(mDatabase.get());
    ASSERT_FALSE(mDatabase->IsOpen());

    Write("a.log", TenByteLines(30));
    auto reader = CreateExactlyOnce("a.log", 2, {}, true);
    const QueueKey held = reader->GetPushQueueKey();
    EXPECT_FALSE(ProcessQueueManager::GetInstance()->IsValidToPush(held));
    Look(*reader);
    EXPECT_TRUE(ReadBlocks(*reader).empty());
    EXPECT_EQ(0, reader->GetLastFilePos());

    std::filesystem::remove(dir);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(ProcessQueueManager::GetInstance()->IsValidToPush(held));
    const std::vector<RangeBlock> blocks = ReadBlocks(*reader);
    ASSERT_EQ(1U, blocks.size());
    EXPECT_EQ(0, blocks[0].offset);
    ASSERT_NE(nullptr, reader->GetExactlyOnceOption());
    EXPECT_NE(held, reader->GetPushQueueKey());
    EXPECT_TRUE(StoredPrimary(PrimaryKey("a.log")).has_value());
}

} // namespace
} // namespace ferrow::test
