// The key of a process or sender queue, handed out per queue name by QueueKeyManager.
#pragma once

#include <cstdint>

namespace ferrow {

// -1 stands for no queue.
using QueueKey = int64_t;

} // namespace ferrow
