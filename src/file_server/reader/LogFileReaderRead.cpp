// Reading one block: the positioned read into the block's own arena, the cut after the
// last complete record, the tail kept for the next read and forced out on time-out,
// GBK conversion, and the alarms of a reader that falls behind.
#include <gflags/gflags.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/RegexUtil.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/reader/BlockEncoding.h"
#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "file_server/reader/ReadLag.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

constexpr size_t kLogQuoteBytes = 1024;
constexpr size_t kAlarmQuoteBytes = 256;

size_t Padded(size_t size) {
    return (size + 7) & ~static_cast<size_t>(7);
}

// Room the group's metadata and tags take in its buffer beside the paths it copies:
// the source id, the inode and the keys.
constexpr size_t kGroupRoomBytes = 512;

// A block of a few lines takes the group's first chunk with room for what the group
// adds, not 4 KiB: after a start on thousands of small files, every one of them waits
// in a batch at once.
char* AllocateBlock(LogBuffer& buffer, size_t blockSize, size_t pathSize) {
    buffer.sourceBuffer->SizeFirstChunk(blockSize + kGroupRoomBytes + 2 * pathSize);
    return buffer.sourceBuffer->Allocate(blockSize);
}

std::string Head(StringView text, size_t limit) {
    return std::string(text.data(), std::min(text.size(), limit));
}

} // namespace

bool LogFileReader::ReadLog(LogBuffer& buffer, const Event* event, bool growsNoMore) {
    if (HasOrphanRecord()) {
        // Before any byte at the new position, so none is joined to it.
        ReadOrphanRecord(buffer);
        return true;
    }
    const bool flushEvent = event != nullptr && event->IsReaderFlushTimeout();
    mGrownRangeWait.SetGrowsNoMore(growsNoMore || flushEvent);
    if (!mLogFileOp.IsOpen() && !flushEvent) {
        // A descriptor released after the deletion or the container's stop is expected.
        if (ShouldForceReleaseDeletedFileFd()) {
            return false;
        }
        LOG_ERROR(sLogger, ("unknow error, log file not open", mHostLogPath));
        return false;
    }
    if (AppConfig::GetInstance()->GetInputFlowControl()) {
        LogInput::GetInstance()->ThrottleByCpuUsage();
    }
    if (!flushEvent && mFirstWatched && mPosition.filePos == 0) {
        CheckForFirstOpen(FROM_TAIL_SIZE);
    }
    if (mHeldExactlyOnceConcurrency > 0 && !CompleteHeldExactlyOnce()) {
        return false;
    }
    // Where the block starts, with the bytes held then: a reader checkpoint goes back
    // there while the block is not delivered.
    std::string startCache;
    if (mExactlyOnceOption) {
        mExactlyOnceOption->selectedCheckpoint = SelectCheckpointToReplay();
        if (!mExactlyOnceOption->selectedCheckpoint) {
            auto fresh = std::make_shared<RangeCheckpoint>();
            fresh->fbKey = mExactlyOnceOption->fbKey;
            fresh->file = mExactlyOnceOption->file;
            fresh->data.set_cut_count(mExactlyOnceOption->primaryCheckpoint.cut_count());
            mExactlyOnceOption->selectedCheckpoint = std::move(fresh);
        }
        startCache = mPosition.cache;
    }

    const int64_t startPos = mPosition.filePos;
    bool moreData = false;
    const uint64_t giveUps = RegexGiveUpsOfThisThread();
    if (!flushEvent) {
        moreData = ReadBlock(buffer, mLastFileSize, true);
    } else {
        if (!IsCurrentFlush(*event)) {
            return false;
        }
        moreData = ReadBlock(buffer, mLastFileSize, false);
    }
    ReportRegexGiveUps(giveUps);

    if (!buffer.text.empty() && mExactlyOnceOption) {
        RangeCheckpoint& range = *mExactlyOnceOption->selectedCheckpoint;
        if (range.data.has_hash_key()) {
            SkipCheckpointReplayHole();
        }
        // The file the range names, so a file that takes the inode never takes the range.
        range.data.set_sig_size(static_cast<uint32_t>(mIdentity.SignatureSize()));
        range.data.set_sig_hash(mIdentity.SignatureHash());
        if (range.file != nullptr) {
            // A range read again after an abandoned push starts a new block.
            range.ReleaseBlock();
            range.block = range.file->AddBlock(startPos, startCache);
        }
        buffer.rangeCheckpoint = mExactlyOnceOption->selectedCheckpoint;
    }
    // The block holds its range from now on: one whose events are all dropped finishes
    // its block when the last group lets it go.
    if (mExactlyOnceOption) {
        mExactlyOnceOption->selectedCheckpoint.reset();
    }
    if (flushEvent && !moreData) {
        LOG_WARNING(sLogger,
                    ("read log timeout", "force read")("project", GetProject())("logstore", GetLogstore())(
                        "config", GetConfigName())("log reader queue name", mHostLogPath)("log path", GetRealLogPath())(
                        "file device", mIdentity.GetDevInode().dev)("file inode", mIdentity.GetDevInode().inode)(
                        "file signature", mIdentity.SignatureHash())("file signature size", mIdentity.SignatureSize())(
                        "last file position", mPosition.filePos)("last file size", mLastFileSize)(
                        "read size", mPosition.filePos - startPos)("log", Head(buffer.text, kLogQuoteBytes)));
    }
    LOG_DEBUG(sLogger,
              ("read log file", GetRealLogPath())("last file pos", mPosition.filePos)("last file size", mLastFileSize)(
                  "read size", mPosition.filePos - startPos));

    // A grown range that waits for its bytes is read at the end of its wait even if the
    // writer stops. The importer's private readers leave no flush event: it would share
    // the event key of the live reader's own and replace it.
    int64_t flushAt = -1;
    if (buffer.text.empty() && mGrownRangeWait.IsWaiting()) {
        flushAt = mGrownRangeWait.EndsAt();
    } else if (!mHistoryImport && !mPosition.cache.empty()
               && mPosition.filePos + static_cast<int64_t>(mPosition.cache.size()) == mLastFileSize) {
        LOG_DEBUG(sLogger, ("add timeout event", mHostLogPath));
        const FileReaderOptions* options = mReaderOptions;
        flushAt = FileServerSteadySec() + (options != nullptr ? options->FlushTimeoutSecs : 0);
    }
    if (flushAt >= 0) {
        // Filed under the queue this reader pushes to: for an exactly-once reader the
        // pipeline's key would never become valid to push.
        std::unique_ptr<Event> timeout(CreateFlushTimeoutEvent());
        BlockedEventManager::GetInstance()->UpdateBlockEvent(
            GetPushQueueKey(), GetConfigName(), *timeout, mIdentity.GetDevInode(), flushAt);
    }
    return moreData;
}

