// Wall-clock seconds as self-monitoring reads them (alarm intervals, the low-level
// alarm allowance, event times). One seam for the whole module, so that tests can move
// time instead of waiting for it.
#pragma once

#include <cstdint>

namespace ferrow {

using MonitorClockSource = int64_t (*)();

// Seconds since the epoch from the current source; the system clock by default.
int64_t MonitorNowSeconds();
// Replaces the source; null restores the system clock. Safe from any thread.
void SetMonitorClockSource(MonitorClockSource source);

} // namespace ferrow
