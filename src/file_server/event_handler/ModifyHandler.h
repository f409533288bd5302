// Turns the file events of one directory and one pipeline configuration into reads. It
// owns the readers of the directory's files: one queue per file name, oldest file
// first, so a file renamed away by rotation is read to its end before its successor;
// a pool of readers taken out of their queue that a later event may bring back; and
// the clean-up that bounds how many readers live and how long idle, deleted and
// rotated ones keep their descriptors. Each MODIFY reads the front reader of its queue
// in blocks for at most a time slice and pushes every block into the pipeline's
// process queue; while that queue refuses data the event is parked with the
// blocked-event manager and nothing is read. Each read (or refused one) is told to the
// event-handling thread, which holds back a file's next event after a small read.
//
// Threads: no lock. Used on the event-handling thread, or by another thread while that
// thread is held (the checkpoint dump).
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/DevInode.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/reader/LogFileReader.h"

DECLARE_int64(read_file_time_slice);
DECLARE_int32(rotate_overflow_error_interval);
DECLARE_int32(logreader_count_max);
DECLARE_int32(logreader_count_max_remove_count);
DECLARE_int32(logreader_count_maxlimit);
DECLARE_int32(logreader_count_upperlimit);
DECLARE_int32(logreader_timeout_interval);
DECLARE_int32(logreader_filedeleted_remove_interval);
DECLARE_int32(logreader_filerotate_remove_interval);
DECLARE_int32(cookie_timeout_interval);

namespace ferrow {

class Event;
class PipelineServices;
struct LogBuffer;

namespace test {
class ModifyHandlerProbe;
}

class ModifyHandler : public EventHandler {
public:
    // `config` is the configuration's pair as the file server hands it out: the pipeline
    // priority scales the read time slice, and the queues are asked in the pipeline's
    // services (the agent's without a pipeline).
    ModifyHandler(const std::string& configName, const FileDiscoveryConfig& config);

    void Handle(const Event& event) override;
    void HandleTimeOut() override;
    // Writes the pool's readers (isRotatorReader) or the queued readers with their
    // index in their queue. Always true.
    bool DumpReaderMeta(bool isRotatorReader, bool checkConfig) override;
    // False while a queue holds several readers or its reader has unread bytes; pushes
    // the bytes a fully read reader still holds back (false when that push gave up).
    bool IsAllFileRead() override;

    // A new reader placed in the queue of `name` (or the pool, for a checkpoint index
    // of -2); empty when none was made. A new file beyond `RotatorQueueSize` waiting
    // readers is queued without an open descriptor.
    LogFileReaderPtr CreateLogFileReaderPtr(const Event& event,
                                            const std::string& name,
                                            const DevInode& devInode,
                                            const FileReaderConfig& readerConfig,
                                            const MultilineConfig& multilineConfig,
                                            const FileDiscoveryConfig& discoveryConfig,
                                            const FileTagConfig& tagConfig,
                                            uint32_t exactlyOnceConcurrency,
                                            bool forceFromBeginning);
    // Pushes the block's group, retrying a refused push until it is accepted. Returns
    // the number of refused attempts. When the retry must give up (a pause is pending,
    // the agent is exiting, or the queue is gone), `abandoned` is set and the group is
    // dropped: the caller puts the reader back where the block began.
    uint32_t PushLogToProcessor(const LogFileReaderPtr& reader, LogBuffer& buffer, bool* abandoned = nullptr);
    // Reads and pushes the reader's orphaned record, then what it still holds back for a
    // line end; false when a push was abandoned and the reader still holds its bytes.
    bool ForceReadLogAndPush(const LogFileReaderPtr& reader);

    // Whether the move or deletion concerns a file this handler saw created and follows
    // through its renames: a MOVED_TO it waits for, or a MOVED_FROM or DELETE of a name
    // such a file holds. The names need not match the configuration.
    bool Follows(const Event& event) const;

    const std::string& GetConfigName() const { return mConfigName; }
    int64_t GetReadFileTimeSlice() const { return mReadFileTimeSlice; }

private:
    friend class test::ModifyHandlerProbe;

