// The processing threads' runner. Producers hand it event groups for a pipeline's
// process queue; N processing threads pop them, run them through their pipeline and
// hand the result to the pipeline's flushers, or to the plug-in host as LogGroup bytes
// when the pipeline continues there. Thread 0 also drives the timed flush of batches.
// Other components read the number of the processing thread they run on, set by each
// processing thread when it starts.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"

DECLARE_int32(default_flush_merged_buffer_interval);
DECLARE_int32(processor_runner_exit_timeout_sec);

namespace ferrow {

class CollectionPipelineManager;
class PipelineEventGroup;
class ProcessQueueManager;
struct ProcessQueueItem;

class ProcessorRunner {
public:
    // The number every thread holds until a processing thread sets its own; no
    // processing thread has it, so per-thread tables indexed by the number miss.
    static constexpr uint32_t kNoThreadNo = std::numeric_limits<uint32_t>::max();

    // 0 to the processing-thread count - 1 on a processing thread, kNoThreadNo elsewhere.
    static inline thread_local uint32_t sThreadNo = kNoThreadNo;

    // The agent's runner, with the configured number of processing threads: its
    // processing road's.
    static ProcessorRunner* GetInstance();

    // The agent uses GetInstance; tests build runners of their own size. The threads pop
    // from `queues` and run each item through the pipeline `pipelines` holds under its
    // configuration's name; both outlive the runner.
    ProcessorRunner(uint32_t threadCount, ProcessQueueManager* queues, const CollectionPipelineManager* pipelines);
    // Stops threads still running and waits for them to end.
    ~ProcessorRunner();
    ProcessorRunner(const ProcessorRunner&) = delete;
    ProcessorRunner& operator=(const ProcessorRunner&) = delete;

    // Starts the processing threads and tells the process queue manager their number.
    // Once per Stop.
    void Init();
    // Lets every thread drain the process queues and end, waiting up to
    // processor_runner_exit_timeout_sec (or `timeout`) for each; a thread that does not
    // end in time is reported and left running.
    void Stop();
    void Stop(std::chrono::seconds timeout);

    // Offers the group to the key's process queue up to `retryTimes` times, 10 ms
    // apart on the runner's sleeper, as ProcessQueueManager::PushWaitingForRoom.
    bool PushQueue(
        QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes = 1, bool wake = true);

    // The LogGroup encoding of a group of log events for the plug-in host: contents in
    // order, "__topic__" as Topic, the other tags as LogTags, Time_ns only with
    // `enableNanosecond`, Category = `logstore`. False, with `errorMsg` set and `out`
    // untouched, for an event that is not a log or a group over max_send_log_group_size.
    static bool SerializeToLogGroup(const PipelineEventGroup& group,
                                    bool enableNanosecond,
                                    const std::string& logstore,
                                    std::string& out,
                                    std::string& errorMsg);

    // The pause between two push attempts; empty restores a real sleep.
    void SetSleeper(Sleeper sleeper);
    // What the timed flush reads; empty restores the system clock. Before Init.
    void SetClock(WallClock clock);

    uint32_t GetThreadCount() const { return mThreadCount; }

private:
    void Run(uint32_t threadNo);
    // How long an idle thread waits for work before its next pass.
    int64_t IdleWaitMs(uint32_t threadNo) const;
    // Takes the item through its pipeline; `groups` is the thread's reused list.
    void ProcessItem(ProcessQueueItem& item, const std::string& configName, std::vector<PipelineEventGroup>& groups);

    const uint32_t mThreadCount;
    ProcessQueueManager* const mQueues;
    const CollectionPipelineManager* const mPipelines;
    std::vector<std::future<void>> mThreadRes;
    std::atomic<bool> mIsFlush{false};
    // Read and written by thread 0 only.
    int64_t mLastFlushBatchTime = 0;
    Sleeper mSleeper = &RealSleep;
    WallClock mClock = &SystemClockNow;
};

} // namespace ferrow