LogFileReader::SavedPosition LogFileReader::SavePosition() const {
    SavedPosition saved{mPosition, std::nullopt};
    if (mExactlyOnceOption) {
        saved.exactlyOnce = mExactlyOnceOption->cursor;
    }
    return saved;
}

void LogFileReader::RestorePosition(SavedPosition saved) {
    mPosition = std::move(saved.position);
    // A reader whose exactly-once state was set up by the read itself keeps its cursor.
    if (mExactlyOnceOption && saved.exactlyOnce) {
        mExactlyOnceOption->cursor = std::move(*saved.exactlyOnce);
    }
}

void LogFileReader::ReadOrphanRecord(LogBuffer& buffer) {
    LOG_INFO(sLogger,
             ("send the record held back before the file was cut", mHostLogPath)(
                 "offset", mPosition.Orphan().filePos)("size", mPosition.Orphan().bytes.size())(
                 "new file position", mPosition.filePos));
    // Nothing was read since the reset, so the new position has no cache and no
    // forced-read mark to keep.
    const int64_t newPos = mPosition.TakeOrphanAsCache();
    mReadingCacheOnly = true;
    bool moreData = false;
    const FileReaderOptions* options = mReaderOptions;
    if (options != nullptr && options->FileEncoding == static_cast<int32_t>(FileReaderOptions::Encoding::GBK)) {
        ReadGbkBlock(buffer, mLastFileSize, moreData, false);
    } else {
        ReadUtf8Block(buffer, mLastFileSize, moreData, false);
    }
    mReadingCacheOnly = false;
    ResetFilePos(newPos);
}

