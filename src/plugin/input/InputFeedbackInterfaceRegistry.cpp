/*
 * Maps both file-based input names to the same singleton, so room regained in either input's queue
 * wakes one shared receiver.
 */
#include "plugin/input/InputFeedbackInterfaceRegistry.h"

#include "file_server/event/BlockedEventManager.h"
#include "plugin/input/InputContainerStdio.h"
#include "plugin/input/InputFile.h"

namespace ferrow {

void InputFeedbackInterfaceRegistry::LoadFeedbackInterfaces() {
    FeedbackInterface* blocked = BlockedEventManager::GetInstance();
    mFeedbackInterfaceMap[InputFile::sName] = blocked;
    mFeedbackInterfaceMap[InputContainerStdio::sName] = blocked;
}

} // namespace ferrow
