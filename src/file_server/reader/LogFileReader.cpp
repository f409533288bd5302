/*
 * Follows one log file for one pipeline: where reading starts, which descriptor it reads through,
 * and what is saved so that a later reader can go on. CreateLogFileReader builds a reader and
 * hands it to InitReader, which takes the position from a checkpoint, the exactly-once state or
 * the file's tail. From then on UpdateFilePtr opens the file, CheckFileSignatureAndOffset confirms
 * it is still the same content, and CloseFilePtr or HandOverOpenFile gives the descriptor up. The
 * position, the cached text after it and the file's device, inode and signature have to change
 * together. Readers share the count of open descriptors and the count of readers waiting for one.
 */
#include "file_server/reader/LogFileReader.h"

#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/HashUtil.h"
#include "common/RegexUtil.h"
#include "common/UUIDUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/Event.h"
#include "file_server/reader/BlockEncoding.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/HandedOverFiles.h"
#include "file_server/reader/JsonLogFileReader.h"
#include "file_server/reader/RawTextParser.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"

// UpdateFilePtr compares this with sOpenedFileCount before it opens anything. A reader refused
// here is marked as waiting, which makes idle readers give up theirs.
DEFINE_int32(max_reader_open_files, 100000, "max fd count that reader can open max");
// In seconds. A negative value turns the forced release off, and also lets UpdateFilePtr clear the
// deleted mark when the file is opened again. With zero or more the mark stays, so the time runs
// on from the first finding.
DEFINE_int32(force_release_deleted_file_fd_timeout,
             -1,
             "force release fd if file is deleted after specified seconds, no matter read to end or not");
// Age in seconds from which a restored checkpoint counts as old, so that RestoreFromCheckpoint
// skips the first modify event of a file that has not grown.
DEFINE_int32(skip_first_modify_time, 300, "second ");
// After a file shrank under the same signature, how many bytes before its new end are read again.
// Zero reads none of them again.
DEFINE_int32(truncate_pos_skip_bytes, 0, "skip more xx bytes when truncate");
// The most bytes FixLastFilePos reads while looking for the start of a line or record; 131072 is
// 128 KiB.
DEFINE_int32(max_fix_pos_bytes, 131072, "");
DEFINE_int32(read_delay_alarm_duration,
             60,
             "if read delay elapsed this duration, send READ_LOG_DELAY_ALARM, seconds");

// The fields every reader line carries after its message.
#define READER_INFO \
    ("logstore", GetLogstore())("config", GetConfigName())("log reader queue name", mHostLogPath)( \
        "file device", mIdentity.GetDevInode().dev)("file inode", mIdentity.GetDevInode().inode)( \
        "file signature", mIdentity.SignatureHash())("file signature size", mIdentity.SignatureSize())
// For a message that stands alone. Lines whose message already ends in the project use READER_INFO
// directly, so the project is not written twice. Both read members of the reader and fit only
// inside its methods.
#define READER_FIELDS ("project", GetProject()) READER_INFO

