/*
 * Runs the threads that pop event groups from the process queues, put each through its pipeline's
 * processors, and then either give the result to the pipeline to send or serialize it as log
 * groups for the Go plugins. Init starts the threads and each loops in Run, handing one item at a
 * time to ProcessItem and sleeping on the queues when a pop fails. Stopping means raising mIsFlush
 * and triggering the queues: a thread ends by itself once its pop fails and all queues are empty.
 * Thread 0 also flushes due batches, so its sleep may be shorter.
 */
#include "runner/ProcessorRunner.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/serializer/LogGroupWriter.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "common/IdleWait.h"
#include "common/ThreadCacheRelease.h"
#include "common/ThreadEnd.h"
#include "common/ThreadName.h"
#include "go_pipeline/FerrowPlugin.h"
#include "logger/Logger.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"

// Compared in whole, truncated seconds, so two passes can lie closer together than the interval:
// with 1, a pass at 10.9 s and one at 11.0 s count as 1 second apart.
DEFINE_int32(default_flush_merged_buffer_interval, 1, "default flush merged buffer, seconds");
DEFINE_int32(processor_runner_exit_timeout_sec, 60, "");

namespace ferrow {

namespace {
// While the runner stops, the threads look at the queues this often as they drain.
constexpr int64_t kProcessorIdleWaitMs = 100;
constexpr char kTopicTag[] = "__topic__";
constexpr char kLogGroupCategory = 0x12;

// Gives the in-flight count back to the pipeline the pop raised it on, whatever path
// the item takes, so that the pipeline's Stop neither waits for ever nor returns early.
class InProcessRelease {
public:
    // Moving the pointer in leaves the item without it, so the count is given back once; a null
    // pipeline makes the destructor do nothing.
    explicit InProcessRelease(std::shared_ptr<CollectionPipeline>&& pipeline) : mPipeline(std::move(pipeline)) {}
    ~InProcessRelease() {
        if (mPipeline) {
            mPipeline->SubInProcessCount();
        }
    }
    InProcessRelease(const InProcessRelease&) = delete;
    InProcessRelease& operator=(const InProcessRelease&) = delete;

private:
    std::shared_ptr<CollectionPipeline> mPipeline;
};

void LogPipelineGone(const std::string& configName) {
    LOG_INFO(sLogger,
             ("pipeline not found during processing, perhaps due to config deletion", "discard data")("config",
                                                                                                      configName));
}

int64_t ToSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

int64_t ToMilliseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}
} // namespace

ProcessorRunner::ProcessorRunner(uint32_t threadCount,
                                 ProcessQueueManager* queues,
                                 const CollectionPipelineManager* pipelines)
    : mThreadCount(threadCount), mQueues(queues), mPipelines(pipelines) {
}

