// Removing events from a group in place, as the processors that drop events do: the
// kept ones move down in their order and the list is cut once, so dropping half of a
// large group costs one pass and no allocation.
#pragma once

#include <cstddef>
#include <utility>

#include "models/PipelineEventGroup.h"

namespace ferrow {

// Calls `keep` on every entry in order (empty entries included) and keeps those for
// which it returns true; the others are destroyed or go back to their pools.
template <typename Keep>
void RetainEvents(PipelineEventGroup& group, Keep&& keep) {
    EventsContainer& events = group.MutableEvents();
    size_t kept = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!keep(events[i])) {
            continue;
        }
        if (kept != i) {
            events[kept] = std::move(events[i]);
        }
        ++kept;
    }
    events.resize(kept);
}

} // namespace ferrow
