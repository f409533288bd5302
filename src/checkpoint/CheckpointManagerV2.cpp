/*
 * Keeps exactly-once checkpoints in a LevelDB database: primary records, and range records whose
 * keys are built from the primary's key. A primary written with Write or fetched with
 * GetCheckpoint counts as held until MarkGC gives it up. A background thread alternates GCRound,
 * which deletes primaries marked long enough ago, with a sweep that scans for expired or orphaned
 * records and deletes those still unclaimed. Database accesses go through Db(), which also retries
 * a failed open. Locks are taken in the order mMutex, the database's shared lock, mHeldMutex.
 */
#include "checkpoint/CheckpointManagerV2.h"

#include <gflags/gflags.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <set>
#include <utility>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "common/ThreadName.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "protobuf/zaq/checkpoint.pb.h"

DEFINE_int32(ferrow_checkpoint_check_gc_interval_sec, 60, "60 seconds");
DEFINE_int32(ferrow_checkpoint_gc_threshold_sec, 30 * 60, "30 minutes");
DEFINE_double(ferrow_checkpoint_max_gc_count_ratio_per_round, 0.1, "10%");
DEFINE_int64(ferrow_checkpoint_max_used_time_per_round_in_msec, 500, "500ms");
DEFINE_int32(ferrow_checkpoint_expired_threshold_sec, 6 * 60 * 60, "6 hours");
DEFINE_int32(max_exactly_once_concurrency, 512, "");