namespace ferrow {

// Descriptors held by readers. It goes up in UpdateFilePtr and TakeHandedOverFile, and down where
// a reader closes or hands over its file. A path that changes one side without the other shifts
// the limit for the whole process.
std::atomic<int32_t> LogFileReader::sOpenedFileCount{0};
// One size for the whole process, changed through SetReadBufferSize, which checks the range.
int64_t LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;

namespace {

// Not owned here. While it is null, readers start without a checkpoint and DumpMetaToMem saves
// nothing.
ReaderCheckpointStore* sCheckpointStore = nullptr;

// A pause follows each failed try, the last one too, so a name that stays missing holds the caller
// up for at least 5 * 100 = 500 microseconds.
constexpr int kOpenTries = 5;
constexpr useconds_t kOpenRetryPauseUs = 100;

// Opens `path` into `handle`, trying a few times: a rotating writer may hold the name
// away for a moment.
bool OpenWithRetries(LogFileHandle& handle, const std::string& path) {
    for (int i = 0; i < kOpenTries; ++i) {
        if (handle.Open(path.c_str()) >= 0) {
            return true;
        }
        const int err = errno;
        if (err == EINVAL) {
            return false; // not a regular file: trying again changes nothing
        }
        // The sleep may set errno itself, so the value from the open is put back afterwards:
        // OnOpenFileError picks its log line and alarm by it.
        usleep(kOpenRetryPauseUs);
        errno = err;
    }
    return false;
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// The close-unused jitter: a generator of this unit, so no other code reseeding the
// C library's generator makes every reader close at once.
uint32_t DrawCloseJitter() {
    // One generator for each thread, seeded at its first use, so drawing needs no lock.
    thread_local std::minstd_rand generator(std::random_device{}());
    // Both ends are included: 0 to 49, which CloseUnusedThreshold uses as percent on top of the
    // interval.
    return std::uniform_int_distribution<uint32_t>(0, 49)(generator);
}

// A source id ends with the reader's random id as CalculateRandomUUID writes it: 32
// upper-case hex digits in groups of 8-4-4-4-12. The reader keeps its 16 bytes.
constexpr size_t kUuidTextSize = 36;

// Offsets in the finished text, dashes counted: 8 digits, a dash at 8, 4 digits from 9 to 12, a
// dash at 13, and so on. Reading and writing share this, so the two cannot disagree on the layout.
bool IsUuidDash(size_t at) {
    return at == 8 || at == 13 || at == 18 || at == 23;
}

// False for a wrong length, a missing dash or a digit outside 0-9 and A-F, lower case included. On
// false, `out` may already hold some of the bytes.
bool ReadUuidText(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != kUuidTextSize) {
        return false;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    size_t byte = 0;
    // Takes two digits a turn. At i = 8 it finds the dash, steps to 9 and reads 9 and 10; the next
    // turn starts at 11. Groups have an even number of digits, so a dash is met at the start of a
    // turn and does not split a pair. The last pair is 34 and 35, within the checked length.
    for (size_t i = 0; i < kUuidTextSize; i += 2) {
        if (IsUuidDash(i)) {
            if (text[i] != '-') {
                return false;
            }
            ++i;
        }
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the upper half: "AF" gives 10 << 4 | 15 = 175.
        out[byte++] = static_cast<uint8_t>(high << 4 | low);
    }
    return byte == out.size();
}

// Writes exactly kUuidTextSize characters and no terminating NUL, so `out` needs room for 36.
void WriteUuidText(const std::array<uint8_t, 16>& uuid, char* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t at = 0;
    for (const uint8_t byte : uuid) {
        // `at` counts dashes already written, as IsUuidDash expects: after four bytes it is 8, a
        // dash goes there and the fifth byte starts at 9.
        if (IsUuidDash(at)) {
            out[at++] = '-';
        }
        out[at++] = kHex[byte >> 4];
        out[at++] = kHex[byte & 0xF];
    }
}

} // namespace

// Keeps a lone reader in mOne and moves to a vector when a second one comes. With the queue empty,
// `at` has no meaning and is ignored. Iterators taken before the call must not be used after it,
// since the entries may have moved to other storage.
void LogFileReaderQueue::insert(const_iterator at, LogFileReaderPtr reader) {
    // Turned into a number before anything moves: once mOne goes into the vector, `at` refers to
    // the old place, while the index still holds. With one reader, index 0 puts the new one before
    // it and index 1 after it.
    const size_t index = static_cast<size_t>(at - begin());
    if (!mMany) {
        if (!mOne) {
            mOne = std::move(reader);
            return;
        }
        mMany = std::make_unique<std::vector<LogFileReaderPtr>>();
        mMany->reserve(2);
        mMany->push_back(std::move(mOne));
    }
    mMany->insert(mMany->begin() + static_cast<std::ptrdiff_t>(index), std::move(reader));
}

void LogFileReaderQueue::erase(const_iterator at) {
    // Without a vector there is at most the one reader, so `at` can mean no other.
    if (!mMany) {
        mOne.reset();
        return;
    }
    mMany->erase(mMany->begin() + (at - begin()));
    // Back to the single slot when one reader is left. Together with insert this keeps a rule: a
    // vector that exists holds at least two readers, and mOne is then empty.
    if (mMany->size() == 1) {
        mOne = std::move(mMany->front());
        mMany.reset();
    }
}

// Stores the bare pointer without a lock. The store has to outlive its use by readers, and null
// takes it away again.
void SetReaderCheckpointStore(ReaderCheckpointStore* store) {
    sCheckpointStore = store;
}

ReaderCheckpointStore* GetReaderCheckpointStore() {
    return sCheckpointStore;
}

// Builds the reader in an order the steps depend on: the container path is set before InitMetrics
// copies it into the metric labels, and InitReader comes last because it restores the position and
// may take over an open file. Returns null when the context or the reader options are missing.
LogFileReaderPtr LogFileReader::CreateLogFileReader(const std::string& hostLogPathDir,
                                                    const std::string& hostLogPathFile,
                                                    const DevInode& devInode,
                                                    const FileReaderConfig& readerConfig,
                                                    const MultilineConfig& multilineConfig,
                                                    const FileDiscoveryConfig& discoveryConfig,
                                                    const FileTagConfig& tagConfig,
                                                    uint32_t exactlyOnceConcurrency,
                                                    bool forceFromBeginning,
                                                    bool historyImport) {
    const CollectionPipelineContext* ctx = readerConfig.second;
    // Both pointers are used without a check further on: the constructor takes the services from
    // the context, and the InitReader call below reads the options.
    if (ctx == nullptr || readerConfig.first == nullptr) {
        return nullptr;
    }
    LogFileReaderPtr reader;
    if (ctx->RequiringJsonReader()) {
        reader = std::make_shared<JsonLogFileReader>(
            hostLogPathDir, hostLogPathFile, devInode, readerConfig, multilineConfig, tagConfig);
    } else {
        reader = std::make_shared<LogFileReader>(
            hostLogPathDir, hostLogPathFile, devInode, readerConfig, multilineConfig, tagConfig);
    }

    // Clears mFirstWatched, so InitReader does not move the start to the file's tail. A checkpoint
    // found there still replaces the position.
    if (forceFromBeginning) {
        reader->SetReadFromBeginning();
    }

    const FileDiscoveryOptions* discovery = discoveryConfig.first;
    if (discovery != nullptr && discovery->IsContainerDiscoveryEnabled()) {
        // With wildcards in the configured path, the first prefix stands for the path inside the
        // container; otherwise the base path does.
        const std::string& basePath = discovery->GetWildcardPrefixes().empty() ? discovery->GetBasePath()
                                                                               : discovery->GetWildcardPrefixes()[0];
        const ContainerInfo* container = discovery->GetContainerPathByLogPath(hostLogPathDir);
        if (container != nullptr) {
            reader->SetDockerPath(basePath, container->mContainerBaseDir.size());
            SourceDetails& details = reader->MutableDetails();
            details.containerID = container->mID;
            details.containerMetadatas = container->mMetadata;
            details.containerExtraTags = container->mTags;
        } else {
            LOG_ERROR(sLogger,
                      ("can not get container path by log path, base path", basePath)(
                          "host path", hostLogPathDir + "/" + hostLogPathFile));
        }
    }

    const GlobalConfig& global = ctx->GetGlobalConfig();
    switch (global.mTopicType) {
        case GlobalConfig::TopicType::MACHINE_GROUP_TOPIC:
        case GlobalConfig::TopicType::CUSTOM:
            // For these two types the format is the topic itself, taken as it stands. An empty one
            // leaves the topic unset.
            if (!global.mTopicFormat.empty()) {
                reader->MutableDetails().topicName = global.mTopicFormat;
            }
            break;
        case GlobalConfig::TopicType::FILEPATH:
            // Here the format is applied to the file's path. When nothing comes out of it, the
            // topic stays unset and no empty one is stored.
            if (std::string topic = reader->ExtractTopicFromPath(global.mTopicFormat, reader->mHostLogPath);
                !topic.empty()) {
                reader->MutableDetails().topicName = std::move(topic);
            }
            break;
        case GlobalConfig::TopicType::DEFAULT:
            if (ctx->IsFirstProcessorOndral()) {
                if (std::string topic = GetDefaultTopic(reader->mHostLogPath); !topic.empty()) {
                    reader->MutableDetails().topicName = std::move(topic);
                }
            }
            break;
        case GlobalConfig::TopicType::NONE:
            break;
    }

    PathStatInfo linkInfo;
    // Lstat looks at the link and not at its target. The flag matters in CloseFilePtr, which for a
    // link does not replace the real path by the descriptor's path.
    if (PathStatInfo::Lstat(reader->mHostLogPath, linkInfo)) {
        reader->mSymbolicLinkFlag = linkInfo.IsLink();
    } else {
        LOG_ERROR(sLogger,
                  ("failed to stat file", reader->mHostLogPath)("set symbolic link flag to false", ""));
    }

    reader->InitMetrics();
    reader->mHistoryImport = historyImport;
    // An importer's reader leaves the checkpoint and the exactly-once state of a live
    // reader of the same file alone.
    reader->InitReader(readerConfig.first->TailingAllMatchedFiles,
                       FROM_TAIL_SIZE,
                       historyImport ? 0 : exactlyOnceConcurrency,
                       historyImport);
    return reader;
}

// Needs a context and takes its services at once, so a null context must be stopped by the caller,
// as CreateLogFileReader does. The directory and the name are not stored apart: the full path is
// kept with the directory's length and the offset where the name starts.
LogFileReader::LogFileReader(const std::string& hostLogPathDir,
                             const std::string& hostLogPathFile,
                             const DevInode& devInode,
                             const FileReaderConfig& readerConfig,
                             const MultilineConfig& multilineConfig,
                             const FileTagConfig& tagConfig)
    : mHostLogPathDirSize(static_cast<uint32_t>(hostLogPathDir.size())),
      mHostLogPath(PathJoin(hostLogPathDir, hostLogPathFile)),
      mIdentity(devInode),
      mReaderOptions(readerConfig.first),
      mMultilineOptions(multilineConfig.first),
      mTagOptions(tagConfig.first),
      mContext(readerConfig.second),
      mServices(&readerConfig.second->GetServices()) {
    // The path ends with the name as given (PathJoin only puts a "/" between).
    mHostLogPathFileStart = static_cast<uint32_t>(mHostLogPath.size() - hostLogPathFile.size());
    // Two clocks on purpose of use: the steady one measures how long the file has been idle, while
    // the event time goes into the checkpoint and is compared again after a restart.
    mLastUpdateTime = FileServerSteadySec();
    mLastEventTime = FileServerNowSec();
    mNames = ShareNames(*readerConfig.second);
    // The raw text parser is the first in the chain, so lines can be parsed before other parsers
    // are added.
    mLineParsers.push_back(RawTextParser::Instance());
}

// Builds the names readers of one pipeline have in common. The last one is the front of the source
// id, host address and config name each followed by "_"; WriteSourceId adds the path, one more "_"
// and the reader's random id.
std::shared_ptr<const LogFileReader::SharedNames> LogFileReader::ShareNames(const CollectionPipelineContext& context) {
    SharedNames names{context.GetProjectName(),
                      context.GetLogstoreName(),
                      context.GetConfigName(),
                      context.GetRegion(),
                      HarvaneMonitor::GetIpAddr() + "_" + context.GetConfigName() + "_"};
    return ReaderNames::Share(std::move(names));
}

void LogFileReader::SetRealLogPath(std::string path) {
    mRotation.SetRealPath(std::move(path), mHostLogPath);
}

const std::string& LogFileReader::GetRealLogPath() const {
    return mRotation.RealPath(mHostLogPath);
}

// Must match what WriteSourceId writes to the byte, because buffers are sized by it. With a prefix
// of 12 and a path of 20 characters it is 12 + 20 + 1 + 36 = 69. Zero means that there is no id
// yet.
size_t LogFileReader::SourceIdSize() const {
    // Empty until InitReader draws the id, as the stored text was.
    return mSourceUuidDrawn ? mNames->sourceIdPrefix.size() + mHostLogPath.size() + 1 + kUuidTextSize : 0;
}

// The caller provides SourceIdSize() bytes. No NUL is added, and without a drawn id nothing is
// written.
void LogFileReader::WriteSourceId(char* out) const {
    if (SourceIdSize() == 0) {
        return;
    }
    out = std::copy(mNames->sourceIdPrefix.begin(), mNames->sourceIdPrefix.end(), out);
    out = std::copy(mHostLogPath.begin(), mHostLogPath.end(), out);
    *out++ = '_';
    WriteUuidText(mSourceUuid, out);
}

std::string LogFileReader::GetSourceId() const {
    std::string id(SourceIdSize(), '\0');
    WriteSourceId(id.data());
    return id;
}

LogFileReader::~LogFileReader() {
    LOG_INFO(sLogger, ("destruct the corresponding log reader, project", GetProject()) READER_INFO);
    // First: a reader taking over the state reads this one's position until it is let go.
    ReleaseExactlyOnce();
    CloseFilePtr();
    // A reader destroyed while waiting would otherwise stay in the shared count, and the others
    // would go on giving up descriptors for it.
    SetWaitsForDescriptor(false);
    // The labels must be the ones InitMetrics asked with, or another record would be released.
    // GetMetricLabels therefore uses the path copied at that time.
    if (mMetricsRecordRef != nullptr) {
        FileServer::GetInstance()->ReleaseReentrantMetricsRecordRef(GetConfigName(), GetMetricLabels());
    }
}

int32_t LogFileReader::LastCompleteRecordEnd(char* buffer, int32_t size, int32_t& rolledBackLines, bool allowRollback) {
    return mCut.LastCompleteRecordEnd(buffer, size, rolledBackLines, allowRollback, mMultilineOptions, mLineParsers);
}

ParsedLine LogFileReader::ParseLineEndingAt(const char* buffer, int32_t size, int32_t end, bool singleLine) {
    return mLineParsers.ParseLineEndingAt(buffer, size, end, singleLine);
}

// A block may end in the middle of a character of several bytes; this gives the length up to the
// last whole one. Missing options count as an encoding other than GBK.
int32_t LogFileReader::AlignToCharBoundary(const char* buffer, int32_t size) const {
    const FileReaderOptions* options = mReaderOptions;
    return CharBoundaryEnd(buffer,
                           size,
                           options != nullptr
                               && options->FileEncoding == static_cast<int32_t>(FileReaderOptions::Encoding::GBK));
}

// Accepts 10 KiB to 1 GiB, both ends included. A value outside is logged and the size in force
// stays.
void LogFileReader::SetReadBufferSize(int32_t size) {
    if (size < 10240 || size > 1073741824) {
        LOG_ERROR(sLogger, ("invalid read buffer size", size));
        return;
    }
    LOG_INFO(sLogger, ("set max read buffer size", size));
    sReadBufferSize = size;
}

void LogFileReader::ApplyConfiguredReadBufferSize() {
    // Without a configured value the present size is left as it is.
    if (const std::optional<int32_t> size = AppConfig::GetInstance()->GetMaxReadBufferSize()) {
        SetReadBufferSize(*size);
    }
}

// The one way to move the position outside a restore. What mCut remembers of held-back text
// belongs to the old position and would be wrong at the new one, so both change here.
void LogFileReader::ResetFilePos(int64_t pos) {
    mPosition.Reset(pos);
    mCut.ForgetHeld();
}

QueueKey LogFileReader::GetPushQueueKey() const {
    // The order decides: a held exactly-once concurrency wins with its held key, then the
    // exactly-once option's own key, and the pipeline's queue is used when neither is there.
    if (mHeldExactlyOnceConcurrency > 0) {
        return mHeldQueueKey;
    }
    return mExactlyOnceOption != nullptr ? mExactlyOnceOption->fbKey : mContext->GetProcessQueueKey();
}

// Both callers run this before ResetFilePos, while the cache still holds the text read at the old
// position.
void LogFileReader::KeepCacheAsOrphan() {
    // Only a multiline reader holds back records whose lines may all be there; a
    // single-line reader holds a line without its end, cut off mid-write, and drops
    // it. An exactly-once reader drops it too: its range would name offsets whose
    // bytes the file no longer has, and the recovery would read or skip new ones there.
    const MultilineOptions* multiline = mMultilineOptions;
    // Either pattern is enough to make the reader a multiline one; missing options mean single
    // lines.
    const bool holdsRecords
        = multiline != nullptr && (multiline->mStartPatternReg != nullptr || multiline->mEndPatternReg != nullptr);
    if (holdsRecords && !mExactlyOnceOption) {
        mPosition.KeepCacheAsOrphan();
    }
}

void LogFileReader::SendReaderAlarm(AlarmType type, const std::string& message) const {
    AlarmManager::GetInstance()->SendAlarm(type, message, GetRegion(), GetProject(), GetConfigName(), GetLogstore());
}

// ---- start position and saved state ----

void LogFileReader::InitReader(bool tailExisted,
                               FileReadPolicy policy,
                               uint32_t exactlyOnceConcurrency,
                               bool historyImport) {
    // If the text does not parse, the flag stays false and the source id is empty instead of
    // holding a partly filled array.
    mSourceUuidDrawn = ReadUuidText(CalculateRandomUUID(), mSourceUuid);

    ReaderCheckpointStore* store = GetReaderCheckpointStore();
    // A checkpoint is left alone by pipelines that tail the files they match and by history
    // imports, whose position must not disturb a live reader of the same file.
    if (!tailExisted && !historyImport && store != nullptr) {
        ReaderCheckpoint checkpoint;
        if (store->GetCheckPoint(mIdentity.GetDevInode(), GetConfigName(), checkpoint)) {
            // These three steps depend on their order. The restore sets the signature, by which
            // TakeHandedOverFile finds its file; the checkpoint is deleted once used, so a later
            // reader of the same file and config does not start from it.
            RestoreFromCheckpoint(checkpoint);
            store->DeleteCheckPoint(mIdentity.GetDevInode(), GetConfigName());
            TakeHandedOverFile();
        } else if (store->TakeNameHeldByOtherFiles(GetConfigName(), mHostLogPath, mIdentity.GetDevInode())) {
            // Another file had this name at the last dump: this one came after it, so
            // none of it was read, and its tail would lose the rest.
            SetReadFromBeginning();
        }
    }
    // After the checkpoint, so the exactly-once state starts from the restored position and
    // signature. Zero turns it off, as for a history import.
    if (exactlyOnceConcurrency > 0) {
        InitExactlyOnce(exactlyOnceConcurrency);
    }

    // Still set only when neither a checkpoint nor a forced start from the beginning has settled
    // the position.
    if (mFirstWatched) {
        CheckForFirstOpen(policy);
    }
}

// Takes over position, cached text and signature as one set: the cache is the text that starts at
// the offset, and the signature tells whether the file is still the one the offset was taken from.
void LogFileReader::RestoreFromCheckpoint(const ReaderCheckpoint& checkpoint) {
    mPosition.filePos = checkpoint.offset;
    mPosition.forceRead = checkpoint.lastForceRead;
    mPosition.cache = checkpoint.cache;
    mCut.ForgetHeld();
    mIdentity.SetSignature(checkpoint.signatureHash, checkpoint.signatureSize);
    SetRealLogPath(checkpoint.realFileName);
    mLastEventTime = checkpoint.updateTime;
    mIdxInReaderArray = checkpoint.idxInReaderArray;
    // The stopped mark belongs to one container. When another one now owns the path, the old mark
    // would make the reader treat a running container as stopped.
    if (checkpoint.containerID == GetContainerID()) {
        mRotation.SetContainerStopped(checkpoint.containerStopped);
    } else {
        LOG_INFO(sLogger,
                 ("container id is different between container discovery and checkpoint",
                  mHostLogPath)("checkpoint", checkpoint.containerID)("current", GetContainerID()));
    }
    LOG_INFO(sLogger,
             ("recover log reader status from checkpoint, project", GetProject()) READER_INFO(
                 "real file path", GetRealLogPath())("last file position", mPosition.filePos)(
                 "index in reader array", mIdxInReaderArray)("container id", GetContainerID()));
    // A file that grew past its checkpoint while the agent was down gets no event for
    // those lines: skipping the restore's event would leave them unread.
    PathStatInfo info;
    // The saved real path is asked first and the configured one when that is empty. The inode must
    // agree, since the name may belong to another file by now. With an offset of 500 and a size of
    // 800, 300 bytes are waiting and the file counts as grown; a size of 500 does not.
    const bool grown = PathStatInfo::Stat(GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath(), info)
        && info.GetDevInode().inode == mIdentity.GetDevInode().inode && info.GetFileSize() > checkpoint.offset;
    if (mIdxInReaderArray == -2 && grown) {
        // Saved from the pool as read to its end, its file now has bytes past the saved
        // position: an exit that could not send them took the position back, or a late
        // writer appended while the agent was down. In the pool no event would read
        // them. It left its queue before any reader now in it, so it goes first.
        mIdxInReaderArray = 0;
        LOG_INFO(sLogger,
                 ("pooled reader with bytes to read", "back to the front of its queue") READER_FIELDS(
                     "real file path", GetRealLogPath())("from", checkpoint.offset)("file size", info.GetFileSize()));
    }
    // Unread bytes or a file that was open make the first event count. Otherwise age decides:
    // saved at 1000 with the limit of 300, the event is skipped from 1300 on. Before that it is
    // skipped just for a stopped container.
    if (checkpoint.fileOpen || grown) {
        mSkipFirstModify = false;
    } else if (FileServerNowSec() - static_cast<int64_t>(checkpoint.updateTime) >= FLAGS_skip_first_modify_time) {
        mSkipFirstModify = true;
    } else {
        mSkipFirstModify = mRotation.IsContainerStopped();
    }
    // The position is settled, even when it is 0; without this InitReader would move an offset of
    // 0 to the tail.
    mFirstWatched = false;
}

// Picks the start for a file without saved state. True means that the start is settled, which
// includes a file that is not there; false means that a position was already set, the policy is
// unknown or the open failed for another reason. The handle is local and not counted in
// sOpenedFileCount.
bool LogFileReader::CheckForFirstOpen(FileReadPolicy policy) {
    mFirstWatched = false;
    if (mPosition.filePos != 0) {
        return false;
    }
    LogFileHandle handle;
    if (handle.Open(mHostLogPath.c_str()) >= 0) {
        if (policy == FROM_TAIL_SIZE) {
            const int64_t end = std::max<int64_t>(handle.SeekToEnd(), 0);
            const int64_t tail = static_cast<int64_t>(mReaderOptions->TailSizeKB) * 1024;
            // With a tail of 1024 KB, which is 1048576 bytes, a file of 3000000 bytes starts at
            // 1951424. A file no longer than the tail is read from 0. The result may fall inside a
            // line, which the next call corrects.
            ResetFilePos(end > tail ? end - tail : 0);
            FixLastFilePos(handle, end);
        } else if (policy == FROM_BEGINNING) {
            ResetFilePos(0);
        } else {
            LOG_ERROR(sLogger, ("invalid file read policy for file", mHostLogPath));
            return false;
        }
        LOG_INFO(sLogger,
                 ("set the starting position for reading, project", GetProject()) READER_INFO("start position",
                                                                                         mPosition.filePos));
        return true;
    }
    // Kept at once, as the reset and the log line below may change errno before it is tested.
    const int err = errno;
    ResetFilePos(0);
    LOG_INFO(sLogger,
             ("force reading file from the beginning",
              "open file failed when trying to find the start position for reading") READER_FIELDS);
    // A missing file is no error here: when it appears, it is read from the beginning.
    if (err == ENOENT) {
        return true;
    }
    LOG_ERROR(sLogger, ("open log file fail", mHostLogPath)("errno", ErrnoText(err)) READER_FIELDS);
    SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM, "Failed to open log file: " + mHostLogPath + "; errono:" + ErrnoText(err));
    return false;
}

void LogFileReader::SetReadFromBeginning() {
    ResetFilePos(0);
    LOG_INFO(sLogger,
             ("force reading file from the beginning, project", GetProject()) READER_INFO("file size", mLastFileSize));
    // Marks the start as chosen, so CheckForFirstOpen does not move it to the tail later.
    mFirstWatched = false;
}

// Moves a position that may lie inside a line forward to the next place where reading can start:
// after a line feed or, with a start pattern, at a line that matches it. Position 0 is a line
// start already and stays. If nothing is found within max_fix_pos_bytes, the position is left
// where it was.
void LogFileReader::FixLastFilePos(LogFileHandle& handle, int64_t endOffset) {
    if (mPosition.filePos == 0 || !handle.IsOpen()) {
        return;
    }
    // Looks no further than the end the caller gave, so bytes appended meanwhile are not searched.
    // Nothing is left to search when the position is at or past that end.
    const int64_t wanted = std::min<int64_t>(FLAGS_max_fix_pos_bytes, endOffset - mPosition.filePos);
    if (wanted <= 0) {
        return;
    }
    std::string buffer(static_cast<size_t>(wanted), '\0');
    const int64_t nbytes = handle.Pread(buffer.data(), 1, static_cast<uint64_t>(wanted), mPosition.filePos);
    if (nbytes <= 0) {
        return;
    }
    // A line feed in the last byte read does not count: what follows it is unknown.
    const size_t searchEnd = static_cast<size_t>(nbytes - 1);
    const std::shared_ptr<boost::regex>& startPattern
        = mMultilineOptions != nullptr ? mMultilineOptions->mStartPatternReg : nullptr;
    if (startPattern == nullptr) {
        const void* feed = memchr(buffer.data(), '\n', searchEnd);
        if (feed != nullptr) {
            // The new position is one past the line feed: from 100, with the feed at index 7, it
            // becomes 108.
            ResetFilePos(mPosition.filePos + (static_cast<const char*>(feed) - buffer.data()) + 1);
            return;
        }
    } else {
        // The count of this thread before the search, so that the difference afterwards belongs to
        // this file.
        const uint64_t giveUps = RegexGiveUpsOfThisThread();
        size_t lineBegin = 0;
        std::string exception;
        bool found = false;
        // Tests one complete line at a time. For "tail\nINFO x\n" and more, with a pattern that
        // finds INFO, the feed at 4 closes "tail", which fails, and lineBegin becomes 5. The feed
        // at 11 closes "INFO x", which matches, and the position moves on by 5.
        for (size_t i = 0; i < searchEnd && !found; ++i) {
            if (buffer[i] != '\n') {
                continue;
            }
            found = BoostRegexSearch(buffer.data() + lineBegin, i - lineBegin, *startPattern, exception);
            if (!found) {
                lineBegin = i + 1;
            }
        }
        ReportRegexGiveUps(giveUps);
        if (found) {
            // To the start of the matching line, not past it, since that line opens the record.
            ResetFilePos(mPosition.filePos + static_cast<int64_t>(lineBegin));
            return;
        }
    }
    LOG_WARNING(sLogger,
                ("no begin line found", "most likely to have parse error when reading begins") READER_FIELDS(
                    "search start position", mPosition.filePos)("search end position", mPosition.filePos + nbytes));
}

// Confirms that the descriptor still shows the content the position belongs to. True lets the
// caller read on from the position, which may have been moved to the end of a shrunken file. False
// means that the file could not be examined, cannot be told from another one, or was rewritten; in
// the last case the position is already back at 0. `seen` spares a second stat.
bool LogFileReader::CheckFileSignatureAndOffset(bool /*isOpenOnUpdate*/, const PathStatInfo* seen) {
    mLastEventTime = FileServerNowSec();
    // The end of the file from one fstat of the descriptor, unless the caller has one.
    PathStatInfo info;
    int64_t endSize = seen != nullptr ? seen->GetFileSize() : mLogFileOp.Stat(info) == 0 ? info.GetFileSize() : -1;
    if (endSize < 0) {
        // Saved before the close and the reopening, which set errno themselves; the log line and
        // the alarm report the first failure.
        const int err = errno;
        if (mLogFileOp.IsOpen()) {
            if (mLogFileOp.Close() == 0) {
                LOG_INFO(sLogger, ("close file succeeded, project", GetProject()) READER_INFO);
            }
            // Lowered even when the close reports an error, because UpdateFilePtr below counts a
            // new descriptor.
            --sOpenedFileCount;
        }
        const bool reopened = UpdateFilePtr();
        // One retry on the new descriptor. If it fails too, endSize stays negative and the look
        // ends below.
        if (reopened && mLogFileOp.Stat(info) == 0) {
            endSize = info.GetFileSize();
        }
        LOG_WARNING(sLogger,
                    ("tell error", mHostLogPath)("inode", mIdentity.GetDevInode().inode)("error", ErrnoText(err))(
                        "reopen", reopened ? "true" : "false"));
        SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM,
                        "tell error because of " + ErrnoText(err) + " file path: " + mHostLogPath
                            + ", inode : " + std::to_string(mIdentity.GetDevInode().inode));
        if (endSize < 0) {
            return false;
        }
    }
    mLastFileSize = endSize;

