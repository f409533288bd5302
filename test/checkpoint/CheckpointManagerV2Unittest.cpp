/*
 * Checks the LevelDB-backed checkpoint store: its key format, its writes, the deletion of marked,
 * expired or orphaned keys, and its behaviour when the disk or the process fails. A typical test
 * puts records straight into a database, opens a manager on it, moves the fake clock or injects a
 * fault, then compares return values, logs, alarms and the keys left behind. LevelDB lets one
 * holder open a directory at a time, so a manager has to be closed before records are crafted or
 * keys listed. Most tests leave the collection thread off and call the passes themselves, which
 * keeps the order of events fixed.
 */
#include "checkpoint/CheckpointManagerV2.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "checkpoint/CheckPointManager.h"
#include "checkpoint/RangeCheckpoint.h"
#include "protobuf/zaq/checkpoint.pb.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow::test {
namespace {

using namespace std::chrono_literals;

// Ages are built from this against the default expiry of 21600 seconds: 1 * kHour is 3600 and
// still alive, 7 * kHour is 25200 and expired.
constexpr int64_t kHour = 3600;

// Fails every write of the database's files while `failWrites` is set, and counts the
// syncs (one per synchronous batch).
class FaultyEnv : public leveldb::EnvWrapper {
public:
    // Calls that are not overridden here go through EnvWrapper to the real file system, so reads,
    // renames and locks behave as usual while writes fail.
    FaultyEnv() : EnvWrapper(leveldb::Env::Default()) {}

    // New and appendable files are both wrapped; a file opened through an unwrapped path would
    // escape the injected failure and the counters.
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
        return Wrap(target()->NewWritableFile(name, file), file);
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** file) override {
        return Wrap(target()->NewAppendableFile(name, file), file);
    }

    // Looked at on each append rather than when a file is opened, so setting it also breaks files
    // that are already open. The three members are atomic because LevelDB may write from its
    // background thread as well.
    std::atomic<bool> failWrites{false};
    std::atomic<int> syncs{0};
    std::atomic<int> appends{0};

private:
    class File : public leveldb::WritableFile {
    public:
        File(FaultyEnv& env, leveldb::WritableFile* inner) : mEnv(env), mInner(inner) {}
        leveldb::Status Append(const leveldb::Slice& data) override {
            // The check comes before the counter, so appends counts only the data handed on to the
            // real file.
            if (mEnv.failWrites) {
                return leveldb::Status::IOError("injected write failure");
            }
            ++mEnv.appends;
            return mInner->Append(data);
        }
        leveldb::Status Close() override { return mInner->Close(); }
        leveldb::Status Flush() override { return mInner->Flush(); }
        leveldb::Status Sync() override {
            ++mEnv.syncs;
            return mInner->Sync();
        }

    private:
        // A reference, so the environment must outlive every file made through it: a test with a
        // local FaultyEnv has to close its manager before the environment goes out of scope.
        FaultyEnv& mEnv;
        std::unique_ptr<leveldb::WritableFile> mInner;
    };

    // On success the file just opened is replaced by a wrapper that owns it, and LevelDB then
    // deletes the wrapper. On failure the pointer is left as it was, since there is nothing to
    // wrap.
    leveldb::Status Wrap(leveldb::Status status, leveldb::WritableFile** file) {
        if (status.ok()) {
            *file = new File(*this, *file);
        }
        return status;
    }
};

// Counts the reads of each key, as the scans issue them.
class CountingManager : public CheckpointManagerV2 {
public:
    using CheckpointManagerV2::CheckpointManagerV2;
    bool Read(const std::string& key, std::string& value) override {
        // Counted before the lookup, so reads of absent keys count too. The map has no lock, which
        // is why this class is used without the collection thread.
        ++reads[key];
        return CheckpointManagerV2::Read(key, value);
    }
    std::map<std::string, int> reads;
};

// Serializes a complete primary record for one fixed file. Tests vary the concurrency, which
// decides how many range slots belong to the primary, the update time, which decides expiry, and
// the inode, which makes it another file or simply a different value.
std::string Primary(const std::string& config, uint32_t concurrency, int64_t updateTime, uint64_t inode = 2) {
    PrimaryCheckpointPB pb;
    pb.set_concurrency(concurrency);
    pb.set_sig_size(10);
    pb.set_sig_hash(99);
    pb.set_config_name(config);
    pb.set_log_path("/var/log/app.log");
    pb.set_real_path("/var/log/app.log");
    pb.set_dev(1);
    pb.set_inode(inode);
    pb.set_update_time(static_cast<int32_t>(updateTime));
    return pb.SerializeAsString();
}

// Serializes a complete range record in which only the update time and the committed flag vary.
// The key is not part of the record, so the same bytes can stand under any slot.
std::string Range(int64_t updateTime, bool committed = false) {
    RangeCheckpointPB pb;
    pb.set_hash_key("h");
    pb.set_sequence_id(1);
    pb.set_read_offset(0);
    pb.set_read_length(10);
    pb.set_update_time(static_cast<int32_t>(updateTime));
    pb.set_committed(committed);
    return pb.SerializeAsString();
}

using Entries = std::vector<std::pair<std::string, std::string>>;

class CheckpointManagerV2Test : public ::testing::Test {
protected:
    // Throws away alarms raised before the test, so that the exact counts expected later start
    // from zero.
    void SetUp() override { TakeAlarms(); }

    std::string DbPath() const { return mDir.File("db"); }
    // Whole seconds, the unit of the stored update times; a millisecond advance may therefore
    // leave this value unchanged.
    int64_t Now() const { return std::chrono::system_clock::to_time_t(mClock.Now()); }
    void Advance(int64_t seconds) { mClock.Advance(std::chrono::seconds(seconds)); }

    // The options point to the fixture's clock and file checkpoints, so the manager must not
    // outlive the fixture. Without a thread, nothing is collected until the test calls a pass.
    CheckpointManagerV2::Options MakeOptions(bool thread = false) {
        CheckpointManagerV2::Options options;
        options.dir = DbPath();
        options.clock = mClock.AsClock();
        options.fileCheckpoints = &mFileCheckpoints;
        options.runGCThread = thread;
        return options;
    }
    CheckpointManagerV2& Open(leveldb::Env* env = nullptr) {
        CheckpointManagerV2::Options options = MakeOptions();
        options.env = env;
        // The new manager is built before the assignment destroys an old one, and the old one
        // would still hold the database lock. A test that opens twice on the same directory must
        // therefore reset mManager in between.
        mManager = std::make_unique<CheckpointManagerV2>(options);
        return *mManager;
    }