namespace ferrow {

namespace {

constexpr uint64_t kSweepTimeLimitMs = 100;
constexpr size_t kMaxMissingPrimaryKeys = 100;
// Shared by failed opens and failed writes: the pauses run 1, 2, 4, 8, 16 and 32 seconds, then
// stay at 60, because the next doubling, 64, is over the cap.
constexpr int64_t kOpenRetryFirstMs = 1000;
constexpr int64_t kOpenRetryMaxMs = 60000;

} // namespace

// Builds primary + "_" + index + "_r", so "ab" with index 3 gives "ab_3_r". The suffix takes at
// most 13 characters (two underscores, ten digits, the "r"), so the reserve of 14 spares a second
// allocation.
std::string GenerateRangeCheckpointKey(const std::string& primaryKey, uint32_t index) {
    std::string key;
    key.reserve(primaryKey.size() + 14);
    key.append(primaryKey).push_back('_');
    key.append(std::to_string(index)).append("_r");
    return key;
}

// Appends without clearing, so a caller can put the primary key in first and delete the whole
// family with one list.
void AppendRangeCheckpointKeys(const std::string& primaryKey, uint32_t count, std::vector<std::string>& keys) {
    keys.reserve(keys.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        keys.push_back(GenerateRangeCheckpointKey(primaryKey, i));
    }
}

// Only the last character decides. A primary key must therefore not end in "r": it would be
// written without mMutex, and the scan would look for a primary of its own.
bool IsRangeCheckpointKey(const std::string& key) {
    return !key.empty() && key.back() == 'r';
}

// Cuts the key at its second underscore from the right, so underscores inside the primary key do
// no harm: "a_b_3_r" gives "a_b". False, with `primaryKey` untouched, when there are fewer than
// two underscores or when less than two characters would be left.
bool GetPrimaryKeyOfRangeKey(const std::string& rangeKey, std::string& primaryKey) {
    const size_t last = rangeKey.rfind('_');
    if (last == std::string::npos || last == 0) {
        return false;
    }
    const size_t secondLast = rangeKey.rfind('_', last - 1);
    if (secondLast == std::string::npos || secondLast < 2) {
        return false;
    }
    primaryKey.assign(rangeKey, 0, secondLast);
    return true;
}

// The options are read once, at the first call, so a later change of the sync setting has no
// effect here. The object is never deleted; the destructor, which joins the GC thread, runs only
// for instances made elsewhere.
CheckpointManagerV2* CheckpointManagerV2::GetInstance() {
    static CheckpointManagerV2* sInstance = [] {
        Options options;
        options.dir = GetExactlyOnceCheckpointDir();
        options.syncWrite = AppConfig::GetInstance()->GetEnableCheckpointSyncWrite();
        options.fileCheckpoints = CheckPointManager::Instance();
        return new CheckpointManagerV2(std::move(options));
    }();
    return sInstance;
}

// A failed open does not fail the construction: openLocked has reported it and set the retry time,
// and later accesses try again through TryOpen. The mutex is taken because openLocked expects its
// caller to hold it.
CheckpointManagerV2::CheckpointManagerV2(Options options)
    : mClock(OrSystemClock(std::move(options.clock))),
      mFileCheckpoints(options.fileCheckpoints),
      mDir(std::move(options.dir)),
      mEnv(options.env),
      mRunGCThread(options.runGCThread),
      mWriteOptions(std::make_unique<leveldb::WriteOptions>()) {
    mWriteOptions->sync = options.syncWrite;
    std::lock_guard<std::mutex> lock(mOpenMutex);
    openLocked(false);
}

CheckpointManagerV2::~CheckpointManagerV2() {
    {
        // Set under the mutex the loop waits with; otherwise the stop could fall between the
        // loop's test of mStop and its sleep, and the notification would be lost for a whole
        // interval.
        std::lock_guard<std::mutex> lock(mLoopMutex);
        mStop = true;
    }
    mLoopCv.notify_all();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mOpenMutex);
        thread.swap(mThread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    // The database goes only after the join, since a GC round or sweep still under way reads and
    // deletes through it.
    mDbPtr.store(nullptr);
    mDb.reset();
    std::lock_guard<std::mutex> lock(mMutex);
    mGCTable.clear();
}

// Called with mOpenMutex held, which guards mDb, mThread and the open backoff. `retry` changes
// nothing but the log line.
bool CheckpointManagerV2::openLocked(bool retry) {
    leveldb::Options dbOptions;
    dbOptions.create_if_missing = true;
    if (mEnv != nullptr) {
        dbOptions.env = mEnv;
    }
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(dbOptions, mDir, &db);
    if (!status.ok()) {
        reportError("open", mDir, status.ToString());
        // Tried again by the next access once the pause is over, the pause doubling up
        // to a minute: a full disk or a lost mount does not cost an open per write.
        mOpenBackoffMs = mOpenBackoffMs == 0 ? kOpenRetryFirstMs : std::min(2 * mOpenBackoffMs, kOpenRetryMaxMs);
        mNextOpenMs = NowMillis() + mOpenBackoffMs;
        return false;
    }
    mDb.reset(db);
    mDbPtr.store(db, std::memory_order_release);
    mOpenBackoffMs = 0;
    if (retry) {
        LOG_INFO(sLogger, ("path", mDir)("method", "open")("checkpoint database opened", "after a failed open"));
    } else {
        LOG_DEBUG(sLogger, ("path", mDir)("method", "open")("checkpoint database opened", ""));
    }
    // A database opened again after a failed write keeps its thread.
    if (mRunGCThread && !mThread.joinable()) {
        // Started after mDbPtr is stored, because runGCLoop returns at once when it finds the
        // database closed.
        mThread = std::thread(&CheckpointManagerV2::runGCLoop, this);
    }
    return true;
}

bool CheckpointManagerV2::TryOpen() {
    if (IsOpen()) {
        return true;
    }
    // Never waits: a caller that finds another one opening goes on without the database.
    std::unique_lock<std::mutex> lock(mOpenMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    // Asked again under the mutex: another caller may have finished opening between the first test
    // and the lock.
    if (IsOpen()) {
        return true;
    }
    const int64_t now = NowMillis();
    if (mReopen.load(std::memory_order_acquire)) {
        const int64_t pause = mWritePauseMs.load(std::memory_order_relaxed);
        const int64_t next = mNextWriteMs.load(std::memory_order_relaxed);
        // A clock stepped back by more than the pause must not postpone the retry with it.
        if (now < next && now >= next - pause) {
            return false;
        }
        // Closed only while no access holds it.
        std::unique_lock<std::shared_mutex> exclusive(mUseMutex, std::try_to_lock);
        if (!exclusive.owns_lock()) {
            return false;
        }
        LOG_WARNING(sLogger, ("path", mDir)("method", "open")("checkpoint database opened again", "after a failed write"));
        // The write pause is kept across the reopening and only a successful Put in Write clears
        // it, so a database that opens but still cannot be written goes on doubling its pause.
        // mReopen is cleared before the open: should that fail, the next attempts follow
        // mNextOpenMs instead of the write pause.
        mDbPtr.store(nullptr, std::memory_order_release);
        mDb.reset();
        mReopen.store(false, std::memory_order_release);
        return openLocked(true);
    }
    // The same window as for writes. With a pause of 4000 ms ending at 10000, a call at 7000 is
    // turned away; one at 5000 can only come from a clock stepped back, and tries at once.
    if (now < mNextOpenMs && now >= mNextOpenMs - mOpenBackoffMs) {
        return false;
    }
    return openLocked(true);
}

// The returned Use carries the shared lock with the pointer. TryOpen closes the database only with
// the exclusive lock, so the pointer stays valid as long as the Use lives, and no longer. `db` is
// null when the database is not available, and callers must test it.
CheckpointManagerV2::Use CheckpointManagerV2::Db() {
    if (!IsOpen() && !TryOpen()) {
        return {};
    }
    Use use{std::shared_lock<std::shared_mutex>(mUseMutex), nullptr};
    // Tested after the lock is taken, since a write may have failed in the meantime; nobody gets
    // the old database from then on, while those already holding it finish.
    if (!mReopen.load(std::memory_order_acquire)) {
        use.db = mDbPtr.load(std::memory_order_acquire);
    }
    return use;
}

void CheckpointManagerV2::failedWrite() {
    // LevelDB goes on writing its log after a failed append as if the append had been
    // written: what follows would not read back at the next open. Nothing more is
    // written until the database is opened afresh, once a pause that doubles up to a
    // minute is over: a full disk does not cost a failed put, an error line and an alarm
    // at every range held for it.
    const int64_t pause = mWritePauseMs.load(std::memory_order_relaxed);
    const int64_t next = pause == 0 ? kOpenRetryFirstMs : std::min(2 * pause, kOpenRetryMaxMs);
    mWritePauseMs.store(next, std::memory_order_relaxed);
    mNextWriteMs.store(NowMillis() + next, std::memory_order_relaxed);
    // Stored last and with release order, so that TryOpen, once its acquire load sees true, also
    // sees the pause and the retry time stored above.
    mReopen.store(true, std::memory_order_release);
}

// This is wall-clock time, comparable with the update times kept in the records, but it can step
// backwards. Code that subtracts two readings has to allow for that, as TryOpen and GCRound do.
int64_t CheckpointManagerV2::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

int64_t CheckpointManagerV2::NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mClock().time_since_epoch()).count();
}

