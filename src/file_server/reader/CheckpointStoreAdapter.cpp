/*
 * Passes the readers' checkpoint calls on to the manager it refers to, keeping no state of its
 * own. A lookup copies the stored record into the reader's structure; the other calls are handed
 * straight through.
 */
#include "file_server/reader/CheckpointStoreAdapter.h"

#include <memory>
#include <utility>

#include "checkpoint/CheckPointManager.h"

namespace ferrow {

CheckpointStoreAdapter* CheckpointStoreAdapter::GetInstance() {
    // Built on the first call, which C++ makes safe when threads race for it. It keeps a
    // reference, so the manager has to outlive it.
    static CheckpointStoreAdapter sInstance(*CheckPointManager::Instance());
    return &sInstance;
}

bool CheckpointStoreAdapter::GetCheckPoint(const DevInode& devInode,
                                           const std::string& configName,
                                           ReaderCheckpoint& checkpoint) {
    std::shared_ptr<CheckPoint> found;
    if (!mStore.GetCheckPoint(devInode, configName, found)) {
        // The caller's checkpoint is left untouched here, so its fields mean nothing new unless
        // the result is true.
        return false;
    }
    // Copied field by field: a member added to both structures must be added here too, or it is
    // lost on restore.
    checkpoint.devInode = found->mDevInode;
    checkpoint.offset = found->mOffset;
    checkpoint.signatureHash = found->mSignatureHash;
    checkpoint.signatureSize = found->mSignatureSize;
    checkpoint.updateTime = found->mUpdateTime;
    checkpoint.fileOpen = found->mFileOpenFlag;
    checkpoint.containerStopped = found->mContainerStopped;
    checkpoint.containerID = found->mContainerID;
    checkpoint.lastForceRead = found->mLastForceRead;
    checkpoint.cache = found->mCache;
    checkpoint.configName = found->mConfigName;
    checkpoint.fileName = found->mFileName;
    checkpoint.realFileName = found->mRealFileName;
    checkpoint.idxInReaderArray = found->mIdxInReaderArray;
    return true;
}

void CheckpointStoreAdapter::AddCheckPoint(const ReaderCheckpointView& checkpoint) {
    mStore.AddCheckPoint(checkpoint);
}

void CheckpointStoreAdapter::DeleteCheckPoint(const DevInode& devInode, const std::string& configName) {
    mStore.DeleteCheckPoint(devInode, configName);
}

void CheckpointStoreAdapter::RequestDump() {
    mStore.RequestDump();
}

bool CheckpointStoreAdapter::TakeNameHeldByOtherFiles(const std::string& configName,
                                                      const std::string& fileName,
                                                      const DevInode& devInode) {
    // Only the inode is passed on, so the device plays no part in the store's comparison.
    return mStore.TakeNameHeldByOtherFiles(configName, fileName, devInode.inode);
}

} // namespace ferrow
