#include "common/ThreadEnd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// The process ends with the result still alive, as the agent's singletons do: a thread
// that ended before the wait must have been joined by it, or a thread checker reports
// the thread as leaked at the exit.
TEST(ThreadEndDeathTest, AThreadThatEndedBeforeTheWaitIsJoined) {
    EXPECT_EXIT(
        {
            auto* result = new std::future<void>(std::async(std::launch::async, [] {}));
            while (result->wait_for(0s) != std::future_status::ready) {
            }
            _exit(WaitForThreadEnd(*result, 0s) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "");
}

TEST(ThreadEndTest, ARunningThreadIsReportedAndAnEmptyResultHasNone) {
    std::promise<void> release;
    std::future<void> result = std::async(std::launch::async, [gate = release.get_future()]() mutable { gate.wait(); });
    EXPECT_FALSE(WaitForThreadEnd(result, 0s));
    release.set_value();
    EXPECT_TRUE(WaitForThreadEnd(result, 1h));
    std::future<void> none;
    EXPECT_FALSE(WaitForThreadEnd(none, 0s));
}

} // namespace
} // namespace ferrow
