// Exactly-once reading: the primary checkpoint of a file and the range checkpoint of
// each slot in the checkpoint database, the recovery that reads uncommitted ranges
// again after a restart and continues behind the committed ones, and the upkeep of
// the primary checkpoint when the file's signature or path changes.
#include <gflags/gflags.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkpoint/CheckPointManager.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/HashKeyUtil.h"
#include "common/FileHandle.h"
#include "common/HashUtil.h"
#include "file_server/FileServerClock.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"

// The fields every reader line carries, as in the reader's other units.
#define EO_READER_FIELDS \
    ("project", GetProject())("logstore", GetLogstore())("config", GetConfigName())("log reader queue name", mHostLogPath)( \
        "file device", mIdentity.GetDevInode().dev)("file inode", mIdentity.GetDevInode().inode)( \
        "file signature", mIdentity.SignatureHash())("file signature size", mIdentity.SignatureSize())

namespace ferrow {

namespace {

// The priority of every reader's exactly-once process queue.
constexpr uint32_t kExactlyOnceQueuePriority = 2;

CheckpointManagerV2* sDatabase = nullptr;
ExactlyOnceRandomSources sRandomSources;

void ShuffleSlots(std::vector<uint32_t>& slots) {
    if (sRandomSources.shuffle) {
        sRandomSources.shuffle(slots);
        return;
    }
    std::mt19937 engine(std::random_device{}());
    std::shuffle(slots.begin(), slots.end(), engine);
}

uint32_t PickRange(uint32_t count) {
    if (sRandomSources.pick) {
        return sRandomSources.pick(count) % count;
    }
    thread_local std::minstd_rand generator(std::random_device{}());
    return std::uniform_int_distribution<uint32_t>(0, count - 1)(generator);
}

// A stored concurrency the slots can be made for: every slot needs a hash range.
bool IsUsableConcurrency(uint32_t concurrency) {
    return concurrency > 0 && concurrency <= kExactlyOnceHashRanges;
}

// How long the state of a reader given up at a configuration change waits for the next
// reader of its file; unclaimed (the file or its configuration gone), it is released.
constexpr int64_t kHandOverWaitSeconds = 600;

// The exactly-once state of each primary key the process knows: the file state while any
// range of it lives, and the state itself while a reader owns it or it waits for one.
struct KnownState {
    std::weak_ptr<ExactlyOnceFileState> file;
    std::shared_ptr<LogFileReader::ExactlyOnceOption> option;
    // Null while the state waits for the next reader.
    const LogFileReader* owner = nullptr;
    // Its reader was dumped for a configuration change: the next reader takes it over.
    bool handingOver = false;
    // Where a reader that went stopped, and when.
    LogFileReader::ReadPosition position;
    int64_t givenUpAt = 0;
    // The file's signature as its primary checkpoint last had it, for when the state is
    // gone and only its ranges live on.
    uint32_t sigSize = 0;
    uint64_t sigHash = 0;
};

// How often the table is looked through for states that waited too long.
constexpr int64_t kExpiryScanSeconds = 60;

std::mutex sKnownMutex;
std::unordered_map<std::string, KnownState> sKnownStates;
int64_t sLastExpiryScan = 0;

// The queue pair and the primary checkpoint of a state nobody reads with any more.
void ReleaseState(PipelineServices& services, const LogFileReader::ExactlyOnceOption& option) {
    services.ExactlyOnceQueues().DeleteQueue(option.fbKey);
    // The database keeps the checkpoints until the collection removes them; a reader
    // made again for the file before then takes them back. The keys of a superseded
    // state belong to its successor.
    if (option.file == nullptr || !option.file->IsSuperseded()) {
        GetReaderExactlyOnceDatabase().MarkGC(option.primaryCheckpointKey);
    }
}

// Under sKnownMutex: takes the states that waited too long out for release, and forgets
// the entries nothing is left of.
void TakeExpiredStates(int64_t now, std::vector<std::shared_ptr<LogFileReader::ExactlyOnceOption>>& expired) {
    // Not at every reader made: a start makes thousands.
    if (now - sLastExpiryScan < kExpiryScanSeconds && now >= sLastExpiryScan) {
        return;
    }
    sLastExpiryScan = now;
    for (auto it = sKnownStates.begin(); it != sKnownStates.end();) {
        KnownState& known = it->second;
        if (known.option != nullptr && known.owner == nullptr && now - known.givenUpAt >= kHandOverWaitSeconds) {
            expired.push_back(std::move(known.option));
            known.option.reset();
        }
        if (known.option == nullptr && known.file.expired()) {
            it = sKnownStates.erase(it);
        } else {
            ++it;
        }
    }
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool RangeFitsFile(const RangeCheckpointPB& data, uint64_t fileSize) {
    return data.read_length() <= kMaxExactlyOnceRangeLength && data.read_offset() <= fileSize
        && data.read_length() <= fileSize - data.read_offset();
}

std::string ExactlyOncePrimaryKey(const std::string& configName, const std::string& hostLogPath, const DevInode& file) {
    return configName + "-" + hostLogPath + "-" + std::to_string(file.dev) + "-" + std::to_string(file.inode);
}

SlotHashRanges HashRangesOfSlot(uint32_t slot, uint32_t concurrency) {
    const uint32_t quotient = kExactlyOnceHashRanges / concurrency;
    const uint32_t remainder = kExactlyOnceHashRanges % concurrency;
    if (slot < remainder) {
        return {slot * (quotient + 1), quotient + 1};
    }
    return {remainder * (quotient + 1) + (slot - remainder) * quotient, quotient};
}

std::string ExactlyOnceQueueName(const std::string& project,
                                 const std::string& primaryKey,
                                 const std::string& firstHashKey) {
    return project + "-" + primaryKey + firstHashKey;
}

void SetExactlyOnceRandomSourcesForTest(ExactlyOnceRandomSources sources) {
    sRandomSources = std::move(sources);
}

void SetReaderExactlyOnceDatabase(CheckpointManagerV2* database) {
    sDatabase = database;
}

CheckpointManagerV2& GetReaderExactlyOnceDatabase() {
    return sDatabase != nullptr ? *sDatabase : *CheckpointManagerV2::GetInstance();
}

void LogFileReader::InitExactlyOnce(uint32_t concurrency) {
    // The configured value is bounded by the input; a larger one would leave slots
    // without a hash range.
    concurrency = std::clamp<uint32_t>(concurrency, 1, kExactlyOnceHashRanges);
    const std::string key = ExactlyOncePrimaryKey(GetConfigName(), mHostLogPath, mIdentity.GetDevInode());
    CheckpointManagerV2& database = GetReaderExactlyOnceDatabase();
    if (!database.TryOpen()) {
        // Read on without ranges, the file's bytes would be sent under ids nothing
        // remembers, again after the next restart. Its events wait until the database
        // is back (the database raises its alarm at every try).
        if (mHeldExactlyOnceConcurrency == 0) {
            LOG_WARNING(sLogger,
                        ("exactly once checkpoint database unavailable", "hold the file until it is back")(
                            "primary checkpoint", key) EO_READER_FIELDS);
            mHeldQueueKey = mServices->QueueKeys().GetKey(ExactlyOnceQueueName(GetProject(), key, "-held"));
            mServices->ExactlyOnceQueues().HoldKey(mHeldQueueKey, [&database] { return database.TryOpen(); });
        }
        mHeldExactlyOnceConcurrency = concurrency;
        return;
    }
    if (TakeOverExactlyOnce(key)) {
        return;
    }
    mExactlyOnceOption = std::make_shared<ExactlyOnceOption>();
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpointKey = key;
    option.file = std::make_shared<ExactlyOnceFileState>();
    const std::string& primaryKey = option.primaryCheckpointKey;

    bool old = false;
    std::string value;
    if (database.GetCheckpoint(primaryKey, value)) {
        PrimaryCheckpointPB stored;
        if (!stored.ParseFromString(value)) {
            LOG_WARNING(sLogger, ("unparsable primary checkpoint, make a new one", primaryKey) EO_READER_FIELDS);
        } else if (validatePrimaryCheckpoint(stored)) {
            old = true;
            option.concurrency = stored.concurrency();
            option.primaryCheckpoint = std::move(stored);
            // Found under a name it was renamed to, and no dump since placed it in its
            // queue: a file renamed away is older than any under its name, so it goes
            // first. Without an index the modify handler would refuse a renamed reader,
            // and with it the ranges still to be read again.
            if (mIdxInReaderArray == -1 && GetRealLogPath() != mHostLogPath) {
                mIdxInReaderArray = 0;
            }
        } else {
            LOG_WARNING(sLogger,
                        EO_READER_FIELDS("ignore primary checkpoint and delete range checkpoints", primaryKey));
            std::vector<std::string> rangeKeys;
            AppendRangeCheckpointKeys(primaryKey, concurrency, rangeKeys);
            database.DeleteCheckpoints(rangeKeys);
        }
    }
    if (!old) {
        option.concurrency = concurrency;
        PrimaryCheckpointPB& primary = option.primaryCheckpoint;
        primary.set_concurrency(concurrency);
        primary.set_sig_size(mIdentity.SignatureSize());
        primary.set_sig_hash(mIdentity.SignatureHash());
        primary.set_config_name(GetConfigName());
        primary.set_log_path(mHostLogPath);
        primary.set_real_path(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath());
        primary.set_dev(mIdentity.GetDevInode().dev);
        primary.set_inode(mIdentity.GetDevInode().inode);
        UpdatePrimaryCheckpoint(primaryKey, primary, "all (new)", option.file.get());
    }
    LOG_INFO(sLogger,
             ("primary checkpoint", primaryKey)("old", old ? "true" : "false")(
                 "checkpoint", option.primaryCheckpoint.ShortDebugString()));

    std::vector<uint32_t> perm(option.concurrency);
    std::iota(perm.begin(), perm.end(), 0U);
    ShuffleSlots(perm);
    option.rangeCheckpointPtrs.resize(option.concurrency);
    std::string baseHashKey;
    for (uint32_t j = 0; j < option.concurrency; ++j) {
        auto range = std::make_shared<RangeCheckpoint>();
        range->index = j;
        range->key = GenerateRangeCheckpointKey(primaryKey, perm[j]);
        range->file = option.file;
        range->database = &database;
        bool fresh = true;
        if (old && database.GetCheckpoint(range->key, value) && range->data.ParseFromString(value)) {
            fresh = false;
            // Saved by the reader of a file that had the inode before: its offsets and
            // ids are not this file's. A range without a signature comes from before
            // ranges carried one and is taken as it is.
            if (range->data.sig_size() > 0 && !NamesThisFile(range->data.sig_size(), range->data.sig_hash())) {
                LOG_WARNING(sLogger,
                            ("range checkpoint of another file, forget it", range->key)(
                                "checkpoint", range->data.ShortDebugString()) EO_READER_FIELDS);
                fresh = true;
            }
        }
        if (fresh) {
            if (baseHashKey.empty()) {
                baseHashKey = CalculateUUIDWithoutDash();
            }
            const SlotHashRanges ranges = HashRangesOfSlot(perm[j], option.concurrency);
            const uint32_t chosen = ranges.first + PickRange(ranges.count);
            range->data.Clear();
            range->data.set_hash_key(GenerateRangeHashKey(baseHashKey, chosen, kExactlyOnceHashRanges));
            range->data.set_sequence_id(1);
            range->data.set_committed(false);
        }
        LOG_DEBUG(sLogger,
                  ("range checkpoint", range->key)("index", j)("new", fresh ? "true" : "false")(
                      "checkpoint", range->data.ShortDebugString()));
        option.rangeCheckpointPtrs[j] = std::move(range);
    }

    const std::string queueName
        = ExactlyOnceQueueName(GetProject(), primaryKey, option.rangeCheckpointPtrs[0]->data.hash_key());
    option.fbKey = mServices->QueueKeys().GetKey(queueName);
    for (const auto& range : option.rangeCheckpointPtrs) {
        range->fbKey = option.fbKey;
    }
    const int64_t dumpedPos = mPosition.filePos;
    // A stored primary checkpoint means the agent had a reader for the file: its bytes
    // from the dumped position (0 without one) are undelivered, not history to skip,
    // also when no range was stored yet.
    if (old) {
        mFirstWatched = false;
    }
    // Before the ranges are handed to the queue pair, whose sender queue other threads
    // use from then on: the recovery raises sequence ids.
    AdjustParametersByRangeCheckpoint();
    // Dumped from the rotator pool as read to its end, but ranges were uncommitted or
    // blocks never handed over: in the pool no event would reach it and those bytes
    // would never be read again. It left the queue before any reader now in it, so it
    // goes first. A dump since the first new block names that block's start, so the
    // file's size tells what is left.
    if (mIdxInReaderArray == -2) {
        PathStatInfo info;
        const bool sized = PathStatInfo::Stat(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath(), info)
            && info.GetDevInode() == mIdentity.GetDevInode();
        if (!option.cursor.toReplayCheckpoints.empty() || mPosition.filePos < dumpedPos
            || (sized && mPosition.filePos < info.GetFileSize())) {
            mIdxInReaderArray = 0;
            LOG_INFO(sLogger,
                     ("pooled reader with bytes to read again", "back to the front of its queue")
                         EO_READER_FIELDS("ranges", option.cursor.toReplayCheckpoints.size())(
                             "from", mPosition.filePos)("dumped position", dumpedPos));
        }
    }
    mServices->ExactlyOnceQueues().CreateOrUpdateQueue(
        option.fbKey, kExactlyOnceQueuePriority, *mContext, option.rangeCheckpointPtrs);
    std::lock_guard<std::mutex> lock(sKnownMutex);
    KnownState& known = sKnownStates[primaryKey];
    known = KnownState{};
    known.file = option.file;
    known.option = mExactlyOnceOption;
    known.owner = this;
    known.sigSize = option.primaryCheckpoint.sig_size();
    known.sigHash = option.primaryCheckpoint.sig_hash();
}

bool LogFileReader::TakeOverExactlyOnce(const std::string& primaryKey) {
    std::vector<std::shared_ptr<ExactlyOnceOption>> released;
    std::shared_ptr<ExactlyOnceFileState> superseded;
    bool sameFile = false;
    {
        std::lock_guard<std::mutex> lock(sKnownMutex);
        TakeExpiredStates(FileServerNowSec(), released);
        auto it = sKnownStates.find(primaryKey);
        if (it != sKnownStates.end()) {
            KnownState& known = it->second;
            const std::shared_ptr<ExactlyOnceOption> state = known.option;
            const bool waiting = state != nullptr && (known.handingOver || known.owner == nullptr);
            const uint32_t sigSize = state != nullptr ? state->primaryCheckpoint.sig_size() : known.sigSize;
            const uint64_t sigHash = state != nullptr ? state->primaryCheckpoint.sig_hash() : known.sigHash;
            sameFile = sigSize > 0 && NamesThisFile(sigSize, sigHash);
            if (waiting && sameFile) {
                // Its reader no longer reads: its blocks stay queued and are sent, and this
                // reader goes on where it stopped, so nothing is read twice.
                if (known.owner != nullptr) {
                    known.position = known.owner->mPosition;
                }
                mExactlyOnceOption = state;
                mPosition = std::move(known.position);
                mFirstWatched = false;
                known.position = ReadPosition();
                known.owner = this;
                known.handingOver = false;
            } else {
                superseded = known.file.lock();
                if (state != nullptr && known.owner == nullptr) {
                    released.push_back(state);
                }
                known.option.reset();
                known.owner = nullptr;
            }
        }
    }
    if (superseded != nullptr) {
        // Its ranges must not be stored over this reader's, nor its primary checkpoint,
        // nor its reader mark this one's for collection. Of the same file, what it holds
        // unsent is read again from the stored ranges; of a file that had the inode, it is
        // still delivered, under its own ids.
        LOG_INFO(sLogger,
                 ("supersede the exactly once state of the reader before", primaryKey)(
                     "same file", sameFile ? "true" : "false") EO_READER_FIELDS);
        superseded->Supersede(sameFile);
    }
    for (const auto& state : released) {
        ReleaseState(*mServices, *state);
    }
    if (!mExactlyOnceOption) {
        return false;
    }
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.selectedCheckpoint.reset();
    LOG_INFO(sLogger,
             ("exactly once state taken over from the reader before", primaryKey)("offset", mPosition.filePos)(
                 "ranges to read again", option.cursor.toReplayCheckpoints.size()) EO_READER_FIELDS);
    mServices->ExactlyOnceQueues().CreateOrUpdateQueue(
        option.fbKey, kExactlyOnceQueuePriority, *mContext, option.rangeCheckpointPtrs);
    return true;
}

bool LogFileReader::NamesThisFile(uint32_t size, uint64_t hash) const {
    if (mIdentity.IsSignature(size, hash)) {
        return true;
    }
    if (size == 0 || mIdentity.SignatureSize() == 0) {
        return false;
    }
    const std::string& path = GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath();
    return GetFileDevInode(path) == mIdentity.GetDevInode() && CheckFileSignature(path, hash, size);
}

void LogFileReader::OfferExactlyOnceHandOver() const {
    if (!mExactlyOnceOption) {
        return;
    }
    std::lock_guard<std::mutex> lock(sKnownMutex);
    auto it = sKnownStates.find(mExactlyOnceOption->primaryCheckpointKey);
    if (it != sKnownStates.end() && it->second.owner == this) {
        it->second.handingOver = true;
    }
}

bool LogFileReader::CompleteHeldExactlyOnce() {
    if (!GetReaderExactlyOnceDatabase().TryOpen()) {
        return false;
    }
    const uint32_t concurrency = mHeldExactlyOnceConcurrency;
    mServices->ExactlyOnceQueues().ReleaseHeldKey(mHeldQueueKey);
    mServices->QueueKeys().RemoveKey(mHeldQueueKey);
    mHeldExactlyOnceConcurrency = 0;
    mHeldQueueKey = -1;
    LOG_INFO(sLogger, ("exactly once checkpoint database available", "read the held file") EO_READER_FIELDS);
    InitExactlyOnce(concurrency);
    return mHeldExactlyOnceConcurrency == 0;
}

bool LogFileReader::validatePrimaryCheckpoint(const PrimaryCheckpointPB& checkpoint) {
    const std::string text = checkpoint.ShortDebugString();
    if (!IsUsableConcurrency(checkpoint.concurrency())) {
        LOG_WARNING(sLogger,
                    ("method", "validatePrimaryCheckpoint")("concurrency out of range", checkpoint.concurrency())(
                        "checkpoint", text));
        return false;
    }
    if (checkpoint.sig_size() == 0 && mIdentity.SignatureSize() != 0) {
        LOG_WARNING(sLogger,
                    ("method", "validatePrimaryCheckpoint")("mismatch with checkpoint v1 signature, sig size",
                                                            checkpoint.sig_size())("sig hash", checkpoint.sig_hash())(
                        "checkpoint", text));
        return false;
    }
    std::string path = checkpoint.real_path().empty() ? checkpoint.log_path() : checkpoint.real_path();
    if (!CheckFileSignature(path, checkpoint.sig_hash(), checkpoint.sig_size())) {
        if (GetFileDevInode(path) == mIdentity.GetDevInode()) {
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")("mismatch with local file content", path)(
                            "checkpoint", text));
            return false;
        }
        const std::optional<std::string> found
            = SearchFilePathByDevInodeInDirectory(DirectoryOf(path), 0, mIdentity.GetDevInode(), nullptr);
        if (!found) {
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")(
                            "can not find file with dev inode", mIdentity.GetDevInode().inode)("checkpoint", text));
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")("mismatch with local file content", path)(
                            "checkpoint", text));
            return false;
        }
        LOG_INFO(sLogger,
                 ("method", "validatePrimaryCheckpoint")("file has been rotated from", "")("from", path)(
                     "to", *found)("checkpoint", text));
        path = *found;
        if (!CheckFileSignature(path, checkpoint.sig_hash(), checkpoint.sig_size())) {
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")("mismatch with local file content", path)(
                            "checkpoint", text));
            return false;
        }
    }
    mIdentity.SetSignature(checkpoint.sig_hash(), checkpoint.sig_size());
    SetRealLogPath(std::move(path));
    return true;
}