void CheckpointManagerV2::reportError(const std::string& op, const std::string& key, const std::string& status) {
    const std::string detail = "op:" + op + ", key:" + key + ", status:" + status;
    LOG_ERROR(sLogger, ("error when access checkpoint database", detail));
    AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_V2_ALARM, "error when access checkpoint database, " + detail);
}

bool CheckpointManagerV2::Write(const std::string& key, const std::string& value) {
    // Range saves are the hot path and take no lock of their own. A primary is written
    // under the GC mutex, so a GC pass or sweep deciding on it sees either the old or the
    // new value; taken before the database, as the GC takes them.
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    const bool primary = !IsRangeCheckpointKey(key);
    if (primary) {
        lock.lock();
    }
    const Use use = Db();
    leveldb::DB* db = use.db;
    if (db == nullptr) {
        return false;
    }
    const leveldb::Status status = db->Put(*mWriteOptions, key, value);
    if (!status.ok()) {
        reportError("write", key, status.ToString());
        failedWrite();
        return false;
    }
    // The plain load keeps the usual save, with no pause set, free of an atomic exchange. After a
    // failure the exchange lets just one of several successful writers see the old value and log
    // the recovery.
    if (mWritePauseMs.load(std::memory_order_relaxed) != 0 && mWritePauseMs.exchange(0, std::memory_order_relaxed) != 0) {
        LOG_INFO(sLogger, ("path", mDir)("method", "write")("checkpoint database writes again", ""));
    }
    if (primary) {
        // A reader's new checkpoint: whatever mark an earlier reader left is stale.
        mGCTable.erase(key);
        // From here until MarkGC the sweep spares this primary, even if neither it nor its ranges
        // are updated for longer than the expiry time.
        std::lock_guard<std::mutex> held(mHeldMutex);
        mHeldKeys.insert(key);
    }
    return true;
}

