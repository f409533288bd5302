// The options of an exactly-once checkpoint database that does not open: a regular file
// stands where its directory would be, as on a state disk that cannot take it yet. Once
// the file is removed and `clock` is past the pause after the failed open, the next
// access opens it.
#pragma once

#include <string>

#include "checkpoint/CheckpointManagerV2.h"
#include "test/support/FakeWallClock.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

inline CheckpointManagerV2::Options UnopenedDatabaseOptions(const TempDir& dir, FakeWallClock& clock) {
    CheckpointManagerV2::Options options;
    options.dir = dir.Write("db", "a regular file where the database would be");
    options.runGCThread = false;
    options.clock = clock.AsClock();
    return options;
}

} // namespace ferrow::test