void LogFileReader::AdjustParametersByRangeCheckpoint() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    // The file as it is now: a range that does not fit it is from before a cut, and the
    // bytes it names are gone or new ones.
    PathStatInfo info;
    const bool sized = PathStatInfo::Stat(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath(), info)
        && info.GetDevInode() == mIdentity.GetDevInode();
    const uint64_t fileSize = sized ? static_cast<uint64_t>(info.GetFileSize()) : UINT64_MAX;
    bool cut = false;
    const RangeCheckpoint* largest = nullptr;
    for (const auto& range : option.rangeCheckpointPtrs) {
        RangeCheckpointPB& data = range->data;
        if (!data.has_read_offset()) {
            continue;
        }
        const bool beforeCut = data.cut_count() < option.primaryCheckpoint.cut_count();
        if (beforeCut || !RangeFitsFile(data, fileSize)) {
            // Neither read again nor where reading goes on. Stored as an empty committed
            // range at 0 under a new id, so a file grown past it again does not revive it
            // and no new bytes go under an id the service may hold.
            LOG_WARNING(sLogger,
                        (beforeCut ? "range checkpoint read before the file was cut, forget it"
                                   : "range checkpoint does not fit the file, forget it",
                         range->key)("file size", fileSize)("checkpoint", data.ShortDebugString()) EO_READER_FIELDS);
            data.set_sequence_id(data.sequence_id() + 1);
            data.set_read_offset(0);
            data.set_read_length(0);
            data.set_committed(true);
            data.set_cut_count(option.primaryCheckpoint.cut_count());
            range->Save(GetReaderExactlyOnceDatabase());
            // The reader saw the cut and dumped where it went on; a cut it never saw
            // leaves only the file to go by.
            cut = cut || !beforeCut;
            continue;
        }
        if (data.committed()) {
            // The stored id was used by the committed range; the next range needs its own.
            data.set_sequence_id(data.sequence_id() + 1);
        } else {
            range->sentBefore = data.sent();
            option.cursor.toReplayCheckpoints.push_back(range);
        }
        // On a tie the longer range: an empty one is a forgotten range of a cut file.
        if (largest == nullptr || data.read_offset() > largest->data.read_offset()
            || (data.read_offset() == largest->data.read_offset()
                && data.read_length() > largest->data.read_length())) {
            largest = range.get();
        }
    }

    if (option.cursor.toReplayCheckpoints.empty()) {
        if (largest == nullptr && cut) {
            // Every byte of the file came after the cut.
            ResetFilePos(0);
            mFirstWatched = false;
            LOG_INFO(sLogger, ("initialize reader", "only checkpoints of a cut file, read from begin") EO_READER_FIELDS);
            return;
        }
        if (largest == nullptr) {
            LOG_INFO(sLogger,
                     ("initialize reader", "no available checkpoint")("first watch", mFirstWatched ? "true" : "false")
                         EO_READER_FIELDS);
            return;
        }
        ResetFilePos(static_cast<int64_t>(largest->data.read_offset() + largest->data.read_length()));
        mFirstWatched = false;
        LOG_INFO(sLogger,
                 ("initialize reader", "checkpoint with max offset")("max index", largest->index)(
                     "checkpoint", largest->data.ShortDebugString()) EO_READER_FIELDS);
        return;
    }

    std::stable_sort(option.cursor.toReplayCheckpoints.begin(),
                     option.cursor.toReplayCheckpoints.end(),
                     [](const auto& a, const auto& b) { return a->data.read_offset() < b->data.read_offset(); });
    ResetFilePos(static_cast<int64_t>(option.cursor.toReplayCheckpoints.front()->data.read_offset()));
    mFirstWatched = false;
    if (largest->data.committed()) {
        option.cursor.lastCommittedOffset
            = static_cast<int64_t>(largest->data.read_offset() + largest->data.read_length());
    }
    if (option.file != nullptr) {
        option.file->SetReplaysPending(static_cast<uint32_t>(option.cursor.toReplayCheckpoints.size()),
                                       static_cast<uint32_t>(option.rangeCheckpointPtrs.size()));
    }
    LOG_INFO(sLogger,
             ("initialize reader", "uncommitted checkpoints")("count", option.cursor.toReplayCheckpoints.size())(
                 "first checkpoint", option.cursor.toReplayCheckpoints.front()->data.ShortDebugString())(
                 "last committed offset", option.cursor.lastCommittedOffset) EO_READER_FIELDS);
}

