// The exactly-once checkpoint database: one primary checkpoint per (configuration,
// file) and one range checkpoint per range slot, in LevelDB. Readers create and read
// them, the exactly-once sender queue and the log-service flusher save ranges, the
// event dispatcher scans them at start, and a collection thread deletes what nobody
// reads any more. Every failed database access is logged and raised as an alarm; the
// caller always goes on.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checkpoint/PrimaryCheckpointStore.h"
#include "common/WallClock.h"

namespace leveldb {
class DB;
class Env;
class WriteBatch;
struct WriteOptions;
} // namespace leveldb

DECLARE_int32(ferrow_checkpoint_check_gc_interval_sec);
DECLARE_int32(ferrow_checkpoint_gc_threshold_sec);
DECLARE_double(ferrow_checkpoint_max_gc_count_ratio_per_round);
DECLARE_int64(ferrow_checkpoint_max_used_time_per_round_in_msec);
DECLARE_int32(ferrow_checkpoint_expired_threshold_sec);
DECLARE_int32(max_exactly_once_concurrency);

namespace ferrow {

class CheckPointManager;

// primary key + "_" + slot + "_r".
std::string GenerateRangeCheckpointKey(const std::string& primaryKey, uint32_t index);
// Appends the range keys of slots 0 to count - 1.
void AppendRangeCheckpointKeys(const std::string& primaryKey, uint32_t count, std::vector<std::string>& keys);
// A key is a range key exactly when its last character is "r" (primary keys end with
// the inode's digits).
bool IsRangeCheckpointKey(const std::string& key);
// The text before the range key's second-to-last "_"; false when the key has fewer than
// two "_" or that text is shorter than two characters.
bool GetPrimaryKeyOfRangeKey(const std::string& rangeKey, std::string& primaryKey);

class CheckpointManagerV2 : public PrimaryCheckpointStore {
public:
    struct Options {
        std::string dir;
        // Empty: the system clock.
        WallClock clock;
        bool syncWrite = false;
        // Borrowed; null: the default environment.
        leveldb::Env* env = nullptr;
        // The store asked whether a file already has a file checkpoint; null: none.
        CheckPointManager* fileCheckpoints = nullptr;
        bool runGCThread = true;
    };

    // The process-wide instance on the agent's database directory; allocated once and
    // never destroyed.
    static CheckpointManagerV2* GetInstance();

    // Opens the database (raising "op:open" on failure) and, when it opened and asked
    // to, starts the collection thread. A database that did not open is tried again by
    // the accesses that follow, after a pause that doubles from 1 s to a minute, each
    // failure raising "op:open" again; the thread starts once it opened.
    explicit CheckpointManagerV2(Options options);
    // Stops and joins the collection thread and closes the database.
    ~CheckpointManagerV2() override;
    CheckpointManagerV2(const CheckpointManagerV2&) = delete;
    CheckpointManagerV2& operator=(const CheckpointManagerV2&) = delete;

    // Open and writable: not waiting to be opened again after a failed write.
    bool IsOpen() const {
        return mDbPtr.load(std::memory_order_acquire) != nullptr && !mReopen.load(std::memory_order_acquire);
    }
    // Open, or opened now: a closed database is tried again once its pause is over. Never
    // waits for another caller's attempt.
    bool TryOpen();
    // Seconds and milliseconds since the epoch on the manager's clock.
    int64_t NowSeconds() const;
    int64_t NowMillis() const;

    // One put. A primary key written here is held by its reader until MarkGC. After a
    // failed put or batch the database counts as closed: every access fails untried until
    // a pause is over (doubling from 1 s to a minute while the tries fail), and the next
    // access then opens it afresh.
    bool Write(const std::string& key, const std::string& value);
    // One get; false when closed, missing (a DEBUG line only) or failed.
    virtual bool Read(const std::string& key, std::string& value);
    // Read; a primary key read here loses its GC mark and is held until MarkGC.
    bool GetCheckpoint(const std::string& key, std::string& value);
    // Marks the primary key for deletion unless it is already marked; its reader is gone.
    void MarkGC(const std::string& primaryKey);

