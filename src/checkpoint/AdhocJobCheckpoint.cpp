/*
 * Leads a job through its files one after another and converts its state to and from JSON.
 * mCurrentFileIndex selects the file being read; UpdateFileCheckpoint moves a record from waiting
 * to loading to finished, or to lost, and steps the index when a file is done with. An index at
 * the end of the list means that the job is finished. BuildDocument and Load both ask MembersOf
 * which members a status carries, so that the written and the read form stay alike. Load collects
 * everything in locals and touches the job only after the whole document was accepted.
 */
#include "checkpoint/AdhocJobCheckpoint.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "checkpoint/CheckpointClock.h"
#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// Indexed by the enum value, so the order must follow AdhocFileCheckpointStatus. These texts are
// also stored in the job files: after a change of one, existing files with the old text would load
// as lost.
const char* const kStatusTexts[] = {"waiting", "loading", "finished", "lost"};

// The members a record stores, by status.
struct StoredMembers {
    bool devInode;
    bool size;
    bool reading; // offset and signature
    bool startTime;
    bool updateTime;
    bool realFileName;
};

// The braces fill StoredMembers by position, so a field added in the middle shifts the meaning of
// each row. Members left out return from a load with their defaults: a finished file comes back
// with its size but with offset 0, which is enough because the index has already passed it.
StoredMembers MembersOf(AdhocFileCheckpointStatus status) {
    switch (status) {
        case STATUS_WAITING:
            return {true, true, false, false, false, false};
        case STATUS_LOADING:
            return {true, true, true, true, true, true};
        case STATUS_FINISHED:
            return {false, true, false, true, true, true};
        // Covers lost and any value outside the enum's names.
        default:
            return {false, false, false, false, true, false};
    }
}

// The member of an object, or null; throws for a value that is not an object.
const Json::Value* ObjectMember(const Json::Value& value, const char* key) {
    // JsonCpp's find treats a null value like an empty object. Throwing here makes a null entry in
    // the file list an error too, which the catch in Load turns into a refusal of the file.
    if (!value.isObject()) {
        throw std::runtime_error("not an object");
    }
    return value.find(key, key + strlen(key));
}

// One line on a file's progress, with the pairs every such line carries.
void LogFileProgress(int level, const char* message, const std::string& jobName, const AdhocFileCheckpoint& file) {
    FERROW_LOG_AT(sLogger,
                  level,
                  (message, jobName)("file name", file.mFileName)("file size", file.mSize)("dev", file.mDevInode.dev)(
                      "inode", file.mDevInode.inode));
}

} // namespace

std::string AdhocFileStatusToString(AdhocFileCheckpointStatus status) {
    // The enum can hold any int32_t, so the range is tested before the value is used as an index.
    if (status < STATUS_WAITING || status > STATUS_LOST) {
        return std::string();
    }
    return kStatusTexts[status];
}

AdhocFileCheckpointStatus AdhocFileStatusFromString(const std::string& text) {
    // Empty text, which Load passes for a missing status, matches none of the entries and ends as
    // lost.
    for (int32_t status = STATUS_WAITING; status <= STATUS_LOST; ++status) {
        if (text == kStatusTexts[status]) {
            return static_cast<AdhocFileCheckpointStatus>(status);
        }
    }
    LOG_WARNING(sLogger, ("Adhoc file status wrong", text));
    return STATUS_LOST;
}

AdhocJobCheckpoint::AdhocJobCheckpoint(const std::string& jobName) : mJobName(jobName) {
}

// Keeps mFileCount equal to the length of the list. The index starts at 0, so the file added first
// is read first.
void AdhocJobCheckpoint::AddFileCheckpoint(const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint) {
    mAdhocFileCheckpointList.push_back(fileCheckpoint);
    ++mFileCount;
}

