/*
 * Binds both file-based input names to one shared receiver, so feedback for either input reaches
 * the same blocked-event manager singleton.
 */
#include "plugin/input/InputFeedbackInterfaceLoader.h"

#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "file_server/event/BlockedEventManager.h"
#include "plugin/input/InputContainerStdio.h"
#include "plugin/input/InputFile.h"

namespace ferrow {

void LoadFeedbackInterfaces(InputFeedbackInterfaceRegistry& registry) {
    FeedbackInterface* blocked = BlockedEventManager::GetInstance();
    registry.RegisterFeedbackInterface(InputFile::sName, blocked);
    registry.RegisterFeedbackInterface(InputContainerStdio::sName, blocked);
}

} // namespace ferrow
