// Keeps every event the dispatcher hands over, in order, and deletes them at the end.
// Header-only: only tests that link `file_server` include it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file_server/event/Event.h"
#include "file_server/event/EventSink.h"

namespace ferrow::test {

class RecordingEventSink : public EventSink {
public:
    void PushEventQueue(std::vector<Event*>& events) override {
        for (Event* event : events) {
            mEvents.emplace_back(event);
        }
        events.clear();
        ++mPushes;
    }
    // The object names received, in order.
    std::vector<std::string> Objects() const {
        std::vector<std::string> names;
        for (const auto& event : mEvents) {
            names.push_back(event->GetObject());
        }
        return names;
    }

    std::vector<std::unique_ptr<Event>> mEvents;
    int mPushes = 0;
};

} // namespace ferrow::test
