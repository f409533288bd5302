// What the file server's directory registration asks of the checkpoint store: the
// directory checkpoints only. File checkpoints are never reached through it.
#pragma once

#include <memory>
#include <string>

#include "checkpoint/CheckPoint.h"

namespace ferrow {

class FileCheckpointStore {
public:
    virtual ~FileCheckpointStore() = default;

    // True and the record when the directory has one.
    virtual bool GetDirCheckPoint(const std::string& dirName, std::shared_ptr<DirCheckPoint>& dirCheckPoint) = 0;
    // Records the directory as a sub-directory of its parent's record.
    virtual void AddDirCheckPoint(const std::string& dirName) = 0;
    // Removes the directory's own record and its name from its parent's list.
    virtual void DeleteDirCheckPoint(const std::string& dirName) = 0;
};

} // namespace ferrow
