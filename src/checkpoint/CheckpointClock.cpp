/*
 * Answers the checkpoint code's questions about time and chance from function-local statics, which
 * the Set functions replace. A steady reading tries its own source first, then a wall clock that
 * was set, then std::chrono::steady_clock.
 */
#include "checkpoint/CheckpointClock.h"

#include <chrono>
#include <cstdlib>
#include <utility>

namespace ferrow {

namespace {

WallClock& Clock() {
    static WallClock sClock = OrSystemClock(nullptr);
    return sClock;
}

// Clock() holds a callable even after an empty one was set, so this flag alone tells a caller's
// clock from the default, and CheckpointSteadyMs follows the wall clock only when it is true.
bool& WallClockSet() {
    static bool sSet = false;
    return sSet;
}

CheckpointSteadySource& Steady() {
    static CheckpointSteadySource sSteady;
    return sSteady;
}

CheckpointRandomSource& Random() {
    static CheckpointRandomSource sRandom;
    return sRandom;
}

} // namespace

int32_t CheckpointNow() {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock()().time_since_epoch()).count());
}

int64_t CheckpointSteadyMs() {
    if (Steady()) {
        return Steady()();
    }
    if (WallClockSet()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock()().time_since_epoch()).count();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t CheckpointRandom(int32_t maxInclusive) {
    if (maxInclusive <= 0) {
        return 0;
    }
    if (Random()) {
        return Random()(maxInclusive);
    }
    // The + 1 makes the upper bound reachable: for 4, rand() % 5 gives 0 to 4.
    return rand() % (maxInclusive + 1);
}

void SetCheckpointClock(WallClock clock) {
    WallClockSet() = static_cast<bool>(clock);
    Clock() = OrSystemClock(std::move(clock));
}

void SetCheckpointSteadySource(CheckpointSteadySource source) {
    Steady() = std::move(source);
}

void SetCheckpointRandomSource(CheckpointRandomSource source) {
    Random() = std::move(source);
}

} // namespace ferrow
