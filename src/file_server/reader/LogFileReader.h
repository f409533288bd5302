// Follows one log file for one pipeline configuration: knows the file by device and
// inode and by a signature of its first bytes, holds at most one read-only descriptor
// of it within a process-wide limit, decides where reading starts, notices truncation
// and replacement, hands its position to the checkpoint store and back, and gives the
// groups built from its blocks the file's metadata, tags and topic. Created and read
// by the modify handlers and the history importer, one thread at a time.
#pragma once

#include <gflags/gflags_declare.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/DevInode.h"
#include "common/FileHandle.h"
#include "file_server/FileServer.h"
#include "file_server/reader/ExactlyOnceCursor.h"
#include "file_server/reader/BaseLineParse.h"
#include "file_server/reader/FileIdentity.h"
#include "file_server/reader/GrownRangeWait.h"
#include "file_server/reader/ReadLag.h"
#include "file_server/reader/ReadPosition.h"
#include "file_server/reader/ReaderCheckpointStore.h"
#include "file_server/reader/ReaderNames.h"
#include "file_server/reader/ReaderSource.h"
#include "file_server/reader/RecordCut.h"
#include "file_server/reader/RotationState.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricRecord.h"

DECLARE_int32(max_reader_open_files);
DECLARE_int32(force_release_deleted_file_fd_timeout);
DECLARE_int32(skip_first_modify_time);
DECLARE_int32(truncate_pos_skip_bytes);
DECLARE_int32(max_fix_pos_bytes);
DECLARE_int32(read_delay_alarm_duration);

namespace ferrow {

enum AlarmType : int32_t;
class Event;
class LogFileReader;
class PipelineEventGroup;
class PipelineServices;
struct LogBuffer;
struct RangeCheckpoint;
class ExactlyOnceFileState;
class PrimaryCheckpointPB;

using LogFileReaderPtr = std::shared_ptr<LogFileReader>;
// The readers of one file name, oldest file first; owned by a modify handler. Nearly
// always one reader, at most the rotator queue size: one reader is held inline, and
// only a queue of several takes a heap array, given back when it is down to one.
class LogFileReaderQueue {
public:
    using value_type = LogFileReaderPtr;
    using iterator = LogFileReaderPtr*;
    using const_iterator = const LogFileReaderPtr*;

    LogFileReaderQueue() = default;
    LogFileReaderQueue(LogFileReaderQueue&&) noexcept = default;
    LogFileReaderQueue& operator=(LogFileReaderQueue&&) noexcept = default;

    size_t size() const { return mMany ? mMany->size() : (mOne ? 1 : 0); }
    bool empty() const { return size() == 0; }
    iterator begin() { return mMany ? mMany->data() : &mOne; }
    iterator end() { return begin() + size(); }
    const_iterator begin() const { return mMany ? mMany->data() : &mOne; }
    const_iterator end() const { return begin() + size(); }
    LogFileReaderPtr& front() { return *begin(); }
    const LogFileReaderPtr& front() const { return *begin(); }
    LogFileReaderPtr& operator[](size_t i) { return begin()[i]; }
    const LogFileReaderPtr& operator[](size_t i) const { return begin()[i]; }

    void push_back(LogFileReaderPtr reader) { insert(end(), std::move(reader)); }
    void push_front(LogFileReaderPtr reader) { insert(begin(), std::move(reader)); }
    void pop_front() { erase(begin()); }
    // `at` is an iterator of this queue; readers are never null.
    void insert(const_iterator at, LogFileReaderPtr reader);
    void erase(const_iterator at);
    void clear() {
        mOne.reset();
        mMany.reset();
    }

private:
    // While mMany is null the queue is mOne alone, empty when mOne is; otherwise every
    // reader is in mMany, which holds at least two, and mOne is empty.
    LogFileReaderPtr mOne;
    std::unique_ptr<std::vector<LogFileReaderPtr>> mMany;
};

class LogFileReader {
public:
    enum FileCompareResult {
        DIFFERENT_FILE = 0,
        SIGNATURE_CHANGED = 1,
        SAME_FILE_UNREAD = 2,
        SAME_FILE_READ = 3,
        CHECK_ERROR = 4,
    };
    enum FileReadPolicy {
        FROM_BEGINNING = 0,
        FROM_TAIL_SIZE = 2,
    };

