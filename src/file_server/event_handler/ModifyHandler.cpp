#include "file_server/event_handler/ModifyHandler.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/ProcessingIntake.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/ReaderCheckpointStore.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"

DEFINE_int64(read_file_time_slice, 25000, "microseconds");
DEFINE_int32(rotate_overflow_error_interval, 60, "second");
DEFINE_int32(logreader_count_max,
             100000,
             "when reader (in one dir) count exceed limit, modify handler will remove old reader ");
DEFINE_int32(logreader_count_max_remove_count, 10000, "remove reader count ");
DEFINE_int32(logreader_count_maxlimit,
             10000,
             "when reader (in one dir) count exceed limit, reader hasn't updated for 24 hours will be removed");
DEFINE_int32(logreader_count_upperlimit,
             5000,
             "when reader (in one dir) count exceed limit, reader hasn't updated for 7 * 24 hours will be removed");
DEFINE_int32(logreader_timeout_interval, 1728000000, "reader hasn't updated for a long time will be removed, seconds");
DEFINE_int32(logreader_filedeleted_remove_interval, 900, "when file is deleted, reader will be removed after seconds");
DEFINE_int32(logreader_filerotate_remove_interval, 600, "when file is rotate, reader will be removed after seconds");
DEFINE_int32(cookie_timeout_interval, 1800, "rotate cookie hasn't updated for a long time will be removed, seconds");

#define HANDLER_READER_FIELDS(reader) \
    ("project", (reader).GetProject())("logstore", (reader).GetLogstore())("config", (reader).GetConfigName())( \
        "log reader queue name", (reader).GetHostLogPath())("file device", (reader).GetDevInode().dev)( \
        "file inode", (reader).GetDevInode().inode)("file size", (reader).GetFileSize())

