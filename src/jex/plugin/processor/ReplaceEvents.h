// How the processors that turn device data into records ("processor_kmsg",
// "processor_bbox", "processor_rdr") change a group: every event, in order, appends
// what it becomes to a new list, which then takes the place of the group's list in one
// exchange. Events that become nothing leave the group; an empty group stays as it is.
#pragma once

#include "models/PipelineEventGroup.h"

namespace ferrow {

// `append` (event, new list) is called once per event of the group.
template <typename Append>
void ReplaceEvents(PipelineEventGroup& group, Append&& append) {
    EventsContainer& events = group.MutableEvents();
    if (events.empty()) {
        return;
    }
    EventsContainer newEvents;
    for (const PipelineEventPtr& event : events) {
        append(event, newEvents);
    }
    events.swap(newEvents);
}

} // namespace ferrow