    // The exactly-once state of a reader; empty for readers that do not read exactly once.
    struct ExactlyOnceOption;

    // Where the reader stands in its file (ReadPosition.h).
    using OrphanRecord = ferrow::OrphanRecord;
    using ReadPosition = ferrow::ReadPosition;
    using SavedPosition = ferrow::SavedPosition;

    // Bytes of a file's head that its signature covers at most.
    static constexpr int32_t kSignatureBytes = FileIdentity::kSignatureBytes;

    // Identity and rotation: the reader made, its start and saved state, its descriptor,
    // container and flags (LogFileReader.cpp).
    // A JsonLogFileReader when the pipeline requires one, else a plain reader; its start
    // position decided. Owned by the caller alone; made in one block with the shared
    // pointer's counts. Null only when the pairs carry no context.
    static LogFileReaderPtr CreateLogFileReader(const std::string& hostLogPathDir,
                                                const std::string& hostLogPathFile,
                                                const DevInode& devInode,
                                                const FileReaderConfig& readerConfig,
                                                const MultilineConfig& multilineConfig,
                                                const FileDiscoveryConfig& discoveryConfig,
                                                const FileTagConfig& tagConfig,
                                                uint32_t exactlyOnceConcurrency,
                                                bool forceFromBeginning,
                                                bool historyImport = false);

    // The reader pair must carry a context.
    LogFileReader(const std::string& hostLogPathDir,
                  const std::string& hostLogPathFile,
                  const DevInode& devInode,
                  const FileReaderConfig& readerConfig,
                  const MultilineConfig& multilineConfig,
                  const FileTagConfig& tagConfig);
    LogFileReader(const LogFileReader&) = delete;
    LogFileReader& operator=(const LogFileReader&) = delete;

    // The length of the front part of the block `buffer` (size bytes and a NUL) that
    // holds complete records, by the reader's multiline options and parsers, and the
    // lines held back (RecordCut::LastCompleteRecordEnd).
    virtual int32_t LastCompleteRecordEnd(char* buffer, int32_t size, int32_t& rolledBackLines, bool allowRollback);
    // Closes the descriptor and releases the metrics record.
    virtual ~LogFileReader();

    // The last line or record ending at `end` (a line feed's offset or size), asked of
    // the last parser of the reader's chain.
    ParsedLine ParseLineEndingAt(const char* buffer, int32_t size, int32_t end, bool singleLine);
    // The block length without a trailing incomplete character of the file's encoding
    // (GBK, else UTF-8).
    int32_t AlignToCharBoundary(const char* buffer, int32_t size) const;

    // Sets the largest block read at once, for all readers: 10240 to 1073741824 bytes;
    // any other value is refused with an ERROR and the size stays.
    static void SetReadBufferSize(int32_t size);
    // Hands the agent configuration's "max_read_buffer_size", when it had one, to
    // SetReadBufferSize. Run by the file server before it makes its first reader.
    static void ApplyConfiguredReadBufferSize();

    // Start position and saved state.
    // `historyImport`: no checkpoint is looked up or deleted.
    void InitReader(bool tailExisted, FileReadPolicy policy, uint32_t exactlyOnceConcurrency, bool historyImport = false);
    // Decides the start of a reader still at position 0. True when the position is
    // decided (a vanished file included); false for another open error or an invalid
    // policy, and when the position was already set.
    bool CheckForFirstOpen(FileReadPolicy policy);
    void SetReadFromBeginning();
    // Moves a guessed position to the start of a line (or of a record's first line).
    void FixLastFilePos(LogFileHandle& handle, int64_t endOffset);
    // After UpdateFilePtr: true when reading may go on; false when the file is not the
    // one the reader knew (position then 0) or its size cannot be read. Whether the
    // descriptor was open before is told but changes nothing: the head is always read.
    // A multiline reader that is not exactly-once keeps the record it held back as its
    // orphaned record when the file was cut or replaced. `seen`, when given, is a stat of
    // the reader's file taken for this event: its size is the end, without an fstat.
    bool CheckFileSignatureAndOffset(bool isOpenOnUpdate, const PathStatInfo* seen = nullptr);
    // True when this reader has no signature, has read past the start and `path` is
    // not its queue name: the file there cannot be known for its own.
    bool UnknowableUnder(const std::string& path) const;
    // Writes the reader's record into the checkpoint store; nothing when `checkConfig`
    // is set and no configuration collects the path any longer.
    void DumpMetaToMem(bool checkConfig, int32_t idxInReaderArray) const;
    // The record DumpMetaToMem writes.
    ReaderCheckpointView MakeCheckpoint(int32_t idxInReaderArray) const;
    // Takes position, cache and identity back from a saved record of this file.
    void RestoreFromCheckpoint(const ReaderCheckpoint& checkpoint);
    // After the restore: the descriptor a reader before handed over for this file, when
    // its head still matches; the reader then goes on as a deleted file's.
    void TakeHandedOverFile();
    // At a dump for a configuration change: an open file no longer under its name with
    // bytes left to read goes to the handed-over files, for the next reader of it; its
    // checkpoint, found by name, would find nothing.
    void HandOverOpenFile();