    // Writes entries straight into the database; the manager must be closed.
    void Craft(const Entries& entries) {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        // A failed ASSERT returns from this helper only; the calling test runs on with the failure
        // recorded.
        ASSERT_TRUE(leveldb::DB::Open(options, DbPath(), &db).ok());
        leveldb::WriteBatch batch;
        for (const auto& [key, value] : entries) {
            batch.Put(key, value);
        }
        ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
        delete db;
    }
    // Every key of the database, after closing the manager.
    std::vector<std::string> KeysAfterClose() {
        // Closing comes first because the open below needs the database lock. The options leave
        // create_if_missing off, so a database that was not there shows up as a failure instead of
        // as an empty list.
        mManager.reset();
        leveldb::DB* db = nullptr;
        leveldb::Options options;
        EXPECT_TRUE(leveldb::DB::Open(options, DbPath(), &db).ok());
        std::vector<std::string> keys;
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            keys.push_back(it->key().ToString());
        }
        // LevelDB requires iterators to be gone before their database is deleted, so the order of
        // these two lines matters.
        it.reset();
        delete db;
        return keys;
    }
    bool Has(const std::string& key) {
        std::string value;
        // Uses Read and not GetCheckpoint, because GetCheckpoint takes a primary back from
        // collection: asking whether a key is still there would then keep it there.
        return mManager->Read(key, value);
    }
    // One whole pass, targeted at configuration "cfg" or in the background.
    static void ScanAll(CheckpointManagerV2& manager,
                        bool targeted,
                        PrimaryCheckpointList& found,
                        std::vector<std::string>& keys) {
        // An empty configuration list selects the background kind of scan. The keys to delete are
        // only gathered in the last list, so a test can inspect them, and nothing goes until the
        // caller deletes them.
        manager.scanCheckpoints(
            targeted ? std::vector<std::string>{"cfg"} : std::vector<std::string>{}, &found, keys, 0);
    }
    std::vector<RaisedAlarm> V2Alarms() {
        std::vector<RaisedAlarm> alarms;
        // Taking empties the store of alarms, so each call reports what was raised since the
        // previous one. Alarms of other types are dropped along the way.
        for (RaisedAlarm& alarm : TakeAlarms()) {
            if (alarm.type == "CHECKPOINT_V2_ALARM") {
                alarms.push_back(std::move(alarm));
            }
        }
        return alarms;
    }

    // Puts back the flags that tests assign directly, such as the collection interval and the
    // ratio, so that no test inherits another's values.
    gflags::FlagSaver mFlags;
    FakeWallClock mClock;
    TempDir mDir;
    LogCapture mLog;
    CheckPointManager mFileCheckpoints;
    // Declared last and so destroyed first, while the clock, the directory and the file
    // checkpoints it was given are still alive.
    std::unique_ptr<CheckpointManagerV2> mManager;
};

TEST(CheckpointKeysTest, RangeKeysAndTheirPrimaries) {
    EXPECT_EQ("cfg-/a.log-1-2_0_r", GenerateRangeCheckpointKey("cfg-/a.log-1-2", 0));
    // The largest 32-bit slot has to print as an unsigned number; a signed conversion would put -1
    // into the key.
    EXPECT_EQ("p-1-2_4294967295_r", GenerateRangeCheckpointKey("p-1-2", 4294967295U));

    // The entry already in the list shows that keys are appended and not substituted. A
    // concurrency of 0 adds none, and 3 adds slots 0 to 2.
    std::vector<std::string> keys{"kept"};
    AppendRangeCheckpointKeys("p-1-2", 0, keys);
    EXPECT_EQ(std::vector<std::string>{"kept"}, keys);
    AppendRangeCheckpointKeys("p-1-2", 3, keys);
    EXPECT_EQ((std::vector<std::string>{"kept", "p-1-2_0_r", "p-1-2_1_r", "p-1-2_2_r"}), keys);

    struct Case {
        const char* name;
        const char* key;
        bool isRange;
        bool hasPrimary;
        const char* primary;
    };
    // The primary is what stands before the last but one underscore, so the underscore inside
    // a_b.log survives. It needs at least two characters: xy_1_r yields xy, while x_1_r is still a
    // range key but has no primary.
    const Case cases[] = {
        {"a range key", "cfg-/a_b.log-1-2_7_r", true, true, "cfg-/a_b.log-1-2"},
        {"a primary key", "cfg-/a.log-1-2", false, false, ""},
        {"the empty key counts as primary", "", false, false, ""},
        {"a one-character prefix has no primary", "x_1_r", true, false, ""},
        {"a two-character prefix is a primary", "xy_1_r", true, true, "xy"},
        {"one underscore has no primary", "abc_r", true, false, ""},
        {"no underscore has no primary", "r", true, false, ""},
        {"an empty prefix has no primary", "__r", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.isRange, IsRangeCheckpointKey(c.key));
        // The primary is asked for range keys only, so the table makes no statement about what the
        // lookup does with a primary key.
        if (!c.isRange) {
            continue;
        }
        std::string primary;
        EXPECT_EQ(c.hasPrimary, GetPrimaryKeyOfRangeKey(c.key, primary));
        // The output string is compared only after a success; its content after a failed lookup is
        // not part of what is checked.
        if (c.hasPrimary) {
            EXPECT_EQ(c.primary, primary);
        }
    }
}

TEST_F(CheckpointManagerV2Test, FlagsAreRegisteredWithTheirDefaults) {
    // The default of 0.1 is listed as 0.10000000000000001 because gflags prints doubles with 17
    // significant digits.
    ExpectFlags({
        {"ferrow_checkpoint_check_gc_interval_sec", "int32", "60", "60 seconds"},
        {"ferrow_checkpoint_gc_threshold_sec", "int32", "1800", "30 minutes"},
        {"ferrow_checkpoint_max_gc_count_ratio_per_round", "double", "0.10000000000000001", "10%"},
        {"ferrow_checkpoint_max_used_time_per_round_in_msec", "int64", "500", "500ms"},
        {"ferrow_checkpoint_expired_threshold_sec", "int32", "21600", "6 hours"},
        {"max_exactly_once_concurrency", "int32", "512", ""},
    });
}

TEST_F(CheckpointManagerV2Test, WritesReadsAndReportsAMissingKeyAtDebugOnly) {
    CheckpointManagerV2& manager = Open();
    ASSERT_TRUE(manager.IsOpen());
    EXPECT_TRUE(mLog.Contains({"debug", "path:" + DbPath(), "method:open", "checkpoint database opened:"}));
    EXPECT_TRUE(manager.Write("p-1-2", "value"));
    std::string value;
    EXPECT_TRUE(manager.Read("p-1-2", value));
    EXPECT_EQ("value", value);

    mLog.Clear();
    EXPECT_FALSE(manager.Read("missing-1-2", value));
    EXPECT_FALSE(manager.GetCheckpoint("missing-1-2", value));
    // Exactly one line per call: the NotFound is logged at debug, with no alarm, since a file
    // without a checkpoint is an ordinary case and not a database failure.
    ASSERT_EQ(2U, mLog.Lines().size());
    EXPECT_EQ(2U, mLog.Count({"debug", "not ok when read checkpoint:missing-1-2", "status:NotFound"}));
    EXPECT_TRUE(V2Alarms().empty());
}

