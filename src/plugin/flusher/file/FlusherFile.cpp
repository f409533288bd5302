#include "plugin/flusher/file/FlusherFile.h"

#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/flusher/file/NoFollowRotatingFileSink.h"

namespace ferrow {

const std::string FlusherFile::sName = "flusher_file";

namespace {

// Initialised file flushers of the process; each one's count is its queue target.
std::atomic<uint32_t> sFileFlusherCount{0};

// One line about failed writes at most this often, with what was lost since.
constexpr std::chrono::seconds kFailureLogInterval(60);
constexpr int kWriterDrainWaitMs = 2000;

} // namespace

// What the writer reports failures to: counted, logged rate-limited and alarmed with
// the pipeline's labels, copied here because the writer may outlive the pipeline.
struct FlusherFile::WriteFailures {
    void OnFailure(size_t lostRecords, const std::string& error) {
        AddCounter(mDiscardCnt, lostRecords);
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                               "failed to write file: " + error + "\tlost records: "
                                                   + std::to_string(lostRecords) + "\tmodule: " + FlusherFile::sName
                                                   + "\tconfig: " + mConfigName,
                                               mRegion,
                                               mProject,
                                               mConfigName,
                                               mLogstore);
        const uint64_t lostSince = mLostSinceLog.fetch_add(lostRecords) + lostRecords;
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t last = mLastLog.load();
        if (last != 0 && now - last < kFailureLogInterval.count()) {
            return;
        }
        if (!mLastLog.compare_exchange_strong(last, now)) {
            return;
        }
        mLostSinceLog.fetch_sub(lostSince);
        LOG_ERROR(sLogger,
                  ("failed to write file", error)("lost records", lostSince)("action", "discard data")(
                      "module", FlusherFile::sName)("config", mConfigName));
    }

    std::string mConfigName;
    std::string mRegion;
    std::string mProject;
    std::string mLogstore;
    CounterPtr mDiscardCnt;
    std::atomic<int64_t> mLastLog{0};
    std::atomic<uint64_t> mLostSinceLog{0};
};

FlusherFile::FlusherFile() = default;

FlusherFile::~FlusherFile() {
    if (!mFileWriter) {
        return;
    }
    mFileWriter->flush();
    spdlog::drop(mWriterName);
    // Every queued record holds the writer: once this is the last holder, the pool has
    // written them all, and the writer and its file go here rather than on the pool's
    // thread. Bounded: a stalled file must not hold up a pipeline change for long.
    for (int waited = 0; waited < kWriterDrainWaitMs && mFileWriter.use_count() > 1; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FlusherFile::Init(const Json::Value& config, Json::Value& /*optionalGoPipeline*/) {
    const CollectionPipelineContext& context = GetContext();
    const std::string target = std::to_string(++sFileFlusherCount);
    GenerateQueueKey(target);
    SenderQueueManager::GetInstance()->CreateQueue(mQueueKey, mPluginID, context, {}, 0);

    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "FilePath", mFilePath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    // Rotation moves the file away and writing goes into it: a link or a device named
    // by a configuration must not be touched.
    struct stat st {};
    if (::lstat(mFilePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return AbortOnParamError(
            context, sName, "param FilePath is a symbolic link or not a regular file: " + mFilePath);
    }

    auto failures = std::make_shared<WriteFailures>();
    failures->mConfigName = context.GetConfigName();
    failures->mRegion = context.GetRegion();
    failures->mProject = context.GetProjectName();
    failures->mLogstore = context.GetLogstoreName();
    failures->mDiscardCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_DISCARD_TOTAL);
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

    if (mFileWriter) {
        mFileWriter->flush();
        spdlog::drop(mWriterName);
    }
    mWriterName = sName + "/" + target;
    if (std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool()) {
        mFileWriter = std::make_shared<spdlog::async_logger>(
            mWriterName, sink, std::move(pool), spdlog::async_overflow_policy::block);
    } else {
        // Without the agent's asynchronous logging the records are written on the
        // calling thread.
        mFileWriter = std::make_shared<spdlog::logger>(mWriterName, sink);
    }
    mFileWriter->set_pattern(mPattern, spdlog::pattern_time_type::local);
    mFileWriter->set_error_handler(
        [failures](const std::string& error) { failures->OnFailure(1, error); });
    try {
        spdlog::register_logger(mFileWriter);
    } catch (const spdlog::spdlog_ex& e) {
        LOG_WARNING(sLogger, ("failed to register file writer", e.what())("config", context.GetConfigName()));
    }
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
    mBatcher.Add(std::move(group), lists);
    for (auto& list : lists) {
        SerializeAndPush(std::move(list));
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
    for (auto& list : lists) {
        SerializeAndPush(std::move(list));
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
    for (auto& batch : list) {
        Write(std::move(batch));
    }
    mFileWriter->flush();
    return true;
}

void FlusherFile::Write(BatchedEvents&& batch) {
    std::string text;
    std::string errorMsg;
    if (!mGroupSerializer->DoSerialize(std::move(batch), text, errorMsg)) {
        LOG_ERROR(sLogger, ("serialize pipeline event group error", errorMsg)("config", GetContext().GetConfigName()));
        return;
    }
    mFileWriter->log(spdlog::level::info, spdlog::string_view_t(text));
    AddCounter(mSendCnt, 1);
}

} // namespace ferrow
