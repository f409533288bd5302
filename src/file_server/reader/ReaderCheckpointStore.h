// The file checkpoint of one reader, and the store through which readers save it and
// take it back after a restart. Records are keyed by (device, inode, configuration
// name). The agent installs its process-wide store with SetReaderCheckpointStore;
// without one, readers neither restore nor save positions.
#pragma once

#include <cstdint>
#include <string>

#include "common/DevInode.h"

namespace ferrow {

struct ReaderCheckpoint {
    DevInode devInode;
    int64_t offset = 0;
    uint64_t signatureHash = 0;
    uint32_t signatureSize = 0;
    // Seconds; the checkpoint file keeps 32 bits.
    int32_t updateTime = 0;
    bool fileOpen = false;
    bool containerStopped = false;
    std::string containerID;
    bool lastForceRead = false;
    std::string cache;
    std::string configName;
    // The host path, directory + "/" + name.
    std::string fileName;
    std::string realFileName;
    // Position in the reader queue; -2 for readers outside the queues.
    int32_t idxInReaderArray = -1;
};

class ReaderCheckpointStore {
public:
    virtual ~ReaderCheckpointStore() = default;

    // True and the record when the key has one; `checkpoint` untouched otherwise.
    virtual bool GetCheckPoint(const DevInode& devInode,
                               const std::string& configName,
                               ReaderCheckpoint& checkpoint) = 0;
    // Inserts or replaces the record of the same key.
    virtual void AddCheckPoint(ReaderCheckpoint checkpoint) = 0;
    virtual void DeleteCheckPoint(const DevInode& devInode, const std::string& configName) = 0;
    // A reader was made for a file without a saved record: the records are written
    // out soon, not at the end of the dump interval.
    virtual void RequestDump() = 0;
    // True, once per name, when the checkpoints loaded at start had this configuration's
    // queue name `fileName` for other files only: the file there now came after the
    // last dump.
    virtual bool TakeNameHeldByOtherFiles(const std::string& /*configName*/,
                                          const std::string& /*fileName*/,
                                          const DevInode& /*devInode*/) {
        return false;
    }
};

// Not owned; the store must outlive every reader. Null switches saving off.
void SetReaderCheckpointStore(ReaderCheckpointStore* store);
ReaderCheckpointStore* GetReaderCheckpointStore();

} // namespace ferrow