bool LogFileReader::ReadBlock(LogBuffer& buffer, int64_t fileSize, bool allowRollback) {
    if (fileSize == mPosition.filePos) {
        return false;
    }
    const FileReaderOptions* options = mReaderOptions;
    bool moreData = false;
    if (options != nullptr && options->FileEncoding == static_cast<int32_t>(FileReaderOptions::Encoding::GBK)) {
        ReadGbkBlock(buffer, fileSize, moreData, allowRollback);
    } else {
        ReadUtf8Block(buffer, fileSize, moreData, allowRollback);
    }

    const int64_t now = FileServerSteadySec();
    const int64_t behind = fileSize - mPosition.filePos;
    const int64_t alertThreshold = options != nullptr ? options->ReadDelayAlertThresholdBytes : 0;
    if (mReadLag.AlarmsAfter(now, behind, !buffer.text.empty(), alertThreshold, FLAGS_read_delay_alarm_duration)) {
        LOG_WARNING(sLogger,
                    ("read log delay", mHostLogPath)("fall behind bytes", behind)("file size", fileSize)(
                        "read pos", mPosition.filePos));
        SendReaderAlarm(READ_LOG_DELAY_ALARM,
                        "fall behind " + std::to_string(behind) + " bytes, file size:" + std::to_string(fileSize)
                            + ", now position:" + std::to_string(mPosition.filePos) + ", path:" + mHostLogPath
                            + ", now read log content:" + Head(buffer.text, kAlarmQuoteBytes));
    }

    const int64_t skipThreshold = options != nullptr ? options->ReadDelaySkipThresholdBytes : 0;
    if (ReadLag::Skips(behind, skipThreshold)) {
        LOG_WARNING(sLogger,
                    ("read log delay and force set file pos to file size", mHostLogPath)("fall behind bytes", behind)(
                        "skip bytes config", skipThreshold)("file size", fileSize)("read pos", mPosition.filePos));
        SendReaderAlarm(READ_LOG_DELAY_ALARM,
                        "force set file pos to file size, fall behind " + std::to_string(behind)
                            + " bytes, file size:" + std::to_string(fileSize) + ", now position:"
                            + std::to_string(mPosition.filePos) + ", path:" + mHostLogPath
                            + ", now read log content:" + Head(buffer.text, kAlarmQuoteBytes));
        mPosition.filePos = fileSize;
        mPosition.cache.clear();
    }

    if (mRotation.IsContainerStopped() && now - GetContainerStoppedTime() >= FLAGS_ferrow_alarm_interval
        && now - Details().readStoppedContainerAlarmTime >= FLAGS_ferrow_alarm_interval) {
        const int64_t stoppedTime = GetContainerStoppedTime();
        MutableDetails().readStoppedContainerAlarmTime = now;
        LOG_WARNING(sLogger,
                    ("read stopped container file", mHostLogPath)("stopped time", stoppedTime)(
                        "file size", fileSize)("read pos", mPosition.filePos));
        SendReaderAlarm(READ_STOPPED_CONTAINER_ALARM,
                        "path: " + mHostLogPath + ", stopped time:" + std::to_string(stoppedTime)
                            + ", file size:" + std::to_string(fileSize)
                            + ", now position:" + std::to_string(mPosition.filePos));
    }
    return moreData;
}

uint64_t LogFileReader::NextReadSize(int64_t fileSize, bool& fromCheckpoint, int64_t& buffer) {
    fromCheckpoint = false;
    buffer = sReadBufferSize;
    if (mExactlyOnceOption && mExactlyOnceOption->selectedCheckpoint
        && mExactlyOnceOption->selectedCheckpoint->data.has_hash_key()) {
        fromCheckpoint = true;
        const uint64_t length = mExactlyOnceOption->selectedCheckpoint->data.read_length();
        LOG_INFO(sLogger, ("read specified length", length)("offset", mPosition.filePos));
        return length;
    }
    if (mExactlyOnceOption && mExactlyOnceOption->file != nullptr) {
        // Grown ranges stay within what a start reads back (kMaxExactlyOnceRangeLength) and
        // within 8 default blocks: a large configured block is not multiplied again.
        const int64_t grown = sReadBufferSize * static_cast<int64_t>(mExactlyOnceOption->file->RangeScale());
        const int64_t cap = std::min<int64_t>(std::max<int64_t>(sReadBufferSize, kMaxGrownReadBufferSize),
                                              static_cast<int64_t>(kMaxExactlyOnceRangeLength));
        buffer = std::min(grown, cap);
    }
    const int64_t left = std::max<int64_t>(fileSize - mPosition.filePos, 0);
    // Only new bytes wait: a held tail alone keeps its own flush time-out. Once an answer
    // of this life confirmed a range of the file, its slots come back and nothing waits.
    if (buffer > sReadBufferSize && left < buffer && left > static_cast<int64_t>(mPosition.cache.size())
        && !mGrownRangeWait.GrowsNoMore() && !mHistoryImport && !mExactlyOnceOption->file->Answered()
        && mGrownRangeWait.Waits(FileServerSteadySec())) {
        return 0;
    }
    mGrownRangeWait.End();
    return static_cast<uint64_t>(std::min(buffer, left));
}

