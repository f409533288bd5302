#include "plugin/flusher/file/FlusherFile.h"

#include <json/json.h>
#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "logger/NoFollowRotatingFileSink.h"
#include "monitor/FileWriteFailures.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

const std::string FlusherFile::sName = "flusher_file";

namespace {

// Initialised file flushers of the process; each one's count is its queue target.
std::atomic<uint32_t> sFileFlusherCount{0};

constexpr size_t kKeptRecordBytes = 1 << 20;
// The records of a send go to the writer joined, a few KiB at a time: one message of the
// logging library per record cost more than the serializing (a copy, a queue lock and a
// wake-up of its thread each), while messages of a few KiB keep its queue of 1,024
// messages small.
constexpr size_t kJoinedRecordBytes = 4096;

} // namespace

FlusherFile::FlusherFile() = default;

FlusherFile::~FlusherFile() {
    ReleaseFileWriter(mFileWriter, mWriterName);
}

namespace {

constexpr ParamSpec kFileFlusherKeys[] = {
    Required("FilePath", ParamKind::kString, "file the records are written to, one JSON object a line"),
};

} // namespace

const ParamTable FlusherFile::sParams{kFileFlusherKeys, {}};

bool FlusherFile::Init(const Json::Value& config, Json::Value& /*optionalGoPipeline*/) {
    const CollectionPipelineContext& context = GetContext();
    const std::string target = std::to_string(++sFileFlusherCount);
    GenerateQueueKey(target);
    GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, context, {}, 0);

    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "FilePath", mFilePath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!NoFollowRotatingFileSink::IsUsablePath(mFilePath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }

    std::shared_ptr<FileWriteFailures> failures = FileWriteFailures::Create(
        sName,
        context.GetConfigName(),
        context.GetRegion(),
        context.GetProjectName(),
        context.GetLogstoreName(),
        mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_DISCARD_TOTAL));
    std::shared_ptr<NoFollowRotatingFileSink> sink = NoFollowRotatingFileSink::Create(
        mFilePath,
        mMaxFileSize,
        mMaxFileCount,
        true,
        [failures](size_t lostRecords, const std::string& error) { failures->OnFailure(lostRecords, error); },
        errorMsg);
    if (!sink) {
        return AbortOnParamError(context, sName, "param FilePath cannot be opened: " + errorMsg);
    }

    ReleaseFileWriter(mFileWriter, mWriterName);
    mWriterName = sName + "/" + target;
    mFileWriter = MakeFileWriter(
        mWriterName, sink, mPattern, [failures](const std::string& error) { failures->OnFailure(1, error); });
    mWriteFailures = std::move(failures);

    mBatcher.Init(Json::Value(), this, DefaultFlushStrategyOptions{4294967295U, 0, 0, 0});
    mGroupSerializer = std::make_unique<JsonEventGroupSerializer>(this);
    mSendCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SEND_TOTAL);
    return true;
}

bool FlusherFile::Send(PipelineEventGroup&& group) {
    if (group.IsExactlyOnce()) {
        return SerializeAndPush(std::move(group));
    }
    std::vector<BatchedEventsList> lists;
    // Written as the batcher cuts them: every event is a batch of its own, and the
    // self-monitor's group of one event per file would otherwise hold thousands of
    // batches at once.
    bool wrote = false;
    mBatcher.Add(std::move(group), lists, [this, &wrote](std::vector<BatchedEventsList>& cut) {
        WriteLists(cut);
        wrote = true;
    });
    WriteLists(lists);
    if (wrote || !lists.empty()) {
        mFileWriter->flush();
    }
    return true;
}

bool FlusherFile::Flush(size_t key) {
    BatchedEventsList list;
    mBatcher.FlushQueue(key, list);
    return SerializeAndPush(std::move(list));
}

bool FlusherFile::FlushAll() {
    std::vector<BatchedEventsList> lists;
    mBatcher.FlushAll(lists);
    WriteAll(std::move(lists));
    return true;
}

void FlusherFile::WriteAll(std::vector<BatchedEventsList>&& lists) {
    WriteLists(lists);
    if (!lists.empty()) {
        mFileWriter->flush();
    }
}

void FlusherFile::WriteLists(std::vector<BatchedEventsList>& lists) {
    // Every event is a list of its own: the writer is flushed once after them all, not
    // once per event, which would cost a write of the file per record.
    JoinedRecords joined;
    for (auto& list : lists) {
        for (auto& batch : list) {
            joined.Add(*this, std::move(batch));
        }
    }
    joined.Write(*this);
}

FlusherFile::JoinedRecords::JoinedRecords() : mText(ThreadText()) {
    mText.clear();
}

std::string& FlusherFile::JoinedRecords::ThreadText() {
    // The storage serves every send of the thread, unless a whole exactly-once group
    // made it large.
    thread_local std::string tText;
    return tText;
}

void FlusherFile::JoinedRecords::Add(FlusherFile& flusher, BatchedEvents&& batch) {
    thread_local std::string tRecord;
    if (!flusher.Serialize(std::move(batch), tRecord)) {
        return;
    }
    if (mRecords > 0) {
        // What the writer puts after every record, here between two.
        mText += spdlog::details::os::default_eol;
    }
    mText += tRecord;
    ++mRecords;
    if (tRecord.capacity() > kKeptRecordBytes) {
        std::string().swap(tRecord);
    }
    if (mText.size() >= kJoinedRecordBytes) {
        Write(flusher);
    }
}

void FlusherFile::JoinedRecords::Write(FlusherFile& flusher) {
    if (mRecords == 0) {
        return;
    }
    // The source line tells the sink how many records the message joins.
    flusher.mFileWriter->log(spdlog::source_loc(nullptr, static_cast<int>(mRecords), nullptr), spdlog::level::info,
                             spdlog::string_view_t(mText));
    AddCounter(flusher.mSendCnt, mRecords);
    mRecords = 0;
    mText.clear();
    if (mText.capacity() > kKeptRecordBytes) {
        std::string().swap(mText);
    }
}

bool FlusherFile::Serialize(BatchedEvents&& batch, std::string& text) {
    std::string errorMsg;
    if (!mGroupSerializer->DoSerialize(std::move(batch), text, errorMsg)) {
        LOG_ERROR(sLogger, ("serialize pipeline event group error", errorMsg)("config", GetContext().GetConfigName()));
        return false;
    }
    return true;
}

bool FlusherFile::SerializeAndPush(PipelineEventGroup&& group) {
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    std::shared_ptr<RangeCheckpoint> checkpoint = group.GetExactlyOnceCheckpoint();
    Write(BatchedEvents(std::move(group.MutableEvents()),
                        SizedMap(group.GetTags()),
                        std::move(buffer),
                        group.GetMetadata(EventGroupMetaKey::SOURCE_ID),
                        std::move(checkpoint)));
    mFileWriter->flush();
    return true;
}

bool FlusherFile::SerializeAndPush(BatchedEventsList&& list) {
    JoinedRecords joined;
    for (auto& batch : list) {
        joined.Add(*this, std::move(batch));
    }
    joined.Write(*this);
    mFileWriter->flush();
    return true;
}

void FlusherFile::Write(BatchedEvents&& batch) {
    JoinedRecords record;
    record.Add(*this, std::move(batch));
    record.Write(*this);
}

} // namespace ferrow
