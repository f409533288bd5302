/*
 * Keeps a map from job name to job checkpoint and mirrors it as one file per job in a single
 * directory. LoadAdhocCheckpoint fills the map from that directory. Otherwise a job arises in two
 * steps: records come from CreateAdhocFileCheckpoint and are then gathered by
 * CreateAdhocJobCheckpoint. Progress reports change the shared records in memory; a change of
 * status is written at once, while plain offset progress waits for DumpAdhocCheckpoint. A name has
 * to pass IsPlainJobName before it becomes part of a path, and the directory has to pass
 * IsDirUsable before job files are read, written or removed.
 */
#include "checkpoint/AdhocCheckpointManager.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app_config/AgentPaths.h"
#include "checkpoint/CheckpointClock.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

// Counted in whole seconds, whatever the help text says.
DEFINE_int32(adhoc_checkpoint_dump_thread_wait_interval, 5000, "microseconds");

namespace ferrow {

namespace {

// A job name names a file directly in the ad-hoc directory, so it must be a plain
// name. A leading "." is refused too: the directory listing at start skips such
// names, so the job could never be restored.
bool IsPlainJobName(const std::string& jobName) {
    // The length 2 makes the NUL part of the search set; without it the string would end after
    // "/". A NUL inside a name would cut the path at c_str(), so that "a\0b" would name the file
    // of job "a".
    if (jobName.empty() || jobName[0] == '.' || jobName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        LOG_WARNING(sLogger, ("invalid adhoc job name, refused", jobName));
        return false;
    }
    return true;
}

void AdhocCheckpointAlarm(const std::string& message) {
    AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, message);
}

} // namespace

bool AdhocCheckpointManager::IsDirUsable() const {
    // lstat looks at the entry itself. With stat a link would show its target, and the S_ISLNK
    // test below could not see it.
    struct stat info {};
    if (lstat(mDir.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        // Private from its creation: in a world-writable place no one else may add to it.
        const std::string parent = ParentPath(mDir);
        // Parents may exist already, but the last component is made by a plain mkdir. It fails if
        // something appeared there since the lstat, so an entry that was not examined is not
        // accepted; the next call examines it.
        return (parent.empty() || Mkdirs(parent)) && mkdir(mDir.c_str(), 0700) == 0;
    }
    // Another user could have made the directory first: as a link to a place of their
    // choice, or with job files of their own.
    const char* refusal = nullptr;
    if (S_ISLNK(info.st_mode)) {
        refusal = "it is a symbolic link";
    } else if (info.st_uid != geteuid()) {
        refusal = "it is owned by another user";
    }
    if (refusal == nullptr) {
        return true;
    }
    LOG_ERROR(sLogger, ("adhoc checkpoint dir refused", mDir)("reason", refusal));
    AdhocCheckpointAlarm("adhoc check point dir refused: " + mDir + ", " + refusal);
    return false;
}

AdhocCheckpointManager* AdhocCheckpointManager::GetInstance() {
    static AdhocCheckpointManager sInstance;
    return &sInstance;
}

// The path is taken once, for the life of the instance; with GetInstance that is at its first
// call.
AdhocCheckpointManager::AdhocCheckpointManager() : mDir(GetAdhocCheckpointDirPath()) {
}

std::string AdhocCheckpointManager::GetAdhocJobCheckpointPath(const std::string& jobName) const {
    if (!IsPlainJobName(jobName)) {
        return std::string();
    }
    return mDir + "/" + jobName;
}

// Hands out the object held by the map, not a copy, so changes made through it reach the next
// dump.
std::shared_ptr<AdhocJobCheckpoint> AdhocCheckpointManager::GetAdhocJobCheckpoint(const std::string& jobName) {
    if (!IsPlainJobName(jobName)) {
        return nullptr;
    }
    auto found = mAdhocJobCheckpointMap.find(jobName);
    if (found == mAdhocJobCheckpointMap.end()) {
        LOG_WARNING(sLogger, ("Get AdhocJobCheckpoint fail, job checkpoint doesn't exist, job name", jobName));
        return nullptr;
    }
    return found->second;
}

// The record is not registered here; it becomes part of a job only when passed to
// CreateAdhocJobCheckpoint.
std::shared_ptr<AdhocFileCheckpoint> AdhocCheckpointManager::CreateAdhocFileCheckpoint(const std::string& jobName,
                                                                                       const std::string& filePath) {
    if (!IsPlainJobName(jobName)) {
        return nullptr;
    }
    PathStatInfo info;
    if (!PathStatInfo::Stat(filePath, info)) {
        LOG_WARNING(sLogger, ("Create file checkpoint fail, job name", jobName)("file path", filePath));
        return nullptr;
    }
    const int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR(sLogger, ("fail to open file", filePath));
        return nullptr;
    }
    char head[kSignatureMaxSize];
    // A file shorter than the buffer gives a short count and an empty one gives 0, neither of
    // which is an error. Only a negative count is refused, and that must happen before the cast to
    // size_t below, where -1 would turn into a huge length.
    const ssize_t nbytes = pread(fd, head, sizeof(head), 0);
    close(fd);
    if (nbytes < 0) {
        LOG_ERROR(sLogger, ("fail to read file", filePath)("nbytes", nbytes)("job name", jobName));
        return nullptr;
    }
    // The head ends at the first NUL, as the readers sign it.
    size_t headSize = 0;
    while (headSize < static_cast<size_t>(nbytes) && head[headSize] != '\0') {
        ++headSize;
    }
    auto file = std::make_shared<AdhocFileCheckpoint>();
    // A head of "ab", NUL, "cd" is signed over 2 bytes. Hash and size must equal those in the
    // reader's key, or MatchesCurrentFile will not recognize the file.
    CheckAndUpdateSignature(std::string_view(head, headSize), file->mSignatureHash, file->mSignatureSize);
    file->mFileName = filePath;
    file->mRealFileName = filePath;
    // This size is the fixed goal of the job: a file of 100 bytes counts as finished at offset
    // 100, even if it has grown since.
    file->mSize = info.GetFileSize();
    file->mDevInode = info.GetDevInode();
    file->mStatus = STATUS_WAITING;
    file->mJobName = jobName;
    return file;
}

