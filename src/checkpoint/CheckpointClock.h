// The one source of "now" and of random draws for the checkpoint code: the store's dump
// times and time-outs and the ad-hoc jobs' dump times read this clock, the periodic
// dump's random delay draws from this source, so tests set both and never wait.
#pragma once

#include <cstdint>
#include <functional>

#include "common/WallClock.h"

namespace ferrow {

// Wall-clock seconds since the epoch, in the 32 bits the checkpoint records keep.
int32_t CheckpointNow();
// Monotonic milliseconds for the dump intervals, which a step of the wall clock must
// neither stop nor hurry. A test clock set with SetCheckpointClock drives it too, unless
// a steady source of its own is set.
int64_t CheckpointSteadyMs();
// A draw in [0, maxInclusive]; 0 when maxInclusive is not positive.
int32_t CheckpointRandom(int32_t maxInclusive);

// Replace the clock or the random source; an empty callable restores the default
// (the system clock, rand()). Not synchronised: set before the checkpoint code runs.
void SetCheckpointClock(WallClock clock);
using CheckpointSteadySource = std::function<int64_t()>; // milliseconds
void SetCheckpointSteadySource(CheckpointSteadySource source);
using CheckpointRandomSource = std::function<int32_t(int32_t maxInclusive)>;
void SetCheckpointRandomSource(CheckpointRandomSource source);

} // namespace ferrow
