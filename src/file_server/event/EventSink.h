// Where the event dispatcher hands the events that no file-system change caused
// (existing files of a newly watched directory): the event-handling thread's queue.
#pragma once

#include <vector>

namespace ferrow {

class Event;

class EventSink {
public:
    virtual ~EventSink() = default;
    // Takes ownership of every event and leaves `events` empty.
    virtual void PushEventQueue(std::vector<Event*>& events) = 0;
};

} // namespace ferrow
