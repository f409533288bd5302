/*
 * Routes the events of a watched directory: a directory that appears goes to the borrowed create
 * handler, a file event to one ModifyHandler per configuration name, made on first use. An event
 * that already carries a configuration name goes to that configuration alone; any other is matched
 * by its source and object. Time-outs, reader dumps and the all-read question run over the same
 * handler map.
 */
#include "file_server/event_handler/CreateModifyHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/CreateHandler.h"
#include "file_server/event_handler/DirectoryEvents.h"
#include "file_server/event_handler/ModifyHandler.h"
#include "logger/Logger.h"

namespace ferrow {

CreateModifyHandler::CreateModifyHandler(CreateHandler* createHandler) : mCreateHandler(createHandler) {
}

// Defined where ModifyHandler is a complete type, which the map's unique_ptr needs to delete it.
CreateModifyHandler::~CreateModifyHandler() = default;

ModifyHandler* CreateModifyHandler::GetOrCreateModifyHandler(const std::string& configName,
                                                             const FileDiscoveryConfig& config) {
    // The lookup inserts a null entry for a new name, filled just below. For a known name `config`
    // is not used: the handler stays the one made first. The map owns it and the caller only
    // borrows the pointer.
    std::unique_ptr<ModifyHandler>& handler = mModifyHandlerMap[configName];
    if (handler == nullptr) {
        handler = std::make_unique<ModifyHandler>(configName, config);
    }
    return handler.get();
}

void CreateModifyHandler::Handle(const Event& event) {
    const std::string path = PathJoin(event.GetSource(), event.GetObject());
    const bool createdOrMovedIn = event.IsCreate() || event.IsMoveTo();
    struct stat info {};
    bool statted = false;
    // Only a created or moved-in path is looked at on disk; after a delete or move away the name
    // may be gone. A failed stat does not end the event, which then goes by its own type bits.
    if (createdOrMovedIn) {
        statted = stat(path.c_str(), &info) == 0;
        if (!statted) {
            LOG_DEBUG(sLogger, ("get path info error", path));
        }
    }
    // A directory event that is neither an arrival nor a container stop falls through to the type
    // test below: a deleted directory, 0x80 | 0x8 = 0x88, still has the delete bit and goes on to
    // the handlers.
    if (event.IsDir() || (statted && S_ISDIR(info.st_mode))) {
        if (createdOrMovedIn) {
            mCreateHandler->Handle(event);
            return;
        }
        if (event.IsContainerStopped()) {
            // A stop concerns every configuration reading here, so no matching is done.
            for (auto& [name, handler] : mModifyHandlerMap) {
                LOG_DEBUG(sLogger,
                          ("Handle container stopped event, config", name)("Source", event.GetSource())(
                              "Object", event.GetObject())("Dev", event.GetDev())("Inode", event.GetInode()));
                handler->Handle(event);
            }
            return;
        }
    } else if (statted && !S_ISREG(info.st_mode)) {
        ReportUnexpectedFileType(path, info.st_mode);
        return;
    }
    constexpr int32_t kFileEvents = EVENT_CREATE | EVENT_MODIFY | EVENT_MOVED_FROM | EVENT_MOVED_TO | EVENT_DELETE;
    // A container stop on something not known to be a directory ends here, having none of these
    // bits.
    if ((event.GetType() & kFileEvents) == 0) {
        return;
    }
    if (!event.GetConfigName().empty()) {
        // Looked up anew, since the configuration may have been removed while the event waited.
        const FileDiscoveryConfig config = FileServer::GetInstance()->GetFileDiscoveryConfig(event.GetConfigName());
        if (config.first == nullptr || config.second == nullptr) {
            LOG_WARNING(sLogger, ("can not find config, config may be deleted", event.GetConfigName()));
            return;
        }
        LOG_DEBUG(sLogger,
                  ("Process event with existed config", event.GetConfigName())("Source", event.GetSource())(
                      "Object", event.GetObject())("Dev", event.GetDev())("Inode", event.GetInode()));
        GetOrCreateModifyHandler(config.second->GetConfigName(), config)->Handle(event);
        return;
    }
    ConfigManager& manager = mCreateHandler->GetDispatcher().GetConfigManager();
    std::vector<FileDiscoveryConfig> matches;
    if (AppConfig::GetInstance()->GetAcceptMultiConfig()) {
        manager.FindAllMatch(matches, event.GetSource(), event.GetObject());
    } else {
        manager.FindAllMatchOrBest(matches, event.GetSource(), event.GetObject());
    }
    // With no match this loop does nothing, yet a move or delete can still reach a handler below.
    for (const FileDiscoveryConfig& config : matches) {
        LOG_DEBUG(sLogger,
                  ("Process event with multi config", matches.size())("Source", event.GetSource())(
                      "Object", event.GetObject()));
        GetOrCreateModifyHandler(config.second->GetConfigName(), config)->Handle(event);
    }
    if (!event.IsMoveTo() && !event.IsMoveFrom() && !event.IsDeleted()) {
        return;
    }
    // A file renamed from a watched name on to names that no configuration matches: the
    // handlers that saw it created follow it there.
    for (auto& [name, handler] : mModifyHandlerMap) {
        const bool matched = std::any_of(matches.begin(), matches.end(), [&name](const FileDiscoveryConfig& config) {
            return config.second->GetConfigName() == name;
        });
        // Handlers served by the loop above are skipped, so none gets the event twice: with `a`
        // matched and `a` and `b` in the map, only `b` is asked.
        if (!matched && handler->Follows(event)) {
            handler->Handle(event);
        }
    }
}

void CreateModifyHandler::HandleTimeOut() {
    for (auto& entry : mModifyHandlerMap) {
        entry.second->HandleTimeOut();
    }
    mCreateHandler->HandleTimeOut();
}

bool CreateModifyHandler::DumpReaderMeta(bool isRotatorReader, bool checkConfig) {
    for (auto& entry : mModifyHandlerMap) {
        entry.second->DumpReaderMeta(isRotatorReader, checkConfig);
    }
    return true;
}

bool CreateModifyHandler::IsAllFileRead() {
    // Stops at the first handler with unread data; with no handlers the answer is true.
    for (auto& entry : mModifyHandlerMap) {
        if (!entry.second->IsAllFileRead()) {
            return false;
        }
    }
    return true;
}

} // namespace ferrow