// The flag is raised only if a thread still runs, so a runner that was stopped in time or never
// started leaves the queues alone. A running thread drains the queues before it ends, so
// destruction can take as long as that.
ProcessorRunner::~ProcessorRunner() {
    const bool running = std::any_of(mThreadRes.begin(), mThreadRes.end(), [](const std::future<void>& result) {
        return result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
    if (running) {
        mIsFlush.store(true);
        mQueues->Trigger();
    }
    // Each future's destructor waits for its thread.
    mThreadRes.clear();
}

void ProcessorRunner::SetSleeper(Sleeper sleeper) {
    mSleeper = OrRealSleep(std::move(sleeper));
}

// The threads call the clock without a lock, so it is to be set while none of them runs.
void ProcessorRunner::SetClock(WallClock clock) {
    mClock = OrSystemClock(std::move(clock));
}

void ProcessorRunner::Init() {
    mQueues->SetProcessThreadCount(mThreadCount);
    // A batch opened on another thread may fall due before thread 0 would wake.
    TimeoutFlushManager::GetInstance()->SetWakeUp([queues = mQueues] { queues->TriggerFlushWaiter(); });
    // Zero lets the interval test pass on thread 0's first loop.
    mLastFlushBatchTime = 0;
    // Waits for the threads of an earlier run, which its Stop let drain the queues.
    mThreadRes.clear();
    mThreadRes.reserve(mThreadCount);
    // Lowered only after the old threads have ended: lowered sooner, it would keep them looping
    // and the clear above would never return.
    mIsFlush.store(false);
    for (uint32_t threadNo = 0; threadNo < mThreadCount; ++threadNo) {
        // The async policy forces a real thread, and makes the future's destructor wait for it,
        // which the clear calls rely on.
        mThreadRes.push_back(std::async(std::launch::async, &ProcessorRunner::Run, this, threadNo));
    }
}

void ProcessorRunner::Stop() {
    Stop(std::chrono::seconds(std::max(FLAGS_processor_runner_exit_timeout_sec, 0)));
}

// The timeout applies to each thread anew: with 4 threads and 60 seconds the call can last up to
// 240 seconds.
void ProcessorRunner::Stop(std::chrono::seconds timeout) {
    mIsFlush.store(true);
    mQueues->Trigger();
    for (size_t threadNo = 0; threadNo < mThreadRes.size(); ++threadNo) {
        std::future<void>& result = mThreadRes[threadNo];
        // A thread that is late stays in mThreadRes, so a later Init or the destructor still waits
        // for it.
        if (WaitForThreadEnd(result, timeout)) {
            LOG_INFO(sLogger, ("processor runner", "stopped successfully")("threadNo", threadNo));
        } else {
            LOG_WARNING(sLogger, ("processor runner", "forced to stopped")("threadNo", threadNo));
        }
    }
}

bool ProcessorRunner::PushQueue(
    QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes, bool wake) {
    return mQueues->PushWaitingForRoom(key, inputIndex, std::move(group), retryTimes, wake, mSleeper);
}

void ProcessorRunner::Run(uint32_t threadNo) {
    SetThreadName(("processor/" + std::to_string(threadNo)).c_str());
    LOG_INFO(sLogger, ("processor runner", "started")("thread no", threadNo));
    sThreadNo = threadNo;

    MetricsRecordRef metrics;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        metrics,
        METRIC_CATEGORY_RUNNER,
        {{METRIC_LABEL_KEY_RUNNER_NAME, "processor_runner"}, {"thread_no", std::to_string(threadNo)}});
    const CounterPtr inGroups = metrics.CreateCounter(METRIC_IN_EVENT_GROUPS_TOTAL);
    const CounterPtr inEvents = metrics.CreateCounter(METRIC_IN_EVENTS_TOTAL);
    const CounterPtr inSize = metrics.CreateCounter(METRIC_IN_SIZE_BYTES);
    const IntGaugePtr lastRunTime = metrics.CreateIntGauge("last_run_time");

    ProcessQueueManager* queues = mQueues;
    EventPool& pool = GetThreadLocalEventPool();
    // One list for every item of the thread: its room is allocated once.
    std::vector<PipelineEventGroup> groups;
    // When the last item was taken, and whether the allocator cache was handed back since.
    int64_t lastWorkMs = 0;
    bool workedSinceRelease = false;
    const int64_t releaseAfterMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(kThreadCacheIdleRelease).count();
    while (true) {
        const int64_t now = ToSeconds(mClock());
        // Ahead of the pop, so that a steady flow of items cannot hold back due batches.
        if (threadNo == 0 && now - mLastFlushBatchTime >= FLAGS_default_flush_merged_buffer_interval) {
            TimeoutFlushManager::GetInstance()->FlushTimeoutBatch();
            mLastFlushBatchTime = now;
        }
        SetIntGauge(lastRunTime, static_cast<uint64_t>(now));

        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        if (!queues->PopItem(threadNo, item, configName)) {
            // The flag alone ends nothing: while any queue holds an item, the thread goes on
            // popping and waiting.
            if (mIsFlush.load() && queues->IsAllQueueEmpty()) {
                // Stop woke one thread: each that ends wakes the next.
                queues->Trigger();
                break;
            }
            // Looked at only after a failed pop, so a busy thread keeps its cache; clearing the
            // flag limits this to one release per idle spell.
            if (workedSinceRelease && ToMilliseconds(mClock()) - lastWorkMs >= releaseAfterMs) {
                ReleaseThreadCache();
                workedSinceRelease = false;
            }
            queues->Wait(IdleWaitMs(threadNo), threadNo == 0);
            continue;
        }
        // Read before the item's events leave the thread: whoever sees them processed
        // and then lets time pass finds the idle spell counted from here, not from a
        // moment the thread took later.
        lastWorkMs = ToMilliseconds(mClock());
        workedSinceRelease = true;
        // Counted now because ProcessItem moves the event group out of the item.
        AddCounter(inEvents, item->mEventGroup.GetEvents().size());
        AddCounter(inGroups, 1);
        AddCounter(inSize, item->mEventGroup.DataSize());

        ProcessItem(*item, configName, groups);
        // The list and the item let go of what they hold before the pool is checked; the list must
        // also be empty for the next item.
        groups.clear();
        item.reset();
        pool.CheckGC();
    }
}

int64_t ProcessorRunner::IdleWaitMs(uint32_t threadNo) const {
    if (mIsFlush.load()) {
        return kProcessorIdleWaitMs;
    }
    const int64_t longest = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleRefreshInterval).count();
    if (threadNo != 0) {
        return longest;
    }
    // Pushes, feedback and newly opened batches wake the threads; thread 0 also wakes
    // when the earliest open batch falls due, no sooner than a flush interval after its
    // last flush.
    const int64_t untilDue = TimeoutFlushManager::GetInstance()->MillisecondsToNextDue();
    if (untilDue == TimeoutFlushManager::kNoneDue) {
        return longest;
    }
    const int64_t nextPass = mLastFlushBatchTime + static_cast<int64_t>(FLAGS_default_flush_merged_buffer_interval);
    // With an interval of 1, a last flush at 100 s and a clock of 100,300 ms, this is 700. A batch
    // due in 200 ms then gives a wait of 700: waking sooner would find Run's interval test unmet,
    // and the thread would spin. If both times have passed, the clamp turns the negative value
    // into 0.
    const int64_t untilPass = nextPass * 1000 - ToMilliseconds(mClock());
    return std::clamp(std::max(untilDue, untilPass), int64_t{0}, longest);
}