    if (UnknowableUnder(GetRealLogPath())) {
        return false;
    }

    // The head is read at every look, also of a descriptor that stayed open: a file cut
    // and written again to or past the position between two looks, within the
    // granularity of its modification time, leaves no other trace.
    char head[kSignatureBytes];
    const int64_t nbytes = mLogFileOp.Pread(head, 1, sizeof(head), 0);
    if (nbytes < 0) {
        LOG_ERROR(sLogger, ("fail to read file", mHostLogPath)("nbytes", nbytes) READER_FIELDS);
        return false;
    }
    // The signed text ends at the first zero byte.
    const std::string_view text(head, strnlen(head, static_cast<size_t>(nbytes)));
    // The head no longer fits the signature, so the old position says nothing about this content.
    // Held records are set aside before the reset, then reading starts over at 0.
    if (!mIdentity.TakeHead(text)) {
        LOG_INFO(sLogger, ("Check file truncate by signature, read from begin", mHostLogPath) READER_FIELDS);
        KeepCacheAsOrphan();
        ResetFilePos(0);
        // Ranges noted before the cut name offsets of content that is gone, so the cut is recorded
        // along with the new signature.
        if (mExactlyOnceOption) {
            NoteExactlyOnceCut();
            UpdatePrimaryCheckpointSignature();
        }
        return false;
    }
    // A short file is signed over fewer bytes and its signature grows with it. The checkpoint is
    // written just when the size differs, not at each look.
    if (mExactlyOnceOption && mExactlyOnceOption->primaryCheckpoint.sig_size() != mIdentity.SignatureSize()) {
        UpdatePrimaryCheckpointSignature();
    }

