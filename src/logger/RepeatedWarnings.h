// The log front end's holding back of repeated warnings and errors of the main logger,
// which the start-up turns on and the main loop and the exit write out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ferrow {

// From now on a warning or an error that the main logger wrote with the same text (and
// source location) within `interval` is only counted; when the interval is over one
// line of its level with its text (its first KiB) and the count follows. A held-back repeat takes
// no lock, and what is kept of the texts stays within a fixed table. An interval of 0
// turns this off. `clockMs` (milliseconds of a monotonic clock) is for tests. Call
// before the threads that log exist.
void LimitRepeatedWarnings(std::chrono::milliseconds interval, std::function<int64_t()> clockMs = nullptr);
// Writes the counts whose interval is over, as any line logged does: the main loop
// calls it so that a count does not wait for the next line.
void WriteDueRepeatCounts();
// Writes the counts still open, such as at exit.
void FlushRepeatedWarnings();

} // namespace ferrow
