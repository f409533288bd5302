// The longest an idle thread sleeps while nothing is due, when a push, a stop or a timer
// of its own would wake it anyway. The runners that publish a "last_run_time" gauge
// still wake this often, so that the self-monitor, which reads the metrics once a
// minute, never finds a live thread's gauge older than half a minute.
#pragma once

#include <chrono>

namespace ferrow {

inline constexpr std::chrono::seconds kIdleRefreshInterval{30};

} // namespace ferrow