TEST_F(CheckpointManagerV2Test, RangeSaveStampsAndStoresCompleteRecordsOnly) {
    CheckpointManagerV2& manager = Open();
    RangeCheckpoint range;
    range.key = GenerateRangeCheckpointKey("p-1-2", 3);
    range.data.set_hash_key("h");
    range.data.set_sequence_id(7);
    range.data.set_read_offset(100);
    range.data.set_read_length(50);
    range.data.set_committed(true);
    range.Save(manager);
    // Save writes the time into the caller's record before serializing it. That is why the
    // caller's copy and the stored bytes can be compared whole further down.
    EXPECT_EQ(Now(), range.data.update_time());
    std::string value;
    ASSERT_TRUE(manager.Read("p-1-2_3_r", value));
    RangeCheckpointPB stored;
    ASSERT_TRUE(stored.ParseFromString(value));
    EXPECT_EQ(range.data.SerializeAsString(), stored.SerializeAsString());

    // Only the sequence id is filled in, so the record is incomplete and Save must store nothing;
    // a partial range could not be parsed back later.
    RangeCheckpoint incomplete;
    incomplete.key = "p-1-2_4_r";
    incomplete.data.set_sequence_id(1);
    incomplete.Save(manager);
    EXPECT_FALSE(manager.Read("p-1-2_4_r", value));
}

TEST_F(CheckpointManagerV2Test, BatchesUpdateAndDeletePrimariesWithTheirRanges) {
    FaultyEnv env;
    CheckpointManagerV2::Options options = MakeOptions();
    options.env = &env;
    options.syncWrite = true;
    mManager = std::make_unique<CheckpointManagerV2>(options);
    CheckpointManagerV2& manager = *mManager;

    // The baseline is taken after opening, because LevelDB already writes its own files then. An
    // empty list must not cost even an empty batch.
    const int appendsBefore = env.appends;
    EXPECT_EQ(0U, manager.DeleteCheckpoints({}));
    EXPECT_EQ(appendsBefore, env.appends.load());

    PrimaryCheckpointPB a;
    a.ParseFromString(Primary("cfg", 2, Now()));
    PrimaryCheckpointPB b;
    b.ParseFromString(Primary("cfg", 3, Now(), 3));
    PrimaryCheckpointPB incomplete;
    incomplete.set_config_name("cfg");
    int syncs = env.syncs;
    bool ok = false;
    // One bad entry is logged and left out while the other two are written, and the batch still
    // counts as successful. The return value is 0 here as it is for a failed batch, so the outcome
    // has to be read from ok.
    EXPECT_EQ(0U, manager.UpdatePrimaryCheckpoints({{"a-1-2", a}, {"bad-1-9", incomplete}, {"b-1-3", b}}, &ok));
    EXPECT_TRUE(ok);
    // A single sync for both records shows that they went out in one batch and not in separate
    // writes.
    EXPECT_EQ(syncs + 1, env.syncs.load());
    EXPECT_TRUE(mLog.Contains({"error", "method:UpdatePrimaryCheckpoints", "count:3", "serialize error:bad-1-9"}));
    EXPECT_TRUE(Has("a-1-2"));
    EXPECT_TRUE(Has("b-1-3"));
    EXPECT_FALSE(Has("bad-1-9"));

    // Slot 1 of the second primary is left out on purpose: the delete names slots 0 to 2 from the
    // concurrency of 3, and an absent key must do no harm.
    for (const char* key : {"a-1-2_0_r", "a-1-2_1_r", "a-1-2_2_r", "b-1-3_0_r", "b-1-3_2_r", "c-1-4"}) {
        ASSERT_TRUE(manager.Write(key, Range(Now())));
    }
    syncs = env.syncs;
    manager.DeletePrimaryCheckpoints({{"a-1-2", a}, {"b-1-3", b}});
    EXPECT_EQ(syncs + 1, env.syncs.load());
    // Slot 2 lies beyond the first primary's concurrency of 2.
    EXPECT_EQ((std::vector<std::string>{"a-1-2_2_r", "c-1-4"}), KeysAfterClose());
    EXPECT_TRUE(V2Alarms().empty());
}

TEST_F(CheckpointManagerV2Test, GCRoundDeletesATenthOfTheDueKeysPlusOne) {
    Entries entries;
    for (int i = 0; i < 25; ++i) {
        const std::string key = "cfg-/f-1-" + std::to_string(100 + i);
        entries.emplace_back(key, Primary("cfg", 2, Now()));
        entries.emplace_back(key + "_0_r", Range(Now()));
        entries.emplace_back(key + "_1_r", Range(Now()));
    }
    Craft(entries);
    CheckpointManagerV2& manager = Open();
    for (int i = 0; i < 25; ++i) {
        manager.MarkGC("cfg-/f-1-" + std::to_string(100 + i));
    }
    // At 1799 seconds no mark is due; the one second added later reaches the threshold of 1800
    // exactly, which already counts as due.
    Advance(FLAGS_ferrow_checkpoint_gc_threshold_sec - 1);
    manager.GCRound();
    EXPECT_EQ(25U, manager.GetMarkedCountForTest());

    Advance(1);
    manager.GCRound();
    // The ratio of 0.1 gives 2.5 of 25 due keys, cut to 2, plus one makes 3 deletions. That leaves
    // 22 marks, and of the 75 stored keys 3 * 3 = 9 are gone, leaving 66.
    EXPECT_EQ(22U, manager.GetMarkedCountForTest());
    // The names run from 100 to 124, so the prefix ending in 1 matches each of them, whichever
    // three the round picked.
    EXPECT_EQ(3U, mLog.Count({"info", "GC checkpoint:cfg-/f-1-1", "time:1800", "checkpoint:concurrency: 2"}));
    const std::vector<std::string> keys = KeysAfterClose();
    EXPECT_EQ(66U, keys.size());
    // Whole primaries went, never a range key alone.
    size_t primaries = 0;
    for (const std::string& key : keys) {
        primaries += IsRangeCheckpointKey(key) ? 0 : 1;
    }
    EXPECT_EQ(22U, primaries);
}