namespace ferrow {

namespace {

// One report of a full process queue per 600 s for the whole process; written only on
// the event-handling thread.
int64_t sLastProcessQueueBusyReport = 0;
constexpr int64_t kProcessQueueBusyReportInterval = 600;
constexpr uint32_t kBreakoutRetries = 4;
constexpr uint32_t kIntakeEveryRetries = 10;

bool IsReadToEnd(const LogFileReader& reader) {
    return reader.GetLastFilePos() + static_cast<int64_t>(reader.GetCache().size()) == reader.GetFileSize();
}

// Whether the file a MOVED_FROM or DELETE event names is the reader's: an event with
// an inode must carry the reader's, else the name must no longer lead to the reader's
// file. Events are handled late, when a successor may already have the name.
bool HasLeftItsName(const Event& event, const LogFileReader& reader) {
    const DevInode named(event.GetDev(), event.GetInode());
    if (named.IsValid()) {
        return named == reader.GetDevInode();
    }
    const DevInode now = GetFileDevInode(PathJoin(event.GetSource(), event.GetObject()));
    return !now.IsValid() || now != reader.GetDevInode();
}

// Whether a current flush time-out finds the file grown behind the held tail.
bool HasBytesBehindHeldTail(const Event& flush, const LogFileReader& reader) {
    return reader.IsCurrentFlush(flush) && reader.GetFileSize() > flush.GetExpectedEndPos();
}

// A reader that waited without a descriptor (beyond its queue's limit, or at the
// descriptor limit) and whose file left its directory before its turn: the bytes it
// knew of and had not read are gone, the one loss the deleted-file rule allows.
void ReportUnreadLoss(const LogFileReader& reader) {
    const int64_t unread = reader.GetKnownFileSize() - reader.GetLastFilePos();
    LOG_WARNING(sLogger,
                ("file left its directory before it was read", "its unread bytes are lost")(
                    "config", reader.GetConfigName())("file", reader.GetHostLogPath())(
                    "file inode", reader.GetDevInode().inode)("unread bytes", unread));
    AlarmManager::GetInstance()->SendAlarm(DROP_LOG_ALARM,
                                           "file left its directory before it was read, unread bytes lost: "
                                               + std::to_string(unread) + ", file: " + reader.GetHostLogPath(),
                                           reader.GetRegion(),
                                           reader.GetProject(),
                                           reader.GetConfigName(),
                                           reader.GetLogstore());
}

// Idle seconds as a signed 32-bit difference, as the reader ages are compared.
int32_t IdleSeconds(int64_t now, const LogFileReader& reader) {
    return static_cast<int32_t>(now - reader.GetLastUpdateTime());
}

uint32_t RotatorQueueSizeOf(const FileReaderOptions* options) {
    return options != nullptr ? options->RotatorQueueSize : static_cast<uint32_t>(FLAGS_logreader_max_rotate_queue_size);
}

void EraseFromQueue(LogFileReaderQueue& queue, const LogFileReader* reader) {
    auto found = std::find_if(
        queue.begin(), queue.end(), [reader](const LogFileReaderPtr& queued) { return queued.get() == reader; });
    if (found != queue.end()) {
        queue.erase(found);
    }
}

// Whether the reader's file is the one under its queue's name: the newest of the queue,
// every file renamed away or deleted came before it.
bool HoldsQueueName(const LogFileReader& reader) {
    return !reader.IsFileDeleted()
        && (reader.GetRealLogPath().empty() || reader.GetRealLogPath() == reader.GetHostLogPath());
}

// Rebuilds the order a queue had when its readers were saved: indexed readers first, by
// index; readers without one behind them. The file under the queue's name goes last
// whatever its index: a dump early in a life, once its reader is back but before those
// of the files renamed earlier are made again, writes it first beside their records as
// loaded. Read first with them waiting behind it, it would be taken for a file renamed
// away: read without waiting for an exactly-once range's bytes, its range finished short
// at the writer's heels, and the reader pooled.
void RestoreSavedOrder(LogFileReaderQueue& queue) {
    std::stable_sort(queue.begin(), queue.end(), [](const LogFileReaderPtr& a, const LogFileReaderPtr& b) {
        const bool la = HoldsQueueName(*a);
        const bool lb = HoldsQueueName(*b);
        if (la != lb) {
            return lb;
        }
        const int32_t ia = a->GetIdxInReaderArray();
        const int32_t ib = b->GetIdxInReaderArray();
        if (ia < 0 || ib < 0) {
            return ia >= 0 && ib < 0;
        }
        return ia < ib;
    });
}

} // namespace

ModifyHandler::ModifyHandler(const std::string& configName, const FileDiscoveryConfig& config)
    : mServices(config.second != nullptr ? config.second->GetServices() : PipelineServices::Agent()),
      mReadFileTimeSlice(FLAGS_read_file_time_slice),
      mConfigName(configName) {
    uint32_t priority = 0;
    if (config.second != nullptr) {
        priority = std::min<uint32_t>(config.second->GetGlobalConfig().mPriority, 2);
    }
    mReadFileTimeSlice = FLAGS_read_file_time_slice << (2 - priority);
}

void ModifyHandler::Handle(const Event& event) {
    if (!HasValidLogSuffix(event.GetObject())) {
        return;
    }
    DevInode devInode(event.GetDev(), event.GetInode());
    // The stat that finds the file of an event without an inode also gives its size.
    PathStatInfo pathStat;
    const PathStatInfo* statted = nullptr;
    constexpr int32_t kStatTypes = EVENT_CREATE | EVENT_MODIFY | EVENT_MOVED_TO;
    if (!devInode.IsValid() && (event.GetType() & kStatTypes) != 0) {
        const std::string path = PathJoin(event.GetSource(), event.GetObject());
        if (PathStatInfo::Stat(path, pathStat)) {
            devInode = pathStat.GetDevInode();
            statted = &pathStat;
        } else {
            LOG_INFO(sLogger, ("call stat() on file fail", path)("error", strerror(errno)));
            LOG_DEBUG(sLogger, ("get file dev inode error", path));
        }
    }
    if (event.IsMoveFrom() || event.IsDeleted()) {
        NoteMovedFrom(event);
        HandleDeleted(event);
    } else if (event.IsContainerStopped()) {
        HandleContainerStopped(event);
    } else if (event.IsModify()) {
        HandleModify(event, devInode, statted);
    } else if (event.IsCreate()) {
        mCreatedNames.insert_or_assign(event.GetObject(), event.GetObject());
        HandleCreate(event, devInode);
    } else if (event.IsMoveTo()) {
        HandleMovedTo(event);
    }
}

bool ModifyHandler::Follows(const Event& event) const {
    if (event.IsMoveFrom() || event.IsDeleted()) {
        return mCreatedNames.count(event.GetObject()) != 0;
    }
    const uint32_t cookie = event.GetCookie();
    return event.IsMoveTo() && cookie != 0
        && std::any_of(mPendingMoves.begin(), mPendingMoves.end(), [cookie](const auto& move) {
               return move.first == cookie;
           });
}

void ModifyHandler::NoteMovedFrom(const Event& event) {
    constexpr size_t kPendingMovesMax = 1024;
    auto created = mCreatedNames.find(event.GetObject());
    if (created == mCreatedNames.end()) {
        return;
    }
    if (event.IsMoveFrom() && event.GetCookie() != 0) {
        if (mPendingMoves.size() >= kPendingMovesMax) {
            mPendingMoves.pop_front(); // moved out of the directory: no MOVED_TO comes
        }
        mPendingMoves.emplace_back(event.GetCookie(), std::move(created->second));
    }
    mCreatedNames.erase(created);
}

void ModifyHandler::HandleMovedTo(const Event& event) {
    auto move = std::find_if(mPendingMoves.begin(), mPendingMoves.end(), [&event](const auto& pending) {
        return pending.first == event.GetCookie();
    });
    if (event.GetCookie() == 0 || move == mPendingMoves.end()) {
        return;
    }
    const std::string watchedName = std::move(move->second);
    mPendingMoves.erase(move);
    // It may move again before its events are handled. A rotated name is forgotten at
    // its file's next move or deletion; many kept ones give way to new ones.
    constexpr size_t kFollowedNamesMax = 4096;
    if (mCreatedNames.size() >= kFollowedNamesMax) {
        auto rotated = std::find_if(
            mCreatedNames.begin(), mCreatedNames.end(), [](const auto& entry) { return entry.first != entry.second; });
        if (rotated != mCreatedNames.end()) {
            mCreatedNames.erase(rotated);
        }
    }
    mCreatedNames.insert_or_assign(event.GetObject(), watchedName);
    // Its events were handled late: a reader made then for the name found the newest
    // file under it, not this one. Resolved now, the new name leads to the file.
    const std::string path = PathJoin(event.GetSource(), event.GetObject());
    const DevInode devInode = GetFileDevInode(path);
    if (!devInode.IsValid() || mRotatorReaderMap.count(devInode) != 0) {
        return;
    }
    if (auto held = mDevInodeReaderMap.find(devInode); held != mDevInodeReaderMap.end()) {
        if (held->second->GetRealLogPath() != path) {
            held->second->SetRealLogPath(path);
        }
        return;
    }
    const Event created(event.GetSource(), watchedName, EVENT_CREATE, event.GetWd(), 0, devInode.dev, devInode.inode);
    const LogFileReaderPtr reader = MakeReader(created, devInode, true);
    if (reader == nullptr || reader->GetReaderArray() == nullptr) {
        return;
    }
    LOG_INFO(sLogger,
             ("follow a file renamed before its events were handled", path)("created as", watchedName)
                 HANDLER_READER_FIELDS(*reader));
    LogFileReaderQueue& queue = *reader->GetReaderArray();
    PlaceBeforeCurrent(queue, reader);
    QueueSuccessorEvent(created, *queue.front());
}

void ModifyHandler::PlaceBeforeCurrent(LogFileReaderQueue& queue, const LogFileReaderPtr& reader) {
    const LogFileReaderPtr placed = reader;
    EraseFromQueue(queue, placed.get());
    auto current = std::find_if(queue.begin(), queue.end(), [](const LogFileReaderPtr& queued) {
        return queued->GetRealLogPath().empty() || queued->GetRealLogPath() == queued->GetHostLogPath();
    });
    queue.insert(current, placed);
}

void ModifyHandler::HandleDeleted(const Event& event) {
    auto found = mNameReaderMap.find(event.GetObject());
    if (found == mNameReaderMap.end() || found->second.size() != 1) {
        return;
    }
    LogFileReader& reader = *found->second.front();
    if (!HasLeftItsName(event, reader)) {
        // The event is of an earlier file under the name: the queue's lone reader is
        // its successor, still there and still written to. Closing it would send its
        // next open to whatever file takes the name after it, and lose its tail.
        LOG_DEBUG(sLogger,
                  ("ignore delete event", "the file of the queue's reader is still under its name")
                      HANDLER_READER_FIELDS(reader));
        return;
    }
    reader.SetFileDeleted(true);
    reader.RefreshFileSize();
    if (!reader.IsFileOpened()) {
        // Its last name unlinked and nothing held: gone, like an open file found unlinked.
        const std::string& at = reader.GetRealLogPath().empty() ? reader.GetHostLogPath() : reader.GetRealLogPath();
        if (event.IsDeleted() && !event.IsMoveFrom() && at == PathJoin(event.GetSource(), event.GetObject())
            && reader.GetCache().empty() && !reader.HasOrphanRecord()) {
            RetireGoneReader(found->second.front(), event);
        }
        return;
    }
    if (!IsReadToEnd(reader) && !reader.ShouldForceReleaseDeletedFileFd()) {
        return;
    }
    if (reader.IsFileUnlinked()) {
        RetireGoneReader(found->second.front(), event);
        return;
    }
    LOG_INFO(sLogger,
             ("close the log queue header file",
              "delete event has come, and only one reader exists in the corresponding log queue, and the queue "
              "header file has been read or is forced to close") HANDLER_READER_FIELDS(reader));
    reader.CloseFilePtr();
}

bool ModifyHandler::RetireGoneReader(const LogFileReaderPtr& gone, const Event& event) {
    const LogFileReaderPtr reader = gone; // the queue may hold the last reference
    if (reader->IsFileOpened() && (!reader->GetCache().empty() || reader->HasOrphanRecord())
        && !ForceReadLogAndPush(reader)) {
        RequeueWithConfigName(event);
        return false;
    }
    LOG_INFO(sLogger,
             ("remove the reader of a file that is gone", "its last name was unlinked and nothing more is read of it")
                 HANDLER_READER_FIELDS(*reader)("last file position", reader->GetLastFilePos()));
    reader->CloseFilePtr();
    mDevInodeReaderMap.erase(reader->GetDevInode());
    LogFileReaderQueue* queue = reader->GetReaderArray();
    if (queue == nullptr) {
        return true;
    }
    const bool wasFront = !queue->empty() && queue->front() == reader;
    EraseFromQueue(*queue, reader.get());
    if (wasFront && !queue->empty()) {
        QueueSuccessorEvent(event, *queue->front());
    }
    return true;
}

void ModifyHandler::QueueSuccessorEvent(const Event& event, const LogFileReader& next) const {
    // Starts the reading of the next file without waiting for the file system.
    auto* successor = new Event(event.GetSource(),
                                event.GetObject(),
                                event.IsModify() ? event.GetType() : EVENT_MODIFY,
                                event.GetWd(),
                                event.GetCookie(),
                                next.GetDevInode().dev,
                                next.GetDevInode().inode);
    successor->SetConfigName(mConfigName);
    LogInput::GetInstance()->PushEventQueue(successor);
}

void ModifyHandler::HandleContainerStopped(const Event& event) {
    for (auto& [name, queue] : mNameReaderMap) {
        for (const LogFileReaderPtr& reader : queue) {
            if (reader->GetContainerID() != event.GetContainerID()) {
                continue;
            }
            reader->SetContainerStopped();
            // Its last writes may not have been looked at yet: judged by the size of the
            // last look, their reader would be closed with them unread.
            reader->RefreshFileSize();
            if (!IsReadToEnd(*reader) && !reader->ShouldForceReleaseDeletedFileFd()) {
                continue;
            }
            if (!reader->IsFileOpened()) {
                continue;
            }
            LOG_INFO(sLogger,
                     ("close the file",
                      "the container has been stopped, and current file has been read or is forced to close")
                         HANDLER_READER_FIELDS(*reader)("container id", reader->GetContainerID()));
            if (!reader->ShouldForceReleaseDeletedFileFd()
                && (!reader->GetCache().empty() || reader->HasOrphanRecord())) {
                ForceReadLogAndPush(reader);
            }
            reader->CloseFilePtr();
        }
    }
}

LogFileReaderPtr ModifyHandler::MakeReader(const Event& event, const DevInode& devInode, bool forceFromBeginning) {
    FileServer* server = FileServer::GetInstance();
    const FileDiscoveryConfig discovery = server->GetFileDiscoveryConfig(mConfigName);
    if (discovery.first == nullptr) {
        return nullptr;
    }
    if (event.GetConfigName().empty() && !discovery.first->IsMatch(event.GetSource(), event.GetObject())) {
        return nullptr;
    }
    return CreateLogFileReaderPtr(event,
                                  event.GetObject(),
                                  devInode,
                                  server->GetFileReaderConfig(mConfigName),
                                  server->GetMultilineConfig(mConfigName),
                                  discovery,
                                  server->GetFileTagConfig(mConfigName),
                                  server->GetExactlyOnceConcurrency(mConfigName),
                                  forceFromBeginning);
}

void ModifyHandler::HandleCreate(const Event& event, const DevInode& devInode) {
    if (!devInode.IsValid()) {
        return;
    }
    if (auto found = mDevInodeReaderMap.find(devInode); found != mDevInodeReaderMap.end()) {
        LogFileReader& held = *found->second;
        // A deleted file's closed reader cannot be this new file: its inode was given
        // again. Taken for it, the reader would skip the new file's first bytes.
        if (held.IsFileOpened() || !held.IsFileDeleted() || !held.GetCache().empty() || held.HasOrphanRecord()) {
            return;
        }
        LOG_INFO(sLogger,
                 ("remove the reader of a deleted file", "a new file took its inode")
                     HANDLER_READER_FIELDS(held)("new file", PathJoin(event.GetSource(), event.GetObject())));
        const LogFileReaderPtr stale = SharedOf(held);
        if (stale == nullptr) {
            return;
        }
        const Event ofItsQueue(std::string(stale->GetHostLogPathDir()),
                               std::string(stale->GetHostLogPathFile()),
                               EVENT_MODIFY,
                               event.GetWd());
        RetireGoneReader(stale, ofItsQueue);
    }
    // Read from its first byte at its first MODIFY: it was created after watching began.
    MakeReader(event, devInode, true);
}

void ModifyHandler::HandleModify(const Event& event, const DevInode& devInode, const PathStatInfo* pathStat) {
    if (event.IsReaderFlushTimeout()) {
        // A flush time-out is for the held tail of its reader at the front of its queue.
        // Late (a queue that refused data holds it back), its reader may be pooled, its
        // tail forced out then, or let go: read with it, the front reads nothing and
        // would be taken for read to its end, pooled with its bytes unread; a reader
        // made for it would read the rotated file again from its start.
        const auto found = mDevInodeReaderMap.find(devInode);
        const LogFileReaderQueue* queue = found != mDevInodeReaderMap.end() ? found->second->GetReaderArray() : nullptr;
        if (queue == nullptr || queue->empty() || queue->front().get() != found->second) {
            return;
        }
    }
    const std::string path = PathJoin(event.GetSource(), event.GetObject());
    LogFileReaderPtr reader;
    // Whether the event's file is one to make a reader for: a pooled file read to its
    // end, or one that could not be looked at, is not.
    bool newFile = devInode.IsValid();
    if (devInode.IsValid()) {
        auto found = mDevInodeReaderMap.find(devInode);
        if (found != mDevInodeReaderMap.end()) {
            reader = SharedOf(*found->second);
        } else if (auto pooled = mRotatorReaderMap.find(devInode); pooled != mRotatorReaderMap.end()) {
            const LogFileReader::FileCompareResult result = pooled->second->CompareFileIdentity(path);
            LOG_DEBUG(sLogger, ("find rotator reader", path)("compare result", static_cast<int>(result)));
            switch (result) {
                case LogFileReader::SIGNATURE_CHANGED:
                    mRotatorReaderMap.erase(pooled);
                    break;
                case LogFileReader::SAME_FILE_UNREAD: {
                    reader = pooled->second;
                    if (path != reader->GetHostLogPath()) {
                        reader->SetRealLogPath(path);
                    }
                    LogFileReaderQueue& queue = QueueOf(std::string(reader->GetHostLogPathFile()));
                    if (reader->GetRealLogPath() == reader->GetHostLogPath()) {
                        queue.push_back(reader);
                    } else {
                        queue.push_front(reader);
                    }
                    reader->SetReaderArray(&queue);
                    mDevInodeReaderMap[devInode] = reader.get();
                    mRotatorReaderMap.erase(pooled);
                    break;
                }
                default:
                    newFile = false;
                    break;
            }
        }
        if (reader == nullptr && newFile) {
            reader = MakeReader(event, devInode, false);
            if (reader != nullptr) {
                LogFileReaderQueue& queue = *reader->GetReaderArray();
                if (reader->GetSkipFirstModify()) {
                    reader->SetSkipFirstModify(false);
                    // Only this reader's event is skipped: a file ahead of it may not be
                    // read to its end.
                    if (queue.empty() || queue.front() == reader) {
                        return;
                    }
                }
                ReadQueue(event, queue, pathStat);
                return;
            }
        }
    }
    if (reader == nullptr) {
        // Whatever the name leads to now (nothing, a FIFO, a directory, a file no reader
        // can be made for, a pooled file read to its end), the name's readers may hold
        // writes of the file it led to when the event came: left to the name's next
        // event, they are lost at a stop.
        auto named = mNameReaderMap.find(event.GetObject());
        if (named == mNameReaderMap.end() || named->second.empty()) {
            if (!devInode.IsValid()) {
                LOG_WARNING(sLogger, ("can not find logreader, may be deleted", path));
            }
            return;
        }
        LogFileReaderQueue& queue = named->second;
        const FileReaderOptions* options = FileServer::GetInstance()->GetFileReaderConfig(mConfigName).first;
        if (newFile && queue.size() >= RotatorQueueSizeOf(options) && queue.front()->GetSkipFirstModify()) {
            // A new file beyond a full queue stands for its front's first event.
            queue.front()->SetSkipFirstModify(false);
            return;
        }
        ReadQueue(event, queue, pathStat);
        return;
    }
    if (path != reader->GetHostLogPath()) {
        reader->SetRealLogPath(path);
    }
    ReadQueue(event, *reader->GetReaderArray(), pathStat);
}

LogFileReaderPtr ModifyHandler::SharedOf(LogFileReader& reader) {
    if (LogFileReaderQueue* queue = reader.GetReaderArray(); queue != nullptr) {
        for (const LogFileReaderPtr& queued : *queue) {
            if (queued.get() == &reader) {
                return queued;
            }
        }
    }
    return nullptr;
}

void ModifyHandler::RequeueWithConfigName(const Event& event) const {
    auto* copy = new Event(event);
    copy->SetConfigName(mConfigName);
    LogInput::GetInstance()->PushEventQueue(copy);
}

void ModifyHandler::ParkRefused(const LogFileReader& reader, const Event& event) {
    // The full queue drains only once its threads are awake.
    mServices.ProcessQueues().SettleOwedWakes();
    const int64_t now = FileServerSteadySec();
    if (now - sLastProcessQueueBusyReport > kProcessQueueBusyReportInterval) {
        sLastProcessQueueBusyReport = now;
        LOG_WARNING(sLogger,
                    ("logprocess queue is full, put modify event to event queue again", reader.GetHostLogPath())(
                        "project", reader.GetProject())("logstore", reader.GetLogstore()));
        AlarmManager::GetInstance()->SendAlarm(PROCESS_QUEUE_BUSY_ALARM,
                                               "logprocess queue is full, put modify event to event queue "
                                               "again, file:"
                                                   + reader.GetHostLogPath(),
                                               reader.GetRegion(),
                                               reader.GetProject(),
                                               reader.GetConfigName(),
                                               reader.GetLogstore());
    }
    BlockedEventManager::GetInstance()->UpdateBlockEvent(
        reader.GetPushQueueKey(), mConfigName, event, reader.GetDevInode(), now);
    LogInput::GetInstance()->NoteRead(0);
}

void ModifyHandler::ReadQueue(const Event& event, LogFileReaderQueue& queue, const PathStatInfo* pathStat) {
    const std::string path = PathJoin(event.GetSource(), event.GetObject());
    if (queue.empty()) {
        LOG_ERROR(sLogger, ("unknow error, reader array size is 0", path));
        return;
    }
    const int64_t beginUs = FileServerSteadyUs();
    LogFileReaderPtr reader = queue.front();
    bool wasOpen = reader->IsFileOpened();
    while (!reader->UpdateFilePtr() && !event.IsReaderFlushTimeout()) {
        // A file that left its directory while it waited for a descriptor: nothing can
        // read it any more.
        const bool gone = !wasOpen && GetFileDevInode(reader->GetRealLogPath().empty() ? path : reader->GetRealLogPath())
                != reader->GetDevInode()
            && GetFileDevInode(path) != reader->GetDevInode();
        if (errno == EMFILE && !gone) {
            // Nothing else brings the event back: a file written once would never be read.
            // Meanwhile the readers that had their turn let their descriptors go
            // (LogFileReader::GivesUpItsDescriptor).
            PathStatInfo waiting;
            const PathStatInfo* seenNow = pathStat;
            if (seenNow == nullptr && PathStatInfo::Stat(path, waiting)) {
                seenNow = &waiting;
            }
            if (seenNow != nullptr && seenNow->GetDevInode() == reader->GetDevInode()) {
                reader->NoteSizeWhileWaiting(seenNow->GetFileSize());
            }
            const int64_t nowMs = FileServerSteadyMs();
            if (mLastDescriptorWarningMs == 0 || nowMs - mLastDescriptorWarningMs >= kDescriptorWarningIntervalMs
                || nowMs < mLastDescriptorWarningMs) {
                LOG_WARNING(sLogger,
                            ("too many open files", "skip this read operation")("log path", reader->GetHostLogPath())(
                                "action", "the event is retried later")("files waiting since the last line",
                                                                        mDescriptorWaitsUnlogged + 1));
                mLastDescriptorWarningMs = std::max<int64_t>(nowMs, 1);
                mDescriptorWaitsUnlogged = 0;
            } else {
                ++mDescriptorWaitsUnlogged;
            }
            BlockedEventManager::GetInstance()->UpdateBlockEvent(
                reader->GetPushQueueKey(), mConfigName, event, reader->GetDevInode(), FileServerSteadySec());
            return;
        }
        // Gone, it waits for no descriptor any more.
        reader->SetWaitsForDescriptor(false);
        if (!wasOpen && reader->GetLastFilePos() < reader->GetKnownFileSize()) {
            ReportUnreadLoss(*reader);
        }
        queue.pop_front();
        mDevInodeReaderMap.erase(reader->GetDevInode());
        mRotatorReaderMap[reader->GetDevInode()] = reader;
        LOG_INFO(sLogger,
                 ("open the file failed", "move the corresponding reader to the rotator reader pool")
                     HANDLER_READER_FIELDS(*reader)("log reader queue size", queue.size())(
                         "rotator reader pool size", mRotatorReaderMap.size()));
        if (queue.empty()) {
            return;
        }
        reader = queue.front();
        wasOpen = reader->IsFileOpened();
        LOG_DEBUG(sLogger, ("read other file", reader->GetHostLogPath()));
    }

    // A stat of the path that found the front reader's inode is its file's, taken just
    // now: its size serves, and the descriptor needs no fstat.
    PathStatInfo own;
    const PathStatInfo* seen
        = pathStat != nullptr && pathStat->GetDevInode() == reader->GetDevInode() ? pathStat : nullptr;
    bool otherFile = false;
    if (reader->IsFileOpened() && seen == nullptr) {
        otherFile = !reader->CheckDevInode(&own);
        seen = otherFile ? nullptr : &own;
    }
    const QueueKey key = reader->GetPushQueueKey();
    // A queue that refuses data reads nothing, and the look that reads checks the head:
    // the event waits at once, unless the file went below what the reader took, a cut
    // that growth would hide by then. A descriptor due for release is closed first.
    if (!event.IsReaderFlushTimeout() && seen != nullptr && !reader->ShouldForceReleaseDeletedFileFd()
        && seen->GetFileSize() >= reader->GetLastFilePos() + static_cast<int64_t>(reader->GetCache().size())
        && !mServices.ProcessQueues().IsValidToPush(key)) {
        ParkRefused(*reader, event);
        return;
    }

    if (reader->IsFileOpened()) {
        bool recreate = false;
        if (otherFile) {
            LOG_INFO(sLogger,
                     ("file dev inode changed, create new reader. new path", path)("old path", reader->GetHostLogPath())(
                         "log reader queue size", queue.size())("rotator reader pool size", mRotatorReaderMap.size())(
                         "file position", reader->GetLastFilePos())("DevInode map size", mDevInodeReaderMap.size()));
            AlarmManager::GetInstance()->SendAlarm(INNER_PROFILE_ALARM,
                                                   "file dev inode changed, create new reader. new path:"
                                                       + reader->GetHostLogPath() + " ,project:" + reader->GetProject()
                                                       + " ,logstore:" + reader->GetLogstore(),
                                                   reader->GetRegion(),
                                                   reader->GetProject(),
                                                   reader->GetConfigName(),
                                                   reader->GetLogstore());
            recreate = true;
        } else if (!reader->CheckFileSignatureAndOffset(wasOpen, seen) && path != reader->GetHostLogPath()) {
            LOG_INFO(sLogger,
                     ("file sig and name both changed, create new reader. new path", path)(
                         "old path", reader->GetHostLogPath())("log reader queue size", queue.size())(
                         "rotator reader pool size", mRotatorReaderMap.size())("file position",
                                                                               reader->GetLastFilePos())(
                         "DevInode map size", mDevInodeReaderMap.size()));
            recreate = true;
        } else if (reader->ShouldForceReleaseDeletedFileFd()) {
            LOG_INFO(sLogger,
                     ("force closing the file, project", reader->GetProject())("logstore", reader->GetLogstore())(
                         "config", reader->GetConfigName())("log reader queue name", reader->GetHostLogPath())(
                         "file device", reader->GetDevInode().dev)("file inode", reader->GetDevInode().inode)(
                         "file size", reader->GetFileSize())("last file position", reader->GetLastFilePos()));
            reader->CloseFilePtr();
        }
        if (recreate) {
            queue.pop_front();
            mDevInodeReaderMap.erase(reader->GetDevInode());
            LOG_INFO(sLogger,
                     ("need to recreate reader", "remove the corresponding reader from the log reader queue")
                         HANDLER_READER_FIELDS(*reader)("log reader queue size", queue.size()));
            LogInput::GetInstance()->PushEventQueue(new Event(event));
            return;
        }
    }

    // A flush time-out is for a held tail with nothing behind it. Bytes that came since
    // may end or continue the held record, and a forced read would cut them wherever
    // the writer was: they are read as the plain modification they are.
    std::optional<Event> plain;
    if (event.IsReaderFlushTimeout() && HasBytesBehindHeldTail(event, *reader)) {
        plain.emplace(event.GetSource(),
                      event.GetObject(),
                      EVENT_MODIFY,
                      event.GetWd(),
                      event.GetCookie(),
                      event.GetDev(),
                      event.GetInode());
        plain->SetConfigName(event.GetConfigName());
    }
    const Event& readEvent = plain ? *plain : event;

    LogInput* input = LogInput::GetInstance();
    while (true) {
        // Asked at each block: a reader held for its exactly-once database pushes to its
        // own queue once a read found the database back.
        const QueueKey key = reader->GetPushQueueKey();
        if (!mServices.ProcessQueues().IsValidToPush(key)) {
            ParkRefused(*reader, readEvent);
            return;
        }
        bool moreData = false;
        uint32_t retries = 0;
        // A file renamed away with newer ones waiting, deleted or left by its container
        // grows no more, and a held tail forced out ends what there is.
        const bool endsFile = readEvent.IsReaderFlushTimeout() || queue.size() > 1 || reader->IsFileDeleted()
            || reader->IsContainerStopped();
        if (!ReadAndPush(reader, readEvent, moreData, retries, endsFile)) {
            RequeueWithConfigName(readEvent);
            return;
        }
        if (!moreData) {
            break;
        }
        if (retries > kBreakoutRetries || FileServerSteadyUs() - beginUs > mReadFileTimeSlice) {
            LOG_DEBUG(sLogger,
                      ("read log breakout", "file io cost 1 time slice (50ms) or push blocked")("pushRetry", retries)(
                          "begin time", beginUs)("path", event.GetSource())("file", event.GetObject()));
            RequeueWithConfigName(readEvent);
            return;
        }
        if (input->IsPaused()) {
            LOG_INFO(sLogger,
                     ("read log interupt but has more data, reason", "log input thread hold on")(
                         "action", "repush modify event to event queue")("begin time", beginUs)(
                         "path", event.GetSource())("file", event.GetObject())("inode", reader->GetDevInode().inode)(
                         "offset", reader->GetLastFilePos())("size", reader->GetFileSize()));
            RequeueWithConfigName(readEvent);
            return;
        }
    }

    // The front reader has no more data.
    if (reader->IsFileDeleted()) {
        if (reader->IsFileUnlinked()) {
            RetireGoneReader(reader, event);
            return;
        }
        LOG_INFO(sLogger,
                 ("close the file", "current file has been read, and is marked deleted") HANDLER_READER_FIELDS(*reader));
        reader->CloseFilePtr();
    } else if (reader->IsContainerStopped()) {
        if (!reader->UpdateContainerInfo() || reader->IsContainerStopped()) {
            LOG_INFO(sLogger,
                     ("close the file", "current file has been read, and the relative container has been stopped")
                         HANDLER_READER_FIELDS(*reader));
            if (!ForceReadLogAndPush(reader)) {
                // Like any abandoned push the call ends; the file is closed only once
                // the returning event sent the held line.
                RequeueWithConfigName(event);
                return;
            }
            reader->CloseFilePtr();
        } else {
            LOG_INFO(sLogger, ("file is reused by a new container", reader->GetContainerID()));
        }
    }
    if (queue.size() == 1 && reader->GivesUpItsDescriptor(FileServerSteadySec())) {
        reader->GiveUpDescriptor(FileServerSteadySec());
    }
    if (queue.size() > 1) {
        if (!ForceReadLogAndPush(reader)) {
            // In the pool its held line would be lost: no flush finds a pooled reader.
            RequeueWithConfigName(event);
            return;
        }
        reader->CloseFilePtr();
        queue.pop_front();
        mDevInodeReaderMap.erase(reader->GetDevInode());
        mRotatorReaderMap[reader->GetDevInode()] = reader;
        LOG_INFO(sLogger,
                 ("close the file and move the corresponding reader to the rotator reader pool",
                  "current file has been read and more files are waiting in the log reader queue")
                     HANDLER_READER_FIELDS(*reader)("log reader queue size", queue.size())(
                         "rotator reader pool size", mRotatorReaderMap.size()));
        QueueSuccessorEvent(event, *queue.front());
    }
}

LogFileReader::SavedPosition ModifyHandler::SaveBlockStart(LogFileReader& reader, bool flushEvent) {
    // The start decision of a new reader is made before the save, so an abandoned
    // first block does not send the reader back to offset 0.
    if (!flushEvent && reader.IsFirstWatched() && reader.GetLastFilePos() == 0) {
        reader.CheckForFirstOpen(LogFileReader::FROM_TAIL_SIZE);
    }
    return reader.SavePosition();
}

bool ModifyHandler::ReadAndPush(
    const LogFileReaderPtr& reader, const Event& event, bool& moreData, uint32_t& retries, bool endsFile) {
    LogFileReader::SavedPosition start = SaveBlockStart(*reader, event.IsReaderFlushTimeout());
    LogBuffer buffer;
    moreData = reader->ReadLog(buffer, &event, endsFile);
    if (endsFile && !moreData && buffer.rangeCheckpoint != nullptr) {
        buffer.rangeCheckpoint->endsFile = true;
    }
    LogInput::GetInstance()->NoteRead(buffer.readLength);
    bool abandoned = false;
    retries = PushLogToProcessor(reader, buffer, &abandoned);
    if (abandoned) {
        reader->RestorePosition(std::move(start));
        return false;
    }
    return true;
}

uint32_t ModifyHandler::PushLogToProcessor(const LogFileReaderPtr& reader, LogBuffer& buffer, bool* abandoned) {
    if (abandoned != nullptr) {
        *abandoned = false;
    }
    if (buffer.text.empty()) {
        return 0;
    }
    reader->ReportMetrics(static_cast<uint64_t>(buffer.readLength));
    LogFileReaderPtr holder = reader;
    PipelineEventGroup group = LogFileReader::GenerateEventGroup(holder, &buffer);
    if (buffer.rangeCheckpoint) {
        group.SetExactlyOnceCheckpoint(buffer.rangeCheckpoint);
    }
    const QueueKey key = reader->GetPushQueueKey();
    LogInput* input = LogInput::GetInstance();
    uint32_t retries = 0;
    // On the loop thread the processing threads are woken once per burst of blocks.
    const bool wake = !input->DefersProcessingWakes();
    ProcessingIntake& processing = mServices.Processing();
    while (!processing.PushQueue(key, 0, std::move(group), 1, wake)) {
        ++retries;
        // A refused push is retried for ever only while someone may still drain the
        // queue and no one waits for this thread: a pending pause, the exit and a
        // queue that is gone end the retry, and the caller reads the block again later.
        if (input->IsPaused() || input->IsExiting() || !mServices.ProcessQueues().HasQueue(key)) {
            LOG_WARNING(sLogger,
                        ("push of a read block abandoned", "the reader reads it again")(
                            "reason", input->IsPaused() ? "log input thread hold on"
                                : input->IsExiting()    ? "agent exiting"
                                                        : "process queue removed")(
                            "log reader queue name", reader->GetHostLogPath())("offset", buffer.readOffset));
            if (abandoned != nullptr) {
                *abandoned = true;
            }
            return retries;
        }
        if (retries % kIntakeEveryRetries == 0) {
            input->TryReadEvents(false);
        }
    }
    return retries;
}

bool ModifyHandler::ForceReadLogAndPush(const LogFileReaderPtr& reader) {
    std::unique_ptr<Event> flush(reader->CreateFlushTimeoutEvent());
    bool moreData = false;
    uint32_t retries = 0;
    // An orphaned record is a block of its own, sent before the held bytes.
    if (reader->HasOrphanRecord() && !ReadAndPush(reader, *flush, moreData, retries)) {
        return false;
    }
    return ReadAndPush(reader, *flush, moreData, retries, true);
}

LogFileReaderPtr ModifyHandler::CreateLogFileReaderPtr(const Event& event,
                                                       const std::string& name,
                                                       const DevInode& devInode,
                                                       const FileReaderConfig& readerConfig,
                                                       const MultilineConfig& multilineConfig,
                                                       const FileDiscoveryConfig& discoveryConfig,
                                                       const FileTagConfig& tagConfig,
                                                       uint32_t exactlyOnceConcurrency,
                                                       bool forceFromBeginning) {
    const std::string queueName = PathJoin(event.GetSource(), name);
    const CollectionPipelineContext* ctx = readerConfig.second;
    if (mNameReaderMap.find(name) == mNameReaderMap.end() && ctx != nullptr) {
        LOG_INFO(sLogger,
                 ("create new log reader queue, project", ctx->GetProjectName())("logstore", ctx->GetLogstoreName())(
                     "config", mConfigName)("log reader queue name", queueName)("new log reader queue count",
                                                                                 mNameReaderMap.size() + 1));
    }
    LogFileReaderQueue& queue = QueueOf(name);
    LogFileReaderPtr reader(LogFileReader::CreateLogFileReader(event.GetSource(),
                                                               name,
                                                               devInode,
                                                               readerConfig,
                                                               multilineConfig,
                                                               discoveryConfig,
                                                               tagConfig,
                                                               exactlyOnceConcurrency,
                                                               forceFromBeginning));
    if (reader == nullptr) {
        return nullptr;
    }
    const uint32_t maxQueue = RotatorQueueSizeOf(readerConfig.first);
    // A full queue still takes the file: refused, it would be lost once renamed. It
    // waits without a descriptor and is found again by its identity.
    const bool overLimit = queue.size() >= maxQueue && reader->GetIdxInReaderArray() == -1;
    if (overLimit) {
        const auto now = FileServerSteadySec32();
        if (now - mLastOverflowErrorTime > FLAGS_rotate_overflow_error_interval) {
            mLastOverflowErrorTime = now;
            LOG_WARNING(sLogger,
                        ("log reader queue length excceeds upper limit", "the new reader waits without an open file")(
                            "project", ctx->GetProjectName())("logstore", ctx->GetLogstoreName())(
                            "config", mConfigName)("log reader queue name", queueName)("max queue length", maxQueue));
        }
    }
    LOG_INFO(sLogger,
             ("start to create log reader, project", reader->GetProject())("logstore", reader->GetLogstore())(
                 "config", mConfigName)("log reader queue name", queueName)("file device", devInode.dev)(
                 "file inode", devInode.inode));

    auto openAndCheck = [&]() -> bool {
        if (reader->UpdateFilePtr()) {
            if (!reader->CheckFileSignatureAndOffset(false)) {
                LOG_ERROR(sLogger,
                          ("stop creating new reader",
                           "check file signature failed, possibly because file signature has been changed since the "
                           "checkpoint was last saved")("project", reader->GetProject())(
                              "logstore", reader->GetLogstore())("config", mConfigName)(
                              "log reader queue name", queueName)("file device", devInode.dev)("file inode",
                                                                                              devInode.inode));
                return false;
            }
            return true;
        }
        if (errno == EMFILE) {
            return true;
        }
        LOG_ERROR(sLogger,
                  ("stop creating new reader",
                   "file open failed or file dev inode has been changed since event happened")(
                      "project", reader->GetProject())("logstore", reader->GetLogstore())("config", mConfigName)(
                      "log reader queue name", queueName)("file device", devInode.dev)("file inode", devInode.inode));
        return false;
    };

    const bool ownName = reader->GetRealLogPath().empty() || reader->GetRealLogPath() == reader->GetHostLogPath();
    if (ownName) {
        if (!queue.empty() && (reader->GetLastFileSignatureHash() == 0 || reader->GetLastFileSignatureSize() == 0)) {
            // It succeeds a rotated file, so it starts at its beginning.
            LOG_DEBUG(sLogger, ("file rotate, reset new reader pos", queueName));
            reader->SetLastFilePos(0);
        }
        if (!reader->GetSkipFirstModify() && !openAndCheck()) {
            return nullptr;
        }
        if (overLimit) {
            reader->CloseFilePtr();
        }
        queue.push_back(reader);
        mDevInodeReaderMap[devInode] = reader.get();
        if (reader->IsFileDeleted() && reader->GetIdxInReaderArray() >= 0) {
            // A deleted file handed over still has the queue's name as its path; it
            // goes where it was, before the files that came after it.
            RestoreSavedOrder(queue);
        }
    } else {
        LOG_DEBUG(sLogger, ("rotator log, push front", reader->GetRealLogPath()));
        if (!reader->GetSkipFirstModify() && !openAndCheck()) {
            return nullptr;
        }
        const int32_t idx = reader->GetIdxInReaderArray();
        if (idx == -2) {
            mRotatorReaderMap[devInode] = reader;
        } else if (idx < 0) {
            LOG_WARNING(sLogger,
                        ("unexpected idx (perhaps because first checkpoint load after upgrade)", idx)(
                            "real log path", reader->GetRealLogPath())("host log path", reader->GetHostLogPath()));
            return nullptr;
        } else {
            // In front of an equal index: only a renamed exactly-once reader given the
            // first place shares one, and it is older than the readers in the queue.
            queue.push_front(reader);
            mDevInodeReaderMap[devInode] = reader.get();
            RestoreSavedOrder(queue);
        }
    }
    reader->SetReaderArray(&queue);
    if (reader->GetIdxInReaderArray() == -1) {
        // Not in the checkpoint file: renamed away before the next periodic dump and
        // killed, the file would not be looked for again.
        if (ReaderCheckpointStore* store = GetReaderCheckpointStore(); store != nullptr) {
            store->RequestDump();
        }
    }
    LOG_INFO(sLogger,
             ("log reader creation succeed", "pushed into the corresponding reader queue")(
                 "project", reader->GetProject())("logstore", reader->GetLogstore())("config", mConfigName)(
                 "log reader queue name", queueName)("log reader queue length", queue.size())(
                 "file device", devInode.dev)("file inode", devInode.inode)("file size", reader->GetFileSize())(
                 "reading start position", reader->GetLastFilePos()));
    return reader;
}

// ---- time-outs, limits, dump ----

void ModifyHandler::HandleTimeOut() {
    DeleteOldestReaders();
    const auto count = static_cast<int64_t>(mDevInodeReaderMap.size());
    if (count > FLAGS_logreader_count_maxlimit) {
        DeleteTimeoutReaders(86400);
    } else if (count > FLAGS_logreader_count_upperlimit) {
        DeleteTimeoutReaders(604800);
    } else {
        DeleteTimeoutReaders(FLAGS_logreader_timeout_interval);
    }
    CleanRotatorReaders();

    const int64_t now = FileServerSteadySec();
    const size_t queueCount = mNameReaderMap.size();
    const size_t budget = queueCount <= 100 ? 100 : queueCount / 10;
    size_t closed = 0;
    for (auto it = mNameReaderMap.begin(); it != mNameReaderMap.end();) {
        LogFileReaderQueue& queue = it->second;
        if (queue.size() > 1) {
            LOG_DEBUG(sLogger,
                      ("HandleTimeOut filename", it->first)("dir", queue.front()->GetHostLogPath())(
                          "action", "continue")("reason", "reader array size > 1"));
            ++it;
            continue;
        }
        if (queue.size() == 1) {
            LogFileReaderPtr& reader = queue.front();
            // A deleted file's bytes live only in the descriptor: while it holds unread
            // ones (an outage may last longer than the interval) the reader stays.
            const bool drained = IsReadToEnd(*reader) || !reader->IsFileOpened();
            if (reader->IsFileDeleted() && drained
                && now - reader->GetDeletedTime() > FLAGS_logreader_filedeleted_remove_interval) {
                LOG_INFO(sLogger,
                         ("current file is marked deleted with no more readers in the log reader queue for some time",
                          "remove the corresponding reader from the log reader queue")
                             HANDLER_READER_FIELDS(*reader)("log reader queue size", 0)("last file position",
                                                                                       reader->GetLastFilePos()));
                mDevInodeReaderMap.erase(reader->GetDevInode());
                queue.clear();
            } else {
                const bool closedNow = reader->CloseTimeoutFilePtr(now);
                closed += closedNow ? 1 : 0;
                LOG_DEBUG(sLogger,
                          ("HandleTimeOut filename", it->first)("dir", reader->GetHostLogPath())(
                              "action", closedNow ? "close" : "continue")(
                              "reason", closedNow ? "file no new data timeout" : "nothing to do"));
            }
        }
        if (queue.empty()) {
            LOG_INFO(sLogger,
                     ("remove empty log reader queue, config", mConfigName)("log reader queue name", it->first)(
                         "log reader queue count", mNameReaderMap.size()));
            it = mNameReaderMap.erase(it);
        } else {
            ++it;
        }
        if (closed > budget) {
            LOG_DEBUG(sLogger,
                      ("HandleTimeOut action", "break")("closeFilePtrCount", closed)(
                          "reason", "close file count > max file count"));
            break;
        }
    }
    // A created file's name is kept only while its queue is.
    std::erase_if(mCreatedNames, [this](const auto& entry) { return mNameReaderMap.count(entry.second) == 0; });
}

void ModifyHandler::DeleteOldestReaders() {
    const size_t limit = static_cast<size_t>(FLAGS_logreader_count_max);
    if (mDevInodeReaderMap.size() < limit + static_cast<size_t>(FLAGS_logreader_count_max_remove_count)) {
        return;
    }
    std::vector<LogFileReader*> readers;
    readers.reserve(mDevInodeReaderMap.size());
    for (const auto& entry : mDevInodeReaderMap) {
        readers.push_back(entry.second);
    }
    std::sort(readers.begin(), readers.end(), [](const LogFileReader* a, const LogFileReader* b) {
        return a->GetLastUpdateTime() < b->GetLastUpdateTime();
    });
    const size_t removeCount = readers.size() - limit;
    for (size_t i = 0; i < removeCount; ++i) {
        LogFileReader& reader = *readers[i];
        mDevInodeReaderMap.erase(reader.GetDevInode());
        // Last: the queue may hold the reader's last reference.
        if (LogFileReaderQueue* queue = reader.GetReaderArray(); queue != nullptr) {
            EraseFromQueue(*queue, &reader);
        }
    }
    readers.clear();
    LOG_WARNING(sLogger,
                ("remove some of the old readers from the log rotator queue", "total log reader count exceeds upper limit")(
                    "reader count after clean", mDevInodeReaderMap.size()));
    if (mDevInodeReaderMap.empty()) {
        return;
    }
    const LogFileReader& first = *mDevInodeReaderMap.begin()->second;
    AlarmManager::GetInstance()->SendAlarm(FILE_READER_EXCEED_ALARM,
                                           "total log reader count exceeds upper limit, delete some of the old "
                                           "readers, reader count after clean:"
                                               + std::to_string(mDevInodeReaderMap.size()),
                                           first.GetRegion(),
                                           first.GetProject(),
                                           first.GetConfigName(),
                                           first.GetLogstore());
}

void ModifyHandler::DeleteTimeoutReaders(int32_t timeout) {
    const int64_t now = FileServerSteadySec();
    for (auto it = mNameReaderMap.begin(); it != mNameReaderMap.end();) {
        LogFileReaderQueue& queue = it->second;
        while (!queue.empty() && IdleSeconds(now, *queue.front()) > timeout) {
            LogFileReaderPtr reader = queue.front();
            queue.pop_front();
            mDevInodeReaderMap.erase(reader->GetDevInode());
            LOG_INFO(sLogger,
                     ("remove the corresponding reader from the log reader queue",
                      "current file has not been updated for a long time")
                         HANDLER_READER_FIELDS(*reader)("log reader queue size", queue.size())(
                             "last file position", reader->GetLastFilePos()));
        }
        if (queue.empty()) {
            const std::string name = it->first;
            it = mNameReaderMap.erase(it);
            LOG_INFO(sLogger,
                     ("remove empty log reader queue, config", mConfigName)("log reader queue name", name)(
                         "log reader queue count", mNameReaderMap.size()));
        } else {
            ++it;
        }
    }
}

void ModifyHandler::CleanRotatorReaders() {
    const int64_t now = FileServerSteadySec();
    for (auto it = mRotatorReaderMap.begin(); it != mRotatorReaderMap.end();) {
        LogFileReader& reader = *it->second;
        const int32_t idle = IdleSeconds(now, reader);
        reader.CloseTimeoutFilePtr(now);
        // A late writer may still append to a rotated file, and the events of its new
        // name need not reach this handler: the pool looks, and the event returns the
        // reader to the front of its queue.
        const std::string& path = reader.GetRealLogPath().empty() ? reader.GetHostLogPath() : reader.GetRealLogPath();
        const std::string_view dir = reader.GetHostLogPathDir();
        const LogFileReader::FileCompareResult identity
            = ParentPath(path) == dir ? reader.CompareFileIdentity(path) : LogFileReader::CHECK_ERROR;
        if (identity == LogFileReader::SAME_FILE_UNREAD) {
            auto* grown = new Event(std::string(dir),
                                    path.substr(dir.size() + 1),
                                    EVENT_MODIFY,
                                    -1,
                                    0,
                                    reader.GetDevInode().dev,
                                    reader.GetDevInode().inode);
            grown->SetConfigName(mConfigName);
            LogInput::GetInstance()->PushEventQueue(grown);
            ++it;
            continue;
        }
        // Its lines may still wait in the queues (an outage): dropped, the reader would
        // leave the checkpoint, and a stop that cannot send them could not have the next
        // start read them again. A file gone or changed cannot be read again anyway; one
        // renamed again (app.log.1 to app.log.2) is found by its identity.
        const bool waiting
            = !mServices.ProcessQueues().IsAllQueueEmpty() || !mServices.SenderQueues().IsAllQueueEmpty();
        bool mayBeUnsent = waiting && identity == LogFileReader::SAME_FILE_READ;
        if (waiting && idle > FLAGS_logreader_filerotate_remove_interval && identity != LogFileReader::SAME_FILE_READ) {
            const std::optional<std::string> found
                = SearchFilePathByDevInodeInDirectory(std::string(dir), 0, reader.GetDevInode(), nullptr);
            const LogFileReader::FileCompareResult again
                = found ? reader.CompareFileIdentity(*found) : LogFileReader::CHECK_ERROR;
            if (again == LogFileReader::SAME_FILE_READ || again == LogFileReader::SAME_FILE_UNREAD) {
                reader.SetRealLogPath(*found);
                mayBeUnsent = true;
            }
        }
        if (idle > FLAGS_logreader_filerotate_remove_interval && !mayBeUnsent) {
            LOG_INFO(sLogger,
                     ("remove the corresponding reader from the reader rotator pool",
                      "current file has not been updated for a long time")("project", reader.GetProject())(
                         "logstore", reader.GetLogstore())("config", reader.GetConfigName())(
                         "file name", reader.GetRealLogPath())("file device", reader.GetDevInode().dev)(
                         "file inode", reader.GetDevInode().inode)("file size", reader.GetFileSize())(
                         "last file position", reader.GetLastFilePos()));
            it = mRotatorReaderMap.erase(it);
        } else {
            ++it;
        }
    }
}

bool ModifyHandler::DumpReaderMeta(bool isRotatorReader, bool checkConfig) {
    if (isRotatorReader) {
        for (const auto& entry : mRotatorReaderMap) {
            entry.second->DumpMetaToMem(checkConfig, -2);
            if (checkConfig) {
                entry.second->HandOverOpenFile();
            }
        }
        return true;
    }
    for (const auto& entry : mDevInodeReaderMap) {
        LogFileReader* reader = entry.second;
        int32_t idx = -2;
        if (const LogFileReaderQueue* queue = reader->GetReaderArray(); queue != nullptr) {
            for (size_t i = 0; i < queue->size(); ++i) {
                if ((*queue)[i].get() == reader) {
                    idx = static_cast<int32_t>(i);
                    break;
                }
            }
        }
        reader->DumpMetaToMem(checkConfig, idx);
        if (checkConfig) {
            // Its readers are made again by file name: a file no longer under one
            // goes on through its open descriptor.
            reader->HandOverOpenFile();
        }
    }
    return true;
}

bool ModifyHandler::IsAllFileRead() {
    for (auto& [name, queue] : mNameReaderMap) {
        if (queue.size() > 1) {
            return false;
        }
        if (queue.size() == 1) {
            if (!IsReadToEnd(*queue.front()) || !ForceReadLogAndPush(queue.front())) {
                return false;
            }
        }
    }
    return true;
}

} // namespace ferrow