    // One batch; the milliseconds taken (0 for no keys, nothing written).
    uint64_t DeleteCheckpoints(const std::vector<std::string>& keys);
    // One batch of puts; the milliseconds taken, 0 when the batch failed. `ok` (when
    // given) tells a failed batch from a fast success.
    uint64_t UpdatePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints, bool* ok = nullptr) override;
    // One batch deleting each primary key with its range keys; the milliseconds taken.
    uint64_t DeletePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints) override;
    // The start-up scan: the checkpoints of the named configurations, deleting invalid,
    // expired and foreign ones on the way.
    PrimaryCheckpointList ScanCheckpoints(const std::vector<std::string>& configNames) override;

    // One pass over the database. With names: targeted, all entries. Without: the
    // background sweep, from the remembered position, stopping after `timeLimitMs`
    // (0: none). The milliseconds taken.
    uint64_t scanCheckpoints(const std::vector<std::string>& configNames,
                             PrimaryCheckpointList* checkpoints,
                             std::vector<std::string>& keysToDelete,
                             uint64_t timeLimitMs);
    // One GC pass over the marked keys, under the GC mutex.
    void GCRound();

    struct SweepResult {
        size_t deleted = 0;
        uint64_t scanMs = 0;
        uint64_t deleteMs = 0;
    };
    // One background sweep of 100 ms and the deletion of what it collected that has
    // not changed since.
    SweepResult BackgroundSweep();

    // Called at every entry a GC pass or scan visits, and between a background sweep's
    // scan and its deletion.
    void SetVisitHookForTest(std::function<void()> hook) { mVisitHook = std::move(hook); }
    void SetSweepDeleteHookForTest(std::function<void()> hook) { mSweepDeleteHook = std::move(hook); }
    size_t GetMarkedCountForTest();

private:
    // What a scan found to delete: a primary with the value it had and its range keys,
    // or one range key.
    struct Doomed {
        std::string key;
        std::string primaryKey; // of a range key; empty when it has none
        std::string scannedValue; // of a primary key
        std::vector<std::string> rangeKeys; // of a primary key
        bool isRange = false;
    };

    uint64_t scan(const std::vector<std::string>& configNames,
                  PrimaryCheckpointList* checkpoints,
                  std::vector<Doomed>& doomed,
                  uint64_t timeLimitMs);
    bool isHeld(const std::string& primaryKey);
    size_t deleteUnchanged(const std::vector<Doomed>& doomed);
    bool writeBatch(leveldb::WriteBatch& batch, const char* op, size_t count);
    // The database for one access, held so that no reopen closes it meanwhile; opened now
    // when it was closed and its pause is over; null without.
    struct Use {
        std::shared_lock<std::shared_mutex> lock;
        leveldb::DB* db = nullptr;
    };
    Use Db();
    // A put or batch failed: the database is opened afresh before anything else is
    // written to it.
    void failedWrite();
    // Under the open mutex.
    bool openLocked(bool retry);
    void runGCLoop();
    void reportError(const std::string& op, const std::string& key, const std::string& status);

    WallClock mClock;
    CheckPointManager* mFileCheckpoints;
    const std::string mDir;
    leveldb::Env* const mEnv;
    const bool mRunGCThread;
    // Set once, when the database opened; read without a lock.
    std::atomic<leveldb::DB*> mDbPtr{nullptr};
    std::unique_ptr<leveldb::DB> mDb;
    std::mutex mOpenMutex; // the retry pause and the collection thread's start
    int64_t mOpenBackoffMs = 0;
    int64_t mNextOpenMs = 0;
    // Set by a failed write until the database is opened again; its pause, 0 while
    // writes succeed.
    std::atomic<bool> mReopen{false};
    std::atomic<int64_t> mWritePauseMs{0};
    std::atomic<int64_t> mNextWriteMs{0};
    // Shared by every access, taken alone to close the database for a reopen.
    std::shared_mutex mUseMutex;
    std::unique_ptr<leveldb::WriteOptions> mWriteOptions;

    std::mutex mMutex; // the GC table; primary writes and reads
    std::unordered_map<std::string, int64_t> mGCTable;
    std::mutex mHeldMutex;
    std::unordered_set<std::string> mHeldKeys;

    std::string mSweepPosition; // the collection thread's only

    std::atomic<bool> mStop{false};
    std::mutex mLoopMutex;
    std::condition_variable mLoopCv;
    std::thread mThread;

    std::function<void()> mVisitHook;
    std::function<void()> mSweepDeleteHook;
};

} // namespace ferrow