// False means no database, no such key or a failed read, and the caller cannot tell which. An
// absent key is an ordinary answer, so only a failed read is reported from here. It does not take
// mMutex, so callers that hold it can use it.
bool CheckpointManagerV2::Read(const std::string& key, std::string& value) {
    const Use use = Db();
    leveldb::DB* db = use.db;
    if (db == nullptr) {
        return false;
    }
    // The defaults: no checksum verification, the block cache filled.
    const leveldb::Status status = db->Get(leveldb::ReadOptions(), key, &value);
    if (status.ok()) {
        return true;
    }
    LOG_DEBUG(sLogger, ("not ok when read checkpoint", key)("status", status.ToString()));
    if (!status.IsNotFound()) {
        reportError("read", key, status.ToString());
    }
    return false;
}

// For a primary key this is more than a read: it withdraws a GC mark and makes the key held, so
// whoever fetches one must hand it back with MarkGC or the sweep will not expire it. Range keys
// have no such state and skip mMutex.
bool CheckpointManagerV2::GetCheckpoint(const std::string& key, std::string& value) {
    if (IsRangeCheckpointKey(key)) {
        return Read(key, value);
    }
    // Under the GC mutex: a running GC pass either deleted the key before this read or
    // finds it unmarked afterwards.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Read(key, value)) {
        return false;
    }
    if (mGCTable.erase(key) > 0) {
        LOG_DEBUG(sLogger, ("bring checkpoint back from GC", key));
    }
    std::lock_guard<std::mutex> held(mHeldMutex);
    mHeldKeys.insert(key);
    return true;
}

void CheckpointManagerV2::MarkGC(const std::string& primaryKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    {
        std::lock_guard<std::mutex> held(mHeldMutex);
        mHeldKeys.erase(primaryKey);
    }
    // emplace keeps the first mark's time. A key marked at 1000 and again at 1500 is still counted
    // from 1000, and goes at 2800 with the default threshold of 1800 seconds. Only a Write or
    // GetCheckpoint in between starts the wait afresh.
    if (mGCTable.emplace(primaryKey, NowSeconds()).second) {
        LOG_DEBUG(sLogger, ("checkpoint", "mark gc")("key", primaryKey));
    }
}

// The held keys have a mutex of their own because the scan asks while it holds the database;
// taking mMutex there would reverse the order in which Write takes the two.
bool CheckpointManagerV2::isHeld(const std::string& primaryKey) {
    std::lock_guard<std::mutex> held(mHeldMutex);
    return mHeldKeys.count(primaryKey) > 0;
}

size_t CheckpointManagerV2::GetMarkedCountForTest() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGCTable.size();
}

// LevelDB applies a batch as a whole, so a primary and its range keys in one batch go together or
// stay together. `op` and `count` only label the error report.
bool CheckpointManagerV2::writeBatch(leveldb::WriteBatch& batch, const char* op, size_t count) {
    const Use use = Db();
    if (use.db == nullptr) {
        reportError(op, std::to_string(count), leveldb::Status::IOError("not open").ToString());
        return false;
    }
    const leveldb::Status status = use.db->Write(*mWriteOptions, &batch);
    if (!status.ok()) {
        reportError(op, std::to_string(count), status.ToString());
        failedWrite();
        return false;
    }
    return true;
}

// Returns the milliseconds spent, not the outcome: a failed batch is reported by writeBatch, and 0
// may also mean that nothing was tried. Deleting an absent key is no error in LevelDB. It must not
// lock mMutex, as GCRound and deleteUnchanged call it with that mutex held.
uint64_t CheckpointManagerV2::DeleteCheckpoints(const std::vector<std::string>& keys) {
    if (keys.empty() || !TryOpen()) {
        return 0;
    }
    const int64_t start = NowMillis();
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) {
        batch.Delete(key);
    }
    if (writeBatch(batch, "batch_delete", keys.size())) {
        LOG_DEBUG(sLogger, ("delete checkpoints, count", keys.size()));
    }
    return static_cast<uint64_t>(NowMillis() - start);
}

