// The exactly-once state of one reader: the file's primary checkpoint, one range
// checkpoint per concurrency slot, the range of the block being read and the ranges
// still to be read again after a restart. Kept out of LogFileReader.h so that the
// reader's many includers do not pull in the protobuf headers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/DevInode.h"
#include "file_server/reader/LogFileReader.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

class CheckpointManagerV2;

// The hash ranges a file's slots share out, each slot drawing its key from its own.
constexpr uint32_t kExactlyOnceHashRanges = 512;
// No block is longer than the largest read buffer, so no stored range the agent wrote
// is either; a longer one comes from a corrupt or foreign database.
constexpr uint64_t kMaxExactlyOnceRangeLength = 1073741824;

// Whether the stored range lies inside a file of `fileSize` bytes and is no longer than
// any read: one that does not names bytes the file no longer has (it was cut) or comes
// from a corrupt database or a length that went below zero.
bool RangeFitsFile(const RangeCheckpointPB& data, uint64_t fileSize);

// configuration + "-" + host path + "-" + device + "-" + inode.
std::string ExactlyOncePrimaryKey(const std::string& configName, const std::string& hostLogPath, const DevInode& file);

// The hash ranges [first, first + count) slot number `slot` of `concurrency` (1 to
// kExactlyOnceHashRanges) owns: the first 512 mod concurrency slots own one more.
struct SlotHashRanges {
    uint32_t first = 0;
    uint32_t count = 0;
};
SlotHashRanges HashRangesOfSlot(uint32_t slot, uint32_t concurrency);

// The name the key of a reader's queue pair is drawn for.
std::string ExactlyOnceQueueName(const std::string& project,
                                 const std::string& primaryKey,
                                 const std::string& firstHashKey);

// Where new range checkpoints take their randomness: the order in which slots take the
// stored range keys, and the hash range a new slot picks among its own (a value below
// `count`). An empty member stands for the default: a Mersenne Twister seeded from the
// random device for the order, a generator of the reader unit for the pick, so nothing
// that seeds the C library's generator makes restarting agents pick alike.
struct ExactlyOnceRandomSources {
    std::function<void(std::vector<uint32_t>&)> shuffle;
    std::function<uint32_t(uint32_t count)> pick;
};
void SetExactlyOnceRandomSourcesForTest(ExactlyOnceRandomSources sources);

// The database the readers keep their exactly-once checkpoints in; null (the default)
// stands for the process's.
void SetReaderExactlyOnceDatabase(CheckpointManagerV2* database);
CheckpointManagerV2& GetReaderExactlyOnceDatabase();

struct LogFileReader::ExactlyOnceOption {
    std::string primaryCheckpointKey;
    QueueKey fbKey = -1;
    PrimaryCheckpointPB primaryCheckpoint;
    std::vector<std::shared_ptr<RangeCheckpoint>> rangeCheckpointPtrs;
    // The range of the block being read.
    std::shared_ptr<RangeCheckpoint> selectedCheckpoint;
    ExactlyOnceCursor cursor;
    // Shared by the range checkpoints: whether they are still stored, and the blocks
    // read and not delivered yet, the first of which is where the reader checkpoint
    // resumes (a restart without stored ranges, with exactly-once turned off or the
    // database lost).
    std::shared_ptr<ExactlyOnceFileState> file;
    // The cache a reader checkpoint names (it holds a view).
    std::string dumpedCache;
    uint32_t concurrency = 8;
};

} // namespace ferrow