    // Same head but shorter: the file was cut. Reading goes on at the new end, not at 0. With the
    // position at 5000 and a size of 3000 it becomes 3000, and the 3000 bytes left are not sent a
    // second time.
    if (endSize < mPosition.filePos) {
        const int64_t oldPos = mPosition.filePos;
        LOG_INFO(sLogger,
                 ("File signature is same but size decrease, read from now fileSize", mHostLogPath) READER_FIELDS(
                     "file size", endSize)("last file position", oldPos));
        SendReaderAlarm(LOG_TRUNCATE_ALARM,
                        mHostLogPath + " signature is same but size decrease, read from now fileSize "
                            + std::to_string(endSize) + " last read pos " + std::to_string(oldPos));
        KeepCacheAsOrphan();
        ResetFilePos(endSize);
        if (mExactlyOnceOption) {
            NoteExactlyOnceCut();
            UpdatePrimaryCheckpoint(mExactlyOnceOption->primaryCheckpointKey,
                                    mExactlyOnceOption->primaryCheckpoint,
                                    "cut_count",
                                    mExactlyOnceOption->file.get());
        }
        // Goes back by the configured amount and then forward to a line start. The file must be
        // longer than that amount plus the signed head, so the step back stays clear of the head.
        const int64_t skip = FLAGS_truncate_pos_skip_bytes;
        if (skip > 0 && endSize > skip + kSignatureBytes) {
            ResetFilePos(endSize - skip);
            FixLastFilePos(mLogFileOp, endSize);
        }
    }
    return true;
}