TEST_F(CheckpointManagerV2Test, MarksFollowReadersAndKeepTheirFirstTime) {
    Craft({{"back-1-2", Primary("cfg", 1, Now())},
           {"back-1-2_0_r", Range(Now())},
           {"remarked-1-3", Primary("cfg", 1, Now())},
           {"ranged-1-4", Primary("cfg", 1, Now())},
           {"ranged-1-4_0_r", Range(Now())}});
    CheckpointManagerV2& manager = Open();
    const int64_t threshold = FLAGS_ferrow_checkpoint_gc_threshold_sec;
    manager.MarkGC("back-1-2");
    manager.MarkGC("remarked-1-3");
    manager.MarkGC("ranged-1-4");
    Advance(threshold - 10);

    std::string value;
    // Reading a primary through GetCheckpoint means that a reader has it again, so its mark is
    // withdrawn and only two marks remain.
    ASSERT_TRUE(manager.GetCheckpoint("back-1-2", value));
    EXPECT_TRUE(mLog.Contains({"debug", "bring checkpoint back from GC:back-1-2"}));
    // A range key read leaves its primary's mark alone.
    ASSERT_TRUE(manager.GetCheckpoint("ranged-1-4_0_r", value));
    // Marked again at 1790 seconds. If this restarted the wait, the key would be just 10 seconds
    // old when the rounds below run and would stay.
    manager.MarkGC("remarked-1-3");
    EXPECT_EQ(2U, manager.GetMarkedCountForTest());

    // Both due from their first mark: two passes of one deletion each take them.
    Advance(10);
    // With two due marks the limit is 0.2 cut to 0, plus one, so a single round deletes one
    // primary and the second round is needed for the other.
    manager.GCRound();
    manager.GCRound();
    EXPECT_FALSE(Has("remarked-1-3"));
    EXPECT_FALSE(Has("ranged-1-4"));
    EXPECT_FALSE(Has("ranged-1-4_0_r"));
    // Far beyond the threshold, to tell a withdrawn mark from one that was merely postponed.
    Advance(threshold * 4);
    manager.GCRound();
    EXPECT_TRUE(Has("back-1-2"));
    EXPECT_TRUE(Has("back-1-2_0_r"));
}

TEST_F(CheckpointManagerV2Test, UnreadableMarkedKeysLoseTheirMarkUncounted) {
    Craft({{"garbage-1-9", "not a checkpoint"}});
    CheckpointManagerV2& manager = Open();
    // A ratio of 0 leaves only the extra one, so a round may delete a single checkpoint.
    FLAGS_ferrow_checkpoint_max_gc_count_ratio_per_round = 0;
    for (int i = 0; i < 5; ++i) {
        manager.MarkGC("gone-1-" + std::to_string(i));
    }
    manager.MarkGC("garbage-1-9");
    Advance(FLAGS_ferrow_checkpoint_gc_threshold_sec);
    // A limit of one deletion, yet all six are visited: none of them counts.
    manager.GCRound();
    EXPECT_EQ(0U, manager.GetMarkedCountForTest());
    EXPECT_EQ(6U, mLog.Count({"error", "read or parse error when GC checkpoint:"}));
    // Losing the mark does not delete the record: a round cannot tell the concurrency of an
    // unparsable primary and leaves it for a scan to remove.
    EXPECT_TRUE(Has("garbage-1-9"));
}

TEST_F(CheckpointManagerV2Test, GCRoundStopsAtItsTimeBudget) {
    LogCapture quiet(3);
    CheckpointManagerV2& manager = Open();
    for (int i = 0; i < 100000; ++i) {
        manager.MarkGC("gone-1-" + std::to_string(i));
    }
    Advance(FLAGS_ferrow_checkpoint_gc_threshold_sec);
    int visits = 0;
    // Each visit costs one fake millisecond, so the default budget of 500 ms ends the round after
    // exactly 500 visits on a machine of whatever speed. The marked keys are not stored and so do
    // not count as deletions, which keeps the ratio limit out of play.
    manager.SetVisitHookForTest([&] {
        ++visits;
        mClock.Advance(1ms);
    });
    manager.GCRound();
    EXPECT_EQ(500, visits);
    EXPECT_EQ(100000U - 500U, manager.GetMarkedCountForTest());
}

TEST_F(CheckpointManagerV2Test, TargetedScanKeepsListedConfigsOnly) {
    const int64_t now = Now();
    Craft({{"gone-/f-1-2", Primary("gone", 2, now)},
           {"gone-/f-1-2_0_r", Range(now)},
           {"gone-/f-1-2_1_r", Range(now)},
           {"kept-/f-1-3", Primary("kept", 1, now, 3)},
           {"kept-/f-1-3_0_r", Range(now)},
           {"kept-/f-1-4", Primary("kept", 1, now, 4)},
           {"kept-/f-1-4_0_r", Range(now)}});
    auto* fileCheckpoint = new CheckPoint();
    // Device 1 and inode 3 with the same configuration name are the identity of kept-/f-1-3, so
    // that primary is already covered by a file checkpoint.
    fileCheckpoint->mDevInode = DevInode(1, 3);
    fileCheckpoint->mConfigName = "kept";
    mFileCheckpoints.AddCheckPoint(fileCheckpoint);
    CheckpointManagerV2& manager = Open();

    const PrimaryCheckpointList found = manager.ScanCheckpoints({"kept", "other"});
    // The covered primary is neither returned nor deleted. The three deletions are the unlisted
    // configuration's primary and its two slots, taken from its concurrency of 2.
    ASSERT_EQ(1U, found.size());
    EXPECT_EQ("kept-/f-1-4", found[0].first);
    EXPECT_EQ(4U, found[0].second.inode());
    EXPECT_TRUE(mLog.Contains({"info", "config name not found, delete:gone-/f-1-2", "checkpoint:concurrency: 2"}));
    EXPECT_TRUE(mLog.Contains({"debug", "existing v1 checkpoint, skip:kept-/f-1-3"}));
    EXPECT_TRUE(mLog.Contains({"info",
                               "finish scanning checkpoints for exactly once configs:",
                               "checkpoint count:1",
                               "delete count:3"}));
    EXPECT_EQ((std::vector<std::string>{"kept-/f-1-3", "kept-/f-1-3_0_r", "kept-/f-1-4", "kept-/f-1-4_0_r"}),
              KeysAfterClose());
}

TEST_F(CheckpointManagerV2Test, UnparsablePrimaryGoesWithEveryPossibleRange) {
    Craft({{"bad-/f-1-2", "not a checkpoint"},
           {"bad-/f-1-2_0_r", Range(Now())},
           {"bad-/f-1-2_511_r", Range(Now())},
           {"bad-/f-1-2_512_r", Range(Now())}});
    CheckpointManagerV2& manager = Open();
    std::vector<std::string> keys;
    manager.scanCheckpoints({"cfg"}, nullptr, keys, 0);
    // The concurrency of an unparsable record is unknown, so all slots up to
    // max_exactly_once_concurrency are named: the primary plus 512 slots makes 513, though only
    // two of those slots are stored.
    ASSERT_EQ(513U, keys.size());
    EXPECT_EQ("bad-/f-1-2", keys.front());
    EXPECT_EQ("bad-/f-1-2_511_r", keys.back());
    EXPECT_TRUE(mLog.Contains({"error", "parse primary checkpoint error, delete:bad-/f-1-2"}));

    EXPECT_TRUE(manager.ScanCheckpoints({"cfg"}).empty());
    // Slot 512 is no slot of any primary; the next sweep takes it as an orphan.
    EXPECT_EQ(std::vector<std::string>{"bad-/f-1-2_512_r"}, KeysAfterClose());
}

