// Forgets a directory that timed out or is being taken off: its watch, its own handler
// (never the shared one) and its directory checkpoint. Owned by the event dispatcher,
// which routes every removal of a directory through it.
#pragma once

#include "file_server/event_handler/EventHandler.h"

namespace ferrow {

class EventDispatcher;

class TimeoutHandler : public EventHandler {
public:
    explicit TimeoutHandler(EventDispatcher& dispatcher) : mDispatcher(dispatcher) {}

    // The event's source names the directory.
    void Handle(const Event& event) override;
    bool DumpReaderMeta(bool, bool) override { return true; }

private:
    EventDispatcher& mDispatcher;
};

} // namespace ferrow