// Describes where a later reader goes on. Offset and cache form a pair: the cache is the text read
// from the offset onward but not yet sent.
ReaderCheckpointView LogFileReader::MakeCheckpoint(int32_t idxInReaderArray) const {
    ReaderCheckpointView checkpoint;
    checkpoint.mDevInode = mIdentity.GetDevInode();
    checkpoint.mOffset = mPosition.filePos;
    checkpoint.mSignatureHash = mIdentity.SignatureHash();
    checkpoint.mSignatureSize = mIdentity.SignatureSize();
    checkpoint.mUpdateTime = static_cast<int32_t>(mLastEventTime);
    checkpoint.mFileOpenFlag = mLogFileOp.IsOpen();
    checkpoint.mContainerStopped = mRotation.IsContainerStopped();
    checkpoint.mContainerID = GetContainerID();
    checkpoint.mLastForceRead = mPosition.forceRead;
    checkpoint.mCache = mPosition.cache;
    if (mExactlyOnceOption != nullptr && mExactlyOnceOption->file != nullptr) {
        // Not past what is delivered: a restart that finds no stored range (none yet,
        // exactly-once turned off, the database lost) resumes at the first block not
        // delivered; with ranges, the ranges say where to go on.
        int64_t offset = 0;
        // Bound to a string in the option and not to a local one, so the text still exists after
        // the return, for a view that refers to it.
        std::string& cache = mExactlyOnceOption->dumpedCache;
        // Both are replaced or neither: the cache of the newer position would not fit the older
        // offset.
        if (mExactlyOnceOption->file->FirstUnfinished(offset, cache)) {
            checkpoint.mOffset = offset;
            checkpoint.mCache = cache;
        }
    }
    checkpoint.mConfigName = GetConfigName();
    checkpoint.mFileName = mHostLogPath;
    checkpoint.mRealFileName = GetRealLogPath();
    checkpoint.mIdxInReaderArray = idxInReaderArray;
    return checkpoint;
}

// With checkConfig the position is saved only if some config still matches the path; without a
// match it is dropped. Without checkConfig it is saved as it is.
void LogFileReader::DumpMetaToMem(bool checkConfig, int32_t idxInReaderArray) const {
    if (checkConfig) {
        const size_t slash = mHostLogPath.rfind('/');
        // Without a directory or with an empty name there is nothing to look a config up by.
        if (slash == std::string::npos || slash + 1 == mHostLogPath.size()) {
            LOG_INFO(sLogger, ("skip dump reader meta", "invalid log reader queue name") READER_FIELDS);
            return;
        }
        const FileDiscoveryConfig config = ConfigManager::GetInstance()->FindBestMatch(mHostLogPath.substr(0, slash),
                                                                                       mHostLogPath.substr(slash + 1));
        if (config.first == nullptr) {
            LOG_INFO(sLogger, ("skip dump reader meta", "no config matches the file path") READER_FIELDS);
            return;
        }
        LOG_INFO(sLogger,
                 ("dump log reader meta, project", GetProject()) READER_INFO("real file path", GetRealLogPath())(
                     "file size", mLastFileSize)("last file position", mPosition.filePos)(
                     "is file opened", mLogFileOp.IsOpen() ? "true" : "false"));
        // Only a configuration change dumps with the check, and its readers are made again.
        OfferExactlyOnceHandOver();
    }
    if (ReaderCheckpointStore* store = GetReaderCheckpointStore(); store != nullptr) {
        store->AddCheckPoint(MakeCheckpoint(idxInReaderArray));
    }
}

// ---- descriptor ----

namespace {

// The readers refused a descriptor at the limit that have not opened their file since.
std::atomic<int32_t> sReadersWaitingForDescriptor{0};
// How long a reader that let its descriptor go waits at most for the others.
constexpr int64_t kGivenUpWaitTurns = 10;
// The refusals' error line once a while, with how many came since: one a refused event,
// they filled the agent's log at the limit.
constexpr int64_t kRefusalLogIntervalMs = 10000;
// Zero means that no line was written yet. UpdateFilePtr stores at least 1, so a real time is not
// mistaken for it.
std::atomic<int64_t> sLastRefusalLogMs{0};
std::atomic<uint64_t> sRefusalsUnlogged{0};

} // namespace

// Resets the shared counts but not the mark each reader keeps. Call it when no reader waits: one
// that later clears its mark would take the count below zero.
void LogFileReader::ForgetDescriptorWaits() {
    sReadersWaitingForDescriptor.store(0, std::memory_order_relaxed);
    sLastRefusalLogMs.store(0, std::memory_order_relaxed);
    sRefusalsUnlogged.store(0, std::memory_order_relaxed);
}

bool LogFileReader::OthersWaitForDescriptor() {
    return sReadersWaitingForDescriptor.load(std::memory_order_relaxed) > 0;
}

void LogFileReader::SetWaitsForDescriptor(bool waits) {
    // Acts on a change only, so a reader refused many times in a row is still counted once. The
    // flag and the count must not be set apart from each other.
    if (waits != mWaitsForDescriptor) {
        mWaitsForDescriptor = waits;
        sReadersWaitingForDescriptor.fetch_add(waits ? 1 : -1, std::memory_order_relaxed);
    }
}

// True when this reader can pass its descriptor on: held for a full turn, read to the last known
// size, and wanted by another. Text in the cache counts as read, so position 900 with 100 cached
// bytes is enough for a size of 1000. Deleted or unlinked files are excluded, because they could
// not be opened again by name. `nowSec` must come from the steady clock, like mDescriptorOpenedAt.
bool LogFileReader::GivesUpItsDescriptor(int64_t nowSec) const {
    // The stat of the path last: this is asked at every read to the end.
    return mLogFileOp.IsOpen() && !mRotation.IsDeleted() && nowSec - mDescriptorOpenedAt >= kDescriptorTurnSec
        && mPosition.filePos + static_cast<int64_t>(mPosition.cache.size()) >= mLastFileSize
        && OthersWaitForDescriptor() && !IsFileUnlinked();
}

void LogFileReader::GiveUpDescriptor(int64_t nowSec) {
    LOG_DEBUG(sLogger, ("descriptor limit", "the file's descriptor goes to a file waiting for one") READER_FIELDS);
    CloseFilePtr();
    // UpdateFilePtr compares this time to keep the reader from taking a descriptor straight back.
    mRotation.NoteDescriptorGivenUp(nowSec);
}