// `ok` tells whether the batch was written, not whether it was complete: an entry that cannot be
// serialized is logged and left out, and `ok` still becomes true. Unlike Write, it changes neither
// GC marks nor held keys.
uint64_t CheckpointManagerV2::UpdatePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints, bool* ok) {
    if (ok != nullptr) {
        *ok = false;
    }
    if (!TryOpen()) {
        return 0;
    }
    const int64_t start = NowMillis();
    leveldb::WriteBatch batch;
    std::string value;
    for (const auto& [key, checkpoint] : checkpoints) {
        value.clear();
        // Checked first: serializing a message without its required fields succeeds
        // silently in a release build and would store a record that never parses.
        if (!checkpoint.IsInitialized() || !checkpoint.SerializeToString(&value)) {
            LOG_ERROR(sLogger,
                      ("method", "UpdatePrimaryCheckpoints")("count", checkpoints.size())("serialize error", key)(
                          "checkpoint", checkpoint.ShortDebugString()));
            continue;
        }
        batch.Put(key, value);
    }
    {
        // Serializing is done before the lock, so that readers and the GC wait only for the write
        // itself.
        std::lock_guard<std::mutex> lock(mMutex);
        if (!writeBatch(batch, "batch_update", checkpoints.size())) {
            return 0;
        }
    }
    if (ok != nullptr) {
        *ok = true;
    }
    return static_cast<uint64_t>(NowMillis() - start);
}

uint64_t CheckpointManagerV2::DeletePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints) {
    if (!TryOpen()) {
        return 0;
    }
    const int64_t start = NowMillis();
    leveldb::WriteBatch batch;
    size_t count = 0;
    for (const auto& [key, checkpoint] : checkpoints) {
        batch.Delete(key);
        // The number of range keys comes from the record the caller passes in: a concurrency of 3
        // deletes four keys, the primary and slots 0 to 2.
        for (uint32_t i = 0; i < checkpoint.concurrency(); ++i) {
            batch.Delete(GenerateRangeCheckpointKey(key, i));
        }
        count += 1 + checkpoint.concurrency();
    }
    writeBatch(batch, "batch_delete", count);
    return static_cast<uint64_t>(NowMillis() - start);
}

// Holds mMutex for the whole round, so primary writes and fetches wait for it; the limits on time
// and deletions keep that wait short. `start` is read before the lock, so time spent waiting for
// the mutex counts against the round too.
void CheckpointManagerV2::GCRound() {
    const int64_t now = NowSeconds();
    const int64_t start = NowMillis();
    std::lock_guard<std::mutex> lock(mMutex);
    // The + 1 lets a small table make progress: with the default ratio, 5 marks give 0 + 1 = 1
    // deletion and 25 give 2 + 1 = 3. Marks that are still too young do not count towards it.
    const size_t limit
        = static_cast<size_t>(static_cast<int>(mGCTable.size() * FLAGS_ferrow_checkpoint_max_gc_count_ratio_per_round))
        + 1;
    size_t deleted = 0;
    std::string value;
    std::vector<std::string> keys;
    for (auto it = mGCTable.begin(); it != mGCTable.end();) {
        if (mStop || NowMillis() - start >= FLAGS_ferrow_checkpoint_max_used_time_per_round_in_msec
            || deleted >= limit) {
            break;
        }
        if (mVisitHook) {
            mVisitHook();
        }
        const std::string& key = it->first;
        const int64_t markTime = it->second;
        // With the default threshold a mark set at 1000 is kept at 2799 and due at 2800. A mark
        // later than `now` comes from a clock that stepped back, and is kept as well.
        if (markTime > now || now - markTime < FLAGS_ferrow_checkpoint_gc_threshold_sec) {
            ++it;
            continue;
        }
        PrimaryCheckpointPB checkpoint;
        // The record's concurrency says which range keys belong to it; without it just the mark is
        // dropped, so the same error is not logged every round. A record that does not parse is
        // also picked up by the sweep.
        if (!Read(key, value) || !checkpoint.ParseFromString(value)) {
            LOG_ERROR(sLogger, ("read or parse error when GC checkpoint", key));
            it = mGCTable.erase(it);
            continue;
        }
        keys.clear();
        keys.push_back(key);
        AppendRangeCheckpointKeys(key, checkpoint.concurrency(), keys);
        DeleteCheckpoints(keys);
        LOG_INFO(sLogger,
                 ("GC checkpoint", key)("time", now - markTime)("checkpoint", checkpoint.ShortDebugString()));
        // Erased only here because `key` refers into this entry and was needed up to the log line
        // above.
        it = mGCTable.erase(it);
        ++deleted;
    }
}

