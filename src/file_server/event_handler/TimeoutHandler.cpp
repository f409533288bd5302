/*
 * Takes the event's source directory out of the dispatcher first, then out of the config manager,
 * and last deletes its directory checkpoint if a checkpoint store exists.
 */
#include "file_server/event_handler/TimeoutHandler.h"

#include "checkpoint/FileCheckpointStore.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/event/Event.h"

namespace ferrow {

void TimeoutHandler::Handle(const Event& event) {
    const std::string& dir = event.GetSource();
    mDispatcher.UnregisterEventHandler(dir);
    mDispatcher.GetConfigManager().RemoveHandler(dir, true);
    if (FileCheckpointStore* store = mDispatcher.GetFileCheckpointStore(); store != nullptr) {
        store->DeleteDirCheckPoint(dir);
    }
}

} // namespace ferrow