void LogFileReader::NoteSizeWhileWaiting(int64_t size) {
    // Records growth alone, and only without a descriptor; with one open the size comes from its
    // own stat.
    if (!mLogFileOp.IsOpen() && size > GetKnownFileSize()) {
        mRotation.NoteSizeWhileWaiting(size);
    }
}

int64_t LogFileReader::GetKnownFileSize() const {
    return mRotation.KnownFileSize(mLastFileSize);
}

// Gets an open descriptor that is proven to be this reader's file. It tries the last real path,
// then the configured path, then searches the directory for the inode. A name alone proves nothing
// after a rotation, so each candidate must pass CheckDevInode before it is counted. On a refusal
// at the limit, errno is EMFILE.
bool LogFileReader::UpdateFilePtr() {
    mLastUpdateTime = FileServerSteadySec();
    if (mLogFileOp.IsOpen()) {
        return true;
    }
    if (FLAGS_force_release_deleted_file_fd_timeout < 0) {
        // Appended to, moved back or rotated: the file is read again.
        mRotation.ClearDeleted();
    }
    const int64_t nowMs = FileServerSteadyMs();
    // Its turn was just over: the files that waited go first.
    const bool waitsItsTurn = !mWaitsForDescriptor
        && mRotation.GaveUpDescriptorWithin(mLastUpdateTime, kGivenUpWaitTurns * kDescriptorTurnSec)
        && OthersWaitForDescriptor();
    // Two refusals share this branch: the limit is exceeded, or this reader gave its descriptor up
    // a short while ago and others still wait.
    if (waitsItsTurn || sOpenedFileCount.load() > FLAGS_max_reader_open_files) {
        // A reader sitting out its turn is not counted as waiting and raises no alarm. If it were
        // counted, readers that had just given up their files would hold each other back.
        if (!waitsItsTurn) {
            SetWaitsForDescriptor(true);
            const uint64_t refusals = sRefusalsUnlogged.fetch_add(1, std::memory_order_relaxed) + 1;
            int64_t lastLog = sLastRefusalLogMs.load(std::memory_order_relaxed);
            // At most one line in each interval: with the last at 50000 ms, a refusal at 59999
            // stays silent and one at 60000 may write. A clock behind the stored time also allows
            // a line. The exchange lets a single thread win when several arrive together.
            if ((lastLog == 0 || nowMs - lastLog >= kRefusalLogIntervalMs || nowMs < lastLog)
                && sLastRefusalLogMs.compare_exchange_strong(lastLog, std::max<int64_t>(nowMs, 1))) {
                // Takes off just the number this line reports; refusals added by other threads
                // meanwhile remain for the next line.
                sRefusalsUnlogged.fetch_sub(refusals, std::memory_order_relaxed);
                LOG_ERROR(sLogger,
                          ("open file failed, opened fd exceed limit, too many open files", sOpenedFileCount.load())(
                              "limit", FLAGS_max_reader_open_files)("refusals since the last line", refusals)
                              READER_FIELDS);
            }
            SendReaderAlarm(OPEN_FILE_LIMIT_ALARM,
                            "Failed to open log file: " + mHostLogPath
                                + " limit:" + std::to_string(FLAGS_max_reader_open_files));
        }
        // Set last, since logging and the alarm may change errno.
        errno = EMFILE;
        return false;
    }
    LOG_DEBUG(sLogger, ("UpdateFilePtr open log file ", mHostLogPath));

    // Bookkeeping for a confirmed file. It runs after CheckDevInode, so a handle opened on a wrong
    // file and closed again leaves the counts alone.
    const auto opened = [this](const std::string& path) {
        ++sOpenedFileCount;
        mDescriptorOpenedAt = static_cast<int32_t>(FileServerSteadySec());
        SetWaitsForDescriptor(false);
        LOG_INFO(sLogger,
                 ("open file succeeded, project", GetProject()) READER_INFO("real file path", path)(
                     "last file position", mPosition.filePos)("reader id", reinterpret_cast<uintptr_t>(this)));
    };

    if (!GetRealLogPath().empty()) {
        if (OpenWithRetries(mLogFileOp, GetRealLogPath())) {
            if (CheckDevInode()) {
                opened(GetRealLogPath());
                return true;
            }
            mLogFileOp.Close();
        } else {
            OnOpenFileError();
        }
        // Both paths are the same, so trying the configured one below would repeat the failed
        // attempt; just the search by inode is left. When they differ, control falls through to
        // the configured path.
        if (GetRealLogPath() == mHostLogPath) {
            if (OpenUnderNewName()) {
                opened(GetRealLogPath());
                return true;
            }
            LOG_INFO(sLogger,
                     ("open file failed, log file dev inode changed or file deleted ",
                      "prepare to delete reader or put reader into rotated map") READER_FIELDS);
            return false;
        }
    }

    if (!OpenWithRetries(mLogFileOp, mHostLogPath)) {
        OnOpenFileError();
        if (OpenUnderNewName()) {
            opened(GetRealLogPath());
            return true;
        }
        return false;
    }
    if (CheckDevInode()) {
        SetRealLogPath(mHostLogPath);
        opened(GetRealLogPath());
        return true;
    }
    // Another file has the name now. Its handle is closed before the search opens a candidate in
    // the same member.
    mLogFileOp.Close();
    if (OpenUnderNewName()) {
        opened(GetRealLogPath());
        return true;
    }
    LOG_INFO(sLogger,
             ("open file failed, log file dev inode changed or file deleted ", "prepare to delete reader")
                 READER_FIELDS);
    return false;
}

// Passes on a descriptor that the next reader could not get by name. A file still found under its
// path is left to be opened normally, and one read to its end with nothing held back has nothing
// to pass on.
void LogFileReader::HandOverOpenFile() {
    if (!mLogFileOp.IsOpen()) {
        return;
    }
    const std::string& path = GetRealLogPath().empty() ? mHostLogPath : GetRealLogPath();
    if (!IsFileUnlinked() && GetFileDevInode(path) == mIdentity.GetDevInode()) {
        return;
    }
    // The known size may be from an earlier look, and the writer may have appended since.
    RefreshFileSize();
    // Bytes neither read nor cached: size 1000, position 600 and 150 cached leave 250. It is
    // negative when the file was cut below the position, hence the clamp further down.
    const int64_t unread = mLastFileSize - mPosition.filePos - static_cast<int64_t>(mPosition.cache.size());
    if (unread <= 0 && mPosition.cache.empty() && !HasOrphanRecord()) {
        return;
    }
    LOG_INFO(sLogger,
             ("hand the open file over to the next reader", "it is no longer under its name and not read to its end")
                 READER_FIELDS("file size", mLastFileSize)("last file position", mPosition.filePos));
    HandedOverFiles::File entry;
    entry.handle = std::move(mLogFileOp);
    // Zero tells the taker that no deletion was noted; it then keeps the time of its own finding.
    entry.deletedTime = mRotation.IsDeleted() ? mRotation.DeletedTime() : 0;
    entry.unreadBytes = std::max<int64_t>(unread, 0);
    entry.hostLogPath = mHostLogPath;
    entry.region = GetRegion();
    entry.project = GetProject();
    entry.logstore = GetLogstore();
    // The descriptor leaves this reader without being closed; the reader that takes it counts it
    // again.
    --sOpenedFileCount;
    HandedOverFiles::Instance().Put(GetConfigName(), mIdentity.GetDevInode(), std::move(entry));
}

// Needs the signature from the checkpoint, because the file is looked up by config, device, inode
// and signature together.
void LogFileReader::TakeHandedOverFile() {
    if (mLogFileOp.IsOpen()) {
        return;
    }
    int64_t deletedTime = 0;
    if (!HandedOverFiles::Instance().Take(GetConfigName(),
                                          mIdentity.GetDevInode(),
                                          mIdentity.SignatureHash(),
                                          mIdentity.SignatureSize(),
                                          mLogFileOp,
                                          deletedTime)) {
        return;
    }
    ++sOpenedFileCount;
    // Read to its end, then closed, like any deleted file; its bounds count from when
    // it was found deleted.
    SetFileDeleted(true);
    // Replaces the time that SetFileDeleted just stamped, so a hand-over does not start the
    // release timeout anew.
    if (deletedTime != 0) {
        mRotation.SetDeletedTime(deletedTime);
    }
    // No further writes may come to a file without a name, so its first event must be read and not
    // skipped.
    mSkipFirstModify = false;
    LOG_INFO(sLogger,
             ("open file taken over from the reader before", "the file is no longer under its name")
                 READER_FIELDS("last file position", mPosition.filePos));
}

