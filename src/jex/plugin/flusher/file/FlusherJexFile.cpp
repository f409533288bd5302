/*
 * Turns event groups into text records and hands each to a logger whose sink is a size-rotated
 * file. Send and the two flush calls collect batches from mBatcher, the serializer makes records
 * of them, and the logger writes a line for each record that is not empty; exactly-once groups
 * skip the batcher and become one line. Init must have succeeded before any of these run, as it
 * creates the serializer and the logger. Across flushers the process shares a counter, which keeps
 * queue and logger names apart, and a table of open sinks.
 */
#include "jex/plugin/flusher/file/FlusherJexFile.h"

#include <json/json.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/ParamExtractor.h"
#include "jex/plugin/serializer/JexSerializer.h"
#include "logger/Logger.h"
#include "logger/NoFollowRotatingFileSink.h"
#include "monitor/FileWriteFailures.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

const std::string FlusherJexFile::sName = "flusher_jex_file";

namespace {

// Initialised flushers of this type in the process; each one's count is its queue
// target and names its writer.
std::atomic<uint32_t> sJexFileFlusherCount{0};

// The open sinks by canonical path: two sinks rotating one file would rename each
// other's files away. A pipeline replaced in place builds its new flusher before the
// old one goes, and the new one takes over the old one's sink.
class SharedSinks {
public:
    static SharedSinks& Instance() {
        static SharedSinks sInstance;
        return sInstance;
    }

    // Returns the open sink for the file or creates one; null with `error` set when it cannot be
    // created. An existing sink is returned as it is, so the sizes and the failure callback of the
    // flusher that opened it stay in force and those of the later caller are not used.
    std::shared_ptr<NoFollowRotatingFileSink> Get(const std::string& path,
                                                  size_t maxFileSize,
                                                  size_t maxFiles,
                                                  const std::shared_ptr<FileWriteFailures>& failures,
                                                  std::string& error) {
        const std::string key = CanonicalKey(path);
        // Held across the creation too: otherwise two flushers starting together could both find
        // no sink and open the same file twice.
        std::lock_guard<std::mutex> lock(mMutex);
        // The map holds weak pointers, so a sink lives only as long as some writer uses it. An
        // expired entry gives null here and is replaced below.
        if (std::shared_ptr<NoFollowRotatingFileSink> sink = mSinks[key].lock()) {
            return sink;
        }
        std::shared_ptr<NoFollowRotatingFileSink> sink = NoFollowRotatingFileSink::Create(
            path,
            maxFileSize,
            maxFiles,
            false,
            [failures](size_t lostRecords, const std::string& reason) { failures->OnFailure(lostRecords, reason); },
            error);
        if (sink) {
            mSinks[key] = sink;
        } else {
            // The lookup above has already inserted an empty entry for the key; a failed creation
            // takes it out again.
            mSinks.erase(key);
        }
        return sink;
    }

private:
    // The file's directory resolved (links and dots), then its name: the same file
    // however a configuration spells it.
    static std::string CanonicalKey(const std::string& path) {
        // weakly_canonical accepts directories that do not exist yet. If /a/link points to /b,
        // then /a/link/x.log and /b/x.log both give the key /b/x.log. On an error the path is only
        // tidied as text, with its links unresolved.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        const std::filesystem::path dir = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
        return ec ? absolute.lexically_normal().string() : (dir / absolute.filename()).string();
    }

    std::mutex mMutex;
    std::map<std::string, std::weak_ptr<NoFollowRotatingFileSink>> mSinks;
};

} // namespace

FlusherJexFile::FlusherJexFile() = default;

FlusherJexFile::~FlusherJexFile() {
    ReleaseFileWriter(mFileWriter, mWriterName);
}

namespace {

constexpr ParamSpec kJexFileFlusherKeys[] = {
    Required("FilePath", ParamKind::kString, "file the records are written to, each followed by a separator"),
};

} // namespace

const ParamTable FlusherJexFile::sParams{kJexFileFlusherKeys, {}};