// Flattens the scan's result into plain keys. The scanned values are lost on the way, so the
// caller can no longer check whether a record has changed since.
uint64_t CheckpointManagerV2::scanCheckpoints(const std::vector<std::string>& configNames,
                                              PrimaryCheckpointList* checkpoints,
                                              std::vector<std::string>& keysToDelete,
                                              uint64_t timeLimitMs) {
    std::vector<Doomed> doomed;
    const uint64_t elapsed = scan(configNames, checkpoints, doomed, timeLimitMs);
    keysToDelete.clear();
    for (Doomed& entry : doomed) {
        keysToDelete.push_back(std::move(entry.key));
        for (std::string& rangeKey : entry.rangeKeys) {
            keysToDelete.push_back(std::move(rangeKey));
        }
    }
    return elapsed;
}

// Works in two ways. Without names it is the background sweep: it resumes at mSweepPosition, obeys
// the time limit and looks only for damaged, orphaned and expired records. With names it walks the
// whole database, also dooms records of other configurations and collects the remaining ones in
// `checkpoints`. It deletes nothing itself.
uint64_t CheckpointManagerV2::scan(const std::vector<std::string>& configNames,
                                   PrimaryCheckpointList* checkpoints,
                                   std::vector<Doomed>& doomed,
                                   uint64_t timeLimitMs) {
    doomed.clear();
    const Use use = Db();
    leveldb::DB* db = use.db;
    if (db == nullptr) {
        return 0;
    }
    const int64_t start = NowMillis();
    const int64_t now = NowSeconds();
    const bool background = configNames.empty();
    const std::set<std::string> names(configNames.begin(), configNames.end());
    const int64_t expiry = FLAGS_ferrow_checkpoint_expired_threshold_sec;

    // The snapshot fixes what the iterator sees, while Read below looks at the live data: a
    // primary written after the scan began still saves its range keys.
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions readOptions;
    readOptions.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(readOptions));
    if (background && !mSweepPosition.empty()) {
        // Seek lands on the stored key, which is then examined a second time, or on the next one
        // if it has been deleted. When nothing follows, the sweep wraps around to the first key.
        it->Seek(mSweepPosition);
        if (!it->Valid()) {
            it->SeekToFirst();
        }
    } else {
        it->SeekToFirst();
    }

    // Primaries found absent during this pass, so that the many range keys of one lost primary
    // cost a single lookup. The set is emptied when it reaches 100 names, which costs repeated
    // lookups but changes no result.
    std::set<std::string> missing;
    std::string primaryKey;
    std::string value;
    size_t count = 0;
    for (; it->Valid(); it->Next()) {
        if (background && timeLimitMs > 0 && static_cast<uint64_t>(NowMillis() - start) > timeLimitMs) {
            break;
        }
        if (mVisitHook) {
            mVisitHook();
        }
        std::string key = it->key().ToString();
        if (IsRangeCheckpointKey(key)) {
            if (!GetPrimaryKeyOfRangeKey(key, primaryKey)) {
                LOG_ERROR(sLogger, ("invalid range checkpoint, delete", key));
                doomed.push_back({key, "", "", {}, true});
            } else if (missing.count(primaryKey) > 0) {
                LOG_ERROR(sLogger, ("primary key is missing, delete", key));
                doomed.push_back({key, primaryKey, "", {}, true});
            } else if (!Read(primaryKey, value)) {
                if (missing.size() >= kMaxMissingPrimaryKeys) {
                    missing.clear();
                }
                missing.insert(primaryKey);
                LOG_ERROR(sLogger, ("primary key is missing, delete", key));
                doomed.push_back({key, primaryKey, "", {}, true});
            }
        } else {
            PrimaryCheckpointPB checkpoint;
            std::string scanned = it->value().ToString();
            if (!checkpoint.ParseFromString(scanned)) {
                LOG_ERROR(sLogger, ("parse primary checkpoint error, delete", key));
                Doomed entry{key, "", std::move(scanned), {}, false};
                // A record that does not parse cannot tell its concurrency, so every slot up to
                // the flag is listed, 512 by default; the ones that do not exist cost only a
                // delete entry.
                AppendRangeCheckpointKeys(key, static_cast<uint32_t>(FLAGS_max_exactly_once_concurrency), entry.rangeKeys);
                doomed.push_back(std::move(entry));
            } else {
                // `dropped` sends the record and its range keys to `doomed`. `skipped` leaves it
                // in the database but out of `checkpoints`, because the file checkpoint store
                // already has a position for that file and configuration.
                bool dropped = false;
                bool skipped = false;
                if (!background) {
                    std::shared_ptr<CheckPoint> fileCheckpoint;
                    if (names.count(checkpoint.config_name()) == 0) {
                        LOG_INFO(sLogger,
                                 ("config name not found, delete", key)("checkpoint", checkpoint.ShortDebugString()));
                        dropped = true;
                    } else if (mFileCheckpoints != nullptr
                               && mFileCheckpoints->GetCheckPoint(DevInode(checkpoint.dev(), checkpoint.inode()),
                                                                  checkpoint.config_name(),
                                                                  fileCheckpoint)) {
                        LOG_DEBUG(sLogger, ("existing v1 checkpoint, skip", key));
                        skipped = true;
                    }
                }
                // A checkpoint its reader still holds is not expired, however quiet the file.
                if (!dropped && !skipped && now - checkpoint.update_time() >= expiry && !isHeld(key)) {
                    // One fresh range keeps the whole family: with the default expiry of 21600
                    // seconds, a primary written 30000 seconds ago stays if any slot was saved 100
                    // seconds ago. A slot that is absent or does not parse counts as not alive, so
                    // a primary with no readable slot is dropped.
                    bool alive = false;
                    std::string rangeValue;
                    for (uint32_t i = 0; i < checkpoint.concurrency(); ++i) {
                        const std::string rangeKey = GenerateRangeCheckpointKey(key, i);
                        RangeCheckpointPB range;
                        // A range key makes GetCheckpoint go straight to Read, so mMutex is not
                        // taken while this scan holds the database.
                        if (!GetCheckpoint(rangeKey, rangeValue) || !range.ParseFromString(rangeValue)) {
                            continue;
                        }
                        if (now - range.update_time() < expiry) {
                            alive = true;
                        } else {
                            LOG_DEBUG(sLogger, ("range checkpoint expired", rangeKey)("update time", range.update_time()));
                        }
                    }
                    if (!alive) {
                        LOG_INFO(sLogger, ("no more alive range checkpoint, delete", key));
                        dropped = true;
                    }
                }
                if (dropped) {
                    // The raw bytes go along so that deleteUnchanged can compare them with what is
                    // stored by then.
                    Doomed entry{key, "", std::move(scanned), {}, false};
                    AppendRangeCheckpointKeys(key, checkpoint.concurrency(), entry.rangeKeys);
                    doomed.push_back(std::move(entry));
                } else if (!skipped && checkpoints != nullptr) {
                    checkpoints->emplace_back(key, std::move(checkpoint));
                }
            }
        }
        if (background) {
            // Moved as the last use of `key`. The position is the last key examined, and only the
            // background sweep changes it, so a scan by configuration does not disturb the sweep's
            // progress.
            mSweepPosition = std::move(key);
        }
        ++count;
    }
    // A sweep that reached the end starts the next one at the first key; kept at the
    // last key, it would revisit only that one from then on.
    if (background && !it->Valid()) {
        mSweepPosition.clear();
    }
    LOG_DEBUG(sLogger, ("scanned count", count));
    // The iterator reads through the snapshot, so it is destroyed before the snapshot is released,
    // and both before `use` gives up the database.
    it.reset();
    db->ReleaseSnapshot(snapshot);
    return static_cast<uint64_t>(NowMillis() - start);
}

