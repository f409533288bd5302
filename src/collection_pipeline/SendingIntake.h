// Where a flusher's completion hands an item back to be sent again at once: the agent's
// sending road, which sits above the pipeline framework, or a test's.
#pragma once

namespace ferrow {

class SenderQueueItem;

class SendingIntake {
public:
    virtual ~SendingIntake() = default;

    // The item, still in its sender queue and counted as sending, goes to the sink
    // again now, past the cap on requests in flight.
    virtual void ResendNow(SenderQueueItem* item) = 0;
};

} // namespace ferrow