void AdhocJobCheckpoint::SetJobName(const std::string& jobName) {
    mJobName = jobName;
    // Each record carries its own copy of the job name, so all of them have to change together
    // with the job's.
    for (const auto& file : mAdhocFileCheckpointList) {
        file->mJobName = jobName;
    }
}

bool AdhocJobCheckpoint::MatchesCurrentFile(const AdhocFileKey& key) const {
    // Against the list itself, so no index read from a file can reach past it.
    if (mCurrentFileIndex >= 0 && static_cast<size_t>(mCurrentFileIndex) < mAdhocFileCheckpointList.size()) {
        const AdhocFileCheckpoint& current = *mAdhocFileCheckpointList[mCurrentFileIndex];
        // The path is not compared, so a renamed file still matches. The signature is needed
        // besides device and inode because a file system may give the inode of a deleted file to a
        // new one.
        if (current.mSignatureHash == key.mSignatureHash && current.mSignatureSize == key.mSignatureSize
            && current.mDevInode.inode == key.mDevInode.inode && current.mDevInode.dev == key.mDevInode.dev) {
            return true;
        }
        LOG_WARNING(sLogger,
                    ("Get AdhocFileCheckpoint fail", "current FileCheckpoint in Job is not same as AdhocFileKey")(
                        "AdhocFileCheckpoint's name", current.mFileName)("AdhocFileCheckpoint's Inode",
                                                                         current.mDevInode.inode)(
                        "AdhocFileKey's Inode", key.mDevInode.inode));
        return false;
    }
    // Reached when the index is outside the list, normally because it equals the list's length
    // after the last file. Callers get the same false as for a mismatch; only the log line tells
    // the two apart.
    LOG_WARNING(sLogger, ("Get AdhocFileCheckpoint fail, job is finished, job name", mJobName));
    return false;
}

std::shared_ptr<AdhocFileCheckpoint> AdhocJobCheckpoint::GetFileCheckpoint(const AdhocFileKey& key) const {
    if (!MatchesCurrentFile(key)) {
        return nullptr;
    }
    // The index needs no test of its own here, as a match is reported only for an index within the
    // list.
    return mAdhocFileCheckpointList[mCurrentFileIndex];
}

bool AdhocJobCheckpoint::UpdateFileCheckpoint(const AdhocFileKey& key,
                                              const std::shared_ptr<AdhocFileCheckpoint>& fileCheckpoint) {
    // The record must not be null. Changes go to the record passed in, not to the list's entry, so
    // a dump shows them only if the caller passes the shared record it got from this job.
    AdhocFileCheckpoint& file = *fileCheckpoint;
    const int32_t now = CheckpointNow();
    if (!MatchesCurrentFile(key) || file.mOffset == -1) {
        file.mStatus = STATUS_LOST;
        LogFileProgress(kLogWarning, "Adhoc file lost, job name", mJobName, file);
        file.mLastUpdateTime = now;
        // A lost file does not stop the job: the index steps on, and the next report is matched
        // against the following file.
        ++mCurrentFileIndex;
        return true;
    }
    bool statusChanged = false;
    // There is no return after this step, so one report can both start and finish a file. An empty
    // file, with size 0 and offset 0, goes from waiting through loading to finished in a single
    // call.
    if (file.mStatus == STATUS_WAITING) {
        file.mStatus = STATUS_LOADING;
        file.mStartTime = now;
        LogFileProgress(kLogInfo, "Adhoc file start reading, job name", mJobName, file);
        statusChanged = true;
    }
    // For a size of 100, a first report at offset 40 returns true because loading began, a second
    // at 70 returns false, and one at 100 finishes the file and steps the index.
    if (file.mOffset != file.mSize) {
        file.mLastUpdateTime = now;
        // After false the new offset is in memory only; the next periodic dump or status change
        // carries it to the file.
        return statusChanged;
    }
    file.mStatus = STATUS_FINISHED;
    LogFileProgress(kLogInfo, "Adhoc file finish reading, job name", mJobName, file);
    file.mLastUpdateTime = now;
    ++mCurrentFileIndex;
    return true;
}