// Decides again on each doomed entry from the live data, since the scan ran without mMutex and
// readers may have written meanwhile. A range key whose name yields no primary has nothing to be
// checked against and goes in any case.
size_t CheckpointManagerV2::deleteUnchanged(const std::vector<Doomed>& doomed) {
    if (doomed.empty() || !IsOpen()) {
        return 0;
    }
    std::vector<std::string> keys;
    std::string live;
    // Under the GC mutex, which every primary write takes: nothing decided here can be
    // undone by a reader between the check and the batch.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Doomed& entry : doomed) {
        if (entry.isRange) {
            // Its primary appeared since the scan: a new reader owns the slot.
            if (!entry.primaryKey.empty() && Read(entry.primaryKey, live)) {
                continue;
            }
            keys.push_back(entry.key);
            continue;
        }
        // Equal bytes are not enough to delete: a reader that fetched the primary through
        // GetCheckpoint has changed nothing in it but holds it now. A primary already gone still
        // has its range keys removed.
        if (Read(entry.key, live) && (live != entry.scannedValue || isHeld(entry.key))) {
            continue;
        }
        keys.push_back(entry.key);
        keys.insert(keys.end(), entry.rangeKeys.begin(), entry.rangeKeys.end());
    }
    DeleteCheckpoints(keys);
    return keys.size();
}

