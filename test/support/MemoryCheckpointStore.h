// Directory checkpoints held in a map, with every deletion recorded. Header-only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/FileCheckpointStore.h"

namespace ferrow::test {

// Files each added directory under its parent's record, so a lookup by the parent's name returns
// the children added so far, and a deletion drops a whole record at once.
class MemoryCheckpointStore : public FileCheckpointStore {
public:
    bool GetDirCheckPoint(const std::string& dirName, std::shared_ptr<DirCheckPoint>& dirCheckPoint) override {
        auto found = mDirs.find(dirName);
        if (found == mDirs.end()) {
            return false;
        }
        dirCheckPoint = found->second;
        return true;
    }
    void AddDirCheckPoint(const std::string& dirName) override {
        // "/a/b" goes into the record of "/a"; a name without a slash serves as its own parent.
        const size_t slash = dirName.rfind('/');
        const std::string parent = slash == std::string::npos ? dirName : dirName.substr(0, slash);
        auto& record = mDirs[parent];
        if (record == nullptr) {
            record = std::make_shared<DirCheckPoint>(parent, 0);
        }
        record->mSubDir.insert(dirName);
    }
    void DeleteDirCheckPoint(const std::string& dirName) override {
        // Noted even when no record has that name, so deleting twice leaves two entries.
        mDeleted.push_back(dirName);
        mDirs.erase(dirName);
    }

    std::map<std::string, std::shared_ptr<DirCheckPoint>> mDirs;
    std::vector<std::string> mDeleted;
};

} // namespace ferrow::test