void ProcessorRunner::ProcessItem(ProcessQueueItem& item,
                                  const std::string& configName,
                                  std::vector<PipelineEventGroup>& groups) {
    // Declared first, so it is destroyed after the other locals and the count covers processing
    // and sending on each return path.
    const InProcessRelease release(std::move(item.mInProcessPipeline));
    const CollectionPipelineManager* manager = mPipelines;

    // An item queued before its pipeline was replaced is processed by the pipeline that
    // read it and sent by the one that runs now.
    const bool carriesPipeline = item.mPipeline != nullptr;
    if (!carriesPipeline) {
        item.mPipeline = manager->FindConfigByName(configName);
        if (!item.mPipeline) {
            LogPipelineGone(configName);
            return;
        }
    }
    const auto& events = item.mEventGroup.GetEvents();
    // Worked out before processing, since `events` refers into the group that is moved away next.
    // The first event stands for the whole group, and an empty group is no log group.
    const bool isLogGroup = !events.empty() && events[0]->GetType() == PipelineEvent::Type::LOG;

    groups.push_back(std::move(item.mEventGroup));
    item.mPipeline->Process(groups, item.mInputIndex);

    if (carriesPipeline) {
        item.mPipeline = manager->FindConfigByName(configName);
        if (!item.mPipeline) {
            LogPipelineGone(configName);
            return;
        }
    }
    CollectionPipeline& pipeline = *item.mPipeline;
    const CollectionPipelineContext& context = pipeline.GetContext();
    if (!context.IsFlushingThroughExtendedPipeline()) {
        pipeline.Send(std::move(groups));
        return;
    }
    if (!isLogGroup) {
        return;
    }
    const bool enableNanosecond = context.GetGlobalConfig().mEnableTimestampNanosecond;
    std::string bytes;
    std::string errorMsg;
    for (const PipelineEventGroup& group : groups) {
        // The serializer appends, so without this the previous group's bytes would go out again in
        // front of the next.
        bytes.clear();
        if (SerializeToLogGroup(group, enableNanosecond, context.GetLogstoreName(), bytes, errorMsg)) {
            FerrowPlugin::GetInstance()->ProcessLogGroup(
                context.GetConfigName(), bytes, std::string(group.GetMetadata(EventGroupMetaKey::SOURCE_ID)));
            continue;
        }
        LOG_WARNING(context.GetLogger(),
                    ("failed to serialize event group", errorMsg)("action", "discard data")("config",
                                                                                           context.GetConfigName()));
        context.GetAlarm().SendAlarm(SERIALIZE_FAIL_ALARM,
                                     "failed to serialize event group: " + errorMsg
                                         + "\taction: discard data\tconfig: " + context.GetConfigName(),
                                     context.GetRegion(),
                                     context.GetProjectName(),
                                     context.GetConfigName(),
                                     context.GetLogstoreName());
    }
}