bool LogFileReader::ReadBehindCache(char* area, size_t cacheSize, size_t capacity, bool allowRollback, int64_t& got) {
    got = 0;
    if (cacheSize == 0) {
        got = PreadFromFile(mLogFileOp, area, capacity, mPosition.filePos);
        return got != 0;
    }
    if (cacheSize < capacity) {
        got = PreadFromFile(
            mLogFileOp, area + cacheSize, capacity - cacheSize, mPosition.filePos + static_cast<int64_t>(cacheSize));
    }
    if (got == 0) {
        // Nothing new: only a forced read goes on, with the cache alone.
        if (allowRollback) {
            return false;
        }
        area[cacheSize] = '\0';
    }
    return true;
}

void LogFileReader::ReadUtf8Block(LogBuffer& buffer, int64_t fileSize, bool& moreData, bool allowRollback) {
    buffer.readOffset = mPosition.filePos;
    char* block = nullptr;
    int32_t n = 0;
    bool forced = !allowRollback;
    // Good for this read only: any other read changes the cache it describes.
    const RecordCut::HeldScan held = mCut.TakeHeld();
    bool cutByRecords = false;
    bool splitInRecord = false;
    if (!mLogFileOp.IsOpen() || mReadingCacheOnly) {
        // A flush of a released file or of an orphaned record: the cache is all there is.
        int32_t total = static_cast<int32_t>(mPosition.cache.size());
        block = AllocateBlock(buffer, Padded(mPosition.cache.size() + 1), mHostLogPath.size());
        std::memcpy(block, mPosition.cache.data(), mPosition.cache.size());
        block[total] = '\0';
        if (total > 0 && block[0] == '\n' && mPosition.forceRead) {
            ++block;
            --total;
            ++mPosition.filePos;
            buffer.readOffset = mPosition.filePos;
        }
        mPosition.forceRead = true;
        mPosition.cache.clear();
        moreData = false;
        n = total;
    } else {
        bool fromCheckpoint = false;
        int64_t readBuffer = sReadBufferSize;
        const uint64_t size = NextReadSize(fileSize, fromCheckpoint, readBuffer);
        if (size == 0) {
            return;
        }
        const FileReaderOptions* options = mReaderOptions;
        if (options != nullptr && options->InputType == 2 && !mContainerFormatDetected) {
            DetectContainerFormat();
        }
        const size_t cacheSize = mPosition.cache.size();
        const size_t capacity = std::max<size_t>(size, cacheSize);
        block = AllocateBlock(buffer, Padded(capacity + 1), mHostLogPath.size());
        std::memcpy(block, mPosition.cache.data(), cacheSize);
        int64_t got = 0;
        if (!ReadBehindCache(block, cacheSize, capacity, allowRollback, got)) {
            return;
        }
        int32_t total = static_cast<int32_t>(cacheSize + static_cast<size_t>(got));
        bool droppedFeed = false;
        // A replayed range starts where the dropped line feed was already passed.
        if (block[0] == '\n' && mPosition.forceRead && !fromCheckpoint) {
            // It ends the record the previous forced read already emitted.
            ++block;
            --total;
            ++mPosition.filePos;
            buffer.readOffset = mPosition.filePos;
            droppedFeed = true;
        }
        mPosition.forceRead = forced;
        LOG_DEBUG(sLogger, ("read bytes", total)("last read pos", mPosition.filePos + total));
        moreData = total == readBuffer;

        const bool jsonReader = mContext != nullptr && mContext->RequiringJsonReader();
        int32_t rolledBack = 0;
        int32_t aligned = total;
        if (fromCheckpoint) {
            // A replayed range goes out whole, as it went out before: where it ends was
            // decided then, also for a range forced out without its line end, whose line
            // feed the next read drops as it did after the first sending.
            n = total;
            mPosition.forceRead = block[n - 1] != '\n';
        } else if (!forced) {
            aligned = AlignToCharBoundary(block, total);
            // A dropped leading line feed moved the position: the block then does not
            // begin with the cache the last cut left.
            mCut.StartBlock(held.FrontAt(mPosition.filePos, cacheSize));
            n = LastCompleteRecordEnd(block, aligned, rolledBack, true);
            mCut.EndBlock();
            cutByRecords = true;
            // A block that goes on with a record and starts none sends the next one on too.
            splitInRecord = mPosition.splitInRecord && mCut.InsideRecord();
        } else {
            // A flush that finds the file grown may end inside a character; that
            // character waits for the next read rather than being emitted in halves.
            aligned = static_cast<size_t>(total) > cacheSize ? AlignToCharBoundary(block, total) : total;
            n = jsonReader ? LastCompleteRecordEnd(block, aligned, rolledBack, false) : aligned;
        }
        if (n == 0) {
            if (!moreData) {
                // Held whole: the cache already holds the block's front, so a record
                // held while it grows is not copied back at every read.
                if (!droppedFeed && static_cast<size_t>(total) >= cacheSize) {
                    mPosition.cache.append(block + cacheSize, static_cast<size_t>(total) - cacheSize);
                } else {
                    mPosition.cache.assign(block, static_cast<size_t>(total));
                }
                if (cutByRecords) {
                    mCut.KeepHeld(mPosition.filePos, mPosition.cache.size());
                }
                return;
            }
            cutByRecords = false;
            n = aligned != 0 ? aligned : static_cast<int32_t>(readBuffer);
            if (jsonReader) {
                n = LastCompleteRecordEnd(block, n, rolledBack, false);
            } else if (const void* feed = memrchr(block, '\n', static_cast<size_t>(n)); feed != nullptr) {
                // A record of many lines is split after its last whole line: no line is
                // cut in two, only a single line longer than the buffer is.
                n = static_cast<int32_t>(static_cast<const char*>(feed) - block) + 1;
            }
            ReportForcedSplit(StringView(block, static_cast<size_t>(n)), mPosition.filePos + n);
            splitInRecord = true;
        }
        if (n < total) {
            mPosition.cache.assign(block + n, static_cast<size_t>(total - n));
        } else {
            mPosition.cache.clear();
        }
        if (!moreData && fromCheckpoint && mPosition.filePos + total < fileSize) {
            moreData = true;
        }
    }

    if (n > 0) {
        buffer.continuesRecord = std::exchange(mPosition.splitInRecord, splitInRecord);
        const char last = block[n - 1];
        const int32_t textLength = last == '\n' || last == '\0' ? n - 1 : n;
        block[textLength] = '\0';
        buffer.text = StringView(block, static_cast<size_t>(textLength));
        buffer.readLength = n;
        if (mExactlyOnceOption && mExactlyOnceOption->selectedCheckpoint) {
            RangeCheckpointPB& data = mExactlyOnceOption->selectedCheckpoint->data;
            data.set_read_offset(static_cast<uint64_t>(mPosition.filePos));
            data.set_read_length(static_cast<uint64_t>(n));
        }
        mPosition.filePos += n;
        if (cutByRecords) {
            mCut.KeepHeld(mPosition.filePos, mPosition.cache.size());
        }
    } else {
        buffer.text = StringView();
        buffer.readLength = 0;
    }
    LOG_DEBUG(sLogger, ("read size", n)("last file pos", mPosition.filePos));
}

