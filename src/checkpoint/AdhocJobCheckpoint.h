// The checkpoint of one ad-hoc job: its files in reading order and the index of the
// file read now. Hands out the current file's record to the reader that names it,
// advances the file's status on each progress report, and is saved as one JSON file.
// No lock: one thread, or calls serialized by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/AdhocFileCheckpoint.h"

namespace ferrow {

class AdhocJobCheckpoint {
public:
    explicit AdhocJobCheckpoint(const std::string& jobName);

    void AddFileCheckpoint(const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint);
    std::string GetJobName() const { return mJobName; }
    // Gives the job and every file record a new name.
    void SetJobName(const std::string& jobName);
    int32_t GetCurrentFileIndex() const { return mCurrentFileIndex; }
    int32_t GetFileCount() const { return mFileCount; }
    const std::vector<std::shared_ptr<AdhocFileCheckpoint>>& GetFileCheckpoints() const {
        return mAdhocFileCheckpointList;
    }

    // Whether `key` names the file read now; a warning when not, or when no file is left.
    bool MatchesCurrentFile(const AdhocFileKey& key) const;
    // The current file's record when `key` names it, else null.
    std::shared_ptr<AdhocFileCheckpoint> GetFileCheckpoint(const AdhocFileKey& key) const;
    // Applies one progress report to `fileCheckpoint` (its offset, -1 for lost). True
    // when the record changed its status: the job's file must be written now.
    bool UpdateFileCheckpoint(const AdhocFileKey& key, const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint);

    // Replaces the job's file atomically (mode 0600 for a new file). A periodic dump
    // within 5 seconds of the last one writes nothing. Failures are logged and alarmed;
    // the job keeps its state for the next write.
    void Dump(const std::string& path, bool isPeriodic);
    // Fills a freshly constructed job from the file; false when it is missing or cannot
    // be used (the job is then to be discarded). A file count or index that disagrees
    // with the list is brought into it, with a warning.
    bool Load(const std::string& path);

private:
    std::string BuildDocument() const;

    std::vector<std::shared_ptr<AdhocFileCheckpoint>> mAdhocFileCheckpointList;
    int32_t mFileCount = 0;
    int32_t mCurrentFileIndex = 0;
    std::string mJobName;
    int32_t mLastDumpTime = 0;
};

} // namespace ferrow
