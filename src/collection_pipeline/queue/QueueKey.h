// The queues' key type, under the include path its users know; it is defined below the
// framework, with the range checkpoints that name a queue by it.
#pragma once

#include "checkpoint/QueueKey.h"
