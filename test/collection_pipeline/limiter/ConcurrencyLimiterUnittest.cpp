/*
 * Feeds scripted successes and failures to a ConcurrencyLimiter and checks the limit it ends at,
 * and also checks the count of sends in flight against that limit. Every outcome carries its own
 * time, so nothing here waits. The limiter starts at its maximum and gathers outcomes in a window.
 * The outcome that makes ten, or that comes 4 s or more after the window began, closes it, and the
 * failure percentage then moves the limit by at most one step. Many, Join and Halve build the
 * scripts and Play hands them over in order.
 */
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kScriptStart = TimePoint(1700000000s);

// One scripted outcome: success or failure, this long after the script's start.
struct Result {
    bool success;
    // Counted from kScriptStart, not from the result before it.
    std::chrono::milliseconds at;
};

std::vector<Result> Many(int count, bool success, std::chrono::milliseconds at = 0ms) {
    return std::vector<Result>(count, Result{success, at});
}

// Offsets are kept as given, not shifted behind the part before. A part that is to follow a pause
// must therefore carry the later time itself, as {true, 4000ms} does after Halve().
std::vector<Result> Join(std::initializer_list<std::vector<Result>> parts) {
    std::vector<Result> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void Play(ConcurrencyLimiter& limiter, const std::vector<Result>& script) {
    for (const Result& r : script) {
        r.success ? limiter.OnSuccess(kScriptStart + r.at) : limiter.OnFail(kScriptStart + r.at);
    }
}

// Ten failures close a window at 100 percent: the limit halves.
std::vector<Result> Halve(std::chrono::milliseconds at = 0ms) {
    // All ten share one instant, so it is the count that closes the window and not the time. From
    // 10 the limit goes to 5; one more halving gives 2, as 5 / 2 is rounded down.
    return Many(10, false, at);
}

TEST(ConcurrencyLimiterTest, OneStepPerWindowByTheFailurePercentage) {
    struct Case {
        const char* what;
        uint32_t max;
        uint32_t min;
        std::vector<Result> script;
        uint32_t limit;
        // One line is expected for each window that really moved the limit. Halve() and then ten
        // successes go 10 -> 5 -> 6 and give two; a window that leaves the limit alone gives none.
        size_t changeLines;
    } cases[] = {
        {"ten successes add one", 10, 1, Join({Halve(), Many(10, true)}), 6, 2},
        {"ten successes at the maximum change nothing", 10, 1, Many(10, true), 10, 0},
        {"one failure in ten (10 percent) changes nothing",
         10,
         1,
         Join({Halve(), Many(1, false), Many(9, true)}),
         5,
         1},
        {"two failures in ten (20 percent) multiply by 0.8", 10, 1, Join({Many(2, false), Many(8, true)}), 8, 1},
        {"five failures in ten (50 percent) halve", 10, 1, Join({Many(5, false), Many(5, true)}), 5, 1},
        {"15 halved with minimum 7 gives 7", 15, 7, Halve(), 7, 1},
        {"a further decrease at the minimum changes nothing and logs nothing", 15, 7, Join({Halve(), Halve()}), 7, 1},
        {"nine results leave the window open", 10, 1, Many(9, false), 10, 0},
        {"a window closed by time after three results with one failure: 33 percent",
         10,
         1,
         {{true, 0ms}, {false, 1000ms}, {true, 4000ms}},
         8,
         1},
        {"3.999 s do not close a window", 10, 1, {{false, 0ms}, {false, 3999ms}}, 10, 0},
        {"after a pause of 4 s one success closes the window alone",
         10,
         1,
         Join({Halve(), {{true, 4000ms}}}),
         6,
         2},
        {"after a pause of 4 s one failure closes the window alone",
         10,
         1,
         Join({Halve(), {{false, 4000ms}}}),
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture and a new limiter for each row keep one row's lines and open window out of
        // the next row's result.
        test::LogCapture log(1);
        ConcurrencyLimiter limiter("logstore", c.max, c.min);
        EXPECT_EQ(c.max, limiter.GetCurrentLimit());
        Play(limiter, c.script);
        EXPECT_EQ(c.limit, limiter.GetCurrentLimit());
        EXPECT_EQ(c.changeLines, log.Count({"send concurrency", "type:logstore"}));
    }
}

TEST(ConcurrencyLimiterTest, LimitNeverReachesZeroNorPassesTheMaximum) {
    struct Case {
        const char* what;
        uint32_t max;
        uint32_t min;
        uint32_t expectedMax;
        uint32_t expectedMin;
    } cases[] = {
        {"a minimum of 0 is raised to 1", 1, 0, 1, 1},
        {"a maximum of 0 is raised to the minimum", 0, 0, 1, 1},
        {"a maximum below the minimum is raised to it", 3, 5, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConcurrencyLimiter limiter("region", c.max, c.min);
        EXPECT_EQ(c.expectedMax, limiter.GetMaxConcurrency());
        EXPECT_EQ(c.expectedMin, limiter.GetMinConcurrency());
        // Three windows of nothing but failures would take the limit below the minimum if it were
        // not held there.
        Play(limiter, Join({Halve(), Halve(), Halve()}));
        EXPECT_EQ(c.expectedMin, limiter.GetCurrentLimit());
        EXPECT_TRUE(limiter.IsValidToPop()) << "a send can still go out to report a success";
        // In these rows the corrected minimum and maximum are equal, so thirty successes find no
        // room: the limit stays at 1, or at 5 in the last row.
        Play(limiter, Join({Many(10, true), Many(10, true), Many(10, true)}));
        EXPECT_EQ(c.expectedMax, limiter.GetCurrentLimit());
    }
}

TEST(ConcurrencyLimiterTest, InFlightCountAgainstTheLimit) {
    test::LogCapture log(4);
    ConcurrencyLimiter limiter("project", 2);
    EXPECT_TRUE(limiter.IsValidToPop());
    limiter.PostPop();
    limiter.PostPop();
    // Two in flight against a limit of 2: the next pop is admitted only while the count is below
    // the limit.
    EXPECT_FALSE(limiter.IsValidToPop());
    limiter.OnSendDone();
    EXPECT_TRUE(limiter.IsValidToPop());
    limiter.OnSendDone();
    EXPECT_TRUE(log.Lines().empty());

    // Both pops are already answered, so this completion has no send to match. It is logged and
    // the count stays at 0.
    limiter.OnSendDone();
    EXPECT_EQ(0U, limiter.GetInSendingCount()) << "no wrap below 0";
    EXPECT_EQ(1U, log.Count({"concurrency limiter in sending count error", "type:project"}));
    // Counting goes on from 0 after the unmatched completion, so one pop gives exactly 1.
    limiter.PostPop();
    EXPECT_EQ(1U, limiter.GetInSendingCount());
}

} // namespace
} // namespace ferrow