    // Descriptor.
    // Makes sure the descriptor is open; false (errno set) when it cannot be, or when
    // the path now holds another file.
    bool UpdateFilePtr();
    void CloseFilePtr();
    // Closes a fully read descriptor idle for longer than the jittered close interval.
    bool CloseTimeoutFilePtr(int64_t now);
    // Whether the descriptor's file is the reader's; `seen`, when given, takes the fstat.
    bool CheckDevInode(PathStatInfo* seen = nullptr);
    // Takes the size of the open file anew; the one seen at the last read can be
    // stale by the time the deletion or the move of the file is handled.
    void RefreshFileSize();
    void OnOpenFileError();
    // Opens the file of the reader's (device, inode) under another name of its
    // directory and takes that name as the real path; false, errno kept, when none.
    bool OpenUnderNewName();

    // Container details.
    bool UpdateContainerInfo();
    void SetDockerPath(const std::string& dockerBasePath, size_t hostPrefixLength);

    void InitMetrics();
    // One block of `readLength` file bytes went to the pipeline.
    void ReportMetrics(uint64_t readLength);

    // State flags.
    void SetFileDeleted(bool deleted);
    // The open file has no name left (its last one was unlinked): nothing reaches it
    // again, and once closed its inode may go to a new file. False when closed.
    bool IsFileUnlinked() const;
    void SetContainerStopped();
    bool ShouldForceReleaseDeletedFileFd() const;
    LogFileReaderQueue* GetReaderArray() const { return mReaderArray; }
    void SetReaderArray(LogFileReaderQueue* readerArray) { mReaderArray = readerArray; }
    // Is the file at `path` the reader's, and read to its end. The reader's signature
    // is not changed.
    FileCompareResult CompareFileIdentity(const std::string& path) const;
    // A new event, owned by the caller, that makes the reader hand out its waiting bytes.
    Event* CreateFlushTimeoutEvent() const;
    // Whether a flush-timeout event still finds the reader holding what it held when the
    // event was made; a stale one reads nothing.
    bool IsCurrentFlush(const Event& flush) const;

    // The queue the reader's blocks go to: an exactly-once reader has one of its own.
    QueueKey GetPushQueueKey() const;
    // A private reader of the history importer: it leaves no flush-timeout event.
    bool IsHistoryImport() const { return mHistoryImport; }
    int64_t GetReadDelayTime() const { return mReadLag.Since(); }
    void SetFileSizeForTest(int64_t size) { mLastFileSize = size; }

