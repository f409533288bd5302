// One running pipeline, held through shared pointers by the running-pipeline table and
// by whatever still works for it (a popped process-queue item, a queued sender item).
// It counts the event groups taken from its process queue and not yet finished, which
// a stopping pipeline waits on: a process-queue pop adds one, and the processing thread
// that finished the group takes that one away. The count is the only state the
// processing threads change; it is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logger/Logger.h"

namespace ferrow {

class CollectionPipeline {
public:
    CollectionPipeline() = default;
    CollectionPipeline(const CollectionPipeline&) = delete;
    CollectionPipeline& operator=(const CollectionPipeline&) = delete;

    const std::string& GetName() const { return mName; }

    void AddInProcessCount() { mInProcessCount.fetch_add(1, std::memory_order_acq_rel); }
    // At 0 the count stays 0 (no wrap) and the imbalance is logged.
    void SubInProcessCount() {
        uint16_t count = mInProcessCount.load(std::memory_order_acquire);
        do {
            if (count == 0) {
                LOG_ERROR(sLogger, ("in processing count error", "sub when 0")("config", mName));
                return;
            }
        } while (!mInProcessCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    }
    uint16_t GetInProcessCount() const { return mInProcessCount.load(std::memory_order_acquire); }

private:
    std::string mName;
    std::atomic<uint16_t> mInProcessCount{0};
};

} // namespace ferrow
