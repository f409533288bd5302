// A bounded event queue of its own, apart from the polling event queue: the same
// contract (see BoundedEventQueue.h), its own events and its own log location.
#pragma once

#include "file_server/event/BoundedEventQueue.h"

namespace ferrow {

struct EventQueueTag {
    static const char* const kSourceFile;
};

extern template class BoundedEventQueue<EventQueueTag>;
using EventQueue = BoundedEventQueue<EventQueueTag>;

} // namespace ferrow
