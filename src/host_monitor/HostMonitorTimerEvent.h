// One due collection of a host collector on the shared timer: when it falls due the
// timer asks its runner whether the chain is still wanted and, if so, lets the runner
// schedule the collection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/timer/TimerEvent.h"

namespace ferrow {

class HostMonitorInputRunner;

class HostMonitorTimerEvent : public TimerEvent {
public:
    // The settings of one chain of collections, copied into every event and task of it.
    struct CollectConfig {
        std::string mCollectorName;
        QueueKey mProcessQueueKey = -1;
        size_t mInputIndex = 0;
        std::chrono::seconds mInterval{0};
        // The registration that started the chain; a newer one of the same collector
        // ends it.
        uint64_t mGeneration = 0;
    };

    // `runner` must outlive the event; it is the singleton in the agent.
    HostMonitorTimerEvent(std::chrono::steady_clock::time_point execTime,
                          const CollectConfig& config,
                          HostMonitorInputRunner* runner);

    bool IsValid() const override;
    bool Execute() override;

    const CollectConfig& GetConfig() const { return mConfig; }

private:
    CollectConfig mConfig;
    HostMonitorInputRunner* mRunner;
};

} // namespace ferrow