void LogFileReader::ReportForcedSplit(StringView block, int64_t offset) const {
    const std::string head = Head(block, kLogQuoteBytes);
    LOG_WARNING(sLogger,
                ("Log is too long and forced to be split at offset: ", offset)("file: ", mHostLogPath)(
                    "inode: ", mIdentity.GetDevInode().inode)("first 1024B log: ", head));
    SendReaderAlarm(SPLIT_LOG_FAIL_ALARM,
                    "Log is too long and forced to be split at offset: " + std::to_string(offset) + " file: "
                        + mHostLogPath + " inode: " + std::to_string(mIdentity.GetDevInode().inode)
                        + " first 1024B log: " + head + "\n");
}

void LogFileReader::ReadGbkBlock(LogBuffer& buffer, int64_t fileSize, bool& moreData, bool allowRollback) {
    buffer.readOffset = mPosition.filePos;
    const bool forced = !allowRollback;
    const bool descriptorOpen = mLogFileOp.IsOpen() && !mReadingCacheOnly;
    std::unique_ptr<char[]> rawArea;
    char* raw = nullptr;
    int32_t total = 0;
    bool fromCheckpoint = false;
    int64_t readBuffer = sReadBufferSize;
    if (!descriptorOpen) {
        rawArea = std::make_unique<char[]>(mPosition.cache.size() + 1);
        raw = rawArea.get();
        std::memcpy(raw, mPosition.cache.data(), mPosition.cache.size());
        total = static_cast<int32_t>(mPosition.cache.size());
        raw[total] = '\0';
        if (total > 0 && raw[0] == '\n' && mPosition.forceRead) {
            ++raw;
            --total;
            ++mPosition.filePos;
            buffer.readOffset = mPosition.filePos;
        }
        mPosition.forceRead = true;
        moreData = false;
    } else {
        const uint64_t size = NextReadSize(fileSize, fromCheckpoint, readBuffer);
        if (size == 0) {
            return;
        }
        const size_t cacheSize = mPosition.cache.size();
        const size_t capacity = std::max<size_t>(size, cacheSize);
        rawArea = std::make_unique<char[]>(capacity + 1);
        raw = rawArea.get();
        std::memcpy(raw, mPosition.cache.data(), cacheSize);
        int64_t got = 0;
        if (!ReadBehindCache(raw, cacheSize, capacity, allowRollback, got)) {
            return;
        }
        total = static_cast<int32_t>(cacheSize + static_cast<size_t>(got));
        const FileReaderOptions* options = mReaderOptions;
        if (options != nullptr && options->InputType == 2 && !mContainerFormatDetected) {
            DetectContainerFormat();
        }
        if (raw[0] == '\n' && mPosition.forceRead && !fromCheckpoint) {
            ++raw;
            --total;
            ++mPosition.filePos;
            buffer.readOffset = mPosition.filePos;
        }
        mPosition.forceRead = forced;
        moreData = total == readBuffer;
    }

    bool forcedSplit = false;
    // A forced read that found more than the cache may end inside a character too.
    const bool grown = descriptorOpen && static_cast<size_t>(total) > mPosition.cache.size();
    int32_t n = descriptorOpen && (!forced || grown) && !fromCheckpoint ? AlignToCharBoundary(raw, total) : total;
    if (n == 0) {
        if (total == readBuffer) {
            n = total;
            forcedSplit = true;
        } else {
            mPosition.cache.assign(raw, static_cast<size_t>(total));
            return;
        }
    }

    const GbkBlock gbk(raw, n);
    char* text = AllocateBlock(buffer, Padded(gbk.Room() + 2), mHostLogPath.size());
    bool convertible = true;
    const size_t converted = gbk.WriteText(text, convertible);
    if (!convertible && !mEncodingAlarmSent) {
        mEncodingAlarmSent = true;
        SendReaderAlarm(ENCODING_CONVERT_ALARM,
                        "gbk to utf8 conversion unavailable, raw bytes forwarded, file: " + mHostLogPath);
    }

    const bool jsonReader = mContext != nullptr && mContext->RequiringJsonReader();
    int32_t length = static_cast<int32_t>(converted);
    bool insideRecord = false;
    if (!forcedSplit && !fromCheckpoint && (!forced || jsonReader)) {
        int32_t rolledBack = 0;
        mCut.ClearInsideRecord();
        const int32_t m = LastCompleteRecordEnd(text, length, rolledBack, !forced);
        insideRecord = !forced && mPosition.splitInRecord && mCut.InsideRecord();
        if (m == 0) {
            if (!moreData) {
                mPosition.cache.assign(raw, static_cast<size_t>(total));
                buffer.text = StringView();
                buffer.readLength = 0;
                return;
            }
            if (jsonReader) {
                LastCompleteRecordEnd(text, length, rolledBack, false);
            }
            forcedSplit = true;
        } else {
            length = m;
            n = gbk.RawEndWithout(rolledBack);
        }
    }
    if (n < total) {
        mPosition.cache.assign(raw + n, static_cast<size_t>(total - n));
    } else {
        mPosition.cache.clear();
    }
    if (fromCheckpoint && n > 0) {
        // Sent whole, as in the UTF-8 read.
        mPosition.forceRead = raw[n - 1] != '\n';
    }
    if (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\0')) {
        --length;
    }
    text[length] = '\0';
    if (descriptorOpen && !moreData && fromCheckpoint && mPosition.filePos + total < fileSize) {
        moreData = true;
    }
    buffer.text = StringView(text, static_cast<size_t>(length));
    buffer.readLength = n;
    if (n > 0 && mExactlyOnceOption && mExactlyOnceOption->selectedCheckpoint) {
        RangeCheckpointPB& data = mExactlyOnceOption->selectedCheckpoint->data;
        data.set_read_offset(static_cast<uint64_t>(mPosition.filePos));
        data.set_read_length(static_cast<uint64_t>(n));
    }
    mPosition.filePos += n;
    if (n > 0) {
        buffer.continuesRecord = std::exchange(mPosition.splitInRecord, forcedSplit || insideRecord);
    }
    if (forcedSplit) {
        ReportForcedSplit(buffer.text, mPosition.filePos);
    }
    LOG_DEBUG(sLogger, ("read gbk buffer, offset", mPosition.filePos)("origin read", total)("at last read", n));
}

