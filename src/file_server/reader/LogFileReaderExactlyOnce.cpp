// Exactly-once reading: the primary checkpoint of a file and the range checkpoint of
// each slot in the checkpoint database, the recovery that reads uncommitted ranges
// again after a restart and continues behind the committed ones, and the upkeep of
// the primary checkpoint when the file's signature or path changes.
#include <gflags/gflags.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/CheckPointManager.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/HashKeyUtil.h"
#include "common/FileHandle.h"
#include "common/HashUtil.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"

// The fields every reader line carries, as in the reader's other units.
#define EO_READER_FIELDS \
    ("project", GetProject())("logstore", GetLogstore())("config", GetConfigName())("log reader queue name", mHostLogPath)( \
        "file device", mDevInode.dev)("file inode", mDevInode.inode)("file signature", mLastFileSignatureHash)( \
        "file signature size", mLastFileSignatureSize)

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
    mExactlyOnceOption = std::make_shared<ExactlyOnceOption>();
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpointKey = ExactlyOncePrimaryKey(GetConfigName(), mHostLogPath, mDevInode);
    const std::string& primaryKey = option.primaryCheckpointKey;
    CheckpointManagerV2& database = GetReaderExactlyOnceDatabase();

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
        primary.set_sig_size(mLastFileSignatureSize);
        primary.set_sig_hash(mLastFileSignatureHash);
        primary.set_config_name(GetConfigName());
        primary.set_log_path(mHostLogPath);
        primary.set_real_path(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath());
        primary.set_dev(mDevInode.dev);
        primary.set_inode(mDevInode.inode);
        UpdatePrimaryCheckpoint(primaryKey, primary, "all (new)");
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
        bool fresh = true;
        if (old && database.GetCheckpoint(range->key, value) && range->data.ParseFromString(value)) {
            fresh = false;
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
    option.fbKey = QueueKeyManager::GetInstance()->GetKey(queueName);
    for (const auto& range : option.rangeCheckpointPtrs) {
        range->fbKey = option.fbKey;
    }
    const int64_t dumpedPos = mLastFilePos;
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
            && info.GetDevInode() == mDevInode;
        if (!option.toReplayCheckpoints.empty() || mLastFilePos < dumpedPos
            || (sized && mLastFilePos < info.GetFileSize())) {
            mIdxInReaderArray = 0;
            LOG_INFO(sLogger,
                     ("pooled reader with bytes to read again", "back to the front of its queue")
                         EO_READER_FIELDS("ranges", option.toReplayCheckpoints.size())("from", mLastFilePos)(
                             "dumped position", dumpedPos));
        }
    }
    ExactlyOnceQueueManager::GetInstance()->CreateOrUpdateQueue(
        option.fbKey, kExactlyOnceQueuePriority, *mContext, option.rangeCheckpointPtrs);
}

bool LogFileReader::validatePrimaryCheckpoint(const PrimaryCheckpointPB& checkpoint) {
    const std::string text = checkpoint.ShortDebugString();
    if (!IsUsableConcurrency(checkpoint.concurrency())) {
        LOG_WARNING(sLogger,
                    ("method", "validatePrimaryCheckpoint")("concurrency out of range", checkpoint.concurrency())(
                        "checkpoint", text));
        return false;
    }
    if (checkpoint.sig_size() == 0 && mLastFileSignatureSize != 0) {
        LOG_WARNING(sLogger,
                    ("method", "validatePrimaryCheckpoint")("mismatch with checkpoint v1 signature, sig size",
                                                            checkpoint.sig_size())("sig hash", checkpoint.sig_hash())(
                        "checkpoint", text));
        return false;
    }
    std::string path = checkpoint.real_path().empty() ? checkpoint.log_path() : checkpoint.real_path();
    if (!CheckFileSignature(path, checkpoint.sig_hash(), checkpoint.sig_size())) {
        if (GetFileDevInode(path) == mDevInode) {
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")("mismatch with local file content", path)(
                            "checkpoint", text));
            return false;
        }
        const std::optional<std::string> found
            = SearchFilePathByDevInodeInDirectory(DirectoryOf(path), 0, mDevInode, nullptr);
        if (!found) {
            LOG_WARNING(sLogger,
                        ("method", "validatePrimaryCheckpoint")("can not find file with dev inode", mDevInode.inode)(
                            "checkpoint", text));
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
    mLastFileSignatureHash = checkpoint.sig_hash();
    mLastFileSignatureSize = checkpoint.sig_size();
    SetRealLogPath(std::move(path));
    return true;
}