    // The reader's position before its next block, its start decided first.
    static LogFileReader::SavedPosition SaveBlockStart(LogFileReader& reader, bool flushEvent);
    // Reads one block and pushes it; false when the push was abandoned (the reader is
    // then back at the block's start).
    // `endsFile`: the reader reads no more of the file once this block reached its end
    // (RangeCheckpoint::endsFile).
    bool ReadAndPush(
        const LogFileReaderPtr& reader, const Event& event, bool& moreData, uint32_t& retries, bool endsFile = false);

    void HandleDeleted(const Event& event);
    // Takes the reader of a file that is gone (its last name unlinked) out of the
    // handler once it handed out what it held; the next reader of its queue is read.
    // False, the event re-queued, when that push was abandoned.
    bool RetireGoneReader(const LogFileReaderPtr& gone, const Event& event);
    // An event for the new front reader of a queue, to read it at once.
    void QueueSuccessorEvent(const Event& event, const LogFileReader& next) const;
    void HandleContainerStopped(const Event& event);
    // `pathStat`: the stat of the event's path that found `devInode`, when one was taken.
    void HandleModify(const Event& event, const DevInode& devInode, const PathStatInfo* pathStat);
    void HandleCreate(const Event& event, const DevInode& devInode);
    // The move events name both names: a file created under a watched name and renamed
    // before its events were handled is followed to where it lies now.
    void NoteMovedFrom(const Event& event);
    void HandleMovedTo(const Event& event);
    // Puts a reader of a renamed file in front of the readers whose file is still
    // under its name: the older files are read first.
    static void PlaceBeforeCurrent(LogFileReaderQueue& queue, const LogFileReaderPtr& reader);
    // MODIFY steps after the reader's queue is known.
    void ReadQueue(const Event& event, LogFileReaderQueue& queue, const PathStatInfo* pathStat);
    // Parks the event of a reader whose process queue refuses data.
    void ParkRefused(const LogFileReader& reader, const Event& event);
    LogFileReaderPtr MakeReader(const Event& event, const DevInode& devInode, bool forceFromBeginning);
    // A copy of the event carrying this handler's configuration name, back in the
    // event-handling thread's queue.
    void RequeueWithConfigName(const Event& event) const;
    LogFileReaderQueue& QueueOf(const std::string& name) { return mNameReaderMap[name]; }
    // The shared pointer of a queued reader, from its queue.
    static LogFileReaderPtr SharedOf(LogFileReader& reader);

    void DeleteOldestReaders();
    void DeleteTimeoutReaders(int32_t timeout);
    void CleanRotatorReaders();

    // The hash of the name is not kept in each entry (a noexcept hash of the text, as
    // std::hash gives): with a queue of one reader inline, an entry is one 64-byte
    // block. A rehash hashes the names again.
    struct NameHash {
        size_t operator()(const std::string& name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, LogFileReaderQueue, NameHash> mNameReaderMap;
    // Every reader here stands in a queue, which owns it: an entry is taken out with the
    // reader, before or as it leaves its queue. A plain pointer keeps an entry in a
    // 32-byte block; SharedOf gives the queue's shared pointer.
    std::unordered_map<DevInode, LogFileReader*, DevInodeHash> mDevInodeReaderMap;
    std::unordered_map<DevInode, LogFileReaderPtr, DevInodeHash> mRotatorReaderMap;
    PipelineServices& mServices;
    int64_t mReadFileTimeSlice;
    std::string mConfigName;
    int32_t mLastOverflowErrorTime = 0;
    // The warning of a file waiting for a descriptor once a while, with how many waited
    // since: one an event, it filled the agent's log at the limit.
    static constexpr int64_t kDescriptorWarningIntervalMs = 10000;
    int64_t mLastDescriptorWarningMs = 0;
    uint64_t mDescriptorWaitsUnlogged = 0;
    // Names that hold a file created (or followed here) since their last move away,
    // with the watched name the file was created under; at most a few thousand.
    std::unordered_map<std::string, std::string> mCreatedNames;
    // Moves away from such names whose MOVED_TO has not come yet: (cookie, the watched
    // name), oldest first, a bounded number.
    std::deque<std::pair<uint32_t, std::string>> mPendingMoves;
};

} // namespace ferrow
