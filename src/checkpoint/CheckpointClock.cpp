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

CheckpointRandomSource& Random() {
    static CheckpointRandomSource sRandom;
    return sRandom;
}

} // namespace

int32_t CheckpointNow() {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock()().time_since_epoch()).count());
}

int32_t CheckpointRandom(int32_t maxInclusive) {
    if (maxInclusive <= 0) {
        return 0;
    }
    if (Random()) {
        return Random()(maxInclusive);
    }
    return rand() % (maxInclusive + 1);
}

void SetCheckpointClock(WallClock clock) {
    Clock() = OrSystemClock(std::move(clock));
}

void SetCheckpointRandomSource(CheckpointRandomSource source) {
    Random() = std::move(source);
}

} // namespace ferrow
