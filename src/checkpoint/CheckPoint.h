// The saved state of one file reader and of one watched directory, held by shared
// pointer in CheckPointManager between the readers and the checkpoint file, so that a
// restart or a configuration change resumes each file where the data stopped.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/DevInode.h"

namespace ferrow {

// The fields of a CheckPoint (below) over text owned elsewhere: how a reader hands
// its state to a dump without copying its paths.
struct CheckPointView {
    DevInode mDevInode;
    int64_t mOffset = 0;
    uint64_t mSignatureHash = 0;
    uint32_t mSignatureSize = 0;
    int32_t mUpdateTime = 0;
    int32_t mIdxInReaderArray = -1;
    bool mFileOpenFlag = false;
    bool mContainerStopped = false;
    bool mLastForceRead = false;
    std::string_view mContainerID;
    std::string_view mCache;
    std::string_view mConfigName;
    std::string_view mFileName;
    std::string_view mRealFileName;
};

struct CheckPoint {
    CheckPoint() = default;
    CheckPoint(std::string fileName,
               int64_t offset,
               uint32_t signatureSize,
               uint64_t signatureHash,
               DevInode devInode,
               std::string configName,
               std::string realFileName,
               bool fileOpen,
               bool containerStopped,
               std::string containerID,
               bool lastForceRead)
        : mDevInode(devInode),
          mOffset(offset),
          mSignatureHash(signatureHash),
          mSignatureSize(signatureSize),
          mFileOpenFlag(fileOpen),
          mContainerStopped(containerStopped),
          mContainerID(std::move(containerID)),
          mLastForceRead(lastForceRead),
          mConfigName(std::move(configName)),
          mFileName(std::move(fileName)),
          mRealFileName(std::move(realFileName)) {}

    DevInode mDevInode;
    // Bytes handed on; reading resumes here.
    int64_t mOffset = 0;
    // Hash of the file's first mSignatureSize bytes, to know the file again.
    uint64_t mSignatureHash = 0;
    uint32_t mSignatureSize = 0;
    // Wall-clock seconds of the reader's last update.
    int32_t mUpdateTime = 0;
    bool mFileOpenFlag = false;
    bool mContainerStopped = false;
    std::string mContainerID;
    bool mLastForceRead = false;
    // Bytes read past mOffset and not yet emitted; kept in memory only, never written.
    std::string mCache;
    std::string mConfigName;
    // The path the file was found under.
    std::string mFileName;
    // The path the reader last opened (differs after a rotation or a move).
    std::string mRealFileName;
    // Position in the queue of readers of its file; -1 when none was recorded.
    int32_t mIdxInReaderArray = -1;

    // Valid while this record is unchanged.
    CheckPointView View() const {
        CheckPointView view;
        view.mDevInode = mDevInode;
        view.mOffset = mOffset;
        view.mSignatureHash = mSignatureHash;
        view.mSignatureSize = mSignatureSize;
        view.mUpdateTime = mUpdateTime;
        view.mIdxInReaderArray = mIdxInReaderArray;
        view.mFileOpenFlag = mFileOpenFlag;
        view.mContainerStopped = mContainerStopped;
        view.mLastForceRead = mLastForceRead;
        view.mContainerID = mContainerID;
        view.mCache = mCache;
        view.mConfigName = mConfigName;
        view.mFileName = mFileName;
        view.mRealFileName = mRealFileName;
        return view;
    }
};

// The saved state of one watched directory: the sub-directories that were being
// watched below it, so that a restart can register them without listing the directory.
struct DirCheckPoint {
    DirCheckPoint() = default;
    DirCheckPoint(std::string dir, int32_t updateTime) : mDirName(std::move(dir)), mUpdateTime(updateTime) {}

    std::string mDirName;
    // Full paths, in byte order.
    std::set<std::string> mSubDir;
    // Wall-clock seconds when the record was created.
    int32_t mUpdateTime = 0;
};

} // namespace ferrow