void LogFileReader::UpdatePrimaryCheckpoint(const std::string& key,
                                            PrimaryCheckpointPB& checkpoint,
                                            const char* field,
                                            ExactlyOnceFileState* file) {
    CheckpointManagerV2& database = GetReaderExactlyOnceDatabase();
    checkpoint.set_update_time(static_cast<int32_t>(database.NowSeconds()));
    std::string value;
    // A message without its required fields serializes, but never parses back.
    if (!checkpoint.IsInitialized() || !checkpoint.SerializeToString(&value)) {
        LOG_WARNING(sLogger,
                    ("update primary checkpoint error", key)("field", field)("checkpoint", checkpoint.ShortDebugString()));
        return;
    }
    bool written = false;
    const auto write = [&] { written = database.Write(key, value); };
    if (file != nullptr && !file->IfCurrent(write)) {
        LOG_INFO(sLogger, ("primary checkpoint of a superseded reader not updated", key)("field", field));
        return;
    }
    if (file == nullptr) {
        write();
    }
    if (written) {
        LOG_INFO(sLogger,
                 ("update primary checkpoint", key)("field", field)("checkpoint", checkpoint.ShortDebugString()));
        return;
    }
    LOG_WARNING(sLogger,
                ("update primary checkpoint error", key)("field", field)("checkpoint", checkpoint.ShortDebugString()));
}