std::shared_ptr<AdhocJobCheckpoint>
AdhocCheckpointManager::CreateAdhocJobCheckpoint(const std::string& jobName,
                                                 const std::vector<std::shared_ptr<AdhocFileCheckpoint>>& fileCheckpoints) {
    if (!IsPlainJobName(jobName)) {
        return nullptr;
    }
    // The lookup warns when the name is unknown, so a "fail" line in the log precedes each
    // successful creation.
    if (auto existing = GetAdhocJobCheckpoint(jobName)) {
        LOG_INFO(sLogger, ("Job checkpoint already exists, job name", jobName));
        return existing;
    }
    auto job = std::make_shared<AdhocJobCheckpoint>(jobName);
    for (const auto& file : fileCheckpoints) {
        // The order of the vector becomes the reading order. Entries must not be null, since
        // matching and dumping dereference them.
        job->AddFileCheckpoint(file);
    }
    mAdhocJobCheckpointMap.emplace(jobName, job);
    LOG_INFO(sLogger, ("Create AdhocJobCheckpoint success, job name", jobName));
    return job;
}

void AdhocCheckpointManager::DeleteAdhocJobCheckpoint(const std::string& jobName) {
    if (!IsPlainJobName(jobName)) {
        return;
    }
    auto found = mAdhocJobCheckpointMap.find(jobName);
    if (found == mAdhocJobCheckpointMap.end()) {
        LOG_WARNING(sLogger, ("Delete AdhocJobCheckpoint fail, job checkpoint doesn't exist, job name", jobName));
        return;
    }
    if (IsDirUsable()) {
        // The result is not looked at: a job that was never dumped has no file yet. With a refused
        // directory the file is left alone, but the job still leaves the map.
        remove(GetAdhocJobCheckpointPath(jobName).c_str());
    }
    mAdhocJobCheckpointMap.erase(found);
    LOG_INFO(sLogger, ("Delete AdhocJobCheckpoint success, job name", jobName));
}

