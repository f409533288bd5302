// A directory's own handler, made on the directory's first file event: registers the
// directories that appear in it (through the shared CreateHandler) and passes file
// events on to the directory's readers. Owned by the config manager.
#pragma once

#include "file_server/event_handler/EventHandler.h"

namespace ferrow {

class CreateHandler;

class CreateModifyHandler : public EventHandler {
public:
    // `createHandler` is borrowed from the shared handler, which outlives this one.
    explicit CreateModifyHandler(CreateHandler* createHandler) : mCreateHandler(createHandler) {}

    void Handle(const Event& event) override;
    void HandleTimeOut() override;
    bool DumpReaderMeta(bool, bool) override { return true; }

private:
    CreateHandler* mCreateHandler;
};

} // namespace ferrow