TEST_F(CheckpointManagerV2Test, ExpiryNeedsEveryRangeToBeOld) {
    struct Case {
        const char* name;
        int64_t rangeAge;
        bool deleted;
    };
    // The primary and slot 1 are seven hours old in both cases, past the limit of six. Only the
    // age of slot 0 differs, so one young range is enough to keep the whole group.
    const Case cases[] = {
        {"a range of an hour ago keeps it", 1 * kHour, false},
        {"ranges of seven hours ago let it go", 7 * kHour, true},
    };
    for (bool targeted : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (targeted ? ", targeted" : ", background"));
            // Every round reuses the same path, and leftovers would change the result. This works
            // only because the previous round closed its manager at its end.
            std::filesystem::remove_all(DbPath());
            const int64_t now = Now();
            Craft({{"cfg-/f-1-2", Primary("cfg", 2, now - 7 * kHour)},
                   {"cfg-/f-1-2_0_r", Range(now - c.rangeAge)},
                   {"cfg-/f-1-2_1_r", Range(now - 7 * kHour)}});
            CheckpointManagerV2& manager = Open();
            PrimaryCheckpointList found;
            std::vector<std::string> keys;
            ScanAll(manager, targeted, found, keys);
            if (c.deleted) {
                EXPECT_TRUE(found.empty());
                EXPECT_EQ((std::vector<std::string>{"cfg-/f-1-2", "cfg-/f-1-2_0_r", "cfg-/f-1-2_1_r"}), keys);
                EXPECT_TRUE(mLog.Contains({"info", "no more alive range checkpoint, delete:cfg-/f-1-2"}));
            } else {
                ASSERT_EQ(1U, found.size());
                EXPECT_TRUE(keys.empty());
            }
            // Slot 1 is reported as expired even when slot 0 keeps the group alive: expiry is
            // judged for each range and the decision is made for the primary.
            EXPECT_TRUE(mLog.Contains({"debug", "range checkpoint expired:cfg-/f-1-2_1_r"}));
            mManager.reset();
            // The log is shared by all rounds, so a message left from one would satisfy the checks
            // of the next.
            mLog.Clear();
        }
    }
}

TEST_F(CheckpointManagerV2Test, OrphanRangesCostOneReadOfTheirPrimary) {
    Entries entries;
    for (int i = 0; i < 1000; ++i) {
        entries.emplace_back(GenerateRangeCheckpointKey("gone-/f-1-2", i), Range(Now()));
    }
    // The prefix is a single character, which names no primary, so this key is invalid by itself
    // and is deleted without a lookup of a primary.
    entries.emplace_back("x_1_r", Range(Now()));
    Craft(entries);
    auto manager = std::make_unique<CountingManager>(MakeOptions());
    std::vector<std::string> keys;
    manager->scanCheckpoints({}, nullptr, keys, 0);
    EXPECT_EQ(1001U, keys.size());
    // Ranges of one primary lie next to each other in key order, so a single failed lookup has to
    // serve all thousand of them.
    EXPECT_EQ(1, manager->reads["gone-/f-1-2"]);
    EXPECT_EQ(1000U, mLog.Count({"error", "primary key is missing, delete:gone-/f-1-2_"}));
    EXPECT_TRUE(mLog.Contains({"error", "invalid range checkpoint, delete:x_1_r"}));
    manager->DeleteCheckpoints(keys);
    // This manager is a local and not mManager, so KeysAfterClose would not close it and its own
    // open would meet the lock.
    manager.reset();
    EXPECT_TRUE(KeysAfterClose().empty());
}

std::string SweepKey(int i) {
    char key[32];
    // LevelDB orders keys by bytes, and the padding makes that the order of the numbers: 0000009
    // comes before 0000010, while a bare 9 would come after 10.
    snprintf(key, sizeof(key), "p-/f-1-%07d", i);
    return key;
}

// The slice ends on the clock, which the visits advance: ten thousand keys are as many
// as a million for a sweep that stops after a hundred of them.
TEST_F(CheckpointManagerV2Test, SweepWalksTheKeysInSlicesFromWhereItStopped) {
    {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(options, DbPath(), &db).ok());
        // With a concurrency of 0 no primary has range slots, so each stored key is one visit and
        // the counts below stay exact.
        const std::string value = Primary("cfg", 0, Now());
        leveldb::WriteBatch batch;
        for (int i = 0; i < 10000; ++i) {
            batch.Put(SweepKey(i), value);
        }
        ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
        // Orphans sort right after primaries 50, 150 and 500.
        for (int i : {50, 150, 500}) {
            // The added z turns the name into that of a primary that does not exist, and it sorts
            // after SweepKey(i) but before SweepKey(i + 1), which fixes the visit at which each
            // orphan is met.
            ASSERT_TRUE(db->Put(leveldb::WriteOptions(), SweepKey(i) + "z_0_r", Range(Now())).ok());
        }
        delete db;
    }
    CheckpointManagerV2& manager = Open();
    int visits = 0;
    manager.SetVisitHookForTest([&] {
        ++visits;
        mClock.Advance(1ms);
    });
    const std::string orphan50 = SweepKey(50) + "z_0_r";
    const std::string orphan150 = SweepKey(150) + "z_0_r";
    const std::string orphan500 = SweepKey(500) + "z_0_r";

    CheckpointManagerV2::SweepResult first = manager.BackgroundSweep();
    // At 1 ms a visit the slice ends once more than 100 ms have passed, on visit 101: primaries 0
    // to 99 and the orphan after 50. Orphan 150 is still ahead.
    EXPECT_EQ(101, visits);
    EXPECT_EQ(1U, first.deleted);
    EXPECT_FALSE(Has(orphan50));
    EXPECT_TRUE(Has(orphan150));

    visits = 0;
    // Goes on from where the first slice stopped, so about a hundred more keys reach orphan 150
    // but not 500. A sweep starting at the first key each time would never get past the opening
    // slice.
    CheckpointManagerV2::SweepResult second = manager.BackgroundSweep();
    EXPECT_EQ(101, visits);
    EXPECT_EQ(1U, second.deleted);
    EXPECT_FALSE(Has(orphan150));
    EXPECT_TRUE(Has(orphan500));
    EXPECT_EQ(2U, mLog.Count({"debug", "scanned count:101"}));
}