std::shared_ptr<AdhocFileCheckpoint> AdhocCheckpointManager::GetAdhocFileCheckpoint(const std::string& jobName,
                                                                                    const AdhocFileKey& key) {
    auto job = GetAdhocJobCheckpoint(jobName);
    // Only the file being read now can be returned; a key for a later file of the job gives null.
    return job == nullptr ? nullptr : job->GetFileCheckpoint(key);
}

void AdhocCheckpointManager::UpdateAdhocFileCheckpoint(const std::string& jobName,
                                                       const AdhocFileKey& key,
                                                       const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint) {
    auto job = GetAdhocJobCheckpoint(jobName);
    // UpdateFileCheckpoint dereferences the record, so null has to stop here.
    if (job == nullptr || fileCheckpoint == nullptr) {
        return;
    }
    // The report is applied first, whatever the state of the directory; only the write depends on
    // it. Passing false skips the 5-second limit, so a status change is not held back.
    if (job->UpdateFileCheckpoint(key, fileCheckpoint) && IsDirUsable()) {
        job->Dump(GetAdhocJobCheckpointPath(jobName), false);
    }
}

void AdhocCheckpointManager::DumpAdhocCheckpoint() {
    const int32_t now = CheckpointNow();
    // With an interval of 5000 and a last pass at 10000, a call at 15000 still returns and one at
    // 15001 runs.
    if (static_cast<int64_t>(now) - mLastDumpTime <= FLAGS_adhoc_checkpoint_dump_thread_wait_interval) {
        return;
    }
    // Returning here leaves mLastDumpTime as it was, so the next call tries again without waiting
    // for the interval. With no jobs the directory is neither checked nor created.
    if (!mAdhocJobCheckpointMap.empty() && !IsDirUsable()) {
        return;
    }
    for (const auto& item : mAdhocJobCheckpointMap) {
        // The path follows the name in the job object, not the map key, and is empty when that
        // name is not a plain one.
        const std::string path = GetAdhocJobCheckpointPath(item.second->GetJobName());
        if (!path.empty()) {
            item.second->Dump(path, true);
        }
    }
    // The time advances even when a job's write failed; that job is tried again by a later pass or
    // at its next status change.
    mLastDumpTime = now;
}

void AdhocCheckpointManager::LoadAdhocCheckpoint() {
    if (!PathExists(mDir)) {
        // For a missing directory this call creates it, and there is nothing to load afterwards.
        if (!IsDirUsable()) {
            LOG_WARNING(sLogger, ("Create adhoc checkpoint dir", "failed"));
            AdhocCheckpointAlarm("Create adhoc check point dir failed");
        }
        return;
    }
    // Must come before the listing, or files placed by another user would be registered as jobs.
    if (!IsDirUsable()) {
        return;
    }
    LOG_INFO(sLogger, ("Open adhoc checkpoint dir", "success"));
    // What crashed writers left behind is no job.
    RemoveStaleWriteTemporaries(mDir);
    std::vector<std::string> names;
    if (!GetAllFiles(mDir, "*", names)) {
        LOG_WARNING(sLogger, ("get all adhoc checkpoint files", "failed"));
        AdhocCheckpointAlarm("Load adhoc check point files failed");
        return;
    }
    for (const std::string& name : names) {
        // Temporaries that the cleanup left in place are skipped here, so they are not taken for
        // jobs.
        if (IsAtomicWriteTemporary(name) || !IsPlainJobName(name)) {
            continue;
        }
        auto job = std::make_shared<AdhocJobCheckpoint>(name);
        // An unusable file costs only its own job; the loop goes on with the others.
        if (!job->Load(mDir + "/" + name)) {
            continue;
        }
        // The file name wins, so that one job never lives in two files.
        if (job->GetJobName() != name) {
            LOG_WARNING(sLogger,
                        ("adhoc checkpoint job name differs from its file name, use the file name", name)(
                            "job_name", job->GetJobName()));
            job->SetJobName(name);
        }
        // Unlike CreateAdhocJobCheckpoint, this replaces a job already registered under the name.
        // Records handed out before would then no longer be the ones dumped, so loading belongs
        // before any reader starts.
        mAdhocJobCheckpointMap[name] = std::move(job);
    }
}

} // namespace ferrow