    // Block reading (LogFileReaderRead.cpp).
    // Reads the next block into `buffer` (its text empty when nothing was taken). `event`
    // is null, the event being handled, or a flush-timeout event, which forces the bytes
    // waiting for their line end out. True when the caller should read again at once.
    // An orphaned record goes out first, as a block of its own, whatever the event.
    // `growsNoMore`: the file was renamed away with newer ones waiting, deleted or left by
    // its container, so what it holds now is all there is.
    bool ReadLog(LogBuffer& buffer, const Event* event, bool growsNoMore = false);
    // One read by the file's encoding, then the read-delay and stopped-container checks;
    // without rollback a forced read.
    bool ReadBlock(LogBuffer& buffer, int64_t fileSize, bool allowRollback);
    void ReadUtf8Block(LogBuffer& buffer, int64_t fileSize, bool& moreData, bool allowRollback);
    void ReadGbkBlock(LogBuffer& buffer, int64_t fileSize, bool& moreData, bool allowRollback);
    // New bytes to read: a replayed exactly-once range's length, else up to the buffer
    // size, `buffer`: the read buffer's size, larger for a new exactly-once range of a
    // file whose slots wait for their answers. Such a larger range is not cut short at
    // the writer's heels while the file may still grow: 0 until the larger block is
    // there, the file grows no more, or GrownRangeWait::kWaitSec have passed since the first
    // such wait (a flush-timeout event is filed for then). Every range takes a slot until
    // its answer comes, and while no answer comes (a service slower to answer than the
    // agent lives) a read at the heels every tenth of a second would spend the file's
    // slots on a fraction of it, leaving the rest unsent until the file is deleted.
    uint64_t NextReadSize(int64_t fileSize, bool& fromCheckpoint, int64_t& buffer);
    // One positioned read; `buffer` has a spare byte for the NUL written behind the
    // bytes. The bytes read, 0 on any failure.
    int64_t PreadFromFile(LogFileHandle& file, char* buffer, uint64_t size, int64_t offset);
    // Picks the container log format by the file's first byte; once per reader.
    void DetectContainerFormat();
    // Exactly-once: the next range to read again (null when none or when the queue no
    // longer fits the file), and the move over a gap between replayed ranges.
    std::shared_ptr<RangeCheckpoint> SelectCheckpointToReplay();
    void SkipCheckpointReplayHole();
    // For a block whose push may be abandoned: the restore puts the reader back where
    // the save found it, so the block is read again and nothing is lost.
    SavedPosition SavePosition() const;
    void RestorePosition(SavedPosition saved);

    // The exactly-once cursor and state (LogFileReaderExactlyOnce.cpp).
    // Exactly-once state: the file's primary checkpoint, found and checked or made anew,
    // one range checkpoint per slot, the queue pair, and the start from the ranges. The
    // state of a reader of the same file given up at a configuration change is taken
    // over with its position instead; the state of a reader the keys named before (a
    // file that had the inode) stops being stored. Without a checkpoint database the
    // reader holds its file (GetPushQueueKey refuses data) and sets up once it is back.
    void InitExactlyOnce(uint32_t concurrency);
    // At a dump for a configuration change: the exactly-once state and position wait
    // for the next reader of the file, which takes them over, instead of being released
    // when this reader goes.
    void OfferExactlyOnceHandOver() const;
    // Whether the reader holds its file until the checkpoint database is back.
    bool IsExactlyOnceHeld() const { return mHeldExactlyOnceConcurrency > 0; }
    // Whether a stored primary checkpoint still describes the reader's file; on
    // acceptance the reader takes its signature and the path the file is found at.
    bool validatePrimaryCheckpoint(const PrimaryCheckpointPB& checkpoint);
    // Replays the uncommitted ranges, or starts after the committed one that ends last.
    void AdjustParametersByRangeCheckpoint();
    // Stamps and writes a primary checkpoint; a failed write is logged and ignored.
    // Nothing is written for the state of a file another reader took over (`file`).
    static void UpdatePrimaryCheckpoint(const std::string& key,
                                        PrimaryCheckpointPB& checkpoint,
                                        const char* field,
                                        ExactlyOnceFileState* file = nullptr);
    void UpdatePrimaryCheckpointSignature();
    void UpdatePrimaryCheckpointRealPath();
    // The file was cut: no range read before it decides a position again. The primary
    // checkpoint is written by the caller.
    void NoteExactlyOnceCut();
    const std::shared_ptr<ExactlyOnceOption>& GetExactlyOnceOption() const { return mExactlyOnceOption; }
    void SetExactlyOnceOption(std::shared_ptr<ExactlyOnceOption> option) { mExactlyOnceOption = std::move(option); }

    // Event groups and topics (LogFileReaderGroup.cpp; the tags and topics are
    // ReaderSource's).
    // Adopts the buffer's SourceBuffer (the buffer owns none afterwards) and wraps its
    // text, uncopied, in one log event with the reader's metadata and tags.
    static PipelineEventGroup GenerateEventGroup(LogFileReaderPtr& reader, LogBuffer* logBuffer);
    void AddGroupMetadataAndTags(PipelineEventGroup& group) const;
    // The topic `topicFormat` gives the path; captured tags are appended to the topic tags.
    std::string ExtractTopicFromPath(const std::string& topicFormat, const std::string& path);
    // The topic of the default topic rule.
    static std::string GetDefaultTopic(const std::string& path);

