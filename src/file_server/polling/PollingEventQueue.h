// The queue through which the two polling threads hand their events to the event
// handling thread, which takes everything pending at once. The bounded event queue's
// contract (see BoundedEventQueue.h); a queue apart from EventQueue, with its own log
// location.
#pragma once

#include "file_server/event/BoundedEventQueue.h"

namespace ferrow {

struct PollingEventQueueTag {
    static const char* const kSourceFile;
};

extern template class BoundedEventQueue<PollingEventQueueTag>;

class PollingEventQueue : public BoundedEventQueue<PollingEventQueueTag> {
public:
    // Created on first use, never destroyed.
    static PollingEventQueue* GetInstance();
};

} // namespace ferrow