void LogFileReader::DetectContainerFormat() {
    char first[2] = {0, 0};
    if (PreadFromFile(mLogFileOp, first, 1, 0) == 0) {
        first[0] = 0;
    }
    if (first[0] == '{') {
        mContainerLogFormat = 2;
        mLineParsers.push_back(DockerJsonFileParser::Instance());
    } else {
        mContainerLogFormat = 1;
        mLineParsers.push_back(ContainerdTextParser::Instance());
    }
    mContainerFormatDetected = true;
}

int64_t LogFileReader::PreadFromFile(LogFileHandle& file, char* buffer, uint64_t size, int64_t offset) {
    if (buffer == nullptr || size == 0 || !file.IsOpen()) {
        LOG_WARNING(sLogger, ("invalid param", mHostLogPath));
        return 0;
    }
    const auto n = static_cast<int32_t>(file.Pread(buffer, 1, size, offset));
    if (n < 0) {
        LOG_ERROR(sLogger,
                  ("Pread fail to read log file", mHostLogPath)("mPosition.filePos", mPosition.filePos)("size", size)(
                      "offset", offset));
        return 0;
    }
    buffer[n] = '\0';
    return n;
}

std::shared_ptr<RangeCheckpoint> LogFileReader::SelectCheckpointToReplay() {
    ExactlyOnceCursor& cursor = mExactlyOnceOption->cursor;
    ExactlyOnceCursor::Pick pick = cursor.TakeNext(mPosition.filePos, mLastFileSize);
    switch (pick.next) {
        case ExactlyOnceCursor::Next::kNone:
            return nullptr;
        case ExactlyOnceCursor::Next::kRange:
            return std::move(pick.range);
        case ExactlyOnceCursor::Next::kMisfit: {
            const char* problem = pick.range->data.read_length() > kMaxExactlyOnceRangeLength
                ? "checkpoint longer than any read"
                : "current file size does not match last checkpoint";
            LOG_ERROR(sLogger,
                      (problem, mHostLogPath)("file size", mLastFileSize)(
                          "checkpoint", pick.range->data.ShortDebugString()));
            break;
        }
        case ExactlyOnceCursor::Next::kOffsetMismatch:
            LOG_ERROR(sLogger,
                      ("current offset does not match first checkpoint", mHostLogPath)("offset", mPosition.filePos)(
                          "checkpoint", pick.range->data.ShortDebugString()));
            break;
    }
    LOG_ERROR(sLogger,
              ("project", GetProject())("logstore", GetLogstore())("config", GetConfigName())(
                  "log reader queue name", mHostLogPath)("delete all checkpoints to replay",
                                                         cursor.toReplayCheckpoints.size()));
    cursor.DropAll();
    return nullptr;
}

void LogFileReader::SkipCheckpointReplayHole() {
    mPosition.filePos = mExactlyOnceOption->cursor.SkipHole(mPosition.filePos);
}

} // namespace ferrow