bool LogFileReader::OpenUnderNewName() {
    // A reader without a descriptor knows its file by (device, inode) alone; rotation
    // may have renamed the file within its directory since.
    const int err = errno;
    const std::optional<std::string> found
        = SearchFilePathByDevInodeInDirectory(std::string(GetHostLogPathDir()), 0, mIdentity.GetDevInode(), nullptr);
    if (found && OpenWithRetries(mLogFileOp, *found)) {
        if (CheckDevInode()) {
            LOG_INFO(sLogger, ("file found again under a new name", *found) READER_FIELDS);
            SetRealLogPath(*found);
            return true;
        }
        mLogFileOp.Close();
    }
    // Callers and their callers see why the open under the known name failed, not what the search
    // left in errno.
    errno = err;
    return false;
}

// Asks the open descriptor and not the path, so a rename between the open and this check cannot
// mislead it. A failed stat counts as a different file. The caller may pass `seen` to keep the
// stat result.
bool LogFileReader::CheckDevInode(PathStatInfo* seen) {
    PathStatInfo own;
    PathStatInfo& info = seen != nullptr ? *seen : own;
    if (mLogFileOp.Stat(info) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            LOG_WARNING(sLogger, ("file deleted ", "unknow error")("path", mHostLogPath)("fd", mLogFileOp.GetFd()));
        } else {
            LOG_WARNING(sLogger,
                        ("get file info error, ", ErrnoText(err))("path", mHostLogPath)("fd", mLogFileOp.GetFd()));
        }
        return false;
    }
    return info.GetDevInode() == mIdentity.GetDevInode();
}

void LogFileReader::RefreshFileSize() {
    PathStatInfo info;
    // On failure or without a descriptor the last known size stays.
    if (mLogFileOp.IsOpen() && mLogFileOp.Stat(info) == 0) {
        mLastFileSize = info.GetFileSize();
    }
}

// Reports a failed open by its errno and puts that value back at the end, since OpenUnderNewName
// reads it next.
void LogFileReader::OnOpenFileError() {
    const int err = errno;
    switch (err) {
        case EACCES:
            LOG_ERROR(sLogger,
                      ("open file failed", "open log file fail because of permission") READER_FIELDS(
                          "log path", GetRealLogPath())("last file position", mPosition.filePos));
            SendReaderAlarm(LOGFILE_PERMINSSION_ALARM,
                            "Failed to open log file because of permission: " + mHostLogPath);
            break;
        case EMFILE:
            // The system's own limit is treated like the configured one: the reader waits, and
            // idle readers give up theirs.
            SetWaitsForDescriptor(true);
            LOG_ERROR(sLogger, ("open file failed", "too many open file") READER_FIELDS);
            SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM,
                            "Failed to open log file because of : Too many open files" + mHostLogPath);
            break;
        // Logged without an alarm, as a rotation makes this an ordinary case.
        case ENOENT:
            LOG_INFO(sLogger, ("open file failed", " log file not exist, probably caused by rollback") READER_FIELDS);
            break;
        case EINVAL: // LogFileHandle::Open's answer for a FIFO, a device or a directory
            LOG_ERROR(sLogger, ("open file failed", "not a regular file, refused") READER_FIELDS);
            SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM, "Failed to open log file: " + mHostLogPath + "; not a regular file");
            break;
        default:
            LOG_ERROR(sLogger, ("open file failed, errno", ErrnoText(err)) READER_FIELDS);
            SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM,
                            "Failed to open log file: " + mHostLogPath + "; errono:" + ErrnoText(err));
            break;
    }
    errno = err;
}

// Closes the file but keeps position and cache, so the same reader can open it again and go on.
// Does nothing without an open descriptor.
void LogFileReader::CloseFilePtr() {
    if (!mLogFileOp.IsOpen()) {
        return;
    }
    // Returns spare memory of a reader that may stay closed for long; the text itself is kept.
    mPosition.cache.shrink_to_fit();
    LOG_DEBUG(sLogger, ("start close LogFileReader", mHostLogPath));
    if (!mSymbolicLinkFlag) {
        // Asked while the descriptor is still open, because it knows the name the file has now. A
        // file renamed while it was read is then found by UpdateFilePtr at its first try.
        std::string path = mLogFileOp.GetFilePath();
        if (!path.empty()) {
            LOG_INFO(sLogger,
                     ("update the real file path of the log reader during closing, project", GetProject()) READER_INFO(
                         "original file path", GetRealLogPath())("new file path", path));
            SetRealLogPath(std::move(path));
            // Written only when the path changed, which saves a checkpoint write on an ordinary
            // close.
            if (mExactlyOnceOption && mExactlyOnceOption->primaryCheckpoint.real_path() != GetRealLogPath()) {
                UpdatePrimaryCheckpointRealPath();
            }
        } else {
            LOG_WARNING(sLogger, ("failed to get real log path", mHostLogPath) READER_FIELDS);
        }
    }
    // Read before the close, so the failure messages can still name it.
    const int fd = mLogFileOp.GetFd();
    if (mLogFileOp.Close() != 0) {
        const int err = errno;
        LOG_WARNING(sLogger, ("close file error", ErrnoText(err))("fd", fd) READER_FIELDS);
        SendReaderAlarm(OPEN_LOGFILE_FAIL_ALARM,
                        "close file error because of " + ErrnoText(err) + ", file path: " + mHostLogPath
                            + ", inode: " + std::to_string(mIdentity.GetDevInode().inode)
                            + ", fd: " + std::to_string(fd));
    } else {
        LOG_INFO(sLogger, ("close file succeeded, project", GetProject()) READER_INFO);
    }
    --sOpenedFileCount;
}

int64_t LogFileReader::CloseUnusedThreshold(uint32_t intervalSec) {
    const uint32_t jitter = DrawCloseJitter();
    // Between 1.00 and 1.49 times the interval: 60 seconds with a jitter of 25 gives 125 * 60 /
    // 100 = 75. Readers that fell idle together thus close at different times.
    return static_cast<int64_t>(static_cast<float>(100 + jitter) * static_cast<float>(intervalSec) / 100.0F);
}

bool LogFileReader::CloseTimeoutFilePtr(int64_t now) {
    if (!mLogFileOp.IsOpen()) {
        return false;
    }
    const int64_t threshold = CloseUnusedThreshold(mReaderOptions->CloseUnusedReaderIntervalSec);
    // `now` must be steady seconds like mLastUpdateTime. The threshold is drawn anew at each call.
    if (now - mLastUpdateTime <= threshold) {
        return false;
    }
    PathStatInfo info;
    // A fresh stat, as mLastFileSize may be old. The position alone must equal the size: text
    // still in the cache lies after the position and keeps the file open.
    if (mLogFileOp.Stat(info) != 0 || info.GetFileSize() != mPosition.filePos) {
        return false;
    }
    LOG_INFO(sLogger,
             ("close the file", "current log file has not been updated for some time and has been read")
                 READER_FIELDS);
    CloseFilePtr();
    return true;
}

// ---- container details and metrics ----

bool LogFileReader::UpdateContainerInfo() {
    const FileDiscoveryConfig config = FileServer::GetInstance()->GetFileDiscoveryConfig(GetConfigName());
    if (config.first == nullptr) {
        return false;
    }
    const ContainerInfo* container = config.first->GetContainerPathByLogPath(std::string(GetHostLogPathDir()));
    // The same container id means nothing to update. A path no container owns any more also keeps
    // the old details.
    if (container == nullptr || container->mID == GetContainerID()) {
        return false;
    }
    LOG_INFO(sLogger,
             ("container info of file reader changed", "may be because container restart")(
                 "old container id", GetContainerID())("new container id", container->mID)(
                 "container status", container->mStopped ? "stopped" : "running") READER_FIELDS);
    const std::string& basePath = config.first->GetWildcardPrefixes().empty() ? config.first->GetBasePath()
                                                                              : config.first->GetWildcardPrefixes()[0];
    // Changes the container path but not the copy used for metric labels, so the record taken in
    // InitMetrics can still be released.
    SetDockerPath(basePath, container->mContainerBaseDir.size());
    SourceDetails& details = MutableDetails();
    details.containerID = container->mID;
    mRotation.SetContainerStopped(container->mStopped);
    details.containerMetadatas = container->mMetadata;
    details.containerExtraTags = container->mTags;
    return true;
}

