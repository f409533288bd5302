// The readers' checkpoint store over the process's CheckPointManager, so that readers
// restore and save the positions the checkpoint file keeps.
#pragma once

#include "file_server/reader/ReaderCheckpointStore.h"

namespace ferrow {

class CheckPointManager;

class CheckpointStoreAdapter : public ReaderCheckpointStore {
public:
    // Over the process's store.
    static CheckpointStoreAdapter* GetInstance();

    explicit CheckpointStoreAdapter(CheckPointManager& store) : mStore(store) {}

    bool GetCheckPoint(const DevInode& devInode, const std::string& configName, ReaderCheckpoint& checkpoint) override;
    void AddCheckPoint(const ReaderCheckpointView& checkpoint) override;
    void DeleteCheckPoint(const DevInode& devInode, const std::string& configName) override;
    void RequestDump() override;
    bool TakeNameHeldByOtherFiles(const std::string& configName,
                                  const std::string& fileName,
                                  const DevInode& devInode) override;

private:
    CheckPointManager& mStore;
};

} // namespace ferrow