// The number is taken before anything can fail, so a failed Init uses it up and no later flusher
// gets the same queue target or writer name. The first flusher gets "1" and the writer
// "flusher_jex_file-1".
bool FlusherJexFile::Init(const Json::Value& config, Json::Value& /*optionalGoPipeline*/) {
    const CollectionPipelineContext& context = GetContext();
    const std::string target = std::to_string(++sJexFileFlusherCount);
    GenerateQueueKey(target);
    GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, context, {}, 0);

    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "FilePath", mFilePath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!NoFollowRotatingFileSink::IsUsablePath(mFilePath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }

    // Shared by two callbacks: the sink reports how many records it lost, the writer reports one
    // per error. Both hold the pointer by value, so it outlives this call and, in a shared sink,
    // possibly this flusher.
    std::shared_ptr<FileWriteFailures> failures = FileWriteFailures::Create(
        sName, context.GetConfigName(), context.GetRegion(), context.GetProjectName(), context.GetLogstoreName());
    std::shared_ptr<NoFollowRotatingFileSink> sink
        = SharedSinks::Instance().Get(mFilePath, mMaxFileSize, mMaxFileCount, failures, errorMsg);
    if (!sink) {
        return AbortOnParamError(context, sName, "param FilePath cannot be opened: " + errorMsg);
    }
    // Must come before mWriterName changes, as the old writer is released under its old name.
    ReleaseFileWriter(mFileWriter, mWriterName);
    mWriterName = sName + "-" + target;
    mFileWriter = MakeFileWriter(
        mWriterName, sink, mPattern, [failures](const std::string& error) { failures->OnFailure(1, error); });

    // The empty JSON value means that no batching settings are taken from the configuration; the
    // strategy given here applies.
    mBatcher.Init(Json::Value(), this, DefaultFlushStrategyOptions{4294967295U, 0, 0, 0});
    mSerializer = std::make_unique<JexEventGroupSerializer>(this, false);
    mSendCnt = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_FLUSHER_SEND_TOTAL);
    return true;
}

// An exactly-once group stays whole, since its checkpoint covers the group and travels with the
// one batch made from it.
bool FlusherJexFile::Send(PipelineEventGroup&& group) {
    if (group.IsExactlyOnce()) {
        return SerializeAndPush(std::move(group));
    }
    std::vector<BatchedEventsList> lists;
    mBatcher.Add(std::move(group), lists);
    return SerializeAndPush(std::move(lists));
}

bool FlusherJexFile::Flush(size_t key) {
    std::vector<BatchedEventsList> lists(1);
    mBatcher.FlushQueue(key, lists[0]);
    return SerializeAndPush(std::move(lists));
}

bool FlusherJexFile::FlushAll() {
    std::vector<BatchedEventsList> lists;
    mBatcher.FlushAll(lists);
    return SerializeAndPush(std::move(lists));
}

bool FlusherJexFile::SerializeAndPush(PipelineEventGroup&& group) {
    // The events hold views into the group's buffer, so the batch takes a share of that buffer to
    // keep the text alive while it is serialized.
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    std::shared_ptr<RangeCheckpoint> checkpoint = group.GetExactlyOnceCheckpoint();
    BatchedEvents batch(std::move(group.MutableEvents()),
                        SizedMap(group.GetTags()),
                        std::move(buffer),
                        group.GetMetadata(EventGroupMetaKey::SOURCE_ID),
                        std::move(checkpoint));
    JexRecords records;
    std::string errorMsg;
    if (!mSerializer->DoSerializeRecords(std::move(batch), records, errorMsg)) {
        ReportSerializeFailure(errorMsg);
        return false;
    }
    std::string_view text = records.mText;
    // The writer ends each line itself, so one final line feed is dropped to avoid a blank line;
    // "a\n\n" keeps its first.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    mFileWriter->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
    mFileWriter->flush();
    return true;
}

// A batch that fails is reported and skipped while the others are still written; the result is
// then false although part of the data reached the writer.
bool FlusherJexFile::SerializeAndPush(std::vector<BatchedEventsList>&& lists) {
    bool ok = true;
    bool written = false;
    // Reused for all batches: the views that Record returns must be consumed before the next batch
    // is serialized into it.
    JexRecords records;
    for (auto& list : lists) {
        for (auto& batch : list) {
            std::string errorMsg;
            if (!mSerializer->DoSerializeRecords(std::move(batch), records, errorMsg)) {
                ReportSerializeFailure(errorMsg);
                ok = false;
                continue;
            }
            // The joined text ends with the separator, never with a line feed: a record's
            // own final line feed stays and is followed by the writer's.
            for (size_t i = 0; i < records.Count(); ++i) {
                const std::string_view record = records.Record(i);
                if (!record.empty()) {
                    mFileWriter->log(spdlog::level::info, spdlog::string_view_t(record.data(), record.size()));
                    written = true;
                }
            }
        }
    }
    // One flush for the whole call: every event is a batch of its own, and a flush per
    // batch would write each line with a system call of its own.
    if (written) {
        mFileWriter->flush();
    }
    return ok;
}

void FlusherJexFile::ReportSerializeFailure(const std::string& errorMsg) const {
    const CollectionPipelineContext& context = GetContext();
    LOG_ERROR(sLogger, ("serialize pipeline event group error", errorMsg)("config", context.GetConfigName()));
    SendSerializeFailAlarm(context, sName, errorMsg);
}

} // namespace ferrow
