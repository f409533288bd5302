// What the event tests share: the names of the events a call handed out, which the
// test takes over and frees.
#pragma once

#include <string>
#include <vector>

#include "file_server/event/Event.h"

namespace ferrow::test {

inline std::vector<std::string> TakeNames(std::vector<Event*>& events) {
    std::vector<std::string> names;
    for (Event* event : events) {
        names.push_back(event->GetObject());
        delete event;
    }
    events.clear();
    return names;
}

} // namespace ferrow::test
