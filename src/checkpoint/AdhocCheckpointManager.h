// The ad-hoc job checkpoints of the process by job name: makes the record of a file
// from the file system, registers jobs, passes the reader's progress to its job and
// writes each job to its own JSON file in the ad-hoc checkpoint directory, and restores
// every job from that directory at start. A job name is a plain file name in that
// directory; other names are refused by every operation. No thread and no lock: calls
// come from one thread or are serialized by the caller.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "checkpoint/AdhocFileCheckpoint.h"
#include "checkpoint/AdhocJobCheckpoint.h"

DECLARE_int32(adhoc_checkpoint_dump_thread_wait_interval);

namespace ferrow {

class AdhocCheckpointManager {
public:
    static AdhocCheckpointManager* GetInstance();

    // Takes the directory from GetAdhocCheckpointDirPath. Tests make instances of their
    // own; the agent uses GetInstance.
    AdhocCheckpointManager();
    AdhocCheckpointManager(const AdhocCheckpointManager&) = delete;
    AdhocCheckpointManager& operator=(const AdhocCheckpointManager&) = delete;

    // Null, after a warning, when the job is not registered.
    std::shared_ptr<AdhocJobCheckpoint> GetAdhocJobCheckpoint(const std::string& jobName);
    // A new "waiting" record of the file (size, identity, signature of its head up to
    // the first NUL); null when it cannot be stat'ed, opened or read.
    std::shared_ptr<AdhocFileCheckpoint> CreateAdhocFileCheckpoint(const std::string& jobName,
                                                                   const std::string& filePath);
    // The new job over `fileCheckpoints`, or the job already registered under the name
    // (then unchanged). Writes nothing.
    std::shared_ptr<AdhocJobCheckpoint>
    CreateAdhocJobCheckpoint(const std::string& jobName,
                             const std::vector<std::shared_ptr<AdhocFileCheckpoint>>& fileCheckpoints);
    // Unregisters the job and removes its file.
    void DeleteAdhocJobCheckpoint(const std::string& jobName);
    std::shared_ptr<AdhocFileCheckpoint> GetAdhocFileCheckpoint(const std::string& jobName,
                                                                const AdhocFileKey& key);
    // One progress report; the job's file is written at once when a status changed.
    void UpdateAdhocFileCheckpoint(const std::string& jobName,
                                   const AdhocFileKey& key,
                                   const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint);
    // The save pass: at most once per adhoc_checkpoint_dump_thread_wait_interval
    // seconds, each job skipped when it was written within the last 5 seconds.
    void DumpAdhocCheckpoint();
    // Registers every job file of the directory (creating the directory when missing).
    void LoadAdhocCheckpoint();
    // The directory, "/" and the name; empty for a name that is not a plain file name.
    std::string GetAdhocJobCheckpointPath(const std::string& jobName) const;

private:
    // Creates the directory (0700) when it is missing; false, after an error line and
    // an alarm, when it is a symbolic link or owned by another user.
    bool IsDirUsable() const;

    std::string mDir;
    std::unordered_map<std::string, std::shared_ptr<AdhocJobCheckpoint>> mAdhocJobCheckpointMap;
    int32_t mLastDumpTime = 0;
};

} // namespace ferrow
