// A directory's own handler, made on the directory's first file event: registers the
// directories that appear in it (through the shared CreateHandler) and passes each
// file event to the modify handler of every configuration it is meant for, made on the
// first event of that configuration. Owned by the config manager; owns its modify
// handlers.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "file_server/FileDiscoveryOptions.h"
#include "file_server/event_handler/EventHandler.h"

namespace ferrow {

class CreateHandler;
class ModifyHandler;

class CreateModifyHandler : public EventHandler {
public:
    // `createHandler` is borrowed from the shared handler, which outlives this one.
    explicit CreateModifyHandler(CreateHandler* createHandler);
    ~CreateModifyHandler() override;

    void Handle(const Event& event) override;
    void HandleTimeOut() override;
    bool DumpReaderMeta(bool isRotatorReader, bool checkConfig) override;
    // True only when every modify handler says so.
    bool IsAllFileRead() override;

    // The configuration's modify handler, made when missing.
    ModifyHandler* GetOrCreateModifyHandler(const std::string& configName, const FileDiscoveryConfig& config);
    size_t GetModifyHandlerCount() const { return mModifyHandlerMap.size(); }

private:
    CreateHandler* mCreateHandler;
    std::unordered_map<std::string, std::unique_ptr<ModifyHandler>> mModifyHandlerMap;
};

} // namespace ferrow
