// The process's blocked-event table outlives a test case: what a case left held comes
// back, once its queue takes data, to whichever later case asks for due events.
// Header-only: only targets that link `file_server` include it.
#pragma once

#include <limits>
#include <vector>

#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"

namespace ferrow::test {

// Deletes every held event whose process queue takes data now, whatever its time.
inline void DropHeldEvents() {
    std::vector<Event*> events;
    BlockedEventManager::GetInstance()->GetTimeoutEvent(events, std::numeric_limits<int32_t>::max());
    for (Event* event : events) {
        delete event;
    }
}

} // namespace ferrow::test
