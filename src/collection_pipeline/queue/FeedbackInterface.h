// How a queue that regained room wakes whoever it held back: the process queue manager
// (woken by sender queues) and the file server's blocked-event manager (woken by
// bounded process queues). Called under the queue's manager lock: an implementation
// only records the key or signals, and never calls back into that manager.
#pragma once

#include "collection_pipeline/queue/QueueKey.h"

namespace ferrow {

class FeedbackInterface {
public:
    virtual ~FeedbackInterface() = default;
    virtual void Feedback(QueueKey key) = 0;
};

} // namespace ferrow
