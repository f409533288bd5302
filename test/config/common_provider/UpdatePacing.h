// The pacing that both providers' update threads share, as steps a test drives: each
// moves the steady clock, sets the interval flag and wakes the thread, then checks the
// requests the server saw and the sleep the thread took up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "test/support/FakeClock.h"
#include "test/support/FakeSleeper.h"
#include "test/support/FakeWallClock.h"

namespace ferrow::test {

struct PacingStep {
    const char* what;
    int64_t advanceMs;
    int32_t interval;
    size_t requests; // in all, after the step
    std::chrono::seconds sleep;
    bool wallStepsBack = false; // which changes nothing
    int64_t answerMs = 0; // how long the server takes to answer during the step
};

// From a thread that has just run an update at interval 10 and sleeps 12 s; `requests`
// is the count so far. An update without changes is one request. An update comes at
// the first 3-second step after the end of the last that is an interval after its start.
inline std::vector<PacingStep> CommonPacingSteps(size_t requests) {
    return {
        {"the fourth step after an update: the next", 12000, 10, requests + 1, std::chrono::seconds(12)},
        {"woken early, the wall clock stepped back: the rest", 4000, 10, requests + 1, std::chrono::seconds(8),
         true},
        {"the rest gone by", 8000, 10, requests + 2, std::chrono::seconds(12)},
        {"the interval raised to 20 s: on to the seventh step", 12000, 20, requests + 2, std::chrono::seconds(9)},
        {"an interval of 1 s: 3 s from the end of an update to the next", 9000, 1, requests + 3,
         std::chrono::seconds(3)},
        {"3 s later", 3000, 1, requests + 4, std::chrono::seconds(3)},
        {"an answer that takes 4 s of a 10 s interval: the step at its end", 12000, 10, requests + 5,
         std::chrono::seconds(6), false, 4000},
        {"an answer that takes 12 s of a 10 s interval", 6000, 10, requests + 6, std::chrono::seconds(3), false,
         12000},
    };
}

struct PacingRig {
    FakeClock& steady;
    FakeWallClock& wall;
    FakeSleeper& sleeper;
    int32_t& intervalFlag;
    std::atomic<int64_t>& answerMs;
    std::function<size_t()> requests;
};

inline void RunPacingSteps(const std::vector<PacingStep>& steps, PacingRig rig, std::chrono::milliseconds timeout) {
    for (const PacingStep& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.wallStepsBack) {
            rig.wall.Advance(-std::chrono::hours(1));
        }
        rig.steady.Advance(step.advanceMs);
        rig.intervalFlag = step.interval;
        rig.answerMs = step.answerMs;
        ASSERT_TRUE(rig.sleeper.RunPass(timeout));
        EXPECT_EQ(step.requests, rig.requests());
        EXPECT_EQ(step.sleep, rig.sleeper.LastPeriod());
    }
}

} // namespace ferrow::test