std::string AdhocJobCheckpoint::BuildDocument() const {
    Json::Value root(Json::objectValue);
    root["job_name"] = mJobName;
    // Redundant with the length of the list, but Load compares the two and also uses the count to
    // judge a document without a list.
    root["job_file_count"] = mFileCount;
    root["job_current_file_index"] = mCurrentFileIndex;
    Json::Value files(Json::arrayValue);
    for (const auto& item : mAdhocFileCheckpointList) {
        const AdhocFileCheckpoint& file = *item;
        const StoredMembers stored = MembersOf(file.mStatus);
        Json::Value entry(Json::objectValue);
        entry["file_name"] = file.mFileName;
        entry["status"] = AdhocFileStatusToString(file.mStatus);
        if (stored.devInode) {
            // The explicit Json types keep all 64 bits and settle which Value constructor is
            // taken.
            entry["dev"] = Json::UInt64(file.mDevInode.dev);
            entry["inode"] = Json::UInt64(file.mDevInode.inode);
        }
        if (stored.size) {
            entry["size"] = Json::Int64(file.mSize);
        }
        if (stored.reading) {
            entry["offset"] = Json::Int64(file.mOffset);
            entry["sig_hash"] = Json::UInt64(file.mSignatureHash);
            entry["sig_size"] = Json::UInt(file.mSignatureSize);
        }
        if (stored.startTime) {
            entry["start_time"] = file.mStartTime;
        }
        if (stored.updateTime) {
            entry["update_time"] = file.mLastUpdateTime;
        }
        if (stored.realFileName) {
            entry["real_file_name"] = file.mRealFileName;
        }
        files.append(std::move(entry));
    }
    root["job_files"] = std::move(files);
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, root);
}

void AdhocJobCheckpoint::Dump(const std::string& path, bool isPeriodic) {
    const int32_t now = CheckpointNow();
    // After a dump at second 100, a periodic one at 104 is skipped and one at 105 writes. Dumps
    // made for a status change set the time as well, and so push the next periodic one back.
    if (isPeriodic && static_cast<int64_t>(now) - mLastDumpTime < 5) {
        return;
    }
    // Set before the write is tried, so a failing write is not repeated by periodic dumps within
    // the next 5 seconds.
    mLastDumpTime = now;
    const std::string dir = ParentPath(path);
    // An empty parent means that there is no directory to create.
    if (!dir.empty() && !Mkdirs(dir)) {
        LOG_ERROR(sLogger, ("open adhoc check point file dir error when dump, file path", path));
        AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "open adhoc check point file dir failed");
        return;
    }
    std::string errMsg;
    if (!AtomicWriteFile(path, BuildDocument(), errMsg, 0600)) {
        LOG_ERROR(sLogger, ("open adhoc check point file error, file path", path)("error", errMsg));
        AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "open adhoc check point file failed");
    }
}

