// The key of a process or sender queue, handed out per queue name by QueueKeyManager.
// Here, below the framework's queues, because a range checkpoint names the exactly-once
// queue of its reader by it.
#pragma once

#include <cstdint>

namespace ferrow {

// -1 stands for no queue.
using QueueKey = int64_t;

} // namespace ferrow
