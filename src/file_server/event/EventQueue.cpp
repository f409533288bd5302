/*
 * Compiles the EventQueue instantiation once, here, and gives its log lines this unit's path.
 */
#include "file_server/event/EventQueue.h"

namespace ferrow {

const char* const EventQueueTag::kSourceFile = __FILE__;

template class BoundedEventQueue<EventQueueTag>;

} // namespace ferrow
