/*
 * Defines the polling queue's process-wide instance and log location, and instantiates its bounded
 * queue template here once.
 */
#include "file_server/polling/PollingEventQueue.h"

namespace ferrow {

const char* const PollingEventQueueTag::kSourceFile = __FILE__;

template class BoundedEventQueue<PollingEventQueueTag>;

PollingEventQueue* PollingEventQueue::GetInstance() {
    static PollingEventQueue* sInstance = new PollingEventQueue();
    return sInstance;
}

} // namespace ferrow
