#include "file_server/event_handler/CreateModifyHandler.h"

#include <sys/stat.h>

#include "file_server/ConfigManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/CreateHandler.h"
#include "file_server/event_handler/DirectoryEvents.h"
#include "logger/Logger.h"

namespace ferrow {

void CreateModifyHandler::Handle(const Event& event) {
    const std::string path = PathJoin(event.GetSource(), event.GetObject());
    const bool createdOrMovedIn = event.IsCreate() || event.IsMoveTo();
    struct stat info {};
    bool statted = false;
    if (createdOrMovedIn) {
        statted = stat(path.c_str(), &info) == 0;
        if (!statted) {
            LOG_DEBUG(sLogger, ("get path info error", path));
        }
    }
    if (event.IsDir() || (statted && S_ISDIR(info.st_mode))) {
        if (createdOrMovedIn) {
            mCreateHandler->Handle(event);
            return;
        }
        if (event.IsContainerStopped()) {
            // Meant for the readers of every configuration of the directory; they come
            // with the modify handlers.
            return;
        }
    } else if (statted && !S_ISREG(info.st_mode)) {
        ReportUnexpectedFileType(path, info.st_mode);
        return;
    }
    constexpr int32_t kFileEvents = EVENT_CREATE | EVENT_MODIFY | EVENT_MOVED_FROM | EVENT_MOVED_TO | EVENT_DELETE;
    if ((event.GetType() & kFileEvents) == 0) {
        return;
    }
    // A file event is meant for the modify handler of each matching configuration,
    // which holds the readers; until those exist it ends here.
}

void CreateModifyHandler::HandleTimeOut() {
    mCreateHandler->HandleTimeOut();
}

} // namespace ferrow