    // What the reader holds, read and set; those not defined here are in LogFileReader.cpp.
    const std::string& GetHostLogPath() const { return mHostLogPath; }
    // The directory and the file name the reader was created with: parts of its path.
    std::string_view GetHostLogPathDir() const {
        return std::string_view(mHostLogPath).substr(0, mHostLogPathDirSize);
    }
    std::string_view GetHostLogPathFile() const {
        return std::string_view(mHostLogPath).substr(mHostLogPathFileStart);
    }
    const std::string& GetRealLogPath() const;
    void SetRealLogPath(std::string path);
    const std::string& GetDockerPath() const { return Details().dockerPath; }
    // The host address and configuration name as the reader was made, its host path and
    // the random id it drew.
    std::string GetSourceId() const;
    const std::string& GetTopicName() const { return Details().topicName; }
    const std::vector<std::pair<std::string, std::string>>& GetTopicExtraTags() const {
        return Details().topicExtraTags;
    }
    const std::vector<std::pair<TagKey, std::string>>& GetContainerMetadatas() const {
        return Details().containerMetadatas;
    }
    const std::vector<std::pair<std::string, std::string>>& GetContainerExtraTags() const {
        return Details().containerExtraTags;
    }
    const std::string& GetContainerID() const { return Details().containerID; }
    const DevInode& GetDevInode() const { return mIdentity.GetDevInode(); }
    const std::string& GetConfigName() const { return mNames->configName; }
    const std::string& GetProject() const { return mNames->project; }
    const std::string& GetLogstore() const { return mNames->logstore; }
    const std::string& GetRegion() const { return mNames->region; }
    int64_t GetLastFilePos() const { return mPosition.filePos; }
    void SetLastFilePos(int64_t pos) { mPosition.filePos = pos; }
    int64_t GetFileSize() const { return mLastFileSize; }
    const std::string& GetCache() const { return mPosition.cache; }
    void SetCache(std::string cache) { mPosition.cache = std::move(cache); }
    bool HasOrphanRecord() const { return mPosition.HasOrphan(); }
    const OrphanRecord& GetOrphanRecord() const { return mPosition.Orphan(); }
    void SetOrphanRecord(OrphanRecord record) { mPosition.SetOrphan(std::move(record)); }
    bool GetLastForceRead() const { return mPosition.forceRead; }
    void SetLastForceRead(bool forceRead) { mPosition.forceRead = forceRead; }
    uint64_t GetLastFileSignatureHash() const { return mIdentity.SignatureHash(); }
    uint32_t GetLastFileSignatureSize() const { return mIdentity.SignatureSize(); }
    int32_t GetIdxInReaderArray() const { return mIdxInReaderArray; }
    int64_t GetLastUpdateTime() const { return mLastUpdateTime; }
    int64_t GetLastEventTime() const { return mLastEventTime; }
    bool IsFirstWatched() const { return mFirstWatched; }
    void SetFirstWatched(bool firstWatched) { mFirstWatched = firstWatched; }
    bool IsFileDeleted() const { return mRotation.IsDeleted(); }
    int64_t GetDeletedTime() const { return mRotation.DeletedTime(); }
    bool IsContainerStopped() const { return mRotation.IsContainerStopped(); }
    int64_t GetContainerStoppedTime() const { return Details().containerStoppedTime; }
    bool GetSkipFirstModify() const { return mSkipFirstModify; }
    void SetSkipFirstModify(bool skip) { mSkipFirstModify = skip; }
    bool IsSymbolicLink() const { return mSymbolicLinkFlag; }
    bool IsFileOpened() const { return mLogFileOp.IsOpen(); }
    int32_t GetContainerLogFormat() const { return mContainerLogFormat; }
    void SetContainerLogFormat(int32_t format) { mContainerLogFormat = format; }
    // The labels of the reader's metrics record, as they were when it was taken.
    MetricLabels GetMetricLabels() const;
    const ReentrantMetricsRecordRef& GetMetricsRecordRef() const { return mMetricsRecordRef; }
    FileReaderConfig GetReaderConfig() const { return {mReaderOptions, mContext}; }
    MultilineConfig GetMultilineConfig() const { return {mMultilineOptions, mContext}; }
    FileTagConfig GetTagConfig() const { return {mTagOptions, mContext}; }

