// The processing threads' runner. Producers hand it event groups for a pipeline's
// process queue; other components read the number of the processing thread they run on,
// set by each processing thread when it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"

namespace ferrow {

class PipelineEventGroup;

class ProcessorRunner {
public:
    // The number every thread holds until a processing thread sets its own; no
    // processing thread has it, so per-thread tables indexed by the number miss.
    static constexpr uint32_t kNoThreadNo = std::numeric_limits<uint32_t>::max();

    // 0 to the processing-thread count - 1 on a processing thread, kNoThreadNo elsewhere.
    static inline thread_local uint32_t sThreadNo = kNoThreadNo;

    static ProcessorRunner* GetInstance();

    // Offers the group to the key's process queue up to `retryTimes` times, 10 ms
    // apart. True when it was queued; false when not, with the group moved back into
    // `group` untouched, so the caller still owns the data. A full queue and a missing
    // one are retried alike.
    bool PushQueue(QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes = 1);

    // The pause between two push attempts; empty restores a real sleep.
    void SetSleeper(Sleeper sleeper);

private:
    Sleeper mSleeper = &RealSleep;
};

} // namespace ferrow