// Appends the group to `out` in two passes, sizing and writing. On false, `out` is untouched and
// `errorMsg` tells why. Both passes must count the same fields under the same conditions: the
// second writes each log's length ahead of its contents, so a field missed in the count would
// leave the output unreadable.
bool ProcessorRunner::SerializeToLogGroup(const PipelineEventGroup& group,
                                          bool enableNanosecond,
                                          const std::string& logstore,
                                          std::string& out,
                                          std::string& errorMsg) {
    // Sized first, so that a group over the limit is refused before a byte is written
    // and a fitting one is written into room reserved once. Unsigned 64-bit throughout:
    // a group of 2 GiB or more must not pass as a negative size.
    uint64_t size = 0;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        // One event of another type refuses the whole group, so the writing pass can cast each
        // event without asking its type again.
        if (event->GetType() != PipelineEvent::Type::LOG) {
            errorMsg = "unsupported event type in event group";
            return false;
        }
        const LogEvent& log = event.Cast<LogEvent>();
        // One key byte plus the varint time: 1,700,000,000 takes 5 bytes at 7 bits each, so 6 in
        // all.
        uint64_t body = 1 + loggroup::VarintSize(static_cast<uint32_t>(log.GetTimestamp()));
        for (const auto& [key, value] : log) {
            body += GetLogContentSize(key.size(), value.size());
        }
        // Asks whether a nanosecond part is present; the 5 must equal what SerializeLogTimeNs
        // writes.
        if (enableNanosecond && log.GetTimestampNanosecond()) {
            body += 5;
        }
        // Key byte, length and contents: a body of 200 bytes adds 1 + 2 + 200 = 203.
        size += 1 + loggroup::VarintSize(body) + body;
    }
    for (const auto& [key, value] : group.GetTags()) {
        size += key == kTopicTag ? GetStringFieldSize(value.size()) : GetLogTagSize(key.size(), value.size());
    }
    size += GetStringFieldSize(logstore.size());

    // A negative flag counts as 0, which would refuse any group with an event; a group exactly at
    // the limit passes.
    const uint64_t limit = static_cast<uint64_t>(std::max(FLAGS_max_send_log_group_size, 0));
    if (size > limit) {
        errorMsg = "log group exceeds size limit\tgroup size: " + std::to_string(size)
            + "\tsize limit: " + std::to_string(limit);
        return false;
    }

    out.reserve(out.size() + size);
    for (const PipelineEventPtr& event : group.GetEvents()) {
        const LogEvent& log = event.Cast<LogEvent>();
        const uint32_t seconds = static_cast<uint32_t>(log.GetTimestamp());
        const bool hasNs = enableNanosecond && log.GetTimestampNanosecond();
        uint64_t body = 1 + loggroup::VarintSize(seconds) + (hasNs ? 5 : 0);
        for (const auto& [key, value] : log) {
            body += GetLogContentSize(key.size(), value.size());
        }
        SerializeLogHeader(out, body);
        out.push_back(loggroup::kLogTime);
        loggroup::AppendVarint(out, seconds);
        for (const auto& [key, value] : log) {
            SerializeLogContent(out, key, value);
        }
        if (hasNs) {
            SerializeLogTimeNs(out, *log.GetTimestampNanosecond());
        }
    }
    // Follows the logs and precedes the tags; its bytes were counted through GetStringFieldSize.
    loggroup::AppendLengthDelimited(out, kLogGroupCategory, StringView(logstore));
    for (const auto& [key, value] : group.GetTags()) {
        if (key == kTopicTag) {
            SerializeLogGroupTopic(out, value);
        } else {
            SerializeLogGroupTag(out, key, value);
        }
    }
    return true;
}

} // namespace ferrow