void LogFileReader::SetDockerPath(const std::string& dockerBasePath, size_t hostPrefixLength) {
    // A prefix as long as the path or longer would leave no remainder; the path then stays as it
    // was.
    if (dockerBasePath.empty() || hostPrefixLength == 0 || hostPrefixLength >= mHostLogPath.size()) {
        return;
    }
    // A base path "/" would double the separator the host remainder starts with.
    std::string& dockerPath = MutableDetails().dockerPath;
    // With base path "/var/log" and a host prefix "/mnt/c1/var/log" of 15 characters,
    // "/mnt/c1/var/log/app/a.log" becomes "/var/log/app/a.log".
    dockerPath = (dockerBasePath == "/" ? std::string() : dockerBasePath) + mHostLogPath.substr(hostPrefixLength);
    LOG_DEBUG(sLogger, ("convert docker file path", "")("host path", mHostLogPath)("docker path", dockerPath));
}

void LogFileReader::InitMetrics() {
    // Details may be missing, as for a file outside containers; the label then falls back to the
    // host path.
    if (SourceDetails* details = mSource.Find(); details != nullptr) {
        details->metricDockerPath = details->dockerPath;
    }
    mMetricsRecordRef = FileServer::GetInstance()->GetOrCreateReentrantMetricsRecordRef(GetConfigName(), GetMetricLabels());
    if (mMetricsRecordRef == nullptr) {
        LOG_ERROR(sLogger,
                  ("failed to init metrics", "cannot get config's metricRecordRef")("config name", GetConfigName()));
        return;
    }
    // Bare pointers, good as long as the record in mMetricsRecordRef holds the metrics. The
    // destructor releases that record.
    mOutEventsTotal = mMetricsRecordRef->GetCounter("out_events_total").get();
    mOutEventGroupsTotal = mMetricsRecordRef->GetCounter("out_event_groups_total").get();
    mOutSizeBytes = mMetricsRecordRef->GetCounter("out_size_bytes").get();
    mSourceSizeBytes = mMetricsRecordRef->GetIntGauge("size_bytes").get();
    mSourceReadOffsetBytes = mMetricsRecordRef->GetIntGauge("read_offset_bytes").get();
}

namespace {

// Null is passed over here and in Set, so reading goes on when InitMetrics got no record.
void Add(Counter* counter, uint64_t amount) {
    if (counter != nullptr) {
        counter->Add(amount);
    }
}

void Set(IntGauge* gauge, uint64_t value) {
    if (gauge != nullptr) {
        gauge->Set(value);
    }
}

} // namespace

// The labels identify the record, so they have to stay the same from InitMetrics to the
// destructor. That is why the path comes from metricDockerPath and not from the current container
// path.
MetricLabels LogFileReader::GetMetricLabels() const {
    const std::string& metricDockerPath = Details().metricDockerPath;
    return {{"file_name", metricDockerPath.empty() ? mHostLogPath : metricDockerPath},
            {"file_dev", std::to_string(mIdentity.GetDevInode().dev)},
            {"file_inode", std::to_string(mIdentity.GetDevInode().inode)}};
}

void LogFileReader::ReportRegexGiveUps(uint64_t since) const {
    // `since` must have been taken on this same thread, because the counter belongs to the thread.
    // Taken at 7 and now at 9, two matches gave up.
    const uint64_t count = RegexGiveUpsOfThisThread() - since;
    if (count == 0) {
        return;
    }
    if (mMetricsRecordRef != nullptr) {
        Add(mMetricsRecordRef->GetCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL).get(), count);
    }
    if (AlarmManager::GetInstance()->IsLowLevelAlarmValid()) {
        LOG_WARNING(sLogger, ("regex match gave up", count)("action", "counted as no match") READER_FIELDS);
    }
    SendReaderAlarm(REGEX_MATCH_ALARM, RegexGiveUpText(count) + ", file: " + mHostLogPath + ", config: " + GetConfigName());
}

void LogFileReader::ReportMetrics(uint64_t readLength) {
    // One block is reported as one group with one event, whatever number of records it holds.
    Add(mOutEventsTotal, 1);
    Add(mOutEventGroupsTotal, 1);
    Add(mOutSizeBytes, readLength);
    Set(mSourceReadOffsetBytes, static_cast<uint64_t>(mPosition.filePos));
    Set(mSourceSizeBytes, static_cast<uint64_t>(mLastFileSize));
}

// ---- state flags and identity ----

void LogFileReader::SetFileDeleted(bool deleted) {
    if (deleted) {
        mRotation.MarkDeleted(FileServerSteadySec());
    } else {
        mRotation.ClearDeleted();
    }
}

bool LogFileReader::IsFileUnlinked() const {
    struct stat info {};
    // A link count of 0 means that the last name is gone and the content can be reached through
    // open descriptors alone. Without an open descriptor the answer is false.
    return mLogFileOp.IsOpen() && fstat(mLogFileOp.GetFd(), &info) == 0 && info.st_nlink == 0;
}

void LogFileReader::SetContainerStopped() {
    // Just the first call stamps the time; later ones would push the release of the descriptor
    // further away.
    if (!mRotation.IsContainerStopped()) {
        mRotation.SetContainerStopped(true);
        MutableDetails().containerStoppedTime = FileServerSteadySec();
    }
}

bool LogFileReader::ShouldForceReleaseDeletedFileFd() const {
    const int64_t timeout = FLAGS_force_release_deleted_file_fd_timeout;
    if (timeout < 0) {
        return false;
    }
    // The time of deletion and the time the container stopped are both steady seconds, so the
    // present time passed here must be too.
    return mRotation.ReleasesDescriptor(FileServerSteadySec(), timeout, GetContainerStoppedTime());
}

bool LogFileReader::UnknowableUnder(const std::string& path) const {
    // Without a signature a renamed file cannot be told from another one under its new
    // name, unless nothing of it was read yet: then its device and inode are all there
    // is to know, and it is signed at its next look. Such a file was empty when its
    // reader was made and renamed before its first read, as when readers are held back.
    return mIdentity.SignatureSize() == 0 && path != mHostLogPath && mPosition.filePos != 0;
}

// Compares the file now under `path` with this reader's file through a handle of its own, leaving
// the reader's descriptor and state alone. Device and inode come first, then the signature,
// because the same inode may hold rewritten content.
LogFileReader::FileCompareResult LogFileReader::CompareFileIdentity(const std::string& path) const {
    LogFileHandle handle;
    if (handle.Open(path.c_str()) < 0) {
        return CHECK_ERROR;
    }
    PathStatInfo info;
    if (handle.Stat(info) != 0) {
        return CHECK_ERROR;
    }
    if (info.GetDevInode() != mIdentity.GetDevInode()) {
        return DIFFERENT_FILE;
    }
    char head[kSignatureBytes];
    const int64_t nbytes = handle.Pread(head, 1, sizeof(head), 0);
    if (nbytes < 0) {
        return CHECK_ERROR;
    }
    if (UnknowableUnder(path)) {
        return SIGNATURE_CHANGED;
    }
    if (!mIdentity.MatchesHead(std::string_view(head, static_cast<size_t>(nbytes)))) {
        return SIGNATURE_CHANGED;
    }
    // A size other than the position, smaller or larger, counts as not read.
    return info.GetFileSize() == mPosition.filePos ? SAME_FILE_READ : SAME_FILE_UNREAD;
}

// A flush is valid only if nothing was read or sent since it was created. An event made at
// position 600 with 150 cached bytes expects 600 and 750; once the cache has grown to 200 the end
// is 800 and the event is stale. The inode guards against another file with equal offsets.
bool LogFileReader::IsCurrentFlush(const Event& flush) const {
    return mPosition.filePos + static_cast<int64_t>(mPosition.cache.size()) == flush.GetExpectedEndPos()
        && mPosition.filePos == flush.GetExpectedFilePos() && flush.GetInode() == mIdentity.GetDevInode().inode;
}

// The caller owns the returned event. It carries the position and the end of the cached text,
// which IsCurrentFlush later compares with the reader.
Event* LogFileReader::CreateFlushTimeoutEvent() const {
    auto* event = new Event(std::string(GetHostLogPathDir()),
                            std::string(GetHostLogPathFile()),
                            EVENT_MODIFY | EVENT_READER_FLUSH_TIMEOUT,
                            -1,
                            0,
                            mIdentity.GetDevInode().dev,
                            mIdentity.GetDevInode().inode);
    event->SetExpectedEndPos(mPosition.filePos + static_cast<int64_t>(mPosition.cache.size()));
    event->SetExpectedFilePos(mPosition.filePos);
    return event;
}

} // namespace ferrow