// The empty name list selects the background way of scanning. Only the second step takes mMutex,
// so readers are not blocked during the scan, which stops soon after 100 ms.
CheckpointManagerV2::SweepResult CheckpointManagerV2::BackgroundSweep() {
    SweepResult result;
    std::vector<Doomed> doomed;
    result.scanMs = scan({}, nullptr, doomed, kSweepTimeLimitMs);
    if (mSweepDeleteHook) {
        mSweepDeleteHook();
    }
    const int64_t start = NowMillis();
    result.deleted = deleteUnchanged(doomed);
    result.deleteMs = static_cast<uint64_t>(NowMillis() - start);
    return result;
}

// Returns the primaries that the named configurations can resume from and removes the rest. The
// keys are deleted without a second look at their values, so no reader may be writing these
// checkpoints while it runs.
PrimaryCheckpointList CheckpointManagerV2::ScanCheckpoints(const std::vector<std::string>& configNames) {
    LOG_INFO(sLogger, ("begin to scan checkpoints for exactly once configs", "")("config count", configNames.size()));
    if (!TryOpen()) {
        LOG_ERROR(sLogger, ("scan exacly once checkpoints error", "uninitialized"));
        return {};
    }
    PrimaryCheckpointList checkpoints;
    // Without a configuration every checkpoint would count as foreign and be deleted.
    if (configNames.empty()) {
        return checkpoints;
    }
    std::vector<std::string> keys;
    // A time limit of 0 means none: the result has to cover the whole database.
    const uint64_t scanMs = scanCheckpoints(configNames, &checkpoints, keys, 0);
    const uint64_t deleteMs = DeleteCheckpoints(keys);
    LOG_INFO(sLogger,
             ("finish scanning checkpoints for exactly once configs", "")("checkpoint count", checkpoints.size())(
                 "scan used time", scanMs)("delete count", keys.size())("delete used time", deleteMs));
    return checkpoints;
}

void CheckpointManagerV2::runGCLoop() {
    SetThreadName("checkpoint_gc");
    if (!IsOpen()) {
        LOG_ERROR(sLogger, ("runGCLoop exit", "checkpoint database is closed"));
        return;
    }
    while (!mStop) {
        // Read anew in each round, so a changed flag takes effect after the current wait. With 0
        // or less the rounds follow each other without a pause.
        const int32_t interval = FLAGS_ferrow_checkpoint_check_gc_interval_sec;
        if (interval > 0) {
            std::unique_lock<std::mutex> lock(mLoopMutex);
            // The predicate ends the wait at once when the destructor sets mStop, and sends the
            // thread back to sleep after a spurious wake-up.
            mLoopCv.wait_for(lock, std::chrono::seconds(interval), [this] { return mStop.load(); });
        }
        if (mStop) {
            break;
        }
        GCRound();
        const SweepResult sweep = BackgroundSweep();
        if (sweep.deleted > 0) {
            LOG_INFO(sLogger,
                     ("delete checkpoints", sweep.deleted)("scan used time", sweep.scanMs)("delete used time",
                                                                                           sweep.deleteMs));
        }
    }
    LOG_INFO(sLogger, ("runGCLoop exit", "done"));
}

} // namespace ferrow
