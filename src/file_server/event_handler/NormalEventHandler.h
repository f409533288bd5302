// The shared handler with which the config manager registers every directory. It
// registers directories that appear (through its CreateHandler) and, on a directory's
// first file event, gives the directory a handler of its own (a CreateModifyHandler),
// which the config manager owns from then on and which receives that event.
#pragma once

#include <functional>
#include <memory>

#include "file_server/event_handler/CreateHandler.h"
#include "file_server/event_handler/EventHandler.h"

namespace ferrow {

class EventDispatcher;

class NormalEventHandler : public EventHandler {
public:
    // Makes a directory's own handler over the shared CreateHandler; the caller owns it.
    using DirHandlerFactory = std::function<EventHandler*(CreateHandler*)>;

    // `factory` empty: each directory gets a CreateModifyHandler.
    explicit NormalEventHandler(EventDispatcher& dispatcher, DirHandlerFactory factory = nullptr);

    void Handle(const Event& event) override;
    void HandleTimeOut() override { mCreateHandler->HandleTimeOut(); }
    bool DumpReaderMeta(bool, bool) override { return true; }

    CreateHandler* GetCreateHandler() const { return mCreateHandler.get(); }

private:
    EventDispatcher& mDispatcher;
    std::unique_ptr<CreateHandler> mCreateHandler;
    DirHandlerFactory mDirHandlerFactory;
};

} // namespace ferrow