TEST_F(CheckpointManagerV2Test, SweepWrapsToTheFirstKeyAtTheEnd) {
    Entries entries;
    for (int i = 0; i < 10; ++i) {
        entries.emplace_back(SweepKey(i), Primary("cfg", 0, Now()));
    }
    Craft(entries);
    CheckpointManagerV2& manager = Open();
    // Six visits make 120 ms and end a slice, while five make exactly 100 ms and do not. The
    // second pass can thus visit keys 5 to 9 and reach the end of the database.
    manager.SetVisitHookForTest([&] { mClock.Advance(20ms); });
    manager.BackgroundSweep(); // keys 0 to 5
    // An orphan before every key, then a pass to the end (keys 5 to 9) leaves it.
    ASSERT_TRUE(manager.Write("a_0_0_r", Range(Now())));
    // The new orphan sorts before the position the pass resumed from, so it is missed here.
    // Reaching the end resets the position, and the next pass starts with it.
    EXPECT_EQ(0U, manager.BackgroundSweep().deleted);
    EXPECT_TRUE(Has("a_0_0_r"));
    EXPECT_EQ(1U, manager.BackgroundSweep().deleted);
    EXPECT_FALSE(Has("a_0_0_r"));
}

TEST_F(CheckpointManagerV2Test, SweepKeepsWhatChangedAfterItsScan) {
    const int64_t old = Now() - 7 * kHour;
    struct Case {
        const char* name;
        Entries before;
        std::function<void(CheckpointManagerV2&)> between;
        std::vector<std::string> kept;
    };
    // The rewritten primaries keep their old update time and change only the inode, so they
    // survive because they were changed and not because they look fresh. In the fourth case x_0_r
    // has no possible primary and goes regardless of what is written.
    const Case cases[] = {
        {"a reader rewrote the primary",
         {{"p-1-2", Primary("cfg", 1, old)}, {"p-1-2_0_r", Range(old)}},
         [&](CheckpointManagerV2& m) { m.Write("p-1-2", Primary("cfg", 1, old, 9)); },
         {"p-1-2", "p-1-2_0_r"}},
        {"the dispatcher updated the primary",
         {{"p-1-2", Primary("cfg", 1, old)}, {"p-1-2_0_r", Range(old)}},
         [&](CheckpointManagerV2& m) {
             PrimaryCheckpointPB moved;
             moved.ParseFromString(Primary("cfg", 1, old, 9));
             m.UpdatePrimaryCheckpoints({{"p-1-2", moved}});
         },
         {"p-1-2", "p-1-2_0_r"}},
        {"a reader took up the primary",
         {{"p-1-2", Primary("cfg", 1, old)}, {"p-1-2_0_r", Range(old)}},
         [&](CheckpointManagerV2& m) {
             std::string value;
             // This changes no stored byte. Taking up the primary must protect it by itself, so
             // comparing the record with the scanned one would not be enough.
             m.GetCheckpoint("p-1-2", value);
         },
         {"p-1-2", "p-1-2_0_r"}},
        {"the orphan's primary appeared",
         {{"q-1-3_0_r", Range(old)}, {"x_0_r", Range(old)}},
         [&](CheckpointManagerV2& m) { m.Write("q-1-3", Primary("cfg", 1, Now())); },
         {"q-1-3", "q-1-3_0_r"}},
        {"nothing changed",
         {{"p-1-2", Primary("cfg", 1, old)}, {"p-1-2_0_r", Range(old)}, {"q-1-3_0_r", Range(old)}},
         [](CheckpointManagerV2&) {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(DbPath());
        Craft(c.before);
        CheckpointManagerV2& manager = Open();
        // The hook runs between the scan that chose the keys and their deletion, the window in
        // which another thread could act. Every case opens a new manager, so it has to be set each
        // time.
        manager.SetSweepDeleteHookForTest([&] { c.between(manager); });
        manager.BackgroundSweep();
        // The listing comes in key order, so the expected names of each case must be written in
        // that order too.
        EXPECT_EQ(c.kept, KeysAfterClose());
    }
}

TEST_F(CheckpointManagerV2Test, AHeldPrimaryDoesNotExpireUntilItsReaderLetsGo) {
    const int64_t old = Now() - 7 * kHour;
    Craft({{"read-1-2", Primary("cfg", 1, old)}, {"read-1-2_0_r", Range(old)}});
    CheckpointManagerV2& manager = Open();
    std::string value;
    // One primary is held by reading it and the other by writing it; both must count as in use,
    // however old their records become.
    ASSERT_TRUE(manager.GetCheckpoint("read-1-2", value));
    ASSERT_TRUE(manager.Write("written-1-3", Primary("cfg", 1, old)));
    Advance(100 * kHour);
    for (bool targeted : {true, false}) {
        PrimaryCheckpointList found;
        std::vector<std::string> keys;
        ScanAll(manager, targeted, found, keys);
        EXPECT_EQ(2U, found.size());
        EXPECT_TRUE(keys.empty());
    }
    EXPECT_EQ(0U, manager.BackgroundSweep().deleted);

    // No time passes after these marks, so the threshold for marked keys is not reached. They only
    // end the hold, and the sweep then removes both primaries as expired.
    manager.MarkGC("read-1-2");
    manager.MarkGC("written-1-3");
    // Both primaries with their one slot each, stored or not.
    EXPECT_EQ(4U, manager.BackgroundSweep().deleted);
    EXPECT_TRUE(KeysAfterClose().empty());
}

TEST_F(CheckpointManagerV2Test, AnUnopenableDatabaseFailsEveryOperation) {
    // A regular file where the database directory should be makes LevelDB's open fail, even for a
    // user whom file permissions would not stop.
    mDir.Write("db", "a regular file");
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    // Counted before the manager is built: a manager without a database must not start its
    // collection thread, although the options ask for one.
    const auto threadsBefore = threads();
    CheckpointManagerV2 manager(MakeOptions(true));
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_EQ(threadsBefore, threads());
    const std::vector<RaisedAlarm> alarms = V2Alarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_NE(std::string::npos,
              alarms[0].message.find("error when access checkpoint database, op:open, key:" + DbPath() + ", status:"));

    std::string value;
    EXPECT_FALSE(manager.Write("p-1-2", "v"));
    EXPECT_FALSE(manager.Read("p-1-2", value));
    EXPECT_FALSE(manager.GetCheckpoint("p-1-2", value));
    EXPECT_EQ(0U, manager.DeleteCheckpoints({"p-1-2"}));
    PrimaryCheckpointPB pb;
    pb.ParseFromString(Primary("cfg", 1, Now()));
    // Starts as true, so the false expected afterwards must have been written by the call.
    bool ok = true;
    EXPECT_EQ(0U, manager.UpdatePrimaryCheckpoints({{"p-1-2", pb}}, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(0U, manager.DeletePrimaryCheckpoints({{"p-1-2", pb}}));
    EXPECT_TRUE(manager.ScanCheckpoints({"cfg"}).empty());
    EXPECT_TRUE(mLog.Contains({"error", "scan exacly once checkpoints error:uninitialized"}));
    // The fake clock has stood still, so no access was due to try the open again and the only
    // alarm is the one from the constructor.
    EXPECT_TRUE(V2Alarms().empty());
}

// A start on a full disk or before a mount: the accesses that follow open the database
// once it can be, each after a pause that doubles, and every failed try is an alarm.
TEST_F(CheckpointManagerV2Test, AFailedOpenIsTriedAgainByLaterAccessesAfterAGrowingPause) {
    // The thread that starts after the late open then sleeps for the rest of the test, while still
    // being there to be found.
    FLAGS_ferrow_checkpoint_check_gc_interval_sec = 3600;
    mDir.Write("db", "a regular file");
    CheckpointManagerV2 manager(MakeOptions(true));
    ASSERT_FALSE(manager.IsOpen());
    ASSERT_EQ(1U, V2Alarms().size());

    struct Step {
        int64_t advanceMs;
        bool tries;
    };
    // Pauses of 1 s, then 2 s, then 4 s.
    const Step steps[] = {{999, false}, {1, true}, {1999, false}, {1, true}, {3999, false}, {1, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        mClock.Advance(std::chrono::milliseconds(steps[i].advanceMs));
        EXPECT_FALSE(manager.Write("p-1-2", "v"));
        EXPECT_EQ(steps[i].tries ? 1U : 0U, V2Alarms().size());
    }

    std::filesystem::remove(DbPath());
    mClock.Advance(std::chrono::seconds(8));
    std::string value;
    // Returns false only because the key is not stored; this access is the one that opens the
    // database, as the next line shows.
    EXPECT_FALSE(manager.Read("p-1-2", value));
    EXPECT_TRUE(manager.IsOpen());
    EXPECT_TRUE(manager.Write("p-1-2", "v"));
    EXPECT_TRUE(manager.Read("p-1-2", value));
    EXPECT_TRUE(V2Alarms().empty());
    EXPECT_TRUE(mLog.Contains({"checkpoint database opened:after a failed open"}));
    // The collection thread runs now.
    EXPECT_TRUE(WaitUntil(
        [] {
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                // A thread's name is read from its comm file, which ends in a newline, so the
                // comparison asks for a prefix and not for equality.
                if (ReadAll(task.path().string() + "/comm").rfind("checkpoint_gc", 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        10s));
}

TEST_F(CheckpointManagerV2Test, FailedWritesRaiseAlarmsAndAFailedBatchIsTold) {
    FaultyEnv env;
    CheckpointManagerV2& manager = Open(&env);
    PrimaryCheckpointPB pb;
    pb.ParseFromString(Primary("cfg", 1, Now()));

    bool ok = false;
    EXPECT_EQ(0U, manager.UpdatePrimaryCheckpoints({{"p-1-2", pb}}, &ok));
    EXPECT_TRUE(ok);

    env.failWrites = true;
    // Both records share one batch, so there is one alarm, and its key field carries the number of
    // entries, 2, in place of a name.
    EXPECT_EQ(0U, manager.UpdatePrimaryCheckpoints({{"p-1-2", pb}, {"q-1-3", pb}}, &ok));
    EXPECT_FALSE(ok);
    std::vector<RaisedAlarm> alarms = V2Alarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ(0U, alarms[0].message.find("error when access checkpoint database, op:batch_update, key:2, status:IO error"));
    // Opened afresh once the pause after the failure is over.
    env.failWrites = false;
    // The failed batch has closed the database. Without the pause and a successful open the next
    // write would fail untried and raise no alarm of its own.
    mClock.Advance(1s);
    ASSERT_TRUE(manager.TryOpen());
    env.failWrites = true;
    EXPECT_FALSE(manager.Write("r-1-4", "v"));
    alarms = V2Alarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ(0U, alarms[0].message.find("error when access checkpoint database, op:write, key:r-1-4, status:IO error"));
    EXPECT_TRUE(mLog.Contains({"error", "error when access checkpoint database:op:write, key:r-1-4, status:IO error"}));
    // The environment is a local of this test, while the manager belongs to the fixture and would
    // be destroyed after it, with its files still pointing to the environment.
    mManager.reset();
}

// A disk that fills under the open database. LevelDB goes on writing its log after a
// failed append as if it had been written, so what followed no longer read back at the
// next open. A failed put closes the database: accesses fail untried until a pause is
// over, then it is opened afresh (each failed try an alarm), and everything written
// after reads back at the next open.
TEST_F(CheckpointManagerV2Test, AFailedWriteHasTheDatabaseOpenedAfreshAfterAPause) {
    FaultyEnv env;
    CheckpointManagerV2& manager = Open(&env);
    ASSERT_TRUE(manager.Write("before_0_r", "v"));

    env.failWrites = true;
    struct Step {
        int64_t advanceMs;
        bool tries;
    };
    // The failed put, its pause of 1 s, then the open's of 1 s and 2 s.
    const Step steps[] = {{0, true}, {999, false}, {1, true}, {999, false}, {1, true}, {1999, false}, {1, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        mClock.Advance(std::chrono::milliseconds(steps[i].advanceMs));
        EXPECT_FALSE(manager.Write("failed_0_r", "v"));
        // Holds after every step, including those that do not try: a failed write must not leave
        // the database open for the next one.
        EXPECT_FALSE(manager.IsOpen());
        EXPECT_EQ(steps[i].tries ? 1U : 0U, V2Alarms().size());
    }

    env.failWrites = false;
    mClock.Advance(std::chrono::seconds(4));
    // Several log blocks.
    constexpr int kAfter = 2000;
    const std::string value(100, 'x');
    for (int i = 0; i < kAfter; ++i) {
        ASSERT_TRUE(manager.Write("after-" + std::to_string(i) + "_0_r", value)) << i;
    }
    EXPECT_TRUE(mLog.Contains({"checkpoint database opened again:after a failed write"}));
    EXPECT_TRUE(mLog.Contains({"checkpoint database writes again"}));
    mManager.reset();

    // Opened without the faulty environment, so that what is read now comes from the files and not
    // from the memory of the closed manager.
    CheckpointManagerV2& reopened = Open();
    std::string read;
    EXPECT_TRUE(reopened.Read("before_0_r", read));
    int missing = 0;
    for (int i = 0; i < kAfter; ++i) {
        missing += reopened.Read("after-" + std::to_string(i) + "_0_r", read) ? 0 : 1;
    }
    // Compared as one sum, so a damaged log gives a single failure with its extent and not up to
    // 2000 messages.
    EXPECT_EQ(0, missing);
}

// A child saves the ranges of one file in a loop, reporting each finished save, and is
// killed at a random moment; the database must reopen with every range whole.
void CrashWhileSaving(const std::string& dir, bool sync, std::mt19937& random) {
    std::filesystem::remove_all(dir);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // While the child held its own copy of the read end, its writes could not fail once the
        // parent was gone, and the loop would run on.
        close(pipeFds[0]);
        CheckpointManagerV2::Options options;
        options.dir = dir;
        options.syncWrite = sync;
        options.runGCThread = false;
        CheckpointManagerV2 manager(options);
        std::vector<RangeCheckpoint> ranges(8);
        for (uint32_t slot = 0; slot < ranges.size(); ++slot) {
            ranges[slot].key = GenerateRangeCheckpointKey("cfg-/f-1-2", slot);
            ranges[slot].data.set_hash_key(std::string(64, static_cast<char>('a' + slot)));
            ranges[slot].data.set_read_length(4096);
        }
        // Slot, offset and committed flag all follow from i, so the parent can check a record
        // against its sequence id alone. For 13 these are slot 5, offset 53248 and committed.
        for (uint32_t i = 0; i < 1000000; ++i) {
            RangeCheckpoint& range = ranges[i % ranges.size()];
            range.data.set_sequence_id(i);
            range.data.set_read_offset(uint64_t{i} * 4096);
            range.data.set_committed(i % 2 == 1);
            range.Save(manager);
            // Sent only after Save has returned, so a number the parent has read stands for a
            // finished save. Four bytes go through a pipe in one piece.
            if (write(pipeFds[1], &i, sizeof(i)) != sizeof(i)) {
                break;
            }
        }
        // Leaves at once, without running the exit handlers and static destructors copied from the
        // parent's test process.
        _exit(0);
    }
    // With the write end closed here, a child that dies early gives the parent an end of file in
    // place of an endless wait.
    close(pipeFds[1]);
    const int wanted = std::uniform_int_distribution<int>(1, 64)(random);
    uint32_t last = 0;
    for (int n = 0; n < wanted; ++n) {
        ASSERT_EQ(static_cast<ssize_t>(sizeof(last)), read(pipeFds[0], &last, sizeof(last)));
    }
    // Cannot be caught, so no destructor closes the database. The child has kept saving while its
    // reports were read, so the kill may land in the middle of a write.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is gone, since its lock on the database is held until then and the
    // open below would fail.
    waitpid(pid, &status, 0);
    close(pipeFds[0]);

    CheckpointManagerV2::Options options;
    options.dir = dir;
    options.runGCThread = false;
    CheckpointManagerV2 reopened(options);
    ASSERT_TRUE(reopened.IsOpen());
    for (uint32_t slot = 0; slot < 8; ++slot) {
        std::string value;
        if (!reopened.Read(GenerateRangeCheckpointKey("cfg-/f-1-2", slot), value)) {
            // A slot may have no record: the kill can come after as little as one reported save,
            // long before all eight slots have had their turn.
            continue;
        }
        RangeCheckpointPB range;
        ASSERT_TRUE(range.ParseFromString(value)) << "slot " << slot;
        EXPECT_EQ(range.sequence_id() % 2 == 1, range.committed());
        EXPECT_EQ(range.sequence_id() * 4096, range.read_offset());
        if (sync && slot == last % 8) {
            // A save that returned is on disk.
            EXPECT_GE(range.sequence_id(), last);
        }
    }
}

// A kill loses no page cache, so the database lives in memory where the file system
// offers one: the syncs of sixty databases then cost nothing on a busy disk, and what a
// kill leaves is the same.
TEST_F(CheckpointManagerV2Test, KilledWritersNeverLeaveAHalfRange) {
    ScopedEnv env;
    if (std::filesystem::is_directory("/dev/shm")) {
        // Has to be set before memoryDir is built, because the temporary directory picks its place
        // then. ScopedEnv puts the variable back at the end of the test.
        env.Set("TMPDIR", "/dev/shm");
    }
    TempDir memoryDir;
    // A fixed seed repeats the number of saves awaited in each round; the exact moment of the kill
    // still varies with scheduling.
    std::mt19937 random(20240611);
    for (bool sync : {true, false}) {
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(std::string(sync ? "sync" : "no sync") + " round " + std::to_string(round));
            CrashWhileSaving(memoryDir.File("crash"), sync, random);
            // An ASSERT inside the helper ends only the helper, so without this check the
            // remaining rounds would go on after a broken one.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_F(CheckpointManagerV2Test, TheLoopCollectsEachIntervalAndStopsAtOnce) {
    FLAGS_ferrow_checkpoint_check_gc_interval_sec = 1;
    // Two ways out of the database are covered: done-1-2 leaves with its range through its mark,
    // and gone-1-3_0_r as an orphan that only the background sweep can find.
    Craft({{"done-1-2", Primary("cfg", 1, Now())}, {"done-1-2_0_r", Range(Now())}, {"gone-1-3_0_r", Range(Now())}});
    mManager = std::make_unique<CheckpointManagerV2>(MakeOptions(true));
    CheckpointManagerV2& manager = *mManager;
    manager.MarkGC("done-1-2");
    Advance(FLAGS_ferrow_checkpoint_gc_threshold_sec);
    // The wait is in real time, as is the loop's interval: the fake clock moves once, to make the
    // mark due, and then stands still.
    EXPECT_TRUE(WaitUntil([&] { return !Has("done-1-2") && !Has("done-1-2_0_r") && !Has("gone-1-3_0_r"); }, 10s));

    // Four writers against the loop's passes.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // Each writer has a primary of its own and alternately takes it up and marks it, so marks
        // come and go while the loop walks them. The threads share the manager but no record.
        writers.emplace_back([&manager, w, this] {
            const std::string primary = "w" + std::to_string(w) + "-1-" + std::to_string(w);
            RangeCheckpoint range;
            range.key = GenerateRangeCheckpointKey(primary, 0);
            range.data.set_hash_key("h");
            range.data.set_read_offset(0);
            range.data.set_read_length(1);
            range.data.set_committed(false);
            std::string value;
            for (int i = 0; i < 500; ++i) {
                manager.Write(primary, Primary("cfg", 1, Now()));
                range.data.set_sequence_id(i);
                range.Save(manager);
                manager.GetCheckpoint(primary, value);
                manager.MarkGC(primary);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // An orphan written after the contention: its removal shows that the loop is still running and
    // was not stopped or blocked by the writers.
    ASSERT_TRUE(manager.Write("late_0_0_r", Range(Now())));
    EXPECT_TRUE(WaitUntil([&] { return !Has("late_0_0_r"); }, 10s));
    mManager.reset();
    EXPECT_TRUE(mLog.Contains({"info", "runGCLoop exit:done"}));

    // With an hour between passes, a stop that did not wake the sleeping thread would keep the
    // destructor waiting for that hour.
    FLAGS_ferrow_checkpoint_check_gc_interval_sec = 3600;
    auto idle = std::make_unique<CheckpointManagerV2>([&] {
        CheckpointManagerV2::Options options = MakeOptions(true);
        options.dir = mDir.File("idle");
        return options;
    }());
    // Destroyed on another thread so that the wait can be limited to 10 seconds. The future's own
    // destructor still waits for that thread, so idle stays valid for as long as it is used.
    auto stopped = std::async(std::launch::async, [&] { idle.reset(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(10s));
}

} // namespace
} // namespace ferrow::test
