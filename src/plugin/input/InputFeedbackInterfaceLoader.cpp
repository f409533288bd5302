// The built-in file inputs' receivers, registered into the framework's registry.
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "file_server/event/BlockedEventManager.h"
#include "plugin/input/InputContainerStdio.h"
#include "plugin/input/InputFile.h"

namespace ferrow {

void InputFeedbackInterfaceRegistry::LoadFeedbackInterfaces() {
    FeedbackInterface* blocked = BlockedEventManager::GetInstance();
    RegisterFeedbackInterface(InputFile::sName, blocked);
    RegisterFeedbackInterface(InputContainerStdio::sName, blocked);
}

} // namespace ferrow
