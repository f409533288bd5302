// The handler registered for a watched directory: receives the directory's file
// events on the event-handling thread. The dispatcher keeps which handler serves which
// directory; the config manager owns the handlers.
#pragma once

namespace ferrow {

class Event;

class EventHandler {
public:
    virtual ~EventHandler() = default;

    virtual void Handle(const Event& event) = 0;
    // Periodic clean-up of the handler's readers.
    virtual void HandleTimeOut() {}
    // Writes the handler's reader state into the checkpoint store; callers ignore the
    // result. With checkConfig, readers whose file no longer matches write nothing.
    virtual bool DumpReaderMeta(bool isRotatorReader, bool checkConfig) = 0;
    // Whether the handler holds no unread file data.
    virtual bool IsAllFileRead() { return true; }
};

} // namespace ferrow
