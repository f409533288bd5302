#include "file_server/event_handler/CreateHandler.h"

#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/event/Event.h"
#include "logger/Logger.h"

namespace ferrow {

void CreateHandler::Handle(const Event& event) {
    const std::string& object = event.GetObject();
    const std::string path = object.empty() ? event.GetSource() : PathJoin(event.GetSource(), object);
    if (!object.empty() && object[0] == '.') {
        LOG_INFO(sLogger, ("ignore hidden file or directory", path));
        return;
    }
    ConfigManager& manager = mDispatcher.GetConfigManager();
    const FileDiscoveryConfig config = manager.FindBestMatch(path, "");
    if (config.first == nullptr) {
        return;
    }
    if (event.IsDir()) {
        manager.RegisterHandlersForPath(path, config);
    } else if (mDispatcher.IsDirRegistered(path) == 2) {
        // Found to be a directory by a stat: not watched yet, or watched under an old inode.
        manager.RegisterHandlersRecursively(path, config, true);
    }
}

} // namespace ferrow
