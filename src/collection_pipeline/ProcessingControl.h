// What the pipeline manager's exit asks of the processing side, which sits above the
// pipeline framework: the processing road is the agent's.
#pragma once

#include <chrono>

namespace ferrow {

class ProcessingControl {
public:
    virtual ~ProcessingControl() = default;

    // Whether the process queues, ordinary and exactly-once, hold no item.
    virtual bool IsAllQueueEmpty() = 0;
    // Lets the processing threads drain the queues and end, waiting up to `timeout` for
    // each; one that does not end in time is reported and left running.
    virtual void StopThreads(std::chrono::seconds timeout) = 0;
};

} // namespace ferrow
