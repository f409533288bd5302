// Registers the directories that appear below watched ones: a created or moved-in
// directory is registered with its sub-tree under the configuration that wants it.
// Owned by the shared NormalEventHandler; every directory's own handler borrows it.
#pragma once

#include "file_server/event_handler/EventHandler.h"

namespace ferrow {

class EventDispatcher;

class CreateHandler : public EventHandler {
public:
    explicit CreateHandler(EventDispatcher& dispatcher) : mDispatcher(dispatcher) {}

    // The event names the directory (source, or source/object); hidden names and
    // directories no configuration wants are ignored.
    void Handle(const Event& event) override;
    bool DumpReaderMeta(bool, bool) override { return true; }

    EventDispatcher& GetDispatcher() const { return mDispatcher; }

private:
    EventDispatcher& mDispatcher;
};

} // namespace ferrow