void LogFileReader::AdjustParametersByRangeCheckpoint() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    // The file as it is now: a range that does not fit it is from before a cut, and the
    // bytes it names are gone or new ones.
    PathStatInfo info;
    const bool sized = PathStatInfo::Stat(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath(), info)
        && info.GetDevInode() == mDevInode;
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
            option.toReplayCheckpoints.push_back(range);
        }
        // On a tie the longer range: an empty one is a forgotten range of a cut file.
        if (largest == nullptr || data.read_offset() > largest->data.read_offset()
            || (data.read_offset() == largest->data.read_offset()
                && data.read_length() > largest->data.read_length())) {
            largest = range.get();
        }
    }

    if (option.toReplayCheckpoints.empty()) {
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

    std::stable_sort(option.toReplayCheckpoints.begin(),
                     option.toReplayCheckpoints.end(),
                     [](const auto& a, const auto& b) { return a->data.read_offset() < b->data.read_offset(); });
    ResetFilePos(static_cast<int64_t>(option.toReplayCheckpoints.front()->data.read_offset()));
    mFirstWatched = false;
    if (largest->data.committed()) {
        option.lastCommittedOffset = static_cast<int64_t>(largest->data.read_offset() + largest->data.read_length());
    }
    LOG_INFO(sLogger,
             ("initialize reader", "uncommitted checkpoints")("count", option.toReplayCheckpoints.size())(
                 "first checkpoint", option.toReplayCheckpoints.front()->data.ShortDebugString())(
                 "last committed offset", option.lastCommittedOffset) EO_READER_FIELDS);
}

void LogFileReader::UpdatePrimaryCheckpoint(const std::string& key,
                                            PrimaryCheckpointPB& checkpoint,
                                            const char* field) {
    CheckpointManagerV2& database = GetReaderExactlyOnceDatabase();
    checkpoint.set_update_time(static_cast<int32_t>(database.NowSeconds()));
    std::string value;
    // A message without its required fields serializes, but never parses back.
    if (checkpoint.IsInitialized() && checkpoint.SerializeToString(&value) && database.Write(key, value)) {
        LOG_INFO(sLogger,
                 ("update primary checkpoint", key)("field", field)("checkpoint", checkpoint.ShortDebugString()));
        return;
    }
    LOG_WARNING(sLogger,
                ("update primary checkpoint error", key)("field", field)("checkpoint", checkpoint.ShortDebugString()));
}

void LogFileReader::UpdatePrimaryCheckpointSignature() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpoint.set_sig_size(mLastFileSignatureSize);
    option.primaryCheckpoint.set_sig_hash(mLastFileSignatureHash);
    UpdatePrimaryCheckpoint(option.primaryCheckpointKey, option.primaryCheckpoint, "signature");
}

void LogFileReader::NoteExactlyOnceCut() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.firstNewBlockPos = -1;
    // Blocks read before the cut may still be waiting for a slot and be stored after it:
    // their count tells them apart at the next start.
    option.primaryCheckpoint.set_cut_count(option.primaryCheckpoint.cut_count() + 1);
    // Ranges still to be read again name old bytes: read at the new position they would
    // send new bytes under an id the service may hold, and move on past the committed
    // ones.
    for (const auto& range : option.toReplayCheckpoints) {
        range->data.set_sequence_id(range->data.sequence_id() + 1);
    }
    option.toReplayCheckpoints.clear();
    option.lastCommittedOffset = -1;
}

void LogFileReader::UpdatePrimaryCheckpointRealPath() {
    ExactlyOnceOption& option = *mExactlyOnceOption;
    option.primaryCheckpoint.set_real_path(GetRealLogPath());
    UpdatePrimaryCheckpoint(option.primaryCheckpointKey, option.primaryCheckpoint, "real_path");
}

void LogFileReader::ReleaseExactlyOnce() {
    if (!mExactlyOnceOption) {
        return;
    }
    ExactlyOnceQueueManager::GetInstance()->DeleteQueue(mExactlyOnceOption->fbKey);
    // The database keeps the checkpoints until the collection removes them; a reader
    // made again for the file before then takes them back.
    GetReaderExactlyOnceDatabase().MarkGC(mExactlyOnceOption->primaryCheckpointKey);
}

} // namespace ferrow