    // Descriptors held by all readers together.
    static std::atomic<int32_t> sOpenedFileCount;
    // Descriptor fair share at the reader descriptor limit: a reader refused one waits
    // for it until it opens its file, and the others let theirs go in turn
    // (GivesUpItsDescriptor).
    static bool OthersWaitForDescriptor();
    // As if no reader waited; for tests.
    static void ForgetDescriptorWaits();
    // While others wait, a reader that holds its descriptor for a turn (a second) and
    // has read its file to the end lets it go: held by files that are written all the
    // time, the descriptors never came free, and the files beyond the limit were never
    // read. It keeps its place and opens the file again at a later event, once no file
    // waits any more (or ten turns later at the latest). Not a deleted file's: nothing
    // else would read it.
    bool GivesUpItsDescriptor(int64_t nowSec) const;
    void GiveUpDescriptor(int64_t nowSec);
    void SetWaitsForDescriptor(bool waits);
    // While the reader waits for a descriptor: how large its file was seen, so that the
    // bytes lost when it leaves its directory meanwhile are known.
    void NoteSizeWhileWaiting(int64_t size);
    // The largest size the reader knows its file had: read or seen while it waited.
    int64_t GetKnownFileSize() const;
    static constexpr int64_t kDescriptorTurnSec = 1;
    // The largest block read at once; written only while the configuration loads.
    static int64_t sReadBufferSize;
    static constexpr int64_t kDefaultReadBufferSize = 524288;
    static constexpr int64_t kMaxGrownReadBufferSize = 8 * kDefaultReadBufferSize;

protected:
    // Identity and rotation and alarms (LogFileReader.cpp).
    // Sets the position anew: every bytes kept back belonged to the old position.
    void ResetFilePos(int64_t pos);
    // Before the reset of a file cut or replaced under the reader: the held record
    // becomes the orphaned one.
    void KeepCacheAsOrphan();
    // An alarm labelled with the reader's region, project, configuration and logstore.
    void SendReaderAlarm(AlarmType type, const std::string& message) const;
    // The multiline matches of this thread that gave up since `since`
    // (RegexGiveUpsOfThisThread): counted, logged within the low-level budget and raised
    // as one REGEX_MATCH_ALARM.
    void ReportRegexGiveUps(uint64_t since) const;
    // The close-unused threshold for the interval, with this unit's jitter.
    static int64_t CloseUnusedThreshold(uint32_t intervalSec);

    // What only readers of containers or of a topic have (ReaderSource).
    using SourceDetails = ReaderSource::Details;
    const SourceDetails& Details() const { return mSource.Get(); }
    SourceDetails& MutableDetails() { return mSource.Mutable(); }

    // The names all readers of a pipeline carry (ReaderNames): project, logstore,
    // configuration and region of the context, and the front of their source ids.
    using SharedNames = ReaderNames;
    static std::shared_ptr<const SharedNames> ShareNames(const CollectionPipelineContext& context);
    // The source id's length, and the id written to `out`, which has room for it.
    size_t SourceIdSize() const;
    void WriteSourceId(char* out) const;

    // Block reading (LogFileReaderRead.cpp).
    // Reads the orphaned record into `buffer` as a forced read of the cache alone at
    // its old position, then restores the new position.
    void ReadOrphanRecord(LogBuffer& buffer);
    // Reads the bytes behind the cache already at the start of `area`; false when the
    // block is left untouched (nothing new and rollback allowed).
    bool ReadBehindCache(char* area, size_t cacheSize, size_t capacity, bool allowRollback, int64_t& got);
    // The WARNING and SPLIT_LOG_FAIL_ALARM of a record cut at `offset` for its length.
    void ReportForcedSplit(StringView block, int64_t offset) const;

    // The exactly-once state (LogFileReaderExactlyOnce.cpp).
    // At destruction: the queue pair marked for deletion, the primary for collection;
    // after a dump for a configuration change the state waits for the next reader of
    // the file instead.
    void ReleaseExactlyOnce();
    // Sets up the exactly-once state of a held reader once the database is back.
    bool CompleteHeldExactlyOnce();
    // Takes over the state of a reader of the same file given up at a configuration
    // change; supersedes the state of another reader of `primaryKey`.
    bool TakeOverExactlyOnce(const std::string& primaryKey);
    // Whether a signature of `size` bytes and `hash` is the head of this reader's file.
    bool NamesThisFile(uint32_t size, uint64_t hash) const;

