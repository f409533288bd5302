// The file checkpoint of one reader, and the store through which readers save it and
// take it back after a restart. Records are keyed by (device, inode, configuration
// name). The agent installs its process-wide store with SetReaderCheckpointStore;
// without one, readers neither restore nor save positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checkpoint/CheckPoint.h"
#include "common/DevInode.h"

namespace ferrow {

struct ReaderCheckpoint {
    ReaderCheckpoint() = default;
    // A copy of a record handed in.
    explicit ReaderCheckpoint(const CheckPointView& view)
        : devInode(view.mDevInode),
          offset(view.mOffset),
          signatureHash(view.mSignatureHash),
          signatureSize(view.mSignatureSize),
          updateTime(view.mUpdateTime),
          fileOpen(view.mFileOpenFlag),
          containerStopped(view.mContainerStopped),
          containerID(view.mContainerID),
          lastForceRead(view.mLastForceRead),
          cache(view.mCache),
          configName(view.mConfigName),
          fileName(view.mFileName),
          realFileName(view.mRealFileName),
          idxInReaderArray(view.mIdxInReaderArray) {}
    // The record as a dump hands it in.
    operator CheckPointView() const {
        CheckPointView view;
        view.mDevInode = devInode;
        view.mOffset = offset;
        view.mSignatureHash = signatureHash;
        view.mSignatureSize = signatureSize;
        view.mUpdateTime = updateTime;
        view.mIdxInReaderArray = idxInReaderArray;
        view.mFileOpenFlag = fileOpen;
        view.mContainerStopped = containerStopped;
        view.mLastForceRead = lastForceRead;
        view.mContainerID = containerID;
        view.mCache = cache;
        view.mConfigName = configName;
        view.mFileName = fileName;
        view.mRealFileName = realFileName;
        return view;
    }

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

// What a dump hands in: the reader's checkpoint over the reader's own strings, valid
// while they are.
using ReaderCheckpointView = CheckPointView;

class ReaderCheckpointStore {
public:
    virtual ~ReaderCheckpointStore() = default;

    // True and the record when the key has one; `checkpoint` untouched otherwise.
    virtual bool GetCheckPoint(const DevInode& devInode,
                               const std::string& configName,
                               ReaderCheckpoint& checkpoint) = 0;
    // Inserts or replaces the record of the same key; the strings are copied.
    virtual void AddCheckPoint(const ReaderCheckpointView& checkpoint) = 0;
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