bool AdhocJobCheckpoint::Load(const std::string& path) {
    // A missing file is no error and leaves no log line, unlike the other failures below.
    if (!PathExists(path)) {
        return false;
    }
    std::string content;
    if (!ReadFile(path, content)) {
        LOG_ERROR(sLogger, ("open adhoc check point file error when load, file path", path));
        AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, "open check point file failed");
        return false;
    }
    Json::Value root;
    std::string errMsg;
    // Text such as "[]" parses well but is not an object; it has to be refused here, as the member
    // lookups below need one.
    if (!ParseJsonString(content, root, errMsg) || !root.isObject()) {
        LOG_ERROR(sLogger, ("Adhoc check point file is not a json object, file path", path)("error", errMsg));
        return false;
    }
    // JsonCpp's conversions throw when a value has the wrong type or does not fit, such as text
    // where a number is expected. One such value rejects the whole file rather than leaving a job
    // with invented progress.
    try {
        const Json::Value* jobName = ObjectMember(root, "job_name");
        if (jobName == nullptr) {
            LOG_ERROR(sLogger, ("Adhoc check point file does not have field \"job_name\", file path", path));
            return false;
        }
        std::string name = jobName->asString();
        int32_t fileCount = root.get("job_file_count", 0).asInt();
        int32_t index = root.get("job_current_file_index", 0).asInt();
        std::vector<std::shared_ptr<AdhocFileCheckpoint>> files;
        const Json::Value* list = ObjectMember(root, "job_files");
        if (list == nullptr) {
            // Without a list only a count of 0 is believable. A count of 3 means that the records
            // are gone, and the job cannot be restored.
            if (fileCount != 0) {
                LOG_ERROR(sLogger, ("Adhoc check point file lost field \"job_files\", file path", path));
                return false;
            }
        } else {
            if (!list->isArray()) {
                throw std::runtime_error("job_files is not an array");
            }
            for (const Json::Value& entry : *list) {
                auto file = std::make_shared<AdhocFileCheckpoint>();
                // This lookup also establishes that the entry is an object, which the entry.get
                // calls below rely on.
                const Json::Value* fileName = ObjectMember(entry, "file_name");
                file->mFileName = fileName != nullptr ? fileName->asString() : std::string();
                const Json::Value* status = ObjectMember(entry, "status");
                file->mStatus = AdhocFileStatusFromString(status != nullptr ? status->asString() : std::string());
                file->mJobName = name;
                // The status decides what is read: members present in the entry but not belonging
                // to its status are ignored.
                const StoredMembers stored = MembersOf(file->mStatus);
                if (stored.devInode) {
                    file->mDevInode = DevInode(entry.get("dev", 0).asUInt64(), entry.get("inode", 0).asUInt64());
                }
                if (stored.size) {
                    file->mSize = entry.get("size", 0).asInt64();
                }
                if (stored.reading) {
                    file->mOffset = entry.get("offset", 0).asInt64();
                    file->mSignatureHash = entry.get("sig_hash", 0).asUInt64();
                    file->mSignatureSize = entry.get("sig_size", 0).asUInt();
                }
                if (stored.startTime) {
                    file->mStartTime = entry.get("start_time", 0).asInt();
                }
                if (stored.updateTime) {
                    file->mLastUpdateTime = entry.get("update_time", 0).asInt();
                }
                if (stored.realFileName) {
                    file->mRealFileName = entry.get("real_file_name", "").asString();
                }
                // The order of the array is kept, because the saved index counts positions in it.
                files.push_back(std::move(file));
            }
        }
        // The list is what was saved; a count or index that disagrees with it would
        // let the current-file tests reach past it.
        const int32_t size = static_cast<int32_t>(files.size());
        if (fileCount != size) {
            LOG_WARNING(sLogger,
                        ("Adhoc check point file count differs from its files, file path", path)(
                            "job_file_count", fileCount)("files", size));
            fileCount = size;
        }
        // The upper bound is the size itself, not size - 1, because that value stands for a
        // finished job. With 2 files, 0 and 1 select a file and 2 means done; a stored 5 becomes 2
        // and a stored -1 becomes 0.
        const int32_t clamped = std::clamp(index, 0, size);
        if (clamped != index) {
            LOG_WARNING(sLogger,
                        ("Adhoc check point file index out of its files, file path", path)(
                            "job_current_file_index", index)("used", clamped));
        }
        // From here on there are only moves and integer assignments, so the job is either filled
        // completely or left as it was. mLastDumpTime is not restored; it stays 0 in a new job,
        // and the first periodic dump is therefore not held back by the 5-second limit.
        mJobName = std::move(name);
        mFileCount = fileCount;
        mCurrentFileIndex = clamped;
        mAdhocFileCheckpointList = std::move(files);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(sLogger, ("failed to parse adhoc check point file, file path", path)("error", e.what()));
        return false;
    }
}

} // namespace ferrow