    // Members are ordered so that a reader holds no padding, and what an idle reader of
    // a plain file does not use is made on first use: thousands of readers, each in one
    // block with its shared pointer's counts.

    // The directory and the file name are kept as where they lie in the path, not as
    // texts of their own: thousands of readers.
    uint32_t mHostLogPathDirSize = 0;
    uint32_t mHostLogPathFileStart = 0;
    std::string mHostLogPath;
    // Drawn by InitReader (mSourceUuidDrawn): the end of the source id, as the 16 bytes
    // its text of 36 is written from.
    std::array<uint8_t, 16> mSourceUuid{};
    // Device, inode and signature; the index below lies in what would be its tail
    // padding.
    [[no_unique_address]] FileIdentity mIdentity;
    int32_t mIdxInReaderArray = -1;
    int64_t mLastFileSize = 0;
    // Real path, deletion, stopped container, descriptor turn.
    [[no_unique_address]] RotationState mRotation;
    // Where blocks are cut, and what it knows of the record held back: a pointer.
    RecordCut mCut;
    int64_t mLastUpdateTime = 0;
    // Steady seconds at which the descriptor was opened.
    int32_t mDescriptorOpenedAt = 0;
    // May overlap: the flags below lie in what would be its tail padding.
    [[no_unique_address]] ReadPosition mPosition;
    // The flags together, with no padding between them: thousands of readers.
    bool mFirstWatched = true;
    bool mSymbolicLinkFlag = false;
    bool mSkipFirstModify = false;
    bool mContainerFormatDetected = false;
    bool mHistoryImport = false;
    // One ENCODING_CONVERT_ALARM per reader for blocks no converter could take.
    bool mEncodingAlarmSent = false;
    // Set while the orphaned record is read: the block reads take the cache alone, as
    // for a released descriptor, since the file's bytes at its position are new ones.
    bool mReadingCacheOnly = false;
    bool mSourceUuidDrawn = false;
    // Refused a descriptor at the limit and not opened since (sReadersWaitingForDescriptor).
    bool mWaitsForDescriptor = false;
    // Beside the flags, in what would be their padding.
    int32_t mContainerLogFormat = 0;
    LogFileHandle mLogFileOp;
    ReadLag mReadLag;
    // Seconds of the last size and signature check; 64 bits, so ages stay right
    // after 2038.
    int64_t mLastEventTime = 0;
    LogFileReaderQueue* mReaderArray = nullptr;
    ReaderSource mSource;
    // The pipeline's options; one context for the three pairs the reader was made
    // with, whose contexts are the pipeline's.
    const FileReaderOptions* mReaderOptions = nullptr;
    const MultilineOptions* mMultilineOptions = nullptr;
    const FileTagOptions* mTagOptions = nullptr;
    const CollectionPipelineContext* mContext = nullptr;
    // The context's, taken as the reader is made: its exactly-once queues and keys are
    // let go in them as it ends.
    PipelineServices* mServices = nullptr;
    std::shared_ptr<const SharedNames> mNames;
    ReentrantMetricsRecordRef mMetricsRecordRef;
    // Values of mMetricsRecordRef, which holds them as long as the reader holds it; null
    // when the record lacks them. Plain pointers: thousands of readers. The regex
    // give-up counter is looked up when a match gave up, which is rare.
    Counter* mOutEventsTotal = nullptr;
    Counter* mOutEventGroupsTotal = nullptr;
    Counter* mOutSizeBytes = nullptr;
    IntGauge* mSourceSizeBytes = nullptr;
    IntGauge* mSourceReadOffsetBytes = nullptr;
    std::shared_ptr<ExactlyOnceOption> mExactlyOnceOption;
    // Whether the file grows no more for the read in progress, and since when a grown
    // range has waited for its bytes; the concurrency below lies in what would be its
    // tail padding.
    [[no_unique_address]] GrownRangeWait mGrownRangeWait;
    // A reader held for its checkpoint database: its concurrency, and the key its
    // events wait under.
    uint32_t mHeldExactlyOnceConcurrency = 0;
    QueueKey mHeldQueueKey = -1;
    // The calling thread's plain-text parser, then at most one container parser; the
    // parsers belong to their thread, not to the reader.
    LineParserChain mLineParsers;
};

} // namespace ferrow
