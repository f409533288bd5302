/*
 * Defines the flag that bounds the event queues; at zero or below they refuse every push.
 */
#include "file_server/event/BoundedEventQueue.h"

#include <gflags/gflags.h>

DEFINE_int32(max_polling_event_queue_size, 10000, "max polling event queue size");