void LogFileReader::UpdatePrimaryCheckpointSignature() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpoint.set_sig_size(mIdentity.SignatureSize());
    option.primaryCheckpoint.set_sig_hash(mIdentity.SignatureHash());
    UpdatePrimaryCheckpoint(option.primaryCheckpointKey, option.primaryCheckpoint, "signature", option.file.get());
}

void LogFileReader::NoteExactlyOnceCut() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.file->ClearBlocks();
    // Blocks read before the cut may still be waiting for a slot and be stored after it:
    // their count tells them apart at the next start.
    option.primaryCheckpoint.set_cut_count(option.primaryCheckpoint.cut_count() + 1);
    // Ranges still to be read again name old bytes: read at the new position they would
    // send new bytes under an id the service may hold, and move on past the committed
    // ones.
    option.cursor.DropAll();
    option.cursor.lastCommittedOffset = -1;
}

void LogFileReader::UpdatePrimaryCheckpointRealPath() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpoint.set_real_path(GetRealLogPath());
    UpdatePrimaryCheckpoint(option.primaryCheckpointKey, option.primaryCheckpoint, "real_path", option.file.get());
}

void LogFileReader::ReleaseExactlyOnce() {
    if (mHeldExactlyOnceConcurrency > 0) {
        mServices->ExactlyOnceQueues().ReleaseHeldKey(mHeldQueueKey);
        mServices->QueueKeys().RemoveKey(mHeldQueueKey);
        mHeldExactlyOnceConcurrency = 0;
    }
    if (!mExactlyOnceOption) {
        return;
    }
    const std::shared_ptr<ExactlyOnceOption> option = std::move(mExactlyOnceOption);
    {
        std::lock_guard<std::mutex> lock(sKnownMutex);
        auto it = sKnownStates.find(option->primaryCheckpointKey);
        if (it != sKnownStates.end() && it->second.option == option) {
            KnownState& known = it->second;
            if (known.owner != this) {
                // Taken over: the next reader goes on with it.
                return;
            }
            if (known.handingOver) {
                known.owner = nullptr;
                known.position = mPosition;
                known.givenUpAt = FileServerNowSec();
                LOG_INFO(sLogger,
                         ("exactly once state waits for the next reader of the file", option->primaryCheckpointKey)(
                             "offset", mPosition.filePos) EO_READER_FIELDS);
                return;
            }
            known.option.reset();
            known.owner = nullptr;
            known.sigSize = option->primaryCheckpoint.sig_size();
            known.sigHash = option->primaryCheckpoint.sig_hash();
        }
    }
    // The real path the reader found the file at, for a reader made again before the
    // collection (the descriptor is closed after this).
    if (mLogFileOp.IsOpen() && !mSymbolicLinkFlag) {
        std::string path = mLogFileOp.GetFilePath();
        if (!path.empty() && path != option->primaryCheckpoint.real_path()) {
            option->primaryCheckpoint.set_real_path(path);
            UpdatePrimaryCheckpoint(option->primaryCheckpointKey, option->primaryCheckpoint, "real_path", option->file.get());
        }
    }
    ReleaseState(*mServices, *option);
}

} // namespace ferrow
