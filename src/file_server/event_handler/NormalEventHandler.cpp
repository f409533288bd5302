/*
 * Decides which events earn a directory a handler of its own. New directories go to the shared
 * CreateHandler; a file's creation or modification goes on only if its name has an accepted suffix
 * and a configuration is found. The new handler is then offered to the dispatcher, and the event
 * goes to whichever handler comes back.
 */
#include "file_server/event_handler/NormalEventHandler.h"

#include <sys/stat.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FileHandle.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/CreateModifyHandler.h"
#include "file_server/event_handler/DirectoryEvents.h"
#include "logger/Logger.h"

namespace ferrow {

NormalEventHandler::NormalEventHandler(EventDispatcher& dispatcher, DirHandlerFactory factory)
    : mDispatcher(dispatcher),
      mCreateHandler(std::make_unique<CreateHandler>(dispatcher)),
      mDirHandlerFactory(std::move(factory)) {
    if (!mDirHandlerFactory) {
        mDirHandlerFactory = [](CreateHandler* createHandler) { return new CreateModifyHandler(createHandler); };
    }
}

void NormalEventHandler::Handle(const Event& event) {
    const std::string& source = event.GetSource();
    const std::string& object = event.GetObject();
    if (event.IsCreate() || event.IsMoveTo()) {
        if (event.IsDir()) {
            mCreateHandler->Handle(event);
            return;
        }
        const std::string path = PathJoin(source, object);
        struct stat info {};
        // stat follows symbolic links, so a link to a directory is handled as a directory even
        // though its event lacks the directory flag. A path that is already gone ends here.
        if (stat(path.c_str(), &info) != 0) {
            LOG_DEBUG(sLogger, ("get path info error", path));
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            mCreateHandler->Handle(event);
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            ReportUnexpectedFileType(path, info.st_mode);
            return;
        }
        // A file only moved in waits for its first write before the directory gets a
        // handler of its own.
        if (!event.IsCreate()) {
            return;
        }
    } else if (!event.IsModify()) {
        return;
    }
    if (!HasValidLogSuffix(object)) {
        return;
    }
    ConfigManager& manager = mDispatcher.GetConfigManager();
    // A configuration named by the event takes precedence over matching by path.
    const FileDiscoveryConfig config = event.GetConfigName().empty()
        ? manager.FindBestMatch(source, object)
        : FileServer::GetInstance()->GetFileDiscoveryConfig(event.GetConfigName());
    if (config.first == nullptr) {
        return;
    }
    LOG_DEBUG(sLogger,
              ("register dir", PathJoin(source, object))("logstore", config.second->GetLogstoreName())(
                  "max depth", config.first->GetMaxDirSearchDepth()));
    EventHandler* created = mDirHandlerFactory(mCreateHandler.get());
    EventHandler* inForce = created;
    // inForce goes in as the new handler and may come back as another one. The new handler is
    // adopted only if it came back itself; otherwise it is still owned here and must be deleted.
    if (!mDispatcher.RegisterEventHandler(source, config, inForce)) {
        delete created;
        return;
    }
    if (inForce == created) {
        manager.AdoptDirHandler(source, created);
    } else {
        delete created;
    }
    inForce->Handle(event);
}

} // namespace ferrow
